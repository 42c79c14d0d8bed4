// Saves PNG pictures of the program's windows as they appear on the display:
// the connect form, and the server selection dialog with each of its tabs.
// Usage: screens <folder>; prints the path of every picture written.
#include <windows.h>
#include <wincodec.h>

#include <cstdio>
#include <string>

#include "ComTypes.h"
#include "Forms.h"
#include "SimRegistration.h"
#include "ToviCOMDA.h"
#include "ToviDlgServerSelect.h"
#include "uConnectForm.h"

using namespace tovi;
using namespace tovi::sim;

namespace {

std::wstring Folder;

void Settle() {
  for (int I = 0; I < 20; ++I) {
    Application()->ProcessMessages();
    Sleep(20);
  }
}

// The window as the screen shows it, frame included, saved through WIC.
void SaveWindow(HWND Wnd, const std::wstring& Name) {
  Settle();
  RECT R;
  GetWindowRect(Wnd, &R);
  int W = R.right - R.left, H = R.bottom - R.top;
  HDC Screen = GetDC(nullptr);
  HDC Mem = CreateCompatibleDC(Screen);
  HBITMAP Bmp = CreateCompatibleBitmap(Screen, W, H);
  HGDIOBJ Old = SelectObject(Mem, Bmp);
  BitBlt(Mem, 0, 0, W, H, Screen, R.left, R.top, SRCCOPY);
  SelectObject(Mem, Old);
  DeleteDC(Mem);
  ReleaseDC(nullptr, Screen);

  std::wstring Path = Folder + L"\\" + Name + L".png";
  TComPtr<IWICImagingFactory> Factory;
  TComPtr<IWICBitmap> Bitmap;
  TComPtr<IWICStream> Stream;
  TComPtr<IWICBitmapEncoder> Encoder;
  TComPtr<IWICBitmapFrameEncode> Frame;
  OleCheck(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                            reinterpret_cast<void**>(Factory.put())));
  OleCheck(Factory->CreateBitmapFromHBITMAP(Bmp, nullptr, WICBitmapIgnoreAlpha, Bitmap.put()));
  OleCheck(Factory->CreateStream(Stream.put()));
  OleCheck(Stream->InitializeFromFilename(Path.c_str(), GENERIC_WRITE));
  OleCheck(Factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, Encoder.put()));
  OleCheck(Encoder->Initialize(Stream.get(), WICBitmapEncoderNoCache));
  OleCheck(Encoder->CreateNewFrame(Frame.put(), nullptr));
  OleCheck(Frame->Initialize(nullptr));
  OleCheck(Frame->WriteSource(Bitmap.get(), nullptr));
  OleCheck(Frame->Commit());
  OleCheck(Encoder->Commit());
  DeleteObject(Bmp);
  std::printf("%ls\n", Path.c_str());
}

TOPCConnectForm* ConnectForm = nullptr;

void CALLBACK InDialog(HWND, UINT, UINT_PTR Id, DWORD) {
  KillTimer(nullptr, Id);
  HWND Wnd = GetActiveWindow();
  auto* D = dynamic_cast<TToviSelectServerDlg*>(TControl::FromHandle(Wnd));
  if (!D) return;
  SaveWindow(D->Handle(), L"server-dialog-com");
  D->SetModalResult(mrCancel);
}

}  // namespace

int wmain(int Argc, wchar_t** Argv) {
  Folder = Argc > 1 ? Argv[1] : L".";
  TComApartment Apartment(COINIT_APARTMENTTHREADED);
  try {
    Application()->Initialize();
    Application()->SetTitle(L"OPC Property Info");
    RegisterCOMTransport();
    TSimRegistrationOptions O;
    O.DA1 = TSimServerConfig::Create(TSimProfile::DA1);
    O.DA2 = TSimServerConfig::Create(TSimProfile::DA2);
    O.DA3 = TSimServerConfig::Create(TSimProfile::DA3);
    O.ServerList = true;
    TSimClassRegistration Reg(O);

    ConnectForm = Application()->CreateForm<TOPCConnectForm>();
    ConnectForm->OPCServer->SetConnectDelay(0);
    SetWindowPos(ConnectForm->Handle(), nullptr, 40, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ConnectForm->Show();
    SaveWindow(ConnectForm->Handle(), L"connect-form");
    ConnectForm->ServerCombo->SetText(TSimClassRegistration::ProgID(TSimProfile::DA3));
    ConnectForm->bConnectClick(ConnectForm);
    SaveWindow(ConnectForm->Handle(), L"connect-form-connected");

    ConnectForm->OPCServer->SetActive(false);
    SetTimer(nullptr, 0, 300, InDialog);
    ConnectForm->OPCServer->SelectServer();

    // The XML tab shows only with an XML transport; shown here for its layout.
    auto* D = new TToviSelectServerDlg(Application());
    D->SheetXML->SetTabVisible(true);
    D->SetProtocol(coXML);
    D->Show();
    SaveWindow(D->Handle(), L"server-dialog-xml");
    D->Hide();
    Application()->DestroyForms();
  } catch (...) {
    std::fprintf(stderr, "%ls\n", ExceptionMessage(std::current_exception()).c_str());
    return 1;
  }
  return 0;
}

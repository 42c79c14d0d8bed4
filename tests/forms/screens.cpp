// Saves PNG pictures of the program's windows as they appear on the display:
// the connect form, the property info form, the item selection dialog, and the
// server selection dialog with each of its tabs.
// Usage: screens <folder>; prints the path of every picture written.
#include <windows.h>

#include <cstdio>
#include <string>

#include "tovi/ComTypes.h"
#include "tovi/Forms.h"
#include "SimRegistration.h"
#include "Snapshot.h"
#include "ToviCOMDA.h"
#include "ToviDlgBrowse.h"
#include "ToviDlgServerSelect.h"
#include "uMain.h"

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

void SaveWindow(HWND Wnd, const std::wstring& Name) {
  Settle();
  tovi::test::SaveWindow(Wnd, Folder, Name);
}

TOPCConnectForm* ConnectForm = nullptr;

// The modal dialog of this program now up, whichever window is active: the
// display may give the foreground to another program's window.
template <class T>
BOOL CALLBACK FindShownDialog(HWND Wnd, LPARAM P) {
  auto* D = dynamic_cast<T*>(TControl::FromHandle(Wnd));
  if (D && D->Modal() && IsWindowVisible(Wnd)) *reinterpret_cast<T**>(P) = D;
  return TRUE;
}

template <class T>
T* ShownDialog() {
  T* Found = nullptr;
  // A named callback: a lambda converts only to the default calling convention (x86).
  EnumThreadWindows(GetCurrentThreadId(), FindShownDialog<T>, reinterpret_cast<LPARAM>(&Found));
  return Found;
}

// Ticks until the dialog is up, then saves its picture and closes it.
void CALLBACK InDialog(HWND, UINT, UINT_PTR Id, DWORD) {
  auto* D = ShownDialog<TToviSelectServerDlg>();
  if (!D) return;
  KillTimer(nullptr, Id);
  SaveWindow(D->Handle(), L"server-dialog-com");
  D->SetModalResult(mrCancel);
}

void CALLBACK InItemDialog(HWND, UINT, UINT_PTR Id, DWORD) {
  auto* D = ShownDialog<TToviDlgBrowse>();
  if (!D) return;
  KillTimer(nullptr, Id);
  SaveWindow(D->Handle(), L"item-dialog");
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

    // The property info form with an item, and the item dialog in a branch.
    auto* Main = new TOPCConnectForm1(Application());
    Main->OPCServer->SetConnectDelay(0);
    SetWindowPos(Main->Handle(), nullptr, 40, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    Main->Show();
    Main->ServerCombo->SetText(TSimClassRegistration::ProgID(TSimProfile::DA3));
    Main->bConnectClick(Main);
    Main->eItemId->SetText(L"Plant.Area1.Line1.Valve");
    Main->eItemIdExit(Main);
    SaveWindow(Main->Handle(), L"property-info-form");
    TToviBrowser* Browser = Main->OPCServer->Browser();
    Browser->MovetoRoot();
    Browser->Browse(false);
    for (const wchar_t* Step : {L"Plant", L"Area1", L"Line1"})
      for (TToviBrowseItem* E : Browser->Items().Entries())
        if (E->Name == Step) {
          Browser->MoveDown(E);
          Browser->Browse(false);
          break;
        }
    SetTimer(nullptr, 0, 300, InItemDialog);
    SelectItemDialog(Browser, false);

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

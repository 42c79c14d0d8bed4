/*
 * Copies a window's screen area, frame included, into a bitmap and encodes it as PNG through the
 * Windows Imaging Component. The pixels come from the screen device context at the window's screen
 * rectangle, so anything covering that area on the display is in the picture. The encoding runs in
 * order: factory, bitmap, file stream, PNG encoder, one frame, then the frame's commit and the
 * encoder's commit.
 */
#include "Snapshot.h"

#include <wincodec.h>

#include <cstdio>

#include "tovi/ComTypes.h"

namespace tovi::test {

void SaveWindow(HWND Wnd, const std::wstring& Folder, const std::wstring& Name) {
  RECT R;
  GetWindowRect(Wnd, &R);
  int W = R.right - R.left, H = R.bottom - R.top;
  HDC Screen = GetDC(nullptr);
  HDC Mem = CreateCompatibleDC(Screen);
  HBITMAP Bmp = CreateCompatibleBitmap(Screen, W, H);
  HGDIOBJ Old = SelectObject(Mem, Bmp);
  BitBlt(Mem, 0, 0, W, H, Screen, R.left, R.top, SRCCOPY);
  // The bitmap is selected out again before use, so it belongs to no device context when it is
  // wrapped and later deleted.
  SelectObject(Mem, Old);
  DeleteDC(Mem);
  ReleaseDC(nullptr, Screen);
  struct TDeleteBitmap {
    HBITMAP B;
    ~TDeleteBitmap() { DeleteObject(B); }
  } Delete{Bmp};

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
  std::printf("%ls\n", Path.c_str());
  std::fflush(stdout);
}

}  // namespace tovi::test

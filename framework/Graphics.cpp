/*
 * Creates the GDI objects the user interface draws with: fonts, icons and image lists. FontHandle
 * builds a font from a TFontSpec once, keeps it in a process-wide cache guarded by a mutex, and
 * hands back the same handle on every later request. CreatePictureIcon paints a 16 by 16 letter
 * picture at any size from 16 to 256 pixels, as a 32-bit colour bitmap with alpha plus a
 * monochrome mask. TImageList fills a common-controls image list with those icons and records each
 * kind it adds, so that SetImageSize can empty the list and paint every picture again at the new
 * size.
 */
#include "tovi/Graphics.h"

#include <algorithm>
#include <map>
#include <vector>
#include <mutex>
#include <tuple>

namespace tovi {

// Fonts are never deleted, and each caller with an equal spec gets the same handle. A caller that
// deleted the handle would leave a dead entry in the cache.
HFONT FontHandle(const TFontSpec& Font) {
  static std::mutex Lock;
  // Names are compared exactly as std::wstring keys, so "Arial" and "arial" create and cache two
  // separate fonts.
  static std::map<std::tuple<std::wstring, int, bool>, HFONT> Fonts;
  std::lock_guard<std::mutex> Guard(Lock);
  auto Key = std::make_tuple(Font.Name, Font.Height, Font.Bold);
  auto It = Fonts.find(Key);
  if (It != Fonts.end()) return It->second;
  LOGFONTW Lf = {};
  // An empty name means the system's message font, taken from the non-client metrics. If that
  // query fails, the stock GUI font is used instead.
  if (Font.Name.empty()) {
    NONCLIENTMETRICSW M = {};
    M.cbSize = sizeof(M);
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(M), &M, 0))
      Lf = M.lfMessageFont;
    else
      GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(Lf), &Lf);
  } else {
    lstrcpynW(Lf.lfFaceName, Font.Name.c_str(), LF_FACESIZE);
    Lf.lfCharSet = DEFAULT_CHARSET;
    Lf.lfQuality = DEFAULT_QUALITY;
  }
  // A height of 0 keeps the height of the base font. For a named font that base is the zero-filled
  // LOGFONTW, which leaves the size to the font mapper.
  if (Font.Height != 0) Lf.lfHeight = Font.Height;
  Lf.lfWeight = Font.Bold ? FW_BOLD : FW_NORMAL;
  HFONT F = CreateFontIndirectW(&Lf);
  // If creation fails, the stock font is cached under this key, so later calls with the same spec
  // do not try to create it again.
  if (!F) F = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  Fonts.emplace(Key, F);
  return F;
}

namespace {

// Pictures as 16 rows of 16 palette letters; '.' is transparent.
const wchar_t* const FolderArt[16] = {
    L"................", L"................", L".kkkkk..........", L"kYYYYYk.........",
    L"kYYYYYYkkkkkkkk.", L"kyyyyyyyyyyyyyk.", L"kywwwwwwwwwwwyk.", L"kyyyyyyyyyyyyyk.",
    L"kyyyyyyyyyyyyyk.", L"kyyyyyyyyyyyyyk.", L"kyyyyyyyyyyyyyk.", L"kyyyyyyyyyyyyyk.",
    L"kYYYYYYYYYYYYYk.", L"kkkkkkkkkkkkkkk.", L"................", L"................"};
const wchar_t* const FolderUpArt[16] = {
    L"................", L"................", L".kkkkk..........", L"kYYYYYk.........",
    L"kYYYYYYkkkkkkkk.", L"kyyyyyyGyyyyyyk.", L"kyyyyyGgGyyyyyk.", L"kyyyyGgggGyyyyk.",
    L"kyyyGgggggGyyyk.", L"kyyyGGGgGGGyyyk.", L"kyyyyyGgGyyyyyk.", L"kyyyyyGgGyyyyyk.",
    L"kYYYYYGGGYYYYYk.", L"kkkkkkkkkkkkkkk.", L"................", L"................"};
const wchar_t* const ItemArt[16] = {
    L"................", L"................", L"................", L".....kkkkkk.....",
    L"....kbbbbbbk....", L"...kbwwbbbbbk...", L"..kbbwwbbbbbbk..", L"..kbbbbbbbbbbk..",
    L"..kbbbbbbbbbbk..", L"..kbbbbbbbbbbk..", L"..kBbbbbbbbbBk..", L"...kBbbbbbbBk...",
    L"....kBBBBBBk....", L".....kkkkkk.....", L"................", L"................"};
const wchar_t* const ConnectArt[16] = {
    L"................", L"................", L"................", L"................",
    L"...kkkk..kkkk...", L"...kggkkkkggk...", L"ssskggggggggksss", L"ssskggggggggksss",
    L"...kggkkkkggk...", L"...kkkk..kkkk...", L"................", L"................",
    L"................", L"................", L"................", L"................"};
const wchar_t* const DisconnectArt[16] = {
    L"................", L"................", L"................", L"................",
    L"..kkkk....kkkk..", L"..krrkk..kkrrk..", L"sskrrrr..rrrrkss", L"sskrrrr..rrrrkss",
    L"..krrkk..kkrrk..", L"..kkkk....kkkk..", L"................", L"................",
    L"................", L"................", L"................", L"................"};
const wchar_t* const RemoteConnectArt[16] = {
    L"kkkkkkkkkk......", L"kbbbbbbbbk......", L"kbwbbbbbbk......", L"kbbbbbbbbk......",
    L"kbbbbbbbbk......", L"kkkkkkkkkk......", L"....kk..........", L"..kkkkkk........",
    L"......s.........", L"......s.........", L"......s..kkk.kkk", L"......sssk.kkkgk",
    L".........kggggk.", L".........kggggk.", L"......sssk.kkkgk", L".........kkk.kkk"};

// Letters not listed here return a fallback colour, so a stray letter in a picture still draws.
COLORREF PaletteColour(wchar_t C) {
  switch (C) {
    case L'k': return RGB(64, 64, 64);
    case L'y': return RGB(248, 216, 104);
    case L'Y': return RGB(216, 168, 48);
    case L'w': return RGB(255, 255, 255);
    case L'g': return RGB(48, 176, 64);
    case L'G': return RGB(24, 112, 32);
    case L'r': return RGB(216, 48, 48);
    case L'b': return RGB(64, 128, 216);
    case L'B': return RGB(32, 80, 160);
    case L's': return RGB(128, 128, 128);
    default: return RGB(255, 0, 255);
  }
}

// Any value outside the listed kinds gets the item picture.
const wchar_t* const* PictureArt(TPictureKind Kind) {
  switch (Kind) {
    case TPictureKind::Folder: return FolderArt;
    case TPictureKind::FolderUp: return FolderUpArt;
    case TPictureKind::Item: return ItemArt;
    case TPictureKind::Connect: return ConnectArt;
    case TPictureKind::Disconnect: return DisconnectArt;
    case TPictureKind::RemoteConnect: return RemoteConnectArt;
  }
  return ItemArt;
}

}  // namespace

// The caller owns the returned icon and must destroy it. Failure to create either the DIB or the
// icon throws EOleSysError carrying the Win32 error.
HICON CreatePictureIcon(TPictureKind Kind, int Size) {
  // Sizes are clamped, so 8 becomes 16 and 300 becomes 256.
  Size = std::clamp(Size, 16, 256);
  const wchar_t* const* Art = PictureArt(Kind);
  BITMAPV5HEADER Bi = {};
  Bi.bV5Size = sizeof(Bi);
  Bi.bV5Width = Size;
  // With a negative height the rows run top-down, so memory row Y is picture row Y. This matches
  // the mask, which CreateBitmap also reads top-down.
  Bi.bV5Height = -Size;  // top-down rows
  Bi.bV5Planes = 1;
  Bi.bV5BitCount = 32;
  Bi.bV5Compression = BI_BITFIELDS;
  Bi.bV5RedMask = 0x00FF0000;
  Bi.bV5GreenMask = 0x0000FF00;
  Bi.bV5BlueMask = 0x000000FF;
  // With the alpha mask set, each opaque pixel carries alpha 0xFF and each transparent pixel is
  // all zero.
  Bi.bV5AlphaMask = 0xFF000000;
  void* Bits = nullptr;
  HDC Dc = GetDC(nullptr);
  HBITMAP Colour = CreateDIBSection(Dc, reinterpret_cast<BITMAPINFO*>(&Bi), DIB_RGB_COLORS, &Bits, nullptr, 0);
  ReleaseDC(nullptr, Dc);
  if (!Colour) throw EOleSysError(HRESULT_FROM_WIN32(GetLastError()));
  // Monochrome mask: 1 = transparent; rows are WORD-aligned.
  const int Stride = (Size + 15) / 16 * 2;
  // The stride counts bytes per mask row. Size 20 gives (20+15)/16*2 = 4 bytes, of which 20 bits
  // are used; Size 16 gives 2. The vector starts zero-filled, so every opaque pixel's mask bit
  // stays 0.
  std::vector<BYTE> MaskBits(static_cast<size_t>(Stride) * Size);
  auto* Px = static_cast<DWORD*>(Bits);
  for (int Y = 0; Y < Size; ++Y)
    for (int X = 0; X < Size; ++X) {
      // Nearest-neighbour scaling. At Size 32, Y=5 reads picture row 5*16/32 = 2, so each picture
      // cell covers 2 by 2 pixels. At Size 24, cells alternate between 1 and 2 pixels wide.
      wchar_t C = Art[Y * 16 / Size][X * 16 / Size];
      if (C == L'.') {
        Px[Y * Size + X] = 0;
        // Bit 7 of each mask byte is the leftmost pixel. For X=10 the bit goes in byte 1, as
        // 0x80>>2 = 0x20.
        MaskBits[Y * Stride + X / 8] |= static_cast<BYTE>(0x80 >> (X % 8));
      } else {
        COLORREF Rgb = PaletteColour(C);
        // A COLORREF is laid out as 0x00BBGGRR. It is repacked here as 0xAARRGGBB to match the
        // channel masks set above.
        Px[Y * Size + X] = 0xFF000000u | (GetRValue(Rgb) << 16) | (GetGValue(Rgb) << 8) | GetBValue(Rgb);
      }
    }
  HBITMAP Mask = CreateBitmap(Size, Size, 1, 1, MaskBits.data());
  ICONINFO Ii = {};
  Ii.fIcon = TRUE;
  Ii.hbmColor = Colour;
  Ii.hbmMask = Mask;
  HICON Icon = CreateIconIndirect(&Ii);
  // The error code is saved before DeleteObject runs, because those calls could overwrite it.
  DWORD Err = GetLastError();
  // The icon keeps its own copies of both bitmaps. Both are therefore deleted here, whether or not
  // CreateIconIndirect succeeded.
  DeleteObject(Colour);
  DeleteObject(Mask);
  if (!Icon) throw EOleSysError(HRESULT_FROM_WIN32(Err));
  return Icon;
}

// The list starts with room for 2 images and grows by 2 at a time. It throws if the image list
// cannot be created.
TImageList::TImageList(TComponent* AOwner, int Size)
    : TComponent(AOwner), FHandle(ImageList_Create(Size, Size, ILC_COLOR32 | ILC_MASK, 2, 2)), FSize(Size) {
  if (!FHandle) throw EOleSysError(HRESULT_FROM_WIN32(GetLastError()));
}

TImageList::~TImageList() { ImageList_Destroy(FHandle); }

// The image list copies the icon, so the temporary icon is destroyed straight away. A kind is
// recorded only when the add succeeds, so FKinds follows the successful adds in order. If
// CreatePictureIcon throws, nothing is added or recorded.
int TImageList::AddPicture(TPictureKind Kind) {
  HICON Icon = CreatePictureIcon(Kind, FSize);
  int Index = ImageList_AddIcon(FHandle, Icon);
  DestroyIcon(Icon);
  if (Index >= 0) FKinds.push_back(Kind);
  return Index;
}

// A size equal to the current one, or not positive, is ignored. If the list refuses the new size,
// both the size and the pictures stay as they were.
void TImageList::SetImageSize(int Size) {
  if (Size == FSize || Size <= 0) return;
  // Empties the list at the new size; the pictures are drawn again, not stretched.
  if (!ImageList_SetIconSize(FHandle, Size, Size)) return;
  FSize = Size;
  std::vector<TPictureKind> Kinds;
  // Swapping empties FKinds before the pictures are added again. AddPicture then rebuilds FKinds
  // in the same order, without duplicates, and the indices come out as before.
  Kinds.swap(FKinds);
  for (TPictureKind K : Kinds) AddPicture(K);
}

}  // namespace tovi

// Fonts, the program's own 16 x 16 pictures and image lists.
#pragma once

#include <windows.h>

#include <vector>
#include <commctrl.h>

#include <string>

#include "tovi/Classes.h"

namespace tovi {

// A font by face name and height in pixels (negative: character height,
// positive: cell height); an empty name is the platform's dialog font.
struct TFontSpec {
  std::wstring Name;
  int Height = 0;
  bool Bold = false;
  COLORREF Color = CLR_DEFAULT;
};

// The HFONT of a font description, made once and kept for the life of the process.
HFONT FontHandle(const TFontSpec& Font);

enum class TPictureKind { Folder, FolderUp, Item, Connect, Disconnect, RemoteConnect };

// An icon drawn by the program, Size x Size pixels (16 at 96 DPI; each
// picture pixel becomes a block, so no picture is blurred by stretching);
// the caller owns it (DestroyIcon).
HICON CreatePictureIcon(TPictureKind Kind, int Size = 16);

// List of square images (16 x 16 unless sized for a DPI), owned by its owner component.
class TImageList : public TComponent {
public:
  explicit TImageList(TComponent* AOwner, int Size = 16);
  std::wstring ClassName() const override { return L"TImageList"; }
  HIMAGELIST Handle() const { return FHandle; }
  int Count() const { return ImageList_GetImageCount(FHandle); }
  int AddPicture(TPictureKind Kind);
  // Pixels of a picture's side as drawn now.
  int ImageSize() const { return FSize; }
  // Draws every picture again at Size, keeping their order and the list's handle.
  void SetImageSize(int Size);

protected:
  ~TImageList() override;

private:
  HIMAGELIST FHandle;
  int FSize;
  std::vector<TPictureKind> FKinds;  // what each picture is, in order
};

}  // namespace tovi

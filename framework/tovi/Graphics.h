/// @file
/// Fonts, the program's own 16 x 16 pictures and image lists.
#pragma once

#include <windows.h>

#include <vector>
#include <commctrl.h>

#include <string>

#include "tovi/Classes.h"

namespace tovi {

/// A font by face name and height in pixels (negative: character height,
/// positive: cell height); an empty name is the platform's dialog font.
struct TFontSpec {
  /// The face name; empty: the platform's dialog font.
  std::wstring Name;
  /// Pixels: negative for the character height, positive for the cell height, 0 for the default.
  int Height = 0;
  /// Bold weight.
  bool Bold = false;
  /// The text color; CLR_DEFAULT: the system's.
  COLORREF Color = CLR_DEFAULT;
};

/// The HFONT of a font description, made once and kept for the life of the process.
HFONT FontHandle(const TFontSpec& Font);

/// The pictures the program draws itself.
enum class TPictureKind { Folder, FolderUp, Item, Connect, Disconnect, RemoteConnect };

/// An icon drawn by the program, Size x Size pixels (16 at 96 DPI; each
/// picture pixel becomes a block, so no picture is blurred by stretching);
/// the caller owns it (DestroyIcon).
HICON CreatePictureIcon(TPictureKind Kind, int Size = 16);

/// List of square images (16 x 16 unless sized for a DPI), owned by its owner component.
class TImageList : public TComponent {
public:
  /// An empty list of Size x Size images; raises EOleSysError when the system cannot make it.
  explicit TImageList(TComponent* AOwner, int Size = 16);
  std::wstring ClassName() const override { return L"TImageList"; }
  /// The system's image list, owned by this component.
  HIMAGELIST Handle() const { return FHandle; }
  /// The number of images.
  int Count() const { return ImageList_GetImageCount(FHandle); }
  /// Appends the picture of Kind at the list's size; its index.
  int AddPicture(TPictureKind Kind);
  /// Pixels of a picture's side as drawn now.
  int ImageSize() const { return FSize; }
  /// Draws every picture again at Size, keeping their order and the list's handle.
  void SetImageSize(int Size);

protected:
  ~TImageList() override;

private:
  HIMAGELIST FHandle;
  int FSize;
  std::vector<TPictureKind> FKinds;  // what each picture is, in order
};

}  // namespace tovi

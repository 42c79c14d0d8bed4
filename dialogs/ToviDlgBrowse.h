/// @file
/// The item selection dialog: walks the address space of a connected server
/// with a browser component, branch by branch, and answers the item ID picked.
#pragma once

#include "tovi/Forms.h"
#include "ToviDA.h"

namespace tovi {

/// The item selection dialog's form (SelectItemDialog shows it). Main thread only.
class TToviDlgBrowse : public TForm {
public:
  /// The form with its controls, owned by AOwner; shown by ShowModal.
  explicit TToviDlgBrowse(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TToviDlgBrowse"; }

  /// The dialog's controls, made by the constructor and owned by the form: the
  /// path field with the back button, the list of branches and items, the name
  /// filter, the data-type and access filters, OK and Cancel, and the pictures.
  ///@{
  TLabel* Label3;
  TEdit* ePath;
  TSpeedButton* bBack;
  TListView* ListView;
  TLabel* Label1;
  TEdit* eFilter;
  TLabel* Label2;
  TComboBox* cDataType;
  TCheckBox* cWritable;
  TCheckBox* cReadable;
  TButton* bOk;
  TButton* bCancel;
  TImageList* ImageList1;
  ///@}

  /// The handlers of the controls' events, wired by the constructor (main thread).
  ///@{
  void FormShow(TObject* Sender);
  void bBackClick(TObject* Sender);
  void ListViewDblClick(TObject* Sender);
  void ListViewKeyDown(TObject* Sender, WORD& Key, unsigned Shift);
  void ListViewData(TObject* Sender, TListItem& Item);
  void UpdateEvent(TObject* Sender);
  void bOkClick(TObject* Sender);
  ///@}

  /// What SelectItemDialog hands over: the browser to walk (not owned), the
  /// list that receives the chosen item IDs (not owned), and whether to start
  /// at the root rather than where the browser stands.
  ///@{
  TToviBrowser* Browser() const { return FBrowser; }
  void SetBrowser(TToviBrowser* Value) { FBrowser = Value; }
  TStringList* ItemList() const { return FItemList; }
  void SetItemList(TStringList* Value) { FItemList = Value; }
  bool ToRoot() const { return FToRoot; }
  void SetToRoot(bool Value) { FToRoot = Value; }
  ///@}

private:
  void ClearView();
  void RefreshList();
  void GoUp();
  bool OpenSelected();
  void CollectSelection();
  // The browse entry behind a list entry; null when the listing has changed under it.
  TToviBrowseItem* EntryAt(int Index);

  TToviBrowser* FBrowser = nullptr;
  TStringList* FItemList = nullptr;
  bool FToRoot = false;
};

/// Shows the dialog for Browser; answers the chosen item ID, or the empty text
/// when the user cancelled or the browser's server is not connected (then no
/// dialog is shown).
std::wstring SelectItemDialog(TToviBrowser* Browser, bool ToRoot);

}  // namespace tovi

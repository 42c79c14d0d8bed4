/*
 * Builds a modal form that lists the branches and items at a browser's current position in a
 * virtual list view, and lets the user move down into branches, up one level, and filter by name,
 * data type and access rights. Every change of position or filter goes through RefreshList, which
 * pushes the filters into the browser, browses again and resets the list's row count; the list
 * then asks ListViewData for each row it draws. OK either opens the selected branch or copies the
 * selected items' IDs into the caller's list and closes. SelectItemDialog sets the browser, list
 * and start position before ShowModal.
 */
#include "ToviDlgBrowse.h"

#include <memory>

namespace tovi {

namespace {

// The image index doubles as the kind of a row: OpenSelected and CollectSelection tell branches
// from items by ImageIndex alone.
constexpr int BranchImage = 0;
constexpr int ItemImage = 1;

// One control's design-time bounds, applied in a single loop below.
struct TPlace {
  TControl* Control;
  int Left, Top, Width, Height;  // a label sizes itself: width and height 0
};

}  // namespace

TToviDlgBrowse::TToviDlgBrowse(TComponent* AOwner) : TForm(AOwner, bsDialog) {
  SetFont(TFontSpec{L"Arial", -12});
  SetCaption(L"Select OPC Item");
  SetPosition(poScreenCenter);
  SetClientSize(561, 309);

  ImageList1 = new TImageList(this, Scaled(16));
  ImageList1->AddPicture(TPictureKind::Folder);  // BranchImage
  ImageList1->AddPicture(TPictureKind::Item);    // ItemImage

  Label3 = new TLabel(this, this);
  Label3->SetCaption(L"Path");
  ePath = new TEdit(this, this);
  ePath->SetReadOnly(true);
  // Only shows the position: the list takes the focus first.
  ePath->SetTabStop(false);
  bBack = new TSpeedButton(this, this);
  bBack->SetPicture(TPictureKind::FolderUp);
  bBack->SetHint(L"Up one level");
  bBack->SetShowHint(true);
  ListView = new TListView(this, this);
  ListView->SetImages(ImageList1);
  ListView->SetMultiSelect(true);
  Label1 = new TLabel(this, this);
  Label1->SetCaption(L"Filter");
  eFilter = new TEdit(this, this);
  Label2 = new TLabel(this, this);
  Label2->SetCaption(L"Data type");
  cDataType = new TComboBox(this, this, csDropDownList);
  // The data types by VARTYPE, named as the core names them without its "vt".
  for (const std::wstring& Ident : DatatypeIdents()) cDataType->AddItem(Ident.substr(2));
  cWritable = new TCheckBox(this, this);
  cWritable->SetCaption(L"Writable");
  cReadable = new TCheckBox(this, this);
  cReadable->SetCaption(L"Readable");
  bOk = new TButton(this, this);
  bOk->SetCaption(L"&Open");
  bOk->SetDefault(true);
  bCancel = new TButton(this, this);
  bCancel->SetCaption(L"&Cancel");
  bCancel->SetCancel(true);
  bCancel->SetModalResult(mrCancel);

  const TPlace Places[] = {
      {Label3, 8, 8, 0, 0},           {ePath, 64, 4, 273, 23},       {bBack, 344, 5, 23, 22},
      {ListView, 8, 40, 545, 169},    {Label1, 8, 228, 0, 0},        {eFilter, 80, 224, 225, 23},
      {Label2, 8, 264, 0, 0},         {cDataType, 80, 260, 225, 23}, {cWritable, 320, 228, 97, 17},
      {cReadable, 320, 263, 97, 17},  {bOk, 440, 224, 113, 25},      {bCancel, 440, 259, 113, 25},
  };
  for (const TPlace& P : Places) P.Control->SetDesignBounds(P.Left, P.Top, P.Width, P.Height);

  OnShow = [this](TObject* S) { FormShow(S); };
  bBack->OnClick = [this](TObject* S) { bBackClick(S); };
  ListView->OnData = [this](TObject* S, TListItem& Item) { ListViewData(S, Item); };
  ListView->OnDblClick = [this](TObject* S) { ListViewDblClick(S); };
  ListView->OnKeyDown = [this](TObject* S, WORD& Key, unsigned Shift) { ListViewKeyDown(S, Key, Shift); };
  eFilter->OnExit = [this](TObject* S) { UpdateEvent(S); };
  cDataType->OnClick = [this](TObject* S) { UpdateEvent(S); };
  cWritable->OnClick = [this](TObject* S) { UpdateEvent(S); };
  cReadable->OnClick = [this](TObject* S) { UpdateEvent(S); };
  bOk->OnClick = [this](TObject* S) { bOkClick(S); };
}

void TToviDlgBrowse::FormShow(TObject*) {
  // Index vtEMPTY is the first entry, meaning no data-type filter; RefreshList maps it back to
  // vtEMPTY.
  cDataType->SetItemIndex(vtEMPTY);
  if (!FBrowser) return;  // nothing to walk: the dialog only offers Cancel
  // A refused first listing is shown, and the dialog still opens empty: the
  // user may change the filters or cancel.
  RunGuarded([this] {
    if (FToRoot) FBrowser->MovetoRoot();
    RefreshList();
  });
}

void TToviDlgBrowse::ClearView() {
  ListView->SetItemCount(0);
  ListView->Repaint();
}

void TToviDlgBrowse::RefreshList() {
  if (!FBrowser) return;
  FBrowser->SetFilter(eFilter->Text());
  int Type = cDataType->ItemIndex();
  // The combo index is the VARTYPE itself; index 0, or -1 when nothing is selected, becomes
  // vtEMPTY, so no data-type filter is set.
  FBrowser->SetDatatype(Type > 0 && Type <= vtLPWSTR ? static_cast<ToviADatatype>(Type) : vtEMPTY);
  ToviAcesstype Rights = 0;
  // Each checked box sets the bit at its enum position; with neither checked Rights stays 0.
  if (cWritable->Checked()) Rights |= 1u << opcWritable;
  if (cReadable->Checked()) Rights |= 1u << opcReadable;
  FBrowser->SetAccessRights(Rights);

  ClearView();
  // The emptied list is painted before the server is asked, which may take a while.
  Application()->ProcessMessages();
  TToviBrowseItem* Position = FBrowser->CurrentPosition();
  std::wstring Name = Position ? Position->Name : std::wstring();
  ePath->SetText(Name.empty() ? L"root" : Name);
  FBrowser->Browse(false);
  // Only the count is set: the list is virtual and fills rows on demand through ListViewData.
  ListView->SetItemCount(FBrowser->Count());
  // Selecting the first row lets Space or Enter act without a click.
  if (FBrowser->Count() > 0) ListView->SetItemIndex(0);
  ListView->Repaint();
}

void TToviDlgBrowse::ListViewData(TObject*, TListItem& Item) {
  TToviBrowseItem* Entry = EntryAt(Item.Index);
  // A row asked for past the browser's count is left blank.
  if (!Entry) return;
  Item.Caption = Entry->Name;
  // The entry pointer is kept in the row so OpenSelected and CollectSelection can reach the browse
  // entry behind it.
  Item.Data = Entry;
  Item.ImageIndex = Entry->IsFolder ? BranchImage : ItemImage;
}

TToviBrowseItem* TToviDlgBrowse::EntryAt(int Index) {
  if (!FBrowser || Index < 0 || Index >= FBrowser->Count()) return nullptr;
  return FBrowser->Items().Items(Index);
}

void TToviDlgBrowse::GoUp() {
  if (!FBrowser) return;
  TToviBrowseItem* Position = FBrowser->CurrentPosition();
  // Without a position, or with an empty ItemName, there is no level to move up to, so nothing is
  // refreshed.
  if (!Position || Position->ItemName.empty()) return;
  FBrowser->Moveup();
  RefreshList();
}

bool TToviDlgBrowse::OpenSelected() {
  if (!FBrowser) return false;
  int Index = ListView->ItemIndex();
  if (Index < 0) return false;
  TListItem Item = ListView->Item(Index);
  // Only a branch row can be opened; an item row returns false, which makes bOkClick collect the
  // selection instead.
  if (Item.ImageIndex != BranchImage || !Item.Data) return false;
  FBrowser->MoveDown(static_cast<TToviBrowseItem*>(Item.Data));
  RefreshList();
  return true;
}

void TToviDlgBrowse::CollectSelection() {
  if (!FItemList) return;
  FItemList->Clear();
  for (int I = 0, N = ListView->ItemCount(); I < N; ++I) {
    if (!ListView->IsSelected(I)) continue;
    TListItem Item = ListView->Item(I);
    // Branch rows in the selection are skipped: only item IDs are handed over.
    if (Item.ImageIndex == ItemImage && Item.Data) FItemList->Add(static_cast<TToviBrowseItem*>(Item.Data)->ItemId());
  }
}

void TToviDlgBrowse::bBackClick(TObject*) { GoUp(); }

void TToviDlgBrowse::ListViewDblClick(TObject* Sender) { bOkClick(Sender); }

void TToviDlgBrowse::ListViewKeyDown(TObject*, WORD& Key, unsigned) {
  // Space opens the selected branch and Backspace goes up one level; other keys keep their list
  // behaviour.
  if (Key == VK_SPACE)
    OpenSelected();
  else if (Key == VK_BACK)
    GoUp();
}

void TToviDlgBrowse::UpdateEvent(TObject*) { RefreshList(); }

void TToviDlgBrowse::bOkClick(TObject*) {
  if (!FItemList) return;  // nowhere to hand a choice to
  // Cleared first so that Count() > 0 below counts only a choice made by this click; after a
  // refresh or opening a branch the list stays empty and the dialog stays open.
  FItemList->Clear();
  // Enter in the filter field applies the filter and chooses nothing.
  if (eFilter->Focused())
    RefreshList();
  else if (!OpenSelected())
    CollectSelection();
  if (FItemList->Count() > 0) SetModalResult(mrOk);
}

std::wstring SelectItemDialog(TToviBrowser* Browser, bool ToRoot) {
  // Without a browser on an active server no dialog is shown and the answer is empty.
  if (!Browser || !Browser->OPCServer() || !Browser->OPCServer()->Active()) return std::wstring();
  TStringList ItemList;
  TOwned<TToviDlgBrowse> Dlg(new TToviDlgBrowse(Application()));
  Dlg->SetBrowser(Browser);
  Dlg->SetItemList(&ItemList);
  Dlg->SetToRoot(ToRoot);
  // Single selection means at most one ID is collected, and that is the answer below.
  Dlg->ListView->SetMultiSelect(false);
  if (Dlg->ShowModal() != mrOk || ItemList.Count() == 0) return std::wstring();
  return ItemList.Strings(0);
}

}  // namespace tovi

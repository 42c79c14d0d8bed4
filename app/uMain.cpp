#include "uMain.h"

#include "ItemInfo.h"
#include "ToviDlgBrowse.h"

namespace tovi {

namespace {

struct TPlace {
  TControl* Control;
  int Left, Top, Width, Height;
};

}  // namespace

TOPCConnectForm1::TOPCConnectForm1(TComponent* AOwner) : TOPCConnectForm(AOwner) {
  SetCaption(L"OPC Property Info");
  SetClientSize(447, 259);
  const TFontSpec ValueFont{L"MS Sans Serif", 11, true, RGB(0, 0, 128)};

  Label1 = new TLabel(this, this);
  Label1->SetCaption(L"ItemId");
  Label3 = new TLabel(this, this);
  Label3->SetCaption(L"Datatype");
  lDataType = new TLabel(this, this);
  lDataType->SetAutoSize(false);
  lDataType->SetFont(ValueFont);
  Label5 = new TLabel(this, this);
  Label5->SetCaption(L"Note");
  Label6 = new TLabel(this, this);
  Label6->SetCaption(L"Readable");
  Label7 = new TLabel(this, this);
  Label7->SetCaption(L"Writable");
  lNote = new TLabel(this, this);
  lNote->SetAutoSize(false);
  lNote->SetFont(ValueFont);
  eItemId = new TEdit(this, this);
  cRead = new TCheckBox(this, this);
  cWrite = new TCheckBox(this, this);
  bSelectItem = new TButton(this, this);
  bSelectItem->SetCaption(L"Select Item");

  const TPlace Places[] = {
      {Label1, 13, 46, 29, 13},     {Label3, 13, 104, 43, 13},   {lDataType, 85, 104, 85, 13},
      {Label5, 13, 78, 23, 13},     {Label6, 13, 137, 46, 13},   {Label7, 13, 163, 39, 13},
      {lNote, 85, 78, 267, 13},     {eItemId, 85, 42, 163, 21},  {cRead, 85, 137, 78, 13},
      {cWrite, 85, 163, 78, 13},    {bSelectItem, 260, 42, 79, 21},
  };
  for (const TPlace& P : Places) {
    // A label that sizes itself keeps the size of its text in the program's font.
    auto* Label = dynamic_cast<TLabel*>(P.Control);
    if (Label && Label->AutoSize())
      Label->SetDesignBounds(P.Left, P.Top, 0, 0);
    else
      P.Control->SetDesignBounds(P.Left, P.Top, P.Width, P.Height);
  }
  eItemId->SetTabOrder(1);
  cRead->SetTabOrder(2);
  cWrite->SetTabOrder(3);
  bSelectItem->SetTabOrder(4);

  eItemId->OnExit = [this](TObject* S) { eItemIdExit(S); };
  // Enter queries as leaving the field does; the focus stays.
  eItemId->OnKeyDown = [this](TObject* S, WORD& Key, unsigned) {
    if (Key == VK_RETURN) eItemIdExit(S);
  };
  bSelectItem->OnClick = [this](TObject* S) { bSelectItemClick(S); };
}

void TOPCConnectForm1::eItemIdExit(TObject*) {
  // The focus may be on a check box that is disabled below: it moves on in tab
  // order, and comes back when the query enables the box again.
  HWND Had = GetFocus();
  struct TRefocus {
    HWND Had;
    HWND Moved = nullptr;
    ~TRefocus() {
      if (Had && Had != GetFocus() && GetFocus() == Moved && IsWindow(Had) && IsWindowEnabled(Had)) ::SetFocus(Had);
    }
  } Refocus{Had};
  lNote->SetCaption(L"-");
  lDataType->SetCaption(L"-");
  for (TCheckBox* Box : {cRead, cWrite}) {
    Box->SetChecked(false);
    Box->SetEnabled(false);
  }
  Refocus.Moved = GetFocus();
  // Blanks are an item ID like any other; only the empty text asks nothing.
  const std::wstring ItemId = eItemId->Text();
  if (ItemId.empty()) return;

  TOwned<TToviPropertyBrowser> Browser(new TToviPropertyBrowser(nullptr));
  Browser->SetOPCServer(OPCServer);
  Browser->SetValues(true);
  Browser->AddItem(ItemId);
  AddItemInfoProperties(*Browser);
  Browser->Execute(true);

  TItemInfo Info;
  // A rights value that is no integer raises after the labels were set.
  auto Show = [&] {
    if (Info.HasDataType) lDataType->SetCaption(Info.DataType);
    if (Info.HasDescription) lNote->SetCaption(Info.Description);
  };
  try {
    DeriveItemInfo(*Browser->Props(0), Info);
  } catch (...) {
    Show();
    throw;
  }
  Show();
  if (Info.HasAccessRights) {
    cRead->SetEnabled(true);
    cWrite->SetEnabled(true);
    cRead->SetChecked(Info.Readable);
    cWrite->SetChecked(Info.Writable);
  }
}

void TOPCConnectForm1::bSelectItemClick(TObject* Sender) {
  eItemId->SetText(SelectItemDialog(OPCServer->Browser(), false));
  eItemIdExit(Sender);
}

}  // namespace tovi

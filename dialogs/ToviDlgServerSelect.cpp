/*
 * Builds the server selection form, with a COM tab (computer name, servers found by a server
 * browser, name and class ID fields) and an XML tab (URL, proxy, user, password).
 * ToviSelectServerDialog loads a server component's settings into the form, shows it modally and
 * writes the choice back. On show and on Refresh the browser enumerates the servers of the named
 * computer and the list selects the one matching the current name or class ID; clicking a row
 * copies it into the name fields. The OK buttons record the protocol and close only when there is
 * something to choose, and the write-back restores the old settings if any setter throws. Linking
 * the module installs the dialog through SetSelectServerDialogFunc; the computer drop-down is
 * filled by a replaceable enumeration function.
 */
#include "ToviDlgServerSelect.h"

#include <winnetwk.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "ToviIntfGen.h"

namespace tovi {

namespace {

const TFontSpec DialogFont{L"Arial", -12};

// Replaceable through SetNetworkComputersFunc; starts as the network enumeration below.
TNetworkComputersFunc NetworkComputersFunc = GetNetworkComputers;

struct TPlace {
  TControl* Control;
  int Left, Top, Width, Height;  // a label sizes itself: width and height 0
};

// Applies each control's design bounds in list order.
void ApplyPlaces(std::initializer_list<TPlace> Places) {
  for (const TPlace& P : Places) P.Control->SetDesignBounds(P.Left, P.Top, P.Width, P.Height);
}

// Installs the dialog behind TToviServer::SelectServerDialog when this module is linked.
[[maybe_unused]] const bool Installed = [] {
  // Runs during static initialization of this module, before main, so the server component finds
  // the dialog without any call from the program.
  SetSelectServerDialogFunc(ToviSelectServerDialog);
  return true;
}();

}  // namespace

TToviSelectServerDlg::TToviSelectServerDlg(TComponent* AOwner) : TForm(AOwner, bsDialog) {
  SetFont(DialogFont);
  SetCaption(L"Select OPC Server");
  SetPosition(poScreenCenter);
  SetClientSize(476, 425);

  PageControl1 = new TPageControl(this, this);
  PageControl1->SetAlign(alClient);

  // --- the COM tab
  SheetCOM = new TTabSheet(this, PageControl1);
  SheetCOM->SetCaption(L"COM");
  Panel1 = new TPanel(this, SheetCOM);
  // Only the height counts for a top-aligned panel; the alignment sets its width.
  Panel1->SetDesignBounds(0, 0, 0, 89);
  Panel1->SetAlign(alTop);
  Label2 = new TLabel(this, Panel1);
  Label2->SetCaption(L"Computer name ");
  cComputerName = new TComboBox(this, Panel1, csDropDown);
  cComputerName->SetHint(L"\\\\computer    computer    computer.plant.example.com\r\nempty = local computer");
  cComputerName->SetShowHint(true);
  bRefresh = new TButton(this, Panel1);
  bRefresh->SetCaption(L"&Refresh");
  Label1 = new TLabel(this, Panel1);
  Label1->SetCaption(L"Available servers");
  Panel2 = new TPanel(this, SheetCOM);
  Panel2->SetDesignBounds(0, 0, 0, 106);
  Panel2->SetAlign(alBottom);
  ListBox1 = new TListBox(this, SheetCOM);
  ListBox1->SetItemHeight(15);
  ListBox1->SetAlign(alClient);
  ListBox1->SetTabOrder(1);
  Label8 = new TLabel(this, Panel2);
  Label8->SetCaption(L"Name");
  eServerName = new TEdit(this, Panel2);
  eServerName->SetText(L"--");
  eServerName->SetTabStop(false);
  Label9 = new TLabel(this, Panel2);
  Label9->SetCaption(L"ClsId");
  eServerClassId = new TEdit(this, Panel2);
  eServerClassId->SetText(L"--");
  eServerClassId->SetTabStop(false);
  bOkCOM = new TButton(this, Panel2);
  bOkCOM->SetCaption(L"&Ok");
  bOkCOM->SetDefault(true);
  bCancel = new TButton(this, Panel2);
  bCancel->SetCaption(L"&Cancel");
  bCancel->SetCancel(true);
  bCancel->SetModalResult(mrCancel);

  // --- the XML tab
  SheetXML = new TTabSheet(this, PageControl1);
  SheetXML->SetCaption(L"XML");
  Panel3 = new TPanel(this, SheetXML);
  Panel3->SetDesignBounds(0, 0, 0, 225);
  Panel3->SetAlign(alTop);
  Label4 = new TLabel(this, Panel3);
  Label4->SetCaption(L"URL");
  eURL = new TEdit(this, Panel3);
  eURL->SetText(L"http://localhost:80/opcxmlda/servername");
  Label3 = new TLabel(this, Panel3);
  Label3->SetCaption(L"Proxy");
  eProxy = new TEdit(this, Panel3);
  Label5 = new TLabel(this, Panel3);
  Label5->SetCaption(L"User");
  eUser = new TEdit(this, Panel3);
  Label6 = new TLabel(this, Panel3);
  Label6->SetCaption(L"Pass");
  ePass = new TEdit(this, Panel3);
  ePass->SetPasswordChar(L'*');
  bOkXML = new TButton(this, SheetXML);
  bOkXML->SetCaption(L"&Ok");
  bOkXML->SetDefault(true);
  Button2 = new TButton(this, SheetXML);
  Button2->SetCaption(L"&Cancel");
  Button2->SetCancel(true);
  Button2->SetModalResult(mrCancel);

  ApplyPlaces({
      {Label2, 8, 8, 0, 0},           {cComputerName, 8, 32, 361, 23}, {bRefresh, 384, 32, 75, 25},
      {Label1, 8, 64, 0, 0},          {Label8, 8, 32, 0, 0},           {eServerName, 64, 28, 321, 23},
      {Label9, 8, 64, 0, 0},          {eServerClassId, 64, 59, 321, 23}, {bOkCOM, 392, 28, 75, 25},
      {bCancel, 392, 60, 75, 25},     {Label4, 8, 28, 0, 0},           {eURL, 56, 24, 313, 23},
      {Label3, 8, 72, 0, 0},          {eProxy, 56, 68, 313, 23},       {Label5, 8, 108, 0, 0},
      {eUser, 56, 104, 313, 23},      {Label6, 8, 140, 0, 0},          {ePass, 56, 136, 313, 23},
      {bOkXML, 392, 317, 75, 25},     {Button2, 392, 348, 75, 25},
  });
  PageControl1->SetActivePage(SheetCOM);

  OnShow = [this](TObject* S) { FormShow(S); };
  OnDestroy = [this](TObject* S) { FormDestroy(S); };
  ListBox1->OnClick = [this](TObject* S) { ListBox1Click(S); };
  ListBox1->OnDblClick = [this](TObject* S) { ListBox1DblClick(S); };
  bRefresh->OnClick = [this](TObject* S) { bRefreshClick(S); };
  bOkCOM->OnClick = [this](TObject* S) { bOkCOMClick(S); };
  bOkXML->OnClick = [this](TObject* S) { bOkXMLClick(S); };
  cComputerName->OnDropDown = [this](TObject* S) { cComputerNameDropDown(S); };
  // Runs after the handlers are wired and makes the server browser that the destructor frees.
  FormCreate(this);
}

// FreeAndNil clears the field, so whichever of this and FormDestroy runs second finds nothing left
// to free.
TToviSelectServerDlg::~TToviSelectServerDlg() { FreeAndNil(FOPCServerBrowser); }

// Made without an owner, so only this form frees it.
void TToviSelectServerDlg::FormCreate(TObject*) { FOPCServerBrowser = new TToviServerBrowser(nullptr); }

void TToviSelectServerDlg::FormDestroy(TObject*) { FreeAndNil(FOPCServerBrowser); }

void TToviSelectServerDlg::FormShow(TObject*) {
  // Page index 0 is the COM tab and 1 the XML tab.
  PageControl1->SetActivePageIndex(FProtocol == coCOM ? 0 : 1);
  // Records which computer the preset name and class ID belong to, so bRefreshClick can tell
  // whether they still apply.
  FChoiceComputer = cComputerName->Text();
  // A failed listing is shown, and the dialog still opens: the user may then
  // name another computer and refresh.
  RunGuarded([this] { bRefreshClick(this); });
}

void TToviSelectServerDlg::bRefreshClick(TObject*) {
  ListBox1->ClearItems();
  // With the COM tab hidden (not requested, or no COM transport registered) no enumeration is
  // tried.
  if (!SheetCOM->TabVisible()) return;
  TCursor Saved = Screen()->Cursor();
  Screen()->SetCursor(crHourGlass);
  const std::wstring Computer = cComputerName->Text();
  // Runs on success and on failure, so the cursor comes back and the fields are reconciled even
  // when Execute throws; the exception is rethrown after it.
  auto Finish = [&] {
    ListBox1Click(this);
    // Names left from another computer than the one shown are no choice on
    // this one: OK would connect that server on the wrong computer.
    if (ListBox1->ItemIndex() >= 0) {
      FChoiceComputer = Computer;
    } else if (!SameText(Trim(Computer), Trim(FChoiceComputer))) {
      eServerName->SetText(L"");
      eServerClassId->SetText(L"");
      FChoiceComputer = Computer;
    }
    Screen()->SetCursor(Saved);
  };
  try {
    FOPCServerBrowser->SetComputerName(Computer);
    FOPCServerBrowser->Execute(false);
    TStringList Captions;
    FOPCServerBrowser->GetServerCaptions(Captions);
    ListBox1->SetItems(Captions);
    if (ListBox1->ItemCount() > 0) {
      // Cleared first so the matches below start from no selection; without a match by name or
      // class ID the first row is taken, and Finish copies it into the fields.
      ListBox1->SetItemIndex(-1);
      if (!eServerName->Text().empty()) ListBox1->SetItemIndex(FOPCServerBrowser->FindServer(eServerName->Text()));
      if (ListBox1->ItemIndex() < 0 && !eServerClassId->Text().empty())
        ListBox1->SetItemIndex(FOPCServerBrowser->FindServer(eServerClassId->Text()));
      if (ListBox1->ItemIndex() < 0) ListBox1->SetItemIndex(0);
    }
  } catch (...) {
    Finish();
    throw;
  }
  Finish();
}

void TToviSelectServerDlg::ListBox1Click(TObject*) {
  int I = ListBox1->ItemIndex();
  // A row index beyond the browser's current list is ignored.
  if (I < 0 || I >= FOPCServerBrowser->Count()) return;
  TToviServerItem* Item = FOPCServerBrowser->Items(I);
  eServerName->SetText(Item->ServerName());
  eServerClassId->SetText(Item->ServerClsId());
}

void TToviSelectServerDlg::ListBox1DblClick(TObject* Sender) { bOkCOMClick(Sender); }

void TToviSelectServerDlg::bOkCOMClick(TObject*) {
  FProtocol = coCOM;
  // With both fields empty the dialog stays open; the protocol is already recorded.
  if (eServerName->Text().empty() && eServerClassId->Text().empty()) return;
  SetModalResult(mrOk);
}

void TToviSelectServerDlg::bOkXMLClick(TObject*) {
  FProtocol = coXML;
  std::wstring Url = eURL->Text();
  if (Url.empty()) return;
  // An XML server is addressed by its URL alone: the computer name is cleared, and the URL goes
  // into both fields so the write-back takes it as the server name.
  cComputerName->SetText(L"");
  eServerClassId->SetText(Url);
  eServerName->SetText(Url);
  SetModalResult(mrOk);
}

void TToviSelectServerDlg::cComputerNameDropDown(TObject*) {
  // Enumerates only while the drop-down has no names, so the network is searched once per dialog
  // unless it found nothing.
  if (!Trim(cComputerName->Items().Text()).empty()) return;
  TCursorScope Hourglass;
  TStringList Names;
  try {
    // An error is reported through the application's handler, and the drop-down then shows
    // whatever names were collected before it, or none.
    NetworkComputersFunc(Names);
  } catch (...) {
    Application()->HandleException();
  }
  cComputerName->SetItems(Names);
}

void GetNetworkComputers(TStringList& Strings) {
  Strings.Clear();
  HANDLE Enum = nullptr;
  // If the enumeration cannot be opened, Strings stays empty.
  if (WNetOpenEnumW(RESOURCE_CONTEXT, RESOURCETYPE_ANY, 0, nullptr, &Enum) != NO_ERROR) return;
  // Closes the enumeration handle on every exit after a successful open.
  struct TCloseEnum {
    HANDLE H;
    ~TCloseEnum() { WNetCloseEnum(H); }
  } Close{Enum};
  // NETRESOURCEW holds pointers: the buffer must be aligned for them.
  constexpr DWORD BufferSize = 0x4020;
  // One extra element rounds up, so the vector holds at least BufferSize bytes.
  std::vector<NETRESOURCEW> Buffer(BufferSize / sizeof(NETRESOURCEW) + 1);
  // A count of -1 asks for as many entries as fit in the buffer.
  DWORD Count = static_cast<DWORD>(-1);
  for (;;) {
    DWORD Size = BufferSize;
    // Any result but NO_ERROR, including the end of the enumeration, stops the loop.
    if (WNetEnumResourceW(Enum, &Count, Buffer.data(), &Size) != NO_ERROR) break;
    // Never reads past the vector, whatever count the call reports.
    DWORD N = std::min<DWORD>(Count, static_cast<DWORD>(Buffer.size()));
    for (DWORD I = 0; I < N; ++I)
      if (Buffer[I].dwDisplayType == RESOURCEDISPLAYTYPE_SERVER && Buffer[I].lpRemoteName)
        Strings.Add(Buffer[I].lpRemoteName);
    // A call that returned no entries ends the loop as well.
    if (Count == 0) break;
  }
}

void SetNetworkComputersFunc(TNetworkComputersFunc Func) {
  // A null function restores the network enumeration.
  NetworkComputersFunc = Func ? Func : GetNetworkComputers;
}

bool ToviSelectServerDialog(TToviServer& Server, tToviServerSet ServerTypes, bool ShowCOM, bool ShowXML) {
  TOwned<TToviSelectServerDlg> Dlg(new TToviSelectServerDlg(Application()));
  Dlg->SheetCOM->SetTabVisible(ShowCOM);
  Dlg->SheetXML->SetTabVisible(ShowXML);
  // A tab stays visible only when it was requested and a transport of its protocol is registered.
  if (!IsConnectionRegistered(coCOM)) Dlg->SheetCOM->SetTabVisible(false);
  if (!IsConnectionRegistered(coXML)) Dlg->SheetXML->SetTabVisible(false);
  Dlg->SetProtocol(Server.Protocol());
  Dlg->OPCServerBrowser()->SetServertype(ServerTypes);

  if (Server.Protocol() == coCOM) {
    Dlg->cComputerName->SetText(Server.ComputerName());
    Dlg->eServerName->SetText(Server.ServerCaption());
    Dlg->eServerClassId->SetText(Server.ServerClsId());
  } else {
    // An empty server name keeps the example URL in the field.
    if (!Server.ServerName().empty()) Dlg->eURL->SetText(Server.ServerName());
    Dlg->eServerName->SetText(L"");
    Dlg->eServerClassId->SetText(L"");
  }
  const TStringList& Params = Server.Params();
  Dlg->eUser->SetText(Params.Values(L"xml-user"));
  Dlg->ePass->SetText(Params.Values(L"xml-pass"));
  Dlg->eProxy->SetText(Params.Values(L"xml-proxy"));

  // Cancel leaves the component untouched and answers false.
  if (Dlg->ShowModal() != mrOk) return false;

  // A refused setting (a URL without an XML transport, say) leaves the
  // component as it was, not half taken over.
  const std::wstring OldComputer = Server.ComputerName(), OldServer = Server.ServerName();
  // A copy, since the parameters are replaced below.
  const TStringList OldParams(Server.Params());
  const tToviConnectionType OldProtocol = Server.Protocol();
  try {
    Server.SetComputerName(Dlg->cComputerName->Text());
    // A server typed into the name field alone has no class ID yet: the typed
    // name is the choice then, rather than an empty server name.
    std::wstring Chosen = Dlg->eServerClassId->Text();
    // On the XML tab both fields hold the URL, so it becomes the server name either way.
    if (Chosen.empty()) Chosen = Dlg->eServerName->Text();
    Server.SetServerName(Chosen);
    TStringList NewParams(Server.Params());
    NewParams.SetValues(L"xml-user", Dlg->eUser->Text());
    NewParams.SetValues(L"xml-pass", Dlg->ePass->Text());
    NewParams.SetValues(L"xml-proxy", Dlg->eProxy->Text());
    Server.SetParams(NewParams);
    // The protocol is set last, after the name and parameters it has to work with.
    Server.SetProtocol(Dlg->Protocol());
  } catch (...) {
    // Restores in the same order the new values were set, then rethrows the first error.
    try {
      Server.SetComputerName(OldComputer);
      Server.SetServerName(OldServer);
      Server.SetParams(OldParams);
      Server.SetProtocol(OldProtocol);
    } catch (...) {
      // The original settings were valid once; nothing better is left to do.
    }
    throw;
  }
  return true;
}

}  // namespace tovi

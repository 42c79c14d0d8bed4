/*
 * Builds the connect form's tool bar and server component in code, wires their events, and keeps
 * the last server name in an INI file. FormCreate, run at the end of the constructor, picks the
 * user's INI file when it already exists and otherwise the one beside the executable. FormShow
 * puts the remembered name into the combo box. ConnectServer activates the server and then stores
 * its name through RememberServer. UpdateButtons keeps Connect and Disconnect enabled opposite to
 * the server's Active state; it runs on show and from the server's connect and disconnect events.
 */
#include "uConnectForm.h"

#include <shlobj.h>

namespace tovi {

namespace {

const wchar_t* const IniSection = L"SERVER";
const wchar_t* const IniKey = L"LAST";

struct TPlace {
  TControl* Control;
  int Left, Top, Width, Height;
};

}  // namespace

std::wstring ConnectIniPath() { return ChangeFileExt(ExecutablePath(), L".ini"); }

std::wstring UserIniPath() {
  wchar_t Folder[MAX_PATH] = {};
  // A failed lookup or an empty folder gives the empty path, which callers take as "no user file".
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, Folder)) || !Folder[0])
    return std::wstring();
  std::wstring Ini = ConnectIniPath();
  size_t Slash = Ini.find_last_of(L"\\/");
  // Only the file name is kept: a path ending in \Tool.ini gives Tool.ini, so the user path
  // becomes <folder>\Tool\Tool.ini.
  std::wstring Name = Ini.substr(Slash == std::wstring::npos ? 0 : Slash + 1);
  return std::wstring(Folder) + L"\\" + ChangeFileExt(Name, L"") + L"\\" + Name;
}

TOPCConnectForm::TOPCConnectForm(TComponent* AOwner) : TForm(AOwner, bsSingle) {
  SetFont(TFontSpec{L"MS Sans Serif", 10});
  SetCaption(L"OPC DEMO");
  SetClientSize(546, 197);

  TopPanel = new TPanel(this, this);
  TopPanel->SetBevelOuter(bvLowered);
  TopPanel->SetDesignBounds(0, 0, 0, 27);
  TopPanel->SetAlign(alTop);
  Label2 = new TLabel(this, TopPanel);
  Label2->SetAutoSize(false);
  Label2->SetCaption(L"Groups");
  bRemoteConnect = new TSpeedButton(this, TopPanel);
  bRemoteConnect->SetPicture(TPictureKind::RemoteConnect);
  bRemoteConnect->SetHint(L"Connect to remote server");
  BDisconnect = new TSpeedButton(this, TopPanel);
  BDisconnect->SetPicture(TPictureKind::Disconnect);
  BDisconnect->SetHint(L"Disconnect from server");
  bConnect = new TSpeedButton(this, TopPanel);
  bConnect->SetPicture(TPictureKind::Connect);
  bConnect->SetHint(L"Connect to server");
  // Tool bar buttons take no focus: Alt and a letter reaches them.
  bConnect->SetAccelChar(L'C');
  BDisconnect->SetAccelChar(L'D');
  bRemoteConnect->SetAccelChar(L'R');
  ServerCombo = new TComboBox(this, TopPanel, csDropDown);
  ServerCombo->SetHint(L"Select OPC Server");
  ServerCombo->SetTabOrder(0);

  const TPlace Places[] = {
      {Label2, 7, 39, 91, 13},        {bRemoteConnect, 258, 4, 18, 18}, {BDisconnect, 310, 4, 18, 18},
      {bConnect, 284, 4, 18, 18},     {ServerCombo, 7, 3, 242, 21},
  };
  for (const TPlace& P : Places) {
    P.Control->SetDesignBounds(P.Left, P.Top, P.Width, P.Height);
    P.Control->SetShowHint(true);
  }

  // The server component with its stored settings.
  OPCServer = new TToviServer(this);
  OPCServer->SetName(L"OPCServer");
  OPCServer->SetActive(false);
  OPCServer->SetClientName(L"Tovi DA Client");
  OPCServer->SetKeepAlive(0);
  OPCServer->SetProtocol(coCOM);
  TStringList Params;
  Params.Add(L"xml-user=");
  Params.Add(L"xml-pass=");
  Params.Add(L"xml-proxy=");
  OPCServer->SetParams(Params);
  OPCServer->SetConnectDelay(300);

  OnShow = [this](TObject* S) { FormShow(S); };
  OnDestroy = [this](TObject* S) { FormDestroy(S); };
  ServerCombo->OnDropDown = [this](TObject* S) { ServerComboDropDown(S); };
  bConnect->OnClick = [this](TObject* S) { bConnectClick(S); };
  BDisconnect->OnClick = [this](TObject* S) { BDisconnectClick(S); };
  bRemoteConnect->OnClick = [this](TObject* S) { bRemoteConnectClick(S); };
  OPCServer->OnConnect = [this](TObject* S) { OPCServerConnect(S); };
  OPCServer->OnDisconnect = [this](TObject* S) { OPCServerDisconnect(S); };
  // FormCreate runs last so that FInifile exists before any show. FormShow and RememberServer use
  // it without a null check.
  FormCreate(this);
}

void TOPCConnectForm::BeforeDestruction() {
  // The server component disconnects after the controls are gone: its events
  // must not reach them then.
  if (OPCServer) {
    OPCServer->OnConnect = nullptr;
    OPCServer->OnDisconnect = nullptr;
  }
  TForm::BeforeDestruction();
}

void TOPCConnectForm::FormCreate(TObject*) {
  // The user's own file, once there is one, holds what the program's folder could not.
  std::wstring User = UserIniPath();
  bool HasUser = !User.empty() && GetFileAttributesW(User.c_str()) != INVALID_FILE_ATTRIBUTES;
  // The user file wins only if it already exists. Otherwise the program's folder is used even when
  // it cannot be written, and RememberServer switches files after the first failed write.
  FInifile = std::make_unique<TIniFile>(HasUser ? User : ConnectIniPath());
}

void TOPCConnectForm::RememberServer(const std::wstring& Name) {
  // Not being able to remember the server is no failure of the connect: the
  // user's own file takes it, and otherwise it is not remembered.
  try {
    FInifile->WriteString(IniSection, IniKey, Name);
    return;
  } catch (const Exception&) {
  }
  std::wstring User = UserIniPath();
  // There is no second try when the user path is unknown or is the very file whose write just
  // failed.
  if (User.empty() || SameText(User, FInifile->FileName())) return;
  // Only the last folder level is created, and its result is not checked. A failure there shows up
  // as a write that throws below, which is swallowed.
  CreateDirectoryW(User.substr(0, User.find_last_of(L'\\')).c_str(), nullptr);
  try {
    auto Ini = std::make_unique<TIniFile>(User);
    Ini->WriteString(IniSection, IniKey, Name);
    // FInifile is replaced only after the write succeeded, so later reads go to the file that
    // holds the name.
    FInifile = std::move(Ini);
  } catch (const Exception&) {
  }
}

void TOPCConnectForm::FormShow(TObject*) {
  UpdateButtons();
  ServerCombo->SetText(FInifile->ReadString(IniSection, IniKey, L""));
}

void TOPCConnectForm::FormDestroy(TObject*) { FInifile.reset(); }

void TOPCConnectForm::ServerComboDropDown(TObject*) {
  // Servers are enumerated only while the list is blank, so normally once, on the first drop-down.
  if (!Trim(ServerCombo->Items().Text()).empty()) return;
  TStringList Names;
  {
    // Scoped so the hourglass cursor ends before the combo box is filled.
    TCursorScope Hourglass;
    GetLocalServerNames(Names);
  }
  ServerCombo->SetItems(Names);
}

void TOPCConnectForm::bConnectClick(TObject*) { ConnectServer(); }

void TOPCConnectForm::BDisconnectClick(TObject*) { OPCServer->SetActive(false); }

void TOPCConnectForm::bRemoteConnectClick(TObject*) {
  // The combo box takes the chosen name only when the dialog is confirmed; connecting still needs
  // the Connect button.
  if (OPCServer->SelectServer()) ServerCombo->SetText(OPCServer->ServerName());
}

void TOPCConnectForm::OPCServerConnect(TObject*) { UpdateButtons(); }

void TOPCConnectForm::OPCServerDisconnect(TObject*) { UpdateButtons(); }

void TOPCConnectForm::ConnectServer() {
  std::wstring Name = ServerCombo->Text();
  if (Trim(Name).empty()) {
    // Blank or whitespace-only text stops here without touching the server.
    ShowMessage(L"first select OPC Server");
    return;
  }
  // A computer chosen earlier through the remote dialog stays in force.
  OPCServer->SetComputerName(OPCServer->ComputerName());
  OPCServer->SetServerName(Name);
  OPCServer->SetActive(true);
  // If SetActive throws, nothing is remembered. The stored name is the one the component reports,
  // which may differ from the typed text.
  RememberServer(OPCServer->ServerName());
}

void TOPCConnectForm::UpdateButtons() {
  bConnect->SetEnabled(!OPCServer->Active());
  BDisconnect->SetEnabled(OPCServer->Active());
}

void GetLocalServerNames(TStringList& Namelist) {
  TOwned<TToviServerBrowser> Browser(new TToviServerBrowser(nullptr));
  // Only DA 1.0, 2.0 and 3.0 servers are asked for.
  Browser->SetServertype(ServerSet(svr_DA10) | ServerSet(svr_DA20) | ServerSet(svr_DA30));
  Browser->Execute(false);
  // Cleared only after the enumeration, so a throw from Execute leaves Namelist as it was.
  Namelist.Clear();
  Browser->GetServerNames(Namelist);
}

}  // namespace tovi

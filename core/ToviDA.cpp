#include "ToviDA.h"

#include "ToviIntfGen.h"

namespace tovi {

// ================================================================ TToviDAServer

TToviDAServer::TToviDAServer(TComponent* AOwner) : TToviSvr(AOwner) {
  FVersion = L"4.30";
  FBrowser.reset(new TToviBrowser(nullptr));
  FBrowser->SetOPCServer(this);
  FOPCGUICount = 0;
  SetConnectDelay(300);
  fBatchmode = false;
}

IToviDAConnection* TToviDAServer::OPCServer() const { return dynamic_cast<IToviDAConnection*>(GetConnection()); }

void TToviDAServer::CreateConnection(TComPtr<IToviConnection>& Connection) {
  TComPtr<IToviDAConnection> Da;
  CreateOPCDAConnection(this, Protocol(), IsDesigning(), Da);
  Connection = TComPtr<IToviConnection>(Da.get());
}

void TToviDAServer::AfterConnect() {
  FBrowser->SetOPCServer(this);  // empty listing, next browse from the new server's root
}

void TToviDAServer::AfterActivate() {
  // Groups without a server counterpart are created here, before the timer starts.
  TToviSvr::AfterActivate();
}

void TToviDAServer::BeforeDisconnect() {
  TToviSvr::BeforeDisconnect();
  // Groups are removed from the server here, before the browser lets go.
  FBrowser->SetOPCServer(nullptr);
}

// When an OnError handler has suppressed "Not connected to server", the queries
// answer an empty record or text instead of reaching for a missing connection.
void TToviDAServer::GetServerInfo(tServerStateRecord& dState) {
  CheckConnected();
  if (IToviDAConnection* C = OPCServer())
    C->GetServerInfo(dState, 0);
  else
    dState = tServerStateRecord();
}

int32_t TToviDAServer::BandWidth() {
  tServerStateRecord R;
  GetServerInfo(R);
  return static_cast<int32_t>(R.BandWidth);
}

std::wstring TToviDAServer::GetErrorString(int32_t Errorcode) {
  CheckConnected();
  IToviDAConnection* C = OPCServer();
  return C ? C->GetErrorString(Errorcode) : std::wstring();
}

std::wstring TToviDAServer::LookupItemId(const std::wstring& ItemId, uint16_t PropId) {
  CheckConnected();
  IToviDAConnection* C = OPCServer();
  return C ? C->LookupItemId(ItemId, PropId) : std::wstring();
}

bool TToviDAServer::QueryAvailableProperties(const std::wstring& ItemId, TStringList& Props) {
  Props.Clear();
  TOwned<TToviPropertyBrowser> B(new TToviPropertyBrowser(nullptr));
  B->SetValues(false);
  B->SetOPCServer(this);
  TToviItemProperties* List = B->AddItem(ItemId);
  B->Execute(true);
  bool Result = true;
  for (TToviItemProperty* P : List->Entries()) {
    Props.Add(IntToStr(P->FId) + L",\"" + P->FDescription + L"\"," + IntToStr(P->FDataType));
    if (P->FError != 0) Result = false;
  }
  return Result;
}

bool TToviDAServer::GetItemProperty(const std::wstring& ItemId, int32_t PropId, TVariant& Value) {
  Value = TVariant::Null();
  TOwned<TToviPropertyBrowser> B(new TToviPropertyBrowser(nullptr));
  B->SetOPCServer(this);
  B->SetValues(true);
  TToviItemProperties* List = B->AddItem(ItemId);
  B->AddProperty(PropId);
  B->Execute(true);
  Value = List->GetItem(0)->Value();  // no such property: the list's index error
  return !Value.IsEmpty();
}

void TToviDAServer::HandleMsg(TObject* Msg) {
  auto* M = static_cast<TToviMsg*>(Msg);
  switch (M->MsgId) {
    case msgWriteError:
    case msgWriteComplete:
    case msgDataChange:
      // No group takes it: the item list is disposed of here.
      FreeObject(M->OParam);
      M->OParam = nullptr;
      break;
    default:
      TToviSvr::HandleMsg(Msg);
      break;
  }
}

void TToviDAServer::Loaded() {
  if (IsDesigning()) fBatchmode = false;
  TToviSvr::Loaded();
}

void TToviDAServer::GetPublishedProperties(TPropList& List) {
  TToviSvr::GetPublishedProperties(List);
  PublishProtocolAndParams(List);
  List.AddInteger(
      L"ConnectDelay", [this] { return ConnectDelay(); }, [this](int32_t V) { SetConnectDelay(V); });
}

// ================================================================ TToviBrowser

TToviBrowser::TToviBrowser(TComponent* AOwner) : TComponent(AOwner), FItems(new TToviBrowseItems) {}

TToviBrowser::~TToviBrowser() {
  FBrowser.reset();
  FBrowserConnection.reset();
  if (FOPCServer) FOPCServer->RemoveFreeNotification(this);
}

void TToviBrowser::SetOPCServer(TToviDAServer* Value) {
  if (FOPCServer && FOPCServer != Value) FOPCServer->RemoveFreeNotification(this);
  FOPCServer = Value;
  if (FOPCServer) FOPCServer->FreeNotification(this);
  FItems->Clear();
  FBrowser.reset();
  FBrowserConnection.reset();
}

void TToviBrowser::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == TOperation::opRemove && AComponent == FOPCServer) SetOPCServer(nullptr);
}

IToviBrowser* TToviBrowser::GetBrowser() {
  if (!FOPCServer) throw EOPCBrowserException(L"first define server object");
  if (FBrowser && (!FOPCServer->Active() || FBrowserConnection.get() != FOPCServer->OPCServer())) {
    FBrowser.reset();
    FBrowserConnection.reset();
  }
  if (!FBrowser) {
    FItems->Clear();
    if (!FOPCServer->Active()) throw EOPCBrowserException(L"OPC server not active");
    TComPtr<IToviBrowser> B;
    TComPtr<IToviDAConnection> Connection(FOPCServer->OPCServer());
    CreateOPCBrowser(Connection.get(), B);
    if (!B) throw EOPCBrowserException(L"Browser interface not found");
    FBrowser = B;
    FBrowserConnection = Connection;
    FBrowser->SetBrowseList(FItems.get());
  }
  return FBrowser.get();
}

void TToviBrowser::DoBrowse(int32_t Foldertype, bool flat) {
  int32_t Mask = ((FAccessRights & (1u << opcReadable)) ? 1 : 0) + ((FAccessRights & (1u << opcWritable)) ? 2 : 0);
  GetBrowser()->SetFilter(Foldertype, Mask, FDatatype, FFilter);
  GetBrowser()->Browse(flat);
}

void TToviBrowser::Browse(bool flat) { DoBrowse(3, flat); }
void TToviBrowser::ShowBranches() { DoBrowse(1, false); }
void TToviBrowser::ShowLeafs(bool flat) { DoBrowse(2, flat); }

bool TToviBrowser::MoveDown(TToviBrowseItem* Folder) { return Folder && GetBrowser()->MoveDown(Folder); }
bool TToviBrowser::Moveto(TToviBrowseItem* Folder) { return Folder && GetBrowser()->Moveto(Folder); }
bool TToviBrowser::MovetoRoot() { return GetBrowser()->MovetoRoot(); }
bool TToviBrowser::Moveup() { return GetBrowser()->Moveup(); }
int32_t TToviBrowser::GetOrganization() { return GetBrowser()->GetOrganization(); }
TToviBrowseItem* TToviBrowser::GetCurrentPosition() { return GetBrowser()->GetCurrentPosition(); }

bool TToviBrowser::SupportsBrowsing() {
  try {
    return GetBrowser() != nullptr;
  } catch (...) {
    return false;
  }
}

void TToviBrowser::GetPublishedProperties(TPropList& List) {
  TComponent::GetPublishedProperties(List);
  List.AddString(L"Filter", [this] { return FFilter; }, [this](const std::wstring& V) { FFilter = V; });
  std::vector<std::wstring> Types = {L"vtEMPTY", L"vtNULL", L"vtI2", L"vtI4", L"vtR4", L"vtR8", L"vtCY", L"vtDATE",
                                     L"vtBSTR", L"vtDISPATCH", L"vtERROR", L"vtBOOL", L"vtVARIANT", L"vtUNKNOWN",
                                     L"vtDECIMAL", L"vtundef", L"vtI1", L"vtUI1", L"vtUI2", L"vtUI4", L"vtI8",
                                     L"vtUI8", L"vtINT", L"vtUINT", L"vtVOID", L"vtHRESULT", L"vtPTR",
                                     L"vtSAFEARRAY", L"vtCARRAY", L"vtUSERDEFINED", L"vtLPSTR", L"vtLPWSTR"};
  List.AddEnum(L"Datatype", Types, [this] { return static_cast<int>(FDatatype); },
               [this](int V) { FDatatype = static_cast<ToviADatatype>(V); }, [this] { return FDatatype != vtEMPTY; });
  List.AddSet(L"AccessRights", {L"opcReadable", L"opcWritable"}, [this] { return static_cast<uint32_t>(FAccessRights); },
              [this](uint32_t V) { FAccessRights = static_cast<ToviAcesstype>(V); },
              [this] { return FAccessRights != 0; });
}

// ================================================================ TToviItemProperties

TToviItemProperties::TToviItemProperties(TToviDAServer* aOPCServer, const std::wstring& aItemId) : FItemId(aItemId) {
  FOwnProps = true;
  SetOPCServer(aOPCServer);
}

TToviItemProperties::~TToviItemProperties() {
  if (FOwnProps) FreeObjects(*this);
}

void TToviItemProperties::SetItemId(const std::wstring& Value) {
  if (Value == FItemId) return;
  FItemId = Value;
  Load();
}

void TToviItemProperties::SetOPCServer(TToviDAServer* Value) {
  if (Value == FOPCServer) return;
  FOPCServer = Value;
  Load();
}

TToviItemProperty* TToviItemProperties::ById(int32_t Id) const {
  for (TToviItemProperty* P : Entries())
    if (P->FId == Id) return P;
  return nullptr;
}

void TToviItemProperties::Load() {
  if (!FOPCServer) return;
  FreeObjects(*this);
  TOwned<TToviPropertyBrowser> B(new TToviPropertyBrowser(nullptr));
  B->SetOPCServer(FOPCServer);
  TToviItemProperties* Loaded = B->AddItem(FItemId);
  B->SetValues(true);
  B->Execute(true);
  // Handed over only once the query has succeeded; a failed one takes its entries along.
  B->SetOwnObjects(false);
  for (TToviItemProperty* P : Loaded->Entries()) Add(P);
}

// ================================================================ TToviPropertyBrowser

TToviPropertyBrowser::TToviPropertyBrowser(TComponent* aOwner) : TComponent(aOwner) {}

TToviPropertyBrowser::~TToviPropertyBrowser() { Clear(); }

TToviItemProperties* TToviPropertyBrowser::GetProps(int Index) const {
  return static_cast<TToviItemProperties*>(FItemlist.Objects(Index));
}

TToviItemProperties* TToviPropertyBrowser::AddItem(const std::wstring& ItemId) {
  auto* List = new TToviItemProperties;
  List->SetItemId(ItemId);  // no server: does not load itself
  FItemlist.AddObject(ItemId, List);
  return List;
}

void TToviPropertyBrowser::AddProperty(int32_t PropertyId) { FPropertyList.Add(IntToStr(PropertyId)); }

void TToviPropertyBrowser::Clear() {
  for (int I = 0; I < FItemlist.Count(); ++I) {
    TToviItemProperties* List = GetProps(I);
    if (!List) continue;
    List->FOwnProps = FOwnObjects;
    List->Free();
  }
  FItemlist.Clear();
  FPropertyList.Clear();
}

bool TToviPropertyBrowser::Execute(bool Exception) {
  if (!FOPCServer || !FOPCServer->Active() || !FOPCServer->OPCServer())
    throw EOPCException(L"Not connected to server");
  return FOPCServer->OPCServer()->QueryAvailableProperties(FItemlist, FPropertyList, FValues, Exception);
}

TToviItemProperties* TToviPropertyBrowser::ByName(const std::wstring& ItemId) const {
  for (int I = 0; I < FItemlist.Count(); ++I)
    if (FItemlist.Strings(I) == ItemId) return GetProps(I);
  return nullptr;
}

TToviItemProperty* TToviPropertyBrowser::GetProperty(const std::wstring& ItemId, int32_t PropId) const {
  TToviItemProperties* List = ByName(ItemId);
  return List ? List->ById(PropId) : nullptr;
}

int32_t TToviPropertyBrowser::ItemErrorID(const std::wstring& ItemId) const {
  TToviItemProperties* List = ByName(ItemId);
  if (List && List->Count() == 1 && List->GetItem(0)->FId == 0) return List->GetItem(0)->FError;
  return 0;
}

void TToviPropertyBrowser::GetPublishedProperties(TPropList& List) {
  TComponent::GetPublishedProperties(List);
  List.AddBoolean(L"Values", [this] { return FValues; }, [this](bool V) { FValues = V; },
                  [this] { return !FValues; });
}

}  // namespace tovi

#include "ToviDA.h"

#include "ToviIntfGen.h"

namespace tovi {

// ================================================================ TToviDAServer

TToviDAServer::TToviDAServer(TComponent* AOwner) : TToviSvr(AOwner) {
  FVersion = L"4.30";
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
  // The browser sub-object is pointed at this component again here.
}

void TToviDAServer::AfterActivate() {
  // Groups without a server counterpart are created here, before the timer starts.
  TToviSvr::AfterActivate();
}

void TToviDAServer::BeforeDisconnect() {
  TToviSvr::BeforeDisconnect();
  // Groups are removed from the server and the browser detached here.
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

// ================================================================ TToviItemProperties

TToviItemProperties::TToviItemProperties(TToviDAServer* aOPCServer, const std::wstring& aItemId) : FItemId(aItemId) {
  FOwnProps = true;
  SetOPCServer(aOPCServer);
}

TToviItemProperties::~TToviItemProperties() {
  if (FOwnProps) FreeEntries();
}

void TToviItemProperties::FreeEntries() {
  for (int I = Count() - 1; I >= 0; --I) {
    auto* P = GetItem(I);
    Delete(I);
    FreeObject(P);
  }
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
  FreeEntries();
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

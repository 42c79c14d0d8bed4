/*
 * Test doubles for the connection transport: a fake DA connection, item browser, server browser
 * and group that record each call as a string and take scripted outcomes from shared global state.
 * RegisterFakeTransport installs factory lambdas under coCOM, so code that opens a connection gets
 * a TFakeConnection built from NextBehaviour(). Tests set NextBehaviour, FakeBrowsing,
 * FakeEnumeration or FakeGroups before acting, then inspect the call logs and counters.
 * LastConnection and LastGroup point at the newest instance and become null when that instance is
 * destroyed. Group failures are injected by operation name (FailCall) or by item id (FailItem).
 */
#include "FakeTransport.h"

#include <atomic>

#include "ToviError.h"

namespace tovi::test {

namespace {
// Behaviour template that each new TFakeConnection is initialised from; tests edit it through
// NextBehaviour() before the connection is created.
TFakeBehaviour GNext;
TFakeConnection* GLast = nullptr;
// Counts connections constructed and not yet destroyed, so a test can detect leaked connections.
std::atomic<int> GLive{0};
}  // namespace

TFakeBehaviour& NextBehaviour() { return GNext; }
TFakeConnection* LastConnection() { return GLast; }
int LiveConnections() { return GLive.load(); }

TFakeConnection::TFakeConnection(TComponent* AOwner) : TToviIntfComponent(AOwner), Behaviour(GNext) {
  ++GLive;
  GLast = this;
}

TFakeConnection::~TFakeConnection() {
  --GLive;
  // Cleared only if this is still the newest connection, so destroying an older one does not hide
  // a newer one.
  if (GLast == this) GLast = nullptr;
}

IUnknown* TFakeConnection::FindInterface(REFIID Iid) {
  // IUnknown and both connection interfaces resolve to the same IToviDAConnection pointer; the
  // settings interface is withheld when NoSettings is set, so tests can cover a connection without
  // settings.
  if (Iid == IID_IUnknown || Iid == IID_IToviConnection || Iid == IID_IToviDAConnection)
    return static_cast<IToviDAConnection*>(this);
  if (Iid == IID_IToviConnectionSettings && !Behaviour.NoSettings) return static_cast<IToviConnectionSettings*>(this);
  return nullptr;
}

void TFakeConnection::Connect(const std::wstring& ClientName, const std::wstring& Server,
                              const std::wstring& Computer, const TStringList& Params, int32_t Delay) {
  // Params is not recorded; with an empty Computer and zero Delay the entry reads like
  // "Connect(App,Fake.Server,,0)".
  Calls.push_back(L"Connect(" + ClientName + L"," + Server + L"," + Computer + L"," + IntToStr(Delay) + L")");
  // The call is logged before the throw, so failed attempts still appear in Calls.
  if (Behaviour.ConnectFails) throw EOPCException(L"connect failed");
}

void TFakeConnection::Disconnect() {
  Calls.push_back(L"Disconnect");
  if (Behaviour.DisconnectFails) throw EOPCException(L"disconnect failed");
}

bool TFakeConnection::SetClientName(const std::wstring& ClientName) {
  Calls.push_back(L"SetClientName(" + ClientName + L")");
  return true;
}

bool TFakeConnection::DoTimer() {
  ++TimerCalls;
  return Behaviour.TimerAnswer;
}

bool TFakeConnection::QueryAvailableProperties(TStringList& ItemIds, const TStringList& PropIds, bool Values,
                                               bool Exception) {
  ++Queries;
  // An empty request only bumps Queries and reports false.
  if (ItemIds.Count() == 0) return false;
  bool Result = true;
  for (int I = 0; I < ItemIds.Count(); ++I) {
    // Precondition: each entry's object slot holds the TList that receives that item's property
    // records.
    auto* List = dynamic_cast<TList*>(ItemIds.Objects(I));
    const std::vector<TFakeProperty>* Props = nullptr;
    // No break: if Items lists a name twice, the later entry's properties are used.
    for (const auto& Item : Behaviour.Items)
      if (Item.first == ItemIds.Strings(I)) Props = &Item.second;
    if (!Props) {
      // For an unknown item, throws when Exception is true; otherwise appends one error record
      // with DataType -1, makes the result false and goes on to the remaining items.
      if (Exception) throw EOPCException(L"E_UNKNOWNITEMNAME");
      auto* E = new TToviItemProperty;
      E->FDescription = L"error";
      E->FError = static_cast<int32_t>(0xC0040007);
      E->FDataType = -1;
      List->Add(E);
      Result = false;
      continue;
    }
    for (const TFakeProperty& P : *Props) {
      // A non-empty PropIds filters by decimal id: with PropIds {"1","5"} and properties 1, 2, 5,
      // only 1 and 5 are added; values are copied only when Values is true.
      if (PropIds.Count() && PropIds.IndexOf(IntToStr(P.Id)) < 0) continue;
      auto* E = new TToviItemProperty;
      E->FId = P.Id;
      E->FDescription = P.Description;
      E->FDataType = P.DataType;
      if (Values) E->FValue = P.Value;
      List->Add(E);
    }
  }
  return Result;
}

void TFakeConnection::GetServerInfo(tServerStateRecord& dState, int32_t) {
  // The record is reset first so every field other than the three set here keeps its default; the
  // second argument is ignored.
  dState = tServerStateRecord();
  dState.ServerState = 1;
  dState.BandWidth = Behaviour.BandWidth;
  dState.VendorInfo = L"fake";
}

TFakeBrowsing& FakeBrowsing() {
  static TFakeBrowsing B;
  return B;
}

namespace {
// Lists two items named after the position; records every call.
class TFakeBrowser : public TToviIntfComponent, public IToviBrowser {
public:
  // BrowsersMade counts every browser constructed, letting tests check how often one was created.
  TFakeBrowser() : TToviIntfComponent(nullptr) { ++FakeBrowsing().BrowsersMade; }
  TOVI_IUNKNOWN_METHODS
  int32_t GetOrganization() override { return 1; }
  bool MoveDown(TToviBrowseItem* Folder) override { return Move(L"MoveDown", Folder); }
  bool Moveto(TToviBrowseItem* Folder) override { return Move(L"Moveto", Folder); }
  // Clearing the position makes the next Browse return bare names.
  bool MovetoRoot() override {
    Log(L"MovetoRoot");
    Position.Name.clear();
    Position.ItemName.clear();
    return true;
  }
  bool Moveup() override {
    Log(L"Moveup");
    // Moveup is logged but always reports failure and leaves the position unchanged.
    return false;
  }
  TToviBrowseItem* GetCurrentPosition() override { return &Position; }
  void SetFilter(int32_t Foldertype, int32_t AccessRights, int32_t DataType, const std::wstring& Filter) override {
    Log(L"SetFilter(" + IntToStr(Foldertype) + L"," + IntToStr(AccessRights) + L"," + IntToStr(DataType) + L"," +
        Filter + L")");
  }
  bool Browse(bool flat) override {
    Log(std::wstring(L"Browse(") + (flat ? L"1" : L"0") + L")");
    // Browse requires SetBrowseList first; the list is cleared and refilled with exactly two
    // items.
    if (!List) throw EOPCBrowserException(L"first call method SetBrowseList");
    List->Clear();
    for (const wchar_t* N : {L"One", L"Two"}) {
      auto* E = new TToviBrowseItem;
      E->Name = N;
      // At root the items are "One" and "Two"; after moving to a folder with ItemName "Plant" they
      // become "Plant.One" and "Plant.Two".
      E->ItemName = Position.ItemName.empty() ? N : Position.ItemName + L"." + N;
      E->IsItem = true;
      List->Add(E);
    }
    return true;
  }
  void SetBrowseList(TList* BrowseList) override { List = BrowseList; }

  TToviBrowseItem Position;
  TList* List = nullptr;

protected:
  IUnknown* FindInterface(REFIID Iid) override {
    return Iid == IID_IUnknown || Iid == IID_IToviBrowser ? static_cast<IToviBrowser*>(this) : nullptr;
  }

private:
  void Log(const std::wstring& S) { FakeBrowsing().Calls.push_back(S); }
  // Logs the folder's ItemName and copies the folder into Position; Folder must not be null.
  bool Move(const wchar_t* What, TToviBrowseItem* Folder) {
    Log(std::wstring(What) + L"(" + Folder->ItemName + L")");
    Position.Assign(Folder);
    return true;
  }
};
}  // namespace

// Each call creates a new browser, so BrowsersMade grows by one per call.
TComPtr<IToviBrowser> TFakeConnection::CreateBrowser() { return TComPtr<IToviBrowser>(new TFakeBrowser); }

TFakeEnumeration& FakeEnumeration() {
  static TFakeEnumeration E;
  return E;
}

namespace {
class TFakeServerBrowser : public TToviIntfComponent, public IToviServerBrowser {
public:
  TFakeServerBrowser() : TToviIntfComponent(nullptr) {}
  TOVI_IUNKNOWN_METHODS
  void Execute(tToviServerSet Servertype, const std::wstring& Computer, int32_t Options,
               const tToviAddServerEvent& AddServerEvent) override {
    auto& E = FakeEnumeration();
    E.Calls.push_back(L"Execute(" + IntToStr(Servertype) + L"," + Computer + L"," + IntToStr(Options) + L")");
    // Each configured report is forwarded in order; Kind is passed only when Options is 2,
    // otherwise 0.
    for (const auto& R : E.Reports) AddServerEvent(R.Caption, R.Name, R.ClsId, Options == 2 ? R.Kind : 0);
  }

protected:
  IUnknown* FindInterface(REFIID Iid) override {
    return Iid == IID_IUnknown || Iid == IID_IToviServerBrowser ? static_cast<IToviServerBrowser*>(this) : nullptr;
  }
};
}  // namespace

void RegisterFakeTransport() {
  // Returns early if a coCOM connection is already registered, so repeated calls register once.
  if (IsConnectionRegistered(coCOM)) return;
  auto* E = new TIFRegisterClass;
  E->Connectiontype = coCOM;
  E->IFGetServerNames = [](const std::wstring& Name, std::wstring& ProgId, std::wstring& ClsId) {
    // Only the name "Fake.Server" resolves; any other name yields empty ProgId and ClsId.
    ProgId = Name == L"Fake.Server" ? Name : L"";
    ClsId = Name == L"Fake.Server" ? L"{00000000-0000-0000-0000-000000000001}" : L"";
  };
  E->IFCreateToviDAServer = [](TComponent* Owner, bool, TComPtr<IToviDAConnection>& Connection) {
    // The boolean argument is ignored; the new connection takes NextBehaviour at this moment.
    Connection = TComPtr<IToviDAConnection>(new TFakeConnection(Owner));
  };
  E->IFCreateToviBrowser = [](IToviDAConnection* Connection, TComPtr<IToviBrowser>& Browser) {
    // Delegates to the connection's own CreateBrowser, so Connection must not be null.
    Browser = Connection->CreateBrowser();
  };
  E->IFCreateToviGroup = [](IToviConnection* Connection, TComPtr<IToviGroup>& Group) {
    Group = TComPtr<IToviGroup>(new TFakeGroup(Connection));
  };
  E->IFCreateToviServerBrowser = [](TComPtr<IToviServerBrowser>& Browser) {
    Browser = TComPtr<IToviServerBrowser>(new TFakeServerBrowser);
  };
  RegisterConnection(E);
}

// ---------------------------------------------------------------- groups

namespace {
TFakeGroupLog GGroups;
TFakeGroup* GLastGroup = nullptr;
// Formats flags as "1"/"0" in the call strings.
std::wstring B(bool V) { return V ? L"1" : L"0"; }
// Lists given to group methods must hold only TToviItemData entries.
TToviItemData* Entry(TList& L, int I) { return static_cast<TToviItemData*>(L.Items(I)); }
}  // namespace

int TFakeGroupLog::Count(const std::wstring& Prefix) const {
  int N = 0;
  // rfind(Prefix, 0) == 0 is a starts-with test: Count(L"AddItems") counts both "AddItems(2,1)"
  // and "AddItems(1,0)".
  for (const auto& C : Calls) N += C.rfind(Prefix, 0) == 0;
  return N;
}

TFakeGroupLog& FakeGroups() { return GGroups; }

void ResetFakeGroups() {
  int Live = GGroups.LiveGroups;
  // LiveGroups survives the reset because groups still alive decrement it when destroyed; zeroing
  // it would let the count go negative.
  GGroups = TFakeGroupLog();
  GGroups.LiveGroups = Live;
}

TFakeGroup* LastGroup() { return GLastGroup; }

TFakeGroup::TFakeGroup(IToviConnection* AConnection) : TToviIntfComponent(nullptr) {
  // Stores the DA connection interface; Post later relies on it to reach the connection's message
  // handler.
  AConnection->QueryInterface(IID_IToviDAConnection, Connection.put_void());
  ++GGroups.GroupsMade;
  ++GGroups.LiveGroups;
  GLastGroup = this;
}

TFakeGroup::~TFakeGroup() {
  --GGroups.LiveGroups;
  if (GLastGroup == this) GLastGroup = nullptr;
}

IUnknown* TFakeGroup::FindInterface(REFIID Iid) {
  return Iid == IID_IUnknown || Iid == IID_IToviGroup ? static_cast<IToviGroup*>(this) : nullptr;
}

void TFakeGroup::Log(const std::wstring& Call) {
  GGroups.Calls.push_back(Call);
  // The operation name is the text before '(' or the whole string, e.g. "GetState"; the call is
  // logged before any injected error is raised.
  std::wstring Op = Call.substr(0, Call.find(L'('));
  auto It = GGroups.FailCall.find(Op);
  if (It != GGroups.FailCall.end()) RaiseOPCError(It->second);
}

bool TFakeGroup::ItemResult(TToviItemData* Item) {
  auto It = GGroups.FailItem.find(Item->FItemID);
  // Every checked item gets FLastError: its FailItem code or 0.
  Item->FLastError = It == GGroups.FailItem.end() ? 0 : It->second;
  return Item->FLastError == 0;
}

void TFakeGroup::AddGroup(int32_t& ServerHandle, const std::wstring& AName, int32_t AClientHandle, bool Active,
                          float, int32_t, int32_t, int32_t& UpdateRate, bool Advise, int32_t, int32_t) {
  // The handle is set to -1 before Log can raise, so a failed AddGroup leaves the caller marked as
  // not created; NextHandle is shared with item handles.
  ServerHandle = -1;
  Log(L"AddGroup(" + AName + L"," + B(Active) + L"," + IntToStr(UpdateRate) + L"," + B(Advise) + L")");
  ServerHandle = GGroups.NextHandle++;
  // A positive GrantedRate replaces the requested rate, like a server revising the update rate.
  if (GGroups.GrantedRate > 0) UpdateRate = GGroups.GrantedRate;
  Name = AName;
  ClientHandle = AClientHandle;
  Advised = Advise;
}

void TFakeGroup::RemoveGroup(bool ShutdownFromServer, int32_t& ServerHandle) {
  int32_t Handle = ServerHandle;
  // The caller's handle is cleared even when the server call is skipped.
  ServerHandle = -1;
  // After a shutdown, or for a group never created, the server is not called.
  if (ShutdownFromServer || Handle == -1) return;
  Log(L"RemoveGroup(" + IntToStr(Handle) + L")");
}

void TFakeGroup::SetName(const std::wstring& AName) {
  Log(L"SetName(" + AName + L")");
  Name = AName;
}

void TFakeGroup::GetState(tToviGroupStateRec& State) {
  Log(L"GetState");
  State.Name = Name;
  State.ClientHandle = ClientHandle;
}

void TFakeGroup::SetState(int32_t& UpdateRate, bool Active, int32_t TimeBias, float DeadBand, int32_t LocaleId,
                          int32_t AClientHandle, int32_t Holdtime, int32_t Waittime) {
  Log(L"SetState(" + IntToStr(UpdateRate) + L"," + B(Active) + L"," + IntToStr(TimeBias) + L"," +
      Format(L"%g", DeadBand) + L"," + IntToStr(LocaleId) + L"," + IntToStr(AClientHandle) + L"," +
      IntToStr(Holdtime) + L"," + IntToStr(Waittime) + L")");
  // Same rate override as AddGroup.
  if (GGroups.GrantedRate > 0) UpdateRate = GGroups.GrantedRate;
}

bool TFakeGroup::AddItems(TList& ItemList, bool Add) {
  if (ItemList.Count() == 0) return false;
  Log(L"AddItems(" + IntToStr(ItemList.Count()) + L"," + B(Add) + L")");
  // With Add set, one item that already has a server handle aborts the batch before any item
  // changes; with Add false no handles are assigned.
  for (int I = 0; I < ItemList.Count(); ++I)
    if (Add && Entry(ItemList, I)->FServerHandle != -1)
      throw EOPCGroupException(L"Item " + Entry(ItemList, I)->FItemID + L" already exists on OPC server");
  bool All = true;
  for (int I = 0; I < ItemList.Count(); ++I) {
    TToviItemData* Item = Entry(ItemList, I);
    // Failing items keep their previous handle and fields, and the batch result becomes false.
    if (!ItemResult(Item)) {
      All = false;
      continue;
    }
    Item->FCanonicalDatatype = VT_R8;
    Item->FAccessRights = 3;
    if (Add) {
      Item->FServerHandle = GGroups.NextHandle++;
      // Client handles of added items are kept in ItemHandles.
      ItemHandles.push_back(Item->ClientHandle());
    }
  }
  return All;
}

bool TFakeGroup::RemoveItems(bool ShutdownFromServer, TList& ItemList) {
  if (ItemList.Count() == 0) return false;
  // Every item must hold a server handle, else the batch throws before logging.
  for (int I = 0; I < ItemList.Count(); ++I)
    if (Entry(ItemList, I)->FServerHandle == -1)
      throw EOPCGroupException(L"Item " + Entry(ItemList, I)->FItemID + L" not exists on OPC server");
  // On shutdown nothing is logged and no per-item errors are set, so the result stays true;
  // handles are still cleared.
  if (!ShutdownFromServer) Log(L"RemoveItems(" + IntToStr(ItemList.Count()) + L")");
  bool All = true;
  for (int I = 0; I < ItemList.Count(); ++I) {
    TToviItemData* Item = Entry(ItemList, I);
    Item->FServerHandle = -1;
    // ItemResult runs before the && so each item gets FLastError even after an earlier failure.
    if (!ShutdownFromServer) All = ItemResult(Item) && All;
  }
  return All;
}

bool TFakeGroup::SetActiveState(TList& ItemList, bool Active) {
  if (ItemList.Count() == 0) return false;
  Log(L"SetActiveState(" + IntToStr(ItemList.Count()) + L"," + B(Active) + L")");
  bool All = true;
  for (int I = 0; I < ItemList.Count(); ++I) {
    TToviItemData* Item = Entry(ItemList, I);
    if (ItemResult(Item))
      Item->FIsActive = Active;
    else
      All = false;
  }
  return All;
}

bool TFakeGroup::SetDatatypes(TList& ItemList) {
  if (ItemList.Count() == 0) return false;
  Log(L"SetDatatypes(" + IntToStr(ItemList.Count()) + L")");
  bool All = true;
  for (int I = 0; I < ItemList.Count(); ++I) All = ItemResult(Entry(ItemList, I)) && All;
  return All;
}

bool TFakeGroup::SyncRead(TList& ItemList, bool ReadFromCache) {
  if (ItemList.Count() == 0) return false;
  Log(L"SyncRead(" + IntToStr(ItemList.Count()) + L"," + B(ReadFromCache) + L")");
  bool All = true;
  for (int I = 0; I < ItemList.Count(); ++I) {
    TToviItemData* Item = Entry(ItemList, I);
    if (ItemResult(Item)) {
      // On success the value becomes "read <id>" with quality 0xC0; failures get quality 0.
      Item->FValue = TVariant(L"read " + Item->FItemID);
      Item->FQuality = 0xC0;
    } else {
      Item->FQuality = 0;
      All = false;
    }
  }
  return All;
}

bool TFakeGroup::SyncWrite(TList& ItemList) {
  if (ItemList.Count() == 0) return false;
  Log(L"SyncWrite(" + IntToStr(ItemList.Count()) + L")");
  bool All = true;
  for (int I = 0; I < ItemList.Count(); ++I) {
    TToviItemData* Item = Entry(ItemList, I);
    if (ItemResult(Item)) {
      // The requested FWantValue becomes the current value; quality is left as it was.
      Item->FValue = Item->FWantValue;
    } else {
      Item->FQuality = 0;
      All = false;
    }
  }
  return All;
}

bool TFakeGroup::AsyncWrite(TList& ItemList) {
  if (ItemList.Count() == 0) return false;
  Log(L"AsyncWrite(" + IntToStr(ItemList.Count()) + L")");
  bool All = true;
  // Only FLastError is set here; completions reach the client later through SendWriteComplete or
  // SendDataChange.
  for (int I = 0; I < ItemList.Count(); ++I) All = ItemResult(Entry(ItemList, I)) && All;
  return All;
}

bool TFakeGroup::AsyncRead(TList& ItemList) {
  if (ItemList.Count() == 0) return false;
  Log(L"AsyncRead(" + IntToStr(ItemList.Count()) + L")");
  bool All = true;
  for (int I = 0; I < ItemList.Count(); ++I) All = ItemResult(Entry(ItemList, I)) && All;
  return All;
}

bool TFakeGroup::GetEUInfos(TList& ItemList) {
  if (ItemList.Count() == 0) return false;
  Log(L"GetEUInfos(" + IntToStr(ItemList.Count()) + L")");
  for (int I = 0; I < ItemList.Count(); ++I) {
    TToviItemData* Item = Entry(ItemList, I);
    // FailItem is ignored here; only a FailCall entry can make this fail.
    Item->FEUType = 1;
    Item->FEUInfo = TVariant(L"0..100");
  }
  return true;
}

void TFakeGroup::CancelLastAsyncCall() { Log(L"CancelLastAsyncCall"); }

void TFakeGroup::RefreshMaxAge(int32_t MaxAge) { Log(L"RefreshMaxAge(" + IntToStr(MaxAge) + L")"); }

void TFakeGroup::Post(int32_t MsgId, int32_t IParam, TObject* List) {
  // The connection object is assumed to be a TFakeConnection; posting through its handler delivers
  // the message like a real server callback.
  auto* C = static_cast<TFakeConnection*>(Connection->GetObject());
  C->GetHandler()->PostMsg(MsgId, IParam, List);
}

void TFakeGroup::SendDataChange(const std::vector<uint32_t>& ClientHandles, const TVariant& Value, int32_t Quality) {
  auto* List = new TToviItemList;
  for (uint32_t H : ClientHandles) {
    // Unknown client handles are skipped; CountChange runs before the new value is stored, and the
    // list is posted with the group's ClientHandle.
    TToviItemData* Item = LookupItemByHandle(H);
    if (!Item) continue;
    Item->FQuality = Quality;
    Item->CountChange();
    Item->FValue = Value;
    Item->FLastError = 0;
    List->Add(Item);
  }
  Post(msgDataChange, ClientHandle, List);
}

void TFakeGroup::SendWriteComplete(const std::vector<std::pair<uint32_t, HRESULT>>& Results) {
  auto* List = new TToviWriteResults;
  int Errors = 0;
  for (const auto& R : Results) {
    TToviItemData* Item = LookupItemByHandle(R.first);
    if (!Item) continue;
    if (R.second != 0) ++Errors;
    List->AddResult(Item, R.second);
  }
  // Any nonzero result selects msgWriteError: results {(5,0),(6,failure)} post msgWriteError if
  // both handles are known, while unknown handles are neither listed nor counted.
  Post(Errors == 0 ? msgWriteComplete : msgWriteError, 0, List);
}

}  // namespace tovi::test

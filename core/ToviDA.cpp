/*
 * Runs a server component that owns a browser, a default group template and a group collection
 * made on first use, and mirrors groups and their items onto a transport connection built through
 * the interface factory. Activation puts every group not yet on the server there, and each group
 * then adds its items. Disconnecting removes all groups and releases each one even when a removal
 * fails. HandleMsg takes ownership of the item lists that transport messages carry, drops items
 * destroyed while a message waited, and runs group, server and GUI-link handlers in turn. Item
 * lists keep each entry's client handle beside its pointer, so entries can be checked again by
 * handle after program code has run.
 */
#include "ToviDA.h"

#include <algorithm>

#include "ToviError.h"
#include "ToviIntfGen.h"

namespace tovi {

namespace {
// Any value below 0 or above vtLPWSTR becomes 0, so a stored or streamed number out of range never
// turns into an undefined enum value; for example -1 and vtLPWSTR + 1 both give 0.
ToviADatatype ToDatatype(int V) { return static_cast<ToviADatatype>(V < 0 || V > vtLPWSTR ? 0 : V); }
}  // namespace

// ================================================================ TToviDAServer

TToviDAServer::TToviDAServer(TComponent* AOwner) : TToviSvr(AOwner) {
  FVersion = L"4.30";
  // The browser has no owner and is bound to this server at once, so it is registered for free
  // notification and unbinds itself if the server is freed first.
  FBrowser.reset(new TToviBrowser(nullptr));
  FBrowser->SetOPCServer(this);
  FDefaultGroup.reset(new TToviDefaultGroup);
  FOPCGUICount = 0;
  SetConnectDelay(300);
  fBatchmode = false;
}

// The DA interface is taken from the base connection with dynamic_cast; no connection, or one of
// another kind, gives nullptr, and every caller below checks for that.
IToviDAConnection* TToviDAServer::OPCServer() const { return dynamic_cast<IToviDAConnection*>(GetConnection()); }

// Builds the DA transport for the current protocol and design state, then hands the same object
// out under the base connection interface.
void TToviDAServer::CreateConnection(TComPtr<IToviConnection>& Connection) {
  TComPtr<IToviDAConnection> Da;
  CreateOPCDAConnection(this, Protocol(), IsDesigning(), Da);
  Connection = TComPtr<IToviConnection>(Da.get());
}

// Rebinding to the same server still runs SetOPCServer in full, so a browser made on the former
// connection is dropped along with the listing.
void TToviDAServer::AfterConnect() {
  FBrowser->SetOPCServer(this);  // empty listing, next browse from the new server's root
}

void TToviDAServer::AfterActivate() {
  // Groups without a server counterpart are created here, before the timer
  // starts; the timer starts also when some of them fail, as the component
  // stays active then.
  try {
    OPCGroups()->OPCAddAllGroups();
  } catch (...) {
    // On failure the base activation still runs before the group error is rethrown, so the caller
    // sees the error while the component is already active.
    TToviSvr::AfterActivate();
    throw;
  }
  TToviSvr::AfterActivate();
}

void TToviDAServer::BeforeDisconnect() {
  // The base teardown runs first; the groups are removed after it, while the DA connection is
  // still reachable.
  TToviSvr::BeforeDisconnect();
  // Groups are removed from the server here, before the browser lets go.
  try {
    OPCGroups()->OPCRemoveAllGroups();
  } catch (...) {
    // The browser is unbound on the failure path too, so it keeps no interface belonging to the
    // departing connection.
    FBrowser->SetOPCServer(nullptr);
    throw;
  }
  FBrowser->SetOPCServer(nullptr);
}

// When an OnError handler has suppressed "Not connected to server", the queries
// answer an empty record or text instead of reaching for a missing connection.
void TToviDAServer::GetServerInfo(tServerStateRecord& dState) {
  // If CheckConnected returns, the connection may still be absent, which is why the pointer is
  // tested before use.
  CheckConnected();
  if (IToviDAConnection* C = OPCServer())
    C->GetServerInfo(dState, 0);
  else
    dState = tServerStateRecord();
}

// Each call fetches the whole server state record and narrows its BandWidth field to 32 bits; with
// no connection the default record supplies the value.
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

// Asks for property descriptions only (SetValues(false)). Each property becomes one text line
// "Id,"Description",DataType"; for example id 1, description Value and type 12 give 1,"Value",12.
// Props is cleared first, so a query that throws leaves it empty.
bool TToviDAServer::QueryAvailableProperties(const std::wstring& ItemId, TStringList& Props) {
  Props.Clear();
  // The temporary browser owns the list that AddItem returns, so List is only valid while B lives;
  // the text lines copied into Props outlive it.
  TOwned<TToviPropertyBrowser> B(new TToviPropertyBrowser(nullptr));
  B->SetValues(false);
  B->SetOPCServer(this);
  TToviItemProperties* List = B->AddItem(ItemId);
  B->Execute(true);
  bool Result = true;
  for (TToviItemProperty* P : List->Entries()) {
    Props.Add(IntToStr(P->FId) + L",\"" + P->FDescription + L"\"," + IntToStr(P->FDataType));
    // A nonzero error on any property makes the result false, but every property is still listed.
    if (P->FError != 0) Result = false;
  }
  return Result;
}

bool TToviDAServer::GetItemProperty(const std::wstring& ItemId, int32_t PropId, TVariant& Value) {
  // Value starts as Null, so if the query throws the caller's variant holds Null rather than its
  // old contents.
  Value = TVariant::Null();
  TOwned<TToviPropertyBrowser> B(new TToviPropertyBrowser(nullptr));
  B->SetOPCServer(this);
  B->SetValues(true);
  TToviItemProperties* List = B->AddItem(ItemId);
  // Only PropId is requested, so on success the item's list holds exactly that property at index
  // 0.
  B->AddProperty(PropId);
  B->Execute(true);
  Value = List->GetItem(0)->Value();  // no such property: the list's index error
  // Success is judged only by whether the returned value is empty; the property's error code is
  // not consulted here.
  return !Value.IsEmpty();
}

void TToviDAServer::HandleMsg(TObject* Msg) {
  // The static_cast relies on every message passed here being a TToviMsg.
  auto* M = static_cast<TToviMsg*>(Msg);
  switch (M->MsgId) {
    case msgWriteError:
    case msgWriteComplete:
    case msgDataChange: {
      // The item list is disposed of here on every path.
      TOwned<TObject> Owned(M->OParam);
      // Clearing OParam hands the list over to Owned, so the message no longer refers to it and it
      // is freed exactly once.
      M->OParam = nullptr;
      // A payload of another type gives List nullptr; HandleDataChange returns on null, and the
      // write paths break out below.
      auto* List = dynamic_cast<TToviItemList*>(Owned.get());
      if (M->MsgId == msgDataChange) {
        HandleDataChange(M->IParam, List);
        break;
      }
      if (!List) break;
      List->DropDestroyed();  // items destroyed while the message waited
      // For write results the stored per-item errors and quality are put back onto the items, so
      // handlers read the outcome of this write and not a later state.
      if (auto* Results = dynamic_cast<TToviWriteResults*>(List)) Results->Restore();
      // A write completion always reaches OnWriteComplete; a write error goes to OnWriteError when
      // one is assigned, otherwise CheckOPCErrors raises an exception listing the failed items.
      if (M->MsgId == msgWriteComplete) {
        CallHandler(OnWriteComplete, this, List);
      } else if (OnWriteError) {
        CallHandler(OnWriteError, this, List);
      } else {
        List->CheckOPCErrors(L"Cannot write Items:", true);
      }
      break;
    }
    case msgCallComplete: {
      // Call results are taken over the same way; a payload of another type arrives as nullptr and
      // HandleCallComplete ignores it.
      TOwned<TObject> Owned(M->OParam);
      M->OParam = nullptr;
      HandleCallComplete(M->IParam, dynamic_cast<TToviCallResults*>(Owned.get()));
      break;
    }
    default:
      TToviSvr::HandleMsg(Msg);
      break;
  }
}

void TToviDAServer::Loaded() {
  // Batch mode is forced off at design time before the base load runs, so commands issued during
  // loading are not held back by it.
  if (IsDesigning()) fBatchmode = false;
  TToviSvr::Loaded();
  // Groups read into a component that is connected go on the server now.
  if (Active() && HasConnection()) OPCGroups()->OPCAddAllGroups();
}

void TToviDAServer::GetPublishedProperties(TPropList& List) {
  TToviSvr::GetPublishedProperties(List);
  PublishProtocolAndParams(List);
  List.AddCollection(L"OPCGroups", OPCGroups());
  // Runs on stored text before it is applied. Every string-typed Name across all groups is
  // compared exactly (case-sensitive), while the property name itself is matched with SameText;
  // for example names G1, G2, G1 fail on the third, and a blank name fails at once.
  List.Last().Check = [](const TTextValue& V) {
    // Stored groups obey the naming rule of Add.
    std::vector<std::wstring> Names;
    for (const auto& Item : V.CollItems)
      for (const TTextProp& P : Item) {
        if (!SameText(P.Name, L"Name") || P.Value.Type != TTextValue::vaString) continue;
        if (Trim(P.Value.Str).empty() || std::find(Names.begin(), Names.end(), P.Value.Str) != Names.end())
          throw EOPCGroupException(L"Group " + P.Value.Str + L" already exists");
        Names.push_back(P.Value.Str);
      }
  };
  List.AddObject(L"OPCGroupDefault", FDefaultGroup.get());
  // ConnectDelay goes through the setter in both directions, so a loaded value gets the same
  // handling as one set in code.
  List.AddInteger(
      L"ConnectDelay", [this] { return ConnectDelay(); }, [this](int32_t V) { SetConnectDelay(V); });
}

// ================================================================ TToviBrowser

TToviBrowser::TToviBrowser(TComponent* AOwner) : TComponent(AOwner), FItems(new TToviBrowseItems) {}

// The browser interface is released before the connection it was made from, then the free
// notification is removed so the server no longer calls back into this freed component.
TToviBrowser::~TToviBrowser() {
  FBrowser.reset();
  FBrowserConnection.reset();
  if (FOPCServer) FOPCServer->RemoveFreeNotification(this);
}

// An old server's notification is removed only when the server changes. Every call, even with the
// same server, clears the listing and drops the browser and its connection, so the next GetBrowser
// builds them again.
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
  // When the bound server is being freed the browser unbinds itself and so never holds a dangling
  // FOPCServer.
  if (Operation == TOperation::opRemove && AComponent == FOPCServer) SetOPCServer(nullptr);
}

IToviBrowser* TToviBrowser::GetBrowser() {
  if (!FOPCServer) throw EOPCBrowserException(L"first define server object");
  // A cached browser is kept only while the server is active and still has the connection the
  // browser was made from; after a reconnect the pointers differ and the browser is rebuilt.
  if (FBrowser && (!FOPCServer->Active() || FBrowserConnection.get() != FOPCServer->OPCServer())) {
    FBrowser.reset();
    FBrowserConnection.reset();
  }
  if (!FBrowser) {
    // The listing is cleared before a new browser is made, so items read through a former browser
    // never mix with new results.
    FItems->Clear();
    if (!FOPCServer->Active()) throw EOPCBrowserException(L"OPC server not active");
    TComPtr<IToviBrowser> B;
    // The connection is held next to the browser, which keeps it alive as long as the browser and
    // gives the pointer comparison above something to compare.
    TComPtr<IToviDAConnection> Connection(FOPCServer->OPCServer());
    CreateOPCBrowser(Connection.get(), B);
    if (!B) throw EOPCBrowserException(L"Browser interface not found");
    FBrowser = B;
    FBrowserConnection = Connection;
    // The new browser writes its results into FItems, the list this component exposes.
    FBrowser->SetBrowseList(FItems.get());
  }
  return FBrowser.get();
}

void TToviBrowser::DoBrowse(int32_t Foldertype, bool flat) {
  // Readable adds 1 and writable adds 2 to the mask: both rights give 3, only writable gives 2,
  // none gives 0.
  int32_t Mask = ((FAccessRights & (1u << opcReadable)) ? 1 : 0) + ((FAccessRights & (1u << opcWritable)) ? 2 : 0);
  // Foldertype comes from the wrappers below: 3 for Browse, 1 for ShowBranches, 2 for ShowLeafs.
  GetBrowser()->SetFilter(Foldertype, Mask, FDatatype, FFilter);
  GetBrowser()->Browse(flat);
}

void TToviBrowser::Browse(bool flat) { DoBrowse(3, flat); }
void TToviBrowser::ShowBranches() { DoBrowse(1, false); }
void TToviBrowser::ShowLeafs(bool flat) { DoBrowse(2, flat); }

// A null folder answers false without building a browser.
bool TToviBrowser::MoveDown(TToviBrowseItem* Folder) { return Folder && GetBrowser()->MoveDown(Folder); }
bool TToviBrowser::Moveto(TToviBrowseItem* Folder) { return Folder && GetBrowser()->Moveto(Folder); }
bool TToviBrowser::MovetoRoot() { return GetBrowser()->MovetoRoot(); }
bool TToviBrowser::Moveup() { return GetBrowser()->Moveup(); }
int32_t TToviBrowser::GetOrganization() { return GetBrowser()->GetOrganization(); }
TToviBrowseItem* TToviBrowser::GetCurrentPosition() { return GetBrowser()->GetCurrentPosition(); }

// Any failure to obtain a browser, such as no server, an inactive server or a missing interface,
// reads as false instead of an exception.
bool TToviBrowser::SupportsBrowsing() {
  try {
    return GetBrowser() != nullptr;
  } catch (...) {
    return false;
  }
}

// Uses only a browser that already exists and never builds one; without a browser, or when it
// lacks the walk interface, the answer is an empty string.
std::wstring TToviBrowser::Incomplete() {
  TComPtr<IToviBrowserWalk> Walk;
  if (!FBrowser || FAILED(FBrowser->QueryInterface(IID_IToviBrowserWalk, Walk.put_void())) || !Walk) return {};
  return Walk->GetIncomplete();
}

void TToviBrowser::GetPublishedProperties(TPropList& List) {
  TComponent::GetPublishedProperties(List);
  // Filter is always stored; Datatype is stored only when not vtEMPTY and AccessRights only when
  // some right is set.
  List.AddString(L"Filter", [this] { return FFilter; }, [this](const std::wstring& V) { FFilter = V; });
  List.AddEnum(L"Datatype", DatatypeIdents(), [this] { return static_cast<int>(FDatatype); },
               [this](int V) { FDatatype = static_cast<ToviADatatype>(V); }, [this] { return FDatatype != vtEMPTY; });
  List.AddSet(L"AccessRights", {L"opcReadable", L"opcWritable"}, [this] { return static_cast<uint32_t>(FAccessRights); },
              [this](uint32_t V) { FAccessRights = static_cast<ToviAcesstype>(V); },
              [this] { return FAccessRights != 0; });
}

// ================================================================ TToviItemProperties

TToviItemProperties::TToviItemProperties(TToviDAServer* aOPCServer, const std::wstring& aItemId) : FItemId(aItemId) {
  // With FOwnProps set, the list frees its entries when destroyed; the property browser clears
  // this flag to hand entries over.
  FOwnProps = true;
  // With a non-null server this loads the properties at once; with nullptr the list stays empty
  // until a server is set.
  SetOPCServer(aOPCServer);
}

TToviItemProperties::~TToviItemProperties() {
  if (FOwnProps) FreeObjects(*this);
}

void TToviItemProperties::SetItemId(const std::wstring& Value) {
  // An unchanged id skips the reload and the server round trip.
  if (Value == FItemId) return;
  FItemId = Value;
  Load();
}

void TToviItemProperties::SetOPCServer(TToviDAServer* Value) {
  if (Value == FOPCServer) return;
  FOPCServer = Value;
  Load();
}

// Linear search returning the first entry with that id, or nullptr when none has it.
TToviItemProperty* TToviItemProperties::ById(int32_t Id) const {
  for (TToviItemProperty* P : Entries())
    if (P->FId == Id) return P;
  return nullptr;
}

void TToviItemProperties::Load() {
  // Without a server the current entries are kept as they are.
  if (!FOPCServer) return;
  // The old entries are freed before the query, so a query that throws leaves this list empty
  // rather than stale.
  FreeObjects(*this);
  TOwned<TToviPropertyBrowser> B(new TToviPropertyBrowser(nullptr));
  B->SetOPCServer(FOPCServer);
  TToviItemProperties* Loaded = B->AddItem(FItemId);
  B->SetValues(true);
  B->Execute(true);
  // Handed over only once the query has succeeded; a failed one takes its entries along.
  B->SetOwnObjects(false);
  // The entries now belong to this list; when B is freed its Clear sets the temporary list's
  // FOwnProps to false, so that list is freed without freeing them.
  for (TToviItemProperty* P : Loaded->Entries()) Add(P);
}

// ================================================================ TToviPropertyBrowser

TToviPropertyBrowser::TToviPropertyBrowser(TComponent* aOwner) : TComponent(aOwner) {}

// Clearing frees every item list this browser made, honouring FOwnObjects for their entries.
TToviPropertyBrowser::~TToviPropertyBrowser() { Clear(); }

TToviItemProperties* TToviPropertyBrowser::GetProps(int Index) const {
  // Each object stored in FItemlist is a TToviItemProperties made by AddItem.
  return static_cast<TToviItemProperties*>(FItemlist.Objects(Index));
}

TToviItemProperties* TToviPropertyBrowser::AddItem(const std::wstring& ItemId) {
  // The new list belongs to this browser until Clear; callers may read it but must not free it.
  auto* List = new TToviItemProperties;
  List->SetItemId(ItemId);  // no server: does not load itself
  // Ids are not checked for repeats; ByName finds the first list added under an id.
  FItemlist.AddObject(ItemId, List);
  return List;
}

// Property ids are kept as decimal text, the form handed to the transport's query.
void TToviPropertyBrowser::AddProperty(int32_t PropertyId) { FPropertyList.Add(IntToStr(PropertyId)); }

void TToviPropertyBrowser::Clear() {
  for (int I = 0; I < FItemlist.Count(); ++I) {
    TToviItemProperties* List = GetProps(I);
    if (!List) continue;
    // Each list's ownership flag is set from FOwnObjects just before it is freed, so
    // SetOwnObjects(false) lets the entries outlive the browser.
    List->FOwnProps = FOwnObjects;
    List->Free();
  }
  FItemlist.Clear();
  FPropertyList.Clear();
}

bool TToviPropertyBrowser::Execute(bool Exception) {
  // Needs a bound, active server with a DA connection; otherwise it throws, whatever the Exception
  // flag says.
  if (!FOPCServer || !FOPCServer->Active() || !FOPCServer->OPCServer())
    throw EOPCException(L"Not connected to server");
  // The Exception flag is passed to the transport, which decides whether failures raise or only
  // show in the result.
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
  // An item-level failure shows as a single entry with id 0 carrying the item's error; one entry
  // with id 0 and error E gives E, while two entries or an unknown id give 0.
  if (List && List->Count() == 1 && List->GetItem(0)->FId == 0) return List->GetItem(0)->FError;
  return 0;
}

void TToviPropertyBrowser::GetPublishedProperties(TPropList& List) {
  TComponent::GetPublishedProperties(List);
  // Values is stored only when false, so true is the value assumed when nothing is stored.
  List.AddBoolean(L"Values", [this] { return FValues; }, [this](bool V) { FValues = V; },
                  [this] { return !FValues; });
}

// ================================================================ TToviDAServer: groups

TToviGroupClass TToviDAServer::GetGroupClass() const {
  // Each factory returns a function that makes the base class; OPCGroups, MakeGroup and the item
  // collections call through them, so a descendant overriding them changes the classes made.
  return [](TCollection* C) -> TToviGroup* { return new TToviGroup(C); };
}
TToviGroupsClass TToviDAServer::GetGroupsClass() const {
  return [](TToviDAServer* Owner) -> TToviGroups* { return new TToviGroups(Owner); };
}
TToviItemClass TToviDAServer::GetItemClass() const {
  return [](TCollection* C) -> TToviItem* { return new TToviItem(C); };
}
TToviItemsClass TToviDAServer::GetItemsClass() const {
  return [](TToviGroup* Owner) -> TToviItems* { return new TToviItems(Owner); };
}

TToviGroups* TToviDAServer::OPCGroups() const {
  // The group collection is made through the factory on first use; const_cast lets the const
  // getter cache it.
  if (!FOPCGroups) FOPCGroups.reset(GetGroupsClass()(const_cast<TToviDAServer*>(this)));
  return FOPCGroups.get();
}

void TToviDAServer::HandleDataChange(int32_t GroupId, TToviItemList* List) {
  // Nothing raised while a data change is delivered, events included, goes further.
  try {
    if (!List) return;
    // The group is found by the ID it passed to AddGroup; a change for an unknown or freed group
    // is dropped.
    auto* Group = dynamic_cast<TToviGroup*>(OPCGroups()->FindItemID(GroupId));
    if (!Group) return;
    // Items freed while the message waited are removed before anything reads the list.
    List->DropDestroyed();
    // The change flag and event are set before any handler runs, so a waiter wakes even when a
    // handler fails.
    Group->DataChanged();
    // The group is not touched after its handler: the handler may free it.
    if (Group->OnDatachange) {
      // A false answer from CallHandler ends delivery here, so neither the server's handler nor
      // any link runs.
      if (!CallHandler(Group->OnDatachange, this, List)) return;
      // Items the handler freed are removed before the next consumer reads the list.
      List->DropDestroyed();
    }
    if (OnDatachange) {
      if (!CallHandler(OnDatachange, this, List)) return;
      List->DropDestroyed();
    }
    // A link's code is the program's: it may free items, their group or this
    // component, so each item is found again by its handle before its links run.
    if (FOPCGUICount <= 0) return;
    std::vector<uint32_t> Handles;
    Handles.reserve(static_cast<size_t>(List->Count()));
    // Handles are copied up front because later steps look each item up by handle and never by the
    // list's pointers.
    for (int I = 0; I < List->Count(); ++I) Handles.push_back(List->GetItem(I)->ClientHandle());
    for (uint32_t Handle : Handles) {
      // Each turn looks the item up again and rereads its link count, so a link that frees its
      // item, or changes its links, ends that item's loop safely.
      for (int J = 0;; ++J) {
        auto* Item = static_cast<TToviItem*>(LookupItemByHandle(Handle));
        if (!Item || J >= Item->GUIItems().Count()) break;
        auto* Link = dynamic_cast<TToviGUILink*>(static_cast<TObject*>(Item->GUIItems().Items(J)));
        // A false answer from any link ends all further link updates for this change.
        if (Link && !CallHandler([&] { Link->UpdateValue(Item->Value()); })) return;
      }
    }
  } catch (...) {
  }
}

void TToviDAServer::HandleCallComplete(int32_t GroupId, TToviCallResults* Results) {
  try {
    if (!Results) return;
    auto* Group = dynamic_cast<TToviGroup*>(OPCGroups()->FindItemID(GroupId));
    if (!Group) return;
    Results->DropDestroyed();
    // Only read and refresh results count as data changes; write results do not signal the group.
    if (Results->Kind() == TToviCallResults::ckRead || Results->Kind() == TToviCallResults::ckRefresh)
      Group->DataChanged();
    // The group is not touched after its handler: the handler may free it.
    if (Group->OnCallComplete) CallHandler(Group->OnCallComplete, this, Results);
  } catch (...) {
  }
}

// ================================================================ TToviDefaultGroup

void TToviDefaultGroup::GetPublishedProperties(TPropList& List) {
  TPersistent::GetPublishedProperties(List);
  List.AddBoolean(L"IsActive", [this] { return FIsActive; }, [this](bool V) { FIsActive = V; });
  List.AddInteger(L"LocaleId", [this] { return FLocaleId; }, [this](int32_t V) { FLocaleId = V; });
  List.AddInteger(L"TimeBias", [this] { return FTimeBias; }, [this](int32_t V) { FTimeBias = V; });
  List.AddInteger(L"UpdateRate", [this] { return FUpdateRate; }, [this](int32_t V) { FUpdateRate = V; });
  // DeadBand is only narrowed to float here; clamping to 0..100 happens in the group's setter.
  List.AddFloat(L"DeadBand", [this] { return FDeadBand; }, [this](double V) { FDeadBand = static_cast<float>(V); });
}

// ================================================================ TToviGroups

TToviGroups::TToviGroups(TToviDAServer* aOwner)
    : TCollection([this](TCollection* C) -> TCollectionItem* { return MakeGroup(C); }), FOwner(aOwner) {}

TToviGroup* TToviGroups::MakeGroup(TCollection* Collection) {
  // Without an owner the base group is made, since no factory can be reached.
  TToviGroup* G = FOwner ? FOwner->GetGroupClass()(Collection) : new TToviGroup(Collection);
  // The default name carries the class name of the group actually made.
  if (Collection) G->FName = G->ClassName() + IntToStr(Collection->Count() - 1);
  return G;
}

TToviGroup* TToviGroups::Add(const std::wstring& GroupName) {
  // Names must be unique by exact comparison and not blank; both cases raise the same exception.
  if (IndexOfGroup(GroupName) >= 0 || Trim(GroupName).empty())
    throw EOPCGroupException(L"Group " + GroupName + L" already exists");
  auto* G = static_cast<TToviGroup*>(TCollection::Add());
  G->SetName(GroupName);
  // The group goes on the server at once only when connected at run time; at design time its
  // constructor has already handled that.
  if (FOwner && FOwner->HasConnection() && !FOwner->IsDesigning()) {
    try {
      G->OPCAddGroup();
    } catch (...) {
      // A group the server refused is freed, leaving the collection as it was before the call.
      G->Free();
      throw;
    }
  }
  return G;
}

void TToviGroups::Remove(const std::wstring& GroupName) {
  int I = IndexOfGroup(GroupName);
  if (I < 0) throw EOPCGroupException(L"Group not found");
  Delete(I);
}

void TToviGroups::SetItem(int Index, TToviGroup* Value) {
  TToviGroup* Target = GetItem(Index);
  // A null value or assigning the target to itself does nothing.
  if (!Value || Value == Target) return;
  // Names stay unique, as Add keeps them.
  int Other = IndexOfGroup(Value->Name());
  // A name held by a different group is refused, while the target may keep its own name.
  if (Other >= 0 && GetItem(Other) != Target)
    throw EOPCGroupException(L"Group " + Value->Name() + L" already exists");
  // Published properties are copied through their setters, so a target already on the server
  // passes the changes on.
  AssignPublished(*Target, *Value);
}

void TToviGroups::RemoveAll() {
  // Groups leave the server before the collection is cleared; if the removal throws, the groups
  // stay in the collection.
  OPCRemoveAllGroups();
  Clear();
}

TToviGroup* TToviGroups::GetOPCGroup(const std::wstring& GroupName) const {
  int I = IndexOfGroup(GroupName);
  return I < 0 ? nullptr : GetItem(I);
}

int TToviGroups::IndexOfGroup(const std::wstring& GroupName) const {
  for (int I = 0; I < Count(); ++I)
    if (GetItem(I)->Name() == GroupName) return I;
  return -1;
}

void TToviGroups::OPCAddAllGroups() {
  int Failures = 0;
  for (int I = 0; I < Count(); ++I) {
    TToviGroup* G = GetItem(I);
    // Groups that already have a transport group are skipped, so a second call only retries those
    // that failed.
    if (G->IGroup()) continue;
    try {
      G->OPCAddGroup();
    } catch (...) {
      // A failure is counted and the remaining groups are still tried; two failures out of five
      // still give one exception afterwards.
      ++Failures;
    }
  }
  if (Failures > 0) throw EOPCGroupException(L"Error while creating OPC groups");
}

void TToviGroups::OPCRemoveAllGroups() {
  // Every group lets go of its server group even when one removal fails; the
  // first failure is raised afterwards.
  std::exception_ptr First;
  for (int I = 0; I < Count(); ++I) {
    try {
      GetItem(I)->OPCRemoveGroup();
    } catch (...) {
      // Only the first exception is kept and rethrown; later ones are dropped.
      if (!First) First = std::current_exception();
    }
  }
  if (First) std::rethrow_exception(First);
}

// ================================================================ TToviGroup

TToviGroup::TToviGroup(TCollection* Collection) : TCollectionItem(Collection) {
  // A parent is found only when the collection is a TToviGroups; otherwise the group keeps its
  // field defaults.
  if (auto* Groups = dynamic_cast<TToviGroups*>(Collection)) FParent = Groups->Parent();
  if (FParent) {
    TToviDefaultGroup* D = FParent->OPCGroupDefault();
    // The defaults go through the setters, but with no transport group yet OPCSetState returns
    // early and only the fields change; a setter whose value equals the current field does
    // nothing.
    SetIsActive(D->IsActive());
    SetUpdateRate(D->UpdateRate());
    SetDeadBand(D->DeadBand());
    SetLocaleId(D->LocaleId());
    SetTimeBias(D->TimeBias());
    FCreateOnDatachange = D->CreateOnDatachange();
  }
  // This position-based name may be replaced by MakeGroup with the class name of the object made.
  FName = L"TToviGroup" + IntToStr(Collection ? Collection->Count() - 1 : 0);
  FDefaultItem.reset(new TToviDefaultItem);
  // The items collection comes from the server's factory when there is a parent, else the base
  // class.
  FOPCItems.reset(FParent ? FParent->GetItemsClass()(this) : new TToviItems(this));
  // At design time with a connection the new group is put on the server at once.
  if (FParent && FParent->IsDesigning() && FParent->HasConnection()) OPCAddGroup();
}

void TToviGroup::BeforeDestruction() {
  if (FToviGroup) {
    try {
      OPCRemoveGroup();
    } catch (...) {
      // The group goes whatever the server answers.
    }
  }
  FOPCItems.reset();  // the items find the group off the server and send nothing
  FDefaultItem.reset();
  TCollectionItem::BeforeDestruction();
}

TToviGroup::~TToviGroup() = default;

std::wstring TToviGroup::GetDisplayName() const { return Trim(FName).empty() ? ClassName() : FName; }

void TToviGroup::OPCAddGroup() {
  // Creation needs a server component to reach a connection.
  if (!FParent) throw EOPCGroupException(L"Group has no server component");
  // A second creation would leave the first server group behind, unreachable.
  if (FToviGroup) OPCRemoveGroup();
  TComPtr<IToviGroup> G;
  CreateOPCGroup(FParent->OPCServer(), G);
  if (!G) throw EOPCGroupException(L"Group interface not found");
  FToviGroup = G;
  try {
    // ID() is passed as the group's client identifier; transport messages carry it back, and
    // HandleDataChange finds the group with FindItemID. FServerHandle is filled by the call.
    FToviGroup->AddGroup(FServerHandle, FName, ID(), FIsActive, FDeadBand, FTimeBias, FLocaleId, FUpdateRate,
                         FCreateOnDatachange, FHoldtime, FWaittime);
  } catch (...) {
    // Not on the server: no transport group stays behind, or the next
    // creation of all groups would take this one for made.
    try {
      OPCRemoveGroup();
    } catch (...) {
    }
    throw;
  }
  // Items are added with error handling on, so item failures raise after all are tried, while the
  // group itself stays on the server.
  FOPCItems->OPCAddAllItems(true);
  // After each successful creation the default's CreateOnDatachange becomes true, so groups
  // constructed later start with it set.
  FParent->OPCGroupDefault()->SetCreateOnDatachange(true);
}

void TToviGroup::OPCRemoveGroup() {
  // Without a transport group only the handle is reset; nothing is sent.
  if (!FToviGroup) {
    FServerHandle = -1;
    return;
  }
  // Items lose their handles, keys and errors first, so none keeps a reference into the group
  // being removed.
  for (TToviItem* Item : FOPCItems->Entries()) {
    Item->FServerHandle = -1;
    Item->FGroupKey = 0;
    Item->SetLastError(0);
  }
  // Released also when the removal fails: the transport group belongs to a
  // connection that is going, and the next connect must make a new one.
  TComPtr<IToviGroup> G = std::move(FToviGroup);
  try {
    // The first argument passes whether ShutDownFromServer holds for the parent.
    G->RemoveGroup(FParent && FParent->ShutDownFromServer(), FServerHandle);
  } catch (...) {
    FServerHandle = -1;
    throw;
  }
  FServerHandle = -1;
}

void TToviGroup::OPCSetState(int32_t& UpdateRate, bool Active, int32_t TimeBias, float DeadBand, int32_t LocaleId,
                             int32_t) {
  // With no group or parent, or when ShutDownFromServer holds, nothing is sent and UpdateRate
  // keeps the requested value.
  if (!FToviGroup || !FParent || FParent->ShutDownFromServer()) return;
  // UpdateRate is passed by reference because the transport may revise it; callers store what
  // comes back.
  FToviGroup->SetState(UpdateRate, Active, TimeBias, DeadBand, LocaleId, ID(), FHoldtime, FWaittime);
}

void TToviGroup::SetCurrentState(bool Active, float DeadBand, int32_t TimeBias, int32_t LocaleId) {
  // The current rate is sent with the state and any revised rate is written back to FUpdateRate.
  int32_t Rate = FUpdateRate;
  OPCSetState(Rate, Active, TimeBias, DeadBand, LocaleId, ID());
  FUpdateRate = Rate;
}

void TToviGroup::SetName(const std::wstring& Value) {
  if (Value == FName) return;
  // The server group is renamed first; if that throws, FName keeps the old name.
  if (FToviGroup) FToviGroup->SetName(Value);
  FName = Value;
}

void TToviGroup::SetIsActive(bool Value) {
  if (Value == FIsActive) return;
  try {
    SetCurrentState(Value, FDeadBand, FTimeBias, FLocaleId);
  } catch (...) {
    // The message is captured before the rollback attempt, so the original reason is the one
    // raised.
    std::wstring Message = ExceptionMessage(std::current_exception());
    // A failed deactivation leaves FIsActive true; a failed activation tries to deactivate on the
    // server and sets the field false whatever that attempt does.
    if (Value) {
      // A group the server could not activate is left inactive on both sides.
      try {
        SetCurrentState(false, FDeadBand, FTimeBias, FLocaleId);
      } catch (...) {
      }
      FIsActive = false;
    }
    throw EOPCException(Message);
  }
  FIsActive = Value;
}

void TToviGroup::SetUpdateRate(int32_t Value) {
  if (Value == FUpdateRate) return;
  // The field takes the server's answer, so a request of 10 answered with 100 stores 100.
  int32_t Rate = Value;
  OPCSetState(Rate, FIsActive, FTimeBias, FDeadBand, FLocaleId, ID());
  FUpdateRate = Rate;
}

void TToviGroup::SetDeadBand(float Value) {
  // Equality is tested before clamping, so setting 150 while 100 is stored still calls the server.
  if (Value == FDeadBand) return;
  // NaN fails Value >= 0 and becomes 0; -5 gives 0, 150 gives 100, and 12.5 stays 12.5.
  float Clamped = !(Value >= 0) ? 0.0f : (Value > 100 ? 100.0f : Value);
  SetCurrentState(FIsActive, Clamped, FTimeBias, FLocaleId);
  FDeadBand = Clamped;
}

void TToviGroup::SetLocaleId(int32_t Value) {
  if (Value == FLocaleId) return;
  // The field changes only after the server accepts, so a throw leaves the old locale; the same
  // holds for TimeBias below.
  SetCurrentState(FIsActive, FDeadBand, FTimeBias, Value);
  FLocaleId = Value;
}

void TToviGroup::SetTimeBias(int32_t Value) {
  if (Value == FTimeBias) return;
  SetCurrentState(FIsActive, FDeadBand, Value, FLocaleId);
  FTimeBias = Value;
}

void TToviGroup::SetXMLHoldtime(int32_t Value) {
  if (Value == FHoldtime) return;
  // Holdtime is stored before the call because SetCurrentState reads it from the field; a failed
  // call therefore keeps the new value, and waittime below works the same way.
  FHoldtime = Value;
  SetCurrentState(FIsActive, FDeadBand, FTimeBias, FLocaleId);
}

void TToviGroup::SetXMLWaittime(int32_t Value) {
  if (Value == FWaittime) return;
  FWaittime = Value;
  SetCurrentState(FIsActive, FDeadBand, FTimeBias, FLocaleId);
}

void TToviGroup::GetState(tToviGroupStateRec& GroupState) {
  // Without a transport group GroupState is left exactly as the caller passed it.
  if (FToviGroup) FToviGroup->GetState(GroupState);
}

template <class F>
bool TToviGroup::ListOperation(TToviItemList* aItemList, bool CheckOnServer, F Operation) {
  // False without a transport group or for an empty given list, and nothing is sent.
  if (!FToviGroup) return false;
  if (aItemList && aItemList->Count() == 0) return false;
  if (aItemList) {
    // A given list is checked as a whole first: any item without a server handle raises before the
    // operation runs.
    if (CheckOnServer) aItemList->CheckAllActiveOnServer();
    return Operation(*aItemList);
  }
  // The whole group's list only when no list was given: a single item's write
  // must not walk every item of the group. Made and checked in one pass.
  TToviItemList All;
  All.Reserve(FOPCItems->Count());
  for (TToviItem* Item : FOPCItems->Entries()) {
    // Each item without a handle is checked in its own one-item list, so the first such item
    // raises an exception naming it.
    if (CheckOnServer && Item->ServerHandle() == -1) TToviItemList(Item).CheckAllActiveOnServer();
    All.Add(Item);
  }
  return Operation(All);
}

bool TToviGroup::SyncRead(TToviItemList* aItemList, bool ReadFromCache) {
  return ListOperation(aItemList, true, [&](TList& L) { return FToviGroup->SyncRead(L, ReadFromCache); });
}
bool TToviGroup::SyncWrite(TToviItemList* aItemList) {
  return ListOperation(aItemList, true, [&](TList& L) { return FToviGroup->SyncWrite(L); });
}
bool TToviGroup::AsyncRead(TToviItemList* aItemList) {
  return ListOperation(aItemList, true, [&](TList& L) { return FToviGroup->AsyncRead(L); });
}
bool TToviGroup::AsyncWrite(TToviItemList* aItemList) {
  return ListOperation(aItemList, true, [&](TList& L) { return FToviGroup->AsyncWrite(L); });
}
bool TToviGroup::GetEUInfos(TToviItemList* aItemList) {
  return ListOperation(aItemList, false, [&](TList& L) { return FToviGroup->GetEUInfos(L); });
}

void TToviGroup::Refresh(bool ReadFromCache) {
  // Reading from cache asks for a maximum age of 2147483647 ms, the largest int32_t; otherwise the
  // maximum age is 0.
  if (FToviGroup) FToviGroup->RefreshMaxAge(ReadFromCache ? 2147483647 : 0);
}

void TToviGroup::RefreshMaxAge(int32_t MSecs) {
  if (FToviGroup) FToviGroup->RefreshMaxAge(MSecs);
}

void TToviGroup::CancelLastAsyncCall() {
  if (FToviGroup) FToviGroup->CancelLastAsyncCall();
}

TComPtr<IToviGroupCalls> TToviGroup::Calls() const {
  if (!FToviGroup) throw EOPCGroupException(L"The group is not on the server");
  TComPtr<IToviGroupCalls> C;
  // Transaction calls need the group to offer the calls interface; without it every call below
  // raises.
  if (FAILED(FToviGroup->QueryInterface(IID_IToviGroupCalls, C.put_void())) || !C)
    throw EOPCGroupException(L"The server's groups take no asynchronous calls with transactions");
  return C;
}

bool TToviGroup::AsyncReadCall(TToviItemList* aItemList, uint32_t& Transaction) {
  // Transaction is zeroed first, so a call that throws or sends nothing leaves 0.
  Transaction = 0;
  TComPtr<IToviGroupCalls> C = Calls();
  return ListOperation(aItemList, true, [&](TList& L) { return C->AsyncReadCall(L, Transaction); });
}

bool TToviGroup::AsyncWriteCall(TToviItemList* aItemList, uint32_t& Transaction) {
  Transaction = 0;
  TComPtr<IToviGroupCalls> C = Calls();
  return ListOperation(aItemList, true, [&](TList& L) { return C->AsyncWriteCall(L, Transaction); });
}

void TToviGroup::RefreshCall(int32_t MaxAge, uint32_t& Transaction) {
  Transaction = 0;
  Calls()->RefreshCall(MaxAge, Transaction);
}

bool TToviGroup::CancelCall(uint32_t Transaction) { return Calls()->CancelCall(Transaction); }

TEvent* TToviGroup::SignalEvent() const {
  // The event is made lazily under the lock and gets the current FDataChanged flag, so a change
  // that came before the first request is not lost.
  TLockGuard L(FGroupEventLock);
  if (!FGroupEvent) FGroupEvent.reset(new TEvent(true, FDataChanged));
  return FGroupEvent.get();
}

void TToviGroup::DataChanged() {
  TLockGuard L(FGroupEventLock);
  // The flag stays set once raised; the event is signalled only if it has been made.
  FDataChanged = true;
  if (FGroupEvent) FGroupEvent->SetEvent();
}

void TToviGroup::GetPublishedProperties(TPropList& List) {
  TCollectionItem::GetPublishedProperties(List);
  List.AddString(L"Name", [this] { return FName; }, [this](const std::wstring& V) { SetName(V); });
  List.AddBoolean(L"IsActive", [this] { return FIsActive; }, [this](bool V) { SetIsActive(V); });
  List.AddInteger(L"UpdateRate", [this] { return FUpdateRate; }, [this](int32_t V) { SetUpdateRate(V); });
  List.AddFloat(L"DeadBand", [this] { return FDeadBand; }, [this](double V) { SetDeadBand(static_cast<float>(V)); });
  List.AddInteger(L"LocaleId", [this] { return FLocaleId; }, [this](int32_t V) { SetLocaleId(V); });
  List.AddInteger(L"TimeBias", [this] { return FTimeBias; }, [this](int32_t V) { SetTimeBias(V); });
  // XMLHoldtime, XMLWaittime and Tag are stored only when nonzero.
  List.AddInteger(L"XMLHoldtime", [this] { return FHoldtime; }, [this](int32_t V) { SetXMLHoldtime(V); },
                  [this] { return FHoldtime != 0; });
  List.AddInteger(L"XMLWaittime", [this] { return FWaittime; }, [this](int32_t V) { SetXMLWaittime(V); },
                  [this] { return FWaittime != 0; });
  List.AddInteger(L"Tag", [this] { return FTag; }, [this](int32_t V) { FTag = V; }, [this] { return FTag != 0; });
  List.AddObject(L"DefaultItem", FDefaultItem.get());
  List.AddCollection(L"OPCItems", FOPCItems.get());
}

// ================================================================ items


void TToviDefaultItem::GetPublishedProperties(TPropList& List) {
  TPersistent::GetPublishedProperties(List);
  // IsActive is stored only when false.
  List.AddBoolean(L"IsActive", [this] { return FIsActive; }, [this](bool V) { FIsActive = V; },
                  [this] { return !FIsActive; });
  List.AddEnum(L"RequestDataType", DatatypeIdents(), [this] { return static_cast<int>(FRequestDataType); },
               [this](int V) { FRequestDataType = ToDatatype(V); }, [this] { return FRequestDataType != vtEMPTY; });
  List.AddString(L"AccessPath", [this] { return FAccessPath; }, [this](const std::wstring& V) { FAccessPath = V; });
}

// ---------------------------------------------------------------- TToviItem

TToviItem::TToviItem(TCollection* Collection) : TToviItemData(Collection) {
  if (auto* Items = dynamic_cast<TToviItems*>(Collection)) FParent = Items->Parent();
  if (FParent) {
    TToviDefaultItem* D = FParent->DefaultItem();
    FIsActive = D->IsActive();
    FRequestDatatype = D->RequestDataType();
    // Only the low 7 bits become the request type; 0x2008 gives 0x08.
    FRequesttype = FRequestDatatype & 0x7F;
    FAccessPath = D->AccessPath();
  }
}

// A parentless item, never attached to any group; PlaceholderItem uses it.
TToviItem::TToviItem() : TToviItemData(nullptr) {}

TToviItem* PlaceholderItem() {
  // Made once on first use and shared by every lookup that misses, so a change to it shows in all
  // later misses.
  static TOwned<TToviItem> Placeholder = [] {
    TOwned<TToviItem> P(new TToviItem);
    P->FItemID = L"unknown";
    P->FValue = TVariant(L"unknown value");
    return P;
  }();
  return Placeholder.get();
}

TToviDAServer* TToviItem::Server() const { return FParent ? FParent->Parent() : nullptr; }

void TToviItem::BeforeDestruction() {
  SetLastError(0);
  // GUI links are cleared first, so none is updated for an item that is going.
  FGUIItems.Clear();
  if (FParent) {
    try {
      // Command 0 removes the item from the server when it has a handle.
      OPCCommand(0);
    } catch (...) {
      // The item goes whatever the server answers; its client handle dies with it.
    }
  }
  TToviItemData::BeforeDestruction();
}

void TToviItem::OPCCommand(int32_t Command, bool Param) {
  // Without a server group only the handle is reset and nothing is sent.
  if (!FParent || !FParent->IGroup()) {
    FServerHandle = -1;
    return;
  }
  TToviItems* Items = FParent->OPCItems();
  TToviDAServer* Svr = Server();
  // Commands are skipped inside an update bracket, in batch mode, or when there is no server or it
  // is inactive.
  if (Items->UpdateCount() > 0 || !Svr || Svr->Batchmode() || !Svr->Active()) return;
  TToviItemList List(this);
  std::exception_ptr Failure;
  try {
    switch (Command) {
      // Commands: 0 removes, 1 adds, 2 sets active state, 3 validates, 4 sets datatypes; any other
      // number does nothing.
      case 0:
        if (FServerHandle != -1) Items->OPCRemoveItems(List);
        break;
      case 1: Items->OPCAddItems(List, true); break;
      case 2: Items->OPCActiveItems(List, Param); break;
      case 3: Items->OPCValidateItems(List); break;
      case 4: Items->OPCSetDatatypes(List); break;
      default: break;
    }
  } catch (...) {
    // A transport failure is saved so the item's own error is checked first.
    Failure = std::current_exception();
  }
  // If the item carries an error this raises, replacing the saved exception; otherwise the saved
  // one is rethrown below.
  List.CheckOPCErrors(L"OPC Command:", true);
  if (Failure) std::rethrow_exception(Failure);
}

std::wstring TToviItem::GetDisplayName() const { return Trim(FItemID).empty() ? ClassName() : FItemID; }

void TToviItem::SetItemID(const std::wstring& Value) {
  // The id can change only while the item is not on the server.
  if (FServerHandle != -1) throw EOPCItemException(L"Not possible if connected to OPC server");
  FItemID = Value;
  // At design time the new id is validated with the server at once.
  if (FParent && Server() && Server()->IsDesigning()) OPCCommand(3);
}

void TToviItem::SetAccessPath(const std::wstring& Value) {
  if (FServerHandle != -1) throw EOPCItemException(L"Not possible if connected to OPC server");
  FAccessPath = Value;
  if (FParent && Server() && Server()->IsDesigning()) OPCCommand(3);
}

void TToviItem::SetIsActive(bool Value) {
  if (Value == FIsActive) return;
  FIsActive = Value;
  TToviDAServer* Svr = Server();
  // Activity is sent in every case except design time over COM.
  if (FParent && !(Svr && Svr->IsDesigning() && Svr->Protocol() == coCOM)) OPCCommand(2, Value);
}

void TToviItem::SetRequestDatatype(ToviADatatype Value) {
  // An equal value is skipped only when the stored request type also matches its low 7 bits.
  if (Value == FRequestDatatype && FRequesttype == (Value & 0x7F)) return;
  FRequestDatatype = Value;
  FRequesttype = Value & 0x7F;
  // Datatype changes are not sent at design time.
  if (FParent && !(Server() && Server()->IsDesigning())) OPCCommand(4);
}

void TToviItem::Write(const TVariant& NewValue, int32_t NewQuality, TDateTime NewTimeStamp, bool Async) {
  // The wanted value, quality and time stamp are stored before the check, so they are kept even
  // when the write throws.
  FWantValue = NewValue;
  FWantQuality = NewQuality;
  FWantTimeStamp = NewTimeStamp;
  // A write that cannot reach the server says so instead of doing nothing.
  if (!FParent || !FParent->IGroup() || FServerHandle == -1)
    throw EOPCServerException(L"Item " + FItemID + L" not exists on OPC server");
  TToviItemList List(this);
  bool Ok = Async ? FParent->AsyncWrite(&List) : FParent->SyncWrite(&List);
  // On a false answer the item's error is raised; if the item has no error, nothing is raised.
  if (!Ok) List.CheckOPCErrors(L"Cannot write Items:", true);
}

void TToviItem::WriteSync(const TVariant& NewValue, int32_t NewQuality, TDateTime NewTimeStamp) {
  Write(NewValue, NewQuality, NewTimeStamp, false);
}

void TToviItem::WriteAsync(const TVariant& NewValue, int32_t NewQuality, TDateTime NewTimeStamp) {
  Write(NewValue, NewQuality, NewTimeStamp, true);
}

std::wstring TToviItem::ValueStr() const { return VariantToStr(Value()); }

// Only the low byte of the quality is turned into text.
std::wstring TToviItem::QualityAsString() const { return QualityToStr(static_cast<uint8_t>(Quality() & 0xFF)); }

std::wstring TToviItem::GetLastErrorStr() const {
  const HRESULT Error = LastError();
  if (Error == 0) return {};
  TToviDAServer* Svr = Server();
  IToviDAConnection* C = Svr ? Svr->OPCServer() : nullptr;
  // Without a connection the library's own catalogue answers.
  std::wstring Text = C ? C->ErrorIDToString(Error) : ErrorCodeToText(Error);
  // A code with no text gets a generic message; for example 5 gives "Unknown error : 5".
  if (Trim(Text).empty()) Text = L"Unknown error : " + IntToStr(static_cast<int32_t>(Error));
  return Text;
}

int32_t TToviItem::GetEUType() {
  // -1 means the EU data has not been fetched; the fetch asks for the whole group, and if it
  // leaves -1 the next call tries again.
  if (FEUType == -1) {
    if (!FParent) throw EOPCItemException(L"error GetEUType");
    FParent->GetEUInfos(nullptr);
  }
  return FEUType;
}

TVariant TToviItem::EUInfo() {
  // Called for its fetch, so FEUInfo is filled before it is returned.
  GetEUType();
  return FEUInfo;
}

void TToviItem::GetPublishedProperties(TPropList& List) {
  TToviItemData::GetPublishedProperties(List);
  List.AddString(L"ItemID", [this] { return FItemID; }, [this](const std::wstring& V) { SetItemID(V); });
  List.AddString(L"AccessPath", [this] { return FAccessPath; }, [this](const std::wstring& V) { SetAccessPath(V); });
  List.AddBoolean(L"IsActive", [this] { return FIsActive; }, [this](bool V) { SetIsActive(V); });
  List.AddEnum(L"RequestDatatype", DatatypeIdents(), [this] { return static_cast<int>(RequestDatatype()); },
               [this](int V) { SetRequestDatatype(ToDatatype(V)); }, [this] { return RequestDatatype() != vtEMPTY; });
}

// ---------------------------------------------------------------- TToviItems

TToviItems::TToviItems(TToviGroup* aOwner)
    : TCollection([this](TCollection* C) -> TCollectionItem* {
        // New items come from the server's factory when the group has a server, else the base item
        // class.
        TToviDAServer* Svr = FOwner ? FOwner->Parent() : nullptr;
        return Svr ? Svr->GetItemClass()(C) : new TToviItem(C);
      }),
      FOwner(aOwner) {}

TToviDAServer* TToviItems::Server() const { return FOwner ? FOwner->Parent() : nullptr; }

TToviItem* TToviItems::AddItem(const std::wstring& ItemId, bool later) {
  auto* Item = static_cast<TToviItem*>(Add());
  // The id is set before the server add, so the add sends it.
  Item->SetItemID(ItemId);
  if (!later) {
    Item->OPCCommand(1);
  } else {
    // With later set, the bracket makes OPCCommand see UpdateCount above zero, so nothing is sent
    // and the item stays off the server until a later add.
    BeginUpdate();
    try {
      Item->OPCCommand(1);
    } catch (...) {
      EndUpdate();
      throw;
    }
    EndUpdate();
  }
  return Item;
}

TToviItem* TToviItems::FindOPCItem(const std::wstring& ItemName) const {
  for (TToviItem* I : Entries())
    if (I->ItemID() == ItemName) return I;
  return nullptr;
}

TToviItem* TToviItems::GetItemStr(const std::wstring& ItemId) const {
  TToviItem* I = FindOPCItem(ItemId);
  // A missing id gives the shared placeholder, never nullptr.
  return I ? I : PlaceholderItem();
}

TToviItem* TToviItems::GetOPCItem(int32_t ServerHandle) const {
  // A handle of -1 matches the first item not on the server.
  for (TToviItem* I : Entries())
    if (I->ServerHandle() == ServerHandle) return I;
  return nullptr;
}

bool TToviItems::CommandsSuppressed() const {
  TToviDAServer* Svr = Server();
  return Svr && Svr->IsDesigning() && Svr->Protocol() == coCOM;
}

bool TToviItems::OPCAddItems(TToviItemList& ItemList, bool aAdd) {
  TToviDAServer* Svr = Server();
  // Adding is skipped at design time; a call with aAdd false still goes to the transport.
  if (Svr && Svr->IsDesigning() && aAdd) return false;
  IToviGroup* G = FOwner ? FOwner->IGroup() : nullptr;
  return G ? G->AddItems(ItemList, aAdd) : false;
}

bool TToviItems::OPCRemoveItems(TToviItemList& ItemList) {
  if (CommandsSuppressed()) return false;
  IToviGroup* G = FOwner ? FOwner->IGroup() : nullptr;
  if (!G) return false;
  TToviDAServer* Svr = Server();
  // The transport is told whether ShutDownFromServer holds.
  return G->RemoveItems(Svr && Svr->ShutDownFromServer(), ItemList);
}

bool TToviItems::OPCActiveItems(TToviItemList& ItemList, bool aActive) {
  if (CommandsSuppressed()) return false;
  IToviGroup* G = FOwner ? FOwner->IGroup() : nullptr;
  return G ? G->SetActiveState(ItemList, aActive) : false;
}

bool TToviItems::OPCSetDatatypes(TToviItemList& ItemList) {
  IToviGroup* G = FOwner ? FOwner->IGroup() : nullptr;
  TToviDAServer* Svr = Server();
  if (!G || (Svr && Svr->IsDesigning())) return false;
  // Every item must be on the server, or this raises before anything is sent.
  ItemList.CheckAllActiveOnServer();
  return G->SetDatatypes(ItemList);
}

void TToviItems::OPCAddAllItems(bool ErrorHandling) {
  if (Count() == 0) return;
  TToviItemList List;
  for (TToviItem* I : Entries())
    if (I->ServerHandle() == -1) List.Add(I);
  // An empty list goes nowhere: a transport answers false for it anyway.
  if (List.Count() == 0) return;
  std::exception_ptr Failure;
  try {
    TToviDAServer* Svr = Server();
    // At design time items are validated instead of added.
    if (Svr && Svr->IsDesigning())
      OPCValidateItems(List);
    else
      OPCAddItems(List, true);
  } catch (...) {
    Failure = std::current_exception();
  }
  // Item errors are raised first; the saved transport failure is rethrown only when no item
  // reported one.
  if (ErrorHandling) List.CheckOPCErrors(L"Cannot add Items:", true);
  if (Failure) std::rethrow_exception(Failure);
}

void TToviItems::OPCRemoveAllItems() {
  TToviItemList List;
  for (TToviItem* I : Entries())
    if (I->ServerHandle() != -1) List.Add(I);
  if (List.Count() > 0) OPCRemoveItems(List);
}

void TToviItems::RemoveAll() {
  OPCRemoveAllItems();
  Clear();
}

void TToviItems::Clear() {
  // The update bracket of the collection's Clear keeps each item from removing
  // itself: the items leave the server here, together.
  try {
    // A failed removal does not keep the items from being cleared.
    OPCRemoveAllItems();
  } catch (...) {
    // The items go whatever the server answers, as each one would.
  }
  TCollection::Clear();
}

void TToviItems::SetItem(int Index, TToviItem* Value) {
  TToviItem* Target = GetItem(Index);
  // Properties are copied through setters, so the ItemID and AccessPath setters raise when the
  // target is on the server.
  if (Value && Value != Target) AssignPublished(*Target, *Value);
}

// ---------------------------------------------------------------- TToviItemList

TToviItemList::TToviItemList(const TToviItems* Items) {
  // Entries are added in collection order.
  for (TToviItem* I : Items->Entries()) Add(I);
}

TToviItemList::TToviItemList(TToviItem* Item) { Add(Item); }

// Entries are stored as TToviItemData pointers: that is what transports read.
namespace {
// A null entry is given handle 0.
uint32_t HandleOf(void* Entry) { return Entry ? static_cast<TToviItemData*>(Entry)->ClientHandle() : 0; }
}  // namespace

int TToviItemList::Add(void* Item) {
  // FHandles runs parallel to the pointer list; every mutator below keeps both at the same index.
  FHandles.push_back(HandleOf(Item));
  return TList::Add(Item);
}

void TToviItemList::Insert(int Index, void* Item) {
  TList::Insert(Index, Item);
  // The pointer is inserted first, so if the list's own insert throws the handles stay unchanged.
  FHandles.insert(FHandles.begin() + Index, HandleOf(Item));
}

void TToviItemList::Insert(int Index, TToviItem* Item) { Insert(Index, static_cast<void*>(static_cast<TToviItemData*>(Item))); }

void TToviItemList::PutItem(int Index, TToviItem* Item) { SetItems(Index, static_cast<TToviItemData*>(Item)); }

void TToviItemList::Delete(int Index) {
  TList::Delete(Index);
  FHandles.erase(FHandles.begin() + Index);
}

int TToviItemList::Remove(const TToviItem* Item) { return TList::Remove(static_cast<const TToviItemData*>(Item)); }

void TToviItemList::Clear() {
  TList::Clear();
  FHandles.clear();
}

void TToviItemList::SetItems(int Index, void* Item) {
  TList::SetItems(Index, Item);
  // Replacing an entry also replaces its recorded handle.
  FHandles[Index] = HandleOf(Item);
}

TToviItem* TToviItemList::GetItem(int Index) const {
  // Entries are cast back through TToviItemData, the type they were stored as.
  return static_cast<TToviItem*>(static_cast<TToviItemData*>(TList::Items(Index)));
}

TToviItem* TToviItemList::GetItemStr(const std::wstring& ItemId) const {
  for (int I = 0; I < Count(); ++I)
    if (GetItem(I) && GetItem(I)->ItemID() == ItemId) return GetItem(I);
  // A miss gives the shared placeholder, never nullptr.
  return PlaceholderItem();
}

std::wstring TToviItemList::CheckOPCErrors(const std::wstring& Caption, bool MakeException) {
  std::wstring Text = Caption + L"\r\n";
  int Failed = 0;
  for (int I = 0; I < Count(); ++I) {
    TToviItem* Item = GetItem(I);
    if (!Item || Item->LastError() == 0) continue;
    // At most 26 items are written into the text, but all failures are counted; 30 failures list
    // the first 26.
    if (Failed < 26) Text += Item->ItemID() + L"- " + Item->GetLastErrorStr() + L"\r\n";
    ++Failed;
  }
  // With no failures the result is an empty string and nothing is raised, whatever MakeException
  // says.
  if (Failed == 0) return {};
  if (MakeException) throw EOPCItemException(Text);
  return Text;
}

void TToviItemList::CheckAllActiveOnServer() const {
  for (int I = 0; I < Count(); ++I) {
    TToviItem* Item = GetItem(I);
    // The first item without a server handle raises; items after it are not examined.
    if (Item && Item->ServerHandle() == -1)
      throw EOPCServerException(L"Item " + Item->ItemID() + L" not exists on OPC server");
  }
}

void TToviItemList::Reserve(int Count) {
  if (Count <= 0) return;
  // Capacity only grows; a smaller count leaves it as it is.
  if (Count > Capacity()) SetCapacity(Count);
  FHandles.reserve(static_cast<size_t>(Count));
}

void TToviWriteResults::AddResult(TToviItemData* Item, HRESULT Error) {
  Item->SetLastError(Error);
  // A failed write also sets the item's quality to 0.
  if (Error != S_OK) Item->TakeQuality(0);
  // Results are keyed by client handle so Restore can reapply them; the same item twice keeps its
  // last result.
  FResults[Item->ClientHandle()] = Error;
  Add(Item);
}

void TToviCallResults::AddEntry(TToviItemData* Item, TEntry&& Entry) {
  // Entries are keyed by client handle; a second entry for the same item replaces the first.
  FEntries[Item->ClientHandle()] = std::move(Entry);
  Add(Item);
}

const TToviCallResults::TEntry& TToviCallResults::Entry(int Index) const {
  // at() throws std::out_of_range for an item that was not added through AddEntry.
  return FEntries.at(GetItem(Index)->ClientHandle());
}

void TToviWriteResults::Restore() const {
  for (int I = 0; I < Count(); ++I) {
    TToviItem* Item = GetItem(I);
    // Items without a stored result are left untouched.
    auto It = FResults.find(Item->ClientHandle());
    if (It == FResults.end()) continue;
    Item->SetLastError(It->second);
    if (It->second != S_OK) Item->TakeQuality(0);
  }
}

void TToviItemList::DropDestroyed() {
  // An unchanged removal count means no item has been destroyed since the last check, so the scan
  // is skipped.
  if (FWholeAt == ItemRemovals()) return;
  std::vector<int> Gone;
  {
    const TToviItemLookup Lookup;  // the table taken once for the whole list
    for (int I = Count() - 1; I >= 0; --I)
      if (Lookup.Find(FHandles[I]) != static_cast<TToviItemData*>(TList::Items(I))) Gone.push_back(I);
    // The removal count is recorded while the table is still held, so removals after this point
    // trigger the next scan.
    FWholeAt = Lookup.Removals();
  }
  for (int I : Gone) Delete(I);
}

}  // namespace tovi

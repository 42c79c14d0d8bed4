// OPCServer: one TToviServer, its connection, status, server list, error
// texts, locales, item properties, and the ServerShutDown event.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "ToviAutoObjects.h"
#include "ToviCOMDA.h"
#include "ToviError.h"

namespace tovi::autom {

namespace {

// What get_ServerState answers when there is no live connection, in place of the server's own
// state.
constexpr LONG OPCDisconnected = 6;

// Node names that mean this computer: the library connects locally for "".
std::wstring LocalOrRemote(const std::wstring& Node) {
  if (Node.empty() || Node == L"." || CompareStringOrdinal(Node.c_str(), -1, L"localhost", -1, TRUE) == CSTR_EQUAL ||
      Node == L"127.0.0.1" || Node == L"::1")
    return std::wstring();
  // If GetComputerNameW fails, the node is passed on as given.
  wchar_t Own[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD Size = MAX_COMPUTERNAME_LENGTH + 1;
  if (GetComputerNameW(Own, &Size) && CompareStringOrdinal(Node.c_str(), -1, Own, -1, TRUE) == CSTR_EQUAL)
    return std::wstring();
  return Node;
}

}  // namespace

BSTR NewBstr(const std::wstring& S) {
  // Length-counted, so embedded nulls survive; a failed allocation throws std::bad_alloc instead
  // of answering a null BSTR.
  BSTR B = SysAllocStringLen(S.data(), static_cast<UINT>(S.size()));
  if (!B) throw std::bad_alloc();
  return B;
}

// Offset in days from a local date to UTC: Local is converted to a SYSTEMTIME, then to UTC by the
// zone's rules for that date, and the two FILETIMEs are subtracted. A day holds 864000000000 ticks
// of 100 ns. A zone one hour ahead of UTC gives -36000000000 ticks, about -0.0417 days. Any failed
// conversion answers 0, which treats the time as UTC.
double TUtcDates::ZoneOffsetAt(double Local) {
  SYSTEMTIME L{}, U{};
  FILETIME Lf{}, Uf{};
  if (!VariantTimeToSystemTime(Local, &L) || !TzSpecificLocalTimeToSystemTime(nullptr, &L, &U) ||
      !SystemTimeToFileTime(&L, &Lf) || !SystemTimeToFileTime(&U, &Uf))
    return 0;
  auto Ticks = [](const FILETIME& F) { return static_cast<int64_t>((uint64_t(F.dwHighDateTime) << 32) | F.dwLowDateTime); };
  return static_cast<double>(Ticks(Uf) - Ticks(Lf)) / 864000000000.0;
}

uint64_t NextListing() {
  // Servers made in different apartments share it; each item is touched only
  // by its own apartment.
  static std::atomic<uint64_t> Counter{0};
  // Pre-increment, so the first listing is 1 and 0 is never handed out until the counter wraps.
  return ++Counter;
}

// An entry whose Item was cleared by RemoveItem or DropItems counts as absent, so lookups never
// hand out an item the component no longer has.
std::shared_ptr<TItemState> TGroupState::ByServerHandle(int32_t Handle) const {
  const auto It = FByHandle.find(Handle);
  return It != FByHandle.end() && It->second->Item ? It->second : nullptr;
}

std::shared_ptr<TItemState> TGroupState::ByItem(const TToviItem* Item) const {
  const auto It = FByItem.find(Item);
  return It != FByItem.end() && It->second->Item ? It->second : nullptr;
}

// Raw-pointer form; the pointer stays valid only while Items, a map or FRetired still holds the
// shared state.
TItemState* TGroupState::Find(int32_t Handle) const {
  const auto It = FByHandle.find(Handle);
  return It != FByHandle.end() && It->second->Item ? It->second.get() : nullptr;
}

TItemState* TGroupState::Find(const TToviItem* Item) const {
  const auto It = FByItem.find(Item);
  return It != FByItem.end() && It->second->Item ? It->second.get() : nullptr;
}

void TGroupState::AddItem(std::shared_ptr<TItemState> Item) {
  // The handle is cached on the state, so RemoveItem can find the handle map entry. Both maps and
  // Items share one state object.
  Item->ServerHandle = Item->Item->ServerHandle();
  FByHandle[Item->ServerHandle] = Item;
  FByItem[Item->Item] = Item;
  Items.push_back(std::move(Item));
}

void TGroupState::RemoveItem(const std::shared_ptr<TItemState>& Item) {
  // While FBusy is above zero, the state is also parked in FRetired, which keeps it alive after it
  // leaves Items and the maps.
  if (FBusy > 0) FRetired.push_back(Item);
  if (Item->Item) {
    // The handle entry goes only if it still maps to this very state, so a newer item that reused
    // the handle keeps its entry.
    if (auto It = FByHandle.find(Item->ServerHandle); It != FByHandle.end() && It->second == Item) FByHandle.erase(It);
    FByItem.erase(Item->Item);
  }
  // Clearing Item marks the state dead for every lookup above, even for holders that still keep
  // it.
  Item->Item = nullptr;
  Items.erase(std::remove(Items.begin(), Items.end(), Item), Items.end());
}

void TGroupState::DropItems() {
  // Every item is marked dead and both maps emptied, but Items stays filled, so views that still
  // hold states see them as gone.
  for (auto& I : Items) I->Item = nullptr;
  FByHandle.clear();
  FByItem.clear();
}

// The component is created with no owner, and the connection point is tied to
// DIID_DIOPCServerEvent with this object as its container. The shutdown handler forwards the
// reason to OnShutdown.
TAutoServer::TAutoServer() : FServer(new TToviServer(nullptr)), FEvents(static_cast<IOPCAutoServer*>(this), this, DIID_DIOPCServerEvent) {
  FServer->OnServerShutdown = [this](TObject*, const std::wstring& Reason) { OnShutdown(Reason); };
}

TAutoServer::~TAutoServer() {
  // Sinks are released first, so teardown fires no events; any exception from DropConnection is
  // swallowed, since a destructor must not throw.
  FEvents.Clear();
  try {
    DropConnection();
  } catch (...) {
  }
}

void* TAutoServer::QueryOther(REFIID Iid) {
  // Answers the connection point container and the class info interfaces, and null for any other
  // IID.
  if (IsEqualIID(Iid, IID_IConnectionPointContainer)) return static_cast<IConnectionPointContainer*>(this);
  if (IsEqualIID(Iid, IID_IProvideClassInfo) || IsEqualIID(Iid, IID_IProvideClassInfo2))
    return static_cast<IProvideClassInfo2*>(this);
  return nullptr;
}

bool TAutoServer::Connected() {
  // A lost connection is noticed here: if the component went inactive, groups and connection are
  // torn down at once, so every caller sees one consistent disconnected state.
  if (FConnected && !FServer->Active()) DropConnection();
  return FConnected;
}

void TAutoServer::CheckConnected() {
  // Fails the current call with E_FAIL and this text when there is no connection.
  if (!Connected()) Fail(E_FAIL, L"Not connected to server");
}

void TAutoServer::DropConnection() {
  // Groups first: their views must see them gone before the component frees them.
  std::vector<std::shared_ptr<TGroupState>> Groups;
  // The swap empties FGroups before any group is cleared.
  Groups.swap(FGroups);
  for (auto& G : Groups) {
    G->DropItems();
    G->Group = nullptr;
  }
  if (FServer) {
    // Component groups are cleared even without a connection, for instance after the server went
    // inactive.
    FServer->OPCGroups()->Clear();
    if (FConnected) {
      // The flag drops before Disconnect, so anything reached from Disconnect already sees the
      // object as disconnected.
      FConnected = false;
      FServer->Disconnect();
    }
  }
  FConnected = false;
}

void TAutoServer::OnShutdown(const std::wstring& Reason) {
  // The extra reference keeps this object alive even if a sink releases the last client reference
  // inside its handler.
  TComPtr<IUnknown> Hold(static_cast<IOPCAutoServer*>(this));
  TBstr Text(Reason);
  std::vector<VARIANT> Args(1);
  Args[0].vt = VT_BSTR;
  Args[0].bstrVal = Text.get();
  // Dispatch id 1 carries one BSTR argument, the reason text; Text keeps that string alive until
  // Fire returns.
  FEvents.Fire(1, Args);
}

// --- status -------------------------------------------------------------------

HRESULT TAutoServer::get_StartTime(DATE* Value) {
  if (!Value) return E_POINTER;
  // The component gives local dates; LocalToUtc turns them into the UTC dates this interface
  // answers.
  return Call([&] {
    CheckConnected();
    *Value = LocalToUtc(FServer->GetState().Starttime);
  });
}
HRESULT TAutoServer::get_CurrentTime(DATE* Value) {
  if (!Value) return E_POINTER;
  return Call([&] {
    CheckConnected();
    *Value = LocalToUtc(FServer->GetState().Currenttime);
  });
}
HRESULT TAutoServer::get_LastUpdateTime(DATE* Value) {
  if (!Value) return E_POINTER;
  return Call([&] {
    CheckConnected();
    *Value = LocalToUtc(FServer->GetState().LastUpdateTime);
  });
}
HRESULT TAutoServer::get_MajorVersion(short* Value) {
  if (!Value) return E_POINTER;
  // The version fields are narrowed to short for the automation interface.
  return Call([&] {
    CheckConnected();
    *Value = static_cast<short>(FServer->GetState().MajorVersion);
  });
}
HRESULT TAutoServer::get_MinorVersion(short* Value) {
  if (!Value) return E_POINTER;
  return Call([&] {
    CheckConnected();
    *Value = static_cast<short>(FServer->GetState().MinorVersion);
  });
}
HRESULT TAutoServer::get_BuildNumber(short* Value) {
  if (!Value) return E_POINTER;
  return Call([&] {
    CheckConnected();
    *Value = static_cast<short>(FServer->GetState().BuildNumber);
  });
}
HRESULT TAutoServer::get_VendorInfo(BSTR* Value) {
  if (!Value) return E_POINTER;
  *Value = nullptr;
  return Call([&] {
    CheckConnected();
    *Value = NewBstr(FServer->GetState().VendorInfo);
  });
}
HRESULT TAutoServer::get_ServerState(LONG* Value) {
  if (!Value) return E_POINTER;
  // Never fails for lack of a connection: a disconnected object reports OPCDisconnected.
  return Call([&] { *Value = Connected() ? FServer->GetState().ServerState : OPCDisconnected; });
}
HRESULT TAutoServer::get_ServerName(BSTR* Value) {
  if (!Value) return E_POINTER;
  *Value = nullptr;
  // Reads as empty while disconnected, though FServerName keeps its last value.
  return Call([&] { *Value = NewBstr(Connected() ? FServerName : std::wstring()); });
}
HRESULT TAutoServer::get_ServerNode(BSTR* Value) {
  if (!Value) return E_POINTER;
  *Value = nullptr;
  return Call([&] { *Value = NewBstr(Connected() ? FServerNode : std::wstring()); });
}
HRESULT TAutoServer::get_ClientName(BSTR* Value) {
  if (!Value) return E_POINTER;
  *Value = nullptr;
  return Call([&] { *Value = NewBstr(FClientName); });
}
HRESULT TAutoServer::put_ClientName(BSTR Value) {
  // Works without a connection too: the name is kept in FClientName, and Connect sets it again
  // before connecting.
  return Call([&] {
    FClientName = Str(Value);
    FServer->SetClientName(FClientName);  // a connected component announces it to the server
  });
}
HRESULT TAutoServer::get_LocaleID(LONG* Value) {
  if (!Value) return E_POINTER;
  return Call([&] {
    CheckConnected();
    *Value = FServer->LocaleId();
  });
}
HRESULT TAutoServer::put_LocaleID(LONG Value) {
  return Call([&] {
    CheckConnected();
    FServer->SetLocaleId(Value);
  });
}
HRESULT TAutoServer::get_Bandwidth(LONG* Value) {
  if (!Value) return E_POINTER;
  return Call([&] {
    CheckConnected();
    *Value = FServer->BandWidth();
  });
}

HRESULT TAutoServer::get_OPCGroups(OPCGroups** Value) {
  if (!Value) return E_POINTER;
  *Value = nullptr;
  return Call([&] {
    // An existing collection object held in FGroupsView is reused; otherwise a new one is made for
    // this server.
    TComPtr<TAutoGroups> G(FGroupsView);
    if (!G) G = MakeObject<TAutoGroups>(this);
    PutObject(Value, G);
  });
}

HRESULT TAutoServer::get_PublicGroupNames(VARIANT* Value) {
  if (!Value) return E_POINTER;
  VariantInit(Value);
  return Call([&] {
    const std::vector<std::wstring> Names = PublicGroupNames();
    TOutArray Out(VT_BSTR, static_cast<LONG>(Names.size()));
    for (size_t I = 0; I < Names.size(); ++I) Out.PutString(static_cast<LONG>(I + 1), Names[I]);
    Out.MoveTo(Value);
  });
}

std::vector<std::wstring> TAutoServer::PublicGroupNames() {
  CheckConnected();
  std::vector<std::wstring> Names;
  // Public groups are reachable only through a COM DA connection's IOPCServer; any other kind of
  // connection, or none, yields an empty list.
  auto* Connection = dynamic_cast<TToviCOMDAConnection*>(FServer->OPCServer());
  TComPtr<IOPCServer> Server = Connection ? Connection->GetServerIF() : TComPtr<IOPCServer>();
  if (!Server) return Names;
  TComPtr<IUnknown> Unknown;
  // A server without public groups may refuse the scope as well as list nothing.
  if (FAILED(Server->CreateGroupEnumerator(OPC_ENUM_PUBLIC, IID_IEnumString, Unknown.put())) || !Unknown)
    return Names;
  TComPtr<IEnumString> Enum;
  if (FAILED(Unknown->QueryInterface(IID_IEnumString, Enum.put_void())) || !Enum) return Names;
  return ReadNames(Enum.get());
}

std::vector<std::wstring> ReadNames(IEnumString* Enum) {
  std::vector<std::wstring> Names;
  if (!Enum) return Names;
  SecureProxy(Enum);
  // One name at a time; a server that never ends its list stops at the bound.
  while (Names.size() < MaxListed) {
    LPOLESTR Text = nullptr;
    ULONG Got = 0;
    const HRESULT Hr = Enum->Next(1, &Text, &Got);
    // Text is freed on every pass, including a failed Next that left it null. The loop ends on
    // S_FALSE, on an error, or on an empty fetch.
    if (SUCCEEDED(Hr) && Got == 1 && Text) Names.emplace_back(Text);
    CoTaskMemFree(Text);
    if (Hr != S_OK || Got != 1) break;
  }
  return Names;
}

// --- connection ---------------------------------------------------------------

HRESULT TAutoServer::GetOPCServers(VARIANT Node, VARIANT* Servers) {
  if (!Servers) return E_POINTER;
  VariantInit(Servers);
  return Call([&] {
    // A missing Node browses locally, and so does a node naming this computer.
    const std::wstring Computer = IsMissing(Node) ? std::wstring() : LocalOrRemote(ArgString(Node));
    TOwned<TToviServerBrowser> B(new TToviServerBrowser(nullptr));
    B->SetComputerName(Computer);
    B->Execute(false);
    TStringList Names;
    B->GetServerNames(Names);
    TOutArray Out(VT_BSTR, Names.Count());
    for (int I = 0; I < Names.Count(); ++I) Out.PutString(I + 1, Names.Strings(I));
    Out.MoveTo(Servers);
  });
}

HRESULT TAutoServer::Connect(BSTR ProgID, VARIANT Node) {
  // The reference keeps this object alive while groups are dropped and the component reconnects.
  TComPtr<IUnknown> Hold(static_cast<IOPCAutoServer*>(this));
  return Call([&] {
    const std::wstring Name = Str(ProgID);
    if (Name.empty()) Fail(E_INVALIDARG, L"No server name given");
    const std::wstring Given = IsMissing(Node) ? std::wstring() : ArgString(Node);
    // A second Connect is a reconnect: the old connection and its groups go first.
    DropConnection();
    FServer->SetClientName(FClientName);
    FServer->Connect(Name, LocalOrRemote(Given));
    // Success is judged by the component's Active state after Connect, not by Connect returning.
    FConnected = FServer->Active();
    if (!FConnected) Fail(E_FAIL, L"Cannot connect to " + Name);
    // Name and node are stored only after success. FServerNode keeps the node as given,
    // "localhost" say, not the empty local form.
    FServerName = Name;
    FServerNode = Given;
  });
}

HRESULT TAutoServer::Disconnect() {
  TComPtr<IUnknown> Hold(static_cast<IOPCAutoServer*>(this));
  return Call([&] { DropConnection(); });
}

HRESULT TAutoServer::CreateBrowser(OPCBrowser** Browser) {
  if (!Browser) return E_POINTER;
  *Browser = nullptr;
  return Call([&] {
    CheckConnected();
    TComPtr<TAutoBrowser> B = MakeObject<TAutoBrowser>(this);
    PutObject(Browser, B);
  });
}

HRESULT TAutoServer::GetErrorString(LONG ErrorCode, BSTR* Text) {
  if (!Text) return E_POINTER;
  *Text = nullptr;
  return Call([&] {
    std::wstring S;
    // The server is asked only while connected. An exception or an empty answer falls back to
    // ErrorCodeToMessage, so a disconnected object still gives texts.
    if (Connected()) {
      try {
        S = FServer->GetErrorString(ErrorCode);
      } catch (const Exception&) {
        S.clear();  // the server knows none: the library's text below
      }
    }
    if (S.empty()) S = ErrorCodeToMessage(ErrorCode);
    *Text = NewBstr(S);
  });
}

HRESULT TAutoServer::QueryAvailableLocaleIDs(VARIANT* LocaleIDs) {
  if (!LocaleIDs) return E_POINTER;
  VariantInit(LocaleIDs);
  return Call([&] {
    CheckConnected();
    std::vector<LCID> Ids;
    auto* Connection = dynamic_cast<TToviCOMConnection*>(FServer->OPCServer());
    // The locale list comes through a COM connection's IOPCCommon and is cut to MaxListed entries.
    // The buffer is freed whether or not the call succeeded.
    if (TComPtr<IOPCCommon> Common = Connection ? Connection->GetCommonIF() : TComPtr<IOPCCommon>()) {
      DWORD Count = 0;
      LCID* List = nullptr;
      if (SUCCEEDED(Common->QueryAvailableLocaleIDs(&Count, &List)) && List)
        Ids.assign(List, List + std::min<DWORD>(Count, MaxListed));
      CoTaskMemFree(List);
    }
    // A server that lists none still works in its current one.
    if (Ids.empty()) Ids.push_back(static_cast<LCID>(FServer->LocaleId()));
    TOutArray Out(VT_I4, static_cast<LONG>(Ids.size()));
    for (size_t I = 0; I < Ids.size(); ++I) Out.PutLong(static_cast<LONG>(I + 1), static_cast<int32_t>(Ids[I]));
    Out.MoveTo(LocaleIDs);
  });
}

// --- item properties ----------------------------------------------------------

namespace {

// Per-entry error for a property id that the server did not return or could not look up.
constexpr HRESULT OPCInvalidPID = static_cast<HRESULT>(0xC0040203);

// The properties of one item in one request to the server; raises the item's
// own error (an unknown item, say) as the call's failure.
TToviItemProperties& QueryProperties(TToviPropertyBrowser& B, TToviServer& Server, const std::wstring& ItemId,
                                     const std::vector<int32_t>& Ids, bool Values) {
  // One browser per call, holding one item and the requested ids; QueryAvailableProperties passes
  // no ids and no values.
  B.SetOPCServer(&Server);
  B.SetValues(Values);
  TToviItemProperties* List = B.AddItem(ItemId);
  for (int32_t Id : Ids) B.AddProperty(Id);
  B.Execute(false);
  if (const int32_t E = B.ItemErrorID(ItemId); FAILED(E)) Fail(E);
  return *List;
}

}  // namespace

HRESULT TAutoServer::QueryAvailableProperties(BSTR ItemID, LONG* Count, SAFEARRAY** PropertyIDs,
                                              SAFEARRAY** Descriptions, SAFEARRAY** DataTypes) {
  if (!Count || !PropertyIDs || !Descriptions || !DataTypes) return E_POINTER;
  *Count = 0;
  *PropertyIDs = *Descriptions = *DataTypes = nullptr;
  return Call([&] {
    CheckConnected();
    TOwned<TToviPropertyBrowser> B(new TToviPropertyBrowser(nullptr));
    TToviItemProperties& List = QueryProperties(*B, *FServer, Str(ItemID), {}, false);
    // N is the number of properties the server answered; all three arrays are filled in step,
    // 1-based.
    const LONG N = static_cast<LONG>(List.Count());
    TOutArray Ids(VT_I4, N), Texts(VT_BSTR, N), Types(VT_I2, N);
    for (LONG I = 0; I < N; ++I) {
      const TToviItemProperty* P = List.GetItem(static_cast<int>(I));
      Ids.PutLong(I + 1, P->FId);
      Texts.PutString(I + 1, P->Description());
      Types.PutShort(I + 1, static_cast<int16_t>(P->Datatype()));
    }
    *Count = N;
    *PropertyIDs = Ids.Release();
    *Descriptions = Texts.Release();
    *DataTypes = Types.Release();
  });
}

HRESULT TAutoServer::GetItemProperties(BSTR ItemID, LONG Count, SAFEARRAY** PropertyIDs, SAFEARRAY** PropertyValues,
                                       SAFEARRAY** Errors) {
  if (!PropertyValues || !Errors) return E_POINTER;
  *PropertyValues = *Errors = nullptr;
  return Call([&] {
    CheckConnected();
    const std::vector<int32_t> Ids = ReadLongs(PropertyIDs, Count, L"PropertyIDs");
    TOwned<TToviPropertyBrowser> B(new TToviPropertyBrowser(nullptr));
    TToviItemProperties& List = QueryProperties(*B, *FServer, Str(ItemID), Ids, true);
    TOutArray Values(VT_VARIANT, Count), Errs(VT_I4, Count);
    for (LONG I = 0; I < Count; ++I) {
      // Each requested id is matched by id, not by position. An id the server did not answer gets
      // OPCInvalidPID, and its value slot is left unset.
      const TToviItemProperty* P = List.ById(Ids[static_cast<size_t>(I)]);
      if (!P) {
        Errs.PutLong(I + 1, OPCInvalidPID);
        continue;
      }
      Errs.PutLong(I + 1, P->Error());
      // A value is copied only for a property whose own error code is a success.
      if (SUCCEEDED(P->Error())) Values.Put(I + 1, *P->Value().get());
    }
    *PropertyValues = Values.Release();
    *Errors = Errs.Release();
  });
}

HRESULT TAutoServer::LookupItemIDs(BSTR ItemID, LONG Count, SAFEARRAY** PropertyIDs, SAFEARRAY** NewItemIDs,
                                   SAFEARRAY** Errors) {
  if (!NewItemIDs || !Errors) return E_POINTER;
  *NewItemIDs = *Errors = nullptr;
  return Call([&] {
    CheckConnected();
    const std::vector<int32_t> Ids = ReadLongs(PropertyIDs, Count, L"PropertyIDs");
    TOutArray Names(VT_BSTR, Count), Errs(VT_I4, Count);
    for (LONG I = 0; I < Count; ++I) {
      std::wstring Id;
      HRESULT E = S_OK;
      try {
        // One server request per id, each narrowed to 16 bits, so 65537 becomes 1. A failure
        // records OPCInvalidPID and an empty item id without failing the call.
        Id = FServer->LookupItemId(Str(ItemID), static_cast<uint16_t>(Ids[I]));
      } catch (const Exception&) {
        E = OPCInvalidPID;
      }
      Names.PutString(I + 1, Id);
      Errs.PutLong(I + 1, E);
    }
    *NewItemIDs = Names.Release();
    *Errors = Errs.Release();
  });
}

// --- events and class information ------------------------------------------------

HRESULT TAutoServer::EnumConnectionPoints(IEnumConnectionPoints** Enum) { return EnumOnePoint(&FEvents, Enum); }

HRESULT TAutoServer::FindConnectionPoint(REFIID Iid, IConnectionPoint** Point) {
  // Only the server event interface is offered. The point is a member object, so this AddRef is on
  // it, balanced by the caller's Release.
  if (!Point) return E_POINTER;
  *Point = nullptr;
  if (!IsEqualIID(Iid, FEvents.SourceIid())) return CONNECT_E_NOCONNECTION;
  FEvents.AddRef();
  *Point = &FEvents;
  return S_OK;
}

// Class information is always that of the standard class, whichever CLSID created the object.
HRESULT TAutoServer::GetClassInfo(ITypeInfo** Info) { return ClassInfoOf(CLSID_OPCServer, Info); }
HRESULT TAutoServer::GetGUID(DWORD Kind, GUID* Guid) { return DefaultSourceOf(Kind, FEvents.SourceIid(), Guid); }

// --- groups ---------------------------------------------------------------------

std::shared_ptr<TGroupState> TAutoServer::AddGroup(const std::wstring& Name) {
  CheckConnected();
  std::wstring N = Name;
  // An empty name gets the first free "GroupN" past the object's counter: Group1, or Group2 if
  // Group1 is taken. A given name that already exists fails with the duplicate-name code.
  if (N.empty()) {
    // A made-up name no group of ours has yet.
    for (;;) {
      N = L"Group" + std::to_wstring(++FGroupNameCounter);
      if (FServer->OPCGroups()->IndexOfGroup(N) < 0) break;
    }
  } else if (FServer->OPCGroups()->IndexOfGroup(N) >= 0) {
    Fail(static_cast<HRESULT>(0xC004000C));  // OPCDuplicateName
  }
  auto State = std::make_shared<TGroupState>();
  TToviGroup* G = FServer->OPCGroups()->Add(N);
  State->Group = G;
  // The record, not the view: a group raises events while anyone listens.
  G->OnDatachange = [this, Weak = std::weak_ptr<TGroupState>(State)](TObject*, TToviItemList* List) {
    if (auto S = Weak.lock()) GroupDataChange(S, List);
  };
  G->OnCallComplete = [this, Weak = std::weak_ptr<TGroupState>(State)](TObject*, TToviCallResults* Results) {
    if (auto S = Weak.lock()) GroupCallComplete(S, Results);
  };
  // The state joins FGroups before the check so that RemoveGroup can find and undo it. A handle of
  // -1 means the server never made the group.
  FGroups.push_back(State);
  if (G->ServerHandle() == -1) {
    RemoveGroup(State);
    Fail(E_FAIL, L"The server did not create group " + N);
  }
  return State;
}

void TAutoServer::RemoveGroup(const std::shared_ptr<TGroupState>& Group) {
  TToviGroup* G = Group->Group;
  // Items and the group pointer are cleared, and the state leaves FGroups, before the component
  // group is deleted. A group with no index left in the component is only forgotten.
  Group->DropItems();
  Group->Group = nullptr;
  FGroups.erase(std::remove(FGroups.begin(), FGroups.end(), Group), FGroups.end());
  if (G) {
    const int Index = G->Index();
    if (Index >= 0) FServer->OPCGroups()->Delete(Index);
  }
}

std::shared_ptr<TGroupState> TAutoServer::FindGroup(const VARIANT& Specifier) const {
  const VARIANT& S = Deref(Specifier);
  // A BSTR matches by exact, case-sensitive name; any other value is read as a server handle. The
  // first match wins, and dead groups are skipped.
  if (S.vt == VT_BSTR) {
    const std::wstring Name = Str(S.bstrVal);
    for (const auto& G : FGroups)
      if (G->Group && G->Group->Name() == Name) return G;
    return nullptr;
  }
  const int32_t Handle = ArgLong(S);
  for (const auto& G : FGroups)
    if (G->Group && G->Group->ServerHandle() == Handle) return G;
  return nullptr;
}

TComPtr<TAutoGroup> TAutoServer::GroupView(const std::shared_ptr<TGroupState>& Group) {
  // Returns the view already recorded on the state, or else makes a new one for it.
  if (Group->View) return TComPtr<TAutoGroup>(Group->View);
  return MakeObject<TAutoGroup>(this, Group);
}

}  // namespace tovi::autom

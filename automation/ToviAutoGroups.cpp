// OPCGroups and OPCGroup over the server component's groups, and the data
// change events of both.
#include <algorithm>
#include <unordered_set>

#include "ToviAutoObjects.h"
#include "ToviError.h"

namespace tovi::autom {

namespace {


// Reads the optional name that Add passes on to AddGroup, through the same ArgString conversion as
// any other string argument.
std::wstring Text(const VARIANT& V) { return ArgString(V); }


}  // namespace

// ------------------------------------------------------------------ events

namespace {

// Builds a by-reference array argument that points at the slot P. If a sink assigns a new array to
// the argument, the new array lands in P itself. The VARIANT only points at the slot and owns
// nothing.
VARIANT ByRef(VARTYPE Vt, SAFEARRAY** P) {
  VARIANT A;
  A.vt = VT_BYREF | VT_ARRAY | Vt;
  A.pparray = P;
  return A;
}

// Builds a by-value VT_I4 argument, which needs no clearing after the call.
VARIANT Long(LONG L) {
  VARIANT A;
  A.vt = VT_I4;
  A.lVal = L;
  return A;
}

// Arrays handed to sinks by reference: a sink may swap one for its own, so
// whatever is there after the event is freed.
struct TEventArrays {
  // Takes the array out of each TOutArray, so these originals are freed here however the event
  // ends.
  std::vector<TSafeArray> Owned;
  // Holds the slots whose addresses the sinks get. Each slot starts equal to Owned at the same
  // index.
  std::vector<SAFEARRAY*> Ptrs;
  // Ptrs is filled only after every array has moved into Owned, so that each slot points at its
  // final owner.
  explicit TEventArrays(std::vector<TOutArray>& Arrays) {
    Owned.reserve(Arrays.size());
    for (TOutArray& A : Arrays) Owned.emplace_back(A.Release());
    for (TSafeArray& A : Owned) Ptrs.push_back(A.get());
  }
  TEventArrays(const TEventArrays&) = delete;
  TEventArrays& operator=(const TEventArrays&) = delete;
  // The address handed out stays valid because Ptrs is never resized after construction.
  SAFEARRAY** At(size_t I) { return &Ptrs[I]; }
  // A slot that a sink replaced holds a foreign array, which is destroyed here; the original still
  // goes with Owned[I]. A slot left unchanged is freed once only, by Owned[I].
  ~TEventArrays() {
    for (size_t I = 0; I < Owned.size(); ++I)
      if (Ptrs[I] != Owned[I].get()) SafeArrayDestroy(Ptrs[I]);
  }
};

}  // namespace

// Turns a data change of the component's group into OnDataChange on the group object and on the
// collection object. It returns early for a group already gone, an unsubscribed group, or when
// neither object has sinks.
void TAutoServer::GroupDataChange(const std::shared_ptr<TGroupState>& Group, TToviItemList* List) {
  if (!Group->Group || !Group->Subscribed || !List) return;
  // These are the same checks FireDataChange makes, done here as well so that no handle list is
  // built when nobody listens.
  const bool ToGroup = Group->View && Group->View->Events().HasSinks();
  const bool ToAll = FGroupsView && FGroupsView->Events().HasSinks();
  if (!ToGroup && !ToAll) return;
  // Only items of this group that the client added (the record knows them);
  // their readings go straight into the event's arrays.
  std::vector<int32_t> Handles;
  std::vector<TToviItem*> Items;
  Handles.reserve(static_cast<size_t>(List->Count()));
  Items.reserve(static_cast<size_t>(List->Count()));
  // Items the record does not know are skipped. For example, 5 changed items of which 3 were added
  // by the client give N = 3, and positions 0..2 in both vectors.
  for (int I = 0; I < List->Count(); ++I) {
    TToviItem* Item = List->Items(I);
    if (const TItemState* S = Group->Find(Item)) {
      Handles.push_back(S->ClientHandle);
      Items.push_back(Item);
    }
  }
  FireDataChange(Group, 0, static_cast<LONG>(Items.size()), [&](LONG I, LONG& Handle, TToviItemData::TReading& R) {
    Handle = Handles[static_cast<size_t>(I)];
    R = Items[static_cast<size_t>(I)]->Reading();
  });
}

// Builds four arrays, each N long (client handles, values, qualities, UTC time stamps), by calling
// Entry once per position. It then fires DISPID 1 on the group object and on the collection.
// Nothing is built or fired when N is 0 or when nobody listens.
template <class F>
void TAutoServer::FireDataChange(const std::shared_ptr<TGroupState>& Group, LONG TransactionID, LONG N, F Entry) {
  // Both objects are read again here because DeliverCompletion also calls this, for refresh
  // results.
  TAutoGroup* View = Group->View;
  TAutoGroups* Groups = FGroupsView;
  const bool ToGroup = View && View->Events().HasSinks();
  const bool ToAll = Groups && Groups->Events().HasSinks();
  if ((!ToGroup && !ToAll) || N == 0) return;
  std::vector<TOutArray> Out;
  // The order of Out fixes the indexes that A.At(0..3) hands to both events below.
  Out.emplace_back(VT_I4, N);
  Out.emplace_back(VT_VARIANT, N);
  Out.emplace_back(VT_I4, N);
  Out.emplace_back(VT_DATE, N);
  // Elements exposes each array's data directly, so the loop writes by 0-based position.
  LONG* Handles = Out[0].Elements<LONG>(VT_I4);
  VARIANT* Values = Out[1].Elements<VARIANT>(VT_VARIANT);
  LONG* Qualities = Out[2].Elements<LONG>(VT_I4);
  DATE* Stamps = Out[3].Elements<DATE>(VT_DATE);
  TUtcDates ToUtc;
  for (LONG I = 0; I < N; ++I) {
    TToviItemData::TReading R;
    Entry(I, Handles[I], R);
    // The reading's value moves into the array, which then owns it; R is left holding nothing to
    // free.
    Values[I] = R.Value.release();
    Qualities[I] = R.Quality;
    Stamps[I] = ToUtc(R.TimeStamp);
  }
  // The arrays move into A here, and Out is left empty.
  TEventArrays A(Out);
  // Both views stay alive while their sinks run, whatever the sinks do.
  TComPtr<TAutoGroup> HoldGroup(View);
  TComPtr<TAutoGroups> HoldGroups(Groups);
  // Read before any sink runs, so the collection event gets the group's handle as it was before
  // the group's own sinks could change it.
  const int32_t GroupHandle = Group->ClientHandle;
  if (ToGroup) {
    // Arguments in declared order: TransactionID, NumItems, ClientHandles, ItemValues, Qualities,
    // TimeStamps.
    std::vector<VARIANT> Args{Long(TransactionID),         Long(N),
                              ByRef(VT_I4, A.At(0)),       ByRef(VT_VARIANT, A.At(1)),
                              ByRef(VT_I4, A.At(2)),       ByRef(VT_DATE, A.At(3))};
    // Both events share A's slots, so an array that a group sink swaps in is what the collection's
    // sinks then see.
    HoldGroup->Events().Fire(1, Args);
  }
  if (ToAll) {
    // The collection's event carries the group's client handle as its second argument, so its
    // sinks can tell groups apart.
    std::vector<VARIANT> Args{Long(TransactionID),   Long(GroupHandle),          Long(N),
                              ByRef(VT_I4, A.At(0)), ByRef(VT_VARIANT, A.At(1)), ByRef(VT_I4, A.At(2)),
                              ByRef(VT_DATE, A.At(3))};
    HoldGroups->Events().Fire(1, Args);
  }
}

// Gathers an asynchronous completion into (client handle, reading) pairs for the items still in
// the record. The completion is delivered if its transaction is registered in Calls. Otherwise it
// is kept in Early, but only while a call is being made.
void TAutoServer::GroupCallComplete(const std::shared_ptr<TGroupState>& Group, TToviCallResults* Results) {
  if (!Group->Group || !Results) return;
  TGroupState::TCompletion C;
  C.Kind = Results->Kind();
  C.Transaction = Results->Transaction();
  C.Entries.reserve(static_cast<size_t>(Results->Count()));
  // Only items the client added, with what the completion said for each.
  for (int I = 0; I < Results->Count(); ++I) {
    // Items removed since the call was made are left out, so Entries can be shorter than
    // Results->Count(), or empty.
    auto S = Group->ByItem(Results->Items(I));
    if (!S) continue;
    const TToviCallResults::TEntry& E = Results->Entry(I);
    TToviItemData::TReading R;
    R.Value = E.Value;
    R.Quality = E.Quality;
    R.TimeStamp = E.TimeStamp;
    R.Error = E.Error;
    C.Entries.push_back({S->ClientHandle, std::move(R)});
  }
  // Calls maps the server's transaction to the client's TransactionID. StartCall fills it only
  // once the call has returned.
  if (Group->Calls.count(C.Transaction) == 0) {
    // Not ours (yet): while a call is being made it may be that call's.
    if (Group->Calling > 0 && Group->Early.size() < TGroupState::MaxEarly) Group->Early.push_back(std::move(C));
    return;
  }
  DeliverCompletion(Group, C);
}

// Delivers one completion by kind. A refresh fires DISPID 1 as a data change, a cancel fires
// DISPID 4, a read fires DISPID 2 with five arrays, and a write fires DISPID 3 with handles and
// errors.
void TAutoServer::DeliverCompletion(const std::shared_ptr<TGroupState>& Group, TGroupState::TCompletion& C) {
  auto It = Group->Calls.find(C.Transaction);
  if (It == Group->Calls.end()) return;
  // Tx is the client's TransactionID, which is what every event reports in place of the server's
  // transaction.
  const LONG Tx = It->second;
  Group->Calls.erase(It);
  if (C.Kind == TToviCallResults::ckRefresh) {
    // A refresh's results are data changes under the client's TransactionID.
    FireDataChange(Group, Tx, static_cast<LONG>(C.Entries.size()),
                   [&](LONG I, LONG& Handle, TToviItemData::TReading& R) {
                     Handle = C.Entries[static_cast<size_t>(I)].first;
                     R = std::move(C.Entries[static_cast<size_t>(I)].second);
                   });
    return;
  }
  // View is null when no client holds the group object. The TComPtr keeps it alive while its sinks
  // run.
  TComPtr<TAutoGroup> View(Group->View);  // alive while its sinks run
  if (!View || !View->Events().HasSinks()) return;
  // A cancel reports only the TransactionID.
  if (C.Kind == TToviCallResults::ckCancel) {
    std::vector<VARIANT> Args{Long(Tx)};
    View->Events().Fire(4, Args);
    return;
  }
  // Items removed while the completion was on its way leave nothing to report.
  if (C.Entries.empty()) return;
  // N counts only the entries kept by GroupCallComplete.
  const LONG N = static_cast<LONG>(C.Entries.size());
  std::vector<TOutArray> Out;
  // Out[0] holds the client handles. A read adds values, qualities and stamps at 1..3. The errors
  // always come last.
  Out.emplace_back(VT_I4, N);
  if (C.Kind == TToviCallResults::ckRead) {
    Out.emplace_back(VT_VARIANT, N);
    Out.emplace_back(VT_I4, N);
    Out.emplace_back(VT_DATE, N);
  }
  Out.emplace_back(VT_I4, N);  // Errors
  // For a read, Out.size() is 5, so Err is 4. For a write it is 2, so Err is 1.
  const size_t Err = Out.size() - 1;
  TUtcDates ToUtc;
  for (LONG I = 0; I < N; ++I) {
    TToviItemData::TReading& R = C.Entries[I].second;
    // PutLong takes the position I + 1. Entry 0 goes to position 1.
    Out[0].PutLong(I + 1, C.Entries[I].first);
    Out[Err].PutLong(I + 1, R.Error);
    // A write carries only handles and errors. A failed read leaves the value, quality and stamp
    // at that position empty.
    if (C.Kind != TToviCallResults::ckRead || FAILED(R.Error)) continue;  // nothing defined for a failed read
    // The value moves into the array rather than being copied.
    Out[1].Take(I + 1, std::move(R.Value));
    Out[2].PutLong(I + 1, R.Quality);
    Out[3].PutDate(I + 1, ToUtc(R.TimeStamp));
  }
  TEventArrays A(Out);
  // For a read: TransactionID, NumItems, ClientHandles, ItemValues, Qualities, TimeStamps, Errors.
  // For a write, only TransactionID, NumItems, ClientHandles and Errors.
  if (C.Kind == TToviCallResults::ckRead) {
    std::vector<VARIANT> Args{Long(Tx),
                              Long(N),
                              ByRef(VT_I4, A.At(0)),
                              ByRef(VT_VARIANT, A.At(1)),
                              ByRef(VT_I4, A.At(2)),
                              ByRef(VT_DATE, A.At(3)),
                              ByRef(VT_I4, A.At(4))};
    View->Events().Fire(2, Args);
  } else {
    std::vector<VARIANT> Args{Long(Tx), Long(N), ByRef(VT_I4, A.At(0)), ByRef(VT_I4, A.At(1))};
    View->Events().Fire(3, Args);
  }
}

// ------------------------------------------------------------------ OPCGroups

TAutoGroups::TAutoGroups(TAutoServer* Server)
    : FServer(Server), FEvents(static_cast<IOPCGroups*>(this), this, DIID_DIOPCGroupsEvent) {
  // Registers as the server's collection object, through which GroupDataChange sends data changes
  // for every group.
  FServer->GroupsView() = this;
}

// The sinks are let go first. The registration is cleared only if it still names this object,
// since a newer collection object may have taken its place.
TAutoGroups::~TAutoGroups() {
  FEvents.Clear();
  if (FServer->GroupsView() == this) FServer->GroupsView() = nullptr;
}

// Adds the event and class-information interfaces. IProvideClassInfo and IProvideClassInfo2 are
// both answered by the IProvideClassInfo2 base.
void* TAutoGroups::QueryOther(REFIID Iid) {
  if (IsEqualIID(Iid, IID_IConnectionPointContainer)) return static_cast<IConnectionPointContainer*>(this);
  if (IsEqualIID(Iid, IID_IProvideClassInfo) || IsEqualIID(Iid, IID_IProvideClassInfo2))
    return static_cast<IProvideClassInfo2*>(this);
  return nullptr;
}

// The caller receives a reference of its own: AddRef comes before the raw pointer is handed out.
HRESULT TAutoGroups::get_Parent(IOPCAutoServer** Parent) {
  if (!Parent) return E_POINTER;
  FServer->AddRef();
  *Parent = FServer.get();
  return S_OK;
}

// The default-group properties are read from and set on the component's OPCGroupDefault, not on
// any existing group.
HRESULT TAutoGroups::get_DefaultGroupIsActive(VARIANT_BOOL* Value) {
  if (!Value) return E_POINTER;
  *Value = FServer->Component().OPCGroupDefault()->IsActive() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}
HRESULT TAutoGroups::put_DefaultGroupIsActive(VARIANT_BOOL Value) {
  FServer->Component().OPCGroupDefault()->SetIsActive(Value != VARIANT_FALSE);
  return S_OK;
}
HRESULT TAutoGroups::get_DefaultGroupUpdateRate(LONG* Value) {
  if (!Value) return E_POINTER;
  *Value = FServer->Component().OPCGroupDefault()->UpdateRate();
  return S_OK;
}
HRESULT TAutoGroups::put_DefaultGroupUpdateRate(LONG Value) {
  // Negative rates are the server's to revise, as through the custom interface.
  FServer->Component().OPCGroupDefault()->SetUpdateRate(Value);
  return S_OK;
}
HRESULT TAutoGroups::get_DefaultGroupDeadband(float* Value) {
  if (!Value) return E_POINTER;
  *Value = FServer->Component().OPCGroupDefault()->DeadBand();
  return S_OK;
}
HRESULT TAutoGroups::put_DefaultGroupDeadband(float Value) {
  return Call([&] {
    // Written as a negation so that NaN fails too. For example, 50 passes, while -1, 101 and NaN
    // are refused.
    if (!(Value >= 0.0f && Value <= 100.0f)) Fail(E_INVALIDARG, L"A dead band is a percentage from 0 to 100");
    FServer->Component().OPCGroupDefault()->SetDeadBand(Value);
  });
}
HRESULT TAutoGroups::get_DefaultGroupLocaleID(LONG* Value) {
  if (!Value) return E_POINTER;
  *Value = FServer->Component().OPCGroupDefault()->LocaleId();
  return S_OK;
}
HRESULT TAutoGroups::put_DefaultGroupLocaleID(LONG Value) {
  FServer->Component().OPCGroupDefault()->SetLocaleId(Value);
  return S_OK;
}
HRESULT TAutoGroups::get_DefaultGroupTimeBias(LONG* Value) {
  if (!Value) return E_POINTER;
  *Value = FServer->Component().OPCGroupDefault()->TimeBias();
  return S_OK;
}
HRESULT TAutoGroups::put_DefaultGroupTimeBias(LONG Value) {
  FServer->Component().OPCGroupDefault()->SetTimeBias(Value);
  return S_OK;
}

HRESULT TAutoGroups::get_Count(LONG* Value) {
  if (!Value) return E_POINTER;
  *Value = static_cast<LONG>(FServer->Groups().size());
  return S_OK;
}

// Each group's object is made on demand by GroupView. The TVariant copy takes its own reference,
// so releasing V at the end of the loop leaves the object alive inside the enumerator.
HRESULT TAutoGroups::get__NewEnum(IUnknown** Enum) {
  if (!Enum) return E_POINTER;
  *Enum = nullptr;
  return Call([&] {
    std::vector<TVariant> Items;
    for (const auto& G : FServer->Groups()) {
      TComPtr<TAutoGroup> V = FServer->GroupView(G);
      VARIANT D;
      D.vt = VT_DISPATCH;
      D.pdispVal = static_cast<IOPCGroup*>(V.get());
      Items.emplace_back(D);  // copies: takes a reference of its own
    }
    *Enum = MakeVariantEnum(std::move(Items)).release();
  });
}

// A string looks a group up by name. Anything else is read as a 1-based index. With 3 groups, 3
// gives All[2], while 0 or 4 fail with E_INVALIDARG.
HRESULT TAutoGroups::Item(VARIANT Specifier, OPCGroup** Group) {
  if (!Group) return E_POINTER;
  *Group = nullptr;
  return Call([&] {
    // Deref looks through a by-reference argument to the value it points at.
    const VARIANT& S = Deref(Specifier);
    std::shared_ptr<TGroupState> G;
    if (S.vt == VT_BSTR) {
      G = FServer->FindGroup(S);
      if (!G) Fail(E_INVALIDARG, L"No group named " + Str(S.bstrVal));
    } else {
      const int32_t Index = ArgLong(S);
      auto& All = FServer->Groups();
      if (Index < 1 || Index > static_cast<int32_t>(All.size()))
        Fail(E_INVALIDARG, L"Index " + std::to_wstring(Index) + L" is outside 1.." + std::to_wstring(All.size()));
      G = All[static_cast<size_t>(Index - 1)];
    }
    PutObject(Group, FServer->GroupView(G));
  });
}

// Hold keeps this collection alive for the whole call, in case the client's handlers release it
// while AddGroup runs.
HRESULT TAutoGroups::Add(VARIANT Name, OPCGroup** Group) {
  if (!Group) return E_POINTER;
  *Group = nullptr;
  TComPtr<IUnknown> Hold(static_cast<IOPCGroups*>(this));
  return Call([&] {
    // A left-out name is passed to AddGroup as an empty string.
    const std::wstring N = IsMissing(Name) ? std::wstring() : Text(Name);
    PutObject(Group, FServer->GroupView(FServer->AddGroup(N)));
  });
}

// Unlike Item, FindGroup receives the whole specifier, and a miss fails with OPCInvalidHandle
// rather than E_INVALIDARG.
HRESULT TAutoGroups::GetOPCGroup(VARIANT Specifier, OPCGroup** Group) {
  if (!Group) return E_POINTER;
  *Group = nullptr;
  return Call([&] {
    auto G = FServer->FindGroup(Specifier);
    if (!G) Fail(OPCInvalidHandle, L"No such group");
    PutObject(Group, FServer->GroupView(G));
  });
}

HRESULT TAutoGroups::RemoveAll() {
  TComPtr<IUnknown> Hold(static_cast<IOPCGroups*>(this));
  return Call([&] {
    // A copy is taken, because RemoveGroup changes FServer->Groups() while the loop is still
    // running.
    std::vector<std::shared_ptr<TGroupState>> All = FServer->Groups();
    for (auto& G : All) FServer->RemoveGroup(G);
  });
}

HRESULT TAutoGroups::Remove(VARIANT Specifier) {
  TComPtr<IUnknown> Hold(static_cast<IOPCGroups*>(this));
  return Call([&] {
    auto G = FServer->FindGroup(Specifier);
    if (!G) Fail(OPCInvalidHandle, L"No such group");
    FServer->RemoveGroup(G);
  });
}

namespace {

// A named code for a public group the server does not list.
constexpr HRESULT OPCNotFound = static_cast<HRESULT>(0xC0040011);

// What is said of a public group the server lists: the groups made here are
// the client's own (private) ones.
[[noreturn]] void PublicGroupNotSupported(const std::wstring& Name) {
  // Fail does not return, which is what lets this function be [[noreturn]].
  Fail(E_NOTIMPL, L"The server's public group \"" + Name +
                      L"\" cannot be used here: this client works with groups of its own");
}

}  // namespace

// A name the server does not list fails with OPCNotFound. A listed name fails with E_NOTIMPL
// through PublicGroupNotSupported. Either way Group stays null.
HRESULT TAutoGroups::ConnectPublicGroup(BSTR Name, OPCGroup** Group) {
  if (!Group) return E_POINTER;
  *Group = nullptr;
  TComPtr<IUnknown> Hold(static_cast<IOPCGroups*>(this));
  return Call([&] {
    const std::wstring Wanted = Str(Name);
    const std::vector<std::wstring> Names = FServer->PublicGroupNames();
    if (std::find(Names.begin(), Names.end(), Wanted) == Names.end())
      Fail(OPCNotFound, L"The server has no public group named \"" + Wanted + L"\"");
    PublicGroupNotSupported(Wanted);
  });
}

// A numeric specifier is checked in order: first the connection, then that the argument reads as a
// number, and only then does it fail with OPCInvalidHandle. A string is handled as in
// ConnectPublicGroup.
HRESULT TAutoGroups::RemovePublicGroup(VARIANT Specifier) {
  TComPtr<IUnknown> Hold(static_cast<IOPCGroups*>(this));
  return Call([&] {
    const VARIANT& S = Deref(Specifier);
    if (S.vt != VT_BSTR) {
      // No public group is ever connected here, so no handle names one.
      FServer->CheckConnected();
      ArgLong(S);
      Fail(OPCInvalidHandle, L"No public group of this client has that server handle");
    }
    const std::wstring Wanted = Str(S.bstrVal);
    const std::vector<std::wstring> Names = FServer->PublicGroupNames();
    if (std::find(Names.begin(), Names.end(), Wanted) == Names.end())
      Fail(OPCNotFound, L"The server has no public group named \"" + Wanted + L"\"");
    PublicGroupNotSupported(Wanted);
  });
}

// The one connection point is the only entry the enumerator holds.
HRESULT TAutoGroups::EnumConnectionPoints(IEnumConnectionPoints** Enum) { return EnumOnePoint(&FEvents, Enum); }
// Only the source interface of this class is found. The AddRef goes to the collection itself,
// because the point shares its references.
HRESULT TAutoGroups::FindConnectionPoint(REFIID Iid, IConnectionPoint** Point) {
  if (!Point) return E_POINTER;
  *Point = nullptr;
  if (!IsEqualIID(Iid, FEvents.SourceIid())) return CONNECT_E_NOCONNECTION;
  FEvents.AddRef();
  *Point = &FEvents;
  return S_OK;
}
HRESULT TAutoGroups::GetClassInfo(ITypeInfo** Info) { return ClassInfoOf(CLSID_OPCGroups, Info); }
// DefaultSourceOf answers GetGUID for this class's one source interface.
HRESULT TAutoGroups::GetGUID(DWORD Kind, GUID* Guid) { return DefaultSourceOf(Kind, FEvents.SourceIid(), Guid); }

// ------------------------------------------------------------------ OPCGroup

TAutoGroup::TAutoGroup(TAutoServer* Server, std::shared_ptr<TGroupState> State)
    : FServer(Server), FState(std::move(State)), FEvents(static_cast<IOPCGroup*>(this), this, DIID_DIOPCGroupEvent) {
  // Registers as the object of this group's record. GroupDataChange and DeliverCompletion reach
  // the group's sinks through this.
  FState->View = this;
}

// Same order as the collection's destructor: sinks first, and the record is cleared only if it
// still names this object.
TAutoGroup::~TAutoGroup() {
  FEvents.Clear();
  if (FState->View == this) FState->View = nullptr;
}

void* TAutoGroup::QueryOther(REFIID Iid) {
  if (IsEqualIID(Iid, IID_IConnectionPointContainer)) return static_cast<IConnectionPointContainer*>(this);
  if (IsEqualIID(Iid, IID_IProvideClassInfo) || IsEqualIID(Iid, IID_IProvideClassInfo2))
    return static_cast<IProvideClassInfo2*>(this);
  return nullptr;
}

// Connected() runs first because it drops the groups of a server that went away. FState->Group is
// then checked, and the message tells apart a removed group from a lost connection.
TToviGroup& TAutoGroup::Live() const {
  const bool Connected = FServer->Connected();  // drops the groups of a server that went away
  if (!FState->Group) Fail(OPCInvalidHandle, Connected ? L"The group has been removed" : L"Not connected to server");
  return *FState->Group;
}

// The caller receives a reference of its own: AddRef comes before the raw pointer is handed out.
HRESULT TAutoGroup::get_Parent(IOPCAutoServer** Parent) {
  if (!Parent) return E_POINTER;
  FServer->AddRef();
  *Parent = FServer.get();
  return S_OK;
}

HRESULT TAutoGroup::get_Name(BSTR* Value) {
  if (!Value) return E_POINTER;
  *Value = nullptr;
  return Call([&] { *Value = NewBstr(Live().Name()); });
}
// Setting the current name is accepted before any other check, so renaming "A" to "A" succeeds
// even though "A" is in use. An empty name, or one another group already has, fails.
HRESULT TAutoGroup::put_Name(BSTR Value) {
  return Call([&] {
    TToviGroup& G = Live();
    const std::wstring N = Str(Value);
    if (N == G.Name()) return;
    if (N.empty()) Fail(E_INVALIDARG, L"A group needs a name");
    if (FServer->Component().OPCGroups()->IndexOfGroup(N) >= 0) Fail(static_cast<HRESULT>(0xC004000C));
    G.SetName(N);
  });
}
HRESULT TAutoGroup::get_IsPublic(VARIANT_BOOL* Value) {
  if (!Value) return E_POINTER;
  return Call([&] { *Value = Live().IsPublic() ? VARIANT_TRUE : VARIANT_FALSE; });
}
HRESULT TAutoGroup::get_IsActive(VARIANT_BOOL* Value) {
  if (!Value) return E_POINTER;
  return Call([&] { *Value = Live().IsActive() ? VARIANT_TRUE : VARIANT_FALSE; });
}
HRESULT TAutoGroup::put_IsActive(VARIANT_BOOL Value) {
  return Call([&] { Live().SetIsActive(Value != VARIANT_FALSE); });
}
// Subscribed lives in the record because GroupDataChange reads it there. Live is called only so
// that a removed group fails.
HRESULT TAutoGroup::get_IsSubscribed(VARIANT_BOOL* Value) {
  if (!Value) return E_POINTER;
  return Call([&] {
    Live();
    *Value = FState->Subscribed ? VARIANT_TRUE : VARIANT_FALSE;
  });
}
// The group is set first; if that throws, the record keeps its old flag.
HRESULT TAutoGroup::put_IsSubscribed(VARIANT_BOOL Value) {
  return Call([&] {
    Live().SetIsSubscribed(Value != VARIANT_FALSE);
    FState->Subscribed = Value != VARIANT_FALSE;
  });
}
// The client handle is kept only in the record. Live is called so that a removed group fails
// instead of answering.
HRESULT TAutoGroup::get_ClientHandle(LONG* Value) {
  if (!Value) return E_POINTER;
  return Call([&] {
    Live();
    *Value = FState->ClientHandle;
  });
}
// The new handle applies to events raised after it is set.
HRESULT TAutoGroup::put_ClientHandle(LONG Value) {
  return Call([&] {
    Live();
    FState->ClientHandle = Value;
  });
}
HRESULT TAutoGroup::get_ServerHandle(LONG* Value) {
  if (!Value) return E_POINTER;
  return Call([&] { *Value = Live().ServerHandle(); });
}
HRESULT TAutoGroup::get_LocaleID(LONG* Value) {
  if (!Value) return E_POINTER;
  return Call([&] { *Value = Live().LocaleId(); });
}
HRESULT TAutoGroup::put_LocaleID(LONG Value) {
  return Call([&] { Live().SetLocaleId(Value); });
}
HRESULT TAutoGroup::get_TimeBias(LONG* Value) {
  if (!Value) return E_POINTER;
  return Call([&] { *Value = Live().TimeBias(); });
}
HRESULT TAutoGroup::put_TimeBias(LONG Value) {
  return Call([&] { Live().SetTimeBias(Value); });
}
// The dead band is read from the live group, so a removed group fails.
HRESULT TAutoGroup::get_DeadBand(float* Value) {
  if (!Value) return E_POINTER;
  return Call([&] { *Value = Live().DeadBand(); });
}
// The range check comes before Live, so a bad value fails with E_INVALIDARG even on a removed
// group. NaN is refused here too.
HRESULT TAutoGroup::put_DeadBand(float Value) {
  return Call([&] {
    if (!(Value >= 0.0f && Value <= 100.0f)) Fail(E_INVALIDARG, L"A dead band is a percentage from 0 to 100");
    Live().SetDeadBand(Value);
  });
}
HRESULT TAutoGroup::get_UpdateRate(LONG* Value) {
  if (!Value) return E_POINTER;
  return Call([&] { *Value = Live().UpdateRate(); });
}
// The rate goes to the group unchanged, with no range check here.
HRESULT TAutoGroup::put_UpdateRate(LONG Value) {
  return Call([&] { Live().SetUpdateRate(Value); });
}

// The items object is reused while any client holds it. Otherwise a new one is made, and it
// registers itself in the record in its constructor.
HRESULT TAutoGroup::get_OPCItems(::OPCItems** Items) {
  if (!Items) return E_POINTER;
  *Items = nullptr;
  return Call([&] {
    Live();
    TComPtr<TAutoItems> V(FState->ItemsView);
    if (!V) V = MakeObject<TAutoItems>(this);
    PutObject(Items, V);
  });
}

// Answers with arrays NumItems long. A handle that is unknown, or whose item is gone after the
// read, gets OPCInvalidHandle at its position.
HRESULT TAutoGroup::SyncRead(short Source, LONG NumItems, SAFEARRAY** ServerHandles, SAFEARRAY** Values,
                             SAFEARRAY** Errors, VARIANT* Qualities, VARIANT* TimeStamps) {
  if (!Values || !Errors) return E_POINTER;
  *Values = *Errors = nullptr;
  TComPtr<IUnknown> Hold(static_cast<IOPCGroup*>(this));
  return Call([&] {
    // Source is checked before the handle array, so a bad Source is the error reported even when
    // the handles are bad too.
    const bool Cache = FromCache(Source);
    const std::vector<int32_t> Handles = ReadLongs(ServerHandles, NumItems, L"ServerHandles");
    TToviGroup& G = Live();
    // Found keeps one entry per position of the request, null for an unknown handle. List holds
    // each known item once.
    THandleList L(*FState, Handles);  // a handle asked for twice is read once
    const auto& Found = L.Found;
    // The server is called only when at least one handle is known.
    if (L.List.Count() > 0) G.SyncRead(&L.List, Cache);  // per-item results land in the items
    // The read may have run the client's handlers: take what is still there.
    TOutArray V(VT_VARIANT, NumItems), E(VT_I4, NumItems), Q(VT_I2, NumItems), T(VT_DATE, NumItems);
    // A left-out optional argument arrives as VT_ERROR with DISP_E_PARAMNOTFOUND. In that case the
    // stamps are not converted, and the array stays unset.
    const bool WantStamps = TimeStamps && !(TimeStamps->vt == VT_ERROR && TimeStamps->scode == DISP_E_PARAMNOTFOUND);
    VARIANT* Vs = V.Elements<VARIANT>(VT_VARIANT);
    LONG* Es = E.Elements<LONG>(VT_I4);
    SHORT* Qs = Q.Elements<SHORT>(VT_I2);
    DATE* Ts = T.Elements<DATE>(VT_DATE);
    TUtcDates ToUtc;
    for (LONG I = 0; I < NumItems; ++I) {
      const auto& S = Found[static_cast<size_t>(I)];
      // An item can be gone here if a handler of the client removed it during the read.
      if (!S || !S->Item) {
        Es[I] = OPCInvalidHandle;
        continue;
      }
      TToviItemData::TReading R = S->Item->Reading();
      Es[I] = R.Error;
      if (FAILED(R.Error)) continue;  // value, quality and time stamp are undefined then
      Vs[I] = R.Value.release();
      // The quality is narrowed to the 16 bits this interface hands out.
      Qs[I] = static_cast<SHORT>(R.Quality);
      if (WantStamps) Ts[I] = ToUtc(R.TimeStamp);
    }
    VARIANT Qv, Tv;
    // MoveTo wraps each array in a VARIANT for the optional out parameters, which PutOptional
    // fills only when given.
    Q.MoveTo(&Qv);
    T.MoveTo(&Tv);
    PutOptional(Qualities, Qv);
    PutOptional(TimeStamps, Tv);
    *Values = V.Release();
    *Errors = E.Release();
  });
}

// Writes every known item in one call and answers with one error per position, OPCInvalidHandle
// for unknown handles.
HRESULT TAutoGroup::SyncWrite(LONG NumItems, SAFEARRAY** ServerHandles, SAFEARRAY** Values, SAFEARRAY** Errors) {
  if (!Errors) return E_POINTER;
  *Errors = nullptr;
  TComPtr<IUnknown> Hold(static_cast<IOPCGroup*>(this));
  return Call([&] {
    const std::vector<int32_t> Handles = ReadLongs(ServerHandles, NumItems, L"ServerHandles");
    const std::vector<TVariant> NewValues = ReadArray(Values, NumItems, VT_VARIANT, L"Values");
    TToviGroup& G = Live();
    // One call to the server for all items; per-item results land in the items.
    THandleList L(*FState, Handles);
    // Errors left over from earlier calls are cleared, so that L.Errors reports only this write.
    L.Want(NewValues);
    L.ClearErrors();
    if (L.List.Count() > 0) G.SyncWrite(&L.List);
    // The write may have run the client's handlers: take what is still there.
    *Errors = L.Errors(NumItems);
  });
}

// Runs Made while Calling is raised, so that completions arriving meanwhile are held in Early. On
// success it registers the server's transaction against the client's TransactionID, evicting
// Calls' first entry at MaxCalls. It then delivers any early completions and returns the
// transaction as CancelID.
template <class F>
LONG TAutoGroup::StartCall(LONG TransactionID, F Made) {
  std::shared_ptr<TGroupState> State = FState;  // the client's handlers may remove the group meanwhile
  uint32_t Transaction = 0;
  ++State->Calling;
  try {
    // Made sets the transaction the server gave. It stays 0 if no call was started.
    Made(Transaction);
  } catch (...) {
    // Calling can be nested, since handlers may start calls of their own. Early is emptied only
    // when the outermost call ends.
    if (--State->Calling == 0) State->Early.clear();
    throw;
  }
  --State->Calling;
  // Nothing is registered for a call that gave no transaction, or for a group removed meanwhile.
  if (Transaction != 0 && State->Group) {
    if (State->Calls.size() >= TGroupState::MaxCalls) State->Calls.erase(State->Calls.begin());
    State->Calls[Transaction] = TransactionID;
    // A completion that came in while the call was being made.
    std::vector<TGroupState::TCompletion> Early;
    for (auto It = State->Early.begin(); It != State->Early.end();)
      if (It->Transaction == Transaction) {
        Early.push_back(std::move(*It));
        It = State->Early.erase(It);
      } else {
        ++It;
      }
    // Emptied before delivery, since delivery runs sinks that may start new calls.
    if (State->Calling == 0) State->Early.clear();
    // Delivered only after the map entry exists, so DeliverCompletion finds it and erases it
    // again.
    for (auto& C : Early) FServer->DeliverCompletion(State, C);
  }
  return static_cast<LONG>(Transaction);
}

HRESULT TAutoGroup::AsyncRead(LONG NumItems, SAFEARRAY** ServerHandles, SAFEARRAY** Errors, LONG TransactionID,
                              LONG* CancelID) {
  if (!Errors || !CancelID) return E_POINTER;
  *Errors = nullptr;
  *CancelID = 0;
  TComPtr<IUnknown> Hold(static_cast<IOPCGroup*>(this));
  return Call([&] {
    const std::vector<int32_t> Handles = ReadLongs(ServerHandles, NumItems, L"ServerHandles");
    TToviGroup& G = Live();
    THandleList L(*FState, Handles);
    L.ClearErrors();
    LONG Cancel = 0;
    // With no known handle, no call is made and CancelID stays 0.
    if (L.List.Count() > 0)
      Cancel = StartCall(TransactionID, [&](uint32_t& Tx) { G.AsyncReadCall(&L.List, Tx); });
    *Errors = L.Errors(NumItems);
    *CancelID = Cancel;
  });
}

HRESULT TAutoGroup::AsyncWrite(LONG NumItems, SAFEARRAY** ServerHandles, SAFEARRAY** Values, SAFEARRAY** Errors,
                               LONG TransactionID, LONG* CancelID) {
  if (!Errors || !CancelID) return E_POINTER;
  *Errors = nullptr;
  *CancelID = 0;
  TComPtr<IUnknown> Hold(static_cast<IOPCGroup*>(this));
  return Call([&] {
    const std::vector<int32_t> Handles = ReadLongs(ServerHandles, NumItems, L"ServerHandles");
    const std::vector<TVariant> NewValues = ReadArray(Values, NumItems, VT_VARIANT, L"Values");
    TToviGroup& G = Live();
    THandleList L(*FState, Handles);
    L.Want(NewValues);
    L.ClearErrors();
    LONG Cancel = 0;
    // With no known handle, no call is made and CancelID stays 0; the errors still cover every
    // position.
    if (L.List.Count() > 0)
      Cancel = StartCall(TransactionID, [&](uint32_t& Tx) { G.AsyncWriteCall(&L.List, Tx); });
    *Errors = L.Errors(NumItems);
    *CancelID = Cancel;
  });
}

HRESULT TAutoGroup::AsyncRefresh(short Source, LONG TransactionID, LONG* CancelID) {
  if (!CancelID) return E_POINTER;
  *CancelID = 0;
  TComPtr<IUnknown> Hold(static_cast<IOPCGroup*>(this));
  return Call([&] {
    const bool Cache = FromCache(Source);
    TToviGroup& G = Live();
    *CancelID = StartCall(TransactionID, [&](uint32_t& Tx) { G.RefreshCall(Cache ? 2147483647 : 0, Tx); });
  });
}

HRESULT TAutoGroup::AsyncCancel(LONG CancelID) {
  TComPtr<IUnknown> Hold(static_cast<IOPCGroup*>(this));
  return Call([&] {
    TToviGroup& G = Live();
    // The CancelID is the server's transaction, as returned by StartCall.
    const uint32_t Transaction = static_cast<uint32_t>(CancelID);
    // As a DA 2.0 server answers Cancel2 for a call that has completed or never was.
    if (FState->Calls.count(Transaction) == 0 || !G.CancelCall(Transaction))
      Fail(E_FAIL, L"No asynchronous call is open under CancelID " + std::to_wstring(CancelID) +
                       L": it has completed or was never made");
  });
}

// The one connection point is the only entry the enumerator holds.
HRESULT TAutoGroup::EnumConnectionPoints(IEnumConnectionPoints** Enum) { return EnumOnePoint(&FEvents, Enum); }
// Only the source interface of this class is found. The AddRef goes to the group itself, because
// the point shares its references.
HRESULT TAutoGroup::FindConnectionPoint(REFIID Iid, IConnectionPoint** Point) {
  if (!Point) return E_POINTER;
  *Point = nullptr;
  if (!IsEqualIID(Iid, FEvents.SourceIid())) return CONNECT_E_NOCONNECTION;
  FEvents.AddRef();
  *Point = &FEvents;
  return S_OK;
}
HRESULT TAutoGroup::GetClassInfo(ITypeInfo** Info) { return ClassInfoOf(CLSID_OPCGroup, Info); }
// DefaultSourceOf answers GetGUID for this class's one source interface.
HRESULT TAutoGroup::GetGUID(DWORD Kind, GUID* Guid) { return DefaultSourceOf(Kind, FEvents.SourceIid(), Guid); }

}  // namespace tovi::autom

// OPCGroups and OPCGroup over the server component's groups, and the data
// change events of both.
#include <algorithm>
#include <unordered_set>

#include "ToviAutoObjects.h"
#include "ToviError.h"

namespace tovi::autom {

namespace {

constexpr HRESULT OPCInvalidHandle = static_cast<HRESULT>(0xC0040001);

std::wstring Text(const VARIANT& V) { return ArgString(V); }

// Source of a read: 1 cache, 2 device.
bool FromCache(short Source) {
  if (Source != 1 && Source != 2) Fail(E_INVALIDARG, L"Source must be 1 (OPCCache) or 2 (OPCDevice)");
  return Source == 1;
}

}  // namespace

// ------------------------------------------------------------------ events

void TAutoServer::GroupDataChange(const std::shared_ptr<TGroupState>& Group, TToviItemList* List) {
  if (!Group->Group || !Group->Subscribed || !List) return;
  TAutoGroup* View = Group->View;
  TAutoGroups* Groups = FGroupsView;
  const bool ToGroup = View && View->Events().HasSinks();
  const bool ToAll = Groups && Groups->Events().HasSinks();
  if (!ToGroup && !ToAll) return;
  // Only items of this group that the client added (the record knows them).
  std::vector<std::pair<int32_t, TToviItemData::TReading>> Entries;
  for (int I = 0; I < List->Count(); ++I) {
    TToviItem* Item = List->Items(I);
    if (auto S = Group->ByItem(Item)) Entries.push_back({S->ClientHandle, Item->Reading()});
  }
  if (Entries.empty()) return;
  const LONG N = static_cast<LONG>(Entries.size());
  TOutArray Handles(VT_I4, N), Values(VT_VARIANT, N), Qualities(VT_I4, N), Stamps(VT_DATE, N);
  for (LONG I = 0; I < N; ++I) {
    Handles.PutLong(I + 1, Entries[I].first);
    Values.Put(I + 1, *Entries[I].second.Value.get());
    Qualities.PutLong(I + 1, Entries[I].second.Quality);
    Stamps.PutDate(I + 1, LocalToUtc(Entries[I].second.TimeStamp));
  }
  TSafeArray H(Handles.Release()), V(Values.Release()), Q(Qualities.Release()), T(Stamps.Release());
  SAFEARRAY* HP = H.get();
  SAFEARRAY* VP = V.get();
  SAFEARRAY* QP = Q.get();
  SAFEARRAY* TP = T.get();
  auto ByRef = [](VARTYPE Vt, SAFEARRAY** P) {
    VARIANT A;
    A.vt = VT_BYREF | VT_ARRAY | Vt;
    A.pparray = P;
    return A;
  };
  auto Long = [](LONG L) {
    VARIANT A;
    A.vt = VT_I4;
    A.lVal = L;
    return A;
  };
  // Both views stay alive while their sinks run, whatever the sinks do.
  TComPtr<TAutoGroup> HoldGroup(View);
  TComPtr<TAutoGroups> HoldGroups(Groups);
  const int32_t GroupHandle = Group->ClientHandle;
  if (ToGroup) {
    std::vector<VARIANT> Args{Long(0), Long(N), ByRef(VT_I4, &HP), ByRef(VT_VARIANT, &VP), ByRef(VT_I4, &QP),
                              ByRef(VT_DATE, &TP)};
    HoldGroup->Events().Fire(1, Args);
  }
  if (ToAll) {
    std::vector<VARIANT> Args{Long(0),           Long(GroupHandle),     Long(N),           ByRef(VT_I4, &HP),
                              ByRef(VT_VARIANT, &VP), ByRef(VT_I4, &QP), ByRef(VT_DATE, &TP)};
    HoldGroups->Events().Fire(1, Args);
  }
  // A sink may have swapped an array for its own: free whatever is there now.
  if (HP != H.get()) SafeArrayDestroy(HP);
  if (VP != V.get()) SafeArrayDestroy(VP);
  if (QP != Q.get()) SafeArrayDestroy(QP);
  if (TP != T.get()) SafeArrayDestroy(TP);
}

// ------------------------------------------------------------------ OPCGroups

TAutoGroups::TAutoGroups(TAutoServer* Server)
    : FServer(Server), FEvents(static_cast<IOPCGroups*>(this), this, DIID_DIOPCGroupsEvent) {
  FServer->GroupsView() = this;
}

TAutoGroups::~TAutoGroups() {
  FEvents.Clear();
  if (FServer->GroupsView() == this) FServer->GroupsView() = nullptr;
}

void* TAutoGroups::QueryOther(REFIID Iid) {
  if (IsEqualIID(Iid, IID_IConnectionPointContainer)) return static_cast<IConnectionPointContainer*>(this);
  if (IsEqualIID(Iid, IID_IProvideClassInfo) || IsEqualIID(Iid, IID_IProvideClassInfo2))
    return static_cast<IProvideClassInfo2*>(this);
  return nullptr;
}

HRESULT TAutoGroups::get_Parent(IOPCAutoServer** Parent) {
  if (!Parent) return E_POINTER;
  FServer->AddRef();
  *Parent = FServer.get();
  return S_OK;
}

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

HRESULT TAutoGroups::Item(VARIANT Specifier, OPCGroup** Group) {
  if (!Group) return E_POINTER;
  *Group = nullptr;
  return Call([&] {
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

HRESULT TAutoGroups::Add(VARIANT Name, OPCGroup** Group) {
  if (!Group) return E_POINTER;
  *Group = nullptr;
  TComPtr<IUnknown> Hold(static_cast<IOPCGroups*>(this));
  return Call([&] {
    const std::wstring N = IsMissing(Name) ? std::wstring() : Text(Name);
    PutObject(Group, FServer->GroupView(FServer->AddGroup(N)));
  });
}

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

HRESULT TAutoGroups::ConnectPublicGroup(BSTR Name, OPCGroup** Group) {
  if (!Group) return E_POINTER;
  *Group = nullptr;
  return Call([&] { Fail(E_NOTIMPL, L"Public groups are not supported"); });
}

HRESULT TAutoGroups::RemovePublicGroup(VARIANT) {
  return Call([&] { Fail(E_NOTIMPL, L"Public groups are not supported"); });
}

HRESULT TAutoGroups::EnumConnectionPoints(IEnumConnectionPoints** Enum) { return EnumOnePoint(&FEvents, Enum); }
HRESULT TAutoGroups::FindConnectionPoint(REFIID Iid, IConnectionPoint** Point) {
  if (!Point) return E_POINTER;
  *Point = nullptr;
  if (!IsEqualIID(Iid, FEvents.SourceIid())) return CONNECT_E_NOCONNECTION;
  FEvents.AddRef();
  *Point = &FEvents;
  return S_OK;
}
HRESULT TAutoGroups::GetClassInfo(ITypeInfo** Info) { return ClassInfoOf(CLSID_OPCGroups, Info); }
HRESULT TAutoGroups::GetGUID(DWORD Kind, GUID* Guid) { return DefaultSourceOf(Kind, FEvents.SourceIid(), Guid); }

// ------------------------------------------------------------------ OPCGroup

TAutoGroup::TAutoGroup(TAutoServer* Server, std::shared_ptr<TGroupState> State)
    : FServer(Server), FState(std::move(State)), FEvents(static_cast<IOPCGroup*>(this), this, DIID_DIOPCGroupEvent) {
  FState->View = this;
}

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

TToviGroup& TAutoGroup::Live() const {
  const bool Connected = FServer->Connected();  // drops the groups of a server that went away
  if (!FState->Group) Fail(OPCInvalidHandle, Connected ? L"The group has been removed" : L"Not connected to server");
  return *FState->Group;
}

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
HRESULT TAutoGroup::get_IsSubscribed(VARIANT_BOOL* Value) {
  if (!Value) return E_POINTER;
  return Call([&] {
    Live();
    *Value = FState->Subscribed ? VARIANT_TRUE : VARIANT_FALSE;
  });
}
HRESULT TAutoGroup::put_IsSubscribed(VARIANT_BOOL Value) {
  return Call([&] {
    Live().SetIsSubscribed(Value != VARIANT_FALSE);
    FState->Subscribed = Value != VARIANT_FALSE;
  });
}
HRESULT TAutoGroup::get_ClientHandle(LONG* Value) {
  if (!Value) return E_POINTER;
  return Call([&] {
    Live();
    *Value = FState->ClientHandle;
  });
}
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
HRESULT TAutoGroup::get_DeadBand(float* Value) {
  if (!Value) return E_POINTER;
  return Call([&] { *Value = Live().DeadBand(); });
}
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
HRESULT TAutoGroup::put_UpdateRate(LONG Value) {
  return Call([&] { Live().SetUpdateRate(Value); });
}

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

HRESULT TAutoGroup::SyncRead(short Source, LONG NumItems, SAFEARRAY** ServerHandles, SAFEARRAY** Values,
                             SAFEARRAY** Errors, VARIANT* Qualities, VARIANT* TimeStamps) {
  if (!Values || !Errors) return E_POINTER;
  *Values = *Errors = nullptr;
  TComPtr<IUnknown> Hold(static_cast<IOPCGroup*>(this));
  return Call([&] {
    const bool Cache = FromCache(Source);
    const std::vector<int32_t> Handles = ReadLongs(ServerHandles, NumItems, L"ServerHandles");
    TToviGroup& G = Live();
    std::vector<std::shared_ptr<TItemState>> Found;
    TToviItemList List;
    std::unordered_set<const TToviItem*> Listed;  // a handle asked for twice is read once
    for (int32_t H : Handles) {
      auto S = FState->ByServerHandle(H);
      Found.push_back(S);
      if (S && Listed.insert(S->Item).second) List.Add(static_cast<TToviItemData*>(S->Item));
    }
    if (List.Count() > 0) G.SyncRead(&List, Cache);  // per-item results land in the items
    // The read may have run the client's handlers: take what is still there.
    TOutArray V(VT_VARIANT, NumItems), E(VT_I4, NumItems), Q(VT_I2, NumItems), T(VT_DATE, NumItems);
    const bool WantStamps = TimeStamps && !(TimeStamps->vt == VT_ERROR && TimeStamps->scode == DISP_E_PARAMNOTFOUND);
    for (LONG I = 0; I < NumItems; ++I) {
      const auto& S = Found[static_cast<size_t>(I)];
      if (!S || !S->Item) {
        E.PutLong(I + 1, OPCInvalidHandle);
        continue;
      }
      const TToviItemData::TReading R = S->Item->Reading();
      E.PutLong(I + 1, R.Error);
      if (FAILED(R.Error)) continue;  // value, quality and time stamp are undefined then
      V.Put(I + 1, *R.Value.get());
      Q.PutShort(I + 1, static_cast<int16_t>(R.Quality));
      if (WantStamps) T.PutDate(I + 1, LocalToUtc(R.TimeStamp));
    }
    VARIANT Qv, Tv;
    Q.MoveTo(&Qv);
    T.MoveTo(&Tv);
    PutOptional(Qualities, Qv);
    PutOptional(TimeStamps, Tv);
    *Values = V.Release();
    *Errors = E.Release();
  });
}

HRESULT TAutoGroup::SyncWrite(LONG NumItems, SAFEARRAY** ServerHandles, SAFEARRAY** Values, SAFEARRAY** Errors) {
  if (!Errors) return E_POINTER;
  *Errors = nullptr;
  TComPtr<IUnknown> Hold(static_cast<IOPCGroup*>(this));
  return Call([&] {
    const std::vector<int32_t> Handles = ReadLongs(ServerHandles, NumItems, L"ServerHandles");
    const std::vector<TVariant> NewValues = ReadArray(Values, NumItems, VT_VARIANT, L"Values");
    Live();
    TOutArray E(VT_I4, NumItems);
    for (LONG I = 0; I < NumItems; ++I) {
      auto S = FState->ByServerHandle(Handles[static_cast<size_t>(I)]);
      if (!S || !S->Item) {
        E.PutLong(I + 1, OPCInvalidHandle);
        continue;
      }
      HRESULT R = S_OK;
      try {
        S->Item->WriteSync(NewValues[static_cast<size_t>(I)]);
      } catch (const Exception&) {
        R = E_FAIL;
      }
      // A write may run the client's handlers, which may remove the item.
      if (S->Item && FAILED(S->Item->LastError())) R = S->Item->LastError();
      E.PutLong(I + 1, R);
    }
    *Errors = E.Release();
  });
}

HRESULT TAutoGroup::AsyncRead(LONG, SAFEARRAY**, SAFEARRAY** Errors, LONG, LONG* CancelID) {
  if (Errors) *Errors = nullptr;
  if (CancelID) *CancelID = 0;
  return Call([&] { Fail(E_NOTIMPL, L"AsyncRead is not available yet"); });
}
HRESULT TAutoGroup::AsyncWrite(LONG, SAFEARRAY**, SAFEARRAY**, SAFEARRAY** Errors, LONG, LONG* CancelID) {
  if (Errors) *Errors = nullptr;
  if (CancelID) *CancelID = 0;
  return Call([&] { Fail(E_NOTIMPL, L"AsyncWrite is not available yet"); });
}
HRESULT TAutoGroup::AsyncRefresh(short, LONG, LONG* CancelID) {
  if (CancelID) *CancelID = 0;
  return Call([&] { Fail(E_NOTIMPL, L"AsyncRefresh is not available yet"); });
}
HRESULT TAutoGroup::AsyncCancel(LONG) {
  return Call([&] { Fail(E_NOTIMPL, L"AsyncCancel is not available yet"); });
}

HRESULT TAutoGroup::EnumConnectionPoints(IEnumConnectionPoints** Enum) { return EnumOnePoint(&FEvents, Enum); }
HRESULT TAutoGroup::FindConnectionPoint(REFIID Iid, IConnectionPoint** Point) {
  if (!Point) return E_POINTER;
  *Point = nullptr;
  if (!IsEqualIID(Iid, FEvents.SourceIid())) return CONNECT_E_NOCONNECTION;
  FEvents.AddRef();
  *Point = &FEvents;
  return S_OK;
}
HRESULT TAutoGroup::GetClassInfo(ITypeInfo** Info) { return ClassInfoOf(CLSID_OPCGroup, Info); }
HRESULT TAutoGroup::GetGUID(DWORD Kind, GUID* Guid) { return DefaultSourceOf(Kind, FEvents.SourceIid(), Guid); }

}  // namespace tovi::autom

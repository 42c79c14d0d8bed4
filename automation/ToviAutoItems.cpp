// OPCItems and OPCItem over a group's items.
#include <algorithm>

#include "ToviAutoObjects.h"
#include "ToviError.h"

namespace tovi::autom {

namespace {

// An optional array argument (RequestedDataTypes, AccessPaths) as NumItems
// values of Type; empty when it was left out.
std::vector<TVariant> OptionalArray(const VARIANT& Arg, LONG NumItems, VARTYPE Type, const wchar_t* Name) {
  // An empty result tells callers to use the collection's defaults for every item.
  if (IsMissing(Arg)) return {};
  const VARIANT& V = Deref(Arg);
  if (!(V.vt & VT_ARRAY)) Fail(DISP_E_TYPEMISMATCH, std::wstring(Name) + L" must be an array");
  // A by-reference argument with no array behind it gives ReadArray a null array to judge.
  SAFEARRAY* A = (V.vt & VT_BYREF) ? (V.pparray ? *V.pparray : nullptr) : V.parray;
  return ReadArray(&A, NumItems, Type, Name);
}

// Items made for one call, taken out of the collection again unless kept: a
// call that fails half-way leaves the group as it was.
class TMadeItems {
public:
  // Tracks the items made for one call, in call order, so that Made[I] is the item for request
  // position I.
  explicit TMadeItems(TToviItems* Items) : FItems(Items) {}
  TMadeItems(const TMadeItems&) = delete;
  TMadeItems& operator=(const TMadeItems&) = delete;
  // Deletes every item not kept or forgotten. Errors are swallowed because this runs in a
  // destructor, possibly while another exception is unwinding.
  ~TMadeItems() {
    for (TToviItem* It : FMade) {
      try {
        if (It) Discard(It);
      } catch (...) {
        // Leaving the server side to the group's next removal: nothing to report from here.
      }
    }
  }
  // The slot is pushed first, so that the vector can no longer fail to grow once AddItem has made
  // an item that would otherwise go untracked.
  TToviItem* Make(const std::wstring& ItemId) {
    FMade.push_back(nullptr);
    FMade.back() = FItems->AddItem(ItemId, true);
    return FMade.back();
  }
  TToviItem* operator[](size_t I) const { return FMade[I]; }
  // A kept item's slot becomes null, so the destructor leaves it in the collection.
  void Keep(size_t I) { FMade[I] = nullptr; }
  // The group went while the call waited: its items went with it.
  void Forget() { FMade.assign(FMade.size(), nullptr); }
  // An index below 0 means the item is no longer in the collection, so there is nothing to delete.
  void Discard(TToviItem* It) {
    const int Index = It->Index();
    if (Index >= 0) FItems->Delete(Index);
  }

private:
  TToviItems* FItems;
  std::vector<TToviItem*> FMade;
};

}  // namespace

// ------------------------------------------------------------------ OPCItems

TAutoItems::TAutoItems(TAutoGroup* Group) : FGroup(Group) { FGroup->State()->ItemsView = this; }

// Unregisters only if the record still names this object.
TAutoItems::~TAutoItems() {
  if (FGroup->State()->ItemsView == this) FGroup->State()->ItemsView = nullptr;
}

// Reuses the item's existing object. A new one registers itself in the item's record in its
// constructor.
TComPtr<TAutoItem> TAutoItems::ItemView(const std::shared_ptr<TItemState>& Item) {
  if (Item->View) return TComPtr<TAutoItem>(Item->View);
  return MakeObject<TAutoItem>(FGroup.get(), Item);
}

// The parent is the group object this collection was made for.
HRESULT TAutoItems::get_Parent(OPCGroup** Parent) {
  if (!Parent) return E_POINTER;
  PutObject(Parent, FGroup);
  return S_OK;
}

HRESULT TAutoItems::get_DefaultRequestedDataType(short* Value) {
  if (!Value) return E_POINTER;
  *Value = FGroup->State()->DefaultRequestedDataType;
  return S_OK;
}
// RequestableType throws on a type that cannot be requested, so the default changes only for an
// accepted value.
HRESULT TAutoItems::put_DefaultRequestedDataType(short Value) {
  return Call([&] { FGroup->State()->DefaultRequestedDataType = static_cast<int16_t>(RequestableType(Value)); });
}
HRESULT TAutoItems::get_DefaultAccessPath(BSTR* Value) {
  if (!Value) return E_POINTER;
  *Value = nullptr;
  return Call([&] { *Value = NewBstr(FGroup->State()->DefaultAccessPath); });
}
HRESULT TAutoItems::put_DefaultAccessPath(BSTR Value) {
  return Call([&] { FGroup->State()->DefaultAccessPath = Str(Value); });
}
HRESULT TAutoItems::get_DefaultIsActive(VARIANT_BOOL* Value) {
  if (!Value) return E_POINTER;
  *Value = FGroup->State()->DefaultIsActive ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}
// Applies only to items added after this point.
HRESULT TAutoItems::put_DefaultIsActive(VARIANT_BOOL Value) {
  FGroup->State()->DefaultIsActive = Value != VARIANT_FALSE;
  return S_OK;
}

// Counts the record's items, the ones the client added, not the library's collection.
HRESULT TAutoItems::get_Count(LONG* Value) {
  if (!Value) return E_POINTER;
  return Call([&] {
    FGroup->Live();
    *Value = static_cast<LONG>(FGroup->State()->Items.size());
  });
}

HRESULT TAutoItems::get__NewEnum(IUnknown** Enum) {
  if (!Enum) return E_POINTER;
  *Enum = nullptr;
  return Call([&] {
    FGroup->Live();
    std::vector<TVariant> Items;
    for (const auto& I : FGroup->State()->Items) {
      TComPtr<TAutoItem> V = ItemView(I);
      VARIANT D;
      D.vt = VT_DISPATCH;
      D.pdispVal = static_cast<::OPCItem*>(V.get());
      Items.emplace_back(D);
    }
    *Enum = MakeVariantEnum(std::move(Items)).release();
  });
}

// A string is matched against item IDs, and the loop keeps the last match, so of two items with
// the same ID the later one is returned. Anything else is a 1-based index.
HRESULT TAutoItems::Item(VARIANT Specifier, ::OPCItem** Item) {
  if (!Item) return E_POINTER;
  *Item = nullptr;
  return Call([&] {
    FGroup->Live();
    auto& All = FGroup->State()->Items;
    const VARIANT& S = Deref(Specifier);
    std::shared_ptr<TItemState> Found;
    if (S.vt == VT_BSTR) {
      // By item ID as well: what a script that knows its tags writes.
      const std::wstring Id = Str(S.bstrVal);
      for (const auto& I : All)
        if (I->Item && I->Item->ItemID() == Id) Found = I;
      if (!Found) Fail(E_INVALIDARG, L"No item " + Id + L" in this group");
    } else {
      const int32_t Index = ArgLong(S);
      if (Index < 1 || Index > static_cast<int32_t>(All.size()))
        Fail(E_INVALIDARG, L"Index " + std::to_wstring(Index) + L" is outside 1.." + std::to_wstring(All.size()));
      Found = All[static_cast<size_t>(Index - 1)];
    }
    PutObject(Item, ItemView(Found));
  });
}

// Finds the item through the record by its server handle. An unknown handle fails with
// OPCInvalidHandle.
HRESULT TAutoItems::GetOPCItem(LONG ServerHandle, ::OPCItem** Item) {
  if (!Item) return E_POINTER;
  *Item = nullptr;
  return Call([&] {
    FGroup->Live();
    auto S = FGroup->State()->ByServerHandle(ServerHandle);
    if (!S) Fail(OPCInvalidHandle);
    PutObject(Item, ItemView(S));
  });
}

// Goes through AddItems with one-element arrays and both optional arguments left out, so the
// collection's defaults apply. The one per-item error becomes this call's failure.
HRESULT TAutoItems::AddItem(BSTR ItemID, LONG ClientHandle, ::OPCItem** Item) {
  if (!Item) return E_POINTER;
  *Item = nullptr;
  TComPtr<IUnknown> Hold(static_cast<::OPCItems*>(this));
  return Call([&] {
    TOutArray Ids(VT_BSTR, 1), Handles(VT_I4, 1);
    Ids.PutString(1, Str(ItemID));
    Handles.PutLong(1, ClientHandle);
    TSafeArray I(Ids.Release()), H(Handles.Release()), S, E;
    SAFEARRAY* IP = I.get();
    SAFEARRAY* HP = H.get();
    // The form an omitted optional argument takes, so AddItems treats both as left out.
    VARIANT Missing;
    Missing.vt = VT_ERROR;
    Missing.scode = DISP_E_PARAMNOTFOUND;
    HRESULT Hr = AddItems(1, &IP, &HP, S.put(), E.put(), Missing, Missing);
    if (FAILED(Hr)) throw EAutoError(Hr, L"Cannot add item " + Str(ItemID));
    LONG At = 1, Error = 0, Handle = 0;
    SafeArrayGetElement(E.get(), &At, &Error);
    if (FAILED(Error)) Fail(Error, ErrorCodeToMessage(Error));
    SafeArrayGetElement(S.get(), &At, &Handle);
    // The new item is found again by the server handle that AddItems returned.
    auto State = FGroup->State()->ByServerHandle(Handle);
    if (!State) Fail(OPCInvalidHandle);
    PutObject(Item, ItemView(State));
  });
}

// Reads and checks every argument before any item is made. It then makes all items with their
// settings, adds them in one server call, and records those that succeeded. Made deletes the rest
// when the lambda ends, including on failure.
HRESULT TAutoItems::AddItems(LONG NumItems, SAFEARRAY** ItemIDs, SAFEARRAY** ClientHandles, SAFEARRAY** ServerHandles,
                             SAFEARRAY** Errors, VARIANT RequestedDataTypes, VARIANT AccessPaths) {
  if (!ServerHandles || !Errors) return E_POINTER;
  *ServerHandles = *Errors = nullptr;
  TComPtr<IUnknown> Hold(static_cast<::OPCItems*>(this));
  return Call([&] {
    const std::vector<std::wstring> Ids = ReadStrings(ItemIDs, NumItems, L"ItemIDs");
    const std::vector<int32_t> Clients = ReadLongs(ClientHandles, NumItems, L"ClientHandles");
    const std::vector<TVariant> Types = OptionalArray(RequestedDataTypes, NumItems, VT_I2, L"RequestedDataTypes");
    const std::vector<TVariant> Paths = OptionalArray(AccessPaths, NumItems, VT_BSTR, L"AccessPaths");
    // Every requested type is checked first, so a bad entry fails the call with nothing made.
    for (const TVariant& T : Types) RequestableType(T.get()->iVal);  // before anything is made
    TToviGroup& G = FGroup->Live();
    auto State = FGroup->State();
    TToviItems* Items = G.OPCItems();
    TToviItemList List;
    TMadeItems Made(Items);
    for (LONG I = 0; I < NumItems; ++I) {
      TToviItem* It = Made.Make(Ids[static_cast<size_t>(I)]);
      It->SetIsActive(State->DefaultIsActive);
      It->SetRequestDatatype(static_cast<ToviADatatype>(
          Types.empty() ? State->DefaultRequestedDataType : Types[static_cast<size_t>(I)].get()->iVal));
      It->SetAccessPath(Paths.empty() ? State->DefaultAccessPath : ArgString(*Paths[static_cast<size_t>(I)].get()));
      List.Add(static_cast<TToviItemData*>(It));
    }
    // A single server call; each item's result is left in the item's LastError.
    Items->OPCAddItems(List, true);
    // The call waited for the server: a handler of the client may have
    // removed the group, or disconnected, meanwhile.
    if (State->Group != &G) {
      // The group's removal took these items with it, so Made must not delete them again.
      Made.Forget();
      Fail(OPCInvalidHandle, L"The group was removed while its items were being added");
    }
    TOutArray S(VT_I4, NumItems), E(VT_I4, NumItems);
    for (LONG I = 0; I < NumItems; ++I) {
      TToviItem* It = Made[static_cast<size_t>(I)];
      HRESULT Error = It->LastError();
      // A success without a server handle is still reported as a failure at that position.
      if (SUCCEEDED(Error) && It->ServerHandle() == -1) Error = E_FAIL;
      E.PutLong(I + 1, Error);
      if (FAILED(Error)) continue;  // not added: the library keeps nothing of it either
      auto Item = std::make_shared<TItemState>();
      Item->Item = It;
      Item->ClientHandle = Clients[static_cast<size_t>(I)];
      // Recorded before Keep: if recording throws, the item is still Made's and gets deleted.
      State->AddItem(Item);
      Made.Keep(static_cast<size_t>(I));
      S.PutLong(I + 1, It->ServerHandle());
    }
    *ServerHandles = S.Release();
    *Errors = E.Release();
  });
}

// Removes the known items from the server in one call, then from the record and the collection.
// Unknown handles get OPCInvalidHandle at their position.
HRESULT TAutoItems::Remove(LONG NumItems, SAFEARRAY** ServerHandles, SAFEARRAY** Errors) {
  if (!Errors) return E_POINTER;
  *Errors = nullptr;
  TComPtr<IUnknown> Hold(static_cast<::OPCItems*>(this));
  return Call([&] {
    const std::vector<int32_t> Handles = ReadLongs(ServerHandles, NumItems, L"ServerHandles");
    TToviGroup& G = FGroup->Live();
    auto State = FGroup->State();
    TOutArray E(VT_I4, NumItems);
    {
      // L lives in this block only, so it is gone before the error array is handed out.
      THandleList L(*State, Handles);
      L.ClearErrors();
      // Off the server in one call (each item's result lands in the item); the
      // library forgets their server handles whatever the server answered.
      if (L.List.Count() > 0) G.OPCItems()->OPCRemoveItems(L.List);
      for (LONG I = 0; I < NumItems; ++I) {
        TItemState* S = L.Found[static_cast<size_t>(I)];
        // A handle given twice: gone with its first mention.
        if (!S || !S->Item) {
          E.PutLong(I + 1, OPCInvalidHandle);
          continue;
        }
        TToviItem* It = S->Item;
        E.PutLong(I + 1, It->LastError());
        // Taken out of the record before Delete, so the record never points at a freed item. A
        // later mention of the same handle then finds S->Item empty.
        State->RemoveItem(State->ByItem(It));
        const int Index = It->Index();
        if (Index >= 0) G.OPCItems()->Delete(Index);  // off the server already: freed here
      }
    }
    *Errors = E.Release();
  });
}

// Makes each item as a probe, has the server validate them all in one call, and reports each
// probe's LastError. None is kept, so Made deletes them all at the end.
HRESULT TAutoItems::Validate(LONG NumItems, SAFEARRAY** ItemIDs, SAFEARRAY** Errors, VARIANT RequestedDataTypes,
                             VARIANT AccessPaths) {
  if (!Errors) return E_POINTER;
  *Errors = nullptr;
  TComPtr<IUnknown> Hold(static_cast<::OPCItems*>(this));
  return Call([&] {
    const std::vector<std::wstring> Ids = ReadStrings(ItemIDs, NumItems, L"ItemIDs");
    const std::vector<TVariant> Types = OptionalArray(RequestedDataTypes, NumItems, VT_I2, L"RequestedDataTypes");
    const std::vector<TVariant> Paths = OptionalArray(AccessPaths, NumItems, VT_BSTR, L"AccessPaths");
    for (const TVariant& T : Types) RequestableType(T.get()->iVal);  // before anything is made
    TToviGroup& G = FGroup->Live();
    auto State = FGroup->State();
    TToviItems* Items = G.OPCItems();
    TToviItemList List;
    TMadeItems Made(Items);  // validation adds nothing: the probes go again
    for (LONG I = 0; I < NumItems; ++I) {
      TToviItem* It = Made.Make(Ids[static_cast<size_t>(I)]);
      It->SetRequestDatatype(static_cast<ToviADatatype>(
          Types.empty() ? State->DefaultRequestedDataType : Types[static_cast<size_t>(I)].get()->iVal));
      It->SetAccessPath(Paths.empty() ? State->DefaultAccessPath : ArgString(*Paths[static_cast<size_t>(I)].get()));
      List.Add(static_cast<TToviItemData*>(It));
    }
    Items->OPCValidateItems(List);
    if (State->Group != &G) {  // removed by a handler while the call waited
      Made.Forget();
      Fail(OPCInvalidHandle, L"The group was removed while its items were being validated");
    }
    TOutArray E(VT_I4, NumItems);
    // Position I + 1 reports the probe made for ItemIDs[I].
    for (LONG I = 0; I < NumItems; ++I) E.PutLong(I + 1, Made[static_cast<size_t>(I)]->LastError());
    *Errors = E.Release();
  });
}

// Sets every known item's active state in one call and reports one error per position,
// OPCInvalidHandle for unknown handles.
HRESULT TAutoItems::SetActive(LONG NumItems, SAFEARRAY** ServerHandles, VARIANT_BOOL ActiveState, SAFEARRAY** Errors) {
  if (!Errors) return E_POINTER;
  *Errors = nullptr;
  TComPtr<IUnknown> Hold(static_cast<::OPCItems*>(this));
  return Call([&] {
    const std::vector<int32_t> Handles = ReadLongs(ServerHandles, NumItems, L"ServerHandles");
    TToviGroup& G = FGroup->Live();
    THandleList L(*FGroup->State(), Handles);
    L.ClearErrors();
    // One call to the server for all items; per-item results land in the items.
    if (L.List.Count() > 0) G.OPCItems()->OPCActiveItems(L.List, ActiveState != VARIANT_FALSE);
    *Errors = L.Errors(NumItems);
  });
}

// Changes only the record, with no server call. A handle given twice keeps the last client handle
// given for it.
HRESULT TAutoItems::SetClientHandles(LONG NumItems, SAFEARRAY** ServerHandles, SAFEARRAY** ClientHandles,
                                     SAFEARRAY** Errors) {
  if (!Errors) return E_POINTER;
  *Errors = nullptr;
  return Call([&] {
    const std::vector<int32_t> Handles = ReadLongs(ServerHandles, NumItems, L"ServerHandles");
    const std::vector<int32_t> Clients = ReadLongs(ClientHandles, NumItems, L"ClientHandles");
    FGroup->Live();
    TOutArray E(VT_I4, NumItems);
    for (LONG I = 0; I < NumItems; ++I) {
      auto S = FGroup->State()->ByServerHandle(Handles[static_cast<size_t>(I)]);
      if (S) S->ClientHandle = Clients[static_cast<size_t>(I)];
      E.PutLong(I + 1, S ? S_OK : OPCInvalidHandle);
    }
    *Errors = E.Release();
  });
}

// Sets the requested types, sends them in one call, and rolls back the items the server refused.
// All items are rolled back if the call throws.
HRESULT TAutoItems::SetDataTypes(LONG NumItems, SAFEARRAY** ServerHandles, SAFEARRAY** RequestedDataTypes,
                                 SAFEARRAY** Errors) {
  if (!Errors) return E_POINTER;
  *Errors = nullptr;
  TComPtr<IUnknown> Hold(static_cast<::OPCItems*>(this));
  return Call([&] {
    const std::vector<int32_t> Handles = ReadLongs(ServerHandles, NumItems, L"ServerHandles");
    const std::vector<int32_t> Types = ReadLongs(RequestedDataTypes, NumItems, L"RequestedDataTypes");
    // Every type is checked first, so a bad entry fails the call before any item changes.
    for (int32_t T : Types) RequestableType(T);  // before anything is sent
    TToviGroup& G = FGroup->Live();
    THandleList L(*FGroup->State(), Handles);
    // What each item asked for before: an item the server refuses, or a call
    // that fails as a whole, leaves the type as it was.
    struct TOld {
      // The item's record entry.
      TItemState* S;
      // The requested type it had before.
      ToviADatatype Type;
      // The value of FRequesttype it had before.
      int32_t Sent;
    };
    std::vector<TOld> Old;
    for (TItemState* S : L.Found)
      if (S && S->Item) Old.push_back({S, S->Item->FRequestDatatype, S->Item->FRequesttype});
    // With All set, every item gets its old type back. Otherwise only items whose LastError failed
    // do.
    auto Restore = [&](bool All) {
      // Last first: a handle given twice gets its first old type back.
      for (auto It = Old.rbegin(); It != Old.rend(); ++It)
        if (TToviItem* Item = It->S->Item; Item && (All || FAILED(Item->LastError()))) {
          Item->FRequestDatatype = It->Type;
          Item->FRequesttype = It->Sent;
        }
    };
    // A handle given twice asks for its last type once.
    for (size_t I = 0; I < L.Found.size(); ++I)
      if (TItemState* S = L.Found[I]; S && S->Item) {
        S->Item->FRequestDatatype = static_cast<ToviADatatype>(Types[I]);
        // Keeps the low seven bits of the requested type; for example, 0x2008 gives 8.
        S->Item->FRequesttype = Types[I] & 0x7F;
      }
    L.ClearErrors();
    // One call to the server for all items; per-item results land in the items.
    try {
      if (L.List.Count() > 0) G.OPCItems()->OPCSetDatatypes(L.List);
    } catch (...) {
      Restore(true);
      throw;
    }
    // Only the refused items are rolled back; the others keep their new type.
    Restore(false);
    *Errors = L.Errors(NumItems);
  });
}

// ------------------------------------------------------------------ OPCItem

TAutoItem::TAutoItem(TAutoGroup* Group, std::shared_ptr<TItemState> State) : FGroup(Group), FState(std::move(State)) {
  // Registers as this item's object, so ItemView reuses it while it lives.
  FState->View = this;
}

TAutoItem::~TAutoItem() {
  if (FState->View == this) FState->View = nullptr;
}

// Connected() runs first because it drops the items of a server that went away. The message then
// tells apart a removed item from a lost connection.
TToviItem& TAutoItem::Live() const {
  const bool Connected = FGroup->Server()->Connected();  // drops the items of a server that went away
  if (!FState->Item) Fail(OPCInvalidHandle, Connected ? L"The item has been removed" : L"Not connected to server");
  return *FState->Item;
}

HRESULT TAutoItem::get_Parent(OPCGroup** Parent) {
  if (!Parent) return E_POINTER;
  PutObject(Parent, FGroup);
  return S_OK;
}
HRESULT TAutoItem::get_ClientHandle(LONG* Value) {
  if (!Value) return E_POINTER;
  return Call([&] {
    Live();
    *Value = FState->ClientHandle;
  });
}
// The client handle lives only in the record. Live makes a removed item fail instead of accepting
// it.
HRESULT TAutoItem::put_ClientHandle(LONG Value) {
  return Call([&] {
    Live();
    FState->ClientHandle = Value;
  });
}
HRESULT TAutoItem::get_ServerHandle(LONG* Value) {
  if (!Value) return E_POINTER;
  return Call([&] { *Value = Live().ServerHandle(); });
}
HRESULT TAutoItem::get_AccessPath(BSTR* Value) {
  if (!Value) return E_POINTER;
  *Value = nullptr;
  return Call([&] { *Value = NewBstr(Live().AccessPath()); });
}
HRESULT TAutoItem::get_AccessRights(LONG* Value) {
  if (!Value) return E_POINTER;
  return Call([&] { *Value = Live().AccessRights(); });
}
HRESULT TAutoItem::get_ItemID(BSTR* Value) {
  if (!Value) return E_POINTER;
  *Value = nullptr;
  return Call([&] { *Value = NewBstr(Live().ItemID()); });
}
HRESULT TAutoItem::get_IsActive(VARIANT_BOOL* Value) {
  if (!Value) return E_POINTER;
  return Call([&] { *Value = Live().IsActive() ? VARIANT_TRUE : VARIANT_FALSE; });
}
HRESULT TAutoItem::put_IsActive(VARIANT_BOOL Value) {
  return Call([&] { Live().SetIsActive(Value != VARIANT_FALSE); });
}
HRESULT TAutoItem::get_RequestedDataType(short* Value) {
  if (!Value) return E_POINTER;
  return Call([&] { *Value = static_cast<short>(Live().RequestType()); });
}
// The type is checked before Live, and a LastError that fails after the change becomes this call's
// failure.
HRESULT TAutoItem::put_RequestedDataType(short Value) {
  return Call([&] {
    const ToviADatatype Type = RequestableType(Value);
    TToviItem& It = Live();
    It.SetRequestDatatype(Type);
    if (FAILED(It.LastError())) Fail(It.LastError());
  });
}
HRESULT TAutoItem::get_Value(VARIANT* Value) {
  if (!Value) return E_POINTER;
  // Initialized first, so a failed call leaves an empty VARIANT rather than garbage.
  VariantInit(Value);
  return Call([&] { Live().Value().CopyTo(Value); });
}
HRESULT TAutoItem::get_Quality(LONG* Value) {
  if (!Value) return E_POINTER;
  return Call([&] { *Value = Live().Quality(); });
}
HRESULT TAutoItem::get_TimeStamp(DATE* Value) {
  if (!Value) return E_POINTER;
  // Stamps are converted to UTC, as in the data change events.
  return Call([&] { *Value = LocalToUtc(Live().TimeStamp()); });
}
HRESULT TAutoItem::get_CanonicalDataType(short* Value) {
  if (!Value) return E_POINTER;
  return Call([&] { *Value = static_cast<short>(Live().CanonicalDatatype()); });
}
HRESULT TAutoItem::get_EUType(short* Value) {
  if (!Value) return E_POINTER;
  return Call([&] { *Value = static_cast<short>(Live().GetEUType()); });
}
HRESULT TAutoItem::get_EUInfo(VARIANT* Value) {
  if (!Value) return E_POINTER;
  VariantInit(Value);
  return Call([&] { Live().EUInfo().CopyTo(Value); });
}

// Reads the one item through its group. The item is then checked again, because a handler may have
// removed it during the read. A failed reading fails the call, and each optional out parameter is
// filled only when given.
HRESULT TAutoItem::Read(short Source, VARIANT* Value, VARIANT* Quality, VARIANT* TimeStamp) {
  TComPtr<IUnknown> Hold(static_cast<::OPCItem*>(this));
  return Call([&] {
    const bool Cache = FromCache(Source);
    TToviItem& It = Live();
    TToviGroup& G = FGroup->Live();
    TToviItemList List(&It);
    G.SyncRead(&List, Cache);
    if (!FState->Item) Fail(OPCInvalidHandle, L"The item has been removed");
    const TToviItemData::TReading R = FState->Item->Reading();
    if (FAILED(R.Error)) Fail(R.Error);
    VARIANT V, Q, T;
    R.Value.CopyTo(&V);
    Q.vt = VT_I2;
    Q.iVal = static_cast<SHORT>(R.Quality);
    T.vt = VT_DATE;
    T.date = LocalToUtc(R.TimeStamp);
    PutOptional(Value, V);
    PutOptional(Quality, Q);
    PutOptional(TimeStamp, T);
  });
}

HRESULT TAutoItem::Write(VARIANT Value) {
  TComPtr<IUnknown> Hold(static_cast<::OPCItem*>(this));
  return Call([&] {
    TToviItem& It = Live();
    TVariant V;
    // VariantCopyInd also resolves a by-reference value into a plain copy.
    if (FAILED(VariantCopyInd(V.put(), &Value))) Fail(DISP_E_TYPEMISMATCH);
    try {
      It.WriteSync(V);
    } catch (const Exception&) {
      // When the item has recorded an error of its own, that error is reported in place of the
      // exception's.
      if (FState->Item && FAILED(FState->Item->LastError())) Fail(FState->Item->LastError());
      throw;
    }
  });
}

}  // namespace tovi::autom

// OPCBrowser over the library's address-space browser. The names a listing
// produced are kept here, apart from the browser's own list: moving (which
// browses to find the branch) leaves the client's listing as it was, so a
// client may walk Item(1..Count) with MoveDown/MoveUp in between.
#include "ToviAutoObjects.h"
#include "ToviCOMDA.h"
#include "ToviError.h"

namespace tovi::autom {

// Binding to the server's component happens here. For a server without browsing, construction
// throws, so no browser object exists for it.
TAutoBrowser::TAutoBrowser(TAutoServer* Server) : FServer(Server), FBrowser(new TToviBrowser(nullptr)) {
  FBrowser->SetOPCServer(&FServer->Component());
  if (!FBrowser->SupportsBrowsing()) Fail(E_NOINTERFACE, L"The server does not support browsing");
}

TAutoBrowser::~TAutoBrowser() = default;

// Listing and moving go through here, so a lost connection fails before the browser is used. The
// Filter, DataType and AccessRights accessors skip it and work while disconnected.
TToviBrowser& TAutoBrowser::Live() {
  // A browser of an earlier connection is of no use: the library refuses it too.
  FServer->CheckConnected();
  return *FBrowser;
}

HRESULT TAutoBrowser::get_Organization(LONG* Value) {
  if (!Value) return E_POINTER;
  return Call([&] { *Value = Live().Organization(); });
}
HRESULT TAutoBrowser::get_Filter(BSTR* Value) {
  if (!Value) return E_POINTER;
  *Value = nullptr;
  return Call([&] { *Value = NewBstr(FBrowser->Filter()); });
}
HRESULT TAutoBrowser::put_Filter(BSTR Value) {
  return Call([&] { FBrowser->SetFilter(Str(Value)); });
}
HRESULT TAutoBrowser::get_DataType(short* Value) {
  if (!Value) return E_POINTER;
  *Value = static_cast<short>(FBrowser->Datatype());
  return S_OK;
}
HRESULT TAutoBrowser::put_DataType(short Value) {
  return Call([&] { FBrowser->SetDatatype(RequestableType(Value)); });
}
HRESULT TAutoBrowser::get_AccessRights(LONG* Value) {
  if (!Value) return E_POINTER;
  *Value = static_cast<LONG>(FBrowser->AccessRights());
  return S_OK;
}
HRESULT TAutoBrowser::put_AccessRights(LONG Value) {
  return Call([&] {
    // The value is a bit set of readable (1) and writable (2), so 0 to 3 covers every combination;
    // 4 or -1 is refused.
    if (Value < 0 || Value > 3) Fail(E_INVALIDARG, L"AccessRights takes 0 to 3 (OPCReadable, OPCWritable)");
    FBrowser->SetAccessRights(static_cast<ToviAcesstype>(Value));
  });
}
HRESULT TAutoBrowser::get_CurrentPosition(BSTR* Value) {
  if (!Value) return E_POINTER;
  *Value = nullptr;
  return Call([&] {
    TToviBrowseItem* P = Live().CurrentPosition();
    *Value = NewBstr(P ? P->ItemName : std::wstring());
  });
}
HRESULT TAutoBrowser::get_Count(LONG* Value) {
  if (!Value) return E_POINTER;
  *Value = static_cast<LONG>(FNames.size());
  return S_OK;
}
HRESULT TAutoBrowser::get__NewEnum(IUnknown** Enum) {
  if (!Enum) return E_POINTER;
  *Enum = nullptr;
  return Call([&] {
    std::vector<TVariant> Items;
    // The enumerator gets its own variants built from the snapshot, so a later listing does not
    // change it.
    for (const std::wstring& N : FNames) Items.emplace_back(N);
    *Enum = MakeVariantEnum(std::move(Items)).release();
  });
}
HRESULT TAutoBrowser::Item(VARIANT Specifier, BSTR* Name) {
  if (!Name) return E_POINTER;
  *Name = nullptr;
  return Call([&] {
    // Index is 1-based. With 3 names, 1 to 3 are valid, and 0 or 4 fail with E_INVALIDARG.
    const int32_t Index = ArgLong(Specifier);
    if (Index < 1 || Index > static_cast<int32_t>(FNames.size()))
      Fail(E_INVALIDARG, L"Index " + std::to_wstring(Index) + L" is outside 1.." + std::to_wstring(FNames.size()));
    *Name = NewBstr(FNames[static_cast<size_t>(Index - 1)]);
  });
}

namespace {

// Names and IDs are taken side by side, so FIds[I] is the item ID of FNames[I]. GetItemID relies
// on this pairing.
void Snapshot(const TToviBrowser& B, std::vector<std::wstring>& Names, std::vector<std::wstring>& Ids) {
  Names.clear();
  Ids.clear();
  for (int I = 0; I < B.Count(); ++I) {
    TToviBrowseItem* E = B.Items().Items(I);
    Names.push_back(E->Name);
    Ids.push_back(E->ItemId());
  }
}

}  // namespace

HRESULT TAutoBrowser::ShowBranches() {
  return Call([&] {
    TToviBrowser& B = Live();
    B.ShowBranches();
    // The snapshot is retaken only after a successful listing; a throwing ShowBranches leaves the
    // old one in place.
    Snapshot(B, FNames, FIds);
  });
}
HRESULT TAutoBrowser::ShowLeafs(VARIANT Flat) {
  return Call([&] {
    // A missing Flat argument means a non-flat listing.
    const bool IsFlat = IsMissing(Flat) ? false : ArgBool(Flat);
    TToviBrowser& B = Live();
    B.ShowLeafs(IsFlat);
    Snapshot(B, FNames, FIds);
  });
}
HRESULT TAutoBrowser::MoveUp() {
  return Call([&] {
    if (!Live().Moveup()) Fail(E_FAIL, L"Cannot move up from here");
  });
}
HRESULT TAutoBrowser::MoveToRoot() {
  return Call([&] {
    if (!Live().MovetoRoot()) Fail(E_FAIL, L"Cannot move to the root");
  });
}

namespace {

// Enters the branch named Name below the browser's position.
void Down(TToviBrowser& B, const std::wstring& Name) {
  // This overwrites the browser's own list, which is why listings are snapshotted; FNames stays
  // untouched.
  B.ShowBranches();
  for (int I = 0; I < B.Count(); ++I) {
    TToviBrowseItem* E = B.Items().Items(I);
    // The first exact, case-sensitive name match is entered.
    if (E->Name == Name) {
      if (!B.MoveDown(E)) Fail(E_INVALIDARG, L"Cannot enter branch " + Name);
      return;
    }
  }
  Fail(E_INVALIDARG, L"No branch " + Name + L" here");
}

}  // namespace

HRESULT TAutoBrowser::MoveDown(BSTR Branch) {
  return Call([&] {
    const std::wstring Name = Str(Branch);
    if (Name.empty()) Fail(E_INVALIDARG, L"No branch name given");
    Down(Live(), Name);
  });
}

HRESULT TAutoBrowser::MoveTo(SAFEARRAY** Branches) {
  return Call([&] {
    SAFEARRAY* A = Branches ? *Branches : nullptr;
    if (!A || SafeArrayGetDim(A) != 1) Fail(E_INVALIDARG, L"Branches must be an array of branch names");
    LONG Lo = 0, Hi = -1;
    SafeArrayGetLBound(A, 1, &Lo);
    SafeArrayGetUBound(A, 1, &Hi);
    // Every element counts, whatever the lower bound; empty ones (a
    // placeholder at 0) are no step.
    VARTYPE Vt = VT_EMPTY;
    SafeArrayGetVartype(A, &Vt);
    if (Vt != VT_BSTR && Vt != VT_VARIANT) Fail(DISP_E_TYPEMISMATCH, L"Branches must be an array of branch names");
    // All names are read before any move, so a bad element fails the call with the browser still
    // where it was.
    std::vector<std::wstring> Steps;
    for (LONG I = Lo; I <= Hi; ++I) {
      if (Vt == VT_BSTR) {
        TBstr B;
        OleCheck(SafeArrayGetElement(A, &I, B.put()));
        Steps.push_back(B.str());
      } else {
        TVariant V;
        OleCheck(SafeArrayGetElement(A, &I, V.put()));
        Steps.push_back(ArgString(*V.get()));
      }
    }
    TToviBrowser& B = Live();
    // The path is always walked from the root. For example, {"", "A", "B"} from a 0-based array
    // goes to the root, then into A, then into B.
    if (!B.MovetoRoot()) Fail(E_FAIL, L"Cannot move to the root");
    for (const std::wstring& S : Steps)
      if (!S.empty()) Down(B, S);
  });
}

HRESULT TAutoBrowser::GetItemID(BSTR Leaf, BSTR* ItemID) {
  if (!ItemID) return E_POINTER;
  *ItemID = nullptr;
  return Call([&] {
    const std::wstring Name = Str(Leaf);
    // This only checks the connection. The snapshot is searched first, so a leaf listed earlier
    // resolves without browsing.
    Live();
    for (size_t I = 0; I < FNames.size(); ++I)
      if (FNames[I] == Name) {
        *ItemID = NewBstr(FIds[I]);
        return;
      }
    // Not in the last listing: the leaves where the browser stands.
    std::vector<std::wstring> Names, Ids;
    // This listing goes into local vectors, so FNames and FIds keep the client's listing, though
    // the browser's own list changes.
    FBrowser->ShowLeafs(false);
    Snapshot(*FBrowser, Names, Ids);
    for (size_t I = 0; I < Names.size(); ++I)
      if (Names[I] == Name) {
        *ItemID = NewBstr(Ids[I]);
        return;
      }
    Fail(static_cast<HRESULT>(0xC0040008), L"No leaf " + Name + L" here");  // OPCInvalidItemID
  });
}

HRESULT TAutoBrowser::GetAccessPaths(BSTR ItemID, VARIANT* Paths) {
  if (!Paths) return E_POINTER;
  VariantInit(Paths);
  return Call([&] {
    Live();
    const std::wstring Id = Str(ItemID);
    std::vector<std::wstring> Names;
    // Access paths are a DA 2.0 notion; a server without that browser has none.
    auto* Connection = dynamic_cast<TToviCOMDAConnection*>(FServer->Component().OPCServer());
    if (TComPtr<IOPCBrowseServerAddressSpace> B =
            Connection ? Connection->GetBrowseAddressSpaceIF() : TComPtr<IOPCBrowseServerAddressSpace>()) {
      TComPtr<IEnumString> Enum;
      const HRESULT Hr = B->BrowseAccessPaths(Id.c_str(), Enum.put());
      // E_NOTIMPL: the server keeps no access paths.
      if (FAILED(Hr) && Hr != E_NOTIMPL) Fail(Hr, L"The server lists no access paths for \"" + Id + L"\": " + ErrorCodeToMessage(Hr));
      // On E_NOTIMPL, Names stays empty.
      if (SUCCEEDED(Hr)) Names = ReadNames(Enum.get());
    }
    // The out array is 1-based like Item: two paths land at 1 and 2, and none gives an array with
    // no elements.
    TOutArray Out(VT_BSTR, static_cast<LONG>(Names.size()));
    for (size_t I = 0; I < Names.size(); ++I) Out.PutString(static_cast<LONG>(I + 1), Names[I]);
    Out.MoveTo(Paths);
  });
}

}  // namespace tovi::autom

/*
 * A process-wide catalog of server class entries, guarded by its own mutex and read as copies,
 * feeds an enumerator object that answers IOPCServerList2 and IOPCServerList. Each server-list
 * call first waits the catalog's CallDelayMs, then asks the catalog's faults for an injected
 * result, then checks its pointers and works on a fresh snapshot of the entries. A test that
 * changes the catalog while a client holds the enumerator therefore affects that client's next
 * call. Category queries gather matching class IDs into a shared list that a GUID enumerator
 * walks. Detail and ProgID lookups scan the same snapshot.
 */
#include "SimServerList.h"

#include <algorithm>

#include "SimCom.h"
#include "SimEnum.h"

namespace tovi::sim {

// The function-local static is built on first use, so every enumerator and every test in the
// process shares this one catalog.
TSimServerCatalog& TSimServerCatalog::Instance() {
  static TSimServerCatalog C;
  return C;
}

// Adding a class that is already present overwrites its entry in place, so class IDs stay unique
// and the entry keeps its position in enumeration order.
void TSimServerCatalog::Add(const TSimCatalogEntry& Entry) {
  std::lock_guard<std::mutex> L(FLock);
  for (auto& E : FEntries)
    if (IsEqualCLSID(E.ClassId, Entry.ClassId)) {
      E = Entry;
      return;
    }
  FEntries.push_back(Entry);
}

void TSimServerCatalog::Remove(const CLSID& ClassId) {
  std::lock_guard<std::mutex> L(FLock);
  FEntries.erase(std::remove_if(FEntries.begin(), FEntries.end(),
                                [&](const TSimCatalogEntry& E) { return IsEqualCLSID(E.ClassId, ClassId); }),
                 FEntries.end());
}

void TSimServerCatalog::Clear() {
  std::lock_guard<std::mutex> L(FLock);
  FEntries.clear();
}

// Hands back a copy taken under the lock, so callers can iterate while other threads add or remove
// entries.
std::vector<TSimCatalogEntry> TSimServerCatalog::Entries() const {
  std::lock_guard<std::mutex> L(FLock);
  return FEntries;
}

namespace {

// A GUID enumerator answering both IOPCEnumGUID and IEnumGUID (same layout).
class TSimGuidEnum final : public TSimListEnum<TSimGuidEnum, IOPCEnumGUID, IID_IOPCEnumGUID, GUID>, public IEnumGUID {
public:
  explicit TSimGuidEnum(TList Guids) : TSimListEnum(TSimObjectKind::GuidEnumerator, std::move(Guids)) {}

  // The base answers IID_IOPCEnumGUID and IUnknown; IEnumGUID is added here, and with a null Ppv
  // the request falls through to the base, which decides the result.
  STDMETHODIMP QueryInterface(REFIID Iid, void** Ppv) override {
    if (Ppv && Iid == IID_IEnumGUID) {
      *Ppv = static_cast<IEnumGUID*>(this);
      AddRef();
      return S_OK;
    }
    return TSimListEnum::QueryInterface(Iid, Ppv);
  }
  // One implementation for both interfaces.
  STDMETHODIMP_(ULONG) AddRef() override { return TSimListEnum::AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return TSimListEnum::Release(); }
  STDMETHODIMP Skip(ULONG Celt) override { return TSimListEnum::Skip(Celt); }
  STDMETHODIMP Reset() override { return TSimListEnum::Reset(); }
  // CloneAs hands the copy back typed as IEnumGUID; the using declaration keeps the base's
  // IOPCEnumGUID Clone visible beside this overload.
  STDMETHODIMP Clone(IEnumGUID** Out) override { return CloneAs(Out); }
  using TSimListEnum::Clone;

  STDMETHODIMP Next(ULONG Celt, GUID* Rgelt, ULONG* Fetched) override {
    // Fetched is zeroed before the fault check, so a failed call never leaves a stale count; calls
    // through IEnumGUID also use the IOPCEnumGUID::Next fault name.
    if (Fetched) *Fetched = 0;
    if (auto F = TSimServerCatalog::Instance().Faults.CallFault(L"IOPCEnumGUID::Next")) return *F;
    // Elements are plain GUIDs, so the conversion is a copy and the per-element cleanup has
    // nothing to free.
    return NextOf(Celt, Rgelt, Fetched, NoFault, [](const GUID& G) { return G; }, [](GUID&) {});
  }
};

class TSimServerList final : public TSimObject, public IOPCServerList2, public IOPCServerList {
public:
  TSimServerList() : TSimObject(TSimObjectKind::ServerList) {}

  // IUnknown resolves to the IOPCServerList2 base even when that interface is switched off,
  // keeping object identity stable; the other two answer only while their catalog switch is on.
  STDMETHODIMP QueryInterface(REFIID Iid, void** Ppv) override {
    if (!Ppv) return E_POINTER;
    *Ppv = nullptr;
    auto& C = TSimServerCatalog::Instance();
    if (Iid == IID_IUnknown)
      *Ppv = static_cast<IOPCServerList2*>(this);
    else if (Iid == IID_IOPCServerList2 && C.OfferServerList2)
      *Ppv = static_cast<IOPCServerList2*>(this);
    else if (Iid == IID_IOPCServerList && C.OfferServerList)
      *Ppv = static_cast<IOPCServerList*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return DoAddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return DoRelease(); }

  // IOPCServerList2
  STDMETHODIMP EnumClassesOfCategories(ULONG CImplemented, CATID RgcatidImpl[], ULONG CRequired,
                                       CATID RgcatidReq[], IOPCEnumGUID** Ppenum) override {
    // Out-pointers are nulled before the fault check, so an injected fault also leaves them null,
    // and the fault wins over the E_POINTER check for null arguments.
    NullOut(Ppenum);
    if (auto F = Fault(L"IOPCServerList2::EnumClassesOfCategories")) return *F;
    if (!Ppenum) return E_POINTER;
    return SimGuard([&]() -> HRESULT {
      std::shared_ptr<const std::vector<GUID>> Classes;
      if (HRESULT Hr = Select(CImplemented, RgcatidImpl, CRequired, RgcatidReq, Classes); FAILED(Hr)) return Hr;
      *Ppenum = new TSimGuidEnum(std::move(Classes));
      return S_OK;
    });
  }
  STDMETHODIMP GetClassDetails(REFCLSID Clsid, LPOLESTR* PpszProgID, LPOLESTR* PpszUserType,
                               LPOLESTR* PpszVerIndProgID) override {
    NullOut(PpszProgID, PpszUserType, PpszVerIndProgID);
    if (auto F = Fault(L"IOPCServerList2::GetClassDetails")) return *F;
    // Only this form requires the version-independent ProgID pointer; Details checks the other
    // two.
    if (!PpszVerIndProgID) return E_POINTER;
    return Details(Clsid, PpszProgID, PpszUserType, PpszVerIndProgID);
  }
  STDMETHODIMP CLSIDFromProgID(LPCOLESTR SzProgId, LPCLSID Clsid) override {
    if (auto F = Fault(L"IOPCServerList2::CLSIDFromProgID")) return *F;
    return ClassOfProgID(SzProgId, Clsid);
  }

  // IOPCServerList
  STDMETHODIMP EnumClassesOfCategories(ULONG CImplemented, CATID RgcatidImpl[], ULONG CRequired,
                                       CATID RgcatidReq[], IEnumGUID** Ppenum) override {
    NullOut(Ppenum);
    if (auto F = Fault(L"IOPCServerList::EnumClassesOfCategories")) return *F;
    if (!Ppenum) return E_POINTER;
    return SimGuard([&]() -> HRESULT {
      std::shared_ptr<const std::vector<GUID>> Classes;
      if (HRESULT Hr = Select(CImplemented, RgcatidImpl, CRequired, RgcatidReq, Classes); FAILED(Hr)) return Hr;
      *Ppenum = static_cast<IEnumGUID*>(new TSimGuidEnum(std::move(Classes)));
      return S_OK;
    });
  }
  STDMETHODIMP GetClassDetails(REFCLSID Clsid, LPOLESTR* PpszProgID, LPOLESTR* PpszUserType) override {
    NullOut(PpszProgID, PpszUserType);
    if (auto F = Fault(L"IOPCServerList::GetClassDetails")) return *F;
    // Null for the version-independent ProgID makes Details skip that string.
    return Details(Clsid, PpszProgID, PpszUserType, nullptr);
  }

private:
  // The delay comes before the fault lookup, so faulted calls are slowed as well.
  static std::optional<HRESULT> Fault(const wchar_t* Call) {
    auto& C = TSimServerCatalog::Instance();
    if (DWORD Delay = C.Faults.CallDelayMs.load()) Sleep(Delay);
    return C.Faults.CallFault(Call);
  }

  // Classes that implement one of the implemented categories (ULONG(-1): any)
  // and require nothing beyond the required ones (ours require nothing).
  static HRESULT Select(ULONG CImpl, const CATID* Impl, ULONG CReq, const CATID* Req,
                        std::shared_ptr<const std::vector<GUID>>& Out) {
    // A count other than 0 or ULONG(-1) needs its array; for example, CImpl 2 with a null Impl
    // answers E_INVALIDARG.
    if ((CImpl != ULONG(-1) && CImpl && !Impl) || (CReq != ULONG(-1) && CReq && !Req)) return E_INVALIDARG;
    auto Classes = std::make_shared<std::vector<GUID>>();
    for (auto& E : TSimServerCatalog::Instance().Entries()) {
      // A class matches if any requested category is among its own: an entry with {A} matches the
      // request {B, A} at I = 1. CImpl 0 matches nothing, and required categories are never
      // compared.
      bool Match = CImpl == ULONG(-1);
      for (ULONG I = 0; !Match && I < CImpl; ++I)
        Match = std::any_of(E.Categories.begin(), E.Categories.end(),
                            [&](const CATID& C) { return IsEqualGUID(C, Impl[I]); });
      if (Match) Classes->push_back(E.ClassId);
    }
    Out = std::move(Classes);
    return S_OK;
  }

  static HRESULT Details(REFCLSID Clsid, LPOLESTR* ProgID, LPOLESTR* UserType, LPOLESTR* VerInd) {
    if (!ProgID || !UserType) return E_POINTER;
    return SimGuard([&]() -> HRESULT {
      for (auto& E : TSimServerCatalog::Instance().Entries()) {
        if (!IsEqualCLSID(E.ClassId, Clsid)) continue;
        // Lookup stops at the first entry with the class; that entry's DetailsError fails only
        // this class.
        if (FAILED(E.DetailsError)) return E.DetailsError;
        // Both strings stay owned here until both exist, and only then are released into the
        // out-parameters.
        TCoTaskMem<wchar_t> P(AllocCoTaskString(E.ProgID)), U(AllocCoTaskString(E.UserType));
        if (VerInd) *VerInd = AllocCoTaskString(E.VerIndProgID);
        *ProgID = P.release();
        *UserType = U.release();
        return S_OK;
      }
      return REGDB_E_CLASSNOTREG;
    });
  }

  static HRESULT ClassOfProgID(LPCOLESTR ProgID, LPCLSID Clsid) {
    // Clsid is set to CLSID_NULL before the ProgID check, so a null ProgID or an unmatched ProgID
    // leaves it null.
    if (!Clsid) return E_POINTER;
    *Clsid = CLSID_NULL;
    if (!ProgID) return E_INVALIDARG;
    for (auto& E : TSimServerCatalog::Instance().Entries())
      if (E.ProgID == ProgID || (!E.VerIndProgID.empty() && E.VerIndProgID == ProgID)) {
        *Clsid = E.ClassId;
        return S_OK;
      }
    return CO_E_CLASSSTRING;
  }
};

}  // namespace

TComPtr<IUnknown> CreateSimServerList() {
  // The pointer is taken through the IOPCServerList2 base, the same one QueryInterface returns for
  // IUnknown.
  return TComPtr<IUnknown>::Attach(static_cast<IOPCServerList2*>(new TSimServerList));
}

}  // namespace tovi::sim

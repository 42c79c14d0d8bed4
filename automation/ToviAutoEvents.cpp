#include "ToviAutoEvents.h"

namespace tovi::autom {

namespace {

// Enumerators over a fixed snapshot: the connection points of an object, the
// connections of a point.
template <class IEnum, class T, const IID* Iid>
class TSnapshotEnum final : public IEnum {
public:
  explicit TSnapshotEnum(std::vector<T> Items, size_t Pos = 0) : FItems(std::move(Items)), FPos(Pos) {
    ModuleAddRef();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID I, void** Ppv) override {
    if (!Ppv) return E_POINTER;
    *Ppv = nullptr;
    if (!IsEqualIID(I, IID_IUnknown) && !IsEqualIID(I, *Iid)) return E_NOINTERFACE;
    *Ppv = static_cast<IEnum*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++FRefs; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG N = --FRefs;
    if (N == 0) delete this;
    return N;
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG Count, T* Out, ULONG* Fetched) override {
    if (!Out || (Count > 1 && !Fetched)) return E_POINTER;
    ULONG N = 0;
    while (N < Count && FPos < FItems.size()) {
      Out[N] = FItems[FPos++];
      AddRefItem(Out[N]);
      ++N;
    }
    if (Fetched) *Fetched = N;
    return N == Count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG Count) override {
    const size_t Left = FItems.size() - FPos;
    FPos += Count < Left ? Count : Left;
    return Count <= Left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    FPos = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnum** Out) override {
    if (!Out) return E_POINTER;
    for (T& I : FItems) AddRefItem(I);
    *Out = new TSnapshotEnum(FItems, FPos);
    return S_OK;
  }

private:
  ~TSnapshotEnum() {
    for (T& I : FItems) ReleaseItem(I);
    ModuleRelease();
  }
  static void AddRefItem(IConnectionPoint* P) { P->AddRef(); }
  static void ReleaseItem(IConnectionPoint* P) { P->Release(); }
  static void AddRefItem(CONNECTDATA& C) { C.pUnk->AddRef(); }
  static void ReleaseItem(CONNECTDATA& C) { C.pUnk->Release(); }

  std::vector<T> FItems;  // each holds a reference
  size_t FPos;
  std::atomic<ULONG> FRefs{1};
};

using TEnumPoints = TSnapshotEnum<IEnumConnectionPoints, IConnectionPoint*, &IID_IEnumConnectionPoints>;
using TEnumConnections = TSnapshotEnum<IEnumConnections, CONNECTDATA, &IID_IEnumConnections>;

}  // namespace

HRESULT TConnectionPoint::QueryInterface(REFIID Iid, void** Ppv) {
  if (!Ppv) return E_POINTER;
  *Ppv = nullptr;
  if (!IsEqualIID(Iid, IID_IUnknown) && !IsEqualIID(Iid, IID_IConnectionPoint)) return E_NOINTERFACE;
  *Ppv = static_cast<IConnectionPoint*>(this);
  AddRef();
  return S_OK;
}

HRESULT TConnectionPoint::GetConnectionInterface(IID* Iid) {
  if (!Iid) return E_POINTER;
  *Iid = FIid;
  return S_OK;
}

HRESULT TConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** Container) {
  if (!Container) return E_POINTER;
  FContainer->AddRef();
  *Container = FContainer;
  return S_OK;
}

HRESULT TConnectionPoint::Advise(IUnknown* Sink, DWORD* Cookie) {
  if (!Cookie) return E_POINTER;
  *Cookie = 0;
  if (!Sink) return E_POINTER;
  // The sink implements the event dispinterface; IDispatch is the way in.
  TComPtr<IDispatch> D;
  if (FAILED(Sink->QueryInterface(FIid, D.put_void())) && FAILED(Sink->QueryInterface(IID_IDispatch, D.put_void())))
    return CONNECT_E_CANNOTCONNECT;
  try {
    FSinks.push_back({FNextCookie, std::move(D)});
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  *Cookie = FNextCookie++;
  return S_OK;
}

HRESULT TConnectionPoint::Unadvise(DWORD Cookie) {
  for (auto It = FSinks.begin(); It != FSinks.end(); ++It) {
    if (It->Cookie == Cookie) {
      TComPtr<IDispatch> Gone = std::move(It->Dispatch);  // released after the list is consistent
      FSinks.erase(It);
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

HRESULT TConnectionPoint::EnumConnections(IEnumConnections** Enum) {
  if (!Enum) return E_POINTER;
  *Enum = nullptr;
  try {
    std::vector<CONNECTDATA> Items;
    for (const TSink& S : FSinks) {
      S.Dispatch->AddRef();
      Items.push_back({S.Dispatch.get(), S.Cookie});
    }
    *Enum = new TEnumConnections(std::move(Items));
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void TConnectionPoint::Fire(DISPID DispId, std::vector<VARIANT>& Args) {
  if (FSinks.empty()) return;
  TComPtr<IUnknown> Hold(FOuter);
  std::vector<TSink> Sinks = FSinks;
  // rgvarg holds the arguments last first.
  std::vector<VARIANT> Reversed(Args.rbegin(), Args.rend());
  DISPPARAMS P{Reversed.data(), nullptr, static_cast<UINT>(Reversed.size()), 0};
  for (TSink& S : Sinks) {
    // A sink unadvised by an earlier one in this round gets nothing more.
    bool Still = false;
    for (const TSink& Now : FSinks) Still = Still || Now.Cookie == S.Cookie;
    if (!Still) continue;
    EXCEPINFO Excep{};
    UINT ArgErr = 0;
    S.Dispatch->Invoke(DispId, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &P, nullptr, &Excep, &ArgErr);
    // What a sink reports is its own affair; its texts are freed here.
    SysFreeString(Excep.bstrSource);
    SysFreeString(Excep.bstrDescription);
    SysFreeString(Excep.bstrHelpFile);
  }
}

void TConnectionPoint::Clear() {
  std::vector<TSink> Gone;
  Gone.swap(FSinks);
}

HRESULT EnumOnePoint(IConnectionPoint* Point, IEnumConnectionPoints** Enum) {
  if (!Enum) return E_POINTER;
  Point->AddRef();
  *Enum = new TEnumPoints(std::vector<IConnectionPoint*>{Point});
  return S_OK;
}

HRESULT ClassInfoOf(const CLSID& Clsid, ITypeInfo** Info) {
  if (!Info) return E_POINTER;
  *Info = TypeInfoOf(Clsid);
  if (!*Info) return TYPE_E_ELEMENTNOTFOUND;
  (*Info)->AddRef();
  return S_OK;
}

HRESULT DefaultSourceOf(DWORD Kind, const IID& SourceIid, GUID* Guid) {
  if (!Guid) return E_POINTER;
  if (Kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
    *Guid = GUID_NULL;
    return E_INVALIDARG;
  }
  *Guid = SourceIid;
  return S_OK;
}

}  // namespace tovi::autom

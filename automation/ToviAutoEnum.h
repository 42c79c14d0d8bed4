// The enumerators the automation objects hand out: IEnumVARIANT over a
// collection, IEnumConnectionPoints, IEnumConnections. Each runs over a
// snapshot taken when it was made (a collection that changes meanwhile does
// not disturb a loop over it); clones share the snapshot.
#pragma once

#include <ocidl.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "ToviAutoDispatch.h"

namespace tovi::autom {

// A connection as the snapshot holds it.
struct THeldConnection {
  TComPtr<IUnknown> Sink;
  DWORD Cookie = 0;
};

// Hands out a copy of a held element, with its own reference.
inline HRESULT CopyOut(const TVariant& From, VARIANT* To) {
  VariantInit(To);
  return VariantCopy(To, const_cast<VARIANT*>(From.get()));
}
inline HRESULT CopyOut(const TComPtr<IConnectionPoint>& From, IConnectionPoint** To) {
  *To = From.get();
  (*To)->AddRef();
  return S_OK;
}
inline HRESULT CopyOut(const THeldConnection& From, CONNECTDATA* To) {
  To->pUnk = From.Sink.get();
  To->pUnk->AddRef();
  To->dwCookie = From.Cookie;
  return S_OK;
}

// IEnum (with Iid) handing out T for each Held element of the snapshot.
template <class IEnum, class T, const IID* Iid, class Held>
class TSnapshotEnum final : public IEnum {
public:
  using TItems = std::shared_ptr<const std::vector<Held>>;

  // An enumerator at the start of Items; raises bad_alloc.
  static TComPtr<IEnum> Make(std::vector<Held> Items) {
    return TComPtr<IEnum>::Attach(new TSnapshotEnum(std::make_shared<const std::vector<Held>>(std::move(Items)), 0));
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
    while (N < Count && FPos < FItems->size()) {
      if (FAILED(CopyOut((*FItems)[FPos], &Out[N]))) break;
      ++FPos;
      ++N;
    }
    if (Fetched) *Fetched = N;
    return N == Count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG Count) override {
    const size_t Left = FItems->size() - FPos;
    FPos += Count < Left ? Count : Left;
    return Count <= Left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    FPos = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnum** Out) override {
    if (!Out) return E_POINTER;
    *Out = new (std::nothrow) TSnapshotEnum(FItems, FPos);
    return *Out ? S_OK : E_OUTOFMEMORY;
  }

private:
  TSnapshotEnum(TItems Items, size_t Pos) : FItems(std::move(Items)), FPos(Pos) { ModuleAddRef(); }
  ~TSnapshotEnum() { ModuleRelease(); }
  TItems FItems;
  size_t FPos;
  std::atomic<ULONG> FRefs{1};
};

using TVariantEnum = TSnapshotEnum<IEnumVARIANT, VARIANT, &IID_IEnumVARIANT, TVariant>;
using TPointEnum =
    TSnapshotEnum<IEnumConnectionPoints, IConnectionPoint*, &IID_IEnumConnectionPoints, TComPtr<IConnectionPoint>>;
using TConnectionEnum = TSnapshotEnum<IEnumConnections, CONNECTDATA, &IID_IEnumConnections, THeldConnection>;

}  // namespace tovi::autom

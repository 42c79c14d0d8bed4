// The enumerators of the simulation server: each goes over a list fixed when
// it was made (a snapshot, shared with its clones), so that what a client
// changes meanwhile does not move it.
#pragma once

#include <objbase.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "SimCom.h"

namespace tovi::sim {

// What every enumerator does alike: the list and the position in it, IUnknown
// over TIntf (whose IID is Iid), Skip, Reset and Clone. TDerived adds Next,
// which differs by interface, and may answer more interfaces; it is copied to
// make a clone (a new object on the same list, at the same position).
template <class TDerived, class TIntf, const IID& Iid, class TElem>
class TSimListEnum : public TSimObject, public TIntf {
public:
  using TList = std::shared_ptr<const std::vector<TElem>>;

  STDMETHODIMP QueryInterface(REFIID Riid, void** Ppv) override {
    if (!Ppv) return E_POINTER;
    *Ppv = nullptr;
    if (Riid != IID_IUnknown && Riid != Iid) return E_NOINTERFACE;
    *Ppv = static_cast<TIntf*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return DoAddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return DoRelease(); }

  STDMETHODIMP Skip(ULONG Celt) override {
    const size_t Left = FList->size() - FPos;
    FPos += std::min<size_t>(Celt, Left);
    return Celt <= Left ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    FPos = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(TIntf** Out) override { return CloneAs(Out); }

protected:
  TSimListEnum(TSimObjectKind Kind, TList List) : TSimObject(Kind), FList(std::move(List)) {}
  // A clone's: a count of its own, the same list and position.
  TSimListEnum(const TSimListEnum& Other) : TSimObject(Other.Kind()), FList(Other.FList), FPos(Other.FPos) {}

  // A clone handed out as the interface TOut of TDerived.
  template <class TOut>
  HRESULT CloneAs(TOut** Out) {
    if (!Out) return E_POINTER;
    *Out = nullptr;
    return SimGuard([&] {
      *Out = static_cast<TOut*>(new TDerived(static_cast<const TDerived&>(*this)));
      return S_OK;
    });
  }

  // Next of the usual shape: the caller's arguments checked, then the call's
  // fault (Fault, when given), then up to Celt elements from the position, each
  // handed out by Put. Should Put raise, what was handed out is taken back by
  // Take, the position stays, and the call fails.
  template <class TOut, class FFault, class FPut, class FTake>
  HRESULT NextOf(ULONG Celt, TOut* Rgelt, ULONG* Fetched, FFault&& Fault, FPut&& Put, FTake&& Take) {
    if (Fetched) *Fetched = 0;
    if (!Rgelt) return E_POINTER;
    if (Celt > 1 && !Fetched) return E_INVALIDARG;
    if (std::optional<HRESULT> F = Fault()) return *F;
    return SimGuard([&]() -> HRESULT {
      ULONG N = 0;
      try {
        for (; N < Celt && FPos < FList->size(); ++N, ++FPos) Rgelt[N] = Put((*FList)[FPos]);
      } catch (...) {
        for (ULONG I = 0; I < N; ++I) Take(Rgelt[I]);
        FPos -= N;
        throw;
      }
      if (Fetched) *Fetched = N;
      return N == Celt ? S_OK : S_FALSE;
    });
  }

  static std::optional<HRESULT> NoFault() { return std::nullopt; }

  TList FList;
  size_t FPos = 0;
};

// An enumerator of interface pointers (IEnumUnknown, IEnumConnectionPoints):
// each is handed out with a reference of its own.
template <class TIntf, const IID& Iid, class TElem>
class TSimRefEnum final : public TSimListEnum<TSimRefEnum<TIntf, Iid, TElem>, TIntf, Iid, TComPtr<TElem>> {
  using TBase = TSimListEnum<TSimRefEnum<TIntf, Iid, TElem>, TIntf, Iid, TComPtr<TElem>>;

public:
  TSimRefEnum(TSimObjectKind Kind, typename TBase::TList List) : TBase(Kind, std::move(List)) {}

  STDMETHODIMP Next(ULONG Celt, TElem** Rgelt, ULONG* Fetched) override {
    return this->NextOf(
        Celt, Rgelt, Fetched, TBase::NoFault,
        [](const TComPtr<TElem>& P) {
          P->AddRef();
          return P.get();
        },
        [](TElem*&) {});
  }
};

}  // namespace tovi::sim

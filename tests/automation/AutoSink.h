// A C++ event sink for the automation objects' connection points, as a
// client's event object receives the events.
#pragma once

#include <gtest/gtest.h>

#include <olectl.h>

#include <functional>
#include <vector>

#include "AutoTestSupport.h"

namespace tovi::autotest {

// An event sink that answers the dispinterface it is advised on and records
// what each call brought. Counted like any COM object: a test that stops
// early leaves it to whoever still holds it.
class TSink final : public IDispatch {
public:
  explicit TSink(const IID& Source) : FSource(Source) {}
  struct TEvent {
    DISPID Id;
    std::vector<VARTYPE> Types;  // declared order
    std::vector<LONG> Scalars;   // the VT_I4 arguments, declared order
    std::vector<int32_t> Handles;
    std::vector<LONG> Lower;     // lower bound of each array argument
    std::vector<LONG> Upper;
    std::vector<std::vector<TVariant>> Arrays;  // each array argument's elements, from its lower bound
  };
  std::vector<TEvent> Events;
  std::function<void()> OnEvent;  // runs inside the event

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID I, void** P) override {
    *P = nullptr;
    if (IsEqualIID(I, IID_IUnknown) || IsEqualIID(I, IID_IDispatch) || IsEqualIID(I, FSource)) {
      *P = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++Refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG N = --Refs;
    if (N == 0) delete this;
    return N;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* N) override {
    *N = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID Id, REFIID, LCID, WORD Flags, DISPPARAMS* P, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    EXPECT_EQ(Flags, DISPATCH_METHOD);
    TEvent E{Id, {}, {}, {}, {}, {}, {}};
    for (UINT K = P->cArgs; K-- > 0;) {
      const VARIANT& A = P->rgvarg[K];
      E.Types.push_back(A.vt);
      if (A.vt == VT_I4) E.Scalars.push_back(A.lVal);
      if ((A.vt & VT_ARRAY) && (A.vt & VT_BYREF)) {
        LONG Lo = 0, Hi = -1;
        SafeArrayGetLBound(*A.pparray, 1, &Lo);
        SafeArrayGetUBound(*A.pparray, 1, &Hi);
        E.Lower.push_back(Lo);
        E.Upper.push_back(Hi);
        E.Arrays.emplace_back();
        for (LONG I = Lo; I <= Hi; ++I) E.Arrays.back().push_back(ElementOf(*A.pparray, I));
        if (E.Handles.empty() && A.vt == (VT_BYREF | VT_ARRAY | VT_I4))
          for (LONG I = Lo; I <= Hi; ++I) E.Handles.push_back(ElementOf(*A.pparray, I).AsInt32());
      }
    }
    Events.push_back(E);
    if (OnEvent) OnEvent();
    return S_OK;
  }
  ULONG Refs = 1;

private:
  IID FSource;
};

// Advises Sink on Source's connection point for Iid; answers the cookie.
inline DWORD Advise(IDispatch* Source, const IID& Iid, TSink& Sink, TComPtr<IConnectionPoint>& Point) {
  TComPtr<IConnectionPointContainer> C;
  EXPECT_HRESULT_SUCCEEDED(Source->QueryInterface(IID_IConnectionPointContainer, C.put_void()));
  EXPECT_HRESULT_SUCCEEDED(C->FindConnectionPoint(Iid, Point.put()));
  DWORD Cookie = 0;
  EXPECT_HRESULT_SUCCEEDED(Point->Advise(static_cast<IDispatch*>(&Sink), &Cookie));
  return Cookie;
}

}  // namespace tovi::autotest

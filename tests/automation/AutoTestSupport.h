// Calling the automation objects as late-bound clients do (GetIDsOfNames +
// Invoke, arguments in the shapes real clients send) and building the arrays
// those clients pass.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <string>
#include <vector>

#include "tovi/ComTypes.h"

namespace tovi::autotest {

// The result of one late-bound call.
struct TCall {
  HRESULT Hr = E_FAIL;
  TVariant Result;
  HRESULT Scode = S_OK;      // from EXCEPINFO when Hr is DISP_E_EXCEPTION
  std::wstring Description;  // from EXCEPINFO
  UINT ArgErr = ~0u;
};

// Calls Name on D with Args in declared order (they are reversed into
// rgvarg here); Flags as the client sends them. Args are passed as given:
// by-reference ones point at the caller's VARIANTs.
inline TCall Invoke(IDispatch* D, const wchar_t* Name, WORD Flags, std::vector<VARIANT> Args = {}) {
  TCall R;
  DISPID Id = 0;
  LPOLESTR N = const_cast<LPOLESTR>(Name);
  R.Hr = D->GetIDsOfNames(IID_NULL, &N, 1, LOCALE_USER_DEFAULT, &Id);
  if (FAILED(R.Hr)) return R;
  std::vector<VARIANT> Rev(Args.rbegin(), Args.rend());
  DISPID Put = DISPID_PROPERTYPUT;
  DISPPARAMS P{Rev.data(), nullptr, static_cast<UINT>(Rev.size()), 0};
  if (Flags & DISPATCH_PROPERTYPUT) {
    P.rgdispidNamedArgs = &Put;
    P.cNamedArgs = 1;
  }
  EXCEPINFO E{};
  R.Hr = D->Invoke(Id, IID_NULL, LOCALE_USER_DEFAULT, Flags, &P, R.Result.put(), &E, &R.ArgErr);
  if (E.pfnDeferredFillIn) E.pfnDeferredFillIn(&E);
  R.Scode = E.scode;
  if (E.bstrDescription) R.Description.assign(E.bstrDescription, SysStringLen(E.bstrDescription));
  SysFreeString(E.bstrSource);
  SysFreeString(E.bstrDescription);
  SysFreeString(E.bstrHelpFile);
  return R;
}

inline TCall Get(IDispatch* D, const wchar_t* Name) { return Invoke(D, Name, DISPATCH_PROPERTYGET); }
inline TCall Method(IDispatch* D, const wchar_t* Name, std::vector<VARIANT> Args = {}) {
  return Invoke(D, Name, DISPATCH_METHOD, std::move(Args));
}
inline TCall Put(IDispatch* D, const wchar_t* Name, VARIANT Value) {
  return Invoke(D, Name, DISPATCH_PROPERTYPUT, {Value});
}

// Scalar arguments (the VARIANT does not own anything but its BSTR, which the
// caller frees with Free).
inline VARIANT I4(LONG V) {
  VARIANT R;
  R.vt = VT_I4;
  R.lVal = V;
  return R;
}
inline VARIANT I2(SHORT V) {
  VARIANT R;
  R.vt = VT_I2;
  R.iVal = V;
  return R;
}
inline VARIANT Bool(bool V) {
  VARIANT R;
  R.vt = VT_BOOL;
  R.boolVal = V ? VARIANT_TRUE : VARIANT_FALSE;
  return R;
}
inline VARIANT Missing() {
  VARIANT R;
  R.vt = VT_ERROR;
  R.scode = DISP_E_PARAMNOTFOUND;
  return R;
}
inline VARIANT RefVariant(VARIANT* Target) {
  VARIANT R;
  R.vt = VT_BYREF | VT_VARIANT;
  R.pvarVal = Target;
  return R;
}
inline VARIANT RefArray(VARTYPE Elem, SAFEARRAY** Target) {
  VARIANT R;
  R.vt = VT_BYREF | VT_ARRAY | Elem;
  R.pparray = Target;
  return R;
}

// A one-dimensional array of Elem with lower bound Lower holding Values
// (each converted to Elem). Owned by the returned holder.
inline TSafeArray MakeArray(VARTYPE Elem, LONG Lower, const std::vector<TVariant>& Values) {
  SAFEARRAYBOUND B{static_cast<ULONG>(Values.size()), Lower};
  TSafeArray A(SafeArrayCreate(Elem, 1, &B));
  for (LONG I = 0; I < static_cast<LONG>(Values.size()); ++I) {
    LONG At = Lower + I;
    TVariant C;
    VariantChangeType(C.put(), const_cast<VARIANT*>(Values[static_cast<size_t>(I)].get()), 0, Elem == VT_VARIANT ? Values[static_cast<size_t>(I)].vt() : Elem);
    VARIANT* P = const_cast<VARIANT*>(C.get());
    if (Elem == VT_VARIANT)
      SafeArrayPutElement(A.get(), &At, P);
    else if (Elem == VT_BSTR)
      SafeArrayPutElement(A.get(), &At, P->bstrVal);
    else
      SafeArrayPutElement(A.get(), &At, &P->lVal);
  }
  return A;
}

// Lower and upper bound and element type of an array value.
struct TShape {
  VARTYPE Vt = VT_EMPTY;  // of the VARIANT holding it
  LONG Lower = 0, Upper = -1;
};
inline TShape ShapeOf(const VARIANT& V) {
  TShape S;
  S.Vt = V.vt;
  SAFEARRAY* A = (V.vt & VT_BYREF) ? *V.pparray : V.parray;
  if ((V.vt & VT_ARRAY) && A) {
    SafeArrayGetLBound(A, 1, &S.Lower);
    SafeArrayGetUBound(A, 1, &S.Upper);
  }
  return S;
}
inline TShape ShapeOf(SAFEARRAY* A, VARTYPE Elem) {
  VARIANT V;
  V.vt = VT_ARRAY | Elem;
  V.parray = A;
  return ShapeOf(V);
}

// Element Index of an array value, as a VARIANT.
inline TVariant ElementOf(SAFEARRAY* A, LONG Index) {
  VARTYPE Vt = VT_EMPTY;
  SafeArrayGetVartype(A, &Vt);
  VARIANT E;
  VariantInit(&E);
  if (Vt == VT_VARIANT) {
    SafeArrayGetElement(A, &Index, &E);
  } else {
    E.vt = Vt;
    SafeArrayGetElement(A, &Index, &E.lVal);
  }
  return TVariant::Attach(E);
}
inline TVariant ElementOf(const VARIANT& V, LONG Index) {
  return ElementOf((V.vt & VT_BYREF) ? *V.pparray : V.parray, Index);
}

}  // namespace tovi::autotest

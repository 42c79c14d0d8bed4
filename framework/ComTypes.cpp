#include "ComTypes.h"

#include <cstring>

namespace tovi {

TBstr::TBstr(const std::wstring& S) : FStr(SysAllocStringLen(S.data(), static_cast<UINT>(S.size()))) {
  if (!FStr) throw EOleSysError(E_OUTOFMEMORY);
}

wchar_t* AllocCoTaskString(const std::wstring& S) {
  auto* P = static_cast<wchar_t*>(CoTaskMemAlloc((S.size() + 1) * sizeof(wchar_t)));
  if (!P) throw EOleSysError(E_OUTOFMEMORY);
  std::memcpy(P, S.c_str(), (S.size() + 1) * sizeof(wchar_t));
  return P;
}

TVariant::TVariant(const TVariant& O) {
  InitVariant(FV);
  OleCheck(Copy(O.FV));
}

TVariant::TVariant(const VARIANT& Source) {
  InitVariant(FV);
  OleCheck(Copy(Source));
}

TVariant::TVariant(int32_t V) {
  InitVariant(FV);
  FV.vt = VT_I4;
  FV.lVal = V;
}

TVariant::TVariant(int16_t V) {
  InitVariant(FV);
  FV.vt = VT_I2;
  FV.iVal = V;
}

TVariant::TVariant(uint8_t V) {
  InitVariant(FV);
  FV.vt = VT_UI1;
  FV.bVal = V;
}

TVariant::TVariant(double V) {
  InitVariant(FV);
  FV.vt = VT_R8;
  FV.dblVal = V;
}

TVariant::TVariant(bool V) {
  InitVariant(FV);
  FV.vt = VT_BOOL;
  FV.boolVal = V ? VARIANT_TRUE : VARIANT_FALSE;
}

TVariant::TVariant(const wchar_t* V) : TVariant(std::wstring(V ? V : L"")) {}

TVariant::TVariant(const std::wstring& V) {
  InitVariant(FV);
  TBstr B(V);
  FV.vt = VT_BSTR;
  FV.bstrVal = B.release();
}

TVariant& TVariant::operator=(const TVariant& O) {
  if (this != &O) {
    TVariant Tmp(O);
    *this = std::move(Tmp);
  }
  return *this;
}

TVariant& TVariant::operator=(TVariant&& O) noexcept {
  if (this != &O) {
    reset();
    FV = O.FV;
    InitVariant(O.FV);
  }
  return *this;
}

TVariant TVariant::Null() {
  TVariant R;
  R.FV.vt = VT_NULL;
  return R;
}

TVariant TVariant::Attach(VARIANT& Source) {
  TVariant R;
  R.FV = Source;
  InitVariant(Source);
  return R;
}

void TVariant::CopyTo(VARIANT* Dest) const {
  InitVariant(*Dest);
  OleCheck(VariantCopy(Dest, const_cast<VARIANT*>(&FV)));
}

TSafeArrayLock::TSafeArrayLock(SAFEARRAY* A) {
  OleCheck(SafeArrayAccessData(A, &FData));
  FArray = A;
}

TComApartment::TComApartment(DWORD Model) : FResult(CoInitializeEx(nullptr, Model)) {}

std::optional<int32_t> VariantAsInt32(const VARIANT& V) {
  TVariant I4;
  if (FAILED(VariantChangeType(I4.put(), const_cast<VARIANT*>(&V), 0, VT_I4))) return std::nullopt;
  return static_cast<int32_t>(I4.get()->lVal);
}

}  // namespace tovi

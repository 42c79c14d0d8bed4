/*
 * Wraps COM strings and VARIANTs. TBstr and AllocCoTaskString allocate strings with the COM
 * allocators and throw EOleSysError when out of memory. TVariant owns one VARIANT: it builds typed
 * values from C++ numbers and strings (narrow strings are read as UTF-8), copies through Copy and
 * OleCheck, and on a move takes the VARIANT while leaving the source empty. Every As* reader goes
 * through Converted, which calls VariantChangeTypeEx and raises EConvertError with both type
 * names. Also holds a safe-array data lock, an apartment holder that keeps the CoInitializeEx
 * result, and a conversion that reports failure instead of throwing.
 */
#include "tovi/ComTypes.h"

#include <cstring>
#include <iterator>

namespace tovi {

// The length comes from size(), so embedded null characters are kept.
TBstr::TBstr(const std::wstring& S) : FStr(SysAllocStringLen(S.data(), static_cast<UINT>(S.size()))) {
  if (!FStr) throw EOleSysError(E_OUTOFMEMORY);
}

// The copy includes the terminator. The memory comes from CoTaskMemAlloc, so whoever receives it
// frees it with CoTaskMemFree.
wchar_t* AllocCoTaskString(const std::wstring& S) {
  auto* P = static_cast<wchar_t*>(CoTaskMemAlloc((S.size() + 1) * sizeof(wchar_t)));
  if (!P) throw EOleSysError(E_OUTOFMEMORY);
  std::memcpy(P, S.c_str(), (S.size() + 1) * sizeof(wchar_t));
  return P;
}

TVariant::TVariant(const TVariant& O) {
  // Copy gets an empty target; if it fails, OleCheck throws out of the constructor.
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

TVariant::TVariant(uint32_t V) {
  InitVariant(FV);
  FV.vt = VT_UI4;
  FV.ulVal = V;
}

TVariant::TVariant(int64_t V) {
  InitVariant(FV);
  FV.vt = VT_I8;
  FV.llVal = V;
}

TVariant::TVariant(uint64_t V) {
  InitVariant(FV);
  FV.vt = VT_UI8;
  FV.ullVal = V;
}

TVariant::TVariant(double V) {
  InitVariant(FV);
  FV.vt = VT_R8;
  FV.dblVal = V;
}

TVariant::TVariant(bool V) {
  InitVariant(FV);
  FV.vt = VT_BOOL;
  // VARIANT_TRUE, not 1, is the value COM reads as true.
  FV.boolVal = V ? VARIANT_TRUE : VARIANT_FALSE;
}

// A null pointer becomes an empty string, not an error.
TVariant::TVariant(const wchar_t* V) : TVariant(std::wstring(V ? V : L"")) {}

TVariant::TVariant(const std::wstring& V) : TVariant(std::wstring_view(V)) {}

TVariant::TVariant(std::wstring_view V) {
  InitVariant(FV);
  // vt is set only after the allocation succeeds, so a failure never leaves a VT_BSTR with a null
  // pointer.
  FV.bstrVal = SysAllocStringLen(V.data(), static_cast<UINT>(V.size()));
  if (!FV.bstrVal) throw EOleSysError(E_OUTOFMEMORY);
  FV.vt = VT_BSTR;
}

TVariant::TVariant(const char* V) : TVariant(std::string_view(V ? V : "")) {}

TVariant::TVariant(const std::string& V) : TVariant(std::string_view(V)) {}

// Narrow text is taken as UTF-8 through the strict converter.
TVariant::TVariant(std::string_view V) : TVariant(Utf8ToWideStrict(V)) {}

TVariant& TVariant::operator=(const TVariant& O) {
  // Copying into a temporary first means a failed copy throws and leaves this value unchanged.
  if (this != &O) {
    TVariant Tmp(O);
    *this = std::move(Tmp);
  }
  return *this;
}

TVariant& TVariant::operator=(TVariant&& O) noexcept {
  if (this != &O) {
    // reset releases the current value. The source is then set back to empty so that it no longer
    // releases the VARIANT now held here.
    reset();
    FV = O.FV;
    InitVariant(O.FV);
  }
  return *this;
}

TVariant TVariant::Null() {
  TVariant R;
  // VT_NULL is a value distinct from the empty default, and Converted rejects both.
  R.FV.vt = VT_NULL;
  return R;
}

// Takes over Source without copying it. Source is emptied without being cleared, so only the
// result releases the value.
TVariant TVariant::Attach(VARIANT& Source) {
  TVariant R;
  R.FV = Source;
  InitVariant(Source);
  return R;
}

void TVariant::CopyTo(VARIANT* Dest) const {
  // Dest is initialised without being cleared, so it must not hold a value that still needs
  // releasing.
  InitVariant(*Dest);
  OleCheck(VariantCopy(Dest, const_cast<VARIANT*>(&FV)));
}

std::wstring VarTypeName(VARTYPE Type) {
  // Indexed by the base type number. A gap or a number past the table gives "VARTYPE n". Array and
  // byref flags are put in front, so VT_ARRAY|VT_I4 reads "VT_ARRAY|VT_I4".
  static const wchar_t* const Names[] = {
      L"VT_EMPTY", L"VT_NULL",     L"VT_I2",   L"VT_I4",      L"VT_R4",  L"VT_R8",  L"VT_CY",   L"VT_DATE",
      L"VT_BSTR",  L"VT_DISPATCH", L"VT_ERROR", L"VT_BOOL",   L"VT_VARIANT", L"VT_UNKNOWN", L"VT_DECIMAL", nullptr,
      L"VT_I1",    L"VT_UI1",      L"VT_UI2",  L"VT_UI4",     L"VT_I8",  L"VT_UI8", L"VT_INT",  L"VT_UINT"};
  std::wstring R;
  if (Type & VT_ARRAY) R += L"VT_ARRAY|";
  if (Type & VT_BYREF) R += L"VT_BYREF|";
  const VARTYPE Base = Type & VT_TYPEMASK;
  if (Base < std::size(Names) && Names[Base])
    R += Names[Base];
  else
    R += L"VARTYPE " + IntToStr(Base);
  return R;
}

TVariant TVariant::Converted(VARTYPE Type) const {
  const std::wstring Why = L"Cannot convert a value of type " + VarTypeName(FV.vt) + L" to " + VarTypeName(Type);
  // Empty and null values and arrays are refused before any conversion is tried, each with its own
  // reason added to the message.
  if (FV.vt == VT_EMPTY || FV.vt == VT_NULL) throw EConvertError(Why + L": there is no value");
  if (FV.vt & VT_ARRAY) throw EConvertError(Why + L": an array has no single value");
  TVariant R;
  // VARIANT_ALPHABOOL: a Boolean as text reads "True"/"False", as it does everywhere else.
  const HRESULT Hr = VariantChangeTypeEx(R.put(), const_cast<VARIANT*>(&FV), LOCALE_USER_DEFAULT,
                                         Type == VT_BSTR ? VARIANT_ALPHABOOL : 0, Type);
  // Overflow gets its own message. Any other failure, or a result of a different type, gets the
  // plain one.
  if (Hr == DISP_E_OVERFLOW) throw EConvertError(Why + L": the value is out of its range");
  if (FAILED(Hr) || R.vt() != Type) throw EConvertError(Why);
  // Some versions of the platform take a negative number into an unsigned type by its bits.
  if (Type == VT_UI1 || Type == VT_UI2 || Type == VT_UI4 || Type == VT_UI8) {
    TVariant Real;
    if (SUCCEEDED(VariantChangeTypeEx(Real.put(), const_cast<VARIANT*>(&FV), LOCALE_USER_DEFAULT, 0, VT_R8)) &&
        Real.FV.dblVal < 0)
      throw EConvertError(Why + L": the value is out of its range");
  }
  return R;
}

// Each reader goes through Converted, so a value that cannot be converted throws EConvertError
// instead of giving a default.
bool TVariant::AsBool() const { return Converted(VT_BOOL).FV.boolVal != VARIANT_FALSE; }
int32_t TVariant::AsInt32() const { return Converted(VT_I4).FV.lVal; }
int64_t TVariant::AsInt64() const { return Converted(VT_I8).FV.llVal; }
uint32_t TVariant::AsUInt32() const { return Converted(VT_UI4).FV.ulVal; }
uint64_t TVariant::AsUInt64() const { return Converted(VT_UI8).FV.ullVal; }
double TVariant::AsDouble() const { return Converted(VT_R8).FV.dblVal; }

std::wstring TVariant::AsString() const {
  // A BSTR is returned as it is, with its full SysStringLen length, and a null BSTR gives empty
  // text. Other types go through Converted.
  if (FV.vt == VT_BSTR) return FV.bstrVal ? std::wstring(FV.bstrVal, SysStringLen(FV.bstrVal)) : std::wstring();
  const TVariant Text = Converted(VT_BSTR);
  return std::wstring(Text.FV.bstrVal, SysStringLen(Text.FV.bstrVal));
}

std::string TVariant::AsUtf8() const { return WideToUtf8(AsString()); }

TSafeArrayLock::TSafeArrayLock(SAFEARRAY* A) {
  // FArray is set only after the lock succeeds.
  OleCheck(SafeArrayAccessData(A, &FData));
  FArray = A;
}

// Does not throw: the CoInitializeEx result is kept for the caller to check with Result.
TComApartment::TComApartment(DWORD Model) : FResult(CoInitializeEx(nullptr, Model)) {}

// Unlike Converted, failure gives nullopt, the locale is 0, and there is no separate check for
// negative values.
std::optional<int32_t> VariantAsInt32(const VARIANT& V) {
  TVariant I4;
  if (FAILED(VariantChangeType(I4.put(), const_cast<VARIANT*>(&V), 0, VT_I4))) return std::nullopt;
  return static_cast<int32_t>(I4.get()->lVal);
}

}  // namespace tovi

#include "ValueJson.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "tovi/ComTypes.h"
#include "ToviComn.h"
#include "ToviIntf.h"

namespace tovi::opcprop {

std::wstring JsonString(const std::wstring& S) {
  std::wstring R = L"\"";
  for (wchar_t C : S) {
    switch (C) {
      case L'"': R += L"\\\""; break;
      case L'\\': R += L"\\\\"; break;
      case L'\n': R += L"\\n"; break;
      case L'\r': R += L"\\r"; break;
      case L'\t': R += L"\\t"; break;
      default:
        if (C < 0x20)
          R += Format(L"\\u%04x", static_cast<unsigned>(C));
        else
          R += C;
    }
  }
  return R + L"\"";
}

std::wstring DateTimeText(TDateTime T) {
  SYSTEMTIME St;
  if (T == 0 || !DateTimeToSystemTime(T, St)) return {};
  return Format(L"%04u-%02u-%02uT%02u:%02u:%02u.%03u", St.wYear, St.wMonth, St.wDay, St.wHour, St.wMinute,
                St.wSecond, St.wMilliseconds);
}

std::wstring LocalTimeText(TDateTime T) {
  SYSTEMTIME Local, Utc;
  if (T == 0 || !DateTimeToSystemTime(T, Local)) return {};
  std::wstring Text = DateTimeText(T);
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &Local, &Utc)) return Text;
  const double Minutes = std::round((T - SystemTimeToDateTime(Utc)) * 1440.0);
  const int Offset = static_cast<int>(Minutes);
  const int Abs = Offset < 0 ? -Offset : Offset;
  return Text + Format(L"%lc%02d:%02d", Offset < 0 ? L'-' : L'+', Abs / 60, Abs % 60);
}

std::wstring TypeName(VARTYPE T) {
  const std::vector<std::wstring>& Idents = DatatypeIdents();
  const VARTYPE Base = T & VT_TYPEMASK;
  // Flags other than these make no data type of an item.
  if (Base >= Idents.size() || (T & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF))) return {};
  return Idents[Base].substr(2) + ((T & VT_ARRAY) ? L" array" : L"") + ((T & VT_BYREF) ? L" byref" : L"");
}

std::wstring TypeText(VARTYPE T) {
  const std::wstring Name = TypeName(T);
  return Name.empty() ? IntToStr(T) : Name + L" (" + IntToStr(T) + L")";
}

std::wstring ServerStateText(int32_t State) {
  const std::wstring Name = ServerStateToStr(State);
  return (Name.empty() ? L"unknown" : Name) + L" (" + IntToStr(State) + L")";
}

std::wstring ShortestReal(double D) {
  // A search over printf precisions depends on the runtime's printf and strtod
  // rounding correctly (not every runtime's does), and its exponents come
  // padded (e+049): to_chars gives the shortest round trip by construction.
  char Buf[64];
  const auto R = std::to_chars(Buf, Buf + sizeof Buf, D);
  return std::wstring(Buf, R.ptr);
}

namespace {

std::wstring JsonReal(double D, bool Single) {
  // JSON has no NaN or infinity: those stay text rather than turn into a wrong number.
  if (std::isnan(D)) return L"\"NaN\"";
  if (std::isinf(D)) return D < 0 ? L"\"-Infinity\"" : L"\"Infinity\"";
  if (!Single) return ShortestReal(D);
  char Buf[64];
  const auto R = std::to_chars(Buf, Buf + sizeof Buf, static_cast<float>(D));
  return std::wstring(Buf, R.ptr);
}

std::wstring JsonValueAt(const VARIANT& Value, int Depth);

// Whether an array's descriptor says it has no element: then there is nothing
// to misread, whatever its element type (an empty array of interfaces too).
bool HoldsNoElement(const VARIANT& V) {
  if ((V.vt & VT_BYREF) && !V.pparray) return false;
  const SAFEARRAY* A = (V.vt & VT_BYREF) ? *V.pparray : V.parray;
  if (!A || A->cDims == 0) return true;
  if (A->cDims > MaxArrayNesting) return false;  // bounds past those may not be there
  for (USHORT D = 0; D < A->cDims; ++D)
    if (A->rgsabound[D].cElements == 0) return true;
  return false;
}

// Dimension Dim of the array (the first one outermost) as nested JSON arrays;
// Depth: how many arrays hold this one.
std::wstring JsonArrayDim(TArrayReader& A, std::vector<LONG>& Index, UINT Dim, int Depth) {
  const LONG Lo = A.Lower(Dim);
  const ULONG N = A.Count(Dim);
  std::wstring R = L"[";
  for (ULONG K = 0; K < N; ++K) {
    if (K) R += L", ";
    Index[Dim] = static_cast<LONG>(Lo + static_cast<LONGLONG>(K));
    R += Dim + 1 < Index.size() ? JsonArrayDim(A, Index, Dim + 1, Depth)
                                : JsonValueAt(A.Element(Index.data()), Depth + 1);
  }
  return R + L"]";
}

std::wstring JsonValueAt(const VARIANT& Value, int Depth) {
  const VARIANT* Direct = DirectVariant(Value);
  if (!Direct) return JsonString(L"<unreadable value>");
  const VARIANT& V = *Direct;
  if (V.vt & VT_ARRAY) {
    if (Depth >= MaxArrayNesting) return JsonString(L"<arrays nested too deep>");
    TArrayReader A(V);
    if (!A.Readable()) return HoldsNoElement(V) ? L"[]" : JsonString(L"<unreadable array>");
    // Without elements the shape is left out: a descriptor's counts alone
    // could ask for any amount of "[]".
    bool Empty = A.Dims() == 0;
    for (UINT D = 0; D < A.Dims(); ++D) Empty = Empty || A.Count(D) == 0;
    if (Empty) return L"[]";
    std::vector<LONG> Index(A.Dims());
    return JsonArrayDim(A, Index, 0, Depth);
  }
  if (V.vt & VT_BYREF) {
    if (!V.byref) return JsonString(L"<unreadable value>");
    TVariant Copy;
    OleCheck(VariantCopyInd(Copy.put(), const_cast<VARIANT*>(&V)));
    return JsonValueAt(*Copy.get(), Depth);
  }
  switch (V.vt) {
    case VT_EMPTY:
    case VT_NULL: return L"null";
    case VT_BOOL: return V.boolVal ? L"true" : L"false";
    case VT_BSTR: return JsonString(V.bstrVal ? std::wstring(V.bstrVal, SysStringLen(V.bstrVal)) : std::wstring());
    case VT_I1: return IntToStr(V.cVal);
    case VT_UI1: return IntToStr(V.bVal);
    case VT_I2: return IntToStr(V.iVal);
    case VT_UI2: return IntToStr(V.uiVal);
    case VT_I4:
    case VT_INT: return IntToStr(V.lVal);
    case VT_UI4:
    case VT_UINT: return Format(L"%lu", static_cast<unsigned long>(V.ulVal));
    case VT_I8: return Format(L"%lld", static_cast<long long>(V.llVal));
    case VT_UI8: return Format(L"%llu", static_cast<unsigned long long>(V.ullVal));
    case VT_ERROR: return IntToStr(static_cast<int32_t>(V.scode));
    case VT_R4: return JsonReal(V.fltVal, true);
    case VT_R8: return JsonReal(V.dblVal, false);
    case VT_CY: {
      // Exact: four decimals of a 64-bit count.
      const long long C = V.cyVal.int64;
      const unsigned long long Abs = C < 0 ? 0ull - static_cast<unsigned long long>(C) : static_cast<unsigned long long>(C);
      return Format(L"%ls%llu.%04llu", C < 0 ? L"-" : L"", Abs / 10000, Abs % 10000);
    }
    case VT_DECIMAL: {
      TVariant Text;
      OleCheck(VariantChangeTypeEx(Text.put(), const_cast<VARIANT*>(&V), LOCALE_INVARIANT, 0, VT_BSTR));
      return std::wstring(Text.get()->bstrVal, SysStringLen(Text.get()->bstrVal));
    }
    case VT_DATE: return JsonString(DateTimeText(V.date));
    default: return JsonString(VariantToStr(V));
  }
}

// The library's text of a value, with dates in ISO 8601; Depth as in
// JsonValueAt. Arrays as the library writes them: "a;b;" and "<...>" for a
// nested one.
std::wstring ValueTextAt(const VARIANT& Value, int Depth) {
  const VARIANT* Direct = DirectVariant(Value);
  if (!Direct) return {};
  const VARIANT& V = *Direct;
  if (V.vt & VT_ARRAY) {
    const VARTYPE Element = V.vt & VT_TYPEMASK;
    if ((Element != VT_DATE && Element != VT_VARIANT) || Depth >= MaxArrayNesting) return VariantToStr(V);
    TArrayReader A(V);
    if (!A.Readable() || A.Dims() != 1) return VariantToStr(V);
    std::wstring R;
    for (ULONG K = 0; K < A.Count(0); ++K) {
      const LONG I = static_cast<LONG>(A.Lower(0) + static_cast<LONGLONG>(K));
      const VARIANT& E = A.Element(&I);
      const VARIANT* D = DirectVariant(E);
      if (D && (D->vt & VT_ARRAY))
        R += L"<" + ValueTextAt(*D, Depth + 1) + L">";
      else
        R += ValueTextAt(E, Depth + 1) + L";";
    }
    return R;
  }
  if (V.vt == VT_DATE) return DateTimeText(V.date);
  if (V.vt == (VT_DATE | VT_BYREF)) return V.pdate ? DateTimeText(*V.pdate) : std::wstring();
  return VariantToStr(V);
}

}  // namespace

std::wstring ValueText(const VARIANT& V) {
  try {
    return ValueTextAt(V, 0);
  } catch (const Exception&) {
    return VariantToStr(V);
  }
}

std::wstring JsonValue(const VARIANT& V) {
  try {
    return JsonValueAt(V, 0);
  } catch (const Exception& E) {
    return JsonString(E.Message());
  }
}

}  // namespace tovi::opcprop

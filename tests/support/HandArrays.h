// Safe arrays made by hand, for readers that must not trust a server's
// arrays: labels that disagree with the descriptor, descriptors of any shape,
// arrays of variants nested deep.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <utility>

#include "tovi/ComTypes.h"

namespace tovi::test {

// A variant that lends Array under the label Vt; never to be cleared.
inline VARIANT Lent(VARTYPE Vt, SAFEARRAY* Array) {
  VARIANT V{};
  V.vt = Vt;
  V.parray = Array;
  return V;
}

// A by-reference variant of type Vt | VT_BYREF pointing to Target.
inline VARIANT Ref(VARTYPE Vt, void* Target) {
  VARIANT V{};
  V.vt = static_cast<VARTYPE>(Vt | VT_BYREF);
  V.byref = Target;
  return V;
}

// A platform-made vector of Count elements of Type: variants hold the I4
// values 1, 2, ..., texts are "x", numbers zero.
inline TVariant MakeArray(VARTYPE Type, ULONG Count) {
  SAFEARRAY* A = SafeArrayCreateVector(Type, 0, Count);
  for (LONG I = 0; I < static_cast<LONG>(Count); ++I) {
    if (Type == VT_VARIANT) {
      TVariant E(static_cast<int32_t>(I + 1));
      SafeArrayPutElement(A, &I, const_cast<VARIANT*>(E.get()));
    } else if (Type == VT_BSTR) {
      TBstr S(L"x");
      SafeArrayPutElement(A, &I, S.get());
    }
  }
  VARIANT V = Lent(static_cast<VARTYPE>(VT_ARRAY | Type), A);
  return TVariant::Attach(V);
}

// A one-dimensional array of Count zeroed elements of ElementSize bytes from
// index Lower, whose descriptor claims Features. The claim is taken back
// before the array is destroyed: its zeroed elements hold nothing to free.
class THandArray {
public:
  THandArray(USHORT Features, ULONG ElementSize, ULONG Count, LONG Lower = 0) {
    SafeArrayAllocDescriptor(1, &FArray);
    FArray->cbElements = ElementSize;
    FArray->rgsabound[0].cElements = Count;
    FArray->rgsabound[0].lLbound = Lower;
    SafeArrayAllocData(FArray);
    FArray->fFeatures = Features;
  }
  ~THandArray() {
    FArray->fFeatures = 0;
    SafeArrayDestroy(FArray);
  }
  THandArray(const THandArray&) = delete;
  THandArray& operator=(const THandArray&) = delete;
  SAFEARRAY* get() const { return FArray; }
  VARIANT As(VARTYPE Vt) const { return Lent(Vt, FArray); }

private:
  SAFEARRAY* FArray = nullptr;
};

// Arrays of variants Levels deep (the outermost counts as one), each holding
// one element, the innermost the I4 value 7. Freed level by level: the
// platform would free such a chain by recursion.
class TNestedArrays {
public:
  explicit TNestedArrays(int Levels) {
    SAFEARRAY* Inner = SafeArrayCreateVector(VT_I4, 0, 1);
    LONG Zero = 0, Seven = 7;
    SafeArrayPutElement(Inner, &Zero, &Seven);
    FValue = Lent(VT_ARRAY | VT_I4, Inner);
    for (int L = 1; L < Levels; ++L) {
      SAFEARRAY* Outer = SafeArrayCreateVector(VT_VARIANT, 0, 1);
      *static_cast<VARIANT*>(Outer->pvData) = FValue;  // moved in, not copied
      FValue = Lent(VT_ARRAY | VT_VARIANT, Outer);
    }
  }
  ~TNestedArrays() {
    while (FValue.vt == (VT_ARRAY | VT_VARIANT)) {
      VARIANT* Inner = static_cast<VARIANT*>(FValue.parray->pvData);
      VARIANT Next = std::exchange(*Inner, VARIANT{});
      SafeArrayDestroy(FValue.parray);
      FValue = Next;
    }
    VariantClear(&FValue);
  }
  TNestedArrays(const TNestedArrays&) = delete;
  TNestedArrays& operator=(const TNestedArrays&) = delete;
  const VARIANT& get() const { return FValue; }

private:
  VARIANT FValue{};
};

}  // namespace tovi::test

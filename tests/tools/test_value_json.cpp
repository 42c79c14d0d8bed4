// opcprop's JSON text of values, from values made by hand: what a hostile
// server may hand over is printed as what it is, or marked unreadable.
#include <gtest/gtest.h>

#include "HandArrays.h"
#include "ToviComn.h"
#include "ValueJson.h"

using namespace tovi;
using namespace tovi::opcprop;
using namespace tovi::test;

namespace {

std::string Json(const VARIANT& V) { return WideToUtf8(JsonValue(V)); }

TEST(ValueJson, ArraysAreReadOnlyAsTheirDescriptorSays) {
  TVariant Variants = MakeArray(VT_VARIANT, 2), Ints = MakeArray(VT_I4, 3);
  THandArray Blobs4K(0, 4096, 2), Records(FADF_RECORD, 4, 2);
  TVariant TwoByThree;
  {
    SAFEARRAYBOUND B[2] = {{2, 0}, {3, 1}};
    VARIANT V = Lent(VT_ARRAY | VT_I2, SafeArrayCreate(VT_I2, 2, B));
    TwoByThree = TVariant::Attach(V);
  }
  TVariant ManyDims;  // more dimensions than any reader follows
  {
    SAFEARRAYBOUND B[MaxArrayNesting + 1];
    for (auto& D : B) D = {1, 0};
    VARIANT V = Lent(VT_ARRAY | VT_I4, SafeArrayCreate(VT_I4, MaxArrayNesting + 1, B));
    ManyDims = TVariant::Attach(V);
  }
  TVariant Holder;  // variants holding a number and a mislabelled array
  {
    SAFEARRAY* A = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    VARIANT* E = static_cast<VARIANT*>(A->pvData);
    E[0].vt = VT_I4;
    E[0].lVal = 1;
    VariantCopy(&E[1], const_cast<VARIANT*>(Variants.get()));
    E[1].vt = VT_ARRAY | VT_I1;  // destroyed by its descriptor, whatever the label
    VARIANT V = Lent(VT_ARRAY | VT_VARIANT, A);
    Holder = TVariant::Attach(V);
  }
  // Interfaces have no text: an array of them is unreadable unless it is empty.
  TVariant NoObjects, TwoObjects, NoObjectRows;
  {
    VARIANT V = Lent(VT_ARRAY | VT_DISPATCH, SafeArrayCreateVector(VT_DISPATCH, 0, 0));
    NoObjects = TVariant::Attach(V);
    V = Lent(VT_ARRAY | VT_DISPATCH, SafeArrayCreateVector(VT_DISPATCH, 0, 2));
    TwoObjects = TVariant::Attach(V);
    SAFEARRAYBOUND B[2] = {{3, 0}, {0, 0}};
    V = Lent(VT_ARRAY | VT_UNKNOWN, SafeArrayCreate(VT_UNKNOWN, 2, B));
    NoObjectRows = TVariant::Attach(V);
  }
  SAFEARRAY* IntsArray = Ints.get()->parray;
  SAFEARRAY* NoObjectsArray = NoObjects.get()->parray;
  VARIANT VariantsValue = *Variants.get();
  const struct {
    const char* What;
    VARIANT Value;
    const char* Json;
  } Cases[] = {
      {"variants", *Variants.get(), "[1, 2]"},
      {"variants labelled I1", Lent(VT_ARRAY | VT_I1, Variants.get()->parray), "\"<unreadable array>\""},
      {"integers labelled VARIANT", Lent(VT_ARRAY | VT_VARIANT, Ints.get()->parray), "\"<unreadable array>\""},
      {"4 KB elements labelled I4", Blobs4K.As(VT_ARRAY | VT_I4), "\"<unreadable array>\""},
      {"records labelled I4", Records.As(VT_ARRAY | VT_I4), "\"<unreadable array>\""},
      {"a mislabelled array among variants", *Holder.get(), "[1, \"<unreadable array>\"]"},
      {"two dimensions", *TwoByThree.get(), "[[0, 0, 0], [0, 0, 0]]"},
      {"too many dimensions", *ManyDims.get(), "\"<unreadable array>\""},
      {"an array by reference", Ref(VT_ARRAY | VT_I4, &IntsArray), "[0, 0, 0]"},
      {"an array reference to nothing", Ref(VT_ARRAY | VT_I4, nullptr), "\"<unreadable array>\""},
      {"a variant by reference", Ref(VT_VARIANT, &VariantsValue), "[1, 2]"},
      {"no objects", *NoObjects.get(), "[]"},
      {"no objects by reference", Ref(VT_ARRAY | VT_DISPATCH, &NoObjectsArray), "[]"},
      {"three empty rows of objects", *NoObjectRows.get(), "[]"},
      {"two objects", *TwoObjects.get(), "\"<unreadable array>\""},
      {"a variant reference to nothing", Ref(VT_VARIANT, nullptr), "\"<unreadable value>\""},
  };
  for (const auto& C : Cases) EXPECT_EQ(Json(C.Value), C.Json) << C.What;
}

TEST(ValueJson, ArraysOfVariantsNestedDeep) {
  std::string Deepest = "7";
  for (int L = 0; L < MaxArrayNesting; ++L) Deepest = "[" + Deepest + "]";
  EXPECT_EQ(Json(TNestedArrays(MaxArrayNesting).get()), Deepest);
  // The levels within the limit are printed, the rest is marked.
  std::string Cut = "\"<arrays nested too deep>\"";
  for (int L = 0; L < MaxArrayNesting; ++L) Cut = "[" + Cut + "]";
  EXPECT_EQ(Json(TNestedArrays(MaxArrayNesting + 1).get()), Cut);
  EXPECT_EQ(Json(TNestedArrays(5000).get()), Cut);
}

TEST(ValueJson, TextsKeepEveryCharacter) {
  std::wstring Big(1 << 20, L'a');
  Big[3] = L'\0';
  Big[4] = L'"';
  TVariant V(Big);
  const std::string J = Json(*V.get());
  EXPECT_EQ(J.size(), Big.size() + 2 + 5 + 1);  // quotes, \u0000 and \"
  EXPECT_EQ(J.substr(0, 13), "\"aaa\\u0000\\\"a");
}

}  // namespace

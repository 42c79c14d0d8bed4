// opcprop's JSON and text of values and types, from values made by hand: what
// a hostile server may hand over is printed as what it is, or marked unreadable.
#include <gtest/gtest.h>

#include <cmath>

#include "HandArrays.h"
#include "ToviComn.h"
#include "ValueJson.h"

using namespace tovi;
using namespace tovi::opcprop;
using namespace tovi::test;

namespace {

// JsonValue's wide text is converted to UTF-8 here, so every expectation below can be a narrow
// literal.
std::string Json(const VARIANT& V) { return WideToUtf8(JsonValue(V)); }

// Each case pairs a value with the JSON it must produce. A value whose VT label disagrees with its
// array, or that is too deep, missing or holds interfaces, must come out as a quoted marker and
// never as numbers read from memory of the wrong kind.
TEST(ValueJson, ArraysAreReadOnlyAsTheirDescriptorSays) {
  TVariant Variants = MakeArray(VT_VARIANT, 2), Ints = MakeArray(VT_I4, 3);
  // Blobs4K and Records back the cases "4 KB elements labelled I4" and "records labelled I4".
  // Their descriptors contradict the I4 label, so both cases expect the unreadable marker.
  THandArray Blobs4K(0, 4096, 2), Records(FADF_RECORD, 4, 2);
  TVariant TwoByThree;
  {
    // Each bound is {element count, lower bound}: 2 rows starting at 0 and 3 columns starting at
    // 1. The expected JSON is two lists of three zeros, so a lower bound of 1 does not shift or
    // pad the output.
    SAFEARRAYBOUND B[2] = {{2, 0}, {3, 1}};
    VARIANT V = Lent(VT_ARRAY | VT_I2, SafeArrayCreate(VT_I2, 2, B));
    TwoByThree = TVariant::Attach(V);
  }
  TVariant ManyDims;  // more dimensions than any reader follows
  {
    // This builds one dimension more than MaxArrayNesting, one element each, so the reader must
    // stop at the limit and give the marker instead of nested lists.
    SAFEARRAYBOUND B[MaxArrayNesting + 1];
    for (auto& D : B) D = {1, 0};
    VARIANT V = Lent(VT_ARRAY | VT_I4, SafeArrayCreate(VT_I4, MaxArrayNesting + 1, B));
    ManyDims = TVariant::Attach(V);
  }
  TVariant Holder;  // variants holding a number and a mislabelled array
  {
    SAFEARRAY* A = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    // The elements are written straight into the vector's buffer. Element 0 becomes the integer 1,
    // which the expected JSON shows as the first item.
    VARIANT* E = static_cast<VARIANT*>(A->pvData);
    E[0].vt = VT_I4;
    E[0].lVal = 1;
    // Element 1 gets its own copy of the [1, 2] variant array before its label is changed. Only
    // the label is wrong, so the holder expects [1, marker] and the good neighbour is still
    // printed.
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
    // Three rows of zero elements hold no interfaces at all, so this case expects [] even though
    // its type is VT_UNKNOWN.
    SAFEARRAYBOUND B[2] = {{3, 0}, {0, 0}};
    V = Lent(VT_ARRAY | VT_UNKNOWN, SafeArrayCreate(VT_UNKNOWN, 2, B));
    NoObjectRows = TVariant::Attach(V);
  }
  // The by-reference cases hold the addresses of IntsArray, NoObjectsArray and VariantsValue.
  // These locals must stay alive until the loop below has run.
  SAFEARRAY* IntsArray = Ints.get()->parray;
  SAFEARRAY* NoObjectsArray = NoObjects.get()->parray;
  // This is a plain struct copy of the VARIANT, so it points to the same array as Variants and
  // reads as [1, 2] through the reference.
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
  // Each case's What goes into the gtest message, so a failure names the value that printed
  // wrongly.
  for (const auto& C : Cases) EXPECT_EQ(Json(C.Value), C.Json) << C.What;
}

TEST(ValueJson, ArraysOfVariantsNestedDeep) {
  std::string Deepest = "7";
  // Deepest wraps 7 in MaxArrayNesting brackets. With a limit of 2 it would be "[[7]]": exactly
  // the deepest nesting that is still printed in full.
  for (int L = 0; L < MaxArrayNesting; ++L) Deepest = "[" + Deepest + "]";
  EXPECT_EQ(Json(TNestedArrays(MaxArrayNesting).get()), Deepest);
  // The levels within the limit are printed, the rest is marked.
  std::string Cut = "\"<arrays nested too deep>\"";
  // Cut keeps the same MaxArrayNesting brackets but replaces the innermost value with the nesting
  // marker.
  for (int L = 0; L < MaxArrayNesting; ++L) Cut = "[" + Cut + "]";
  EXPECT_EQ(Json(TNestedArrays(MaxArrayNesting + 1).get()), Cut);
  // 5000 levels must give the same text as one level too many, so the reader stops at the limit
  // instead of following the whole chain.
  EXPECT_EQ(Json(TNestedArrays(5000).get()), Cut);
}

TEST(ValueJson, TextsKeepEveryCharacter) {
  // 1 << 20 is 1048576 characters. The NUL at index 3 checks that the length comes from the string
  // and not from a terminator.
  std::wstring Big(1 << 20, L'a');
  Big[3] = L'\0';
  Big[4] = L'"';
  TVariant V(Big);
  const std::string J = Json(*V.get());
  EXPECT_EQ(J.size(), Big.size() + 2 + 5 + 1);  // quotes, \u0000 and \"
  EXPECT_EQ(J.substr(0, 13), "\"aaa\\u0000\\\"a");
}

// Doubles print as the shortest text that reads back as the same number: no
// digit too many, and no padded exponent (the runtime's printf writes e+049).
TEST(ValueJson, RealsAreTheShortestRoundTrip) {
  // R8 and R4 build VARIANTs in place. Every other field stays zero, so nothing else in the value
  // is set.
  auto R8 = [](double D) {
    VARIANT V{};
    V.vt = VT_R8;
    V.dblVal = D;
    return V;
  };
  auto R4 = [](float F) {
    VARIANT V{};
    V.vt = VT_R4;
    V.fltVal = F;
    return V;
  };
  const struct {
    VARIANT Value;
    const char* Json;
  } Cases[] = {
      {R8(10.55), "10.55"},   {R8(0.1), "0.1"},           {R8(-2.5), "-2.5"},
      {R8(1e300), "1e+300"},  {R8(5e-324), "5e-324"},     {R8(0.30000000000000004), "0.30000000000000004"},
      {R8(42), "42"},         {R4(10.55f), "10.55"},      {R4(3.4028235e38f), "3.4028235e+38"},
      {R8(1e49), "1e+49"},    {R8(1.5e-7), "1.5e-07"},    {R8(-1.6141610237995963e-68), "-1.6141610237995963e-68"},
      {R8(std::nan("")), "\"NaN\""},
  };
  // The failure message is the expected text itself, because these cases carry no separate name.
  for (const auto& C : Cases) EXPECT_EQ(Json(C.Value), C.Json) << C.Json;
}

// Text output: the library's text, but dates in ISO 8601 wherever they are.
TEST(ValueText, DatesInIso8601) {
  VARIANT Date{};
  Date.vt = VT_DATE;
  Date.date = 46372.5;  // 2026-12-16 12:00
  TVariant Dates = MakeArray(VT_DATE, 2);
  // Both dates are written straight into the array's buffer. The second, 46372.75, is a quarter of
  // a day later than the first, which gives 18:00 in the expected text.
  static_cast<DATE*>(Dates.get()->parray->pvData)[0] = 46372.5;
  static_cast<DATE*>(Dates.get()->parray->pvData)[1] = 46372.75;
  DATE Noon = 46372.5;
  TVariant Variants = MakeArray(VT_VARIANT, 2), Ints = MakeArray(VT_I4, 2);
  const struct {
    const char* What;
    VARIANT Value;
    const char* Text;
  } Cases[] = {
      {"a date", Date, "2026-12-16T12:00:00.000"},
      {"a date by reference", Ref(VT_DATE, &Noon), "2026-12-16T12:00:00.000"},
      {"dates", *Dates.get(), "2026-12-16T12:00:00.000;2026-12-16T18:00:00.000;"},
      {"variants", *Variants.get(), "1;2;"},
      {"integers", *Ints.get(), "0;0;"},
  };
  // In text output every array element is followed by ';', the last one too, whether it is a date,
  // a variant or an integer.
  for (const auto& C : Cases) EXPECT_EQ(WideToUtf8(ValueText(C.Value)), C.Text) << C.What;
}

// A type without a name in the library's list gets an empty name, and TypeText then falls back to
// the bare number. For example VT_ARRAY|VT_BOOL is 0x2000 + 11 = 8203, VT_BYREF|VT_I4 is 0x4000 +
// 3 = 16387, and VT_VECTOR|VT_I4 is 0x1000 + 3 = 4099.
TEST(ValueText, TypesByTheLibrarysNames) {
  const struct {
    VARTYPE Type;
    const char* Name;
    const char* Text;
  } Cases[] = {
      {VT_R8, "R8", "R8 (5)"},
      {VT_EMPTY, "EMPTY", "EMPTY (0)"},
      {VT_BSTR, "BSTR", "BSTR (8)"},
      {VT_UI1, "UI1", "UI1 (17)"},
      {VT_ARRAY | VT_BOOL, "BOOL array", "BOOL array (8203)"},
      {VT_BYREF | VT_I4, "I4 byref", "I4 byref (16387)"},
      {VT_RECORD, "", "36"},
      {VT_VECTOR | VT_I4, "", "4099"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(WideToUtf8(TypeName(C.Type)), C.Name) << C.Type;
    EXPECT_EQ(WideToUtf8(TypeText(C.Type)), C.Text) << C.Type;
  }
  // State 1 has a name. 9 lies outside the known states and keeps its number after "unknown".
  EXPECT_EQ(WideToUtf8(ServerStateText(1)), "running (1)");
  EXPECT_EQ(WideToUtf8(ServerStateText(9)), "unknown (9)");
}

}  // namespace

// The item model behind the server: building the tree, writes with type
// conversion and rights, simulated signals on a manual clock.
#include "SimAddressSpace.h"
#include "SimTestSupport.h"

using namespace simtest;

namespace {

// The test expects that adding A.B.C makes A and A.B plain branches. Adding A.B later turns that
// branch into an item that keeps C as its child. ItemCount counts items only: A.B.C and A.B give
// 2, while A and A.Empty are not counted.
TEST(SimModel, BuildingTheTree) {
  TSimAddressSpace S;
  S.AddItem(L"A.B.C", TSimItemDef(VT_I4));
  S.AddItem(L"A.B", TSimItemDef(VT_R8));  // an existing branch becomes an item with children
  S.AddBranch(L"A.Empty");
  const TSimNode* B = S.FindNode(L"A.B");
  ASSERT_NE(B, nullptr);
  EXPECT_TRUE(B->IsItem());
  EXPECT_TRUE(B->HasChildren());
  EXPECT_EQ(B->Parent()->ItemID(), L"A");
  EXPECT_TRUE(S.FindNode(L"A.Empty")->IsBranch());
  EXPECT_FALSE(S.FindNode(L"A.Empty")->HasChildren());
  EXPECT_EQ(S.FindItem(L"A"), nullptr);
  EXPECT_EQ(S.ItemCount(), 2u);

  const struct {
    const wchar_t* Id;
    HRESULT Code;
  } Bad[] = {{L"A.B.C", OPC_E_DUPLICATENAME}, {L"", OPC_E_INVALIDITEMID}, {L".X", OPC_E_INVALIDITEMID},
             {L"X..Y", OPC_E_INVALIDITEMID}, {L"X\tY", OPC_E_INVALIDITEMID}};
  // Each entry must throw EOleSysError with its code. A repeated ID gives OPC_E_DUPLICATENAME, and
  // an empty ID, a leading dot, an empty segment between dots or a tab gives OPC_E_INVALIDITEMID.
  for (auto& C : Bad) {
    try {
      S.AddItem(C.Id, TSimItemDef(VT_I4));
      // Reached only when AddItem returned instead of throwing.
      ADD_FAILURE() << "accepted " << WideToUtf8(C.Id);
    } catch (const EOleSysError& E) {
      EXPECT_EQ(E.ErrorCode(), C.Code) << WideToUtf8(C.Id);
    }
  }
  // A value that does not fit the type, a property defined twice.
  EXPECT_THROW(S.AddItem(L"X", TSimItemDef(VT_I4).Initial(TVariant(L"not a number"))), EOleSysError);
  EXPECT_THROW(S.AddItem(L"Y", TSimItemDef(VT_I4).Property(5000, L"a", TVariant(1.0)).Property(5000, L"b", TVariant(2.0))),
               EOleSysError);
  // Still 2, so neither rejected definition, X or Y, left an item behind.
  EXPECT_EQ(S.ItemCount(), 2u);
}

TEST(SimModel, WritesConvertToTheCanonicalType) {
  TComApartment Apt;
  TSimAddressSpace S;
  TSimItem& I2 = S.AddItem(L"I2", TSimItemDef(VT_I2));
  TSimItem& Ro = S.AddItem(L"Ro", TSimItemDef(VT_I4, OPC_READABLE).Initial(TVariant(int32_t(5))));
  TSimItem& Arr = S.AddItem(L"Arr", TSimItemDef(VT_ARRAY | VT_I4));

  // The cases run in order on the VT_I2 item. The string 123 and the double 45.4 are converted and
  // accepted, 70000 lies outside the 16-bit range, and abc cannot be converted, so the read
  // afterwards finds 45 from the second case.
  const struct {
    TVariant Value;
    HRESULT Expected;
  } Cases[] = {
      {TVariant(L"123"), S_OK},          {TVariant(45.4), S_OK},
      {TVariant(int32_t(70000)), OPC_E_RANGE}, {TVariant(L"abc"), OPC_E_BADTYPE},
  };
  for (auto& C : Cases) EXPECT_EQ(S.Write(I2, *C.Value.get()), C.Expected);
  TSimValue V = S.Read(I2);
  EXPECT_EQ(V.Value.vt(), VT_I2);
  EXPECT_EQ(V.Value.get()->iVal, 45);  // the last accepted write
  EXPECT_EQ(V.Quality, OPC_QUALITY_GOOD);

  // Ro was defined with OPC_READABLE only, so the write is refused and its initial 5 stays.
  EXPECT_EQ(S.Write(Ro, *TVariant(int32_t(1)).get()), OPC_E_BADRIGHTS);
  EXPECT_EQ(S.Read(Ro).Value.get()->lVal, 5);
  // A scalar is not accepted for an array item, even of the same element type.
  EXPECT_EQ(S.Write(Arr, *TVariant(int32_t(1)).get()), OPC_E_BADTYPE);

  // A VQT write keeps quality and time stamp as given.
  const WORD Q = OPC_QUALITY_UNCERTAIN;
  const FILETIME Ts = {1234, 5678};
  EXPECT_EQ(S.Write(I2, *TVariant(int16_t(9)).get(), &Q, &Ts), S_OK);
  V = S.Read(I2);
  EXPECT_EQ(V.Quality, OPC_QUALITY_UNCERTAIN);
  EXPECT_EQ(V.TimeStamp.dwLowDateTime, 1234u);
  EXPECT_EQ(V.TimeStamp.dwHighDateTime, 5678u);
}

TEST(SimModel, SignalsFollowTheClock) {
  TSimAddressSpace S;
  S.UseManualClock();
  TSimItem& Ramp = S.AddItem(L"Ramp", TSimItemDef(VT_R8).Simulate(TSimSignal::Ramp, 0, 100, 1000));
  TSimItem& Sine = S.AddItem(L"Sine", TSimItemDef(VT_R8).Simulate(TSimSignal::Sine, -1, 1, 1000));
  TSimItem& Count = S.AddItem(L"Count", TSimItemDef(VT_I4).Simulate(TSimSignal::Ramp, 0, 10, 1000));
  const struct {
    uint64_t Step;
    double Ramp, Sine;
    long Count;
  } Steps[] = {{0, 0, 0, 0}, {250, 25, 1, 3}, {250, 50, 0, 5}, {250, 75, -1, 8}, {250, 0, 0, 0}};
  for (auto& St : Steps) {
    S.AdvanceClock(St.Step);
    EXPECT_NEAR(S.Read(Ramp).Value.get()->dblVal, St.Ramp, 1e-9) << S.ClockMs();
    EXPECT_NEAR(S.Read(Sine).Value.get()->dblVal, St.Sine, 1e-9) << S.ClockMs();
    EXPECT_EQ(S.Read(Count).Value.get()->lVal, St.Count) << S.ClockMs();
  }
  // Time stamps move with the clock.
  const FILETIME A = S.Read(Ramp).TimeStamp;
  S.AdvanceClock(100);
  const FILETIME B = S.Read(Ramp).TimeStamp;
  // FILETIME counts 100 ns units in two 32-bit halves, so 100 ms of clock is 1,000,000 ticks.
  const auto Ticks = [](FILETIME F) { return (ULONGLONG(F.dwHighDateTime) << 32) | F.dwLowDateTime; };
  EXPECT_EQ(Ticks(B) - Ticks(A), 100u * 10000u);

  // A written simulated item keeps the written value.
  EXPECT_EQ(S.Write(Ramp, *TVariant(42.0).get()), S_OK);
  // The written value holds even though the clock keeps moving.
  S.AdvanceClock(300);
  EXPECT_EQ(S.Read(Ramp).Value.get()->dblVal, 42.0);
}

// 200 branches of 100 items give 20000 items, with names zero-padded to three and four digits.
// Item 0 carries a description and item 1 does not.
TEST(SimModel, LargeAddressSpace) {
  auto S = BuildLargeAddressSpace(200, 100);
  EXPECT_EQ(S->ItemCount(), 20000u);
  EXPECT_EQ(S->Root().Children().size(), 200u);
  ASSERT_NE(S->FindItem(L"Branch199.Item0099"), nullptr);
  EXPECT_TRUE(S->FindItem(L"Branch000.Item0000")->Def().Description.has_value());
  EXPECT_FALSE(S->FindItem(L"Branch000.Item0001")->Def().Description.has_value());
}

}  // namespace

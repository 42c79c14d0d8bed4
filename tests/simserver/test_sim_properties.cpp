// Item properties over raw COM: IOPCItemProperties (DA 2.0) and
// IOPCBrowse::GetProperties (DA 3.0) on the demo address space.
#include "SimTestSupport.h"

using namespace simtest;

namespace {

// Fixture on the DA3 profile that talks to the server only through the two property interfaces.
// Registers.ReadWrite is put in the fault set before the server is created.
class SimProperties : public TSimFixture {
protected:
  void SetUp() override {
    FConfig->Faults.AddUnknownItem(L"Registers.ReadWrite");  // listed, but unknown to the calls
    FServer = FConfig->CreateServer();
    FProps = Query<IOPCItemProperties>(FServer);
    FBrowse = Query<IOPCBrowse>(FServer);
  }
  // Releases both interface pointers and then the server before the base TearDown runs, so no COM
  // reference outlives it.
  void TearDown() override {
    FProps.reset();
    FBrowse.reset();
    FServer.reset();
    TSimFixture::TearDown();
  }

  // Calls QueryAvailableProperties and copies the IDs in the order the server gives them. It
  // checks that the three arrays and every description are task memory and that each description
  // is non-empty, then frees everything, so callers only compare IDs.
  std::vector<DWORD> AvailableIds(const wchar_t* Item) {
    DWORD N = 0, *Ids = nullptr;
    LPWSTR* Descs = nullptr;
    VARTYPE* Types = nullptr;
    EXPECT_EQ(FProps->QueryAvailableProperties(const_cast<LPWSTR>(Item), &N, &Ids, &Descs, &Types), S_OK) << Item;
    // Copied before the arrays are freed below. With N of 0 and null Ids the vector is simply
    // empty.
    std::vector<DWORD> R(Ids, Ids + N);
    EXPECT_TRUE(IsTaskMem(Ids) && IsTaskMem(Descs) && IsTaskMem(Types));
    for (DWORD I = 0; I < N; ++I) {
      EXPECT_TRUE(IsTaskMem(Descs[I]));
      EXPECT_GT(wcslen(Descs[I]), 0u);
      CoTaskMemFree(Descs[I]);
    }
    CoTaskMemFree(Ids);
    CoTaskMemFree(Descs);
    CoTaskMemFree(Types);
    return R;
  }

  std::shared_ptr<TSimServerConfig> FConfig = TSimServerConfig::Create(TSimProfile::DA3);
  TComPtr<IUnknown> FServer;
  TComPtr<IOPCItemProperties> FProps;
  TComPtr<IOPCBrowse> FBrowse;
};

// Vector equality checks both the exact set of IDs and their order. BoolArray lacks 101, which the
// comment marks as the description.
TEST_F(SimProperties, AvailablePropertiesPerItem) {
  const struct {
    const wchar_t* Item;
    std::vector<DWORD> Ids;
  } Cases[] = {
      {L"Dynamic.Ramp", {1, 2, 3, 4, 5, 6, 7, 8, 100, 101, 102, 103, 5000, 5001}},
      {L"Registers.WriteOnly", {1, 2, 3, 4, 5, 6, 101}},
      {L"Static.Arrays.BoolArray", {1, 2, 3, 4, 5, 6}},  // no description
      {L"Plant.Area1.Line1.Motor", {1, 2, 3, 4, 5, 6, 7, 8, 101, 5000, 5002}},
      {L"Plant.Area1.Line1.Valve", {1, 2, 3, 4, 5, 6, 101, 106, 107}},
  };
  for (auto& C : Cases) EXPECT_EQ(AvailableIds(C.Item), C.Ids) << C.Item;
}

// The IDs are deliberately not sorted, and each result lands at the index of its request. Property
// 1 is the canonical type held as an I2 whose value is VT_R8, and 5 is the access rights as an I4.
// 101 and 5000 come back as strings, 2 as an R8 and 8 as an R8 array.
TEST_F(SimProperties, ValuesOfStandardAndVendorProperties) {
  DWORD Ids[] = {1, 5, 101, 5000, 2, 8};
  VARIANT* Values = nullptr;
  HRESULT* Errors = nullptr;
  ASSERT_EQ(FProps->GetItemProperties(const_cast<LPWSTR>(L"Dynamic.Ramp"), 6, Ids, &Values, &Errors), S_OK);
  EXPECT_TRUE(IsTaskMem(Values) && IsTaskMem(Errors));
  for (int I = 0; I < 6; ++I) EXPECT_EQ(Errors[I], S_OK) << Ids[I];
  EXPECT_EQ(Values[0].vt, VT_I2);
  EXPECT_EQ(Values[0].iVal, VT_R8);
  EXPECT_EQ(Values[1].vt, VT_I4);
  EXPECT_EQ(Values[1].lVal, OPC_READABLE);
  ASSERT_EQ(Values[2].vt, VT_BSTR);
  EXPECT_STREQ(Values[2].bstrVal, L"Ramp 0 to 100 in 10 s");
  ASSERT_EQ(Values[3].vt, VT_BSTR);
  EXPECT_STREQ(Values[3].bstrVal, L"Simulation");
  EXPECT_EQ(Values[4].vt, VT_R8);
  EXPECT_EQ(Values[5].vt, VT_ARRAY | VT_R8);  // EU info: low and high
  // The caller owns the BSTRs and SAFEARRAYs inside the values, so each VARIANT is cleared before
  // the outer array is freed.
  for (int I = 0; I < 6; ++I) VariantClear(&Values[I]);
  CoTaskMemFree(Values);
  CoTaskMemFree(Errors);
}

TEST_F(SimProperties, PerPropertyErrorsGiveSFalse) {
  // Value, quality and time stamp of a write-only item are refused; 9999 is no property.
  DWORD Ids[] = {1, 2, 3, 4, 5, 9999};
  const HRESULT Expected[] = {S_OK, OPC_E_BADRIGHTS, OPC_E_BADRIGHTS, OPC_E_BADRIGHTS, S_OK, OPC_E_INVALID_PID};
  VARIANT* Values = nullptr;
  HRESULT* Errors = nullptr;
  // One refused or unknown property is enough to turn the call's result into S_FALSE, while the
  // arrays are still returned.
  ASSERT_EQ(FProps->GetItemProperties(const_cast<LPWSTR>(L"Registers.WriteOnly"), 6, Ids, &Values, &Errors), S_FALSE);
  // Property 5 still succeeds for the write-only item and reports OPC_WRITEABLE.
  EXPECT_EQ(IntOf(Values[4]), OPC_WRITEABLE);
  for (int I = 0; I < 6; ++I) {
    EXPECT_EQ(Errors[I], Expected[I]) << Ids[I];
    // A failed entry must leave its VARIANT empty so that clearing it is harmless.
    if (FAILED(Errors[I])) {
      EXPECT_EQ(Values[I].vt, VT_EMPTY) << Ids[I];
    }
    VariantClear(&Values[I]);
  }
  CoTaskMemFree(Values);
  CoTaskMemFree(Errors);

  // The same through IOPCBrowse::GetProperties.
  LPWSTR Items[] = {const_cast<LPWSTR>(L"Registers.WriteOnly")};
  OPCITEMPROPERTIES* P = nullptr;
  // With values requested and the same six IDs, the item-level hrErrorID carries the S_FALSE, and
  // each entry echoes its requested ID with the same per-property code.
  ASSERT_EQ(FBrowse->GetProperties(1, Items, TRUE, 6, Ids, &P), S_FALSE);
  EXPECT_EQ(P[0].hrErrorID, S_FALSE);
  ASSERT_EQ(P[0].dwNumProperties, 6u);
  for (int I = 0; I < 6; ++I) {
    EXPECT_EQ(P[0].pItemProperties[I].dwPropertyID, Ids[I]);
    EXPECT_EQ(P[0].pItemProperties[I].hrErrorID, Expected[I]) << Ids[I];
  }
  // FreeProps releases the contents of one OPCITEMPROPERTIES, and the outer array is freed
  // separately.
  FreeProps(P[0]);
  CoTaskMemFree(P);
}

TEST_F(SimProperties, LookupItemIDs) {
  DWORD Ids[] = {5001, 1, 100, 9999, 102};
  const HRESULT Expected[] = {S_OK, OPC_E_INVALID_PID, E_FAIL, OPC_E_INVALID_PID, E_FAIL};
  LPWSTR* NewIds = nullptr;
  HRESULT* Errors = nullptr;
  // Only 5001 maps to an item ID. Property 1 is refused with OPC_E_INVALID_PID although the item
  // has it, and 100 and 102, which the item also lists, give E_FAIL.
  ASSERT_EQ(FProps->LookupItemIDs(const_cast<LPWSTR>(L"Dynamic.Ramp"), 5, Ids, &NewIds, &Errors), S_FALSE);
  for (int I = 0; I < 5; ++I) {
    EXPECT_EQ(Errors[I], Expected[I]) << Ids[I];
    if (Errors[I] != S_OK) {
      EXPECT_EQ(NewIds[I], nullptr);
    }
  }
  ASSERT_NE(NewIds[0], nullptr);
  EXPECT_TRUE(IsTaskMem(NewIds[0]));
  EXPECT_STREQ(NewIds[0], L"Limits.RampScale");
  // Entries without an ID are null, and CoTaskMemFree accepts null, so every slot is freed the
  // same way.
  for (int I = 0; I < 5; ++I) CoTaskMemFree(NewIds[I]);
  CoTaskMemFree(NewIds);
  CoTaskMemFree(Errors);
}

TEST_F(SimProperties, BadInputGetsStandardCodes) {
  DWORD One[] = {1};
  // The outputs start as non-null junk and N as 5, so each check below proves that a failing call
  // resets them to null and zero.
  DWORD N = 5, *Ids = reinterpret_cast<DWORD*>(1);
  LPWSTR* Descs = reinterpret_cast<LPWSTR*>(1);
  VARTYPE* Types = reinterpret_cast<VARTYPE*>(1);
  VARIANT* Values = reinterpret_cast<VARIANT*>(1);
  HRESULT* Errors = reinterpret_cast<HRESULT*>(1);
  LPWSTR* NewIds = reinterpret_cast<LPWSTR*>(1);
  const struct {
    const wchar_t* Item;
    HRESULT Expected;
  } Items[] = {
      {nullptr, E_INVALIDARG},
      {L"", OPC_E_INVALIDITEMID},
      {L"Dynamic..Ramp", OPC_E_INVALIDITEMID},
      {L"Dynamic.Ramp.", OPC_E_INVALIDITEMID},
      {L"Dynamic.Nothing", OPC_E_UNKNOWNITEMID},
      {L"Plant.Area1", OPC_E_UNKNOWNITEMID},          // a branch, not an item
      {L"Registers.ReadWrite", OPC_E_UNKNOWNITEMID},  // configured as unknown
  };
  // Each bad item ID must give the same code from all three calls, with every output cleared.
  for (auto& C : Items) {
    LPWSTR Item = const_cast<LPWSTR>(C.Item);
    EXPECT_EQ(FProps->QueryAvailableProperties(Item, &N, &Ids, &Descs, &Types), C.Expected);
    EXPECT_EQ(N, 0u);
    EXPECT_EQ(Ids, nullptr);
    EXPECT_EQ(Descs, nullptr);
    EXPECT_EQ(Types, nullptr);
    EXPECT_EQ(FProps->GetItemProperties(Item, 1, One, &Values, &Errors), C.Expected);
    EXPECT_EQ(Values, nullptr);
    EXPECT_EQ(Errors, nullptr);
    EXPECT_EQ(FProps->LookupItemIDs(Item, 1, One, &NewIds, &Errors), C.Expected);
    EXPECT_EQ(NewIds, nullptr);
  }
  LPWSTR Ramp = const_cast<LPWSTR>(L"Dynamic.Ramp");
  // On a valid item, a zero count or a null ID array is E_INVALIDARG, and a null output pointer is
  // E_POINTER.
  EXPECT_EQ(FProps->GetItemProperties(Ramp, 0, One, &Values, &Errors), E_INVALIDARG);
  EXPECT_EQ(FProps->GetItemProperties(Ramp, 1, nullptr, &Values, &Errors), E_INVALIDARG);
  EXPECT_EQ(FProps->GetItemProperties(Ramp, 1, One, nullptr, &Errors), E_POINTER);
  EXPECT_EQ(FProps->LookupItemIDs(Ramp, 0, One, &NewIds, &Errors), E_INVALIDARG);
  EXPECT_EQ(FProps->QueryAvailableProperties(Ramp, nullptr, &Ids, &Descs, &Types), E_POINTER);

  // P starts as junk to show that a failing GetProperties nulls it. Zero items, null names, or two
  // IDs without an ID array are E_INVALIDARG, and a null output is E_POINTER.
  OPCITEMPROPERTIES* P = reinterpret_cast<OPCITEMPROPERTIES*>(1);
  LPWSTR Names[] = {Ramp};
  EXPECT_EQ(FBrowse->GetProperties(0, Names, FALSE, 0, nullptr, &P), E_INVALIDARG);
  EXPECT_EQ(P, nullptr);
  EXPECT_EQ(FBrowse->GetProperties(1, nullptr, FALSE, 0, nullptr, &P), E_INVALIDARG);
  EXPECT_EQ(FBrowse->GetProperties(1, Names, FALSE, 2, nullptr, &P), E_INVALIDARG);
  EXPECT_EQ(FBrowse->GetProperties(1, Names, FALSE, 0, nullptr, nullptr), E_POINTER);
}

TEST_F(SimProperties, GetPropertiesPerItemResults) {
  LPWSTR Items[] = {const_cast<LPWSTR>(L"Static.Int2"), const_cast<LPWSTR>(L"No.Such.Item"), nullptr,
                    const_cast<LPWSTR>(L"Static.Arrays.BoolArray")};
  OPCITEMPROPERTIES* P = nullptr;
  // No property IDs: all properties, here without values.
  ASSERT_EQ(FBrowse->GetProperties(4, Items, FALSE, 0, nullptr, &P), S_FALSE);
  EXPECT_TRUE(IsTaskMem(P));
  EXPECT_EQ(P[0].hrErrorID, S_OK);
  ASSERT_EQ(P[0].dwNumProperties, 7u);  // 1-6 and the description
  for (DWORD I = 0; I < P[0].dwNumProperties; ++I) {
    const OPCITEMPROPERTY& X = P[0].pItemProperties[I];
    EXPECT_EQ(X.hrErrorID, S_OK);
    EXPECT_EQ(X.vValue.vt, VT_EMPTY);
    EXPECT_TRUE(IsTaskMem(X.szDescription));
    // The test expects no item ID for any property of this item.
    EXPECT_EQ(X.szItemID, nullptr);
  }
  EXPECT_EQ(P[0].pItemProperties[1].vtDataType, VT_I2);  // property 2: the canonical type
  EXPECT_EQ(P[1].hrErrorID, OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(P[1].dwNumProperties, 0u);
  EXPECT_EQ(P[2].hrErrorID, OPC_E_INVALIDITEMID);
  EXPECT_EQ(P[3].hrErrorID, S_OK);
  EXPECT_EQ(P[3].dwNumProperties, 6u);
  for (int I = 0; I < 4; ++I) FreeProps(P[I]);
  CoTaskMemFree(P);

  // With values: the canonical type of every demo type register, as property 1.
  const struct {
    const wchar_t* Item;
    VARTYPE Type;
  } Types[] = {{L"Static.Int1", VT_I1},   {L"Static.UInt1", VT_UI1}, {L"Static.Int2", VT_I2},
               {L"Static.UInt2", VT_UI2}, {L"Static.Int4", VT_I4},   {L"Static.UInt4", VT_UI4},
               {L"Static.Int8", VT_I8},   {L"Static.UInt8", VT_UI8}, {L"Static.Real4", VT_R4},
               {L"Static.Real8", VT_R8},  {L"Static.Bool", VT_BOOL}, {L"Static.String", VT_BSTR},
               {L"Static.Date", VT_DATE}, {L"Static.Money", VT_CY},  {L"Static.Arrays.Int4Array", VT_ARRAY | VT_I4}};
  // Property 1 holds the canonical type as a number, and property 2, the value, must already be of
  // that type.
  DWORD Ids[] = {1, 2};
  for (auto& T : Types) {
    LPWSTR Item[] = {const_cast<LPWSTR>(T.Item)};
    ASSERT_EQ(FBrowse->GetProperties(1, Item, TRUE, 2, Ids, &P), S_OK) << T.Item;
    EXPECT_EQ(IntOf(P[0].pItemProperties[0].vValue), T.Type) << T.Item;
    EXPECT_EQ(P[0].pItemProperties[1].vValue.vt, T.Type) << T.Item;
    FreeProps(P[0]);
    CoTaskMemFree(P);
  }

  // A server that lists no properties through IOPCBrowse still knows its items.
  FConfig->Faults.EmptyBrowseProperties = true;
  ASSERT_EQ(FBrowse->GetProperties(4, Items, TRUE, 0, nullptr, &P), S_FALSE);
  const HRESULT Expected[] = {S_OK, OPC_E_UNKNOWNITEMID, OPC_E_INVALIDITEMID, S_OK};
  for (int I = 0; I < 4; ++I) {
    EXPECT_EQ(P[I].hrErrorID, Expected[I]);
    EXPECT_EQ(P[I].dwNumProperties, 0u);
  }
  CoTaskMemFree(P);
}

}  // namespace

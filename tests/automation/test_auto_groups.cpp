// Groups and items through the automation objects: the array shapes real
// clients send (1-based, 0-based with a placeholder, VARIANT arrays, VT_I2
// handles, by-reference), outputs with exactly NumItems elements from 1,
// per-item errors, reads and writes, and objects used after what they stand
// for has gone.
#include <gtest/gtest.h>

#include "AutoFixture.h"

using namespace tovi;
using namespace tovi::autotest;

namespace {

constexpr HRESULT OPCInvalidHandle = static_cast<HRESULT>(0xC0040001);
constexpr HRESULT OPCUnknownItemID = static_cast<HRESULT>(0xC0040007);

class GroupsTest : public AutoFixture {
protected:
  // Server connected, group "G" added, its OPCItems; items added by AddItems
  // with client handles 11, 12, ...
  void Open(const std::vector<std::wstring>& ItemIds) {
    Server = Connected();
    Groups = Object(Get(Server.get(), L"OPCGroups"));
    TBstr Name(L"G");
    VARIANT N;
    N.vt = VT_BSTR, N.bstrVal = Name.get();
    Group = Object(Method(Groups.get(), L"Add", {N}));
    Items = Object(Get(Group.get(), L"OPCItems"));
    if (ItemIds.empty()) return;
    // A Python client's shape: lower bound 0, a placeholder first.
    std::vector<TVariant> Ids{TVariant(L"")}, Clients{TVariant(int32_t(0))};
    for (size_t I = 0; I < ItemIds.size(); ++I) {
      Ids.emplace_back(ItemIds[I]);
      Clients.emplace_back(int32_t(11 + I));
    }
    TSafeArray IdA = MakeArray(VT_BSTR, 0, Ids), ClA = MakeArray(VT_I4, 0, Clients);
    SAFEARRAY* IdP = IdA.get();
    SAFEARRAY* ClP = ClA.get();
    VARIANT Sh, Er;
    VariantInit(&Sh);
    VariantInit(&Er);
    TCall C = Method(Items.get(), L"AddItems",
                     {I4(LONG(ItemIds.size())), RefArray(VT_BSTR, &IdP), RefArray(VT_I4, &ClP), RefVariant(&Sh),
                      RefVariant(&Er)});
    ASSERT_HRESULT_SUCCEEDED(C.Hr) << WideToUtf8(C.Description);
    TVariant ShH = TVariant::Attach(Sh), ErH = TVariant::Attach(Er);
    for (size_t I = 0; I < ItemIds.size(); ++I) {
      Errors.push_back(ElementOf(*ErH.get(), LONG(I + 1)).AsInt32());
      Handles.push_back(ElementOf(*ShH.get(), LONG(I + 1)).AsInt32());
    }
  }

  TComPtr<IDispatch> Server, Groups, Group, Items;
  std::vector<int32_t> Handles;  // server handles in the order given
  std::vector<HRESULT> Errors;
};

TEST_F(GroupsTest, AddItemsReportsPerItemAndKeepsOnlyWhatWasAdded) {
  ASSERT_NO_FATAL_FAILURE(Open({L"Static.Int4", L"No.Such.Item", L"Registers.ReadWrite"}));
  EXPECT_EQ(Errors, (std::vector<HRESULT>{S_OK, OPCUnknownItemID, S_OK}));
  EXPECT_EQ(Get(Items.get(), L"Count").Result.get()->lVal, 2);
  // Item(1) is the first added; by default member and 1-based index.
  TComPtr<IDispatch> First = Object(Method(Items.get(), L"Item", {I4(1)}));
  EXPECT_EQ(Get(First.get(), L"ItemID").Result.AsString(), L"Static.Int4");
  EXPECT_EQ(Get(First.get(), L"ClientHandle").Result.get()->lVal, 11);
  EXPECT_EQ(Get(First.get(), L"ServerHandle").Result.get()->lVal, Handles[0]);
  EXPECT_EQ(Method(Items.get(), L"Item", {I4(3)}).Hr, DISP_E_EXCEPTION);
  // Validate: a VARIANT array of strings, per-item answers, nothing added.
  TSafeArray Probe = MakeArray(VT_VARIANT, 1, {TVariant(L"Static.Real8"), TVariant(L"No.Such.Item"), TVariant(L"")});
  SAFEARRAY* PP = Probe.get();
  VARIANT Ve;
  VariantInit(&Ve);
  ASSERT_HRESULT_SUCCEEDED(Method(Items.get(), L"Validate", {I4(3), RefArray(VT_VARIANT, &PP), RefVariant(&Ve)}).Hr);
  TVariant VeH = TVariant::Attach(Ve);
  EXPECT_EQ(ElementOf(*VeH.get(), 1).AsInt32(), 0);
  EXPECT_EQ(ElementOf(*VeH.get(), 2).AsInt32(), OPCUnknownItemID);
  EXPECT_TRUE(FAILED(ElementOf(*VeH.get(), 3).AsInt32())) << "an empty item ID";
  EXPECT_EQ(Get(Items.get(), L"Count").Result.get()->lVal, 2);
  EXPECT_EQ(Method(Items.get(), L"Item", {I4(0)}).Hr, DISP_E_EXCEPTION);
  // Enumeration yields the item objects; scripts ask with METHOD|PROPERTYGET.
  TCall E = Invoke(Items.get(), L"_NewEnum", DISPATCH_METHOD | DISPATCH_PROPERTYGET);
  ASSERT_HRESULT_SUCCEEDED(E.Hr);
  TComPtr<IEnumVARIANT> En;
  ASSERT_HRESULT_SUCCEEDED(E.Result.get()->punkVal->QueryInterface(IID_IEnumVARIANT, En.put_void()));
  VARIANT V[3];
  ULONG Got = 0;
  EXPECT_EQ(En->Next(3, V, &Got), S_FALSE);
  ASSERT_EQ(Got, 2u);
  for (ULONG I = 0; I < Got; ++I) {
    EXPECT_EQ(V[I].vt, VT_DISPATCH);
    EXPECT_EQ(Get(V[I].pdispVal, L"ServerHandle").Result.get()->lVal, Handles[I == 0 ? 0 : 2]);
    VariantClear(&V[I]);
  }
}

// The handle arrays of SyncRead in every shape a client sends, and the ones
// that must fail cleanly.
TEST_F(GroupsTest, SyncReadTakesEveryClientsArrayShape) {
  ASSERT_NO_FATAL_FAILURE(Open({L"Static.Int4", L"Registers.ReadOnly"}));
  const int32_t H1 = Handles[0], H2 = Handles[1];
  struct TCase {
    const char* Name;
    VARTYPE Elem;
    LONG Lower;
    std::vector<TVariant> Values;
    LONG NumItems;
    HRESULT Want;  // of the call
  };
  const TCase Cases[] = {
      {"1-based LONG", VT_I4, 1, {H1, H2}, 2, S_OK},
      {"0-based with placeholder", VT_I4, 0, {int32_t(0), H1, H2}, 2, S_OK},
      {"VARIANT array of VT_I2", VT_VARIANT, 1, {int16_t(H1), int16_t(H2)}, 2, S_OK},
      {"VARIANT array of strings", VT_VARIANT, 0, {L"", std::to_wstring(H1), std::to_wstring(H2)}, 2, S_OK},
      {"longer than NumItems", VT_I4, 1, {H1, H2, int32_t(999)}, 2, S_OK},
      {"0-based without placeholder", VT_I4, 0, {H1, H2}, 2, E_INVALIDARG},
      {"NumItems beyond the array", VT_I4, 1, {H1, H2}, 3, E_INVALIDARG},
      {"NumItems zero", VT_I4, 1, {H1}, 0, E_INVALIDARG},
      {"text that is no handle", VT_VARIANT, 1, {L"abc", L"def"}, 2, DISP_E_TYPEMISMATCH},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSafeArray A = MakeArray(C.Elem, C.Lower, C.Values);
    // By reference in a variant, as VBScript passes its array variables.
    VARIANT Arr;
    Arr.vt = VT_ARRAY | C.Elem;
    Arr.parray = A.get();
    VARIANT Values, Errs, Qual, Stamps;
    for (VARIANT* V : {&Values, &Errs}) VariantInit(V);
    // Out variables pre-set to anything, as some clients leave them.
    Qual.vt = VT_R4, Qual.fltVal = 1.5f;
    Stamps.vt = VT_I4, Stamps.lVal = 3;
    TCall R = Method(Group.get(), L"SyncRead",
                     {I2(2), I4(C.NumItems), RefVariant(&Arr), RefVariant(&Values), RefVariant(&Errs),
                      RefVariant(&Qual), RefVariant(&Stamps)});
    TVariant Vh = TVariant::Attach(Values), Eh = TVariant::Attach(Errs), Qh = TVariant::Attach(Qual),
             Th = TVariant::Attach(Stamps);
    if (C.Want == S_OK) {
      ASSERT_HRESULT_SUCCEEDED(R.Hr) << WideToUtf8(R.Description);
      for (const TVariant* Out : {&Vh, &Eh, &Qh, &Th}) {
        const TShape S = ShapeOf(*Out->get());
        EXPECT_EQ(S.Lower, 1);
        EXPECT_EQ(S.Upper, 2);
      }
      EXPECT_EQ(Vh.vt(), VT_ARRAY | VT_VARIANT);
      EXPECT_EQ(Eh.vt(), VT_ARRAY | VT_I4);
      EXPECT_EQ(Qh.vt(), VT_ARRAY | VT_I2);
      EXPECT_EQ(Th.vt(), VT_ARRAY | VT_DATE);
      EXPECT_EQ(ElementOf(*Eh.get(), 1).AsInt32(), 0);
      EXPECT_EQ(ElementOf(*Vh.get(), 2).AsInt32(), 42);  // Registers.ReadOnly
      EXPECT_EQ(ElementOf(*Qh.get(), 2).AsInt32() & 0xC0, 0xC0);
      EXPECT_GT(ElementOf(*Th.get(), 2).get()->date, 40000.0);
    } else {
      EXPECT_EQ(R.Hr == DISP_E_EXCEPTION ? R.Scode : R.Hr, C.Want) << WideToUtf8(R.Description);
      EXPECT_EQ(Qh.vt(), VT_R4) << "a failed call leaves the caller's variables alone";
    }
  }
}

TEST_F(GroupsTest, UnknownHandlesFailPerItemAndTheRestIsRead) {
  ASSERT_NO_FATAL_FAILURE(Open({L"Registers.ReadOnly"}));
  TSafeArray A = MakeArray(VT_I4, 1, {int32_t(123456), Handles[0]});
  SAFEARRAY* P = A.get();
  // Optional outputs left out, as a client that wants values only.
  VARIANT Values, Errs;
  VariantInit(&Values);
  VariantInit(&Errs);
  TCall R = Method(Group.get(), L"SyncRead", {I4(1), I4(2), RefArray(VT_I4, &P), RefVariant(&Values), RefVariant(&Errs)});
  TVariant Vh = TVariant::Attach(Values), Eh = TVariant::Attach(Errs);
  ASSERT_HRESULT_SUCCEEDED(R.Hr) << WideToUtf8(R.Description);
  EXPECT_EQ(ElementOf(*Eh.get(), 1).AsInt32(), OPCInvalidHandle);
  EXPECT_EQ(ElementOf(*Eh.get(), 2).AsInt32(), 0);
  EXPECT_EQ(ElementOf(*Vh.get(), 2).AsInt32(), 42);
  // A source other than cache or device is refused.
  VARIANT V2, E2;
  VariantInit(&V2);
  VariantInit(&E2);
  TCall Bad = Method(Group.get(), L"SyncRead", {I4(3), I4(1), RefArray(VT_I4, &P), RefVariant(&V2), RefVariant(&E2)});
  EXPECT_EQ(Bad.Scode, E_INVALIDARG);
  // A number where the handle array belongs; the arrays left out altogether.
  EXPECT_EQ(Method(Group.get(), L"SyncRead", {I4(1), I4(1), I4(Handles[0]), RefVariant(&V2), RefVariant(&E2)}).Hr,
            DISP_E_TYPEMISMATCH);
  EXPECT_TRUE(FAILED(Method(Group.get(), L"SyncRead", {I4(1), I4(1)}).Hr));
  // An out argument passed by value cannot receive anything.
  EXPECT_EQ(Method(Group.get(), L"SyncRead", {I4(1), I4(1), RefArray(VT_I4, &P), I4(0), I4(0)}).Hr,
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(V2.vt, VT_EMPTY);
}

TEST_F(GroupsTest, SyncWriteThenReadBack) {
  ASSERT_NO_FATAL_FAILURE(Open({L"Registers.ReadWrite", L"Registers.ReadOnly"}));
  // Values as a script sends them: a VARIANT array of doubles and texts.
  TSafeArray H = MakeArray(VT_I4, 1, {Handles[0], Handles[1]});
  TSafeArray V = MakeArray(VT_VARIANT, 1, {TVariant(1234.0), TVariant(L"5")});
  SAFEARRAY* HP = H.get();
  SAFEARRAY* VP = V.get();
  VARIANT Errs;
  VariantInit(&Errs);
  TCall W = Method(Group.get(), L"SyncWrite", {I4(2), RefArray(VT_I4, &HP), RefArray(VT_VARIANT, &VP), RefVariant(&Errs)});
  TVariant Eh = TVariant::Attach(Errs);
  ASSERT_HRESULT_SUCCEEDED(W.Hr) << WideToUtf8(W.Description);
  EXPECT_EQ(ElementOf(*Eh.get(), 1).AsInt32(), 0);
  EXPECT_TRUE(FAILED(ElementOf(*Eh.get(), 2).AsInt32())) << "a read-only item refuses the write";
  // OPCItem.Read with out-variables pre-set to other types, as a Go client leaves them.
  TComPtr<IDispatch> Rw = Object(Method(Items.get(), L"GetOPCItem", {I4(Handles[0])}));
  VARIANT Val, Qual, Stamp;
  Val.vt = VT_R4, Val.fltVal = 0;
  Qual.vt = VT_INT, Qual.intVal = 0;
  Stamp.vt = VT_DATE, Stamp.date = 0;
  TCall R = Method(Rw.get(), L"Read", {I4(2), RefVariant(&Val), RefVariant(&Qual), RefVariant(&Stamp)});
  ASSERT_HRESULT_SUCCEEDED(R.Hr) << WideToUtf8(R.Description);
  EXPECT_EQ(TVariant(Val).AsInt32(), 1234);
  EXPECT_EQ(Qual.vt, VT_I2);
  EXPECT_EQ(Qual.iVal & 0xC0, 0xC0);
  EXPECT_EQ(Stamp.vt, VT_DATE);
  EXPECT_GT(Stamp.date, 40000.0);
  VariantClear(&Val);
  // Value is the default member; Write takes any VARIANT.
  EXPECT_HRESULT_SUCCEEDED(Method(Rw.get(), L"Write", {I4(77)}).Hr);
  EXPECT_HRESULT_SUCCEEDED(Method(Rw.get(), L"Read", {I4(2)}).Hr);
  EXPECT_EQ(Get(Rw.get(), L"Value").Result.AsInt32(), 77);
  EXPECT_EQ(Invoke(Rw.get(), L"Value", DISPATCH_METHOD | DISPATCH_PROPERTYGET).Result.AsInt32(), 77);
}

// The per-item members send all items in one call to the server, a handle
// given twice once, and report each element's result: a handle of no item
// fails alone.
TEST_F(GroupsTest, PerItemMembersMakeOneServerCallAndReportEachElement) {
  ASSERT_NO_FATAL_FAILURE(Open({L"Registers.ReadWrite", L"Registers.ReadOnly"}));
  const int32_t Rw = Handles[0], Ro = Handles[1];
  struct TCase {
    const wchar_t* Member;
    std::vector<std::wstring> ServerCalls;  // the server's calls that can do it
    std::vector<TVariant> Second;  // the member's second array; none: a Boolean follows the handles
    std::vector<HRESULT> Want;     // per element; 1: any failure
  };
  const std::vector<TCase> Cases{
      {L"SyncWrite", {L"IOPCSyncIO::Write", L"IOPCSyncIO2::WriteVQT"}, {TVariant(5.0), TVariant(6.0), TVariant(7.0), TVariant(8.0)}, {0, 1, OPCInvalidHandle, 0}},
      {L"SetActive", {L"IOPCItemMgt::SetActiveState"}, {}, {0, 0, OPCInvalidHandle, 0}},
      {L"SetDataTypes", {L"IOPCItemMgt::SetDatatypes"},
       {TVariant(int32_t(VT_BSTR)), TVariant(int32_t(VT_BSTR)), TVariant(int32_t(VT_BSTR)), TVariant(int32_t(VT_BSTR))},
       {0, 0, OPCInvalidHandle, 0}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(WideToUtf8(C.Member));
    TSafeArray H = MakeArray(VT_I4, 1, {TVariant(Rw), TVariant(Ro), TVariant(int32_t(987654)), TVariant(Rw)});
    SAFEARRAY* HP = H.get();
    TSafeArray Second = MakeArray(VT_VARIANT, 1, C.Second.empty() ? std::vector<TVariant>{TVariant(0)} : C.Second);
    SAFEARRAY* SP = Second.get();
    VARIANT Errs;
    VariantInit(&Errs);
    auto ServerCalls = [&] {
      unsigned N = 0;
      for (const auto& Name : C.ServerCalls) N += Config->Faults.Calls(Name);
      return N;
    };
    const unsigned Before = ServerCalls();
    VARIANT Off;
    Off.vt = VT_BOOL, Off.boolVal = VARIANT_FALSE;
    TCall R = C.Second.empty()
                  ? Method(Items.get(), C.Member, {I4(4), RefArray(VT_I4, &HP), Off, RefVariant(&Errs)})
                  : Method(C.Member == std::wstring(L"SyncWrite") ? Group.get() : Items.get(), C.Member,
                           {I4(4), RefArray(VT_I4, &HP), RefArray(VT_VARIANT, &SP), RefVariant(&Errs)});
    TVariant Eh = TVariant::Attach(Errs);
    ASSERT_HRESULT_SUCCEEDED(R.Hr) << WideToUtf8(R.Description);
    EXPECT_EQ(ServerCalls(), Before + 1);
    for (LONG I = 1; I <= 4; ++I) {
      const HRESULT Got = ElementOf(*Eh.get(), I).AsInt32();
      if (C.Want[I - 1] == 1)
        EXPECT_TRUE(FAILED(Got)) << "element " << I;
      else
        EXPECT_EQ(Got, C.Want[I - 1]) << "element " << I;
    }
  }
  // What the calls did: the last value written, both items inactive, texts read.
  TComPtr<IDispatch> Item = Object(Method(Items.get(), L"GetOPCItem", {I4(Rw)}));
  EXPECT_EQ(Get(Item.get(), L"IsActive").Result.get()->boolVal, VARIANT_FALSE);
  EXPECT_EQ(Get(Item.get(), L"RequestedDataType").Result.get()->iVal, VT_BSTR);
  VARIANT Val;
  VariantInit(&Val);
  ASSERT_HRESULT_SUCCEEDED(Method(Item.get(), L"Read", {I4(2), RefVariant(&Val)}).Hr);
  TVariant Vh = TVariant::Attach(Val);
  EXPECT_EQ(Vh.vt(), VT_BSTR);
  EXPECT_EQ(Vh.AsInt32(), 8);

  // Remove too: a handle given twice is gone with its first mention.
  TSafeArray H = MakeArray(VT_I4, 1, {TVariant(Rw), TVariant(Ro), TVariant(int32_t(987654)), TVariant(Rw)});
  SAFEARRAY* HP = H.get();
  VARIANT Errs;
  VariantInit(&Errs);
  const unsigned Before = Config->Faults.Calls(L"IOPCItemMgt::RemoveItems");
  TCall R = Method(Items.get(), L"Remove", {I4(4), RefArray(VT_I4, &HP), RefVariant(&Errs)});
  TVariant Eh = TVariant::Attach(Errs);
  ASSERT_HRESULT_SUCCEEDED(R.Hr) << WideToUtf8(R.Description);
  EXPECT_EQ(Config->Faults.Calls(L"IOPCItemMgt::RemoveItems"), Before + 1);
  const HRESULT Want[] = {0, 0, OPCInvalidHandle, OPCInvalidHandle};
  for (LONG I = 1; I <= 4; ++I) EXPECT_EQ(ElementOf(*Eh.get(), I).AsInt32(), Want[I - 1]) << "element " << I;
  EXPECT_EQ(Get(Items.get(), L"Count").Result.get()->lVal, 0);
  EXPECT_EQ(Method(Items.get(), L"GetOPCItem", {I4(Rw)}).Scode, OPCInvalidHandle);
  EXPECT_EQ(Get(Item.get(), L"Value").Scode, OPCInvalidHandle) << "an OPCItem held past its removal";
}

// A type the client cannot request (an array type: VBScript's vbArray +
// vbDouble) is refused with OPCBadType wherever a requested type is given,
// before anything changes: it is not cut down to another type.
TEST_F(GroupsTest, ARequestedTypeThatCannotBeSentIsRefused) {
  constexpr HRESULT OPCBadType = static_cast<HRESULT>(0xC0040004);
  constexpr int16_t ArrayOfR8 = VT_ARRAY | VT_R8;
  ASSERT_NO_FATAL_FAILURE(Open({L"Static.Real8"}));
  TComPtr<IDispatch> Item = Object(Method(Items.get(), L"GetOPCItem", {I4(Handles[0])}));
  TComPtr<IDispatch> Browser = Object(Method(Server.get(), L"CreateBrowser"));
  VARIANT T;
  T.vt = VT_I2, T.iVal = ArrayOfR8;
  EXPECT_EQ(Put(Item.get(), L"RequestedDataType", T).Scode, OPCBadType);
  EXPECT_EQ(Put(Items.get(), L"DefaultRequestedDataType", T).Scode, OPCBadType);
  EXPECT_EQ(Put(Browser.get(), L"DataType", T).Scode, OPCBadType);

  TSafeArray H = MakeArray(VT_I4, 1, {TVariant(Handles[0])});
  TSafeArray Types = MakeArray(VT_I4, 1, {TVariant(int32_t(ArrayOfR8))});
  SAFEARRAY* HP = H.get();
  SAFEARRAY* TP = Types.get();
  VARIANT Errs;
  VariantInit(&Errs);
  const TCall Set = Method(Items.get(), L"SetDataTypes", {I4(1), RefArray(VT_I4, &HP), RefArray(VT_I4, &TP), RefVariant(&Errs)});
  EXPECT_EQ(Set.Scode, OPCBadType) << WideToUtf8(Set.Description);
  EXPECT_EQ(Errs.vt, VT_EMPTY);

  TSafeArray Ids = MakeArray(VT_BSTR, 1, {TVariant(L"Static.Int4")});
  TSafeArray Clients = MakeArray(VT_I4, 1, {TVariant(int32_t(99))});
  TSafeArray Requested = MakeArray(VT_I2, 1, {TVariant(ArrayOfR8)});
  SAFEARRAY* IdP = Ids.get();
  SAFEARRAY* ClP = Clients.get();
  VARIANT Req, Sh, Er;
  Req.vt = VT_ARRAY | VT_I2, Req.parray = Requested.get();
  VariantInit(&Sh);
  VariantInit(&Er);
  const TCall Add = Method(Items.get(), L"AddItems",
                           {I4(1), RefArray(VT_BSTR, &IdP), RefArray(VT_I4, &ClP), RefVariant(&Sh), RefVariant(&Er), Req});
  EXPECT_EQ(Add.Scode, OPCBadType) << WideToUtf8(Add.Description);

  // Nothing changed.
  EXPECT_EQ(Get(Items.get(), L"Count").Result.get()->lVal, 1);
  EXPECT_EQ(Get(Item.get(), L"RequestedDataType").Result.get()->iVal, VT_EMPTY);
  EXPECT_EQ(Get(Items.get(), L"DefaultRequestedDataType").Result.get()->iVal, VT_EMPTY);
  EXPECT_EQ(Get(Browser.get(), L"DataType").Result.get()->iVal, VT_EMPTY);
}

// A type the server refuses, for the item or for the call as a whole, leaves
// the item's requested type as it was.
TEST_F(GroupsTest, ATypeTheServerRefusesLeavesTheRequestedTypeAsItWas) {
  ASSERT_NO_FATAL_FAILURE(Open({L"Static.Real8"}));
  TComPtr<IDispatch> Item = Object(Method(Items.get(), L"GetOPCItem", {I4(Handles[0])}));
  auto SetType = [&](VARTYPE Type, HRESULT& Element) {
    TSafeArray H = MakeArray(VT_I4, 1, {TVariant(Handles[0])});
    TSafeArray T = MakeArray(VT_I4, 1, {TVariant(int32_t(Type))});
    SAFEARRAY* HP = H.get();
    SAFEARRAY* TP = T.get();
    VARIANT Errs;
    VariantInit(&Errs);
    TCall C = Method(Items.get(), L"SetDataTypes", {I4(1), RefArray(VT_I4, &HP), RefArray(VT_I4, &TP), RefVariant(&Errs)});
    TVariant Eh = TVariant::Attach(Errs);
    Element = SUCCEEDED(C.Hr) ? ElementOf(*Eh.get(), 1).AsInt32() : S_OK;
    return C;
  };
  HRESULT Element = S_OK;
  ASSERT_HRESULT_SUCCEEDED(SetType(VT_DISPATCH, Element).Hr);
  EXPECT_TRUE(FAILED(Element)) << "the server converts no value to an interface";
  EXPECT_EQ(Get(Item.get(), L"RequestedDataType").Result.get()->iVal, VT_EMPTY);

  Config->Faults.FailCall(L"IOPCItemMgt::SetDatatypes", E_FAIL);
  EXPECT_EQ(SetType(VT_BSTR, Element).Hr, DISP_E_EXCEPTION);
  EXPECT_EQ(Get(Item.get(), L"RequestedDataType").Result.get()->iVal, VT_EMPTY);
}

TEST_F(GroupsTest, GroupCollectionByNameIndexAndHandle) {
  ASSERT_NO_FATAL_FAILURE(Open({}));
  EXPECT_EQ(Get(Groups.get(), L"Count").Result.get()->lVal, 1);
  // Add() without a name makes one up; a taken name fails with OPCDuplicateName.
  TComPtr<IDispatch> Unnamed = Object(Method(Groups.get(), L"Add"));
  const std::wstring Made = Get(Unnamed.get(), L"Name").Result.AsString();
  EXPECT_FALSE(Made.empty());
  TBstr G(L"G");
  VARIANT GName;
  GName.vt = VT_BSTR, GName.bstrVal = G.get();
  EXPECT_EQ(Method(Groups.get(), L"Add", {GName}).Scode, static_cast<HRESULT>(0xC004000C));
  EXPECT_EQ(Get(Object(Method(Groups.get(), L"Item", {I4(2)})).get(), L"Name").Result.AsString(), Made);
  const LONG Handle = Get(Group.get(), L"ServerHandle").Result.get()->lVal;
  EXPECT_EQ(Get(Object(Method(Groups.get(), L"GetOPCGroup", {I4(Handle)})).get(), L"Name").Result.AsString(), L"G");
  EXPECT_EQ(Get(Object(Method(Groups.get(), L"GetOPCGroup", {GName})).get(), L"ServerHandle").Result.get()->lVal, Handle);
  TBstr Nope(L"Nope");
  VARIANT NoName;
  NoName.vt = VT_BSTR, NoName.bstrVal = Nope.get();
  EXPECT_EQ(Method(Groups.get(), L"GetOPCGroup", {NoName}).Hr, DISP_E_EXCEPTION);
  // Untyped puts: VT_I4 1 for a Boolean, a double for the dead band.
  EXPECT_HRESULT_SUCCEEDED(Put(Group.get(), L"IsSubscribed", I4(1)).Hr);
  EXPECT_EQ(Get(Group.get(), L"IsSubscribed").Result.get()->boolVal, VARIANT_TRUE);
  VARIANT R8;
  R8.vt = VT_R8, R8.dblVal = 2.5;
  EXPECT_HRESULT_SUCCEEDED(Put(Group.get(), L"DeadBand", R8).Hr);
  EXPECT_FLOAT_EQ(Get(Group.get(), L"DeadBand").Result.get()->fltVal, 2.5f);
  EXPECT_HRESULT_SUCCEEDED(Put(Groups.get(), L"DefaultGroupUpdateRate", I4(-1)).Hr);
  ASSERT_HRESULT_SUCCEEDED(Method(Groups.get(), L"Remove", {GName}).Hr);
  EXPECT_EQ(Get(Groups.get(), L"Count").Result.get()->lVal, 1);
}

// A server without public groups: none listed (its private ones are not
// public), connecting or removing one by name fails with OPCNotFound, by handle
// with OPCInvalidHandle, and the client's own group of that name stays. The
// same when the server refuses to enumerate public groups at all.
TEST_F(GroupsTest, PublicGroupsOfAServerThatHasNone) {
  constexpr HRESULT OPCNotFound = static_cast<HRESULT>(0xC0040011);
  ASSERT_NO_FATAL_FAILURE(Open({}));
  TBstr G(L"G");
  VARIANT Name;
  Name.vt = VT_BSTR, Name.bstrVal = G.get();
  const LONG Handle = Get(Group.get(), L"ServerHandle").Result.get()->lVal;
  for (bool Refused : {false, true}) {
    SCOPED_TRACE(Refused ? "enumeration refused" : "nothing listed");
    if (Refused) Config->Faults.FailCall(L"IOPCServer::CreateGroupEnumerator", E_NOTIMPL);
    TCall Names = Get(Server.get(), L"PublicGroupNames");
    ASSERT_HRESULT_SUCCEEDED(Names.Hr) << WideToUtf8(Names.Description);
    ASSERT_EQ(Names.Result.vt(), VT_ARRAY | VT_BSTR);
    LONG Lo = 0, Hi = 0;
    SafeArrayGetLBound(Names.Result.get()->parray, 1, &Lo);
    SafeArrayGetUBound(Names.Result.get()->parray, 1, &Hi);
    EXPECT_EQ(Hi - Lo + 1, 0);
    TCall C = Method(Groups.get(), L"ConnectPublicGroup", {Name});
    EXPECT_EQ(C.Scode, OPCNotFound);
    EXPECT_NE(C.Description.find(L"no public group named \"G\""), std::wstring::npos) << WideToUtf8(C.Description);
    EXPECT_EQ(Method(Groups.get(), L"RemovePublicGroup", {Name}).Scode, OPCNotFound);
    EXPECT_EQ(Method(Groups.get(), L"RemovePublicGroup", {I4(Handle)}).Scode, OPCInvalidHandle);
    EXPECT_EQ(Get(Groups.get(), L"Count").Result.get()->lVal, 1);
    EXPECT_EQ(Get(Group.get(), L"Name").Result.AsString(), L"G");
  }
}

// Objects held past what they stand for: a removed group, a removed item, a
// disconnected or released server. Clear errors, no crash.
TEST_F(GroupsTest, ObjectsOutlivingWhatTheyShowFailCleanly) {
  ASSERT_NO_FATAL_FAILURE(Open({L"Static.Int4", L"Registers.ReadWrite"}));
  TComPtr<IDispatch> Item = Object(Method(Items.get(), L"Item", {I4(1)}));
  TSafeArray H = MakeArray(VT_I4, 1, {Handles[0]});
  SAFEARRAY* HP = H.get();
  VARIANT Errs;
  VariantInit(&Errs);
  ASSERT_HRESULT_SUCCEEDED(Method(Items.get(), L"Remove", {I4(1), RefArray(VT_I4, &HP), RefVariant(&Errs)}).Hr);
  VariantClear(&Errs);
  TCall Gone = Get(Item.get(), L"Value");
  EXPECT_EQ(Gone.Hr, DISP_E_EXCEPTION);
  EXPECT_EQ(Gone.Scode, OPCInvalidHandle);
  EXPECT_EQ(Get(Items.get(), L"Count").Result.get()->lVal, 1);

  // The server released first, the group and its items still held.
  TComPtr<IDispatch> Other = Object(Method(Items.get(), L"Item", {I4(1)}));
  Groups.reset();
  Server.reset();
  EXPECT_EQ(Get(Other.get(), L"ItemID").Result.AsString(), L"Registers.ReadWrite");
  TComPtr<IDispatch> Parent = Object(Get(Group.get(), L"Parent"));
  ASSERT_HRESULT_SUCCEEDED(Method(Parent.get(), L"Disconnect").Hr);
  for (IDispatch* D : {Group.get(), Items.get(), Other.get()}) {
    TCall C = Get(D, D == Other.get() ? L"Value" : L"Count");
    if (D == Group.get()) C = Get(D, L"Name");
    EXPECT_EQ(C.Hr, DISP_E_EXCEPTION);
    EXPECT_EQ(C.Scode, OPCInvalidHandle);
  }
  Parent.reset();
  Item.reset();
  Items.reset();
  Other.reset();
  Group.reset();  // the last reference: the server object goes with it
}

// The vtable, as a program compiled against the type library calls it:
// input arrays shaped as a Python client makes them, optional outputs left out as a null pointer.
TEST_F(GroupsTest, EarlyBoundAddItemsAndSyncRead) {
  TComPtr<IOPCAutoServer> S;
  ASSERT_HRESULT_SUCCEEDED(
      CoCreateInstance(CLSID_ToviOPCServerForTests, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCAutoServer, S.put_void()));
  TBstr P(ProgID);
  ASSERT_HRESULT_SUCCEEDED(S->Connect(P.get(), Missing()));
  OPCGroups* RawGroups = nullptr;
  ASSERT_HRESULT_SUCCEEDED(S->get_OPCGroups(&RawGroups));
  TComPtr<IOPCGroups> Gs = TComPtr<IOPCGroups>::Attach(reinterpret_cast<IOPCGroups*>(RawGroups));
  OPCGroup* RawGroup = nullptr;
  ASSERT_HRESULT_SUCCEEDED(Gs->Add(Missing(), &RawGroup));
  TComPtr<IOPCGroup> G = TComPtr<IOPCGroup>::Attach(reinterpret_cast<IOPCGroup*>(RawGroup));
  ::OPCItems* RawItems = nullptr;
  ASSERT_HRESULT_SUCCEEDED(G->get_OPCItems(&RawItems));
  TComPtr<::OPCItems> It = TComPtr<::OPCItems>::Attach(RawItems);

  TSafeArray Ids = MakeArray(VT_BSTR, 0, {TVariant(L""), TVariant(L"Registers.ReadOnly"), TVariant(L"Static.Int4")});
  TSafeArray Clients = MakeArray(VT_I4, 0, {int32_t(0), int32_t(1), int32_t(2)});
  SAFEARRAY* IdP = Ids.get();
  SAFEARRAY* ClP = Clients.get();
  TSafeArray Sh, Er;
  ASSERT_HRESULT_SUCCEEDED(It->AddItems(2, &IdP, &ClP, Sh.put(), Er.put(), Missing(), Missing()));
  EXPECT_EQ(ShapeOf(Sh.get(), VT_I4).Lower, 1);
  EXPECT_EQ(ShapeOf(Sh.get(), VT_I4).Upper, 2);
  SAFEARRAY* ShP = Sh.get();
  TSafeArray Values, Errs;
  VARIANT Stamps;
  VariantInit(&Stamps);
  ASSERT_HRESULT_SUCCEEDED(G->SyncRead(2, 2, &ShP, Values.put(), Errs.put(), nullptr, &Stamps));
  EXPECT_EQ(ElementOf(Values.get(), 1).AsInt32(), 42);
  EXPECT_EQ(ElementOf(Errs.get(), 2).AsInt32(), 0);
  EXPECT_EQ(Stamps.vt, VT_ARRAY | VT_DATE);
  VariantClear(&Stamps);
  // A null array and a null out pointer are refused, not followed.
  TSafeArray V2, E2;
  EXPECT_EQ(G->SyncRead(2, 2, nullptr, V2.put(), E2.put(), nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(G->SyncRead(2, 2, &ShP, nullptr, E2.put(), nullptr, nullptr), E_POINTER);
  EXPECT_EQ(It->AddItems(1, nullptr, &ClP, Sh.put(), Er.put(), Missing(), Missing()), E_INVALIDARG);
}

TEST_F(GroupsTest, EngineeringUnitsOfAnalogAndEnumeratedItems) {
  ASSERT_NO_FATAL_FAILURE(Open({L"Plant.Area1.Line1.Motor.Speed", L"Plant.Area1.Line1.Motor", L"Static.Int4"}));
  struct TCase {
    LONG Index;
    SHORT Type;       // OPC_NOENUM 0, OPC_ANALOG 1, OPC_ENUMERATED 2
    VARTYPE InfoVt;
  };
  const TCase Cases[] = {{1, 1, VT_ARRAY | VT_R8}, {2, 2, VT_ARRAY | VT_BSTR}, {3, 0, VT_EMPTY}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Index);
    TComPtr<IDispatch> I = Object(Method(Items.get(), L"Item", {I4(C.Index)}));
    TCall T = Get(I.get(), L"EUType");
    EXPECT_EQ(T.Result.vt(), VT_I2);
    EXPECT_EQ(T.Result.get()->iVal, C.Type);
    TCall Info = Get(I.get(), L"EUInfo");
    ASSERT_HRESULT_SUCCEEDED(Info.Hr);
    if (C.InfoVt == VT_EMPTY)
      EXPECT_TRUE(Info.Result.vt() == VT_EMPTY || Info.Result.vt() == VT_NULL) << Info.Result.vt();
    else
      EXPECT_EQ(Info.Result.vt(), C.InfoVt);
  }
  TComPtr<IDispatch> Speed = Object(Method(Items.get(), L"Item", {I4(1)}));
  TCall Info = Get(Speed.get(), L"EUInfo");
  EXPECT_DOUBLE_EQ(ElementOf(*Info.Result.get(), ShapeOf(*Info.Result.get()).Lower + 1).get()->dblVal, 3000.0);
}

// Every object kind made, used and let go of in a mixed order: afterwards the
// DLL holds no object (a reference cycle or a leaked reference would keep
// one), which is what DllCanUnloadNow answers from.
TEST_F(GroupsTest, NothingIsLeftAfterEverythingIsReleased) {
  using TCanUnload = HRESULT(WINAPI*)();
  TCanUnload CanUnload = nullptr;
  {
    ASSERT_NO_FATAL_FAILURE(Open({L"Static.Int4", L"Registers.ReadWrite"}));
    CanUnload = reinterpret_cast<TCanUnload>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ToviAuto.dll"), "DllCanUnloadNow")));
    ASSERT_TRUE(CanUnload);
    EXPECT_EQ(CanUnload(), S_FALSE);
    TComPtr<IDispatch> Item = Object(Method(Items.get(), L"Item", {I4(2)}));
    TComPtr<IDispatch> Browser = Object(Method(Server.get(), L"CreateBrowser"));
    EXPECT_HRESULT_SUCCEEDED(Method(Browser.get(), L"ShowBranches").Hr);
    TCall E1 = Get(Items.get(), L"_NewEnum"), E2 = Get(Groups.get(), L"_NewEnum"), E3 = Get(Browser.get(), L"_NewEnum");
    TComPtr<IConnectionPointContainer> Cpc;
    ASSERT_HRESULT_SUCCEEDED(Group->QueryInterface(IID_IConnectionPointContainer, Cpc.put_void()));
    TComPtr<IEnumConnectionPoints> Points;
    ASSERT_HRESULT_SUCCEEDED(Cpc->EnumConnectionPoints(Points.put()));
    TComPtr<IConnectionPoint> Point;
    ULONG Got = 0;
    ASSERT_EQ(Points->Next(1, Point.put(), &Got), S_OK);
    TComPtr<IEnumConnections> Connections;
    ASSERT_HRESULT_SUCCEEDED(Point->EnumConnections(Connections.put()));
    TComPtr<IDispatch> Parent = Object(Get(Item.get(), L"Parent"));
    Server.reset();  // the server first, the way a garbage collector may go
    Groups.reset();
    EXPECT_EQ(Get(Item.get(), L"ItemID").Result.AsString(), L"Registers.ReadWrite");
    Group.reset();
  }
  Items.reset();
  EXPECT_EQ(CanUnload(), S_OK);
}

}  // namespace

// The DA server component and the item property browser, over the fake transport.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "FakeTransport.h"
#include "Pump.h"
#include "Tovi.h"
#include "ToviIntfGen.h"

using namespace tovi;
using namespace tovi::test;

namespace {

class DaTest : public ::testing::Test {
protected:
  void SetUp() override {
    RegisterFakeTransport();
    NextBehaviour() = TFakeBehaviour();
    NextBehaviour().BandWidth = 77;
    // Ramp.Int reports five properties and Bare none; "Missing" is deliberately not listed, so any
    // query for it gets the fake's item error.
    NextBehaviour().Items = {
        {L"Ramp.Int",
         {{1, L"Item Canonical DataType", VT_I2, TVariant(int16_t(3))},
          {2, L"Item Value", VT_I4, TVariant(int32_t(5))},
          {5, L"Item Access Rights", VT_I4, TVariant(int32_t(3))},
          {101, L"Item Description", VT_BSTR, TVariant(L"a \"ramp\"")},
          {5001, L"Vendor", VT_R8, TVariant(1.5)}}},
        {L"Bare", {}},
    };
    Svr.reset(new TToviServer(nullptr));
  }
  // Destroying the server must close every connection the fake transport opened, which the live
  // count confirms.
  void TearDown() override {
    Svr.reset();
    EXPECT_EQ(LiveConnections(), 0);
  }
  TOwned<TToviServer> Svr;
};

TEST_F(DaTest, NewServerDefaultsAndStoredText) {
  EXPECT_EQ(Svr->Version(), L"4.30");
  EXPECT_EQ(Svr->ClientName(), L"Tovi DA Client");
  EXPECT_EQ(Svr->ConnectDelay(), 300);
  EXPECT_EQ(Svr->KeepAlive(), 0);
  EXPECT_EQ(Svr->Protocol(), coCOM);
  EXPECT_EQ(Svr->GroupCount(), 0);
  EXPECT_FALSE(Svr->Active());
  EXPECT_EQ(Svr->OPCServer(), nullptr);

  // The stream holds the text form, with CRLF line ends and single-quoted strings; KeepAlive,
  // still at 0, does not appear in the expected output.
  Svr->SetName(L"OPCServer");
  TMemoryStream M;
  Svr->SaveToStream(M);
  EXPECT_EQ(std::string(M.Data().begin(), M.Data().end()),
            "object OPCServer: TToviServer\r\n"
            "  ClientName = 'Tovi DA Client'\r\n"
            "  Version = '4.30'\r\n"
            "  Protocol = coCOM\r\n"
            "  Params.Strings = (\r\n"
            "    'xml-user='\r\n"
            "    'xml-pass='\r\n"
            "    'xml-proxy=')\r\n"
            "  OPCGroups = <>\r\n"
            "  OPCGroupDefault.IsActive = True\r\n"
            "  OPCGroupDefault.LocaleId = 0\r\n"
            "  OPCGroupDefault.TimeBias = 0\r\n"
            "  OPCGroupDefault.UpdateRate = 1000\r\n"
            "  OPCGroupDefault.DeadBand = 0.0\r\n"
            "  ConnectDelay = 300\r\n"
            "end\r\n");
}

TEST_F(DaTest, StatusQueriesNeedAConnectionUnlessSuppressed) {
  EXPECT_THROW(Svr->BandWidth(), EOPCException);
  EXPECT_THROW(Svr->StartTime(), EOPCException);
  EXPECT_THROW(Svr->GetErrorString(1), EOPCException);
  // With an OnError handler that clears Raise, the failed queries return empty defaults (0 and an
  // empty string) instead of throwing.
  Svr->OnError = [](TObject*, const std::wstring&, bool& Raise) { Raise = false; };
  EXPECT_EQ(Svr->BandWidth(), 0);
  EXPECT_EQ(Svr->LookupItemId(L"x", 1), L"");

  Svr->SetActive(true);
  EXPECT_EQ(Svr->BandWidth(), 77);
  // The first call on the new connection carries the client name, two empty fields and the
  // ConnectDelay of 300.
  EXPECT_EQ(LastConnection()->Calls.front(), L"Connect(Tovi DA Client,,,300)");
}

int GDisposed = 0;
// Each destroyed list bumps GDisposed, so the test can count how many posted lists were actually
// freed.
struct TCountedList : TList {
  ~TCountedList() override { ++GDisposed; }
};

TEST_F(DaTest, DataMessagesWithoutGroupDisposeTheirLists) {
  GDisposed = 0;
  Svr->PostMsg(msgDataChange, 12345, new TCountedList);
  Svr->PostMsg(msgWriteComplete, 0, new TCountedList);
  Svr->PostMsg(msgWriteError, 0, new TCountedList);
  // With no group to deliver to, each of the three message kinds must still delete its list;
  // PumpUntil processes messages until all three are gone.
  EXPECT_TRUE(PumpUntil([] { return GDisposed == 3; }));
}

TEST_F(DaTest, PropertyBrowserQueriesSeveralItems) {
  Svr->SetActive(true);
  TOwned<TToviPropertyBrowser> B(new TToviPropertyBrowser(nullptr));
  B->SetOPCServer(Svr.get());
  EXPECT_FALSE(B->Execute(false));  // no items: the transport answers false at once

  B->AddItem(L"Ramp.Int");
  B->AddItem(L"Missing");
  // Items are kept in the order added, duplicates included, so Count is 3 and Props(2) is the
  // second Ramp.Int.
  B->AddItem(L"Ramp.Int");  // duplicates are kept
  B->AddProperty(101);
  B->AddProperty(1);
  B->AddProperty(5);
  EXPECT_FALSE(B->Execute(false));
  ASSERT_EQ(B->Count(), 3);
  TToviItemProperties* Ramp = B->ByName(L"Ramp.Int");
  ASSERT_EQ(Ramp->Count(), 3);
  EXPECT_EQ(Ramp->GetItem(0)->FId, 1);  // the server's order, not the order asked
  EXPECT_EQ(Ramp->GetItem(2)->FId, 101);
  EXPECT_EQ(VariantToStr(B->GetProperty(L"Ramp.Int", 101)->Value()), L"a \"ramp\"");
  // Lookup by item name is case-sensitive, and a property that was not requested (2) is absent
  // even though the server has it.
  EXPECT_EQ(B->GetProperty(L"ramp.int", 101), nullptr);
  EXPECT_EQ(B->GetProperty(L"Ramp.Int", 2), nullptr);
  EXPECT_EQ(B->ItemErrorID(L"Ramp.Int"), 0);
  EXPECT_EQ(B->ItemErrorID(L"Missing"), static_cast<int32_t>(0xC0040007));
  // ItemErrorID gives 0 both for a successful item and for a name that was never added, so 0 alone
  // does not prove the item was queried.
  EXPECT_EQ(B->ItemErrorID(L"Never added"), 0);
  EXPECT_EQ(B->Props(2)->Count(), 3);

  B->Clear();
  EXPECT_EQ(B->Count(), 0);
  B->SetOPCServer(nullptr);
  B->AddItem(L"Ramp.Int");
  // With no server bound, Execute throws instead of returning false.
  EXPECT_THROW(B->Execute(false), EOPCException);
}

TEST_F(DaTest, PropertyListsLoadThemselvesAndOutliveTheirBrowser) {
  // The constructor queries the server at once, so building one on an inactive server throws.
  EXPECT_THROW(TToviItemProperties(Svr.get(), L"Ramp.Int"), EOPCException);  // not active
  Svr->SetActive(true);
  TToviItemProperties Props(Svr.get(), L"Ramp.Int");
  ASSERT_EQ(Props.Count(), 5);
  EXPECT_EQ(VariantToStr(Props.ById(5001)->Value()), VariantToStr(TVariant(1.5)));
  Props.SetItemId(L"Bare");
  EXPECT_EQ(Props.Count(), 0);
  Props.SetItemId(L"Ramp.Int");
  // SetItemId stores the new id and empties the list before the query fails, as the following
  // checks show.
  EXPECT_THROW(Props.SetItemId(L"Missing"), EOPCException);  // the writer sees the server's error
  EXPECT_EQ(Props.ItemId(), L"Missing");
  EXPECT_EQ(Props.Count(), 0);
}

TEST_F(DaTest, QueryAvailablePropertiesAsText) {
  Svr->SetActive(true);
  TStringList Lines;
  Lines.Add(L"stale");
  // The list is replaced, not appended to: "stale" is gone, and each line is id, quoted
  // description and the VARTYPE number (2 for VT_I2, 8 for VT_BSTR).
  EXPECT_TRUE(Svr->QueryAvailableProperties(L"Ramp.Int", Lines));
  ASSERT_EQ(Lines.Count(), 5);
  EXPECT_EQ(Lines.Strings(0), L"1,\"Item Canonical DataType\",2");
  EXPECT_EQ(Lines.Strings(3), L"101,\"Item Description\",8");
  // An item with no properties still succeeds and leaves the list empty.
  EXPECT_TRUE(Svr->QueryAvailableProperties(L"Bare", Lines));
  EXPECT_EQ(Lines.Count(), 0);
  EXPECT_THROW(Svr->QueryAvailableProperties(L"Missing", Lines), EOPCException);
}

TEST_F(DaTest, GetItemProperty) {
  Svr->SetActive(true);
  TVariant V;
  EXPECT_TRUE(Svr->GetItemProperty(L"Ramp.Int", 5, V));
  EXPECT_EQ(VariantToStr(V), L"3");
  // An unknown property id surfaces as EListError from the lookup instead of a false return.
  EXPECT_THROW(Svr->GetItemProperty(L"Ramp.Int", 4711, V), EListError);  // no such property
}

}  // namespace

namespace {

// A program's item class with members aligned for wide vector instructions
// gets them aligned as it asks, among the pooled library items.
struct alignas(64) TLanes {
  double V[8];
};
// A derived item whose 64-byte-aligned member forces over-alignment; allocating it must honour
// alignof(TLanes).
class TWideItem : public TToviItem {
public:
  TLanes Lanes{};
};

TEST(PooledItems, AProgramsOverAlignedItemClassIsAlignedAsItAsks) {
  std::vector<TToviItem*> Items;
  int Misaligned = 0;
  // Interleaving plain items with wide ones checks that the extra alignment holds when allocations
  // of both sizes are mixed.
  for (int I = 0; I < 32; ++I) {
    auto* Wide = new TWideItem;
    Misaligned += reinterpret_cast<uintptr_t>(&Wide->Lanes) % alignof(TLanes) != 0;
    Items.push_back(Wide);
    Items.push_back(new TToviItem);
  }
  EXPECT_EQ(Misaligned, 0);
  for (TToviItem* Item : Items) Item->Free();
}

TEST(ServerBrowser, MergesKindsPerClassIdAndLooksUp) {
  RegisterFakeTransport();
  const wchar_t* A = L"{AAAAAAAA-0000-0000-0000-000000000001}";
  const wchar_t* B = L"{BBBBBBBB-0000-0000-0000-000000000002}";
  // Two reports share class id A, so they merge into one entry that keeps the first caption and
  // name and ORs the kinds; the browser ends up with 2 entries, not 3.
  FakeEnumeration().Reports = {
      {L"Sim two", L"Sim.Two", A, ServerSet(svr_DA20)},
      {L"Other", L"Other.One", B, ServerSet(svr_DA10)},
      {L"Sim later caption", L"Sim.Later", A, ServerSet(svr_DA30)},
  };
  TOwned<TToviServerBrowser> SB(new TToviServerBrowser(nullptr));
  SB->GetOPCServers(L"host");
  ASSERT_EQ(SB->Count(), 2);
  EXPECT_EQ(SB->Items(0)->ServerCaption(), L"Sim two");
  EXPECT_EQ(SB->Items(0)->ServerName(), L"Sim.Two");
  EXPECT_EQ(SB->Items(0)->ServerType(), ServerSet(svr_DA20) | ServerSet(svr_DA30));
  EXPECT_EQ(SB->Items(0)->Computername(), L"host");
  EXPECT_EQ(FakeEnumeration().Calls.back(), L"Execute(7,host,2)");

  // FindServer matches either the name or the class id, but compares exactly, so a lower-case
  // class id or name is not found.
  EXPECT_EQ(SB->FindServer(L"Other.One"), 1);
  EXPECT_EQ(SB->FindServer(B), 1);
  EXPECT_EQ(SB->FindServer(L"{bbbbbbbb-0000-0000-0000-000000000002}"), -1);
  EXPECT_EQ(SB->FindByServerName(L"sim.two"), -1);
  TStringList Names;
  Names.Add(L"stale");
  // The captions and names replace the list's contents, so "stale" does not survive.
  SB->GetServerCaptions(Names);
  EXPECT_EQ(Names.Text(), L"Sim two\r\nOther\r\n");
  SB->GetServerNames(Names);
  EXPECT_EQ(Names.Text(), L"Sim.Two\r\nOther.One\r\n");

  // Executing again rebuilds the list from an empty state; without kinds the last transport
  // argument becomes 0 and every ServerType is 0.
  SB->Execute(false);  // rebuilt from scratch, without kinds
  ASSERT_EQ(SB->Count(), 2);
  EXPECT_EQ(SB->Items(0)->ServerType(), 0);
  EXPECT_EQ(FakeEnumeration().Calls.back(), L"Execute(7,host,0)");
}

}  // namespace

// Address-space browsing over COM: the DA 2.0 browser (IOPCBrowseServerAddressSpace)
// and the DA 3.0 browser (IOPCBrowse) against the simulation server, through the
// browser front of the server component.
#include <gtest/gtest.h>

#include "HostileServer.h"
#include "Pump.h"
#include "SimCom.h"
#include "SimRegistration.h"
#include "SimTestSupport.h"
#include "Tovi.h"
#include "ToviCOMDA.h"
#include "internal/ToviCOMDAInternal.h"

using namespace tovi;
using namespace tovi::sim;

namespace {

using Names = std::vector<std::wstring>;

//   A.X (I4, rw)  A.Y (R8, r)  A.B.Z (R8, w)  A.B.W (I4, rw)
//   A.Node (BOOL, rw) with A.Node.Sub (R4, r)
//   C.Deep Name.Leaf (I2, rw)  Top (BSTR, r)  Empty (branch)
std::shared_ptr<TSimAddressSpace> Space(bool Flat = false) {
  auto S = std::make_shared<TSimAddressSpace>(Flat);
  const DWORD R = OPC_READABLE, W = OPC_WRITEABLE, RW = R | W;
  S->AddItem(L"A.X", TSimItemDef(VT_I4, RW));
  S->AddItem(L"A.Y", TSimItemDef(VT_R8, R));
  S->AddItem(L"A.B.Z", TSimItemDef(VT_R8, W));
  S->AddItem(L"A.B.W", TSimItemDef(VT_I4, RW));
  S->AddItem(L"A.Node", TSimItemDef(VT_BOOL, RW));
  S->AddItem(L"A.Node.Sub", TSimItemDef(VT_R4, R));
  S->AddItem(L"C.Deep Name.Leaf", TSimItemDef(VT_I2, RW));
  S->AddItem(L"Top", TSimItemDef(VT_BSTR, R));
  if (!Flat) S->AddBranch(L"Empty");
  return S;
}

class BrowseTest : public ::testing::Test {
protected:
  void SetUp() override { RegisterCOMTransport(); }
  void TearDown() override {
    Svr.reset();
    Reg.reset();
    simtest::ExpectSimResourcesReleased();
  }

  // A server of the profile; a DA 3.0 one without the DA 2.0 browse interface
  // unless asked; returns the component's own browser.
  TToviBrowser& Open(TSimProfile P, bool WithDA2Browse = false, bool Flat = false) {
    Config = TSimServerConfig::Create(P, Space(Flat));
    if (P == TSimProfile::DA3) Config->HasBrowseAddressSpace = WithDA2Browse;
    TSimRegistrationOptions O;
    (P == TSimProfile::DA1 ? O.DA1 : P == TSimProfile::DA2 ? O.DA2 : O.DA3) = Config;
    Reg = std::make_unique<TSimClassRegistration>(O);
    Svr.reset(new TToviServer(nullptr));
    Svr->SetConnectDelay(0);
    Svr->Connect(TSimClassRegistration::ProgID(P), L"");
    return *Svr->Browser();
  }

  static Names Listing(const TToviBrowser& B, bool Ids = false) {
    Names N;
    for (TToviBrowseItem* E : B.Items().Entries()) N.push_back((Ids ? E->ItemName : E->Name) + (E->IsFolder ? L"/" : L""));
    return N;
  }

  static TToviBrowseItem* Entry(const TToviBrowser& B, const std::wstring& Name) {
    for (TToviBrowseItem* E : B.Items().Entries())
      if (E->Name == Name) return E;
    return nullptr;
  }

  TComApartment Apartment{COINIT_APARTMENTTHREADED};
  std::shared_ptr<TSimServerConfig> Config;
  std::unique_ptr<TSimClassRegistration> Reg;
  TOwned<TToviServer> Svr;
};

// Both browsers walk the same tree alike.
class BothBrowsers : public BrowseTest, public ::testing::WithParamInterface<TSimProfile> {};

TEST_P(BothBrowsers, WalkDownAndUp) {
  TToviBrowser& B = Open(GetParam());
  EXPECT_EQ(B.Organization(), 1);
  B.Browse(false);
  // Branches first, then leaves; an item with children shows up as what it is for each.
  Names Root = Listing(B);
  EXPECT_NE(std::find(Root.begin(), Root.end(), L"A/"), Root.end());
  EXPECT_NE(std::find(Root.begin(), Root.end(), L"Top"), Root.end());
  EXPECT_NE(std::find(Root.begin(), Root.end(), L"Empty/"), Root.end());

  ASSERT_TRUE(B.MoveDown(Entry(B, L"A")));
  B.Browse(false);
  EXPECT_EQ(Entry(B, L"X")->ItemName, L"A.X");
  EXPECT_TRUE(Entry(B, L"B")->IsFolder);
  EXPECT_EQ(Entry(B, L"B")->ItemName, L"A.B");
  ASSERT_TRUE(B.MoveDown(Entry(B, L"B")));
  B.Browse(false);
  Names AB = Listing(B, true);
  std::sort(AB.begin(), AB.end());
  EXPECT_EQ(AB, Names({L"A.B.W", L"A.B.Z"}));
  EXPECT_EQ(B.CurrentPosition()->ItemName, L"A.B");

  ASSERT_TRUE(B.Moveup());
  EXPECT_EQ(B.CurrentPosition()->ItemName, L"A");
  B.Browse(false);
  EXPECT_NE(Entry(B, L"X"), nullptr);
  ASSERT_TRUE(B.Moveup());
  EXPECT_EQ(B.CurrentPosition()->ItemName, L"");
  EXPECT_FALSE(B.Moveup());  // at the root
}

TEST_P(BothBrowsers, LeafFiltersKeepBranches) {
  TToviBrowser& B = Open(GetParam());
  B.Browse(false);
  ASSERT_TRUE(B.MoveDown(Entry(B, L"A")));
  B.SetFilter(L"X*");
  B.Browse(false);
  Names N = Listing(B);
  // The DA 2.0 browser never filters branches; a DA 3.0 server applies the name
  // filter to every element.
  EXPECT_EQ(std::find(N.begin(), N.end(), L"B/") != N.end(), GetParam() == TSimProfile::DA2);
  EXPECT_NE(std::find(N.begin(), N.end(), L"X"), N.end());
  EXPECT_EQ(std::find(N.begin(), N.end(), L"Y"), N.end());

  B.SetFilter(L"");
  B.SetDatatype(vtR8);
  B.ShowLeafs(false);
  N = Listing(B);
  EXPECT_NE(std::find(N.begin(), N.end(), L"Y"), N.end());
  EXPECT_EQ(std::find(N.begin(), N.end(), L"X"), N.end());
  B.SetDatatype(vtEMPTY);
  B.SetAccessRights(1u << opcWritable);
  B.ShowLeafs(false);
  Names Writable = Listing(B);
  EXPECT_NE(std::find(Writable.begin(), Writable.end(), L"X"), Writable.end());
  EXPECT_EQ(std::find(Writable.begin(), Writable.end(), L"Y"), Writable.end());
  B.SetAccessRights(0);
  B.ShowBranches();
  for (TToviBrowseItem* E : B.Items().Entries()) EXPECT_TRUE(E->IsFolder) << WideToUtf8(E->Name);
}

TEST_P(BothBrowsers, MovetoJumpsToABranchByItsId) {
  TToviBrowser& B = Open(GetParam());
  TToviBrowseItem Target;
  Target.Name = L"Deep Name";
  Target.ItemName = L"C.Deep Name";
  ASSERT_TRUE(B.Moveto(&Target));
  B.Browse(false);
  EXPECT_EQ(Listing(B, true), Names({L"C.Deep Name.Leaf"}));
  EXPECT_EQ(B.CurrentPosition()->ItemName, L"C.Deep Name");
  EXPECT_FALSE(B.MoveDown(nullptr));
  EXPECT_TRUE(B.MovetoRoot());
  B.Browse(false);
  EXPECT_NE(Entry(B, L"Top"), nullptr);
}

// A browser the program placed itself outlives a disconnect: it must neither
// keep the old server object alive nor talk to it, and it follows a reconnect.
TEST_P(BothBrowsers, ABrowserOfTheProgramFollowsItsServer) {
  Open(GetParam());
  TOwned<TToviBrowser> Mine(new TToviBrowser(nullptr));
  Mine->SetOPCServer(Svr.get());
  Mine->Browse(false);
  ASSERT_TRUE(Mine->MoveDown(Entry(*Mine, L"A")));
  Mine->Browse(false);
  ASSERT_NE(Entry(*Mine, L"X"), nullptr);

  Svr->SetActive(false);
  EXPECT_EQ(SimResourceCounts().LiveObjects(), 0) << "the old server object is still held";
  Config->Faults.FailAllCalls(E_FAIL);  // whoever still called the old server would now fail
  try {
    Mine->Browse(false);
    FAIL() << "browsed without a server";
  } catch (const EOPCBrowserException& E) {
    EXPECT_EQ(E.Message(), L"OPC server not active");
  }
  EXPECT_EQ(Mine->Count(), 0);

  Config->Faults.FailAllCalls(S_OK);
  Svr->SetActive(true);
  Mine->Browse(false);  // a new browser on the new connection, from the root
  EXPECT_NE(Entry(*Mine, L"Top"), nullptr);
  EXPECT_EQ(Mine->CurrentPosition()->ItemName, L"");
}

// Items anywhere in the tree, not only at the current level.
TEST_P(BothBrowsers, FlatItemListingCoversTheWholeTree) {
  TToviBrowser& B = Open(GetParam());
  B.ShowLeafs(true);
  Names Ids;
  for (TToviBrowseItem* E : B.Items().Entries()) Ids.push_back(E->ItemName);
  std::sort(Ids.begin(), Ids.end());
  EXPECT_EQ(Ids, Names({L"A.B.W", L"A.B.Z", L"A.Node", L"A.Node.Sub", L"A.X", L"A.Y", L"C.Deep Name.Leaf", L"Top"}));
}

// An entry of a program's own class, put into a browse list; counts its disposals.
class TCountedEntry : public TToviBrowseItem {
public:
  explicit TCountedEntry(int& Disposed) : FDisposed(Disposed) {}

protected:
  ~TCountedEntry() override { ++FDisposed; }

private:
  int& FDisposed;
};

Names Shown(const TList& L) {
  Names N;
  for (int I = 0; I < L.Count(); ++I) {
    auto* E = static_cast<TToviBrowseItem*>(L.Items(I));
    N.push_back(E->Name + L"|" + E->ItemName + L"|" + E->ItemPath + L"|" + (E->IsItem ? L"i" : L"-") +
                (E->IsFolder ? L"f" : L"-") + (E->HasChilds ? L"c" : L"-") + L"|" + std::to_wstring(E->Tag));
  }
  return N;
}

// A listing made over the entries of the last one shows exactly what a listing
// made afresh shows: longer and shorter, flat and not, whatever a program changed
// in the old entries or put into the list (empty places, entries of its own class).
TEST_P(BothBrowsers, ListingsMadeAgainEqualFreshOnes) {
  TToviBrowser& B = Open(GetParam());
  struct TStep {
    bool Down;  // into branch A first
    bool Flat;
    int Foldertype;
    const wchar_t* Filter;
  };
  const TStep Steps[] = {
      {false, true, 3, L""},      {false, true, 3, L"A.B.*"}, {false, false, 3, L""},
      {false, true, 2, L""},      {true, false, 3, L""},      {false, false, 1, L""},
      {false, true, 2, L"*Z"},    {false, false, 2, L""},
  };
  TToviBrowseItem A;
  A.Name = A.ItemName = L"A";
  A.IsFolder = A.HasChilds = true;
  int Disposed = 0;
  for (const TStep& S : Steps) {
    SCOPED_TRACE(testing::Message() << "step " << (&S - Steps));
    // The program scribbles over the entries of the last listing.
    for (TToviBrowseItem* E : B.Items().Entries()) {
      E->Name += L" and more";
      E->ItemPath = L"Path";
      E->IsItem = !E->IsItem;
      E->Tag = 7;
    }
    if (&S == Steps + 1) {
      B.Items().Insert(0, nullptr);
      B.Items().Add(new TCountedEntry(Disposed));
    }
    if (S.Down) {
      ASSERT_TRUE(B.MoveDown(&A));
    }
    B.SetFilter(S.Filter);
    if (S.Foldertype == 1) {
      B.ShowBranches();
    } else if (S.Foldertype == 2) {
      B.ShowLeafs(S.Flat);
    } else {
      B.Browse(S.Flat);
    }

    // A DA 2.0 server keeps one browse position for the connection; a DA 3.0
    // browser keeps its own.
    TComPtr<IToviBrowser> Fresh = Svr->OPCServer()->CreateBrowser();
    TToviBrowseItems List;
    Fresh->SetBrowseList(&List);
    if (GetParam() == TSimProfile::DA3 && B.CurrentPosition()->ItemName == L"A") {
      ASSERT_TRUE(Fresh->MoveDown(&A));
    }
    Fresh->SetFilter(S.Foldertype, 0, 0, S.Filter);
    Fresh->Browse(S.Flat);
    ASSERT_GT(List.Count(), 0);
    EXPECT_EQ(Shown(B.Items()), Shown(List));
  }
  EXPECT_EQ(Disposed, 1);
}

INSTANTIATE_TEST_SUITE_P(Profiles, BothBrowsers, ::testing::Values(TSimProfile::DA2, TSimProfile::DA3),
                         [](const auto& I) { return I.param == TSimProfile::DA2 ? "DA2" : "DA3"; });

// ---------------------------------------------------------------- DA 2.0 browser

TEST_F(BrowseTest, Da2RefusedBrowseToWalksDownAndClimbsUp) {
  TToviBrowser& B = Open(TSimProfile::DA2);
  Config->Faults.RefuseBrowseTo = true;
  TToviBrowseItem Target;
  Target.Name = L"B";
  Target.ItemName = L"A.B";
  ASSERT_TRUE(B.Moveto(&Target));  // walked: root, A, B
  B.Browse(false);
  Names AB = Listing(B);
  std::sort(AB.begin(), AB.end());
  EXPECT_EQ(AB, Names({L"W", L"Z"}));
  ASSERT_TRUE(B.MovetoRoot());  // climbed with OPC_BROWSE_UP
  B.Browse(false);
  EXPECT_NE(Entry(B, L"Top"), nullptr);

  TToviBrowseItem Missing;
  Missing.ItemName = L"A.Nowhere";
  EXPECT_FALSE(B.Moveto(&Missing));
}

// A server that refuses OPC_BROWSE_TO is climbed with OPC_BROWSE_UP, 51 steps at most.
TEST_F(BrowseTest, Da2ClimbStopsAfter51Steps) {
  auto Deep = std::make_shared<TSimAddressSpace>(false);
  std::wstring Path;
  for (int I = 1; I <= 60; ++I) Path += (I > 1 ? L"." : L"") + (L"L" + std::to_wstring(I));
  Deep->AddItem(Path + L".Leaf", TSimItemDef(VT_I4, OPC_READABLE));
  Config = TSimServerConfig::Create(TSimProfile::DA2, Deep);
  TSimRegistrationOptions O;
  O.DA2 = Config;
  Reg = std::make_unique<TSimClassRegistration>(O);
  Svr.reset(new TToviServer(nullptr));
  Svr->SetConnectDelay(0);
  Svr->Connect(TSimClassRegistration::ProgID(TSimProfile::DA2), L"");
  TToviBrowser& B = *Svr->Browser();
  Config->Faults.RefuseBrowseTo = true;
  TToviBrowseItem Bottom;
  Bottom.ItemName = Path;
  ASSERT_TRUE(B.Moveto(&Bottom));  // walked down from the root
  B.Browse(false);
  EXPECT_EQ(Listing(B, true), Names({Path + L".Leaf"}));
  ASSERT_TRUE(B.MovetoRoot());
  B.Browse(false);
  EXPECT_EQ(Listing(B), Names({L"L10/"})) << "the climb went on past 51 steps";
}

TEST_F(BrowseTest, Da2FlatListingAndRefusedItemIds) {
  TToviBrowser& B = Open(TSimProfile::DA2);
  B.Browse(true);
  Names All = Listing(B);
  std::sort(All.begin(), All.end());
  EXPECT_EQ(All, Names({L"A.B.W", L"A.B.Z", L"A.Node", L"A.Node.Sub", L"A.X", L"A.Y", L"C.Deep Name.Leaf", L"Top"}));
  // Branches only with a flat listing: nothing.
  TComPtr<IToviBrowser> Raw = Svr->OPCServer()->CreateBrowser();
  TToviBrowseItems List;
  Raw->SetBrowseList(&List);
  Raw->SetFilter(1, 0, 0, L"");
  EXPECT_TRUE(Raw->Browse(true));
  EXPECT_EQ(List.Count(), 0);
  Raw.reset();

  Config->Faults.RefuseGetItemID = true;
  B.Browse(false);
  ASSERT_NE(Entry(B, L"A"), nullptr);
  EXPECT_EQ(Entry(B, L"A")->ItemName, L"A");  // the path we know
  EXPECT_EQ(Entry(B, L"Top")->ItemName, L"");  // a refused leaf ID stays empty
}

// A listing made again takes over the last one's entries' memory: every entry
// holds its own texts only, whether the new listing is shorter or hierarchical.
TEST_F(BrowseTest, Da2ListingsMadeAgainHoldOnlyTheirOwnTexts) {
  TToviBrowser& B = Open(TSimProfile::DA2);
  B.Browse(true);
  ASSERT_EQ(B.Count(), 8);
  B.SetFilter(L"A.B.*");
  B.Browse(true);
  Names AB = Listing(B, true);
  std::sort(AB.begin(), AB.end());
  EXPECT_EQ(AB, Names({L"A.B.W", L"A.B.Z"}));
  for (TToviBrowseItem* E : B.Items().Entries()) EXPECT_EQ(E->Name, E->ItemName);
  B.SetFilter(L"");
  B.Browse(false);
  Names Root = Listing(B, true);
  std::sort(Root.begin(), Root.end());
  EXPECT_EQ(Root, Names({L"A/", L"C/", L"Empty/", L"Top"}));
}

TEST_F(BrowseTest, FlatAddressSpace) {
  TToviBrowser& B = Open(TSimProfile::DA2, false, true);
  EXPECT_EQ(B.Organization(), 2);
  TToviBrowseItem Any;
  Any.Name = Any.ItemName = L"A";
  EXPECT_FALSE(B.MoveDown(&Any));
  EXPECT_FALSE(B.Moveto(&Any));
  EXPECT_FALSE(B.Moveup());
  EXPECT_FALSE(B.MovetoRoot());
  B.Browse(false);
  EXPECT_EQ(B.Count(), 8);
  for (TToviBrowseItem* E : B.Items().Entries()) EXPECT_EQ(E->Name, E->ItemName);
}

// ---------------------------------------------------------------- DA 3.0 browser

TEST_F(BrowseTest, Da3ListsOnceUntilSomethingChanges) {
  TToviBrowser& B = Open(TSimProfile::DA3);
  B.Browse(false);
  int Count = B.Count();
  Config->Faults.FailCall(L"IOPCBrowse::Browse", E_FAIL);
  EXPECT_NO_THROW(B.Browse(false));  // nothing changed: the server is not asked
  EXPECT_EQ(B.Count(), Count);
  B.SetFilter(L"T*");
  try {
    B.Browse(false);
    FAIL();
  } catch (const EOPCBrowserException& E) {
    EXPECT_EQ(E.Message().rfind(L"Browser: ", 0), 0u);
  }
}

TEST_F(BrowseTest, Da3GathersContinuationPointsInOrder) {
  TToviBrowser& B = Open(TSimProfile::DA3);
  B.Browse(true);
  Names Whole = Listing(B);
  Config->Faults.MaxBrowseElements = 1;
  B.Browse(true);
  EXPECT_EQ(Listing(B), Whole);
  EXPECT_EQ(Whole.size(), 8u);
}

TEST_F(BrowseTest, Da3FlatWalkInPreOrderWithMasks) {
  TToviBrowser& B = Open(TSimProfile::DA3);
  B.Browse(true);
  Names Ids;
  for (TToviBrowseItem* E : B.Items().Entries()) Ids.push_back(E->ItemName);
  Names Sorted = Ids;
  std::sort(Sorted.begin(), Sorted.end());
  EXPECT_EQ(Sorted, Names({L"A.B.W", L"A.B.Z", L"A.Node", L"A.Node.Sub", L"A.X", L"A.Y", L"C.Deep Name.Leaf", L"Top"}));
  EXPECT_EQ(B.Incomplete(), L"");
  // An item that has children comes before them.
  EXPECT_LT(std::find(Ids.begin(), Ids.end(), L"A.Node"), std::find(Ids.begin(), Ids.end(), L"A.Node.Sub"));

  B.SetFilter(L"a.b.*");
  B.Browse(true);
  Names AB;
  for (TToviBrowseItem* E : B.Items().Entries()) AB.push_back(E->ItemName);
  std::sort(AB.begin(), AB.end());
  EXPECT_EQ(AB, Names({L"A.B.W", L"A.B.Z"}));

  B.SetFilter(L"[a");
  EXPECT_THROW(B.Browse(true), EMaskException);
  EXPECT_EQ(B.CurrentPosition()->ItemName, L"");  // raised before the walk moved

  // A branch that cannot be listed is skipped.
  B.SetFilter(L"");
  Config->Faults.AddUnknownItem(L"A.B");
  B.Browse(true);
  Names Rest;
  for (TToviBrowseItem* E : B.Items().Entries()) Rest.push_back(E->ItemName);
  EXPECT_EQ(std::find(Rest.begin(), Rest.end(), L"A.B.Z"), Rest.end());
  EXPECT_NE(std::find(Rest.begin(), Rest.end(), L"Top"), Rest.end());
}

TEST_F(BrowseTest, Da3FlatListingDoesNotDependOnWhatCameBefore) {
  TToviBrowser& B = Open(TSimProfile::DA3);
  B.SetFilter(L"*X");
  B.Browse(true);
  EXPECT_EQ(Listing(B, true), Names({L"A.X"}));
  B.Browse(false);  // the server filters this listing by name
  B.Browse(true);
  EXPECT_EQ(Listing(B, true), Names({L"A.X"}));
}

TEST_F(BrowseTest, Da3FlatWalkEndsWhereItBeganWhateverIsRefused) {
  TToviBrowser& B = Open(TSimProfile::DA3);
  Config->Faults.AddUnknownItem(L"Empty");  // the last branch at the root cannot be listed
  B.Browse(true);
  EXPECT_EQ(B.Count(), 8);
  EXPECT_EQ(B.CurrentPosition()->ItemName, L"");
  EXPECT_NO_THROW(B.Browse(false));
  EXPECT_NE(Entry(B, L"Top"), nullptr);

  // From inside a branch, and after a walk that failed at its first step.
  ASSERT_TRUE(B.MoveDown(Entry(B, L"A")));
  B.Browse(true);
  EXPECT_EQ(B.CurrentPosition()->ItemName, L"A");
  B.Browse(false);
  EXPECT_NE(Entry(B, L"X"), nullptr);
  Config->Faults.AddUnknownItem(L"A");
  EXPECT_THROW(B.Browse(true), EOPCBrowserException);
  EXPECT_EQ(B.CurrentPosition()->ItemName, L"A");
  EXPECT_TRUE(B.Moveup());
  EXPECT_NO_THROW(B.Browse(false));
  EXPECT_NE(Entry(B, L"Top"), nullptr);
}

TEST_F(BrowseTest, Da3ElementsWithoutBothPropertiesAreKept) {
  TToviBrowser& B = Open(TSimProfile::DA3);
  Config->Faults.AddUnknownItem(L"A.Y");  // listed, but its properties come back as an error
  TToviBrowseItem A;
  A.Name = A.ItemName = L"A";
  ASSERT_TRUE(B.Moveto(&A));
  B.SetDatatype(vtI4);
  B.Browse(false);
  Names N = Listing(B);
  EXPECT_NE(std::find(N.begin(), N.end(), L"X"), N.end());
  EXPECT_NE(std::find(N.begin(), N.end(), L"Y"), N.end());
}

// A server whose continuation points never end the listing must not hang us.
TEST_F(BrowseTest, Da3ContinuationPointsThatGoNowhere) {
  TToviBrowser& B = Open(TSimProfile::DA3);
  Config->Faults.MaxBrowseElements = 1;
  Config->Faults.RepeatContinuationPoint = true;
  B.Browse(false);
  EXPECT_EQ(B.Count(), 2);  // the first answer, and the one the repeated point gave
  Config->Faults.RepeatContinuationPoint = false;
  Config->Faults.BlankContinuationPoint = true;
  B.SetFilter(L"*");  // something changed: listed again
  B.Browse(false);
  EXPECT_EQ(B.Count(), 1);
}

TEST_F(BrowseTest, Da3MovetoEmptiesTheWayBack) {
  TToviBrowser& B = Open(TSimProfile::DA3);
  B.Browse(false);
  ASSERT_TRUE(B.MoveDown(Entry(B, L"A")));
  TToviBrowseItem Target;
  Target.Name = L"Deep Name";
  Target.ItemName = L"C.Deep Name";
  ASSERT_TRUE(B.Moveto(&Target));
  EXPECT_FALSE(B.Moveup());
}

TEST_F(BrowseTest, Da3ClientSideFilters) {
  TToviBrowser& B = Open(TSimProfile::DA3);
  TToviBrowseItem A;
  A.Name = A.ItemName = L"A";
  ASSERT_TRUE(B.Moveto(&A));
  B.SetAccessRights(1u << opcWritable);
  B.Browse(false);
  Names N = Listing(B);
  EXPECT_NE(std::find(N.begin(), N.end(), L"X"), N.end());      // rights 3
  EXPECT_EQ(std::find(N.begin(), N.end(), L"Y"), N.end());      // rights 1
  EXPECT_NE(std::find(N.begin(), N.end(), L"Node/"), N.end());  // has children: never filtered
  B.SetAccessRights(0);
  B.SetDatatype(vtI4);
  B.Browse(false);
  N = Listing(B);
  EXPECT_NE(std::find(N.begin(), N.end(), L"X"), N.end());
  EXPECT_EQ(std::find(N.begin(), N.end(), L"Y"), N.end());
  EXPECT_NE(std::find(N.begin(), N.end(), L"B/"), N.end());
}

// ---------------------------------------------------------------- hostile servers

class HostileBrowseTest : public BrowseTest {
protected:
  TToviBrowser& OpenHostile(THostileServer::TTree Tree) {
    Config = TSimServerConfig::Create(TSimProfile::DA3, Space());
    Config->HasBrowseAddressSpace = false;
    Factory = std::make_unique<THostileFactory>(Config, std::move(Tree));
    Svr.reset(new TToviServer(nullptr));
    Svr->SetConnectDelay(0);
    Svr->Connect(THostileFactory::ServerName, L"");
    return *Svr->Browser();
  }
  void TearDown() override {
    Svr.reset();
    Factory.reset();
    BrowseTest::TearDown();
  }
  static Names Ids(const TToviBrowser& B) {
    Names N;
    for (TToviBrowseItem* E : B.Items().Entries()) N.push_back(E->ItemName);
    return N;
  }
  std::unique_ptr<THostileFactory> Factory;
};

// A branch listed inside itself is walked once: the walk ends, and says what it left out.
TEST_F(HostileBrowseTest, Da3FlatWalkOfABranchThatContainsItself) {
  TToviBrowser& B = OpenHostile([](const std::wstring& Id) -> std::vector<THostileServer::TElement> {
    if (Id.empty()) return {{L"Loop", L"Loop", true}, {L"Top", L"Top", false}};
    if (Id == L"Loop") return {{L"Loop", L"Loop", true}, {L"X", L"Loop.X", false}};
    return {};
  });
  B.Browse(true);
  EXPECT_EQ(Ids(B), Names({L"Loop.X", L"Top"}));
  EXPECT_EQ(B.Incomplete(), L"branch 'Loop' contains itself: walked once");
  EXPECT_EQ(B.CurrentPosition()->ItemName, L"");
  B.Browse(false);  // a plain listing is whole again
  EXPECT_EQ(B.Incomplete(), L"");
}

// A server that makes up a branch below every branch: the walk goes as deep as
// the DA 2.0 browser climbs, no deeper.
TEST_F(HostileBrowseTest, Da3FlatWalkStopsAtTheDepthLimit) {
  TToviBrowser& B = OpenHostile([](const std::wstring& Id) -> std::vector<THostileServer::TElement> {
    const std::wstring Prefix = Id.empty() ? L"" : Id + L".";
    if (Id.empty()) return {{L"D", L"D", true}};
    return {{L"D", Prefix + L"D", true}, {L"I", Prefix + L"I", false}};
  });
  B.Browse(true);
  EXPECT_EQ(B.Count(), MaxBrowseDepth);  // one item on every level below the root
  EXPECT_EQ(Factory->Server->Calls, MaxBrowseDepth + 1);
  EXPECT_EQ(B.Incomplete().rfind(L"branches deeper than 51 levels left out", 0), 0u) << WideToUtf8(B.Incomplete());
}

// Continuation points new on every call, with the same elements: a listing
// ends after MaxBrowseCalls calls with an error and each element once; a flat
// walk leaves such a branch out and says so.
TEST_F(HostileBrowseTest, Da3ContinuationPointsWithoutEnd) {
  TToviBrowser& B = OpenHostile([](const std::wstring& Id) -> std::vector<THostileServer::TElement> {
    if (Id.empty()) return {{L"Endless", L"Endless", true}, {L"Top", L"Top", false}};
    return {{L"X", Id + L".X", false}};
  });
  THostileServer& S = *Factory->Server;
  S.Cap = 3 * MaxBrowseCalls;
  S.Endless = L"";
  try {
    B.Browse(false);
    FAIL() << "the listing ended";
  } catch (const EOPCBrowserException& E) {
    EXPECT_EQ(E.Message(), L"Browser: the server's listing of the root did not end after 10000 calls");
  }
  EXPECT_EQ(S.Calls, MaxBrowseCalls);
  EXPECT_EQ(Ids(B), Names({L"Endless", L"Top"}));  // what came, once
  EXPECT_EQ(B.Incomplete(), L"the server's listing of the root did not end after 10000 calls");

  S.Endless = L"Endless";
  B.Browse(true);
  EXPECT_EQ(Ids(B), Names({L"Top"}));
  EXPECT_EQ(B.Incomplete(), L"the server's listing of 'Endless' did not end after 10000 calls");
  EXPECT_EQ(B.CurrentPosition()->ItemName, L"");
}

// ---------------------------------------------------------------- which browser

TEST_F(BrowseTest, TheConnectionChoosesTheBrowser) {
  Open(TSimProfile::DA3, true);
  TComPtr<IToviBrowser> Browser = Svr->OPCServer()->CreateBrowser();
  EXPECT_NE(dynamic_cast<TToviCOMDABrowser*>(Browser.get()), nullptr);  // the DA 2.0 interface wins
  Browser.reset();
  Svr.reset();
  Reg.reset();

  Open(TSimProfile::DA3, false);
  Browser = Svr->OPCServer()->CreateBrowser();
  EXPECT_NE(dynamic_cast<TToviCOMDA3Browser*>(Browser.get()), nullptr);
  Browser.reset();
  Svr.reset();
  Reg.reset();

  Config = TSimServerConfig::Create(TSimProfile::DA2, Space());
  Config->HasBrowseAddressSpace = false;
  TSimRegistrationOptions O;
  O.DA2 = Config;
  Reg = std::make_unique<TSimClassRegistration>(O);
  Svr.reset(new TToviServer(nullptr));
  Svr->SetConnectDelay(0);
  Svr->Connect(TSimClassRegistration::ProgID(TSimProfile::DA2), L"");
  try {
    Svr->Browser()->Browse(false);
    FAIL();
  } catch (const EOPCBrowserException& E) {
    EXPECT_EQ(E.Message(), L"Browser interface not found");
  }
  EXPECT_FALSE(Svr->Browser()->SupportsBrowsing());
}

// ---------------------------------------------------------------- helpers

TEST(BrowseHelpers, SplitCommaText) {
  const struct {
    const wchar_t* Text;
    Names Parts;
  } Cases[] = {
      {L"a,b,c", {L"a", L"b", L"c"}},
      {L"  a , b", {L"a ", L"b"}},
      {L"Deep Name,Leaf", {L"Deep Name", L"Leaf"}},
      {L"a,", {L"a", L""}},
      {L"\"x,y\",\"say \"\"hi\"\"\"", {L"x,y", L"say \"hi\""}},
      {L"", {}},
      {L"   ", {}},
  };
  for (const auto& C : Cases) {
    TStringList L;
    L.Add(L"stale");
    SplitCommaText(L, C.Text);
    Names Got;
    for (int I = 0; I < L.Count(); ++I) Got.push_back(L.Strings(I));
    EXPECT_EQ(Got, C.Parts) << WideToUtf8(C.Text);
  }
  EXPECT_EQ(PathToCommaText(L"Plant.Area1/Line 2.Motor"), L"Plant,Area1,Line 2,Motor");
}

// An enumerator of N names, every tenth empty; records the batch sizes asked and given.
class TNameEnum : public IEnumString {
public:
  explicit TNameEnum(ULONG N) : FN(N) {}
  STDMETHODIMP QueryInterface(REFIID Iid, void** P) override {
    *P = (Iid == IID_IUnknown || Iid == IID_IEnumString) ? this : nullptr;
    return *P ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP Next(ULONG Celt, LPOLESTR* Out, ULONG* Fetched) override {
    ULONG K = 0;
    for (; K < Celt && FPos < FN; ++K, ++FPos)
      Out[K] = AllocCoTaskString(FPos % 10 == 9 ? std::wstring() : L"N" + std::to_wstring(FPos));
    *Fetched = K;
    Batches.push_back(K);
    return K == Celt ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG) override { return E_NOTIMPL; }
  STDMETHODIMP Reset() override { return E_NOTIMPL; }
  STDMETHODIMP Clone(IEnumString**) override { return E_NOTIMPL; }
  std::vector<ULONG> Batches;

private:
  ULONG FN, FPos = 0;
};

// S_OK with nothing fetched, forever.
class TStuckEnum : public TNameEnum {
public:
  TStuckEnum() : TNameEnum(0) {}
  STDMETHODIMP Next(ULONG, LPOLESTR*, ULONG* Fetched) override {
    *Fetched = 0;
    return ++Calls < 1000 ? S_OK : S_FALSE;
  }
  int Calls = 0;
};

TEST(BrowseHelpers, ReadEnumStringStopsWhenNothingComes) {
  TStuckEnum E;
  TStringList L;
  ReadEnumString(&E, L);
  EXPECT_EQ(E.Calls, 1);
  EXPECT_EQ(L.Count(), 0);
}

TEST(BrowseHelpers, ReadEnumStringInBatchesSkippingEmptyNames) {
  TNameEnum E(250);
  TStringList L;
  ReadEnumString(&E, L);
  EXPECT_EQ(E.Batches, std::vector<ULONG>({100, 100, 50}));
  EXPECT_EQ(L.Count(), 225);
  EXPECT_EQ(L.Strings(9), L"N10");
}

}  // namespace

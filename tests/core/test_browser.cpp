// The browser front, browse entries and the DA server component's own browser,
// over the fake transport's browser; and name masks.
#include <gtest/gtest.h>

#include "FakeTransport.h"
#include "tovi/Masks.h"
#include "Tovi.h"

using namespace tovi;
using namespace tovi::test;

namespace {

// Runs F and returns the message of the EOPCBrowserException it throws, or "(no error)" when F
// returns normally; any other exception type passes through to the test.
std::wstring BrowserError(const std::function<void()>& F) {
  try {
    F();
  } catch (const EOPCBrowserException& E) {
    return E.Message();
  }
  return L"(no error)";
}

class BrowserTest : public ::testing::Test {
protected:
  // Resets the fake transport's shared behaviour and browsing record before each test, so counters
  // such as BrowsersMade and the recorded Calls start empty and do not carry over from the
  // previous test.
  void SetUp() override {
    RegisterFakeTransport();
    NextBehaviour() = TFakeBehaviour();
    FakeBrowsing() = TFakeBrowsing();
    Svr.reset(new TToviServer(nullptr));
    B.reset(new TToviBrowser(nullptr));
  }
  TOwned<TToviServer> Svr;
  TOwned<TToviBrowser> B;
};

// The error text depends on which precondition fails: no server bound gives "first define server
// object", while a bound but inactive server gives "OPC server not active"; navigation on a null
// entry just returns false without creating a transport browser.
TEST_F(BrowserTest, NeedsABoundActiveServerAndSaysSo) {
  EXPECT_EQ(B->Count(), 0);
  EXPECT_EQ(BrowserError([&] { B->Browse(false); }), L"first define server object");
  EXPECT_EQ(BrowserError([&] { B->Organization(); }), L"first define server object");
  EXPECT_FALSE(B->SupportsBrowsing());
  B->SetOPCServer(Svr.get());
  EXPECT_EQ(BrowserError([&] { B->Browse(false); }), L"OPC server not active");
  EXPECT_FALSE(B->SupportsBrowsing());
  EXPECT_FALSE(B->MoveDown(nullptr));
  EXPECT_FALSE(B->Moveto(nullptr));
  EXPECT_EQ(FakeBrowsing().BrowsersMade, 0);

  Svr->SetActive(true);
  EXPECT_TRUE(B->SupportsBrowsing());
  B->Browse(false);
  EXPECT_EQ(B->Count(), 2);
  // Rebinding even the same server clears the listing, so the following Browse makes a second
  // transport browser and BrowsersMade reaches 2.
  B->SetOPCServer(Svr.get());  // the same server again: listing and browser dropped
  EXPECT_EQ(B->Count(), 0);
  B->Browse(false);
  EXPECT_EQ(FakeBrowsing().BrowsersMade, 2);
}

TEST_F(BrowserTest, FiltersReachTheTransport) {
  Svr->SetActive(true);
  B->SetOPCServer(Svr.get());
  const struct {
    ToviAcesstype Rights;
    ToviADatatype Type;
    const wchar_t* Filter;
    std::function<void(TToviBrowser&)> Call;
    const wchar_t* Expected;
  } Cases[] = {
      {0, vtEMPTY, L"", [](TToviBrowser& X) { X.Browse(false); }, L"SetFilter(3,0,0,)"},
      {1u << opcWritable, vtR4, L"A*", [](TToviBrowser& X) { X.ShowBranches(); }, L"SetFilter(1,2,4,A*)"},
      {(1u << opcReadable) | (1u << opcWritable), vtBSTR, L"", [](TToviBrowser& X) { X.ShowLeafs(true); },
       L"SetFilter(2,3,8,)"},
      {1u << opcReadable, vtUI8, L"?", [](TToviBrowser& X) { X.ShowLeafs(false); }, L"SetFilter(2,1,21,?)"},
  };
  // Each case sets rights, data type and filter, then triggers a listing; the filter call is
  // recorded just before the browse call, hence the check at size minus two.
  for (const auto& C : Cases) {
    B->SetAccessRights(C.Rights);
    B->SetDatatype(C.Type);
    B->SetFilter(C.Filter);
    C.Call(*B);
    auto& Calls = FakeBrowsing().Calls;
    // Guards the size-minus-two index so a short call list fails cleanly instead of reading out of
    // range.
    ASSERT_GE(Calls.size(), 2u);
    EXPECT_EQ(Calls[Calls.size() - 2], C.Expected);
  }
  EXPECT_EQ(FakeBrowsing().Calls.back(), L"Browse(0)");
}

// Unlike a separately made browser, the server's own browser is bound at construction and is
// dropped with the connection, so after deactivation it reports no server object rather than an
// inactive one.
TEST_F(BrowserTest, ServerComponentsOwnBrowserFollowsTheConnection) {
  TToviBrowser* Own = Svr->Browser();
  EXPECT_EQ(Own->OPCServer(), Svr.get());
  EXPECT_EQ(BrowserError([&] { Own->Browse(false); }), L"OPC server not active");
  Svr->SetActive(true);
  Own->Browse(false);
  TToviBrowseItem Folder;
  Folder.ItemName = L"Deep";
  EXPECT_TRUE(Own->Moveto(&Folder));
  EXPECT_EQ(Own->CurrentPosition()->ItemName, L"Deep");
  Svr->SetActive(false);
  EXPECT_EQ(Own->Count(), 0);
  EXPECT_EQ(BrowserError([&] { Own->Browse(false); }), L"first define server object");
  Svr->SetActive(true);
  Own->Browse(false);  // a new browser, at the root
  EXPECT_EQ(Own->CurrentPosition()->ItemName, L"");
  EXPECT_EQ(Own->Items().Items(0)->ItemName, L"One");
}

TEST_F(BrowserTest, ForgetsAServerThatGoesAway) {
  B->SetOPCServer(Svr.get());
  // Destroying the server must clear the browser's pointer to it, so the browser is left holding
  // null and no dangling pointer.
  Svr.reset();
  EXPECT_EQ(B->OPCServer(), nullptr);
}

TEST(BrowseItems, IdsCopiesAndLists) {
  TToviBrowseItem E;
  E.ItemName = L"Tank.Level";
  EXPECT_EQ(E.ItemId(), L"Tank.Level");
  E.ItemPath = L"plc1";
  // The path and the name are joined with "//" once the path is non-empty; with an empty path the
  // id is the name alone.
  EXPECT_EQ(E.ItemId(), L"plc1//Tank.Level");
  E.Assign(nullptr);
  EXPECT_EQ(E.ItemName, L"Tank.Level");

  TToviBrowseItems Two, Three;
  for (int I = 0; I < 2; ++I) Two.Add(new TToviBrowseItem);
  for (int I = 0; I < 3; ++I) {
    auto* X = new TToviBrowseItem;
    X->Assign(&E);
    X->Tag = I;
    Three.Add(X);
  }
  // Assign appends copies: 2 existing plus 3 copied gives 5, and the last entry is a new object
  // carrying Tag 2 and the copied id.
  Two.Assign(Three);
  ASSERT_EQ(Two.Count(), 5);
  EXPECT_EQ(Two.Items(4)->Tag, 2);
  EXPECT_EQ(Two.Items(4)->ItemId(), L"plc1//Tank.Level");
  EXPECT_NE(Two.Items(4), Three.Items(2));
  EXPECT_THROW(Two.Items(5), EListError);
}

TEST(Masks, Matching) {
  const struct {
    const wchar_t* Text;
    const wchar_t* Mask;
    bool Match;
  } Cases[] = {
      {L"Tank.Level", L"Tank.Level", true}, {L"Tank.Level", L"tank.LEVEL", true},
      {L"Tank.Level", L"Tank", false},      {L"Tank.Level", L"*", true},
      {L"", L"*", true},                    {L"", L"?", false},
      {L"Tank.Level", L"T*L*l", true},      {L"Tank.Level", L"*.?evel", true},
      {L"Tank.Level", L"*.??evel", false},  {L"abcabd", L"*ab?", true},
      {L"Pump3", L"Pump[1-3]", true},       {L"Pump4", L"Pump[1-3]", false},
      {L"Pump4", L"Pump[!1-3]", true},      {L"pumpX", L"PUMP[a-z]", true},
      {L"Pump-", L"Pump[-x]", true},        {L"\u00c4rger", L"\u00e4rger", false},
      {L"a*b", L"a[*]b", true},             {L"axb", L"a[*]b", false},
  };
  for (const auto& C : Cases) EXPECT_EQ(MatchesMask(C.Text, C.Mask), C.Match) << WideToUtf8(C.Text) << " ~ " << WideToUtf8(C.Mask);
  // Unclosed, empty or reversed brackets are rejected with EMaskException rather than treated as
  // non-matching.
  for (const wchar_t* Bad : {L"Pump[1-3", L"x[]", L"[z-a]", L"[!"}) EXPECT_THROW(MatchesMask(L"x", Bad), EMaskException) << WideToUtf8(Bad);
}

}  // namespace

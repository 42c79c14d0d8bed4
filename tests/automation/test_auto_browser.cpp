// OPCBrowser as the clients walk it: listings by Count and 1-based Item,
// MoveDown/MoveUp between re-listings that must come back the same, leaf
// names turned into item IDs, flat listings, absolute moves.
#include <gtest/gtest.h>

#include <algorithm>

#include "AutoFixture.h"

using namespace tovi;
using namespace tovi::autotest;

namespace {

// Fixture for every browser test: each one starts with a connected server and a browser created
// from it, already moved to the root.
class BrowserTest : public AutoFixture {
protected:
  void SetUp() override {
    AutoFixture::SetUp();
    Server = Connected();
    Browser = Object(Method(Server.get(), L"CreateBrowser"));
    ASSERT_TRUE(Browser);
    // Explicit MoveToRoot, so the tests never depend on where a new browser starts out.
    ASSERT_HRESULT_SUCCEEDED(Method(Browser.get(), L"MoveToRoot").Hr);
  }
  // The current listing through Count and Item(1..Count).
  std::vector<std::wstring> Listing() {
    std::vector<std::wstring> R;
    TCall C = Get(Browser.get(), L"Count");
    EXPECT_EQ(C.Result.vt(), VT_I4);
    // Item is 1-based, so the loop runs from 1 through Count inclusive; a Count of 0 gives an
    // empty listing.
    for (LONG I = 1; I <= C.Result.get()->lVal; ++I) R.push_back(Method(Browser.get(), L"Item", {I4(I)}).Result.AsString());
    return R;
  }
  // Holder owns the new BSTR and the returned VARIANT only borrows it, so Holder must outlive
  // every call that is passed the VARIANT; the caller must not VariantClear it.
  static VARIANT Text(TBstr& Holder, const std::wstring& S) {
    *Holder.put() = SysAllocString(S.c_str());
    VARIANT V;
    V.vt = VT_BSTR;
    V.bstrVal = Holder.get();
    return V;
  }
  TComPtr<IDispatch> Server, Browser;
};

TEST_F(BrowserTest, WalkDownAndUpAsClientsDo) {
  EXPECT_EQ(Get(Browser.get(), L"Organization").Result.get()->lVal, 1);
  ASSERT_HRESULT_SUCCEEDED(Method(Browser.get(), L"ShowBranches").Hr);
  const std::vector<std::wstring> Root = Listing();
  ASSERT_NE(std::find(Root.begin(), Root.end(), L"Registers"), Root.end());
  // Both sides of the 1-based range fail: index 0 and Count + 1 each come back as
  // DISP_E_EXCEPTION.
  EXPECT_EQ(Method(Browser.get(), L"Item", {I4(0)}).Hr, DISP_E_EXCEPTION);
  EXPECT_EQ(Method(Browser.get(), L"Item", {I4(LONG(Root.size()) + 1)}).Hr, DISP_E_EXCEPTION);

  TBstr B;
  ASSERT_HRESULT_SUCCEEDED(Method(Browser.get(), L"MoveDown", {Text(B, L"Registers")}).Hr);
  EXPECT_EQ(Get(Browser.get(), L"CurrentPosition").Result.AsString(), L"Registers");
  // Called with no argument, so the listing holds only the leaves of the current branch, not a
  // flat listing.
  ASSERT_HRESULT_SUCCEEDED(Method(Browser.get(), L"ShowLeafs").Hr) << "Flat left out";
  const std::vector<std::wstring> Leaves = Listing();
  ASSERT_NE(std::find(Leaves.begin(), Leaves.end(), L"ReadOnly"), Leaves.end());
  TBstr L;
  // The item ID joins the current position and the leaf with a dot: "Registers" and "ReadOnly"
  // give "Registers.ReadOnly".
  EXPECT_EQ(Method(Browser.get(), L"GetItemID", {Text(L, L"ReadOnly")}).Result.AsString(), L"Registers.ReadOnly");
  ASSERT_HRESULT_SUCCEEDED(Method(Browser.get(), L"MoveUp").Hr);
  ASSERT_HRESULT_SUCCEEDED(Method(Browser.get(), L"ShowBranches").Hr);
  // Vectors compare element by element, so the names must also come back in the same order.
  EXPECT_EQ(Listing(), Root) << "the same names in the same order after a round trip";

  TBstr Nope;
  // The failed move must not change the listing, which the next check confirms against Root.
  EXPECT_EQ(Method(Browser.get(), L"MoveDown", {Text(Nope, L"NoSuchBranch")}).Hr, DISP_E_EXCEPTION);
  // The listing a client walks is the last Show's, whatever a move did meanwhile.
  EXPECT_EQ(Listing(), Root);
}

// Access paths are the server's: an item's list in its order, none for an
// item without any or from a server that keeps none (E_NOTIMPL), and the
// server's refusal for an unknown item.
TEST_F(BrowserTest, AccessPathsAreTheServersOwn) {
  // Names is optional and is filled only when the call succeeded, so a failing call leaves the
  // caller's vector as it was.
  auto Paths = [&](const std::wstring& Id, std::vector<std::wstring>* Names = nullptr) {
    TBstr B;
    TCall C = Method(Browser.get(), L"GetAccessPaths", {Text(B, Id)});
    if (Names && SUCCEEDED(C.Hr)) {
      const TShape Sh = ShapeOf(*C.Result.get());
      EXPECT_EQ(Sh.Vt, VT_ARRAY | VT_BSTR);
      EXPECT_EQ(Sh.Lower, 1);
      // The loop runs from Lower through Upper inclusive, so an empty array (Upper of 0 with Lower
      // 1) adds nothing.
      for (LONG I = Sh.Lower; I <= Sh.Upper; ++I) Names->push_back(ElementOf(*C.Result.get(), I).AsString());
    }
    return C;
  };
  std::vector<std::wstring> Got;
  ASSERT_HRESULT_SUCCEEDED(Paths(L"Plant.Area2.Tank Level", &Got).Hr);
  EXPECT_EQ(Got, (std::vector<std::wstring>{L"Primary", L"Backup"}));
  Got.clear();
  ASSERT_HRESULT_SUCCEEDED(Paths(L"Registers.ReadOnly", &Got).Hr);
  EXPECT_TRUE(Got.empty());
  const TCall Unknown = Paths(L"No.Such.Item");
  EXPECT_EQ(Unknown.Hr, DISP_E_EXCEPTION);
  EXPECT_TRUE(FAILED(Unknown.Scode));
  EXPECT_NE(Unknown.Description.find(L"No.Such.Item"), std::wstring::npos) << WideToUtf8(Unknown.Description);
  // From here on the server's BrowseAccessPaths returns E_NOTIMPL; the check below expects success
  // with an empty list rather than an error.
  Config->Faults.FailCall(L"IOPCBrowseServerAddressSpace::BrowseAccessPaths", E_NOTIMPL);
  Got.clear();
  ASSERT_HRESULT_SUCCEEDED(Paths(L"Plant.Area2.Tank Level", &Got).Hr);
  EXPECT_TRUE(Got.empty());
}

TEST_F(BrowserTest, FlatListingEnumerationAndAbsoluteMoves) {
  // With true the listing is flat: every leaf under the root, so GetItemID gives full paths such
  // as "Static.Int4".
  ASSERT_HRESULT_SUCCEEDED(Method(Browser.get(), L"ShowLeafs", {Bool(true)}).Hr);
  std::vector<std::wstring> Ids;
  TCall E = Get(Browser.get(), L"_NewEnum");
  ASSERT_HRESULT_SUCCEEDED(E.Hr);
  TComPtr<IEnumVARIANT> En;
  ASSERT_HRESULT_SUCCEEDED(E.Result.get()->punkVal->QueryInterface(IID_IEnumVARIANT, En.put_void()));
  VARIANT V;
  ULONG Got = 0;
  // Guard caps the walk at 10000 elements, so an enumerator that never returns S_FALSE cannot hang
  // the test.
  for (int Guard = 0; Guard < 10000 && En->Next(1, &V, &Got) == S_OK; ++Guard) {
    EXPECT_EQ(V.vt, VT_BSTR);
    TBstr Leaf;
    // The leaf is copied into a BSTR owned by Leaf because V is cleared at the end of each pass.
    VARIANT A = Text(Leaf, V.bstrVal);
    Ids.push_back(Method(Browser.get(), L"GetItemID", {A}).Result.AsString());
    VariantClear(&V);
  }
  EXPECT_EQ(LONG(Ids.size()), Get(Browser.get(), L"Count").Result.get()->lVal);
  EXPECT_NE(std::find(Ids.begin(), Ids.end(), L"Plant.Area1.Line1.Motor.Speed"), Ids.end());
  EXPECT_NE(std::find(Ids.begin(), Ids.end(), L"Static.Int4"), Ids.end());

  // MoveTo takes an array of branch names, 1-based or 0-based.
  for (LONG Lower : {0, 1}) {
    // Two names under lower bound 0 or 1, with no placeholder, must both lead to "Plant.Area1".
    TSafeArray Path = MakeArray(VT_BSTR, Lower, {TVariant(L"Plant"), TVariant(L"Area1")});
    SAFEARRAY* P = Path.get();
    ASSERT_HRESULT_SUCCEEDED(Method(Browser.get(), L"MoveTo", {RefArray(VT_BSTR, &P)}).Hr);
    EXPECT_EQ(Get(Browser.get(), L"CurrentPosition").Result.AsString(), L"Plant.Area1");
  }
  ASSERT_HRESULT_SUCCEEDED(Method(Browser.get(), L"MoveToRoot").Hr);
  // At the root the position is the empty string.
  EXPECT_EQ(Get(Browser.get(), L"CurrentPosition").Result.AsString(), L"");
  // A browser outliving its connection says so.
  ASSERT_HRESULT_SUCCEEDED(Method(Server.get(), L"Disconnect").Hr);
  // After Disconnect any browser call fails as an exception with the text "Not connected to
  // server".
  TCall After = Method(Browser.get(), L"ShowBranches");
  EXPECT_EQ(After.Hr, DISP_E_EXCEPTION);
  EXPECT_EQ(After.Description, L"Not connected to server");
}

}  // namespace

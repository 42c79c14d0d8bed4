// Browsing over raw COM: IOPCBrowse (DA 3.0) with filters and continuation
// points, IOPCBrowseServerAddressSpace (DA 2.0) with moves, filters and the
// string enumerator, on the demo address space and on spaces built here.
#include "SimTestSupport.h"

using namespace simtest;

namespace {

// One browse element as the test sees it. Flags holds the raw dwFlagValue. The defaulted ==
// compares name, ID and flags, so two listings match only in the same order.
struct TElement {
  std::wstring Name, ItemID;
  DWORD Flags;
  bool operator==(const TElement&) const = default;
};

// Lets gtest print elements as name/flags in failure messages.
void PrintTo(const TElement& E, std::ostream* Os) { *Os << WideToUtf8(E.Name) << "/" << E.Flags; }

std::vector<std::wstring> NamesOf(const std::vector<TElement>& E) {
  std::vector<std::wstring> R;
  for (auto& X : E) R.push_back(X.Name);
  return R;
}

class SimBrowse : public TSimFixture {
protected:
  // FBrowse3 is taken without a check: a profile without IOPCBrowse leaves it null.
  // IOPCBrowseServerAddressSpace, by contrast, must be present.
  void Open(std::shared_ptr<TSimServerConfig> Config) {
    FConfig = std::move(Config);
    FServer = FConfig->CreateServer();
    FServer.As(FBrowse3);  // DA 3.0 only
    FBrowse2 = Query<IOPCBrowseServerAddressSpace>(FServer);
  }
  void SetUp() override { Open(TSimServerConfig::Create(TSimProfile::DA3)); }
  // All interfaces are released before the base class checks that no simulation object remains.
  void TearDown() override {
    FBrowse3.reset();
    FBrowse2.reset();
    FServer.reset();
    TSimFixture::TearDown();
  }

  // One IOPCBrowse::Browse call; Point is the continuation point in and out.
  HRESULT Browse(const wchar_t* Item, LPWSTR& Point, DWORD Max, OPCBROWSEFILTER Filter, const wchar_t* NameFilter,
                 std::vector<TElement>& Out) {
    // More and Count start at non-zero values, so the checks prove that the server writes both on
    // every path. A failure must set Count to 0. Elements are appended to Out, never cleared, and
    // each element's strings are copied into Out before the server's memory is freed.
    BOOL More = TRUE;
    DWORD Count = 77;
    OPCBROWSEELEMENT* Elements = nullptr;
    HRESULT Hr = FBrowse3->Browse(const_cast<LPWSTR>(Item), &Point, Max, Filter, const_cast<LPWSTR>(NameFilter),
                                  const_cast<LPWSTR>(L""), FALSE, FALSE, 0, nullptr, &More, &Count, &Elements);
    EXPECT_FALSE(More);  // this server hands out continuation points instead
    if (FAILED(Hr)) {
      EXPECT_EQ(Count, 0u);
      EXPECT_EQ(Elements, nullptr);
      return Hr;
    }
    // The array is checked as task memory only when Count is non-zero, since an empty answer may
    // bring no array.
    if (Count) {
      EXPECT_TRUE(IsTaskMem(Elements));
    }
    for (DWORD I = 0; I < Count; ++I) {
      EXPECT_TRUE(IsTaskMem(Elements[I].szName) && IsTaskMem(Elements[I].szItemID));
      Out.push_back({Elements[I].szName, Elements[I].szItemID, Elements[I].dwFlagValue});
      CoTaskMemFree(Elements[I].szName);
      CoTaskMemFree(Elements[I].szItemID);
      FreeProps(Elements[I].ItemProperties);
    }
    CoTaskMemFree(Elements);
    return Hr;
  }

  // A whole listing, following continuation points; Calls counts the calls.
  std::vector<TElement> BrowseAll(const wchar_t* Item, DWORD Max, OPCBROWSEFILTER Filter = OPC_BROWSE_FILTER_ALL,
                                  const wchar_t* NameFilter = L"", std::vector<size_t>* Sizes = nullptr) {
    // Calls repeat only when Sizes is given: the loop then follows continuation points until none
    // comes back or 100 calls were made, so a listing that never ends cannot hang the test.
    // Without Sizes a single call is made, and a point it returns is freed unused.
    std::vector<TElement> All;
    LPWSTR Point = nullptr;
    do {
      const size_t Before = All.size();
      EXPECT_TRUE(SUCCEEDED(Browse(Item, Point, Max, Filter, NameFilter, All)));
      if (Sizes) Sizes->push_back(All.size() - Before);
      if (Point) {
        EXPECT_TRUE(IsTaskMem(Point));
      }
    } while (Point && Sizes && Sizes->size() < 100);
    // Frees a point left over from the last call; it is null when the listing ended.
    CoTaskMemFree(Point);
    return All;
  }

  // A DA 2.0 listing at the current browse position. Expected lets a test accept S_FALSE for an
  // empty listing, and no enumerator gives an empty vector.
  std::vector<std::wstring> List(OPCBROWSETYPE Type, const wchar_t* Filter = L"", VARTYPE Vt = VT_EMPTY,
                                 DWORD Rights = 0, HRESULT Expected = S_OK) {
    TComPtr<IEnumString> E;
    EXPECT_EQ(FBrowse2->BrowseOPCItemIDs(Type, Filter, Vt, Rights, E.put()), Expected);
    return E ? ReadAll(E.get()) : std::vector<std::wstring>{};
  }

  // The full ID of Name at the current position. When the server writes no string, "<null>" makes
  // the comparison fail readably.
  std::wstring ItemIDOf(const wchar_t* Name) {
    LPWSTR Id = nullptr;
    EXPECT_EQ(FBrowse2->GetItemID(const_cast<LPWSTR>(Name), &Id), S_OK) << WideToUtf8(Name);
    std::wstring R = Id ? Id : L"<null>";
    EXPECT_TRUE(IsTaskMem(Id));
    CoTaskMemFree(Id);
    return R;
  }

  std::shared_ptr<TSimServerConfig> FConfig;
  TComPtr<IUnknown> FServer;
  TComPtr<IOPCBrowse> FBrowse3;
  TComPtr<IOPCBrowseServerAddressSpace> FBrowse2;
};

using V = std::vector<std::wstring>;
// Flag shorthands for the expected element lists.
const DWORD HC = OPC_BROWSE_HASCHILDREN, IT = OPC_BROWSE_ISITEM;

// The root lists in the demo space's order, and a null item ID means the root just as "" does.
// Plant.Empty has no children and is not an item, so its flags are 0. Motor is both, so it passes
// the branch filter and the item filter alike.
TEST_F(SimBrowse, Da3ListsElementsWithFlags) {
  const std::vector<TElement> Root = {{L"Static", L"Static", HC},       {L"Dynamic", L"Dynamic", HC},
                                      {L"Registers", L"Registers", HC}, {L"Limits", L"Limits", HC},
                                      {L"Plant", L"Plant", HC},         {L"Status", L"Status", IT}};
  EXPECT_EQ(BrowseAll(L"", 0), Root);
  EXPECT_EQ(BrowseAll(nullptr, 0), Root);
  const std::vector<TElement> Plant = {
      {L"Area1", L"Plant.Area1", HC}, {L"Area2", L"Plant.Area2", HC}, {L"Empty", L"Plant.Empty", 0}};
  EXPECT_EQ(BrowseAll(L"Plant", 0), Plant);
  // An item that has children is both.
  const std::vector<TElement> Line = {{L"Motor", L"Plant.Area1.Line1.Motor", HC | IT},
                                      {L"Valve", L"Plant.Area1.Line1.Valve", IT}};
  EXPECT_EQ(BrowseAll(L"Plant.Area1.Line1", 0), Line);
  EXPECT_EQ(NamesOf(BrowseAll(L"Plant.Area1.Line1", 0, OPC_BROWSE_FILTER_BRANCHES)), V{L"Motor"});
  EXPECT_EQ(NamesOf(BrowseAll(L"Plant.Area1.Line1", 0, OPC_BROWSE_FILTER_ITEMS)), (V{L"Motor", L"Valve"}));
  EXPECT_EQ(NamesOf(BrowseAll(L"", 0, OPC_BROWSE_FILTER_ITEMS)), V{L"Status"});
  EXPECT_TRUE(BrowseAll(L"Plant.Empty", 0).empty());
  EXPECT_TRUE(BrowseAll(L"Status", 0).empty());  // an item without children
}

// As the cases show, ? stands for one character, # for one digit, * for any run, [..] for a set or
// range and [!..] for its complement. A filter with no wildcard must match the whole name, so
// "Int" finds nothing. Results keep the space's order.
TEST_F(SimBrowse, ElementNameFilter) {
  const struct {
    const wchar_t* Filter;
    V Expected;
  } Cases[] = {
      {L"Int?", {L"Int1", L"Int2", L"Int4", L"Int8"}},
      {L"*Int#", {L"Int1", L"UInt1", L"Int2", L"UInt2", L"Int4", L"UInt4", L"Int8", L"UInt8"}},
      {L"real*", {L"Real4", L"Real8"}},  // letters match without regard to case
      {L"[B-D]*", {L"Bool", L"Date"}},
      {L"[!IU]*", {L"Real4", L"Real8", L"Bool", L"String", L"Date", L"Money"}},
      {L"*i*g", {L"String"}},
      {L"Int", {}},
      {L"**t8", {L"Int8", L"UInt8"}},
  };
  for (auto& C : Cases)
    EXPECT_EQ(NamesOf(BrowseAll(L"Static", 0, OPC_BROWSE_FILTER_ITEMS, C.Filter)), C.Expected) << WideToUtf8(C.Filter);
  // Without a filter every item; the vendor filter is ignored.
  EXPECT_EQ(BrowseAll(L"Static", 0, OPC_BROWSE_FILTER_ITEMS).size(), 14u);
}

// With a client maximum of 4, the 15 elements come as 4+4+4+3. The server's cap of 6 applies when
// the client asks for 0, giving 6+6+3. With 5 the client's maximum is the smaller one, giving
// 5+5+5. The fault is changed after the server exists, so the server reads the config on each
// call.
TEST_F(SimBrowse, ContinuationPoints) {
  // 15 elements below Static: batches of the client's maximum ...
  std::vector<size_t> Sizes;
  const auto Whole = BrowseAll(L"Static", 0);
  ASSERT_EQ(Whole.size(), 15u);
  EXPECT_EQ(BrowseAll(L"Static", 4, OPC_BROWSE_FILTER_ALL, L"", &Sizes), Whole);
  EXPECT_EQ(Sizes, (std::vector<size_t>{4, 4, 4, 3}));
  // ... or of a maximum the server imposes, whichever is smaller.
  FConfig->Faults.MaxBrowseElements = 6;
  Sizes.clear();
  EXPECT_EQ(BrowseAll(L"Static", 0, OPC_BROWSE_FILTER_ALL, L"", &Sizes), Whole);
  EXPECT_EQ(Sizes, (std::vector<size_t>{6, 6, 3}));
  Sizes.clear();
  EXPECT_EQ(BrowseAll(L"Static", 5, OPC_BROWSE_FILTER_ALL, L"", &Sizes), Whole);
  EXPECT_EQ(Sizes, (std::vector<size_t>{5, 5, 5}));

  // A point is good once, for the listing it came from.
  std::vector<TElement> Out;
  LPWSTR Point = nullptr;
  ASSERT_EQ(Browse(L"Static", Point, 0, OPC_BROWSE_FILTER_ALL, L"", Out), S_OK);
  ASSERT_NE(Point, nullptr);
  const std::wstring Saved = Point;
  LPWSTR Other = AllocCoTaskString(Saved);
  EXPECT_EQ(Browse(L"Dynamic", Other, 0, OPC_BROWSE_FILTER_ALL, L"", Out), OPC_E_INVALIDCONTINUATIONPOINT);
  EXPECT_EQ(Browse(L"Static", Other, 0, OPC_BROWSE_FILTER_ITEMS, L"", Out), OPC_E_INVALIDCONTINUATIONPOINT);
  EXPECT_EQ(Browse(L"Static", Point, 0, OPC_BROWSE_FILTER_ALL, L"", Out), S_OK);
  EXPECT_EQ(Browse(L"Static", Other, 0, OPC_BROWSE_FILTER_ALL, L"", Out), OPC_E_INVALIDCONTINUATIONPOINT);
  CoTaskMemFree(Other);
  CoTaskMemFree(Point);
  LPWSTR Garbage = AllocCoTaskString(L"no such point");
  EXPECT_EQ(Browse(L"Static", Garbage, 0, OPC_BROWSE_FILTER_ALL, L"", Out), OPC_E_INVALIDCONTINUATIONPOINT);
  CoTaskMemFree(Garbage);
}

TEST_F(SimBrowse, Da3ReturnsRequestedProperties) {
  LPWSTR Point = nullptr;
  // Two property IDs are requested, and the values come back in that order. The three Registers
  // items come as ReadOnly, WriteOnly and ReadWrite, hence the Rights order.
  DWORD Ids[] = {OPC_PROPERTY_DATATYPE, OPC_PROPERTY_ACCESS_RIGHTS};
  BOOL More = FALSE;
  DWORD Count = 0;
  OPCBROWSEELEMENT* E = nullptr;
  ASSERT_EQ(FBrowse3->Browse(const_cast<LPWSTR>(L"Registers"), &Point, 0, OPC_BROWSE_FILTER_ALL, nullptr, nullptr,
                             FALSE, TRUE, 2, Ids, &More, &Count, &E),
            S_OK);
  ASSERT_EQ(Count, 3u);
  const long Rights[] = {OPC_READABLE, OPC_WRITEABLE, OPC_READABLE | OPC_WRITEABLE};
  for (DWORD I = 0; I < Count; ++I) {
    ASSERT_EQ(E[I].ItemProperties.dwNumProperties, 2u);
    EXPECT_EQ(E[I].ItemProperties.hrErrorID, S_OK);
    EXPECT_EQ(IntOf(E[I].ItemProperties.pItemProperties[0].vValue), VT_I4);
    EXPECT_EQ(IntOf(E[I].ItemProperties.pItemProperties[1].vValue), Rights[I]);
    CoTaskMemFree(E[I].szName);
    CoTaskMemFree(E[I].szItemID);
    FreeProps(E[I].ItemProperties);
  }
  CoTaskMemFree(E);

  // All properties of the items, none of the branches.
  ASSERT_EQ(FBrowse3->Browse(const_cast<LPWSTR>(L""), &Point, 0, OPC_BROWSE_FILTER_ALL, nullptr, nullptr, TRUE,
                             FALSE, 0, nullptr, &More, &Count, &E),
            S_OK);
  for (DWORD I = 0; I < Count; ++I) {
    const bool IsItem = (E[I].dwFlagValue & OPC_BROWSE_ISITEM) != 0;
    EXPECT_EQ(E[I].ItemProperties.dwNumProperties, IsItem ? 7u : 0u) << WideToUtf8(E[I].szName);
    CoTaskMemFree(E[I].szName);
    CoTaskMemFree(E[I].szItemID);
    FreeProps(E[I].ItemProperties);
  }
  CoTaskMemFree(E);
}

// Each bad input fails with its own code and appends nothing to Out. The direct calls show that a
// null continuation-point pointer gives E_INVALIDARG, while null Elements gives E_POINTER. A
// property count of 3 with no ID array is also refused.
TEST_F(SimBrowse, Da3BadInput) {
  std::vector<TElement> Out;
  LPWSTR Point = nullptr;
  EXPECT_EQ(Browse(L"Nowhere", Point, 0, OPC_BROWSE_FILTER_ALL, L"", Out), OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(Browse(L"Plant..Area1", Point, 0, OPC_BROWSE_FILTER_ALL, L"", Out), OPC_E_INVALIDITEMID);
  EXPECT_EQ(Browse(L"Static", Point, 0, OPC_BROWSE_FILTER_ALL, L"[abc", Out), OPC_E_INVALIDFILTER);
  EXPECT_EQ(Browse(L"Static", Point, 0, OPC_BROWSE_FILTER_ALL, L"[]", Out), OPC_E_INVALIDFILTER);
  EXPECT_EQ(Browse(L"Static", Point, 0, OPC_BROWSE_FILTER_ALL, L"[z-a]", Out), OPC_E_INVALIDFILTER);
  EXPECT_EQ(Browse(L"Static", Point, 0, static_cast<OPCBROWSEFILTER>(0), L"", Out), E_INVALIDARG);
  EXPECT_EQ(Browse(L"Static", Point, 0, static_cast<OPCBROWSEFILTER>(4), L"", Out), E_INVALIDARG);
  EXPECT_TRUE(Out.empty());
  BOOL More;
  DWORD Count;
  OPCBROWSEELEMENT* E;
  EXPECT_EQ(FBrowse3->Browse(nullptr, nullptr, 0, OPC_BROWSE_FILTER_ALL, nullptr, nullptr, FALSE, FALSE, 0, nullptr,
                             &More, &Count, &E),
            E_INVALIDARG);
  EXPECT_EQ(FBrowse3->Browse(nullptr, &Point, 0, OPC_BROWSE_FILTER_ALL, nullptr, nullptr, FALSE, FALSE, 0, nullptr,
                             &More, &Count, nullptr),
            E_POINTER);
  EXPECT_EQ(FBrowse3->Browse(nullptr, &Point, 0, OPC_BROWSE_FILTER_ALL, nullptr, nullptr, FALSE, FALSE, 3, nullptr,
                             &More, &Count, &E),
            E_INVALIDARG);
}

// A DA 2.0 walk: UP at the root fails, and DOWN works into Motor, an item that has children. Each
// UP, given "" or null, goes back one level: Motor to Line1, then to Area1. TO takes a full ID,
// and "" is the root.
TEST_F(SimBrowse, Da2MovesAndListings) {
  OPCNAMESPACETYPE Ns = OPC_NS_FLAT;
  EXPECT_EQ(FBrowse2->QueryOrganization(&Ns), S_OK);
  EXPECT_EQ(Ns, OPC_NS_HIERARCHIAL);
  EXPECT_EQ(List(OPC_BRANCH), (V{L"Static", L"Dynamic", L"Registers", L"Limits", L"Plant"}));
  EXPECT_EQ(List(OPC_LEAF), V{L"Status"});
  EXPECT_EQ(ItemIDOf(L""), L"");
  // The root has no leaf other than Status, and Plant below it none at all, which answers S_FALSE
  // with an empty enumerator.
  EXPECT_EQ(FBrowse2->ChangeBrowsePosition(OPC_BROWSE_UP, L""), E_FAIL);  // already at the root

  ASSERT_EQ(FBrowse2->ChangeBrowsePosition(OPC_BROWSE_DOWN, L"Plant"), S_OK);
  EXPECT_EQ(List(OPC_BRANCH), (V{L"Area1", L"Area2", L"Empty"}));
  EXPECT_EQ(List(OPC_LEAF, L"", VT_EMPTY, 0, S_FALSE), V{});  // nothing, but still an enumerator
  ASSERT_EQ(FBrowse2->ChangeBrowsePosition(OPC_BROWSE_DOWN, L"Area1"), S_OK);
  ASSERT_EQ(FBrowse2->ChangeBrowsePosition(OPC_BROWSE_DOWN, L"Line1"), S_OK);
  EXPECT_EQ(List(OPC_LEAF), (V{L"Motor", L"Valve"}));
  EXPECT_EQ(List(OPC_BRANCH), V{L"Motor"});
  EXPECT_EQ(ItemIDOf(L"Motor"), L"Plant.Area1.Line1.Motor");
  EXPECT_EQ(ItemIDOf(L""), L"Plant.Area1.Line1");
  EXPECT_EQ(ItemIDOf(nullptr), L"Plant.Area1.Line1");
  ASSERT_EQ(FBrowse2->ChangeBrowsePosition(OPC_BROWSE_DOWN, L"Motor"), S_OK);
  EXPECT_EQ(List(OPC_LEAF), (V{L"Speed", L"Current"}));
  ASSERT_EQ(FBrowse2->ChangeBrowsePosition(OPC_BROWSE_UP, L""), S_OK);
  ASSERT_EQ(FBrowse2->ChangeBrowsePosition(OPC_BROWSE_UP, nullptr), S_OK);
  EXPECT_EQ(ItemIDOf(L""), L"Plant.Area1");

  ASSERT_EQ(FBrowse2->ChangeBrowsePosition(OPC_BROWSE_TO, L"Plant.Area2"), S_OK);
  EXPECT_EQ(List(OPC_LEAF), V{L"Tank Level"});
  EXPECT_EQ(ItemIDOf(L"Tank Level"), L"Plant.Area2.Tank Level");
  ASSERT_EQ(FBrowse2->ChangeBrowsePosition(OPC_BROWSE_TO, L""), S_OK);
  EXPECT_EQ(ItemIDOf(L""), L"");

  // Refused moves leave the position where it was.
  const struct {
    OPCBROWSEDIRECTION Dir;
    const wchar_t* Arg;
  } Refused[] = {{OPC_BROWSE_DOWN, L"Status"},          {OPC_BROWSE_DOWN, L"Nope"}, {OPC_BROWSE_DOWN, nullptr},
                 {OPC_BROWSE_TO, L"Plant.Nope"},         {OPC_BROWSE_TO, L"Status"},
                 {static_cast<OPCBROWSEDIRECTION>(7), L""}};
  // Every refused move, including an unknown direction and a null name, must leave the position at
  // Registers.
  ASSERT_EQ(FBrowse2->ChangeBrowsePosition(OPC_BROWSE_DOWN, L"Registers"), S_OK);
  for (auto& R : Refused) EXPECT_EQ(FBrowse2->ChangeBrowsePosition(R.Dir, R.Arg), E_INVALIDARG);
  EXPECT_EQ(ItemIDOf(L""), L"Registers");

  // Id starts as a non-null value, so the check proves the server clears it on failure.
  LPWSTR Id = reinterpret_cast<LPWSTR>(1);
  EXPECT_EQ(FBrowse2->GetItemID(const_cast<LPWSTR>(L"Nope"), &Id), OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(Id, nullptr);
  EXPECT_EQ(FBrowse2->GetItemID(const_cast<LPWSTR>(L"Nope"), nullptr), E_POINTER);
}

// A rights mask matches items having any of its bits: READABLE alone keeps ReadOnly and ReadWrite,
// and both bits keep all three. OPC_FLAT lists full IDs of everything below the position. A type
// filter must match exactly, the array flag included.
TEST_F(SimBrowse, Da2Filters) {
  const struct {
    const wchar_t* Position;
    OPCBROWSETYPE Type;
    const wchar_t* Filter;
    VARTYPE Vt;
    DWORD Rights;
    V Expected;
  } Cases[] = {
      {L"Registers", OPC_LEAF, L"", VT_EMPTY, OPC_READABLE, {L"ReadOnly", L"ReadWrite"}},
      {L"Registers", OPC_LEAF, L"", VT_EMPTY, OPC_WRITEABLE, {L"WriteOnly", L"ReadWrite"}},
      {L"Registers", OPC_LEAF, L"", VT_EMPTY, OPC_READABLE | OPC_WRITEABLE, {L"ReadOnly", L"WriteOnly", L"ReadWrite"}},
      {L"Registers", OPC_LEAF, L"*Only", VT_EMPTY, 0, {L"ReadOnly", L"WriteOnly"}},
      {L"Registers", OPC_FLAT, L"", VT_EMPTY, 0, {L"Registers.ReadOnly", L"Registers.WriteOnly", L"Registers.ReadWrite"}},
      {L"Static", OPC_LEAF, L"", VT_I4, 0, {L"Int4"}},
      {L"Static", OPC_LEAF, L"", VT_UI8, 0, {L"UInt8"}},
      {L"Static", OPC_LEAF, L"", VT_CY, 0, {L"Money"}},
      {L"Static.Arrays", OPC_LEAF, L"", VT_ARRAY | VT_I4, 0, {L"Int4Array"}},
      {L"Static", OPC_FLAT, L"*Array", VT_ARRAY | VT_BSTR, 0, {L"Static.Arrays.StringArray"}},
      {L"", OPC_FLAT, L"", VT_BOOL, 0,
       {L"Static.Bool", L"Dynamic.Toggle", L"Plant.Area1.Line1.Motor", L"Plant.Area1.Line1.Valve"}},
      {L"Plant", OPC_FLAT, L"*.Motor*", VT_EMPTY, 0,
       {L"Plant.Area1.Line1.Motor", L"Plant.Area1.Line1.Motor.Speed", L"Plant.Area1.Line1.Motor.Current"}},
      // Branches are never filtered by type or rights.
      {L"", OPC_BRANCH, L"P*", VT_BSTR, OPC_WRITEABLE, {L"Plant"}},
  };
  for (auto& C : Cases) {
    ASSERT_EQ(FBrowse2->ChangeBrowsePosition(OPC_BROWSE_TO, C.Position), S_OK);
    EXPECT_EQ(List(C.Type, C.Filter, C.Vt, C.Rights), C.Expected)
        << WideToUtf8(C.Position) << " " << C.Type << " " << WideToUtf8(C.Filter) << " " << C.Vt << " " << C.Rights;
  }
  // A bad filter leaves the enumerator null; an unknown browse type and a null out pointer are
  // refused too.
  TComPtr<IEnumString> E;
  EXPECT_EQ(FBrowse2->BrowseOPCItemIDs(OPC_LEAF, L"[x", VT_EMPTY, 0, E.put()), OPC_E_INVALIDFILTER);
  EXPECT_EQ(E.get(), nullptr);
  EXPECT_EQ(FBrowse2->BrowseOPCItemIDs(static_cast<OPCBROWSETYPE>(4), L"", VT_EMPTY, 0, E.put()), E_INVALIDARG);
  EXPECT_EQ(FBrowse2->BrowseOPCItemIDs(OPC_LEAF, L"", VT_EMPTY, 0, nullptr), E_POINTER);
}

// An item without access paths answers S_FALSE together with an empty enumerator.
TEST_F(SimBrowse, AccessPaths) {
  TComPtr<IEnumString> E;
  ASSERT_EQ(FBrowse2->BrowseAccessPaths(L"Plant.Area2.Tank Level", E.put()), S_OK);
  EXPECT_EQ(ReadAll(E.get()), (V{L"Primary", L"Backup"}));
  ASSERT_EQ(FBrowse2->BrowseAccessPaths(L"Status", E.put()), S_FALSE);
  EXPECT_EQ(ReadAll(E.get()), V{});
  EXPECT_EQ(FBrowse2->BrowseAccessPaths(L"Nope", E.put()), OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(FBrowse2->BrowseAccessPaths(nullptr, E.put()), E_INVALIDARG);
}

// %03d keeps the names N000 to N249 in the same order as they were added.
TEST_F(SimBrowse, StringEnumeratorBatches) {
  auto Space = std::make_shared<TSimAddressSpace>();
  for (int I = 0; I < 250; ++I) Space->AddItem(L"Many." + Format(L"N%03d", I), TSimItemDef(VT_I4));
  Open(TSimServerConfig::Create(TSimProfile::DA2, Space));
  ASSERT_EQ(FBrowse2->ChangeBrowsePosition(OPC_BROWSE_DOWN, L"Many"), S_OK);
  TComPtr<IEnumString> E;
  ASSERT_EQ(FBrowse2->BrowseOPCItemIDs(OPC_LEAF, L"", VT_EMPTY, 0, E.put()), S_OK);

  TComPtr<IEnumString> Copy;
  LPOLESTR One = nullptr;
  // Clone is taken after one name has been read, so the copy stands at index 1, while Reset sends
  // only the original back to the start.
  ASSERT_EQ(E->Next(1, &One, nullptr), S_OK);  // one at a time needs no count
  EXPECT_STREQ(One, L"N000");
  CoTaskMemFree(One);
  ASSERT_EQ(E->Clone(Copy.put()), S_OK);
  EXPECT_EQ(E->Reset(), S_OK);

  std::vector<ULONG> Batches;
  auto Names = ReadAll(E.get(), 100, &Batches);
  // 250 names in batches of 100 give 100, 100 and 50. The short third batch answers S_FALSE, which
  // ends ReadAll.
  EXPECT_EQ(Batches, (std::vector<ULONG>{100, 100, 50}));
  ASSERT_EQ(Names.size(), 250u);
  EXPECT_EQ(Names[249], L"N249");
  LPOLESTR Buf[5] = {};
  ULONG Fetched = 9;
  EXPECT_EQ(E->Next(5, Buf, &Fetched), S_FALSE);  // past the end
  EXPECT_EQ(Fetched, 0u);
  // Asking for more than one name needs a count pointer, and a null array gives E_POINTER.
  EXPECT_EQ(E->Next(5, Buf, nullptr), E_INVALIDARG);
  EXPECT_EQ(E->Next(5, nullptr, &Fetched), E_POINTER);

  // The clone goes on where the original stood.
  EXPECT_EQ(Copy->Skip(240), S_OK);
  EXPECT_EQ(ReadAll(Copy.get(), 100).size(), 9u);
  EXPECT_EQ(Copy->Skip(1), S_FALSE);
}

// Passing true makes the space flat: "/" and "." in names form no branches, and every move fails
// with E_FAIL. LEAF and FLAT list the same names, while BRANCH lists none, with S_FALSE. The DA
// 3.0 root shows every item.
TEST_F(SimBrowse, FlatAddressSpace) {
  auto Space = std::make_shared<TSimAddressSpace>(true);
  Space->AddItem(L"Boiler/Temp", TSimItemDef(VT_R8, OPC_READABLE));
  Space->AddItem(L"Boiler/Pressure", TSimItemDef(VT_R8, OPC_READABLE));
  Space->AddItem(L"Pump.Speed", TSimItemDef(VT_I4));
  Open(TSimServerConfig::Create(TSimProfile::DA3, Space));

  OPCNAMESPACETYPE Ns = OPC_NS_HIERARCHIAL;
  EXPECT_EQ(FBrowse2->QueryOrganization(&Ns), S_OK);
  EXPECT_EQ(Ns, OPC_NS_FLAT);
  for (auto Dir : {OPC_BROWSE_UP, OPC_BROWSE_DOWN, OPC_BROWSE_TO})
    EXPECT_EQ(FBrowse2->ChangeBrowsePosition(Dir, L"Pump.Speed"), E_FAIL);
  const V All = {L"Boiler/Temp", L"Boiler/Pressure", L"Pump.Speed"};
  EXPECT_EQ(List(OPC_LEAF), All);
  EXPECT_EQ(List(OPC_FLAT), All);
  EXPECT_EQ(List(OPC_FLAT, L"Boiler*", VT_R8), (V{L"Boiler/Temp", L"Boiler/Pressure"}));
  EXPECT_EQ(List(OPC_BRANCH, L"", VT_EMPTY, 0, S_FALSE), V{});
  EXPECT_EQ(ItemIDOf(L"Pump.Speed"), L"Pump.Speed");
  EXPECT_EQ(NamesOf(BrowseAll(L"", 0)), All);
}

// RefuseBrowseTo blocks only OPC_BROWSE_TO. RefuseGetItemID makes GetItemID fail with E_FAIL while
// still clearing the out pointer.
TEST_F(SimBrowse, RefusedBrowseToAndGetItemID) {
  FConfig->Faults.RefuseBrowseTo = true;
  EXPECT_EQ(FBrowse2->ChangeBrowsePosition(OPC_BROWSE_TO, L"Plant"), E_INVALIDARG);
  EXPECT_EQ(FBrowse2->ChangeBrowsePosition(OPC_BROWSE_DOWN, L"Plant"), S_OK);  // other moves work
  EXPECT_EQ(ItemIDOf(L""), L"Plant");
  FConfig->Faults.RefuseGetItemID = true;
  LPWSTR Id = reinterpret_cast<LPWSTR>(1);
  EXPECT_EQ(FBrowse2->GetItemID(const_cast<LPWSTR>(L"Area1"), &Id), E_FAIL);
  EXPECT_EQ(Id, nullptr);
}

}  // namespace

// Groups of the simulation server over raw COM: interfaces per profile, the
// server's group calls, group state, item management, synchronous reads and
// writes.
#include "SimGroupSupport.h"

using namespace simtest;

namespace {

// One row per profile. The four flags after Da1OnDa3 say which optional group interfaces
// QueryInterface must grant. AsyncIO2 covers IOPCAsyncIO2, Cpc covers IConnectionPointContainer,
// Da1 covers IOPCAsyncIO and IDataObject, and Da3 covers IOPCSyncIO2, IOPCAsyncIO3,
// IOPCGroupStateMgt2 and IOPCItemDeadbandMgt.
struct TGroupProfileCase {
  const char* Name;
  TSimProfile Profile;
  bool Da1OnDa3;  // GroupHasDA1Interfaces switched on for DA 3.0
  bool AsyncIO2, Cpc, Da1, Da3;
};

// DA1 grants only the DA 1.0 pair. DA2 adds IOPCAsyncIO2 and connection points. DA3 drops the DA
// 1.0 pair for the DA 3.0 set. The last row turns the DA 1.0 pair back on for DA 3.0, so every
// optional interface is expected.
const TGroupProfileCase GroupProfileCases[] = {
    {"DA1", TSimProfile::DA1, false, false, false, true, false},
    {"DA2", TSimProfile::DA2, false, true, true, true, false},
    {"DA3", TSimProfile::DA3, false, true, true, false, true},
    {"DA3WithDA1Interfaces", TSimProfile::DA3, true, true, true, true, true},
};

// The empty SetUp replaces the fixture's own SetUp, so no server exists until the test calls
// MakeServer with the row's profile.
class SimGroupProfiles : public TGroupFixture, public ::testing::WithParamInterface<TGroupProfileCase> {
  void SetUp() override {}
};

TEST_P(SimGroupProfiles, EachProfileAnswersExactlyItsGroupInterfaces) {
  const TGroupProfileCase& C = GetParam();
  MakeServer(C.Profile);
  // The flag is true for every profile except DA3, where only Da1OnDa3 sets it. Row DA3 thus gives
  // false, agreeing with its Da1 of false. It is set after MakeServer and before AddGroup, so the
  // group created next is built under it.
  FConfig->GroupHasDA1Interfaces = C.Da1OnDa3 || C.Profile != TSimProfile::DA3;
  ASSERT_EQ(AddGroup(FGroup), S_OK);
  // Expected true means S_OK and false means E_NOINTERFACE. IOPCPublicGroupStateMgt,
  // IOPCItemSamplingMgt and IOPCServer are refused in every row.
  const struct {
    const IID* Iid;
    bool Expected;
    const char* Name;
  } Checks[] = {
      {&IID_IOPCItemMgt, true, "IOPCItemMgt"},
      {&IID_IOPCGroupStateMgt, true, "IOPCGroupStateMgt"},
      {&IID_IOPCSyncIO, true, "IOPCSyncIO"},
      {&IID_IOPCAsyncIO2, C.AsyncIO2, "IOPCAsyncIO2"},
      {&IID_IConnectionPointContainer, C.Cpc, "IConnectionPointContainer"},
      {&IID_IOPCAsyncIO, C.Da1, "IOPCAsyncIO"},
      {&IID_IDataObject, C.Da1, "IDataObject"},
      {&IID_IOPCSyncIO2, C.Da3, "IOPCSyncIO2"},
      {&IID_IOPCAsyncIO3, C.Da3, "IOPCAsyncIO3"},
      {&IID_IOPCGroupStateMgt2, C.Da3, "IOPCGroupStateMgt2"},
      {&IID_IOPCPublicGroupStateMgt, false, "IOPCPublicGroupStateMgt"},
      {&IID_IOPCItemDeadbandMgt, C.Da3, "IOPCItemDeadbandMgt"},
      {&IID_IOPCItemSamplingMgt, false, "IOPCItemSamplingMgt"},
      {&IID_IOPCServer, false, "IOPCServer"},
  };
  for (auto& K : Checks) {
    TComPtr<IUnknown> I;
    EXPECT_EQ(FGroup->QueryInterface(*K.Iid, I.put_void()), K.Expected ? S_OK : E_NOINTERFACE) << K.Name;
    // COM identity: every interface the group hands out must lead back to the same IUnknown
    // pointer as the group itself, so the two addresses are compared.
    if (I) {
      TComPtr<IUnknown> Back;
      ASSERT_EQ(I->QueryInterface(IID_IUnknown, Back.put_void()), S_OK);
      TComPtr<IUnknown> Mine;
      ASSERT_EQ(FGroup->QueryInterface(IID_IUnknown, Mine.put_void()), S_OK);
      EXPECT_EQ(Back.get(), Mine.get()) << K.Name;
    }
  }
  // IOPCItemIO belongs to the DA 3.0 server object.
  TComPtr<IUnknown> ItemIO;
  // This is asked of the server, not the group. Both DA3 rows expect S_OK, and DA1 and DA2 expect
  // E_NOINTERFACE.
  EXPECT_EQ(FServer->QueryInterface(IID_IOPCItemIO, ItemIO.put_void()),
            C.Profile == TSimProfile::DA3 ? S_OK : E_NOINTERFACE);
}

// The generator names each instance after its row's Name, such as DA3WithDA1Interfaces, instead of
// a running index.
INSTANTIATE_TEST_SUITE_P(, SimGroupProfiles, ::testing::ValuesIn(GroupProfileCases),
                         [](const auto& I) { return std::string(I.param.Name); });

using SimGroups = TGroupFixture;

TEST_F(SimGroups, AddGroupRevisesRatesAndKeepsNamesUnique) {
  // Forced, when non-zero, makes the server grant that rate whatever was asked. Row four asks
  // 1000, is forced to 250 and gets OPC_S_UNSUPPORTEDRATE. Row five asks 250, is forced to 250 and
  // gets S_OK, since granted equals requested. A request of 3 is raised to the minimum with a
  // warning, but 0 is raised silently.
  const struct {
    DWORD Requested, Forced, Granted;
    HRESULT Hr;
  } Rates[] = {
      {1000, 0, 1000, S_OK},
      {0, 0, SIM_MIN_UPDATE_RATE, S_OK},  // "as fast as you can"
      {3, 0, SIM_MIN_UPDATE_RATE, OPC_S_UNSUPPORTEDRATE},
      {1000, 250, 250, OPC_S_UNSUPPORTEDRATE},
      {250, 250, 250, S_OK},
  };
  // Holding every group keeps all five alive, so their names can be read below and they count
  // toward the seven groups checked later.
  std::vector<TComPtr<IOPCItemMgt>> Keep;
  for (auto& R : Rates) {
    FConfig->Faults.RevisedUpdateRate = R.Forced;
    TComPtr<IOPCItemMgt> G;
    DWORD Revised = 0;
    EXPECT_EQ(AddGroup(G, L"", R.Requested, TRUE, 1, nullptr, &Revised), R.Hr) << R.Requested;
    EXPECT_EQ(Revised, R.Granted) << R.Requested;
    Keep.push_back(G);
  }
  // Cleared so the groups added from here on get the rates they ask for.
  FConfig->Faults.RevisedUpdateRate = 0;

  // Generated names are unique and never those a client chose.
  TComPtr<IOPCItemMgt> Named;
  // A client-chosen name is taken before a nameless group is added. The uniqueness check below
  // then shows the generated name avoids it.
  ASSERT_EQ(AddGroup(Named, L"Group6"), S_OK);
  TComPtr<IOPCItemMgt> Generated;
  ASSERT_EQ(AddGroup(Generated, nullptr), S_OK);
  std::vector<std::wstring> Names;
  // Seven groups in all. The five rate groups were added with an empty name, and they too must
  // come back with a non-empty generated name.
  for (auto& G : {Keep[0], Keep[1], Keep[2], Keep[3], Keep[4], Named, Generated}) {
    TComPtr<IOPCGroupStateMgt> S;
    ASSERT_EQ(G.As(S), S_OK);
    LPWSTR Name = nullptr;
    // Only the name is asked for; null outputs are skipped. The name arrives in task memory that
    // the caller frees.
    ASSERT_EQ(S->GetState(nullptr, nullptr, &Name, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_TRUE(IsTaskMem(Name));
    EXPECT_NE(std::wstring(Name), L"");
    Names.emplace_back(Name);
    CoTaskMemFree(Name);
  }
  // After sorting, std::unique returns end only if no two neighbours are equal, that is, all seven
  // names differ.
  std::sort(Names.begin(), Names.end());
  EXPECT_EQ(std::unique(Names.begin(), Names.end()), Names.end());

  // A name in use is refused, and so are a bad deadband and an interface the group lacks.
  TComPtr<IOPCItemMgt> Dup;
  EXPECT_EQ(AddGroup(Dup, L"Group6"), OPC_E_DUPLICATENAME);
  EXPECT_FALSE(Dup);
  FLOAT Bad = 101;
  EXPECT_EQ(AddGroup(Dup, L"X", 100, TRUE, 1, nullptr, nullptr, &Bad), E_INVALIDARG);
  OPCHANDLE H = 0;
  DWORD R = 0;
  TComPtr<IUnknown> Unk;
  // Asking the new group for an interface it lacks fails the whole call and leaves Unk null. The
  // count of 7 then shows none of the three refusals left a group behind.
  EXPECT_EQ(FServer->AddGroup(L"Y", TRUE, 100, 1, nullptr, nullptr, 0, &H, &R, IID_IOPCServer, Unk.put()),
            E_NOINTERFACE);
  EXPECT_FALSE(Unk);
  EXPECT_EQ(FConfig->GroupCount(), 7u);

  // The refused-group fault.
  FConfig->Faults.FailCall(L"IOPCServer::AddGroup", E_OUTOFMEMORY);
  // FailCall makes the named server method fail with the given code. The unchanged count shows
  // nothing was created.
  EXPECT_EQ(AddGroup(Dup, L"Z"), E_OUTOFMEMORY);
  EXPECT_EQ(FConfig->GroupCount(), 7u);
}

TEST_F(SimGroups, GroupStateDefaultsAndSetState) {
  OPCHANDLE H = 0;
  ASSERT_EQ(AddGroup(FGroup, L"G", 500, TRUE, 77, &H), S_OK);
  TComPtr<IOPCGroupStateMgt> S;
  ASSERT_EQ(FGroup.As(S), S_OK);

  // Reads all eight state fields in one GetState call. It copies the name into a std::wstring and
  // frees the task-memory string, so each call leaves nothing for the caller to free.
  auto State = [&] {
    struct {
      DWORD Rate;
      BOOL Active;
      std::wstring Name;
      LONG Bias;
      FLOAT Deadband;
      DWORD Lcid;
      OPCHANDLE Client, Server;
    } X{};
    LPWSTR Name = nullptr;
    EXPECT_EQ(S->GetState(&X.Rate, &X.Active, &Name, &X.Bias, &X.Deadband, &X.Lcid, &X.Client, &X.Server), S_OK);
    X.Name = Name;
    CoTaskMemFree(Name);
    return X;
  };
  auto A = State();
  TIME_ZONE_INFORMATION Tz;
  // The expected bias is the machine's own time zone bias, or 0 when the zone cannot be read.
  const LONG LocalBias = GetTimeZoneInformation(&Tz) == TIME_ZONE_ID_INVALID ? 0 : Tz.Bias;
  EXPECT_EQ(A.Rate, 500u);
  EXPECT_TRUE(A.Active);
  EXPECT_EQ(A.Name, L"G");
  EXPECT_EQ(A.Bias, LocalBias);  // no time bias given: the server's own
  EXPECT_EQ(A.Deadband, 0.0f);
  EXPECT_EQ(A.Client, 77u);
  EXPECT_EQ(A.Server, H);

  // All pointers null: nothing changes.
  EXPECT_EQ(S->SetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
  auto B = State();
  EXPECT_EQ(B.Rate, A.Rate);
  EXPECT_EQ(B.Name, A.Name);

  DWORD Rate = 2, Revised = 0, Lcid = 0x407;
  BOOL Active = FALSE;
  LONG Bias = -60;
  FLOAT Deadband = 12.5f;
  OPCHANDLE Client = 99;
  // Rate 2 is below the minimum and is raised to it with OPC_S_UNSUPPORTEDRATE. Every other field
  // is still applied, as C shows.
  EXPECT_EQ(S->SetState(&Rate, &Revised, &Active, &Bias, &Deadband, &Lcid, &Client), OPC_S_UNSUPPORTEDRATE);
  EXPECT_EQ(Revised, SIM_MIN_UPDATE_RATE);
  auto C = State();
  EXPECT_EQ(C.Rate, SIM_MIN_UPDATE_RATE);
  EXPECT_FALSE(C.Active);
  EXPECT_EQ(C.Bias, -60);
  EXPECT_EQ(C.Deadband, 12.5f);
  EXPECT_EQ(C.Lcid, 0x407u);
  EXPECT_EQ(C.Client, 99u);

  // A bad deadband changes nothing, not even the fields before it.
  Rate = 700;
  Deadband = -1;
  // Rate precedes deadband in the argument list, yet 700 is not applied. All inputs are checked
  // before any field changes.
  EXPECT_EQ(S->SetState(&Rate, &Revised, nullptr, nullptr, &Deadband, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(State().Rate, SIM_MIN_UPDATE_RATE);

  // Names: unique on the server; the own name again is fine.
  TComPtr<IOPCItemMgt> Other;
  ASSERT_EQ(AddGroup(Other, L"Other"), S_OK);
  // Another group's name is refused, the group's own current name is accepted, and an empty name
  // is invalid.
  EXPECT_EQ(S->SetName(L"Other"), OPC_E_DUPLICATENAME);
  EXPECT_EQ(S->SetName(L"G"), S_OK);
  EXPECT_EQ(S->SetName(L""), E_INVALIDARG);
  EXPECT_EQ(S->SetName(L"Renamed"), S_OK);
  TComPtr<IUnknown> Found;
  // GetGroupByName finds the same object under its new name. The old name now fails with
  // E_INVALIDARG and clears Found.
  EXPECT_EQ(FServer->GetGroupByName(L"Renamed", IID_IOPCGroupStateMgt, Found.put()), S_OK);
  EXPECT_EQ(Found.get(), static_cast<IUnknown*>(S.get()));
  EXPECT_EQ(FServer->GetGroupByName(L"G", IID_IOPCGroupStateMgt, Found.put()), E_INVALIDARG);
  EXPECT_FALSE(Found);

  // DA 3.0 keep-alive.
  TComPtr<IOPCGroupStateMgt2> S2;
  ASSERT_EQ(FGroup.As(S2), S_OK);
  DWORD Keep = 0;
  // A keep-alive of 3 is raised to the minimum with the warning code. 0 turns keep-alive off, is
  // accepted with S_OK and reads back as 0.
  EXPECT_EQ(S2->SetKeepAlive(3, &Keep), OPC_S_UNSUPPORTEDRATE);
  EXPECT_EQ(Keep, SIM_MIN_UPDATE_RATE);
  EXPECT_EQ(S2->SetKeepAlive(0, &Keep), S_OK);
  EXPECT_EQ(Keep, 0u);
  EXPECT_EQ(S2->GetKeepAlive(&Keep), S_OK);
  EXPECT_EQ(Keep, 0u);
}

TEST_F(SimGroups, RemoveGroupWhileTheClientHoldsIt) {
  OPCHANDLE H1 = 0, H2 = 0, H3 = 0;
  TComPtr<IOPCItemMgt> Held, Forced, Released;
  ASSERT_EQ(AddGroup(Held, L"Held", 100, TRUE, 1, &H1), S_OK);
  ASSERT_EQ(AddGroup(Forced, L"Forced", 100, TRUE, 2, &H2), S_OK);
  ASSERT_EQ(AddGroup(Released, L"Released", 100, TRUE, 3, &H3), S_OK);
  // Held gets an item and Forced gets a callback sink. Released is dropped by the client, so only
  // the server keeps it.
  AddItems(Held.get(), {L"A.Int"});
  Advise(Forced.get());
  Released.reset();

  OPCSERVERSTATUS* St = nullptr;
  ASSERT_EQ(FServer->GetStatus(&St), S_OK);
  // All three groups still count, including the one the client let go.
  EXPECT_EQ(St->dwGroupCount, 3u);
  CoTaskMemFree(St->szVendorInfo);
  CoTaskMemFree(St);

  // Released has no client references left, so removal is plain S_OK. Held is still referenced, so
  // it gets OPC_S_INUSE but leaves the server's list anyway, which is why the repeat call fails.
  EXPECT_EQ(FServer->RemoveGroup(H3, FALSE), S_OK);
  EXPECT_EQ(FServer->RemoveGroup(H1, FALSE), OPC_S_INUSE);
  EXPECT_EQ(FServer->RemoveGroup(H1, FALSE), E_INVALIDARG);  // gone from the server already
  EXPECT_EQ(FServer->RemoveGroup(0xBAD, TRUE), E_INVALIDARG);
  // The held group still serves its holder, but its name is free again.
  TComPtr<IOPCItemMgt> Again;
  // The name freed by that removal can be taken again at once, and Held still accepts new items.
  EXPECT_EQ(AddGroup(Again, L"Held"), S_OK);
  std::vector<OPCHANDLE> H = AddItems(Held.get(), {L"A.Text"});
  EXPECT_NE(H[0], 0u);

  // Forced: the group is dead, its sink is let go at once.
  EXPECT_EQ(FServer->RemoveGroup(H2, TRUE), S_OK);
  // A forced removal drops the group's hold on FSink at once, leaving a count of 1. Every later
  // call on the group then fails with E_FAIL.
  EXPECT_EQ(FSink.Refs(), 1u);
  TComPtr<IOPCGroupStateMgt> S;
  ASSERT_EQ(Forced.As(S), S_OK);
  DWORD Rate = 0;
  EXPECT_EQ(S->GetState(&Rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), E_FAIL);
  // Four groups were created (Held, Forced, Released, Again) and three were removed from the
  // server, so only Again is counted.
  EXPECT_EQ(FConfig->GroupCount(), 1u);

  // A group kept past its server's end still answers; renaming needs the server.
  FServer.reset();
  // With both the server and Again released, Held is reached only through the test's own
  // reference.
  Again.reset();
  TComPtr<IOPCGroupStateMgt> HeldState;
  ASSERT_EQ(Held.As(HeldState), S_OK);
  EXPECT_EQ(HeldState->SetName(L"N"), E_FAIL);
  EXPECT_EQ(HeldState->GetState(&Rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
}

TEST_F(SimGroups, GroupEnumeratorsAndClone) {
  TComPtr<IEnumString> Strings;
  // With no groups, an enumerator is still returned, with S_FALSE, and it yields nothing.
  EXPECT_EQ(FServer->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString, reinterpret_cast<IUnknown**>(Strings.put())),
            S_FALSE);
  ASSERT_TRUE(Strings);
  EXPECT_TRUE(ReadAll(Strings.get()).empty());

  ASSERT_EQ(AddGroup(FGroup, L"One", 100, TRUE, 5), S_OK);
  std::vector<OPCHANDLE> H = AddItems(FGroup.get(), {L"A.Int", L"A.Text"});
  TComPtr<IOPCGroupStateMgt> S;
  ASSERT_EQ(FGroup.As(S), S_OK);
  TComPtr<IOPCItemMgt> Clone;
  // The source group's own name is taken, so the clone is refused before the valid name is tried.
  EXPECT_EQ(S->CloneGroup(L"One", IID_IOPCItemMgt, reinterpret_cast<IUnknown**>(Clone.put())), OPC_E_DUPLICATENAME);
  ASSERT_EQ(S->CloneGroup(L"Two", IID_IOPCItemMgt, reinterpret_cast<IUnknown**>(Clone.put())), S_OK);

  // The clone: inactive, same items and client handle, its own server handle.
  TComPtr<IOPCGroupStateMgt> CS;
  ASSERT_EQ(Clone.As(CS), S_OK);
  // Active starts TRUE, so the check below proves GetState wrote FALSE.
  BOOL Active = TRUE;
  OPCHANDLE Client = 0, Server = 0, Original = 0;
  ASSERT_EQ(CS->GetState(nullptr, &Active, nullptr, nullptr, nullptr, nullptr, &Client, &Server), S_OK);
  ASSERT_EQ(S->GetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &Original), S_OK);
  EXPECT_FALSE(Active);
  EXPECT_EQ(Client, 5u);
  EXPECT_NE(Server, Original);
  OPCHANDLE* Dummy = nullptr;
  (void)Dummy;
  HRESULT* Errors = nullptr;
  // The original's item server handles work unchanged in the clone: both entries succeed.
  EXPECT_EQ(Clone->SetActiveState(2, H.data(), TRUE, &Errors), S_OK);  // the same item handles
  CoTaskMemFree(Errors);

  ASSERT_EQ(FServer->CreateGroupEnumerator(OPC_ENUM_PRIVATE_CONNECTIONS, IID_IEnumString,
                                           reinterpret_cast<IUnknown**>(Strings.put())),
            S_OK);
  std::vector<std::wstring> Names = ReadAll(Strings.get());
  // Names come back in the order the groups were made, and S_OK now marks a non-empty enumeration.
  EXPECT_EQ(Names, (std::vector<std::wstring>{L"One", L"Two"}));
  TComPtr<IEnumUnknown> Unks;
  ASSERT_EQ(FServer->CreateGroupEnumerator(OPC_ENUM_ALL_CONNECTIONS, IID_IEnumUnknown,
                                           reinterpret_cast<IUnknown**>(Unks.put())),
            S_OK);
  IUnknown* Got[3] = {};
  ULONG Fetched = 0;
  // Three are asked for but two exist, so Next returns S_FALSE with Fetched 2. Each returned
  // pointer carries a reference that is released here.
  EXPECT_EQ(Unks->Next(3, Got, &Fetched), S_FALSE);
  EXPECT_EQ(Fetched, 2u);
  for (ULONG I = 0; I < Fetched; ++I) Got[I]->Release();
  // No public groups here.
  TComPtr<IEnumString> Public;
  // With no public groups, the result matches the empty case: S_FALSE with an empty enumerator.
  EXPECT_EQ(FServer->CreateGroupEnumerator(OPC_ENUM_PUBLIC, IID_IEnumString, reinterpret_cast<IUnknown**>(Public.put())),
            S_FALSE);
  ASSERT_TRUE(Public);
  EXPECT_TRUE(ReadAll(Public.get()).empty());
  TComPtr<IUnknown> Wrong;
  EXPECT_EQ(FServer->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IOPCServer, Wrong.put()), E_NOINTERFACE);
}

TEST_F(SimGroups, AddAndValidateItemsWithMixedResults) {
  ASSERT_EQ(AddGroup(FGroup), S_OK);
  // From here on, A.Text fails with E_ACCESSDENIED on this server even though it exists.
  FConfig->Faults.RefuseItem(L"A.Text", E_ACCESSDENIED);
  // VT_EMPTY asks for the canonical type. Canonical is checked only for S_OK rows. Row 14,
  // A.WriteOnly, is the one whose access rights are checked after AddItems.
  const struct {
    const wchar_t* ItemID;
    const wchar_t* Path;
    VARTYPE Requested;
    HRESULT Expected;
    VARTYPE Canonical;
  } Cases[] = {
      {L"A.Int", L"", VT_EMPTY, S_OK, VT_I4},
      {L"A.Int", L"", VT_BSTR, S_OK, VT_I4},               // a number converts to text
      {L"A.Analog", L"", VT_I2, S_OK, VT_R8},
      {L"A.Int", L"", VT_ARRAY | VT_I4, OPC_E_BADTYPE, 0},  // a scalar is no array
      {L"A.Array", L"", VT_I4, OPC_E_BADTYPE, 0},
      {L"A.Int", L"", 0x7FF, OPC_E_BADTYPE, 0},            // no type at all
      {L"A.Nothing", L"", VT_EMPTY, OPC_E_UNKNOWNITEMID, 0},
      {L"A..Int", L"", VT_EMPTY, OPC_E_INVALIDITEMID, 0},
      {L"", L"", VT_EMPTY, OPC_E_INVALIDITEMID, 0},
      {nullptr, L"", VT_EMPTY, OPC_E_INVALIDITEMID, 0},
      {L"A.Path", L"P1", VT_EMPTY, S_OK, VT_I4},
      {L"A.Path", L"P2", VT_EMPTY, OPC_E_UNKNOWNPATH, 0},
      {L"A.Path", nullptr, VT_EMPTY, S_OK, VT_I4},
      {L"A.Text", L"", VT_EMPTY, E_ACCESSDENIED, 0},  // refused on demand
      {L"A.WriteOnly", L"", VT_EMPTY, S_OK, VT_I4},
  };
  const DWORD N = sizeof(Cases) / sizeof(Cases[0]);
  std::vector<OPCITEMDEF> Defs(N);
  for (DWORD I = 0; I < N; ++I) {
    Defs[I].szItemID = const_cast<LPWSTR>(Cases[I].ItemID);
    Defs[I].szAccessPath = const_cast<LPWSTR>(Cases[I].Path);
    Defs[I].bActive = TRUE;
    // Client handles 100 plus the row index mark each row.
    Defs[I].hClient = 100 + I;
    Defs[I].vtRequestedDataType = Cases[I].Requested;
  }
  // Validation first, with blobs: nothing is added.
  OPCITEMRESULT* Results = nullptr;
  HRESULT* Errors = nullptr;
  // Mixed outcomes give S_FALSE. Validation hands out no server handles, and a blob only for rows
  // that pass. The zero item count after it proves nothing was added.
  ASSERT_EQ(FGroup->ValidateItems(N, Defs.data(), TRUE, &Results, &Errors), S_FALSE);
  for (DWORD I = 0; I < N; ++I) {
    EXPECT_EQ(Errors[I], Cases[I].Expected) << I;
    EXPECT_EQ(Results[I].hServer, 0u) << I;
    EXPECT_EQ(Results[I].dwBlobSize != 0, Cases[I].Expected == S_OK) << I;
    EXPECT_TRUE(Results[I].pBlob == nullptr || IsTaskMem(Results[I].pBlob));
    CoTaskMemFree(Results[I].pBlob);
  }
  CoTaskMemFree(Results);
  CoTaskMemFree(Errors);
  EXPECT_EQ(SimResourceCounts().Items, 0);

  // The same definitions are now added. Rows 0, 1, 2, 10, 12 and 14 succeed, so six handles are
  // collected, and no blob comes back from AddItems.
  ASSERT_EQ(FGroup->AddItems(N, Defs.data(), &Results, &Errors), S_FALSE);
  std::vector<OPCHANDLE> Handles;
  for (DWORD I = 0; I < N; ++I) {
    EXPECT_EQ(Errors[I], Cases[I].Expected) << I;
    if (Errors[I] == S_OK) {
      EXPECT_EQ(Results[I].vtCanonicalDataType, Cases[I].Canonical) << I;
      EXPECT_NE(Results[I].hServer, 0u);
      EXPECT_EQ(Results[I].pBlob, nullptr);
      Handles.push_back(Results[I].hServer);
    }
  }
  EXPECT_EQ(Results[14].dwAccessRights, static_cast<DWORD>(OPC_WRITEABLE));
  CoTaskMemFree(Results);
  CoTaskMemFree(Errors);
  std::vector<OPCHANDLE> Sorted = Handles;
  std::sort(Sorted.begin(), Sorted.end());
  EXPECT_EQ(std::unique(Sorted.begin(), Sorted.end()), Sorted.end()) << "server handles are unique";
  // The item count equals the six handles added, so failed rows created no items.
  EXPECT_EQ(SimResourceCounts().Items, static_cast<long>(Handles.size()));

  // Calls without items at all are refused as a whole.
  EXPECT_EQ(FGroup->AddItems(0, Defs.data(), &Results, &Errors), E_INVALIDARG);
  EXPECT_EQ(Results, nullptr);
  EXPECT_EQ(FGroup->AddItems(1, Defs.data(), nullptr, &Errors), E_POINTER);
}

TEST_F(SimGroups, ItemCallsCheckEveryHandle) {
  ASSERT_EQ(AddGroup(FGroup), S_OK);
  std::vector<OPCHANDLE> H = AddItems(FGroup.get(), {L"A.Int", L"A.Text"});
  // The bad handle in the middle checks that each call reports per handle and still handles the
  // entry after it.
  OPCHANDLE Mixed[] = {H[0], 0xDEAD, H[1]};
  HRESULT* Errors = nullptr;
  // Every call here must return S_FALSE with a per-handle Errors array. It compares each entry,
  // then frees and resets the array for the next call.
  auto Expect = [&](HRESULT Hr, std::vector<HRESULT> Per) {
    EXPECT_EQ(Hr, S_FALSE);
    ASSERT_NE(Errors, nullptr);
    for (size_t I = 0; I < Per.size(); ++I) EXPECT_EQ(Errors[I], Per[I]) << I;
    CoTaskMemFree(Errors);
    Errors = nullptr;
  };
  Expect(FGroup->SetActiveState(3, Mixed, FALSE, &Errors), {S_OK, OPC_E_INVALIDHANDLE, S_OK});
  OPCHANDLE Clients[] = {7, 8, 9};
  Expect(FGroup->SetClientHandles(3, Mixed, Clients, &Errors), {S_OK, OPC_E_INVALIDHANDLE, S_OK});
  VARTYPE Types[] = {VT_R8, VT_I4, VT_I4};  // the text "hello" is no number
  // The third entry is refused per handle while the first, VT_R8 for A.Int, is applied.
  Expect(FGroup->SetDatatypes(3, Mixed, Types, &Errors), {S_OK, OPC_E_INVALIDHANDLE, OPC_E_BADTYPE});

  // The enumerator shows the new state: inactive, the new client handles and types.
  TComPtr<IEnumOPCItemAttributes> E;
  ASSERT_EQ(FGroup->CreateEnumerator(IID_IEnumOPCItemAttributes, reinterpret_cast<IUnknown**>(E.put())), S_OK);
  OPCITEMATTRIBUTES* A = nullptr;
  ULONG Fetched = 0;
  // Five are asked for but two remain, so S_FALSE with Fetched 2. Each record owns two strings and
  // a variant, all freed below.
  ASSERT_EQ(E->Next(5, &A, &Fetched), S_FALSE);
  ASSERT_EQ(Fetched, 2u);
  EXPECT_STREQ(A[0].szItemID, L"A.Int");
  EXPECT_FALSE(A[0].bActive);
  EXPECT_EQ(A[0].hClient, 7u);
  EXPECT_EQ(A[0].vtRequestedDataType, VT_R8);
  EXPECT_EQ(A[1].vtRequestedDataType, VT_BSTR);  // unchanged by the refused type
  for (ULONG I = 0; I < Fetched; ++I) {
    CoTaskMemFree(A[I].szItemID);
    CoTaskMemFree(A[I].szAccessPath);
    VariantClear(&A[I].vEUInfo);
  }
  CoTaskMemFree(A);

  Expect(FGroup->RemoveItems(3, Mixed, &Errors), {S_OK, OPC_E_INVALIDHANDLE, S_OK});
  // H[0] went in the previous call, so this single-handle call reports it as invalid with S_FALSE.
  EXPECT_EQ(FGroup->RemoveItems(1, Mixed, &Errors), S_FALSE);  // removed before
  EXPECT_EQ(Errors[0], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(Errors);
  // An empty group enumerates nothing: S_FALSE and no enumerator.
  EXPECT_EQ(FGroup->CreateEnumerator(IID_IEnumOPCItemAttributes, reinterpret_cast<IUnknown**>(E.put())), S_FALSE);
  EXPECT_FALSE(E);
}

TEST_F(SimGroups, EnumeratorCarriesEUInformation) {
  ASSERT_EQ(AddGroup(FGroup), S_OK);
  AddItems(FGroup.get(), {L"A.Analog", L"A.Int"});
  TComPtr<IEnumOPCItemAttributes> E;
  ASSERT_EQ(FGroup->CreateEnumerator(IID_IEnumOPCItemAttributes, reinterpret_cast<IUnknown**>(E.put())), S_OK);
  OPCITEMATTRIBUTES* A = nullptr;
  ULONG Fetched = 0;
  // The first record is A.Analog: OPC_ANALOG, with its range as a SAFEARRAY of two doubles, low 0
  // and high 200.
  ASSERT_EQ(E->Next(1, &A, &Fetched), S_OK);  // one record at a time, as a client may ask
  ASSERT_EQ(Fetched, 1u);
  EXPECT_TRUE(IsTaskMem(A));
  EXPECT_EQ(A[0].dwEUType, OPC_ANALOG);
  ASSERT_EQ(A[0].vEUInfo.vt, VT_ARRAY | VT_R8);
  double* Range = nullptr;
  ASSERT_EQ(SafeArrayAccessData(A[0].vEUInfo.parray, reinterpret_cast<void**>(&Range)), S_OK);
  EXPECT_EQ(Range[0], 0.0);
  EXPECT_EQ(Range[1], 200.0);
  SafeArrayUnaccessData(A[0].vEUInfo.parray);
  CoTaskMemFree(A[0].szItemID);
  CoTaskMemFree(A[0].szAccessPath);
  VariantClear(&A[0].vEUInfo);
  CoTaskMemFree(A);
  // A.Int has no EU information, so vEUInfo is empty and needs no VariantClear.
  ASSERT_EQ(E->Next(1, &A, &Fetched), S_OK);
  EXPECT_EQ(A[0].dwEUType, OPC_NOENUM);
  EXPECT_EQ(A[0].vEUInfo.vt, VT_EMPTY);
  CoTaskMemFree(A[0].szItemID);
  CoTaskMemFree(A[0].szAccessPath);
  CoTaskMemFree(A);
  // Past the end, Next gives S_FALSE with nothing fetched. CoTaskMemFree accepts a null pointer,
  // so A is freed either way.
  EXPECT_EQ(E->Next(1, &A, &Fetched), S_FALSE);
  EXPECT_EQ(Fetched, 0u);
  CoTaskMemFree(A);
}

TEST_F(SimGroups, SyncReadFromCacheAndDevice) {
  ASSERT_EQ(AddGroup(FGroup), S_OK);
  std::vector<OPCHANDLE> H = AddItems(FGroup.get(), {L"A.Int", L"A.WriteOnly", L"A.Text"});
  VARTYPE AsText[] = {VT_BSTR};
  HRESULT* Errors = nullptr;
  // Only H[0], A.Int, is switched to VT_BSTR, which is why its value reads as the text "1".
  ASSERT_EQ(FGroup->SetDatatypes(1, H.data(), AsText, &Errors), S_OK);
  CoTaskMemFree(Errors);
  TComPtr<IOPCSyncIO> Sync;
  ASSERT_EQ(FGroup.As(Sync), S_OK);

  // Reads the three items plus an unknown handle and returns each slot's quality and error. It
  // checks the text value of A.Int and the empty value of A.WriteOnly, then frees everything.
  auto Read = [&](OPCDATASOURCE Source, HRESULT ExpectedHr) {
    std::vector<OPCHANDLE> Handles{H[0], H[1], H[2], 0xDEAD};
    OPCITEMSTATE* States = nullptr;
    EXPECT_EQ(Sync->Read(Source, 4, Handles.data(), &States, &Errors), ExpectedHr);
    std::vector<std::pair<WORD, HRESULT>> R;
    for (int I = 0; I < 4; ++I) R.emplace_back(States[I].wQuality, Errors[I]);
    EXPECT_EQ(States[0].vDataValue.vt, VT_BSTR);  // in the requested type
    EXPECT_STREQ(States[0].vDataValue.bstrVal, L"1");
    EXPECT_EQ(States[0].hClient, 1u);
    EXPECT_EQ(States[1].vDataValue.vt, VT_EMPTY);
    for (int I = 0; I < 4; ++I) VariantClear(&States[I].vDataValue);
    CoTaskMemFree(States);
    CoTaskMemFree(Errors);
    return R;
  };
  auto Device = Read(OPC_DS_DEVICE, S_FALSE);
  EXPECT_EQ(Device[0], std::make_pair(WORD(OPC_QUALITY_GOOD), S_OK));
  // The write-only item cannot be read, so its slot fails while the others succeed, hence S_FALSE.
  EXPECT_EQ(Device[1].second, OPC_E_BADRIGHTS);
  EXPECT_EQ(Device[3].second, OPC_E_INVALIDHANDLE);
  EXPECT_EQ(Read(OPC_DS_CACHE, S_FALSE)[0].first, OPC_QUALITY_GOOD);

  // The cache of an inactive item is out of service; the device is not.
  ASSERT_EQ(FGroup->SetActiveState(1, H.data(), FALSE, &Errors), S_OK);
  CoTaskMemFree(Errors);
  EXPECT_EQ(Read(OPC_DS_CACHE, S_FALSE)[0].first, OPC_QUALITY_BAD | OPC_QUALITY_OUT_OF_SERVICE);
  EXPECT_EQ(Read(OPC_DS_DEVICE, S_FALSE)[0].first, OPC_QUALITY_GOOD);

  OPCITEMSTATE* States = nullptr;
  // A data source outside the enumeration is invalid. A count of zero is invalid too and leaves
  // States null.
  EXPECT_EQ(Sync->Read(static_cast<OPCDATASOURCE>(7), 1, H.data(), &States, &Errors), E_INVALIDARG);
  EXPECT_EQ(Sync->Read(OPC_DS_CACHE, 0, H.data(), &States, &Errors), E_INVALIDARG);
  EXPECT_EQ(States, nullptr);
}

TEST_F(SimGroups, SyncWritesCheckRightsAndTypes) {
  ASSERT_EQ(AddGroup(FGroup), S_OK);
  // A.Int is added twice, giving two handles for one item.
  std::vector<OPCHANDLE> H = AddItems(FGroup.get(), {L"A.Int", L"A.ReadOnly", L"A.Int", L"A.WriteOnly"});
  TComPtr<IOPCSyncIO2> Sync;
  ASSERT_EQ(FGroup.As(Sync), S_OK);
  // "123" converts to A.Int's VT_I4. The rights check refuses 5 for the read-only item. "abc" is
  // not a number, so it fails as a bad type and does not overwrite the earlier 123. 9 goes to the
  // write-only item.
  TVariant Values[] = {TVariant(L"123"), TVariant(int32_t(5)), TVariant(L"abc"), TVariant(int32_t(9))};
  VARIANT Raw[4];
  for (int I = 0; I < 4; ++I) Raw[I] = *Values[I].get();  // shallow: Values keeps them
  HRESULT* Errors = nullptr;
  ASSERT_EQ(Sync->Write(4, H.data(), Raw, &Errors), S_FALSE);
  EXPECT_EQ(Errors[0], S_OK);
  EXPECT_EQ(Errors[1], OPC_E_BADRIGHTS);
  EXPECT_EQ(Errors[2], OPC_E_BADTYPE);
  EXPECT_EQ(Errors[3], S_OK);
  CoTaskMemFree(Errors);
  // The item's value is read straight from the address space, bypassing the group, to show the
  // converted write landed there.
  TSimValue V = FConfig->Space->Read(*FConfig->Space->FindItem(L"A.Int"));
  EXPECT_EQ(V.Value.vt(), VT_I4);
  EXPECT_EQ(V.Value.get()->lVal, 123);

  // WriteVQT: quality and time stamp where the item takes them, OPC_E_NOTSUPPORTED where not.
  std::vector<OPCHANDLE> Q = AddItems(FGroup.get(), {L"A.Int", L"A.NoVQT", L"A.NoVQT"});
  OPCITEMVQT Vqt[3] = {};
  for (auto& X : Vqt) {
    X.vDataValue.vt = VT_I4;
    X.vDataValue.lVal = 77;
  }
  FILETIME When = {0x12345678, 0x01D00000};
  Vqt[0].bQualitySpecified = TRUE;
  Vqt[0].wQuality = OPC_QUALITY_LOCAL_OVERRIDE;
  Vqt[0].bTimeStampSpecified = TRUE;
  Vqt[0].ftTimeStamp = When;
  Vqt[1].bQualitySpecified = TRUE;
  Vqt[1].wQuality = OPC_QUALITY_GOOD;
  // Vqt[2]: value only, which every writable item takes.
  ASSERT_EQ(Sync->WriteVQT(3, Q.data(), Vqt, &Errors), S_FALSE);
  EXPECT_EQ(Errors[0], S_OK);
  EXPECT_EQ(Errors[1], OPC_E_NOTSUPPORTED);
  EXPECT_EQ(Errors[2], S_OK);
  CoTaskMemFree(Errors);

  VARIANT* Vals = nullptr;
  WORD* Quals = nullptr;
  FILETIME* Times = nullptr;
  DWORD Ages[] = {0, 0};
  // Reading the first two handles of Q with a max age of 0. A.Int shows the written quality and
  // time stamp. A.NoVQT holds 77 from entry 2, since entry 1 was refused.
  ASSERT_EQ(Sync->ReadMaxAge(2, Q.data(), Ages, &Vals, &Quals, &Times, &Errors), S_OK);
  EXPECT_EQ(Vals[0].lVal, 77);
  EXPECT_EQ(Quals[0], OPC_QUALITY_LOCAL_OVERRIDE);
  EXPECT_EQ(Times[0].dwLowDateTime, When.dwLowDateTime);
  EXPECT_EQ(Times[0].dwHighDateTime, When.dwHighDateTime);
  EXPECT_EQ(Vals[1].lVal, 77);
  for (int I = 0; I < 2; ++I) VariantClear(&Vals[I]);
  CoTaskMemFree(Vals);
  CoTaskMemFree(Quals);
  CoTaskMemFree(Times);
  CoTaskMemFree(Errors);
}

TEST_F(SimGroups, ItemIOOnTheServerObject) {
  TComPtr<IOPCItemIO> Io;
  ASSERT_EQ(FServer.As(Io), S_OK);
  // A.Nothing does not exist, and A.NoVQT gets a time stamp below that it refuses.
  LPCWSTR Ids[] = {L"A.Int", L"A.WriteOnly", L"A.Nothing", L"A.NoVQT"};
  OPCITEMVQT Vqt[4] = {};
  for (auto& X : Vqt) {
    X.vDataValue.vt = VT_I4;
    X.vDataValue.lVal = 5;
  }
  Vqt[3].bTimeStampSpecified = TRUE;
  HRESULT* Errors = nullptr;
  // The first two entries carry values only and succeed, including the write-only item. The third
  // is unknown and the fourth is refused for its time stamp.
  ASSERT_EQ(Io->WriteVQT(4, Ids, Vqt, &Errors), S_FALSE);
  EXPECT_EQ(Errors[0], S_OK);
  EXPECT_EQ(Errors[1], S_OK);
  EXPECT_EQ(Errors[2], OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(Errors[3], OPC_E_NOTSUPPORTED);
  CoTaskMemFree(Errors);

  DWORD Ages[4] = {};
  VARIANT* Vals = nullptr;
  WORD* Quals = nullptr;
  FILETIME* Times = nullptr;
  // A.Int reads back the 5 just written. The write-only item accepted the write but refuses the
  // read with OPC_E_BADRIGHTS.
  ASSERT_EQ(Io->Read(4, Ids, Ages, &Vals, &Quals, &Times, &Errors), S_FALSE);
  EXPECT_EQ(Errors[0], S_OK);
  EXPECT_EQ(Vals[0].lVal, 5);
  EXPECT_EQ(Errors[1], OPC_E_BADRIGHTS);
  EXPECT_EQ(Errors[2], OPC_E_UNKNOWNITEMID);
  for (int I = 0; I < 4; ++I) VariantClear(&Vals[I]);
  CoTaskMemFree(Vals);
  CoTaskMemFree(Quals);
  CoTaskMemFree(Times);
  CoTaskMemFree(Errors);
}

}  // namespace

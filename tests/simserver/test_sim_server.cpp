// The server object over raw COM: interfaces per profile, status, error texts,
// locale and client name, the shutdown connection point, faults and resource
// accounting.
#include <olectl.h>

#include "SimTestSupport.h"

using namespace simtest;

namespace {

// One parameterised case: a profile, two switches applied to its configuration, and the expected
// QueryInterface answer for each optional interface. The names in the test output come from Name.
struct TProfileCase {
  const char* Name;
  TSimProfile Profile;
  int CommonSwitch;  // -1 default, 0 off, 1 on
  bool BrowseAS;
  // expected: IOPCCommon, IConnectionPointContainer, IOPCItemProperties, IOPCBrowse, IOPCBrowseServerAddressSpace
  bool Common, Cpc, ItemProps, Browse3, Browse2;
};

// DA1 with its defaults answers only the DA2-style address space browser, and the override adds
// IOPCCommon. PureDA3 turns HasBrowseAddressSpace off, so IOPCBrowse is its only browse interface.
const TProfileCase ProfileCases[] = {
    {"DA1", TSimProfile::DA1, -1, true, false, false, false, false, true},
    {"DA1WithCommon", TSimProfile::DA1, 1, true, true, false, false, false, true},
    {"DA2", TSimProfile::DA2, -1, true, true, true, true, false, true},
    {"DA2WithoutBrowse", TSimProfile::DA2, -1, false, true, true, true, false, false},
    {"DA3", TSimProfile::DA3, -1, true, true, true, true, true, true},
    {"PureDA3", TSimProfile::DA3, -1, false, true, true, true, true, false},
};

class SimProfiles : public TSimFixture, public ::testing::WithParamInterface<TProfileCase> {};

TEST_P(SimProfiles, AnswersTheInterfacesOfItsProfile) {
  const TProfileCase& C = GetParam();
  auto Config = TSimServerConfig::Create(C.Profile);
  // The HasCommon override applies only for 0 or 1, so -1 keeps the value that Create chose for
  // the profile.
  if (C.CommonSwitch >= 0) Config->HasCommon = C.CommonSwitch == 1;
  Config->HasBrowseAddressSpace = C.BrowseAS;
  TComPtr<IUnknown> Server = Config->CreateServer();

  // IOPCServer is expected for every profile. Public groups and IDataObject are expected on no
  // profile's server object.
  const struct {
    const IID* Iid;
    bool Expected;
    const char* Name;
  } Checks[] = {
      {&IID_IOPCServer, true, "IOPCServer"},
      {&IID_IOPCCommon, C.Common, "IOPCCommon"},
      {&IID_IConnectionPointContainer, C.Cpc, "IConnectionPointContainer"},
      {&IID_IOPCItemProperties, C.ItemProps, "IOPCItemProperties"},
      {&IID_IOPCBrowse, C.Browse3, "IOPCBrowse"},
      {&IID_IOPCBrowseServerAddressSpace, C.Browse2, "IOPCBrowseServerAddressSpace"},
      {&IID_IOPCServerPublicGroups, false, "IOPCServerPublicGroups"},
      {&IID_IDataObject, false, "IDataObject"},
  };
  // Each check covers both the HRESULT and the out pointer, which must stay null on E_NOINTERFACE.
  for (auto& K : Checks) {
    TComPtr<IUnknown> I;
    HRESULT Hr = Server->QueryInterface(*K.Iid, I.put_void());
    EXPECT_EQ(Hr, K.Expected ? S_OK : E_NOINTERFACE) << K.Name;
    EXPECT_EQ(I.get() != nullptr, K.Expected) << K.Name;
    if (I) {
      // COM identity: every interface leads back to the same IUnknown.
      TComPtr<IUnknown> Back;
      // This is an ASSERT because Back is dereferenced on the next line.
      ASSERT_EQ(I->QueryInterface(IID_IUnknown, Back.put_void()), S_OK);
      EXPECT_EQ(Back.get(), Server.get()) << K.Name;
    }
  }

  // GetStatus reports the profile's version and the configured status.
  TComPtr<IOPCServer> Opc = Query<IOPCServer>(Server);
  OPCSERVERSTATUS* S = nullptr;
  ASSERT_EQ(Opc->GetStatus(&S), S_OK);
  EXPECT_TRUE(IsTaskMem(S));
  EXPECT_TRUE(IsTaskMem(S->szVendorInfo));
  // The expectation relies on each TSimProfile value casting to the major version that GetStatus
  // reports.
  EXPECT_EQ(S->wMajorVersion, static_cast<WORD>(C.Profile));
  EXPECT_EQ(S->dwServerState, OPC_STATUS_RUNNING);
  EXPECT_EQ(S->dwGroupCount, 0u);
  EXPECT_STREQ(S->szVendorInfo, Config->Status.VendorInfo.c_str());
  // The two FILETIME halves are joined into one 64-bit count so the times compare as numbers: the
  // high word is shifted up 32 bits and the low word is ORed in.
  const ULONGLONG Start = (ULONGLONG(S->ftStartTime.dwHighDateTime) << 32) | S->ftStartTime.dwLowDateTime;
  const ULONGLONG Now = (ULONGLONG(S->ftCurrentTime.dwHighDateTime) << 32) | S->ftCurrentTime.dwLowDateTime;
  EXPECT_GT(Start, 0u);
  EXPECT_GE(Now, Start);
  // The vendor string is reached through S, so it is freed before S itself. Both are task memory
  // that the caller owns.
  CoTaskMemFree(S->szVendorInfo);
  CoTaskMemFree(S);
}

INSTANTIATE_TEST_SUITE_P(, SimProfiles, ::testing::ValuesIn(ProfileCases),
                         [](const auto& I) { return std::string(I.param.Name); });

class SimServer : public TSimFixture {
protected:
  // Each test starts from a fresh DA3 configuration; the tests change its fields before calling
  // CreateServer so the new server picks them up.
  std::shared_ptr<TSimServerConfig> FConfig = TSimServerConfig::Create(TSimProfile::DA3);
};

TEST_F(SimServer, StatusFollowsTheConfiguration) {
  FConfig->Status.State = OPC_STATUS_SUSPENDED;
  FConfig->Status.MajorVersion = 3;
  FConfig->Status.MinorVersion = 0;
  FConfig->Status.BuildNumber = 1234;
  // ZeroStartTime should give an all-zero ftStartTime, which the check below tests by ORing both
  // halves.
  FConfig->Status.ZeroStartTime = true;
  FConfig->Status.VendorInfo = L"";
  TComPtr<IOPCServer> Opc = Query<IOPCServer>(FConfig->CreateServer());
  OPCSERVERSTATUS* S = nullptr;
  ASSERT_EQ(Opc->GetStatus(&S), S_OK);
  EXPECT_EQ(S->dwServerState, OPC_STATUS_SUSPENDED);
  EXPECT_EQ(S->wBuildNumber, 1234);
  EXPECT_EQ(S->ftStartTime.dwLowDateTime | S->ftStartTime.dwHighDateTime, 0u);
  ASSERT_NE(S->szVendorInfo, nullptr);  // an empty text is still a string
  EXPECT_STREQ(S->szVendorInfo, L"");
  CoTaskMemFree(S->szVendorInfo);
  CoTaskMemFree(S);
  // A null output pointer is refused rather than written through.
  EXPECT_EQ(Opc->GetStatus(nullptr), E_POINTER);
}

TEST_F(SimServer, ErrorStringsForItsOwnCodesOnly) {
  TComPtr<IUnknown> Server = FConfig->CreateServer();
  TComPtr<IOPCServer> Opc = Query<IOPCServer>(Server);
  TComPtr<IOPCCommon> Common = Query<IOPCCommon>(Server);
  // Only the OPC codes are expected to have texts. A generic failure, an unlisted failure code and
  // S_OK must all fail.
  const struct {
    HRESULT Code;
    bool Known;
  } Cases[] = {
      {OPC_E_UNKNOWNITEMID, true}, {OPC_E_INVALIDITEMID, true},   {OPC_E_INVALID_PID, true},
      {OPC_E_INVALIDFILTER, true}, {OPC_E_INVALIDCONTINUATIONPOINT, true}, {OPC_E_BADRIGHTS, true},
      {OPC_S_UNSUPPORTEDRATE, true}, {E_FAIL, false},               {static_cast<HRESULT>(0xC0049999), false},
      {S_OK, false},
  };
  for (auto& C : Cases) {
    // Both outputs start as the non-null sentinel 1, so the test can see the server write null on
    // failure. CoTaskMemFree below then frees either a real string or null.
    LPWSTR A = reinterpret_cast<LPWSTR>(1), B = reinterpret_cast<LPWSTR>(1);
    const HRESULT HrA = Opc->GetErrorString(C.Code, LOCALE_SYSTEM_DEFAULT, &A);
    const HRESULT HrB = Common->GetErrorString(C.Code, &B);
    if (C.Known) {
      EXPECT_EQ(HrA, S_OK) << std::hex << C.Code;
      EXPECT_EQ(HrB, S_OK) << std::hex << C.Code;
      EXPECT_TRUE(IsTaskMem(A));
      // More than five characters, so a text is present and not an empty or stub string.
      EXPECT_GT(wcslen(A), 5u);
      // IOPCServer with LOCALE_SYSTEM_DEFAULT and IOPCCommon with the current locale must give the
      // same text.
      EXPECT_STREQ(A, B);
    } else {
      EXPECT_TRUE(FAILED(HrA)) << std::hex << C.Code;
      EXPECT_TRUE(FAILED(HrB)) << std::hex << C.Code;
      EXPECT_EQ(A, nullptr);
      EXPECT_EQ(B, nullptr);
    }
    CoTaskMemFree(A);
    CoTaskMemFree(B);
  }
  LPWSTR S = nullptr;
  // Even a known code is refused when the locale is not in the offered list, and the output is
  // left null.
  EXPECT_EQ(Opc->GetErrorString(OPC_E_UNKNOWNITEMID, 0x0411 /* not offered */, &S), E_INVALIDARG);
  EXPECT_EQ(S, nullptr);
  EXPECT_EQ(Opc->GetErrorString(OPC_E_UNKNOWNITEMID, 0, nullptr), E_POINTER);
}

TEST_F(SimServer, LocaleAndClientName) {
  TComPtr<IOPCCommon> Common = Query<IOPCCommon>(FConfig->CreateServer());
  DWORD Count = 0;
  LCID* Ids = nullptr;
  ASSERT_EQ(Common->QueryAvailableLocaleIDs(&Count, &Ids), S_OK);
  ASSERT_EQ(Count, FConfig->Locales.size());
  EXPECT_TRUE(IsTaskMem(Ids));
  // Every offered locale must be accepted by SetLocaleID and then read back unchanged by
  // GetLocaleID.
  for (DWORD I = 0; I < Count; ++I) {
    EXPECT_EQ(Common->SetLocaleID(Ids[I]), S_OK);
    LCID Got = 0;
    EXPECT_EQ(Common->GetLocaleID(&Got), S_OK);
    EXPECT_EQ(Got, Ids[I]);
  }
  // A locale the server does not offer is refused and changes nothing.
  EXPECT_EQ(Common->SetLocaleID(0x0411), E_INVALIDARG);
  LCID Got = 0;
  EXPECT_EQ(Common->GetLocaleID(&Got), S_OK);
  // After the loop, the current locale is the last one set, Ids[Count - 1], so the refused call
  // must not have moved it.
  EXPECT_EQ(Got, Ids[Count - 1]);
  // Ids is freed only after its last use on the line above.
  CoTaskMemFree(Ids);
  EXPECT_EQ(Common->GetLocaleID(nullptr), E_POINTER);
  EXPECT_EQ(Common->QueryAvailableLocaleIDs(nullptr, &Ids), E_POINTER);

  EXPECT_EQ(Common->SetClientName(L"Unit test client"), S_OK);
  EXPECT_EQ(FConfig->ClientName(), L"Unit test client");
  // A null name is refused, and the name set earlier stays in place.
  EXPECT_EQ(Common->SetClientName(nullptr), E_INVALIDARG);
  EXPECT_EQ(FConfig->ClientName(), L"Unit test client");
}

TEST_F(SimServer, FailedGroupCallsNullTheirOutputs) {
  TComPtr<IOPCServer> Opc = Query<IOPCServer>(FConfig->CreateServer());
  // H and Rate start at 77, so the failing AddGroup can be seen zeroing them.
  OPCHANDLE H = 77;
  DWORD Rate = 77;
  TComPtr<IUnknown> First;
  ASSERT_EQ(Opc->AddGroup(L"G", TRUE, 1000, 1, nullptr, nullptr, 0, &H, &Rate, IID_IOPCItemMgt, First.put()), S_OK);
  IUnknown* Group = reinterpret_cast<IUnknown*>(1);
  // A second group named "G" must fail with OPC_E_DUPLICATENAME and zero all three outputs,
  // including the group pointer preset to 1.
  EXPECT_EQ(Opc->AddGroup(L"G", TRUE, 1000, 1, nullptr, nullptr, 0, &H, &Rate, IID_IOPCItemMgt, &Group),
            OPC_E_DUPLICATENAME);
  EXPECT_EQ(H, 0u);
  EXPECT_EQ(Rate, 0u);
  EXPECT_EQ(Group, nullptr);
  Group = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(Opc->GetGroupByName(L"none", IID_IUnknown, &Group), E_INVALIDARG);
  EXPECT_EQ(Group, nullptr);
  // A null group output is refused before any group is created.
  EXPECT_EQ(Opc->AddGroup(L"H", TRUE, 1000, 1, nullptr, nullptr, 0, &H, &Rate, IID_IOPCItemMgt, nullptr), E_POINTER);
  // 12345 was never handed out as a server group handle.
  EXPECT_EQ(Opc->RemoveGroup(12345, FALSE), E_INVALIDARG);
}

TEST_F(SimServer, ShutdownConnectionPoint) {
  TComPtr<IUnknown> Server = FConfig->CreateServer();
  TComPtr<IConnectionPointContainer> Cpc = Query<IConnectionPointContainer>(Server);
  TComPtr<IConnectionPoint> Point;
  // The server's container offers only the shutdown point. Data callbacks connect at the groups.
  EXPECT_EQ(Cpc->FindConnectionPoint(IID_IOPCDataCallback, Point.put()), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(Point.get(), nullptr);
  EXPECT_EQ(Cpc->FindConnectionPoint(IID_IOPCShutdown, nullptr), E_POINTER);
  ASSERT_EQ(Cpc->FindConnectionPoint(IID_IOPCShutdown, Point.put()), S_OK);

  IID Iid = {};
  EXPECT_EQ(Point->GetConnectionInterface(&Iid), S_OK);
  EXPECT_TRUE(IsEqualIID(Iid, IID_IOPCShutdown));
  TComPtr<IConnectionPointContainer> Back;
  EXPECT_EQ(Point->GetConnectionPointContainer(Back.put()), S_OK);
  // The point leads back to the same container pointer it was found through.
  EXPECT_EQ(Back.get(), Cpc.get());

  // The enumerator offers the same point.
  TComPtr<IEnumConnectionPoints> Enum;
  ASSERT_EQ(Cpc->EnumConnectionPoints(Enum.put()), S_OK);
  IConnectionPoint* Listed[2] = {};
  ULONG Fetched = 0;
  // Two are asked for while only one point exists, so Next answers S_FALSE with Fetched 1.
  EXPECT_EQ(Enum->Next(2, Listed, &Fetched), S_FALSE);
  ASSERT_EQ(Fetched, 1u);
  EXPECT_EQ(Listed[0], Point.get());
  // Next hands out a referenced pointer, so the test releases it itself.
  Listed[0]->Release();

  // An object that is no IOPCShutdown cannot connect.
  TComPtr<IUnknown> NotASink = FConfig->CreateServer();
  DWORD Cookie = 99;
  // A second server object does not implement IOPCShutdown. Advise refuses it and zeroes the
  // cookie preset to 99.
  EXPECT_EQ(Point->Advise(NotASink.get(), &Cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(Cookie, 0u);
  EXPECT_EQ(Point->Advise(nullptr, &Cookie), E_POINTER);

  TShutdownSink Sink1, Sink2;
  DWORD Cookie1 = 0, Cookie2 = 0;
  ASSERT_EQ(Point->Advise(&Sink1, &Cookie1), S_OK);
  ASSERT_EQ(Point->Advise(&Sink2, &Cookie2), S_OK);
  EXPECT_NE(Cookie1, Cookie2);
  EXPECT_EQ(FConfig->ShutdownSinks(), 2u);
  // The process-wide accounting counts attached shutdown sinks too.
  EXPECT_EQ(SimResourceCounts().Sinks, 2);

  // SendShutdown returns how many sinks it reached.
  EXPECT_EQ(FConfig->SendShutdown(L"Maintenance"), 2u);
  EXPECT_EQ(Sink1.Reasons, std::vector<std::wstring>{L"Maintenance"});
  EXPECT_EQ(Sink2.Reasons, std::vector<std::wstring>{L"Maintenance"});

  EXPECT_EQ(Point->Unadvise(Cookie1), S_OK);
  // A cookie ends its connection only once.
  EXPECT_EQ(Point->Unadvise(Cookie1), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(Sink1.Refs(), 1u);  // the server let go of it
  EXPECT_EQ(FConfig->SendShutdown(L"Again"), 1u);
  EXPECT_EQ(Sink1.Reasons.size(), 1u);
  EXPECT_EQ(Sink2.Reasons.size(), 2u);

  // A server released with a sink still attached lets go of it too.
  Point.reset();
  Cpc.reset();
  Back.reset();
  Enum.reset();
  Server.reset();
  EXPECT_EQ(Sink2.Refs(), 1u);
}

TEST_F(SimServer, FaultsAnswerTheChosenResult) {
  TComPtr<IUnknown> Server = FConfig->CreateServer();
  TComPtr<IOPCServer> Opc = Query<IOPCServer>(Server);
  TComPtr<IOPCBrowse> Browse = Query<IOPCBrowse>(Server);
  TComPtr<IOPCCommon> Common = Query<IOPCCommon>(Server);

  // Faults are keyed by "Interface::Method". Only that method fails, and its output is nulled even
  // though it was preset to 1.
  FConfig->Faults.FailCall(L"IOPCServer::GetStatus", RPC_E_DISCONNECTED);
  OPCSERVERSTATUS* S = reinterpret_cast<OPCSERVERSTATUS*>(1);
  EXPECT_EQ(Opc->GetStatus(&S), RPC_E_DISCONNECTED);
  EXPECT_EQ(S, nullptr);
  EXPECT_EQ(Common->SetClientName(L"still served"), S_OK);  // other calls are not affected

  // ClearCall restores the normal result of that one method.
  FConfig->Faults.ClearCall(L"IOPCServer::GetStatus");
  ASSERT_EQ(Opc->GetStatus(&S), S_OK);
  CoTaskMemFree(S->szVendorInfo);
  CoTaskMemFree(S);

  // A dead server: every call fails.
  FConfig->Faults.FailAllCalls(RPC_E_SERVERFAULT);
  EXPECT_EQ(Opc->GetStatus(&S), RPC_E_SERVERFAULT);
  EXPECT_EQ(Common->SetClientName(L"x"), RPC_E_SERVERFAULT);
  LPWSTR Names[] = {const_cast<LPWSTR>(L"Status")};
  OPCITEMPROPERTIES* Props = nullptr;
  EXPECT_EQ(Browse->GetProperties(1, Names, FALSE, 0, nullptr, &Props), RPC_E_SERVERFAULT);
  EXPECT_EQ(Props, nullptr);
  // Clear removes every fault, including the fail-all result.
  FConfig->Faults.Clear();
  EXPECT_EQ(Common->SetClientName(L"x"), S_OK);

  // A delay changes nothing but the time a call takes.
  FConfig->Faults.CallDelayMs = 1;
  EXPECT_EQ(Common->SetClientName(L"slow"), S_OK);
}

TEST_F(SimServer, AccountingSeesWhatAClientKeeps) {
  // The test takes a snapshot and compares only the differences, so objects alive elsewhere in the
  // process do not matter.
  const TSimResourceCounts Before = SimResourceCounts();
  TComPtr<IUnknown> Server = FConfig->CreateServer();
  TComPtr<IOPCBrowseServerAddressSpace> Browse = Query<IOPCBrowseServerAddressSpace>(Server);
  TComPtr<IEnumString> Enum;
  // Browsing the branches at the root with an empty filter creates exactly one string enumerator.
  ASSERT_EQ(Browse->BrowseOPCItemIDs(OPC_BRANCH, L"", VT_EMPTY, 0, Enum.put()), S_OK);
  TSimResourceCounts During = SimResourceCounts();
  EXPECT_EQ(During.Of(TSimObjectKind::Server), Before.Of(TSimObjectKind::Server) + 1);
  EXPECT_EQ(During.Of(TSimObjectKind::StringEnumerator), Before.Of(TSimObjectKind::StringEnumerator) + 1);
  EXPECT_EQ(During.References, Before.References + 3);  // Server, Browse, Enum

  // The enumerator alone keeps nothing of the server alive once it is released.
  Server.reset();
  Browse.reset();
  During = SimResourceCounts();
  EXPECT_EQ(During.Of(TSimObjectKind::Server), Before.Of(TSimObjectKind::Server));
  // One more live object than before: the enumerator.
  EXPECT_EQ(During.LiveObjects(), Before.LiveObjects() + 1);
  Enum.reset();
  // LiveServers counts the servers of this configuration, which are none once the enumerator is
  // gone.
  EXPECT_EQ(FConfig->LiveServers(), 0u);
}

}  // namespace

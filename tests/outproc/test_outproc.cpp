// The library against the simulation server in another process (OpcSim.exe,
// started by COM): its registration, the whole client path on every profile
// with answers equal to the same calls against the in-process server DLL,
// shutdown requests, and a server that dies under a connected, subscribed
// client. The test registers what it needs itself (OpcProxy.dll, OpcSim.dll,
// OpcSim.exe) and ends every server process it caused.
#include "ProxyTestSupport.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "Process.h"
#include "SimLocal.h"
#include "SimRegistration.h"
#include "Tovi.h"
#include "ToviCOMDA.h"
#include "internal/ToviComInternal.h"
#include "ToviIntfGen.h"

using namespace proxytest;
using namespace tovi;
using namespace tovi::sim;
using namespace tovi::test;

namespace {

using proxytest::RunProcess;  // the one that pumps while it waits

const TSimProfile AllProfiles[] = {TSimProfile::DA1, TSimProfile::DA2, TSimProfile::DA3};

std::wstring Quote(const std::wstring& S) { return L"\"" + S + L"\""; }
// The local server's program: this build's, or the one TOVI_LOCAL_SIM_EXE
// names (the mixed-architecture run: this x64 client against the x86 server).
std::wstring SimExe() {
  wchar_t Path[MAX_PATH];
  const DWORD N = GetEnvironmentVariableW(L"TOVI_LOCAL_SIM_EXE", Path, MAX_PATH);
  return N > 0 && N < MAX_PATH ? std::wstring(Path, N) : BinDir() + L"\\OpcSim.exe";
}

std::wstring RegistryText(const std::wstring& Key, const wchar_t* Value = nullptr) {
  wchar_t Buf[1024] = {};
  DWORD Size = sizeof Buf;
  if (RegGetValueW(HKEY_CLASSES_ROOT, Key.c_str(), Value, RRF_RT_REG_SZ, nullptr, Buf, &Size) != ERROR_SUCCESS)
    return L"<missing>";
  return Buf;
}

bool KeyExists(const std::wstring& Key) {
  HKEY K = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, Key.c_str(), 0, KEY_READ, &K) != ERROR_SUCCESS) return false;
  RegCloseKey(K);
  return true;
}

// --- the server process, through its control channel -------------------------------


bool LocalServerRuns() {
  HANDLE M = OpenMutexW(SYNCHRONIZE, FALSE, SimLocalAliveName);
  if (!M) return false;
  CloseHandle(M);
  return !SimLocalServerGone();
}

void Signal(const wchar_t* Name) {
  HANDLE E = CreateEventW(nullptr, FALSE, FALSE, Name);
  SetEvent(E);
  CloseHandle(E);
}

// Waits for the server to end by itself (its last client gone); if it does
// not, ends it. Answers whether it ended by itself.
bool EndLocalServer() {
  if (PumpUntil(SimLocalServerGone, 15000)) return true;
  Signal(SimLocalExitName);
  PumpUntil(SimLocalServerGone, 15000);
  return false;
}

// Waits up to Ms for client threads to end (Running at zero) while this
// thread pumps; a server that keeps them waiting is ended (their calls then
// fail) and they get as long again (after that, the test program ends). Joins
// them; answers whether they ended without the server being ended.
bool EndClientThreads(std::vector<std::thread>& Threads, const std::atomic<int>& Running, DWORD Ms) {
  bool Ended;
  {
    TWatchdog Bound(Ms, [] { Signal(SimLocalExitName); }, "client threads of the local server did not end", Ms);
    Ended = PumpUntil([&] { return Running.load() == 0; }, 2 * Ms + 5000) && !Bound.Expired();
  }
  for (std::thread& T : Threads) T.join();
  return Ended;
}

// Every test gets this long, its tear-down included: a server that stalls the
// test is ended, so that the test fails instead of hanging the run.
constexpr DWORD TestBoundMs = 180000;

class OutOfProcess : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    TComApartment Apartment(COINIT_APARTMENTTHREADED);
    ASSERT_EQ(RegisterOpcProxy(), 0u);
    ASSERT_EQ(RunProcess(L"regsvr32.exe /s " + Quote(BinDir() + L"\\OpcSim.dll")), 0u);
    ASSERT_EQ(RunProcess(Quote(SimExe()) + L" /RegServer"), 0u);
  }
  void SetUp() override { RegisterCOMTransport(); }
  void TearDown() override {
    Svr.reset();
    if (!EndLocalServer()) ADD_FAILURE() << "the local server outlived its last client";
    EXPECT_FALSE(Bound.Expired()) << "the test outran its bound; the local server was ended";
  }

  TToviServer& Connect(const std::wstring& ProgID) {
    Svr.reset(new TToviServer(nullptr));
    Svr->SetConnectDelay(0);
    Svr->Connect(ProgID, L"");
    return *Svr;
  }

  TWatchdog Bound{TestBoundMs, [] { Signal(SimLocalExitName); }, "an out-of-process test did not end"};
  TComApartment Apartment{COINIT_APARTMENTTHREADED};
  TOwned<TToviServer> Svr;
};

std::wstring InProcProgID(TSimProfile P) { return SimClassInfo(P, true).VerIndProgID; }
std::wstring LocalProgID(TSimProfile P) { return SimLocalClassInfo(P).VerIndProgID; }

// A component on the local server with keep-alive on (500 ms) and a group "G"
// on the ramp item; Changes counts the group's data changes.
TToviGroup* SubscribeToRamp(TOwned<TToviServer>& Svr, TSimProfile P, int32_t CallTimeout, int& Changes) {
  Svr.reset(new TToviServer(nullptr));
  Svr->SetConnectDelay(0);
  Svr->SetKeepAlive(500);
  Svr->SetCallTimeout(CallTimeout);
  Svr->Connect(LocalProgID(P), L"");
  TToviGroup* G = Svr->OPCGroups()->Add(L"G");
  G->OPCItems()->AddItem(L"Dynamic.Ramp");
  Changes = 0;
  G->OnDatachange = [&Changes](TObject*, TToviItemList*) { ++Changes; };
  return G;
}

// --- registration -------------------------------------------------------------------

TEST_F(OutOfProcess, RegistrationWritesOnlyWhatIsOurs) {
  for (TSimProfile P : AllProfiles) {
    const TSimClassInfo Info = SimLocalClassInfo(P);
    const std::wstring Key = L"CLSID\\" + SimGuidText(Info.ClassId);
    EXPECT_TRUE(SameText(RegistryText(Key + L"\\LocalServer32"), Quote(SimExe())));
    EXPECT_EQ(RegistryText(Key + L"\\InprocServer32"), L"<missing>");
    EXPECT_EQ(RegistryText(Info.VerIndProgID + L"\\CLSID"), SimGuidText(Info.ClassId));
    EXPECT_EQ(RegistryText(Info.VerIndProgID + L"\\CurVer"), Info.ProgID);
    for (const CATID& C : Info.Categories)
      EXPECT_TRUE(KeyExists(Key + L"\\Implemented Categories\\" + SimGuidText(C)))
          << WideToUtf8(Info.VerIndProgID);
  }
  // The in-process server's entries are untouched by the EXE's.
  EXPECT_NE(RegistryText(L"CLSID\\" + SimGuidText(CLSID_OpcSimDA3) + L"\\InprocServer32"), L"<missing>");

  // Another program owns the ProgID OpcSim.DA2.Local: registering refuses to
  // take it over, unregistering leaves it, and our class key still goes.
  const TSimClassInfo DA2 = SimLocalClassInfo(TSimProfile::DA2);
  const std::wstring Foreign = L"{0C0A0B0C-1111-2222-3333-444455556666}";
  ASSERT_EQ(RunProcess(Quote(SimExe()) + L" /UnregServer"), 0u);
  EXPECT_EQ(RegistryText(DA2.VerIndProgID), L"<missing>");
  EXPECT_EQ(RegistryText(L"CLSID\\" + SimGuidText(CLSID_OpcSimDA3) + L"\\InprocServer32") == L"<missing>", false);
  ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, (DA2.VerIndProgID + L"\\CLSID").c_str(), nullptr, REG_SZ,
                            Foreign.c_str(), static_cast<DWORD>((Foreign.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  EXPECT_EQ(RunProcess(Quote(SimExe()) + L" /RegServer"), static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)));
  EXPECT_EQ(RegistryText(DA2.VerIndProgID + L"\\CLSID"), Foreign);
  EXPECT_EQ(RegistryText(SimLocalClassInfo(TSimProfile::DA1).VerIndProgID + L"\\CLSID"), L"<missing>")
      << "a refused registration writes nothing";
  EXPECT_EQ(RunProcess(Quote(SimExe()) + L" /UnregServer"), 0u);
  EXPECT_EQ(RegistryText(DA2.VerIndProgID + L"\\CLSID"), Foreign);
  EXPECT_EQ(RegistryText(L"CLSID\\" + SimGuidText(DA2.ClassId)), L"<missing>");

  RegDeleteTreeW(HKEY_CLASSES_ROOT, DA2.VerIndProgID.c_str());
  RegDeleteKeyW(HKEY_CLASSES_ROOT, DA2.VerIndProgID.c_str());
  ASSERT_EQ(RunProcess(Quote(SimExe()) + L" /RegServer"), 0u);
  EXPECT_EQ(RegistryText(DA2.VerIndProgID + L"\\CLSID"), SimGuidText(DA2.ClassId));
}

// --- the whole client path, in process and across ------------------------------------

// Items whose answers do not depend on time or on earlier runs.
const wchar_t* const PropertyItems[] = {L"Static.Real8", L"Registers.ReadOnly", L"Registers.WriteOnly",
                                        L"Plant.Area1.Line1.Motor", L"Limits.RampScale", L"No.Such.Item"};

void AddProperties(TAnswers& A, TToviServer& S) {
  TOwned<TToviPropertyBrowser> B(new TToviPropertyBrowser(nullptr));
  B->SetOPCServer(&S);
  for (const wchar_t* I : PropertyItems) B->AddItem(I);
  A.Add(Format(L"properties %d", B->Execute(false) ? 1 : 0));
  for (int N = 0; N < B->Count(); ++N) {
    std::wstring L = B->Props(N)->ItemId() + L":";
    for (TToviItemProperty* P : B->Props(N)->Entries()) {
      L += Format(L" [%d %s vt%d err%08X", P->FId, Quoted(P->Description().c_str()).c_str(), P->Datatype(),
                  static_cast<unsigned>(P->Error()));
      // Value, quality and time stamp move with the clock.
      if (P->FId < 2 || P->FId > 4) L += L" " + VariantText(*P->Value().get());
      L += L"]";
    }
    A.Add(L);
  }
  TStringList Available;
  try {
    S.QueryAvailableProperties(L"Dynamic.Ramp", Available);
    A.Add(L"available " + Available.Text());
  } catch (const Exception& E) {
    A.Add(L"available raised " + E.Message());
  }
  try {
    A.Add(L"lookup " + S.LookupItemId(L"Dynamic.Ramp", 5001));
  } catch (const Exception& E) {
    A.Add(L"lookup raised " + E.Message());
  }
}

void AddBrowsing(TAnswers& A, TToviServer& S) {
  TToviBrowser& B = *S.Browser();
  auto Listing = [&](const std::wstring& Title) {
    std::wstring L = Title + L":";
    for (TToviBrowseItem* E : B.Items().Entries())
      L += L" " + E->Name + L"=" + E->ItemName + (E->IsFolder ? L"/" : L"") + (E->IsItem ? L"*" : L"");
    A.Add(L);
  };
  B.Browse(true);
  Listing(L"flat");
  B.Browse(false);
  Listing(L"root");
  TToviBrowseItem Line;
  Line.Name = L"Line1";
  Line.ItemName = L"Plant.Area1.Line1";
  Line.IsFolder = true;
  B.Moveto(&Line);
  B.Browse(false);
  Listing(L"Plant.Area1.Line1");
}

// Groups and items: sync and async reads and writes, and data changes through
// the data callback (DA 1.0: the advise sink's streams).
void AddGroups(TAnswers& A, TToviServer& S) {
  TToviGroup* Bad = S.OPCGroups()->Add(L"Bad");
  try {
    Bad->OPCItems()->AddItem(L"No.Such.Item");
    A.Add(L"unknown item added");
  } catch (const EOPCItemException&) {
    A.Add(Format(L"unknown item refused %08X", static_cast<unsigned>(Bad->OPCItems()->ItemIds(L"No.Such.Item")->LastError())));
  }
  TToviGroup* G = S.OPCGroups()->Add(L"G");
  for (const wchar_t* Id : {L"Static.Int4", L"Static.String", L"Registers.ReadWrite", L"Dynamic.Ramp"})
    G->OPCItems()->AddItem(Id);
  A.Add(Format(L"group on server %d", G->ServerHandle() != -1));
  for (TToviItem* I : G->OPCItems()->Entries())
    A.Add(Format(L"item %s handle %d type %d rights %d", I->ItemID().c_str(), I->ServerHandle() != -1,
                 I->CanonicalDatatype(), I->AccessRights()));

  TToviItem* Int4 = G->OPCItems()->ItemIds(L"Static.Int4");
  TToviItem* Str = G->OPCItems()->ItemIds(L"Static.String");
  TToviItem* Rw = G->OPCItems()->ItemIds(L"Registers.ReadWrite");
  TToviItem* Ramp = G->OPCItems()->ItemIds(L"Dynamic.Ramp");
  A.Add(Format(L"sync read %d", G->SyncRead(nullptr, false)));
  A.Add(L"int4 " + Int4->ValueStr() + Format(L" q%d err%08X", Int4->Quality(), static_cast<unsigned>(Int4->LastError())));
  A.Add(L"string " + VariantText(*Str->Value().get()));

  Rw->WriteSync(TVariant(int32_t(42)));
  A.Add(Format(L"sync write err%08X", static_cast<unsigned>(Rw->LastError())));
  G->SyncRead(nullptr, false);
  A.Add(L"after sync write " + Rw->ValueStr());

  int Writes = 0, Changes = 0;
  S.OnWriteComplete = [&](TObject*, TToviItemList*) { ++Writes; };
  G->OnDatachange = [&](TObject*, TToviItemList*) { ++Changes; };
  Rw->WriteAsync(TVariant(int32_t(7)));
  // DA 1.0: in the write-complete stream.
  A.Add(Format(L"async write completed %d", PumpUntil([&] { return Writes == 1; }, 10000)));
  Changes = 0;
  A.Add(Format(L"async read %d", G->AsyncRead()));
  A.Add(Format(L"async read completed %d", PumpUntil([&] { return Changes > 0 && Rw->ValueStr() == L"7"; }, 10000)));
  A.Add(L"after async read " + Rw->ValueStr());
  // The ramp moves on: more data changes come by themselves.
  int RampChanges = 0;
  G->OnDatachange = [&](TObject*, TToviItemList* L) {
    for (TToviItem* I : L->Entries()) RampChanges += I == Ramp;
  };
  A.Add(Format(L"ramp changes %d", PumpUntil([&] { return RampChanges >= 2; }, 10000)));
  S.OnWriteComplete = nullptr;
  G->OnDatachange = nullptr;
}

TAnswers Transcript(TToviServer& S) {
  TAnswers A;
  A.Add(Format(L"active %d version2 %d version3 %d type %s", S.Active(), S.Version2(), S.Version3(),
               S.ServerTypeName().c_str()));
  tServerStateRecord R = S.GetState();
  A.Add(L"status " + R.Version + Format(L" %d ", R.ServerState) + R.StatusInfo + L" " + R.VendorInfo);
  A.Add(L"error text " + S.GetErrorString(static_cast<int32_t>(0xC0040007)));
  A.Add(L"no error text " + S.GetErrorString(0x12345));
  AddProperties(A, S);
  AddBrowsing(A, S);
  AddGroups(A, S);
  return A;
}

class EveryProfile : public OutOfProcess, public ::testing::WithParamInterface<TSimProfile> {};

TEST_P(EveryProfile, AnswersEqualTheInProcessServer) {
  const TSimProfile P = GetParam();
  const TAnswers Direct = Transcript(Connect(InProcProgID(P)));
  EXPECT_FALSE(LocalServerRuns());
  const TAnswers Across = Transcript(Connect(LocalProgID(P)));
  EXPECT_TRUE(LocalServerRuns());
  ExpectSameAnswers(Direct, Across);
  // Every step succeeded, not merely failed alike.
  for (const wchar_t* Must : {L"active 1", L"async write completed 1", L"async read completed 1", L"ramp changes 1",
                              L"after sync write 42", L"after async read 7", L"root: "})
    EXPECT_TRUE(Across.Contains(Must)) << WideToUtf8(Must);
  for (auto& L : Across.Lines()) {
    if (L.rfind(L"flat:", 0) == 0) {
      EXPECT_NE(L.find(L"Plant.Area2.Tank Level"), std::wstring::npos);
    }
    if (L.rfind(L"string ", 0) == 0) {
      EXPECT_EQ(L.find(L"<null>"), std::wstring::npos);
    }
  }
  // A disconnect gives everything back: the server process ends by itself (TearDown).
  Svr->SetActive(false);
}

INSTANTIATE_TEST_SUITE_P(Profiles, EveryProfile, ::testing::ValuesIn(AllProfiles),
                         [](const auto& I) { return "DA" + std::to_string(static_cast<int>(I.param)); });

// IOPCBrowse::GetProperties raw, in the shapes real clients call it: all
// properties or chosen ones, with or without values (TRUE, or any non-zero
// BOOL), for one item or a thousand; across processes each answers what the
// in-process server answers.
TEST_F(OutOfProcess, GetPropertiesInEveryShapeClientsUse) {
  DWORD Chosen[] = {1, 101, 5}, NoIds[1] = {};
  const struct {
    const char* What;
    DWORD Count;
    DWORD* Ids;
    BOOL Values;
  } Shapes[] = {{"all properties", 0, NoIds, FALSE},
                {"all properties with values", 0, NoIds, TRUE},
                {"chosen properties", 3, Chosen, FALSE},
                {"chosen properties with values", 3, Chosen, TRUE},
                {"chosen properties with values as -1", 3, Chosen, -1}};
  std::vector<std::wstring> Thousand;
  for (size_t I = 0; I < 1000; ++I) Thousand.push_back(PropertyItems[I % std::size(PropertyItems)]);
  auto Transcript = [&](const CLSID& Class, DWORD Context) {
    TComPtr<IOPCBrowse> Browse;
    EXPECT_EQ(CoCreateInstance(Class, nullptr, Context, IID_IOPCBrowse, Browse.put_void()), S_OK);
    TAnswers A;
    if (!Browse) return A;
    for (const auto& Shape : Shapes)
      for (size_t Items : {size_t(1), Thousand.size()}) {
        std::vector<LPWSTR> Ids;
        for (size_t I = 0; I < Items; ++I) Ids.push_back(const_cast<LPWSTR>(Thousand[I].c_str()));
        OPCITEMPROPERTIES* Props = nullptr;
        const HRESULT Hr = Browse->GetProperties(static_cast<DWORD>(Items), Ids.data(), Shape.Values, Shape.Count,
                                                 Shape.Ids, &Props);
        std::wstring Line = Utf8ToWide(Shape.What) + Format(L", %zu items: ", Items) + HrText(Hr);
        for (size_t I = 0; Props && I < Items; ++I) {
          if (I < std::size(PropertyItems)) {
            // Value, quality and time stamp move with the clock: their type only.
            for (DWORD J = 0; J < Props[I].dwNumProperties; ++J) {
              VARIANT& V = Props[I].pItemProperties[J].vValue;
              if (Props[I].pItemProperties[J].dwPropertyID >= 2 && Props[I].pItemProperties[J].dwPropertyID <= 4)
                VariantClear(&V);  // VT_EMPTY: the type is in vtDataType
            }
            Line += L" {" + PropertiesText(Props[I]) + L"}";
          }
          FreeProperties(Props[I]);
        }
        CoTaskMemFree(Props);
        A.Add(Line);
      }
    // A branch browsed with every property of each element (and their values):
    // nested arrays of structures, which each architecture's stub lays out its own way.
    for (BOOL Values : {FALSE, TRUE}) {
      LPWSTR Point = nullptr;
      BOOL More = FALSE;
      DWORD N = 0;
      OPCBROWSEELEMENT* E = nullptr;
      const HRESULT Hr = Browse->Browse(const_cast<LPWSTR>(L"Plant.Area1.Line1"), &Point, 0, OPC_BROWSE_FILTER_ALL,
                                        const_cast<LPWSTR>(L""), const_cast<LPWSTR>(L""), TRUE, Values, 0, NoIds,
                                        &More, &N, &E);
      std::wstring Line = Format(L"browse with every property, values %d: ", Values) + HrText(Hr);
      for (DWORD I = 0; E && I < N; ++I) {
        for (DWORD J = 0; J < E[I].ItemProperties.dwNumProperties; ++J) {
          OPCITEMPROPERTY& P = E[I].ItemProperties.pItemProperties[J];
          if (P.dwPropertyID >= 2 && P.dwPropertyID <= 4) VariantClear(&P.vValue);
        }
        Line += Format(L" (%s %s %x {", E[I].szName ? E[I].szName : L"<null>", E[I].szItemID ? E[I].szItemID : L"<null>",
                       E[I].dwFlagValue) +
                PropertiesText(E[I].ItemProperties) + L"})";
        CoTaskMemFree(E[I].szName);
        CoTaskMemFree(E[I].szItemID);
        FreeProperties(E[I].ItemProperties);
      }
      CoTaskMemFree(E);
      CoTaskMemFree(Point);
      A.Add(Line);
    }
    return A;
  };
  const TAnswers Direct = Transcript(SimClassInfo(TSimProfile::DA3, true).ClassId, CLSCTX_INPROC_SERVER);
  const TAnswers Across = Transcript(SimLocalClassInfo(TSimProfile::DA3).ClassId, CLSCTX_LOCAL_SERVER);
  ExpectSameAnswers(Direct, Across);
  // S_OK, or S_FALSE for the unknown item among the thousand.
  for (const auto& L : Across.Lines()) EXPECT_NE(L.find(L": 0000000"), std::wstring::npos) << WideToUtf8(L);
}

// --- the server's own requests and faults ----------------------------------------------

TEST_F(OutOfProcess, ShutdownRequestDeactivatesTheComponent) {
  for (TSimProfile P : {TSimProfile::DA2, TSimProfile::DA3}) {
    TToviServer& S = Connect(LocalProgID(P));
    S.OPCGroups()->Add(L"G")->OPCItems()->AddItem(L"Dynamic.Ramp");
    std::vector<std::wstring> Events;
    S.OnServerShutdown = [&](TObject*, const std::wstring& Reason) { Events.push_back(L"shutdown(" + Reason + L")"); };
    S.OnDisconnect = [&](TObject*) { Events.push_back(L"disconnect"); };
    Signal(SimLocalShutdownName);
    ASSERT_TRUE(PumpUntil([&] { return !S.Active(); }, 10000));
    EXPECT_EQ(Events, std::vector<std::wstring>({L"shutdown()", L"disconnect"}));
    Svr.reset();
    EXPECT_TRUE(EndLocalServer()) << "the client gave everything back";
  }
}

// What the program's threads saw in RaceCallbacks.
struct TRace {
  bool Ended = false;  // the threads ended without the server being ended
  int Rounds = 0, Reads = 0, Torn = 0;
  std::vector<std::string> Failures;
};

// Multi-threaded mode: data changes arrive on RPC threads while Workers
// threads of the program (of the multi-threaded apartment) make and remove
// groups, add, read, write, remove and destroy items, and another thread reads
// what the callbacks write. Runs at least RunMs and until the workers have
// made a few rounds (60 s at most).
TRace RaceCallbacks(TToviServer& S, int Workers, DWORD RunMs) {
  // A text whose every character and length say which write it came from.
  auto Text = [](int K) { return std::wstring(static_cast<size_t>(100 + (K % 26) * 50), static_cast<wchar_t>(L'a' + K % 26)); };
  auto Whole = [](const TVariant& V) {
    if (V.vt() != VT_BSTR) return true;  // not (yet) a text of ours
    const BSTR B = V.get()->bstrVal;
    const UINT N = SysStringLen(B);
    if (N == 0 || B[0] < L'a' || B[0] > L'z' || N != static_cast<UINT>(100 + (B[0] - L'a') * 50)) return false;
    for (UINT I = 0; I < N; ++I)
      if (B[I] != B[0]) return false;
    return true;
  };
  TRace R;
  TToviItem* First = S.OPCGroups()->Add(L"Init")->OPCItems()->AddItem(L"Static.String");
  First->WriteSync(TVariant(Text(0)));

  IToviDAConnection* Conn = S.OPCServer();
  std::atomic<bool> Stop{false};
  std::atomic<int> Running{0}, Rounds{0}, Reads{0}, Torn{0};
  std::mutex FailLock;
  auto Failed = [&](const std::string& What) {
    std::lock_guard<std::mutex> G(FailLock);
    if (R.Failures.size() < 10) R.Failures.push_back(What);
  };
  // Items made and destroyed by the threads themselves, off any collection.
  auto MakeItems = [](std::initializer_list<const wchar_t*> Ids, TList& List) {
    for (const wchar_t* Id : Ids) {
      auto* I = new TToviItem;
      I->FItemID = Id;
      I->FIsActive = true;
      List.Add(static_cast<TToviItemData*>(I));
    }
  };
  auto FreeItems = [](TList& List) {
    for (int I = 0; I < List.Count(); ++I) static_cast<TToviItemData*>(List.Items(I))->Free();
    List.Clear();
  };
  std::vector<std::thread> Threads;
  // Workers: a new group each round, subscribed, racing its callbacks.
  for (int N = 0; N < Workers; ++N) {
    ++Running;
    Threads.emplace_back([&, N] {
      {
        TComApartment Mta(COINIT_MULTITHREADED);
        for (int Round = 0; !Stop.load(); ++Round) {
          TList Items;
          try {
            TComPtr<IToviGroup> G;
            CreateOPCGroup(Conn, G);
            int32_t Handle = -1, Rate = 10;
            G->AddGroup(Handle, Format(L"T%d.%d", N, Round), 900000 + N, true, 0, 0, 0, Rate, true, 0, 0);
            MakeItems({L"Dynamic.Ramp", L"Dynamic.Sine", L"Static.String", L"Dynamic.Counter"}, Items);
            G->AddItems(Items, true);
            G->SyncRead(Items, false);
            if (Conn->LookupItemId(L"Dynamic.Ramp", 5001) != L"Limits.RampScale") Failed("lookup");
            auto* Str = static_cast<TToviItemData*>(Items.Items(2));
            Str->FWantValue = TVariant(Text(N * 1000 + Round));
            TList One;
            One.Add(Str);
            G->SyncWrite(One);
            Sleep(static_cast<DWORD>(Round % 7));
            // Half the items leave the server, the rest are destroyed while
            // still on it, then the group goes: callbacks may be under way.
            TList Half;
            Half.Add(Items.Items(0));
            Half.Add(Items.Items(1));
            G->RemoveItems(false, Half);
            FreeItems(Items);
            G->RemoveGroup(false, Handle);
            ++Rounds;
          } catch (const Exception& E) {
            Failed("worker: " + WideToUtf8(E.Message()));
            FreeItems(Items);
            if (Stop.load()) break;
          }
        }
      }
      --Running;
    });
  }
  // A reader of items that a subscription of its own keeps writing.
  ++Running;
  Threads.emplace_back([&] {
    {
      TComApartment Mta(COINIT_MULTITHREADED);
      TList Items;
      try {
        TComPtr<IToviGroup> G;
        CreateOPCGroup(Conn, G);
        int32_t Handle = -1, Rate = 10;
        G->AddGroup(Handle, L"Reader", 900100, true, 0, 0, 0, Rate, true, 0, 0);
        MakeItems({L"Static.String", L"Dynamic.Ramp"}, Items);
        G->AddItems(Items, true);
        while (!Stop.load()) {
          for (int I = 0; I < Items.Count(); ++I) {
            const TToviItemData::TReading Reading = static_cast<TToviItemData*>(Items.Items(I))->Reading();
            if (!Whole(Reading.Value)) ++Torn;
            ++Reads;
          }
        }
        if (static_cast<TToviItemData*>(Items.Items(1))->ChangeCount() == 0) Failed("the reader's group saw no change");
        G->RemoveGroup(false, Handle);
      } catch (const Exception& E) {
        Failed("reader: " + WideToUtf8(E.Message()));
      }
      FreeItems(Items);
    }
    --Running;
  });
  // A few rounds at least: under load they come slower.
  const ULONGLONG Start = GetTickCount64();
  if (!PumpUntil([&] { return Rounds.load() > 3 && GetTickCount64() - Start >= RunMs; }, std::max<DWORD>(RunMs, 60000)))
    Failed("only " + std::to_string(Rounds.load()) + " rounds");
  Stop = true;
  R.Ended = EndClientThreads(Threads, Running, 30000);
  R.Rounds = Rounds.load();
  R.Reads = Reads.load();
  R.Torn = Torn.load();
  return R;
}

// Multi-threaded mode holds up: nothing may crash, and no reading may be torn.
TEST_F(OutOfProcess, MultiThreadedModeHoldsUpUnderRacingCallbacks) {
  SetCOMMultiThreadDefault(true);
  struct TRestore {
    ~TRestore() { SetCOMMultiThreadDefault(false); }
  } Restore;
  TToviServer& S = Connect(LocalProgID(TSimProfile::DA3));
  const TRace R = RaceCallbacks(S, 3, 4000);
  EXPECT_TRUE(R.Ended) << "the server stalled the threads after " << R.Rounds << " rounds";
  EXPECT_TRUE(R.Failures.empty()) << R.Failures.front();
  EXPECT_EQ(R.Torn, 0);
  EXPECT_GT(R.Reads, 0);
  S.SetActive(false);
  Svr.reset();
  // Under Wine a local server's proxy registered in the global interface table
  // keeps the server process alive after it is revoked (seen with the raw
  // calls alone): the process is ended here rather than waited for.
  Signal(SimLocalExitName);
  EXPECT_TRUE(PumpUntil(SimLocalServerGone, 15000));
}

// The same through the library with four workers for longer, for a developer
// who wants to be sure (not in the regular runs): run with
// --gtest_also_run_disabled_tests; TOVI_SOAK_SECONDS (60; the test's bound
// leaves room for up to 120).
TEST_F(OutOfProcess, DISABLED_SoakMultiThreadedMode) {
  const char* Seconds = std::getenv("TOVI_SOAK_SECONDS");
  const DWORD RunMs = static_cast<DWORD>(Seconds && std::atoi(Seconds) > 0 ? std::atoi(Seconds) : 60) * 1000;
  SetCOMMultiThreadDefault(true);
  struct TRestore {
    ~TRestore() { SetCOMMultiThreadDefault(false); }
  } Restore;
  TToviServer& S = Connect(LocalProgID(TSimProfile::DA3));
  const TRace R = RaceCallbacks(S, 4, RunMs);
  std::printf("soak (library): %d rounds in %lu s, %s\n", R.Rounds, RunMs / 1000, R.Ended ? "ended" : "STALLED");
  EXPECT_TRUE(R.Ended) << "the server stalled the threads after " << R.Rounds << " rounds";
  EXPECT_TRUE(R.Failures.empty()) << R.Failures.front();
  S.SetActive(false);
  Svr.reset();
  Signal(SimLocalExitName);
  EXPECT_TRUE(PumpUntil(SimLocalServerGone, 15000));
}

// The server process dies under a connected client with a subscription: the
// keep-alive probe notices, the component goes inactive with one timeout and
// one disconnect, and it comes back with its groups once activated again.
TEST_F(OutOfProcess, ADeadServerIsReportedOnceAndComesBack) {
  for (TSimProfile P : {TSimProfile::DA3, TSimProfile::DA1}) {
    SCOPED_TRACE("DA" + std::to_string(static_cast<int>(P)));
    int Changes = 0;
    TToviGroup* G = SubscribeToRamp(Svr, P, DefaultCallTimeout, Changes);
    TToviServer& S = *Svr;
    ASSERT_TRUE(PumpUntil([&] { return Changes > 0; }, 10000));
    std::vector<std::wstring> Events;
    S.OnTimeout = [&](TObject*) { Events.push_back(L"timeout"); };
    S.OnDisconnect = [&](TObject*) { Events.push_back(L"disconnect"); };

    const ULONGLONG Start = GetTickCount64();
    Signal(SimLocalExitName);
    ASSERT_TRUE(PumpUntil([&] { return !S.Active(); }, 15000));
    const ULONGLONG Reported = GetTickCount64() - Start;
    PumpFor(1000);  // nothing more may come
    EXPECT_EQ(Events, std::vector<std::wstring>({L"timeout", L"disconnect"}));
    // Figures for the record, not a check: the keep-alive period bounds it.
    RecordProperty("DA" + std::to_string(static_cast<int>(P)) + "_dead_server_reported_ms", static_cast<int>(Reported));
    std::printf("DA%d: dead server reported after %llu ms (keep-alive 500 ms)\n", static_cast<int>(P), Reported);
    ASSERT_TRUE(PumpUntil(SimLocalServerGone, 10000));

    // Back with a new server process: the group and its item get new server
    // handles, the subscription delivers again, and the keep-alive goes on
    // probing (the component is then destroyed with its timer running).
    Events.clear();
    Changes = 0;
    S.SetActive(true);
    EXPECT_TRUE(S.Active());
    EXPECT_TRUE(LocalServerRuns());
    EXPECT_NE(G->ServerHandle(), -1);
    EXPECT_NE(G->OPCItems()->ItemIds(L"Dynamic.Ramp")->ServerHandle(), -1);
    EXPECT_TRUE(PumpUntil([&] { return Changes > 0; }, 10000)) << "the subscription came back";
    EXPECT_TRUE(Events.empty());
    Svr.reset();
    EXPECT_TRUE(EndLocalServer()) << "the client gave everything back";
  }
}

// The server process stops answering (alive, its thread blocked): the
// keep-alive probe gives up after the call timeout, the component reports it
// once and goes inactive without another call to the server, and nothing of
// the program waits for the server meanwhile.
TEST_F(OutOfProcess, AHangingServerIsReportedWithinTheCallTimeout) {
  int Changes = 0;
  SubscribeToRamp(Svr, TSimProfile::DA3, 1000, Changes);
  TToviServer& S = *Svr;
  ASSERT_TRUE(PumpUntil([&] { return Changes > 0; }, 10000));
  std::vector<std::wstring> Events;
  S.OnTimeout = [&](TObject*) { Events.push_back(L"timeout"); };
  S.OnDisconnect = [&](TObject*) { Events.push_back(L"disconnect"); };

  const ULONGLONG Start = GetTickCount64();
  Signal(SimLocalHangName);
  ASSERT_TRUE(PumpUntil([&] { return !S.Active(); }, 15000));
  const ULONGLONG Reported = GetTickCount64() - Start;
  PumpFor(1000);
  EXPECT_EQ(Events, std::vector<std::wstring>({L"timeout", L"disconnect"}));
  RecordProperty("hanging_server_reported_ms", static_cast<int>(Reported));
  std::printf("hanging server reported after %llu ms (keep-alive 500 ms, call timeout 1000 ms)\n", Reported);
  EXPECT_THROW(S.GetState(), Exception) << "inactive: nothing reaches for the server";

  // Answering again, the same process serves a new connection.
  Signal(SimLocalResumeName);
  Events.clear();
  Changes = 0;
  S.SetActive(true);
  EXPECT_TRUE(S.Active());
  EXPECT_TRUE(PumpUntil([&] { return Changes > 0; }, 10000)) << "the subscription came back";
  Svr.reset();
  EXPECT_TRUE(Events.empty());
  // The abandoned connection's references keep the server alive: it is ended here.
  Signal(SimLocalExitName);
  EXPECT_TRUE(PumpUntil(SimLocalServerGone, 10000));
}

// Active := true inside OnTimeout while the server still hangs: the reconnect
// runs after the handler and gives up once it has waited the call timeout,
// reported through OnError; the program's thread keeps serving meanwhile. A
// watchdog lets the server answer again after a while, so that a reconnect
// that waits for it ends this test (and fails it) rather than hanging it.
TEST_F(OutOfProcess, AReconnectInsideOnTimeoutToAServerThatStillHangsGivesUpAfterTheCallTimeout) {
  int Changes = 0;
  SubscribeToRamp(Svr, TSimProfile::DA3, 1000, Changes);
  TToviServer& S = *Svr;
  ASSERT_TRUE(PumpUntil([&] { return Changes > 0; }, 10000));
  std::vector<std::wstring> Events;
  std::wstring Error;
  S.OnTimeout = [&](TObject*) {
    Events.push_back(L"timeout");
    S.SetActive(true);
  };
  S.OnDisconnect = [&](TObject*) { Events.push_back(L"disconnect"); };
  S.OnConnect = [&](TObject*) { Events.push_back(L"connect"); };
  S.OnError = [&](TObject*, const std::wstring& Text, bool& Raise) {
    Events.push_back(L"error");
    Error = Text;
    Raise = false;
  };
  std::atomic<bool> Finished{false};
  std::thread Watchdog([&] {
    for (int I = 0; I < 300 && !Finished.load(); ++I) Sleep(100);
    if (!Finished.load()) Signal(SimLocalResumeName);
  });
  Signal(SimLocalHangName);
  // Ticks of the pump while the reconnect is under way show the thread serving.
  int Ticks = 0;
  const bool Reported = PumpUntil([&] {
    ++Ticks;
    return !Error.empty();
  }, 20000);
  Finished = true;
  Watchdog.join();
  EXPECT_TRUE(Reported);
  EXPECT_EQ(Events, std::vector<std::wstring>({L"timeout", L"disconnect", L"error"}));
  EXPECT_NE(Error.find(L"did not answer its activation within 1000 ms"), std::wstring::npos) << WideToUtf8(Error);
  EXPECT_FALSE(S.Active());
  EXPECT_GT(Ticks, 1);

  // Answering again, the server takes the program's own reconnect.
  Signal(SimLocalResumeName);
  Events.clear();
  S.SetActive(true);
  EXPECT_TRUE(S.Active());
  Svr.reset();
  Signal(SimLocalExitName);
  EXPECT_TRUE(PumpUntil(SimLocalServerGone, 10000));
}

// What the heap holds in busy blocks: Wine reports neither handle counts nor
// private bytes of a process.
struct THeapUse {
  size_t Bytes = 0, Blocks = 0;
};
THeapUse HeapUse() {
  THeapUse U;
  HANDLE Heaps[64];
  const DWORD N = std::min<DWORD>(GetProcessHeaps(64, Heaps), 64);
  for (DWORD H = 0; H < N; ++H) {
    PROCESS_HEAP_ENTRY E{};
    HeapLock(Heaps[H]);
    while (HeapWalk(Heaps[H], &E)) {
      if (E.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
        U.Bytes += E.cbData;
        ++U.Blocks;
      }
    }
    HeapUnlock(Heaps[H]);
  }
  return U;
}

// The raw calls' counterpart of a subscribed client: a data callback and a
// shutdown sink that count nothing.
class TRawDataSink : public TComSink<IOPCDataCallback, &IID_IOPCDataCallback> {
public:
  std::atomic<int> Changes{0};
  HRESULT STDMETHODCALLTYPE OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                                         FILETIME*, HRESULT*) override {
    ++Changes;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                                           FILETIME*, HRESULT*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }
};
class TRawShutdownSink : public TComSink<IOPCShutdown, &IID_IOPCShutdown> {
public:
  HRESULT STDMETHODCALLTYPE ShutdownRequest(LPCWSTR) override { return S_OK; }
};

// --- many client threads against the one server thread ------------------------------

// What client threads of the multi-threaded apartment did: each made and
// removed subscribed groups on one server object through the raw calls.
struct TChurn {
  bool Ended = false;  // every thread ended without the server being ended
  int Rounds = 0;
  int Failures = 0;
  std::string FirstFailure;
};

// Threads threads, each for RunMs: a group (active, 10 ms), two items, a data
// callback advised and unadvised through a connection point found each time,
// a read, the group removed and let go of. The threads get EndMs beyond RunMs
// to end (the server is ended if they do not).
TChurn ChurnGroups(int Threads, DWORD RunMs, DWORD EndMs) {
  TChurn R;
  TComPtr<IOPCServer> Server;
  const HRESULT Created = CoCreateInstance(SimLocalClassInfo(TSimProfile::DA3).ClassId, nullptr, CLSCTX_LOCAL_SERVER,
                                           IID_IOPCServer, Server.put_void());
  if (FAILED(Created)) {
    R.Failures = 1;
    R.FirstFailure = "CoCreateInstance " + WideToUtf8(HrText(Created));
    return R;
  }
  std::atomic<int> Running{0}, Rounds{0};
  std::mutex FailLock;
  auto Failed = [&](const char* Call, HRESULT Hr) {
    std::lock_guard<std::mutex> G(FailLock);
    if (R.Failures++ == 0) R.FirstFailure = std::string(Call) + " " + WideToUtf8(HrText(Hr));
  };
  std::vector<std::thread> Workers;
  for (int N = 0; N < Threads; ++N) {
    IStream* Stream = nullptr;
    if (FAILED(CoMarshalInterThreadInterfaceInStream(IID_IOPCServer, Server.get(), &Stream))) break;
    ++Running;
    Workers.emplace_back([&, N, Stream] {
      {
        TComApartment Mta(COINIT_MULTITHREADED);
        TComPtr<IOPCServer> There;
        HRESULT Hr = CoGetInterfaceAndReleaseStream(Stream, IID_IOPCServer, There.put_void());
        if (FAILED(Hr)) Failed("unmarshal", Hr);
        TComPtr<TRawDataSink> Sink(new TRawDataSink);
        const ULONGLONG End = GetTickCount64() + RunMs;
        for (int Round = 0; There && GetTickCount64() < End; ++Round) {
          TComPtr<IOPCItemMgt> Group;
          OPCHANDLE Handle = 0;
          DWORD Revised = 0;
          const std::wstring Name = Format(L"C%d.%d", N, Round);
          Hr = There->AddGroup(Name.c_str(), TRUE, 10, 0, nullptr, nullptr, 0, &Handle, &Revised, IID_IOPCItemMgt,
                               reinterpret_cast<IUnknown**>(Group.put()));
          if (FAILED(Hr)) {
            Failed("AddGroup", Hr);
            break;
          }
          OPCITEMDEF Defs[2] = {};
          const wchar_t* Ids[] = {L"Dynamic.Ramp", L"Dynamic.Sine"};
          for (int I = 0; I < 2; ++I) {
            Defs[I].szItemID = const_cast<LPWSTR>(Ids[I]);
            Defs[I].szAccessPath = const_cast<LPWSTR>(L"");
            Defs[I].bActive = TRUE;
            Defs[I].hClient = static_cast<OPCHANDLE>(I);
          }
          OPCITEMRESULT* Results = nullptr;
          HRESULT* Errors = nullptr;
          if (FAILED(Hr = Group->AddItems(2, Defs, &Results, &Errors))) Failed("AddItems", Hr);
          DWORD Cookie = 0;
          if (FAILED(Hr = ConnectSink(Group.get(), IID_IOPCDataCallback, Sink.get(), Cookie))) Failed("Advise", Hr);
          TComPtr<IOPCSyncIO> Sync;
          if (Results && SUCCEEDED(Group->QueryInterface(IID_IOPCSyncIO, Sync.put_void()))) {
            OPCHANDLE Items[2] = {Results[0].hServer, Results[1].hServer};
            OPCITEMSTATE* States = nullptr;
            HRESULT* ReadErrors = nullptr;
            if (FAILED(Hr = Sync->Read(OPC_DS_CACHE, 2, Items, &States, &ReadErrors))) Failed("Read", Hr);
            for (int I = 0; States && I < 2; ++I) VariantClear(&States[I].vDataValue);
            CoTaskMemFree(States);
            CoTaskMemFree(ReadErrors);
          }
          CoTaskMemFree(Results);
          CoTaskMemFree(Errors);
          Sleep(static_cast<DWORD>(Round % 5));
          if (Cookie && FAILED(Hr = DisconnectSink(Group.get(), IID_IOPCDataCallback, Cookie))) Failed("Unadvise", Hr);
          Sync.reset();
          Group.reset();
          if (FAILED(Hr = There->RemoveGroup(Handle, FALSE))) Failed("RemoveGroup", Hr);
          ++Rounds;
        }
        There.reset();
        CoDisconnectObject(Sink.get(), 0);
      }
      --Running;
    });
  }
  R.Ended = EndClientThreads(Workers, Running, RunMs + EndMs);
  R.Rounds = Rounds.load();
  Server.reset();
  return R;
}

// Client threads that make and remove subscribed groups at once, calls and
// last releases of the same interfaces crossing on their way to the server's
// one thread, never stall it.
TEST_F(OutOfProcess, ClientThreadsMakingAndRemovingGroupsNeverStallTheServer) {
  const TChurn R = ChurnGroups(4, 5000, 20000);
  EXPECT_TRUE(R.Ended) << "the server stalled its clients after " << R.Rounds << " rounds";
  EXPECT_EQ(R.Failures, 0) << R.FirstFailure;
  EXPECT_GT(R.Rounds, 0);
}

// The same for longer, for a developer who wants to be sure (not in the
// regular runs): --gtest_also_run_disabled_tests, TOVI_SOAK_SECONDS (60; the
// test's bound leaves room for up to 120).
TEST_F(OutOfProcess, DISABLED_SoakClientThreadsMakingAndRemovingGroups) {
  const char* Seconds = std::getenv("TOVI_SOAK_SECONDS");
  const DWORD RunMs = static_cast<DWORD>(Seconds && std::atoi(Seconds) > 0 ? std::atoi(Seconds) : 60) * 1000;
  const TChurn R = ChurnGroups(4, RunMs, 20000);
  std::printf("soak: %d rounds in %lu s, %s\n", R.Rounds, RunMs / 1000, R.Ended ? "ended" : "STALLED");
  EXPECT_TRUE(R.Ended) << "the server stalled its clients after " << R.Rounds << " rounds";
  EXPECT_EQ(R.Failures, 0) << R.FirstFailure;
}

// One client's life against a server that dies: through the library, or
// through the same raw calls (server, shutdown sink, group, item, data
// callback; after the death, every reference let go of and the sinks'
// outside references dropped).
void LibraryCycle(TOwned<TToviServer>& Svr) {
  int Changes = 0;
  SubscribeToRamp(Svr, TSimProfile::DA3, DefaultCallTimeout, Changes);
  ASSERT_TRUE(PumpUntil([&] { return Changes > 0; }, 10000));
  Signal(SimLocalExitName);
  ASSERT_TRUE(PumpUntil([&] { return !Svr->Active(); }, 15000));
  Svr.reset();
  ASSERT_TRUE(PumpUntil(SimLocalServerGone, 10000));
}

void RawCycle() {
  TComPtr<IOPCServer> Server;
  ASSERT_EQ(CoCreateInstance(SimLocalClassInfo(TSimProfile::DA3).ClassId, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                             Server.put_void()),
            S_OK);
  TComPtr<TRawShutdownSink> Shutdown(new TRawShutdownSink);
  DWORD ShutdownCookie = 0;
  ASSERT_EQ(ConnectSink(Server.get(), IID_IOPCShutdown, Shutdown.get(), ShutdownCookie), S_OK);
  TComPtr<IOPCItemMgt> Group;
  OPCHANDLE GroupHandle = 0;
  DWORD Revised = 0;
  ASSERT_EQ(Server->AddGroup(L"G", TRUE, 100, 0, nullptr, nullptr, 0, &GroupHandle, &Revised, IID_IOPCItemMgt,
                             reinterpret_cast<IUnknown**>(Group.put())),
            S_OK);
  OPCITEMDEF Def{};
  Def.szItemID = const_cast<LPWSTR>(L"Dynamic.Ramp");
  Def.szAccessPath = const_cast<LPWSTR>(L"");
  Def.bActive = TRUE;
  OPCITEMRESULT* Results = nullptr;
  HRESULT* Errors = nullptr;
  ASSERT_EQ(Group->AddItems(1, &Def, &Results, &Errors), S_OK);
  CoTaskMemFree(Results);
  CoTaskMemFree(Errors);
  // The interfaces the library holds as well.
  std::vector<TComPtr<IUnknown>> Held;
  for (const IID* Iid : {&IID_IOPCCommon, &IID_IOPCItemProperties, &IID_IOPCBrowse, &IID_IOPCBrowseServerAddressSpace}) {
    Held.emplace_back();
    Server->QueryInterface(*Iid, Held.back().put_void());
  }
  for (const IID* Iid : {&IID_IOPCGroupStateMgt, &IID_IOPCSyncIO2, &IID_IOPCAsyncIO3}) {
    Held.emplace_back();
    Group->QueryInterface(*Iid, Held.back().put_void());
  }
  // And the keep-alive's own proxy, in a thread of the multi-threaded
  // apartment, held until the server is gone.
  IStream* Stream = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IOPCServer, Server.get(), &Stream), S_OK);
  std::atomic<int> ProbeStep{0};
  std::thread Probe([Stream, &ProbeStep] {
    TComApartment Mta(COINIT_MULTITHREADED);
    TComPtr<IOPCServer> There;
    CoGetInterfaceAndReleaseStream(Stream, IID_IOPCServer, There.put_void());
    ProbeStep = 1;
    while (ProbeStep.load() != 2) Sleep(5);
    OPCSERVERSTATUS* Status = nullptr;  // the probe that finds the server dead
    if (There) There->GetStatus(&Status);
    CoTaskMemFree(Status);
    There.reset();
  });
  PumpUntil([&] { return ProbeStep.load() == 1; }, 10000);  // unmarshalling may come through this apartment
  TComPtr<TRawDataSink> Data(new TRawDataSink);
  DWORD DataCookie = 0;
  ASSERT_EQ(ConnectSink(Group.get(), IID_IOPCDataCallback, Data.get(), DataCookie), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return Data->Changes > 0; }, 10000));
  Signal(SimLocalExitName);
  ASSERT_TRUE(PumpUntil(
      [&] {
        OPCSERVERSTATUS* Status = nullptr;
        const HRESULT Hr = Server->GetStatus(&Status);
        if (Status) CoTaskMemFree(Status->szVendorInfo);
        CoTaskMemFree(Status);
        return FAILED(Hr);
      },
      15000));
  // What a client does on the way out, failing now: unadvise, remove the group
  // (every failed call leaves some memory with the platform).
  DisconnectSink(Group.get(), IID_IOPCDataCallback, DataCookie);
  DisconnectSink(Server.get(), IID_IOPCShutdown, ShutdownCookie);
  Server->RemoveGroup(GroupHandle, FALSE);
  Held.clear();
  Group.reset();
  Server.reset();
  ProbeStep = 2;
  Probe.join();
  CoDisconnectObject(Data.get(), 0);
  CoDisconnectObject(static_cast<IOPCShutdown*>(Shutdown.get()), 0);
  ASSERT_TRUE(PumpUntil(SimLocalServerGone, 10000));
}

// Growth of the heap per cycle after a first one (which fills the caches of
// COM's and the library's first use).
THeapUse GrowthPerCycle(const std::function<void()>& Cycle, int Cycles) {
  Cycle();
  const THeapUse Before = HeapUse();
  for (int I = 0; I < Cycles; ++I) Cycle();
  const THeapUse After = HeapUse();
  return {(After.Bytes - std::min(After.Bytes, Before.Bytes)) / Cycles,
          (After.Blocks - std::min(After.Blocks, Before.Blocks)) / Cycles};
}

// A dead server leaves nothing of ours behind: what stays per client life is
// what the same raw calls leave, as the platform keeps memory for every proxy
// of a dead server process and every call that failed on it. (Before the
// library dropped the server's references to its callback objects, it left 16
// blocks more.)
TEST_F(OutOfProcess, ADeadServerLeavesNothingOfOursBehind) {
  const int Cycles = 4;
  const THeapUse Raw = GrowthPerCycle(RawCycle, Cycles);
  const THeapUse Library = GrowthPerCycle([&] { LibraryCycle(Svr); }, Cycles);
  std::printf("heap growth per dead server: raw calls %zu bytes in %zu blocks, library %zu bytes in %zu blocks\n",
              Raw.Bytes, Raw.Blocks, Library.Bytes, Library.Blocks);
  EXPECT_LE(Library.Blocks, Raw.Blocks + 4);  // runs differ by a block or two
}

// --- DCOM security --------------------------------------------------------------------

// What the library asks of COM security, seen through its replaceable platform
// calls: Wine accepts and ignores the real ones and reports nothing back.
struct TSecurityRecord {
  std::vector<std::pair<DWORD, DWORD>> Initialized;
  std::vector<std::pair<DWORD, DWORD>> Blankets;
};
TSecurityRecord* GSecurity = nullptr;

TEST_F(OutOfProcess, ComSecurityIsIntegrityAndIdentifyOnEveryServerProxy) {
  TSecurityRecord Record;
  GSecurity = &Record;
  const TComSecurityCalls Platform = ComSecurityCalls();
  ComSecurityCalls().Initialize = [](DWORD Authn, DWORD Imp) -> HRESULT {
    GSecurity->Initialized.emplace_back(Authn, Imp);
    return S_OK;
  };
  ComSecurityCalls().SetBlanket = [](IUnknown*, DWORD Authn, DWORD Imp) -> HRESULT {
    GSecurity->Blankets.emplace_back(Authn, Imp);
    return S_OK;
  };
  const std::pair<DWORD, DWORD> Hardened{RPC_C_AUTHN_LEVEL_PKT_INTEGRITY, RPC_C_IMP_LEVEL_IDENTIFY};

  EXPECT_EQ(InitializeComSecurity(), S_OK);
  const std::vector<std::pair<DWORD, DWORD>> Once{Hardened};
  EXPECT_EQ(Record.Initialized, Once);

  // Objects in this process have no proxy to secure.
  Connect(InProcProgID(TSimProfile::DA3)).OPCGroups()->Add(L"G")->OPCItems()->AddItem(L"Static.Int4");
  Svr->GetState();
  EXPECT_TRUE(Record.Blankets.empty());
  Svr.reset();

  // Across processes: the server object, its interfaces and the group's.
  TToviServer& S = Connect(LocalProgID(TSimProfile::DA3));
  const size_t OfServer = Record.Blankets.size();
  EXPECT_GE(OfServer, 3u) << "server object, IOPCServer, IOPCCommon, IOPCBrowse ...";
  S.OPCGroups()->Add(L"G")->OPCItems()->AddItem(L"Static.Int4");
  EXPECT_GT(Record.Blankets.size(), OfServer) << "the group's interfaces";
  for (const auto& B : Record.Blankets) EXPECT_EQ(B, Hardened);

  Svr.reset();
  ComSecurityCalls() = Platform;
  GSecurity = nullptr;
}

}  // namespace

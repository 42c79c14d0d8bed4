// The library against the simulation server in another process, beside the
// same raw calls against the same server process in the same run, library and
// raw in turns: properties of 1,000 items, a flat listing of 20,000 items, and
// data changes of 1,000 and 10,000 items pushed by the server. Each row shows
// the same work against the in-process server next to it, and under it the
// server calls of one library run and one raw run (counted in process; each
// is a round trip across). Across processes the ratio of the fastest runs is
// printed too: on a loaded machine it moves less than that of the medians.
//
//   bench_outproc [properties] [browse] [datachange]   the rows named, else all
//
// The benchmark registers what it needs (OpcProxy.dll, OpcSim.exe), starts
// OpcSim.exe itself with the large address space and a manual clock, connects
// by ProgID (COM hands out the running process's class objects) and ends the
// process once it is done.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchCheck.h"
#include "BenchClock.h"
#include "BenchRaw.h"
#include "SimLocal.h"
#include "SimRegistration.h"
#include "tovi/Threads.h"
#include "Tovi.h"
#include "ToviCOMDA.h"

using namespace tovi;
using namespace tovi::sim;
using namespace tovi::bench;

namespace {

// 20,000 items, 100 to a branch, in both servers.
constexpr size_t Branches = 200, PerBranch = 100;
constexpr size_t PropertyItems = 1000;
const wchar_t* const ServerOptions = L"-Embedding --large 200 100 --manual-clock --pure-da3";

std::wstring BinDir() {
  wchar_t Path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, Path, MAX_PATH);
  std::wstring P(Path);
  return P.substr(0, P.find_last_of(L"\\/"));
}

std::wstring Quote(const std::wstring& S) { return L"\"" + S + L"\""; }

// The ID of the large address space's item number I.
std::wstring ItemId(size_t I) {
  return Format(L"Branch%03u.Item%04u", static_cast<unsigned>(I / PerBranch), static_cast<unsigned>(I % PerBranch));
}

// The 1,000 items of the property rows: those with a description (every
// other one), so that each answers all three properties.
std::vector<std::wstring> PropertyItemIds() {
  std::vector<std::wstring> Ids;
  for (size_t I = 0; Ids.size() < PropertyItems; I += 2) Ids.push_back(ItemId(I));
  return Ids;
}

// The item IDs of the large address space, in its order.
std::vector<std::wstring> ItemIds(size_t Count) {
  std::vector<std::wstring> Ids;
  for (size_t I = 0; I < Count; ++I) Ids.push_back(ItemId(I));
  return Ids;
}

// Runs CommandLine to its end; answers its exit code, or ~0 when it did not run.
DWORD RunProcess(std::wstring CommandLine) {
  STARTUPINFOW Si = {};
  Si.cb = sizeof Si;
  PROCESS_INFORMATION Pi = {};
  if (!CreateProcessW(nullptr, CommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &Si, &Pi)) return ~0u;
  CloseHandle(Pi.hThread);
  WaitForSingleObject(Pi.hProcess, 60000);
  DWORD Code = ~0u;
  GetExitCodeProcess(Pi.hProcess, &Code);
  CloseHandle(Pi.hProcess);
  return Code;
}

// --- the server process ------------------------------------------------------------


void Signal(const wchar_t* Name) {
  HANDLE E = CreateEventW(nullptr, FALSE, FALSE, Name);
  if (!E) return;
  SetEvent(E);
  CloseHandle(E);
}

// An OpcSim.exe this program started, with the options it asked for.
class TLocalServer {
public:
  ~TLocalServer() {
    if (FProcess) End();
    if (FReady) CloseHandle(FReady);
  }

  // Starts the process and waits until its class objects are registered.
  bool Start(const std::wstring& Options, std::wstring& Error) {
    // Another server of the prefix would serve other options: let it end first.
    if (!Pump(SimLocalServerGone, 15000)) {
      Signal(SimLocalExitName);
      if (!Pump(SimLocalServerGone, 15000)) {
        Error = L"another OpcSim.exe runs and does not end";
        return false;
      }
    }
    FReady = CreateEventW(nullptr, TRUE, FALSE, SimLocalReadyName);
    if (!FReady) {
      Error = L"no Ready event";
      return false;
    }
    ResetEvent(FReady);
    std::wstring CommandLine = Quote(BinDir() + L"\\OpcSim.exe") + L" " + Options;
    STARTUPINFOW Si = {};
    Si.cb = sizeof Si;
    PROCESS_INFORMATION Pi = {};
    if (!CreateProcessW(nullptr, CommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &Si, &Pi)) {
      Error = Format(L"CreateProcess failed (%u)", static_cast<unsigned>(GetLastError()));
      return false;
    }
    CloseHandle(Pi.hThread);
    FProcess = Pi.hProcess;
    const HANDLE Waits[] = {FReady, FProcess};
    const DWORD W = WaitForMultipleObjects(2, Waits, FALSE, 30000);
    if (W == WAIT_OBJECT_0) return true;
    DWORD Code = 0;
    GetExitCodeProcess(FProcess, &Code);
    Error = W == WAIT_OBJECT_0 + 1 ? Format(L"OpcSim.exe ended at once with code %u", static_cast<unsigned>(Code))
                                   : std::wstring(L"OpcSim.exe did not get ready");
    End();
    return false;
  }

  bool Runs() const { return FProcess && WaitForSingleObject(FProcess, 0) == WAIT_TIMEOUT; }

  // Waits for the process to end by itself (its last client gone), else ends
  // it; answers whether it ended by itself.
  bool End() {
    if (!FProcess) return true;
    bool ByItself = Pump([&] { return WaitForSingleObject(FProcess, 0) == WAIT_OBJECT_0; }, 15000);
    if (!ByItself) {
      Signal(SimLocalExitName);
      if (WaitForSingleObject(FProcess, 10000) != WAIT_OBJECT_0) TerminateProcess(FProcess, 1);
      WaitForSingleObject(FProcess, 10000);
    }
    CloseHandle(FProcess);
    FProcess = nullptr;
    return ByItself;
  }

private:
  HANDLE FProcess = nullptr;
  HANDLE FReady = nullptr;
};

// The Push control of the server process.
class TPushControl {
public:
  TPushControl()
      : FPush(CreateEventW(nullptr, FALSE, FALSE, SimLocalPushName)),
        FPushed(CreateEventW(nullptr, FALSE, FALSE, SimLocalPushedName)),
        FMapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(TSimLocalPush),
                                    SimLocalPushBlockName)),
        FBlock(FMapping ? static_cast<TSimLocalPush*>(MapViewOfFile(FMapping, FILE_MAP_WRITE, 0, 0, sizeof(TSimLocalPush)))
                        : nullptr) {}
  ~TPushControl() {
    if (FBlock) UnmapViewOfFile(FBlock);
    for (HANDLE H : {FMapping, FPush, FPushed})
      if (H) CloseHandle(H);
  }
  TPushControl(const TPushControl&) = delete;
  TPushControl& operator=(const TPushControl&) = delete;

  bool Usable() const { return FPush && FPushed && FBlock; }
  void Start(const std::wstring& Group, size_t Count) {
    const size_t Room = sizeof(FBlock->Group) / sizeof(wchar_t);
    std::fill(FBlock->Group, FBlock->Group + Room, L'\0');
    std::copy_n(Group.c_str(), std::min(Group.size(), Room - 1), FBlock->Group);
    FBlock->Count = static_cast<uint32_t>(Count);
    FBlock->Sent = 0;
    ResetEvent(FPushed);  // a late answer to a round that timed out is not this round's
    SetEvent(FPush);
  }
  // Serves this apartment until the server is done; answers the items it sent.
  size_t Finish() {
    // Latched: a successful wait resets the event, and Pump may ask twice.
    bool Done = false;
    if (!Pump([&] { return Done || (Done = WaitForSingleObject(FPushed, 0) == WAIT_OBJECT_0); }, 60000)) return 0;
    return FBlock->Sent;
  }

private:
  HANDLE FPush, FPushed, FMapping;
  TSimLocalPush* FBlock;
};

// --- the two sides -------------------------------------------------------------------

// Where the work goes: the ProgIDs for the library, raw server objects of the
// same classes, and a pushed data change (StartPush timed, EndPush not; it
// answers how many items the server sent).
struct TSide {
  std::wstring Where;  // "in process", "across processes"
  std::function<std::wstring(TSimProfile)> ProgID;
  std::function<TComPtr<IUnknown>(TSimProfile)> RawServer;
  std::function<void(const std::wstring&, size_t)> StartPush;
  std::function<size_t(size_t)> EndPush;
  // The configurations whose server calls are counted (in process only).
  std::vector<std::shared_ptr<TSimServerConfig>> Counted;
};

// The library and the raw calls of one row, on one side.
struct TRunSides {
  explicit TRunSides(const TSide& S) : Lib(L"library " + S.Where), Raw(L"raw " + S.Where) {}
  TBenchSide Lib, Raw;
};

struct TFigures {
  double Lib = 0, Raw = 0;          // medians
  double LibBest = 0, RawBest = 0;  // fastest runs: what is left when the machine's load is not
  // Server calls of one library run and one raw run, where they were counted.
  std::map<std::wstring, unsigned> LibCalls, RawCalls;
};

// Runs timings each of A and B, taken in turns: medians and fastest runs.
TFigures Pair(int Runs, const std::function<double()>& A, const std::function<double()>& B) {
  std::vector<double> TA, TB;
  for (int I = 0; I < Runs; ++I) {
    TA.push_back(A());
    TB.push_back(B());
  }
  std::sort(TA.begin(), TA.end());
  std::sort(TB.begin(), TB.end());
  TFigures F;
  F.Lib = TA[TA.size() / 2];
  F.Raw = TB[TB.size() / 2];
  F.LibBest = TA.front();
  F.RawBest = TB.front();
  return F;
}

std::function<double()> Timed(const std::function<void()>& Work) {
  return [Work] {
    const double Start = Ms();
    Work();
    return Ms() - Start;
  };
}

// The server calls Work makes, by name.
std::map<std::wstring, unsigned> CountCalls(const TSide& S, const std::function<void()>& Work) {
  for (auto& C : S.Counted) C->Faults.Clear();
  Work();
  std::map<std::wstring, unsigned> All;
  for (auto& C : S.Counted)
    for (auto& [Name, N] : C->Faults.CallCounts()) All[Name] += N;
  return All;
}

unsigned Total(const std::map<std::wstring, unsigned>& Calls) {
  unsigned N = 0;
  for (auto& [Name, Count] : Calls) N += Count;
  return N;
}

TOwned<TToviServer> Connect(const TSide& S, TSimProfile P, TBenchSide& Lib) {
  TOwned<TToviServer> Svr(new TToviServer(nullptr));
  Svr->SetConnectDelay(0);
  Lib.Run([&] { Svr->Connect(S.ProgID(P), L""); });
  return Svr;
}

// The raw server's interface Iid into Intf, a failure of the raw side when it has none.
template <class T>
void RawInterface(const TSide& S, TSimProfile P, TComPtr<T>& Intf, REFIID Iid, const wchar_t* Name, TBenchSide& Raw) {
  Raw.Run([&] {
    TComPtr<IUnknown> Server = S.RawServer(P);
    RawCheck(Server.As(Intf, Iid), (std::wstring(L"QueryInterface ") + Name).c_str());
  });
}

// Warms both sides up, then times them in turns and counts their server calls.
TFigures Measure(const TSide& S, int Runs, TRunSides& Sides, const std::function<void()>& Library,
                 const std::function<void()>& RawWork) {
  Sides.Lib.Run(Library);
  Sides.Raw.Run(RawWork);
  TFigures F = Pair(Runs, Timed(Sides.Lib.Wrap(Library)), Timed(Sides.Raw.Wrap(RawWork)));
  F.LibCalls = CountCalls(S, Sides.Lib.Wrap(Library));
  F.RawCalls = CountCalls(S, Sides.Raw.Wrap(RawWork));
  return F;
}

TFigures Properties(const TSide& S, TSimProfile P, const std::vector<std::wstring>& Ids, int Runs, TRunSides& Sides) {
  TOwned<TToviServer> Svr = Connect(S, P, Sides.Lib);
  TComPtr<IOPCBrowse> Browse;
  TComPtr<IOPCItemProperties> Props;
  if (P == TSimProfile::DA3)
    RawInterface(S, P, Browse, IID_IOPCBrowse, L"IOPCBrowse", Sides.Raw);
  else
    RawInterface(S, P, Props, IID_IOPCItemProperties, L"IOPCItemProperties", Sides.Raw);
  auto Library = [&] {
    TOwned<TToviPropertyBrowser> B(new TToviPropertyBrowser(nullptr));
    B->SetOPCServer(Svr.get());
    for (const auto& Id : Ids) B->AddItem(Id);
    for (DWORD Id : BenchPropIds) B->AddProperty(static_cast<int32_t>(Id));
    B->Execute(true);
    const int Last = static_cast<int>(Ids.size()) - 1;
    if (B->Props(Last)->Count() != 3)
      throw EBenchFailure(Format(L"%d properties of the last item, not 3", B->Props(Last)->Count()));
  };
  auto RawWork = [&] { P == TSimProfile::DA3 ? RawProperties3(Browse.get(), Ids) : RawProperties2(Props.get(), Ids); };
  return Measure(S, Runs, Sides, Library, RawWork);
}

TFigures FlatListing(const TSide& S, TSimProfile P, size_t Expected, int Runs, TRunSides& Sides) {
  TOwned<TToviServer> Svr = Connect(S, P, Sides.Lib);
  TToviBrowser& B = *Svr->Browser();
  TComPtr<IOPCBrowse> Browse3;
  TComPtr<IOPCBrowseServerAddressSpace> Browse2;
  if (P == TSimProfile::DA3)
    RawInterface(S, P, Browse3, IID_IOPCBrowse, L"IOPCBrowse", Sides.Raw);
  else
    RawInterface(S, P, Browse2, IID_IOPCBrowseServerAddressSpace, L"IOPCBrowseServerAddressSpace", Sides.Raw);
  auto Library = [&] {
    B.Browse(true);
    if (static_cast<size_t>(B.Count()) != Expected)
      throw EBenchFailure(Format(L"%d items listed of %zu (%ls)", B.Count(), Expected, S.ProgID(P).c_str()));
  };
  auto RawList = [&] {
    const size_t N = P == TSimProfile::DA3 ? RawFlat3(Browse3.get()) : RawFlat2(Browse2.get());
    if (N != Expected) throw EBenchFailure(Format(L"%zu items listed of %zu", N, Expected));
  };
  return Measure(S, Runs, Sides, Library, RawList);
}

// Data changes of N items into one group (DA 3.0), from the push to the
// handler having seen every item: the library's group and OnDatachange, and a
// raw group with a minimal sink, on the same server process.
TFigures DataChange(const TSide& S, std::vector<std::unique_ptr<TRawSink>>& Sinks, size_t N, int Runs,
                    TRunSides& Sides) {
  const std::vector<std::wstring> Ids = ItemIds(N);
  TOwned<TToviServer> Svr = Connect(S, TSimProfile::DA3, Sides.Lib);
  TToviGroup* G = nullptr;
  size_t Seen = 0;
  Sides.Lib.Run([&] {
    G = Svr->OPCGroups()->Add(L"G");
    for (const auto& Id : Ids) G->OPCItems()->AddItem(Id, true);
    G->OPCItems()->OPCAddAllItems(true);
    G->OnDatachange = [&](TObject*, TToviItemList* L) { Seen += static_cast<size_t>(L->Count()); };
  });

  TComPtr<IOPCServer> Server;
  RawInterface(S, TSimProfile::DA3, Server, IID_IOPCServer, L"IOPCServer", Sides.Raw);
  TRawGroup R;
  Sinks.push_back(std::make_unique<TRawSink>(N));  // the stub may release it late
  TRawSink& Sink = *Sinks.back();
  TRawSubscription Sub;
  Sides.Raw.Run([&] {
    RawAddGroup(Server.get(), L"R", R);
    RawAddItems(R, Ids);
    Sub.Advise(R, Sink);
  });
  // A first update after subscribing comes by itself, if the server's first
  // look at the group finds its items already there (on a manual clock there
  // is no later one): let it come before anything is counted.
  Pump([&] { return (Seen >= N || Sides.Lib.Failed()) && (Sink.Seen >= N || Sides.Raw.Failed()); }, 500);

  // One push to Group, timed until the side has seen every item.
  auto Once = [&](const wchar_t* Group, size_t& Counter, TBenchSide& Side) {
    double T = 0;
    Side.Run([&] {
      Counter = 0;
      const double Start = Ms();
      S.StartPush(Group, N);
      const bool All = Pump([&] { return Counter >= N; });
      T = Ms() - Start;
      const size_t Sent = S.EndPush(N);
      if (Sent != N) throw EBenchFailure(Format(L"the server pushed %zu of %zu items", Sent, N));
      if (!All || Counter != N) throw EBenchFailure(Format(L"%zu of %zu items seen", Counter, N));
    });
    return T;
  };
  Once(L"G", Seen, Sides.Lib);  // warm-up on both sides
  Once(L"R", Sink.Seen, Sides.Raw);
  const TFigures F = Pair(Runs, [&] { return Once(L"G", Seen, Sides.Lib); },
                          [&] { return Once(L"R", Sink.Seen, Sides.Raw); });

  Sub.Unadvise();
  RawRemoveGroup(Server.get(), R);
  if (G) {
    G->OnDatachange = nullptr;
    Svr->OPCGroups()->Remove(L"G");
  }
  Pump([] { return false; }, 50);  // late messages of the removed groups
  return F;
}

void Header() {
  std::printf("%-40s %7s | %-30s | %-41s | %s\n", "", "", "in process (medians)", "across processes (medians)", "");
  std::printf("%-40s %7s | %9s %9s %9s | %9s %9s %9s %10s | %s\n", "work", "items", "lib ms", "raw ms", "ratio",
              "lib ms", "raw ms", "ratio", "fastest", "aim");
}

void Row(const char* Work, size_t Items, TFigures In, TFigures Out, double Aim, const TRunSides& InSides,
         const TRunSides& OutSides) {
  if (!SidesSucceeded(Work, {&InSides.Lib, &InSides.Raw, &OutSides.Lib, &OutSides.Raw})) return;
  const double Ratio = Out.Lib / Out.Raw;
  std::printf("%-40s %7zu | %9.2f %9.2f %8.2fx | %9.2f %9.2f %8.2fx %9.2fx | %.1fx %s\n", Work, Items, In.Lib,
              In.Raw, In.Lib / In.Raw, Out.Lib, Out.Raw, Ratio, Out.LibBest / Out.RawBest, Aim,
              Ratio <= Aim ? "within" : "over");
  // Every call of the library crosses as one round trip: where it makes more
  // than the raw client, the names show which.
  if (!In.LibCalls.empty() || !In.RawCalls.empty()) {
    std::printf("%-40s server calls a run: library %u, raw %u", "", Total(In.LibCalls), Total(In.RawCalls));
    std::map<std::wstring, std::pair<unsigned, unsigned>> Differ;
    for (auto& [Name, N] : In.LibCalls) Differ[Name].first = N;
    for (auto& [Name, N] : In.RawCalls) Differ[Name].second = N;
    for (auto& [Name, P] : Differ)
      if (P.first != P.second) std::printf("; %ls %u/%u", Name.c_str(), P.first, P.second);
    std::printf("\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Rows may be chosen by name: properties, browse, datachange (default: all).
  auto Wanted = [&](const char* Rows) {
    if (argc < 2) return true;
    for (int I = 1; I < argc; ++I)
      if (std::strcmp(argv[I], Rows) == 0) return true;
    return false;
  };
  std::vector<std::unique_ptr<TRawSink>> Sinks;  // outlive the apartment's last calls
  TComApartment Com(COINIT_APARTMENTTHREADED);
  RegisterCOMTransport();

  // What crossing needs, registered as an installation would.
  if (RunProcess(L"regsvr32.exe /s " + Quote(BinDir() + L"\\OpcProxy.dll")) != 0 ||
      RunProcess(Quote(BinDir() + L"\\OpcSim.exe") + L" /RegServer") != 0) {
    std::printf("registering OpcProxy.dll or OpcSim.exe failed\n");
    return 1;
  }

  // The in-process server: the same address space and options in this process.
  auto Space = BuildLargeAddressSpace(Branches, PerBranch);
  Space->UseManualClock();
  const size_t Expected = Space->ItemCount();
  auto InDA2 = TSimServerConfig::Create(TSimProfile::DA2, Space);
  auto InDA3 = TSimServerConfig::Create(TSimProfile::DA3, Space);
  InDA3->HasBrowseAddressSpace = false;
  TSimRegistrationOptions O;
  O.DA2 = InDA2;
  O.DA3 = InDA3;
  TSimClassRegistration Reg(O);
  TSide In;
  In.Where = L"in process";
  In.ProgID = [](TSimProfile P) { return TSimClassRegistration::ProgID(P); };
  In.RawServer = [&](TSimProfile P) { return (P == TSimProfile::DA3 ? InDA3 : InDA2)->CreateServer(); };
  size_t InPushed = 0;
  In.StartPush = [&](const std::wstring& Group, size_t N) { InPushed = InDA3->PushDataChange(Group, N); };
  In.EndPush = [&](size_t) { return InPushed; };
  In.Counted = {InDA2, InDA3};

  TLocalServer Local;
  std::wstring Error;
  if (!Local.Start(ServerOptions, Error)) {
    std::printf("OpcSim.exe: %ls\n", Error.c_str());
    return 1;
  }
  TPushControl Control;
  if (!Control.Usable()) {
    std::printf("the push control of OpcSim.exe is not usable\n");
    return 1;
  }
  // The process ends with its last client: one object held throughout keeps
  // every row on the process started here (else COM would start a plain one).
  TComPtr<IUnknown> Keep;
  if (HRESULT Hr = CoCreateInstance(SimLocalClassInfo(TSimProfile::DA3).ClassId, nullptr, CLSCTX_LOCAL_SERVER,
                                    IID_IUnknown, Keep.put_void());
      FAILED(Hr)) {
    std::printf("OpcSim.exe: no server object (0x%08X %ls)\n", static_cast<unsigned>(Hr), OleErrorMessage(Hr).c_str());
    return 1;
  }
  TSide Out;
  Out.Where = L"across processes";
  Out.ProgID = [](TSimProfile P) { return SimLocalClassInfo(P).VerIndProgID; };
  Out.RawServer = [](TSimProfile P) {
    TComPtr<IUnknown> U;
    RawCheck(CoCreateInstance(SimLocalClassInfo(P).ClassId, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, U.put_void()),
             L"CoCreateInstance");
    return U;
  };
  Out.StartPush = [&](const std::wstring& Group, size_t N) { Control.Start(Group, N); };
  Out.EndPush = [&](size_t) { return Control.Finish(); };

  std::printf("OpcSim.exe %ls; library and raw in turns, medians\n", ServerOptions);
  Header();
  // In process first, then across: the arguments of a call are evaluated in no set order.
  const std::vector<std::wstring> PropIds = PropertyItemIds();
  for (TSimProfile P : {TSimProfile::DA3, TSimProfile::DA2}) {
    if (!Wanted("properties")) break;
    const int Runs = P == TSimProfile::DA3 ? 15 : 5;  // DA 2.0: two calls an item
    TRunSides InSides(In), OutSides(Out);
    const TFigures InFig = Properties(In, P, PropIds, Runs, InSides);
    Row(P == TSimProfile::DA3 ? "properties DA 3.0 (GetProperties)" : "properties DA 2.0 (IOPCItemProperties)",
        PropIds.size(), InFig, Properties(Out, P, PropIds, Runs, OutSides), 1.1, InSides, OutSides);
  }
  for (TSimProfile P : {TSimProfile::DA3, TSimProfile::DA2}) {
    if (!Wanted("browse")) break;
    TRunSides InSides(In), OutSides(Out);
    const TFigures InFig = FlatListing(In, P, Expected, 15, InSides);
    Row(P == TSimProfile::DA3 ? "flat walk DA 3.0 (IOPCBrowse)" : "flat listing DA 2.0 (OPC_FLAT)", Expected, InFig,
        FlatListing(Out, P, Expected, 15, OutSides), 1.1, InSides, OutSides);
  }
  for (size_t N : {size_t(1000), size_t(10000)}) {
    if (!Wanted("datachange")) break;
    const int Runs = N >= 10000 ? 11 : 41;
    char Work[64];
    std::snprintf(Work, sizeof Work, "data change, %zu items per update", N);
    TRunSides InSides(In), OutSides(Out);
    const TFigures InFig = DataChange(In, Sinks, N, Runs, InSides);
    Row(Work, N, InFig, DataChange(Out, Sinks, N, Runs, OutSides), 1.2, InSides, OutSides);
  }

  if (!Local.Runs()) std::printf("OpcSim.exe ended early: rows after that measured another server process\n");
  Keep.reset();
  if (!Local.End()) std::printf("OpcSim.exe outlived its last client and was ended\n");
  return 0;
}

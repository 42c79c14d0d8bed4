// The simulation server as an out-of-process COM server: the three profiles
// under the ProgIDs OpcSim.DA1.Local, OpcSim.DA2.Local and OpcSim.DA3.Local
// (LocalServer32), serving the demo address space from one single-threaded
// apartment, which keeps a stub of every interface it serves up for its life
// (TStubAnchors). Multi-use class objects: every client of the computer
// shares one process, which ends once the last server object, group and lock
// of a client are gone.
//
//   OpcSim.exe /RegServer | /UnregServer   write or remove our registry entries
//   OpcSim.exe [-Embedding]                serve (COM starts it so)
//   OpcSim.exe -Embedding --large 200 100 --manual-clock [--pure-da3]
//                                          serve what a benchmark asks for
//   OpcSim.exe -Embedding --cold-cache [--drop-callbacks]
//                                          serve what a test of a client's reads asks for
//   OpcSim.exe -Embedding --stray-completions
//                                          precede each write completion by one the client never asked for
//
// Fault switches and pushed data changes work through the named objects of
// SimLocal.h, which also lists the options.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SimCom.h"
#include "SimLocal.h"
#include "SimRegistration.h"
#include "SimServer.h"

using namespace tovi;
using namespace tovi::sim;

namespace {

const TSimProfile Profiles[] = {TSimProfile::DA1, TSimProfile::DA2, TSimProfile::DA3};

// How long a server nobody asked for waits for its first client.
constexpr ULONGLONG FirstClientGraceMs = 30000;
// How often the loop looks whether the last client has gone.
constexpr DWORD LifetimePollMs = 100;

std::atomic<bool> GServed{false};

// The server's class factory, noting that a client came: from then on the
// process ends when its objects are gone.
class TLocalFactory final : public IClassFactory {
public:
  explicit TLocalFactory(TComPtr<IClassFactory> Inner) : FInner(std::move(Inner)) {}
  STDMETHODIMP QueryInterface(REFIID Iid, void** Ppv) override {
    if (!Ppv) return E_POINTER;
    *Ppv = nullptr;
    if (Iid != IID_IUnknown && Iid != IID_IClassFactory) return E_NOINTERFACE;
    *Ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++FRefs; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG R = --FRefs;
    if (R == 0) delete this;
    return R;
  }
  STDMETHODIMP CreateInstance(IUnknown* Outer, REFIID Iid, void** Ppv) override {
    const HRESULT Hr = FInner->CreateInstance(Outer, Iid, Ppv);
    if (SUCCEEDED(Hr)) GServed = true;
    return Hr;
  }
  STDMETHODIMP LockServer(BOOL Lock) override {
    if (Lock) GServed = true;
    return FInner->LockServer(Lock);
  }

private:
  std::atomic<ULONG> FRefs{1};
  TComPtr<IClassFactory> FInner;
};

std::wstring ExePath() {
  wchar_t Buf[MAX_PATH] = {};
  const DWORD N = GetModuleFileNameW(nullptr, Buf, MAX_PATH);
  return std::wstring(Buf, N);
}

HRESULT RegisterServer() {
  return SimGuard([&]() -> HRESULT {
    const std::wstring Path = ExePath();
    // Another program's ProgID of the same name stays as it is, and then
    // nothing is written: all profiles are checked first.
    for (TSimProfile P : Profiles)
      if (!SimProgIDsAreOurs(HKEY_CLASSES_ROOT, SimLocalClassInfo(P))) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    for (TSimProfile P : Profiles) {
      const TSimClassInfo Info = SimLocalClassInfo(P);
      SimRegisterClassKeys(HKEY_CLASSES_ROOT, Info, std::wstring(), Path);
      if (HRESULT Hr = SimRegisterCategories(Info); FAILED(Hr)) return Hr;
    }
    return S_OK;
  });
}

HRESULT UnregisterServer() {
  return SimGuard([&]() -> HRESULT {
    for (TSimProfile P : Profiles) {
      const TSimClassInfo Info = SimLocalClassInfo(P);
      SimUnregisterCategories(Info);  // absent categories are no error here
      if (SimProgIDsAreOurs(HKEY_CLASSES_ROOT, Info)) {
        SimUnregisterClassKeys(HKEY_CLASSES_ROOT, Info);
      } else {  // the class key is ours whatever the ProgIDs say
        RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + SimGuidText(Info.ClassId)).c_str());
        RegDeleteKeyW(HKEY_CLASSES_ROOT, (L"CLSID\\" + SimGuidText(Info.ClassId)).c_str());
      }
    }
    return S_OK;
  });
}

class TNamedEvent {
public:
  explicit TNamedEvent(const wchar_t* Name) : FHandle(CreateEventW(nullptr, FALSE, FALSE, Name)) {}
  ~TNamedEvent() {
    if (FHandle) CloseHandle(FHandle);
  }
  TNamedEvent(const TNamedEvent&) = delete;
  TNamedEvent& operator=(const TNamedEvent&) = delete;
  HANDLE get() const { return FHandle; }

private:
  HANDLE FHandle;
};

// What the command line asks for.
struct TOptions {
  bool Reg = false, Unreg = false;
  size_t Branches = 0, ItemsPerBranch = 0;  // 0: the demo address space
  bool ManualClock = false;
  bool PureDA3 = false;
  bool ColdCache = false;
  bool DropCallbacks = false;
  bool StrayCompletions = false;
};

bool IsSwitch(const wchar_t* Arg, const wchar_t* Name) {
  return (Arg[0] == L'/' || Arg[0] == L'-') && lstrcmpiW(Arg + 1, Name) == 0;
}

// A whole number from 1 to SimLocalMaxItems, digits only.
std::optional<size_t> Count(const wchar_t* Arg) {
  uint64_t V = 0;
  if (!*Arg) return std::nullopt;
  for (const wchar_t* C = Arg; *C; ++C) {
    if (*C < L'0' || *C > L'9') return std::nullopt;
    V = V * 10 + static_cast<uint64_t>(*C - L'0');
    if (V > SimLocalMaxItems) return std::nullopt;
  }
  if (V == 0) return std::nullopt;
  return static_cast<size_t>(V);
}

// The options, or the reason they are refused in Error.
std::optional<TOptions> ParseOptions(int Argc, LPWSTR* Argv, std::wstring& Error) {
  TOptions O;
  bool Large = false;
  for (int I = 1; I < Argc; ++I) {
    const wchar_t* A = Argv[I];
    if (IsSwitch(A, L"RegServer")) O.Reg = true;
    else if (IsSwitch(A, L"UnregServer")) O.Unreg = true;
    else if (IsSwitch(A, L"Embedding")) continue;
    else if (lstrcmpW(A, L"--manual-clock") == 0) O.ManualClock = true;
    else if (lstrcmpW(A, L"--pure-da3") == 0) O.PureDA3 = true;
    else if (lstrcmpW(A, L"--cold-cache") == 0) O.ColdCache = true;
    else if (lstrcmpW(A, L"--drop-callbacks") == 0) O.DropCallbacks = true;
    else if (lstrcmpW(A, L"--stray-completions") == 0) O.StrayCompletions = true;
    else if (lstrcmpW(A, L"--large") == 0) {
      if (Large) {
        Error = L"--large is given twice";
        return std::nullopt;
      }
      Large = true;
      std::optional<size_t> B = I + 1 < Argc ? Count(Argv[I + 1]) : std::nullopt;
      std::optional<size_t> N = I + 2 < Argc ? Count(Argv[I + 2]) : std::nullopt;
      if (!B || !N) {
        Error = L"--large needs two whole numbers from 1 to " + std::to_wstring(SimLocalMaxItems) +
                L": branches and items per branch";
        return std::nullopt;
      }
      if (static_cast<uint64_t>(*B) * *N > SimLocalMaxItems) {
        Error = L"--large serves at most " + std::to_wstring(SimLocalMaxItems) + L" items";
        return std::nullopt;
      }
      O.Branches = *B;
      O.ItemsPerBranch = *N;
      I += 2;
    } else {
      Error = L"unknown option \"" + std::wstring(A) + L"\"";
      return std::nullopt;
    }
  }
  return O;
}

// A refused command line: the reason and the usage on standard error (a
// starter that gave us one reads it there; we have no window to show it in).
int Usage(const std::wstring& Error) {
  const std::wstring Text = L"OpcSim.exe: " + Error +
                            L"\nusage: OpcSim.exe /RegServer | /UnregServer\n"
                            L"       OpcSim.exe [-Embedding] [--large <branches> <items-per-branch>] "
                            L"[--manual-clock] [--pure-da3] [--cold-cache] [--drop-callbacks] [--stray-completions]\n";
  const std::string Utf8 = WideToUtf8(Text);
  DWORD Written = 0;
  const HANDLE Err = GetStdHandle(STD_ERROR_HANDLE);
  if (Err && Err != INVALID_HANDLE_VALUE) WriteFile(Err, Utf8.data(), static_cast<DWORD>(Utf8.size()), &Written, nullptr);
  OutputDebugStringW(Text.c_str());
  return static_cast<int>(SimLocalUsageExitCode);
}

// The block of the Push event, made by whichever side comes first.
class TPushBlock {
public:
  TPushBlock()
      : FMapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(TSimLocalPush),
                                    SimLocalPushBlockName)),
        FBlock(FMapping ? static_cast<TSimLocalPush*>(MapViewOfFile(FMapping, FILE_MAP_WRITE, 0, 0, sizeof(TSimLocalPush)))
                        : nullptr) {}
  ~TPushBlock() {
    if (FBlock) UnmapViewOfFile(FBlock);
    if (FMapping) CloseHandle(FMapping);
  }
  TPushBlock(const TPushBlock&) = delete;
  TPushBlock& operator=(const TPushBlock&) = delete;
  TSimLocalPush* get() const { return FBlock; }

private:
  HANDLE FMapping;
  TSimLocalPush* FBlock;
};

// One pushed data change: the block is another process's writing, so the
// name is read no further than its array.
void Push(TSimLocalPush* Block, const std::vector<std::shared_ptr<TSimServerConfig>>& Configs) {
  if (!Block) return;
  const std::wstring Group(Block->Group, wcsnlen(Block->Group, sizeof(Block->Group) / sizeof(wchar_t)));
  const size_t Count = Block->Count;
  size_t Sent = 0;
  for (auto& C : Configs) {
    try {
      Sent += C->PushDataChange(Group, Count);
    } catch (...) {
      // a group that went away under the call sent nothing
    }
  }
  Block->Sent = static_cast<uint32_t>(Sent);
}

// Wine serves the interfaces of a process through one RPC interface per IID,
// counted by the stubs of that IID; when the last such stub goes, it takes the
// RPC interface down and waits, holding its registration lock, for the calls
// of that IID under way. Releases run on our one apartment thread, and the
// calls under way wait for that very thread: the server stalled inside a
// client's RemRelease, and every client with it. So one stub of every
// interface the server serves stays up for the life of the process, on
// objects of our own that no client sees: the count of an IID never falls to
// zero, and the wait never comes, whatever the clients call. (Serving from
// the multi-threaded apartment would take locks in every object and still
// stall a call that hands out an interface on that registration lock.)
class TStubAnchors {
public:
  TStubAnchors() = default;
  TStubAnchors(const TStubAnchors&) = delete;
  TStubAnchors& operator=(const TStubAnchors&) = delete;
  ~TStubAnchors() { Clear(); }

  // A server object of Config with a group, an item, its connection points
  // and enumerators, each interface they answer held marshalled.
  void AnchorServerOf(TSimServerConfig& Config) {
    TComPtr<IUnknown> Server = Config.CreateServer();
    Anchor(Server.get());
    TComPtr<IOPCServer> Opc;
    if (FAILED(Server->QueryInterface(IID_IOPCServer, Opc.put_void()))) return;
    AnchorPoints(Server.get());
    TComPtr<IUnknown> Enum;
    if (SUCCEEDED(Opc->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumUnknown, Enum.put()))) Anchor(Enum.get());
    if (SUCCEEDED(Opc->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString, Enum.put()))) Anchor(Enum.get());
    TComPtr<IOPCItemMgt> Group;
    OPCHANDLE Handle = 0;
    DWORD Rate = 0;
    if (FAILED(Opc->AddGroup(L"OpcSim.Anchor", FALSE, 1000, 0, nullptr, nullptr, 0, &Handle, &Rate, IID_IOPCItemMgt,
                             reinterpret_cast<IUnknown**>(Group.put()))))
      return;
    Anchor(Group.get());
    AnchorPoints(Group.get());
    const std::wstring Id = FirstItemID(Config.Space->Root());
    OPCITEMDEF Def{};
    Def.szItemID = const_cast<LPWSTR>(Id.c_str());
    Def.szAccessPath = const_cast<LPWSTR>(L"");
    OPCITEMRESULT* Results = nullptr;
    HRESULT* Errors = nullptr;
    if (SUCCEEDED(Group->AddItems(1, &Def, &Results, &Errors))) {
      if (Results) CoTaskMemFree(Results[0].pBlob);
      if (Group->CreateEnumerator(IID_IEnumOPCItemAttributes, Enum.put()) == S_OK) Anchor(Enum.get());
    }
    CoTaskMemFree(Results);
    CoTaskMemFree(Errors);
  }

  // Every interface Object answers that none holds yet.
  void Anchor(IUnknown* Object) {
    for (const IID* Iid : Served) {
      if (FHeld.count(*Iid)) continue;
      TComPtr<IUnknown> Itf;
      if (FAILED(Object->QueryInterface(*Iid, Itf.put_void()))) continue;
      TComPtr<IStream> Stream;
      if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, Stream.put()))) continue;
      if (FAILED(CoMarshalInterface(Stream.get(), *Iid, Itf.get(), MSHCTX_LOCAL, nullptr, MSHLFLAGS_TABLESTRONG)))
        continue;
      FHeld.emplace(*Iid, std::move(Stream));
    }
  }

  // Gives the stubs back (at the end, with no client left).
  void Clear() {
    for (auto& [Iid, Stream] : FHeld) {
      const LARGE_INTEGER Zero{};
      Stream->Seek(Zero, STREAM_SEEK_SET, nullptr);
      CoReleaseMarshalData(Stream.get());
    }
    FHeld.clear();
  }

private:
  // Every interface of the server's objects, IClassFactory included: a class
  // object revoked while a client's CreateInstance is on its way would stall too.
  static constexpr const IID* Served[] = {
      &IID_IUnknown, &IID_IClassFactory, &IID_IOPCServer, &IID_IOPCCommon, &IID_IConnectionPointContainer,
      &IID_IOPCItemProperties, &IID_IOPCBrowse, &IID_IOPCBrowseServerAddressSpace, &IID_IOPCItemIO,
      &IID_IConnectionPoint, &IID_IEnumConnectionPoints, &IID_IEnumString, &IID_IEnumUnknown,
      &IID_IEnumOPCItemAttributes, &IID_IOPCItemMgt, &IID_IOPCGroupStateMgt, &IID_IOPCGroupStateMgt2,
      &IID_IOPCSyncIO, &IID_IOPCSyncIO2, &IID_IOPCAsyncIO, &IID_IOPCAsyncIO2, &IID_IOPCAsyncIO3,
      &IID_IOPCItemDeadbandMgt, &IID_IDataObject};

  struct TIidLess {
    bool operator()(const IID& A, const IID& B) const { return std::memcmp(&A, &B, sizeof(IID)) < 0; }
  };

  static std::wstring FirstItemID(const TSimNode& Node) {
    if (Node.IsItem()) return Node.ItemID();
    for (auto& C : Node.Children())
      if (std::wstring Id = FirstItemID(*C); !Id.empty()) return Id;
    return {};
  }

  // The container's connection points and their enumerator.
  void AnchorPoints(IUnknown* Object) {
    TComPtr<IConnectionPointContainer> Cpc;
    if (FAILED(Object->QueryInterface(IID_IConnectionPointContainer, Cpc.put_void()))) return;
    TComPtr<IEnumConnectionPoints> Points;
    if (FAILED(Cpc->EnumConnectionPoints(Points.put())) || !Points) return;
    Anchor(Points.get());
    TComPtr<IConnectionPoint> Point;
    ULONG Got = 0;
    if (Points->Next(1, Point.put(), &Got) == S_OK) Anchor(Point.get());
  }

  std::map<IID, TComPtr<IStream>, TIidLess> FHeld;
};

[[noreturn]] void Crash() {
  TerminateProcess(GetCurrentProcess(), SimLocalCrashExitCode);
  ExitProcess(SimLocalCrashExitCode);
}

int Serve(const TOptions& Options) {
  TComApartment Apartment(COINIT_APARTMENTTHREADED);
  if (FAILED(Apartment.Result())) return Apartment.Result();
  HANDLE Alive = CreateMutexW(nullptr, TRUE, SimLocalAliveName);
  // Someone holds it a moment (a test looking whether we run, or a server
  // that is just ending): ownership is not granted then, so wait for it.
  if (Alive && GetLastError() == ERROR_ALREADY_EXISTS) {
    const DWORD W = WaitForSingleObject(Alive, 10000);
    if (W != WAIT_OBJECT_0 && W != WAIT_ABANDONED) {
      // Another server serves: two would share the control channel's events.
      CloseHandle(Alive);
      return static_cast<int>(SimLocalBusyExitCode);
    }
  }
  TNamedEvent Shutdown(SimLocalShutdownName), Exit(SimLocalExitName), Hang(SimLocalHangName),
      Resume(SimLocalResumeName), PushEvent(SimLocalPushName), Pushed(SimLocalPushedName);
  TPushBlock Block;

  auto Space = Options.Branches ? BuildLargeAddressSpace(Options.Branches, Options.ItemsPerBranch)
                                : BuildDemoAddressSpace();
  if (Options.ManualClock) Space->UseManualClock();
  std::vector<std::shared_ptr<TSimServerConfig>> Configs;
  std::vector<DWORD> Cookies;
  auto Revoke = [&] {
    for (DWORD C : Cookies) CoRevokeClassObject(C);
    Cookies.clear();
  };
  TStubAnchors Anchors;
  std::vector<TComPtr<IClassFactory>> Factories;
  for (TSimProfile P : Profiles) {
    Configs.push_back(TSimServerConfig::Create(P, Space));
    if (P == TSimProfile::DA3 && Options.PureDA3) Configs.back()->HasBrowseAddressSpace = false;
    Configs.back()->Faults.ColdCache = Options.ColdCache;
    Configs.back()->Faults.DropCallbacks = Options.DropCallbacks;
    Configs.back()->Faults.StrayCompletionFirst = Options.StrayCompletions;
    Factories.push_back(TComPtr<IClassFactory>::Attach(new TLocalFactory(CreateSimClassFactory(Configs.back()))));
    Anchors.Anchor(Factories.back().get());
    Anchors.AnchorServerOf(*Configs.back());
  }
  // What the anchors hold is ours for the whole life: the process ends when
  // nothing beyond it is left.
  const TSimResourceCounts Kept = SimResourceCounts();
  for (size_t I = 0; I < std::size(Profiles); ++I) {
    DWORD Cookie = 0;
    const HRESULT Hr = CoRegisterClassObject(SimLocalClassInfo(Profiles[I]).ClassId, Factories[I].get(),
                                             CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &Cookie);
    if (FAILED(Hr)) {
      Revoke();
      if (Alive) CloseHandle(Alive);
      return Hr;
    }
    Cookies.push_back(Cookie);
  }
  // Manual-reset and left set to the end: a starter that looks late still sees it.
  const HANDLE Ready = CreateEventW(nullptr, TRUE, FALSE, SimLocalReadyName);
  if (Ready) SetEvent(Ready);

  const ULONGLONG Start = GetTickCount64();
  const HANDLE Waits[] = {Shutdown.get(), Exit.get(), Hang.get(), PushEvent.get()};
  for (;;) {
    const DWORD W = MsgWaitForMultipleObjects(4, Waits, FALSE, LifetimePollMs, QS_ALLINPUT);
    if (W == WAIT_OBJECT_0) {
      for (auto& C : Configs) C->SendShutdown(SimLocalShutdownReason);
    } else if (W == WAIT_OBJECT_0 + 1) {
      Revoke();
      Crash();
    } else if (W == WAIT_OBJECT_0 + 2) {
      const HANDLE Until[] = {Exit.get(), Resume.get()};
      if (WaitForMultipleObjects(2, Until, FALSE, INFINITE) == WAIT_OBJECT_0) {
        Revoke();
        Crash();
      }
    } else if (W == WAIT_OBJECT_0 + 3) {
      Push(Block.get(), Configs);
      SetEvent(Pushed.get());
    } else {
      MSG Msg;
      while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&Msg);
        DispatchMessageW(&Msg);
      }
    }
    if (!SimCanUnload(Kept)) continue;
    if (GServed || GetTickCount64() - Start > FirstClientGraceMs) {
      // No new client from here on; one that came in between is still served.
      Revoke();
      if (SimCanUnload(Kept)) break;
    }
  }
  Revoke();
  Anchors.Clear();
  Factories.clear();
  Configs.clear();
  if (Ready) CloseHandle(Ready);
  // Alive is left to the end of the process (abandoned, not released): a
  // waiter must not see us gone while COM could still reach this process.
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int Argc = 0;
  LPWSTR* Argv = CommandLineToArgvW(GetCommandLineW(), &Argc);
  if (!Argv) return Usage(L"no command line");
  std::wstring Error;
  const std::optional<TOptions> Options = ParseOptions(Argc, Argv, Error);
  LocalFree(Argv);
  if (!Options) return Usage(Error);
  if (Options->Reg || Options->Unreg) {
    TComApartment Apartment(COINIT_APARTMENTTHREADED);
    return static_cast<int>(Options->Reg ? RegisterServer() : UnregisterServer());
  }
  return Serve(*Options);
}

// The simulation server as an out-of-process COM server: the three profiles
// under the ProgIDs OpcSim.DA1.Local, OpcSim.DA2.Local and OpcSim.DA3.Local
// (LocalServer32), serving the demo address space from one single-threaded
// apartment. Multi-use class objects: every client of the computer shares one
// process, which ends once the last server object, group and lock are gone.
//
//   OpcSim.exe /RegServer | /UnregServer   write or remove our registry entries
//   OpcSim.exe [-Embedding]                serve (COM starts it so)
//
// Fault switches for tests work through the named objects of SimLocal.h.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <memory>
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
    for (TSimProfile P : Profiles) {
      const TSimClassInfo Info = SimLocalClassInfo(P);
      // Another program's ProgID of the same name stays as it is.
      if (!SimProgIDsAreOurs(HKEY_CLASSES_ROOT, Info)) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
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

[[noreturn]] void Crash() {
  TerminateProcess(GetCurrentProcess(), SimLocalCrashExitCode);
  ExitProcess(SimLocalCrashExitCode);
}

int Serve() {
  TComApartment Apartment(COINIT_APARTMENTTHREADED);
  if (FAILED(Apartment.Result())) return Apartment.Result();
  HANDLE Alive = CreateMutexW(nullptr, TRUE, SimLocalAliveName);
  // Someone holds it a moment (a test looking whether we run, or a server
  // that is just ending): ownership is not granted then, so wait for it.
  if (Alive && GetLastError() == ERROR_ALREADY_EXISTS) WaitForSingleObject(Alive, 10000);
  TNamedEvent Shutdown(SimLocalShutdownName), Exit(SimLocalExitName), Hang(SimLocalHangName),
      Resume(SimLocalResumeName);

  auto Space = BuildDemoAddressSpace();
  std::vector<std::shared_ptr<TSimServerConfig>> Configs;
  std::vector<DWORD> Cookies;
  auto Revoke = [&] {
    for (DWORD C : Cookies) CoRevokeClassObject(C);
    Cookies.clear();
  };
  for (TSimProfile P : Profiles) {
    Configs.push_back(TSimServerConfig::Create(P, Space));
    TComPtr<IClassFactory> Factory = TComPtr<IClassFactory>::Attach(new TLocalFactory(CreateSimClassFactory(Configs.back())));
    DWORD Cookie = 0;
    const HRESULT Hr = CoRegisterClassObject(SimLocalClassInfo(P).ClassId, Factory.get(), CLSCTX_LOCAL_SERVER,
                                             REGCLS_MULTIPLEUSE, &Cookie);
    if (FAILED(Hr)) {
      Revoke();
      if (Alive) CloseHandle(Alive);
      return Hr;
    }
    Cookies.push_back(Cookie);
  }

  const ULONGLONG Start = GetTickCount64();
  const HANDLE Waits[] = {Shutdown.get(), Exit.get(), Hang.get()};
  for (;;) {
    const DWORD W = MsgWaitForMultipleObjects(3, Waits, FALSE, LifetimePollMs, QS_ALLINPUT);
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
    } else {
      MSG Msg;
      while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&Msg);
        DispatchMessageW(&Msg);
      }
    }
    if (!SimCanUnload()) continue;
    if (GServed || GetTickCount64() - Start > FirstClientGraceMs) {
      // No new client from here on; one that came in between is still served.
      Revoke();
      if (SimCanUnload()) break;
    }
  }
  Revoke();
  Configs.clear();
  // Alive is left to the end of the process (abandoned, not released): a
  // waiter must not see us gone while COM could still reach this process.
  return 0;
}

bool IsSwitch(const wchar_t* Arg, const wchar_t* Name) {
  return (Arg[0] == L'/' || Arg[0] == L'-') && lstrcmpiW(Arg + 1, Name) == 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int Argc = 0;
  LPWSTR* Argv = CommandLineToArgvW(GetCommandLineW(), &Argc);
  bool Reg = false, Unreg = false;
  for (int I = 1; I < Argc; ++I) {
    if (IsSwitch(Argv[I], L"RegServer")) Reg = true;
    else if (IsSwitch(Argv[I], L"UnregServer")) Unreg = true;
  }
  LocalFree(Argv);
  if (Reg || Unreg) {
    TComApartment Apartment(COINIT_APARTMENTTHREADED);
    return static_cast<int>(Reg ? RegisterServer() : UnregisterServer());
  }
  return Serve();
}

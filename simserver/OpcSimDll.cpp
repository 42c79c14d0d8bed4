// The simulation server as an in-process COM server DLL: the three profiles
// under the ProgIDs OpcSim.DA1, OpcSim.DA2 and OpcSim.DA3 and the OPC DA
// component categories, serving the demo address space. The OPC server
// enumerator is deliberately not served here.
#include <windows.h>

#include <memory>
#include <mutex>

#include "SimCom.h"
#include "SimRegistration.h"
#include "SimServer.h"

using namespace tovi::sim;

namespace {

HINSTANCE GInstance = nullptr;

const TSimProfile Profiles[] = {TSimProfile::DA1, TSimProfile::DA2, TSimProfile::DA3};

// One configuration per profile, over one shared demo address space, made on first use.
std::shared_ptr<TSimServerConfig> ConfigOf(TSimProfile Profile) {
  static std::mutex Lock;
  static std::shared_ptr<TSimAddressSpace> Space;
  static std::shared_ptr<TSimServerConfig> Configs[3];
  std::lock_guard<std::mutex> L(Lock);
  if (!Space) Space = BuildDemoAddressSpace();
  auto& C = Configs[static_cast<int>(Profile) - 1];
  if (!C) C = TSimServerConfig::Create(Profile, Space);
  return C;
}

std::wstring ModulePath() {
  wchar_t Buf[MAX_PATH] = {};
  DWORD N = GetModuleFileNameW(GInstance, Buf, MAX_PATH);
  return std::wstring(Buf, N);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE Instance, DWORD Reason, LPVOID) {
  if (Reason == DLL_PROCESS_ATTACH) {
    GInstance = Instance;
    DisableThreadLibraryCalls(Instance);
  }
  return TRUE;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID Clsid, REFIID Iid, void** Ppv) {
  if (!Ppv) return E_POINTER;
  *Ppv = nullptr;
  return SimGuard([&]() -> HRESULT {
    for (TSimProfile P : Profiles)
      if (IsEqualCLSID(Clsid, SimClassInfo(P, true).ClassId))
        return CreateSimClassFactory(ConfigOf(P))->QueryInterface(Iid, Ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
  });
}

extern "C" HRESULT WINAPI DllCanUnloadNow() { return SimCanUnload() ? S_OK : S_FALSE; }

extern "C" HRESULT WINAPI DllRegisterServer() {
  return SimGuard([&]() -> HRESULT {
    const std::wstring Path = ModulePath();
    for (TSimProfile P : Profiles) {
      const TSimClassInfo Info = SimClassInfo(P, true);
      SimRegisterClassKeys(HKEY_CLASSES_ROOT, Info, Path);
      if (HRESULT Hr = SimRegisterCategories(Info); FAILED(Hr)) return Hr;
    }
    return S_OK;
  });
}

extern "C" HRESULT WINAPI DllUnregisterServer() {
  return SimGuard([&]() -> HRESULT {
    for (TSimProfile P : Profiles) {
      const TSimClassInfo Info = SimClassInfo(P, true);
      SimUnregisterCategories(Info);  // absent categories are no error here
      SimUnregisterClassKeys(HKEY_CLASSES_ROOT, Info);
    }
    return S_OK;
  });
}

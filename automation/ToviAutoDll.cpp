// ToviAuto.dll: the in-process COM server of the OPC DA Automation objects.
// Only OPCServer is created by clients; the other objects come from it.
#include <windows.h>

#include "ToviAutoDispatch.h"
#include "ToviAutoObjects.h"
#include "ToviAutoRegistry.h"
#include "ToviCOMDA.h"

using namespace tovi;
using namespace tovi::autom;

namespace {

class TServerFactory : public IClassFactory {
public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID Iid, void** Ppv) override {
    if (!Ppv) return E_POINTER;
    *Ppv = nullptr;
    if (!IsEqualIID(Iid, IID_IUnknown) && !IsEqualIID(Iid, IID_IClassFactory)) return E_NOINTERFACE;
    *Ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  // One static factory: its references do not keep the DLL (LockServer does).
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* Outer, REFIID Iid, void** Ppv) override {
    if (!Ppv) return E_POINTER;
    *Ppv = nullptr;
    if (Outer) return CLASS_E_NOAGGREGATION;
    try {
      RegisterCOMTransport();
      PinModule();
      TComPtr<TAutoServer> S = MakeObject<TAutoServer>();
      return S->QueryInterface(Iid, Ppv);
    } catch (...) {
      return ReportCurrentException(IID_IClassFactory);
    }
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL Lock) override {
    if (Lock)
      ModuleAddRef();
    else
      ModuleRelease();
    return S_OK;
  }

private:
  // The library's worker threads and its window class outlive the objects
  // that started them: once it has run, the DLL stays until the process ends.
  static void PinModule() {
    HMODULE M = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&PinModule), &M);
  }
};

TServerFactory GFactory;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE Instance, DWORD Reason, LPVOID) {
  if (Reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(Instance);
  return TRUE;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID Clsid, REFIID Iid, void** Ppv) {
  if (!Ppv) return E_POINTER;
  *Ppv = nullptr;
  // The standard's class is served too: it reaches us only where the
  // registration (regsvr32 /i:standard) gave it to this DLL.
  if (!IsEqualCLSID(Clsid, CLSID_ToviOPCServer) && !IsEqualCLSID(Clsid, CLSID_OPCServer))
    return CLASS_E_CLASSNOTAVAILABLE;
  return GFactory.QueryInterface(Iid, Ppv);
}

extern "C" HRESULT WINAPI DllCanUnloadNow() { return ModuleInUse() ? S_FALSE : S_OK; }

extern "C" HRESULT WINAPI DllRegisterServer() { return RegisterAutomation(HKEY_CLASSES_ROOT, ModulePath(), false); }

extern "C" HRESULT WINAPI DllUnregisterServer() { return UnregisterAutomation(HKEY_CLASSES_ROOT, ModulePath()); }

// regsvr32 /i:standard also registers the standard's ProgIDs and class where
// no other program holds them; /u /i:standard removes whatever points at us.
extern "C" HRESULT WINAPI DllInstall(BOOL Install, LPCWSTR CmdLine) {
  const std::wstring Mode = CmdLine ? CmdLine : L"";
  const bool Standard = CompareStringOrdinal(Mode.c_str(), -1, L"standard", -1, TRUE) == CSTR_EQUAL;
  if (!Standard && !Mode.empty()) return E_INVALIDARG;
  return Install ? RegisterAutomation(HKEY_CLASSES_ROOT, ModulePath(), Standard)
                 : UnregisterAutomation(HKEY_CLASSES_ROOT, ModulePath());
}

// Class IDs of the simulation server, its class factories, in-process
// registration for tests (CoRegisterClassObject) and the registry entries
// (ProgIDs, class keys, OPC component categories) shared with the DLL.
#pragma once

#include <objbase.h>

#include <memory>
#include <string>
#include <vector>

#include "tovi/ComTypes.h"
#include "SimServer.h"

namespace tovi::sim {

// Classes of the server DLL, ProgIDs "OpcSim.DA1", "OpcSim.DA2", "OpcSim.DA3".
extern const CLSID CLSID_OpcSimDA1;  // {7E8336CC-14B1-4941-ADE3-37A5399B4DE4}
extern const CLSID CLSID_OpcSimDA2;  // {6EC84E8D-83B7-4EAE-A2C0-2F85A52E6BF7}
extern const CLSID CLSID_OpcSimDA3;  // {B58804FA-F63C-4E66-83F4-269736D835A7}
// Classes tests register in-process, ProgIDs "OpcSim.Test.DA1" ... "OpcSim.Test.DA3";
// distinct from the DLL's so that both can live in one prefix and one process.
extern const CLSID CLSID_OpcSimTestDA1;  // {F9FF46CE-7339-4C53-A501-A3C14F2B7A3B}
extern const CLSID CLSID_OpcSimTestDA2;  // {911C5F58-18F5-49CB-9010-06448F434337}
extern const CLSID CLSID_OpcSimTestDA3;  // {96699E13-7621-4716-AC32-278DACC66329}
// Classes of the local server OpcSim.exe, ProgIDs "OpcSim.DA1.Local" ... "OpcSim.DA3.Local".
extern const CLSID CLSID_OpcSimLocalDA1;  // {38A14441-117C-4DC6-A5D4-A5FEBEFC6B77}
extern const CLSID CLSID_OpcSimLocalDA2;  // {EF672006-48C2-4956-BF6B-175059FAEAC6}
extern const CLSID CLSID_OpcSimLocalDA3;  // {D94E92FF-2651-41F8-ABC4-BCAEAE6AE7E9}
// The OPC server enumerator's class is CLSID_OpcServerList (_OPCCOMN.h).

// What the registry and the enumerator know of a class.
struct TSimClassInfo {
  CLSID ClassId = {};
  std::wstring ProgID;        // e.g. OpcSim.DA2.1
  std::wstring VerIndProgID;  // e.g. OpcSim.DA2
  std::wstring UserType;      // caption
  std::vector<CATID> Categories;
};

// The class of a profile: the DLL's (ForDll) or the in-process test class.
// Categories: DA 1.0 -> DA10; DA 2.0 -> DA10, DA20; DA 3.0 -> DA20, DA30.
TSimClassInfo SimClassInfo(TSimProfile Profile, bool ForDll);
// The class of a profile in the local server OpcSim.exe (same categories).
TSimClassInfo SimLocalClassInfo(TSimProfile Profile);

// A class factory making server objects of Config, or (Config null) the
// OPC server enumerator.
TComPtr<IClassFactory> CreateSimClassFactory(std::shared_ptr<TSimServerConfig> Config);

// --- registry -----------------------------------------------------------------
// Root: HKEY_CLASSES_ROOT, or HKEY_CURRENT_USER for per-user entries under
// Software\Classes. Raise EOleSysError on failure.
//   <Root>\<VerIndProgID> = UserType, \CLSID = {clsid}, \CurVer = ProgID
//   <Root>\<ProgID> = UserType, \CLSID = {clsid}
//   <Root>\CLSID\{clsid} = UserType, \ProgID, \VersionIndependentProgID,
//        \InprocServer32 = DllPath, ThreadingModel = Apartment (only with a DllPath)
//        \LocalServer32 = "ExePath" (only with an ExePath)
void SimRegisterClassKeys(HKEY Root, const TSimClassInfo& Info, const std::wstring& DllPath,
                          const std::wstring& ExePath = std::wstring());
// Whether the ProgIDs of Info are absent or name Info's class: another
// program's ProgID of the same name is neither taken over nor deleted.
bool SimProgIDsAreOurs(HKEY Root, const TSimClassInfo& Info);
void SimUnregisterClassKeys(HKEY Root, const TSimClassInfo& Info);
// The OPC categories of the class through the component categories manager
// (category descriptions included).
HRESULT SimRegisterCategories(const TSimClassInfo& Info);
HRESULT SimUnregisterCategories(const TSimClassInfo& Info);

// --- in-process registration for tests ------------------------------------------

struct TSimRegistrationOptions {
  // Configurations to register; a null one is not registered.
  std::shared_ptr<TSimServerConfig> DA1, DA2, DA3;
  bool ServerList = false;  // also the OPC server enumerator (CLSID_OpcServerList)
  DWORD ClassContext = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER;
  // Write ProgIDs, class keys and categories, so that CLSIDFromProgID,
  // ProgIDFromCLSID and the component categories manager know the classes.
  bool RegistryEntries = true;
  // HKEY_CURRENT_USER writes per-user entries (Software\Classes); Wine 8 does
  // not merge those into HKEY_CLASSES_ROOT, so CLSIDFromProgID does not see
  // them there: under Wine keep the default.
  HKEY RegistryRoot = HKEY_CLASSES_ROOT;
  // Add the registered profiles to the enumerator's catalog.
  bool AddToCatalog = true;
};

// Registers class factories with CoRegisterClassObject for its lifetime (in
// the calling apartment); the destructor revokes them and removes the
// registry and catalog entries it made.
class TSimClassRegistration {
public:
  explicit TSimClassRegistration(TSimRegistrationOptions Options);  // raises EOleSysError
  ~TSimClassRegistration();
  TSimClassRegistration(const TSimClassRegistration&) = delete;
  TSimClassRegistration& operator=(const TSimClassRegistration&) = delete;

  static CLSID ClassId(TSimProfile Profile) { return SimClassInfo(Profile, false).ClassId; }
  static std::wstring ProgID(TSimProfile Profile) { return SimClassInfo(Profile, false).VerIndProgID; }
  static std::wstring ClassIdText(TSimProfile Profile);

private:
  void Revoke() noexcept;
  TSimRegistrationOptions FOptions;
  std::vector<DWORD> FCookies;
  std::vector<TSimClassInfo> FRegistered;  // registry entries written
  std::vector<CLSID> FCatalogued;
};

// Text of a GUID in registry form, braces included.
std::wstring SimGuidText(const GUID& G);

}  // namespace tovi::sim

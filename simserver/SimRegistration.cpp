/*
 * Builds the class descriptions of each profile (CLSID, ProgIDs, caption, OPC categories), writes
 * and removes their registry keys and component categories, and registers class factories with COM
 * for tests. SimClassInfo and SimLocalClassInfo produce the TSimClassInfo that
 * SimRegisterClassKeys, SimRegisterCategories and the server catalog consume.
 * TSimClassRegistration records each cookie, registry entry and catalog entry as it makes it, so
 * that Revoke, run by the destructor or by a failing constructor, can undo them. The class factory
 * makes a server of its configuration, or the OPC server enumerator when it has none.
 */
#include "SimRegistration.h"

#include <comcat.h>

#include "_OPCCOMN.h"
#include "SimCom.h"
#include "SimServerList.h"

namespace tovi::sim {

const CLSID CLSID_OpcSimDA1 = {0x7E8336CC, 0x14B1, 0x4941, {0xAD, 0xE3, 0x37, 0xA5, 0x39, 0x9B, 0x4D, 0xE4}};
const CLSID CLSID_OpcSimDA2 = {0x6EC84E8D, 0x83B7, 0x4EAE, {0xA2, 0xC0, 0x2F, 0x85, 0xA5, 0x2E, 0x6B, 0xF7}};
const CLSID CLSID_OpcSimDA3 = {0xB58804FA, 0xF63C, 0x4E66, {0x83, 0xF4, 0x26, 0x97, 0x36, 0xD8, 0x35, 0xA7}};
const CLSID CLSID_OpcSimTestDA1 = {0xF9FF46CE, 0x7339, 0x4C53, {0xA5, 0x01, 0xA3, 0xC1, 0x4F, 0x2B, 0x7A, 0x3B}};
const CLSID CLSID_OpcSimTestDA2 = {0x911C5F58, 0x18F5, 0x49CB, {0x90, 0x10, 0x06, 0x44, 0x8F, 0x43, 0x43, 0x37}};
const CLSID CLSID_OpcSimTestDA3 = {0x96699E13, 0x7621, 0x4716, {0xAC, 0x32, 0x27, 0x8D, 0xAC, 0xC6, 0x63, 0x29}};
const CLSID CLSID_OpcSimLocalDA1 = {0x38A14441, 0x117C, 0x4DC6, {0xA5, 0xD4, 0xA5, 0xFE, 0xBE, 0xFC, 0x6B, 0x77}};
const CLSID CLSID_OpcSimLocalDA2 = {0xEF672006, 0x48C2, 0x4956, {0xBF, 0x6B, 0x17, 0x50, 0x59, 0xFA, 0xEA, 0xC6}};
const CLSID CLSID_OpcSimLocalDA3 = {0xD94E92FF, 0x2651, 0x41F8, {0xAB, 0xC4, 0xBC, 0xAE, 0xAE, 0x6A, 0xE7, 0xE9}};

namespace {

// Category descriptions (the category IDs come from the IDL).
struct TCategory {
  const CATID* Id;
  const wchar_t* Description;
};
// Each OPC DA category with its description; SimRegisterCategories registers the description only
// of the categories the class itself belongs to.
const TCategory Categories[] = {
    {&CATID_OPCDAServer10, OPC_CATEGORY_DESCRIPTION_DA10},
    {&CATID_OPCDAServer20, OPC_CATEGORY_DESCRIPTION_DA20},
    {&CATID_OPCDAServer30, OPC_CATEGORY_DESCRIPTION_DA30},
};

// Factory behind every CoRegisterClassObject of this file: with a configuration it makes servers
// of that configuration, with a null one the OPC server enumerator. Reference counting goes
// through TSimObject's DoAddRef and DoRelease.
class TSimClassFactory final : public TSimObject, public IClassFactory {
public:
  explicit TSimClassFactory(std::shared_ptr<TSimServerConfig> Config)
      : TSimObject(TSimObjectKind::ClassFactory), FConfig(std::move(Config)) {}

  // IUnknown and IClassFactory both answer with the IClassFactory base, so both queries give the
  // same pointer; any other IID gets E_NOINTERFACE with *Ppv nulled.
  STDMETHODIMP QueryInterface(REFIID Iid, void** Ppv) override {
    if (!Ppv) return E_POINTER;
    *Ppv = nullptr;
    if (Iid != IID_IUnknown && Iid != IID_IClassFactory) return E_NOINTERFACE;
    *Ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return DoAddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return DoRelease(); }

  // Each call makes a new object and then asks it for Iid; the object is reachable only through
  // Obj, so when that QueryInterface fails the caller is left with a null pointer and the error.
  STDMETHODIMP CreateInstance(IUnknown* Outer, REFIID Iid, void** Ppv) override {
    if (!Ppv) return E_POINTER;
    *Ppv = nullptr;
    if (Outer) return CLASS_E_NOAGGREGATION;
    return SimGuard([&] {
      TComPtr<IUnknown> Obj = FConfig ? FConfig->CreateServer() : CreateSimServerList();
      return Obj->QueryInterface(Iid, Ppv);
    });
  }
  // Forwards the lock count to SimLockServer and reports S_OK whatever it does.
  STDMETHODIMP LockServer(BOOL Lock) override {
    SimLockServer(Lock != FALSE);
    return S_OK;
  }

private:
  std::shared_ptr<TSimServerConfig> FConfig;
};

// Opens (creating) a key below the root; Software\Classes for HKEY_CURRENT_USER.
HKEY CreateKey(HKEY Root, const std::wstring& Path) {
  // For HKEY_CURRENT_USER and Path CLSID\{x} the key opened is Software\Classes\CLSID\{x}; any
  // other root takes Path as it is. Keys are opened for writing only, and a failure raises
  // EOleSysError carrying the Win32 code as an HRESULT.
  const std::wstring Full = Root == HKEY_CURRENT_USER ? L"Software\\Classes\\" + Path : Path;
  HKEY Key = nullptr;
  LONG R = RegCreateKeyExW(Root, Full.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &Key, nullptr);
  if (R != ERROR_SUCCESS) throw EOleSysError(L"Cannot create registry key " + Full, HRESULT_FROM_WIN32(R));
  return Key;
}

// A null Name writes the key's default value. The byte size counts the terminating NUL: Apartment,
// 9 characters, is written as 20 bytes.
void SetValue(HKEY Root, const std::wstring& Path, const wchar_t* Name, const std::wstring& Value) {
  HKEY Key = CreateKey(Root, Path);
  LONG R = RegSetValueExW(Key, Name, 0, REG_SZ, reinterpret_cast<const BYTE*>(Value.c_str()),
                          static_cast<DWORD>((Value.size() + 1) * sizeof(wchar_t)));
  // The key is closed before the result is checked, so a failing write leaves no open handle
  // behind.
  RegCloseKey(Key);
  if (R != ERROR_SUCCESS) throw EOleSysError(L"Cannot write registry value below " + Path, HRESULT_FROM_WIN32(R));
}

// Results are ignored, so a missing key is no error. RegDeleteTreeW removes the subkeys and
// values, and RegDeleteKeyW then removes the key itself.
void DeleteTree(HKEY Root, const std::wstring& Path) {
  const std::wstring Full = Root == HKEY_CURRENT_USER ? L"Software\\Classes\\" + Path : Path;
  RegDeleteTreeW(Root, Full.c_str());
  RegDeleteKeyW(Root, Full.c_str());
}

// The standard component categories manager, made in-process; OleCheck raises when it cannot be
// created.
TComPtr<ICatRegister> CategoryManager() {
  TComPtr<ICatRegister> Cat;
  OleCheck(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                            Cat.put_void()));
  return Cat;
}

}  // namespace

// 40 characters hold the 38 of the braced registry form plus its NUL. The result of
// StringFromGUID2 is not checked; on failure the zeroed buffer gives an empty string.
std::wstring SimGuidText(const GUID& G) {
  wchar_t Buf[40] = {};
  StringFromGUID2(G, Buf, 40);
  return Buf;
}

TSimClassInfo SimClassInfo(TSimProfile Profile, bool ForDll) {
  TSimClassInfo I;
  const int N = static_cast<int>(Profile);
  const std::wstring Base = ForDll ? L"OpcSim.DA" : L"OpcSim.Test.DA";
  I.VerIndProgID = Base + std::to_wstring(N);
  I.ProgID = I.VerIndProgID + L".1";
  I.UserType = std::wstring(ForDll ? L"OPC DA " : L"OPC DA test ") + std::to_wstring(N) + L".0 simulation server";
  // A profile outside these three cases keeps the zero ClassId and no categories.
  switch (Profile) {
    case TSimProfile::DA1:
      I.ClassId = ForDll ? CLSID_OpcSimDA1 : CLSID_OpcSimTestDA1;
      I.Categories = {CATID_OPCDAServer10};
      break;
    case TSimProfile::DA2:
      I.ClassId = ForDll ? CLSID_OpcSimDA2 : CLSID_OpcSimTestDA2;
      I.Categories = {CATID_OPCDAServer10, CATID_OPCDAServer20};
      break;
    case TSimProfile::DA3:
      I.ClassId = ForDll ? CLSID_OpcSimDA3 : CLSID_OpcSimTestDA3;
      I.Categories = {CATID_OPCDAServer20, CATID_OPCDAServer30};
      break;
  }
  return I;
}

// Starts from the DLL's description to inherit its categories, then replaces names and class: for
// a profile value of 3 this gives OpcSim.DA3.Local and OpcSim.DA3.Local.1.
TSimClassInfo SimLocalClassInfo(TSimProfile Profile) {
  TSimClassInfo I = SimClassInfo(Profile, true);
  const std::wstring N = std::to_wstring(static_cast<int>(Profile));
  I.VerIndProgID = L"OpcSim.DA" + N + L".Local";
  I.ProgID = I.VerIndProgID + L".1";
  I.UserType = L"OPC DA " + N + L".0 simulation server (local server)";
  // Any profile other than DA1 and DA2 gets the local DA3 class.
  I.ClassId = Profile == TSimProfile::DA1   ? CLSID_OpcSimLocalDA1
              : Profile == TSimProfile::DA2 ? CLSID_OpcSimLocalDA2
                                            : CLSID_OpcSimLocalDA3;
  return I;
}

TComPtr<IClassFactory> CreateSimClassFactory(std::shared_ptr<TSimServerConfig> Config) {
  // Attach takes over the reference of the new object without adding one.
  return TComPtr<IClassFactory>::Attach(new TSimClassFactory(std::move(Config)));
}

// Values are written in this order, and a failure raises at once, leaving the keys already written
// in place. InprocServer32 appears only with a DllPath, LocalServer32 only with an ExePath.
void SimRegisterClassKeys(HKEY Root, const TSimClassInfo& Info, const std::wstring& DllPath,
                          const std::wstring& ExePath) {
  const std::wstring Clsid = SimGuidText(Info.ClassId);
  const std::wstring ClassKey = L"CLSID\\" + Clsid;
  SetValue(Root, Info.VerIndProgID, nullptr, Info.UserType);
  SetValue(Root, Info.VerIndProgID + L"\\CLSID", nullptr, Clsid);
  SetValue(Root, Info.VerIndProgID + L"\\CurVer", nullptr, Info.ProgID);
  SetValue(Root, Info.ProgID, nullptr, Info.UserType);
  SetValue(Root, Info.ProgID + L"\\CLSID", nullptr, Clsid);
  SetValue(Root, ClassKey, nullptr, Info.UserType);
  SetValue(Root, ClassKey + L"\\ProgID", nullptr, Info.ProgID);
  SetValue(Root, ClassKey + L"\\VersionIndependentProgID", nullptr, Info.VerIndProgID);
  if (!DllPath.empty()) {
    SetValue(Root, ClassKey + L"\\InprocServer32", nullptr, DllPath);
    SetValue(Root, ClassKey + L"\\InprocServer32", L"ThreadingModel", L"Apartment");
  }
  // The path is quoted so that one containing spaces is read as a single command.
  if (!ExePath.empty()) SetValue(Root, ClassKey + L"\\LocalServer32", nullptr, L"\"" + ExePath + L"\"");
}

// Answers false as soon as either ProgID belongs to someone else. Per ProgID: a CLSID value naming
// another class (compared without case), an unreadable value, or a ProgID key present without a
// CLSID value each count as foreign; an absent key passes. Size is in bytes, and a value too long
// for the 64 characters fails with an error other than ERROR_FILE_NOT_FOUND and is foreign too.
bool SimProgIDsAreOurs(HKEY Root, const TSimClassInfo& Info) {
  const std::wstring Mine = SimGuidText(Info.ClassId);
  for (const std::wstring& P : {Info.ProgID, Info.VerIndProgID}) {
    const std::wstring Key = (Root == HKEY_CURRENT_USER ? L"Software\\Classes\\" : L"") + P + L"\\CLSID";
    wchar_t Buf[64] = {};
    DWORD Size = sizeof Buf;
    const LONG R = RegGetValueW(Root, Key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, Buf, &Size);
    if (R == ERROR_SUCCESS && lstrcmpiW(Buf, Mine.c_str()) != 0) return false;
    // A ProgID key without a readable class of its own is somebody's too.
    if (R != ERROR_SUCCESS && R != ERROR_FILE_NOT_FOUND) return false;
    if (R == ERROR_FILE_NOT_FOUND) {
      HKEY K = nullptr;
      const std::wstring Base = (Root == HKEY_CURRENT_USER ? L"Software\\Classes\\" : L"") + P;
      if (RegOpenKeyExW(Root, Base.c_str(), 0, KEY_READ, &K) == ERROR_SUCCESS) {
        RegCloseKey(K);
        return false;
      }
    }
  }
  return true;
}

// Deletes without consulting SimProgIDsAreOurs.
void SimUnregisterClassKeys(HKEY Root, const TSimClassInfo& Info) {
  DeleteTree(Root, L"CLSID\\" + SimGuidText(Info.ClassId));
  DeleteTree(Root, Info.ProgID);
  DeleteTree(Root, Info.VerIndProgID);
}

// The manager is made anew for each call. Each of the class's categories is registered with its
// description before the class is marked as implementing them.
HRESULT SimRegisterCategories(const TSimClassInfo& Info) {
  return SimGuard([&] {
    TComPtr<ICatRegister> Cat = CategoryManager();
    for (auto& C : Categories) {
      CATEGORYINFO Ci = {};
      Ci.catid = *C.Id;
      Ci.lcid = 0x409;
      // szDescription holds 128 characters, so at most 127 plus the NUL are copied and a longer
      // description is cut.
      lstrcpynW(Ci.szDescription, C.Description, 127);
      for (auto& Mine : Info.Categories)
        if (IsEqualGUID(Mine, *C.Id)) OleCheck(Cat->RegisterCategories(1, &Ci));
    }
    // A mutable copy, because the registration takes a non-const array while Info is const.
    std::vector<CATID> Ids(Info.Categories);
    return Cat->RegisterClassImplCategories(Info.ClassId, static_cast<ULONG>(Ids.size()), Ids.data());
  });
}

// Removes only the class's implemented categories; the categories themselves stay registered.
HRESULT SimUnregisterCategories(const TSimClassInfo& Info) {
  return SimGuard([&] {
    TComPtr<ICatRegister> Cat = CategoryManager();
    std::vector<CATID> Ids(Info.Categories);
    return Cat->UnRegisterClassImplCategories(Info.ClassId, static_cast<ULONG>(Ids.size()), Ids.data());
  });
}

// --- in-process registration -------------------------------------------------------

TSimClassRegistration::TSimClassRegistration(TSimRegistrationOptions Options) : FOptions(std::move(Options)) {
  // A profile whose configuration is null is skipped entirely: no class object, no registry entry,
  // no catalog entry.
  try {
    const std::pair<TSimProfile, std::shared_ptr<TSimServerConfig>> Profiles[] = {
        {TSimProfile::DA1, FOptions.DA1}, {TSimProfile::DA2, FOptions.DA2}, {TSimProfile::DA3, FOptions.DA3}};
    for (auto& [Profile, Config] : Profiles) {
      if (!Config) continue;
      const TSimClassInfo Info = SimClassInfo(Profile, false);
      DWORD Cookie = 0;
      // The factory pointer is a temporary; COM keeps its own reference for as long as the class
      // object stays registered.
      OleCheck(CoRegisterClassObject(Info.ClassId, CreateSimClassFactory(Config).get(), FOptions.ClassContext,
                                     REGCLS_MULTIPLEUSE, &Cookie));
      FCookies.push_back(Cookie);
      if (FOptions.RegistryEntries) {
        // Recorded before anything is written, so that Revoke also removes entries a failed write
        // left half done.
        FRegistered.push_back(Info);
        // Neither a DLL nor an EXE path, so only the ProgID and class keys without a server key
        // are written.
        SimRegisterClassKeys(FOptions.RegistryRoot, Info, std::wstring());
        OleCheck(SimRegisterCategories(Info));
      }
      if (FOptions.AddToCatalog) {
        TSimCatalogEntry E;
        E.ClassId = Info.ClassId;
        E.ProgID = Info.ProgID;
        E.VerIndProgID = Info.VerIndProgID;
        E.UserType = Info.UserType;
        E.Categories = Info.Categories;
        TSimServerCatalog::Instance().Add(E);
        FCatalogued.push_back(Info.ClassId);
      }
    }
    // A null configuration makes the factory produce the OPC server enumerator.
    if (FOptions.ServerList) {
      DWORD Cookie = 0;
      OleCheck(CoRegisterClassObject(CLSID_OpcServerList, CreateSimClassFactory(nullptr).get(), FOptions.ClassContext,
                                     REGCLS_MULTIPLEUSE, &Cookie));
      FCookies.push_back(Cookie);
    }
  } catch (...) {
    // A constructor that throws gets no destructor run, so what was registered so far is undone
    // here before the exception goes on.
    Revoke();
    throw;
  }
}

TSimClassRegistration::~TSimClassRegistration() { Revoke(); }

// Class objects are revoked first, so COM hands out no new instances while the entries go.
// Failures are ignored to keep the method noexcept, and each list is cleared, so a second call
// finds nothing left to undo.
void TSimClassRegistration::Revoke() noexcept {
  for (DWORD C : FCookies) CoRevokeClassObject(C);
  FCookies.clear();
  for (auto& Info : FRegistered) {
    SimUnregisterCategories(Info);
    try {
      SimUnregisterClassKeys(FOptions.RegistryRoot, Info);
    } catch (...) {
    }
  }
  FRegistered.clear();
  for (auto& C : FCatalogued) TSimServerCatalog::Instance().Remove(C);
  FCatalogued.clear();
}

// The test class of the profile in registry text form, braces included.
std::wstring TSimClassRegistration::ClassIdText(TSimProfile Profile) { return SimGuidText(ClassId(Profile)); }

}  // namespace tovi::sim

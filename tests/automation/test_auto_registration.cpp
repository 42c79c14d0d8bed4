// Registration of ToviAuto.dll: what it writes, that another program's
// wrapper registered under the standard's names keeps them, and that
// unregistering removes exactly what points at our DLL. The rules run against
// a scratch key first (every case from a clean state), then once for real
// through regsvr32 in the prefix.
#include <gtest/gtest.h>

#include <string>

#include "Process.h"
#include "ToviAuto.h"
#include "ToviAutoDispatch.h"
#include "ToviAutoRegistry.h"

using namespace tovi;
using namespace tovi::test;
using namespace tovi::autom;

namespace {

const wchar_t* const OurDll = L"C:\\Program Files\\Tovi\\bin\\ToviAuto.dll";
const wchar_t* const ForeignDll = L"C:\\Windows\\SysWOW64\\ForeignAuto.dll";

std::wstring GuidText(const GUID& G) {
  wchar_t B[40] = {};
  StringFromGUID2(G, B, 40);
  return B;
}

// The default value (or Name) of Root\Path; "<absent>" when the key or value is missing.
std::wstring Read(HKEY Root, const std::wstring& Path, const wchar_t* Name = nullptr) {
  wchar_t Buf[1024] = {};
  DWORD Size = sizeof(Buf) - sizeof(wchar_t);
  if (RegGetValueW(Root, Path.c_str(), Name, RRF_RT_REG_SZ, nullptr, Buf, &Size) != ERROR_SUCCESS)
    return L"<absent>";
  return Buf;
}

bool Exists(HKEY Root, const std::wstring& Path) {
  HKEY K = nullptr;
  if (RegOpenKeyExW(Root, Path.c_str(), 0, KEY_READ, &K) != ERROR_SUCCESS) return false;
  RegCloseKey(K);
  return true;
}

void Write(HKEY Root, const std::wstring& Path, const std::wstring& Value, const wchar_t* Name = nullptr) {
  HKEY K = nullptr;
  ASSERT_EQ(RegCreateKeyExW(Root, Path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &K, nullptr), ERROR_SUCCESS);
  RegSetValueExW(K, Name, 0, REG_SZ, reinterpret_cast<const BYTE*>(Value.c_str()),
                 static_cast<DWORD>((Value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(K);
}

// What another vendor's wrapper registers under the standard's names.
void RegisterForeignWrapper(HKEY Root) {
  const std::wstring Std = GuidText(CLSID_OPCServer);
  Write(Root, L"OPC.Automation", L"Foreign wrapper");
  Write(Root, L"OPC.Automation\\CLSID", Std);
  Write(Root, L"CLSID\\" + Std, L"Foreign wrapper");
  Write(Root, L"CLSID\\" + Std + L"\\InprocServer32", ForeignDll);
  Write(Root, L"Interface\\" + GuidText(IID_OPCItem) + L"\\ProxyStubClsid32", L"{11111111-2222-3333-4444-555555555555}");
  Write(Root, L"TypeLib\\" + GuidText(LIBID_OPCAutomation) + L"\\1.0\\0\\win32", ForeignDll);
}

// What must still be there of it.
void ExpectForeignWrapperIntact(HKEY Root) {
  const std::wstring Std = GuidText(CLSID_OPCServer);
  EXPECT_EQ(Read(Root, L"OPC.Automation"), L"Foreign wrapper");
  EXPECT_EQ(Read(Root, L"OPC.Automation\\CLSID"), Std);
  EXPECT_EQ(Read(Root, L"CLSID\\" + Std), L"Foreign wrapper");
  EXPECT_EQ(Read(Root, L"CLSID\\" + Std + L"\\InprocServer32"), ForeignDll);
  EXPECT_EQ(Read(Root, L"Interface\\" + GuidText(IID_OPCItem) + L"\\ProxyStubClsid32"),
            L"{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(Read(Root, L"TypeLib\\" + GuidText(LIBID_OPCAutomation) + L"\\1.0\\0\\win32"), ForeignDll);
}

#ifdef _WIN64
const wchar_t* const Platform = L"win64";
#else
const wchar_t* const Platform = L"win32";
#endif

class RegistrationRules : public ::testing::Test {
protected:
  void SetUp() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, ScratchPath);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, ScratchPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &Root, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    RegCloseKey(Root);
    RegDeleteTreeW(HKEY_CURRENT_USER, ScratchPath);
  }
  // No value anywhere below Root (empty container keys such as CLSID may stay).
  static bool Empty(HKEY Key) {
    DWORD Keys = 0, Values = 0;
    RegQueryInfoKeyW(Key, nullptr, nullptr, nullptr, &Keys, nullptr, nullptr, &Values, nullptr, nullptr, nullptr,
                     nullptr);
    if (Values) return false;
    for (DWORD I = 0; I < Keys; ++I) {
      wchar_t Name[256] = {};
      DWORD Len = 256;
      if (RegEnumKeyExW(Key, I, Name, &Len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) continue;
      HKEY Sub = nullptr;
      if (RegOpenKeyExW(Key, Name, 0, KEY_READ, &Sub) != ERROR_SUCCESS) continue;
      const bool E = Empty(Sub);
      RegCloseKey(Sub);
      if (!E) return false;
    }
    return true;
  }
  bool Empty() { return Empty(Root); }
  static constexpr const wchar_t* ScratchPath = L"Software\\ToviAutoRegistrationTest";
  HKEY Root = nullptr;
};

TEST_F(RegistrationRules, OnAFreeRegistryEverythingIsOursAndGoesAgain) {
  ASSERT_HRESULT_SUCCEEDED(RegisterAutomation(Root, OurDll, true));
  const std::wstring Ours = GuidText(CLSID_ToviOPCServer), Std = GuidText(CLSID_OPCServer);
  EXPECT_EQ(Read(Root, L"Tovi.OPCAutomation\\CLSID"), Ours);
  EXPECT_EQ(Read(Root, L"Tovi.OPCAutomation\\CurVer"), L"Tovi.OPCAutomation.1");
  EXPECT_EQ(Read(Root, L"Tovi.OPCAutomation.1\\CLSID"), Ours);
  EXPECT_EQ(Read(Root, L"CLSID\\" + Ours + L"\\InprocServer32"), OurDll);
  EXPECT_EQ(Read(Root, L"CLSID\\" + Ours + L"\\InprocServer32", L"ThreadingModel"), L"Apartment");
  EXPECT_EQ(Read(Root, L"CLSID\\" + Ours + L"\\ProgID"), L"Tovi.OPCAutomation.1");
  EXPECT_EQ(Read(Root, L"OPC.Automation\\CLSID"), Std);
  EXPECT_EQ(Read(Root, L"OPC.Automation.1\\CLSID"), Std);
  EXPECT_EQ(Read(Root, L"CLSID\\" + Std + L"\\InprocServer32"), OurDll);
  EXPECT_EQ(Read(Root, L"TypeLib\\" + GuidText(LIBID_OPCAutomation) + L"\\1.0\\0\\" + Platform), OurDll);
  for (const IID* I : {&IID_IOPCAutoServer, &IID_OPCBrowser, &IID_IOPCGroups, &IID_IOPCGroup, &IID_OPCItems, &IID_OPCItem}) {
    EXPECT_EQ(Read(Root, L"Interface\\" + GuidText(*I) + L"\\ProxyStubClsid32"),
              L"{00020424-0000-0000-C000-000000000046}");
    EXPECT_EQ(Read(Root, L"Interface\\" + GuidText(*I) + L"\\TypeLib"), GuidText(LIBID_OPCAutomation));
  }
  EXPECT_EQ(Read(Root, L"Interface\\" + GuidText(DIID_DIOPCGroupEvent) + L"\\ProxyStubClsid32"),
            L"{00020420-0000-0000-C000-000000000046}");
  // Registering again changes nothing; unregistering leaves nothing behind.
  ASSERT_HRESULT_SUCCEEDED(RegisterAutomation(Root, OurDll, true));
  ASSERT_HRESULT_SUCCEEDED(UnregisterAutomation(Root, OurDll));
  EXPECT_TRUE(Empty());
}

TEST_F(RegistrationRules, WithoutTheStandardOptionTheStandardNamesStayFree) {
  ASSERT_HRESULT_SUCCEEDED(RegisterAutomation(Root, OurDll, false));
  EXPECT_FALSE(Exists(Root, L"OPC.Automation"));
  EXPECT_FALSE(Exists(Root, L"OPC.Automation.1"));
  EXPECT_FALSE(Exists(Root, L"CLSID\\" + GuidText(CLSID_OPCServer)));
  EXPECT_TRUE(Exists(Root, L"Tovi.OPCAutomation"));
}

TEST_F(RegistrationRules, AnotherWrapperKeepsWhatItRegistered) {
  RegisterForeignWrapper(Root);
  ASSERT_HRESULT_SUCCEEDED(RegisterAutomation(Root, OurDll, true));
  ExpectForeignWrapperIntact(Root);
  // Free places are ours: our own names, the other architecture's library entry.
  EXPECT_EQ(Read(Root, L"Tovi.OPCAutomation\\CLSID"), GuidText(CLSID_ToviOPCServer));
  EXPECT_EQ(Read(Root, L"TypeLib\\" + GuidText(LIBID_OPCAutomation) + L"\\1.0\\0\\" + Platform),
            std::wstring(Platform) == L"win32" ? ForeignDll : OurDll);
  ASSERT_HRESULT_SUCCEEDED(UnregisterAutomation(Root, OurDll));
  ExpectForeignWrapperIntact(Root);
  EXPECT_FALSE(Exists(Root, L"Tovi.OPCAutomation"));
  EXPECT_FALSE(Exists(Root, L"CLSID\\" + GuidText(CLSID_ToviOPCServer)));
  // An unregistration by another copy of our DLL removes nothing of ours either.
  ASSERT_HRESULT_SUCCEEDED(RegisterAutomation(Root, OurDll, true));
  ASSERT_HRESULT_SUCCEEDED(UnregisterAutomation(Root, L"C:\\Elsewhere\\ToviAuto.dll"));
  EXPECT_EQ(Read(Root, L"Tovi.OPCAutomation\\CLSID"), GuidText(CLSID_ToviOPCServer));
}

// The real thing: regsvr32 in the prefix, with a foreign wrapper present. The
// DLL is registered the ordinary way afterwards, as the other tests expect.
TEST(RegistrationWithRegsvr32, StandardNamesOnlyWhereFreeAndUnregisterLeavesTheForeignWrapper) {
  const std::wstring Dll = ExeDir() + L"ToviAuto.dll";
  const std::wstring Quoted = L"\"" + Dll + L"\"";
  ASSERT_EQ(RunProcess(L"regsvr32.exe /s /u " + Quoted).ExitCode, 0u);
  RegisterForeignWrapper(HKEY_CLASSES_ROOT);
  ASSERT_EQ(RunProcess(L"regsvr32.exe /s /i:standard " + Quoted).ExitCode, 0u);
  ExpectForeignWrapperIntact(HKEY_CLASSES_ROOT);
  EXPECT_EQ(Read(HKEY_CLASSES_ROOT, L"Tovi.OPCAutomation\\CLSID"), GuidText(CLSID_ToviOPCServer));
  EXPECT_EQ(Read(HKEY_CLASSES_ROOT, L"CLSID\\" + GuidText(CLSID_ToviOPCServer) + L"\\InprocServer32"), Dll);
  // The version-specific name was free: it now names the standard class.
  EXPECT_EQ(Read(HKEY_CLASSES_ROOT, L"OPC.Automation.1\\CLSID"), GuidText(CLSID_OPCServer));
  ASSERT_EQ(RunProcess(L"regsvr32.exe /s /u " + Quoted).ExitCode, 0u);
  ExpectForeignWrapperIntact(HKEY_CLASSES_ROOT);
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, L"Tovi.OPCAutomation"));
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, L"OPC.Automation.1"));
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, L"CLSID\\" + GuidText(CLSID_ToviOPCServer)));
  // Back to a prefix without the foreign wrapper, our DLL registered.
  const std::wstring Std = GuidText(CLSID_OPCServer);
  RegDeleteTreeW(HKEY_CLASSES_ROOT, L"OPC.Automation");
  RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + Std).c_str());
  RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"Interface\\" + GuidText(IID_OPCItem)).c_str());
  RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"TypeLib\\" + GuidText(LIBID_OPCAutomation)).c_str());
  ASSERT_EQ(RunProcess(L"regsvr32.exe /s " + Quoted).ExitCode, 0u);
  EXPECT_EQ(Read(HKEY_CLASSES_ROOT, L"Interface\\" + GuidText(IID_OPCItem) + L"\\ProxyStubClsid32"),
            L"{00020424-0000-0000-C000-000000000046}");
  // What generated-wrapper clients load: the registered library, from our DLL.
  BSTR Path = nullptr;
  ASSERT_HRESULT_SUCCEEDED(QueryPathOfRegTypeLib(LIBID_OPCAutomation, 1, 0, 0, &Path));
  EXPECT_EQ(CompareStringOrdinal(Path, -1, Dll.c_str(), -1, TRUE), CSTR_EQUAL) << WideToUtf8(Path);
  SysFreeString(Path);
  ITypeLib* Lib = nullptr;
  ASSERT_HRESULT_SUCCEEDED(LoadRegTypeLib(LIBID_OPCAutomation, 1, 0, 0, &Lib));
  Lib->Release();
}

}  // namespace

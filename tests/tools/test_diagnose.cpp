// opcprop diagnose over registry set-ups of its own: the classes of both
// registry views and the OLE settings live under a test key of the current
// user, made and removed here, so every fault can be shown without touching
// anything else in the prefix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include "Diagnose.h"
#include "Process.h"
#include "Pump.h"
#include "SimServerList.h"
#include "tovi/SysUtils.h"
#include "ToviCom.h"
#include "internal/ToviComInternal.h"

using namespace tovi;
using namespace tovi::opcprop;
using namespace tovi::sim;
using namespace tovi::test;

namespace {

// Every registry key these tests make lives under this subkey of HKEY_CURRENT_USER; SetUp and
// TearDown delete the whole tree.
const wchar_t TestRoot[] = L"Software\\ToviDiagnoseTest";
const wchar_t OurProxyClass[] = L"{DCC205D8-BF4B-4775-A458-B2E658E4D014}";
const wchar_t OpcEnumClass[] = L"{13486D51-4821-11D2-A494-3CB306C10000}";
const wchar_t OpcEnumAppId[] = L"{13486D44-4821-11D2-A494-3CB306C10000}";
const wchar_t CatDA20[] = L"{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}";

// The interface IDs whose proxy/stubs the diagnosis checks.
const IID* const Interfaces[] = {
    &IID_IOPCServer,          &IID_IOPCServerPublicGroups, &IID_IOPCBrowseServerAddressSpace,
    &IID_IOPCGroupStateMgt,   &IID_IOPCPublicGroupStateMgt, &IID_IOPCSyncIO,
    &IID_IOPCAsyncIO,         &IID_IOPCItemMgt,             &IID_IEnumOPCItemAttributes,
    &IID_IOPCDataCallback,    &IID_IOPCAsyncIO2,            &IID_IOPCItemProperties,
    &IID_IOPCBrowse,          &IID_IOPCItemIO,              &IID_IOPCSyncIO2,
    &IID_IOPCAsyncIO3,        &IID_IOPCItemDeadbandMgt,     &IID_IOPCItemSamplingMgt,
    &IID_IOPCGroupStateMgt2,  &IID_IOPCCommon,              &IID_IOPCShutdown,
    &IID_IOPCServerList,      &IID_IOPCServerList2,         &IID_IOPCEnumGUID,
};

// A file with just the headers of a PE image of the given architecture.
void WritePeHeaders(const std::wstring& Path, bool Pe32Plus) {
  // Builds 0x200 zero bytes with the MZ mark, e_lfanew at 0x3C pointing to a PE signature at 0x80,
  // the machine field right after it at 0x84, and the optional header's magic after the 20-byte
  // file header; both values follow Pe32Plus.
  std::string B(0x200, '\0');
  B[0] = 'M';
  B[1] = 'Z';
  B[0x3C] = 0x80;  // e_lfanew
  B.replace(0x80, 4, std::string("PE\0\0", 4));
  const uint16_t Machine = Pe32Plus ? 0x8664 : 0x14C, Magic = Pe32Plus ? 0x20B : 0x10B;
  std::memcpy(&B[0x84], &Machine, 2);
  std::memcpy(&B[0x84 + 20], &Magic, 2);
  std::ofstream(WideToUtf8(Path), std::ios::binary).write(B.data(), static_cast<std::streamsize>(B.size()));
}

// This build's architecture and the other one: its own files (the proxy/stub,
// the simulation server) belong in its own registry view; a DLL of the other
// architecture, in the other view, is what it cannot load.
const bool Is64 = sizeof(void*) == 8;
// In a 64-bit build OwnView is "C64", OtherView "C32", OwnBits "64" and OtherBits "32"; a 32-bit
// build swaps them.
const std::wstring OwnView = Is64 ? L"C64" : L"C32", OtherView = Is64 ? L"C32" : L"C64";
const std::wstring OwnBits = Is64 ? L"64" : L"32", OtherBits = Is64 ? L"32" : L"64";

// Each test starts from the healthy set-up SetUp makes; faults come from editing it through Set,
// SetNumber, Remove and AddServer before Run.
class Diagnosis : public ::testing::Test {
public:  // the table of faults below works the set-up through these
  void SetUp() override {
    // Clears leftovers of a run that ended before TearDown, so every test starts from an empty
    // tree.
    RegDeleteTreeW(HKEY_CURRENT_USER, TestRoot);
    wchar_t Tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, Tmp);
    // A DLL of the other architecture: a 64-bit build writes PE32 headers to tovi_diag_x86.dll, a
    // 32-bit build PE32+ headers to tovi_diag_x64.dll.
    DllOther = std::wstring(Tmp) + (Is64 ? L"tovi_diag_x86.dll" : L"tovi_diag_x64.dll");
    WritePeHeaders(DllOther, !Is64);
    // The two class views and the OLE settings each get their own subkey, matching the C64, C32
    // and Ole paths the helpers below write to.
    Setup.Classes64 = {HKEY_CURRENT_USER, std::wstring(TestRoot) + L"\\C64\\", 0};
    Setup.Classes32 = {HKEY_CURRENT_USER, std::wstring(TestRoot) + L"\\C32\\", 0};
    Setup.Ole = {HKEY_CURRENT_USER, std::wstring(TestRoot) + L"\\Ole\\", 0};
    Setup.CallTimeoutMs = 10000;
    Healthy();
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, TestRoot);
    DeleteFileW(DllOther.c_str());
  }

  // Path is relative to TestRoot; RegSetKeyValueW creates missing keys, a null Name sets the key's
  // default value, and the size counts the terminating NUL.
  void Set(const std::wstring& Path, const wchar_t* Name, const std::wstring& Value) {
    const std::wstring Full = std::wstring(TestRoot) + L"\\" + Path;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, Full.c_str(), Name, REG_SZ, Value.c_str(),
                              static_cast<DWORD>((Value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  void SetNumber(const std::wstring& Path, const wchar_t* Name, DWORD Value) {
    const std::wstring Full = std::wstring(TestRoot) + L"\\" + Path;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, Full.c_str(), Name, REG_DWORD, &Value, sizeof Value), ERROR_SUCCESS);
  }
  // Deletes Path and everything below it; a path that does not exist is left as it is.
  void Remove(const std::wstring& Path) {
    RegDeleteTreeW(HKEY_CURRENT_USER, (std::wstring(TestRoot) + L"\\" + Path).c_str());
  }
  // A DA 2.0 server class in a view (C64 or C32).
  void AddServer(const std::wstring& View, const std::wstring& Id, const std::wstring& ProgId, const wchar_t* InProc,
                 const wchar_t* Local) {
    // Writes the description, ProgID (ProgId plus ".1"), version-independent ProgID and DA 2.0
    // category; each server key is written only when its path is given, so a class can be
    // in-process, local or both.
    const std::wstring K = View + L"\\CLSID\\" + Id;
    Set(K, nullptr, ProgId + L" test server");
    Set(K + L"\\ProgID", nullptr, ProgId + L".1");
    Set(K + L"\\VersionIndependentProgID", nullptr, ProgId);
    Set(K + L"\\Implemented Categories\\" + CatDA20, nullptr, L"");
    if (InProc) Set(K + L"\\InprocServer32", nullptr, InProc);
    if (Local) Set(K + L"\\LocalServer32", nullptr, Local);
  }

  // Every check passes: our proxy/stubs, OpcEnum as a service, one server
  // whose DLL exists, DCOM on with the usual defaults and the hardening on.
  void Healthy() {
    // Healthy values: DCOM enabled, connect-level authentication, identify-level impersonation and
    // the activation hardening switched on with 1.
    Set(L"Ole", L"EnableDCOM", L"Y");
    SetNumber(L"Ole", L"LegacyAuthenticationLevel", RPC_C_AUTHN_LEVEL_CONNECT);
    SetNumber(L"Ole", L"LegacyImpersonationLevel", RPC_C_IMP_LEVEL_IDENTIFY);
    SetNumber(L"Ole\\AppCompat", L"RequireIntegrityActivationAuthenticationLevel", 1);
    // Points the proxy/stub of each checked interface at OurProxyClass, in this build's view only.
    for (const IID* I : Interfaces)
      Set(OwnView + L"\\Interface\\" + ClassIdToString(*I) + L"\\ProxyStubClsid32", nullptr, OurProxyClass);
    // OurProxyClass resolves to OpcProxy.dll beside the test executable.
    Set(OwnView + L"\\CLSID\\" + std::wstring(OurProxyClass) + L"\\InprocServer32", nullptr, ExeDir() + L"OpcProxy.dll");
    // OpcEnum goes into the 64-bit view in either build, registered through its AppID as the
    // service OpcEnum.
    Set(L"C64\\CLSID\\" + std::wstring(OpcEnumClass), L"AppID", OpcEnumAppId);
    Set(L"C64\\AppID\\" + std::wstring(OpcEnumAppId), L"LocalService", L"OpcEnum");
    // The one server's DLL is the simulation server built beside the test, so the file check finds
    // it.
    AddServer(OwnView, L"{0D1A6B01-7C3E-4F5A-9A41-1E5D2C7B6401}", L"DiagTest.Healthy",
              (ExeDir() + L"OpcSim.dll").c_str(), nullptr);
  }

  // Swaps in a factory returning the simulation's server list for one diagnosis, then puts the
  // saved one back so other tests see the usual factory.
  TDiagnosis Run(const std::wstring& Server = {}, const std::wstring& Computer = {}) {
    // OpcEnum answers from this process: the simulation's enumerator in its place.
    TServerListFactory Saved = ServerListFactory();
    ServerListFactory() = [](const std::wstring&) { return CreateSimServerList(); };
    TDiagnosis D = Diagnose(Setup, Computer, Server);
    ServerListFactory() = Saved;
    return D;
  }

  // First row whose Check title matches exactly; null when the diagnosis has no such check.
  static const TDiagRow* Row(const TDiagnosis& D, const std::wstring& Check) {
    for (const TDiagRow& R : D.Checks)
      if (R.Check == Check) return &R;
    return nullptr;
  }
  // Looks servers up by version-independent ProgID; when a class is listed in both views, the
  // first match is returned.
  static const TDiagServer* ServerOf(const TDiagnosis& D, const std::wstring& ProgId) {
    for (const TDiagServer& S : D.Servers)
      if (S.VerIndProgId == ProgId) return &S;
    return nullptr;
  }

  TDiagnoseSetup Setup;
  std::wstring DllOther;
};

// Turns states into text so that a mismatch in EXPECT_STREQ prints readable names.
const char* StateName(TDiagState S) {
  return S == TDiagState::Ok ? "ok" : S == TDiagState::Warning ? "warning" : "error";
}

// The report text in UTF-8, appended to failures to show the whole diagnosis.
std::string Dump(const TDiagnosis& D) { return WideToUtf8(DiagnosisText(D)); }

TEST_F(Diagnosis, AHealthySetUpHasEveryCheckOk) {
  const TDiagnosis D = Run();
  // Any row that is not Ok fails with its check name and the full report.
  for (const TDiagRow& R : D.Checks) EXPECT_EQ(R.State, TDiagState::Ok) << WideToUtf8(R.Check) << "\n" << Dump(D);
  EXPECT_FALSE(D.Failed());
  // The title carries the bitness, e.g. "Proxy/stub DA 3.0 (64-bit)" in a 64-bit build, and the
  // row must name our class as the one found.
  const std::wstring Da3 = L"Proxy/stub DA 3.0 (" + OwnBits + L"-bit)";
  ASSERT_NE(Row(D, Da3), nullptr) << Dump(D);
  EXPECT_NE(Row(D, Da3)->Found.find(L"ours: "), std::wstring::npos);
  EXPECT_NE(Row(D, L"OpcEnum registered")->Found.find(L"as the service OpcEnum"), std::wstring::npos) << Dump(D);
  EXPECT_NE(Row(D, L"OpcEnum answers"), nullptr) << Dump(D);
  const TDiagServer* S = ServerOf(D, L"DiagTest.Healthy");
  ASSERT_NE(S, nullptr) << Dump(D);
  // The server was registered in this build's view with a DLL of this build, so view and bitness
  // both equal the program's.
  EXPECT_EQ(S->View, ProgramBitness());
  EXPECT_EQ(S->Bitness, ProgramBitness());
  EXPECT_TRUE(S->InProcExists);
}

// Each fault of the set-up, and the check that names it.
TEST_F(Diagnosis, EachFaultIsFoundByItsCheck) {
  // String forms of two interface IDs, used to build the key paths that the cases edit.
  const std::wstring AsyncIO2 = ClassIdToString(IID_IOPCAsyncIO2), Common = ClassIdToString(IID_IOPCCommon);
  const std::wstring Own = OwnView + L"\\", Other = OtherView + L"\\";
  // Each case names the fault, the edit that makes it, the check expected to report it, that
  // check's state and a piece of its Found text.
  const struct {
    const char* Fault;
    std::function<void(Diagnosis&)> Make;
    std::wstring Check;
    TDiagState State;
    std::wstring Found;
  } Cases[] = {
      {"missing proxy/stub", [&](Diagnosis& T) { T.Remove(Own + L"Interface\\" + AsyncIO2); },
       L"Proxy/stub DA 2.0 (" + OwnBits + L"-bit)", TDiagState::Error, L"none for IOPCAsyncIO2"},
      {"foreign proxy/stub whose DLL is gone",
       [&](Diagnosis& T) {
         T.Set(Own + L"Interface\\" + Common + L"\\ProxyStubClsid32", nullptr, L"{6B1F7A11-0000-4D1B-8C1A-0F0E0D0C0B0A}");
         T.Set(Own + L"CLSID\\{6B1F7A11-0000-4D1B-8C1A-0F0E0D0C0B0A}\\InprocServer32", nullptr,
               L"C:\\Vendor\\Gone\\opcproxy.dll");
       },
       L"Proxy/stub OPC Common (" + OwnBits + L"-bit)", TDiagState::Error,
       L"C:\\Vendor\\Gone\\opcproxy.dll, which does not exist"},
      {"proxy/stub class without a DLL",
       [&](Diagnosis& T) {
         T.Set(Own + L"Interface\\" + Common + L"\\ProxyStubClsid32", nullptr, L"{6B1F7A11-0000-4D1B-8C1A-0F0E0D0C0B0B}");
       },
       L"Proxy/stub OPC Common (" + OwnBits + L"-bit)", TDiagState::Error, L"which has no DLL"},
      {"no OpcEnum", [](Diagnosis& T) { T.Remove(L"C64\\CLSID\\" + std::wstring(OpcEnumClass)); },
       L"OpcEnum registered", TDiagState::Warning, L"not registered"},
      {"OpcEnum's program gone",
       [](Diagnosis& T) {
         T.Remove(L"C64\\AppID");
         T.Set(L"C64\\CLSID\\" + std::wstring(OpcEnumClass) + L"\\LocalServer32", nullptr,
               L"\"C:\\Windows\\Gone\\OpcEnum.exe\" -Service");
       },
       L"OpcEnum registered", TDiagState::Error, L"as the program C:\\Windows\\Gone\\OpcEnum.exe, which does not exist"},
      {"server whose binary is gone",
       [&](Diagnosis& T) {
         T.AddServer(OwnView, L"{0D1A6B01-7C3E-4F5A-9A41-1E5D2C7B6402}", L"DiagTest.Gone", L"C:\\Gone\\server.dll",
                     nullptr);
       },
       L"Server files", TDiagState::Warning, L"missing for DiagTest.Gone.1"},
      {"server in the other view only, in-process",
       [](Diagnosis& T) {
         T.AddServer(OtherView, L"{0D1A6B01-7C3E-4F5A-9A41-1E5D2C7B6403}", L"DiagTest.Other", T.DllOther.c_str(),
                     nullptr);
       },
       L"Server architecture", TDiagState::Warning,
       L"DiagTest.Other.1: in-process for " + OtherBits + L"-bit programs only"},
      {"hardening absent", [](Diagnosis& T) { T.Remove(L"Ole\\AppCompat"); }, L"DCOM hardening", TDiagState::Ok,
       L"not set here"},
      {"hardening present", [](Diagnosis&) {}, L"DCOM hardening", TDiagState::Ok, L"enforced"},
      {"hardening turned off",
       [](Diagnosis& T) { T.SetNumber(L"Ole\\AppCompat", L"RequireIntegrityActivationAuthenticationLevel", 0); },
       L"DCOM hardening", TDiagState::Warning, L"turned off"},
      {"DCOM disabled", [](Diagnosis& T) { T.Set(L"Ole", L"EnableDCOM", L"N"); }, L"DCOM", TDiagState::Warning,
       L"disabled"},
      {"anonymous impersonation",
       [](Diagnosis& T) { T.SetNumber(L"Ole", L"LegacyImpersonationLevel", RPC_C_IMP_LEVEL_ANONYMOUS); },
       L"Default impersonation", TDiagState::Warning, L"anonymous (1)"},
      {"local server of the other architecture without its proxy/stubs",
       [](Diagnosis& T) {
         T.AddServer(OtherView, L"{0D1A6B01-7C3E-4F5A-9A41-1E5D2C7B6404}", L"DiagTest.LocalOther", nullptr,
                     (L"\"" + T.DllOther + L"\" -Embedding").c_str());
       },
       L"Proxy/stub DA 1.0 (" + OtherBits + L"-bit)", TDiagState::Error, L"none registered"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Fault);
    // TearDown then SetUp restores the healthy set-up, so each case starts from it with exactly
    // one fault applied.
    TearDown();
    SetUp();
    C.Make(*this);
    const TDiagnosis D = Run();
    const TDiagRow* R = Row(D, C.Check);
    ASSERT_NE(R, nullptr) << Dump(D);
    EXPECT_STREQ(StateName(R->State), StateName(C.State)) << Dump(D);
    EXPECT_NE(R->Found.find(C.Found), std::wstring::npos) << WideToUtf8(R->Found);
    // The diagnosis counts as failed exactly when the expected state is Error: warnings alone do
    // not fail it.
    EXPECT_EQ(D.Failed(), C.State == TDiagState::Error);
    if (C.State != TDiagState::Ok) {
      // Any row that is not Ok has to carry advice.
      EXPECT_FALSE(R->Advice.empty());
    }
  }
}

TEST_F(Diagnosis, AServerOfTheOtherViewIsListedWithItsArchitecture) {
  // Registers a class only in the other view, with an in-process DLL of the other architecture.
  AddServer(OtherView, L"{0D1A6B01-7C3E-4F5A-9A41-1E5D2C7B6403}", L"DiagTest.Other", DllOther.c_str(), nullptr);
  const TDiagnosis D = Run();
  const TDiagServer* S = ServerOf(D, L"DiagTest.Other");
  ASSERT_NE(S, nullptr) << Dump(D);
  // The other bitness: 96 - 64 = 32 in a 64-bit build, 96 - 32 = 64 in a 32-bit one.
  const int Bits = 96 - ProgramBitness();
  EXPECT_EQ(S->View, Bits);
  EXPECT_EQ(S->Bitness, Bits);
  const std::string Json = WideToUtf8(DiagnosisJson(D));
  // The JSON is matched as text, so key order, spacing and the exact problem wording all count.
  EXPECT_NE(Json.find("{\"progId\": \"DiagTest.Other.1\", \"versionIndependentProgId\": \"DiagTest.Other\", "
                      "\"clsid\": \"{0D1A6B01-7C3E-4F5A-9A41-1E5D2C7B6403}\", \"description\": \"DiagTest.Other test "
                      "server\", \"inProc\": "),
            std::string::npos)
      << Json;
  // The architecture the problem asks for is the other one, matching Bits.
  const std::string Needs = Is64 ? "the x86 (32-bit) program" : "the x64 (64-bit) program";
  EXPECT_NE(Json.find("\"localServer\": null, \"bitness\": " + std::to_string(Bits) + ", \"view\": " +
                      std::to_string(Bits) + ", \"fileExists\": true, \"problem\": \"a " + std::to_string(Bits) +
                      "-bit in-process DLL, which this " + std::to_string(ProgramBitness()) +
                      "-bit program cannot load: needs " + Needs + "\"}"),
            std::string::npos)
      << Json;
  EXPECT_NE(Dump(D).find("needs " + Needs), std::string::npos) << Dump(D);
}

// A server installed for both architectures (its class in both views, a DLL
// of each): this program takes its own view's, and nothing is in the way.
TEST_F(Diagnosis, AServerInstalledForBothArchitecturesIsNoProblem) {
  // Same class ID and ProgID as the healthy server, now also in the other view with the other
  // architecture's DLL.
  AddServer(OtherView, L"{0D1A6B01-7C3E-4F5A-9A41-1E5D2C7B6401}", L"DiagTest.Healthy", DllOther.c_str(), nullptr);
  const TDiagnosis D = Run();
  // Both registrations are listed, one per view.
  EXPECT_EQ(std::count_if(D.Servers.begin(), D.Servers.end(),
                          [](const TDiagServer& S) { return S.VerIndProgId == L"DiagTest.Healthy"; }),
            2)
      << Dump(D);
  // No architecture row appears, and neither report says a DLL cannot be loaded.
  EXPECT_EQ(Row(D, L"Server architecture"), nullptr) << Dump(D);
  EXPECT_EQ(Dump(D).find("cannot load"), std::string::npos) << Dump(D);
  EXPECT_EQ(WideToUtf8(DiagnosisJson(D)).find("cannot load"), std::string::npos);
  EXPECT_FALSE(D.Failed());
}

// Another computer: its OpcEnum (the simulation's, through the seam) lists its
// servers and knows the ProgID this computer does not; activating over there
// is what Wine cannot do, and the step says so with a cause.
TEST_F(Diagnosis, AnotherComputerIsAskedThroughItsOpcEnum) {
  // A class offered by the simulation's catalog; its category is the same DA 2.0 ID as CatDA20.
  TSimCatalogEntry Remote;
  Remote.ClassId = {0x2F0C4E11, 0x5B7A, 0x4C7D, {0x9E, 0x21, 0x6A, 0x3B, 0x1C, 0x0D, 0x4E, 0x56}};
  Remote.ProgID = L"Tovi.DiagRemote.1";
  Remote.UserType = L"Installed over there";
  Remote.Categories = {{0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}}};
  TSimServerCatalog::Instance().Add(Remote);
  // The listing for this computer comes from the simulation's factory that Run installs; a name
  // under .invalid reaches no real host.
  const TDiagnosis D = Run(L"Tovi.DiagRemote.1", L"no-such-host.invalid");
  // Removed right after the run, before any assertion can end the test, so later tests never find
  // it in the shared catalog.
  TSimServerCatalog::Instance().Remove(Remote.ClassId);
  ASSERT_NE(Row(D, L"OpcEnum answers"), nullptr) << Dump(D);
  EXPECT_EQ(Row(D, L"OpcEnum answers")->State, TDiagState::Ok) << Dump(D);
  EXPECT_EQ(Row(D, L"Servers registered")->State, TDiagState::Ok) << Dump(D);
  const auto Listed = std::find_if(D.Servers.begin(), D.Servers.end(),
                                   [](const TDiagServer& S) { return S.ProgId == L"Tovi.DiagRemote.1"; });
  ASSERT_NE(Listed, D.Servers.end()) << Dump(D);
  // The test expects view 0 for a server known only from the remote listing.
  EXPECT_EQ(Listed->View, 0);
  EXPECT_EQ(Listed->Description, L"Installed over there");
  // The first step reports where the list came from, the second the failed activation.
  ASSERT_GE(D.Steps.size(), 2u) << Dump(D);
  EXPECT_EQ(D.Steps[0].State, TDiagState::Ok);
  EXPECT_NE(D.Steps[0].Found.find(L"from OpcEnum on no-such-host.invalid"), std::wstring::npos) << Dump(D);
  EXPECT_EQ(D.Steps[1].Check, L"Activation");
  EXPECT_EQ(D.Steps[1].State, TDiagState::Error);
  EXPECT_TRUE(D.Failed());
  EXPECT_NE(Dump(D).find("on no-such-host.invalid"), std::string::npos);
}

// For each of several failure codes, LocalStartCause must point to the executable and its
// registration and never to port 135; access denied points to launch permissions instead.
TEST(DiagnoseParts, AdviceForALocalServerThatDidNotStart) {
  const std::wstring Exe = L"C:\\Servers\\Plant.exe";
  for (HRESULT Hr : {HRESULT(0x800706BA), HRESULT(0x80080005), HRESULT(0x80070002), HRESULT(0x800700C1),
                     HRESULT(0x800706D9), E_FAIL, REGDB_E_CLASSNOTREG}) {
    const std::string A = WideToUtf8(LocalStartCause(Hr, Exe));
    EXPECT_NE(A.find("C:\\Servers\\Plant.exe exists and runs by hand"), std::string::npos) << std::hex << Hr << A;
    EXPECT_NE(A.find("registration"), std::string::npos) << std::hex << Hr << A;
    EXPECT_EQ(A.find("port 135"), std::string::npos) << std::hex << Hr << A;
  }
  EXPECT_NE(LocalStartCause(E_ACCESSDENIED, Exe).find(L"this computer's DCOM launch permissions"), std::wstring::npos);
  // Not a failure to start: the usual cause.
  EXPECT_EQ(LocalStartCause(E_NOINTERFACE, Exe), UsualCause(E_NOINTERFACE));
}

// PeBitness reads 32 or 64 from headers written by WritePeHeaders and from opcprop.exe built
// beside the test, and 0 for a short file or a missing path.
TEST(DiagnoseParts, PeBitnessOfRealAndBrokenFiles) {
  wchar_t Tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, Tmp);
  const std::wstring X86 = std::wstring(Tmp) + L"tovi_pe32.bin", X64 = std::wstring(Tmp) + L"tovi_pe64.bin",
                     Text = std::wstring(Tmp) + L"tovi_text.bin";
  WritePeHeaders(X86, false);
  WritePeHeaders(X64, true);
  // Starts with MZ but has no PE headers behind it.
  std::ofstream(WideToUtf8(Text)) << "MZ but nothing more";
  EXPECT_EQ(PeBitness(ExeDir() + L"opcprop.exe"), ProgramBitness());
  EXPECT_EQ(PeBitness(X86), 32);
  EXPECT_EQ(PeBitness(X64), 64);
  EXPECT_EQ(PeBitness(Text), 0);
  EXPECT_EQ(PeBitness(L"C:\\no\\such\\file.dll"), 0);
  // The temporary files are removed by hand; nothing else deletes them.
  for (const auto& F : {X86, X64, Text}) DeleteFileW(F.c_str());
}

// Feeds one long row and one long server entry to DiagnosisText; each line ending in a newline
// must be at most 100 characters.
TEST(DiagnoseParts, TheReportFitsAHundredColumns) {
  TDiagnosis D;
  D.Checks.push_back({L"A check with a long name that goes on and on", TDiagState::Error,
                      std::wstring(300, L'x') + L" and C:\\A\\very\\long\\path\\to\\some\\server\\that\\never\\ends.dll "
                                                L"with words after it",
                      L"advice that is long enough to wrap onto a second line of the console, as the console "
                      L"is only a hundred columns wide"});
  // A server entry with a 120-character text field, which has to wrap as well.
  D.Servers.push_back({L"Very.Long.ProgID.Of.Some.Server.1", L"", L"{0D1A6B01-7C3E-4F5A-9A41-1E5D2C7B6401}",
                       std::wstring(120, L'd'), L"C:\\x.dll", L"", false, false, 0, 64, false});
  const std::wstring T = DiagnosisText(D);
  size_t Start = 0;
  // Measures each newline-terminated line, from Start up to its newline.
  for (size_t End; (End = T.find(L'\n', Start)) != std::wstring::npos; Start = End + 1)
    EXPECT_LE(End - Start, 100u) << WideToUtf8(T.substr(Start, End - Start));
  // An Error row shows up as ERROR in the text and fails the diagnosis.
  EXPECT_NE(T.find(L"ERROR"), std::wstring::npos);
  EXPECT_TRUE(D.Failed());
}

}  // namespace

// A fixture with the simulation server registered in this process (DA 3.0,
// manual clock, with the server enumerator) and ToviAuto.dll registered in
// the prefix; OPCServer objects are created as clients create them.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "AutoTestSupport.h"
#include "Process.h"
#include "Pump.h"
#include "SimLocal.h"
#include "SimRegistration.h"
#include "ToviAuto.h"

namespace tovi::autotest {

// {C361B32D-6537-4678-94AF-4F5959D97338}: Tovi.OPCAutomation
inline const CLSID CLSID_ToviOPCServerForTests = {
    0xC361B32D, 0x6537, 0x4678, {0x94, 0xAF, 0x4F, 0x59, 0x59, 0xD9, 0x73, 0x38}};

// Waits (up to 30 s) until no local simulation server runs: one still ending
// after its last client left would take the next test's activation and die
// under it. True when none runs.
inline bool LocalServerGone() {
  HANDLE Alive = OpenMutexW(SYNCHRONIZE, FALSE, sim::SimLocalAliveName);
  if (!Alive) return true;
  const DWORD R = WaitForSingleObject(Alive, 30000);
  if (R == WAIT_OBJECT_0 || R == WAIT_ABANDONED) ReleaseMutex(Alive);
  CloseHandle(Alive);
  return R == WAIT_OBJECT_0 || R == WAIT_ABANDONED;
}

class AutoFixture : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(tovi::test::RunProcess(L"regsvr32.exe /s \"" + tovi::test::ExeDir() + L"ToviAuto.dll\"").ExitCode, 0u);
  }
  void SetUp() override {
    Config = sim::TSimServerConfig::Create(sim::TSimProfile::DA3);
    Config->UseManualClock();
    sim::TSimRegistrationOptions O;
    O.DA3 = Config;
    O.ServerList = true;
    Reg = std::make_unique<sim::TSimClassRegistration>(O);
    ProgID = sim::TSimClassRegistration::ProgID(sim::TSimProfile::DA3);
  }
  void TearDown() override { Reg.reset(); }

  // A new OPCServer through the registry, as CreateObject("Tovi.OPCAutomation") makes it.
  TComPtr<IDispatch> NewServer() {
    CLSID C{};
    EXPECT_HRESULT_SUCCEEDED(CLSIDFromProgID(L"Tovi.OPCAutomation", &C));
    TComPtr<IDispatch> D;
    EXPECT_HRESULT_SUCCEEDED(CoCreateInstance(C, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, D.put_void()));
    return D;
  }
  // A new OPCServer connected to the simulation server.
  TComPtr<IDispatch> Connected() {
    TComPtr<IDispatch> S = NewServer();
    TBstr P(ProgID);
    VARIANT A;
    A.vt = VT_BSTR;
    A.bstrVal = P.get();
    EXPECT_HRESULT_SUCCEEDED(Method(S.get(), L"Connect", {A}).Hr);
    return S;
  }
  // A property or method result that is an object.
  static TComPtr<IDispatch> Object(const TCall& C) {
    EXPECT_HRESULT_SUCCEEDED(C.Hr) << WideToUtf8(C.Description);
    EXPECT_EQ(C.Result.vt(), VT_DISPATCH);
    return C.Result.vt() == VT_DISPATCH ? TComPtr<IDispatch>(C.Result.get()->pdispVal) : TComPtr<IDispatch>();
  }

  TComApartment Apartment{COINIT_APARTMENTTHREADED};
  std::shared_ptr<sim::TSimServerConfig> Config;
  std::unique_ptr<sim::TSimClassRegistration> Reg;
  std::wstring ProgID;
};

}  // namespace tovi::autotest

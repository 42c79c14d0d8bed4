// The late-bound client at its most literal: a VBScript run by cscript, which
// creates Tovi.OPCAutomation by ProgID and calls everything by name, against
// the simulation server in process and as a local server.
#include <gtest/gtest.h>

#include "AutoFixture.h"
#include "Process.h"
#include "tovi/SysUtils.h"

using namespace tovi;
using namespace tovi::test;

namespace {

class ScriptTest : public ::testing::TestWithParam<const wchar_t*> {
protected:
  static void SetUpTestSuite() {
    const std::wstring Bin = L"\"" + ExeDir();
    // With the standard's names, which nothing else holds in the test prefix.
    ASSERT_EQ(RunProcess(L"regsvr32.exe /s /i:standard " + Bin + L"ToviAuto.dll\"").ExitCode, 0u);
    ASSERT_EQ(RunProcess(L"regsvr32.exe /s " + Bin + L"OpcSim.dll\"").ExitCode, 0u);
    ASSERT_EQ(RunProcess(L"regsvr32.exe /s " + Bin + L"OpcProxy.dll\"").ExitCode, 0u);
    ASSERT_EQ(RunProcess(Bin + L"OpcSim.exe\" /RegServer").ExitCode, 0u);
  }
  // A local server still ending after an earlier client left would take this
  // test's activation and die under it.
  void SetUp() override { ASSERT_TRUE(tovi::autotest::LocalServerGone()); }
};

TEST_P(ScriptTest, EveryCheckOfTheScriptHolds) {
  const std::wstring Command = L"cscript.exe //nologo \"" + ExeDir() + L"late_bound.vbs\" " + GetParam();
  const TProcessResult R = RunProcess(Command, 120000);
  EXPECT_EQ(R.ExitCode, 0u);
  // A runtime error ends the script before DONE (it prints ERROR and where);
  // a failed check prints FAIL.
  EXPECT_NE(R.Out.find("DONE"), std::string::npos) << R.Out << R.Err;
  EXPECT_EQ(R.Out.find("FAIL"), std::string::npos) << R.Out;
}

// The example the demo runs (examples/automation/read.vbs): its reads print
// each item with a good quality; against the local server, whose calls let
// the host take in updates, the subscribed group's values follow the server.
TEST_P(ScriptTest, TheExampleScriptReadsAndFollowsASubscription) {
  const bool Local = std::wstring(GetParam()).find(L".Local") != std::wstring::npos;
  const TProcessResult R = RunProcess(L"cscript.exe //nologo \"" + ExeDir() + L"read.vbs\" " + GetParam() +
                                          (Local ? L" 2" : L" 0"),
                                      120000);
  EXPECT_EQ(R.ExitCode, 0u) << R.Out << R.Err;
  for (const char* Id : {"Dynamic.Ramp = ", "Dynamic.Sine = ", "Registers.ReadOnly = 42   quality 192", "Static.Real8 = "})
    EXPECT_NE(R.Out.find(Id), std::string::npos) << Id << "\n" << R.Out << R.Err;
  if (!Local) return;
  // Not "changed in 0 of 2": an update came in between the looks.
  EXPECT_NE(R.Out.find("Dynamic.Ramp changed in "), std::string::npos) << R.Out << R.Err;
  EXPECT_EQ(R.Out.find("changed in 0 of"), std::string::npos) << R.Out;
}

INSTANTIATE_TEST_SUITE_P(InProcessAndLocal, ScriptTest, ::testing::Values(L"OpcSim.DA3", L"OpcSim.DA3.Local"));

}  // namespace

namespace {

// A client in a multithreaded apartment reaches the apartment-threaded
// objects through proxies made from the registered type library.
TEST_P(ScriptTest, AMultithreadedClientWorksThroughTheTypeLibraryMarshaler) {
  const TProcessResult R = RunProcess(L"\"" + ExeDir() + L"auto_mta_client.exe\" " + GetParam(), 120000);
  EXPECT_EQ(R.ExitCode, 0u) << R.Out << R.Err;
  EXPECT_NE(R.Out.find("DONE 0"), std::string::npos) << R.Out << R.Err;
}

}  // namespace

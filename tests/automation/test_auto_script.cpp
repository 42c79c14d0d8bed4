// The late-bound client at its most literal: a VBScript run by cscript, which
// creates Tovi.OPCAutomation by ProgID and calls everything by name, against
// the simulation server in process and as a local server.
#include <gtest/gtest.h>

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
};

TEST_P(ScriptTest, EveryCheckOfTheScriptHolds) {
  const TProcessResult R =
      RunProcess(L"cscript.exe //nologo \"" + ExeDir() + L"late_bound.vbs\" " + GetParam(), 120000);
  EXPECT_EQ(R.ExitCode, 0u);
  // A runtime error ends the script before DONE; a failed check prints FAIL.
  EXPECT_NE(R.Out.find("DONE"), std::string::npos) << R.Out << R.Err;
  EXPECT_EQ(R.Out.find("FAIL"), std::string::npos) << R.Out;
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

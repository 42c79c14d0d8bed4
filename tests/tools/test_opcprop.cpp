// The command-line tool as scripts use it: against the simulation server DLL
// registered in the test prefix, its output shapes and exit codes.
#include <gtest/gtest.h>

#include "Process.h"
#include "SysUtils.h"

using namespace tovi;
using namespace tovi::test;

namespace {

class OpcProp : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    TProcessResult R = RunProcess(L"regsvr32.exe /s \"" + ExeDir() + L"OpcSim.dll\"");
    ASSERT_EQ(R.ExitCode, 0u) << "the simulation server could not be registered";
  }
  TProcessResult Run(const std::wstring& Args) { return RunProcess(L"\"" + ExeDir() + L"opcprop.exe\" " + Args); }
};

TEST_F(OpcProp, ServersAsJson) {
  TProcessResult R = Run(L"servers --json");
  EXPECT_EQ(R.ExitCode, 0u) << R.Err;
  EXPECT_NE(R.Out.find("{\"caption\": \"OPC DA 3.0 simulation server\", \"progid\": \"OpcSim.DA3.1\", "
                       "\"clsid\": \"{B58804FA-F63C-4E66-83F4-269736D835A7}\", \"kinds\": [\"DA2\", \"DA3\"]}"),
            std::string::npos)
      << R.Out;
}

TEST_F(OpcProp, PropsAsJsonWithAFailingItem) {
  TProcessResult R = Run(L"props --server OpcSim.DA2 --json Registers.WriteOnly \"Plant.Area2.Tank Level\" No.Such.Item");
  EXPECT_EQ(R.ExitCode, 1u) << R.Err;  // one item failed
  const char* Expected[] = {
      "{\"item\": \"Registers.WriteOnly\", \"datatype\": 3, \"description\": \"Write-only register\", "
      "\"readable\": false, \"writable\": true, \"error\": null}",
      "{\"item\": \"Plant.Area2.Tank Level\", \"datatype\": 5, \"description\": \"Tank level\", "
      "\"readable\": true, \"writable\": false, \"error\": null}",
      "{\"item\": \"No.Such.Item\", \"datatype\": null, \"description\": null, \"readable\": false, "
      "\"writable\": false, \"error\": \"E_UNKNOWNITEMNAME The item is no longer available in the server address "
      "space.\"}",
  };
  for (const char* E : Expected) EXPECT_NE(R.Out.find(E), std::string::npos) << R.Out;
}

TEST_F(OpcProp, ItemWithoutDescriptionAndAllProperties) {
  TProcessResult R = Run(L"props --server OpcSim.DA3 --all --json Registers.ReadWrite");
  EXPECT_EQ(R.ExitCode, 0u) << R.Err;
  EXPECT_NE(R.Out.find("\"description\": null, \"readable\": true, \"writable\": true"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("{\"id\": 5, \"description\": \"Item Access Rights\", \"datatype\": 3, \"value\": \"3\", "
                       "\"error\": null}"),
            std::string::npos)
      << R.Out;
}

TEST_F(OpcProp, BrowseAsJson) {
  TProcessResult R = Run(L"browse --server OpcSim.DA2 --path Plant.Area1.Line1 --items --json");
  EXPECT_EQ(R.ExitCode, 0u) << R.Err;
  EXPECT_NE(R.Out.find("{\"name\": \"Valve\", \"itemId\": \"Plant.Area1.Line1.Valve\", \"isItem\": true, "
                       "\"isBranch\": false}"),
            std::string::npos)
      << R.Out;
  R = Run(L"browse --server OpcSim.DA3 --flat --filter *Tank* --json");
  EXPECT_EQ(R.ExitCode, 0u) << R.Err;
  EXPECT_NE(R.Out.find("\"itemId\": \"Plant.Area2.Tank Level\""), std::string::npos) << R.Out;
  EXPECT_EQ(R.Out.find("Motor"), std::string::npos) << R.Out;
}

TEST_F(OpcProp, StatusAndExitCodes) {
  TProcessResult S = Run(L"status --server OpcSim.DA1 --json");
  EXPECT_EQ(S.ExitCode, 0u) << S.Err;
  EXPECT_NE(S.Out.find("\"ServerState\": 1"), std::string::npos) << S.Out;
  EXPECT_NE(S.Out.find("\"StatusInfo\": \"running\""), std::string::npos) << S.Out;

  const struct {
    const wchar_t* Args;
    DWORD Exit;
    const char* Err;
  } Cases[] = {
      {L"", 2, "no command given"},
      {L"props Foo", 2, "--server is required"},
      {L"props --server OpcSim.DA3", 2, "no item ID given"},
      {L"servers --bogus", 2, "unknown option '--bogus'"},
      {L"props --server No.Such.Server X", 3, "Server name not found in registry or empty"},
      {L"props --server OpcSim.DA1 Static.Real8", 1, "The server gives no item properties for this item"},
      {L"browse --server OpcSim.DA3 --type 99", 2, "--type takes a VARTYPE number from 0 to 31"},
      {L"browse --server OpcSim.DA3 --flat --branches", 2, "--branches cannot go with --flat"},
      {L"browse --server OpcSim.DA3 --path No.Where", 1, "Cannot move to branch 'No.Where'"},
      {L"browse --server OpcSim.DA3 --flat --filter [a", 2, "--filter '[a' is no valid mask"},
      {L"--help", 0, "usage: opcprop servers"},
      {L"props -h", 0, "usage: opcprop servers"},
      {L"props --server OpcSim.DA3 N\u00f6.Such", 1, "N\xc3\xb6.Such"},  // UTF-8 when redirected
  };
  for (const auto& C : Cases) {
    TProcessResult R = Run(C.Args);
    EXPECT_EQ(R.ExitCode, C.Exit) << WideToUtf8(C.Args);
    EXPECT_NE((R.Err + R.Out).find(C.Err), std::string::npos) << WideToUtf8(C.Args) << ": " << R.Err << R.Out;
  }
}

}  // namespace

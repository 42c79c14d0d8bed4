// The command-line tool as scripts use it: against the simulation server DLL
// registered in the test prefix, its output shapes and exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

#include "Process.h"
#include "Pump.h"
#include "SimLocal.h"
#include "tovi/SysUtils.h"

using namespace tovi;
using namespace tovi::sim;
using namespace tovi::test;

namespace {

class OpcProp : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    TProcessResult R = RunProcess(L"regsvr32.exe /s \"" + ExeDir() + L"OpcSim.dll\"");
    ASSERT_EQ(R.ExitCode, 0u) << "the simulation server could not be registered";
  }
  // Lines end in "\n" here whatever the C runtime wrote.
  TProcessResult Run(const std::wstring& Args) {
    TProcessResult R = RunProcess(L"\"" + ExeDir() + L"opcprop.exe\" " + Args);
    for (std::string* S : {&R.Out, &R.Err}) S->erase(std::remove(S->begin(), S->end(), '\r'), S->end());
    return R;
  }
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
      "{\"item\": \"Registers.WriteOnly\", \"datatype\": 3, \"datatypeName\": \"I4\", "
      "\"description\": \"Write-only register\", "
      "\"readable\": false, \"writable\": true, \"error\": null}",
      "{\"item\": \"Plant.Area2.Tank Level\", \"datatype\": 5, \"datatypeName\": \"R8\", "
      "\"description\": \"Tank level\", "
      "\"readable\": true, \"writable\": false, \"error\": null}",
      "{\"item\": \"No.Such.Item\", \"datatype\": null, \"datatypeName\": null, \"description\": null, "
      "\"readable\": false, "
      "\"writable\": false, \"error\": \"E_UNKNOWNITEMNAME The item is no longer available in the server address "
      "space.\"}",
  };
  for (const char* E : Expected) EXPECT_NE(R.Out.find(E), std::string::npos) << R.Out;
  // Text: the type by name and number.
  R = Run(L"props --server OpcSim.DA2 \"Plant.Area2.Tank Level\"");
  EXPECT_EQ(R.ExitCode, 0u) << R.Err;
  EXPECT_NE(R.Out.find("\n  Datatype  R8 (5)\n"), std::string::npos) << R.Out;
}

TEST_F(OpcProp, ItemWithoutDescriptionAndAllProperties) {
  TProcessResult R = Run(L"props --server OpcSim.DA3 --all --json Registers.ReadWrite");
  EXPECT_EQ(R.ExitCode, 0u) << R.Err;
  EXPECT_NE(R.Out.find("\"description\": null, \"readable\": true, \"writable\": true"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("{\"id\": 5, \"description\": \"Item Access Rights\", \"datatype\": 3, "
                       "\"datatypeName\": \"I4\", "
                       "\"value\": 3, "
                       "\"error\": null}"),
            std::string::npos)
      << R.Out;
  // Values typed as read --json types them: numbers, and times in ISO 8601.
  R = Run(L"props --server OpcSim.DA3 --all --json Dynamic.Ramp");
  EXPECT_EQ(R.ExitCode, 0u) << R.Err;
  for (const char* E : {R"(\{"id": 3, "description": "[^"]*", "datatype": 2, "datatypeName": "I2", "value": 192, )",
                        R"(\{"id": 4, "description": "[^"]*", "datatype": 7, "datatypeName": "DATE", )"
                        R"("value": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}", )",
                        R"(\{"id": 2, "description": "[^"]*", "datatype": 5, "datatypeName": "R8", "value": -?\d)"})
    EXPECT_TRUE(std::regex_search(R.Out, std::regex(E))) << E << "\n" << R.Out;
  // Text: types by name and number, the time stamp in ISO 8601 (not in the locale's form).
  R = Run(L"props --server OpcSim.DA3 --all Dynamic.Ramp");
  EXPECT_EQ(R.ExitCode, 0u) << R.Err;
  for (const char* E : {R"(\n +1 +Item Canonical Data Type +I2 \(2\) +5\n)",
                        R"(\n +4 +Item Timestamp +DATE \(7\) +\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\n)",
                        R"(\n +2 +Item Value +R8 \(5\) +-?\d)"})
    EXPECT_TRUE(std::regex_search(R.Out, std::regex(E))) << E << "\n" << R.Out;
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
  // The simulation does not know its bandwidth (0xFFFFFFFF).
  EXPECT_NE(S.Out.find("\"BandWidth\": null, "), std::string::npos) << S.Out;
  S = Run(L"status --server OpcSim.DA3");
  EXPECT_EQ(S.ExitCode, 0u) << S.Err;
  for (const char* E : {R"(\nServerState +running \(1\)\n)", R"(\nBandWidth +unknown\n)",
                        R"((^|\n)Starttime +\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\n)"})
    EXPECT_TRUE(std::regex_search(S.Out, std::regex(E))) << E << "\n" << S.Out;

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
      {L"props --server OpcSim.DA3 --da 1 Static.Real8", 1, "The server gives no item properties for this item"},
      {L"status --server OpcSim.DA3 --da 4", 2, "--da takes a whole number from 1 to 3"},
      // Capped at DA 1.0: the completion comes in the write-complete stream.
      {L"write --server OpcSim.DA2 --da 1 --async Static.Int4=5", 0, "Static.Int4\tok\t5"},
      // The DA 3.0 server's groups offer no DA 1.0 data object: the failure names the call.
      {L"watch --server OpcSim.DA3 --da 1 --count 1 Dynamic.Ramp", 3,
       "IUnknown::QueryInterface(IDataObject) failed: the group offers no DA 1.0 data subscription"},
      {L"servers --da 2", 2, "unknown option '--da' for servers"},
      {L"browse --server OpcSim.DA3 --type 99", 2, "--type takes a VARTYPE number from 0 to 31"},
      {L"browse --server OpcSim.DA3 --flat --branches", 2, "--branches cannot go with --flat"},
      {L"browse --server OpcSim.DA3 --path No.Where", 1, "Cannot move to branch 'No.Where'"},
      {L"browse --server OpcSim.DA3 --flat --filter [a", 2, "--filter '[a' is no valid mask"},
      {L"--help", 0, "usage: opcprop servers"},
      {L"props -h", 0, "usage: opcprop servers"},
      {L"props --server OpcSim.DA3 N\u00f6.Such", 1, "N\xc3\xb6.Such"},  // UTF-8 when redirected
      {L"read --server OpcSim.DA3", 2, "no item ID given"},
      {L"read --server OpcSim.DA3 --async X", 2, "unknown option '--async' for read"},
      {L"write --server OpcSim.DA3 Static.Int4", 2, "'Static.Int4' is no ITEMID=VALUE"},
      {L"write --server OpcSim.DA3 =5", 2, "'=5' is no ITEMID=VALUE"},
      {L"write --server OpcSim.DA3 --type Q Static.Int4=1", 2, "--type takes a scalar VARTYPE"},
      {L"write --server OpcSim.DA3 --json Static.Int4=1", 2, "unknown option '--json' for write"},
      {L"watch --server OpcSim.DA3 --keepalive -1 X", 2, "--keepalive takes a whole number from 0"},
      {L"read --server OpcSim.DA3 --keepalive 500 X", 2, "unknown option '--keepalive' for read"},
      {L"watch --server OpcSim.DA3 --deadband 101 X", 2, "--deadband takes a percentage from 0 to 100"},
      {L"watch --server OpcSim.DA3 --deadband nan X", 2, "--deadband takes a percentage"},
      {L"watch --server OpcSim.DA3 --rate -5 X", 2, "--rate takes a whole number from 0 to 86400000"},
      {L"watch --server OpcSim.DA3 --count 0 X", 2, "--count takes a whole number from 1"},
      {L"watch --server OpcSim.DA3 --seconds 99999999999 X", 2, "--seconds takes a whole number"},
      {L"read --server No.Such.Server X", 3, "Server name not found in registry or empty"},
      {L"diagnose --timeout 5", 2, "--timeout takes a whole number from 100"},
      {L"diagnose --da 2", 2, "unknown option '--da' for diagnose"},
      {L"diagnose Foo", 2, "unexpected argument 'Foo'"},
      {L"diagnose --server No.Such.Server", 1, "'No.Such.Server' is neither a registered ProgID nor a class ID"},
  };
  for (const auto& C : Cases) {
    TProcessResult R = Run(C.Args);
    EXPECT_EQ(R.ExitCode, C.Exit) << WideToUtf8(C.Args);
    EXPECT_NE((R.Err + R.Out).find(C.Err), std::string::npos) << WideToUtf8(C.Args) << ": " << R.Err << R.Out;
  }
}

// The steps of reaching a server, in text and as JSON, against the DLL
// registered in the prefix.
TEST_F(OpcProp, DiagnoseReachesTheSimulationServer) {
  TProcessResult R = Run(L"diagnose --server OpcSim.DA3");
  const char* Steps[] = {"ProgID lookup", "Activation", "GetStatus", "DA versions", "Shutdown sink", "Group",
                         "Data subscription"};
  for (const char* Step : Steps)
    EXPECT_TRUE(std::regex_search(R.Out, std::regex(std::string("\\nok +") + Step + R"( \(\d+ ms\) )"))) << Step << "\n"
                                                                                                    << R.Out;
  EXPECT_NE(R.Out.find("Tovi OPC DA simulation server 3.0.1, running"), std::string::npos) << R.Out;
  // A DA 3.0 server need not offer the groups' DA 1.0 interfaces; this one does not.
  EXPECT_NE(R.Out.find("DA 2.0, 3.0 (IOPCServer, "), std::string::npos) << R.Out;
  EXPECT_TRUE(std::regex_search(
      R.Out, std::regex(R"(its\s+groups\s+offer\s+no\s+IOPCAsyncIO\s+and\s+IDataObject\s+\(DA\s+1\.0\))")))
      << R.Out;
  EXPECT_NE(R.Out.find("COM on this computer\n"), std::string::npos) << R.Out;
  size_t Start = 0;
  for (size_t End; (End = R.Out.find('\n', Start)) != std::string::npos; Start = End + 1)
    EXPECT_LE(End - Start, 100u) << R.Out.substr(Start, End - Start);
  // The prefix's own state decides the exit code: 0 exactly when no row is an error.
  EXPECT_EQ(R.ExitCode, R.Out.find("\nERROR ") == std::string::npos ? 0u : 1u) << R.Out;

  R = Run(L"diagnose --server OpcSim.DA2");
  EXPECT_NE(R.Out.find("DA 1.0, 2.0 (IOPCServer, "), std::string::npos) << R.Out;

  R = Run(L"diagnose --server OpcSim.DA1 --json");
  EXPECT_EQ(R.Out.rfind("{\"checks\": [", 0), 0u) << R.Out;
  // The simulation server is registered by this build's architecture, in its own view.
  const std::string Bits = sizeof(void*) == 8 ? "64" : "32";
  const std::string OwnView = "\"localServer\": null, \"bitness\": " + Bits + ", \"view\": " + Bits + ", ";
  for (const std::string& E : std::vector<std::string>{"{\"check\": \"DCOM hardening\", \"state\": \"ok\", \"found\": \"",
                        "\"servers\": [", "{\"progId\": \"OpcSim.DA1.1\", \"versionIndependentProgId\": \"OpcSim.DA1\", "
                        "\"clsid\": \"{7E8336CC-14B1-4941-ADE3-37A5399B4DE4}\", \"description\": \"OPC DA 1.0 simulation "
                        "server\", \"inProc\": \"",
                        OwnView,
                        "\"server\": {\"name\": \"OpcSim.DA1\", \"computer\": null, \"steps\": [",
                        "{\"step\": \"DA versions\", \"state\": \"ok\", \"found\": \"DA 1.0 (IOPCServer, ",
                        "{\"step\": \"Shutdown sink\", \"state\": \"ok\", \"found\": \"not offered (a DA 1.0 server)\", "
                        "\"advice\": null, \"ms\": ",
                        "{\"step\": \"Data subscription\", \"state\": \"ok\", \"found\": \"IDataObject stream (DA 1.0) "
                        "taken and released\""})
    EXPECT_NE(R.Out.find(E), std::string::npos) << E << "\n" << R.Out;
}

// A server of this computer whose program is not there: the advice is about
// the program, its registration and the launch permissions here, not the network.
TEST_F(OpcProp, DiagnoseALocalServerThatCannotStart) {
  const std::wstring Id = L"{0D1A6B01-7C3E-4F5A-9A41-1E5D2C7B6409}";
  const std::wstring Key = L"CLSID\\" + Id;
  const std::wstring Exe = L"C:\\no\\such\\folder\\DiagTestServer.exe";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, (Key + L"\\LocalServer32").c_str(), nullptr, REG_SZ, Exe.c_str(),
                            static_cast<DWORD>((Exe.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  TProcessResult R = Run(L"diagnose --json --server " + Id);
  RegDeleteTreeW(HKEY_CLASSES_ROOT, Key.c_str());
  EXPECT_EQ(R.ExitCode, 1u) << R.Out << R.Err;
  const size_t At = R.Out.find("{\"step\": \"Activation\", \"state\": \"error\"");
  ASSERT_NE(At, std::string::npos) << R.Out;
  const std::string Activation = R.Out.substr(At, R.Out.find("\"ms\": ", At) - At);
  for (const char* E : {"C:\\\\no\\\\such\\\\folder\\\\DiagTestServer.exe exists and runs by hand",
                        "this computer's DCOM launch permissions"})
    EXPECT_NE(Activation.find(E), std::string::npos) << E << "\n" << Activation;
  for (const char* E : {"port 135", "firewall"}) EXPECT_EQ(Activation.find(E), std::string::npos) << Activation;
}

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> R;
  std::istringstream In(Text);
  for (std::string L; std::getline(In, L);) {
    if (!L.empty()) R.push_back(L);
  }
  return R;
}

const std::regex IsoStamp(R"("timestamp": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d")");

TEST_F(OpcProp, ReadAsJsonOnEveryProfile) {
  for (const wchar_t* Server : {L"OpcSim.DA1", L"OpcSim.DA2", L"OpcSim.DA3"}) {
    TProcessResult R = Run(std::wstring(L"read --server ") + Server +
                           L" --json Registers.ReadOnly Static.Arrays.BoolArray Static.Money Status No.Such.Item "
                           L"Registers.WriteOnly");
    const std::string S = WideToUtf8(Server);
    EXPECT_EQ(R.ExitCode, 1u) << S << R.Err;  // two items failed
    const char* Expected[] = {
        "{\"item\": \"Registers.ReadOnly\", \"value\": 42, \"type\": 3, \"typeName\": \"I4\", \"quality\": 192, "
        "\"qualityText\": \"good\", "
        "\"timestamp\": \"",
        "{\"item\": \"Static.Arrays.BoolArray\", \"value\": [false, false, false], \"type\": 8203, "
        "\"typeName\": \"BOOL array\",",
        "{\"item\": \"Static.Money\", \"value\": 0.0000, \"type\": 6, \"typeName\": \"CY\",",
        "{\"item\": \"Status\", \"value\": \"Running\", \"type\": 8, \"typeName\": \"BSTR\",",
        "{\"item\": \"No.Such.Item\", \"value\": null, \"type\": null, \"typeName\": null, \"quality\": null, "
        "\"qualityText\": null, "
        "\"timestamp\": null, \"error\": \"E_UNKNOWNITEMNAME",
        "{\"item\": \"Registers.WriteOnly\", \"value\": null,",
        "\"error\": \"E_BADRIGHTS",
    };
    for (const char* E : Expected) EXPECT_NE(R.Out.find(E), std::string::npos) << S << ": " << E << "\n" << R.Out;
    EXPECT_TRUE(std::regex_search(R.Out, IsoStamp)) << R.Out;
    EXPECT_EQ(R.Out.front(), '[');
    EXPECT_EQ(Lines(R.Out).size(), 8u) << R.Out;  // brackets and one line per item, in the order given
  }
  // Text: tab-separated value, quality text and time stamp; reading the device works too.
  TProcessResult R = Run(L"read --server OpcSim.DA2 --device Registers.ReadOnly");
  EXPECT_EQ(R.ExitCode, 0u) << R.Err;
  EXPECT_EQ(R.Out.rfind("Registers.ReadOnly\t42\tgood\t", 0), 0u) << R.Out;
  // A date value in ISO 8601 as its time stamp is, not in the locale's form.
  R = Run(L"read --server OpcSim.DA3 Dynamic.Time");
  EXPECT_EQ(R.ExitCode, 0u) << R.Err;
  EXPECT_TRUE(std::regex_search(
      R.Out, std::regex(R"(^Dynamic\.Time\t\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\tgood\t\d{4}-\d\d-\d\dT)")))
      << R.Out;
}

// Capped at DA 1.0, a DA 3.0 server (whose groups need not offer the DA 1.0
// data object) gives no subscription: read takes the values from the device
// and says why on stderr.
TEST_F(OpcProp, ReadWithoutASubscriptionReadsTheDevice) {
  TProcessResult R = Run(L"read --server OpcSim.DA3 --da 1 Registers.ReadOnly No.Such.Item");
  EXPECT_EQ(R.ExitCode, 1u) << R.Err;
  EXPECT_EQ(R.Out.rfind("Registers.ReadOnly\t42\tgood\t", 0), 0u) << R.Out;
  EXPECT_NE(R.Out.find("No.Such.Item\t\t\t\tE_UNKNOWNITEMNAME"), std::string::npos) << R.Out;
  EXPECT_NE(R.Err.find("opcprop: no data subscription (IUnknown::QueryInterface(IDataObject) failed"),
            std::string::npos)
      << R.Err;
  // Where the subscription is offered, nothing is said.
  R = Run(L"read --server OpcSim.DA2 --da 1 Registers.ReadOnly");
  EXPECT_EQ(R.ExitCode, 0u) << R.Err;
  EXPECT_EQ(R.Err, "");
}

TEST_F(OpcProp, WriteConvertsTheTextToTheItemsType) {
  for (const wchar_t* Server : {L"OpcSim.DA1", L"OpcSim.DA2", L"OpcSim.DA3"}) {
    TProcessResult R = Run(std::wstring(L"write --server ") + Server +
                           L" Static.Int4=-17 Static.Bool=TRUE Static.Real8=2.5 Static.String=a=b "
                           L"\"Static.Arrays.Int4Array=[1, 2,3]\" Static.UInt1=300 Static.Int2=abc "
                           L"Registers.ReadOnly=1 No.Such.Item=1");
    const std::string S = WideToUtf8(Server);
    EXPECT_EQ(R.ExitCode, 1u) << S << R.Err;
    const char* Expected[] = {
        "Static.Int4\tok\t-17\n",
        "Static.Bool\tok\tTrue\n",
        "Static.Real8\tok\t2.5\n",
        "Static.String\tok\ta=b\n",  // the first '=' divides
        "Static.Arrays.Int4Array\tok\t1;2;3;\n",
        "Static.UInt1\tCannot convert '300' to UI1 (17): out of the type's range\n",
        "Static.Int2\tCannot convert 'abc' to I2 (2): not a value of that type\n",
        "Registers.ReadOnly\tE_BADRIGHTS",
        "No.Such.Item\tE_UNKNOWNITEMNAME",
    };
    for (const char* E : Expected) EXPECT_NE(R.Out.find(E), std::string::npos) << S << ": " << E << "\n" << R.Out;
  }
  // --type: the text goes as that type and the server converts it (or refuses).
  TProcessResult R = Run(L"write --server OpcSim.DA2 --type R8 Static.Int4=5.5 Static.Real4=1e50");
  EXPECT_EQ(R.ExitCode, 1u) << R.Err;
  EXPECT_NE(R.Out.find("Static.Int4\tok\t5.5\n"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("Static.Real4\tE_RANGE"), std::string::npos) << R.Out;
}

TEST_F(OpcProp, AsynchronousWriteWaitsForTheCompletion) {
  // DA 1.0 through its write-complete stream, DA 2.0/3.0 through the callback.
  for (const wchar_t* Server : {L"OpcSim.DA1", L"OpcSim.DA2", L"OpcSim.DA3"}) {
    TProcessResult R = Run(std::wstring(L"write --server ") + Server + L" --async Static.Int4=5 Registers.ReadOnly=3");
    EXPECT_EQ(R.ExitCode, 1u) << R.Err;
    EXPECT_NE(R.Out.find("Static.Int4\tok\t5\n"), std::string::npos) << R.Out;
    // The refusal the completion carries, not overwritten by a later data change.
    EXPECT_NE(R.Out.find("Registers.ReadOnly\tE_BADRIGHTS"), std::string::npos) << R.Out;
    R = Run(std::wstring(L"write --server ") + Server + L" --async Static.Int4=5");
    EXPECT_EQ(R.ExitCode, 0u) << R.Out << R.Err;
  }
}

TEST_F(OpcProp, WatchPrintsOneLinePerChange) {
  // DA 1.0 through the stream sink, DA 3.0 through the data callback.
  for (const wchar_t* Server : {L"OpcSim.DA1", L"OpcSim.DA3"}) {
    TProcessResult R =
        Run(std::wstring(L"watch --server ") + Server + L" --json --rate 50 --count 5 Dynamic.Ramp Static.Int4");
    const std::string S = WideToUtf8(Server);
    EXPECT_EQ(R.ExitCode, 0u) << S << R.Err;
    std::vector<std::string> L = Lines(R.Out);
    ASSERT_EQ(L.size(), 5u) << S << R.Out;
    int Ramp = 0;
    for (const std::string& Line : L) {
      EXPECT_EQ(Line.front(), '{') << Line;
      EXPECT_EQ(Line.back(), '}') << Line;
      EXPECT_TRUE(std::regex_search(Line, IsoStamp)) << Line;
      Ramp += Line.rfind("{\"item\": \"Dynamic.Ramp\", \"value\": ", 0) == 0;
    }
    // The first update holds both items; the static one does not change after it.
    EXPECT_EQ(Ramp, 4) << R.Out;
  }
  // An unknown item is reported and the others are watched; --seconds ends it.
  TProcessResult R = Run(L"watch --server OpcSim.DA2 --seconds 1 No.Such.Item Static.Int4");
  EXPECT_EQ(R.ExitCode, 1u) << R.Err;
  std::vector<std::string> L = Lines(R.Out);
  ASSERT_EQ(L.size(), 2u) << R.Out;
  EXPECT_EQ(L[0].rfind("No.Such.Item\t\t\t\tE_UNKNOWNITEMNAME", 0), 0u) << L[0];
  EXPECT_EQ(L[1].rfind("Static.Int4\t0\tgood\t", 0), 0u) << L[1];
  // Nothing on the server: nothing to wait for.
  R = Run(L"watch --server OpcSim.DA2 No.Such.Item");
  EXPECT_EQ(R.ExitCode, 1u) << R.Err;
  // --count and --seconds together: whichever comes first ends the watch.
  const struct {
    const wchar_t* Args;
    size_t Lines;
  } Limits[] = {
      {L"--rate 50 --count 3 --seconds 600 Dynamic.Ramp", 3},
      {L"--count 1000 --seconds 1 Static.Int4", 1},
  };
  for (const auto& C : Limits) {
    R = Run(std::wstring(L"watch --server OpcSim.DA3 ") + C.Args);
    EXPECT_EQ(R.ExitCode, 0u) << WideToUtf8(C.Args) << R.Err;
    EXPECT_EQ(Lines(R.Out).size(), C.Lines) << WideToUtf8(C.Args) << R.Out;
  }
}

// --- the simulation server in a process of its own (OpcSim.exe) ------------------------

void Signal(const wchar_t* Name) {
  HANDLE E = CreateEventW(nullptr, FALSE, FALSE, Name);
  SetEvent(E);
  CloseHandle(E);
}

class OpcPropLocal : public OpcProp {
protected:
  static void SetUpTestSuite() {
    OpcProp::SetUpTestSuite();
    ASSERT_EQ(RunProcess(L"regsvr32.exe /s \"" + ExeDir() + L"OpcProxy.dll\"").ExitCode, 0u);
    ASSERT_EQ(RunProcess(L"\"" + ExeDir() + L"OpcSim.exe\" /RegServer").ExitCode, 0u);
  }
  void SetUp() override { ASSERT_TRUE(PumpUntil(SimLocalServerGone, 15000)) << "another OpcSim.exe runs"; }
  void TearDown() override {
    // Its last client gone, the server ends by itself; one that does not is ended.
    if (!PumpUntil(SimLocalServerGone, 15000)) {
      ADD_FAILURE() << "the local server outlived its clients";
      Signal(SimLocalExitName);
      PumpUntil(SimLocalServerGone, 15000);
    }
  }
  // Starts OpcSim.exe with Options, as COM would but with the options, and
  // waits until it serves.
  void StartServer(const std::wstring& Options) {
    HANDLE Ready = CreateEventW(nullptr, TRUE, FALSE, SimLocalReadyName);
    ResetEvent(Ready);
    Server = std::make_unique<TChildProcess>(L"\"" + ExeDir() + L"OpcSim.exe\" -Embedding " + Options);
    ASSERT_TRUE(Server->Started());
    const bool Served = PumpUntil([&] { return WaitForSingleObject(Ready, 0) == WAIT_OBJECT_0; }, 30000);
    CloseHandle(Ready);
    ASSERT_TRUE(Served) << "OpcSim.exe did not get ready";
  }
  std::unique_ptr<TChildProcess> Server;
};

// A read right after adding the items would get what a server's cache holds
// before its first scan (good, no value, no time stamp): the values come from
// the group's first update, or from the device where no update comes.
TEST_F(OpcPropLocal, ReadDoesNotTakeAColdCacheForAValue) {
  for (const wchar_t* Options : {L"--cold-cache", L"--cold-cache --drop-callbacks"}) {
    SCOPED_TRACE(WideToUtf8(Options));
    StartServer(Options);
    TProcessResult R = Run(L"read --server OpcSim.DA3.Local --json Registers.ReadOnly Static.Arrays.BoolArray");
    EXPECT_EQ(R.ExitCode, 0u) << R.Err;
    for (const char* E : {"{\"item\": \"Registers.ReadOnly\", \"value\": 42, \"type\": 3, \"typeName\": \"I4\", "
                          "\"quality\": 192, ",
                          "{\"item\": \"Static.Arrays.BoolArray\", \"value\": [false, false, false], \"type\": 8203, "
                          "\"typeName\": \"BOOL array\", \"quality\": 192, "})
      EXPECT_NE(R.Out.find(E), std::string::npos) << E << "\n" << R.Out;
    const std::vector<std::string> L = Lines(R.Out);
    EXPECT_EQ(std::count_if(L.begin(), L.end(), [](const std::string& Line) { return std::regex_search(Line, IsoStamp); }),
              2)
        << R.Out;
    Server->Wait(30000);
  }
}

// A server that precedes each write completion by one for a transaction the
// tool never issued, reporting success: the refusal the real completion
// carries is what is printed.
TEST_F(OpcPropLocal, AsynchronousWriteTakesOnlyItsOwnCompletion) {
  StartServer(L"--stray-completions");
  TProcessResult R = Run(L"write --server OpcSim.DA3.Local --async Registers.ReadOnly=3");
  EXPECT_EQ(R.ExitCode, 1u) << R.Out << R.Err;
  EXPECT_NE(R.Out.find("Registers.ReadOnly\tE_BADRIGHTS"), std::string::npos) << R.Out;
  EXPECT_EQ(R.Out.find("\tok\t"), std::string::npos) << R.Out;
  Server->Wait(30000);
}

// The server process dies under a watch: the keep-alive notices, and the
// watch ends with exit code 3 and says why.
TEST_F(OpcPropLocal, WatchEndsWhenTheServerDies) {
  TChildProcess Watch(L"\"" + ExeDir() + L"opcprop.exe\" watch --server OpcSim.DA3.Local --rate 100 Dynamic.Ramp");
  ASSERT_TRUE(Watch.Started());
  ASSERT_TRUE(PumpUntil([&] { return Watch.OutSoFar().find('\n') != std::string::npos; }, 30000))
      << "no first update";
  Signal(SimLocalExitName);
  TProcessResult R = Watch.Wait(60000);
  EXPECT_EQ(R.ExitCode, 3u) << R.Out << R.Err;
  EXPECT_NE(R.Err.find("opcprop: the server no longer answers"), std::string::npos) << R.Err;
}

// A local server that stops answering: the step under way is given up after
// the call timeout, the report says so, and the process ends.
TEST_F(OpcPropLocal, DiagnoseGivesUpOnAServerThatHangs) {
  StartServer(L"");
  Signal(SimLocalHangName);
  TProcessResult R = Run(L"diagnose --server OpcSim.DA3.Local --timeout 2000");
  EXPECT_EQ(R.ExitCode, 1u) << R.Out << R.Err;
  EXPECT_NE(R.Out.find("No answer within 2000 ms: given up"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("ok    ProgID lookup"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("the server hangs, or a firewall drops the packets"), std::string::npos) << R.Out;
  Signal(SimLocalExitName);
  Server->Wait(30000);
}

}  // namespace

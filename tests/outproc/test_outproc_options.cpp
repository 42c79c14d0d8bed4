// OpcSim.exe started by a program itself, as the benchmarks do: a command line
// it does not understand is refused before anything is served, and the Push
// control sends exactly the items asked for to a client in this process.
#include <gtest/gtest.h>

#include <set>

#include "Process.h"
#include "Pump.h"
#include "SimLocal.h"
#include "SimRegistration.h"
#include "Tovi.h"
#include "ToviCOMDA.h"

using namespace tovi;
using namespace tovi::sim;
using namespace tovi::test;

namespace {

std::wstring SimExe() { return L"\"" + ExeDir() + L"OpcSim.exe\""; }


TEST(LocalServerOptions, ACommandLineItDoesNotKnowIsRefused) {
  const char* const Cases[] = {
      "--bogus",                  // unknown
      "-Embedding extra",         // a stray word
      "--large",                  // numbers missing
      "--large 10",               //
      "--large 0 5",              // not from 1
      "--large 10 x",             // not a number
      "--large 10 -5",            //
      "--large 1 99999999999999999999999",  // overflows
      "--large 2000 1000",        // more items than it serves
      "--large 1 1 --large 1 1",  // twice
      "--Large 1 1",              // the new options are exact
  };
  for (const char* C : Cases) {
    SCOPED_TRACE(C);
    const TProcessResult R = RunProcess(SimExe() + L" " + Utf8ToWide(C), 30000);
    EXPECT_EQ(R.ExitCode, SimLocalUsageExitCode);
    EXPECT_EQ(R.Err.rfind("OpcSim.exe: ", 0), 0u) << R.Err;
    EXPECT_NE(R.Err.find("usage:"), std::string::npos) << R.Err;
  }
  EXPECT_TRUE(SimLocalServerGone());
}

// The server process of one test, started with the benchmarks' options.
class LocalServerPush : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    TComApartment Apartment(COINIT_APARTMENTTHREADED);
    ASSERT_EQ(RunProcess(L"regsvr32.exe /s \"" + ExeDir() + L"OpcProxy.dll\"").ExitCode, 0u);
    ASSERT_EQ(RunProcess(SimExe() + L" /RegServer").ExitCode, 0u);
  }

  void SetUp() override {
    RegisterCOMTransport();
    ASSERT_TRUE(PumpUntil(SimLocalServerGone, 15000)) << "another OpcSim.exe runs";
    Ready = CreateEventW(nullptr, TRUE, FALSE, SimLocalReadyName);
    ResetEvent(Ready);
    std::wstring Cmd = SimExe() + L" -Embedding --large 3 10 --manual-clock";
    STARTUPINFOW Si = {};
    Si.cb = sizeof Si;
    PROCESS_INFORMATION Pi = {};
    ASSERT_TRUE(CreateProcessW(nullptr, Cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &Si, &Pi));
    CloseHandle(Pi.hThread);
    Process = Pi.hProcess;
    const HANDLE Waits[] = {Ready, Process};
    ASSERT_EQ(WaitForMultipleObjects(2, Waits, FALSE, 30000), WAIT_OBJECT_0) << "OpcSim.exe did not get ready";
    PushEvent = CreateEventW(nullptr, FALSE, FALSE, SimLocalPushName);
    Pushed = CreateEventW(nullptr, FALSE, FALSE, SimLocalPushedName);
    Mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(TSimLocalPush),
                                 SimLocalPushBlockName);
    ASSERT_TRUE(Mapping);
    Block = static_cast<TSimLocalPush*>(MapViewOfFile(Mapping, FILE_MAP_WRITE, 0, 0, sizeof(TSimLocalPush)));
    ASSERT_TRUE(Block);
  }

  void TearDown() override {
    Svr.reset();
    EXPECT_FALSE(Bound.Expired()) << "the test outran its bound; OpcSim.exe was ended";
    if (Process) {
      // The last client gone, the process ends by itself.
      EXPECT_TRUE(PumpUntil([&] { return WaitForSingleObject(Process, 0) == WAIT_OBJECT_0; }, 15000));
      if (WaitForSingleObject(Process, 0) != WAIT_OBJECT_0) TerminateProcess(Process, 1);
      CloseHandle(Process);
    }
    if (Block) UnmapViewOfFile(Block);
    for (HANDLE H : {Mapping, PushEvent, Pushed, Ready})
      if (H) CloseHandle(H);
  }

  // Asks the server for a data change and waits until it is done; answers
  // the items it says it sent.
  size_t Push(const wchar_t* Group, size_t GroupChars, uint32_t Count) {
    std::fill(std::begin(Block->Group), std::end(Block->Group), L'\0');
    std::copy(Group, Group + GroupChars, Block->Group);
    Block->Count = Count;
    Block->Sent = ~0u;
    SetEvent(PushEvent);
    bool Done = false;
    EXPECT_TRUE(PumpUntil([&] { return Done || (Done = WaitForSingleObject(Pushed, 0) == WAIT_OBJECT_0); }, 15000));
    return Block->Sent;
  }

  // A server that stalls the test is ended: the test then fails instead of hanging the run.
  TWatchdog Bound{120000,
                  [this] {
                    if (Process) TerminateProcess(Process, 1);
                  },
                  "a test of OpcSim.exe's options did not end"};
  TComApartment Apartment{COINIT_APARTMENTTHREADED};
  HANDLE Process = nullptr, Ready = nullptr, PushEvent = nullptr, Pushed = nullptr, Mapping = nullptr;
  TSimLocalPush* Block = nullptr;
  TOwned<TToviServer> Svr;
};

TEST_F(LocalServerPush, SendsTheFirstItemsOfTheNamedGroup) {
  Svr.reset(new TToviServer(nullptr));
  Svr->SetConnectDelay(0);
  Svr->Connect(SimLocalClassInfo(TSimProfile::DA3).VerIndProgID, L"");
  TToviGroup* G = Svr->OPCGroups()->Add(L"G");
  // Items of the large address space: it is the process started here that serves.
  for (int I = 0; I < 20; ++I) G->OPCItems()->AddItem(Format(L"Branch%03d.Item%04d", I / 10, I % 10), true);
  G->OPCItems()->OPCAddAllItems(true);
  for (TToviItem* I : G->OPCItems()->Entries()) ASSERT_NE(I->ServerHandle(), -1) << WideToUtf8(I->ItemID());
  std::multiset<std::wstring> Seen;
  G->OnDatachange = [&](TObject*, TToviItemList* L) {
    for (TToviItem* I : L->Entries()) Seen.insert(I->ItemID());
  };
  PumpFor(500);  // a first update after subscribing, if any; none follows on the manual clock
  Seen.clear();

  const std::wstring Full(sizeof(Block->Group) / sizeof(wchar_t), L'G');  // no NUL in the block
  struct {
    std::wstring Group;
    uint32_t Count;
    size_t Sent;
  } Cases[] = {
      {L"G", 5, 5},       // the first five
      {L"G", 1000, 20},   // no more than the group has
      {L"G", 0, 0},       //
      {L"H", 5, 0},       // no such group
      {Full, 5, 0},       // a name without an end is read no further than the block
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(WideToUtf8(C.Group) + " " + std::to_string(C.Count));
    Seen.clear();
    EXPECT_EQ(Push(C.Group.c_str(), C.Group.size(), C.Count), C.Sent);
    PumpFor(100);  // nothing more comes
    EXPECT_EQ(Seen.size(), C.Sent);
    EXPECT_EQ(std::set<std::wstring>(Seen.begin(), Seen.end()).size(), C.Sent) << "each item once";
  }
  EXPECT_EQ(WaitForSingleObject(Process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  G->OnDatachange = nullptr;
}

}  // namespace

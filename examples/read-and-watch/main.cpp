// read-and-watch: connects to the OPC DA server named on the command line,
// reads the given items from the device, then prints their next data changes.
//
//   read-and-watch SERVER [--computer NAME] [--changes N] [--seconds S] ITEMID...
//
// Exit codes: 0 ok, 1 an item failed or too few changes came, 2 usage,
// 3 no connection.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include <tovi/Threads.h>
#include <Tovi.h>
#include <ToviCOMDA.h>
#include <ToviError.h>
#include <ToviVersion.h>

using namespace tovi;

namespace {

void Print(const std::wstring& Line) {
  std::fputws((Line + L"\n").c_str(), stdout);
  std::fflush(stdout);
}

std::wstring TimeText(TDateTime T) {
  SYSTEMTIME St{};
  // The library's conversion keeps the milliseconds (the system's variant-time
  // conversion rounds them away).
  if (T == 0 || !DateTimeToSystemTime(T, St)) return L"-";
  wchar_t Buf[32];
  std::swprintf(Buf, 32, L"%04u-%02u-%02u %02u:%02u:%02u.%03u", St.wYear, St.wMonth, St.wDay, St.wHour, St.wMinute,
                St.wSecond, St.wMilliseconds);
  return Buf;
}

std::wstring Line(const TToviItem& I) {
  return I.ItemID() + L" = " + I.ValueStr() + L"  [" + I.QualityAsString() + L"]  " + TimeText(I.TimeStamp());
}

// The library calls its handlers from this thread's message loop: serve it
// until Done answers true or the time is up.
bool PumpUntil(const std::function<bool()>& Done, DWORD TimeoutMs) {
  const ULONGLONG End = GetTickCount64() + TimeoutMs;
  while (!Done()) {
    const ULONGLONG Now = GetTickCount64();
    if (Now >= End) return false;
    HANDLE Sync = SyncEvent();
    MsgWaitForMultipleObjects(1, &Sync, FALSE, static_cast<DWORD>(End - Now), QS_ALLINPUT);
    MSG Msg;
    while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&Msg);
      DispatchMessageW(&Msg);
    }
    CheckSynchronize();
  }
  return true;
}

int Usage(const wchar_t* Why) {
  std::fwprintf(stderr,
                L"read-and-watch: %ls\n"
                L"usage: read-and-watch SERVER [--computer NAME] [--changes N] [--seconds S] ITEMID...\n",
                Why);
  return 2;
}

}  // namespace

int wmain(int Argc, wchar_t** Argv) {
  std::wstring Server, Computer;
  std::vector<std::wstring> Ids;
  long Changes = 5, Seconds = 10;
  for (int I = 1; I < Argc; ++I) {
    const std::wstring Arg = Argv[I];
    if ((Arg == L"--computer" || Arg == L"--changes" || Arg == L"--seconds") && I + 1 < Argc) {
      const std::wstring Value = Argv[++I];
      if (Arg == L"--computer") {
        Computer = Value;
        continue;
      }
      wchar_t* End = nullptr;
      const long N = std::wcstol(Value.c_str(), &End, 10);
      if (Value.empty() || *End || N < 1 || N > 100000) return Usage((Arg + L" takes a number from 1 to 100000").c_str());
      (Arg == L"--changes" ? Changes : Seconds) = N;
    } else if (Arg.rfind(L"--", 0) == 0)
      return Usage((L"unknown option " + Arg).c_str());
    else if (Server.empty())
      Server = Arg;
    else
      Ids.push_back(Arg);
  }
  if (Server.empty() || Ids.empty()) return Usage(L"a server and at least one item ID are needed");
  Print(L"read-and-watch on Tovi " TOVI_VERSION_WSTRING);

  TComApartment Com;
  if (FAILED(Com.Result())) return Usage(L"COM could not be initialised");
  // Before any server object: DCOM fixes a process's security on first use.
  InitializeComSecurity();

  TOwned<TToviServer> S(new TToviServer(nullptr));
  S->SetClientName(L"read-and-watch");
  // A server that dies or stops answering is noticed within a few seconds.
  S->SetKeepAlive(2000);
  try {
    S->Connect(Server, Computer);
  } catch (const Exception& E) {
    std::fwprintf(stderr, L"read-and-watch: %ls\n", E.Message().c_str());
    return 3;
  }

  int Exit = 0;
  long Seen = 0;
  S->OPCGroupDefault()->SetCreateOnDatachange(true);
  TToviGroup* G = S->OPCGroups()->Add(L"read-and-watch");
  for (const auto& Id : Ids) G->OPCItems()->AddItem(Id, true);
  G->OPCItems()->OPCAddAllItems(false);
  TToviItemList OnServer;
  for (TToviItem* I : G->OPCItems()->Entries()) {
    if (I->ServerHandle() != -1)
      OnServer.Add(I);
    else {
      Print(I->ItemID() + L": " + ErrorCodeToMessage(I->LastError()));
      Exit = 1;
    }
  }
  if (OnServer.Count() == 0) return Exit;

  Print(L"== read from the device");
  try {
    G->SyncRead(&OnServer, false);
  } catch (const Exception& E) {
    Print(L"read failed: " + E.Message());
    Exit = 1;
  }
  for (TToviItem* I : OnServer.Entries()) Print(Line(*I));

  Print(L"== the next " + std::to_wstring(Changes) + L" data changes");
  S->OnDatachange = [&](TObject*, TToviItemList* List) {
    for (TToviItem* I : List->Entries())
      if (Seen < Changes) {
        Print(Line(*I));
        ++Seen;
      }
  };
  PumpUntil([&] { return Seen >= Changes || !S->Active(); }, static_cast<DWORD>(Seconds) * 1000);
  S->OnDatachange = nullptr;
  if (!S->Active()) {
    std::fwprintf(stderr, L"read-and-watch: the connection was lost\n");
    return 3;
  }
  if (Seen < Changes) {
    std::fwprintf(stderr, L"read-and-watch: %ld of %ld changes in %ld s\n", Seen, Changes, Seconds);
    Exit = 1;
  }
  return Exit;
}

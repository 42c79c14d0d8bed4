// reconnecting-logger: logs items of the OPC DA server named on the command
// line, updated every second, and keeps logging across the server dying,
// shutting down or not being there yet: it connects again until the server is
// back, and its group and items come back with the connection.
//
//   reconnecting-logger SERVER [--computer NAME] [--seconds S] [--csv FILE]
//                       [--items FILE] [ITEMID...]
//
// --items names a file with one item ID a line (a logger's usual list of
// several hundred items); an ID may appear more than once. Every second the
// program prints how many values came and how many of them were good; --csv
// appends every value as "time;item;value;quality" to FILE.
//
// Exit codes: 0 connected at the end, 1 not connected at the end, 2 usage.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <tovi/Threads.h>
#include <Tovi.h>
#include <ToviCOMDA.h>
#include <tovi/SysUtils.h>
#include <ToviError.h>
#include <ToviVersion.h>

using namespace tovi;

namespace {

std::wstring TimeText(TDateTime T) {
  SYSTEMTIME St{};
  if (T == 0 || !DateTimeToSystemTime(T, St)) return L"-";
  wchar_t Buf[32];
  std::swprintf(Buf, 32, L"%04u-%02u-%02u %02u:%02u:%02u.%03u", St.wYear, St.wMonth, St.wDay, St.wHour, St.wMinute,
                St.wSecond, St.wMilliseconds);
  return Buf;
}

std::wstring Now() {
  SYSTEMTIME St{};
  GetLocalTime(&St);
  wchar_t Buf[16];
  std::swprintf(Buf, 16, L"%02u:%02u:%02u.%03u", St.wHour, St.wMinute, St.wSecond, St.wMilliseconds);
  return Buf;
}

void Log(const std::wstring& Line) {
  std::fputws((Now() + L"  " + Line + L"\n").c_str(), stdout);
  std::fflush(stdout);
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

bool ReadItemFile(const std::wstring& Path, std::vector<std::wstring>& Ids) {
  FILE* F = _wfopen(Path.c_str(), L"r");
  if (!F) return false;
  char Buf[1024];
  while (std::fgets(Buf, sizeof Buf, F)) {
    std::string Line(Buf);
    while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r' || Line.back() == ' ')) Line.pop_back();
    if (!Line.empty() && Line[0] != '#') Ids.push_back(Utf8ToWide(Line));
  }
  std::fclose(F);
  return true;
}

int Usage(const wchar_t* Why) {
  std::fwprintf(stderr,
                L"reconnecting-logger: %ls\n"
                L"usage: reconnecting-logger SERVER [--computer NAME] [--seconds S] [--csv FILE] [--items FILE] "
                L"[ITEMID...]\n",
                Why);
  return 2;
}

}  // namespace

int wmain(int Argc, wchar_t** Argv) {
  std::wstring Server, Computer, CsvPath;
  std::vector<std::wstring> Ids;
  long Seconds = 60;
  for (int I = 1; I < Argc; ++I) {
    const std::wstring Arg = Argv[I];
    if ((Arg == L"--computer" || Arg == L"--seconds" || Arg == L"--csv" || Arg == L"--items") && I + 1 < Argc) {
      const std::wstring Value = Argv[++I];
      if (Arg == L"--computer") {
        Computer = Value;
      } else if (Arg == L"--csv") {
        CsvPath = Value;
      } else if (Arg == L"--items") {
        if (!ReadItemFile(Value, Ids)) return Usage((L"cannot read " + Value).c_str());
      } else {
        wchar_t* End = nullptr;
        Seconds = std::wcstol(Value.c_str(), &End, 10);
        if (Value.empty() || *End || Seconds < 1 || Seconds > 31536000) return Usage(L"--seconds takes a number");
      }
    } else if (Arg.rfind(L"--", 0) == 0) {
      return Usage((L"unknown option " + Arg).c_str());
    } else if (Server.empty()) {
      Server = Arg;
    } else {
      Ids.push_back(Arg);
    }
  }
  if (Server.empty() || Ids.empty()) return Usage(L"a server and at least one item ID are needed");
  std::ofstream Csv;
  if (!CsvPath.empty()) {
    Csv.open(std::filesystem::path(CsvPath), std::ios::app);
    if (!Csv) return Usage((L"cannot write " + CsvPath).c_str());
  }
  Log(L"reconnecting-logger on Tovi " TOVI_VERSION_WSTRING L": " + std::to_wstring(Ids.size()) + L" items of " +
      Server + L" for " + std::to_wstring(Seconds) + L" s");

  TComApartment Com;
  if (FAILED(Com.Result())) return Usage(L"COM could not be initialised");
  // Before any server object: DCOM fixes a process's security on first use.
  InitializeComSecurity();

  TOwned<TToviServer> S(new TToviServer(nullptr));
  S->SetClientName(L"reconnecting-logger");
  S->SetServerName(Server);
  S->SetComputerName(Computer);
  // A server that dies or stops answering is noticed within about a second
  // (keep-alive), and a probe or reconnect gives up after 5 s (call time-out).
  S->SetKeepAlive(1000);
  S->SetCallTimeout(5000);

  // The group and its items are defined before any connection: every connect,
  // the first and each one after a loss, creates them on the server again.
  S->OPCGroupDefault()->SetUpdateRate(1000);
  TToviGroup* G = S->OPCGroups()->Add(L"log");
  for (const auto& Id : Ids) G->OPCItems()->AddItem(Id);

  long Values = 0, Good = 0;
  S->OnDatachange = [&](TObject*, TToviItemList* List) {
    for (TToviItem* I : List->Entries()) {
      ++Values;
      if (I->IsGoodQuality()) ++Good;
      if (Csv)
        Csv << WideToUtf8(TimeText(I->TimeStamp()) + L";" + I->ItemID() + L";" + I->ValueStr() + L";" +
                          I->QualityAsString())
            << '\n';
    }
  };

  // The reconnect pattern. When the keep-alive finds the server gone, or the
  // server asks its clients to let go, SetActive(true) inside the handler asks
  // for a new connection, made once the lost one is gone and bounded by the
  // call time-out. A reconnect that fails comes through OnError; the loop
  // below then tries again after a pause.
  bool Retry = true;  // the first connect is made by the loop as well
  ULONGLONG NextAttempt = 0;
  S->OnTimeout = [&](TObject*) {
    Log(L"server lost; connecting again");
    S->SetActive(true);
  };
  S->OnServerShutdown = [&](TObject*, const std::wstring&) {
    Log(L"server shut down; connecting again");
    S->SetActive(true);
  };
  S->OnConnect = [&](TObject*) {
    int OnServer = 0;
    for (TToviItem* I : G->OPCItems()->Entries())
      if (I->ServerHandle() != -1) ++OnServer;
    Log(L"connected to " + Server + L": " + std::to_wstring(OnServer) + L" items on the server");
    Retry = false;
  };
  S->OnError = [&](TObject*, const std::wstring& Text, bool& RaiseException) {
    Log(L"error: " + Text);
    RaiseException = false;
    if (!S->Active()) {
      // The reconnect failed: the loop tries again after a pause.
      Retry = true;
      NextAttempt = GetTickCount64() + 3000;
    }
  };

  const ULONGLONG End = GetTickCount64() + static_cast<ULONGLONG>(Seconds) * 1000;
  ULONGLONG NextReport = GetTickCount64() + 1000;
  for (;;) {
    const ULONGLONG T = GetTickCount64();
    if (T >= End) break;
    if (Retry && !S->Active() && T >= NextAttempt) {
      Retry = false;
      try {
        // The program's own connect: raises when the server cannot be made.
        S->SetActive(true);
      } catch (const EOPCGroupException& E) {
        // Connected, but some items were refused: they are logged, the rest
        // are logged from now on.
        if (!S->Active()) Retry = true;
        for (TToviItem* I : G->OPCItems()->Entries())
          if (I->ServerHandle() == -1) Log(I->ItemID() + L": " + ErrorCodeToMessage(I->LastError()));
      } catch (const Exception& E) {
        Log(L"no server yet: " + E.Message());
        Retry = true;
      }
      // A pause between attempts: a server that is not there is not hammered.
      if (Retry) NextAttempt = GetTickCount64() + 3000;
    }
    // Serves the events (data changes, keep-alive, reconnects) up to the next report.
    const ULONGLONG Until = std::min(NextReport, End), From = GetTickCount64();
    PumpUntil([&] { return Retry && !S->Active() && GetTickCount64() >= NextAttempt; },
              Until > From ? static_cast<DWORD>(Until - From) : 0);
    if (GetTickCount64() >= NextReport) {
      if (S->Active())
        Log(std::to_wstring(Values) + L" values, " + std::to_wstring(Good) + L" good");
      else
        Log(L"not connected");
      Values = Good = 0;
      while (NextReport <= GetTickCount64()) NextReport += 1000;
      if (Csv) Csv.flush();
    }
  }
  const bool Connected = S->Active();
  // Let go of the server before the handlers' captures go out of scope.
  S.reset();
  if (!Connected) {
    std::fwprintf(stderr, L"reconnecting-logger: not connected at the end\n");
    return 1;
  }
  return 0;
}

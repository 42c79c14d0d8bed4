// threaded-logger: logs the data changes of items of the OPC DA server named
// on the command line without any message loop: the program's threads are in
// COM's multi-threaded apartment, the library runs its handlers on the server
// component's own worker thread, and a writer thread of the program puts the
// lines out, so that a slow console or disk never holds up the library.
// The main thread only waits for the end (time up, Ctrl+C, or the server lost).
//
//   threaded-logger SERVER [--computer NAME] [--seconds S] [--rate MS] ITEMID...
//
// Exit codes: 0 ok, 1 an item failed or logged no value, 2 usage, 3 no
// connection or the connection was lost.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cwchar>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <Tovi.h>
#include <ToviCOMDA.h>
#include <ToviCom.h>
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

// Lines from the library's worker thread to the writer thread.
class TLineQueue {
public:
  void Push(std::wstring Line) {
    {
      std::lock_guard<std::mutex> L(FLock);
      FLines.push_back(std::move(Line));
    }
    FReady.notify_one();
  }
  void Close() {
    {
      std::lock_guard<std::mutex> L(FLock);
      FClosed = true;
    }
    FReady.notify_one();
  }
  // False once closed and empty.
  bool Pop(std::wstring& Line) {
    std::unique_lock<std::mutex> L(FLock);
    FReady.wait(L, [&] { return FClosed || !FLines.empty(); });
    if (FLines.empty()) return false;
    Line = std::move(FLines.front());
    FLines.pop_front();
    return true;
  }

private:
  std::mutex FLock;
  std::condition_variable FReady;
  std::deque<std::wstring> FLines;
  bool FClosed = false;
};

HANDLE GStop = nullptr;  // manual reset: time to end

BOOL WINAPI OnConsoleStop(DWORD) {
  SetEvent(GStop);
  return TRUE;
}

int Usage(const wchar_t* Why) {
  std::fwprintf(stderr,
                L"threaded-logger: %ls\n"
                L"usage: threaded-logger SERVER [--computer NAME] [--seconds S] [--rate MS] ITEMID...\n",
                Why);
  return 2;
}

}  // namespace

int wmain(int Argc, wchar_t** Argv) {
  std::wstring Server, Computer;
  std::vector<std::wstring> Ids;
  long Seconds = 10, Rate = 1000;
  for (int I = 1; I < Argc; ++I) {
    const std::wstring Arg = Argv[I];
    if ((Arg == L"--computer" || Arg == L"--seconds" || Arg == L"--rate") && I + 1 < Argc) {
      const std::wstring Value = Argv[++I];
      if (Arg == L"--computer") {
        Computer = Value;
        continue;
      }
      wchar_t* End = nullptr;
      const long N = std::wcstol(Value.c_str(), &End, 10);
      if (Value.empty() || *End || N < 1 || N > 86400000) return Usage((Arg + L" takes a positive number").c_str());
      (Arg == L"--seconds" ? Seconds : Rate) = N;
    } else if (Arg.rfind(L"--", 0) == 0) {
      return Usage((L"unknown option " + Arg).c_str());
    } else if (Server.empty()) {
      Server = Arg;
    } else {
      Ids.push_back(Arg);
    }
  }
  if (Server.empty() || Ids.empty()) return Usage(L"a server and at least one item ID are needed");
  std::wprintf(L"threaded-logger on Tovi " TOVI_VERSION_WSTRING L"\n");

  // The multi-threaded apartment: no thread of it needs a message loop, and
  // the server's calls back into the program arrive on COM's own threads.
  TComApartment Com(COINIT_MULTITHREADED);
  if (FAILED(Com.Result())) return Usage(L"COM could not be initialised");
  // Before any server object: DCOM fixes a process's security on first use.
  InitializeComSecurity();
  // Before connecting: the connections made from now on can be used from
  // threads other than the one that made them.
  SetCOMMultiThreadDefault(true);

  GStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleStop, TRUE);

  TLineQueue Queue;
  std::atomic<long> Logged{0};
  std::thread Writer([&] {
    std::wstring Line;
    while (Queue.Pop(Line)) {
      std::fputws((Line + L"\n").c_str(), stdout);
      std::fflush(stdout);
    }
  });

  TOwned<TToviServer> S(new TToviServer(nullptr));
  S->SetClientName(L"threaded-logger");
  S->SetKeepAlive(2000);
  // Handlers and the keep-alive probe run on the component's worker thread,
  // not on the main thread's message loop (there is none).
  S->UseSynchronize(false);

  // Written by the worker thread only, read after it has stopped.
  std::set<DWORD> HandlerThreads;
  std::set<std::wstring> Seen;
  std::atomic<bool> Lost{false};
  S->OnDatachange = [&](TObject*, TToviItemList* List) {
    HandlerThreads.insert(GetCurrentThreadId());
    for (TToviItem* I : List->Entries()) {
      // Reading(): value, quality and time stamp of one data change, taken
      // together while callbacks may update the item meanwhile.
      const TToviItem::TReading R = I->Reading();
      Queue.Push(I->ItemID() + L" = " + VariantToStr(R.Value) + L"  [" + QualityToStr(static_cast<uint8_t>(R.Quality)) +
                 L"]  " + TimeText(R.TimeStamp));
      Seen.insert(I->ItemID());
      ++Logged;
    }
  };
  S->OnTimeout = [&](TObject*) {
    Queue.Push(L"the server no longer answers");
    Lost = true;
    SetEvent(GStop);
  };
  S->OnServerShutdown = [&](TObject*, const std::wstring&) {
    Queue.Push(L"the server shut down");
    Lost = true;
    SetEvent(GStop);
  };

  int Exit = 0;
  try {
    S->OPCGroupDefault()->SetUpdateRate(Rate);
    TToviGroup* G = S->OPCGroups()->Add(L"threaded-logger");
    for (const auto& Id : Ids) G->OPCItems()->AddItem(Id);
    // One server call for the group and all its items.
    S->Connect(Server, Computer);
  } catch (const EOPCGroupException& E) {
    // Connected, but some items were refused: the others are logged.
    if (!S->Active()) {
      Queue.Push(L"no connection: " + E.Message());
      Exit = 3;
    }
    for (TToviItem* I : S->OPCGroups()->Items(0)->OPCItems()->Entries())
      if (I->ServerHandle() == -1) {
        Queue.Push(I->ItemID() + L": " + ErrorCodeToMessage(I->LastError()));
        Exit = 1;
      }
  } catch (const Exception& E) {
    Queue.Push(L"no connection: " + E.Message());
    Exit = 3;
  }

  if (Exit != 3) {
    Queue.Push(L"== logging for " + std::to_wstring(Seconds) + L" s (Ctrl+C ends)");
    // No message loop: the main thread just waits.
    WaitForSingleObject(GStop, static_cast<DWORD>(Seconds) * 1000);
  }

  // Letting go of the component stops its worker thread: no handler runs
  // after this, and what the handlers wrote may be read.
  S.reset();
  const long Count = Logged.load();
  Queue.Push(L"== " + std::to_wstring(Count) + L" values logged; handlers ran on " +
             std::to_wstring(HandlerThreads.size()) + L" thread(s), " +
             (HandlerThreads.count(GetCurrentThreadId()) ? L"the main thread among them" : L"none of them the main thread"));
  Queue.Close();
  Writer.join();
  CloseHandle(GStop);

  if (Lost) {
    std::fwprintf(stderr, L"threaded-logger: the connection was lost\n");
    return 3;
  }
  if (Exit == 0)
    for (const auto& Id : Ids)
      if (!Seen.count(Id)) {
        std::fwprintf(stderr, L"threaded-logger: no value of %ls came\n", Id.c_str());
        Exit = 1;
      }
  return Exit;
}

// Message thread: throughput and delay from PostMsg on two threads to HandleMsg
// on the main thread, beside a bare PostThreadMessage/GetMessage hand-off
// between the same threads, measured in the same run.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "BenchCheck.h"
#include "BenchClock.h"
#include "ToviComn.h"

using namespace tovi;

namespace {

double Ticks() { return bench::Ms() * 1000.0; }  // microseconds

struct TRun {
  double PerSecond = 0;
  double MedianUs = 0;
  double P99Us = 0;
};

// Shared by both variants: what each message carries and where the delays go.
struct TProbe {
  explicit TProbe(int N) : PostedAt(N), Delay(N) {}
  std::vector<double> PostedAt, Delay;
  std::atomic<int> Handled{0};
  void Arrived(int Index) {
    if (Index >= 0) Delay[Index] = Ticks() - PostedAt[Index];
    ++Handled;
  }
};

class TBenchComponent : public TToviHandleComponent {
public:
  explicit TBenchComponent(TProbe* P) : TToviHandleComponent(nullptr), Probe(P) {}
  void HandleMsg(TObject* Msg) override { Probe->Arrived(static_cast<TToviMsg*>(Msg)->IParam); }
  TProbe* Probe;
};

// Two threads post Count messages in all; Gap microseconds of pause after each
// (0 = flat out). The main thread serves until all have arrived, or the side
// failed: a post that failed, or no message for 10 seconds.
template <class TPost, class TServe>
TRun Measure(int Count, int GapUs, TProbe& Probe, bench::TBenchSide& Side, TPost Post, TServe Serve) {
  double Start = Ticks();
  auto Poster = [&](int First) {
    for (int I = First; I < Count && !Side.Failed(); I += 2) {
      Probe.PostedAt[I] = Ticks();
      Side.Run([&] { Post(I); });
      if (GapUs) {
        double Until = Ticks() + GapUs;
        while (Ticks() < Until) std::this_thread::yield();
      }
    }
  };
  std::thread A(Poster, 0), B(Poster, 1);
  int Seen = 0;
  double QuietSince = -1;  // the clock is read only while nothing arrives
  while (Probe.Handled.load() < Count && !Side.Failed()) {
    Side.Run(Serve);
    if (const int Now = Probe.Handled.load(); Now != Seen) {
      Seen = Now;
      QuietSince = -1;
    } else if (QuietSince < 0) {
      QuietSince = Ticks();
    } else if (Ticks() - QuietSince > 10e6) {
      Side.Fail(Format(L"%d of %d messages arrived", Seen, Count));
    }
  }
  double Elapsed = Ticks() - Start;
  A.join();
  B.join();
  std::vector<double> D = Probe.Delay;
  std::sort(D.begin(), D.end());
  TRun R;
  R.PerSecond = Count / (Elapsed / 1e6);
  R.MedianUs = D[D.size() / 2];
  R.P99Us = D[std::min(D.size() - 1, D.size() * 99 / 100)];
  return R;
}

TRun Library(int Count, int GapUs, bench::TBenchSide& Side) {
  TProbe Probe(Count);
  TOwned<TBenchComponent> C(new TBenchComponent(&Probe));
  return Measure(
      Count, GapUs, Probe, Side, [&](int I) { C->PostMsg(1, I, nullptr); },
      [] {
        HANDLE Sync = SyncEvent();
        MsgWaitForMultipleObjects(1, &Sync, FALSE, 10, QS_ALLINPUT);
        CheckSynchronize();
        MSG M;
        while (PeekMessageW(&M, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&M);
      });
}

TRun Baseline(int Count, int GapUs, bench::TBenchSide& Side) {
  TProbe Probe(Count);
  DWORD Main = GetCurrentThreadId();
  MSG M;
  PeekMessageW(&M, nullptr, 0, 0, PM_NOREMOVE);  // the main thread's queue exists before anyone posts
  return Measure(
      Count, GapUs, Probe, Side,
      [&](int I) {
        while (!PostThreadMessageW(Main, WM_APP + 1, static_cast<WPARAM>(I), 0)) {
          const DWORD Error = GetLastError();
          if (Error != ERROR_NOT_ENOUGH_QUOTA)  // anything but a full queue
            throw bench::EBenchFailure(L"PostThreadMessage: " + SysErrorMessage(Error));
          Sleep(0);
        }
      },
      [&] {
        const BOOL Got = GetMessageW(&M, nullptr, 0, 0);
        if (Got == -1) throw bench::EBenchFailure(L"GetMessage: " + SysErrorMessage(GetLastError()));
        if (Got > 0 && M.message == WM_APP + 1) Probe.Arrived(static_cast<int>(M.wParam));
      });
}

// Measures both in turn, each with a side of its own.
void Print(const char* What, int Count, int GapUs) {
  bench::TBenchSide LibSide(L"library"), BaseSide(L"baseline");
  const TRun Lib = Library(Count, GapUs, LibSide);
  const TRun Base = Baseline(Count, GapUs, BaseSide);
  if (!bench::SidesSucceeded(What, {&LibSide, &BaseSide})) return;
  std::printf("%-34s %12.0f/s %9.1f us %9.1f us\n", (std::string(What) + " library").c_str(), Lib.PerSecond,
              Lib.MedianUs, Lib.P99Us);
  std::printf("%-34s %12.0f/s %9.1f us %9.1f us\n", (std::string(What) + " baseline").c_str(), Base.PerSecond,
              Base.MedianUs, Base.P99Us);
  std::printf("%-34s %12.2fx %10.2fx %10.2fx   (library / baseline; throughput: baseline / library)\n",
              (std::string(What) + " ratio").c_str(), Base.PerSecond / Lib.PerSecond, Lib.MedianUs / Base.MedianUs,
              Lib.P99Us / Base.P99Us);
}


// A stream faster than its handler: a thread posts every 10 ms for Seconds, the
// handler takes 12 ms. Meanwhile the loop's own messages (a window message
// posted every 50 ms from a timer) must still be handled: prints how long one
// of them waited at most, and the longest run of handlers without the loop.
void PrintStream(int Seconds) {
  struct TLoop {
    static LRESULT CALLBACK Proc(HWND W, UINT M, WPARAM Wp, LPARAM L) {
      auto* Self = reinterpret_cast<TLoop*>(GetWindowLongPtrW(W, GWLP_USERDATA));
      if (Self && M == WM_TIMER) {
        PostMessageW(W, WM_APP + 2, 0, static_cast<LPARAM>(Ticks() / 1000));
        return 0;
      }
      if (Self && M == WM_APP + 2) {
        Self->MaxWaitMs = std::max(Self->MaxWaitMs, Ticks() / 1000 - static_cast<double>(L));
        Self->LastLoopMs = Ticks() / 1000;
        ++Self->Served;
        return 0;
      }
      return DefWindowProcW(W, M, Wp, L);
    }
    double MaxWaitMs = 0, LastLoopMs = 0, MaxRunMs = 0;
    int Served = 0;
  } Loop;
  WNDCLASSW Wc{};
  Wc.lpfnWndProc = TLoop::Proc;
  Wc.hInstance = GetModuleHandleW(nullptr);
  Wc.lpszClassName = L"BenchStreamLoop";
  RegisterClassW(&Wc);
  HWND W = CreateWindowExW(0, Wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, Wc.hInstance, nullptr);
  SetWindowLongPtrW(W, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&Loop));
  SetTimer(W, 1, 50, nullptr);

  struct TSlow : public TToviHandleComponent {
    TSlow(TLoop& L) : TToviHandleComponent(nullptr), Loop(L) {}
    void HandleMsg(TObject*) override {
      Sleep(12);
      ++Handled;
      // Handlers since the loop last served its own message.
      Loop.MaxRunMs = std::max(Loop.MaxRunMs, Ticks() / 1000 - Loop.LastLoopMs);
    }
    TLoop& Loop;
    std::atomic<int> Handled{0};
  };
  TOwned<TSlow> C(new TSlow(Loop));
  Loop.LastLoopMs = Ticks() / 1000;
  std::atomic<bool> Stop{false};
  int Posted = 0;
  std::thread Poster([&] {
    const double End = Ticks() + Seconds * 1e6;
    while (Ticks() < End) {
      C->PostMsg(1, 0, nullptr);
      ++Posted;
      Sleep(10);
    }
    Stop = true;
  });
  MSG M;
  while (!Stop.load()) {
    if (GetMessageW(&M, nullptr, 0, 0) <= 0) break;
    DispatchMessageW(&M);
  }
  Poster.join();
  KillTimer(W, 1);
  DestroyWindow(W);
  if (Loop.Served == 0 || C->Handled.load() == 0) {
    std::printf("stream faster than its handler: failed (loop messages %d, handled %d)\n", Loop.Served,
                C->Handled.load());
    return;
  }
  std::printf("stream faster than its handler (%d s, %d posted, %d handled): the loop's message waited at most "
              "%.0f ms; longest run of handlers without the loop %.0f ms\n",
              Seconds, Posted, C->Handled.load(), Loop.MaxWaitMs, Loop.MaxRunMs);
}

}  // namespace

int main() {
  TComApartment Com;
  std::printf("%-34s %14s %12s %12s\n", "message thread, two posting threads", "messages", "median", "p99");
  // Warm-up, so that neither side pays for first use.
  bench::TBenchSide WarmLib(L"library"), WarmBase(L"baseline");
  Library(2000, 0, WarmLib);
  Baseline(2000, 0, WarmBase);
  if (!bench::SidesSucceeded("warm-up", {&WarmLib, &WarmBase})) return 1;
  const int Flat = 200000, Paced = 4000;
  Print("flat out", Flat, 0);
  Print("paced (200 us gaps)", Paced, 200);
  PrintStream(3);
  return 0;
}

// The message queue and worker thread of the handle component.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "Pump.h"
#include "ToviComn.h"
#include "internal/ToviMsgThread.h"

using namespace tovi;
using namespace tovi::test;

namespace {

std::atomic<int> GDisposed{0};

class TTracked : public TObject {
protected:
  ~TTracked() override { ++GDisposed; }
};

struct TDelivery {
  int32_t Id;
  int32_t IParam;
  DWORD Thread;
};

class TRecorder : public TToviHandleComponent {
public:
  TRecorder() : TToviHandleComponent(nullptr) {}
  void HandleMsg(TObject* Msg) override {
    auto* M = static_cast<TToviMsg*>(Msg);
    {
      std::lock_guard<std::mutex> G(Lock);
      Log.push_back({M->MsgId, M->IParam, GetCurrentThreadId()});
    }
    FreeObject(M->OParam);
    if (OnMsg) OnMsg(*M);
  }
  size_t Count(int32_t Id) {
    std::lock_guard<std::mutex> G(Lock);
    size_t N = 0;
    for (auto& D : Log) N += D.Id == Id;
    return N;
  }
  TToviMsgThread& Thread() { return WorkThread(); }

  std::mutex Lock;
  std::vector<TDelivery> Log;
  std::function<void(TToviMsg&)> OnMsg;
};

TEST(MsgThread, PostsFromTwoThreadsAreDeliveredOnceInOrderOnTheMainThread) {
  TOwned<TRecorder> R(new TRecorder);
  const int N = 2000;
  auto Poster = [&](int Tag) {
    for (int I = 0; I < N; ++I) R->PostMsg(1, Tag << 16 | I, nullptr);
  };
  std::thread A(Poster, 1), B(Poster, 2);
  ASSERT_TRUE(PumpUntil([&] { return R->Count(1) == 2 * N; }, 20000));
  A.join();
  B.join();
  PumpFor(50);
  std::vector<int> Next(3, 0);
  for (const TDelivery& D : R->Log) {
    int Tag = D.IParam >> 16, Seq = D.IParam & 0xFFFF;
    ASSERT_EQ(Seq, Next[Tag]) << "thread " << Tag;
    ++Next[Tag];
    EXPECT_EQ(D.Thread, GetCurrentThreadId());
  }
  EXPECT_EQ(R->Log.size(), 2u * N);
}

TEST(MsgThread, HandlerMayPostAndAFailingHandlerStopsNothing) {
  TOwned<TRecorder> R(new TRecorder);
  R->OnMsg = [&](TToviMsg& M) {
    if (M.MsgId == 1) R->PostMsg(2, 0, nullptr);
    if (M.MsgId == 3) throw EOPCException(L"handler failed");
  };
  R->PostMsg(3, 0, nullptr);
  R->PostMsg(1, 0, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return R->Count(2) == 1; }));
  EXPECT_EQ(R->Count(3), 1u);
  EXPECT_EQ(R->Count(1), 1u);
}

TEST(MsgThread, DestructionDisposesQueuedObjectsAndCallsNoHandler) {
  GDisposed = 0;
  auto* R = new TRecorder;
  // The main thread does not pump: the messages stay queued.
  for (int I = 0; I < 3; ++I) R->PostMsg(msgDataChange, 0, new TTracked);
  Sleep(50);
  R->Free();
  EXPECT_EQ(GDisposed.load(), 3);
  PumpFor(20);  // the delivery asked of the main thread finds the component gone
}

// A post on the main thread (a server's callback in this apartment) is handled
// later, from the message loop, never inside the post.
TEST(MsgThread, AMainThreadPostIsHandledFromTheLoopNotInsideThePost) {
  TOwned<TRecorder> R(new TRecorder);
  R->PostMsg(1, 0, nullptr);
  R->PostMsg(1, 1, nullptr);
  EXPECT_EQ(R->Count(1), 0u);
  ASSERT_TRUE(PumpUntil([&] { return R->Count(1) == 2; }));
  EXPECT_EQ(R->Log[0].IParam, 0);
  EXPECT_EQ(R->Log[1].IParam, 1);
  PumpFor(20);
  EXPECT_EQ(R->Count(1), 2u);
}

// Messages that keep arriving while a dispatch runs wait for the next one: the
// loop's own messages (here a message posted to a window, and a timer) are
// handled in between, rather than after the stream ends.
TEST(MsgThread, ADispatchHandlesWhatWaitedThenYieldsToTheLoop) {
  struct TWindow {
    static LRESULT CALLBACK Proc(HWND W, UINT M, WPARAM Wp, LPARAM L) {
      if (M == WM_APP + 7 || (M == WM_TIMER && Wp == 77)) {
        if (M == WM_TIMER) KillTimer(W, 77);
        ++*reinterpret_cast<int*>(GetWindowLongPtrW(W, GWLP_USERDATA));
        return 0;
      }
      return DefWindowProcW(W, M, Wp, L);
    }
  };
  WNDCLASSW Wc{};
  Wc.lpfnWndProc = TWindow::Proc;
  Wc.hInstance = GetModuleHandleW(nullptr);
  Wc.lpszClassName = L"MsgThreadLoopTest";
  RegisterClassW(&Wc);
  HWND W = CreateWindowExW(0, Wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, Wc.hInstance, nullptr);
  ASSERT_NE(W, nullptr);
  int LoopMessages = 0;
  SetWindowLongPtrW(W, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&LoopMessages));

  TOwned<TRecorder> R(new TRecorder);
  const int Chain = 60;
  int SeenAt = -1;  // the message handled when the loop's own had been handled
  R->OnMsg = [&](TToviMsg& M) {
    if (M.IParam == 0) {
      PostMessageW(W, WM_APP + 7, 0, 0);
      SetTimer(W, 77, USER_TIMER_MINIMUM, nullptr);
      Sleep(2 * USER_TIMER_MINIMUM);  // the timer is due before the next message
    }
    if (SeenAt < 0 && LoopMessages == 2) SeenAt = M.IParam;
    // Each message posts the next one: a stream that never pauses.
    if (M.IParam + 1 < Chain) R->PostMsg(1, M.IParam + 1, nullptr);
  };
  R->PostMsg(1, 0, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return R->Count(1) == Chain; }, 10000));
  EXPECT_EQ(LoopMessages, 2);
  EXPECT_GE(SeenAt, 1);
  EXPECT_LT(SeenAt, Chain / 2) << "the loop's messages waited for the whole stream";
  for (int I = 0; I < Chain; ++I) EXPECT_EQ(R->Log[I].IParam, I);
  DestroyWindow(W);
}

// Messages waiting when the handlers move to the worker (or back) are each
// handled once, in order, on the thread now chosen.
TEST(MsgThread, MessagesWaitingWhenTheHandlerThreadChangesAreHandledOnceThere) {
  for (bool ToWorker : {true, false}) {
    TOwned<TRecorder> R(new TRecorder);
    if (!ToWorker) {
      R->UseSynchronize(false);
      // The worker stays busy in the first handler while the others are posted.
      TEvent Go;
      R->OnMsg = [&](TToviMsg& M) {
        if (M.IParam == 0) Go.WaitFor(5000);
      };
      R->PostMsg(1, 0, nullptr);
      ASSERT_TRUE(PumpUntil([&] { return R->Count(1) == 1; }));
      for (int I = 1; I < 4; ++I) R->PostMsg(1, I, nullptr);
      R->UseSynchronize(true);
      Go.SetEvent();
    } else {
      for (int I = 0; I < 4; ++I) R->PostMsg(1, I, nullptr);
      R->UseSynchronize(false);
    }
    ASSERT_TRUE(PumpUntil([&] { return R->Count(1) == 4; })) << ToWorker;
    PumpFor(50);
    ASSERT_EQ(R->Count(1), 4u) << ToWorker;
    for (int I = 0; I < 4; ++I) EXPECT_EQ(R->Log[I].IParam, I) << ToWorker;
    const DWORD Last = R->Log[3].Thread;
    EXPECT_EQ(Last == GetCurrentThreadId(), !ToWorker);
  }
}

TEST(MsgThread, PostAfterTheQueueIsGoneIsDroppedAndItsObjectDisposed) {
  GDisposed = 0;
  auto* R = new TRecorder;
  R->BeforeDestruction();  // what destruction does first: worker stopped, queue gone
  R->PostMsg(msgDataChange, 0, new TTracked);
  EXPECT_EQ(GDisposed.load(), 1);
  EXPECT_TRUE(R->Log.empty());
  R->Free();
}

TEST(MsgThread, WithoutSynchronizeHandlersRunOnTheWorker) {
  TOwned<TRecorder> R(new TRecorder);
  R->UseSynchronize(false);
  R->PostMsg(1, 0, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return R->Count(1) == 1; }));
  EXPECT_NE(R->Log[0].Thread, GetCurrentThreadId());
  EXPECT_EQ(R->Log[0].Thread, R->Thread().ThreadID());
}

TEST(MsgThread, PostsNeitherAdvanceNorPostponeTicks) {
  TOwned<TRecorder> R(new TRecorder);
  R->Thread().SetTimer(1000);
  // A post every 300 ms for 2.5 s: about two ticks. Posts that restarted the
  // period would give none, posts that ticked would give eight.
  const ULONGLONG End = GetTickCount64() + 2500;
  while (GetTickCount64() < End) {
    R->PostMsg(1, 0, nullptr);
    PumpFor(300);
  }
  size_t Ticks = R->Count(msgTimer);
  EXPECT_GE(Ticks, 1u);
  EXPECT_LE(Ticks, 3u);
  EXPECT_GE(R->Count(1), 7u);
}

TEST(MsgThread, KillTimerAllowsAtMostOneMoreTick) {
  TOwned<TRecorder> R(new TRecorder);
  R->Thread().SetTimer(300);
  ASSERT_TRUE(PumpUntil([&] { return R->Count(msgTimer) >= 1; }));
  R->Thread().KillTimer();
  size_t AtKill = R->Count(msgTimer);
  PumpFor(1200);
  EXPECT_LE(R->Count(msgTimer), AtKill + 1);
}

TEST(MsgThread, FailingTicksKeepTicking) {
  TOwned<TRecorder> R(new TRecorder);
  R->OnMsg = [](TToviMsg& M) {
    if (M.MsgId == msgTimer) throw EOPCException(L"tick failed");
  };
  R->Thread().SetTimer(100);
  EXPECT_TRUE(PumpUntil([&] { return R->Count(msgTimer) >= 3; }));
}

}  // namespace

namespace {

// Without a timer the worker waits for ever and never ticks, even when the
// timer was killed during a wait.
TEST(MsgThreadTimer, NoTimerMeansNoTick) {
  using T = tovi::TToviMsgThread;
  EXPECT_EQ(T::WaitTime(T::NoTimer), INFINITE);
  EXPECT_EQ(T::WaitTime(500), 500u);
  EXPECT_EQ(T::WaitTime(-20), 0u);
  const struct {
    bool Signalled;
    int32_t Init, Remaining;
    bool Tick;
  } Cases[] = {
      {false, T::NoTimer, T::NoTimer, false},  // a wait that ended by itself: no timer, no tick
      {true, T::NoTimer, T::NoTimer, false},
      {false, 500, 500, true},                 // the period ran out
      {true, 500, 120, false},                 // woken by a post with time left
      {true, 500, 0, true},                    // woken by a post when the period was up
  };
  for (const auto& C : Cases) EXPECT_EQ(T::TickDue(C.Signalled, C.Init, C.Remaining), C.Tick);
}

}  // namespace

#include "tovi/Threads.h"

#include <process.h>

#include <deque>
#include <mutex>

namespace tovi {

namespace {

const UINT WM_TOVI_SYNC = WM_APP + 0x3A1;
// The timer of calls queued after the loop's own messages: a timer message
// comes after every posted, input and paint message that waits.
const UINT_PTR AfterLoopTimer = 1;

struct TSyncRequest {
  const std::function<void()>* Method;
  std::exception_ptr Error;
  HANDLE Done;  // null: queued, nobody waits; the request owns Queued
  std::function<void()> Queued;
};

// Process-wide hand-over of synchronised calls to the main thread: a list, an
// event for waits on the main thread, and a message-only window that wakes the
// main thread's message loop.
struct TSyncState {
  DWORD MainThread = GetCurrentThreadId();
  std::mutex Lock;
  std::deque<TSyncRequest*> Pending;
  HANDLE Event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<HWND> Window{nullptr};
  std::deque<std::function<void()>> AfterLoop;  // main thread only
};

TSyncState& Sync() {
  static TSyncState* State = new TSyncState;  // lives until the process ends
  return *State;
}

// The main thread is the one that ran the program's static initialisation.
const DWORD InitThread = (Sync(), 0);

LRESULT CALLBACK SyncWndProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
  if (Msg == WM_TOVI_SYNC) {
    CheckSynchronize();
    return 0;
  }
  if (Msg == WM_TIMER && W == AfterLoopTimer) {
    KillTimer(Wnd, AfterLoopTimer);
    // What was queued by now; what these queue waits for the next turn.
    std::deque<std::function<void()>> Due = std::move(Sync().AfterLoop);
    Sync().AfterLoop.clear();
    for (auto& Method : Due) {
      try {
        Method();
      } catch (...) {
      }
    }
    return 0;
  }
  return DefWindowProcW(Wnd, Msg, W, L);
}

void EnsureSyncWindow() {
  TSyncState& S = Sync();
  if (S.Window.load() || !IsMainThread()) return;
  WNDCLASSW Wc{};
  Wc.lpfnWndProc = SyncWndProc;
  // The module this code is in, not the program: a DLL built on the library
  // (the automation server) in a program that links the library too registers
  // a class of its own, whose window runs this copy's synchronised calls.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&SyncWndProc), &Wc.hInstance);
  Wc.lpszClassName = L"ToviSyncWindow";
  RegisterClassW(&Wc);
  S.Window.store(CreateWindowExW(0, Wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 Wc.hInstance, nullptr));
}

}  // namespace

DWORD MainThreadID() { return Sync().MainThread; }
bool IsMainThread() { return GetCurrentThreadId() == Sync().MainThread; }
HANDLE SyncEvent() { return Sync().Event; }

bool CheckSynchronize() {
  if (!IsMainThread()) return false;
  TSyncState& S = Sync();
  bool Ran = false;
  // One request at a time, taken from the shared list: a request that waits
  // for a thread (a queued disposal does) serves the requests behind it from
  // here, where they must still be to be found.
  for (;;) {
    TSyncRequest* R;
    {
      std::lock_guard<std::mutex> G(S.Lock);
      if (S.Pending.empty()) break;
      R = S.Pending.front();
      S.Pending.pop_front();
    }
    Ran = true;
    try {
      (*R->Method)();
    } catch (...) {
      R->Error = std::current_exception();
    }
    if (R->Done)
      ::SetEvent(R->Done);
    else
      delete R;
  }
  return Ran;
}

namespace {

// Hands R to the main thread and wakes it.
void PostRequest(TSyncRequest* R) {
  TSyncState& S = Sync();
  bool Wake;
  {
    std::lock_guard<std::mutex> G(S.Lock);
    Wake = S.Pending.empty();  // a non-empty list has woken the main thread already
    S.Pending.push_back(R);
  }
  if (Wake) {
    // The window message wakes the main thread's message loop and its waits
    // alike; the event serves only where no window could be made.
    HWND W = S.Window.load();
    if (!W || !PostMessageW(W, WM_TOVI_SYNC, 0, 0)) ::SetEvent(S.Event);
  }
}

}  // namespace

void TThread::Queue(std::function<void()> Method) {
  auto* R = new TSyncRequest{nullptr, nullptr, nullptr, std::move(Method)};
  R->Method = &R->Queued;
  PostRequest(R);
}

void TThread::QueueAfterLoop(std::function<void()> Method) {
  TSyncState& S = Sync();
  HWND W = S.Window.load();
  // Posted messages are taken in order, so a queued call already comes after
  // those that wait; input, paint and timers come after every posted message:
  // when one of them waits, the call goes by a timer, behind them.
  const bool LoopWaits = IsMainThread() && HIWORD(GetQueueStatus(QS_INPUT | QS_PAINT | QS_TIMER)) != 0;
  if (!LoopWaits || !W || !SetTimer(W, AfterLoopTimer, USER_TIMER_MINIMUM, nullptr)) {
    Queue(std::move(Method));
    return;
  }
  S.AfterLoop.push_back(std::move(Method));
}

void TThread::Synchronize(const std::function<void()>& Method) {
  if (IsMainThread()) {
    Method();
    return;
  }
  // An event per call, not one kept per thread: a thread_local with a
  // destructor would hold the module it is in (a DLL built with the library)
  // loaded until the thread ends and unload it inside the runtime's
  // thread-exit processing, which can deadlock.
  struct TDoneEvent {
    HANDLE H = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ~TDoneEvent() {
      if (H) CloseHandle(H);
    }
  } Done;
  if (!Done.H) throw EOleSysError(HRESULT_FROM_WIN32(GetLastError()));
  TSyncRequest R{&Method, nullptr, Done.H, {}};
  PostRequest(&R);
  WaitForSingleObject(R.Done, INFINITE);
  if (R.Error) std::rethrow_exception(R.Error);
}

TThread::TThread() { EnsureSyncWindow(); }

TThread::~TThread() {
  if (FHandle) {
    if (!FFinished.load()) {
      Terminate();
      WaitFor();
    }
    CloseHandle(FHandle);
  }
}

void TThread::Start() {
  if (FStarted) return;
  FStarted = true;
  unsigned Id = 0;
  FHandle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &TThread::ThreadProc, this, 0, &Id));
  if (!FHandle) {
    FStarted = false;
    throw EThread(Format(L"Thread creation error: %ls", SysErrorMessage(GetLastError()).c_str()));
  }
  FThreadID = Id;
}

unsigned __stdcall TThread::ThreadProc(void* Self) {
  TThread* T = static_cast<TThread*>(Self);
  try {
    T->Execute();
  } catch (...) {
    T->FFatalException = std::current_exception();
  }
  T->FFinished.store(true);
  return 0;
}

void TThread::WaitFor() {
  if (!FHandle) return;
  if (GetCurrentThreadId() == FThreadID) throw EThread(L"Cannot wait for the current thread");
  if (!IsMainThread()) {
    WaitForSingleObject(FHandle, INFINITE);
    return;
  }
  HANDLE Handles[2] = {FHandle, SyncEvent()};
  HWND W = Sync().Window.load();
  for (;;) {
    // Served before every wait, the first included: a wake-up message posted
    // earlier may already have been looked at (a COM call's modal loop peeks
    // at the queue), and a wait wakes only for messages new since the last look.
    MSG Msg;
    while (W && PeekMessageW(&Msg, W, WM_TOVI_SYNC, WM_TOVI_SYNC, PM_REMOVE)) {
    }
    CheckSynchronize();
    // Wakes for the thread's end, the event, or a posted message; only our own
    // synchronisation messages are taken from the queue here.
    DWORD R = MsgWaitForMultipleObjects(2, Handles, FALSE, INFINITE, QS_POSTMESSAGE);
    if (R == WAIT_OBJECT_0) break;
    if (R == WAIT_FAILED) throw EThread(SysErrorMessage(GetLastError()));
  }
  // Calls that arrived with the thread's last breath still want their answer.
  CheckSynchronize();
}

TEvent::TEvent(bool ManualReset, bool InitialState)
    : FHandle(CreateEventW(nullptr, ManualReset, InitialState, nullptr)) {
  if (!FHandle) throw EThread(SysErrorMessage(GetLastError()));
}

TEvent::~TEvent() { CloseHandle(FHandle); }

TWaitResult TEvent::WaitFor(DWORD Timeout) {
  switch (WaitForSingleObject(FHandle, Timeout)) {
    case WAIT_OBJECT_0:
      return TWaitResult::wrSignaled;
    case WAIT_TIMEOUT:
      return TWaitResult::wrTimeout;
    case WAIT_ABANDONED:
      return TWaitResult::wrAbandoned;
    default:
      return TWaitResult::wrError;
  }
}

}  // namespace tovi

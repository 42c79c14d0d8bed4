/// @file
/// Threads with a synchronised call into the main thread, events and critical sections.
#pragma once

#include <windows.h>

#include <atomic>
#include <exception>
#include <functional>

#include "tovi/SysUtils.h"

namespace tovi {

/// The thread that initialised the program (the GUI thread); synchronised calls run there.
DWORD MainThreadID();
/// True on the main thread (MainThreadID).
bool IsMainThread();

/// Runs the pending synchronised calls; main thread only. Answers whether any ran.
bool CheckSynchronize();
/// Signalled when a synchronised call is waiting; loops that wait on the main
/// thread include it in their wait and then call CheckSynchronize.
HANDLE SyncEvent();

/// A thread of the program: derive, put the work in Execute, then Start. The
/// destructor of an unfinished thread asks it to terminate and waits for it.
class TThread {
public:
  /// A thread not started yet.
  TThread();
  /// Terminates and waits for a started thread that has not finished.
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  /// Starts Execute on a new thread (once; later calls do nothing). Raises EThread
  /// "Thread creation error" when the system cannot make the thread.
  void Start();
  /// Asks Execute to end (sets Terminated); does not wait.
  void Terminate() { FTerminated.store(true); }
  /// True once Terminate was called: Execute checks it and returns.
  bool Terminated() const { return FTerminated.load(); }
  /// Waits for the end of Execute. On the main thread the synchronised calls the
  /// thread makes meanwhile are served, so the wait cannot block on itself.
  void WaitFor();
  /// The system's ID of the thread; 0 before Start.
  DWORD ThreadID() const { return FThreadID; }
  /// The thread's handle, owned by this object; null before Start.
  HANDLE Handle() const { return FHandle; }
  /// True once Execute has returned.
  bool Finished() const { return FFinished.load(); }
  /// What ended Execute, when an exception did.
  std::exception_ptr FatalException() const { return FFatalException; }

  /// Runs Method on the main thread and waits until it has finished; an exception
  /// of Method is raised again in the caller. On the main thread it runs directly.
  static void Synchronize(const std::function<void()>& Method);
  /// Runs Method on the main thread later, from its message loop or a wait that
  /// serves synchronised calls, and returns at once, also on the main thread.
  /// An exception of Method is discarded.
  static void Queue(std::function<void()> Method);
  /// Main thread: runs Method later, once the message loop has handled what
  /// waits for it now (posted messages, input, paint, timers): for work that
  /// goes on in turns and must not starve the loop. Elsewhere the same as Queue.
  static void QueueAfterLoop(std::function<void()> Method);

protected:
  /// The thread's work, on the thread itself. An exception that escapes it ends
  /// the thread and is kept (FatalException).
  virtual void Execute() = 0;

private:
  static unsigned __stdcall ThreadProc(void* Self);

  HANDLE FHandle = nullptr;
  DWORD FThreadID = 0;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  bool FStarted = false;
  std::exception_ptr FFatalException;
};

/// The outcome of TEvent::WaitFor.
enum class TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

/// Win32 event; manual reset unless asked otherwise.
class TEvent {
public:
  /// A new unnamed event; raises EThread when the system cannot make one.
  explicit TEvent(bool ManualReset = true, bool InitialState = false);
  ~TEvent();
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;
  /// Signals the event.
  void SetEvent() { ::SetEvent(FHandle); }
  /// Resets the event.
  void ResetEvent() { ::ResetEvent(FHandle); }
  /// Waits up to Timeout ms (INFINITE: for ever) for the event.
  TWaitResult WaitFor(DWORD Timeout);
  /// The event's handle, owned by this object (for waits on several handles).
  HANDLE Handle() const { return FHandle; }

private:
  HANDLE FHandle;
};

/// A critical section (recursive on one thread).
class TCriticalSection {
public:
  TCriticalSection() { InitializeCriticalSection(&FSection); }
  ~TCriticalSection() { DeleteCriticalSection(&FSection); }
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;
  /// Enters, waiting for another thread that is inside.
  void Enter() { EnterCriticalSection(&FSection); }
  /// Leaves.
  void Leave() { LeaveCriticalSection(&FSection); }

private:
  CRITICAL_SECTION FSection;
};

/// Holds a critical section for the lifetime of the scope.
class TLockGuard {
public:
  /// Enters Cs; leaves it when the guard goes.
  explicit TLockGuard(TCriticalSection& Cs) : FCs(Cs) { FCs.Enter(); }
  ~TLockGuard() { FCs.Leave(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

private:
  TCriticalSection& FCs;
};

}  // namespace tovi

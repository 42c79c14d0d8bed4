// Threads with a synchronised call into the main thread, events and critical sections.
#pragma once

#include <windows.h>

#include <atomic>
#include <exception>
#include <functional>

#include "tovi/SysUtils.h"

namespace tovi {

// The thread that initialised the program (the GUI thread); synchronised calls run there.
DWORD MainThreadID();
bool IsMainThread();

// Runs the pending synchronised calls; main thread only. Answers whether any ran.
bool CheckSynchronize();
// Signalled when a synchronised call is waiting; loops that wait on the main
// thread include it in their wait and then call CheckSynchronize.
HANDLE SyncEvent();

class TThread {
public:
  TThread();
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  void Start();
  void Terminate() { FTerminated.store(true); }
  bool Terminated() const { return FTerminated.load(); }
  // Waits for the end of Execute. On the main thread the synchronised calls the
  // thread makes meanwhile are served, so the wait cannot block on itself.
  void WaitFor();
  DWORD ThreadID() const { return FThreadID; }
  HANDLE Handle() const { return FHandle; }
  bool Finished() const { return FFinished.load(); }
  // What ended Execute, when an exception did.
  std::exception_ptr FatalException() const { return FFatalException; }

  // Runs Method on the main thread and waits until it has finished; an exception
  // of Method is raised again in the caller. On the main thread it runs directly.
  static void Synchronize(const std::function<void()>& Method);
  // Runs Method on the main thread later, from its message loop or a wait that
  // serves synchronised calls, and returns at once, also on the main thread.
  // An exception of Method is discarded.
  static void Queue(std::function<void()> Method);
  // Main thread: runs Method later, once the message loop has handled what
  // waits for it now (posted messages, input, paint, timers): for work that
  // goes on in turns and must not starve the loop. Elsewhere the same as Queue.
  static void QueueAfterLoop(std::function<void()> Method);

protected:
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

enum class TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

// Win32 event; manual reset unless asked otherwise.
class TEvent {
public:
  explicit TEvent(bool ManualReset = true, bool InitialState = false);
  ~TEvent();
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;
  void SetEvent() { ::SetEvent(FHandle); }
  void ResetEvent() { ::ResetEvent(FHandle); }
  TWaitResult WaitFor(DWORD Timeout);
  HANDLE Handle() const { return FHandle; }

private:
  HANDLE FHandle;
};

class TCriticalSection {
public:
  TCriticalSection() { InitializeCriticalSection(&FSection); }
  ~TCriticalSection() { DeleteCriticalSection(&FSection); }
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;
  void Enter() { EnterCriticalSection(&FSection); }
  void Leave() { LeaveCriticalSection(&FSection); }

private:
  CRITICAL_SECTION FSection;
};

class TLockGuard {
public:
  explicit TLockGuard(TCriticalSection& Cs) : FCs(Cs) { FCs.Enter(); }
  ~TLockGuard() { FCs.Leave(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

private:
  TCriticalSection& FCs;
};

}  // namespace tovi

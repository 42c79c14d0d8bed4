// Delivery of a server's callbacks on the thread that made its groups.
//
// COM wants an apartment-threaded object to call its client's sinks in the
// client's apartment. Each thread that makes groups gets one scheduler: a
// message-only window with a timer, serviced while that thread pumps messages.
// Nothing here depends on how the server is hosted (in-process, or an EXE
// whose server thread pumps the same way).
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace tovi::sim {

// Something the scheduler services: a group with subscriptions and pending
// completions. Hold/Unhold keep it alive while it is being serviced.
class TSimScheduled {
public:
  virtual void Service() = 0;
  virtual void Hold() = 0;
  virtual void Unhold() = 0;

protected:
  ~TSimScheduled() = default;
};

class TSimScheduler : public std::enable_shared_from_this<TSimScheduler> {
public:
  // Base tick of the timer: the finest update rate the server grants.
  static constexpr UINT TickMs = 10;

  // The scheduler of the calling thread, made on first use; it lives while
  // someone holds it.
  static std::shared_ptr<TSimScheduler> ForThisThread();

  ~TSimScheduler();
  TSimScheduler(const TSimScheduler&) = delete;
  TSimScheduler& operator=(const TSimScheduler&) = delete;

  void Add(TSimScheduled* Task);
  void Remove(TSimScheduled* Task);
  // Asks for a service as soon as the thread pumps (a new completion is due).
  void Kick();
  // Services every task now, on the calling thread (which must be the scheduler's).
  void ServiceAll();
  DWORD ThreadId() const { return FThreadId; }

private:
  TSimScheduler();
  static LRESULT CALLBACK WindowProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L);

  HWND FWindow = nullptr;
  DWORD FThreadId;
  std::vector<TSimScheduled*> FTasks;
  bool FKicked = false;
  bool FServicing = false;  // a timer's round is on the stack
};

}  // namespace tovi::sim

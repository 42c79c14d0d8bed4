// The timer and worker thread of a handle component. Not installed: the
// component's own machinery, shared by ToviComn.cpp and its tests.
#pragma once

#include <climits>

#include "ToviComn.h"
#include "tovi/Threads.h"

namespace tovi {

// The component's timer; and, when its handlers run on the worker rather than
// the main thread, the one that hands them the queued messages.
class TToviMsgThread : public TThread {
public:
  static constexpr int32_t NoTimer = INT32_MAX;

  // Starts at once, waiting with no timer.
  explicit TToviMsgThread(TToviHandleComponent* Owner);
  ~TToviMsgThread() override;

  // Main thread: start ticking every Msec ms, measured from now.
  void SetTimer(int32_t Msec);
  // Main thread: no more ticks; does not wake the worker, whose wait in
  // progress ends without a tick.
  void KillTimer();
  // Wakes the worker (once it has created its event).
  void SetEvent();
  void SetUseSync(bool Value) { fUseSync.store(Value); }
  bool UsesSync() const { return fUseSync.load(); }
  int32_t TimerInterval() const { return fInitInterval.load(); }
  // How long the worker waits for the remaining Interval ms: for ever without a timer.
  static DWORD WaitTime(int32_t Interval) {
    return Interval == NoTimer ? INFINITE : static_cast<DWORD>(Interval > 0 ? Interval : 0);
  }
  // Whether a wait that ended (Signalled by a post, or not: timed out) ticks,
  // with Init the timer's period and Remaining what is left of it.
  static bool TickDue(bool Signalled, int32_t Init, int32_t Remaining) {
    return Init < NoTimer && (!Signalled || Remaining <= 0);
  }

protected:
  void Execute() override;

private:
  void CallOwner(void (TToviHandleComponent::*Step)());

  TToviHandleComponent* fOwner;
  std::atomic<int32_t> fInitInterval{NoTimer};
  std::atomic<int32_t> fInterval{NoTimer};
  std::atomic<HANDLE> fBreakEvent{nullptr};  // made by the worker when it starts
  // Days on a steady clock: wall-clock jumps neither advance nor postpone ticks.
  std::atomic<double> fStart{0};
  std::atomic<bool> fUseSync{true};
};

}  // namespace tovi

/*
 * Serves the calling thread's window messages and synchronised calls in slices of at most 20 ms,
 * until a condition holds or the time runs out.
 */
#include "Pump.h"

#include "tovi/Threads.h"

namespace tovi::test {

namespace {
void PumpOnce(DWORD WaitMs) {
  HANDLE Sync = SyncEvent();
  MsgWaitForMultipleObjects(1, &Sync, FALSE, WaitMs, QS_ALLINPUT);
  MSG Msg;
  while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&Msg);
    DispatchMessageW(&Msg);
  }
  CheckSynchronize();
}
}  // namespace

bool PumpUntil(const std::function<bool()>& Cond, DWORD TimeoutMs) {
  const ULONGLONG End = GetTickCount64() + TimeoutMs;
  for (;;) {
    if (Cond()) return true;
    ULONGLONG Now = GetTickCount64();
    // At the deadline Cond gets one last check, so a timeout of 0 just tests it once.
    if (Now >= End) return Cond();
    PumpOnce(static_cast<DWORD>(std::min<ULONGLONG>(End - Now, 20)));
  }
}

void PumpFor(DWORD Ms) {
  const ULONGLONG End = GetTickCount64() + Ms;
  for (ULONGLONG Now; (Now = GetTickCount64()) < End;)
    PumpOnce(static_cast<DWORD>(std::min<ULONGLONG>(End - Now, 20)));
}

}  // namespace tovi::test

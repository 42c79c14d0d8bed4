#include "SimScheduler.h"

#include <algorithm>

#include "SimCom.h"

namespace tovi::sim {

namespace {

constexpr UINT WM_SIM_KICK = WM_APP + 0x5A;
constexpr UINT_PTR TIMER_ID = 1;
const wchar_t* const CLASS_NAME = L"ToviSimScheduler";

// The thread's scheduler while it lives. A plain pointer: a thread_local with
// a destructor would hold this module loaded until the thread ends, and drop
// it there, inside the runtime's thread-exit processing, whose locks the
// module's unloading then waits for (a thread of COM's that outlived the last
// object hung its process so).
thread_local TSimScheduler* GThreadScheduler = nullptr;

HINSTANCE ModuleOfThisCode() {
  HMODULE M = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ModuleOfThisCode), &M);
  return M;
}

}  // namespace

std::shared_ptr<TSimScheduler> TSimScheduler::ForThisThread() {
  if (GThreadScheduler)
    if (auto S = GThreadScheduler->weak_from_this().lock()) return S;
  std::shared_ptr<TSimScheduler> S(new TSimScheduler());
  GThreadScheduler = S.get();
  return S;
}

TSimScheduler::TSimScheduler() : FThreadId(GetCurrentThreadId()) {
  HINSTANCE Inst = ModuleOfThisCode();
  WNDCLASSEXW Wc = {};
  Wc.cbSize = sizeof(Wc);
  Wc.lpfnWndProc = &TSimScheduler::WindowProc;
  Wc.hInstance = Inst;
  Wc.lpszClassName = CLASS_NAME;
  RegisterClassExW(&Wc);  // fails harmlessly when the class exists
  FWindow = CreateWindowExW(0, CLASS_NAME, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, Inst, nullptr);
  if (!FWindow) throw EOleSysError(HRESULT_FROM_WIN32(GetLastError()));
  SetWindowLongPtrW(FWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetTimer(FWindow, TIMER_ID, TickMs, nullptr);
  detail::CountSchedulers(1);
}

TSimScheduler::~TSimScheduler() {
  // A scheduler is dropped by the last group of its thread, on that thread.
  if (GThreadScheduler == this) GThreadScheduler = nullptr;
  if (FWindow) {
    KillTimer(FWindow, TIMER_ID);
    SetWindowLongPtrW(FWindow, GWLP_USERDATA, 0);
    DestroyWindow(FWindow);
    // The class points into this module, which may be unloaded once no window
    // is left; it fails harmlessly while another thread still has one.
    UnregisterClassW(CLASS_NAME, ModuleOfThisCode());
  }
  detail::CountSchedulers(-1);
}

void TSimScheduler::Add(TSimScheduled* Task) { FTasks.push_back(Task); }

void TSimScheduler::Remove(TSimScheduled* Task) {
  // Null, not erase: ServiceAll may be walking the list.
  std::replace(FTasks.begin(), FTasks.end(), Task, static_cast<TSimScheduled*>(nullptr));
}

void TSimScheduler::Kick() {
  if (FKicked || !FWindow) return;
  FKicked = PostMessageW(FWindow, WM_SIM_KICK, 0, 0) != FALSE;
}

void TSimScheduler::ServiceAll() {
  // Hold every task first: a callback may remove or release any group.
  std::vector<TSimScheduled*> Tasks;
  for (TSimScheduled* T : FTasks)
    if (T) {
      T->Hold();
      Tasks.push_back(T);
    }
  for (TSimScheduled* T : Tasks) {
    if (std::find(FTasks.begin(), FTasks.end(), T) != FTasks.end()) T->Service();
  }
  for (TSimScheduled* T : Tasks) T->Unhold();
  FTasks.erase(std::remove(FTasks.begin(), FTasks.end(), nullptr), FTasks.end());
}

LRESULT CALLBACK TSimScheduler::WindowProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
  auto* Self = reinterpret_cast<TSimScheduler*>(GetWindowLongPtrW(Wnd, GWLP_USERDATA));
  if (Self && (Msg == WM_TIMER || Msg == WM_SIM_KICK)) {
    if (Msg == WM_SIM_KICK) Self->FKicked = false;
    // A callback to another process waits in COM's modal loop, which hands out
    // the next tick: a round runs only when none is on the stack, and the next
    // tick comes anyway.
    if (Self->FServicing) return 0;
    // Keep the scheduler alive through the callbacks: the last group may go meanwhile.
    std::shared_ptr<TSimScheduler> Keep = Self->weak_from_this().lock();
    Self->FServicing = true;
    try {
      Self->ServiceAll();
    } catch (...) {
    }
    Self->FServicing = false;
    return 0;
  }
  return DefWindowProcW(Wnd, Msg, W, L);
}

}  // namespace tovi::sim

/*
 * Helpers for driving forms in tests. TCapture routes message boxes, exception displays and cursor
 * changes into lists while it lives, while TRealBoxes lets real boxes appear and closes each one
 * with OK from a 40 ms timer, recording its text and owner and whether a watched window was
 * enabled. The input helpers send window messages and then pump the queue. WhileModal arms a
 * script for the next visible modal form, plus a guard that cancels a form still open after
 * GuardMs. The hooks and timers live in file-level state, so only one TRealBoxes and one pending
 * script work at a time.
 */
#include "FormsTestSupport.h"

namespace tovi::test {

TCapture::TCapture() {
  SetMessageBoxHook([this](const std::wstring& Text, const std::wstring& Caption, UINT Flags) {
    Boxes.push_back({Text, Caption, Flags});
    // Every box answers IDOK, so code waiting on a choice takes the OK path.
    return IDOK;
  });
  SetExceptionDisplay([this](const std::wstring& Msg) {
    Errors.push_back(Msg);
    // Stores the cursor showing when the error was reported.
    CursorAtError.push_back(Screen()->Cursor());
  });
  Screen()->OnCursorChange = [this](TCursor C) { Cursors.push_back(C); };
}

TCapture::~TCapture() {
  // Removes all three hooks, as their lambdas capture this.
  SetMessageBoxHook(nullptr);
  SetExceptionDisplay(nullptr);
  Screen()->OnCursorChange = nullptr;
}

namespace {
TRealBoxes* RealBoxes = nullptr;
HWND RealBoxesWatched = nullptr;

// A lambda converts only to the default calling convention, not the system's (x86).
BOOL CALLBACK FindVisibleBox(HWND Wnd, LPARAM P) {
  wchar_t Class[16] = {};
  GetClassNameW(Wnd, Class, 16);
  // Keeps the last visible standard dialog found, since enumeration always goes on.
  if (std::wstring(Class) == L"#32770" && IsWindowVisible(Wnd)) *reinterpret_cast<HWND*>(P) = Wnd;
  return TRUE;
}

void CALLBACK CloseBoxTick(HWND, UINT, UINT_PTR, DWORD) {
  HWND Box = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), FindVisibleBox, reinterpret_cast<LPARAM>(&Box));
  if (!Box || !RealBoxes) return;
  wchar_t Text[512] = {};
  GetDlgItemTextW(Box, 0xFFFF, Text, 512);  // the box's message
  RealBoxes->Seen.push_back({Text, GetWindow(Box, GW_OWNER),
                             RealBoxesWatched && IsWindowEnabled(RealBoxesWatched) != FALSE});
  // Posting IDOK closes the box from outside its own modal loop.
  PostMessageW(Box, WM_COMMAND, IDOK, 0);
}
}  // namespace

TRealBoxes::TRealBoxes(HWND Watched) {
  RealBoxes = this;
  RealBoxesWatched = Watched;
  // With the box hook cleared, MessageBox shows a real window, and exceptions are shown through
  // one too.
  SetMessageBoxHook(nullptr);
  SetExceptionDisplay([](const std::wstring& Msg) { MessageBox(Msg, L"Error", MB_OK | MB_ICONERROR); });
  FTimer = SetTimer(nullptr, 0, 40, CloseBoxTick);
}

TRealBoxes::~TRealBoxes() {
  KillTimer(nullptr, FTimer);
  RealBoxes = nullptr;
  RealBoxesWatched = nullptr;
  SetExceptionDisplay(nullptr);
}

void Pump() { Application()->ProcessMessages(); }

void MouseClick(TControl* C, bool Double) {
  LPARAM At = MAKELPARAM(C->Width() / 2, C->Height() / 2);
  SendMessageW(C->Handle(), WM_LBUTTONDOWN, MK_LBUTTON, At);
  SendMessageW(C->Handle(), WM_LBUTTONUP, 0, At);
  if (Double) {
    SendMessageW(C->Handle(), WM_LBUTTONDBLCLK, MK_LBUTTON, At);
    SendMessageW(C->Handle(), WM_LBUTTONUP, 0, At);
  }
  Pump();
}

void ButtonClick(TControl* C) {
  SendMessageW(C->Handle(), BM_CLICK, 0, 0);
  Pump();
}

void PressKey(WORD Key) {
  HWND Focus = GetFocus();
  PostMessageW(Focus, WM_KEYDOWN, Key, 1);
  // The second lParam marks a key release of one repeat.
  PostMessageW(Focus, WM_KEYUP, Key, 0xC0000001);
  Pump();
}

void DropDown(TComboBox* Combo) {
  SendMessageW(Combo->Handle(), CB_SHOWDROPDOWN, TRUE, 0);
  Pump();
  SendMessageW(Combo->Handle(), CB_SHOWDROPDOWN, FALSE, 0);
  Pump();
}

std::vector<int> Place(const TControl* C) { return {C->Left(), C->Top(), C->Width(), C->Height()}; }

static BOOL CALLBACK FindModalForm(HWND Wnd, LPARAM P) {
  auto* F = dynamic_cast<TForm*>(TControl::FromHandle(Wnd));
  if (F && F->Modal() && IsWindowVisible(Wnd)) *reinterpret_cast<TForm**>(P) = F;
  return TRUE;
}

TForm* ModalForm() {
  TForm* Found = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), FindModalForm, reinterpret_cast<LPARAM>(&Found));
  return Found;
}

namespace {
std::function<void(TForm*)> PendingScript;
UINT_PTR ScriptTimer = 0, GuardTimer = 0;

// Waits until a modal form is up, then stops the timer and moves the script out so it runs once,
// even if it opens another modal form.
void CALLBACK ScriptTick(HWND, UINT, UINT_PTR, DWORD) {
  TForm* F = ModalForm();
  if (!F) return;  // not up yet
  KillTimer(nullptr, ScriptTimer);
  ScriptTimer = 0;
  auto Script = std::move(PendingScript);
  PendingScript = nullptr;
  if (Script) Script(F);
}

void CALLBACK GuardTick(HWND, UINT, UINT_PTR, DWORD) {
  KillTimer(nullptr, GuardTimer);
  GuardTimer = 0;
  if (TForm* F = ModalForm()) {
    ADD_FAILURE() << "a modal form was left open; ended by the guard";
    // Cancelling ends the modal loop so a stuck test fails instead of hanging.
    F->SetModalResult(mrCancel);
  }
}
}  // namespace

void WhileModal(std::function<void(TForm*)> Script, DWORD GuardMs) {
  PendingScript = std::move(Script);
  // Stops timers left over from a previous call, so only the latest script is pending.
  if (ScriptTimer) KillTimer(nullptr, ScriptTimer);
  if (GuardTimer) KillTimer(nullptr, GuardTimer);
  ScriptTimer = SetTimer(nullptr, 0, 30, ScriptTick);
  GuardTimer = SetTimer(nullptr, 0, GuardMs, GuardTick);
}

}  // namespace tovi::test

#include "tovi/Forms.h"

#include <algorithm>
#include <cwctype>

#include "tovi/Threads.h"

namespace tovi {

namespace {
// The modal loops running now, innermost last, with the windows each disabled.
struct TModalLoop {
  TForm* Form;
  std::vector<HWND>* Disabled;
};
std::vector<TModalLoop>& ModalLoops() {
  static std::vector<TModalLoop> Loops;
  return Loops;
}
}  // namespace

// ---- TForm ----

namespace {
// The window's DPI where the platform has per-window DPI, else the screen's.
int WindowDpi(HWND Wnd) {
  using TGetDpiForWindow = UINT(WINAPI*)(HWND);
  static auto GetDpi = reinterpret_cast<TGetDpiForWindow>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  UINT Dpi = GetDpi && Wnd ? GetDpi(Wnd) : 0;
  if (!Dpi) {
    HDC Dc = GetDC(nullptr);
    Dpi = static_cast<UINT>(GetDeviceCaps(Dc, LOGPIXELSY));
    ReleaseDC(nullptr, Dc);
  }
  return Dpi >= 48 && Dpi <= 960 ? static_cast<int>(Dpi) : 96;
}
}  // namespace

TForm::TForm(TComponent* AOwner, TBorderStyle ABorderStyle) : TControl(AOwner, nullptr), FBorderStyle(ABorderStyle) {
  DWORD Style = WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  DWORD ExStyle = WS_EX_CONTROLPARENT;
  if (ABorderStyle == bsDialog) {
    Style |= WS_POPUP | DS_MODALFRAME;
    ExStyle |= WS_EX_DLGMODALFRAME;
  } else if (ABorderStyle == bsSingle) {
    Style |= WS_OVERLAPPED | WS_MINIMIZEBOX;
  } else {
    Style |= WS_OVERLAPPEDWINDOW;
  }
  // Owned by the main form, so that dialogs stay above it and share its taskbar entry.
  TForm* Main = Application()->MainForm();
  CreateWnd(nullptr, Style, ExStyle, false);
  FDpi = WindowDpi(FHandle);
  if (FDpi != 96) ApplyFont();
  if (Main && Main->Handle() && ABorderStyle == bsDialog)
    SetWindowLongPtrW(FHandle, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(Main->Handle()));
  if (ABorderStyle == bsDialog) {
    // No icon in the caption of a dialog: the system menu is its only border icon.
    SendMessageW(FHandle, WM_SETICON, ICON_SMALL, 0);
    SendMessageW(FHandle, WM_SETICON, ICON_BIG, 0);
  }
  FToolTips = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, 0, 0, 0,
                              0, FHandle, nullptr, GetModuleHandleW(nullptr), nullptr);
  // Hints may span lines.
  if (FToolTips) SendMessageW(FToolTips, TTM_SETMAXTIPWIDTH, 0, MulDiv(600, FDpi, 96));
}

void TForm::BeforeDestruction() {
  if (!IsDestroying()) {
    if (OnDestroy) RunGuarded([this] { OnDestroy(this); });
    TControl::BeforeDestruction();
  }
  if (Application()->MainForm() == this) Application()->SetMainForm(nullptr);
  HWND Wnd = FHandle;
  if (Wnd) DestroyWindow(Wnd);
}

void TForm::RegisterControl(TControl* Control) { FAll.push_back(Control); }
void TForm::UnregisterControl(TControl* Control) { std::erase(FAll, Control); }

TControl* TForm::FindControlById(int Id) const {
  for (TControl* C : FAll)
    if (C->ControlId() == Id) return C;
  return nullptr;
}

void TForm::ChangeDpi(int NewDpi) {
  if (NewDpi < 48 || NewDpi > 960 || NewDpi == FDpi) return;
  FDpi = NewDpi;
  ApplyFont();
  if (FToolTips) SendMessageW(FToolTips, TTM_SETMAXTIPWIDTH, 0, MulDiv(600, FDpi, 96));
  // Creation order: containers take their places before what they hold.
  for (TControl* C : FAll) C->DpiChanged();
  if (FDesignClient.cx > 0) SetClientSize(FDesignClient.cx, FDesignClient.cy);
  Realign();
  for (TControl* C : FAll)
    if (C->ControlCount() > 0) C->Realign();
  Invalidate();
}

void TForm::SetClientSize(int ADesignWidth, int ADesignHeight) {
  FDesignClient = {ADesignWidth, ADesignHeight};
  const int AWidth = Scaled(ADesignWidth), AHeight = Scaled(ADesignHeight);
  RECT R = {0, 0, AWidth, AHeight};
  AdjustWindowRectEx(&R, GetWindowLongW(FHandle, GWL_STYLE), FALSE, GetWindowLongW(FHandle, GWL_EXSTYLE));
  SetWindowPos(FHandle, nullptr, 0, 0, R.right - R.left, R.bottom - R.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Menus and caption heights of the window manager may differ: settle on the client size asked for.
  RECT C;
  GetClientRect(FHandle, &C);
  if (C.right != AWidth || C.bottom != AHeight) {
    RECT W;
    GetWindowRect(FHandle, &W);
    SetWindowPos(FHandle, nullptr, 0, 0, (W.right - W.left) + AWidth - C.right, (W.bottom - W.top) + AHeight - C.bottom,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

void TForm::CenterOnScreen() {
  RECT W;
  GetWindowRect(FHandle, &W);
  RECT Work;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &Work, 0);
  int X = Work.left + ((Work.right - Work.left) - (W.right - W.left)) / 2;
  int Y = Work.top + ((Work.bottom - Work.top) - (W.bottom - W.top)) / 2;
  SetWindowPos(FHandle, nullptr, std::max<int>(X, Work.left), std::max<int>(Y, Work.top), 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm::FocusFirst() {
  HWND Next = GetNextDlgTabItem(FHandle, nullptr, FALSE);
  if (Next) ::SetFocus(Next);
}

void TForm::Show() {
  if (IsWindowVisible(FHandle)) {
    SetForegroundWindow(FHandle);
    return;
  }
  if (FPosition == poScreenCenter) CenterOnScreen();
  if (OnShow) OnShow(this);
  ShowWindow(FHandle, SW_SHOW);
  SetForegroundWindow(FHandle);
  if (!ActiveControl()) FocusFirst();
  UpdateWindow(FHandle);
}

void TForm::Hide() { ShowWindow(FHandle, SW_HIDE); }

void TForm::Close() {
  if (FModal) {
    FModalResult = mrCancel;
  } else if (Application()->MainForm() == this) {
    Hide();
    Application()->Terminate();
  } else {
    Hide();
  }
}

// A callback of the system's calling convention (a lambda converts to the
// default one only, which differs on x86).
static BOOL CALLBACK CollectEnabledWindow(HWND Wnd, LPARAM P) {
  auto* V = reinterpret_cast<std::vector<HWND>*>(P);
  if (IsWindowVisible(Wnd) && IsWindowEnabled(Wnd)) V->push_back(Wnd);
  return TRUE;
}

TModalResult TForm::ShowModal() {
  if (FModal || IsWindowVisible(FHandle)) throw Exception(L"Cannot make a visible window modal");
  // The other windows of this thread take no input while the dialog is up.
  std::vector<HWND> Disabled;
  EnumThreadWindows(GetCurrentThreadId(), CollectEnabledWindow, reinterpret_cast<LPARAM>(&Disabled));
  std::erase(Disabled, FHandle);
  HWND Previous = GetActiveWindow();
  for (HWND Wnd : Disabled) EnableWindow(Wnd, FALSE);
  FModal = true;
  FModalResult = mrNone;
  ModalLoops().push_back({this, &Disabled});
  struct TRestore {
    TForm* Form;
    std::vector<HWND>& Disabled;
    HWND Previous;
    ~TRestore() {
      std::erase_if(ModalLoops(), [this](const TModalLoop& L) { return L.Form == Form; });
      for (HWND Wnd : Disabled)
        if (IsWindow(Wnd)) EnableWindow(Wnd, TRUE);
      Form->FModal = false;
      if (Form->FHandle) {
        if (Previous && IsWindow(Previous)) SetActiveWindow(Previous);
        ShowWindow(Form->FHandle, SW_HIDE);
      }
    }
  } Restore{this, Disabled, Previous};
  Show();
  while (FModalResult == mrNone && FHandle && !Application()->Terminated()) Application()->HandleMessage();
  if (FModalResult == mrNone) FModalResult = mrCancel;
  return FModalResult;
}

TControl* TForm::ActiveControl() const {
  HWND F = GetFocus();
  if (!F || (F != FHandle && !IsChild(FHandle, F))) return nullptr;
  for (HWND W = F; W && W != FHandle; W = GetParent(W))
    if (TControl* C = FromHandle(W)) return C;
  return nullptr;
}

TButton* TForm::DefaultButton() const {
  for (TControl* C : FAll)
    if (auto* B = dynamic_cast<TButton*>(C); B && B->Default() && B->Showing() && B->Enabled()) return B;
  return nullptr;
}

void TForm::ControlFocused(TControl* Control) {
  // A focused push button is the one Enter presses, and looks it; otherwise the default button does.
  auto* Focused = dynamic_cast<TButton*>(Control);
  for (TControl* C : FAll)
    if (auto* B = dynamic_cast<TButton*>(C)) {
      bool Looks = Focused ? B == Focused : B->Default();
      bool Has = (GetWindowLongW(B->Handle(), GWL_STYLE) & 0x0F) == BS_DEFPUSHBUTTON;
      if (Looks != Has) SendMessageW(B->Handle(), BM_SETSTYLE, Looks ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
    }
}

TButton* TForm::CancelButton() const {
  for (TControl* C : FAll)
    if (auto* B = dynamic_cast<TButton*>(C); B && B->Cancel() && B->Showing() && B->Enabled()) return B;
  return nullptr;
}

bool TForm::DialogMessage(MSG& Msg) {
  if (Msg.message == WM_KEYDOWN && (Msg.wParam == VK_RETURN || Msg.wParam == VK_ESCAPE)) {
    HWND Focus = GetFocus();
    // An open drop-down list takes Enter and Esc itself.
    for (HWND W = Focus; W && W != FHandle; W = GetParent(W))
      if (auto* Combo = dynamic_cast<TComboBox*>(FromHandle(W)); Combo && Combo->DroppedDown()) return false;
    if (Focus && (SendMessageW(Focus, WM_GETDLGCODE, Msg.wParam, reinterpret_cast<LPARAM>(&Msg)) & DLGC_WANTALLKEYS))
      return false;
    TButton* Target = nullptr;
    if (Msg.wParam == VK_RETURN) {
      Target = dynamic_cast<TButton*>(FromHandle(Focus));
      if (!Target) Target = DefaultButton();
    } else {
      Target = CancelButton();
    }
    if (Target) {
      RunGuarded([Target] { Target->Click(); });
    } else if (TControl* C = FromHandle(Focus); C && C->OnKeyDown && Msg.wParam == VK_RETURN) {
      // No button takes Enter: the focused control may act on it.
      RunGuarded([C] {
        WORD Key = VK_RETURN;
        C->OnKeyDown(C, Key, 0);
      });
    }
    return true;
  }
  if (Msg.message == WM_CHAR && (Msg.wParam == L'\r' || Msg.wParam == 27)) return true;
  if (Msg.message == WM_SYSCHAR) {
    // Alt and a letter: a tool bar button's access key.
    wchar_t Ch = static_cast<wchar_t>(towupper(static_cast<wint_t>(Msg.wParam)));
    for (TControl* C : FAll)
      if (auto* B = dynamic_cast<TSpeedButton*>(C); B && B->AccelChar() == Ch && B->Showing()) {
        if (B->Enabled()) RunGuarded([B] { B->Click(); });
        return true;
      }
  }
  if (!IsDialogMessageW(FHandle, &Msg)) return false;
  // The dialog manager restyles buttons its own way as the focus moves: settle on ours.
  if (FHandle && (Msg.message == WM_KEYDOWN || Msg.message == WM_SYSKEYDOWN)) ControlFocused(ActiveControl());
  return true;
}

LRESULT TForm::WndProc(UINT Msg, WPARAM W, LPARAM L) {
  switch (Msg) {
    case WM_CLOSE:
      Close();
      return 0;
    case WM_COMMAND:
      // Commands the dialog manager sends by ID rather than from a window.
      if (L == 0) {
        if (LOWORD(W) == IDCANCEL) {
          if (TButton* B = CancelButton()) B->Click();
          return 0;
        }
        if (auto* B = dynamic_cast<TButton*>(FindControlById(LOWORD(W)))) B->Click();
        return 0;
      }
      break;
    case WM_NEXTDLGCTL: {
      // The dialog manager's Tab and Shift+Tab; a plain window has no default handling for it.
      HWND To = L ? reinterpret_cast<HWND>(W) : GetNextDlgTabItem(FHandle, GetFocus(), W != 0);
      if (To) {
        ::SetFocus(To);
        if (!L && (SendMessageW(To, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL)) SendMessageW(To, EM_SETSEL, 0, -1);
      }
      return 0;
    }
    case WM_ACTIVATE:
      // Back to the control that had the focus when the form was left.
      if (LOWORD(W) == WA_INACTIVE) {
        HWND F = GetFocus();
        if (F && IsChild(FHandle, F)) FLastFocus = F;
      } else if (FLastFocus && IsWindow(FLastFocus) && IsChild(FHandle, FLastFocus) && IsWindowVisible(FLastFocus)) {
        ::SetFocus(FLastFocus);
        return 0;
      }
      break;
    case DM_GETDEFID: {
      TButton* B = dynamic_cast<TButton*>(ActiveControl());
      if (!B) B = DefaultButton();
      return B ? MAKELRESULT(B->ControlId(), DC_HASDEFID) : 0;
    }
    case DM_SETDEFID:
      return TRUE;
    case WM_DPICHANGED: {
      // Moved to a monitor of another DPI: the layout scales, and the window
      // takes the place the platform suggests before settling its client size.
      auto* R = reinterpret_cast<const RECT*>(L);
      SetWindowPos(FHandle, nullptr, R->left, R->top, R->right - R->left, R->bottom - R->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      ChangeDpi(HIWORD(W));
      return 0;
    }
  }
  return TControl::WndProc(Msg, W, L);
}

// ---- TApplication ----

TApplication::TApplication() : TComponent(nullptr) {}

TApplication* Application() {
  // Never destroyed: forms owned by it are freed through DestroyForms.
  static TApplication* App = new TApplication();
  return App;
}

void TApplication::Initialize() {
  INITCOMMONCONTROLSEX Icc = {sizeof(Icc), ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES | ICC_TAB_CLASSES |
                                                ICC_LISTVIEW_CLASSES | ICC_BAR_CLASSES};
  InitCommonControlsEx(&Icc);
  FTerminated = false;
}

void TApplication::Run() {
  if (FMainForm) FMainForm->Show();
  while (!FTerminated) HandleMessage();
}

void TApplication::Terminate() {
  FTerminated = true;
  PostQuitMessage(0);
}

bool TApplication::ProcessMessage(MSG& Msg) {
  if (!PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) return false;
  if (Msg.message == WM_QUIT) {
    FTerminated = true;
    return true;
  }
  HWND Root = Msg.hwnd ? GetAncestor(Msg.hwnd, GA_ROOT) : nullptr;
  auto* F = dynamic_cast<TForm*>(TControl::FromHandle(Root));
  if (F && Msg.message >= WM_KEYFIRST && Msg.message <= WM_KEYLAST && F->DialogMessage(Msg)) return true;
  TranslateMessage(&Msg);
  DispatchMessageW(&Msg);
  return true;
}

void TApplication::ProcessMessages() {
  CheckSynchronize();
  MSG Msg;
  while (ProcessMessage(Msg)) {
  }
  CheckSynchronize();
}

void TApplication::HandleMessage() {
  MSG Msg;
  if (ProcessMessage(Msg)) {
    CheckSynchronize();
    return;
  }
  HANDLE Sync = SyncEvent();
  MsgWaitForMultipleObjects(1, &Sync, FALSE, INFINITE, QS_ALLINPUT);
  CheckSynchronize();
}

void TApplication::HandleException() {
  try {
    ShowException(std::current_exception());
  } catch (...) {
    // The display itself failed; nothing sensible is left to show it with.
  }
}

void TApplication::DestroyForms() {
  while (ComponentCount() > 0) Components(ComponentCount() - 1)->Free();
}

// ---- message boxes ----

namespace {
TMessageBoxHook& BoxHook() {
  static TMessageBoxHook Hook;
  return Hook;
}
}  // namespace

void SetMessageBoxHook(TMessageBoxHook Hook) { BoxHook() = std::move(Hook); }

HWND MessageBoxOwner() {
  // During a modal loop the box belongs to the modal form, or, while that form
  // is not shown yet (its show handler failed), to nothing: an owner the loop
  // disabled would be enabled again when the box closes.
  if (!ModalLoops().empty()) {
    HWND Modal = ModalLoops().back().Form->Handle();
    return Modal && IsWindowVisible(Modal) && IsWindowEnabled(Modal) ? Modal : nullptr;
  }
  HWND Active = GetActiveWindow();
  return Active && IsWindowEnabled(Active) ? Active : nullptr;
}

int MessageBox(const std::wstring& Text, const std::wstring& Caption, UINT Flags) {
  if (BoxHook()) return BoxHook()(Text, Caption, Flags);
  HWND Owner = MessageBoxOwner();
  int Result = MessageBoxW(Owner, Text.c_str(), Caption.c_str(), Flags | (Owner ? MB_APPLMODAL : MB_TASKMODAL));
  // Whatever the box did to its owner, the windows a modal loop disabled stay so.
  for (const TModalLoop& L : ModalLoops())
    for (HWND Wnd : *L.Disabled)
      if (IsWindow(Wnd) && IsWindowEnabled(Wnd)) EnableWindow(Wnd, FALSE);
  return Result;
}

void ShowMessage(const std::wstring& Text) {
  std::wstring Title = Application()->Title();
  if (Title.empty()) {
    std::wstring Path(MAX_PATH, L'\0');
    Path.resize(GetModuleFileNameW(nullptr, Path.data(), MAX_PATH));
    size_t Slash = Path.find_last_of(L"\\/");
    Title = Path.substr(Slash == std::wstring::npos ? 0 : Slash + 1);
    size_t Dot = Title.rfind(L'.');
    if (Dot != std::wstring::npos) Title.resize(Dot);
  }
  MessageBox(Text, Title, MB_OK);
}

}  // namespace tovi

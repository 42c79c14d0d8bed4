/*
 * Wraps Win32 windows as TControl objects. CreateWnd either makes a window of the program's own
 * class, handled by TControlWndProc with the object passed at creation, or makes a native control
 * and subclasses it through TControlSubclassProc. Both paths store the object as a window
 * property, so FromHandle can map a handle back to its object. Messages go through Dispatch to the
 * virtual WndProc, and exceptions go to Application()->HandleException. Parents pass child
 * notifications back to the child's CommandNotify, NotifyReflect, DrawItem or CtlColor. Positions
 * and fonts are design values scaled by the form's DPI over 96, and a parent's children vector
 * sets alignment, tab order and window order.
 */
#include "tovi/Controls.h"

#include <uxtheme.h>
#include <windowsx.h>

#include <algorithm>
#include <cwctype>

#include "tovi/Forms.h"

namespace tovi {

LRESULT CALLBACK TControlWndProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK TControlSubclassProc(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);

namespace {

const wchar_t* const OwnWindowClass = L"ToviWindow";
const wchar_t* const ControlProp = L"ToviControl";

ATOM RegisterOwnClass() {
  // The static makes registration run once. CS_DBLCLKS is what lets own-class windows receive
  // WM_LBUTTONDBLCLK.
  static ATOM Atom = [] {
    WNDCLASSEXW Wc = {};
    Wc.cbSize = sizeof(Wc);
    Wc.style = CS_DBLCLKS;
    Wc.lpfnWndProc = TControlWndProc;
    Wc.hInstance = GetModuleHandleW(nullptr);
    Wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    Wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    Wc.lpszClassName = OwnWindowClass;
    return RegisterClassExW(&Wc);
  }();
  return Atom;
}

// GetKeyState is negative while the key is down.
unsigned ShiftState() {
  unsigned S = 0;
  if (GetKeyState(VK_SHIFT) < 0) S |= ssShift;
  if (GetKeyState(VK_MENU) < 0) S |= ssAlt;
  if (GetKeyState(VK_CONTROL) < 0) S |= ssCtrl;
  return S;
}

// Turns the Win32 error code into an HRESULT for EOleSysError.
[[noreturn]] void RaiseLastError() { throw EOleSysError(HRESULT_FROM_WIN32(GetLastError())); }

std::wstring WindowText(HWND Wnd) {
  if (!Wnd) return {};
  // The buffer is sized for the terminator. The string is then cut to the count GetWindowTextW
  // actually copied, and a negative count becomes 0.
  int N = GetWindowTextLengthW(Wnd);
  std::wstring S(static_cast<size_t>(N) + 1, L'\0');
  N = GetWindowTextW(Wnd, S.data(), N + 1);
  S.resize(static_cast<size_t>(std::max(N, 0)));
  return S;
}

}  // namespace

// ---- TScreen ----

void TScreen::SetCursor(TCursor Value) {
  FCursor = Value;
  ::SetCursor(LoadCursorW(nullptr, Value == crHourGlass ? IDC_WAIT : IDC_ARROW));
  if (OnCursorChange) OnCursorChange(Value);
}

TScreen* Screen() {
  // One function-local instance, shared by every caller.
  static TScreen S;
  return &S;
}

void RunGuarded(const std::function<void()>& Handler) {
  try {
    Handler();
  } catch (...) {
    Application()->HandleException();
  }
}

// ---- window procedures ----

LRESULT CALLBACK TControlWndProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
  // CreateWnd passes the object as lpCreateParams. Storing it at WM_NCCREATE lets later messages
  // find it. Messages that arrive before any object is stored have no property and go straight to
  // DefWindowProcW.
  if (Msg == WM_NCCREATE) {
    auto* Cs = reinterpret_cast<CREATESTRUCTW*>(L);
    auto* C = static_cast<TControl*>(Cs->lpCreateParams);
    C->FHandle = Wnd;
    SetPropW(Wnd, ControlProp, C);
  }
  auto* C = static_cast<TControl*>(GetPropW(Wnd, ControlProp));
  if (!C) return DefWindowProcW(Wnd, Msg, W, L);
  LRESULT R = 0;
  try {
    R = C->Dispatch(Msg, W, L);
  } catch (...) {
    Application()->HandleException();
  }
  // WM_NCDESTROY is handled after Dispatch, so the control still sees it. The property is then
  // removed and FHandle cleared, so the object no longer refers to the destroyed window.
  if (Msg == WM_NCDESTROY) {
    RemovePropW(Wnd, ControlProp);
    C->FHandle = nullptr;
  }
  return R;
}

LRESULT CALLBACK TControlSubclassProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L, UINT_PTR, DWORD_PTR Data) {
  // Data is the object pointer given to SetWindowSubclass in CreateWnd. On WM_NCDESTROY the
  // subclass is removed too.
  auto* C = reinterpret_cast<TControl*>(Data);
  LRESULT R = 0;
  try {
    R = C->Dispatch(Msg, W, L);
  } catch (...) {
    Application()->HandleException();
  }
  if (Msg == WM_NCDESTROY) {
    RemoveWindowSubclass(Wnd, TControlSubclassProc, 0);
    RemovePropW(Wnd, ControlProp);
    C->FHandle = nullptr;
  }
  return R;
}

// ---- TControl ----

TControl::TControl(TComponent* AOwner, TControl* AParent) : TComponent(AOwner), FParent(AParent) {
  // The child joins its parent's list at once, which fixes its tab and alignment order, and it
  // starts with the parent's font spec.
  if (FParent) {
    FParent->FChildren.push_back(this);
    FFont = FParent->FFont;
  }
}

TControl::~TControl() {
  // A live window is destroyed here, which sends WM_NCDESTROY and clears FHandle. Children are
  // only cut loose from this parent, not freed.
  if (FHandle) DestroyWindow(FHandle);
  if (FParent) std::erase(FParent->FChildren, this);
  for (TControl* C : FChildren) C->FParent = nullptr;
}

void TControl::BeforeDestruction() {
  TComponent::BeforeDestruction();
  // Runs while the parent chain is still intact, so ParentForm can still find the form this
  // control registered with.
  if (TForm* F = ParentForm(); F && F != this) F->UnregisterControl(this);
}

// A child window is created visible with WS_CHILD, and its form-issued ID serves as the HMENU. A
// window with no parent is created hidden. Every window starts at size 0; placement comes later.
void TControl::CreateWnd(const wchar_t* WndClass, DWORD Style, DWORD ExStyle, bool Native) {
  FNative = Native;
  HWND ParentWnd = FParent ? FParent->FHandle : nullptr;
  if (FParent) {
    Style |= WS_CHILD;
    if (TForm* F = FParent->ParentForm()) {
      FId = F->NextControlId();
      F->RegisterControl(this);
    }
  }
  if (FParent) Style |= WS_VISIBLE;
  if (!Native) RegisterOwnClass();
  HWND Wnd = CreateWindowExW(ExStyle, Native ? WndClass : OwnWindowClass, L"", Style, 0, 0, 0, 0, ParentWnd,
                             FParent ? reinterpret_cast<HMENU>(static_cast<INT_PTR>(FId)) : nullptr,
                             GetModuleHandleW(nullptr), Native ? nullptr : this);
  if (!Wnd) RaiseLastError();
  // A native window gets its property and subclass only after CreateWindowExW returns, so messages
  // sent during creation do not reach Dispatch.
  if (Native) {
    FHandle = Wnd;
    SetPropW(Wnd, ControlProp, this);
    SetWindowSubclass(Wnd, TControlSubclassProc, 0, reinterpret_cast<DWORD_PTR>(this));
  }
  ApplyFont();
}

TControl* TControl::FromHandle(HWND Wnd) { return Wnd ? static_cast<TControl*>(GetPropW(Wnd, ControlProp)) : nullptr; }

// Climbs to the top of the parent chain. Returns null when the root is not a TForm.
TForm* TControl::ParentForm() const {
  const TControl* C = this;
  while (C->FParent) C = C->FParent;
  return dynamic_cast<TForm*>(const_cast<TControl*>(C));
}

LRESULT TControl::DefaultHandler(UINT Msg, WPARAM W, LPARAM L) {
  // A native control must go through DefSubclassProc so that its own window procedure still runs.
  return FNative ? DefSubclassProc(FHandle, Msg, W, L) : DefWindowProcW(FHandle, Msg, W, L);
}

void TControl::ReflectChildMessage(UINT Msg, WPARAM W, LPARAM L, LRESULT& Result, bool& Handled) {
  Handled = false;
  switch (Msg) {
    // lParam holds the child's handle. Menu and accelerator commands carry no such handle,
    // FromHandle gives null, and the message goes on to the default handler.
    case WM_COMMAND:
      if (TControl* C = FromHandle(reinterpret_cast<HWND>(L))) {
        if (C->CanFire()) C->CommandNotify(HIWORD(W));
        Handled = true;
      }
      break;
    case WM_NOTIFY: {
      auto* Hdr = reinterpret_cast<NMHDR*>(L);
      if (TControl* C = FromHandle(Hdr->hwndFrom)) {
        Result = C->NotifyReflect(Hdr);
        Handled = true;
      }
      break;
    }
    case WM_DRAWITEM: {
      auto* Dis = reinterpret_cast<DRAWITEMSTRUCT*>(L);
      // The result is TRUE only when the child drew the item itself.
      if (TControl* C = FromHandle(Dis->hwndItem)) Handled = C->DrawItem(Dis);
      Result = Handled;
      break;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
      if (TControl* C = FromHandle(reinterpret_cast<HWND>(L))) {
        // Handled only when the child returns a brush. A null brush leaves the default colours.
        if (HBRUSH B = C->CtlColor(reinterpret_cast<HDC>(W))) {
          Result = reinterpret_cast<LRESULT>(B);
          Handled = true;
        }
      }
      break;
  }
}

// By default there is no brush, so the default colours apply.
HBRUSH TControl::CtlColor(HDC Dc) { return nullptr; }

LRESULT TControl::Dispatch(UINT Msg, WPARAM W, LPARAM L) { return WndProc(Msg, W, L); }

// Child notifications that are not reflected, and every message without a case here, fall through
// to DefaultHandler.
LRESULT TControl::WndProc(UINT Msg, WPARAM W, LPARAM L) {
  switch (Msg) {
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_DRAWITEM:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX: {
      LRESULT R = 0;
      bool Handled = false;
      ReflectChildMessage(Msg, W, L, R, Handled);
      if (Handled) return R;
      break;
    }
    case WM_SIZE:
      // Only own-class windows lay out their aligned children.
      if (!FNative) Realign();
      break;
    case WM_SETCURSOR:
      // Any cursor other than crDefault shows the wait cursor over the control. Returning TRUE
      // stops the default handler from setting the class cursor again.
      if (Screen()->Cursor() != crDefault) {
        ::SetCursor(LoadCursorW(nullptr, IDC_WAIT));
        return TRUE;
      }
      break;
    case WM_KEYDOWN:
      if (OnKeyDown && CanFire()) {
        WORD Key = static_cast<WORD>(W);
        OnKeyDown(this, Key, ShiftState());
        // The handler may change Key. Setting it to 0 swallows the key; any other value is passed
        // on to the default handler in place of the original.
        if (Key == 0) return 0;
        W = Key;
      }
      break;
    case WM_KILLFOCUS: {
      // Leaving the control for another control of the same form. The handler
      // runs once the focus change is complete: run inside it, work that
      // handles messages would take the click that moved the focus.
      HWND To = reinterpret_cast<HWND>(W);
      // wParam is the window that receives the focus. OnExit fires only for a window of the same
      // form that lies outside this control.
      TForm* F = ParentForm();
      if (OnExit && To && F && F->Handle() && GetAncestor(To, GA_ROOT) == F->Handle() && To != FHandle &&
          !IsChild(FHandle, To) && CanFire())
        PostMessageW(FHandle, CM_EXIT, 0, 0);
      break;
    }
    case CM_EXIT:
      // Arrives through the posted message, after the focus change is complete.
      if (OnExit && CanFire()) RunGuarded([this] { OnExit(this); });
      return 0;
    case WM_LBUTTONDBLCLK:
      if (OnDblClick && CanFire() && !FNative) Fire(OnDblClick);
      break;
    case WM_SETFOCUS: {
      // The default handler runs first, so the control already has the focus when the form is
      // told.
      LRESULT R = DefaultHandler(Msg, W, L);
      TForm* F = ParentForm();
      if (F && F != this && CanFire()) F->ControlFocused(this);
      return R;
    }
  }
  return DefaultHandler(Msg, W, L);
}

bool TControl::CanFire() const {
  // No event fires while the control or its form is being destroyed.
  TForm* F = ParentForm();
  return !IsDestroying() && (!F || !F->IsDestroying());
}

void TControl::Fire(const TNotifyEvent& Event) {
  if (Event && CanFire()) Event(const_cast<TControl*>(this));
}

void TControl::Click() { Fire(OnClick); }

RECT TControl::BoundsRect() const {
  RECT R = {};
  if (!FHandle) return R;
  GetWindowRect(FHandle, &R);
  // Screen coordinates are mapped into the parent's client area, with the RECT passed as its two
  // corner points. A control with no parent keeps screen coordinates.
  if (FParent && FParent->FHandle) MapWindowPoints(HWND_DESKTOP, FParent->FHandle, reinterpret_cast<POINT*>(&R), 2);
  return R;
}
int TControl::Left() const { return BoundsRect().left; }
int TControl::Top() const { return BoundsRect().top; }
int TControl::Width() const {
  RECT R = BoundsRect();
  return R.right - R.left;
}
int TControl::Height() const {
  RECT R = BoundsRect();
  return R.bottom - R.top;
}
int TControl::ClientWidth() const {
  RECT R = {};
  if (FHandle) GetClientRect(FHandle, &R);
  // The client rectangle always starts at 0,0, so right is the width.
  return R.right;
}
int TControl::ClientHeight() const {
  RECT R = {};
  if (FHandle) GetClientRect(FHandle, &R);
  return R.bottom;
}

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  if (FHandle) SetWindowPos(FHandle, nullptr, ALeft, ATop, AWidth, AHeight, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Keeps the unscaled values for DPI changes. At 144 DPI, (10, 20, 100, 24) is placed at (15, 30,
// 150, 36). A width and height of 0 keep the size AdjustSize gives and scale only the position.
void TControl::SetDesignBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  FHasDesign = true;
  FDesign = {ALeft, ATop, AWidth, AHeight};
  if (AWidth == 0 && AHeight == 0) {
    AdjustSize();
    SetBounds(Scaled(ALeft), Scaled(ATop), Width(), Height());
  } else {
    SetBounds(Scaled(ALeft), Scaled(ATop), Scaled(AWidth), Scaled(AHeight));
  }
}

int TControl::Dpi() const {
  TForm* F = ParentForm();
  return F ? F->PixelsPerInch() : 96;
}

// MulDiv rounds: 7 at 144 DPI gives 11.
int TControl::Scaled(int Value) const { return MulDiv(Value, Dpi(), 96); }

void TControl::DpiChanged() {
  // The font goes first so that controls which size themselves measure with the new font. FDesign
  // keeps the width and height in right and bottom.
  ApplyFont();
  if (FHasDesign) SetDesignBounds(FDesign.left, FDesign.top, FDesign.right, FDesign.bottom);
}

void TControl::SetAlign(TAlign Value) {
  FAlign = Value;
  if (FParent) FParent->Realign();
}

// Top and bottom children take their own height in children order and shrink the remaining area.
// Client children then fill what is left, clamped at zero. With a client height of 300, a top
// child 40 high and a bottom child 20 high, a client child gets top 40 and height 240.
void TControl::Realign() {
  if (!FHandle) return;
  RECT R;
  GetClientRect(FHandle, &R);
  for (TControl* C : FChildren) {
    if (!C->FVisible) continue;
    int H = C->Height();
    if (C->FAlign == alTop) {
      C->SetBounds(R.left, R.top, R.right - R.left, H);
      R.top += H;
    } else if (C->FAlign == alBottom) {
      C->SetBounds(R.left, R.bottom - H, R.right - R.left, H);
      R.bottom -= H;
    }
  }
  for (TControl* C : FChildren)
    if (C->FVisible && C->FAlign == alClient)
      C->SetBounds(R.left, R.top, std::max<int>(R.right - R.left, 0), std::max<int>(R.bottom - R.top, 0));
}

void TControl::SetVisible(bool Value) {
  FVisible = Value;
  // Only child windows are shown or hidden here. SW_SHOWNA shows the window without activating it.
  if (FHandle && FParent) ShowWindow(FHandle, Value ? SW_SHOWNA : SW_HIDE);
  if (FParent && FAlign != alNone) FParent->Realign();
}

bool TControl::Showing() const { return FHandle && IsWindowVisible(FHandle); }

void TControl::SetEnabled(bool Value) {
  // A disabled control cannot keep the focus: it goes on to the next control
  // in tab order that can take it, as the dialog manager's Tab would move it.
  if (!Value && FHandle && Focused()) {
    TForm* F = ParentForm();
    HWND Next = F && F->Handle() ? GetNextDlgTabItem(F->Handle(), FHandle, FALSE) : nullptr;
    // A next window that is this control itself, or lies inside it, cannot take the focus. In that
    // case the form gets it.
    if (Next && Next != FHandle && !IsChild(FHandle, Next))
      ::SetFocus(Next);
    else if (F && F->Handle())
      ::SetFocus(F->Handle());
  }
  if (FHandle) EnableWindow(FHandle, Value);
  Invalidate();
}

std::wstring TControl::Text() const { return WindowText(FHandle); }

void TControl::SetText(const std::wstring& Value) {
  if (FHandle) SetWindowTextW(FHandle, Value.c_str());
}

void TControl::SetHint(const std::wstring& Value) {
  FHint = Value;
  UpdateTool();
}

void TControl::SetShowHint(bool Value) {
  FShowHint = Value;
  UpdateTool();
}

// Tools are keyed by window handle, so each call first deletes the tool added last time and does
// not stack a new one on top.
void TControl::UpdateTool() {
  TForm* F = ParentForm();
  if (!F || !F->ToolTips() || !FHandle) return;
  // A combo box's edit field takes the mouse; it shows the combo's hint too.
  std::vector<HWND> Wnds{FHandle};
  if (HWND Edit = FindWindowExW(FHandle, nullptr, L"Edit", nullptr)) Wnds.push_back(Edit);
  for (HWND Wnd : Wnds) {
    TOOLINFOW Ti = {};
    Ti.cbSize = sizeof(Ti);
    Ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    Ti.hwnd = F->Handle();
    Ti.uId = reinterpret_cast<UINT_PTR>(Wnd);
    std::wstring Tip = ToolText();
    Ti.lpszText = Tip.data();
    if (FToolAdded) SendMessageW(F->ToolTips(), TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&Ti));
    if (FShowHint && !Tip.empty()) SendMessageW(F->ToolTips(), TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&Ti));
  }
  // Records whether tools now exist, so that the next call knows to delete them.
  FToolAdded = FShowHint && !ToolText().empty();
}

std::wstring TControl::ToolText() const { return FHint; }

bool TControl::TabStop() const { return FHandle && (GetWindowLongW(FHandle, GWL_STYLE) & WS_TABSTOP) != 0; }

void TControl::SetTabStop(bool Value) {
  if (!FHandle) return;
  LONG S = GetWindowLongW(FHandle, GWL_STYLE);
  SetWindowLongW(FHandle, GWL_STYLE, Value ? (S | WS_TABSTOP) : (S & ~WS_TABSTOP));
}

// A control's place among its parent's children is both its tab order and its alignment order.
int TControl::TabOrder() const {
  if (!FParent) return -1;
  auto& V = FParent->FChildren;
  return static_cast<int>(std::find(V.begin(), V.end(), this) - V.begin());
}

void TControl::SetTabOrder(int Value) {
  if (!FParent) return;
  auto& V = FParent->FChildren;
  std::erase(V, this);
  // Clamped after this control is taken out. With three siblings, SetTabOrder(10) gives index 2,
  // the end.
  Value = std::clamp(Value, 0, static_cast<int>(V.size()));
  V.insert(V.begin() + Value, this);
  FParent->ApplyZOrder();
}

// The dialog manager tabs through siblings in window order.
void TControl::ApplyZOrder() {
  // Each window is put after the one before it, starting at the top. Children without a window are
  // skipped.
  HWND Prev = HWND_TOP;
  for (TControl* C : FChildren) {
    if (!C->FHandle) continue;
    SetWindowPos(C->FHandle, Prev, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    Prev = C->FHandle;
  }
}

bool TControl::Focused() const {
  HWND F = GetFocus();
  // Also true when the focus is in a child window, such as a combo box's edit field.
  return FHandle && F && (F == FHandle || IsChild(FHandle, F));
}

bool TControl::CanFocus() const {
  // Every window up the chain must exist and be enabled. Every level except the top must also be
  // flagged visible.
  for (const TControl* C = this; C; C = C->FParent)
    if (!C->FHandle || !IsWindowEnabled(C->FHandle) || (C->FParent && !C->FVisible)) return false;
  return true;
}

void TControl::SetFocus() {
  if (FHandle) ::SetFocus(FHandle);
}

void TControl::SetFont(const TFontSpec& Value) {
  FFont = Value;
  ApplyFont();
  // Sets the font on every descendant, replacing any font a child had set.
  for (TControl* C : FChildren) C->SetFont(Value);
}

void TControl::ApplyFont() {
  if (!FHandle) return;
  SendMessageW(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(FontHandleNow()), TRUE);
  AdjustSize();
}

HFONT TControl::FontHandleNow() const {
  TFontSpec F = FFont;
  // The design height is scaled to the current DPI.
  F.Height = Scaled(F.Height);
  return FontHandle(F);
}

void TControl::Invalidate() {
  if (FHandle) InvalidateRect(FHandle, nullptr, TRUE);
}

void TControl::Repaint() {
  if (FHandle) RedrawWindow(FHandle, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
}

// ---- TPanel ----

TPanel::TPanel(TComponent* AOwner, TControl* AParent) : TControl(AOwner, AParent) {
  // WS_EX_CONTROLPARENT lets the dialog manager's Tab move into the panel's children.
  CreateWnd(nullptr, WS_CLIPCHILDREN | WS_CLIPSIBLINGS, WS_EX_CONTROLPARENT, false);
}

void TPanel::SetBevelOuter(TBevelCut Value) {
  FBevelOuter = Value;
  Invalidate();
}

LRESULT TPanel::WndProc(UINT Msg, WPARAM W, LPARAM L) {
  if (Msg == WM_PAINT) {
    PAINTSTRUCT Ps;
    HDC Dc = BeginPaint(FHandle, &Ps);
    // bvNone paints nothing over the class background.
    if (FBevelOuter != bvNone) {
      RECT R;
      GetClientRect(FHandle, &R);
      DrawEdge(Dc, &R, FBevelOuter == bvLowered ? BDR_SUNKENOUTER : BDR_RAISEDINNER, BF_RECT);
    }
    EndPaint(FHandle, &Ps);
    return 0;
  }
  return TControl::WndProc(Msg, W, L);
}

// ---- TLabel ----

TLabel::TLabel(TComponent* AOwner, TControl* AParent) : TControl(AOwner, AParent) {
  // SS_NOPREFIX shows '&' as itself rather than as an underline marker.
  CreateWnd(WC_STATICW, SS_LEFT | SS_NOPREFIX, 0, true);
}

void TLabel::SetAutoSize(bool Value) {
  FAutoSize = Value;
  AdjustSize();
}

void TLabel::SetText(const std::wstring& Value) {
  TControl::SetText(Value);
  AdjustSize();
  Invalidate();
}

void TLabel::AdjustSize() {
  // Measures one line with the current scaled font. Empty text gets the font's height and a width
  // of 0. The font is put back before the DC is released.
  if (!FAutoSize || !FHandle) return;
  HDC Dc = GetDC(FHandle);
  HGDIOBJ Old = SelectObject(Dc, FontHandleNow());
  std::wstring S = Text();
  RECT R = {0, 0, 0, 0};
  if (S.empty()) {
    TEXTMETRICW Tm;
    GetTextMetricsW(Dc, &Tm);
    R.bottom = Tm.tmHeight;
  } else {
    DrawTextW(Dc, S.c_str(), static_cast<int>(S.size()), &R, DT_CALCRECT | DT_NOPREFIX | DT_SINGLELINE);
  }
  SelectObject(Dc, Old);
  ReleaseDC(FHandle, Dc);
  SetWindowPos(FHandle, nullptr, 0, 0, R.right, R.bottom, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

HBRUSH TLabel::CtlColor(HDC Dc) {
  // Only a custom colour takes over. The button-face brush keeps the background of the default
  // window class.
  if (Font().Color == CLR_DEFAULT) return nullptr;
  SetTextColor(Dc, Font().Color);
  SetBkColor(Dc, GetSysColor(COLOR_BTNFACE));
  return GetSysColorBrush(COLOR_BTNFACE);
}

// ---- TEdit ----

TEdit::TEdit(TComponent* AOwner, TControl* AParent) : TControl(AOwner, AParent) {
  CreateWnd(WC_EDITW, WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, true);
}

bool TEdit::ReadOnly() const { return (GetWindowLongW(FHandle, GWL_STYLE) & ES_READONLY) != 0; }

void TEdit::SetReadOnly(bool Value) { SendMessageW(FHandle, EM_SETREADONLY, Value, 0); }

void TEdit::SetPasswordChar(wchar_t Value) {
  FPasswordChar = Value;
  SendMessageW(FHandle, EM_SETPASSWORDCHAR, Value, 0);
  Invalidate();
}

void TEdit::CommandNotify(WORD Code) {
  // EN_CHANGE fires for every change, including text set by code.
  if (Code == EN_CHANGE) Fire(OnChange);
}

// ---- TComboBox ----

TComboBox::TComboBox(TComponent* AOwner, TControl* AParent, TComboBoxStyle AStyle)
    : TControl(AOwner, AParent), FStyle(AStyle) {
  CreateWnd(WC_COMBOBOXW,
            WS_TABSTOP | WS_VSCROLL | CBS_AUTOHSCROLL | (AStyle == csDropDown ? CBS_DROPDOWN : CBS_DROPDOWNLIST), 0,
            true);
}

void TComboBox::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  // The height given to the window is that of the dropped list; the closed
  // field takes its height from the field's item height.
  TControl::SetBounds(ALeft, ATop, AWidth, AHeight + Scaled(200));
  // When the field already has the asked height, no search is done.
  if (TControl::Height() == AHeight) return;
  // The platform adds its own borders to the field's item height: find the
  // item height that gives the field the height asked for.
  const WPARAM Field = static_cast<WPARAM>(-1);
  const int Original = static_cast<int>(SendMessageW(FHandle, CB_GETITEMHEIGHT, Field, 0));
  // Each candidate is measured, and the search stops early at an exact match.
  int Best = Original, BestDiff = std::abs(TControl::Height() - AHeight);
  // The range reaches the field heights of layouts scaled up to 200%.
  const int Reach = std::max(12, AHeight / 2);
  for (int Item = std::max(Original - Reach, 1); Item <= Original + Reach && BestDiff != 0; ++Item) {
    SendMessageW(FHandle, CB_SETITEMHEIGHT, Field, Item);
    int Diff = std::abs(TControl::Height() - AHeight);
    if (Diff < BestDiff) {
      Best = Item;
      BestDiff = Diff;
    }
  }
  // The loop leaves the last height it tried, so the best one is set again.
  SendMessageW(FHandle, CB_SETITEMHEIGHT, Field, Best);
}

int TComboBox::ItemCount() const { return static_cast<int>(SendMessageW(FHandle, CB_GETCOUNT, 0, 0)); }

std::wstring TComboBox::Item(int Index) const {
  LRESULT N = SendMessageW(FHandle, CB_GETLBTEXTLEN, Index, 0);
  // CB_ERR means the index is out of range, which throws as for the other lists.
  if (N == CB_ERR) ListIndexError(Index);
  std::wstring S(static_cast<size_t>(N) + 1, L'\0');
  N = SendMessageW(FHandle, CB_GETLBTEXT, Index, reinterpret_cast<LPARAM>(S.data()));
  S.resize(N == CB_ERR ? 0 : static_cast<size_t>(N));
  return S;
}

TStringList TComboBox::Items() const {
  TStringList L;
  for (int I = 0, N = ItemCount(); I < N; ++I) L.Add(Item(I));
  return L;
}

void TComboBox::SetItems(const TStringList& Value) {
  // The edit text stays as it is while the list changes.
  std::wstring Keep = FStyle == csDropDown ? Text() : std::wstring();
  ClearItems();
  for (int I = 0; I < Value.Count(); ++I) AddItem(Value.Strings(I));
  if (FStyle == csDropDown) SetText(Keep);
}

void TComboBox::AddItem(const std::wstring& S) {
  if (SendMessageW(FHandle, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(S.c_str())) < 0)
    throw EListError(L"Unable to add to the list");
}

void TComboBox::ClearItems() {
  std::wstring Keep = FStyle == csDropDown ? Text() : std::wstring();
  // The edit text is saved and restored around the reset.
  SendMessageW(FHandle, CB_RESETCONTENT, 0, 0);
  if (FStyle == csDropDown) SetText(Keep);
}

int TComboBox::ItemIndex() const { return static_cast<int>(SendMessageW(FHandle, CB_GETCURSEL, 0, 0)); }
void TComboBox::SetItemIndex(int Value) { SendMessageW(FHandle, CB_SETCURSEL, Value, 0); }
bool TComboBox::DroppedDown() const { return SendMessageW(FHandle, CB_GETDROPPEDSTATE, 0, 0) != 0; }
void TComboBox::SetDroppedDown(bool Value) { SendMessageW(FHandle, CB_SHOWDROPDOWN, Value, 0); }

void TComboBox::CommandNotify(WORD Code) {
  switch (Code) {
    case CBN_DROPDOWN:
      Fire(OnDropDown);
      break;
    // A change of selection fires OnClick and then OnChange; typing in the field fires only
    // OnChange.
    case CBN_SELCHANGE:
      Fire(OnClick);
      Fire(OnChange);
      break;
    case CBN_EDITCHANGE:
      Fire(OnChange);
      break;
  }
}

// ---- buttons ----

void TButtonControl::CommandNotify(WORD Code) {
  if (Code == BN_CLICKED) Click();
}

TButton::TButton(TComponent* AOwner, TControl* AParent) : TButtonControl(AOwner, AParent) {
  CreateWnd(WC_BUTTONW, WS_TABSTOP | BS_PUSHBUTTON, 0, true);
}

void TButton::SetDefault(bool Value) {
  FDefault = Value;
  SendMessageW(FHandle, BM_SETSTYLE, Value ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
}

void TButton::Click() {
  TForm* F = ParentForm();
  // The form and the modal result are taken before the handler runs, so whatever the handler does,
  // the form gets the value set before the click.
  TModalResult R = FModalResult;
  TControl::Click();
  if (F && R != mrNone) F->SetModalResult(R);
}

TCheckBox::TCheckBox(TComponent* AOwner, TControl* AParent) : TButtonControl(AOwner, AParent) {
  CreateWnd(WC_BUTTONW, WS_TABSTOP | BS_AUTOCHECKBOX, 0, true);
}

// An indeterminate state counts as unchecked.
bool TCheckBox::Checked() const { return SendMessageW(FHandle, BM_GETCHECK, 0, 0) == BST_CHECKED; }
void TCheckBox::SetChecked(bool Value) { SendMessageW(FHandle, BM_SETCHECK, Value ? BST_CHECKED : BST_UNCHECKED, 0); }

// ---- TSpeedButton ----

TSpeedButton::TSpeedButton(TComponent* AOwner, TControl* AParent) : TControl(AOwner, AParent) {
  CreateWnd(nullptr, 0, 0, false);
}

TSpeedButton::~TSpeedButton() {
  // The icon belongs to this button.
  if (FPicture) DestroyIcon(FPicture);
}

void TSpeedButton::SetAccelChar(wchar_t Value) {
  // Stored in upper case, so the hint reads, for example, "Open (Alt+O)".
  FAccelChar = static_cast<wchar_t>(towupper(Value));
  UpdateTool();
}

std::wstring TSpeedButton::ToolText() const {
  if (Hint().empty() || !FAccelChar) return Hint();
  return Hint() + L" (Alt+" + std::wstring(1, FAccelChar) + L")";
}

void TSpeedButton::DpiChanged() {
  TControl::DpiChanged();
  if (FHasPicture) SetPicture(FPictureKind);
}

void TSpeedButton::SetPicture(TPictureKind Kind) {
  FHasPicture = true;
  FPictureKind = Kind;
  HICON Old = FPicture;
  // The new icon is made at the current scale before the old one is destroyed. DpiChanged calls
  // this again to remake the icon at the new size.
  FPicture = CreatePictureIcon(Kind, Scaled(16));
  if (Old) DestroyIcon(Old);
  Invalidate();
}

void TSpeedButton::Paint(HDC Dc) {
  RECT R;
  GetClientRect(FHandle, &R);
  FillRect(Dc, &R, GetSysColorBrush(COLOR_BTNFACE));
  bool Enabled = IsWindowEnabled(FHandle) != 0;
  // Drawn sunken only while the button is pressed and the mouse is still over it.
  bool Down = Enabled && FPressed && FHot;
  // Flat: a frame only under the mouse, sunken while pressed.
  if (Enabled && (FHot || FPressed)) {
    HTHEME Theme = OpenThemeData(FHandle, L"TOOLBAR");
    if (Theme) {
      DrawThemeBackground(Theme, Dc, 1 /* TP_BUTTON */, Down ? 3 /* TS_PRESSED */ : 2 /* TS_HOT */, &R, nullptr);
      CloseThemeData(Theme);
    } else {
      DrawEdge(Dc, &R, Down ? BDR_SUNKENOUTER : BDR_RAISEDINNER, BF_RECT);
    }
  }
  if (!FPicture) return;
  const int Size = Scaled(16);
  // Centered, and moved 1 pixel right and down while pressed.
  int X = (R.right - Size) / 2 + (Down ? 1 : 0);
  int Y = (R.bottom - Size) / 2 + (Down ? 1 : 0);
  if (Enabled)
    DrawIconEx(Dc, X, Y, FPicture, Size, Size, 0, nullptr, DI_NORMAL);
  else
    DrawStateW(Dc, nullptr, nullptr, reinterpret_cast<LPARAM>(FPicture), 0, X, Y, Size, Size, DST_ICON | DSS_DISABLED);
}

LRESULT TSpeedButton::WndProc(UINT Msg, WPARAM W, LPARAM L) {
  switch (Msg) {
    case WM_PAINT: {
      PAINTSTRUCT Ps;
      HDC Dc = BeginPaint(FHandle, &Ps);
      Paint(Dc);
      EndPaint(FHandle, &Ps);
      return 0;
    }
    case WM_ERASEBKGND:
      // Paint fills the whole client area, so skipping the erase avoids a flicker.
      return 1;
    case WM_ENABLE:
      FPressed = FHot = false;
      Invalidate();
      break;
    case WM_MOUSEMOVE: {
      POINT P = {GET_X_LPARAM(L), GET_Y_LPARAM(L)};
      RECT R;
      GetClientRect(FHandle, &R);
      bool Hot = PtInRect(&R, P) != 0;
      if (Hot != FHot) {
        FHot = Hot;
        Invalidate();
      }
      // Leave tracking is asked for again on each move over the button, so WM_MOUSELEAVE arrives
      // once the mouse goes.
      if (Hot) {
        TRACKMOUSEEVENT T = {sizeof(T), TME_LEAVE, FHandle, 0};
        TrackMouseEvent(&T);
      }
      return 0;
    }
    case WM_MOUSELEAVE:
      // While pressed, the hot state comes only from mouse moves under the capture.
      if (!FPressed) {
        FHot = false;
        Invalidate();
      }
      return 0;
    case WM_LBUTTONDOWN:
    // A double click counts as a second press, so two fast clicks give two clicks.
    case WM_LBUTTONDBLCLK:
      FPressed = FHot = true;
      SetCapture(FHandle);
      Invalidate();
      return 0;
    case WM_LBUTTONUP: {
      // A click counts only when the button is released over it.
      bool Clicked = FPressed && FHot;
      FPressed = false;
      if (GetCapture() == FHandle) ReleaseCapture();
      Invalidate();
      if (Clicked && IsWindowEnabled(FHandle)) Click();
      return 0;
    }
    case WM_CAPTURECHANGED:
      // Losing the capture to another window cancels the press without a click.
      FPressed = false;
      Invalidate();
      return 0;
  }
  return TControl::WndProc(Msg, W, L);
}

// ---- TListBox ----

TListBox::TListBox(TComponent* AOwner, TControl* AParent) : TControl(AOwner, AParent) {
  // LBS_NOTIFY is needed for the LBN_SELCHANGE and LBN_DBLCLK notifications. LBS_NOINTEGRALHEIGHT
  // keeps the exact height the control is given.
  CreateWnd(WC_LISTBOXW, WS_TABSTOP | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT, WS_EX_CLIENTEDGE, true);
}

int TListBox::ItemCount() const { return static_cast<int>(SendMessageW(FHandle, LB_GETCOUNT, 0, 0)); }

std::wstring TListBox::Item(int Index) const {
  LRESULT N = SendMessageW(FHandle, LB_GETTEXTLEN, Index, 0);
  if (N == LB_ERR) ListIndexError(Index);
  std::wstring S(static_cast<size_t>(N) + 1, L'\0');
  N = SendMessageW(FHandle, LB_GETTEXT, Index, reinterpret_cast<LPARAM>(S.data()));
  S.resize(N == LB_ERR ? 0 : static_cast<size_t>(N));
  return S;
}

TStringList TListBox::Items() const {
  TStringList L;
  for (int I = 0, N = ItemCount(); I < N; ++I) L.Add(Item(I));
  return L;
}

void TListBox::SetItems(const TStringList& Value) {
  ClearItems();
  for (int I = 0; I < Value.Count(); ++I)
    if (SendMessageW(FHandle, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Value.Strings(I).c_str())) < 0)
      throw EListError(L"Unable to add to the list");
}

void TListBox::ClearItems() { SendMessageW(FHandle, LB_RESETCONTENT, 0, 0); }
int TListBox::ItemIndex() const { return static_cast<int>(SendMessageW(FHandle, LB_GETCURSEL, 0, 0)); }
void TListBox::SetItemIndex(int Value) { SendMessageW(FHandle, LB_SETCURSEL, Value, 0); }
void TListBox::SetItemHeight(int Value) {
  // The unscaled value is kept so that DpiChanged can scale it again; 0 or less is never
  // reapplied.
  FItemHeight = Value;
  SendMessageW(FHandle, LB_SETITEMHEIGHT, 0, Scaled(Value));
}

void TListBox::DpiChanged() {
  TControl::DpiChanged();
  if (FItemHeight > 0) SetItemHeight(FItemHeight);
}
int TListBox::ItemHeight() const { return static_cast<int>(SendMessageW(FHandle, LB_GETITEMHEIGHT, 0, 0)); }

void TListBox::CommandNotify(WORD Code) {
  // A change of selection counts as a click; a double click fires OnDblClick.
  if (Code == LBN_SELCHANGE)
    Click();
  else if (Code == LBN_DBLCLK)
    Fire(OnDblClick);
}

// ---- TListView ----

TListView::TListView(TComponent* AOwner, TControl* AParent) : TControl(AOwner, AParent) {
  // LVS_OWNERDATA makes the list virtual: it stores only a count, and each row's text and image
  // are asked for through OnData.
  CreateWnd(WC_LISTVIEWW,
            WS_TABSTOP | LVS_LIST | LVS_OWNERDATA | LVS_SHAREIMAGELISTS | LVS_NOCOLUMNHEADER | LVS_SHOWSELALWAYS,
            WS_EX_CLIENTEDGE, true);
  ListView_SetExtendedListViewStyle(FHandle, LVS_EX_DOUBLEBUFFER);
}

void TListView::SetImages(TImageList* Value) {
  FImages = Value;
  // Stored as its size at 96 DPI: images 24 pixels high at 144 DPI are kept as 16.
  FImagesDesignSize = Value ? MulDiv(Value->ImageSize(), 96, Dpi()) : 0;
  ListView_SetImageList(FHandle, Value ? Value->Handle() : nullptr, LVSIL_SMALL);
}

void TListView::DpiChanged() {
  TControl::DpiChanged();
  if (!FImages) return;
  // The image size is scaled from the design size, so repeated DPI changes do not pile up
  // rounding.
  FImages->SetImageSize(Scaled(FImagesDesignSize));
  // Set again, so that the rows take the pictures' new height.
  ListView_SetImageList(FHandle, FImages->Handle(), LVSIL_SMALL);
  Invalidate();
}

int TListView::ItemCount() const { return ListView_GetItemCount(FHandle); }

void TListView::SetItemCount(int Value) {
  ListView_SetItemCountEx(FHandle, std::max(Value, 0), 0);
  Invalidate();
}

bool TListView::MultiSelect() const { return (GetWindowLongW(FHandle, GWL_STYLE) & LVS_SINGLESEL) == 0; }

void TListView::SetMultiSelect(bool Value) {
  LONG S = GetWindowLongW(FHandle, GWL_STYLE);
  SetWindowLongW(FHandle, GWL_STYLE, Value ? (S & ~LVS_SINGLESEL) : (S | LVS_SINGLESEL));
}

TListItem TListView::Item(int Index) {
  TListItem It;
  It.Index = Index;
  // With no OnData, or an index out of range, only Index is filled in.
  if (OnData && Index >= 0 && Index < ItemCount()) OnData(this, It);
  return It;
}

int TListView::ItemIndex() const { return ListView_GetNextItem(FHandle, -1, LVNI_SELECTED); }

void TListView::SetItemIndex(int Value) {
  // Every selection is cleared first, so an out-of-range value, -1 included, leaves nothing
  // selected.
  ListView_SetItemState(FHandle, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
  if (Value >= 0 && Value < ItemCount()) {
    ListView_SetItemState(FHandle, Value, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    ListView_EnsureVisible(FHandle, Value, FALSE);
  }
}

bool TListView::IsSelected(int Index) const { return ListView_GetItemState(FHandle, Index, LVIS_SELECTED) != 0; }

void TListView::SetSelected(int Index, bool Value) {
  ListView_SetItemState(FHandle, Index, Value ? LVIS_SELECTED : 0, LVIS_SELECTED);
}

LRESULT TListView::NotifyReflect(NMHDR* Hdr) {
  switch (Hdr->code) {
    case LVN_GETDISPINFOW: {
      auto* Di = reinterpret_cast<NMLVDISPINFOW*>(Hdr);
      TListItem It = Item(Di->item.iItem);
      if (Di->item.mask & LVIF_TEXT) {
        // The list view reads pszText after this returns, so the text is kept in a member. The
        // next request overwrites it.
        FTextBuffer = It.Caption;
        Di->item.pszText = FTextBuffer.data();
      }
      if (Di->item.mask & LVIF_IMAGE) Di->item.iImage = It.ImageIndex;
      return 0;
    }
    case NM_DBLCLK:
      if (CanFire()) Fire(OnDblClick);
      return 0;
  }
  return 0;
}

// ---- TTabSheet and TPageControl ----

TTabSheet::TTabSheet(TComponent* AOwner, TPageControl* APageControl)
    : TControl(AOwner, APageControl), FPageControl(APageControl) {
  // The sheet registers with its page control, which then rebuilds the tabs.
  CreateWnd(nullptr, WS_CLIPCHILDREN | WS_CLIPSIBLINGS, WS_EX_CONTROLPARENT, false);
  FPageControl->AddPage(this);
}

void TTabSheet::SetText(const std::wstring& Value) {
  FCaption = Value;
  FPageControl->UpdateTabs();
}

void TTabSheet::SetTabVisible(bool Value) {
  FTabVisible = Value;
  FPageControl->UpdateTabs();
}

// The index counts every page, including pages whose tab is hidden, so it can differ from the
// tab's index.
int TTabSheet::PageIndex() const {
  auto& V = FPageControl->FPages;
  return static_cast<int>(std::find(V.begin(), V.end(), this) - V.begin());
}

TPageControl::TPageControl(TComponent* AOwner, TControl* AParent) : TControl(AOwner, AParent) {
  CreateWnd(WC_TABCONTROLW, WS_TABSTOP | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, WS_EX_CONTROLPARENT, true);
}

void TPageControl::AddPage(TTabSheet* Page) {
  FPages.push_back(Page);
  // The first page added becomes the active one.
  if (!FActive) FActive = Page;
  UpdateTabs();
}

void TPageControl::RemovePage(TTabSheet* Page) {
  std::erase(FPages, Page);
  if (FActive == Page) FActive = FPages.empty() ? nullptr : FPages.front();
  UpdateTabs();
}

// Rebuilds every tab. FShown maps tab positions to pages, because pages with a hidden tab get no
// tab: with pages A, B and C and B hidden, tab 0 is A and tab 1 is C.
void TPageControl::UpdateTabs() {
  if (!FHandle) return;
  TabCtrl_DeleteAllItems(FHandle);
  FShown.clear();
  for (TTabSheet* P : FPages) {
    if (!P->FTabVisible) continue;
    TCITEMW It = {};
    It.mask = TCIF_TEXT;
    It.pszText = P->FCaption.data();
    TabCtrl_InsertItem(FHandle, static_cast<int>(FShown.size()), &It);
    FShown.push_back(P);
  }
  // The active page must have a tab when any tab is shown.
  if (FActive && !FActive->FTabVisible) FActive = FShown.empty() ? nullptr : FShown.front();
  if (!FActive && !FShown.empty()) FActive = FShown.front();
  SetActivePage(FActive);
}

void TPageControl::PlaceSheets() {
  if (!FHandle) return;
  RECT R;
  GetClientRect(FHandle, &R);
  // FALSE turns the tab control's client rectangle into the display area below the tabs.
  TabCtrl_AdjustRect(FHandle, FALSE, &R);
  for (TTabSheet* P : FPages)
    if (P->Handle()) SetWindowPos(P->Handle(), nullptr, R.left, R.top, R.right - R.left, R.bottom - R.top,
                                 SWP_NOZORDER | SWP_NOACTIVATE);
}

void TPageControl::SetActivePage(TTabSheet* Page) {
  // A page whose tab is hidden is refused. A null page hides every sheet.
  if (Page && !Page->FTabVisible) return;
  FActive = Page;
  PlaceSheets();
  for (TTabSheet* P : FPages) P->SetVisible(P == FActive);
  auto It = std::find(FShown.begin(), FShown.end(), FActive);
  if (It != FShown.end()) TabCtrl_SetCurSel(FHandle, static_cast<int>(It - FShown.begin()));
}

int TPageControl::ActivePageIndex() const { return FActive ? FActive->PageIndex() : -1; }

void TPageControl::SetActivePageIndex(int Index) {
  // Out-of-range indexes are ignored.
  if (Index >= 0 && Index < PageCount()) SetActivePage(FPages[Index]);
}

std::vector<std::wstring> TPageControl::TabCaptions() const {
  std::vector<std::wstring> R;
  int N = TabCtrl_GetItemCount(FHandle);
  for (int I = 0; I < N; ++I) {
    wchar_t Buf[256] = {};
    TCITEMW It = {};
    It.mask = TCIF_TEXT;
    It.pszText = Buf;
    // Captions are read through a fixed 256-character buffer, so longer captions come back cut
    // short.
    It.cchTextMax = 255;
    TabCtrl_GetItem(FHandle, I, &It);
    R.push_back(Buf);
  }
  return R;
}

LRESULT TPageControl::NotifyReflect(NMHDR* Hdr) {
  if (Hdr->code == TCN_SELCHANGE) {
    int I = TabCtrl_GetCurSel(FHandle);
    // The tab index is mapped back to its page through FShown.
    if (I >= 0 && I < static_cast<int>(FShown.size())) SetActivePage(FShown[I]);
  }
  return 0;
}

LRESULT TPageControl::WndProc(UINT Msg, WPARAM W, LPARAM L) {
  // The default handling runs first, so the tab control already has its new size when the sheets
  // are placed.
  LRESULT R = TControl::WndProc(Msg, W, L);
  if (Msg == WM_SIZE) PlaceSheets();
  return R;
}

}  // namespace tovi

/// @file
/// Forms and modal dialogs, the application object with its message loop,
/// and message boxes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tovi/Controls.h"

namespace tovi {

/// The frame of a form (see TForm::TForm).
enum TBorderStyle { bsSizeable, bsSingle, bsDialog };
/// Where a form first shows: where its designer put it, or centred on the screen.
enum TPosition { poDesigned, poScreenCenter };

/// A top-level window. Descendants build their controls in the constructor.
/// The form answers Enter with its default button and Esc with its cancel
/// button, moves the focus with Tab through its tab stops, and shows the
/// hints of its controls as tooltips.
class TForm : public TControl {
public:
  /// Style of the frame: bsDialog is a fixed dialog border with the system menu
  /// only; bsSingle a main window of fixed size (minimise box, no maximise box,
  /// no sizing frame); bsSizeable a normal window with minimise and maximise boxes.
  explicit TForm(TComponent* AOwner, TBorderStyle ABorderStyle = bsSizeable);
  std::wstring ClassName() const override { return L"TForm"; }

  /// The frame style given when the form was made.
  TBorderStyle BorderStyle() const { return FBorderStyle; }
  /// In pixels at 96 DPI, scaled by the form's DPI.
  void SetClientSize(int AWidth, int AHeight);
  /// The DPI of the monitor the form is on (the program declares per-monitor
  /// awareness); every layout number of the form is scaled by it.
  int PixelsPerInch() const { return FDpi; }
  /// Takes a new DPI: fonts, pictures, places and the client size follow, as on
  /// WM_DPICHANGED.
  void ChangeDpi(int NewDpi);
  /// Where the form shows the first time.
  ///@{
  TPosition Position() const { return FPosition; }
  void SetPosition(TPosition Value) { FPosition = Value; }
  ///@}

  /// Shows the form (not modally) and activates it.
  void Show();
  /// Hides the form.
  void Hide();
  /// Asks the form to close: a modal form ends with mrCancel, the main form ends
  /// the application's loop, any other form is hidden.
  void Close();
  /// Shows the form modally, the other windows of the program disabled, and
  /// answers the modal result that ended it.
  TModalResult ShowModal();
  /// True while the form runs modally (ShowModal).
  bool Modal() const { return FModal; }
  /// The result that ends a modal run: setting anything but mrNone ends it.
  ///@{
  TModalResult ModalResult() const { return FModalResult; }
  void SetModalResult(TModalResult Value) { FModalResult = Value; }
  ///@}
  /// The control that has the focus, if it is on this form; null otherwise.
  TControl* ActiveControl() const;
  /// The shown, enabled button marked Default or Cancel; null when there is none.
  ///@{
  TButton* DefaultButton() const;
  TButton* CancelButton() const;
  ///@}
  /// The form's tooltip window, owned by the form.
  HWND ToolTips() const { return FToolTips; }

  /// Main thread: each time the form is shown.
  TNotifyEvent OnShow;
  /// Main thread: as the form is destroyed.
  TNotifyEvent OnDestroy;

  /// @cond INTERNAL
  // The form layer's own calls between the form, its controls and the message
  // loop; a program never makes them.
  // Enter, Esc and Tab of a message bound for this form; true when handled.
  bool DialogMessage(MSG& Msg);
  void RegisterControl(TControl* Control);
  void UnregisterControl(TControl* Control);
  TControl* FindControlById(int Id) const;
  void ControlFocused(TControl* Control);
  int NextControlId() { return FNextId++; }
  /// @endcond
  void BeforeDestruction() override;

protected:
  LRESULT WndProc(UINT Msg, WPARAM W, LPARAM L) override;

private:
  void CenterOnScreen();
  void FocusFirst();
  TBorderStyle FBorderStyle;
  int FDpi = 96;
  SIZE FDesignClient = {0, 0};
  TPosition FPosition = poDesigned;
  bool FModal = false;
  TModalResult FModalResult = mrNone;
  HWND FToolTips = nullptr;
  HWND FLastFocus = nullptr;
  int FNextId = 100;  // clear of IDOK and IDCANCEL
  std::vector<TControl*> FAll;
};

/// The program's application object (Application()): the message loop, the main
/// form and the forms it owns. Main thread only.
class TApplication : public TComponent {
public:
  /// The application object; made once, by Application().
  TApplication();
  std::wstring ClassName() const override { return L"TApplication"; }

  /// Common controls and the COM apartment of the main thread.
  void Initialize();
  /// The application's title (message boxes take it as their caption).
  ///@{
  const std::wstring& Title() const { return FTitle; }
  void SetTitle(const std::wstring& Value) { FTitle = Value; }
  ///@}
  /// The first form made through CreateForm, or set here.
  ///@{
  TForm* MainForm() const { return FMainForm; }
  void SetMainForm(TForm* Value) { FMainForm = Value; }
  ///@}
  template <class T>
  /// Makes a form of class T owned by the application; the first one becomes the main form.
  T* CreateForm() {
    T* Form = new T(this);
    if (!FMainForm) FMainForm = Form;
    return Form;
  }
  /// Shows the main form and handles messages until Terminate.
  void Run();
  /// Ends Run's loop once the current message is handled.
  void Terminate();
  /// True once Terminate was called.
  bool Terminated() const { return FTerminated; }
  /// Handles every pending message and synchronised call, then returns.
  void ProcessMessages();
  /// Waits for and handles messages (and synchronised calls) once.
  void HandleMessage();
  /// Hands the exception in flight to the standard exception display.
  void HandleException();
  /// Frees the forms the application owns.
  void DestroyForms();

private:
  bool ProcessMessage(MSG& Msg);
  std::wstring FTitle;
  TForm* FMainForm = nullptr;
  bool FTerminated = false;
};

/// The program's application object, made on first use and never destroyed (its forms go through DestroyForms).
TApplication* Application();

/// Message boxes of the program, all through one function, which a test may
/// replace (it answers the button the user would have pressed).
using TMessageBoxHook = std::function<int(const std::wstring& Text, const std::wstring& Caption, UINT Flags)>;
/// Replaces the message box function (empty: the system's again).
void SetMessageBoxHook(TMessageBoxHook Hook);
/// Shows a message box (owned by MessageBoxOwner) and answers the button pressed (IDOK, ...).
int MessageBox(const std::wstring& Text, const std::wstring& Caption, UINT Flags);
/// The window a message box of the program is owned by now: the modal form
/// while a modal loop runs (nothing while that form is hidden), otherwise the
/// active window when it takes input.
HWND MessageBoxOwner();
/// A plain message box with the application's title and an OK button.
void ShowMessage(const std::wstring& Text);

/// Shows the hourglass for its lifetime and restores the cursor it found.
class TCursorScope {
public:
  /// Shows Cursor until the scope ends.
  explicit TCursorScope(TCursor Cursor = crHourGlass) : FSaved(Screen()->Cursor()) { Screen()->SetCursor(Cursor); }
  ~TCursorScope() { Screen()->SetCursor(FSaved); }
  TCursorScope(const TCursorScope&) = delete;
  TCursorScope& operator=(const TCursorScope&) = delete;

private:
  TCursor FSaved;
};

}  // namespace tovi

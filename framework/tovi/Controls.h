/// @file
/// Thin control classes over the platform's own windows and common controls.
/// Every control is a real window, created at once inside its parent; places
/// and sizes are pixels relative to the parent's client area. Events are
/// std::function members (an empty one is skipped); an exception that leaves
/// an event handler run by a window message goes to the standard exception
/// display, as it would from any window of the program.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <string>
#include <vector>

#include "tovi/Classes.h"
#include "tovi/Graphics.h"

namespace tovi {

class TForm;
class TControl;

/// An event without arguments beyond its sender.
using TNotifyEvent = std::function<void(TObject* Sender)>;
/// Key is the virtual key code; setting it to 0 keeps the control from handling it.
using TKeyEvent = std::function<void(TObject* Sender, WORD& Key, unsigned Shift)>;
/// Bits of the Shift argument of TKeyEvent.
enum TShiftFlag : unsigned { ssShift = 1, ssAlt = 2, ssCtrl = 4 };

/// How a control fills its parent (TControl::SetAlign).
enum TAlign { alNone, alTop, alBottom, alClient };
/// The bevel of a TPanel.
enum TBevelCut { bvNone, bvLowered, bvRaised };
/// The program's mouse cursor (TScreen).
enum TCursor : int { crDefault = 0, crHourGlass = -11 };

/// What ended a modal form: mrNone (still running), mrOk, mrCancel, or another IDxxx.
using TModalResult = int;
/// Not ended.
constexpr TModalResult mrNone = 0;
/// Ended with OK.
constexpr TModalResult mrOk = IDOK;
/// Ended with Cancel (also the close box and Esc).
constexpr TModalResult mrCancel = IDCANCEL;

/// Posted to a control that lost the focus: its OnExit runs once the focus
/// change is complete.
constexpr UINT CM_EXIT = WM_APP + 0x100;

/// The mouse cursor of the whole program: while it is not crDefault every
/// window of the program shows it.
class TScreen {
public:
  /// The cursor shown now.
  ///@{
  TCursor Cursor() const { return FCursor; }
  void SetCursor(TCursor Value);
  ///@}
  /// Called on every change of the cursor (tests watch the hourglass with it).
  std::function<void(TCursor)> OnCursorChange;

private:
  TCursor FCursor = crDefault;
};
/// The program's screen object, made on first use.
TScreen* Screen();

/// Runs Handler; an exception that leaves it goes to the standard exception display.
void RunGuarded(const std::function<void()>& Handler);

/// Base of every control: a window with its place, texts, states and events.
class TControl : public TComponent {
public:
  /// A control owned by AOwner, its window created at once inside AParent (null: a top-level window).
  TControl(TComponent* AOwner, TControl* AParent);
  std::wstring ClassName() const override { return L"TControl"; }

  /// The control's window, owned by the control.
  HWND Handle() const { return FHandle; }
  /// The parent control; null for a form.
  TControl* Parent() const { return FParent; }
  /// The form the control is on (itself for a form); null when none.
  TForm* ParentForm() const;
  /// The number of child controls.
  int ControlCount() const { return static_cast<int>(FChildren.size()); }
  /// The child at Index in tab order; raises std::out_of_range for an index out of bounds.
  TControl* Controls(int Index) const { return FChildren.at(Index); }

  /// Place relative to the parent's client area, as the window has it now.
  ///@{
  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  ///@}
  /// The place as a rectangle in the parent's client coordinates.
  RECT BoundsRect() const;
  /// Moves and sizes the control (pixels as drawn now).
  virtual void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);
  /// The place in pixels at 96 DPI, kept and scaled by the form's DPI, now and
  /// after every DPI change: the forms' layout tables go through here. A width
  /// and height of 0 keep the control's own size (a label that sizes itself).
  void SetDesignBounds(int ALeft, int ATop, int AWidth, int AHeight);
  /// The DPI of the control's form (96 without one), and a length in pixels at
  /// 96 DPI scaled to it: the one place layouts, fonts and pictures scale.
  int Dpi() const;
  /// Value (pixels at 96 DPI) scaled to Dpi().
  int Scaled(int Value) const;
  /// The form layer's own: the form's DPI changed; fonts, place and pictures follow.
  virtual void DpiChanged();
  /// The client area's width in pixels.
  int ClientWidth() const;
  /// The client area's height in pixels.
  int ClientHeight() const;
  /// How the control fills its parent; the parent places it on every resize.
  ///@{
  TAlign Align() const { return FAlign; }
  void SetAlign(TAlign Value);
  ///@}
  /// Places the aligned children in the client area.
  void Realign();

  /// Whether the control is meant to show (its parents may still hide it).
  ///@{
  bool Visible() const { return FVisible; }
  virtual void SetVisible(bool Value);
  ///@}
  /// Visible, and so are all its parents.
  bool Showing() const;
  /// Whether the control takes input.
  ///@{
  bool Enabled() const { return FHandle && IsWindowEnabled(FHandle); }
  void SetEnabled(bool Value);
  ///@}
  /// The window text: a button's or label's caption, an edit's content.
  ///@{
  virtual std::wstring Text() const;
  virtual void SetText(const std::wstring& Value);
  ///@}
  /// The same as Text.
  ///@{
  std::wstring Caption() const { return Text(); }
  void SetCaption(const std::wstring& Value) { SetText(Value); }
  ///@}
  /// The tooltip text (shown while ShowHint).
  ///@{
  const std::wstring& Hint() const { return FHint; }
  void SetHint(const std::wstring& Value);
  ///@}
  /// Whether the hint shows as a tooltip.
  ///@{
  bool ShowHint() const { return FShowHint; }
  void SetShowHint(bool Value);
  ///@}
  /// Whether Tab stops on the control.
  ///@{
  bool TabStop() const;
  void SetTabStop(bool Value);
  ///@}
  /// Place in the parent's tab order, 0 first.
  ///@{
  int TabOrder() const;
  void SetTabOrder(int Value);
  ///@}
  /// True when the control has the keyboard focus.
  bool Focused() const;
  /// True when the control may take the focus: showing and enabled.
  bool CanFocus() const;
  /// Gives the control the keyboard focus.
  void SetFocus();
  /// The control's font (scaled by the form's DPI as drawn).
  ///@{
  const TFontSpec& Font() const { return FFont; }
  void SetFont(const TFontSpec& Value);
  ///@}
  /// Marks the control for painting.
  void Invalidate();
  /// Paints the control now.
  void Repaint();

  /// Performs the control's click as the user's would, handler exceptions passing.
  virtual void Click();

  /// Main thread: a click, by the mouse, the keyboard or Click().
  TNotifyEvent OnClick;
  /// Main thread: a double click.
  TNotifyEvent OnDblClick;
  /// Main thread: the control lost the focus; runs once the focus change is complete.
  TNotifyEvent OnExit;
  /// Main thread: a key pressed while the control has the focus.
  TKeyEvent OnKeyDown;

  /// The form layer's own: routes a message of the control's window.
  LRESULT Dispatch(UINT Msg, WPARAM W, LPARAM L);
  /// The form layer's own: the control of a window; null for a window of no control.
  static TControl* FromHandle(HWND Wnd);
  /// The form layer's own: a WM_COMMAND notification of the control's window.
  virtual void CommandNotify(WORD /*Code*/) {}
  /// The form layer's own: a WM_NOTIFY notification of the control's window.
  virtual LRESULT NotifyReflect(NMHDR* /*Hdr*/) { return 0; }
  /// The form layer's own: owner drawing; true when drawn.
  virtual bool DrawItem(DRAWITEMSTRUCT* /*Dis*/) { return false; }
  /// Brush for WM_CTLCOLOR*; null for the default.
  virtual HBRUSH CtlColor(HDC Dc);
  /// The form layer's own: the window's control ID on its form.
  int ControlId() const { return FId; }
  void BeforeDestruction() override;

protected:
  ~TControl() override;
  /// Native: a window class of the platform, subclassed; otherwise the layer's
  /// own window class. Styles gain WS_CHILD (with a parent) and WS_VISIBLE.
  void CreateWnd(const wchar_t* WndClass, DWORD Style, DWORD ExStyle, bool Native);
  /// The control's handling of its window's messages; descendants handle theirs
  /// and pass the rest on.
  virtual LRESULT WndProc(UINT Msg, WPARAM W, LPARAM L);
  /// The window's default handling of a message.
  LRESULT DefaultHandler(UINT Msg, WPARAM W, LPARAM L);
  /// Whether events may run: not while the form is being torn down.
  bool CanFire() const;
  /// Runs Event with this control as sender when CanFire; an exception goes to the exception display.
  void Fire(const TNotifyEvent& Event);
  /// Size the control wants when it sizes itself (labels); nothing by default.
  virtual void AdjustSize() {}
  /// Sets the font as drawn now on the window.
  void ApplyFont();
  /// The font as drawn now: its height scaled to the form's DPI.
  HFONT FontHandleNow() const;
  /// Updates the control's tooltip (text, place).
  void UpdateTool();
  /// The tooltip's text: the hint.
  virtual std::wstring ToolText() const;

  /// The control's window.
  HWND FHandle = nullptr;
  /// The parent control.
  TControl* FParent = nullptr;
  std::vector<TControl*> FChildren;  ///< tab order

private:
  friend LRESULT CALLBACK TControlWndProc(HWND, UINT, WPARAM, LPARAM);
  friend LRESULT CALLBACK TControlSubclassProc(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);
  static void ReflectChildMessage(UINT Msg, WPARAM W, LPARAM L, LRESULT& Result, bool& Handled);
  void ApplyZOrder();

  bool FNative = false;
  bool FVisible = true;
  TAlign FAlign = alNone;
  std::wstring FHint;
  bool FShowHint = false;
  bool FToolAdded = false;
  TFontSpec FFont;
  int FId = 0;
  bool FHasDesign = false;
  RECT FDesign = {};  // left, top, width, height at 96 DPI
};

/// A container drawn with optional bevels.
class TPanel : public TControl {
public:
  /// A panel inside AParent.
  TPanel(TComponent* AOwner, TControl* AParent);
  std::wstring ClassName() const override { return L"TPanel"; }
  /// The outer bevel.
  ///@{
  TBevelCut BevelOuter() const { return FBevelOuter; }
  void SetBevelOuter(TBevelCut Value);
  ///@}

protected:
  LRESULT WndProc(UINT Msg, WPARAM W, LPARAM L) override;

private:
  TBevelCut FBevelOuter = bvNone;
};

/// A static text.
class TLabel : public TControl {
public:
  /// A label inside AParent.
  TLabel(TComponent* AOwner, TControl* AParent);
  std::wstring ClassName() const override { return L"TLabel"; }
  /// On by default: the label takes the size of its text.
  ///@{
  bool AutoSize() const { return FAutoSize; }
  void SetAutoSize(bool Value);
  ///@}
  void SetText(const std::wstring& Value) override;
  HBRUSH CtlColor(HDC Dc) override;

protected:
  void AdjustSize() override;

private:
  bool FAutoSize = true;
};

/// A single-line edit field.
class TEdit : public TControl {
public:
  /// An edit field inside AParent.
  TEdit(TComponent* AOwner, TControl* AParent);
  std::wstring ClassName() const override { return L"TEdit"; }
  /// Whether the user may not change the text.
  ///@{
  bool ReadOnly() const;
  void SetReadOnly(bool Value);
  ///@}
  /// The character shown for each typed one (0: the text itself).
  ///@{
  wchar_t PasswordChar() const { return FPasswordChar; }
  void SetPasswordChar(wchar_t Value);
  ///@}
  /// Main thread: the text changed.
  TNotifyEvent OnChange;
  void CommandNotify(WORD Code) override;

private:
  wchar_t FPasswordChar = 0;
};

/// A combo box with an edit field, or a drop-down list only.
enum TComboBoxStyle { csDropDown, csDropDownList };

/// A combo box.
class TComboBox : public TControl {
public:
  /// A combo box of style AStyle inside AParent.
  TComboBox(TComponent* AOwner, TControl* AParent, TComboBoxStyle AStyle = csDropDown);
  std::wstring ClassName() const override { return L"TComboBox"; }
  /// The style given when it was made.
  TComboBoxStyle Style() const { return FStyle; }
  /// The list entries.
  int ItemCount() const;
  /// The entry at Index; raises EListError for an index out of bounds.
  std::wstring Item(int Index) const;
  /// A copy of the entries.
  ///@{
  TStringList Items() const;
  void SetItems(const TStringList& Value);
  ///@}
  /// Appends an entry.
  void AddItem(const std::wstring& S);
  /// Removes every entry.
  void ClearItems();
  /// The selected entry; -1 with none.
  ///@{
  int ItemIndex() const;
  void SetItemIndex(int Value);
  ///@}
  /// Whether the list is dropped down.
  ///@{
  bool DroppedDown() const;
  void SetDroppedDown(bool Value);
  ///@}
  /// The closed field's height; the list drops below it.
  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight) override;

  /// Main thread: the list is about to drop down.
  TNotifyEvent OnDropDown;
  TNotifyEvent OnChange;  ///< text edited or a choice made
  void CommandNotify(WORD Code) override;

private:
  TComboBoxStyle FStyle;
};

/// Base of push buttons and check boxes.
class TButtonControl : public TControl {
public:
  using TControl::TControl;
  void CommandNotify(WORD Code) override;
};

/// A push button.
class TButton : public TButtonControl {
public:
  /// A button inside AParent.
  TButton(TComponent* AOwner, TControl* AParent);
  std::wstring ClassName() const override { return L"TButton"; }
  /// Enter clicks the default button, Esc the cancel button.
  ///@{
  bool Default() const { return FDefault; }
  void SetDefault(bool Value);
  ///@}
  /// Whether Esc clicks this button.
  ///@{
  bool Cancel() const { return FCancel; }
  void SetCancel(bool Value) { FCancel = Value; }
  ///@}
  /// Closes a modal form with this result after the click handler.
  ///@{
  TModalResult ModalResult() const { return FModalResult; }
  void SetModalResult(TModalResult Value) { FModalResult = Value; }
  ///@}
  void Click() override;

private:
  bool FDefault = false;
  bool FCancel = false;
  TModalResult FModalResult = mrNone;
};

/// A check box.
class TCheckBox : public TButtonControl {
public:
  /// A check box inside AParent.
  TCheckBox(TComponent* AOwner, TControl* AParent);
  std::wstring ClassName() const override { return L"TCheckBox"; }
  /// Whether the box is checked.
  bool Checked() const;
  /// Does not run OnClick.
  void SetChecked(bool Value);
};

/// A flat button with a 16 x 16 picture, as on tool bars; it never takes the focus.
class TSpeedButton : public TControl {
public:
  /// A speed button inside AParent.
  TSpeedButton(TComponent* AOwner, TControl* AParent);
  std::wstring ClassName() const override { return L"TSpeedButton"; }
  /// The picture is drawn 16 x 16 at 96 DPI, larger at higher DPI.
  void SetPicture(TPictureKind Kind);
  /// The picture as drawn now, owned by the button; null before SetPicture.
  HICON Picture() const { return FPicture; }
  void DpiChanged() override;
  /// The letter that, with Alt, clicks the button from the keyboard (0: none);
  /// the tooltip names the keys.
  ///@{
  wchar_t AccelChar() const { return FAccelChar; }
  void SetAccelChar(wchar_t Value);
  ///@}

protected:
  ~TSpeedButton() override;
  std::wstring ToolText() const override;
  LRESULT WndProc(UINT Msg, WPARAM W, LPARAM L) override;

private:
  void Paint(HDC Dc);
  HICON FPicture = nullptr;
  bool FHasPicture = false;
  TPictureKind FPictureKind = TPictureKind::Item;
  wchar_t FAccelChar = 0;
  bool FHot = false;
  bool FPressed = false;
};

/// A list box of strings.
class TListBox : public TControl {
public:
  /// A list box inside AParent.
  TListBox(TComponent* AOwner, TControl* AParent);
  std::wstring ClassName() const override { return L"TListBox"; }
  /// The number of entries.
  int ItemCount() const;
  /// The entry at Index; raises EListError for an index out of bounds.
  std::wstring Item(int Index) const;
  /// A copy of the entries.
  ///@{
  TStringList Items() const;
  void SetItems(const TStringList& Value);
  ///@}
  /// Removes every entry.
  void ClearItems();
  /// The selected entry; -1 with none.
  ///@{
  int ItemIndex() const;
  void SetItemIndex(int Value);
  ///@}
  /// In pixels at 96 DPI; ItemHeight answers the height as drawn now.
  ///@{
  void SetItemHeight(int Value);
  int ItemHeight() const;
  ///@}
  void CommandNotify(WORD Code) override;
  void DpiChanged() override;

private:
  int FItemHeight = 0;
};

/// One entry of an owner-data list view, filled by the OnData event.
struct TListItem {
  /// The entry's index.
  int Index = -1;
  /// Its text.
  std::wstring Caption;
  /// Its picture in the list's images; -1: none.
  int ImageIndex = -1;
  /// A value of the program's own.
  void* Data = nullptr;
};

/// A list view in list style whose entries are supplied on demand.
class TListView : public TControl {
public:
  /// A list view inside AParent.
  TListView(TComponent* AOwner, TControl* AParent);
  std::wstring ClassName() const override { return L"TListView"; }
  /// The pictures of the entries (not owned; null: none).
  void SetImages(TImageList* Value);
  /// The number of entries (each filled by OnData when shown).
  ///@{
  int ItemCount() const;
  void SetItemCount(int Value);
  ///@}
  /// Whether several entries may be selected.
  ///@{
  bool MultiSelect() const;
  void SetMultiSelect(bool Value);
  ///@}
  /// The entry as OnData fills it.
  TListItem Item(int Index);
  int ItemIndex() const;  ///< first selected entry, -1 with none
  /// Selects the entry alone (with the focus mark); -1 clears the selection.
  void SetItemIndex(int Value);
  /// Whether the entry at Index is selected.
  bool IsSelected(int Index) const;
  /// Selects or deselects the entry at Index.
  void SetSelected(int Index, bool Value);

  /// Main thread: fills Item (Caption, ImageIndex, Data) for its Index.
  std::function<void(TObject* Sender, TListItem& Item)> OnData;
  LRESULT NotifyReflect(NMHDR* Hdr) override;
  /// The pictures follow the DPI too.
  void DpiChanged() override;

private:
  std::wstring FTextBuffer;
  TImageList* FImages = nullptr;
  int FImagesDesignSize = 0;  // the pictures' side at 96 DPI
};

class TPageControl;

/// A page of a TPageControl.
class TTabSheet : public TControl {
public:
  /// A page added to APageControl.
  TTabSheet(TComponent* AOwner, TPageControl* APageControl);
  std::wstring ClassName() const override { return L"TTabSheet"; }
  /// The page control the sheet is on.
  TPageControl* PageControl() const { return FPageControl; }
  void SetText(const std::wstring& Value) override;
  std::wstring Text() const override { return FCaption; }
  /// Whether the sheet's tab is shown.
  ///@{
  bool TabVisible() const { return FTabVisible; }
  void SetTabVisible(bool Value);
  ///@}
  /// The sheet's index among the page control's pages.
  int PageIndex() const;

private:
  friend class TPageControl;
  TPageControl* FPageControl;
  std::wstring FCaption;
  bool FTabVisible = true;
};

/// Tab control whose pages are tab sheets; a sheet's tab can be hidden.
class TPageControl : public TControl {
public:
  /// A page control inside AParent.
  TPageControl(TComponent* AOwner, TControl* AParent);
  std::wstring ClassName() const override { return L"TPageControl"; }
  /// The number of pages (also those whose tab is hidden).
  int PageCount() const { return static_cast<int>(FPages.size()); }
  /// The page at Index; raises std::out_of_range for an index out of bounds.
  TTabSheet* Pages(int Index) const { return FPages.at(Index); }
  /// The page shown.
  ///@{
  TTabSheet* ActivePage() const { return FActive; }
  void SetActivePage(TTabSheet* Page);
  ///@}
  /// The index of the page shown; -1 with none.
  ///@{
  int ActivePageIndex() const;
  void SetActivePageIndex(int Index);
  ///@}
  /// Captions of the tabs shown, in order.
  std::vector<std::wstring> TabCaptions() const;
  LRESULT NotifyReflect(NMHDR* Hdr) override;

protected:
  LRESULT WndProc(UINT Msg, WPARAM W, LPARAM L) override;

private:
  friend class TTabSheet;
  void AddPage(TTabSheet* Page);
  void RemovePage(TTabSheet* Page);
  void UpdateTabs();
  void PlaceSheets();
  std::vector<TTabSheet*> FPages;
  std::vector<TTabSheet*> FShown;  // the pages whose tabs are shown, in tab order
  TTabSheet* FActive = nullptr;
};

}  // namespace tovi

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

using TNotifyEvent = std::function<void(TObject* Sender)>;
/// Key is the virtual key code; setting it to 0 keeps the control from handling it.
using TKeyEvent = std::function<void(TObject* Sender, WORD& Key, unsigned Shift)>;
enum TShiftFlag : unsigned { ssShift = 1, ssAlt = 2, ssCtrl = 4 };

enum TAlign { alNone, alTop, alBottom, alClient };
enum TBevelCut { bvNone, bvLowered, bvRaised };
enum TCursor : int { crDefault = 0, crHourGlass = -11 };

using TModalResult = int;
constexpr TModalResult mrNone = 0;
constexpr TModalResult mrOk = IDOK;
constexpr TModalResult mrCancel = IDCANCEL;

/// Posted to a control that lost the focus: its OnExit runs once the focus
/// change is complete.
constexpr UINT CM_EXIT = WM_APP + 0x100;

/// The mouse cursor of the whole program: while it is not crDefault every
/// window of the program shows it.
class TScreen {
public:
  ///@{
  TCursor Cursor() const { return FCursor; }
  void SetCursor(TCursor Value);
  ///@}
  /// Called on every change of the cursor (tests watch the hourglass with it).
  std::function<void(TCursor)> OnCursorChange;

private:
  TCursor FCursor = crDefault;
};
TScreen* Screen();

/// Runs Handler; an exception that leaves it goes to the standard exception display.
void RunGuarded(const std::function<void()>& Handler);

/// Base of every control: a window with its place, texts, states and events.
class TControl : public TComponent {
public:
  TControl(TComponent* AOwner, TControl* AParent);
  std::wstring ClassName() const override { return L"TControl"; }

  HWND Handle() const { return FHandle; }
  TControl* Parent() const { return FParent; }
  TForm* ParentForm() const;
  int ControlCount() const { return static_cast<int>(FChildren.size()); }
  TControl* Controls(int Index) const { return FChildren.at(Index); }

  /// Place relative to the parent's client area, as the window has it now.
  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  RECT BoundsRect() const;
  virtual void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);
  /// The place in pixels at 96 DPI, kept and scaled by the form's DPI, now and
  /// after every DPI change: the forms' layout tables go through here. A width
  /// and height of 0 keep the control's own size (a label that sizes itself).
  void SetDesignBounds(int ALeft, int ATop, int AWidth, int AHeight);
  /// The DPI of the control's form (96 without one), and a length in pixels at
  /// 96 DPI scaled to it: the one place layouts, fonts and pictures scale.
  int Dpi() const;
  int Scaled(int Value) const;
  /// Internal: the form's DPI changed; fonts, place and pictures follow.
  virtual void DpiChanged();
  int ClientWidth() const;
  int ClientHeight() const;
  ///@{
  TAlign Align() const { return FAlign; }
  void SetAlign(TAlign Value);
  ///@}
  /// Places the aligned children in the client area.
  void Realign();

  ///@{
  bool Visible() const { return FVisible; }
  virtual void SetVisible(bool Value);
  ///@}
  /// Visible, and so are all its parents.
  bool Showing() const;
  ///@{
  bool Enabled() const { return FHandle && IsWindowEnabled(FHandle); }
  void SetEnabled(bool Value);
  ///@}
 ///@{
  virtual std::wstring Text() const;
  virtual void SetText(const std::wstring& Value);
 ///@}
  ///@{
  std::wstring Caption() const { return Text(); }
  void SetCaption(const std::wstring& Value) { SetText(Value); }
  ///@}
  ///@{
  const std::wstring& Hint() const { return FHint; }
  void SetHint(const std::wstring& Value);
  ///@}
  ///@{
  bool ShowHint() const { return FShowHint; }
  void SetShowHint(bool Value);
  ///@}
  ///@{
  bool TabStop() const;
  void SetTabStop(bool Value);
  ///@}
  ///@{
  /// Place in the parent's tab order, 0 first.
  int TabOrder() const;
  void SetTabOrder(int Value);
  ///@}
  bool Focused() const;
  bool CanFocus() const;
  void SetFocus();
  ///@{
  const TFontSpec& Font() const { return FFont; }
  void SetFont(const TFontSpec& Value);
  ///@}
  void Invalidate();
  void Repaint();

  /// Performs the control's click as the user's would, handler exceptions passing.
  virtual void Click();

  TNotifyEvent OnClick;
  TNotifyEvent OnDblClick;
  TNotifyEvent OnExit;
  TKeyEvent OnKeyDown;

  /// Internal: message routing between the windows of the layer.
  LRESULT Dispatch(UINT Msg, WPARAM W, LPARAM L);
  static TControl* FromHandle(HWND Wnd);
  virtual void CommandNotify(WORD /*Code*/) {}
  virtual LRESULT NotifyReflect(NMHDR* /*Hdr*/) { return 0; }
  virtual bool DrawItem(DRAWITEMSTRUCT* /*Dis*/) { return false; }
  /// Brush for WM_CTLCOLOR*; null for the default.
  virtual HBRUSH CtlColor(HDC Dc);
  int ControlId() const { return FId; }
  void BeforeDestruction() override;

protected:
  ~TControl() override;
  /// Native: a window class of the platform, subclassed; otherwise the layer's
  /// own window class. Styles gain WS_CHILD (with a parent) and WS_VISIBLE.
  void CreateWnd(const wchar_t* WndClass, DWORD Style, DWORD ExStyle, bool Native);
  virtual LRESULT WndProc(UINT Msg, WPARAM W, LPARAM L);
  LRESULT DefaultHandler(UINT Msg, WPARAM W, LPARAM L);
  /// Whether events may run: not while the form is being torn down.
  bool CanFire() const;
  void Fire(const TNotifyEvent& Event);
  /// Size the control wants when it sizes itself (labels); nothing by default.
  virtual void AdjustSize() {}
  void ApplyFont();
  /// The font as drawn now: its height scaled to the form's DPI.
  HFONT FontHandleNow() const;
  void UpdateTool();
  /// The tooltip's text: the hint.
  virtual std::wstring ToolText() const;

  HWND FHandle = nullptr;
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
  RECT FDesign = {};  ///< left, top, width, height at 96 DPI
};

/// A container drawn with optional bevels.
class TPanel : public TControl {
public:
  TPanel(TComponent* AOwner, TControl* AParent);
  std::wstring ClassName() const override { return L"TPanel"; }
  ///@{
  TBevelCut BevelOuter() const { return FBevelOuter; }
  void SetBevelOuter(TBevelCut Value);
  ///@}

protected:
  LRESULT WndProc(UINT Msg, WPARAM W, LPARAM L) override;

private:
  TBevelCut FBevelOuter = bvNone;
};

class TLabel : public TControl {
public:
  TLabel(TComponent* AOwner, TControl* AParent);
  std::wstring ClassName() const override { return L"TLabel"; }
  ///@{
  /// On by default: the label takes the size of its text.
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

class TEdit : public TControl {
public:
  TEdit(TComponent* AOwner, TControl* AParent);
  std::wstring ClassName() const override { return L"TEdit"; }
  ///@{
  bool ReadOnly() const;
  void SetReadOnly(bool Value);
  ///@}
  ///@{
  wchar_t PasswordChar() const { return FPasswordChar; }
  void SetPasswordChar(wchar_t Value);
  ///@}
  TNotifyEvent OnChange;
  void CommandNotify(WORD Code) override;

private:
  wchar_t FPasswordChar = 0;
};

enum TComboBoxStyle { csDropDown, csDropDownList };

class TComboBox : public TControl {
public:
  TComboBox(TComponent* AOwner, TControl* AParent, TComboBoxStyle AStyle = csDropDown);
  std::wstring ClassName() const override { return L"TComboBox"; }
  TComboBoxStyle Style() const { return FStyle; }
  /// The list entries.
  int ItemCount() const;
  std::wstring Item(int Index) const;
  ///@{
  TStringList Items() const;
  void SetItems(const TStringList& Value);
  ///@}
  void AddItem(const std::wstring& S);
  void ClearItems();
  ///@{
  int ItemIndex() const;
  void SetItemIndex(int Value);
  ///@}
  ///@{
  bool DroppedDown() const;
  void SetDroppedDown(bool Value);
  ///@}
  /// The closed field's height; the list drops below it.
  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight) override;

  TNotifyEvent OnDropDown;
  TNotifyEvent OnChange;  ///< text edited or a choice made
  void CommandNotify(WORD Code) override;

private:
  TComboBoxStyle FStyle;
};

class TButtonControl : public TControl {
public:
  using TControl::TControl;
  void CommandNotify(WORD Code) override;
};

class TButton : public TButtonControl {
public:
  TButton(TComponent* AOwner, TControl* AParent);
  std::wstring ClassName() const override { return L"TButton"; }
  ///@{
  /// Enter clicks the default button, Esc the cancel button.
  bool Default() const { return FDefault; }
  void SetDefault(bool Value);
  ///@}
  ///@{
  bool Cancel() const { return FCancel; }
  void SetCancel(bool Value) { FCancel = Value; }
  ///@}
  ///@{
  /// Closes a modal form with this result after the click handler.
  TModalResult ModalResult() const { return FModalResult; }
  void SetModalResult(TModalResult Value) { FModalResult = Value; }
  ///@}
  void Click() override;

private:
  bool FDefault = false;
  bool FCancel = false;
  TModalResult FModalResult = mrNone;
};

class TCheckBox : public TButtonControl {
public:
  TCheckBox(TComponent* AOwner, TControl* AParent);
  std::wstring ClassName() const override { return L"TCheckBox"; }
  bool Checked() const;
  /// Does not run OnClick.
  void SetChecked(bool Value);
};

/// A flat button with a 16 x 16 picture, as on tool bars; it never takes the focus.
class TSpeedButton : public TControl {
public:
  TSpeedButton(TComponent* AOwner, TControl* AParent);
  std::wstring ClassName() const override { return L"TSpeedButton"; }
  /// The picture is drawn 16 x 16 at 96 DPI, larger at higher DPI.
  void SetPicture(TPictureKind Kind);
  HICON Picture() const { return FPicture; }
  void DpiChanged() override;
  ///@{
  /// The letter that, with Alt, clicks the button from the keyboard (0: none);
  /// the tooltip names the keys.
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

class TListBox : public TControl {
public:
  TListBox(TComponent* AOwner, TControl* AParent);
  std::wstring ClassName() const override { return L"TListBox"; }
  int ItemCount() const;
  std::wstring Item(int Index) const;
  ///@{
  TStringList Items() const;
  void SetItems(const TStringList& Value);
  ///@}
  void ClearItems();
  ///@{
  int ItemIndex() const;
  void SetItemIndex(int Value);
  ///@}
  /// In pixels at 96 DPI; ItemHeight answers the height as drawn now.
  void SetItemHeight(int Value);
  int ItemHeight() const;
  void CommandNotify(WORD Code) override;
  void DpiChanged() override;

private:
  int FItemHeight = 0;
};

/// One entry of an owner-data list view, filled by the OnData event.
struct TListItem {
  int Index = -1;
  std::wstring Caption;
  int ImageIndex = -1;
  void* Data = nullptr;
};

/// A list view in list style whose entries are supplied on demand.
class TListView : public TControl {
public:
  TListView(TComponent* AOwner, TControl* AParent);
  std::wstring ClassName() const override { return L"TListView"; }
  void SetImages(TImageList* Value);
  ///@{
  int ItemCount() const;
  void SetItemCount(int Value);
  ///@}
  ///@{
  bool MultiSelect() const;
  void SetMultiSelect(bool Value);
  ///@}
  /// The entry as OnData fills it.
  TListItem Item(int Index);
  int ItemIndex() const;  ///< first selected entry, -1 with none
  /// Selects the entry alone (with the focus mark); -1 clears the selection.
  void SetItemIndex(int Value);
  bool IsSelected(int Index) const;
  void SetSelected(int Index, bool Value);

  std::function<void(TObject* Sender, TListItem& Item)> OnData;
  LRESULT NotifyReflect(NMHDR* Hdr) override;
  /// The pictures follow the DPI too.
  void DpiChanged() override;

private:
  std::wstring FTextBuffer;
  TImageList* FImages = nullptr;
  int FImagesDesignSize = 0;  ///< the pictures' side at 96 DPI
};

class TPageControl;

class TTabSheet : public TControl {
public:
  TTabSheet(TComponent* AOwner, TPageControl* APageControl);
  std::wstring ClassName() const override { return L"TTabSheet"; }
  TPageControl* PageControl() const { return FPageControl; }
  void SetText(const std::wstring& Value) override;
  std::wstring Text() const override { return FCaption; }
  ///@{
  bool TabVisible() const { return FTabVisible; }
  void SetTabVisible(bool Value);
  ///@}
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
  TPageControl(TComponent* AOwner, TControl* AParent);
  std::wstring ClassName() const override { return L"TPageControl"; }
  int PageCount() const { return static_cast<int>(FPages.size()); }
  TTabSheet* Pages(int Index) const { return FPages.at(Index); }
  ///@{
  TTabSheet* ActivePage() const { return FActive; }
  void SetActivePage(TTabSheet* Page);
  ///@}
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
  std::vector<TTabSheet*> FShown;  ///< the pages whose tabs are shown, in tab order
  TTabSheet* FActive = nullptr;
};

}  // namespace tovi

// Driving real windows from a test: clicks and keys as window messages,
// message boxes and the exception display captured, modal dialogs scripted
// from a timer inside their own loop, with a guard that ends a dialog a broken
// test left open.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tovi/Forms.h"

namespace tovi::test {

struct TCapturedBox {
  std::wstring Text, Caption;
  UINT Flags;
};

// Captures message boxes and exception displays for its lifetime.
class TCapture {
public:
  TCapture();
  ~TCapture();
  std::vector<TCapturedBox> Boxes;
  std::vector<std::wstring> Errors;
  // The cursor at the moment each error was displayed.
  std::vector<TCursor> CursorAtError;
  // Every change of the screen cursor.
  std::vector<TCursor> Cursors;
};

// For its lifetime, message boxes and the exception display are the platform's
// real boxes, each closed with OK by a timer inside the box's own loop; what
// the program looked like while a box was up is recorded.
class TRealBoxes {
public:
  // Watched: a window whose enabled state is noted while each box is up.
  explicit TRealBoxes(HWND Watched = nullptr);
  ~TRealBoxes();
  struct TSeen {
    std::wstring Text;
    HWND Owner;
    bool WatchedEnabled;
  };
  std::vector<TSeen> Seen;

private:
  UINT_PTR FTimer = 0;
};

// Handles the pending messages and synchronised calls.
void Pump();
// A click of the user: button down and up inside the control.
void MouseClick(TControl* C, bool Double = false);
// BM_CLICK, as the user's click of a push button or check box.
void ButtonClick(TControl* C);
// A key pressed in the focused window and handled by the application's loop.
void PressKey(WORD Key);
// Opens and closes the drop-down list, as the user does with the mouse.
void DropDown(TComboBox* Combo);
// Places a control's bounds relative to its parent: {left, top, width, height}.
std::vector<int> Place(const TControl* C);

// Runs Script inside the loop of the next modal form (the form passed), then
// lets the loop go on. A form still open after the guard's time is ended
// with mrCancel and the test fails.
void WhileModal(std::function<void(TForm*)> Script, DWORD GuardMs = 8000);
// The modal form shown now, if any.
TForm* ModalForm();

}  // namespace tovi::test

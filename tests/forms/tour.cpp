// A scripted tour of the program for a display nobody watches: starts
// OPCPropInfo.exe, works its windows from outside with the messages a user's
// mouse and keyboard would send (connect, type an item ID and leave the field,
// "Select Item", enter branches, pick an item, the server dialog), and saves a
// PNG picture of each step. Usage: tour <program> <folder>; prints the paths.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tovi/ComTypes.h"
#include "Snapshot.h"

using namespace tovi;

namespace {

struct ETourFailed {
  std::wstring What;
};

std::wstring Folder;
HANDLE Program = nullptr;

// Waits until Ready answers true; the program has a few seconds for each step.
void WaitFor(const std::wstring& What, const std::function<bool()>& Ready, DWORD Ms = 15000) {
  for (DWORD Waited = 0; !Ready(); Waited += 50) {
    if (Waited >= Ms) throw ETourFailed{L"timed out waiting for " + What};
    if (WaitForSingleObject(Program, 0) == WAIT_OBJECT_0) throw ETourFailed{L"the program ended early"};
    Sleep(50);
  }
}

// Gives the program time to paint, then takes the picture.
void Snap(HWND Wnd, const std::wstring& Name) {
  Sleep(400);
  test::SaveWindow(Wnd, Folder, Name);
}

HWND VisibleWindow(const wchar_t* Caption) {
  HWND W = FindWindowW(nullptr, Caption);
  return W && IsWindowVisible(W) ? W : nullptr;
}

std::wstring TextOf(HWND Wnd) {
  wchar_t Buf[512] = {};
  DWORD_PTR R = 0;
  SendMessageTimeoutW(Wnd, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(Buf), SMTO_NORMAL, 5000, &R);
  return Buf;
}

// The child of Parent (at any depth) of a window class whose top left corner
// lies at Left, Top of its own parent's client area.
struct TFind {
  const wchar_t* Class;
  int Left, Top;
  HWND Found;
};

BOOL CALLBACK FindChildAt(HWND W, LPARAM P) {
  auto* F = reinterpret_cast<TFind*>(P);
  wchar_t Name[64] = {};
  GetClassNameW(W, Name, 64);
  RECT R;
  GetWindowRect(W, &R);
  MapWindowPoints(HWND_DESKTOP, GetParent(W), reinterpret_cast<POINT*>(&R), 2);
  if ((!F->Class || lstrcmpiW(Name, F->Class) == 0) && R.left == F->Left && R.top == F->Top) {
    F->Found = W;
    return FALSE;
  }
  return TRUE;
}

HWND ChildAt(HWND Parent, const wchar_t* Class, int Left, int Top) {
  TFind F{Class, Left, Top, nullptr};
  EnumChildWindows(Parent, FindChildAt, reinterpret_cast<LPARAM>(&F));
  if (!F.Found) throw ETourFailed{std::wstring(L"no control of class ") + (Class ? Class : L"*") + L" at " +
                                  std::to_wstring(Left) + L"," + std::to_wstring(Top)};
  return F.Found;
}

void Click(HWND Wnd) {
  PostMessageW(Wnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(4, 4));
  PostMessageW(Wnd, WM_LBUTTONUP, 0, MAKELPARAM(4, 4));
}

void Key(HWND Wnd, WORD Vk) {
  PostMessageW(Wnd, WM_KEYDOWN, Vk, 1);
  PostMessageW(Wnd, WM_KEYUP, Vk, 0xC0000001);
}

// The captions of an owner-data list view in the program: the list view
// writes them into a buffer that lives in the program's memory.
std::vector<std::wstring> ListCaptions(HWND List) {
  DWORD Pid = 0;
  GetWindowThreadProcessId(List, &Pid);
  HANDLE Proc = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, Pid);
  if (!Proc) throw ETourFailed{L"cannot read the program's list"};
  constexpr SIZE_T TextChars = 260;
  auto* Remote = static_cast<BYTE*>(
      VirtualAllocEx(Proc, nullptr, sizeof(LVITEMW) + TextChars * sizeof(wchar_t), MEM_COMMIT, PAGE_READWRITE));
  std::vector<std::wstring> Result;
  int N = static_cast<int>(SendMessageW(List, LVM_GETITEMCOUNT, 0, 0));
  for (int I = 0; I < N && Remote; ++I) {
    LVITEMW Item = {};
    Item.mask = LVIF_TEXT;
    Item.iItem = I;
    Item.pszText = reinterpret_cast<wchar_t*>(Remote + sizeof(LVITEMW));
    Item.cchTextMax = TextChars;
    wchar_t Text[TextChars] = {};
    WriteProcessMemory(Proc, Remote, &Item, sizeof(Item), nullptr);
    SendMessageW(List, LVM_GETITEMTEXTW, I, reinterpret_cast<LPARAM>(Remote));
    ReadProcessMemory(Proc, Remote + sizeof(LVITEMW), Text, sizeof(Text) - sizeof(wchar_t), nullptr);
    Result.push_back(Text);
  }
  if (Remote) VirtualFreeEx(Proc, Remote, 0, MEM_RELEASE);
  CloseHandle(Proc);
  return Result;
}

// Selects the entry of that caption with the arrow keys, as a user would.
void SelectEntry(HWND List, const std::wstring& Caption) {
  std::vector<std::wstring> Captions = ListCaptions(List);
  int Index = -1;
  for (size_t I = 0; I < Captions.size(); ++I)
    if (Captions[I] == Caption) Index = static_cast<int>(I);
  if (Index < 0) throw ETourFailed{L"\"" + Caption + L"\" is not listed"};
  Key(List, VK_HOME);
  for (int I = 0; I < Index; ++I) Key(List, VK_DOWN);
  WaitFor(L"the selection of " + Caption,
          [&] { return SendMessageW(List, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED) == Index; });
}

void Tour() {
  // --- the program starts with the server of the INI file in its box
  HWND Main = nullptr;
  WaitFor(L"the main window", [&] { return (Main = VisibleWindow(L"OPC Property Info")) != nullptr; });
  SetWindowPos(Main, nullptr, 40, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  HWND Bar = ChildAt(Main, nullptr, 0, 0);
  HWND Connect = ChildAt(Bar, nullptr, 284, 4);
  HWND ItemEdit = ChildAt(Main, L"Edit", 85, 42);
  HWND DataType = ChildAt(Main, L"Static", 85, 104);
  HWND SelectItem = ChildAt(Main, L"Button", 260, 42);
  HWND RemoteConnect = ChildAt(Bar, nullptr, 258, 4);
  Snap(Main, L"1-program-started");

  // --- connect
  Click(Connect);
  WaitFor(L"the connection", [&] { return !IsWindowEnabled(Connect); });
  Snap(Main, L"2-connected");

  // --- type an item ID and leave the field with Tab
  Click(ItemEdit);
  SendMessageW(ItemEdit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Dynamic.Ramp"));
  Key(ItemEdit, VK_TAB);
  WaitFor(L"the item's properties", [&] { return !TextOf(DataType).empty() && TextOf(DataType) != L"-"; });
  Snap(Main, L"3-typed-item");

  // --- "Select Item": the dialog at the position of the server's browser
  PostMessageW(SelectItem, BM_CLICK, 0, 0);
  HWND Dlg = nullptr;
  WaitFor(L"the item dialog", [&] { return (Dlg = VisibleWindow(L"Select OPC Item")) != nullptr; });
  HWND List = FindWindowExW(Dlg, nullptr, WC_LISTVIEWW, nullptr);
  HWND Path = ChildAt(Dlg, L"Edit", 64, 4);
  WaitFor(L"the first listing", [&] { return SendMessageW(List, LVM_GETITEMCOUNT, 0, 0) > 0; });
  Snap(Dlg, L"4-item-dialog");

  // --- enter branches with Space, down to a line of the plant
  for (const wchar_t* Branch : {L"Plant", L"Area1", L"Line1"}) {
    SelectEntry(List, Branch);
    Key(List, VK_SPACE);
    WaitFor(std::wstring(L"the branch ") + Branch, [&] { return TextOf(Path) == Branch; });
    WaitFor(L"its listing", [&] { return SendMessageW(List, LVM_GETITEMCOUNT, 0, 0) > 0; });
  }
  SelectEntry(List, L"Valve");
  Snap(Dlg, L"5-item-dialog-branch");

  // --- pick the item with Enter: the form shows it
  Key(List, VK_RETURN);
  WaitFor(L"the item dialog to close", [&] { return !IsWindowVisible(Dlg); });
  WaitFor(L"the picked item", [&] { return TextOf(ItemEdit) == L"Plant.Area1.Line1.Valve"; });
  WaitFor(L"the picked item's properties", [&] { return TextOf(DataType) == L"11"; });
  Snap(Main, L"6-picked-item");

  // --- the server dialog, closed with Esc
  Click(RemoteConnect);
  HWND ServerDlg = nullptr;
  WaitFor(L"the server dialog", [&] { return (ServerDlg = VisibleWindow(L"Select OPC Server")) != nullptr; });
  WaitFor(L"the server list", [&] {
    HWND Lb = FindWindowExW(FindWindowExW(FindWindowExW(ServerDlg, nullptr, WC_TABCONTROLW, nullptr), nullptr,
                                          nullptr, nullptr),
                            nullptr, L"ListBox", nullptr);
    return !Lb || SendMessageW(Lb, LB_GETCOUNT, 0, 0) > 0;
  });
  Snap(ServerDlg, L"7-server-dialog");
  Key(GetWindow(ServerDlg, GW_CHILD), VK_ESCAPE);
  WaitFor(L"the server dialog to close", [&] { return !IsWindowVisible(ServerDlg); });

  PostMessageW(Main, WM_CLOSE, 0, 0);
  if (WaitForSingleObject(Program, 15000) != WAIT_OBJECT_0) throw ETourFailed{L"the program did not end"};
}

}  // namespace

int wmain(int Argc, wchar_t** Argv) {
  if (Argc < 3) {
    std::fprintf(stderr, "usage: tour <program> <folder>\n");
    return 2;
  }
  Folder = Argv[2];
  TComApartment Apartment(COINIT_APARTMENTTHREADED);
  std::wstring Cmd = L"\"" + std::wstring(Argv[1]) + L"\"";
  STARTUPINFOW Si = {sizeof(Si)};
  PROCESS_INFORMATION Pi = {};
  if (!CreateProcessW(nullptr, Cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &Si, &Pi)) {
    std::fprintf(stderr, "cannot start %ls\n", Argv[1]);
    return 1;
  }
  Program = Pi.hProcess;
  CloseHandle(Pi.hThread);
  int Exit = 0;
  try {
    WaitForInputIdle(Program, 10000);
    Tour();
  } catch (const ETourFailed& E) {
    std::fprintf(stderr, "tour: %ls\n", E.What.c_str());
    Exit = 1;
  } catch (...) {
    std::fprintf(stderr, "tour: %ls\n", ExceptionMessage(std::current_exception()).c_str());
    Exit = 1;
  }
  if (WaitForSingleObject(Program, 0) != WAIT_OBJECT_0) TerminateProcess(Program, 1);
  CloseHandle(Program);
  return Exit;
}

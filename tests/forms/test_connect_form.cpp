// The connect form against the simulation server: its tool bar, the server
// drop-down, connecting and disconnecting, the INI file, the remote dialog;
// and the program itself, started as a process.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "FormsTestSupport.h"
#include "Process.h"
#include "SimRegistration.h"
#include "SimServerList.h"
#include "SimTestSupport.h"
#include "ToviCOMDA.h"
#include "ToviDlgServerSelect.h"
#include "uConnectForm.h"

using namespace tovi;
using namespace tovi::sim;
using namespace tovi::test;

namespace {

// Reads the whole file as raw bytes, so tests can compare line endings exactly. A file that cannot
// be opened gives an empty string.
std::string FileBytes(const std::wstring& Path) {
  std::ifstream In(WideToUtf8(Path), std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// Any attributes count, so a folder of that name also counts as existing.
bool FileExists(const std::wstring& Path) { return GetFileAttributesW(Path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Each test starts as a first start: both INI files are removed, and only the DA1 and DA3
// simulation servers are registered, with the server list that fills the drop-down. DA3's
// configuration is kept so a test can read what a client told it.
class ConnectForm : public ::testing::Test {
protected:
  void SetUp() override {
    DeleteFileW(ConnectIniPath().c_str());
    DeleteFileW(UserIniPath().c_str());
    Application()->Initialize();
    RegisterCOMTransport();
    TSimRegistrationOptions O;
    O.DA1 = TSimServerConfig::Create(TSimProfile::DA1);
    O.DA3 = DA3 = TSimServerConfig::Create(TSimProfile::DA3);
    O.ServerList = true;
    Reg = std::make_unique<TSimClassRegistration>(O);
  }
  // Forms are destroyed before the registration is undone, so any server they hold is released
  // before the simulation's resources are checked. Faults are cleared so they cannot reach the
  // next test.
  void TearDown() override {
    Application()->DestroyForms();
    TSimServerCatalog::Instance().Faults.Clear();
    Reg.reset();
    DeleteFileW(ConnectIniPath().c_str());
    DeleteFileW(UserIniPath().c_str());
    simtest::ExpectSimResourcesReleased();
    EXPECT_EQ(Screen()->Cursor(), crDefault);
  }
  // The connect delay is 0 instead of the default 300 (checked in the layout test), so connecting
  // in a test does not wait. The pump lets the messages of showing settle before the test acts.
  TOPCConnectForm* NewForm() {
    auto* F = new TOPCConnectForm(Application());
    F->OPCServer->SetConnectDelay(0);
    F->Show();
    Pump();
    return F;
  }
  // Connect and disconnect are enabled opposite to each other and follow Active, while the remote
  // button and the drop-down stay enabled either way.
  static void ExpectConnected(TOPCConnectForm* F, bool Connected) {
    EXPECT_EQ(F->OPCServer->Active(), Connected);
    EXPECT_EQ(F->bConnect->Enabled(), !Connected);
    EXPECT_EQ(F->BDisconnect->Enabled(), Connected);
    EXPECT_TRUE(F->bRemoteConnect->Enabled());
    EXPECT_TRUE(F->ServerCombo->Enabled());
  }
  static std::wstring ProgID(TSimProfile P) { return TSimClassRegistration::ProgID(P); }

  // Members are built in declaration order and destroyed in reverse, so the apartment outlives the
  // capture and the registration.
  TComApartment Apartment{COINIT_APARTMENTTHREADED};
  TCapture Capture;
  std::shared_ptr<TSimServerConfig> DA3;
  std::unique_ptr<TSimClassRegistration> Reg;
};

TEST_F(ConnectForm, LayoutHintsAndStoredSettings) {
  auto* F = new TOPCConnectForm(Application());
  EXPECT_EQ(F->Caption(), L"OPC DEMO");
  EXPECT_EQ(F->ClientWidth(), 546);
  EXPECT_EQ(F->ClientHeight(), 197);
  const struct {
    TControl* C;
    std::vector<int> Place;
    const wchar_t* Hint;
  } Table[] = {
      {F->TopPanel, {0, 0, 546, 27}, L""},
      {F->Label2, {7, 39, 91, 13}, L""},
      {F->bRemoteConnect, {258, 4, 18, 18}, L"Connect to remote server"},
      {F->BDisconnect, {310, 4, 18, 18}, L"Disconnect from server"},
      {F->bConnect, {284, 4, 18, 18}, L"Connect to server"},
      {F->ServerCombo, {7, 3, 242, 21}, L"Select OPC Server"},
  };
  for (const auto& Row : Table) {
    // The hint labels a failing row; rows without a hint show an empty label.
    EXPECT_EQ(Place(Row.C), Row.Place) << WideToUtf8(Row.Hint);
    EXPECT_EQ(Row.C->Hint(), Row.Hint);
    // Only controls with a hint must show it; rows with an empty hint are not checked for
    // ShowHint.
    if (*Row.Hint) {
      EXPECT_TRUE(Row.C->ShowHint());
    }
  }
  EXPECT_EQ(F->Label2->Text(), L"Groups");
  // Passes when the label is hidden or reaches below the top panel's height; a shown label that
  // fits inside the panel's band fails.
  EXPECT_FALSE(F->Label2->Showing() && F->Label2->Top() + F->Label2->Height() <= F->TopPanel->Height());
  EXPECT_EQ(F->TopPanel->BevelOuter(), bvLowered);
  EXPECT_NE(F->bConnect->Picture(), nullptr);

  TToviServer* S = F->OPCServer;
  EXPECT_FALSE(S->Active());
  EXPECT_EQ(S->ClientName(), L"Tovi DA Client");
  EXPECT_EQ(S->KeepAlive(), 0);
  EXPECT_EQ(S->Protocol(), coCOM);
  // Three keys with empty values, each line ended by CR LF.
  EXPECT_EQ(S->Params().Text(), L"xml-user=\r\nxml-pass=\r\nxml-proxy=\r\n");
  EXPECT_EQ(S->ConnectDelay(), 300);
  EXPECT_EQ(F->Inifile()->FileName(), ChangeFileExt(ExecutablePath(), L".ini"));
  // A fixed layout: the window offers no maximise box and no sizing frame.
  LONG Style = GetWindowLongW(F->Handle(), GWL_STYLE);
  EXPECT_TRUE(Style & WS_MINIMIZEBOX);
  EXPECT_FALSE(Style & (WS_MAXIMIZEBOX | WS_THICKFRAME));
}

// The tool bar from the keyboard: Alt and a letter, named by the tooltips.
TEST_F(ConnectForm, ToolBarButtonsHaveAccessKeysNamedInTheirTooltips) {
  TOPCConnectForm* F = NewForm();
  const struct {
    TSpeedButton* B;
    const wchar_t* Tip;
  } Table[] = {{F->bConnect, L"Connect to server (Alt+C)"},
               {F->BDisconnect, L"Disconnect from server (Alt+D)"},
               {F->bRemoteConnect, L"Connect to remote server (Alt+R)"}};
  for (const auto& Row : Table) {
    TOOLINFOW Ti = {};
    Ti.cbSize = sizeof(Ti);
    Ti.hwnd = F->Handle();
    Ti.uId = reinterpret_cast<UINT_PTR>(Row.B->Handle());
    wchar_t Text[80] = {};
    Ti.lpszText = Text;
    // The tool is looked up by the form's window, with the button's handle as its id, and its text
    // is read into an 80-character buffer.
    SendMessageW(F->ToolTips(), TTM_GETTEXTW, 80, reinterpret_cast<LPARAM>(&Ti));
    EXPECT_STREQ(Text, Row.Tip);
  }
  auto AltKey = [](wchar_t Ch) {
    // Bit 29 of lParam is the context code, set when Alt is down, so the focused window receives
    // Alt plus the letter as a menu-key character.
    PostMessageW(GetFocus(), WM_SYSCHAR, Ch, 1 << 29);
    Pump();
  };
  F->ServerCombo->SetFocus();
  F->ServerCombo->SetText(ProgID(TSimProfile::DA3));
  AltKey(L'c');
  ExpectConnected(F, true);
  AltKey(L'd');
  ExpectConnected(F, false);
  // Alt+R opens the remote dialog modally. The script is armed first so Escape closes it from
  // inside its loop, and the check after confirms no modal form remains.
  WhileModal([](TForm*) { PressKey(VK_ESCAPE); });
  AltKey(L'r');
  EXPECT_EQ(ModalForm(), nullptr);
  EXPECT_TRUE(Capture.Errors.empty());
}

// A folder beside the program that cannot be written (a program installed for
// all users, run by one): the server is remembered for the user, silently.
TEST_F(ConnectForm, UnwritableIniIsRememberedPerUserWithoutAnError) {
  {
    // The braces end the writer before the file is held open below.
    TIniFile Ini(ConnectIniPath());
    Ini.WriteString(L"SERVER", L"LAST", L"Shared.Server");
  }
  // Held open for reading only, the file refuses writers as a protected folder
  // would (file permissions do not hold back every user).
  HANDLE Held = CreateFileW(ConnectIniPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(Held, INVALID_HANDLE_VALUE);
  // Closes the handle on every way out, including the early return of a failed ASSERT, so TearDown
  // can delete the file.
  struct TClose {
    HANDLE H;
    ~TClose() { CloseHandle(H); }
  } Close{Held};
  TOPCConnectForm* F = NewForm();
  EXPECT_EQ(F->ServerCombo->Text(), L"Shared.Server");
  const std::wstring Name = ProgID(TSimProfile::DA3);
  F->ServerCombo->SetText(Name);
  MouseClick(F->bConnect);
  EXPECT_TRUE(Capture.Errors.empty());
  EXPECT_TRUE(Capture.Boxes.empty());
  ExpectConnected(F, true);
  // The user's file takes the new server, while the shared file keeps its old value.
  EXPECT_EQ(TIniFile(UserIniPath()).ReadString(L"SERVER", L"LAST", L""), Name);
  EXPECT_EQ(TIniFile(ConnectIniPath()).ReadString(L"SERVER", L"LAST", L""), L"Shared.Server");
  // The user's file is read first from now on.
  TOPCConnectForm* Next = NewForm();
  EXPECT_EQ(Next->ServerCombo->Text(), Name);
}

// INI files and values beyond sensible sizes are not read; the form still opens.
TEST_F(ConnectForm, OversizedIniOrValueIsIgnored) {
  // Three cases: a 40-character value that is read back; a 100000-character value, which is
  // refused; and a 10-character value in a file padded past 4 MiB (4 << 20 = 4194304 bytes),
  // refused because of the file's size.
  const struct {
    const char* Name;
    size_t ValueLength, Padding;
  } Cases[] = {{"fits", 40, 0}, {"long value", 100000, 0}, {"large file", 10, 4 << 20}};
  for (const auto& C : Cases) {
    {
      std::ofstream Out(WideToUtf8(ConnectIniPath()), std::ios::binary | std::ios::trunc);
      Out << "[SERVER]\r\nLAST=" << std::string(C.ValueLength, 'S') << "\r\n";
      Out << "[PAD]\r\n";
      // Each padding line is 2 + 60 + 2 = 64 bytes, matching the step, so the loop writes 65536
      // lines, about Padding bytes in all.
      for (size_t N = 0; N < C.Padding; N += 64) Out << "K=" << std::string(60, 'p') << "\r\n";
    }
    TOPCConnectForm* F = NewForm();
    // Only the fitting case reads a value; the others leave the box empty.
    EXPECT_EQ(F->ServerCombo->Text(), C.ValueLength == 40 ? std::wstring(40, L'S') : L"") << C.Name;
    // Freed so the next case builds a new form that reads the rewritten file.
    F->Free();
  }
  EXPECT_TRUE(Capture.Errors.empty());
}

TEST_F(ConnectForm, FirstStartWithoutIniAsksForAServer) {
  TOPCConnectForm* F = NewForm();
  EXPECT_EQ(F->ServerCombo->Text(), L"");
  ExpectConnected(F, false);
  // An empty name and a whitespace-only name are each refused with a box, two boxes in all, and
  // neither connects.
  for (const wchar_t* Blank : {L"", L"   "}) {
    F->ServerCombo->SetText(Blank);
    MouseClick(F->bConnect);
  }
  ASSERT_EQ(Capture.Boxes.size(), 2u);
  EXPECT_EQ(Capture.Boxes[0].Text, L"first select OPC Server");
  EXPECT_TRUE(Capture.Errors.empty());
  ExpectConnected(F, false);
  // Nothing was connected, so nothing was remembered.
  EXPECT_FALSE(FileExists(ConnectIniPath()));
}

TEST_F(ConnectForm, DropDownListsTheServersOnce) {
  TOPCConnectForm* F = NewForm();
  F->ServerCombo->SetText(L"typed");
  DropDown(F->ServerCombo);
  TStringList Names = F->ServerCombo->Items();
  // The listed names carry the suffix .1 after the registered ProgID.
  EXPECT_GE(Names.IndexOf(ProgID(TSimProfile::DA1) + L".1"), 0);
  EXPECT_GE(Names.IndexOf(ProgID(TSimProfile::DA3) + L".1"), 0);
  // Listing shows the hourglass once and then restores the cursor.
  EXPECT_EQ(Capture.Cursors, (std::vector<TCursor>{crHourGlass, crDefault}));
  // Filling the list keeps the text the user typed.
  EXPECT_EQ(F->ServerCombo->Text(), L"typed");

  // A failing enumerator would show an error: the second drop-down never asks.
  TSimServerCatalog::Instance().Faults.FailAllCalls(E_FAIL);
  DropDown(F->ServerCombo);
  EXPECT_TRUE(Capture.Errors.empty());
  EXPECT_EQ(F->ServerCombo->Items().Text(), Names.Text());
}

TEST_F(ConnectForm, FailingEnumerationIsShownAfterTheCursorIsBack) {
  TOPCConnectForm* F = NewForm();
  TSimServerCatalog::Instance().Faults.FailCall(L"IOPCServerList2::EnumClassesOfCategories", E_ACCESSDENIED);
  DropDown(F->ServerCombo);
  ASSERT_EQ(Capture.Errors.size(), 1u);
  // The error is shown only after the cursor is back to the default.
  EXPECT_EQ(Capture.CursorAtError, (std::vector<TCursor>{crDefault}));
  EXPECT_EQ(Capture.Cursors, (std::vector<TCursor>{crHourGlass, crDefault}));
  EXPECT_EQ(F->ServerCombo->ItemCount(), 0);
  // Nothing was filled, so the next drop-down tries again.
  TSimServerCatalog::Instance().Faults.Clear();
  DropDown(F->ServerCombo);
  EXPECT_GT(F->ServerCombo->ItemCount(), 0);
}

TEST_F(ConnectForm, ConnectRemembersTheServerAndDisconnectFollows) {
  TOPCConnectForm* F = NewForm();
  const std::wstring Name = ProgID(TSimProfile::DA3);
  F->ServerCombo->SetText(Name);
  MouseClick(F->bConnect);
  EXPECT_TRUE(Capture.Errors.empty());
  ExpectConnected(F, true);
  EXPECT_EQ(DA3->ClientName(), L"Tovi DA Client");
  // The file holds exactly one section and one key, with CR LF endings.
  EXPECT_EQ(FileBytes(ConnectIniPath()), "[SERVER]\r\nLAST=" + WideToUtf8(Name) + "\r\n");

  MouseClick(F->BDisconnect);
  ExpectConnected(F, false);
  // A disconnection the program did not ask for updates the buttons as well.
  MouseClick(F->bConnect);
  ExpectConnected(F, true);
  F->OPCServer->SetActive(false);
  ExpectConnected(F, false);

  // The next start shows the remembered server.
  TOPCConnectForm* Next = NewForm();
  EXPECT_EQ(Next->ServerCombo->Text(), Name);
}

TEST_F(ConnectForm, FailedConnectShowsOneErrorAndKeepsTheIni) {
  {
    TIniFile Ini(ConnectIniPath());
    Ini.WriteString(L"SERVER", L"LAST", L"Earlier.Server");
  }
  const std::string Before = FileBytes(ConnectIniPath());
  TOPCConnectForm* F = NewForm();
  EXPECT_EQ(F->ServerCombo->Text(), L"Earlier.Server");
  // Three failures: an unregistered ProgID, an unregistered class id, and a URL whose XML
  // transport is not registered, which has a fixed message.
  const struct {
    const wchar_t* Server;
    const wchar_t* Error;  // null: whatever the COM transport says
  } Cases[] = {{L"No.Such.Server", nullptr},
               {L"{00000000-0000-0000-0000-0000000000AB}", nullptr},
               {L"http://host/opcxmlda/sim", L"Protocol not supported (add ToviXMLDA in uses clause)"}};
  for (const auto& C : Cases) {
    // Cleared for each case, so each connect must add exactly one error.
    Capture.Errors.clear();
    F->ServerCombo->SetText(C.Server);
    MouseClick(F->bConnect);
    ASSERT_EQ(Capture.Errors.size(), 1u) << WideToUtf8(C.Server);
    if (C.Error)
      EXPECT_EQ(Capture.Errors[0], C.Error);
    else
      EXPECT_FALSE(Capture.Errors[0].empty());
    ExpectConnected(F, false);
    // Only a successful connect writes the server, so the file stays the same byte for byte.
    EXPECT_EQ(FileBytes(ConnectIniPath()), Before);
  }
}

TEST_F(ConnectForm, RemoteDialogFillsTheBoxWithoutConnecting) {
  TOPCConnectForm* F = NewForm();
  F->ServerCombo->SetText(L"unchanged");
  // Escape cancels the dialog, and the box keeps its text.
  WhileModal([](TForm* M) { PressKey(VK_ESCAPE); });
  MouseClick(F->bRemoteConnect);
  EXPECT_EQ(F->ServerCombo->Text(), L"unchanged");

  WhileModal([](TForm* M) {
    auto* D = dynamic_cast<TToviSelectServerDlg*>(M);
    ASSERT_NE(D, nullptr);
    // Setting the index from code sends no selection notification, so the list's click handler is
    // called directly.
    D->ListBox1->SetItemIndex(D->OPCServerBrowser()->FindByClassId(
        TSimClassRegistration::ClassIdText(TSimProfile::DA1)));
    D->ListBox1Click(D->ListBox1);
    ButtonClick(D->bOkCOM);
  });
  MouseClick(F->bRemoteConnect);
  // The box takes the chosen server's class id, and connecting waits for the connect button.
  EXPECT_EQ(F->ServerCombo->Text(), TSimClassRegistration::ClassIdText(TSimProfile::DA1));
  ExpectConnected(F, false);
  MouseClick(F->bConnect);
  ExpectConnected(F, true);
  EXPECT_TRUE(Capture.Errors.empty());
}

// The program as the user meets it, against the simulation server DLL
// registered in the prefix: its main window is the property info form, the
// connect form a hidden second one; it lists the servers in its drop-down,
// connects and disconnects from its tool bar, shows a typed item, remembers
// the server, and ends when its window closes.
class Program : public ::testing::Test {
protected:
  void SetUp() override {
    // The simulation DLL beside the test is registered silently; a non-zero exit of regsvr32 stops
    // the test.
    ASSERT_EQ(RunProcess(L"regsvr32.exe /s \"" + ExeDir() + L"OpcSim.dll\"").ExitCode, 0u);
    DeleteFileW(Ini.c_str());
  }
  void TearDown() override { DeleteFileW(Ini.c_str()); }
  // Sends to the program's window with a 20-second limit, so a hung program fails the expectation
  // rather than blocking the test. A timed-out call returns 0.
  static LRESULT Send(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
    DWORD_PTR R = 0;
    EXPECT_TRUE(SendMessageTimeoutW(Wnd, Msg, W, L, SMTO_NORMAL, 20000, &R));
    return static_cast<LRESULT>(R);
  }
  // Holds at most 255 characters and the terminator.
  static std::wstring Text(HWND Wnd) {
    wchar_t Buf[256] = {};
    Send(Wnd, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(Buf));
    return Buf;
  }
  // The child of a window at a top left corner (relative to that window).
  static HWND ChildAt(HWND Parent, int Left, int Top) {
    // Walks the direct children in z order and maps each screen rectangle into the parent's client
    // coordinates. The first child whose top left corner matches is returned, or nullptr if none
    // does.
    for (HWND C = GetWindow(Parent, GW_CHILD); C; C = GetWindow(C, GW_HWNDNEXT)) {
      RECT R;
      GetWindowRect(C, &R);
      MapWindowPoints(HWND_DESKTOP, Parent, reinterpret_cast<POINT*>(&R), 2);
      if (R.left == Left && R.top == Top) return C;
    }
    return nullptr;
  }
  // The tool bar's child at a left edge (relative to the tool bar).
  static HWND ChildAt(HWND Bar, int Left) {
    // As above, but matching on the left edge only, which is enough in the tool bar's single row.
    for (HWND C = GetWindow(Bar, GW_CHILD); C; C = GetWindow(C, GW_HWNDNEXT)) {
      RECT R;
      GetWindowRect(C, &R);
      MapWindowPoints(HWND_DESKTOP, Bar, reinterpret_cast<POINT*>(&R), 2);
      if (R.left == Left) return C;
    }
    return nullptr;
  }
  // Both messages are sent, so each returns once the program has handled it. The point 5,5 lies
  // inside an 18 by 18 button.
  static void Click(HWND Button) {
    Send(Button, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    Send(Button, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
  }
  const std::wstring Ini = ExeDir() + L"OPCPropInfo.ini";
};

TEST_F(Program, ListsConnectsShowsAnItemRemembersAndEnds) {
  const std::wstring Exe = ExeDir() + L"OPCPropInfo.exe";
  STARTUPINFOW Si = {sizeof(Si)};
  PROCESS_INFORMATION Pi = {};
  std::wstring Cmd = L"\"" + Exe + L"\"";
  ASSERT_TRUE(CreateProcessW(nullptr, Cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &Si, &Pi));
  // Ends the program if it is still running on any way out, including a failed ASSERT, and closes
  // both handles.
  struct TEnd {
    PROCESS_INFORMATION& Pi;
    ~TEnd() {
      if (WaitForSingleObject(Pi.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(Pi.hProcess, 1);
      CloseHandle(Pi.hThread);
      CloseHandle(Pi.hProcess);
    }
  } End{Pi};
  WaitForInputIdle(Pi.hProcess, 10000);
  HWND Main = nullptr;
  // Up to 200 tries 50 ms apart, about 10 seconds; a matching window that is not yet visible is
  // ignored.
  for (int I = 0; I < 200 && !Main; ++I) {
    Main = FindWindowW(nullptr, L"OPC Property Info");
    if (Main && !IsWindowVisible(Main)) Main = nullptr;
    if (!Main) Sleep(50);
  }
  ASSERT_NE(Main, nullptr);
  // The connect form is the second, hidden form.
  HWND Second = FindWindowW(nullptr, L"OPC DEMO");
  ASSERT_NE(Second, nullptr);
  EXPECT_FALSE(IsWindowVisible(Second));
  // The first child in z order is taken as the tool bar. The drop-down and buttons are found
  // inside it, the buttons at the same left edges as in the connect form's layout.
  HWND Bar = GetWindow(Main, GW_CHILD);
  HWND Combo = FindWindowExW(Bar, nullptr, L"ComboBox", nullptr);
  HWND Connect = ChildAt(Bar, 284), Disconnect = ChildAt(Bar, 310);
  ASSERT_TRUE(Combo && Connect && Disconnect);

  // Opening and closing the list makes the program fill it.
  Send(Combo, CB_SHOWDROPDOWN, TRUE, 0);
  Send(Combo, CB_SHOWDROPDOWN, FALSE, 0);
  std::vector<std::wstring> Names;
  for (int I = 0, N = static_cast<int>(Send(Combo, CB_GETCOUNT, 0, 0)); I < N; ++I) {
    wchar_t Buf[256] = {};
    Send(Combo, CB_GETLBTEXT, I, reinterpret_cast<LPARAM>(Buf));
    Names.push_back(Buf);
  }
  EXPECT_NE(std::find(Names.begin(), Names.end(), L"OpcSim.DA3.1"), Names.end());
  EXPECT_NE(std::find(Names.begin(), Names.end(), L"OpcSim.DA1.1"), Names.end());

  // The text is the plain ProgID; the list holds the .1 names.
  Send(Combo, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"OpcSim.DA3"));
  Click(Connect);
  EXPECT_FALSE(IsWindowEnabled(Connect));
  EXPECT_TRUE(IsWindowEnabled(Disconnect));
  EXPECT_EQ(FileBytes(Ini), "[SERVER]\r\nLAST=OpcSim.DA3\r\n");

  // The main task: an item ID typed and the field left with Tab.
  HWND ItemEdit = ChildAt(Main, 85, 42), DataType = ChildAt(Main, 85, 104), Note = ChildAt(Main, 85, 78);
  HWND Read = ChildAt(Main, 85, 137), Write = ChildAt(Main, 85, 163);
  ASSERT_TRUE(ItemEdit && DataType && Note && Read && Write);
  // The click gives the edit the focus, so the Tab below leaves it and the item is looked up.
  PostMessageW(ItemEdit, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(4, 4));
  PostMessageW(ItemEdit, WM_LBUTTONUP, 0, MAKELPARAM(4, 4));
  Send(ItemEdit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Registers.WriteOnly"));
  PostMessageW(ItemEdit, WM_KEYDOWN, VK_TAB, 1);
  // Polls for up to about 10 seconds until the lookup shows its data type.
  for (int I = 0; I < 200 && Text(DataType) != L"3"; ++I) Sleep(50);
  EXPECT_EQ(Text(DataType), L"3");
  EXPECT_EQ(Text(Note), L"Write-only register");
  EXPECT_EQ(Send(Read, BM_GETCHECK, 0, 0), BST_UNCHECKED);
  EXPECT_EQ(Send(Write, BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_TRUE(IsWindowEnabled(Read) && IsWindowEnabled(Write));

  Click(Disconnect);
  EXPECT_TRUE(IsWindowEnabled(Connect));
  EXPECT_FALSE(IsWindowEnabled(Disconnect));

  // Closing the main window ends the program. Code starts at 1, so a failed query is not read as
  // success.
  PostMessageW(Main, WM_CLOSE, 0, 0);
  ASSERT_EQ(WaitForSingleObject(Pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD Code = 1;
  GetExitCodeProcess(Pi.hProcess, &Code);
  EXPECT_EQ(Code, 0u);
}

// The tour of ./run demo without a display works the program to its end and
// leaves a picture of every step.
TEST_F(Program, TheDemoTourEndsWithAPictureOfEachStep) {
  wchar_t Temp[MAX_PATH];
  GetTempPathW(MAX_PATH, Temp);
  const std::wstring Folder = std::wstring(Temp) + L"tovi-tour";
  CreateDirectoryW(Folder.c_str(), nullptr);
  // The server is remembered in advance, so the tour starts from a known server.
  TIniFile(Ini).WriteString(L"SERVER", L"LAST", L"OpcSim.DA3");
  // The tour gets two minutes and prints one picture path per line.
  TProcessResult R =
      RunProcess(L"\"" + ExeDir() + L"tour.exe\" \"" + ExeDir() + L"OPCPropInfo.exe\" \"" + Folder + L"\"", 120000);
  EXPECT_EQ(R.ExitCode, 0u) << R.Err;
  int Pictures = 0;
  std::istringstream Lines(R.Out);
  for (std::string Line; std::getline(Lines, Line);) {
    // Lines may end in CR LF; the CR is dropped before the path is used.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    std::wstring Path = Utf8ToWide(Line);
    // A picture of 1000 bytes or less counts as empty; each picture is deleted once checked.
    EXPECT_GT(FileBytes(Path).size(), 1000u) << Line;
    DeleteFileW(Path.c_str());
    ++Pictures;
  }
  EXPECT_EQ(Pictures, 7);
  // Succeeds only when every picture above was deleted and the folder is empty.
  RemoveDirectoryW(Folder.c_str());
}

}  // namespace

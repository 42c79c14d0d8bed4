// The form layer over real windows: dialogs and their keys, the modal loop,
// the exception display, the hourglass, the controls, INI files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tovi/ComTypes.h"
#include "FormsTestSupport.h"
#include "tovi/IniFiles.h"

using namespace tovi;
using namespace tovi::test;

namespace {

// A small dialog: an edit, a read-only edit, a combo, a check box, OK/Cancel.
class TTestDialog : public TForm {
public:
  // Ok is the default button, and Cancel is the cancel button with mrCancel. Ok itself has no
  // modal result, so its handler decides: it counts each click and closes with mrOk only when the
  // edit holds text. Locked is no tab stop, so Tab goes from Edit to Combo.
  explicit TTestDialog(TComponent* AOwner) : TForm(AOwner, bsDialog) {
    SetCaption(L"Test dialog");
    SetPosition(poScreenCenter);
    SetClientSize(300, 120);
    Edit = new TEdit(this, this);
    Edit->SetBounds(8, 8, 150, 23);
    Locked = new TEdit(this, this);
    Locked->SetBounds(8, 36, 150, 23);
    Locked->SetTabStop(false);
    Combo = new TComboBox(this, this, csDropDownList);
    Combo->SetBounds(8, 64, 150, 23);
    Check = new TCheckBox(this, this);
    Check->SetBounds(170, 64, 100, 17);
    Check->SetCaption(L"Check");
    Ok = new TButton(this, this);
    Ok->SetBounds(210, 8, 75, 25);
    Ok->SetCaption(L"&Ok");
    Ok->SetDefault(true);
    Cancel = new TButton(this, this);
    Cancel->SetBounds(210, 36, 75, 25);
    Cancel->SetCaption(L"&Cancel");
    Cancel->SetCancel(true);
    Cancel->SetModalResult(mrCancel);
    Ok->OnClick = [this](TObject*) {
      ++OkClicks;
      if (!Edit->Text().empty()) SetModalResult(mrOk);
    };
    // Counts each time the edit loses the focus to another control.
    Edit->OnExit = [this](TObject*) { ++Exits; };
  }
  TEdit* Edit;
  TEdit* Locked;
  TComboBox* Combo;
  TCheckBox* Check;
  TButton* Ok;
  TButton* Cancel;
  int OkClicks = 0;
  int Exits = 0;
};

class FormsLayer : public ::testing::Test {
protected:
  void SetUp() override { Application()->Initialize(); }
  // Forms go first, then a check that the test left no hourglass behind.
  void TearDown() override {
    Application()->DestroyForms();
    EXPECT_EQ(Screen()->Cursor(), crDefault);
  }
  TComApartment Apartment{COINIT_APARTMENTTHREADED};
  TCapture Capture;
};

TEST_F(FormsLayer, DialogFrameSizeAndPlace) {
  auto* D = new TTestDialog(Application());
  LONG Style = GetWindowLongW(D->Handle(), GWL_STYLE);
  EXPECT_TRUE(Style & WS_SYSMENU);
  EXPECT_FALSE(Style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME));
  EXPECT_EQ(D->ClientWidth(), 300);
  EXPECT_EQ(D->ClientHeight(), 120);
  EXPECT_EQ(D->Caption(), L"Test dialog");
  EXPECT_EQ(Place(D->Ok), (std::vector<int>{210, 8, 75, 25}));
  EXPECT_EQ(D->Combo->Height(), 23);

  WhileModal([](TForm* F) {
    RECT W, Work;
    GetWindowRect(F->Handle(), &W);
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &Work, 0);
    // Edges are summed, giving twice the centre, so a limit of 2 allows one pixel between the
    // window's centre and the work area's centre.
    EXPECT_LE(std::abs((W.left + W.right) - (Work.left + Work.right)), 2);
    EXPECT_LE(std::abs((W.top + W.bottom) - (Work.top + Work.bottom)), 2);
    F->SetModalResult(mrOk);
  });
  EXPECT_EQ(D->ShowModal(), mrOk);
  // Ending the modal loop hides the dialog.
  EXPECT_FALSE(IsWindowVisible(D->Handle()));
}

TEST_F(FormsLayer, EnterEscAndTabInTheModalLoop) {
  auto* Main = new TTestDialog(Application());
  Main->SetCaption(L"Main");
  Main->Show();
  Main->Combo->SetFocus();
  auto* D = new TTestDialog(Application());

  // Enter with an empty edit: the default button runs, the dialog stays; with
  // text it closes with OK. The main window takes no input meanwhile.
  WhileModal([&](TForm*) {
    // The modal loop disables the other window.
    EXPECT_FALSE(IsWindowEnabled(Main->Handle()));
    EXPECT_TRUE(D->Edit->Focused());
    // Ok runs as the default button but, with the edit empty, leaves the result at mrNone.
    PressKey(VK_RETURN);
    EXPECT_EQ(D->OkClicks, 1);
    EXPECT_EQ(D->ModalResult(), mrNone);
    // Tab skips the edit that is no tab stop, and leaving the edit is its exit.
    PressKey(VK_TAB);
    EXPECT_TRUE(D->Combo->Focused());
    EXPECT_EQ(D->Exits, 1);
    D->Edit->SetFocus();
    // Written straight to the window, as typing would be, without going through the control's
    // setter.
    SetWindowTextW(D->Edit->Handle(), L"x");
    PressKey(VK_RETURN);
  });
  EXPECT_EQ(D->ShowModal(), mrOk);
  EXPECT_EQ(D->OkClicks, 2);
  EXPECT_TRUE(IsWindowEnabled(Main->Handle()));
  Pump();
  EXPECT_TRUE(Main->Combo->Focused());  // back where the user left the main window

  // Esc is the cancel button; so is closing the window.
  WhileModal([](TForm*) { PressKey(VK_ESCAPE); });
  EXPECT_EQ(D->ShowModal(), mrCancel);
  WhileModal([](TForm* F) { SendMessageW(F->Handle(), WM_CLOSE, 0, 0); });
  EXPECT_EQ(D->ShowModal(), mrCancel);
  EXPECT_EQ(D->OkClicks, 2);
}

TEST_F(FormsLayer, TheFocusedButtonTakesEnterAndLooksIt) {
  auto* D = new TTestDialog(Application());
  // The low four bits of a button's style give its type; BS_DEFPUSHBUTTON marks the default look.
  auto Looks = [](TButton* B) { return (GetWindowLongW(B->Handle(), GWL_STYLE) & 0x0F) == BS_DEFPUSHBUTTON; };
  WhileModal([&](TForm*) {
    EXPECT_TRUE(Looks(D->Ok));
    for (int I = 0; I < 4; ++I) PressKey(VK_TAB);  // edit -> combo -> check -> Ok -> Cancel
    EXPECT_TRUE(D->Cancel->Focused());
    // A focused push button takes the default look from Ok; focus on a control that is not a
    // button returns the look to Ok.
    EXPECT_TRUE(Looks(D->Cancel));
    EXPECT_FALSE(Looks(D->Ok));
    D->Edit->SetFocus();
    EXPECT_TRUE(Looks(D->Ok));
    EXPECT_FALSE(Looks(D->Cancel));
    D->Cancel->SetFocus();
    // Enter goes to the focused Cancel, not to the default Ok.
    PressKey(VK_RETURN);
  });
  EXPECT_EQ(D->ShowModal(), mrCancel);
  EXPECT_EQ(D->OkClicks, 0);
}

TEST_F(FormsLayer, HandlerExceptionsAreShownOnceAndTheLoopGoesOn) {
  auto* D = new TTestDialog(Application());
  // Thrown from the click handler after the check box has toggled.
  D->Check->OnClick = [](TObject*) { throw EConvertError(L"'abc' is not a valid integer value"); };
  D->Show();
  ButtonClick(D->Check);
  ASSERT_EQ(Capture.Errors.size(), 1u);
  EXPECT_EQ(Capture.Errors[0], L"'abc' is not a valid integer value");
  EXPECT_TRUE(D->Check->Checked());  // the control itself went on as usual
  // The loop still works: the next click reaches its handler and adds no error.
  ButtonClick(D->Ok);
  EXPECT_EQ(D->OkClicks, 1);
  EXPECT_EQ(Capture.Errors.size(), 1u);
}

TEST_F(FormsLayer, HourglassIsRestoredOnEveryPath) {
  auto* D = new TTestDialog(Application());
  D->Show();
  try {
    // The scope sets the hourglass and restores it when the exception leaves the block.
    TCursorScope Busy;
    EXPECT_EQ(Screen()->Cursor(), crHourGlass);
    // While busy every window of the program answers with the hourglass.
    EXPECT_EQ(SendMessageW(D->Edit->Handle(), WM_SETCURSOR, reinterpret_cast<WPARAM>(D->Edit->Handle()),
                           MAKELPARAM(HTCLIENT, WM_MOUSEMOVE)),
              TRUE);
    // The message answered TRUE, meaning the window set the cursor itself, here the wait cursor.
    EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_WAIT));
    throw Exception(L"failed");
  } catch (const Exception&) {
  }
  EXPECT_EQ(Screen()->Cursor(), crDefault);
  // Exactly two changes: into the hourglass and back.
  EXPECT_EQ(Capture.Cursors, (std::vector<TCursor>{crHourGlass, crDefault}));
}

TEST_F(FormsLayer, ShowMessageIsAPlainBoxWithTheTitle) {
  Application()->SetTitle(L"OPC DEMO");
  ShowMessage(L"first select OPC Server");
  ASSERT_EQ(Capture.Boxes.size(), 1u);
  EXPECT_EQ(Capture.Boxes[0].Text, L"first select OPC Server");
  EXPECT_EQ(Capture.Boxes[0].Caption, L"OPC DEMO");
  // MB_OK is 0, so no icon or other button flag is set.
  EXPECT_EQ(Capture.Boxes[0].Flags, static_cast<UINT>(MB_OK));
  Application()->SetTitle(L"");
}

// A form with the containers and lists of the four windows.
class TContainerForm : public TForm {
public:
  // A top panel 40 high and a bottom panel 50 high on sheet A leave the list the sheet's height
  // less 90. Sheet B holds an owner-data list view whose OnData names each entry by its index and
  // alternates between the two pictures.
  explicit TContainerForm(TComponent* AOwner) : TForm(AOwner, bsDialog) {
    SetClientSize(400, 300);
    Pages = new TPageControl(this, this);
    Pages->SetAlign(alClient);
    A = new TTabSheet(this, Pages);
    A->SetCaption(L"A");
    Top = new TPanel(this, A);
    // The width 0 is a placeholder beside the height; the alignment stretches the panel across the
    // sheet.
    Top->SetBounds(0, 0, 0, 40);
    Top->SetAlign(alTop);
    Bottom = new TPanel(this, A);
    Bottom->SetBounds(0, 0, 0, 50);
    Bottom->SetAlign(alBottom);
    List = new TListBox(this, A);
    List->SetAlign(alClient);
    Hinted = new TEdit(this, Top);
    Hinted->SetBounds(4, 4, 100, 23);
    Hinted->SetHint(L"line one\r\nline two");
    Hinted->SetShowHint(true);
    Pass = new TEdit(this, Bottom);
    Pass->SetBounds(4, 4, 100, 23);
    Pass->SetPasswordChar(L'*');
    B = new TTabSheet(this, Pages);
    B->SetCaption(L"B");
    Images = new TImageList(this);
    Images->AddPicture(TPictureKind::Folder);
    Images->AddPicture(TPictureKind::Item);
    View = new TListView(this, B);
    View->SetBounds(4, 4, 300, 150);
    View->SetImages(Images);
    View->OnData = [](TObject*, TListItem& It) {
      It.Caption = L"entry " + std::to_wstring(It.Index);
      It.ImageIndex = It.Index % 2;
    };
  }
  TPageControl* Pages;
  TTabSheet *A, *B;
  TPanel *Top, *Bottom;
  TListBox* List;
  TEdit *Hinted, *Pass;
  TImageList* Images;
  TListView* View;
};

TEST_F(FormsLayer, AlignedPanelsHiddenTabsAndHints) {
  auto* F = new TContainerForm(Application());
  F->Show();
  EXPECT_EQ(F->Pages->TabCaptions(), (std::vector<std::wstring>{L"A", L"B"}));
  // Top and bottom panels span the sheet; the list fills what lies between.
  EXPECT_EQ(F->Top->Width(), F->A->ClientWidth());
  EXPECT_EQ(F->Bottom->Top() + F->Bottom->Height(), F->A->ClientHeight());
  EXPECT_EQ(F->List->Top(), 40);
  EXPECT_EQ(F->List->Height(), F->A->ClientHeight() - 90);

  F->B->SetTabVisible(false);
  EXPECT_EQ(F->Pages->TabCaptions(), (std::vector<std::wstring>{L"A"}));
  F->Pages->SetActivePage(F->B);  // a page without a tab cannot be shown
  EXPECT_EQ(F->Pages->ActivePage(), F->A);
  // Hiding the active page's tab and showing B's makes B active, with its list view shown and the
  // list box hidden.
  F->A->SetTabVisible(false);
  F->B->SetTabVisible(true);
  EXPECT_EQ(F->Pages->TabCaptions(), (std::vector<std::wstring>{L"B"}));
  EXPECT_EQ(F->Pages->ActivePage(), F->B);
  EXPECT_TRUE(F->View->Showing());
  EXPECT_FALSE(F->List->Showing());

  EXPECT_EQ(SendMessageW(F->Pass->Handle(), EM_GETPASSWORDCHAR, 0, 0), L'*');
  TOOLINFOW Ti = {};
  Ti.cbSize = sizeof(Ti);
  Ti.hwnd = F->Handle();
  Ti.uId = reinterpret_cast<UINT_PTR>(F->Hinted->Handle());
  wchar_t Text[80] = {};
  Ti.lpszText = Text;
  // The hint's line break is kept in the tooltip text.
  SendMessageW(F->ToolTips(), TTM_GETTEXTW, 80, reinterpret_cast<LPARAM>(&Ti));
  EXPECT_STREQ(Text, L"line one\r\nline two");
}

TEST_F(FormsLayer, OwnerDataListViewAsksForItsEntries) {
  auto* F = new TContainerForm(Application());
  F->Pages->SetActivePage(F->B);
  F->Show();
  // The five entries exist only as a count; their text and pictures come from OnData when the
  // control asks.
  F->View->SetItemCount(5);
  F->View->SetMultiSelect(false);
  F->View->SetItemIndex(3);
  Pump();
  EXPECT_EQ(F->View->ItemIndex(), 3);
  wchar_t Buf[40] = {};
  ListView_GetItemText(F->View->Handle(), 3, 0, Buf, 40);
  EXPECT_STREQ(Buf, L"entry 3");
  LVITEMW It = {};
  It.mask = LVIF_IMAGE;
  It.iItem = 3;
  ListView_GetItem(F->View->Handle(), &It);
  // Entry 3 gets picture 3 % 2 = 1.
  EXPECT_EQ(It.iImage, 1);
  F->View->SetItemCount(0);
  // With no entries there is no selection.
  EXPECT_EQ(F->View->ItemIndex(), -1);
}

TEST_F(FormsLayer, PicturesAreDistinct16By16Icons) {
  const TPictureKind Kinds[] = {TPictureKind::Folder,  TPictureKind::FolderUp,   TPictureKind::Item,
                                TPictureKind::Connect, TPictureKind::Disconnect, TPictureKind::RemoteConnect};
  std::vector<std::vector<DWORD>> Seen;
  for (TPictureKind K : Kinds) {
    HICON Icon = CreatePictureIcon(K);
    ICONINFO Ii = {};
    ASSERT_TRUE(GetIconInfo(Icon, &Ii));
    BITMAP Bm = {};
    // Every icon must have a 16 by 16 colour bitmap.
    GetObjectW(Ii.hbmColor, sizeof(Bm), &Bm);
    EXPECT_EQ(Bm.bmWidth, 16);
    EXPECT_EQ(Bm.bmHeight, 16);
    std::vector<DWORD> Px(256);
    BITMAPINFO Bi = {};
    // A negative height asks for top-down rows at 32 bits a pixel, giving 256 values for 16 by 16
    // pixels.
    Bi.bmiHeader = {sizeof(BITMAPINFOHEADER), 16, -16, 1, 32, BI_RGB};
    HDC Dc = GetDC(nullptr);
    GetDIBits(Dc, Ii.hbmColor, 0, 16, Px.data(), &Bi, DIB_RGB_COLORS);
    ReleaseDC(nullptr, Dc);
    // GetIconInfo gives the caller its own bitmaps, deleted here along with the icon.
    DeleteObject(Ii.hbmColor);
    DeleteObject(Ii.hbmMask);
    DestroyIcon(Icon);
    // Each picture is compared with every earlier one, so no two kinds look the same.
    for (const auto& Other : Seen) EXPECT_NE(Px, Other);
    Seen.push_back(Px);
  }
}

// ---------------------------------------------------------------- INI files

std::string ReadFileBytes(const std::wstring& Path) {
  std::ifstream In(WideToUtf8(Path), std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

class IniFile : public ::testing::Test {
protected:
  void SetUp() override { DeleteFileW(Path.c_str()); }
  void TearDown() override { DeleteFileW(Path.c_str()); }
  // Lies beside the program under its name with .test.ini and is removed before and after each
  // test.
  std::wstring Path = ChangeFileExt(ExecutablePath(), L".test.ini");
};

TEST_F(IniFile, StandardSyntaxAndRoundTrips) {
  TIniFile Ini(Path);
  EXPECT_EQ(Ini.ReadString(L"SERVER", L"LAST", L"none"), L"none");
  EXPECT_FALSE(Ini.SectionExists(L"SERVER"));
  Ini.WriteString(L"SERVER", L"LAST", L"OpcSim.DA3");
  EXPECT_EQ(ReadFileBytes(Path), "[SERVER]\r\nLAST=OpcSim.DA3\r\n");
  // Section and key names match regardless of case.
  EXPECT_EQ(TIniFile(Path).ReadString(L"server", L"last", L""), L"OpcSim.DA3");

  // An empty value exists and is not the default; long values come back whole
  // up to the limit, and beyond it are refused, as is a file beyond its limit.
  Ini.WriteString(L"SERVER", L"EMPTY", L"");
  EXPECT_TRUE(Ini.ValueExists(L"SERVER", L"EMPTY"));
  EXPECT_EQ(Ini.ReadString(L"SERVER", L"EMPTY", L"x"), L"");
  std::wstring Long(5000, L'a');
  Ini.WriteString(L"OTHER", L"LONG", Long);
  EXPECT_EQ(Ini.ReadString(L"OTHER", L"LONG", L""), Long);
  EXPECT_THROW(Ini.WriteString(L"OTHER", L"LONGER", std::wstring(TIniFile::MaxValueLength + 1, L'a')),
               EIniFileException);
  EXPECT_FALSE(Ini.ValueExists(L"OTHER", L"LONGER"));

  Ini.WriteInteger(L"OTHER", L"N", -42);
  EXPECT_EQ(Ini.ReadInteger(L"OTHER", L"N", 0), -42);
  Ini.WriteString(L"OTHER", L"BAD", L"12abc");
  // 12abc is not a whole integer, so the default comes back.
  EXPECT_EQ(Ini.ReadInteger(L"OTHER", L"BAD", 7), 7);
  Ini.WriteBool(L"OTHER", L"B", true);
  EXPECT_TRUE(Ini.ReadBool(L"OTHER", L"B", false));

  Ini.DeleteKey(L"OTHER", L"N");
  EXPECT_FALSE(Ini.ValueExists(L"OTHER", L"N"));
  Ini.EraseSection(L"OTHER");
  EXPECT_FALSE(Ini.SectionExists(L"OTHER"));
  // Erasing one section leaves the others.
  EXPECT_EQ(Ini.ReadString(L"SERVER", L"LAST", L""), L"OpcSim.DA3");
}

TEST_F(IniFile, WhatTheFormatCannotHoldIsRefusedAndNothingWritten) {
  TIniFile Ini(Path);
  Ini.WriteString(L"SERVER", L"LAST", L"kept");
  const std::string Before = ReadFileBytes(Path);
  // Each case would break the line format: a line break that could start a new section, a lone LF,
  // an embedded NUL (built with an explicit length of 3), '=' in a key, an empty key, ']' in a
  // section name, and an empty section.
  const struct {
    const wchar_t* Section;
    const wchar_t* Key;
    std::wstring Value;
  } Cases[] = {
      {L"SERVER", L"LAST", L"a\r\n[EVIL]\r\nX=1"},
      {L"SERVER", L"LAST", L"a\nb"},
      {L"SERVER", L"LAST", std::wstring(L"a\0b", 3)},
      {L"SERVER", L"A=B", L"v"},
      {L"SERVER", L"", L"v"},
      {L"SER]VER", L"LAST", L"v"},
      {L"", L"LAST", L"v"},
  };
  for (const auto& C : Cases) EXPECT_THROW(Ini.WriteString(C.Section, C.Key, C.Value), EIniFileException) << C.Key;
  // Refused writes leave the file the same byte for byte.
  EXPECT_EQ(ReadFileBytes(Path), Before);
}

TEST(IniPaths, ChangeFileExt) {
  const struct {
    const wchar_t *In, *Out;
  } Cases[] = {{L"C:\\app\\OPCPropInfo.exe", L"C:\\app\\OPCPropInfo.ini"},
               {L"C:\\my.app\\tool", L"C:\\my.app\\tool.ini"},
               {L"tool.tar.exe", L"tool.tar.ini"},
               {L"noext", L"noext.ini"}};
  // Only the part after the last dot of the file name is replaced. A dot in a folder name is not
  // an extension, and a name without one gets the new extension appended.
  for (const auto& C : Cases) EXPECT_EQ(ChangeFileExt(C.In, L".ini"), C.Out);
}

}  // namespace

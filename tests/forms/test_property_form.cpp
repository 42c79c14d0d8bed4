// The property info form against the simulation server in-process: an item
// ID typed or picked, and what the form shows of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "FormsTestSupport.h"
#include "Process.h"
#include "SimRegistration.h"
#include "SimTestSupport.h"
#include "ToviCOMDA.h"
#include "ToviDlgBrowse.h"
#include "ToviDlgServerSelect.h"
#include "uMain.h"

using namespace tovi;
using namespace tovi::sim;
using namespace tovi::test;

namespace {

std::shared_ptr<TSimAddressSpace> Space() {
  auto S = std::make_shared<TSimAddressSpace>();
  S->AddItem(L"Read", TSimItemDef(VT_I4, OPC_READABLE).Describe(L"read only"));
  S->AddItem(L"Write", TSimItemDef(VT_R8, OPC_WRITEABLE).Describe(L"write only"));
  S->AddItem(L"Both", TSimItemDef(VT_R4, OPC_READABLE | OPC_WRITEABLE).Describe(L"both"));
  S->AddItem(L"Bare", TSimItemDef(VT_BOOL, OPC_READABLE | OPC_WRITEABLE));  // no property 101
  S->AddItem(L"Dir.Leaf", TSimItemDef(VT_I2, OPC_READABLE).Describe(L"in a branch"));
  return S;
}

// What the form shows of an item.
struct TShown {
  std::wstring DataType, Note;
  bool Enabled, Read, Write;
  bool operator==(const TShown&) const = default;
};
std::ostream& operator<<(std::ostream& O, const TShown& S) {
  return O << "{" << WideToUtf8(S.DataType) << ", " << WideToUtf8(S.Note) << ", enabled " << S.Enabled << ", read "
           << S.Read << ", write " << S.Write << "}";
}
const TShown Reset{L"-", L"-", false, false, false};

class PropertyForm : public ::testing::Test {
protected:
  void SetUp() override {
    DeleteFileW(ConnectIniPath().c_str());
    DeleteFileW(UserIniPath().c_str());
    Application()->Initialize();
    RegisterCOMTransport();
    TSimRegistrationOptions O;
    O.DA3 = Config = TSimServerConfig::Create(TSimProfile::DA3, Space());
    Reg = std::make_unique<TSimClassRegistration>(O);
    F = new TOPCConnectForm1(Application());
    F->OPCServer->SetConnectDelay(0);
    F->Show();
    Pump();
  }
  void TearDown() override {
    Application()->DestroyForms();
    Reg.reset();
    DeleteFileW(ConnectIniPath().c_str());
    simtest::ExpectSimResourcesReleased();
  }
  void Connect() {
    F->ServerCombo->SetText(TSimClassRegistration::ProgID(TSimProfile::DA3));
    MouseClick(F->bConnect);
    ASSERT_TRUE(F->OPCServer->Active());
  }
  // Types an item ID and leaves the field for the server box.
  void Query(const std::wstring& ItemId) {
    F->eItemId->SetFocus();
    F->eItemId->SetText(ItemId);
    Pump();
    F->ServerCombo->SetFocus();
    Pump();
  }
  TShown Shown() const {
    EXPECT_EQ(F->cRead->Enabled(), F->cWrite->Enabled());
    return {F->lDataType->Caption(), F->lNote->Caption(), F->cRead->Enabled(), F->cRead->Checked(),
            F->cWrite->Checked()};
  }

  TComApartment Apartment{COINIT_APARTMENTTHREADED};
  TCapture Capture;
  std::shared_ptr<TSimServerConfig> Config;
  std::unique_ptr<TSimClassRegistration> Reg;
  TOPCConnectForm1* F = nullptr;
};

TEST_F(PropertyForm, LayoutTextsAndTabOrder) {
  EXPECT_EQ(F->Caption(), L"OPC Property Info");
  EXPECT_EQ(F->ClientWidth(), 447);
  EXPECT_EQ(F->ClientHeight(), 259);
  EXPECT_EQ(Place(F->TopPanel), (std::vector<int>{0, 0, 447, 27}));
  const struct {
    TControl* C;
    std::vector<int> Place;  // labels that size themselves: left and top only
    const wchar_t* Text;
  } Table[] = {
      {F->Label1, {13, 46}, L"ItemId"},
      {F->Label3, {13, 104}, L"Datatype"},
      {F->lDataType, {85, 104, 85, 13}, L""},
      {F->Label5, {13, 78}, L"Note"},
      {F->Label6, {13, 137}, L"Readable"},
      {F->Label7, {13, 163}, L"Writable"},
      {F->lNote, {85, 78, 267, 13}, L""},
      {F->eItemId, {85, 42, 163, 21}, L""},
      {F->cRead, {85, 137, 78, 13}, L""},
      {F->cWrite, {85, 163, 78, 13}, L""},
      {F->bSelectItem, {260, 42, 79, 21}, L"Select Item"},
  };
  for (const auto& Row : Table) {
    std::vector<int> Is = Place(Row.C);
    Is.resize(Row.Place.size());
    EXPECT_EQ(Is, Row.Place) << WideToUtf8(Row.Text);
    EXPECT_EQ(Row.C->Text(), Row.Text);
  }
  EXPECT_EQ(F->lNote->Font().Color, RGB(0, 0, 128));
  EXPECT_TRUE(F->lDataType->Font().Bold);
  EXPECT_EQ(F->lDataType->Font().Height, 11);
  EXPECT_EQ(F->eItemId->TabOrder(), 1);
  EXPECT_EQ(F->cRead->TabOrder(), 2);
  EXPECT_EQ(F->cWrite->TabOrder(), 3);
  EXPECT_EQ(F->bSelectItem->TabOrder(), 4);
  // Inherited from the connect form.
  EXPECT_EQ(Place(F->bConnect), (std::vector<int>{284, 4, 18, 18}));
  EXPECT_EQ(F->OPCServer->ClientName(), L"Tovi DA Client");
}

TEST_F(PropertyForm, TypedItemShowsTypeNoteAndRights) {
  Connect();
  const struct {
    const wchar_t* Item;
    TShown Expected;
  } Cases[] = {
      {L"Read", {L"3", L"read only", true, true, false}},
      {L"Write", {L"5", L"write only", true, false, true}},
      {L"Both", {L"4", L"both", true, true, true}},
      {L"Bare", {L"11", L"-", true, true, true}},  // a server item without property 101
      {L"Dir.Leaf", {L"2", L"in a branch", true, true, false}},
      {L"No.Such.Item", Reset},
  };
  for (const auto& C : Cases) {
    Query(C.Item);
    EXPECT_EQ(Shown(), C.Expected) << WideToUtf8(C.Item);
  }
  EXPECT_TRUE(Capture.Errors.empty());

  // Leaving the field empty resets the display and asks the server nothing.
  F->OPCServer->SetActive(false);
  Query(L"");
  EXPECT_EQ(Shown(), Reset);
  EXPECT_TRUE(Capture.Errors.empty());
}

// Leaving the item ID with Tab keeps the keyboard: the focus lands on the next
// control that can take it after the query; Enter queries and stays.
TEST_F(PropertyForm, TabAndEnterInTheItemIdKeepTheKeyboard) {
  Connect();
  const struct {
    const wchar_t* Before;  // the item shown when Tab is pressed
    const wchar_t* Typed;
    bool OnReadBox;         // else on the Select Item button
  } Cases[] = {
      {L"Both", L"Read", true},           // the boxes are enabled again: the first takes the focus
      {L"Both", L"No.Such.Item", false},  // the boxes stay disabled: the button takes it
      {L"", L"Write", false},             // disabled boxes are skipped by Tab
  };
  for (const auto& C : Cases) {
    Query(C.Before);
    F->eItemId->SetFocus();
    F->eItemId->SetText(C.Typed);
    Pump();
    PressKey(VK_TAB);
    Pump();
    EXPECT_EQ(F->ActiveControl(), C.OnReadBox ? static_cast<TControl*>(F->cRead) : F->bSelectItem)
        << WideToUtf8(C.Typed);
  }
  // Enter runs the query where the field stays.
  F->eItemId->SetFocus();
  F->eItemId->SetText(L"Write");
  Pump();
  PressKey(VK_RETURN);
  EXPECT_EQ(Shown(), (TShown{L"5", L"write only", true, false, true}));
  EXPECT_EQ(F->ActiveControl(), F->eItemId);
  EXPECT_TRUE(Capture.Errors.empty());
}

TEST_F(PropertyForm, NotConnectedShowsTheErrorAndResets) {
  Connect();
  Query(L"Both");
  F->OPCServer->SetActive(false);
  // Blanks are an item ID like any other, so they are asked for too.
  for (const wchar_t* Item : {L"Both", L"  "}) {
    Capture.Errors.clear();
    Query(Item);
    EXPECT_EQ(Capture.Errors, (std::vector<std::wstring>{L"Not connected to server"}));
    EXPECT_EQ(Shown(), Reset);
  }
}

TEST_F(PropertyForm, SelectItemPutsThePickedItemAndShowsIt) {
  Connect();
  WhileModal([](TForm* M) {
    auto* D = dynamic_cast<TToviDlgBrowse*>(M);
    ASSERT_NE(D, nullptr);
    D->ListView->SetFocus();
    D->ListView->SetItemIndex(0);  // the branch Dir
    PressKey(VK_RETURN);
    ASSERT_EQ(D->ePath->Text(), L"Dir");
    PressKey(VK_RETURN);  // its one item, selected
  });
  ButtonClick(F->bSelectItem);
  EXPECT_EQ(F->eItemId->Text(), L"Dir.Leaf");
  EXPECT_EQ(Shown(), (TShown{L"2", L"in a branch", true, true, false}));

  // Cancel empties the edit; the next dialog starts in the branch left.
  WhileModal([](TForm* M) {
    auto* D = dynamic_cast<TToviDlgBrowse*>(M);
    ASSERT_NE(D, nullptr);
    EXPECT_EQ(D->ePath->Text(), L"Dir");
    PressKey(VK_ESCAPE);
  });
  ButtonClick(F->bSelectItem);
  EXPECT_EQ(F->eItemId->Text(), L"");
  EXPECT_EQ(Shown(), Reset);
  EXPECT_TRUE(Capture.Errors.empty());
}

TEST_F(PropertyForm, SelectItemWhileDisconnectedShowsNoDialog) {
  Connect();
  Query(L"Both");
  F->OPCServer->SetActive(false);
  WhileModal([](TForm* M) {
    ADD_FAILURE() << "a dialog was shown";
    M->SetModalResult(mrCancel);
  });
  ButtonClick(F->bSelectItem);
  EXPECT_EQ(F->eItemId->Text(), L"");
  EXPECT_EQ(Shown(), Reset);
  EXPECT_TRUE(Capture.Errors.empty());
}

// ---- high DPI: every layout is the one at 96 DPI, scaled by the window's DPI.

struct TDesignRow {
  TControl* C;
  std::vector<int> Place;  // at 96 DPI; fewer numbers: only those are checked
};

// The places of the windows' controls at 96 DPI, from their layout tables.
std::vector<TDesignRow> PropertyFormTable(TOPCConnectForm1* F) {
  return {{F->TopPanel, {0, 0, 447, 27}},       {F->bRemoteConnect, {258, 4, 18, 18}},
          {F->BDisconnect, {310, 4, 18, 18}},   {F->bConnect, {284, 4, 18, 18}},
          {F->ServerCombo, {7, 3, 242, 21}},      {F->Label1, {13, 46}},
          {F->Label3, {13, 104}},               {F->lDataType, {85, 104, 85, 13}},
          {F->lNote, {85, 78, 267, 13}},        {F->eItemId, {85, 42, 163, 21}},
          {F->cRead, {85, 137, 78, 13}},        {F->cWrite, {85, 163, 78, 13}},
          {F->bSelectItem, {260, 42, 79, 21}}};
}
std::vector<TDesignRow> ItemDialogTable(TToviDlgBrowse* D) {
  return {{D->Label3, {8, 8}},           {D->ePath, {64, 4, 273, 23}},      {D->bBack, {344, 5, 23, 22}},
          {D->ListView, {8, 40, 545, 169}}, {D->eFilter, {80, 224, 225, 23}}, {D->cDataType, {80, 260, 225, 23}},
          {D->cWritable, {320, 228, 97, 17}}, {D->cReadable, {320, 263, 97, 17}}, {D->bOk, {440, 224, 113, 25}},
          {D->bCancel, {440, 259, 113, 25}}};
}
std::vector<TDesignRow> ServerDialogTable(TToviSelectServerDlg* D) {
  return {{D->Panel1, {0, 0}},  // the top panel, its height checked below
          {D->cComputerName, {8, 32, 361, 23}},  {D->bRefresh, {384, 32, 75, 25}},
          {D->eServerName, {64, 28, 321, 23}}, {D->eServerClassId, {64, 59, 321, 23}},
          {D->bOkCOM, {392, 28, 75, 25}},      {D->bCancel, {392, 60, 75, 25}}};
}

void ExpectScaled(TForm* F, const std::vector<TDesignRow>& Table, SIZE Client, int Dpi) {
  EXPECT_EQ(F->PixelsPerInch(), Dpi);
  EXPECT_EQ(F->ClientWidth(), MulDiv(Client.cx, Dpi, 96)) << Dpi;
  EXPECT_EQ(F->ClientHeight(), MulDiv(Client.cy, Dpi, 96)) << Dpi;
  for (const TDesignRow& Row : Table) {
    std::vector<int> Is = Place(Row.C), Expected;
    Is.resize(Row.Place.size());
    for (int V : Row.Place) Expected.push_back(MulDiv(V, Dpi, 96));
    EXPECT_EQ(Is, Expected) << WideToUtf8(Row.C->ClassName()) << " at " << Dpi << " DPI";
  }
  // Fonts follow: each control draws with its font's height scaled.
  int Checked = 0;
  for (const TDesignRow& Row : Table) {
    HFONT Font = reinterpret_cast<HFONT>(SendMessageW(Row.C->Handle(), WM_GETFONT, 0, 0));
    LOGFONTW Lf = {};
    if (!Font || !Row.C->Font().Height || !GetObjectW(Font, sizeof(Lf), &Lf)) continue;
    EXPECT_EQ(Lf.lfHeight, MulDiv(Row.C->Font().Height, Dpi, 96)) << WideToUtf8(Row.C->ClassName()) << " " << Dpi;
    ++Checked;
  }
  EXPECT_GT(Checked, 0);
}

int IconWidth(HICON Icon) {
  ICONINFO Ii = {};
  if (!GetIconInfo(Icon, &Ii)) return 0;
  BITMAP Bm = {};
  GetObjectW(Ii.hbmColor, sizeof(Bm), &Bm);
  DeleteObject(Ii.hbmColor);
  DeleteObject(Ii.hbmMask);
  return Bm.bmWidth;
}

// Moved to a monitor of another DPI, the main window lays itself out again.
TEST_F(PropertyForm, LayoutFontsAndPicturesFollowADpiChange) {
  for (int Dpi : {144, 192, 96}) {
    RECT R;
    GetWindowRect(F->Handle(), &R);
    SendMessageW(F->Handle(), WM_DPICHANGED, MAKEWPARAM(Dpi, Dpi), reinterpret_cast<LPARAM>(&R));
    Pump();
    ExpectScaled(F, PropertyFormTable(F), {447, 259}, Dpi);
    EXPECT_EQ(IconWidth(F->bConnect->Picture()), MulDiv(16, Dpi, 96));
  }
}

// Run in a child process by the test below, with Wine's screen DPI set: the
// windows start at that DPI with their layouts scaled.
TEST(HighDpiChild, WindowsStartScaledToTheScreenDpi) {
  wchar_t Buf[16] = {};
  if (!GetEnvironmentVariableW(L"TOVI_EXPECT_DPI", Buf, 16)) GTEST_SKIP() << "run by HighDpi.AtWinesLogPixels";
  const int Dpi = _wtoi(Buf);
  TComApartment Apartment{COINIT_APARTMENTTHREADED};
  Application()->Initialize();
  auto* F = new TOPCConnectForm1(Application());
  F->Show();
  ExpectScaled(F, PropertyFormTable(F), {447, 259}, Dpi);
  EXPECT_EQ(IconWidth(F->bConnect->Picture()), MulDiv(16, Dpi, 96));
  auto* B = new TToviDlgBrowse(Application());
  ExpectScaled(B, ItemDialogTable(B), {561, 309}, Dpi);
  auto* S = new TToviSelectServerDlg(Application());
  ExpectScaled(S, ServerDialogTable(S), {476, 425}, Dpi);
  EXPECT_EQ(S->Panel1->Height(), MulDiv(89, Dpi, 96));
  EXPECT_EQ(S->Panel2->Height(), MulDiv(106, Dpi, 96));
  Application()->DestroyForms();
}

// Wine's screen DPI (the user's LogPixels setting) for a scope; put back after.
class TLogPixels {
public:
  explicit TLogPixels(DWORD Dpi) {
    Had = RegGetValueW(HKEY_CURRENT_USER, Key, L"LogPixels", RRF_RT_REG_DWORD, nullptr, &Old, &Size) == ERROR_SUCCESS;
    RegSetKeyValueW(HKEY_CURRENT_USER, Key, L"LogPixels", REG_DWORD, &Dpi, sizeof(Dpi));
  }
  ~TLogPixels() {
    if (Had)
      RegSetKeyValueW(HKEY_CURRENT_USER, Key, L"LogPixels", REG_DWORD, &Old, sizeof(Old));
    else
      RegDeleteKeyValueW(HKEY_CURRENT_USER, Key, L"LogPixels");
  }

private:
  static constexpr const wchar_t* Key = L"Control Panel\\Desktop";
  DWORD Old = 0, Size = sizeof(DWORD);
  bool Had = false;
};

// Width of a PNG picture, from its header.
int PngWidth(const std::wstring& Path) {
  std::ifstream In(std::filesystem::path(Path), std::ios::binary);
  unsigned char H[24] = {};
  In.read(reinterpret_cast<char*>(H), 24);
  return In ? (H[16] << 24) | (H[17] << 16) | (H[18] << 8) | H[19] : 0;
}

// At 96, 144 and 192 DPI: the windows' places in a program started at that
// DPI, and pictures of every window under build/screens/dpi-<DPI>/.
TEST(HighDpi, AtWinesLogPixels) {
  for (DWORD Dpi : {96u, 144u, 192u}) {
    TLogPixels Setting(Dpi);
    SetEnvironmentVariableW(L"TOVI_EXPECT_DPI", std::to_wstring(Dpi).c_str());
    TProcessResult Child =
        RunProcess(L"\"" + ExeDir() + L"test_forms.exe\" --gtest_filter=HighDpiChild.*", 120000);
    SetEnvironmentVariableW(L"TOVI_EXPECT_DPI", nullptr);
    EXPECT_EQ(Child.ExitCode, 0u) << Dpi << " DPI:\n" << Child.Out;
    EXPECT_EQ(Child.Out.find("[  SKIPPED ]"), std::string::npos) << Child.Out;

    const std::wstring Folder = ExeDir() + L"..\\screens\\dpi-" + std::to_wstring(Dpi);
    std::filesystem::create_directories(std::filesystem::path(Folder));
    TProcessResult Screens = RunProcess(L"\"" + ExeDir() + L"screens.exe\" \"" + Folder + L"\"", 60000);
    ASSERT_EQ(Screens.ExitCode, 0u) << Screens.Err;
    // Each picture is the window, frame included: at least its client width scaled.
    const struct {
      const wchar_t* Name;
      int ClientWidth;
    } Pictures[] = {{L"connect-form", 546},      {L"property-info-form", 447}, {L"item-dialog", 561},
                    {L"server-dialog-com", 476}, {L"server-dialog-xml", 476}};
    for (const auto& P : Pictures) {
      int W = PngWidth(Folder + L"\\" + P.Name + L".png");
      EXPECT_GE(W, MulDiv(P.ClientWidth, Dpi, 96)) << WideToUtf8(P.Name) << " at " << Dpi;
      EXPECT_LT(W, MulDiv(P.ClientWidth, Dpi, 96) + MulDiv(40, Dpi, 96)) << WideToUtf8(P.Name) << " at " << Dpi;
    }
  }
}

}  // namespace
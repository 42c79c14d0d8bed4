// The item selection dialog on the server component's own browser, against
// the simulation server in-process, driven inside its modal loop.
#include <gtest/gtest.h>

#include <algorithm>

#include "FormsTestSupport.h"
#include "SimRegistration.h"
#include "SimTestSupport.h"
#include "ToviCOMDA.h"
#include "Tovi.h"
#include "ToviDlgBrowse.h"

using namespace tovi;
using namespace tovi::sim;
using namespace tovi::test;

namespace {

using Names = std::vector<std::wstring>;

//   A.X (I4, rw)  A.Y (R8, r)  A.S (R4, r)  A.B.Z (R4, w)  A.B.W (I4, rw)
//   Top (BSTR, r)  Empty (branch)
std::shared_ptr<TSimAddressSpace> Space() {
  auto S = std::make_shared<TSimAddressSpace>();
  const DWORD R = OPC_READABLE, W = OPC_WRITEABLE, RW = R | W;
  S->AddItem(L"A.X", TSimItemDef(VT_I4, RW));
  S->AddItem(L"A.Y", TSimItemDef(VT_R8, R));
  S->AddItem(L"A.S", TSimItemDef(VT_R4, R));
  S->AddItem(L"A.B.Z", TSimItemDef(VT_R4, W));
  S->AddItem(L"A.B.W", TSimItemDef(VT_I4, RW));
  S->AddItem(L"Top", TSimItemDef(VT_BSTR, R));
  S->AddBranch(L"Empty");
  return S;
}

TToviDlgBrowse* Dlg(TForm* F) {
  auto* D = dynamic_cast<TToviDlgBrowse*>(F);
  EXPECT_NE(D, nullptr);
  return D;
}

// The list as the user sees it: captions, branches marked with a slash; sorted,
// as the order is the server's.
Names Listing(TToviDlgBrowse* D) {
  Names N;
  for (int I = 0; I < D->ListView->ItemCount(); ++I) {
    TListItem It = D->ListView->Item(I);
    N.push_back(It.Caption + (It.ImageIndex == 0 ? L"/" : L""));
  }
  std::sort(N.begin(), N.end());
  return N;
}

int IndexOf(TToviDlgBrowse* D, const std::wstring& Caption) {
  for (int I = 0; I < D->ListView->ItemCount(); ++I)
    if (D->ListView->Item(I).Caption == Caption) return I;
  ADD_FAILURE() << "not listed: " << WideToUtf8(Caption);
  return -1;
}

// A double click of the user on a list entry.
void DblClickEntry(TToviDlgBrowse* D, const std::wstring& Caption) {
  int I = IndexOf(D, Caption);
  RECT R = {LVIR_LABEL};
  SendMessageW(D->ListView->Handle(), LVM_GETITEMRECT, I, reinterpret_cast<LPARAM>(&R));
  LPARAM At = MAKELPARAM((R.left + R.right) / 2, (R.top + R.bottom) / 2);
  HWND L = D->ListView->Handle();
  SendMessageW(L, WM_LBUTTONDOWN, MK_LBUTTON, At);
  SendMessageW(L, WM_LBUTTONUP, 0, At);
  SendMessageW(L, WM_LBUTTONDBLCLK, MK_LBUTTON, At);
  SendMessageW(L, WM_LBUTTONUP, 0, At);
  Pump();
}

// Selects an entry and presses a key in the list.
void KeyOnEntry(TToviDlgBrowse* D, const std::wstring& Caption, WORD Key) {
  D->ListView->SetFocus();
  if (!Caption.empty()) D->ListView->SetItemIndex(IndexOf(D, Caption));
  PressKey(Key);
}

// A choice in a drop-down list, as the platform reports the user's.
void Choose(TComboBox* Combo, int Index) {
  SendMessageW(Combo->Handle(), CB_SETCURSEL, Index, 0);
  SendMessageW(GetParent(Combo->Handle()), WM_COMMAND, MAKEWPARAM(Combo->ControlId(), CBN_SELCHANGE),
               reinterpret_cast<LPARAM>(Combo->Handle()));
  Pump();
}

class ItemDialog : public ::testing::Test {
protected:
  void SetUp() override {
    Application()->Initialize();
    RegisterCOMTransport();
  }
  void TearDown() override {
    Svr.reset();
    Application()->DestroyForms();
    Reg.reset();
    simtest::ExpectSimResourcesReleased();
  }
  TToviBrowser* Open(TSimProfile P = TSimProfile::DA3) {
    Config = TSimServerConfig::Create(P, Space());
    // A DA 3.0 server is walked through IOPCBrowse only.
    if (P == TSimProfile::DA3) Config->HasBrowseAddressSpace = false;
    TSimRegistrationOptions O;
    (P == TSimProfile::DA2 ? O.DA2 : O.DA3) = Config;
    Reg = std::make_unique<TSimClassRegistration>(O);
    Svr.reset(new TToviServer(nullptr));
    Svr->SetConnectDelay(0);
    Svr->Connect(TSimClassRegistration::ProgID(P), L"");
    return Svr->Browser();
  }

  TComApartment Apartment{COINIT_APARTMENTTHREADED};
  TCapture Capture;
  std::shared_ptr<TSimServerConfig> Config;
  std::unique_ptr<TSimClassRegistration> Reg;
  TOwned<TToviServer> Svr;
};

TEST_F(ItemDialog, LayoutAndTexts) {
  auto* D = new TToviDlgBrowse(Application());
  EXPECT_EQ(D->Caption(), L"Select OPC Item");
  EXPECT_EQ(D->ClientWidth(), 561);
  EXPECT_EQ(D->ClientHeight(), 309);
  EXPECT_EQ(D->BorderStyle(), bsDialog);
  EXPECT_EQ(D->Position(), poScreenCenter);
  const struct {
    TControl* C;
    std::vector<int> Place;  // labels size themselves: left and top only
    const wchar_t* Text;
  } Table[] = {
      {D->Label3, {8, 8}, L"Path"},
      {D->ePath, {64, 4, 273, 23}, L""},
      {D->bBack, {344, 5, 23, 22}, L""},
      {D->ListView, {8, 40, 545, 169}, L""},
      {D->Label1, {8, 228}, L"Filter"},
      {D->eFilter, {80, 224, 225, 23}, L""},
      {D->Label2, {8, 264}, L"Data type"},
      {D->cDataType, {80, 260, 225, 23}, L""},
      {D->cWritable, {320, 228, 97, 17}, L"Writable"},
      {D->cReadable, {320, 263, 97, 17}, L"Readable"},
      {D->bOk, {440, 224, 113, 25}, L"&Open"},
      {D->bCancel, {440, 259, 113, 25}, L"&Cancel"},
  };
  for (const auto& Row : Table) {
    std::vector<int> Is = Place(Row.C);
    Is.resize(Row.Place.size());
    EXPECT_EQ(Is, Row.Place) << WideToUtf8(Row.C->ClassName() + L" " + Row.Text);
    EXPECT_EQ(Row.C->Text(), Row.Text);
  }
  EXPECT_TRUE(D->ePath->ReadOnly());
  EXPECT_NE(D->bBack->Picture(), nullptr);
  // The Up button has a tooltip like the others.
  EXPECT_EQ(D->bBack->Hint(), L"Up one level");
  TOOLINFOW Ti = {};
  Ti.cbSize = sizeof(Ti);
  Ti.hwnd = D->Handle();
  Ti.uId = reinterpret_cast<UINT_PTR>(D->bBack->Handle());
  wchar_t Tip[80] = {};
  Ti.lpszText = Tip;
  SendMessageW(D->ToolTips(), TTM_GETTEXTW, 80, reinterpret_cast<LPARAM>(&Ti));
  EXPECT_STREQ(Tip, L"Up one level");
  EXPECT_EQ(D->ImageList1->Count(), 2);
  EXPECT_TRUE(D->ListView->MultiSelect());
  EXPECT_TRUE(D->bOk->Default());
  EXPECT_TRUE(D->bCancel->Cancel());
  EXPECT_EQ(D->bCancel->ModalResult(), mrCancel);
  EXPECT_EQ(D->cDataType->Style(), csDropDownList);
  ASSERT_EQ(D->cDataType->ItemCount(), 32);
  // The index is the VARTYPE.
  for (auto [Index, Name] : {std::pair{0, L"EMPTY"}, {4, L"R4"}, {8, L"BSTR"}, {15, L"undef"}, {31, L"LPWSTR"}})
    EXPECT_EQ(D->cDataType->Item(Index), Name);
}

// Both browsers: down with a double click and with Space, up with Backspace
// and the back button, nothing above the root, an item chosen with a double click.
class ItemDialogWalk : public ItemDialog, public ::testing::WithParamInterface<TSimProfile> {};

TEST_P(ItemDialogWalk, DownUpAndChoose) {
  TToviBrowser* B = Open(GetParam());
  WhileModal([&](TForm* F) {
    TToviDlgBrowse* D = Dlg(F);
    EXPECT_FALSE(D->ListView->MultiSelect());
    EXPECT_EQ(D->cDataType->Text(), L"EMPTY");
    EXPECT_EQ(D->ePath->Text(), L"root");
    EXPECT_EQ(Listing(D), (Names{L"A/", L"Empty/", L"Top"}));
    EXPECT_EQ(D->ListView->ItemIndex(), 0);

    DblClickEntry(D, L"A");
    EXPECT_EQ(D->ePath->Text(), L"A");
    EXPECT_EQ(Listing(D), (Names{L"B/", L"S", L"X", L"Y"}));
    EXPECT_EQ(D->ListView->ItemIndex(), 0);
    KeyOnEntry(D, L"B", VK_SPACE);
    EXPECT_EQ(D->ePath->Text(), L"B");
    EXPECT_EQ(Listing(D), (Names{L"W", L"Z"}));
    // Space on an item enters nothing.
    KeyOnEntry(D, L"W", VK_SPACE);
    EXPECT_EQ(D->ePath->Text(), L"B");
    KeyOnEntry(D, L"", VK_BACK);
    EXPECT_EQ(D->ePath->Text(), L"A");
    MouseClick(D->bBack);
    EXPECT_EQ(D->ePath->Text(), L"root");
    MouseClick(D->bBack);
    KeyOnEntry(D, L"", VK_BACK);
    EXPECT_EQ(D->ePath->Text(), L"root");
    EXPECT_EQ(Listing(D), (Names{L"A/", L"Empty/", L"Top"}));
    EXPECT_EQ(ModalForm(), D);

    // Enter on a branch enters it; on an item chooses it.
    KeyOnEntry(D, L"A", VK_RETURN);
    EXPECT_EQ(D->ePath->Text(), L"A");
    KeyOnEntry(D, L"B", VK_RETURN);
    DblClickEntry(D, L"Z");
  });
  EXPECT_EQ(SelectItemDialog(B, true), L"A.B.Z");
  EXPECT_TRUE(Capture.Errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, ItemDialogWalk, ::testing::Values(TSimProfile::DA2, TSimProfile::DA3));

// The list's pictures are drawn again at the new size when the DPI changes.
TEST_F(ItemDialog, PicturesFollowADpiChange) {
  auto* D = new TToviDlgBrowse(Application());
  for (int Dpi : {192, 144, 96}) {
    RECT R;
    GetWindowRect(D->Handle(), &R);
    SendMessageW(D->Handle(), WM_DPICHANGED, MAKEWPARAM(Dpi, Dpi), reinterpret_cast<LPARAM>(&R));
    Pump();
    int W = 0, H = 0;
    ASSERT_TRUE(ImageList_GetIconSize(D->ImageList1->Handle(), &W, &H));
    EXPECT_EQ(W, MulDiv(16, Dpi, 96)) << Dpi;
    EXPECT_EQ(D->ImageList1->Count(), 2);
  }
  D->Free();
}

TEST_F(ItemDialog, FiltersReachTheBrowser) {
  TToviBrowser* B = Open();
  WhileModal([&](TForm* F) {
    TToviDlgBrowse* D = Dlg(F);
    DblClickEntry(D, L"A");
    // Of the items only those of type R4; branches stay.
    Choose(D->cDataType, 4);
    EXPECT_EQ(B->Datatype(), vtR4);
    EXPECT_EQ(Listing(D), (Names{L"B/", L"S"}));
    ButtonClick(D->cWritable);
    EXPECT_EQ(B->AccessRights(), 1u << opcWritable);
    EXPECT_EQ(Listing(D), (Names{L"B/"}));
    ButtonClick(D->cReadable);
    EXPECT_EQ(B->AccessRights(), (1u << opcWritable) | (1u << opcReadable));
    Choose(D->cDataType, 0);
    EXPECT_EQ(B->Datatype(), vtEMPTY);
    // Readable or writable: every item.
    EXPECT_EQ(Listing(D), (Names{L"B/", L"S", L"X", L"Y"}));
    ButtonClick(D->cWritable);
    ButtonClick(D->cReadable);
    EXPECT_EQ(B->AccessRights(), 0);

    // Enter in the filter field lists again and chooses nothing.
    D->eFilter->SetFocus();
    D->eFilter->SetText(L"Y");
    PressKey(VK_RETURN);
    EXPECT_EQ(B->Filter(), L"Y");
    EXPECT_EQ(Listing(D), (Names{L"Y"}));  // a DA 3.0 server filters branches by name too
    EXPECT_EQ(ModalForm(), D);
    // So does leaving the field.
    D->eFilter->SetText(L"");
    D->ListView->SetFocus();
    Pump();
    EXPECT_EQ(Listing(D), (Names{L"B/", L"S", L"X", L"Y"}));
    PressKey(VK_ESCAPE);
  });
  EXPECT_EQ(SelectItemDialog(B, true), L"");
  EXPECT_TRUE(Capture.Errors.empty());
}

// A click that takes the focus from the filter field is not lost in the
// refresh that leaving the field starts.
TEST_F(ItemDialog, ClicksThatLeaveTheFilterAreNotLost) {
  TToviBrowser* B = Open();
  auto Click = [](TControl* C) {
    LPARAM At = MAKELPARAM(C->Width() / 2, C->Height() / 2);
    PostMessageW(C->Handle(), WM_LBUTTONDOWN, MK_LBUTTON, At);
    PostMessageW(C->Handle(), WM_LBUTTONUP, 0, At);
    Pump();
  };
  bool LeftOpen = false;
  WhileModal([&](TForm* F) {
    TToviDlgBrowse* D = Dlg(F);
    for (TCheckBox* Box : {D->cWritable, D->cReadable}) {
      D->eFilter->SetFocus();
      D->eFilter->SetText(L"*");
      Click(Box);
      EXPECT_TRUE(Box->Checked());
      EXPECT_NE(GetCapture(), Box->Handle());
    }
    EXPECT_EQ(B->AccessRights(), (1u << opcWritable) | (1u << opcReadable));
    D->eFilter->SetFocus();
    D->eFilter->SetText(L"X");
    Click(D->bCancel);
    LeftOpen = D->ModalResult() != mrCancel;
    EXPECT_NE(GetCapture(), D->bCancel->Handle());
  });
  EXPECT_EQ(SelectItemDialog(B, true), L"");
  EXPECT_FALSE(LeftOpen);
  EXPECT_TRUE(Capture.Errors.empty());
}

TEST_F(ItemDialog, EmptyListingChoosesNothing) {
  TToviBrowser* B = Open();
  WhileModal([&](TForm* F) {
    TToviDlgBrowse* D = Dlg(F);
    DblClickEntry(D, L"Empty");
    EXPECT_EQ(D->ePath->Text(), L"Empty");
    EXPECT_EQ(D->ListView->ItemCount(), 0);
    EXPECT_EQ(D->ListView->ItemIndex(), -1);
    ButtonClick(D->bOk);
    KeyOnEntry(D, L"", VK_RETURN);
    KeyOnEntry(D, L"", VK_SPACE);
    EXPECT_EQ(ModalForm(), D);
    ButtonClick(D->bCancel);
  });
  EXPECT_EQ(SelectItemDialog(B, true), L"");
}

TEST_F(ItemDialog, NextDialogContinuesWhereTheLastEndedWithItsOwnFilters) {
  TToviBrowser* B = Open();
  WhileModal([&](TForm* F) {
    TToviDlgBrowse* D = Dlg(F);
    DblClickEntry(D, L"A");
    DblClickEntry(D, L"B");
    Choose(D->cDataType, 4);
    ButtonClick(D->cReadable);
    PressKey(VK_ESCAPE);
  });
  EXPECT_EQ(SelectItemDialog(B, true), L"");

  WhileModal([&](TForm* F) {
    TToviDlgBrowse* D = Dlg(F);
    EXPECT_EQ(D->ePath->Text(), L"B");
    EXPECT_EQ(D->cDataType->Text(), L"EMPTY");
    EXPECT_FALSE(D->cReadable->Checked());
    EXPECT_EQ(B->Datatype(), vtEMPTY);
    EXPECT_EQ(B->AccessRights(), 0);
    EXPECT_EQ(Listing(D), (Names{L"W", L"Z"}));
    DblClickEntry(D, L"W");
  });
  EXPECT_EQ(SelectItemDialog(B, false), L"A.B.W");

  WhileModal([&](TForm* F) {
    EXPECT_EQ(Dlg(F)->ePath->Text(), L"root");
    PressKey(VK_ESCAPE);
  });
  EXPECT_EQ(SelectItemDialog(B, true), L"");
}

TEST_F(ItemDialog, NoDialogWithoutAConnectedServer) {
  EXPECT_EQ(SelectItemDialog(nullptr, true), L"");
  TToviBrowser* B = Open();
  Svr->SetActive(false);
  // A dialog that showed would be ended here.
  WhileModal([](TForm* F) {
    ADD_FAILURE() << "a dialog was shown";
    F->SetModalResult(mrCancel);
  });
  EXPECT_EQ(SelectItemDialog(B, true), L"");
}

// A first listing that fails shows its error in a box that leaves the window
// under the dialog disabled while the dialog is up.
TEST_F(ItemDialog, AFailedFirstListingKeepsTheDialogModal) {
  TToviBrowser* B = Open();
  auto* Main = new TForm(Application());
  Main->SetClientSize(300, 200);
  Main->Show();
  Pump();
  Config->Faults.FailCall(L"IOPCBrowse::Browse", E_FAIL);
  TRealBoxes Boxes(Main->Handle());
  bool EnabledInLoop = true;
  WhileModal([&](TForm*) {
    EnabledInLoop = IsWindowEnabled(Main->Handle()) != FALSE;
    PressKey(VK_ESCAPE);
  });
  EXPECT_EQ(SelectItemDialog(B, true), L"");
  EXPECT_FALSE(EnabledInLoop);
  ASSERT_EQ(Boxes.Seen.size(), 1u);
  EXPECT_NE(Boxes.Seen[0].Owner, Main->Handle());
  EXPECT_FALSE(Boxes.Seen[0].WatchedEnabled);
  EXPECT_TRUE(IsWindowEnabled(Main->Handle()));
}

TEST_F(ItemDialog, BrowserErrorsAreShownAndTheListStaysEmpty) {
  TToviBrowser* B = Open();
  WhileModal([&](TForm* F) {
    TToviDlgBrowse* D = Dlg(F);
    Config->Faults.FailCall(L"IOPCBrowse::Browse", E_FAIL);
    ButtonClick(D->cReadable);
    EXPECT_EQ(Capture.Errors.size(), 1u);
    EXPECT_EQ(D->ListView->ItemCount(), 0);
    EXPECT_EQ(ModalForm(), D);
    Config->Faults.ClearCall(L"IOPCBrowse::Browse");
    ButtonClick(D->cReadable);
    EXPECT_EQ(Listing(D), (Names{L"A/", L"Empty/", L"Top"}));

    // The server goes away while the dialog is open.
    Svr->SetActive(false);
    ButtonClick(D->cWritable);
    EXPECT_EQ(Capture.Errors.size(), 2u);
    EXPECT_FALSE(Capture.Errors.back().empty());
    EXPECT_EQ(D->ListView->ItemCount(), 0);
    PressKey(VK_ESCAPE);
  });
  EXPECT_EQ(SelectItemDialog(B, true), L"");

  // A first listing that fails still opens the dialog, empty.
  Svr->SetActive(true);
  Config->Faults.FailCall(L"IOPCBrowse::Browse", E_FAIL);
  Capture.Errors.clear();
  WhileModal([&](TForm* F) {
    EXPECT_EQ(Capture.Errors.size(), 1u);
    EXPECT_EQ(Dlg(F)->ListView->ItemCount(), 0);
    PressKey(VK_ESCAPE);
  });
  EXPECT_EQ(SelectItemDialog(B, true), L"");
}

}  // namespace

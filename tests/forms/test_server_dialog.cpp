// The server selection dialog over the simulation server's classes and its
// test-only enumerator, driven inside its modal loop.
#include <gtest/gtest.h>

#include "FormsTestSupport.h"
#include "SimRegistration.h"
#include "SimServerList.h"
#include "SimTestSupport.h"
#include "ToviCOMDA.h"
#include "ToviDlgServerSelect.h"

using namespace tovi;
using namespace tovi::sim;
using namespace tovi::test;

namespace {

// Fixture for the server dialog tests. Before each test it prepares the application, the COM
// transport, simulated DA2 and DA3 classes with a server list, and a fresh TToviServer. After each
// test it checks that every simulated resource was released and the screen cursor is back to
// default.
class ServerDialog : public ::testing::Test {
protected:
  // WithServers() is virtual and is called here rather than in the constructor, so the override in
  // ServerDialogNoServers takes effect. Both profiles are always registered; only their catalog
  // entries depend on the subclass.
  void SetUp() override {
    Application()->Initialize();
    RegisterCOMTransport();
    TSimRegistrationOptions O;
    O.DA2 = TSimServerConfig::Create(TSimProfile::DA2);
    O.DA3 = TSimServerConfig::Create(TSimProfile::DA3);
    O.ServerList = true;
    O.AddToCatalog = WithServers();
    Reg = std::make_unique<TSimClassRegistration>(O);
    // Created after the registration so that TearDown can release the server before the classes it
    // may use are unregistered.
    Svr.reset(new TToviServer(nullptr));
  }
  // Undoes SetUp in reverse order. Fault injection and the network-computers hook are
  // process-wide, so they are reset here; otherwise a later test would inherit failing enumerators
  // or FailingNetwork. The final cursor check catches a dialog that left the hourglass set.
  void TearDown() override {
    Svr.reset();
    Application()->DestroyForms();
    TSimServerCatalog::Instance().Faults.Clear();
    SetNetworkComputersFunc(nullptr);
    Reg.reset();
    simtest::ExpectSimResourcesReleased();
    EXPECT_EQ(Screen()->Cursor(), crDefault);
  }
  virtual bool WithServers() const { return true; }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT_* macros cannot be used in a function
  // that returns a value.
  static TToviSelectServerDlg* Dlg(TForm* F) {
    auto* D = dynamic_cast<TToviSelectServerDlg*>(F);
    EXPECT_NE(D, nullptr);
    return D;
  }
  static std::wstring ClsId(TSimProfile P) { return TSimClassRegistration::ClassIdText(P); }
  static std::wstring ProgID(TSimProfile P) { return TSimClassRegistration::ProgID(P); }
  // The list entry of a profile's class.
  static int EntryOf(TToviSelectServerDlg* D, TSimProfile P) {
    // A negative result means the class is not listed, which is why the tests guard with ASSERT_GE
    // before relying on it.
    return D->OPCServerBrowser()->FindByClassId(ClsId(P));
  }

  // Members are built before SetUp and destroyed in reverse order after TearDown, so the COM
  // apartment outlives the capture, the registration and the server.
  TComApartment Apartment{COINIT_APARTMENTTHREADED};
  // Records the error messages shown, each cursor change, and the cursor in effect at each error;
  // the tests below read all three.
  TCapture Capture;
  std::unique_ptr<TSimClassRegistration> Reg;
  TOwned<TToviServer> Svr;
};

TEST_F(ServerDialog, LayoutTextsAndOnlyTheRegisteredTransportsTab) {
  // WhileModal only queues the lambda. It runs inside the modal loop of the dialog that the call
  // after it opens, so each test's assertions follow the WhileModal block.
  WhileModal([](TForm* F) {
    TToviSelectServerDlg* D = Dlg(F);
    EXPECT_EQ(D->Caption(), L"Select OPC Server");
    EXPECT_EQ(D->ClientWidth(), 476);
    EXPECT_EQ(D->ClientHeight(), 425);
    // A fixed-size dialog: it has a system menu but no minimize or maximize box and no sizing
    // frame.
    LONG Style = GetWindowLongW(D->Handle(), GWL_STYLE);
    EXPECT_TRUE(Style & WS_SYSMENU);
    EXPECT_FALSE(Style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME));
    // XML is asked for, but no XML transport is registered.
    EXPECT_EQ(D->PageControl1->TabCaptions(), (std::vector<std::wstring>{L"COM"}));
    EXPECT_EQ(D->PageControl1->ActivePage(), D->SheetCOM);

    // The XML tab's controls are checked as well: they exist on the form even though their tab is
    // not shown. On a mismatch the control's text is printed to tell the rows apart.
    const struct {
      TControl* C;
      std::vector<int> Place;
    } Table[] = {
        {D->cComputerName, {8, 32, 361, 23}}, {D->bRefresh, {384, 32, 75, 25}},
        {D->eServerName, {64, 28, 321, 23}},  {D->eServerClassId, {64, 59, 321, 23}},
        {D->bOkCOM, {392, 28, 75, 25}},       {D->bCancel, {392, 60, 75, 25}},
        {D->eURL, {56, 24, 313, 23}},         {D->eProxy, {56, 68, 313, 23}},
        {D->eUser, {56, 104, 313, 23}},       {D->ePass, {56, 136, 313, 23}},
        {D->bOkXML, {392, 317, 75, 25}},      {D->Button2, {392, 348, 75, 25}},
    };
    for (const auto& Row : Table) EXPECT_EQ(Place(Row.C), Row.Place) << WideToUtf8(Row.C->Text());
    const struct {
      TLabel* L;
      int Left, Top;
      const wchar_t* Text;
    } Labels[] = {{D->Label2, 8, 8, L"Computer name "}, {D->Label1, 8, 64, L"Available servers"},
                  {D->Label8, 8, 32, L"Name"},          {D->Label9, 8, 64, L"ClsId"},
                  {D->Label4, 8, 28, L"URL"},           {D->Label3, 8, 72, L"Proxy"},
                  {D->Label5, 8, 108, L"User"},         {D->Label6, 8, 140, L"Pass"}};
    for (const auto& L : Labels) {
      EXPECT_EQ(L.L->Text(), L.Text);
      EXPECT_EQ(L.L->Left(), L.Left);
      EXPECT_EQ(L.L->Top(), L.Top);
    }
    // The panels frame the server list.
    EXPECT_EQ(D->Panel1->Height(), 89);
    EXPECT_EQ(D->Panel2->Height(), 106);
    EXPECT_EQ(D->ListBox1->Top(), 89);
    // The list fills the sheet between the two panels; for example, a 400-pixel client height
    // leaves 400 − 89 − 106 = 205.
    EXPECT_EQ(D->ListBox1->Height(), D->SheetCOM->ClientHeight() - 89 - 106);
    EXPECT_EQ(D->ListBox1->ItemHeight(), 15);
    EXPECT_EQ(D->Panel3->Height(), 225);
    EXPECT_EQ(D->bOkCOM->Caption(), L"&Ok");
    EXPECT_EQ(D->bCancel->Caption(), L"&Cancel");
    EXPECT_EQ(D->bRefresh->Caption(), L"&Refresh");
    EXPECT_FALSE(D->eServerName->TabStop());
    EXPECT_FALSE(D->eServerClassId->TabStop());
    EXPECT_EQ(D->ePass->PasswordChar(), L'*');
    // rfind with a start position of 0 only matches at the beginning, so this is a starts-with
    // test.
    EXPECT_EQ(D->eURL->Text().rfind(L"http://", 0), 0u);
    EXPECT_NE(D->eURL->Text().find(L"/opcxmlda/servername"), std::wstring::npos);
    PressKey(VK_ESCAPE);
  });
  // The dialog was closed with Esc, so the call reports no selection.
  EXPECT_FALSE(Svr->SelectServerDialog(AllDAServers, true, true));
}

TEST_F(ServerDialog, InstalledServerIsSelectedAndOkSetsItsClassId) {
  // A ProgID is set, yet the dialog shows and selects the matching entry by class ID.
  Svr->SetServerName(ProgID(TSimProfile::DA3));
  WhileModal([this](TForm* F) {
    TToviSelectServerDlg* D = Dlg(F);
    EXPECT_EQ(D->eServerName->Text(), D->OPCServerBrowser()->Items(EntryOf(D, TSimProfile::DA3))->ServerName());
    EXPECT_EQ(D->eServerClassId->Text(), ClsId(TSimProfile::DA3));
    ASSERT_GE(EntryOf(D, TSimProfile::DA3), 0);
    EXPECT_EQ(D->ListBox1->ItemIndex(), EntryOf(D, TSimProfile::DA3));
    EXPECT_EQ(D->ListBox1->ItemCount(), D->OPCServerBrowser()->Count());
    // A click in the list carries that entry into the name fields.
    D->ListBox1->SetItemIndex(EntryOf(D, TSimProfile::DA2));
    SendMessageW(D->ListBox1->Handle(), WM_KEYDOWN, VK_DOWN, 0);  // moves on and notifies, as a user's key
    // Down then Up returns to the DA2 entry. Both keys send the selection-change notification that
    // SetItemIndex alone does not send.
    SendMessageW(D->ListBox1->Handle(), WM_KEYDOWN, VK_UP, 0);
    Pump();
    EXPECT_EQ(D->eServerClassId->Text(), ClsId(TSimProfile::DA2));
    PressKey(VK_RETURN);
  });
  EXPECT_TRUE(Svr->SelectServerDialog(AllDAServers, true, true));
  // OK stores the class ID text, not the ProgID the test started with, and does not connect.
  EXPECT_EQ(Svr->ServerName(), ClsId(TSimProfile::DA2));
  EXPECT_EQ(Svr->Protocol(), coCOM);
  EXPECT_FALSE(Svr->Active());
  EXPECT_TRUE(Capture.Errors.empty());
}

TEST_F(ServerDialog, DoubleClickChoosesAndComputerIsCopiedBack) {
  WhileModal([this](TForm* F) {
    TToviSelectServerDlg* D = Dlg(F);
    // Cleared so that the check after the dialog shows the computer field being copied back to the
    // component.
    D->cComputerName->SetText(L"");
    int I = EntryOf(D, TSimProfile::DA3);
    RECT R;
    // The click lands a few pixels inside the entry's own rectangle. The message sequence down,
    // up, double-click, up matches what Windows sends for a real double-click.
    SendMessageW(D->ListBox1->Handle(), LB_GETITEMRECT, I, reinterpret_cast<LPARAM>(&R));
    LPARAM At = MAKELPARAM(R.left + 5, R.top + 3);
    SendMessageW(D->ListBox1->Handle(), WM_LBUTTONDOWN, MK_LBUTTON, At);
    SendMessageW(D->ListBox1->Handle(), WM_LBUTTONUP, 0, At);
    SendMessageW(D->ListBox1->Handle(), WM_LBUTTONDBLCLK, MK_LBUTTON, At);
    SendMessageW(D->ListBox1->Handle(), WM_LBUTTONUP, 0, At);
    Pump();
  });
  EXPECT_TRUE(Svr->SelectServer());
  EXPECT_EQ(Svr->ServerName(), ClsId(TSimProfile::DA3));
  EXPECT_EQ(Svr->ComputerName(), L"");
}

TEST_F(ServerDialog, CancelAndEscLeaveTheComponentAsItWas) {
  Svr->SetServerName(ProgID(TSimProfile::DA2));
  Svr->SetComputerName(L"");
  // The xml-user and xml-proxy parameters pre-fill the User and Proxy fields. There is no password
  // parameter, so Pass stays empty.
  TStringList P;
  P.Add(L"xml-user=bob");
  P.Add(L"xml-proxy=proxy:8080");
  Svr->SetParams(P);
  // Every field is edited and then both ways of dismissing are tried. Each pass must leave the
  // name, computer, parameters and protocol exactly as set before.
  for (bool ByEsc : {false, true}) {
    WhileModal([ByEsc](TForm* F) {
      TToviSelectServerDlg* D = Dlg(F);
      EXPECT_EQ(D->eUser->Text(), L"bob");
      EXPECT_EQ(D->eProxy->Text(), L"proxy:8080");
      EXPECT_EQ(D->ePass->Text(), L"");
      D->cComputerName->SetText(L"elsewhere");
      D->eServerClassId->SetText(L"{00000000-0000-0000-0000-000000000001}");
      D->eUser->SetText(L"");
      if (ByEsc)
        PressKey(VK_ESCAPE);
      else
        ButtonClick(D->bCancel);
    });
    EXPECT_FALSE(Svr->SelectServerDialog(AllDAServers, true, true));
    EXPECT_EQ(Svr->ServerName(), ProgID(TSimProfile::DA2));
    EXPECT_EQ(Svr->ComputerName(), L"");
    EXPECT_EQ(Svr->Params().Text(), P.Text());
    EXPECT_EQ(Svr->Protocol(), coCOM);
  }
}

TEST_F(ServerDialog, TypedNameAloneIsKeptAndClearedUserIsRemoved) {
  TStringList P;
  P.Add(L"xml-user=bob");
  P.Add(L"other=1");
  Svr->SetParams(P);
  WhileModal([](TForm* F) {
    TToviSelectServerDlg* D = Dlg(F);
    D->eServerName->SetText(L"Vendor.Server.1");
    // With no class ID, OK keeps the typed name. Emptying User removes the xml-user key, while
    // unrelated keys such as other survive.
    D->eServerClassId->SetText(L"");
    D->eUser->SetText(L"");
    ButtonClick(D->bOkCOM);
  });
  EXPECT_TRUE(Svr->SelectServerDialog(AllDAServers, true, true));
  EXPECT_EQ(Svr->ServerName(), L"Vendor.Server.1");
  EXPECT_EQ(Svr->Params().IndexOfName(L"xml-user"), -1);
  EXPECT_EQ(Svr->Params().Values(L"other"), L"1");
}

TEST_F(ServerDialog, ARefusedChoiceLeavesTheComponentUnchanged) {
  Svr->SetServerName(ProgID(TSimProfile::DA2));
  WhileModal([](TForm* F) {
    TToviSelectServerDlg* D = Dlg(F);
    D->cComputerName->SetText(L"elsewhere");
    // The name is a URL, which needs an XML transport that is not registered here.
    D->eServerName->SetText(L"http://host/opcxmlda/sim");  // no XML transport here
    D->eServerClassId->SetText(L"");
    ButtonClick(D->bOkCOM);
  });
  // ADD_FAILURE is reached only if SelectServer returns without throwing; after the exception the
  // component must still hold its earlier values.
  try {
    Svr->SelectServer();
    ADD_FAILURE() << "a URL without an XML transport was taken";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), L"Protocol not supported (add ToviXMLDA in uses clause)");
  }
  EXPECT_EQ(Svr->ServerName(), ProgID(TSimProfile::DA2));
  EXPECT_EQ(Svr->ComputerName(), L"");
  EXPECT_EQ(Svr->Protocol(), coCOM);
}

TEST_F(ServerDialog, FailedListingIsShownOnceUnderARestoredCursor) {
  Svr->SetServerName(ProgID(TSimProfile::DA3));
  // Both server list interfaces are made to fail, so no listing path succeeds.
  TSimServerCatalog::Instance().Faults.FailCall(L"IOPCServerList2::EnumClassesOfCategories", E_FAIL);
  TSimServerCatalog::Instance().Faults.FailCall(L"IOPCServerList::EnumClassesOfCategories", E_FAIL);
  WhileModal([this](TForm* F) {
    TToviSelectServerDlg* D = Dlg(F);
    // The dialog is up even so, with its pre-filled names and an empty list.
    EXPECT_EQ(Capture.Errors.size(), 1u);
    // The error is shown after the hourglass has already been restored, and it is shown only once.
    EXPECT_EQ(Capture.CursorAtError, (std::vector<TCursor>{crDefault}));
    EXPECT_EQ(Capture.Cursors, (std::vector<TCursor>{crHourGlass, crDefault}));
    EXPECT_EQ(D->ListBox1->ItemCount(), 0);
    EXPECT_EQ(D->eServerClassId->Text(), ClsId(TSimProfile::DA3));
    // Refresh, once the enumerator answers again.
    TSimServerCatalog::Instance().Faults.Clear();
    ButtonClick(D->bRefresh);
    EXPECT_GT(D->ListBox1->ItemCount(), 0);
    EXPECT_EQ(D->ListBox1->ItemIndex(), EntryOf(D, TSimProfile::DA3));
    PressKey(VK_ESCAPE);
  });
  EXPECT_FALSE(Svr->SelectServer());
  EXPECT_EQ(Capture.Errors.size(), 1u);
}

// The main window stays disabled while the dialog is up, also after an error
// shown while the dialog opened; the error's box belongs to no disabled window.
TEST_F(ServerDialog, AnErrorWhileOpeningKeepsTheDialogModal) {
  // Owned by Application, so DestroyForms in TearDown frees it.
  auto* Main = new TForm(Application());
  Main->SetClientSize(300, 200);
  Main->Show();
  Pump();
  ASSERT_TRUE(IsWindowEnabled(Main->Handle()));
  TSimServerCatalog::Instance().Faults.FailCall(L"IOPCServerList2::EnumClassesOfCategories", E_FAIL);
  TSimServerCatalog::Instance().Faults.FailCall(L"IOPCServerList::EnumClassesOfCategories", E_FAIL);
  TRealBoxes Boxes(Main->Handle());
  // Starts as true so that the later check also fails if the lambda never ran.
  bool EnabledInLoop = true;
  WhileModal([&](TForm* F) {
    EnabledInLoop = IsWindowEnabled(Main->Handle()) != FALSE;
    // A second failing refresh, now with the dialog shown: its box is the dialog's.
    ButtonClick(Dlg(F)->bRefresh);
    EXPECT_FALSE(IsWindowEnabled(Main->Handle()));
    PressKey(VK_ESCAPE);
  });
  EXPECT_FALSE(Svr->SelectServer());
  EXPECT_FALSE(EnabledInLoop);
  // Two boxes are expected: one from the failed listing while the dialog opened, and one from the
  // Refresh. Neither may be owned by the main window, and the main window must stay disabled while
  // each is shown.
  ASSERT_EQ(Boxes.Seen.size(), 2u);
  for (const auto& B : Boxes.Seen) {
    EXPECT_NE(B.Owner, Main->Handle());
    EXPECT_FALSE(B.WatchedEnabled);
  }
  EXPECT_TRUE(IsWindowEnabled(Main->Handle()));
}

// A refresh that fails for another computer leaves no server of the earlier
// computer in the name fields: OK then stores nothing the dialog does not show.
TEST_F(ServerDialog, FailedRefreshElsewhereLeavesNoHiddenChoice) {
  Svr->SetServerName(ProgID(TSimProfile::DA3));
  std::wstring Chosen;
  WhileModal([&](TForm* F) {
    TToviSelectServerDlg* D = Dlg(F);
    EXPECT_EQ(D->eServerClassId->Text(), ClsId(TSimProfile::DA3));
    D->cComputerName->SetText(L"no-such-computer.invalid");
    TSimServerCatalog::Instance().Faults.FailCall(L"IOPCServerList2::EnumClassesOfCategories", E_FAIL);
    TSimServerCatalog::Instance().Faults.FailCall(L"IOPCServerList::EnumClassesOfCategories", E_FAIL);
    ButtonClick(D->bRefresh);
    // Cleared only after the failing Refresh, so the later Refresh for the local computer
    // succeeds.
    TSimServerCatalog::Instance().Faults.Clear();
    EXPECT_EQ(D->eServerName->Text(), L"");
    EXPECT_EQ(D->eServerClassId->Text(), L"");
    ButtonClick(D->bOkCOM);
    // With both name fields empty, OK does not close the dialog.
    EXPECT_EQ(D->ModalResult(), mrNone);
    // Back on the computer that lists servers, a choice is taken again.
    D->cComputerName->SetText(L"");
    ButtonClick(D->bRefresh);
    ASSERT_GE(D->ListBox1->ItemIndex(), 0);
    Chosen = D->eServerClassId->Text();
    EXPECT_EQ(Chosen, D->OPCServerBrowser()->Items(D->ListBox1->ItemIndex())->ServerClsId());
    ButtonClick(D->bOkCOM);
  });
  EXPECT_TRUE(Svr->SelectServer());
  EXPECT_EQ(Svr->ComputerName(), L"");
  EXPECT_EQ(Svr->ServerName(), Chosen);
  // Only the failing Refresh raised an error; the successful one added none.
  EXPECT_EQ(Capture.Errors.size(), 1u);
}

// The XML tab's OK, on a dialog of its own (no XML transport shows the tab here).
TEST_F(ServerDialog, XmlOkTakesTheUrlAndAnEmptyUrlStays) {
  // Built directly rather than through SelectServerDialog, so bOkXML's effect is read from
  // ModalResult without a modal loop.
  auto* D = new TToviSelectServerDlg(Application());
  D->cComputerName->SetText(L"remote");
  D->eURL->SetText(L"");
  ButtonClick(D->bOkXML);
  // An empty URL does not close the dialog but already switches the protocol to XML.
  EXPECT_EQ(D->ModalResult(), mrNone);
  EXPECT_EQ(D->Protocol(), coXML);
  D->eURL->SetText(L"http://host:8080/opcxmlda/sim");
  ButtonClick(D->bOkXML);
  EXPECT_EQ(D->ModalResult(), mrOk);
  // A URL choice clears the computer and copies the URL into both name fields.
  EXPECT_EQ(D->cComputerName->Text(), L"");
  EXPECT_EQ(D->eServerClassId->Text(), L"http://host:8080/opcxmlda/sim");
  EXPECT_EQ(D->eServerName->Text(), L"http://host:8080/opcxmlda/sim");
}

int NetworkCalls = 0;
// Adds one name before throwing, so the test can check that the partial result is kept and the
// error is reported.
void FailingNetwork(TStringList& S) {
  ++NetworkCalls;
  S.Add(L"\\\\FIRST");
  throw EOleSysError(HRESULT_FROM_WIN32(ERROR_NO_NETWORK));
}

TEST_F(ServerDialog, ComputerListIsGatheredOnceAndItsFailureShown) {
  NetworkCalls = 0;
  SetNetworkComputersFunc(FailingNetwork);
  WhileModal([this](TForm* F) {
    TToviSelectServerDlg* D = Dlg(F);
    // Drops the cursor changes recorded while the dialog opened, leaving only those from the
    // drop-downs.
    Capture.Cursors.clear();
    DropDown(D->cComputerName);
    DropDown(D->cComputerName);
    // The list is gathered on the first drop-down only, even though that attempt failed.
    EXPECT_EQ(NetworkCalls, 1);
    EXPECT_EQ(Capture.Errors.size(), 1u);
    // Unlike the server listing, this error is shown while the hourglass is still set.
    EXPECT_EQ(Capture.CursorAtError, (std::vector<TCursor>{crHourGlass}));
    // The entry added before the throw is kept; Text ends every line with CRLF.
    EXPECT_EQ(D->cComputerName->Items().Text(), L"\\\\FIRST\r\n");
    PressKey(VK_ESCAPE);
  });
  EXPECT_FALSE(Svr->SelectServer());
}

// A plain test with no fixture, so it calls the real network enumeration.
TEST(NetworkComputers, TheNetworkAnswersWithoutRaising) {
  // Whatever the network context holds here (Wine usually has none), the list
  // is cleared first and holds only names.
  TStringList S;
  S.Add(L"stale");
  EXPECT_NO_THROW(GetNetworkComputers(S));
  EXPECT_EQ(S.IndexOf(L"stale"), -1);
}

class ServerDialogNoServers : public ServerDialog {
protected:
  bool WithServers() const override { return false; }
};

// Neither Enter nor OK closes the dialog when nothing is listed or typed; only Esc does, and the
// server name stays empty.
TEST_F(ServerDialogNoServers, EmptyNameAndNoServersOkDoesNothing) {
  WhileModal([](TForm* F) {
    TToviSelectServerDlg* D = Dlg(F);
    EXPECT_EQ(D->ListBox1->ItemCount(), 0);
    EXPECT_EQ(D->eServerName->Text(), L"");
    EXPECT_EQ(D->eServerClassId->Text(), L"");
    PressKey(VK_RETURN);
    ButtonClick(D->bOkCOM);
    EXPECT_EQ(D->ModalResult(), mrNone);
    PressKey(VK_ESCAPE);
  });
  EXPECT_FALSE(Svr->SelectServer());
  EXPECT_EQ(Svr->ServerName(), L"");
}

}  // namespace

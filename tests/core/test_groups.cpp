// Groups and items of the DA server component, driven through the fake
// transport group: state across connect cycles, batching, failures, callbacks
// and persistence.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "FakeTransport.h"
#include "Mutation.h"
#include "Pump.h"
#include "Tovi.h"
#include "ToviError.h"
#include "Watcher.h"

using namespace tovi;
using namespace tovi::test;

namespace {

// The message of the exception F raises; fails the test unless its class is exactly E.
template <class E, class F>
std::wstring RaisedExactly(F&& Fn) {
  // typeid on the caught reference gives the dynamic class, so an exception derived from E fails
  // the check while its message is still returned for the caller's text comparison; anything not
  // derived from Exception is not caught here and leaves the helper.
  try {
    Fn();
  } catch (const Exception& X) {
    EXPECT_EQ(typeid(X), typeid(E)) << "raised " << typeid(X).name();
    return X.Message();
  }
  // Reached only when Fn returned normally; the sentinel text also fails the caller's equality
  // check, so a missing throw is reported twice.
  ADD_FAILURE() << "nothing raised";
  return L"<nothing raised>";
}

// Each entry is one server call recorded by the fake as name(arguments); tests clear the log just
// before the step whose calls they compare.
std::vector<std::wstring>& Calls() { return FakeGroups().Calls; }

// The stream bytes are copied unchanged into a narrow string, so a saved component can be compared
// byte for byte with the stored text constant below.
std::string Saved(TToviServer& S) {
  TMemoryStream M;
  S.SaveToStream(M);
  return std::string(M.Data().begin(), M.Data().end());
}

// The position is reset to 0 after writing; otherwise LoadFromStream would start reading at the
// end of the text.
void Load(TToviServer& S, const std::string& Text) {
  TMemoryStream M;
  M.WriteString(Text);
  M.SetPosition(0);
  S.LoadFromStream(M);
}

// Every test gets a fresh component aimed at the fake server name, and TearDown checks that
// destroying it released every fake connection and server group.
class GroupTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The fake transport, its behaviour and its group counters are reset before the component is
    // built, so no state leaks from the previous test into the constructor.
    RegisterFakeTransport();
    NextBehaviour() = TFakeBehaviour();
    ResetFakeGroups();
    Svr.reset(new TToviServer(nullptr));
    Svr->SetServerName(L"Fake.Server");
  }
  void TearDown() override {
    // The component is destroyed first because its destruction is what closes the connection and
    // removes the server groups that the two counters then count.
    Svr.reset();
    EXPECT_EQ(LiveConnections(), 0);
    EXPECT_EQ(FakeGroups().LiveGroups, 0);
  }
  TToviGroups* Groups() { return Svr->OPCGroups(); }
  // Activates only when not yet active, so calling it for a second group does not reconnect; once
  // active, Add creates the group on the server at once.
  TToviGroup* Connected(const std::wstring& Name) {
    if (!Svr->Active()) Svr->SetActive(true);
    return Groups()->Add(Name);
  }
  TOwned<TToviServer> Svr;
};

// ---------------------------------------------------------------- group collection

TEST_F(GroupTest, NamesAreUniqueNonBlankAndCaseSensitive) {
  // Adding through the base collection without a name yields a generated one, the class name
  // followed by the index, here 0 for the first entry.
  auto* First = static_cast<TToviGroup*>(static_cast<TCollection*>(Groups())->Add());
  EXPECT_EQ(First->Name(), L"TToviGroup0");
  // "A" and "a" are both accepted, so names are compared case sensitively.
  EXPECT_EQ(Groups()->Add(L"A")->Name(), L"A");
  EXPECT_EQ(Groups()->Add(L"a")->Name(), L"a");
  EXPECT_EQ(Svr->GroupCount(), 3);

  // Each refused name comes with its exact message; the name is embedded unchanged, so blanks are
  // not trimmed and the empty name leaves a double space. The NUL-containing name keeps all 3
  // characters: 6 for "Group ", 3 for the name and 15 for " already exists" give 24.
  struct {
    std::wstring Name, Message;
  } Refused[] = {{L"A", L"Group A already exists"},
                 {L"  ", L"Group    already exists"},
                 {L"", L"Group  already exists"},
                 {std::wstring(L"N\0x", 3), std::wstring(L"Group N\0x already exists", 24)}};
  Groups()->Add(std::wstring(L"N\0x", 3));  // a name is kept whole, NUL included
  for (const auto& R : Refused)
    EXPECT_EQ(RaisedExactly<EOPCGroupException>([&] { Groups()->Add(R.Name); }), R.Message);
  // Four entries: the three added above plus the NUL-containing name; none of the four refusals
  // added anything.
  EXPECT_EQ(Svr->GroupCount(), 4);

  // The entries are TToviGroup0, A, a and the NUL-containing name in insertion order, so "a" sits
  // at index 2.
  EXPECT_EQ(Groups()->IndexOfGroup(L"a"), 2);
  EXPECT_EQ(Groups()->GetOPCGroup(L"B"), nullptr);
  // A lookup of an unknown name answers null, while removing one raises.
  EXPECT_EQ(RaisedExactly<EOPCGroupException>([&] { Groups()->Remove(L"B"); }), L"Group not found");
  Groups()->Remove(L"A");
  EXPECT_EQ(Groups()->IndexOfGroup(L"A"), -1);
  // Each of the 3 remaining groups reports the component as its parent.
  int Seen = 0;
  for (TToviGroup* G : Groups()->Entries()) Seen += G->Parent() == Svr.get();
  EXPECT_EQ(Seen, 3);
}

TEST_F(GroupTest, NewGroupsTakeTheDefaultsAndClampTheDeadband) {
  TToviDefaultGroup* D = Svr->OPCGroupDefault();
  EXPECT_TRUE(D->IsActive());
  EXPECT_EQ(D->UpdateRate(), 1000);
  D->SetIsActive(false);
  D->SetUpdateRate(250);
  // 150 is above the allowed range; the group created from these defaults reports 100, so the
  // clamp is applied by the group.
  D->SetDeadBand(150);
  D->SetLocaleId(1031);
  D->SetTimeBias(-60);
  TToviGroup* G = Groups()->Add(L"G");
  EXPECT_FALSE(G->IsActive());
  EXPECT_EQ(G->UpdateRate(), 250);
  EXPECT_EQ(G->DeadBand(), 100);
  EXPECT_EQ(G->LocaleId(), 1031);
  EXPECT_EQ(G->TimeBias(), -60);
  // With no server interface and a handle of -1, the group exists only on the client.
  EXPECT_EQ(G->IGroup(), nullptr);
  EXPECT_EQ(G->ServerHandle(), -1);
  EXPECT_NE(G->SignalEvent(), nullptr);  // there for the group's whole life

  // Off the server, writes only store (clamped) and report nothing.
  for (auto [In, Stored] : {std::pair{-5.0f, 0.0f}, {150.0f, 100.0f}, {NAN, 0.0f}, {12.5f, 12.5f}}) {
    // Values below 0 and NaN are stored as 0, values above 100 as 100, and values in range
    // unchanged.
    G->SetDeadBand(In);
    EXPECT_EQ(G->DeadBand(), Stored) << In;
  }
  // The component is inactive, so none of these setters reached the fake.
  EXPECT_TRUE(Calls().empty());
  // Without a connection SyncRead answers false rather than raising.
  EXPECT_FALSE(G->SyncRead());
}

// ---------------------------------------------------------------- connect cycles

TEST_F(GroupTest, GroupsAndItemsFollowConnectDisconnectAndReconnect) {
  // The fake grants this rate for every AddGroup, whatever rate was asked for, so the group's rate
  // after connecting shows which value is kept.
  FakeGroups().GrantedRate = 500;
  TToviGroup* G1 = Groups()->Add(L"G1");
  TToviGroup* G2 = Groups()->Add(L"G2");
  TToviItem* A = G1->OPCItems()->AddItem(L"A");
  TToviItem* B = G1->OPCItems()->AddItem(L"B");
  G2->OPCItems()->AddItem(L"C");
  // Items added before activation wait on the client with handle -1 and cause no calls.
  EXPECT_EQ(A->ServerHandle(), -1);
  EXPECT_TRUE(Calls().empty());

  Svr->SetActive(true);
  // Groups are created in collection order, each followed by one AddItems call carrying all of its
  // items. The request carries the group's own rate of 1000, not the granted 500; the last
  // AddGroup field follows CreateOnDatachange, as a later test shows.
  EXPECT_EQ(Calls(), (std::vector<std::wstring>{L"AddGroup(G1,1,1000,1)", L"AddItems(2,1)",
                                                L"AddGroup(G2,1,1000,1)", L"AddItems(1,1)"}));
  EXPECT_NE(G1->ServerHandle(), -1);
  EXPECT_EQ(G1->UpdateRate(), 500);  // as granted
  TEvent* Signal = G1->SignalEvent();
  EXPECT_NE(Signal, nullptr);
  EXPECT_NE(A->ServerHandle(), -1);
  EXPECT_TRUE(A->IsReadAble() && A->IsWriteAble());
  // B's first handle is kept to show that reconnecting assigns a new one.
  int32_t OldHandle = B->ServerHandle();

  Calls().clear();
  // An error is planted before disconnecting to show that disconnecting resets LastError to 0.
  B->SetLastError(E_FAIL);
  Svr->SetActive(false);
  // Removing a group removes its items on the server: no item calls.
  EXPECT_EQ(Calls(), (std::vector<std::wstring>{L"RemoveGroup(100)", L"RemoveGroup(103)"}));
  EXPECT_EQ(FakeGroups().LiveGroups, 0);
  for (TToviGroup* G : {G1, G2}) {
    EXPECT_EQ(G->IGroup(), nullptr);
    EXPECT_EQ(G->ServerHandle(), -1);
  }
  EXPECT_EQ(G1->SignalEvent(), Signal);  // a program may keep it across connects
  EXPECT_EQ(B->ServerHandle(), -1);
  EXPECT_EQ(B->LastError(), 0);

  Calls().clear();
  Svr->SetActive(true);
  // Reconnecting creates both server groups again for the same client objects, which are kept
  // along with their names and items.
  EXPECT_EQ(FakeGroups().Count(L"AddGroup"), 2);
  EXPECT_EQ(Groups()->GetOPCGroup(L"G1"), G1);
  EXPECT_EQ(G1->OPCItems()->ItemIds(L"B"), B);
  EXPECT_NE(B->ServerHandle(), -1);
  EXPECT_NE(B->ServerHandle(), OldHandle);
  EXPECT_EQ(G1->SignalEvent(), Signal);
}

TEST_F(GroupTest, AfterAServerShutdownNothingIsRemovedOnTheServer) {
  TToviGroup* G = Connected(L"G");
  TToviItem* I = G->OPCItems()->AddItem(L"A");
  Calls().clear();
  // The shutdown notice goes through the same message handling the component uses for server
  // messages; afterwards the server-side objects count as gone, so no Remove calls follow.
  TOwned<TToviMsg> Shutdown(new TToviMsg(msgServerShutdown, 0, nullptr));
  Svr->HandleMsg(Shutdown.get());
  EXPECT_FALSE(Svr->Active());
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(G->IGroup(), nullptr);
  EXPECT_EQ(I->ServerHandle(), -1);

  // Removing items and groups now sends nothing either.
  G->OPCItems()->RemoveAll();
  Groups()->RemoveAll();
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(Svr->GroupCount(), 0);
}

TEST_F(GroupTest, AFailedRemovalAtDisconnectStillLetsTheGroupsReconnect) {
  Groups()->Add(L"G1");
  Groups()->Add(L"G2");
  Svr->SetActive(true);
  FakeGroups().FailCall[L"RemoveGroup"] = E_FAIL;
  // The first failing RemoveGroup does not stop the loop; the error is raised only after every
  // group has been tried, and the component still ends inactive.
  EXPECT_THROW(Svr->SetActive(false), EOleSysError);
  EXPECT_FALSE(Svr->Active());
  EXPECT_EQ(FakeGroups().Count(L"RemoveGroup"), 2);  // the second group was still tried
  EXPECT_EQ(FakeGroups().LiveGroups, 0);
  FakeGroups().FailCall.clear();
  Svr->SetActive(true);
  // 4 AddGroup calls: 2 at the first connect and 2 at the reconnect, so the failed removals left
  // nothing that blocks creation.
  EXPECT_EQ(FakeGroups().Count(L"AddGroup"), 4);
  EXPECT_NE(Groups()->Items(0)->ServerHandle(), -1);
}

TEST_F(GroupTest, GroupsThatCannotBeCreatedAtConnectAreAllTriedAndReported) {
  Groups()->Add(L"G1")->OPCItems()->AddItem(L"Bad");
  Groups()->Add(L"G2");
  FakeGroups().FailItem[L"Bad"] = E_FAIL;
  // One item failing in G1 makes the whole activation raise the group-creation message, yet the
  // component stays active and G2 is still created.
  EXPECT_EQ(RaisedExactly<EOPCGroupException>([&] { Svr->SetActive(true); }), L"Error while creating OPC groups");
  EXPECT_TRUE(Svr->Active());
  EXPECT_EQ(FakeGroups().Count(L"AddGroup"), 2);
  // G1's server group exists (only its item failed) and is not created twice.
  Groups()->OPCAddAllGroups();
  EXPECT_EQ(FakeGroups().Count(L"AddGroup"), 2);
  EXPECT_NE(Groups()->Items(1)->ServerHandle(), -1);
}

// A group the server refuses at connect is made when groups are created next,
// and the keep-alive runs although the activation raised.
TEST_F(GroupTest, AGroupRefusedAtConnectIsMadeLaterAndTheKeepAliveRuns) {
  // Keep-alive interval in milliseconds; below, the pump waits up to 5000 ms for the first timer
  // call on the fake connection.
  Svr->SetKeepAlive(500);
  Groups()->Add(L"G");
  FakeGroups().FailCall[L"AddGroup"] = E_OUTOFMEMORY;
  EXPECT_THROW(Svr->SetActive(true), Exception);
  // Activation raised, but the connection stands and the refused group is kept with handle -1
  // until groups are created again.
  EXPECT_TRUE(Svr->Active());
  EXPECT_EQ(Groups()->Items(0)->ServerHandle(), -1);
  EXPECT_TRUE(PumpUntil([&] { return LastConnection()->TimerCalls > 0; }, 5000)) << "the keep-alive runs";
  FakeGroups().FailCall.clear();
  Groups()->OPCAddAllGroups();
  EXPECT_NE(Groups()->Items(0)->ServerHandle(), -1);
}

TEST_F(GroupTest, AGroupRefusedWhileConnectedIsNotKept) {
  Svr->SetActive(true);
  FakeGroups().FailCall[L"AddGroup"] = E_OUTOFMEMORY;
  // Unlike at connect, a group refused while connected is not kept: the count stays 0 and the same
  // name can be added again at once.
  EXPECT_THROW(Groups()->Add(L"G"), EOleSysError);
  EXPECT_EQ(Svr->GroupCount(), 0);
  FakeGroups().FailCall.clear();
  EXPECT_NE(Groups()->Add(L"G")->ServerHandle(), -1);
}

// The false setting is consumed by the next group creation and then reverts to true. Trace:
// Offline is created at connect with 0 and the default then reads true; it is set false again, so
// G1 gets 0 and G2 gets 1.
TEST_F(GroupTest, CreateOnDatachangeRevertsAfterEachCreation) {
  Svr->OPCGroupDefault()->SetCreateOnDatachange(false);
  Groups()->Add(L"Offline");  // constructed while the default is false
  Svr->SetActive(true);
  EXPECT_TRUE(Svr->OPCGroupDefault()->CreateOnDatachange());
  Svr->OPCGroupDefault()->SetCreateOnDatachange(false);
  Groups()->Add(L"G1");
  Groups()->Add(L"G2");
  EXPECT_EQ(Calls(), (std::vector<std::wstring>{L"AddGroup(Offline,1,1000,0)", L"AddGroup(G1,1,1000,0)",
                                                L"AddGroup(G2,1,1000,1)"}));
}

// ---------------------------------------------------------------- settings on the server

TEST_F(GroupTest, SettingsAreSentOnlyWhenChangedAndKeptWhenRefused) {
  TToviGroup* G = Connected(L"G");
  // The group's ID appears as the sixth SetState field.
  std::wstring Ch = IntToStr(G->ID());
  Calls().clear();
  G->SetDeadBand(0);  // unchanged
  // -5 differs from the stored 0 before clamping, so a call is sent although the value sent is the
  // same 0.
  G->SetDeadBand(-5);  // compared unclamped: sends the clamped 0
  G->SetDeadBand(150);
  G->SetLocaleId(7);
  G->SetXMLHoldtime(3);
  FakeGroups().GrantedRate = 500;
  // Five calls for six setters: the unchanged 0 sent nothing. The request carries 200 and the
  // granted 500 is what the group keeps.
  G->SetUpdateRate(200);
  EXPECT_EQ(Calls(), (std::vector<std::wstring>{
                         L"SetState(1000,1,0,0,0," + Ch + L",0,0)", L"SetState(1000,1,0,100,0," + Ch + L",0,0)",
                         L"SetState(1000,1,0,100,7," + Ch + L",0,0)", L"SetState(1000,1,0,100,7," + Ch + L",3,0)",
                         L"SetState(200,1,0,100,7," + Ch + L",3,0)"}));
  EXPECT_EQ(G->UpdateRate(), 500);

  // With SetState and SetName refused, each setter raises and the group keeps its previous value,
  // except XMLWaittime.
  FakeGroups().FailCall[L"SetState"] = E_INVALIDARG;
  FakeGroups().FailCall[L"SetName"] = E_INVALIDARG;
  EXPECT_THROW(G->SetUpdateRate(100), EOleSysError);
  EXPECT_THROW(G->SetTimeBias(5), EOleSysError);
  EXPECT_THROW(G->SetDeadBand(5), EOleSysError);
  EXPECT_THROW(G->SetName(L"H"), EOleSysError);
  EXPECT_THROW(G->SetXMLWaittime(9), EOleSysError);
  EXPECT_EQ(G->UpdateRate(), 500);
  EXPECT_EQ(G->TimeBias(), 0);
  EXPECT_EQ(G->DeadBand(), 100);
  EXPECT_EQ(G->Name(), L"G");
  EXPECT_EQ(G->XMLWaittime(), 9);  // stored before it is sent
}

TEST_F(GroupTest, IsActiveRecoversWhenTheServerRefuses) {
  TToviGroup* G = Connected(L"G");
  FakeGroups().FailCall[L"SetState"] = E_INVALIDARG;
  // The raised message equals the library's text for the HRESULT the fake returned.
  std::wstring Text = OleErrorMessage(E_INVALIDARG);
  // Deactivating fails: the flag keeps its value.
  EXPECT_EQ(RaisedExactly<EOPCException>([&] { G->SetIsActive(false); }), Text);
  EXPECT_TRUE(G->IsActive());

  FakeGroups().FailCall.clear();
  G->SetIsActive(false);
  Calls().clear();
  FakeGroups().FailCall[L"SetState"] = E_INVALIDARG;
  // Activating fails: the group is set inactive on the server and here.
  EXPECT_EQ(RaisedExactly<EOPCException>([&] { G->SetIsActive(true); }), Text);
  EXPECT_FALSE(G->IsActive());
  // A refused activation makes two calls: the request with the active field 1, then one with 0
  // that sets the server group inactive again, which matches the flag staying false.
  ASSERT_EQ(Calls().size(), 2u);
  EXPECT_EQ(Calls()[0].substr(0, 15), L"SetState(1000,1");
  EXPECT_EQ(Calls()[1].substr(0, 15), L"SetState(1000,0");
}

TEST_F(GroupTest, CreatingAGroupAgainReleasesTheFirstServerGroup) {
  TToviGroup* G = Connected(L"G");
  G->OPCItems()->AddItem(L"A");
  Calls().clear();
  // Creating an existing group again removes the old server group first, then adds the group and
  // its items anew, leaving one live server group.
  G->OPCAddGroup();
  EXPECT_EQ(Calls(), (std::vector<std::wstring>{L"RemoveGroup(100)", L"AddGroup(G,1,1000,1)", L"AddItems(1,1)"}));
  EXPECT_EQ(FakeGroups().LiveGroups, 1);
}

TEST_F(GroupTest, WhileDesigningItemsAreOnlyValidated) {
  Svr->SetDesigning(true);
  // In design mode the component still connects and groups are created, but items are only
  // checked.
  Svr->SetActive(true);
  TToviGroup* G = Groups()->Add(L"G");  // created at once: the component is connected
  ASSERT_NE(G->IGroup(), nullptr);
  Calls().clear();
  TToviItem* I = G->OPCItems()->AddItem(L"A");
  I->SetIsActive(false);
  EXPECT_EQ(Calls(), std::vector<std::wstring>{L"AddItems(1,0)"});  // validated, not added
  EXPECT_EQ(I->ServerHandle(), -1);
  // The canonical type is filled in from the validation answer although the item has no server
  // handle; its SetIsActive made no call because it is not on the server.
  EXPECT_EQ(I->CanonicalDatatype(), VT_R8);
}

// ---------------------------------------------------------------- items

TEST_F(GroupTest, NewItemsTakeTheGroupsDefaultItem) {
  TToviGroup* G = Groups()->Add(L"G");
  // The default item is the template copied into each new item of the group.
  G->DefaultItem()->SetIsActive(false);
  G->DefaultItem()->SetRequestDataType(vtR4);
  G->DefaultItem()->SetAccessPath(L"P");
  TToviItem* I = G->OPCItems()->AddItem(L"X");
  EXPECT_FALSE(I->IsActive());
  EXPECT_EQ(I->RequestDatatype(), vtR4);
  // The raw request type 4 is the COM VT_R4 code that corresponds to vtR4.
  EXPECT_EQ(I->RequestType(), 4);
  EXPECT_EQ(I->AccessPath(), L"P");
  // These fields start at -1 or null, not 0, until they are fetched or set.
  EXPECT_EQ(I->FEUType, -1);
  EXPECT_TRUE(I->FEUInfo.IsNull());
  EXPECT_EQ(I->WantQuality(), -1);
  EXPECT_EQ(I->WantTimeStamp(), -1.0);
  EXPECT_EQ(I->Parent(), G);
  EXPECT_EQ(I->GetLastErrorStr(), L"");

  // Lookups never answer null.
  EXPECT_EQ(G->OPCItems()->FindOPCItem(L"Y"), nullptr);
  // ItemIds never answers null: for an unknown ID it hands back a placeholder item, and a list
  // built from the group's items answers the same placeholder object.
  TToviItem* P = G->OPCItems()->ItemIds(L"Y");
  ASSERT_NE(P, nullptr);
  EXPECT_EQ(P->ItemID(), L"unknown");
  EXPECT_EQ(P->ValueStr(), L"unknown value");
  TToviItemList L(G->OPCItems());
  EXPECT_EQ(L.ItemIds(L"Y"), P);
  EXPECT_EQ(L.ItemIds(L"X"), I);
}

TEST_F(GroupTest, AnUpdateBracketAndBatchModeSendOneCallForManyItems) {
  TToviItems* Items = Connected(L"G")->OPCItems();
  Calls().clear();
  // The second argument defers the server add, so the 50 items stay at handle -1 until
  // OPCAddAllItems sends them all in one call.
  for (int I = 0; I < 50; ++I) Items->AddItem(L"L" + IntToStr(I), true);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(Items->Items(0)->ServerHandle(), -1);
  Items->OPCAddAllItems(true);
  EXPECT_EQ(Calls(), std::vector<std::wstring>{L"AddItems(50,1)"});

  Calls().clear();
  // In batch mode adds, flag changes, datatype changes and frees all stay local; the freed L1 is
  // still on the server.
  Svr->SetBatchmode(true);
  for (int I = 0; I < 3; ++I) Items->AddItem(L"B" + IntToStr(I));
  TToviItem* OnServer = Items->Items(0);
  OnServer->SetIsActive(false);  // local flag only
  OnServer->SetRequestDatatype(vtI4);
  Items->Items(1)->Free();  // not removed on the server in batch mode
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(OnServer->IsActive());
  Svr->SetBatchmode(false);
  Items->OPCAddAllItems(true);
  // Only the three deferred B items are added; nothing is resent for L0's changed flag or
  // datatype.
  EXPECT_EQ(Calls(), std::vector<std::wstring>{L"AddItems(3,1)"});

  // One call per list operation, too.
  Calls().clear();
  Items->OPCRemoveAllItems();
  // 52 items remain in the list (50 + 3 − the freed one), and all of them go in one RemoveItems
  // call.
  EXPECT_EQ(Calls(), std::vector<std::wstring>{L"RemoveItems(52)"});
}

TEST_F(GroupTest, SingleItemChangesAreSentAtOnce) {
  TToviItem* I = Connected(L"G")->OPCItems()->AddItem(L"X");
  Calls().clear();
  I->SetIsActive(false);
  I->SetIsActive(false);  // unchanged
  I->SetRequestDatatype(vtR8);
  I->SetRequestDatatype(vtR8);
  I->Free();
  // A repeated set to the same value sends nothing; each real change sends one call at once.
  EXPECT_EQ(Calls(), (std::vector<std::wstring>{L"SetActiveState(1,0)", L"SetDatatypes(1)", L"RemoveItems(1)"}));
}

TEST_F(GroupTest, ItemFailuresNameTheItem) {
  TToviItems* Items = Connected(L"G")->OPCItems();
  // The fake returns this code for any item with this ID.
  FakeGroups().FailItem[L"Bad"] = static_cast<HRESULT>(0xC0040007);
  // The message names the item and gives the code as a signed decimal; the item stays in the group
  // with handle -1 and the code in LastError.
  EXPECT_EQ(RaisedExactly<EOPCItemException>([&] { Items->AddItem(L"Bad"); }),
            L"OPC Command:\r\nBad- Unknown error : -1073479673\r\n");
  TToviItem* Bad = Items->ItemIds(L"Bad");
  EXPECT_EQ(Bad->ServerHandle(), -1);
  EXPECT_EQ(Bad->LastError(), static_cast<HRESULT>(0xC0040007));

  TToviItem* Good = Items->AddItem(L"Good");
  // An item on the server keeps its ID and access path: both setters raise and the values are
  // unchanged.
  EXPECT_EQ(RaisedExactly<EOPCItemException>([&] { Good->SetItemID(L"Other"); }),
            L"Not possible if connected to OPC server");
  EXPECT_EQ(RaisedExactly<EOPCItemException>([&] { Good->SetAccessPath(L"P"); }),
            L"Not possible if connected to OPC server");
  EXPECT_EQ(Good->ItemID(), L"Good");
  EXPECT_EQ(Good->AccessPath(), L"");

  // An item that is already on the server cannot be added again.
  EXPECT_EQ(RaisedExactly<EOPCGroupException>([&] { Good->OPCCommand(1); }),
            L"Item Good already exists on OPC server");

  // Without a connection the library's catalogue gives the text.
  TOwned<TToviItem> Detached(new TToviItem);
  Detached->SetLastError(static_cast<HRESULT>(0xC0040007));
  EXPECT_EQ(Detached->GetLastErrorStr(), ErrorCodeToText(static_cast<HRESULT>(0xC0040007)));
  Detached->SetLastError(0x12345);
  EXPECT_EQ(Detached->GetLastErrorStr(), L"Unknown error : 74565");
  // EU data needs a group and server, so a detached item raises.
  EXPECT_EQ(RaisedExactly<EOPCItemException>([&] { Detached->GetEUType(); }), L"error GetEUType");
}

TEST_F(GroupTest, CheckOPCErrorsNamesAtMost26Items) {
  TToviGroup* G = Groups()->Add(L"G");
  TToviItemList List;
  // With nothing failed, an empty text is answered and nothing is raised.
  EXPECT_EQ(List.CheckOPCErrors(L"Caption:", true), L"");  // nothing failed: nothing raised
  for (int I = 0; I < 32; ++I) {
    TToviItem* Item = G->OPCItems()->AddItem(L"I" + IntToStr(I));
    if (I != 3 && I != 10) Item->SetLastError(E_FAIL);  // 30 failed
    List.Add(Item);
  }
  // Only the first 26 failed items are named. Failed in order: I0 to I2 (3), I4 to I9 (6), then
  // I11 onward, so the 17 more needed end at I27 and I28 is left out.
  std::wstring Text = RaisedExactly<EOPCItemException>([&] { List.CheckOPCErrors(L"Caption:", true); });
  std::wstring Line = L"- Unknown error : " + IntToStr(static_cast<int32_t>(E_FAIL)) + L"\r\n";
  EXPECT_EQ(Text.substr(0, 10), L"Caption:\r\n");
  int Lines = 0;
  for (size_t P = 0; (P = Text.find(Line, P)) != std::wstring::npos; P += Line.size()) ++Lines;
  EXPECT_EQ(Lines, 26);
  EXPECT_NE(Text.find(L"I27" + Line), std::wstring::npos);  // the 26th failed item
  EXPECT_EQ(Text.find(L"I28"), std::wstring::npos);
  // I3 never failed; the "-" after the ID keeps I30 and I31 from matching.
  EXPECT_EQ(Text.find(L"I3-"), std::wstring::npos);
  EXPECT_EQ(List.CheckOPCErrors(L"Caption:", false), Text);  // answered, not raised
}

// ---------------------------------------------------------------- reads and writes

TEST_F(GroupTest, ReadsAndWritesNeedTheItemsOnTheServer) {
  TToviGroup* G = Connected(L"G");
  TToviItem* A = G->OPCItems()->AddItem(L"A");
  TToviItem* Later = G->OPCItems()->AddItem(L"Later", true);
  Calls().clear();
  // A whole-group read covers every item, so one item still waiting for the server makes it raise
  // the not-exists message.
  EXPECT_EQ(RaisedExactly<EOPCServerException>([&] { G->SyncRead(); }), L"Item Later not exists on OPC server");
  EXPECT_EQ(RaisedExactly<EOPCServerException>([&] { Later->WriteSync(TVariant(1)); }),
            L"Item Later not exists on OPC server");
  TToviItemList Empty;
  // An empty list sends nothing and answers false.
  EXPECT_FALSE(G->AsyncRead(&Empty));
  EXPECT_TRUE(Calls().empty());

  TToviItemList OnlyA(A);
  EXPECT_TRUE(G->SyncRead(&OnlyA, false));
  EXPECT_EQ(A->ValueStr(), L"read A");
  EXPECT_TRUE(A->IsGoodQuality());
  // The written value is stored locally at once, and the requested quality is kept in WantQuality.
  A->WriteSync(TVariant(42), 0xC0, 0);
  EXPECT_EQ(A->ValueStr(), L"42");
  EXPECT_EQ(A->WantQuality(), 0xC0);
  A->WriteAsync(TVariant(43));
  G->Refresh(true);
  G->Refresh(false);
  G->RefreshMaxAge(250);
  G->CancelLastAsyncCall();
  // Refresh(true) maps to a maximum age of 2147483647 and Refresh(false) to 0; RefreshMaxAge
  // passes its age through unchanged.
  EXPECT_EQ(Calls(), (std::vector<std::wstring>{L"SyncRead(1,0)", L"SyncWrite(1)", L"AsyncWrite(1)",
                                                L"RefreshMaxAge(2147483647)", L"RefreshMaxAge(0)",
                                                L"RefreshMaxAge(250)", L"CancelLastAsyncCall"}));

  FakeGroups().FailItem[L"A"] = E_FAIL;
  EXPECT_EQ(RaisedExactly<EOPCItemException>([&] { A->WriteSync(TVariant(1)); }),
            L"Cannot write Items:\r\nA- Unknown error : -2147467259\r\n");
  // A failed write leaves the item's quality at 0.
  EXPECT_EQ(A->Quality(), 0);

  // EU information is fetched once, for the whole group.
  FakeGroups().FailItem.clear();
  Calls().clear();
  EXPECT_EQ(A->GetEUType(), 1);
  EXPECT_EQ(VariantToStr(Later->EUInfo()), L"0..100");
  // The first EU query fetches both items of the group in one call, so Later's info is there
  // without a second call.
  EXPECT_EQ(Calls(), std::vector<std::wstring>{L"GetEUInfos(2)"});

  Svr->SetActive(false);
  // After disconnecting, a group write answers false, while a single item write raises.
  EXPECT_FALSE(G->SyncWrite());
  EXPECT_THROW(A->WriteSync(TVariant(1)), EOPCServerException);
}

TEST_F(GroupTest, QualityAndAccessHelpers) {
  TOwned<TToviItem> Owned(new TToviItem);
  TToviItem& I = *Owned;
  struct {
    int32_t Quality;
    bool Good;
    const wchar_t* Text;
  } Q[] = {{0xC0, true, L"good"}, {0xD8, true, L"goodLocalOverride"}, {0x40, false, L"uncertain"},
           {0x00, false, L"bad"}, {0x118, false, L"badCommFailure"}};
  // Per the table, 0xC0 and 0xD8 count as good quality; the others do not.
  for (const auto& C : Q) {
    I.FQuality = C.Quality;
    EXPECT_EQ(I.IsGoodQuality(), C.Good) << C.Quality;
    EXPECT_EQ(I.QualityAsString(), C.Text) << C.Quality;
  }
  // Bit 1 grants reading and bit 2 grants writing; 3 grants both.
  for (auto [Rights, R, W] : {std::tuple{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}}) {
    I.FAccessRights = Rights;
    EXPECT_EQ(I.IsReadAble(), R);
    EXPECT_EQ(I.IsWriteAble(), W);
  }
}

// ---------------------------------------------------------------- callbacks

TEST_F(GroupTest, DataChangesReachTheGroupAndTheComponent) {
  TToviGroup* G = Connected(L"G");
  TToviGroup* Other = Groups()->Add(L"Other");
  TToviItem* A = G->OPCItems()->AddItem(L"A");
  TToviItem* B = G->OPCItems()->AddItem(L"B");
  std::vector<std::wstring> Events;
  // Both handlers receive the component as the sender, not the group.
  G->OnDatachange = [&](TObject* Sender, TToviItemList* L) {
    EXPECT_EQ(Sender, Svr.get());
    Events.push_back(L"group " + IntToStr(L->Count()));
  };
  Other->OnDatachange = [&](TObject*, TToviItemList*) { Events.push_back(L"other"); };
  Svr->OnDatachange = [&](TObject* Sender, TToviItemList* L) {
    EXPECT_EQ(Sender, Svr.get());
    Events.push_back(L"component " + L->GetItem(0)->ItemID() + L"=" + L->GetItem(0)->ValueStr());
  };
  // Starting at 2147483646, one change leaves 1, not 2147483647.
  B->FChangeCount = 2147483646;
  TFakeGroup* Server = static_cast<TFakeGroup*>(G->IGroup()->GetObject());
  Server->SendDataChange({A->ClientHandle(), B->ClientHandle()}, TVariant(7));
  ASSERT_TRUE(PumpUntil([&] { return Events.size() == 2; }));
  // The group's handler runs before the component's, and the component's list starts with A.
  // Other's handler never runs because the change belongs to G only.
  EXPECT_EQ(Events, (std::vector<std::wstring>{L"group 2", L"component A=7"}));
  EXPECT_EQ(A->ChangeCount(), 1);
  EXPECT_EQ(B->ChangeCount(), 1);  // wrapped
  // A data change also sets the group's signal event.
  EXPECT_EQ(G->SignalEvent()->WaitFor(0), TWaitResult::wrSignaled);

  // Display links get the value while the component counts GUI users.
  struct TLink : TToviGUILink {
    std::wstring Last;
    void UpdateValue(const TVariant& V) override { Last = VariantToStr(V); }
  };
  TOwned<TLink> Link(new TLink);
  A->GUIItems().Add(static_cast<TObject*>(Link.get()));
  // With the GUI count still 0, the link is not updated; every delivery adds a group event and a
  // component event, hence 4, then 6.
  Server->SendDataChange({A->ClientHandle()}, TVariant(5));
  ASSERT_TRUE(PumpUntil([&] { return Events.size() == 4; }));
  EXPECT_EQ(Link->Last, L"");
  Svr->SetOPCGUICount(1);
  Server->SendDataChange({A->ClientHandle()}, TVariant(6));
  ASSERT_TRUE(PumpUntil([&] { return Events.size() == 6; }));
  EXPECT_EQ(Link->Last, L"6");
  A->GUIItems().Clear();

  // A data change for a group ID nobody has fires nothing at all.
  Events.clear();
  // The group ID 12345 matches no group, so nothing fires, not even the component's handler.
  Svr->PostMsg(msgDataChange, 12345, new TToviItemList(A));
  PumpFor(100);
  EXPECT_TRUE(Events.empty());

  // A handler that raises ends that delivery quietly; later ones arrive.
  G->OnDatachange = [&](TObject*, TToviItemList*) { throw EOPCException(L"handler"); };
  Server->SendDataChange({A->ClientHandle()}, TVariant(8));
  PumpFor(100);
  EXPECT_TRUE(Events.empty());
  G->OnDatachange = nullptr;
  Server->SendDataChange({A->ClientHandle()}, TVariant(9));
  ASSERT_TRUE(PumpUntil([&] { return Events.size() == 1; }));
  EXPECT_EQ(Events[0], L"component A=9");
}

TEST_F(GroupTest, AHandlerThatRemovesItsGroupLeavesNothingDangling) {
  TToviGroup* G = Connected(L"G");
  TToviItem* A = G->OPCItems()->AddItem(L"A");
  int ComponentSaw = -1;
  // The group removes itself inside its own handler; the component's handler still runs, but with
  // an empty list, since the group's items were destroyed with it.
  G->OnDatachange = [&](TObject*, TToviItemList*) { Groups()->Remove(L"G"); };
  Svr->OnDatachange = [&](TObject*, TToviItemList* L) { ComponentSaw = L->Count(); };
  static_cast<TFakeGroup*>(G->IGroup()->GetObject())->SendDataChange({A->ClientHandle()}, TVariant(1));
  ASSERT_TRUE(PumpUntil([&] { return ComponentSaw >= 0; }));
  EXPECT_EQ(ComponentSaw, 0);  // the group's items went with it
  EXPECT_EQ(Svr->GroupCount(), 0);
}

// A program's handler frees the component or the group whose event it handles:
// the delivery ends there, the component goes once the handler has returned,
// and no later handler of that delivery runs.
TEST_F(GroupTest, HandlersMayFreeTheirComponentOrGroup) {
  enum TWhat { Component, Group };
  struct TCase {
    const char* Event;
    TWhat Frees;
  };
  const TCase Cases[] = {{"group data change", Component}, {"component data change", Component},
                         {"display link", Component},      {"write complete", Component},
                         {"write error", Component},       {"group data change", Group}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.Event) + (C.Frees == Group ? ", frees its group" : ""));
    // TearDown and SetUp are rerun per case, so each case starts with a fresh component; the first
    // TearDown destroys the one made for the test.
    TearDown();
    SetUp();
    TToviGroup* G = Connected(L"G");
    TToviItem* A = G->OPCItems()->AddItem(L"A");
    auto* Server = static_cast<TFakeGroup*>(G->IGroup()->GetObject());
    // The watcher observes the component's destruction and sets Gone once it happens.
    TOwned<TWatcher> Watch(new TWatcher(Svr.get()));
    std::vector<std::string> Ran;
    auto Free = [&] {
      if (C.Frees == Group)
        G->Free();
      else
        Svr.release()->Free();
    };
    const std::string Event = C.Event;
    G->OnDatachange = [&](TObject*, TToviItemList*) {
      Ran.push_back("group");
      if (Event == "group data change") Free();
    };
    Svr->OnDatachange = [&](TObject*, TToviItemList* L) {
      Ran.push_back("component " + std::to_string(L->Count()));
      if (Event == "component data change") Free();
    };
    struct TLink : TToviGUILink {
      std::function<void()> Fn;
      void UpdateValue(const TVariant&) override { Fn(); }
    };
    TOwned<TLink> Link(new TLink);
    Link->Fn = [&] {
      Ran.push_back("link");
      if (Event == "display link") Free();
    };
    A->GUIItems().Add(static_cast<TObject*>(Link.get()));
    // With the GUI count at 1 the display link receives the value, after the group and component
    // handlers.
    Svr->SetOPCGUICount(1);
    Svr->OnWriteComplete = [&](TObject*, TToviItemList*) {
      Ran.push_back("complete");
      Free();
    };
    Svr->OnWriteError = [&](TObject*, TToviItemList*) {
      Ran.push_back("error");
      Free();
    };
    // A write result with E_FAIL is delivered to OnWriteError instead of OnWriteComplete.
    if (Event == "write complete")
      Server->SendWriteComplete({{A->ClientHandle(), S_OK}});
    else if (Event == "write error")
      Server->SendWriteComplete({{A->ClientHandle(), E_FAIL}});
    else
      Server->SendDataChange({A->ClientHandle()}, TVariant(1));
    if (C.Frees == Component) {
      // Freeing the component inside a handler destroys it only after the handler returns; the
      // pump runs until the watcher sees it gone.
      ASSERT_TRUE(PumpUntil([&] { return Watch->Gone; }, 5000));
    } else {
      ASSERT_TRUE(PumpUntil([&] { return !Ran.empty(); }));
      PumpFor(50);
      EXPECT_EQ(Svr->GroupCount(), 0);
      // Freeing the group leaves the component active and connected.
      EXPECT_TRUE(Svr->Active());
    }
    const std::vector<std::string> Expected =
        Event == "group data change" ? std::vector<std::string>{"group"}
        : Event == "component data change" ? std::vector<std::string>{"group", "component 1"}
        : Event == "display link"          ? std::vector<std::string>{"group", "component 1", "link"}
        : Event == "write complete"        ? std::vector<std::string>{"complete"}
                                           : std::vector<std::string>{"error"};
    std::vector<std::string> Want = Expected;
    if (C.Frees == Group) Want.push_back("component 0");  // the group's items went with it
    EXPECT_EQ(Ran, Want);
  }
}

TEST_F(GroupTest, ClearingItemsRemovesThemFromTheServerInOneCall) {
  TToviGroup* G = Connected(L"G");
  G->OPCItems()->AddItem(L"A");
  G->OPCItems()->AddItem(L"B");
  G->OPCItems()->AddItem(L"Off", true);  // not on the server
  Calls().clear();
  // Only the items on the server are removed there, in one call; Off was never added, so the count
  // is 2.
  G->OPCItems()->Clear();
  EXPECT_EQ(G->OPCItems()->Count(), 0);
  EXPECT_EQ(Calls(), std::vector<std::wstring>({L"RemoveItems(2)"}));
}

TEST_F(GroupTest, TypedSettersCopyPublishedProperties) {
  TToviGroup* G = Groups()->Add(L"G");
  Groups()->Add(L"Taken");
  // The model is created outside the collection, so its name is not checked against the others
  // until it is copied in.
  TOwned<TToviGroup> Model(static_cast<TToviGroup*>(Groups()->CreateDetachedItem()));
  Model->SetUpdateRate(250);
  Model->SetDeadBand(5);
  Model->OPCItems()->AddItem(L"X")->SetAccessPath(L"P");
  Model->OPCItems()->AddItem(L"Y");
  // Names stay unique: a name another group has is refused.
  Model->SetName(L"Taken");
  // Copying would give G a name that Taken already has, so it raises and G keeps its name.
  EXPECT_THROW(Groups()->SetItem(0, Model.get()), EOPCGroupException);
  EXPECT_EQ(G->Name(), L"G");
  Model->SetName(L"Copy");
  Groups()->SetItem(0, Model.get());
  // SetItem copies properties and items into the existing entry instead of replacing the object.
  EXPECT_EQ(Groups()->Items(0), G);  // the entry stays, its properties change
  EXPECT_EQ(G->Name(), L"Copy");
  EXPECT_EQ(G->UpdateRate(), 250);
  EXPECT_EQ(G->DeadBand(), 5);
  ASSERT_EQ(G->OPCItems()->Count(), 2);
  EXPECT_EQ(G->OPCItems()->Items(0)->ItemID(), L"X");
  EXPECT_EQ(G->OPCItems()->Items(0)->AccessPath(), L"P");

  TToviItem* Y = G->OPCItems()->Items(1);
  // Copying between items of one list copies the ID into Y but keeps Y as the object at index 1.
  G->OPCItems()->SetItem(1, G->OPCItems()->Items(0));
  EXPECT_EQ(G->OPCItems()->Items(1), Y);
  EXPECT_EQ(Y->ItemID(), L"X");
  // On the server an item's ID is fixed: the copy is refused.
  Svr->SetActive(true);
  ASSERT_NE(Y->ServerHandle(), -1);
  TToviItem* Z = Model->OPCItems()->AddItem(L"Z");
  // Y is on the server, where its ID cannot change, so copying Z's ID onto it raises and Y keeps
  // X.
  EXPECT_THROW(G->OPCItems()->SetItem(1, Z), EOPCItemException);
  EXPECT_EQ(Y->ItemID(), L"X");
}

TEST_F(GroupTest, CallbacksForDestroyedItemsReachNothing) {
  TToviGroup* G = Connected(L"G");
  TToviItem* A = G->OPCItems()->AddItem(L"A");
  TToviItem* Gone = G->OPCItems()->AddItem(L"Gone");
  TToviItem* Late = G->OPCItems()->AddItem(L"Late");
  // Client handles are keys in a global lookup from handle to item.
  uint32_t GoneKey = Gone->ClientHandle();
  EXPECT_EQ(LookupItemByHandle(GoneKey), Gone);
  Svr->SetBatchmode(true);
  Gone->Free();  // still known to the server
  Svr->SetBatchmode(false);
  // Freeing removes the key from the lookup even in batch mode, while the server still knows the
  // item.
  EXPECT_EQ(LookupItemByHandle(GoneKey), nullptr);
  EXPECT_NE(G->OPCItems()->AddItem(L"New")->ClientHandle(), GoneKey);  // keys are not reused

  std::vector<std::wstring> Seen;
  Svr->OnDatachange = [&](TObject*, TToviItemList* L) {
    for (TToviItem* I : L->Entries()) Seen.push_back(I->ItemID());
  };
  auto* Server = static_cast<TFakeGroup*>(G->IGroup()->GetObject());
  // The fake calls back at once, but the component delivers later through its message queue:
  // Gone's key finds nothing, and Late is freed in between, so only A arrives.
  Server->SendDataChange({A->ClientHandle(), GoneKey, Late->ClientHandle()}, TVariant(1));
  Late->Free();  // after the callback, before the message is handled
  ASSERT_TRUE(PumpUntil([&] { return !Seen.empty(); }));
  EXPECT_EQ(Seen, std::vector<std::wstring>{L"A"});
}

TEST_F(GroupTest, WriteCompletionsAndErrors) {
  TToviGroup* G = Connected(L"G");
  TToviItem* A = G->OPCItems()->AddItem(L"A");
  TToviItem* B = G->OPCItems()->AddItem(L"B");
  auto* Server = static_cast<TFakeGroup*>(G->IGroup()->GetObject());
  std::vector<std::wstring> Events;
  Svr->OnWriteComplete = [&](TObject* S, TToviItemList* L) { Events.push_back(L"complete " + IntToStr(L->Count())); };
  Svr->OnWriteError = [&](TObject* S, TToviItemList* L) { Events.push_back(L"error " + IntToStr(L->Count())); };
  // An all-success batch reaches OnWriteComplete; a batch with one failure reaches OnWriteError
  // with the whole list of 2.
  Server->SendWriteComplete({{A->ClientHandle(), S_OK}, {B->ClientHandle(), S_OK}});
  Server->SendWriteComplete({{A->ClientHandle(), S_OK}, {B->ClientHandle(), E_FAIL}});
  ASSERT_TRUE(PumpUntil([&] { return Events.size() == 2; }));
  EXPECT_EQ(Events, (std::vector<std::wstring>{L"complete 2", L"error 2"}));
  // The failing item keeps the error code and its quality drops to 0.
  EXPECT_EQ(B->LastError(), E_FAIL);
  EXPECT_EQ(B->Quality(), 0);

  // Without a handler the write error is raised from the handling.
  Svr->OnWriteError = nullptr;
  // The message owns the item list in OParam.
  TOwned<TToviMsg> M(new TToviMsg(msgWriteError, 0, new TToviItemList(B)));
  EXPECT_EQ(RaisedExactly<EOPCItemException>([&] { Svr->HandleMsg(M.get()); }),
            L"Cannot write Items:\r\nB- Unknown error : -2147467259\r\n");
  // Handling takes the list out of the message, so the message's own destruction does not touch it
  // again.
  EXPECT_EQ(M->OParam, nullptr);  // taken and disposed of
}

// ---------------------------------------------------------------- persistence

const char* const StoredWithGroups =
    "object OPCServer: TToviServer\r\n"
    "  ServerName = 'Fake.Server'\r\n"
    "  ClientName = 'Tovi DA Client'\r\n"
    "  Version = '4.30'\r\n"
    "  Protocol = coCOM\r\n"
    "  Params.Strings = (\r\n"
    "    'xml-user='\r\n"
    "    'xml-pass='\r\n"
    "    'xml-proxy=')\r\n"
    "  OPCGroups = <\r\n"
    "    item\r\n"
    "      Name = 'Fast'\r\n"
    "      IsActive = False\r\n"
    "      UpdateRate = 250\r\n"
    "      DeadBand = 2.5\r\n"
    "      LocaleId = 1031\r\n"
    "      TimeBias = 60\r\n"
    "      DefaultItem.IsActive = False\r\n"
    "      DefaultItem.AccessPath = 'P'\r\n"
    "      OPCItems = <\r\n"
    "        item\r\n"
    "          ItemID = 'Ramp.Int'\r\n"
    "          AccessPath = 'P'\r\n"
    "          IsActive = False\r\n"
    "          RequestDatatype = vtR4\r\n"
    "        end\r\n"
    "        item\r\n"
    "          ItemID = 'It''s'\r\n"
    "          AccessPath = 'P'\r\n"
    "          IsActive = True\r\n"
    "        end>\r\n"
    "    end\r\n"
    "    item\r\n"
    "      Name = 'Slow'\r\n"
    "      IsActive = True\r\n"
    "      UpdateRate = 1000\r\n"
    "      DeadBand = 0.0\r\n"
    "      LocaleId = 0\r\n"
    "      TimeBias = 0\r\n"
    "      OPCItems = <>\r\n"
    "    end>\r\n"
    "  OPCGroupDefault.IsActive = True\r\n"
    "  OPCGroupDefault.LocaleId = 0\r\n"
    "  OPCGroupDefault.TimeBias = 0\r\n"
    "  OPCGroupDefault.UpdateRate = 1000\r\n"
    "  OPCGroupDefault.DeadBand = 0.0\r\n"
    "  ConnectDelay = 300\r\n"
    "end\r\n";

TEST_F(GroupTest, MutatedTextWithGroupsNeverCrashesAndAFailedLoadChangesNothing) {
  // The stored text is loaded first so that the mutations start from a component with groups and
  // items.
  Load(*Svr, StoredWithGroups);
  ExpectMutationsHandled(*Svr, 3000);
}

TEST_F(GroupTest, GroupsAndItemsSurviveASaveLoadRoundTrip) {
  Svr->SetName(L"OPCServer");
  TToviGroup* G = Groups()->Add(L"Fast");
  G->SetIsActive(false);
  G->SetUpdateRate(250);
  G->SetDeadBand(2.5f);
  G->SetLocaleId(1031);
  G->SetTimeBias(60);
  G->DefaultItem()->SetIsActive(false);
  G->DefaultItem()->SetAccessPath(L"P");
  G->OPCItems()->AddItem(L"Ramp.Int")->SetRequestDatatype(vtR4);
  G->OPCItems()->AddItem(L"It's")->SetIsActive(true);
  Groups()->Add(L"Slow");
  // The save must match the constant byte for byte. Only Fast's changed default-item properties
  // appear, not Slow's, and "It's" is written with its quote doubled.
  ASSERT_EQ(Saved(*Svr), StoredWithGroups);

  TOwned<TToviServer> Copy(new TToviServer(nullptr));
  Load(*Copy, StoredWithGroups);
  // A component loaded from the text saves the same text again.
  EXPECT_EQ(Saved(*Copy), StoredWithGroups);
  TToviGroup* Fast = Copy->OPCGroups()->GetOPCGroup(L"Fast");
  ASSERT_NE(Fast, nullptr);
  EXPECT_EQ(Fast->Parent(), Copy.get());
  // The stored vtR4 arrives as the raw type VT_R4.
  EXPECT_EQ(Fast->OPCItems()->ItemIds(L"Ramp.Int")->RequestType(), VT_R4);
  EXPECT_EQ(Fast->OPCItems()->ItemIds(L"Ramp.Int")->AccessPath(), L"P");

  // Loaded into a connected component, the groups and items go on the server.
  Copy.reset(new TToviServer(nullptr));
  Copy->SetServerName(L"Fake.Server");
  Copy->SetActive(true);
  Copy->OPCGroups()->Add(L"Old");
  Calls().clear();
  // Loading into a connected component removes the existing group (one RemoveGroup) and creates
  // the two loaded groups on the server.
  Load(*Copy, StoredWithGroups);
  EXPECT_TRUE(Copy->Active());
  EXPECT_EQ(Copy->OPCGroups()->IndexOfGroup(L"Old"), -1);
  EXPECT_EQ(FakeGroups().Count(L"RemoveGroup"), 1);
  EXPECT_EQ(FakeGroups().Count(L"AddGroup"), 2);
  EXPECT_NE(Copy->OPCGroups()->GetOPCGroup(L"Fast")->OPCItems()->Items(1)->ServerHandle(), -1);
}

TEST_F(GroupTest, MalformedGroupSectionsLeaveTheComponentAsItWas) {
  Svr->SetName(L"OPCServer");
  Groups()->Add(L"Keep")->OPCItems()->AddItem(L"K");
  // The state before any bad load, compared after each attempt.
  std::string Before = Saved(*Svr);
  std::string Good = StoredWithGroups;
  auto Replace = [&](const std::string& What, const std::string& With) {
    std::string S = Good;
    // Only the first occurrence is replaced; each pattern here is chosen to occur in the text.
    S.replace(S.find(What), What.size(), With);
    return S;
  };
  const std::string Bad[] = {
      Replace("UpdateRate = 250", "UpdateRate = 'fast'"),
      Replace("UpdateRate = 250", "UpdateRate = 99999999999"),
      Replace("RequestDatatype = vtR4", "RequestDatatype = vtNoSuch"),
      Replace("ItemID = 'Ramp.Int'", "NoSuchProperty = 1"),
      Replace("DefaultItem.IsActive", "DefaultItem.NoSuch"),
      Replace("      OPCItems = <>\r\n", "      OPCItems = <\r\n"),
      Replace("OPCGroups = <", "OPCGroups = ("),
      Replace("Name = 'Slow'", "Name = 'Fast'"),  // duplicate group name
      Replace("Name = 'Slow'", "Name = '  '"),     // blank group name
  };
  for (const std::string& Text : Bad) {
    // Every malformed text raises and the saved state stays equal to Before, so a load applies all
    // of the text or nothing.
    EXPECT_THROW(Load(*Svr, Text), Exception) << Text;
    EXPECT_EQ(Saved(*Svr), Before);
  }
  Groups()->Add(L"StillUsable");
  // Keep plus StillUsable: the failed loads left the collection usable and unchanged.
  EXPECT_EQ(Svr->GroupCount(), 2);
}

// An item list changed through the plain list's operations, called on the
// list itself or through a TList reference, keeps the handles it remembers in
// step: after an item is destroyed it drops that one item, and only it.
TEST(ItemLists, ChangesThroughThePlainListKeepTheHandlesInStep) {
  auto* A = new TToviItem;
  auto* B = new TToviItem;
  auto* C = new TToviItem;
  auto* Gone = new TToviItem;
  auto Entries = [](const TToviItemList& L) {
    std::vector<TToviItem*> E;
    for (int I = 0; I < L.Count(); ++I) E.push_back(L.GetItem(I));
    return E;
  };
  TToviItemList L;
  L.Add(A);
  L.Add(new TToviItem);
  // The list now holds B and a fresh item that is destroyed on the next line.
  L.SetItems(0, static_cast<TToviItemData*>(B));  // [B, gone soon]
  L.GetItem(1)->Free();
  // DropDestroyed removes only the entry whose item was destroyed, leaving B.
  L.DropDestroyed();
  ASSERT_EQ(Entries(L), std::vector<TToviItem*>({B}));
  L.Add(Gone);  // [B, Gone]
  TList& Plain = L;
  Plain.Insert(0, static_cast<TToviItemData*>(C));  // [C, B, Gone]
  Plain.Add(static_cast<TToviItemData*>(A));        // [C, B, Gone, A]
  Plain.Remove(static_cast<TToviItemData*>(C));     // [B, Gone, A]
  // The write at index 2 replaces A, so A is no longer listed but is still alive.
  Plain.SetItems(2, static_cast<TToviItemData*>(C));  // [B, Gone, C]
  Gone->Free();
  L.DropDestroyed();
  // Only Gone is dropped; B and C stay in order.
  EXPECT_EQ(Entries(L), std::vector<TToviItem*>({B, C}));
  // A was overwritten in the list, not freed, so the test frees it along with B and C.
  for (TToviItem* Item : {A, B, C}) Item->Free();
}

}  // namespace

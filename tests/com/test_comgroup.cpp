// Groups and items over COM against the simulation server's three profiles:
// items on the server, synchronous and asynchronous reads and writes, data
// changes through the data callback and through DA 1.0 streams, cancellation,
// and the DA 1.0 stream decoder on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "Pump.h"
#include "SimCom.h"
#include "SimRegistration.h"
#include "SimStream.h"
#include "SimTestSupport.h"
#include "Tovi.h"
#include "ToviCOMDA.h"
#include "internal/ToviCOMDAInternal.h"

using namespace tovi;
using namespace tovi::sim;
using namespace tovi::test;

namespace {

class GroupTest : public ::testing::Test {
protected:
  void SetUp() override { RegisterCOMTransport(); }
  void TearDown() override {
    Svr.reset();
    Reg.reset();
    simtest::ExpectSimResourcesReleased();
  }

  // A connected component on the profile, and a group "G" with the given items.
  TToviGroup& Open(TSimProfile P, std::initializer_list<const wchar_t*> Items = {}, int32_t MaxDAVersion = 0) {
    Config = TSimServerConfig::Create(P);
    Config->UseManualClock();
    TSimRegistrationOptions O;
    (P == TSimProfile::DA1 ? O.DA1 : P == TSimProfile::DA2 ? O.DA2 : O.DA3) = Config;
    Reg = std::make_unique<TSimClassRegistration>(O);
    Svr.reset(new TToviServer(nullptr));
    Svr->SetConnectDelay(0);
    Svr->SetMaxDAVersion(MaxDAVersion);
    Svr->Connect(TSimClassRegistration::ProgID(P), L"");
    TToviGroup* G = Svr->OPCGroups()->Add(L"G");
    for (const wchar_t* Id : Items) G->OPCItems()->AddItem(Id);
    return *G;
  }
  TToviCOMGroup& ComGroup(TToviGroup& G) { return *static_cast<TToviCOMGroup*>(G.IGroup()->GetObject()); }

  TComApartment Apartment{COINIT_APARTMENTTHREADED};
  std::shared_ptr<TSimServerConfig> Config;
  std::unique_ptr<TSimClassRegistration> Reg;
  TOwned<TToviServer> Svr;
};

class EveryProfile : public GroupTest, public ::testing::WithParamInterface<TSimProfile> {};

TEST_P(EveryProfile, ItemsGoOnTheServerAndReadAndWrite) {
  TToviGroup& G = Open(GetParam(), {L"Static.Int4", L"Registers.ReadWrite"});
  EXPECT_NE(G.ServerHandle(), -1);
  TToviItem* Int4 = G.OPCItems()->ItemIds(L"Static.Int4");
  TToviItem* Rw = G.OPCItems()->ItemIds(L"Registers.ReadWrite");
  EXPECT_NE(Int4->ServerHandle(), -1);
  EXPECT_EQ(Int4->CanonicalDatatype(), VT_I4);
  EXPECT_EQ(Rw->AccessRights(), 3);
  EXPECT_TRUE(G.SyncRead(nullptr, false));
  EXPECT_EQ(Int4->LastError(), 0);
  EXPECT_EQ(Int4->Quality() & 0xC0, 0xC0);
  EXPECT_EQ(Int4->Value().vt(), VT_I4);

  const std::wstring Before = Rw->ValueStr();
  ASSERT_NE(Before, L"42");
  Rw->WriteSync(TVariant(int32_t(42)));
  EXPECT_EQ(Rw->LastError(), 0);
  if (GetParam() == TSimProfile::DA3) {
    EXPECT_EQ(Rw->ValueStr(), Before) << "a VQT write leaves value and quality to the next read";
  } else {
    EXPECT_EQ(Rw->Quality(), 0xC0);
    EXPECT_EQ(Rw->ValueStr(), L"42");
  }
  EXPECT_TRUE(G.SyncRead(nullptr, false));
  EXPECT_EQ(Rw->ValueStr(), L"42");
  // An unknown item stays off the server with the server's error.
  EXPECT_THROW(G.OPCItems()->AddItem(L"No.Such.Item"), EOPCItemException);
  EXPECT_EQ(G.OPCItems()->ItemIds(L"No.Such.Item")->ServerHandle(), -1);
  EXPECT_EQ(G.OPCItems()->ItemIds(L"No.Such.Item")->LastError(), static_cast<HRESULT>(0xC0040007));
}

TEST_P(EveryProfile, DataChangesReachTheGroupAndTheComponent) {
  TToviGroup& G = Open(GetParam(), {L"Static.Int4", L"Static.Real8", L"Registers.ReadWrite"});
  std::vector<std::wstring> Events;
  G.OnDatachange = [&](TObject*, TToviItemList* L) { Events.push_back(L"group " + IntToStr(L->Count())); };
  Svr->OnDatachange = [&](TObject*, TToviItemList* L) { Events.push_back(L"server " + IntToStr(L->Count())); };
  PumpFor(50);
  Config->Step(0);
  ASSERT_TRUE(PumpUntil([&] { return Events.size() >= 2; }, 5000));  // the first update after subscribing
  Events.clear();
  EXPECT_EQ(Config->PushDataChange(L"G", 3), 3u);
  ASSERT_TRUE(PumpUntil([&] { return Events.size() >= 2; }, 5000));
  EXPECT_EQ(Events, std::vector<std::wstring>({L"group 3", L"server 3"}));
  // DA 1.0 streams carry no change count of their own; the callbacks count.
  if (GetParam() != TSimProfile::DA1) {
    for (TToviItem* I : G.OPCItems()->Entries()) EXPECT_GE(I->ChangeCount(), 2) << WideToUtf8(I->ItemID());
  }
}

TEST_P(EveryProfile, AsynchronousReadAndWriteComplete) {
  TToviGroup& G = Open(GetParam(), {L"Registers.ReadWrite"});
  TToviItem* Rw = G.OPCItems()->ItemIds(L"Registers.ReadWrite");
  int Changes = 0, Writes = 0;
  G.OnDatachange = [&](TObject*, TToviItemList*) { ++Changes; };
  Svr->OnWriteComplete = [&](TObject*, TToviItemList*) { ++Writes; };
  Rw->WriteAsync(TVariant(int32_t(7)));
  // DA 1.0: through the write-complete stream.
  ASSERT_TRUE(PumpUntil([&] { Config->Step(10); return Writes == 1; }, 5000));
  Changes = 0;
  EXPECT_TRUE(G.AsyncRead());
  ASSERT_TRUE(PumpUntil([&] { Config->Step(10); return Changes > 0; }, 5000));
  EXPECT_EQ(Rw->ValueStr(), L"7");
  EXPECT_EQ(ComGroup(G).LASTSERVERTASK.load(), 0u) << "the completion ended the call";
  for (bool FromCache : {false, true}) {
    Changes = 0;
    G.Refresh(FromCache);
    ASSERT_TRUE(PumpUntil([&] { Config->Step(10); return Changes > 0; }, 5000)) << FromCache;
  }
}

// Calls through IToviGroupCalls: each completion, refresh result and cancel
// completion comes to OnCallComplete once, under the transaction its call
// answered and with its own readings or results, never as a data change or
// write event. DA 1.0 the same: its streams name the server's transaction, and
// its cancel completion, which the server does not send, comes all the same.
TEST_P(EveryProfile, CallsWithTransactionsCompleteOneByOne) {
  TToviGroup& G = Open(GetParam(), {L"Registers.ReadWrite", L"Registers.ReadOnly"});
  PumpFor(50);
  Config->Step(0);
  PumpFor(50);
  TToviItem* Rw = G.OPCItems()->ItemIds(L"Registers.ReadWrite");
  std::vector<std::wstring> Other;
  G.OnDatachange = [&](TObject*, TToviItemList*) { Other.push_back(L"change"); };
  Svr->OnWriteComplete = Svr->OnWriteError = [&](TObject*, TToviItemList*) { Other.push_back(L"write"); };
  struct TDone {
    int Kind;
    uint32_t Transaction;
    std::vector<std::wstring> Entries;  // item ID = value or error
  };
  std::vector<TDone> Done;
  auto Hex = [](HRESULT E) {
    wchar_t B[16];
    swprintf(B, 16, L"%08X", static_cast<unsigned>(E));
    return std::wstring(B);
  };
  G.OnCallComplete = [&](TObject* Sender, TToviCallResults* R) {
    EXPECT_EQ(Sender, Svr.get());
    TDone D{R->Kind(), R->Transaction(), {}};
    for (int I = 0; I < R->Count(); ++I)
      D.Entries.push_back(R->Items(I)->ItemID() + L"=" +
                          (R->Entry(I).Error                        ? Hex(R->Entry(I).Error)
                           : R->Kind() == TToviCallResults::ckWrite ? std::wstring(L"ok")
                                                                    : VariantToStr(R->Entry(I).Value)));
    Done.push_back(D);
  };
  uint32_t Tx = 0;
  auto Await = [&](size_t N) { return PumpUntil([&] { Config->Step(10); return Done.size() >= N; }, 5000); };
  Rw->FWantValue = TVariant(int32_t(55));
  TToviItemList Both(Rw);
  Both.Add(G.OPCItems()->ItemIds(L"Registers.ReadOnly"));
  G.OPCItems()->ItemIds(L"Registers.ReadOnly")->FWantValue = TVariant(int32_t(1));
  EXPECT_TRUE(G.AsyncWriteCall(&Both, Tx));
  ASSERT_NE(Tx, 0u);
  ASSERT_TRUE(Await(1));
  EXPECT_EQ(Done[0].Kind, TToviCallResults::ckWrite);
  EXPECT_EQ(Done[0].Transaction, Tx);
  EXPECT_EQ(Done[0].Entries, (std::vector<std::wstring>{L"Registers.ReadWrite=ok", L"Registers.ReadOnly=C0040006"}));

  EXPECT_TRUE(G.AsyncReadCall(nullptr, Tx));
  ASSERT_TRUE(Await(2));
  EXPECT_EQ(Done[1].Kind, TToviCallResults::ckRead);
  EXPECT_EQ(Done[1].Transaction, Tx);
  EXPECT_EQ(Done[1].Entries[0], L"Registers.ReadWrite=55");
  EXPECT_EQ(Rw->ValueStr(), L"55") << "the item takes the reading too";

  G.RefreshCall(0, Tx);
  ASSERT_TRUE(Await(3));
  EXPECT_EQ(Done[2].Kind, TToviCallResults::ckRefresh);
  EXPECT_EQ(Done[2].Transaction, Tx);

  Config->Faults.CompletionDelayMs = 1000;
  EXPECT_TRUE(G.AsyncReadCall(nullptr, Tx));
  EXPECT_TRUE(G.CancelCall(Tx));
  ASSERT_TRUE(Await(4));
  EXPECT_EQ(Done[3].Kind, TToviCallResults::ckCancel);
  EXPECT_EQ(Done[3].Transaction, Tx);
  EXPECT_TRUE(Done[3].Entries.empty());
  EXPECT_FALSE(G.CancelCall(Tx)) << "over";
  EXPECT_FALSE(G.CancelCall(Tx + 1000)) << "never made";
  PumpFor(50);
  EXPECT_EQ(Done.size(), 4u);
  EXPECT_TRUE(Other.empty()) << WideToUtf8(Other[0]);

  // A handler that frees the component inside the event: the next
  // completion already on its way finds nothing and does no harm.
  Config->Faults.CompletionDelayMs = 0;
  G.OnCallComplete = [&](TObject*, TToviCallResults*) { Svr.reset(); };
  EXPECT_TRUE(G.AsyncReadCall(nullptr, Tx));
  EXPECT_TRUE(G.AsyncReadCall(nullptr, Tx));
  ASSERT_TRUE(PumpUntil([&] { Config->Step(10); return !Svr; }, 5000));
  PumpFor(50);
}

INSTANTIATE_TEST_SUITE_P(Profiles, EveryProfile,
                         ::testing::Values(TSimProfile::DA1, TSimProfile::DA2, TSimProfile::DA3),
                         [](const auto& I) { return "DA" + std::to_string(static_cast<int>(I.param)); });

// A server worked under a version cap: detection, properties, the shutdown
// sink and the group's interfaces stay within the cap, and reads, writes and
// data changes still work. (A DA 3.0 server need not offer the DA 1.0 group
// interfaces: the lowest cap is shown on a DA 2.0 server.)
TEST_F(GroupTest, AVersionCapKeepsToTheInterfacesOfThatVersion) {
  struct TCase {
    TSimProfile Profile;
    int32_t Cap;
    const wchar_t* TypeName;
    const wchar_t* SyncWrite;
    const wchar_t* AsyncRead;
  };
  const TCase Cases[] = {
      {TSimProfile::DA3, 0, L"DA 3 OPC Server", L"IOPCSyncIO2::WriteVQT", L"IOPCAsyncIO2::Read"},
      {TSimProfile::DA3, 3, L"DA 3 OPC Server", L"IOPCSyncIO2::WriteVQT", L"IOPCAsyncIO2::Read"},
      {TSimProfile::DA3, 2, L"DA 2 OPC Server", L"IOPCSyncIO::Write", L"IOPCAsyncIO2::Read"},
      {TSimProfile::DA2, 1, L"DA 1 OPC Server", L"IOPCSyncIO::Write", L"IOPCAsyncIO::Read"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE("cap " + std::to_string(C.Cap));
    TToviGroup& G = Open(C.Profile, {L"Registers.ReadWrite"}, C.Cap);
    TSimFaults& F = Config->Faults;
    EXPECT_EQ(Svr->ServerTypeName(), C.TypeName);
    EXPECT_EQ(Svr->Version3(), C.Cap == 0 || C.Cap == 3);

    TStringList Props;
    const bool Listed = Svr->QueryAvailableProperties(L"Registers.ReadWrite", Props);
    EXPECT_EQ(F.Calls(L"IOPCBrowse::GetProperties") > 0, C.Cap == 0 || C.Cap == 3);
    EXPECT_EQ(F.Calls(L"IOPCItemProperties::QueryAvailableProperties") > 0, C.Cap == 2);
    EXPECT_EQ(Listed, C.Cap != 1) << "DA 1.0 has no item properties";
    // DA 1.0 has no connection points: no shutdown sink, data through streams.
    EXPECT_EQ(F.Calls(L"IConnectionPoint::Advise") > 0, C.Cap != 1);
    EXPECT_EQ(F.Calls(L"IDataObject::DAdvise") > 0, C.Cap == 1);

    TToviItem* Rw = G.OPCItems()->ItemIds(L"Registers.ReadWrite");
    Rw->WriteSync(TVariant(int32_t(5 + C.Cap)));
    EXPECT_EQ(Rw->LastError(), 0);
    EXPECT_EQ(F.Calls(C.SyncWrite), 1u);
    int Changes = 0;
    G.OnDatachange = [&](TObject*, TToviItemList*) { ++Changes; };
    EXPECT_TRUE(G.AsyncRead());
    EXPECT_TRUE(PumpUntil([&] { Config->Step(10); return Changes > 0; }, 5000));
    EXPECT_EQ(F.Calls(C.AsyncRead), 1u);
    EXPECT_EQ(Rw->ValueStr(), std::to_wstring(5 + C.Cap));
    G.OnDatachange = nullptr;
    Svr.reset();
    Reg.reset();
  }
}

// A cap is checked where it is set and where it is loaded.
TEST_F(GroupTest, AVersionCapOutsideOneToThreeIsRefused) {
  Svr.reset(new TToviServer(nullptr));
  for (int32_t Bad : {-1, 4}) EXPECT_THROW(Svr->SetMaxDAVersion(Bad), EOPCException);
  EXPECT_EQ(Svr->MaxDAVersion(), 0);
}

TEST_F(GroupTest, ARefusedCallbackFallsBackToDa1Streams) {
  Config = TSimServerConfig::Create(TSimProfile::DA2);
  Config->UseManualClock();
  Config->Faults.RefuseDataCallback = true;
  TSimRegistrationOptions O;
  O.DA2 = Config;
  Reg = std::make_unique<TSimClassRegistration>(O);
  Svr.reset(new TToviServer(nullptr));
  Svr->SetConnectDelay(0);
  Svr->Connect(TSimClassRegistration::ProgID(TSimProfile::DA2), L"");
  TToviGroup* G = Svr->OPCGroups()->Add(L"G");
  G->OPCItems()->AddItem(L"Static.String");
  int Changes = 0;
  G->OnDatachange = [&](TObject*, TToviItemList*) { ++Changes; };
  EXPECT_EQ(Config->PushDataChange(L"G", 1), 1u);
  ASSERT_TRUE(PumpUntil([&] { return Changes > 0; }, 5000));
  EXPECT_EQ(G->OPCItems()->Items(0)->Value().vt(), VT_BSTR);
}

TEST_F(GroupTest, CancelIsSentOnlyForAnOpenCall) {
  TToviGroup& G = Open(TSimProfile::DA2, {L"Static.Int4"});
  Config->Faults.NeverComplete = true;
  EXPECT_TRUE(G.AsyncRead());
  EXPECT_NE(ComGroup(G).LASTSERVERTASK.load(), 0u);
  G.CancelLastAsyncCall();
  EXPECT_EQ(Config->Faults.Calls(L"IOPCAsyncIO2::Cancel2"), 1u);
  EXPECT_EQ(ComGroup(G).LASTSERVERTASK.load(), 0u);

  Config->Faults.NeverComplete = false;
  int Changes = 0;
  G.OnDatachange = [&](TObject*, TToviItemList*) { ++Changes; };
  EXPECT_TRUE(G.AsyncRead());
  ASSERT_TRUE(PumpUntil([&] { Config->Step(10); return Changes > 0 && ComGroup(G).LASTSERVERTASK.load() == 0; }, 5000));
  G.CancelLastAsyncCall();  // finished: nothing to cancel
  EXPECT_EQ(Config->Faults.Calls(L"IOPCAsyncIO2::Cancel2"), 1u);
}

TEST_F(GroupTest, AShutdownLeavesTheServerAlone) {
  TToviGroup& G = Open(TSimProfile::DA3, {L"Static.Int4"});
  EXPECT_EQ(Config->SendShutdown(L"bye"), 1u);
  ASSERT_TRUE(PumpUntil([&] { return !Svr->Active(); }, 5000));
  EXPECT_EQ(Config->Faults.Calls(L"IOPCServer::RemoveGroup"), 0u);
  EXPECT_EQ(Config->Faults.Calls(L"IOPCItemMgt::RemoveItems"), 0u);
  EXPECT_EQ(G.ServerHandle(), -1);
  // Back with the same groups and items, on new server handles.
  Svr->SetActive(true);
  EXPECT_NE(G.ServerHandle(), -1);
  EXPECT_NE(G.OPCItems()->Items(0)->ServerHandle(), -1);
}

TEST_F(GroupTest, WriteErrorsAndItemErrorsArriveWithTheirItems) {
  TToviGroup& G = Open(TSimProfile::DA2, {L"Registers.ReadOnly", L"Registers.ReadWrite"});
  TToviItem* Ro = G.OPCItems()->ItemIds(L"Registers.ReadOnly");
  std::vector<std::wstring> Events;
  // What the items hold when the event runs (a later update may change them).
  auto Seen = [](TToviItemList* L) {
    std::wstring S = IntToStr(L->Count());
    for (int I = 0; I < L->Count(); ++I)
      S += Format(L" %08X/%d", static_cast<unsigned>(L->Items(I)->LastError()), L->Items(I)->Quality());
    return S;
  };
  Svr->OnWriteError = [&](TObject*, TToviItemList* L) { Events.push_back(L"error " + Seen(L)); };
  Svr->OnWriteComplete = [&](TObject*, TToviItemList* L) { Events.push_back(L"complete " + Seen(L)); };
  // The first update after subscribing is out of the way before the write.
  PumpFor(50);
  Config->Step(0);
  PumpFor(50);
  Ro->WriteAsync(TVariant(int32_t(1)));
  ASSERT_TRUE(PumpUntil([&] { Config->Step(1); return !Events.empty(); }));
  EXPECT_EQ(Events, std::vector<std::wstring>({L"error 1 C0040006/0"}));  // OPC_E_BADRIGHTS

  Config->Faults.DataChangeItemError = static_cast<HRESULT>(0xC0040004);
  Events.clear();
  G.OnDatachange = [&](TObject*, TToviItemList* L) { Events.push_back(Seen(L)); };
  Config->PushDataChange(L"G", 2);
  ASSERT_TRUE(PumpUntil([&] { return !Events.empty(); }));
  EXPECT_EQ(Events.back().substr(0, 11), L"2 C0040004/");
  EXPECT_NE(Events.back().find(L" 00000000/"), std::wstring::npos) << WideToUtf8(Events.back());
}

// Narrow text is a text: the server converts it to the item's type.
TEST_F(GroupTest, NarrowTextWritesAsText) {
  TToviGroup& G = Open(TSimProfile::DA3, {L"Static.Int4", L"Static.String"});
  TToviItem* Int4 = G.OPCItems()->ItemIds(L"Static.Int4");
  TToviItem* Text = G.OPCItems()->ItemIds(L"Static.String");
  Int4->WriteSync("50");
  Text->WriteSync(std::string("gr\xC3\xBC\xC3\x9F"));
  EXPECT_EQ(Int4->LastError(), 0);
  ASSERT_TRUE(G.SyncRead(nullptr, false));
  EXPECT_EQ(Int4->Value().vt(), VT_I4);
  EXPECT_EQ(Int4->Value().AsInt64(), 50);
  EXPECT_EQ(Text->Value().AsString(), L"gr\u00FC\u00DF");
}

// An update that reaches the item after its write failed but before the event
// runs does not hide the write's error from the event.
TEST_F(GroupTest, AWriteErrorOutlivesUpdatesThatComeBeforeItsEvent) {
  TToviGroup& G = Open(TSimProfile::DA2, {L"Registers.ReadOnly", L"Registers.ReadWrite"});
  TToviItem* Ro = G.OPCItems()->ItemIds(L"Registers.ReadOnly");
  std::vector<std::wstring> Events;
  Svr->OnWriteError = [&](TObject*, TToviItemList* L) {
    for (int I = 0; I < L->Count(); ++I)
      Events.push_back(Format(L"%08X/%d", static_cast<unsigned>(L->Items(I)->LastError()), L->Items(I)->Quality()));
  };
  Ro->WriteAsync(TVariant(int32_t(1)));
  Config->Step(1);                    // the completion, with OPC_E_BADRIGHTS, waits for the component
  Config->PushDataChange(L"G", 2);    // then an update of both items, error 0
  ASSERT_TRUE(PumpUntil([&] { return !Events.empty(); }));
  EXPECT_EQ(Events, std::vector<std::wstring>({L"C0040006/0"}));
}

// A callback naming an item destroyed meanwhile reaches only the live ones.
TEST_F(GroupTest, CallbacksSkipItemsDestroyedMeanwhile) {
  TToviGroup& G = Open(TSimProfile::DA2, {L"Static.Int4", L"Static.Real8"});
  const uint32_t Gone = G.OPCItems()->Items(1)->ClientHandle();
  const uint32_t Live = G.OPCItems()->Items(0)->ClientHandle();
  G.OPCItems()->Items(1)->Free();
  std::vector<int> Counts;
  G.OnDatachange = [&](TObject*, TToviItemList* L) { Counts.push_back(L->Count()); };
  PumpFor(50);
  Counts.clear();
  TComPtr<TToviDataCallback> Sink(new TToviDataCallback(&ComGroup(G)));
  OPCHANDLE Handles[] = {Gone, Live};
  VARIANT Values[2];
  for (VARIANT& V : Values) {
    VariantInit(&V);
    V.vt = VT_I4;
    V.lVal = 9;
  }
  WORD Qualities[] = {0xC0, 0xC0};
  FILETIME Times[2] = {};
  HRESULT Errors[] = {S_OK, S_OK};
  EXPECT_EQ(Sink->OnDataChange(0, static_cast<OPCHANDLE>(ComGroup(G).GId), S_OK, S_OK, 2, Handles, Values, Qualities,
                               Times, Errors),
            S_OK);
  EXPECT_EQ(Sink->OnDataChange(0, static_cast<OPCHANDLE>(ComGroup(G).GId), S_OK, S_OK, 2, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
            S_OK);  // arrays missing: ignored
  ASSERT_TRUE(PumpUntil([&] { return !Counts.empty(); }));
  EXPECT_EQ(Counts, std::vector<int>({1}));
  EXPECT_EQ(G.OPCItems()->Items(0)->ValueStr(), L"9");
  Sink->OPCGroup.Cut();
}

TEST_F(GroupTest, CallbacksForAnotherGroupAreIgnored) {
  TToviGroup& G = Open(TSimProfile::DA3, {L"Static.Int4"});
  int Changes = 0;
  G.OnDatachange = [&](TObject*, TToviItemList*) { ++Changes; };
  Svr->OnDatachange = [&](TObject*, TToviItemList*) { ++Changes; };
  PumpFor(50);
  Changes = 0;
  Config->Faults.ForeignGroupHandle = true;
  EXPECT_EQ(Config->PushDataChange(L"G", 1), 1u);
  PumpFor(200);
  EXPECT_EQ(Changes, 0);
}

TEST_F(GroupTest, TransactionIdsRunAcrossGroupsAndADa1GroupWithoutSubscriptionRefusesAsyncCalls) {
  TToviGroup& G1 = Open(TSimProfile::DA2, {L"Static.Int4"});
  TToviGroup* G2 = Svr->OPCGroups()->Add(L"G2");
  G2->OPCItems()->AddItem(L"Static.Int4");
  Config->Faults.NeverComplete = true;
  G1.AsyncRead();
  G2->AsyncRead();
  EXPECT_EQ(ComGroup(*G2).LastTransaction(), ComGroup(G1).LastTransaction() + 1);
  Config->Faults.NeverComplete = false;
  Svr.reset();
  Reg.reset();

  Config = TSimServerConfig::Create(TSimProfile::DA1);
  Config->UseManualClock();
  TSimRegistrationOptions O;
  O.DA1 = Config;
  Reg = std::make_unique<TSimClassRegistration>(O);
  Svr.reset(new TToviServer(nullptr));
  Svr->SetConnectDelay(0);
  Svr->SetServerName(TSimClassRegistration::ProgID(TSimProfile::DA1));
  TToviGroup* G = Svr->OPCGroups()->Add(L"Plain");
  G->SetCreateOnDatachange(false);
  G->OPCItems()->AddItem(L"Static.Int4", true);
  Svr->SetActive(true);
  ASSERT_NE(G->ServerHandle(), -1);
  EXPECT_THROW(G->AsyncRead(), EOPCGroupException);
  uint32_t Tx = 0;
  EXPECT_THROW(G->AsyncReadCall(nullptr, Tx), EOPCGroupException);
  EXPECT_EQ(Config->Faults.Calls(L"IOPCAsyncIO::Read"), 0u);
  EXPECT_TRUE(G->SyncRead(nullptr, false));  // synchronous calls need no subscription
}

// Completions the group never asked for: a transaction never issued, one
// already completed, or a completion of another kind than the call. None
// touches an item or reaches an event; each is counted.
TEST_F(GroupTest, CompletionsOfCallsNeverMadeAreIgnoredAndCounted) {
  TToviGroup& G = Open(TSimProfile::DA2, {L"Registers.ReadWrite"});
  TToviItem* Item = G.OPCItems()->Items(0);
  std::vector<std::wstring> Events;
  G.OnDatachange = [&](TObject*, TToviItemList*) { Events.push_back(L"change"); };
  Svr->OnWriteComplete = [&](TObject*, TToviItemList*) { Events.push_back(L"write"); };
  Svr->OnWriteError = [&](TObject*, TToviItemList*) { Events.push_back(L"write error"); };
  PumpFor(50);
  Config->Step(0);
  PumpFor(50);
  Events.clear();
  TToviCOMGroup& C = ComGroup(G);
  Config->Faults.NeverComplete = true;
  ASSERT_TRUE(G.AsyncRead());
  const uint32_t Read = C.LastTransaction();
  ASSERT_NE(Read, 0u);
  Item->SetLastError(0x1234);
  TComPtr<TToviDataCallback> Sink(new TToviDataCallback(&C));
  const OPCHANDLE Group = static_cast<OPCHANDLE>(C.GId);
  OPCHANDLE Handles[] = {Item->ClientHandle()};
  VARIANT Values[1];
  VariantInit(&Values[0]);
  Values[0].vt = VT_I4;
  Values[0].lVal = 55;
  WORD Qualities[] = {0xC0};
  FILETIME Times[1] = {};
  HRESULT Errors[] = {S_OK};
  const struct {
    const char* Name;
    std::function<void()> Send;
  } Strays[] = {
      {"write, never issued", [&] { Sink->OnWriteComplete(Read + 1000, Group, S_OK, 1, Handles, Errors); }},
      {"read, never issued",
       [&] { Sink->OnReadComplete(Read + 1000, Group, S_OK, S_OK, 1, Handles, Values, Qualities, Times, Errors); }},
      {"refresh, never issued",
       [&] { Sink->OnDataChange(Read + 1000, Group, S_OK, S_OK, 1, Handles, Values, Qualities, Times, Errors); }},
      {"read without transaction",
       [&] { Sink->OnReadComplete(0, Group, S_OK, S_OK, 1, Handles, Values, Qualities, Times, Errors); }},
      {"cancel, never issued", [&] { Sink->OnCancelComplete(Read + 1000, Group); }},
  };
  for (const auto& S : Strays) {
    const uint32_t Before = C.StrayCompletions();
    S.Send();
    PumpFor(20);
    EXPECT_EQ(C.StrayCompletions(), Before + 1) << S.Name;
    EXPECT_TRUE(Events.empty()) << S.Name;
    EXPECT_EQ(Item->LastError(), 0x1234) << S.Name;
    EXPECT_NE(Item->ValueStr(), L"55") << S.Name;
    EXPECT_EQ(C.OpenCalls(), 1) << S.Name;
  }
  // The read's own completion ends it; the same once more is a stray.
  Sink->OnReadComplete(Read, Group, S_OK, S_OK, 1, Handles, Values, Qualities, Times, Errors);
  ASSERT_TRUE(PumpUntil([&] { return !Events.empty(); }));
  EXPECT_EQ(Item->ValueStr(), L"55");
  EXPECT_EQ(C.OpenCalls(), 0);
  EXPECT_EQ(C.LASTSERVERTASK.load(), 0u);
  const uint32_t Before = C.StrayCompletions();
  Sink->OnReadComplete(Read, Group, S_OK, S_OK, 1, Handles, Values, Qualities, Times, Errors);
  EXPECT_EQ(C.StrayCompletions(), Before + 1);
  Sink->OPCGroup.Cut();

  // A server that precedes the real completion by a stray one reporting success.
  Config->Faults.NeverComplete = false;
  Config->Faults.StrayCompletionFirst = true;
  Events.clear();
  G.OPCItems()->AddItem(L"Registers.ReadOnly")->WriteAsync(TVariant(int32_t(1)));
  ASSERT_TRUE(PumpUntil([&] { Config->Step(1); return !Events.empty(); }));
  PumpFor(50);
  EXPECT_EQ(Events, std::vector<std::wstring>({L"write error"}));
  EXPECT_EQ(C.StrayCompletions(), Before + 2);
}

// The record of open calls: a call the server refused is not open, a
// cancelled one stays open until its cancel completion, and a server that
// never completes cannot make the record grow past its bound.
TEST_F(GroupTest, OpenCallsEndWithTheirCompletionAndStayBounded) {
  TToviGroup& G = Open(TSimProfile::DA3, {L"Static.Int4"});
  TToviCOMGroup& C = ComGroup(G);
  Config->Faults.NeverComplete = true;
  Config->Faults.FailCall(L"IOPCAsyncIO2::Read", E_FAIL);
  EXPECT_THROW(G.AsyncRead(), EOleSysError);
  EXPECT_EQ(C.OpenCalls(), 0);
  Config->Faults.ClearCall(L"IOPCAsyncIO2::Read");

  ASSERT_TRUE(G.AsyncRead());
  const uint32_t Read = C.LastTransaction();
  G.CancelLastAsyncCall();
  EXPECT_EQ(Config->Faults.Calls(L"IOPCAsyncIO2::Cancel2"), 1u);
  EXPECT_EQ(C.OpenCalls(), 1) << "open until the cancel completion";
  TComPtr<TToviDataCallback> Sink(new TToviDataCallback(&C));
  Sink->OnCancelComplete(Read, static_cast<OPCHANDLE>(C.GId));
  EXPECT_EQ(C.OpenCalls(), 0);
  EXPECT_EQ(C.StrayCompletions(), 0u);
  Sink->OPCGroup.Cut();

  for (size_t I = 0; I < TToviCOMGroup::MaxOpenCalls + 10; ++I) G.AsyncRead();
  EXPECT_EQ(C.OpenCalls(), static_cast<int>(TToviCOMGroup::MaxOpenCalls));
}

// A DA 1.0 stream names the server's transaction: one the server never
// answered a call with is ignored; 0 is a subscription update.
TEST_F(GroupTest, Da1StreamsOfTransactionsNeverMadeAreIgnored) {
  TToviGroup& G = Open(TSimProfile::DA1, {L"Static.Int4"});
  TToviItem* Item = G.OPCItems()->Items(0);
  int Changes = 0;
  G.OnDatachange = [&](TObject*, TToviItemList*) { ++Changes; };
  PumpFor(50);
  TComPtr<TToviAdviseSink> Sink(new TToviAdviseSink(&ComGroup(G)));
  auto Send = [&](DWORD Transaction, int32_t Value) {
    std::vector<TSimStreamItem> Items(1);
    Items[0].ClientHandle = Item->ClientHandle();
    Items[0].Quality = 0xC0;
    Items[0].Value = TVariant(Value);
    std::vector<uint8_t> S = SimBuildDataStream(ComGroup(G).GId, Transaction, S_OK, Items, true, false);
    HGLOBAL H = GlobalAlloc(GMEM_MOVEABLE, S.size());
    std::memcpy(GlobalLock(H), S.data(), S.size());
    GlobalUnlock(H);
    FORMATETC F{OPCSTMFORMATDATATIME(), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM M{};
    M.tymed = TYMED_HGLOBAL;
    M.hGlobal = H;
    Changes = 0;
    Sink->OnDataChange(&F, &M);
    GlobalFree(H);
    PumpUntil([&] { return Changes > 0; }, 200);
  };
  Send(4711, 13);
  EXPECT_EQ(Changes, 0);
  EXPECT_NE(Item->ValueStr(), L"13");
  EXPECT_EQ(ComGroup(G).StrayCompletions(), 1u);
  Send(0, 14);
  EXPECT_EQ(Changes, 1);
  EXPECT_EQ(Item->ValueStr(), L"14");
  Sink->OPCGroup.Cut();
}

// Hands Bytes to Sink as a DA 1.0 server hands a stream of Format over.
void SendStream(TToviAdviseSink& Sink, CLIPFORMAT Format, const std::vector<uint8_t>& Bytes) {
  HGLOBAL H = GlobalAlloc(GMEM_MOVEABLE, Bytes.size());
  if (!Bytes.empty()) std::memcpy(GlobalLock(H), Bytes.data(), Bytes.size());
  GlobalUnlock(H);
  FORMATETC F{Format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM M{};
  M.tymed = TYMED_HGLOBAL;
  M.hGlobal = H;
  Sink.OnDataChange(&F, &M);
  GlobalFree(H);
}

std::vector<uint8_t> WriteStream(OPCHANDLE Group, DWORD Transaction, std::vector<std::pair<uint32_t, HRESULT>> Results) {
  std::vector<TSimStreamItem> Items(Results.size());
  for (size_t I = 0; I < Results.size(); ++I) {
    Items[I].ClientHandle = Results[I].first;
    Items[I].Error = Results[I].second;
  }
  return SimBuildWriteCompleteStream(Group, Transaction, S_OK, Items);
}

// A DA 1.0 write completes in the write-complete stream naming the
// transaction ID its call answered, once. Streams too short for what they
// count, naming a transaction never started or none, or of the other kind (a
// data stream naming the write) end nothing, touch no item and raise no event.
TEST_F(GroupTest, Da1WriteCompleteStreamsEndOnlyTheWriteTheyName) {
  TToviGroup& G = Open(TSimProfile::DA1, {L"Registers.ReadWrite", L"Registers.ReadOnly"});
  TToviCOMGroup& C = ComGroup(G);
  TToviItem* Rw = G.OPCItems()->Items(0);
  TToviItem* Ro = G.OPCItems()->Items(1);
  std::vector<std::wstring> Events;
  auto Seen = [](TToviItemList* L) {
    std::wstring S;
    for (int I = 0; I < L->Count(); ++I) S += Format(L" %08X", static_cast<unsigned>(L->Items(I)->LastError()));
    return S;
  };
  G.OnDatachange = [&](TObject*, TToviItemList*) { Events.push_back(L"change"); };
  Svr->OnWriteComplete = [&](TObject*, TToviItemList* L) { Events.push_back(L"complete" + Seen(L)); };
  Svr->OnWriteError = [&](TObject*, TToviItemList* L) { Events.push_back(L"error" + Seen(L)); };
  PumpFor(50);
  Config->Step(0);
  PumpFor(50);
  Events.clear();
  Config->Faults.NeverComplete = true;  // the streams below stand in for the server's
  Rw->FWantValue = TVariant(int32_t(5));
  Ro->FWantValue = TVariant(int32_t(1));
  TToviItemList Both(Rw);
  Both.Add(Ro);
  ASSERT_TRUE(G.AsyncWrite(&Both));
  EXPECT_EQ(Config->Faults.Calls(L"IOPCAsyncIO::Write"), 1u);
  const uint32_t Server = C.LASTSERVERTASK.load();
  ASSERT_NE(Server, 0u);
  ASSERT_EQ(C.OpenCalls(), 1) << "kept open for its write-complete stream";
  Rw->SetLastError(0x1234);

  const OPCHANDLE Group = static_cast<OPCHANDLE>(C.GId);
  const std::vector<uint8_t> Own =
      WriteStream(Group, Server, {{Rw->ClientHandle(), S_OK}, {Ro->ClientHandle(), static_cast<HRESULT>(0xC0040006)}});
  auto Count = [&](uint32_t N) {
    std::vector<uint8_t> S = Own;
    std::memcpy(S.data(), &N, 4);
    return S;
  };
  std::vector<TSimStreamItem> Reading(1);
  Reading[0].ClientHandle = Rw->ClientHandle();
  Reading[0].Quality = 0xC0;
  Reading[0].Value = TVariant(int32_t(99));
  const struct {
    const char* Name;
    CLIPFORMAT Format;
    std::vector<uint8_t> Bytes;
    bool Stray;  // decoded, but no call of the group's
  } Ignored[] = {
      {"empty", OPCSTMFORMATWRITECOMPLETE(), {}, false},
      {"shorter than its header", OPCSTMFORMATWRITECOMPLETE(), {Own.begin(), Own.begin() + 12}, false},
      {"the last error cut off", OPCSTMFORMATWRITECOMPLETE(), {Own.begin(), Own.end() - 1}, false},
      {"counts an item more than it holds", OPCSTMFORMATWRITECOMPLETE(), Count(3), false},
      {"counts more items than memory holds", OPCSTMFORMATWRITECOMPLETE(), Count(0xFFFFFFFFu), false},
      {"never started", OPCSTMFORMATWRITECOMPLETE(), WriteStream(Group, Server + 1000, {{Rw->ClientHandle(), S_OK}}),
       true},
      {"no transaction", OPCSTMFORMATWRITECOMPLETE(), WriteStream(Group, 0, {{Rw->ClientHandle(), S_OK}}), true},
      {"a data stream naming the write", OPCSTMFORMATDATATIME(),
       SimBuildDataStream(Group, Server, S_OK, Reading, true, false), true},
  };
  TComPtr<TToviAdviseSink> Sink(new TToviAdviseSink(&C));
  for (const auto& I : Ignored) {
    const uint32_t Before = C.StrayCompletions();
    SendStream(*Sink.get(), I.Format, I.Bytes);
    PumpFor(20);
    EXPECT_EQ(C.StrayCompletions(), Before + (I.Stray ? 1 : 0)) << I.Name;
    EXPECT_TRUE(Events.empty()) << I.Name;
    EXPECT_EQ(C.OpenCalls(), 1) << I.Name;
    EXPECT_EQ(Rw->LastError(), 0x1234) << I.Name;
    EXPECT_NE(Rw->ValueStr(), L"99") << I.Name;
  }
  // Its own, in a block larger than the stream (global memory may be).
  std::vector<uint8_t> Padded = Own;
  Padded.insert(Padded.end(), 12, 0xEE);
  SendStream(*Sink.get(), OPCSTMFORMATWRITECOMPLETE(), Padded);
  ASSERT_TRUE(PumpUntil([&] { return !Events.empty(); }));
  EXPECT_EQ(Events, std::vector<std::wstring>({L"error 00000000 C0040006"}));
  EXPECT_EQ(C.OpenCalls(), 0);
  EXPECT_EQ(C.LASTSERVERTASK.load(), 0u);
  const uint32_t Before = C.StrayCompletions();
  SendStream(*Sink.get(), OPCSTMFORMATWRITECOMPLETE(), Own);
  PumpFor(50);
  EXPECT_EQ(C.StrayCompletions(), Before + 1) << "a second completion of the same write";
  EXPECT_EQ(Events.size(), 1u);
  Sink->OPCGroup.Cut();
}

// A stream that comes while a DA 1.0 call is still inside its server call (a
// server may send it before the call returns) is that call's completion only
// when it is of the call's kind: a data stream then ends no write.
TEST_F(GroupTest, Da1StreamDuringItsCallCompletesTheCallOfItsKind) {
  TToviGroup& G = Open(TSimProfile::DA1, {L"Registers.ReadWrite"});
  TToviCOMGroup& C = ComGroup(G);
  TToviItem* Rw = G.OPCItems()->Items(0);
  PumpFor(50);
  Config->Step(0);
  PumpFor(50);
  std::vector<std::pair<int, uint32_t>> Done;
  G.OnCallComplete = [&](TObject*, TToviCallResults* R) { Done.push_back({R->Kind(), R->Transaction()}); };
  const OPCHANDLE Group = static_cast<OPCHANDLE>(C.GId);
  std::vector<TSimStreamItem> Reading(1);
  Reading[0].ClientHandle = Rw->ClientHandle();
  Reading[0].Quality = 0xC0;
  Reading[0].Value = TVariant(int32_t(99));
  TComPtr<TToviAdviseSink> Sink(new TToviAdviseSink(&C));
  Config->Faults.NeverComplete = true;  // the server's own stream would come later
  Config->Faults.SetCallHook([&](const std::wstring& Call) {
    if (Call != L"IOPCAsyncIO::Write") return;
    SendStream(*Sink.get(), OPCSTMFORMATDATATIME(), SimBuildDataStream(Group, 777, S_OK, Reading, true, false));
    SendStream(*Sink.get(), OPCSTMFORMATWRITECOMPLETE(), WriteStream(Group, 778, {{Rw->ClientHandle(), S_OK}}));
  });
  const uint32_t Before = C.StrayCompletions();
  Rw->FWantValue = TVariant(int32_t(5));
  uint32_t Tx = 0;
  EXPECT_TRUE(G.AsyncWriteCall(nullptr, Tx));
  Config->Faults.SetCallHook(nullptr);
  EXPECT_EQ(C.OpenCalls(), 0);
  EXPECT_EQ(C.StrayCompletions(), Before + 1) << "the data stream";
  ASSERT_TRUE(PumpUntil([&] { return !Done.empty(); }));
  PumpFor(50);
  EXPECT_EQ(Done, (std::vector<std::pair<int, uint32_t>>{{TToviCallResults::ckWrite, Tx}}));
  EXPECT_NE(Rw->ValueStr(), L"99");
  Sink->OPCGroup.Cut();
}

// A DA 1.0 server that refuses the write-complete stream: reads and refreshes
// still report back by transaction; a write that could not report back is
// refused before anything is written, and the plain write goes out without
// being kept open.
TEST_F(GroupTest, ADa1ServerWithoutWriteCompleteStreamsRefusesOnlyWritesThatReportBack) {
  Config = TSimServerConfig::Create(TSimProfile::DA1);
  Config->UseManualClock();
  Config->Faults.RefuseWriteCompleteStream = true;
  TSimRegistrationOptions O;
  O.DA1 = Config;
  Reg = std::make_unique<TSimClassRegistration>(O);
  Svr.reset(new TToviServer(nullptr));
  Svr->SetConnectDelay(0);
  Svr->Connect(TSimClassRegistration::ProgID(TSimProfile::DA1), L"");
  TToviGroup* G = Svr->OPCGroups()->Add(L"G");
  G->OPCItems()->AddItem(L"Registers.ReadWrite");
  G->OPCItems()->Items(0)->FWantValue = TVariant(int32_t(8));
  TToviCOMGroup& C = ComGroup(*G);
  EXPECT_EQ(Config->Faults.Calls(L"IDataObject::DAdvise"), 2u);
  std::vector<int> Done;
  G->OnCallComplete = [&](TObject*, TToviCallResults* R) { Done.push_back(R->Kind()); };
  uint32_t Tx = 0;
  EXPECT_THROW(G->AsyncWriteCall(nullptr, Tx), EOPCGroupException);
  EXPECT_EQ(Tx, 0u);
  EXPECT_EQ(Config->Faults.Calls(L"IOPCAsyncIO::Write"), 0u);
  EXPECT_TRUE(G->AsyncReadCall(nullptr, Tx));
  EXPECT_NE(Tx, 0u);
  ASSERT_TRUE(PumpUntil([&] { Config->Step(10); return !Done.empty(); }, 5000));
  EXPECT_EQ(Done, std::vector<int>{TToviCallResults::ckRead});
  EXPECT_TRUE(G->AsyncWrite());
  EXPECT_EQ(Config->Faults.Calls(L"IOPCAsyncIO::Write"), 1u);
  EXPECT_EQ(C.OpenCalls(), 0);
  EXPECT_NE(C.LASTSERVERTASK.load(), 0u) << "still cancellable";
}

TEST_F(GroupTest, EngineeringUnitsOfAnalogItems) {
  TToviGroup& G = Open(TSimProfile::DA2, {L"Dynamic.Ramp"});
  TToviItem* Ramp = G.OPCItems()->Items(0);
  EXPECT_EQ(Ramp->EUType(), 1);  // analog
  TVariant Limits = Ramp->EUInfo();
  ASSERT_EQ(Limits.vt(), VT_ARRAY | VT_R8);
  TSafeArrayLock Lock(Limits.get()->parray);
  EXPECT_EQ(static_cast<double*>(Lock.Data())[1], 100.0);
}

// A server's callback naming items of another group, the placeholder item or
// one item twice: the group takes its own items, each once.
TEST_F(GroupTest, ACallbackTakesOnlyItsGroupsItemsEachOnce) {
  TToviGroup& G1 = Open(TSimProfile::DA2, {L"Static.Int4"});
  TToviGroup* G2 = Svr->OPCGroups()->Add(L"G2");
  TToviItem* Other = G2->OPCItems()->AddItem(L"Static.Int4");
  TToviItem* Own = G1.OPCItems()->Items(0);
  std::vector<int> Counts;
  G1.OnDatachange = [&](TObject*, TToviItemList* L) { Counts.push_back(L->Count()); };
  PumpFor(50);
  Counts.clear();
  const std::wstring OtherBefore = Other->ValueStr();
  const int OwnChanges = Own->ChangeCount();
  TComPtr<TToviDataCallback> Sink(new TToviDataCallback(&ComGroup(G1)));
  OPCHANDLE Handles[] = {Other->ClientHandle(), PlaceholderItem()->ClientHandle(), Own->ClientHandle(),
                         Own->ClientHandle()};
  VARIANT Values[4];
  for (int I = 0; I < 4; ++I) {
    VariantInit(&Values[I]);
    Values[I].vt = VT_I4;
    Values[I].lVal = 100 + I;
  }
  WORD Qualities[] = {0xC0, 0xC0, 0xC0, 0xC0};
  FILETIME Times[4] = {};
  HRESULT Errors[] = {S_OK, S_OK, S_OK, S_OK};
  Sink->OnDataChange(0, static_cast<OPCHANDLE>(ComGroup(G1).GId), S_OK, S_OK, 4, Handles, Values, Qualities, Times,
                     Errors);
  ASSERT_TRUE(PumpUntil([&] { return !Counts.empty(); }));
  EXPECT_EQ(Counts, std::vector<int>({1}));
  EXPECT_EQ(Own->ValueStr(), L"102");  // the first listing of it
  EXPECT_EQ(Own->ChangeCount(), OwnChanges + 1);
  EXPECT_EQ(Other->ValueStr(), OtherBefore);
  EXPECT_EQ(PlaceholderItem()->ValueStr(), L"unknown value");
  Sink->OPCGroup.Cut();
}

// Two callbacks of one group at once (in multi-threaded mode they run on
// threads of their own), each naming the group's item many times: each still
// delivers the item once.
TEST_F(GroupTest, ConcurrentCallbacksDeliverEachItemOncePerCallback) {
  TToviGroup& G = Open(TSimProfile::DA2, {L"Static.Int4"});
  TToviItem* Item = G.OPCItems()->Items(0);
  std::atomic<int> Lists{0}, Twice{0};
  G.OnDatachange = [&](TObject*, TToviItemList* L) {
    ++Lists;
    if (L->Count() != 1) ++Twice;
  };
  PumpFor(50);
  Config->Step(0);
  PumpFor(50);
  Lists = 0;
  TComPtr<TToviDataCallback> Sink(new TToviDataCallback(&ComGroup(G)));
  const OPCHANDLE Group = static_cast<OPCHANDLE>(ComGroup(G).GId);
  constexpr int N = 64, Rounds = 2000;
  std::atomic<int> Done{0};
  auto Send = [&] {
    std::vector<OPCHANDLE> Handles(N, Item->ClientHandle());
    std::vector<VARIANT> Values(N);
    for (VARIANT& V : Values) {
      VariantInit(&V);
      V.vt = VT_I4;
      V.lVal = 3;
    }
    std::vector<WORD> Qualities(N, 0xC0);
    std::vector<FILETIME> Times(N);
    std::vector<HRESULT> Errors(N, S_OK);
    for (int R = 0; R < Rounds; ++R)
      Sink->OnDataChange(0, Group, S_OK, S_OK, N, Handles.data(), Values.data(), Qualities.data(), Times.data(),
                         Errors.data());
    ++Done;
  };
  std::thread T1(Send), T2(Send);
  const bool Delivered = PumpUntil([&] { return Done == 2 && Lists == 2 * Rounds; }, 60000);
  T1.join();
  T2.join();
  EXPECT_TRUE(Delivered) << Lists.load();
  EXPECT_EQ(Twice.load(), 0);
  Sink->OPCGroup.Cut();
}

// Values that point into the server's memory are read through once: nothing of
// the item refers to the server's memory once the callback has returned.
TEST_F(GroupTest, ByReferenceValuesAreKeptByValue) {
  TToviGroup& G = Open(TSimProfile::DA2, {L"Static.Int4", L"Static.String", L"Static.Real8"});
  std::vector<int> Counts;
  G.OnDatachange = [&](TObject*, TToviItemList* L) { Counts.push_back(L->Count()); };
  PumpFor(50);
  Counts.clear();
  LONG Number = 41;
  TBstr Text(L"by reference");
  BSTR TextRef = Text.get();
  // An array of variants one of which refers to memory: refused as a whole.
  SAFEARRAYBOUND B{1, 0};
  TSafeArray Inner(SafeArrayCreate(VT_VARIANT, 1, &B));
  {
    TSafeArrayLock L(Inner.get());
    auto* E = static_cast<VARIANT*>(L.Data());
    E[0].vt = VT_BYREF | VT_I4;
    E[0].plVal = &Number;
  }
  VARIANT Values[3];
  for (VARIANT& V : Values) VariantInit(&V);
  Values[0].vt = VT_BYREF | VT_I4;
  Values[0].plVal = &Number;
  Values[1].vt = VT_BYREF | VT_BSTR;
  Values[1].pbstrVal = &TextRef;
  Values[2].vt = VT_ARRAY | VT_VARIANT;
  Values[2].parray = Inner.get();
  TComPtr<TToviDataCallback> Sink(new TToviDataCallback(&ComGroup(G)));
  OPCHANDLE Handles[3];
  for (int I = 0; I < 3; ++I) Handles[I] = G.OPCItems()->Items(I)->ClientHandle();
  WORD Qualities[] = {0xC0, 0xC0, 0xC0};
  FILETIME Times[3] = {};
  HRESULT Errors[] = {S_OK, S_OK, S_OK};
  Sink->OnDataChange(0, static_cast<OPCHANDLE>(ComGroup(G).GId), S_OK, S_OK, 3, Handles, Values, Qualities, Times,
                     Errors);
  ASSERT_TRUE(PumpUntil([&] { return !Counts.empty(); }));
  Number = 7;  // the server's memory changes, or goes
  Text.reset();
  TToviItem* Int4 = G.OPCItems()->Items(0);
  EXPECT_EQ(Int4->Value().vt(), VT_I4);
  EXPECT_EQ(Int4->ValueStr(), L"41");
  EXPECT_EQ(G.OPCItems()->Items(1)->Value().vt(), VT_BSTR);
  EXPECT_EQ(G.OPCItems()->Items(1)->ValueStr(), L"by reference");
  EXPECT_EQ(G.OPCItems()->Items(2)->LastError(), static_cast<HRESULT>(0xC0040004));  // OPC_E_BADTYPE
  EXPECT_TRUE(G.OPCItems()->Items(2)->Value().IsEmpty());
  Sink->OPCGroup.Cut();
}

TEST(ServerValues, AreTakenByValueOrRefused) {
  LONG Number = 5;
  LONG* NoNumber = nullptr;
  VARIANT Deep;  // arrays of variants holding arrays, far deeper than any server sends
  VariantInit(&Deep);
  Deep.vt = VT_I4;
  auto Wrap = [](VARIANT& V) {
    SAFEARRAYBOUND B{1, 0};
    SAFEARRAY* A = SafeArrayCreate(VT_VARIANT, 1, &B);
    LONG I = 0;
    SafeArrayPutElement(A, &I, &V);
    VariantClear(&V);
    V.vt = VT_ARRAY | VT_VARIANT;
    V.parray = A;
  };
  for (int I = 0; I < 40; ++I) Wrap(Deep);
  VARIANT Shallow;
  VariantInit(&Shallow);
  Shallow.vt = VT_I4;
  for (int I = 0; I < 3; ++I) Wrap(Shallow);
  struct TCase {
    const char* Name;
    VARIANT V;
    HRESULT Expected;
    VARTYPE Vt;
  } Cases[] = {
      {"plain", {}, S_OK, VT_I4},
      {"reference", {}, S_OK, VT_I4},
      {"null reference", {}, static_cast<HRESULT>(0xC0040004), VT_EMPTY},
      {"shallow nesting", Shallow, S_OK, VT_ARRAY | VT_VARIANT},
      {"deep nesting", Deep, static_cast<HRESULT>(0xC0040004), VT_EMPTY},
  };
  Cases[0].V.vt = VT_I4;
  Cases[0].V.lVal = 5;
  Cases[1].V.vt = VT_BYREF | VT_I4;
  Cases[1].V.plVal = &Number;
  Cases[2].V.vt = VT_BYREF | VT_I4;
  Cases[2].V.plVal = NoNumber;
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    for (bool Own : {false, true}) {
      VARIANT Source;
      VariantInit(&Source);
      ASSERT_EQ(VariantCopy(&Source, &C.V), S_OK);
      TVariant Value;
      EXPECT_EQ(TakeServerValue(Value, Source, Own), C.Expected);
      EXPECT_EQ(Value.vt(), C.Vt);
      if (Own) {
        EXPECT_EQ(Source.vt, VT_EMPTY);
      }
      VariantClear(&Source);
    }
  }
  VariantClear(&Deep);
  VariantClear(&Shallow);
}

// Engineering units come for the items asked about, by their client handles,
// also when items of the group are not on the server.
TEST_F(GroupTest, EngineeringUnitsOfTheListedItemsAlsoWithItemsOffTheServer) {
  TToviGroup& G = Open(TSimProfile::DA2, {L"Static.Int4"});
  EXPECT_THROW(G.OPCItems()->AddItem(L"No.Such.Item"), EOPCItemException);
  TToviItem* Ramp = G.OPCItems()->AddItem(L"Dynamic.Ramp");
  TToviItemList Only(Ramp);
  EXPECT_TRUE(G.GetEUInfos(&Only));
  EXPECT_EQ(Ramp->EUType(), 1);
  EXPECT_EQ(G.OPCItems()->Items(0)->FEUType, -1);  // not asked about
  EXPECT_EQ(G.OPCItems()->Items(0)->EUType(), 0);  // the whole group: the item off the server is skipped
  EXPECT_EQ(G.OPCItems()->Items(1)->FEUType, -1);
}

// ---------------------------------------------------------------- DA 1.0 streams

// A DA 1.0 item takes every reading as the DA 2.0 callback does: the server's
// whole quality, and a good value clears the error of an unreadable one.
TEST_F(GroupTest, Da1ReadingsKeepTheQualityAndClearTheirError) {
  TToviGroup& G = Open(TSimProfile::DA1, {L"Static.Int4"});
  TToviItem* Item = G.OPCItems()->Items(0);
  int Changes = 0;
  G.OnDatachange = [&](TObject*, TToviItemList*) { ++Changes; };
  PumpFor(50);
  TComPtr<TToviAdviseSink> Sink(new TToviAdviseSink(&ComGroup(G)));
  auto Send = [&](uint16_t Quality, bool Readable) {
    std::vector<TSimStreamItem> Items(1);
    Items[0].ClientHandle = Item->ClientHandle();
    Items[0].Quality = Quality;
    Items[0].Value = TVariant(int32_t(12));
    std::vector<uint8_t> S = SimBuildDataStream(ComGroup(G).GId, 0, S_OK, Items, true, false);
    uint32_t Offset;
    std::memcpy(&Offset, &S[24], 4);
    if (!Readable) S[Offset] = VT_UNKNOWN;  // a type a stream cannot carry
    HGLOBAL H = GlobalAlloc(GMEM_MOVEABLE, S.size());
    std::memcpy(GlobalLock(H), S.data(), S.size());
    GlobalUnlock(H);
    FORMATETC F{OPCSTMFORMATDATATIME(), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM M{};
    M.tymed = TYMED_HGLOBAL;
    M.hGlobal = H;
    Changes = 0;
    Sink->OnDataChange(&F, &M);
    GlobalFree(H);
    ASSERT_TRUE(PumpUntil([&] { return Changes > 0; }));
  };
  Send(0x40, false);
  EXPECT_EQ(Item->LastError(), static_cast<HRESULT>(0xC0040004));
  Send(0xD8, true);  // good, local override
  EXPECT_EQ(Item->LastError(), 0);
  EXPECT_EQ(Item->Quality(), 0xD8);
  EXPECT_EQ(Item->ValueStr(), L"12");
  Sink->OPCGroup.Cut();
}


// Bytes placed so that they end where an inaccessible page begins.
struct TGuardedBlock {
  TGuardedBlock(const uint8_t* P, size_t N) {
    Base = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * Page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD Old;
    VirtualProtect(Base + Page, Page, PAGE_NOACCESS, &Old);
    Data = Base + Page - N;
    if (N) std::memcpy(Data, P, N);
  }
  ~TGuardedBlock() { VirtualFree(Base, 0, MEM_RELEASE); }
  static constexpr size_t Page = 65536;
  uint8_t* Base;
  uint8_t* Data;
};

std::vector<TSimStreamItem> StreamItems() {
  std::vector<TSimStreamItem> Items(3);
  Items[0].ClientHandle = 11;
  Items[0].Quality = 0xD8;
  Items[0].TimeStamp = {0x12345678, 0x01D9ABCD};
  Items[0].Value = TVariant(int32_t(-5));
  Items[1].ClientHandle = 12;
  Items[1].Quality = 0xC0;
  Items[1].Value = TVariant(L"text \u00e9");
  Items[2].ClientHandle = 13;
  Items[2].Value = TVariant(2.5);
  return Items;
}

TEST(DataStreams, BothLayoutsDecodeAndDamagedStreamsAreNeverReadPast) {
  for (bool WithTime : {false, true})
    for (bool Layout64 : {false, true}) {
      std::vector<uint8_t> S = SimBuildDataStream(7, 99, S_OK, StreamItems(), WithTime, Layout64);
      TDataStream D;
      ASSERT_TRUE(DecodeDataStream(S.data(), S.size(), WithTime, D));
      EXPECT_EQ(D.TransactionID, 99u);
      ASSERT_EQ(D.Items.size(), 3u);
      EXPECT_EQ(D.Items[0].ClientHandle, 11u);
      EXPECT_EQ(D.Items[0].Quality, 0xD8);
      EXPECT_EQ(D.Items[0].Value.get()->lVal, -5);
      EXPECT_EQ(std::wstring(D.Items[1].Value.get()->bstrVal), L"text \u00e9") << Layout64;
      EXPECT_EQ(D.Items[2].Value.get()->dblVal, 2.5);
      if (WithTime) {
        EXPECT_EQ(D.Items[0].TimeStamp.dwHighDateTime, 0x01D9ABCDu);
      }

      // Every truncation, ending right at an inaccessible page: decoded or
      // refused, never read past the block (that would fault here).
      for (size_t N = 0; N < S.size(); ++N) {
        TGuardedBlock Cut(S.data(), N);
        TDataStream T;
        DecodeDataStream(Cut.Data, N, WithTime, T);
      }
    }
  // Texts take their length and terminator only when empty: an array of empty
  // texts at the very end of a stream fits.
  {
    SAFEARRAYBOUND B{3, 0};
    TSafeArray A(SafeArrayCreate(VT_BSTR, 1, &B));
    VARIANT V;
    VariantInit(&V);
    V.vt = VT_ARRAY | VT_BSTR;
    V.parray = A.release();
    std::vector<TSimStreamItem> Items = StreamItems();
    Items[2].Value = TVariant::Attach(V);
    std::vector<uint8_t> S = SimBuildDataStream(7, 0, S_OK, Items, true, false);
    TDataStream D;
    ASSERT_TRUE(DecodeDataStream(S.data(), S.size(), true, D));
    EXPECT_TRUE(D.Items[2].HasValue);
    EXPECT_EQ(D.Items[2].Value.vt(), VT_ARRAY | VT_BSTR);
  }
  // Offsets and counts that point outside the block.
  std::vector<uint8_t> S = SimBuildDataStream(7, 0, S_OK, StreamItems(), true, false);
  std::vector<uint8_t> Bad = S;
  Bad[4] = 0xFF;  // item count
  TDataStream D;
  EXPECT_FALSE(DecodeDataStream(Bad.data(), Bad.size(), true, D));
  Bad = S;
  Bad[24] = 0xF0;  // the first value's offset
  ASSERT_TRUE(DecodeDataStream(Bad.data(), Bad.size(), true, D));
  EXPECT_FALSE(D.Items[0].HasValue);
  EXPECT_TRUE(D.Items[1].HasValue);
}

TEST(WriteCompleteStreams, DecodeAndShortOrLyingStreamsAreRefusedWithoutReadingPast) {
  std::vector<TSimStreamItem> Items(3);
  const HRESULT Errors[] = {S_OK, static_cast<HRESULT>(0xC0040006), E_FAIL};
  for (size_t I = 0; I < 3; ++I) {
    Items[I].ClientHandle = static_cast<OPCHANDLE>(11 + I);
    Items[I].Error = Errors[I];
  }
  const std::vector<uint8_t> S = SimBuildWriteCompleteStream(7, 99, S_FALSE, Items);
  TWriteCompleteStream D;
  ASSERT_TRUE(DecodeWriteCompleteStream(S.data(), S.size(), D));
  EXPECT_EQ(D.TransactionID, 99u);
  EXPECT_EQ(D.Status, S_FALSE);
  ASSERT_EQ(D.Items.size(), 3u);
  for (size_t I = 0; I < 3; ++I) {
    EXPECT_EQ(D.Items[I].ClientHandle, 11 + I);
    EXPECT_EQ(D.Items[I].Error, Errors[I]);
  }
  // Every truncation, ending right at an inaccessible page: refused (the
  // header counts items it does not hold), never read past.
  for (size_t N = 0; N < S.size(); ++N) {
    TGuardedBlock Cut(S.data(), N);
    TWriteCompleteStream T;
    EXPECT_FALSE(DecodeWriteCompleteStream(Cut.Data, N, T)) << N;
    EXPECT_TRUE(T.Items.empty()) << N;
  }
  // The same stream with another item count, in a block with bytes to spare.
  const struct {
    const char* Name;
    uint32_t Count;
    size_t Spare;
    bool Decodes;
  } Cases[] = {
      {"no items, the rest spare", 0, 0, true},
      {"bytes to spare after the items", 3, 13, true},
      {"an item more than it holds", 4, 0, false},
      {"an item more than it holds, fewer spare bytes than an item", 4, 7, false},
      {"2^29 items: 2^32 bytes, a wrap to 0 in 32 bits", 0x20000000u, 0, false},
      {"the most a count can say", 0xFFFFFFFFu, 0, false},
  };
  for (const auto& C : Cases) {
    std::vector<uint8_t> B = S;
    std::memcpy(B.data(), &C.Count, 4);
    B.insert(B.end(), C.Spare, 0xEE);
    TGuardedBlock Block(B.data(), B.size());
    TWriteCompleteStream T;
    EXPECT_EQ(DecodeWriteCompleteStream(Block.Data, B.size(), T), C.Decodes) << C.Name;
    EXPECT_EQ(T.Items.size(), C.Decodes ? C.Count : 0u) << C.Name;
    if (C.Decodes && C.Count) {
      EXPECT_EQ(T.Items[2].Error, E_FAIL) << C.Name;
    }
  }
}

}  // namespace

// Subscriptions, asynchronous calls and DA 1.0 streams of the simulation
// server, driven by its manual clock and by pumping the test's thread.
#include "SimGroupSupport.h"

using namespace simtest;
using tovi::test::PumpFor;
using tovi::test::PumpUntil;

namespace {

// This fixture builds on TGroupFixture's FGroup, FSink, FConfig and FServer, and adds helpers for
// one subscribed group.
class SimSubscriptions : public TGroupFixture {
protected:
  // A group of the given items (client handles 1, 2, ...), FSink attached.
  std::vector<OPCHANDLE> Subscribe(const std::vector<std::wstring>& Ids, DWORD Rate = 100, FLOAT* Deadband = nullptr) {
    // The group is named "Sub", is active and has client group handle 77. A null Deadband keeps
    // the group's deadband at 0.
    EXPECT_EQ(AddGroup(FGroup, L"Sub", Rate, TRUE, 77, nullptr, nullptr, Deadband), S_OK);
    std::vector<OPCHANDLE> H = AddItems(FGroup.get(), Ids);
    // FSink is attached as the group's data callback.
    Advise(FGroup.get());
    return H;
  }
  void Write(const wchar_t* ItemID, TVariant V) {
    // The write goes straight into the address space, bypassing the group, so the subscription
    // sees a change on the server side. The item must exist, because FindItem's result is
    // dereferenced.
    EXPECT_EQ(FConfig->Space->Write(*FConfig->Space->FindItem(ItemID), *V.get()), S_OK);
  }
  // The data changes received, as lists of client handles.
  std::vector<std::vector<OPCHANDLE>> Changes() const {
    std::vector<std::vector<OPCHANDLE>> R;
    for (auto& C : FSink.Calls)
      if (C.Kind == TCallbackCall::DataChange) R.push_back(C.Handles);
    return R;
  }
};

TEST_F(SimSubscriptions, CallbacksComeOnTheClientThreadWhileItPumps) {
  Subscribe({L"A.Int", L"A.Text"});
  // Nothing arrives inside a call: only while the thread pumps.
  EXPECT_TRUE(FSink.Calls.empty());
  ASSERT_TRUE(PumpUntil([&] { return !FSink.Calls.empty(); }));
  const TCallbackCall& C = FSink.Calls[0];
  EXPECT_EQ(C.Kind, TCallbackCall::DataChange);
  // The callback runs on the test's own thread, the one that pumps.
  EXPECT_EQ(C.Thread, GetCurrentThreadId());
  // Transaction 0 marks a subscription update, not a refresh.
  EXPECT_EQ(C.TransID, 0u);
  EXPECT_EQ(C.Group, 77u);
  EXPECT_EQ(C.Handles, (std::vector<OPCHANDLE>{1, 2}));
  // 1 and "hello" are the initial values of A.Int and A.Text in the test address space.
  EXPECT_EQ(C.Values[0].get()->lVal, 1);
  EXPECT_STREQ(C.Values[1].get()->bstrVal, L"hello");
  EXPECT_EQ(C.Qualities[0], OPC_QUALITY_GOOD);
  EXPECT_EQ(C.MasterError, S_OK);

  // On the manual clock nothing more comes without a change, however long the pump runs.
  PumpFor(100);
  EXPECT_EQ(FSink.Calls.size(), 1u);
}

TEST_F(SimSubscriptions, DataChangesAtTheUpdateRateBeyondTheDeadband) {
  FLOAT Deadband = 10;  // of A.Analog's range 0..200: changes of more than 20
  Subscribe({L"A.Analog", L"A.Int", L"A.Text"}, 100, &Deadband);
  // Step(0) delivers the initial update without advancing time.
  FConfig->Step(0);
  ASSERT_EQ(Changes().size(), 1u);

  // The deadband compares against the last reported value, not the last written one. After 71 is
  // sent, 71 becomes the baseline, and 51 differs from it by exactly 20.
  const struct {
    const wchar_t* ItemID;
    TVariant Value;
    std::vector<OPCHANDLE> Expected;  // the items of the next update; empty: no update
  } Steps[] = {
      {L"A.Analog", TVariant(65.0), {}},         // 15 from 50: inside the deadband
      {L"A.Analog", TVariant(71.0), {1}},        // 21 from the last reported 50
      {L"A.Analog", TVariant(51.0), {}},         // 20 exactly is not beyond
      {L"A.Int", TVariant(int32_t(1)), {}},      // the same value again
      {L"A.Int", TVariant(int32_t(2)), {2}},     // not analog: every change
      {L"A.Text", TVariant(L"hello!"), {3}},
  };
  // Each step writes, then advances two half periods. The first half must produce nothing; the
  // second ends the 100 ms period and produces an update only if the table expects one.
  for (auto& S : Steps) {
    Write(S.ItemID, S.Value);
    // Before is counted after the write but before the clock moves, so only an update counts.
    const size_t Before = Changes().size();
    FConfig->Step(50);  // half the rate: never an update
    EXPECT_EQ(Changes().size(), Before);
    FConfig->Step(50);
    if (S.Expected.empty()) {
      EXPECT_EQ(Changes().size(), Before) << WideToUtf8(S.ItemID);
    } else {
      ASSERT_EQ(Changes().size(), Before + 1) << WideToUtf8(S.ItemID);
      EXPECT_EQ(Changes().back(), S.Expected);
    }
  }

  // A quality change always counts.
  WORD Uncertain = OPC_QUALITY_UNCERTAIN;
  TVariant Same(51.0);
  // Writing 51 with uncertain quality is inside the deadband of the baseline 71, yet the quality
  // change alone must produce an update.
  ASSERT_EQ(FConfig->Space->Write(*FConfig->Space->FindItem(L"A.Analog"), *Same.get(), &Uncertain), S_OK);
  FConfig->Step(100);
  EXPECT_EQ(Changes().back(), std::vector<OPCHANDLE>{1});
}

TEST_F(SimSubscriptions, UnchangedRegistersOfEveryTypeStayOutOfLaterUpdates) {
  // The demo space's static registers, one per canonical type.
  auto Space = BuildDemoAddressSpace();
  // The demo space is switched to the manual clock at 0 before any server uses it.
  Space->UseManualClock(0);
  // FConfig and FServer are replaced before Subscribe, so the group is created on the demo server.
  FConfig = TSimServerConfig::Create(TSimProfile::DA3, Space);
  FServer = Query<IOPCServer>(FConfig->CreateServer());
  const std::vector<std::wstring> Ids = {L"Static.Int1",  L"Static.UInt1", L"Static.Int2",  L"Static.UInt2",
                                         L"Static.Int4",  L"Static.UInt4", L"Static.Int8",  L"Static.UInt8",
                                         L"Static.Real4", L"Static.Real8", L"Static.Bool",  L"Static.String",
                                         L"Static.Date",  L"Static.Money", L"Static.Arrays.Int4Array"};
  Subscribe(Ids);
  FConfig->Step(0);
  ASSERT_EQ(Changes().size(), 1u);
  // The initial update carries all 15 registers.
  EXPECT_EQ(Changes()[0].size(), Ids.size());
  // Two more full periods pass with no write.
  FConfig->Step(100);
  FConfig->Step(100);
  const auto Later = Changes();
  // Client handles start at 1, so H - 1 indexes Ids to name any register that was reported again.
  for (size_t I = 1; I < Later.size(); ++I)
    for (OPCHANDLE H : Later[I]) ADD_FAILURE() << WideToUtf8(Ids[H - 1]) << " came again unchanged";
  EXPECT_EQ(Later.size(), 1u);

  // A written register still counts as changed.
  Write(L"Static.UInt4", TVariant(int32_t(7)));
  FConfig->Step(100);
  ASSERT_EQ(Changes().size(), 2u);
  EXPECT_EQ(Changes().back(), std::vector<OPCHANDLE>{6});
}

TEST_F(SimSubscriptions, AnItemsOwnDeadbandOverridesTheGroups) {
  std::vector<OPCHANDLE> H = Subscribe({L"A.Analog", L"A.Int"});  // group deadband 0
  FConfig->Step(0);
  TComPtr<IOPCItemDeadbandMgt> Dm;
  ASSERT_EQ(FGroup.As(Dm), S_OK);
  // 0xDEAD was never handed out as a server item handle.
  OPCHANDLE Three[] = {H[0], H[1], 0xDEAD};
  FLOAT Bands[] = {5, 5, 5};  // 5 % of 0..200: 10
  HRESULT* Errors = nullptr;
  // S_FALSE because some items fail. The errors come back per item in task memory.
  ASSERT_EQ(Dm->SetItemDeadband(3, Three, Bands, &Errors), S_FALSE);
  EXPECT_EQ(Errors[0], S_OK);
  EXPECT_EQ(Errors[1], OPC_E_DEADBANDNOTSUPPORTED);  // not analog
  EXPECT_EQ(Errors[2], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(Errors);
  // A deadband of 150 percent is refused for that item.
  FLOAT Bad = 150;
  ASSERT_EQ(Dm->SetItemDeadband(1, H.data(), &Bad, &Errors), S_FALSE);
  EXPECT_EQ(Errors[0], E_INVALIDARG);
  CoTaskMemFree(Errors);

  // 5 percent of 0..200 is 10. A change of 8 from 50 stays inside it, while the change of 11 below
  // goes beyond.
  Write(L"A.Analog", TVariant(58.0));  // 8 from 50
  FConfig->Step(100);
  EXPECT_EQ(Changes().size(), 1u);
  Write(L"A.Analog", TVariant(61.0));  // 11 from 50
  FConfig->Step(100);
  EXPECT_EQ(Changes().size(), 2u);

  FLOAT* Got = nullptr;
  // The item's own deadband reads back as the 5 that was set.
  ASSERT_EQ(Dm->GetItemDeadband(1, H.data(), &Got, &Errors), S_OK);
  EXPECT_EQ(Got[0], 5.0f);
  CoTaskMemFree(Got);
  CoTaskMemFree(Errors);
  ASSERT_EQ(Dm->ClearItemDeadband(1, H.data(), &Errors), S_OK);
  CoTaskMemFree(Errors);
  // After the clear, the read is only partly successful: OPC_E_DEADBANDNOTSET. Got is still freed.
  ASSERT_EQ(Dm->GetItemDeadband(1, H.data(), &Got, &Errors), S_FALSE);
  EXPECT_EQ(Errors[0], OPC_E_DEADBANDNOTSET);
  CoTaskMemFree(Got);
  CoTaskMemFree(Errors);
  Write(L"A.Analog", TVariant(62.0));  // the group's deadband 0 again: any change
  FConfig->Step(100);
  EXPECT_EQ(Changes().size(), 3u);
}

TEST_F(SimSubscriptions, OnlyActiveItemsOfAnActiveEnabledGroup) {
  std::vector<OPCHANDLE> H = Subscribe({L"A.Ramp", L"A.Int"});
  FConfig->Step(0);
  ASSERT_EQ(Changes().size(), 1u);
  HRESULT* Errors = nullptr;
  // The count of 1 deactivates only H[0], A.Ramp. A.Int stays active.
  ASSERT_EQ(FGroup->SetActiveState(1, H.data(), FALSE, &Errors), S_OK);
  CoTaskMemFree(Errors);
  FConfig->Step(100);  // the ramp moved, but it is inactive
  EXPECT_EQ(Changes().size(), 1u);
  ASSERT_EQ(FGroup->SetActiveState(1, H.data(), TRUE, &Errors), S_OK);
  CoTaskMemFree(Errors);
  // The ramp has moved and is reported on its own, because A.Int is unchanged.
  FConfig->Step(100);
  ASSERT_EQ(Changes().size(), 2u);
  EXPECT_EQ(Changes().back(), std::vector<OPCHANDLE>{1});

  // Disabled: no data changes, but a refresh still answers.
  TComPtr<IOPCAsyncIO2> Async;
  ASSERT_EQ(FGroup.As(Async), S_OK);
  // Disabling stops the data change callbacks but not the answer to a refresh.
  ASSERT_EQ(Async->SetEnable(FALSE), S_OK);
  BOOL Enabled = TRUE;
  EXPECT_EQ(Async->GetEnable(&Enabled), S_OK);
  EXPECT_FALSE(Enabled);
  FConfig->Step(100);
  EXPECT_EQ(Changes().size(), 2u);
  DWORD Cancel = 0;
  // The refresh is read from the cache under transaction 5. Its completion arrives at the next
  // Step.
  ASSERT_EQ(Async->Refresh2(OPC_DS_CACHE, 5, &Cancel), S_OK);
  FConfig->Step(0);
  ASSERT_EQ(FSink.Calls.back().Kind, TCallbackCall::DataChange);
  EXPECT_EQ(FSink.Calls.back().TransID, 5u);
  EXPECT_EQ(FSink.Calls.back().Handles, (std::vector<OPCHANDLE>{1, 2}));  // every active item
  ASSERT_EQ(Async->SetEnable(TRUE), S_OK);

  // An inactive group: no updates, and a refresh is refused.
  TComPtr<IOPCGroupStateMgt> S;
  ASSERT_EQ(FGroup.As(S), S_OK);
  BOOL Off = FALSE;
  // Only the active flag is passed. The null pointers leave the other group properties unchanged.
  ASSERT_EQ(S->SetState(nullptr, nullptr, &Off, nullptr, nullptr, nullptr, nullptr), S_OK);
  const size_t Before = FSink.Calls.size();
  FConfig->Step(100);
  EXPECT_EQ(FSink.Calls.size(), Before);
  // An inactive group refuses a refresh outright.
  EXPECT_EQ(Async->Refresh2(OPC_DS_CACHE, 6, &Cancel), E_FAIL);
  // Activated again: every active item reports once.
  BOOL On = TRUE;
  ASSERT_EQ(S->SetState(nullptr, nullptr, &On, nullptr, nullptr, nullptr, nullptr), S_OK);
  // Step(0) delivers the reactivation's report without waiting for a period.
  FConfig->Step(0);
  EXPECT_EQ(Changes().back(), (std::vector<OPCHANDLE>{1, 2}));
}

TEST_F(SimSubscriptions, KeepAliveWithoutChanges) {
  Subscribe({L"A.Int"});
  TComPtr<IOPCGroupStateMgt2> S;
  ASSERT_EQ(FGroup.As(S), S_OK);
  FConfig->Step(0);
  DWORD Revised = 0;
  // The keep-alive time is 300 ms. Revised receives the time the server accepted.
  ASSERT_EQ(S->SetKeepAlive(300, &Revised), S_OK);
  // 200 ms since the initial update is short of the keep-alive, so there is still only one
  // callback.
  FConfig->Step(200);
  EXPECT_EQ(Changes().size(), 1u);
  FConfig->Step(100);
  ASSERT_EQ(Changes().size(), 2u);
  EXPECT_TRUE(Changes().back().empty()) << "a keep-alive has no items";
  // A real change restarts the keep-alive time.
  Write(L"A.Int", TVariant(int32_t(3)));
  FConfig->Step(100);
  FConfig->Step(200);
  EXPECT_EQ(Changes().size(), 3u);
}

TEST_F(SimSubscriptions, PushDataChangeOfNItems) {
  std::vector<std::wstring> Ids;
  // The same item is added six times and gets six separate client handles, 1..6.
  for (int I = 0; I < 6; ++I) Ids.push_back(L"A.Int");
  Subscribe(Ids);
  FConfig->Step(0);
  ASSERT_EQ(Changes().size(), 1u);
  // PushDataChange sends the current values of the first N items whether or not they changed, and
  // returns how many it sent.
  EXPECT_EQ(FConfig->PushDataChange(L"Sub", 4), 4u);  // unchanged values, sent all the same
  ASSERT_EQ(Changes().size(), 2u);
  EXPECT_EQ(Changes().back(), (std::vector<OPCHANDLE>{1, 2, 3, 4}));
  // Asking for more items than the group has sends all six. An unknown group name sends none.
  EXPECT_EQ(FConfig->PushDataChange(L"Sub", 100), 6u);
  EXPECT_EQ(FConfig->PushDataChange(L"NoSuchGroup", 1), 0u);
}

TEST_F(SimSubscriptions, AsyncReadAndWriteCompleteWithTheClientsTransaction) {
  // A.ReadOnly cannot be written and A.WriteOnly cannot be read. A.ReadOnly holds 42.
  std::vector<OPCHANDLE> H = Subscribe({L"A.Int", L"A.ReadOnly", L"A.WriteOnly"});
  FConfig->Step(0);
  // The initial update is dropped, so the completions are the first calls seen.
  FSink.Calls.clear();
  TComPtr<IOPCAsyncIO2> Async;
  ASSERT_EQ(FGroup.As(Async), S_OK);

  OPCHANDLE Mixed[] = {H[0], 0xDEAD, H[2], H[1]};
  DWORD CancelID = 0;
  HRESULT* Errors = nullptr;
  // S_FALSE: the bad handle and the write-only item fail at call time and are left out of the
  // read.
  ASSERT_EQ(Async->Read(4, Mixed, 11, &CancelID, &Errors), S_FALSE);
  EXPECT_EQ(Errors[1], OPC_E_INVALIDHANDLE);
  EXPECT_EQ(Errors[2], OPC_E_BADRIGHTS);
  CoTaskMemFree(Errors);
  EXPECT_NE(CancelID, 0u);
  // The cancel ID is chosen by the server and is not the client's transaction ID.
  EXPECT_NE(CancelID, 11u);  // the server's own number

  TVariant V[] = {TVariant(int32_t(8)), TVariant(int32_t(9)), TVariant(int32_t(10))};
  // These are plain copies of the VARIANT structs. For VT_I4 values nothing is owned, so V stays
  // the only owner.
  VARIANT Raw[] = {*V[0].get(), *V[1].get(), *V[2].get()};
  OPCHANDLE W[] = {H[0], H[1], H[2]};
  DWORD WriteCancel = 0;
  // The write call accepts all three items. The refusal for the read-only item appears only in the
  // completion's errors.
  ASSERT_EQ(Async->Write(3, W, Raw, 12, &WriteCancel, &Errors), S_OK);
  CoTaskMemFree(Errors);
  EXPECT_NE(WriteCancel, CancelID);
  EXPECT_TRUE(FSink.Calls.empty()) << "completions come later";
  ASSERT_TRUE(PumpUntil([&] { return FSink.Calls.size() >= 2; }));

  // The read was issued first, so its completion comes first.
  const TCallbackCall& R = FSink.Calls[0];
  EXPECT_EQ(R.Kind, TCallbackCall::ReadComplete);
  EXPECT_EQ(R.TransID, 11u);
  EXPECT_EQ(R.Group, 77u);
  // Client handles 1 and 2 are the items of Mixed that passed the call, in their order in Mixed.
  EXPECT_EQ(R.Handles, (std::vector<OPCHANDLE>{1, 2}));  // only the items accepted by the call
  EXPECT_EQ(R.Values[0].get()->lVal, 1);
  EXPECT_EQ(R.Values[1].get()->lVal, 42);
  const TCallbackCall& C = FSink.Calls[1];
  EXPECT_EQ(C.Kind, TCallbackCall::WriteComplete);
  EXPECT_EQ(C.TransID, 12u);
  EXPECT_EQ(C.Handles, (std::vector<OPCHANDLE>{1, 2, 3}));
  EXPECT_EQ(C.Errors, (std::vector<HRESULT>{S_OK, OPC_E_BADRIGHTS, S_OK}));
  // One item failed, so the master error is S_FALSE.
  EXPECT_EQ(C.MasterError, S_FALSE);
  // The write of 8 to A.Int took effect.
  EXPECT_EQ(FConfig->Space->Read(*FConfig->Space->FindItem(L"A.Int")).Value.get()->lVal, 8);
}

TEST_F(SimSubscriptions, CancelAndDelayedCompletions) {
  std::vector<OPCHANDLE> H = Subscribe({L"A.Int"});
  FConfig->Step(0);
  FSink.Calls.clear();
  TComPtr<IOPCAsyncIO3> Async;
  ASSERT_EQ(FGroup.As(Async), S_OK);

  // Delayed completions wait for the clock.
  FConfig->Faults.CompletionDelayMs = 500;
  DWORD Ages[] = {0};
  DWORD CancelRead = 0, CancelRefresh = 0;
  HRESULT* Errors = nullptr;
  ASSERT_EQ(Async->ReadMaxAge(1, H.data(), Ages, 21, &CancelRead, &Errors), S_OK);
  CoTaskMemFree(Errors);
  ASSERT_EQ(Async->RefreshMaxAge(0, 22, &CancelRefresh), S_OK);
  // 400 ms is short of 500, so both transactions are still pending.
  FConfig->Step(400);
  EXPECT_TRUE(FSink.Calls.empty());
  EXPECT_EQ(SimResourceCounts().Pending, 2);

  // Cancelled before it completes: a cancel notice instead of the completion.
  ASSERT_EQ(Async->Cancel2(CancelRead), S_OK);
  // A second cancel of the same ID, and an ID never issued, both fail.
  EXPECT_EQ(Async->Cancel2(CancelRead), E_FAIL);  // only once
  EXPECT_EQ(Async->Cancel2(0xBAD), E_FAIL);
  // The clock reaches 500 ms, so the refresh completes.
  FConfig->Step(100);
  ASSERT_EQ(FSink.Calls.size(), 1u);
  EXPECT_EQ(FSink.Calls[0].Kind, TCallbackCall::DataChange);  // the refresh
  EXPECT_EQ(FSink.Calls[0].TransID, 22u);
  // The cancel notice was issued at 400 ms and is due at 900 ms; 500 + 400 reaches exactly that.
  FConfig->Step(400);  // the notice is a completion too: delayed the same
  ASSERT_EQ(FSink.Calls.size(), 2u);
  EXPECT_EQ(FSink.Calls[1].Kind, TCallbackCall::CancelComplete);
  EXPECT_EQ(FSink.Calls[1].TransID, 21u);
  // A completed transaction can no longer be cancelled.
  EXPECT_EQ(Async->Cancel2(CancelRefresh), E_FAIL);  // completed already

  // Never completed: pending until cancelled or the group goes.
  FConfig->Faults.CompletionDelayMs = 0;
  FConfig->Faults.NeverComplete = true;
  OPCITEMVQT Vqt = {};
  Vqt.vDataValue.vt = VT_I4;
  Vqt.vDataValue.lVal = 4;
  DWORD CancelWrite = 0;
  ASSERT_EQ(Async->WriteVQT(1, H.data(), &Vqt, 23, &CancelWrite, &Errors), S_OK);
  CoTaskMemFree(Errors);
  // With NeverComplete set, even 10 s on the clock leaves the write pending.
  FConfig->Step(10000);
  EXPECT_EQ(FSink.Calls.size(), 2u);
  EXPECT_EQ(SimResourceCounts().Pending, 1);
  // The value is still 1, so the write is applied only when its completion runs.
  EXPECT_EQ(FConfig->Space->Read(*FConfig->Space->FindItem(L"A.Int")).Value.get()->lVal, 1) << "never written";
}

TEST_F(SimSubscriptions, AsyncCallsNeedAConnectedCallback) {
  // The group is added with the fixture's defaults and no callback attached.
  ASSERT_EQ(AddGroup(FGroup), S_OK);
  std::vector<OPCHANDLE> H = AddItems(FGroup.get(), {L"A.Int"});
  TComPtr<IOPCAsyncIO2> Async;
  ASSERT_EQ(FGroup.As(Async), S_OK);
  DWORD Cancel = 0;
  HRESULT* Errors = nullptr;
  // Async calls fail with CONNECT_E_NOCONNECTION, and the error array stays null.
  EXPECT_EQ(Async->Read(1, H.data(), 1, &Cancel, &Errors), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(Errors, nullptr);
  EXPECT_EQ(Async->Refresh2(OPC_DS_DEVICE, 1, &Cancel), CONNECT_E_NOCONNECTION);
  BOOL Enabled = FALSE;
  EXPECT_EQ(Async->GetEnable(&Enabled), CONNECT_E_NOCONNECTION);

  // One callback per group; it answers and unadvises by its cookie.
  const DWORD Cookie = Advise(FGroup.get());
  TDataSink Second;
  TComPtr<IConnectionPointContainer> Cpc;
  ASSERT_EQ(FGroup.As(Cpc), S_OK);
  TComPtr<IConnectionPoint> Cp;
  ASSERT_EQ(Cpc->FindConnectionPoint(IID_IOPCDataCallback, Cp.put()), S_OK);
  DWORD Other = 0;
  // A group takes one data callback, so the second sink is refused.
  EXPECT_EQ(Cp->Advise(static_cast<IOPCDataCallback*>(&Second), &Other), CONNECT_E_ADVISELIMIT);
  EXPECT_EQ(Cp->Advise(static_cast<IOPCDataCallback*>(nullptr), &Other), E_POINTER);
  EXPECT_EQ(Cp->Unadvise(Cookie + 1), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(Cp->Unadvise(Cookie), S_OK);
  // Both sinks are back to the test's own reference, so the group kept none after the unadvise or
  // the refusal.
  EXPECT_EQ(FSink.Refs(), 1u);
  EXPECT_EQ(Second.Refs(), 1u);
  TComPtr<IConnectionPoint> None;
  // A group's container offers no shutdown point.
  EXPECT_EQ(Cpc->FindConnectionPoint(IID_IOPCShutdown, None.put()), CONNECT_E_NOCONNECTION);
}

TEST_F(SimSubscriptions, FaultsOfTheCallbacks) {
  // MakeServer replaces the fixture's server with a DA2 one.
  MakeServer(TSimProfile::DA2);
  ASSERT_EQ(AddGroup(FGroup, L"G", 100, TRUE, 77), S_OK);
  AddItems(FGroup.get(), {L"A.Int", L"A.Text"});
  Advise(FGroup.get());

  // Dropped callbacks: nothing arrives, transactions still end.
  FConfig->Faults.DropCallbacks = true;
  TComPtr<IOPCAsyncIO2> Async;
  ASSERT_EQ(FGroup.As(Async), S_OK);
  DWORD Cancel = 0;
  ASSERT_EQ(Async->Refresh2(OPC_DS_CACHE, 1, &Cancel), S_OK);
  FConfig->Step(0);
  EXPECT_TRUE(FSink.Calls.empty());
  EXPECT_EQ(SimResourceCounts().Pending, 0);
  FConfig->Faults.DropCallbacks = false;

  // A group handle the client never gave, and an error for one item.
  FConfig->Faults.ForeignGroupHandle = true;
  // The item error applies to the first item only. It turns that item's quality bad and makes both
  // master results S_FALSE.
  FConfig->Faults.DataChangeItemError = OPC_E_UNKNOWNITEMID;
  EXPECT_EQ(FConfig->PushDataChange(L"G", 2), 2u);
  ASSERT_EQ(FSink.Calls.size(), 1u);
  const TCallbackCall& C = FSink.Calls[0];
  // The group handle in the callback is not the 77 the client gave.
  EXPECT_NE(C.Group, 77u);
  EXPECT_EQ(C.Errors, (std::vector<HRESULT>{OPC_E_UNKNOWNITEMID, S_OK}));
  EXPECT_EQ(C.Qualities[0], OPC_QUALITY_BAD);
  EXPECT_EQ(C.MasterError, S_FALSE);
  EXPECT_EQ(C.MasterQuality, S_FALSE);
  FConfig->Faults.ForeignGroupHandle = false;
  FConfig->Faults.DataChangeItemError = S_OK;

  // A dead server: calls fail and no callback goes out while subscriptions run.
  FConfig->Faults.FailAllCalls(RPC_E_SERVERFAULT);
  EXPECT_EQ(Async->Refresh2(OPC_DS_CACHE, 2, &Cancel), RPC_E_SERVERFAULT);
  TVariant New(int32_t(99));
  ASSERT_EQ(FConfig->Space->Write(*FConfig->Space->FindItem(L"A.Int"), *New.get()), S_OK);
  FConfig->Step(1000);
  PumpFor(50);
  EXPECT_EQ(FSink.Calls.size(), 1u);
  FConfig->Faults.FailAllCalls(S_OK);

  // A shutdown request while groups exist; the client then lets go of everything.
  TShutdownSink Shutdown;
  TComPtr<IConnectionPointContainer> Cpc;
  ASSERT_EQ(FServer.As(Cpc), S_OK);
  TComPtr<IConnectionPoint> Cp;
  ASSERT_EQ(Cpc->FindConnectionPoint(IID_IOPCShutdown, Cp.put()), S_OK);
  DWORD Cookie = 0;
  ASSERT_EQ(Cp->Advise(&Shutdown, &Cookie), S_OK);
  // The shutdown reaches the one attached sink even though groups still exist.
  EXPECT_EQ(FConfig->SendShutdown(L"maintenance"), 1u);
  EXPECT_EQ(Shutdown.Reasons, std::vector<std::wstring>{L"maintenance"});
  EXPECT_EQ(Cp->Unadvise(Cookie), S_OK);
  // The test releases its extra interface pointers, leaving only the fixture's own.
  Cp.reset();
  Cpc.reset();
  Async.reset();
}

TEST_F(SimSubscriptions, ClientsThatLetGoInsideACallback) {
  // A client that removes its items, its group and its last reference from
  // inside the callbacks, on both kinds of sink.
  MakeServer(TSimProfile::DA2);
  OPCHANDLE Handle = 0;
  ASSERT_EQ(AddGroup(FGroup, L"G", 100, TRUE, 77, &Handle), S_OK);
  std::vector<OPCHANDLE> H = AddItems(FGroup.get(), {L"A.Int", L"A.Text"});
  Advise(FGroup.get());
  // DAdvise attaches FStreams as a DA 1.0 data stream sink next to the callback.
  DAdvise(FGroup.get(), SimStreamFormats().Data);
  // OnCall runs inside the callback: it removes both items, drops the test's group reference and
  // removes the group by its server handle.
  FSink.OnCall = [&] {
    HRESULT* Errors = nullptr;
    if (FGroup && SUCCEEDED(FGroup->RemoveItems(2, H.data(), &Errors))) CoTaskMemFree(Errors);
    FGroup.reset();
    EXPECT_EQ(FServer->RemoveGroup(Handle, FALSE), S_OK);
  };
  // PushDataChange still reports the two items it sent through the callback.
  EXPECT_EQ(FConfig->PushDataChange(L"G", 2), 2u);
  EXPECT_EQ(FSink.Calls.size(), 1u);
  EXPECT_TRUE(FStreams.Calls.empty()) << "the items were gone before the stream";
  EXPECT_EQ(FConfig->GroupCount(), 0u);
  // OnCall is cleared so it does not run again during teardown.
  FSink.OnCall = nullptr;
}

TEST_F(SimSubscriptions, DA2GroupServesDA1StreamsWhenTheCallbackIsRefused) {
  MakeServer(TSimProfile::DA2);
  // With RefuseDataCallback set, Advise is expected to fail with CONNECT_E_CANNOTCONNECT, and only
  // the stream sink is attached.
  FConfig->Faults.RefuseDataCallback = true;
  ASSERT_EQ(AddGroup(FGroup, L"G", 100, TRUE, 9), S_OK);
  AddItems(FGroup.get(), {L"A.Int"});
  Advise(FGroup.get(), CONNECT_E_CANNOTCONNECT);
  DAdvise(FGroup.get(), SimStreamFormats().DataTime);
  ASSERT_TRUE(PumpUntil([&] { return !FStreams.Calls.empty(); }));
  // At offset 8 is the client group handle 9, and at offset 4 the item count 1.
  EXPECT_EQ(U32At(FStreams.Calls[0].Bytes, 8), 9u);
  EXPECT_EQ(U32At(FStreams.Calls[0].Bytes, 4), 1u);
}

// --- DA 1.0 streams -------------------------------------------------------------

using SimStreams = SimSubscriptions;

// The item headers and values of a data stream, checked against its own offsets and size.
struct TDecodedItem {
  OPCHANDLE Client;
  WORD Quality;
  FILETIME Time;
  VARTYPE Vt;
  // The byte offset of the item's VARIANT from the start of the stream.
  uint32_t ValueOffset;
};

// The stream has a 20-byte header (size, count, group, transaction, master error), then one header
// per item of 20 bytes with time or 12 without. For example, the second item's header starts at 20
// + 20 = 40 with time. Each item header holds the client handle at +0, the value offset at +4, the
// quality at +8 and the FILETIME at +12.
std::vector<TDecodedItem> DecodeHeaders(const std::vector<uint8_t>& B, bool WithTime) {
  std::vector<TDecodedItem> R;
  EXPECT_EQ(U32At(B, 0), B.size()) << "dwSize";
  const uint32_t Count = U32At(B, 4);
  const size_t H = WithTime ? 20 : 12;
  for (uint32_t I = 0; I < Count; ++I) {
    const size_t At = 20 + I * H;
    TDecodedItem D{};
    D.Client = U32At(B, At);
    D.ValueOffset = U32At(B, At + 4);
    D.Quality = U16At(B, At + 8);
    // memcpy reads the FILETIME without assuming its alignment in the buffer.
    if (WithTime) std::memcpy(&D.Time, &B[At + 12], 8);
    // Each 16-byte VARIANT must end inside the buffer: offset + 16 <= size.
    EXPECT_LT(D.ValueOffset + 16, B.size() + 1);
    D.Vt = U16At(B, D.ValueOffset);
    R.push_back(D);
  }
  return R;
}

TEST_F(SimStreams, SubscriptionStreamsByteForByte) {
  MakeServer(TSimProfile::DA1);
  ASSERT_EQ(AddGroup(FGroup, L"G", 100, TRUE, 0x4711), S_OK);
  AddItems(FGroup.get(), {L"A.Int", L"A.Text", L"A.Analog"});
  const TSimStreamFormats& F = SimStreamFormats();
  DAdvise(FGroup.get(), F.DataTime);
  // A second advise of the same format on the group is refused.
  DAdvise(FGroup.get(), F.DataTime, CONNECT_E_ADVISELIMIT);
  FConfig->Step(0);
  ASSERT_EQ(FStreams.Calls.size(), 1u);
  const TStreamCall& S = FStreams.Calls[0];
  EXPECT_EQ(S.Format, F.DataTime);
  // The sink recorded that the data was valid during the call.
  EXPECT_TRUE(S.ValidWhileCalled);
  const std::vector<uint8_t>& B = S.Bytes;
  EXPECT_EQ(U32At(B, 4), 3u);       // dwItemCount
  EXPECT_EQ(U32At(B, 8), 0x4711u);  // hClientGroup
  EXPECT_EQ(U32At(B, 12), 0u);      // no transaction: a subscription update
  EXPECT_EQ(U32At(B, 16), static_cast<uint32_t>(S_OK));

  auto Items = DecodeHeaders(B, true);
  ASSERT_EQ(Items.size(), 3u);
  // Values start after the three 20-byte headers, 16 bytes each; the text follows its VARIANT.
  EXPECT_EQ(Items[0].ValueOffset, 20u + 3 * 20);
  EXPECT_EQ(Items[0].Vt, VT_I4);
  EXPECT_EQ(U32At(B, Items[0].ValueOffset + 8), 1u);
  EXPECT_EQ(U32At(B, Items[0].ValueOffset + 12), 0u) << "only the type's bytes";
  // A VT_I4 takes only its 16-byte VARIANT. With the first value at 80, the text's VARIANT starts
  // at 96.
  EXPECT_EQ(Items[1].ValueOffset, Items[0].ValueOffset + 16);
  EXPECT_EQ(Items[1].Vt, VT_BSTR);
  EXPECT_EQ(U32At(B, Items[1].ValueOffset + 8), 0u) << "no pointer in the stream";
  // After the BSTR's VARIANT come a 4-byte byte length, the 10 bytes of text and a 2-byte
  // terminator.
  EXPECT_EQ(U32At(B, Items[1].ValueOffset + 16), 10u) << "byte length of \"hello\"";
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(&B[Items[1].ValueOffset + 20]), 5), L"hello");
  EXPECT_EQ(U16At(B, Items[1].ValueOffset + 30), 0u);
  // The VARIANT's 16 bytes, plus 4 for the length and 12 for the text with its terminator, put
  // A.Analog at 96 + 32 = 128. The stream then ends at 144.
  EXPECT_EQ(Items[2].ValueOffset, Items[1].ValueOffset + 16 + 4 + 12);
  EXPECT_EQ(Items[2].Vt, VT_R8);
  double D = 0;
  std::memcpy(&D, &B[Items[2].ValueOffset + 8], 8);
  EXPECT_EQ(D, 50.0);
  EXPECT_EQ(B.size(), Items[2].ValueOffset + 16u);
  for (int I = 0; I < 3; ++I) {
    EXPECT_EQ(Items[I].Client, static_cast<OPCHANDLE>(I + 1));
    EXPECT_EQ(Items[I].Quality, OPC_QUALITY_GOOD);
  }
  const TSimValue V = FConfig->Space->Read(*FConfig->Space->FindItem(L"A.Int"));
  // Only the low half of the timestamp is compared with the item's own.
  EXPECT_EQ(Items[0].Time.dwLowDateTime, V.TimeStamp.dwLowDateTime);

  // Only changes follow.
  TVariant New(L"x");
  ASSERT_EQ(FConfig->Space->Write(*FConfig->Space->FindItem(L"A.Text"), *New.get()), S_OK);
  FConfig->Step(100);
  ASSERT_EQ(FStreams.Calls.size(), 2u);
  // After the write, only A.Text changed, so there is one item with client handle 2 at offset 20.
  EXPECT_EQ(U32At(FStreams.Calls[1].Bytes, 4), 1u);
  EXPECT_EQ(U32At(FStreams.Calls[1].Bytes, 20), 2u);
}

TEST_F(SimStreams, AsyncIOWithServerTransactionsAndBothLayouts) {
  MakeServer(TSimProfile::DA1);
  ASSERT_EQ(AddGroup(FGroup, L"G", 100, TRUE, 5), S_OK);
  std::vector<OPCHANDLE> H = AddItems(FGroup.get(), {L"A.Int", L"A.ReadOnly"});
  const TSimStreamFormats& F = SimStreamFormats();
  // The returned connection is the one the IOPCAsyncIO calls name as their target.
  const DWORD Data = DAdvise(FGroup.get(), F.Data);
  TStreamSink Writes;
  TComPtr<IDataObject> Obj;
  ASSERT_EQ(FGroup.As(Obj), S_OK);
  FORMATETC Fe = {F.WriteComplete, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  DWORD WriteConn = 0;
  ASSERT_EQ(Obj->DAdvise(&Fe, 0, &Writes, &WriteConn), S_OK);
  // CF_TEXT is not one of the group's stream formats.
  FORMATETC Bad = {CF_TEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  DWORD Ignored = 0;
  EXPECT_EQ(Obj->DAdvise(&Bad, 0, &Writes, &Ignored), DV_E_FORMATETC);
  FConfig->Step(0);
  FStreams.Calls.clear();

  TComPtr<IOPCAsyncIO> Async;
  ASSERT_EQ(FGroup.As(Async), S_OK);
  DWORD Trans = 0;
  HRESULT* Errors = nullptr;
  // The write-complete connection is not a valid target for a read.
  EXPECT_EQ(Async->Read(WriteConn, OPC_DS_DEVICE, 2, H.data(), &Trans, &Errors), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(Async->Read(Data, OPC_DS_DEVICE, 2, H.data(), &Trans, &Errors), S_OK);
  CoTaskMemFree(Errors);
  EXPECT_NE(Trans, 0u);
  FConfig->Step(0);
  ASSERT_EQ(FStreams.Calls.size(), 1u);
  const std::vector<uint8_t>& B = FStreams.Calls[0].Bytes;
  EXPECT_EQ(FStreams.Calls[0].Format, F.Data);
  EXPECT_EQ(U32At(B, 12), Trans);
  auto Items = DecodeHeaders(B, false);
  ASSERT_EQ(Items.size(), 2u);
  // With 12-byte headers, the values start at 20 + 2 * 12 = 44.
  EXPECT_EQ(Items[0].ValueOffset, 20u + 2 * 12);  // 12-byte headers without time
  EXPECT_EQ(Items[1].ValueOffset, Items[0].ValueOffset + 16);
  // 42 is the value of A.ReadOnly.
  EXPECT_EQ(U32At(B, Items[1].ValueOffset + 8), 42u);

  // The 64-bit writer's layout: 24-byte VARIANTs, the value still at +8.
  FConfig->Faults.StreamLayout64 = true;
  ASSERT_EQ(Async->Refresh(Data, OPC_DS_CACHE, &Trans), S_OK);
  FConfig->Step(0);
  ASSERT_EQ(FStreams.Calls.size(), 2u);
  auto Wide = DecodeHeaders(FStreams.Calls[1].Bytes, false);
  EXPECT_EQ(U32At(FStreams.Calls[1].Bytes, 12), Trans);
  // Each VARIANT takes 24 bytes in this layout.
  EXPECT_EQ(Wide[1].ValueOffset, Wide[0].ValueOffset + 24);
  EXPECT_EQ(U32At(FStreams.Calls[1].Bytes, Wide[1].ValueOffset + 8), 42u);
  FConfig->Faults.StreamLayout64 = false;

  // A write completes in a write-complete stream with the per-item errors.
  TVariant V(int32_t(3));
  VARIANT Raw[] = {*V.get(), *V.get()};
  ASSERT_EQ(Async->Write(Data, 2, H.data(), Raw, &Trans, &Errors), S_OK);
  CoTaskMemFree(Errors);
  FConfig->Step(0);
  ASSERT_EQ(Writes.Calls.size(), 1u);
  const std::vector<uint8_t>& Wb = Writes.Calls[0].Bytes;
  // The write-complete stream has a 16-byte header (count, group, transaction, master error), then
  // 8 bytes per item: the client handle and its error. Here that is 16 + 2 * 8 = 32.
  ASSERT_EQ(Wb.size(), 16u + 2 * 8);
  EXPECT_EQ(U32At(Wb, 0), 2u);
  EXPECT_EQ(U32At(Wb, 4), 5u);
  EXPECT_EQ(U32At(Wb, 8), Trans);
  EXPECT_EQ(U32At(Wb, 12), static_cast<uint32_t>(S_FALSE));
  EXPECT_EQ(U32At(Wb, 16), 1u);
  EXPECT_EQ(U32At(Wb, 20), static_cast<uint32_t>(S_OK));
  EXPECT_EQ(U32At(Wb, 24), 2u);
  EXPECT_EQ(U32At(Wb, 28), static_cast<uint32_t>(OPC_E_BADRIGHTS));

  // Cancel by the server's transaction ID; nothing follows.
  FConfig->Faults.CompletionDelayMs = 100;
  ASSERT_EQ(Async->Read(Data, OPC_DS_CACHE, 1, H.data(), &Trans, &Errors), S_OK);
  CoTaskMemFree(Errors);
  EXPECT_EQ(Async->Cancel(Trans), S_OK);
  EXPECT_EQ(Async->Cancel(Trans), E_FAIL);
  FConfig->Step(200);
  for (auto& C : FStreams.Calls) EXPECT_NE(U32At(C.Bytes, 12), Trans);

  EXPECT_EQ(Obj->DUnadvise(WriteConn), S_OK);
  // A second DUnadvise of the same connection is refused.
  EXPECT_EQ(Obj->DUnadvise(WriteConn), OLE_E_NOCONNECTION);
  EXPECT_EQ(Writes.Refs(), 1u);
  // No stream bytes are kept once the calls are over.
  EXPECT_EQ(SimResourceCounts().StreamBytes, 0);
}

TEST(SimStreamLayout, ArraysFollowTheirVariant) {
  // Apt gives the test a COM apartment for the SAFEARRAY and the VARIANT.
  TComApartment Apt;
  std::vector<TSimStreamItem> Items(1);
  // The SAFEARRAY is a VT_I2 vector with lower bound 3 and 2 elements.
  TSafeArray A(SafeArrayCreateVector(VT_I2, 3, 2));
  short* P = nullptr;
  ASSERT_EQ(SafeArrayAccessData(A.get(), reinterpret_cast<void**>(&P)), S_OK);
  P[0] = 7;
  P[1] = -1;
  SafeArrayUnaccessData(A.get());
  VARIANT* V = Items[0].Value.put();
  V->vt = VT_ARRAY | VT_I2;
  V->parray = A.release();
  // The item's value offset is read from the second dword of its header, at 20 + 4.
  const std::vector<uint8_t> B = SimBuildDataStream(1, 2, S_OK, Items, false, false);
  const size_t At = U32At(B, 20 + 4);
  EXPECT_EQ(U16At(B, At), VT_ARRAY | VT_I2);
  // The VARIANT's pointer field is written as zero.
  EXPECT_EQ(U32At(B, At + 8), 0u);
  const size_t Sa = At + 16;          // the 32-bit SAFEARRAY descriptor
  EXPECT_EQ(U16At(B, Sa), 1u);        // cDims
  EXPECT_EQ(U32At(B, Sa + 4), 2u);    // cbElements
  EXPECT_EQ(U32At(B, Sa + 12), 0u);   // pvData
  EXPECT_EQ(U32At(B, Sa + 16), 2u);   // cElements
  EXPECT_EQ(U32At(B, Sa + 20), 3u);   // lLbound
  // The elements follow the 24-byte descriptor; -1 appears as 0xFFFF.
  EXPECT_EQ(U16At(B, Sa + 24), 7u);
  EXPECT_EQ(U16At(B, Sa + 26), 0xFFFFu);
  // The stream ends after the descriptor and two 2-byte elements: Sa + 24 + 4.
  EXPECT_EQ(B.size(), Sa + 28);
}

}  // namespace

// AsyncRead, AsyncWrite, AsyncRefresh and AsyncCancel of OPCGroup, and the
// events that end them, to a C++ sink: each completion under the client's
// TransactionID with 1-based arrays of exactly NumItems, cancels of calls
// that are over, completions the client never asked for, values a server
// hands over by reference, and handlers that remove the group or disconnect
// inside each event.
#include <gtest/gtest.h>

#include "AutoFixture.h"
#include "AutoSink.h"
#include "Process.h"

using namespace tovi;
using namespace tovi::autotest;
using namespace tovi::test;

namespace {

constexpr HRESULT OPCInvalidHandle = static_cast<HRESULT>(0xC0040001);
constexpr HRESULT OPCBadRights = static_cast<HRESULT>(0xC0040006);
constexpr DISPID DataChange = 1, ReadComplete = 2, WriteComplete = 3, CancelComplete = 4;

class AsyncTest : public AutoFixture, public ::testing::WithParamInterface<sim::TSimProfile> {
protected:
  void SetUp() override {
    const sim::TSimProfile P = GetParam();
    Config = sim::TSimServerConfig::Create(P);
    Config->UseManualClock();
    sim::TSimRegistrationOptions O;
    (P == sim::TSimProfile::DA1 ? O.DA1 : P == sim::TSimProfile::DA2 ? O.DA2 : O.DA3) = Config;
    Reg = std::make_unique<sim::TSimClassRegistration>(O);
    ProgID = sim::TSimClassRegistration::ProgID(P);
  }

  // Group "G" (client handle 5, active) with the items as client handles 21,
  // 22, ...; a sink on its events.
  void Open(std::vector<const wchar_t*> Ids = {L"Registers.ReadWrite", L"Static.Int4", L"Registers.ReadOnly"}) {
    Server = Connected();
    Groups = Object(Get(Server.get(), L"OPCGroups"));
    TBstr Name(L"G");
    VARIANT N;
    N.vt = VT_BSTR, N.bstrVal = Name.get();
    Group = Object(Method(Groups.get(), L"Add", {N}));
    ASSERT_HRESULT_SUCCEEDED(Put(Group.get(), L"ClientHandle", I4(5)).Hr);
    ASSERT_HRESULT_SUCCEEDED(Put(Group.get(), L"IsActive", Bool(true)).Hr);
    TComPtr<IDispatch> Items = Object(Get(Group.get(), L"OPCItems"));
    LONG Client = 21;
    for (const wchar_t* Id : Ids) {
      TBstr I(Id);
      VARIANT V;
      V.vt = VT_BSTR, V.bstrVal = I.get();
      TComPtr<IDispatch> Item = Object(Method(Items.get(), L"AddItem", {V, I4(Client++)}));
      ASSERT_TRUE(Item);
      Handles.push_back(Get(Item.get(), L"ServerHandle").Result.AsInt32());
    }
    SinkRef = TComPtr<TSink>::Attach(new TSink(DIID_DIOPCGroupEvent));
    Advise(Group.get(), DIID_DIOPCGroupEvent, *SinkRef.get(), Point);
  }
  TSink& Sink() { return *SinkRef.get(); }

  struct TStarted {
    TCall Call;
    LONG CancelID = 0;
    std::vector<LONG> Errors;
  };
  // AsyncRead of the server handles H under TransactionID Tx.
  TStarted Read(std::vector<TVariant> H, LONG Tx) {
    TSafeArray A = MakeArray(VT_I4, 1, H);
    SAFEARRAY* P = A.get();
    SAFEARRAY* E = nullptr;
    TStarted S;
    VARIANT Cancel;
    Cancel.vt = VT_BYREF | VT_I4, Cancel.plVal = &S.CancelID;
    S.Call = Method(Group.get(), L"AsyncRead", {I4(static_cast<LONG>(H.size())), RefArray(VT_I4, &P),
                                                RefArray(VT_I4, &E), I4(Tx), Cancel});
    TakeErrors(E, S);
    return S;
  }
  TStarted Write(std::vector<TVariant> H, std::vector<TVariant> V, LONG Tx) {
    TSafeArray A = MakeArray(VT_I4, 1, H), B = MakeArray(VT_VARIANT, 1, V);
    SAFEARRAY* P = A.get();
    SAFEARRAY* Q = B.get();
    SAFEARRAY* E = nullptr;
    TStarted S;
    VARIANT Cancel;
    Cancel.vt = VT_BYREF | VT_I4, Cancel.plVal = &S.CancelID;
    S.Call = Method(Group.get(), L"AsyncWrite", {I4(static_cast<LONG>(H.size())), RefArray(VT_I4, &P),
                                                 RefArray(VT_VARIANT, &Q), RefArray(VT_I4, &E), I4(Tx), Cancel});
    TakeErrors(E, S);
    return S;
  }
  TStarted Refresh(LONG Tx) {
    TStarted S;
    VARIANT Cancel;
    Cancel.vt = VT_BYREF | VT_I4, Cancel.plVal = &S.CancelID;
    S.Call = Method(Group.get(), L"AsyncRefresh", {I2(2), I4(Tx), Cancel});
    return S;
  }
  static void TakeErrors(SAFEARRAY* E, TStarted& S) {
    TSafeArray Owned(E);
    if (!E) return;
    const TShape Sh = ShapeOf(E, VT_I4);
    EXPECT_EQ(Sh.Lower, 1);
    for (LONG I = Sh.Lower; I <= Sh.Upper; ++I) S.Errors.push_back(ElementOf(E, I).AsInt32());
  }
  // Pumps and steps the server's clock until the sink holds N events.
  bool AwaitEvents(size_t N) {
    return PumpUntil(
        [&] {
          if (Config) Config->Step(1);  // a local server runs on its own clock
          return Sink().Events.size() >= N;
        },
        5000);
  }
  // Every array argument of E has lower bound 1 and NumItems (argument 2) elements.
  static void ExpectExactArrays(const TSink::TEvent& E) {
    ASSERT_GE(E.Scalars.size(), 2u);
    for (size_t K = 0; K < E.Lower.size(); ++K) {
      EXPECT_EQ(E.Lower[K], 1);
      EXPECT_EQ(E.Upper[K], E.Scalars[1]) << "array " << K;
    }
  }

  TComPtr<IDispatch> Server, Groups, Group;
  std::vector<int32_t> Handles;
  TComPtr<TSink> SinkRef;
  TComPtr<IConnectionPoint> Point;
};

// DA 1.0, 2.0 and 3.0 servers: DA 1.0 completes in streams that name the
// server's transaction ID and sends no cancel completion, yet its events are
// the same.
using AsyncTest2 = AsyncTest;

TEST_P(AsyncTest2, EachCompletionComesUnderTheClientsTransaction) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const TVariant H1 = Handles[0], H2 = Handles[1], H3 = Handles[2];

  TStarted W = Write({H1, H3}, {TVariant(int32_t(4711)), TVariant(int32_t(1))}, 101);
  ASSERT_HRESULT_SUCCEEDED(W.Call.Hr) << WideToUtf8(W.Call.Description);
  EXPECT_NE(W.CancelID, 0);
  EXPECT_EQ(W.Errors, (std::vector<LONG>{0, 0}));
  ASSERT_TRUE(AwaitEvents(1));
  {
    const TSink::TEvent& E = Sink().Events[0];
    EXPECT_EQ(E.Id, WriteComplete);
    EXPECT_EQ(E.Types, (std::vector<VARTYPE>{VT_I4, VT_I4, VT_BYREF | VT_ARRAY | VT_I4, VT_BYREF | VT_ARRAY | VT_I4}));
    EXPECT_EQ(E.Scalars, (std::vector<LONG>{101, 2}));
    ExpectExactArrays(E);
    EXPECT_EQ(E.Handles, (std::vector<int32_t>{21, 23}));
    EXPECT_EQ(E.Arrays[1][0].AsInt32(), 0);
    EXPECT_EQ(E.Arrays[1][1].AsInt32(), OPCBadRights) << "the read-only item's own result";
  }

  // A read with a handle of no item: that handle fails at once, the others complete.
  Sink().Events.clear();
  TStarted R = Read({H1, TVariant(int32_t(987654)), H2}, 102);
  ASSERT_HRESULT_SUCCEEDED(R.Call.Hr) << WideToUtf8(R.Call.Description);
  EXPECT_EQ(R.Errors, (std::vector<LONG>{0, OPCInvalidHandle, 0}));
  ASSERT_TRUE(AwaitEvents(1));
  {
    const TSink::TEvent& E = Sink().Events[0];
    EXPECT_EQ(E.Id, ReadComplete);
    EXPECT_EQ(E.Types, (std::vector<VARTYPE>{VT_I4, VT_I4, VT_BYREF | VT_ARRAY | VT_I4, VT_BYREF | VT_ARRAY | VT_VARIANT,
                                             VT_BYREF | VT_ARRAY | VT_I4, VT_BYREF | VT_ARRAY | VT_DATE,
                                             VT_BYREF | VT_ARRAY | VT_I4}));
    EXPECT_EQ(E.Scalars, (std::vector<LONG>{102, 2}));
    ExpectExactArrays(E);
    EXPECT_EQ(E.Handles, (std::vector<int32_t>{21, 22}));
    EXPECT_EQ(E.Arrays[1][0].AsInt32(), 4711) << "the value the write left";
    EXPECT_EQ(E.Arrays[2][0].AsInt32() & 0xC0, 0xC0) << "good quality";
    EXPECT_GT(E.Arrays[3][0].get()->date, 40000.0) << "a time stamp";
    EXPECT_EQ(E.Arrays[4][0].AsInt32(), 0);
    EXPECT_EQ(E.Arrays[4][1].AsInt32(), 0);
  }

  // A refresh's results are a data change under its TransactionID, also
  // while the group is not subscribed.
  Sink().Events.clear();
  TStarted F = Refresh(103);
  ASSERT_HRESULT_SUCCEEDED(F.Call.Hr) << WideToUtf8(F.Call.Description);
  EXPECT_NE(F.CancelID, 0);
  ASSERT_TRUE(AwaitEvents(1));
  EXPECT_EQ(Sink().Events[0].Id, DataChange);
  EXPECT_EQ(Sink().Events[0].Scalars[0], 103);
  EXPECT_EQ(Sink().Events[0].Scalars[1], 3);
  ExpectExactArrays(Sink().Events[0]);
  PumpFor(100);
  EXPECT_EQ(Sink().Events.size(), 1u) << "each completion once";
}

// A cancel ends the call with AsyncCancelComplete under the call's
// TransactionID; a CancelID whose call is over, or that was never given,
// fails as the server's Cancel2 does (E_FAIL), and nothing is sent.
TEST_P(AsyncTest2, CancelCompletesOnceAndRefusesCallsThatAreOver) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const TVariant H1 = Handles[0];
  Config->Faults.CompletionDelayMs = 1000;
  TStarted R = Read({H1}, 7);
  ASSERT_HRESULT_SUCCEEDED(R.Call.Hr);
  ASSERT_HRESULT_SUCCEEDED(Method(Group.get(), L"AsyncCancel", {I4(R.CancelID)}).Hr);
  Config->Step(1000);  // when the read was due
  ASSERT_TRUE(AwaitEvents(1));
  EXPECT_EQ(Sink().Events[0].Id, CancelComplete);
  EXPECT_EQ(Sink().Events[0].Types, std::vector<VARTYPE>{VT_I4});
  EXPECT_EQ(Sink().Events[0].Scalars, std::vector<LONG>{7});

  Config->Faults.CompletionDelayMs = 0;
  TStarted Done = Read({H1}, 8);
  ASSERT_TRUE(AwaitEvents(2));
  EXPECT_EQ(Sink().Events[1].Id, ReadComplete);
  const wchar_t* Cancel = GetParam() == sim::TSimProfile::DA1 ? L"IOPCAsyncIO::Cancel" : L"IOPCAsyncIO2::Cancel2";
  const unsigned CancelsBefore = Config->Faults.Calls(Cancel);
  EXPECT_EQ(CancelsBefore, 1u);
  const struct {
    const char* Case;
    LONG CancelID;
  } Over[] = {{"cancelled already", R.CancelID}, {"completed", Done.CancelID}, {"never given", 424242}};
  for (const auto& C : Over) {
    const TCall X = Method(Group.get(), L"AsyncCancel", {I4(C.CancelID)});
    EXPECT_EQ(X.Hr, DISP_E_EXCEPTION) << C.Case;
    EXPECT_EQ(X.Scode, E_FAIL) << C.Case;
    EXPECT_FALSE(X.Description.empty()) << C.Case;
  }
  EXPECT_EQ(Config->Faults.Calls(Cancel), CancelsBefore);
  PumpFor(100);
  Config->Step(2000);
  PumpFor(100);
  EXPECT_EQ(Sink().Events.size(), 2u);
}

// Completions the client never asked for: a server's completion for a
// transaction no call of ours has (before each real one), and a second
// completion of a call already reported, are not passed on.
TEST_P(AsyncTest2, ACompletionTheClientNeverAskedForIsNotPassedOn) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Config->Faults.StrayCompletionFirst = true;  // reports success for every item
  TStarted W = Write({TVariant(Handles[2])}, {TVariant(int32_t(3))}, 55);
  ASSERT_HRESULT_SUCCEEDED(W.Call.Hr);
  ASSERT_TRUE(AwaitEvents(1));
  PumpFor(100);
  ASSERT_EQ(Sink().Events.size(), 1u);
  EXPECT_EQ(Sink().Events[0].Scalars[0], 55);
  EXPECT_EQ(Sink().Events[0].Arrays[1][0].AsInt32(), OPCBadRights) << "the real completion's result";
}

// Values a server hands over by reference, which it overwrites once the
// callback returns, reach the events as the values they were.
TEST_P(AsyncTest2, ValuesHandedOverByReferenceAreCopied) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TStarted W = Write({TVariant(Handles[0])}, {TVariant(int32_t(31337))}, 1);
  ASSERT_TRUE(AwaitEvents(1));
  Config->Faults.ByRefValues = true;
  Read({TVariant(Handles[0])}, 2);
  Refresh(3);
  ASSERT_TRUE(AwaitEvents(3));
  for (size_t K : {size_t(1), size_t(2)}) {
    const TSink::TEvent& E = Sink().Events[K];
    ASSERT_FALSE(E.Arrays.empty());
    const TVariant& V = E.Arrays[1][0];
    EXPECT_EQ(V.vt() & VT_BYREF, 0) << "event " << E.Id;
    EXPECT_EQ(V.AsInt32(), 31337) << "event " << E.Id;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, AsyncTest2,
                         ::testing::Values(sim::TSimProfile::DA2, sim::TSimProfile::DA3, sim::TSimProfile::DA1));

// A handler may remove the group, or disconnect and let go of everything,
// inside each event that ends an asynchronous call: the objects finish
// without touching what went, a second completion already on its way is
// not delivered to the group that is gone, and every reference is returned.
TEST_P(AsyncTest2, AHandlerMayRemoveTheGroupOrDisconnectInsideEachCompletion) {
  enum TAct { RemoveGroup, Disconnect };
  const struct {
    DISPID Event;
    TAct Act;
  } Cases[] = {{ReadComplete, RemoveGroup},   {ReadComplete, Disconnect},   {WriteComplete, RemoveGroup},
               {WriteComplete, Disconnect},   {CancelComplete, RemoveGroup}, {CancelComplete, Disconnect},
               {DataChange, RemoveGroup},     {DataChange, Disconnect}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(testing::Message() << "event " << C.Event << (C.Act == RemoveGroup ? " remove" : " disconnect"));
    Handles.clear();
    ASSERT_NO_FATAL_FAILURE(Open());
    const TVariant H1 = Handles[0];
    bool Done = false;
    Sink().OnEvent = [&] {
      if (Done) return;
      Done = true;
      if (C.Act == RemoveGroup) {
        TBstr Name(L"G");
        VARIANT N;
        N.vt = VT_BSTR, N.bstrVal = Name.get();
        EXPECT_HRESULT_SUCCEEDED(Method(Groups.get(), L"Remove", {N}).Hr);
        Group.reset();
      } else {
        EXPECT_HRESULT_SUCCEEDED(Method(Server.get(), L"Disconnect").Hr);
        Group.reset();
        Groups.reset();
        Server.reset();
      }
    };
    // Two calls, so that a second completion is due when the first is handled.
    if (C.Event == CancelComplete) Config->Faults.CompletionDelayMs = 1000;
    for (LONG Tx : {1, 2}) {
      TStarted S = C.Event == ReadComplete    ? Read({H1}, Tx)
                   : C.Event == WriteComplete ? Write({H1}, {TVariant(int32_t(Tx))}, Tx)
                   : C.Event == DataChange    ? Refresh(Tx)
                                              : Read({H1}, Tx);
      ASSERT_HRESULT_SUCCEEDED(S.Call.Hr) << WideToUtf8(S.Call.Description);
      if (C.Event == CancelComplete) {
        ASSERT_HRESULT_SUCCEEDED(Method(Group.get(), L"AsyncCancel", {I4(S.CancelID)}).Hr);
      }
    }
    Config->Faults.CompletionDelayMs = 0;
    Config->Step(1000);
    ASSERT_TRUE(AwaitEvents(1));
    PumpFor(100);
    Config->Step(2000);
    PumpFor(100);
    EXPECT_EQ(Sink().Events.size(), 1u) << "nothing for a group that is gone";
    EXPECT_EQ(Sink().Events[0].Id, C.Event);
    Point.reset();
    Group.reset();
    Groups.reset();
    Server.reset();
    PumpFor(50);
    EXPECT_EQ(Sink().Refs, 1u) << "the sink was let go of";
    SinkRef.reset();
  }
}

// The same calls against the simulation server as a local server, whose
// callbacks (DA 1.0: streams) cross processes and may come in while a call is
// still being made.
class AsyncLocalTest : public AsyncTest {
protected:
  static void SetUpTestSuite() {
    AutoFixture::SetUpTestSuite();
    const std::wstring Bin = L"\"" + ExeDir();
    ASSERT_EQ(RunProcess(L"regsvr32.exe /s " + Bin + L"OpcProxy.dll\"").ExitCode, 0u);
    ASSERT_EQ(RunProcess(Bin + L"OpcSim.exe\" /RegServer").ExitCode, 0u);
  }
  void SetUp() override {
    ProgID = GetParam() == sim::TSimProfile::DA1 ? L"OpcSim.DA1.Local" : L"OpcSim.DA3.Local";
  }
  void TearDown() override {
    Point.reset();
    SinkRef.reset();
    Group.reset();
    Groups.reset();
    Server.reset();
    PumpFor(50);
    EXPECT_TRUE(LocalServerGone());
  }
};

TEST_P(AsyncLocalTest, CompletionsCrossProcessesUnderTheClientsTransaction) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const TVariant H1 = Handles[0];
  TStarted W = Write({H1}, {TVariant(int32_t(2024))}, 11);
  ASSERT_HRESULT_SUCCEEDED(W.Call.Hr) << WideToUtf8(W.Call.Description);
  ASSERT_TRUE(AwaitEvents(1));
  TStarted R = Read({H1, TVariant(Handles[1])}, 12);
  ASSERT_HRESULT_SUCCEEDED(R.Call.Hr) << WideToUtf8(R.Call.Description);
  ASSERT_TRUE(AwaitEvents(2));
  TStarted F = Refresh(13);
  ASSERT_HRESULT_SUCCEEDED(F.Call.Hr) << WideToUtf8(F.Call.Description);
  ASSERT_TRUE(AwaitEvents(3));
  PumpFor(200);
  ASSERT_EQ(Sink().Events.size(), 3u);
  const struct {
    DISPID Id;
    LONG Tx;
    LONG N;
  } Want[] = {{WriteComplete, 11, 1}, {ReadComplete, 12, 2}, {DataChange, 13, 3}};
  for (size_t K = 0; K < 3; ++K) {
    const TSink::TEvent& E = Sink().Events[K];
    EXPECT_EQ(E.Id, Want[K].Id) << K;
    EXPECT_EQ(E.Scalars[0], Want[K].Tx) << K;
    EXPECT_EQ(E.Scalars[1], Want[K].N) << K;
    ExpectExactArrays(E);
  }
  EXPECT_EQ(Sink().Events[1].Arrays[1][0].AsInt32(), 2024);
  const TCall X = Method(Group.get(), L"AsyncCancel", {I4(R.CancelID)});
  EXPECT_EQ(X.Scode, E_FAIL) << "a completed call cannot be cancelled";
  ASSERT_HRESULT_SUCCEEDED(Method(Server.get(), L"Disconnect").Hr);
}

INSTANTIATE_TEST_SUITE_P(LocalServer, AsyncLocalTest, ::testing::Values(sim::TSimProfile::DA3, sim::TSimProfile::DA1));

}  // namespace

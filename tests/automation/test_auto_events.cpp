// Events through connection points, to a C++ sink as a client's event
// object receives them: DataChange on a subscribed group, GlobalDataChange
// on the collection, the shapes of their arguments, and a handler that
// disconnects the server from inside the event.
#include <gtest/gtest.h>

#include <olectl.h>

#include <functional>

#include "AutoFixture.h"
#include "AutoSink.h"

using namespace tovi;
using namespace tovi::autotest;
using namespace tovi::test;

namespace {

class EventsTest : public AutoFixture {
protected:
  // Server, collection and subscribed group "G" with two items (client handles 21, 22).
  void Open() {
    Server = Connected();
    Groups = Object(Get(Server.get(), L"OPCGroups"));
    TBstr Name(L"G");
    VARIANT N;
    N.vt = VT_BSTR, N.bstrVal = Name.get();
    Group = Object(Method(Groups.get(), L"Add", {N}));
    ASSERT_HRESULT_SUCCEEDED(Put(Group.get(), L"ClientHandle", I4(5)).Hr);
    ASSERT_HRESULT_SUCCEEDED(Put(Group.get(), L"IsSubscribed", Bool(true)).Hr);
    ASSERT_HRESULT_SUCCEEDED(Put(Group.get(), L"IsActive", Bool(true)).Hr);
    Items = Object(Get(Group.get(), L"OPCItems"));
    for (auto [Id, Client] : {std::pair{L"Static.Int4", 21}, std::pair{L"Registers.ReadWrite", 22}}) {
      TBstr I(Id);
      VARIANT V;
      V.vt = VT_BSTR, V.bstrVal = I.get();
      ASSERT_HRESULT_SUCCEEDED(Method(Items.get(), L"AddItem", {V, I4(Client)}).Hr);
    }
  }
  // Lets the server send its first update, then a change of both items.
  void Change(TSink& Sink) {
    PumpFor(50);
    Config->Step(0);
    PumpUntil([&] { return !Sink.Events.empty(); }, 5000);
    Sink.Events.clear();
    Config->PushDataChange(L"G", 2);
  }
  TComPtr<IDispatch> Server, Groups, Group, Items;
};

TEST_F(EventsTest, DataChangeAndGlobalDataChangeCarryOneBasedArraysByReference) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TComPtr<TSink> GroupSinkRef = TComPtr<TSink>::Attach(new TSink(DIID_DIOPCGroupEvent));
  TComPtr<TSink> AllSinkRef = TComPtr<TSink>::Attach(new TSink(DIID_DIOPCGroupsEvent));
  TSink& GroupSink = *GroupSinkRef.get();
  TSink& AllSink = *AllSinkRef.get();
  TComPtr<IConnectionPoint> Gp, Ap;
  const DWORD Gc = Advise(Group.get(), DIID_DIOPCGroupEvent, GroupSink, Gp);
  const DWORD Ac = Advise(Groups.get(), DIID_DIOPCGroupsEvent, AllSink, Ap);
  Change(GroupSink);
  ASSERT_TRUE(PumpUntil([&] { return !GroupSink.Events.empty() && !AllSink.Events.empty(); }, 5000));

  const TSink::TEvent& D = GroupSink.Events.back();
  EXPECT_EQ(D.Id, 1);
  ASSERT_EQ(D.Types, (std::vector<VARTYPE>{VT_I4, VT_I4, VT_BYREF | VT_ARRAY | VT_I4, VT_BYREF | VT_ARRAY | VT_VARIANT,
                                           VT_BYREF | VT_ARRAY | VT_I4, VT_BYREF | VT_ARRAY | VT_DATE}));
  EXPECT_EQ(D.Scalars[0], 0) << "TransactionID of a subscription update";
  const LONG N = D.Scalars[1];
  EXPECT_GE(N, 1);
  for (size_t K = 0; K < D.Lower.size(); ++K) {
    EXPECT_EQ(D.Lower[K], 1);
    EXPECT_EQ(D.Upper[K], N) << "exactly NumItems elements";
  }
  for (int32_t H : D.Handles) EXPECT_TRUE(H == 21 || H == 22) << H;

  const TSink::TEvent& G = AllSink.Events.back();
  EXPECT_EQ(G.Id, 1);
  ASSERT_EQ(G.Types.size(), 7u);
  EXPECT_EQ(G.Scalars[1], 5) << "GroupHandle is the group's client handle";

  // Unsubscribed: no more events; unadvised sinks are let go of.
  ASSERT_HRESULT_SUCCEEDED(Put(Group.get(), L"IsSubscribed", Bool(false)).Hr);
  GroupSink.Events.clear();
  Config->PushDataChange(L"G", 2);
  PumpFor(300);
  EXPECT_TRUE(GroupSink.Events.empty());
  EXPECT_HRESULT_SUCCEEDED(Gp->Unadvise(Gc));
  EXPECT_HRESULT_SUCCEEDED(Ap->Unadvise(Ac));
  EXPECT_EQ(Gp->Unadvise(Gc), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(GroupSink.Refs, 1u);
  EXPECT_EQ(AllSink.Refs, 1u);
}

TEST_F(EventsTest, AHandlerMayDisconnectAndReleaseEverything) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TComPtr<TSink> SinkRef = TComPtr<TSink>::Attach(new TSink(DIID_DIOPCGroupEvent));
  TSink& Sink = *SinkRef.get();
  TComPtr<IConnectionPoint> Point;
  Advise(Group.get(), DIID_DIOPCGroupEvent, Sink, Point);
  Point.reset();
  bool Done = false;
  Sink.OnEvent = [&] {
    if (Done || Sink.Events.size() < 2) return;
    Done = true;
    // From inside the event: disconnect, then drop every reference held.
    EXPECT_HRESULT_SUCCEEDED(Method(Server.get(), L"Disconnect").Hr);
    Items.reset();
    Groups.reset();
    Server.reset();
    Group.reset();
  };
  PumpFor(50);
  Config->Step(0);
  PumpUntil([&] { return !Sink.Events.empty(); }, 5000);
  Config->PushDataChange(L"G", 2);
  ASSERT_TRUE(PumpUntil([&] { return Done; }, 5000));
  PumpFor(200);
  // Everything went with the last reference, the sink included.
  EXPECT_EQ(Sink.Refs, 1u);
}

TEST_F(EventsTest, ServerShutDownReachesTheSinkAndTheObjectsLetGo) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TComPtr<TSink> SinkRef = TComPtr<TSink>::Attach(new TSink(DIID_DIOPCServerEvent));
  TSink& Sink = *SinkRef.get();
  TComPtr<IConnectionPoint> Point;
  const DWORD Cookie = Advise(Server.get(), DIID_DIOPCServerEvent, Sink, Point);
  ASSERT_EQ(Config->SendShutdown(L"maintenance"), 1u);
  ASSERT_TRUE(PumpUntil([&] { return !Sink.Events.empty(); }, 5000));
  EXPECT_EQ(Sink.Events[0].Id, 1);
  EXPECT_EQ(Sink.Events[0].Types, std::vector<VARTYPE>{VT_BSTR});
  // The component lets go of the server after the event: so do the objects.
  ASSERT_TRUE(PumpUntil([&] { return Get(Server.get(), L"ServerState").Result.get()->lVal == 6; }, 5000));
  TCall C = Get(Group.get(), L"Name");
  EXPECT_EQ(C.Scode, static_cast<HRESULT>(0xC0040001));
  EXPECT_EQ(C.Description, L"Not connected to server");
  EXPECT_EQ(Get(Groups.get(), L"Count").Result.get()->lVal, 0);
  EXPECT_HRESULT_SUCCEEDED(Point->Unadvise(Cookie));
  EXPECT_EQ(Sink.Refs, 1u);
}

}  // namespace

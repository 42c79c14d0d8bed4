// The server component's state machine, settings, keep-alive, shutdown,
// persistence and variant texts, driven through the fake transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <type_traits>

#include "FakeTransport.h"
#include "HandArrays.h"
#include "Mutation.h"
#include "Pump.h"
#include "ToviComn.h"
#include "ToviIntfGen.h"
#include "Watcher.h"

using namespace tovi;
using namespace tovi::test;

namespace {

// The smallest complete server component: a connection from the registry, the
// status from it, and Protocol and Params published as the DA component does.
class TTestSvr : public TToviSvr {
public:
  explicit TTestSvr(TComponent* AOwner = nullptr) : TToviSvr(AOwner) {}
  std::wstring ClassName() const override { return L"TTestSvr"; }
  // Raises, or reports through OnError, when no connection is held, then reads the state record
  // straight from the object behind the connection interface; the cast relies on that object being
  // a TFakeConnection, which is what the fake transport registered in SetUp yields.
  void GetServerInfo(tServerStateRecord& dState) override {
    CheckConnected();
    static_cast<TFakeConnection*>(GetConnection()->GetObject())->GetServerInfo(dState, 0);
  }
  // Adds Protocol and Params to the base list so that saved text carries them; the persistence
  // tests below expect both in SavedText.
  void GetPublishedProperties(TPropList& List) override {
    TToviSvr::GetPublishedProperties(List);
    PublishProtocolAndParams(List);
  }
  // Queues a message to the component itself with no pointer payload; the shutdown tests post
  // msgServerShutdown with it, and it is handled only when messages are pumped.
  void Post(int32_t Id, int32_t IParam) { PostMsg(Id, IParam, nullptr); }
  using TToviSvr::CheckConnected;

protected:
  // Builds the DA connection for the current Protocol through the registered transport, passing
  // the design-time flag, and hands it back as the base interface.
  void CreateConnection(TComPtr<IToviConnection>& Connection) override {
    TComPtr<IToviDAConnection> Da;
    CreateOPCDAConnection(this, Protocol(), IsDesigning(), Da);
    Connection = TComPtr<IToviConnection>(Da.get());
  }
};

class SvrTest : public ::testing::Test {
protected:
  // Resets the behaviour the next fake connection will take back to its defaults; tests that loop
  // call SetUp again themselves, so it must rebuild the component and handlers rather than assume
  // a fresh fixture.
  void SetUp() override {
    RegisterFakeTransport();
    NextBehaviour() = TFakeBehaviour();
    Svr.reset(new TTestSvr);
    Svr->OnConnect = [this](TObject*) { Events.push_back(L"connect"); };
    Svr->OnDisconnect = [this](TObject*) { Events.push_back(L"disconnect"); };
    Svr->OnTimeout = [this](TObject*) { Events.push_back(L"timeout"); };
    // Records the reason and whether the component was still active when the handler ran, so tests
    // can check that the shutdown event comes before the disconnect.
    Svr->OnServerShutdown = [this](TObject* S, const std::wstring& Reason) {
      Events.push_back(L"shutdown(" + Reason + L"," + (static_cast<TTestSvr*>(S)->Active() ? L"active" : L"inactive") +
                       L")");
    };
  }
  // Destroys the component before checking that no fake connection is left alive, so every test
  // also checks that destruction releases the connection.
  void TearDown() override {
    Svr.reset();
    EXPECT_EQ(LiveConnections(), 0);
  }

  TOwned<TTestSvr> Svr;
  std::vector<std::wstring> Events;
};

using Strings = std::vector<std::wstring>;

TEST_F(SvrTest, ConnectPassesSettingsAndFiresOnConnectOnce) {
  Svr->SetClientName(L"Client");
  Svr->SetServerName(L"Fake.Server");
  Svr->SetComputerName(L"host");
  Svr->SetConnectDelay(42);
  Svr->SetActive(true);
  Svr->SetActive(true);  // no second connection
  ASSERT_TRUE(Svr->Active());
  // A second SetActive(true) must not connect again, so Calls holds exactly one Connect, with
  // client, server, computer and connect delay in that order.
  EXPECT_EQ(LastConnection()->Calls, Strings({L"Connect(Client,Fake.Server,host,42)"}));
  EXPECT_EQ(Events, Strings({L"connect"}));
  EXPECT_EQ(Svr->ServerTypeName(), L"DA 2 OPC Server");
  EXPECT_TRUE(Svr->Version2());
  EXPECT_EQ(Svr->VendorInfo(), L"fake");
  EXPECT_EQ(Svr->ServerStateStr(), L"running");

  // A client name change on an active component goes straight to the connection without
  // reconnecting, and a server name equal to the current one keeps the connection.
  Svr->SetClientName(L"Other");  // passed on while active
  EXPECT_EQ(LastConnection()->Calls.back(), L"SetClientName(Other)");
  Svr->SetServerName(L"Fake.Server");  // same name: stays connected
  EXPECT_TRUE(Svr->Active());
}

TEST_F(SvrTest, DisconnectReleasesConnectionAndFiresOnDisconnect) {
  Svr->SetServerName(L"Fake.Server");
  Svr->SetActive(true);
  TFakeConnection* C = LastConnection();
  // A new computer name on an active component disconnects rather than reconnecting: Active ends
  // false, the connection is released and OnDisconnect fires once.
  Svr->SetComputerName(L"elsewhere");  // a new computer deactivates first
  EXPECT_FALSE(Svr->Active());
  EXPECT_EQ(LiveConnections(), 0);
  EXPECT_EQ(Events, Strings({L"connect", L"disconnect"}));
  (void)C;
  // Once disconnected, the server type falls back to unknown, and LocaleId needs a connection, so
  // it raises.
  EXPECT_EQ(Svr->ServerTypeName(), L"unknown");
  EXPECT_THROW(Svr->LocaleId(), EOPCException);
}

TEST_F(SvrTest, FailedConnectStaysInactiveKeepsObjectAndFiresNothing) {
  NextBehaviour().ConnectFails = true;
  Svr->SetServerName(L"Fake.Server");
  EXPECT_THROW(Svr->SetActive(true), EOPCException);
  EXPECT_FALSE(Svr->Active());
  EXPECT_TRUE(Events.empty());
  // A failed Connect raises out of SetActive and fires no event, yet the component keeps the
  // connection object; the next successful activation replaces it, so the count stays at 1.
  EXPECT_EQ(LiveConnections(), 1);  // the failed object is held until the next activation

  NextBehaviour().ConnectFails = false;
  Svr->SetActive(true);
  EXPECT_TRUE(Svr->Active());
  EXPECT_EQ(LiveConnections(), 1);
  EXPECT_EQ(Events, Strings({L"connect"}));
}

// A failing Disconnect still ends the activation: the connection is released and OnDisconnect
// fires before the error propagates.
TEST_F(SvrTest, FailingDisconnectStillDeactivatesThenRaises) {
  NextBehaviour().DisconnectFails = true;
  Svr->SetActive(true);
  EXPECT_THROW(Svr->SetActive(false), EOPCException);
  EXPECT_FALSE(Svr->Active());
  EXPECT_EQ(LiveConnections(), 0);
  EXPECT_EQ(Events, Strings({L"connect", L"disconnect"}));
}

// At design time a failed connect is shown through the exception display instead of raised, and
// OnConnect still fires although Active stays false.
TEST_F(SvrTest, DesigningShowsConnectErrorAndStillFiresOnConnect) {
  std::vector<std::wstring> Shown;
  SetExceptionDisplay([&](const std::wstring& M) { Shown.push_back(M); });
  NextBehaviour().ConnectFails = true;
  Svr->SetDesigning(true);
  Svr->SetActive(true);
  // The hook captures the local vector by reference, so it is cleared before any check can leave
  // the test early.
  SetExceptionDisplay(nullptr);
  EXPECT_FALSE(Svr->Active());
  EXPECT_EQ(Shown, Strings({L"connect failed"}));
  EXPECT_EQ(Events, Strings({L"connect"}));
}

// Without a connection CheckConnected raises, unless an OnError handler sets Raise to false; the
// handler receives the message text.
TEST_F(SvrTest, CheckConnectedRaisesUnlessOnErrorSuppresses) {
  EXPECT_THROW(Svr->CheckConnected(), EOPCException);
  std::wstring Seen;
  Svr->OnError = [&](TObject*, const std::wstring& Text, bool& Raise) {
    Seen = Text;
    Raise = false;
  };
  EXPECT_NO_THROW(Svr->CheckConnected());
  EXPECT_EQ(Seen, L"Not connected to server");
}

TEST_F(SvrTest, ShutdownIsHandledOncePerActivation) {
  Svr->SetActive(true);
  // Two shutdown messages in a row are handled once: the first, with reason 7, fires
  // OnServerShutdown while still active and then disconnects, and the second, with 8, is dropped.
  Svr->Post(msgServerShutdown, 7);
  Svr->Post(msgServerShutdown, 8);
  ASSERT_TRUE(PumpUntil([&] { return !Svr->Active(); }));
  // Extra pumping gives a second shutdown event time to show up, had it not been dropped.
  PumpFor(100);
  EXPECT_EQ(Events, Strings({L"connect", L"shutdown(7,active)", L"disconnect"}));

  Events.clear();
  // Reason 0 shows as an empty text in the event, and a new activation accepts a shutdown again.
  Svr->SetActive(true);  // a new activation takes a new shutdown
  Svr->Post(msgServerShutdown, 0);
  ASSERT_TRUE(PumpUntil([&] { return !Svr->Active(); }));
  EXPECT_EQ(Events, Strings({L"connect", L"shutdown(,active)", L"disconnect"}));
}

TEST_F(SvrTest, KeepAliveFailureFiresTimeoutBeforeDisconnect) {
  Svr->SetKeepAlive(500);
  Svr->SetActive(true);
  TFakeConnection* C = LastConnection();
  // With KeepAlive 500 the fake's timer probe runs within 3 s, and while it answers true the
  // component stays active.
  ASSERT_TRUE(PumpUntil([&] { return C->TimerCalls >= 1; }, 3000));
  EXPECT_TRUE(Svr->Active());  // the probe answered

  // Once the probe answers false, OnTimeout fires before OnDisconnect.
  C->Behaviour.TimerAnswer = false;
  ASSERT_TRUE(PumpUntil([&] { return !Svr->Active(); }, 3000));
  EXPECT_EQ(Events, Strings({L"connect", L"timeout", L"disconnect"}));
}

// The keep-alive changed on a connected component takes effect at once: turned
// on, the probe starts; turned off, it stops.
TEST_F(SvrTest, KeepAliveChangedWhileConnectedTakesEffectAtOnce) {
  Svr->SetActive(true);
  TFakeConnection* C = LastConnection();
  Svr->SetKeepAlive(500);
  ASSERT_TRUE(PumpUntil([&] { return C->TimerCalls >= 1; }, 3000)) << "no probe after the keep-alive was set";
  // Turning the keep-alive off must stop the probes: over 1200 ms, more than two 500 ms periods,
  // the count must not move.
  Svr->SetKeepAlive(0);
  const int Calls = C->TimerCalls;
  PumpFor(1200);
  EXPECT_EQ(C->TimerCalls, Calls) << "probed after the keep-alive was turned off";
  EXPECT_EQ(Events, Strings({L"connect"}));
}

// The table shows the rule: 0 turns the keep-alive off, values under 500 such as 100 and -5 come
// back as 500, and 500 and 501 are kept as written.
TEST_F(SvrTest, KeepAliveValues) {
  const struct {
    int32_t Written, Stored;
  } Cases[] = {{100, 500}, {-5, 500}, {0, 0}, {500, 500}, {501, 501}};
  for (const auto& C : Cases) {
    Svr->SetKeepAlive(C.Written);
    EXPECT_EQ(Svr->KeepAlive(), C.Stored) << C.Written;
  }
}

// Plain names such as X and ab select coCOM; an HTTPS address selects the XML protocol, and with
// no XML transport registered the setter raises a general Exception, leaving ServerName and
// Protocol as before.
TEST_F(SvrTest, ServerNameChoosesProtocol) {
  Svr->SetServerName(L"X");
  EXPECT_EQ(Svr->Protocol(), coCOM);
  Svr->SetServerName(L"ab");
  EXPECT_EQ(Svr->Protocol(), coCOM);
  try {
    Svr->SetServerName(L"HTTPS://host/opc");
    FAIL() << "no XML transport is registered";
  } catch (const EOPCException&) {
    FAIL() << "a general exception is expected";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), L"Protocol not supported (add ToviXMLDA in uses clause)");
  }
  EXPECT_EQ(Svr->ServerName(), L"ab");  // a refused name changes nothing
  EXPECT_EQ(Svr->Protocol(), coCOM);
}

// Setting the current protocol again fires nothing, and a refused change to coXML raises but
// leaves the component connected.
TEST_F(SvrTest, RefusedProtocolChangeKeepsTheConnection) {
  Svr->SetActive(true);
  Svr->SetProtocol(coCOM);  // unchanged: nothing happens
  EXPECT_EQ(Events, Strings({L"connect"}));
  EXPECT_THROW(Svr->SetProtocol(coXML), Exception);
  EXPECT_TRUE(Svr->Active());
}

// Caption and class id come from the registry by server name, with no activation; an unknown name
// gives an empty caption.
TEST_F(SvrTest, ServerNamesComeFromTheRegistryWithoutConnection) {
  Svr->SetServerName(L"Fake.Server");
  EXPECT_EQ(Svr->ServerCaption(), L"Fake.Server");
  EXPECT_EQ(Svr->ServerClsId(), L"{00000000-0000-0000-0000-000000000001}");
  Svr->SetServerName(L"Unknown");
  EXPECT_EQ(Svr->ServerCaption(), L"");
}

// Destroying an active component releases its connection but fires no OnDisconnect.
TEST_F(SvrTest, DestroyingAnActiveComponentFiresNoDisconnect) {
  Svr->SetActive(true);
  Svr.reset();
  EXPECT_EQ(Events, Strings({L"connect"}));
  EXPECT_EQ(LiveConnections(), 0);
}

// ---------------------------------------------------------------- the program's handlers

TEST_F(SvrTest, AHandlerMayFreeItsComponent) {
  // Each case installs a handler that frees the component from inside the event, triggers that
  // event, and lists the events recorded before the free.
  struct TCase {
    const char* Event;
    std::function<void(TTestSvr&, std::function<void()>)> Arm;  // installs the handler that frees
    std::function<void(TTestSvr&)> Trigger;
    Strings Expected;
  };
  const TCase Cases[] = {
      {"OnConnect", [](TTestSvr& S, auto Free) { S.OnConnect = [Free](TObject*) { Free(); }; },
       [](TTestSvr& S) { S.SetActive(true); }, {}},
      {"OnDisconnect, the program's disconnect",
       [](TTestSvr& S, auto Free) { S.OnDisconnect = [Free](TObject*) { Free(); }; },
       [](TTestSvr& S) { S.SetActive(true); S.SetActive(false); }, {L"connect"}},
      {"OnDisconnect after a shutdown", [](TTestSvr& S, auto Free) { S.OnDisconnect = [Free](TObject*) { Free(); }; },
       [](TTestSvr& S) { S.SetActive(true); S.Post(msgServerShutdown, 0); }, {L"connect", L"shutdown(,active)"}},
      {"OnServerShutdown",
       [](TTestSvr& S, auto Free) { S.OnServerShutdown = [Free](TObject*, const std::wstring&) { Free(); }; },
       [](TTestSvr& S) { S.SetActive(true); S.Post(msgServerShutdown, 3); }, {L"connect"}},
      {"OnTimeout", [](TTestSvr& S, auto Free) { S.OnTimeout = [Free](TObject*) { Free(); }; },
       [](TTestSvr& S) {
         NextBehaviour().TimerAnswer = false;
         S.SetKeepAlive(500);
         S.SetActive(true);
       },
       {L"connect"}},
      {"OnError",
       [](TTestSvr& S, auto Free) {
         S.OnError = [Free](TObject*, const std::wstring&, bool& Raise) {
           Raise = false;
           Free();
         };
       },
       [](TTestSvr& S) { S.CheckConnected(); }, {}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Event);
    Events.clear();
    // Builds a fresh component with the recording handlers for each case; Arm then replaces one of
    // them, so the freeing event never appears in Expected, as in the OnDisconnect case, which
    // lists only connect.
    SetUp();
    // The watcher tells the test when the component is destroyed without going through the freed
    // pointer.
    TOwned<TWatcher> Watch(new TWatcher(Svr.get()));
    TTestSvr* S = Svr.get();
    bool Freed = false;
    C.Arm(*S, [&] {
      Freed = true;
      // Releasing first means TOwned no longer owns the pointer, so Free alone destroys the
      // component and TearDown sees an empty Svr.
      Svr.release()->Free();
    });
    C.Trigger(*S);
    // Gone once the handler has returned, without a hang, and nothing after the
    // handler touched it or fired another event.
    ASSERT_TRUE(PumpUntil([&] { return Watch->Gone; }, 5000));
    EXPECT_TRUE(Freed);
    // The extra pumping catches any queued event that would still reach the freed component.
    PumpFor(50);
    EXPECT_EQ(Events, C.Expected);
    EXPECT_EQ(LiveConnections(), 0);
  }
}

// For shutdown and timeout, each with and without SetActive(false) first, a handler that
// reconnects from inside the event must leave the component active with one connection, after
// connect, the event, disconnect and connect.
TEST_F(SvrTest, ConnectingAgainInsideOnTimeoutOrOnServerShutdownStays) {
  for (bool Timeout : {false, true})
    for (bool OffFirst : {false, true}) {
      SCOPED_TRACE(std::string(Timeout ? "timeout" : "shutdown") + (OffFirst ? ", Active false then true" : ""));
      Svr.reset();
      Events.clear();
      SetUp();
      auto Reconnect = [this, OffFirst] {
        // Resetting the behaviour lets the new connection answer probes, so the reconnect is not
        // followed by another timeout.
        NextBehaviour() = TFakeBehaviour();  // the server is back
        if (OffFirst) Svr->SetActive(false);
        Svr->SetActive(true);
      };
      Svr->OnTimeout = [&](TObject*) {
        Events.push_back(L"timeout");
        Reconnect();
      };
      Svr->OnServerShutdown = [&](TObject*, const std::wstring&) {
        Events.push_back(L"shutdown");
        Reconnect();
      };
      // In the timeout case the probe fails from the start; in the shutdown case keep-alive is
      // off.
      NextBehaviour().TimerAnswer = !Timeout;
      Svr->SetKeepAlive(Timeout ? 500 : 0);
      Svr->SetActive(true);
      if (!Timeout) Svr->Post(msgServerShutdown, 0);
      ASSERT_TRUE(PumpUntil([&] { return Events.size() >= 4; }, 5000))
          << [&] {
               std::string T;
               for (const auto& E : Events) T += WideToUtf8(E) + " ";
               return T;
             }();
      // Extra pumping makes sure nothing left over from the first connection disconnects the new
      // one.
      PumpFor(100);
      EXPECT_TRUE(Svr->Active());
      EXPECT_EQ(Events, Strings({L"connect", Timeout ? L"timeout" : L"shutdown", L"disconnect", L"connect"}));
      EXPECT_EQ(LiveConnections(), 1);
    }
}

// A shutdown request of a connection the program has let go of since, still
// waiting in the queue, is not applied to the new connection; one of the new
// connection is.
TEST_F(SvrTest, AStaleShutdownRequestLeavesTheNewConnectionAlone) {
  Svr->SetServerName(L"Fake.Server");
  Svr->SetActive(true);
  Svr->Post(msgServerShutdown, 0);  // the old server's, not yet handled
  // The disconnect and reconnect happen before any pumping, so the queued message only meets the
  // new connection and must be ignored.
  Svr->SetActive(false);
  Svr->SetActive(true);
  PumpFor(100);
  EXPECT_TRUE(Svr->Active());
  EXPECT_EQ(Events, Strings({L"connect", L"disconnect", L"connect"}));
  // A message posted after the reconnect belongs to the current connection and is handled.
  Svr->Post(msgServerShutdown, 0);
  ASSERT_TRUE(PumpUntil([&] { return !Svr->Active(); }));
  EXPECT_EQ(Events, Strings({L"connect", L"disconnect", L"connect", L"shutdown(,active)", L"disconnect"}));
}

// Loading saved text into an active component replaces its connection; the old one must have
// received Disconnect, and the events show one disconnect between two connects.
TEST_F(SvrTest, ReadingIntoAnActiveComponentLetsGoOfTheOldConnectionProperly) {
  Svr->SetName(L"S");
  Svr->SetServerName(L"Fake.Server");
  Svr->SetActive(true);
  // This reference keeps the old fake alive after the component lets go of it, so its call list
  // can still be read; it is released before TearDown counts live connections.
  TComPtr<IToviConnection> Old(static_cast<IToviDAConnection*>(LastConnection()));
  LoadedText(*Svr, SavedText(*Svr));
  EXPECT_TRUE(Svr->Active());
  EXPECT_NE(LastConnection(), Old->GetObject());
  const auto& Calls = static_cast<TFakeConnection*>(Old->GetObject())->Calls;
  EXPECT_NE(std::find(Calls.begin(), Calls.end(), L"Disconnect"), Calls.end());
  EXPECT_EQ(Events, Strings({L"connect", L"disconnect", L"connect"}));
}

// A transport written to the connection contract as published, without the
// settings added later, is a complete implementation and connects.
class TPublishedOnlyConnection : public TToviIntfComponent, public IToviConnection {
public:
  TPublishedOnlyConnection() : TToviIntfComponent(nullptr) {}
  TOVI_IUNKNOWN_METHODS
  void Connect(const std::wstring&, const std::wstring&, const std::wstring&, const TStringList&, int32_t) override {}
  void Disconnect() override {}
  int32_t GetLocaleId() override { return 0; }
  void SetLocaleId(int32_t) override {}
  int32_t Servertype() override { return 2; }
  TObject* GetObject() override { return this; }
  tToviConnectionType Connectiontype() override { return coCOM; }
  bool SetClientName(const std::wstring&) override { return true; }
  bool DoTimer() override { return true; }

protected:
  // Answers only IUnknown and IToviConnection, so a query for the settings interface gets
  // E_NOINTERFACE.
  IUnknown* FindInterface(REFIID Iid) override {
    return Iid == IID_IUnknown || Iid == IID_IToviConnection ? static_cast<IToviConnection*>(this) : nullptr;
  }
};
// Fails to compile if IToviConnection gains a pure method this class does not override.
static_assert(!std::is_abstract_v<TPublishedOnlyConnection>, "the published contract must not grow");

// The component must ask for the settings interface and carry on without it: with NoSettings the
// fake withholds it, so the version cap and call timeout never reach the connection, which keeps 0
// for both, yet it connects.
TEST_F(SvrTest, ConnectionSettingsAreAskedForAndOptional) {
  TComPtr<IToviConnection> Published(new TPublishedOnlyConnection);
  TComPtr<IToviConnectionSettings> None;
  EXPECT_EQ(Published->QueryInterface(IID_IToviConnectionSettings, None.put_void()), E_NOINTERFACE);

  NextBehaviour().NoSettings = true;
  Svr->SetMaxDAVersion(2);
  Svr->SetCallTimeout(1234);
  Svr->SetActive(true);
  EXPECT_TRUE(Svr->Active());
  EXPECT_EQ(LastConnection()->MaxVersion, 0);
  EXPECT_EQ(LastConnection()->CallTimeout, 0);
}

// ---------------------------------------------------------------- persistence

TEST_F(SvrTest, SaveWritesTheTextFormAndBlanksThePassword) {
  Svr->SetName(L"OPCServer");
  Svr->SetServerName(L"Fake.Server");
  Svr->SetClientName(L"It's me");
  Svr->SetKeepAlive(1000);
  TStringList P = Svr->Params();
  // Params starts with three entries, xml-user, xml-pass and xml-proxy, so index 1 is the password
  // line.
  P.SetStrings(1, L"xml-pass=secret");
  Svr->SetParams(P);
  // The password is written blank, the apostrophe in ClientName is doubled, and settings left
  // unset, such as ComputerName, do not appear.
  EXPECT_EQ(SavedText(*Svr),
            "object OPCServer: TTestSvr\r\n"
            "  ServerName = 'Fake.Server'\r\n"
            "  ClientName = 'It''s me'\r\n"
            "  KeepAlive = 1000\r\n"
            "  Version = 'unknown'\r\n"
            "  Protocol = coCOM\r\n"
            "  Params.Strings = (\r\n"
            "    'xml-user='\r\n"
            "    'xml-pass='\r\n"
            "    'xml-proxy=')\r\n"
            "end\r\n");
  EXPECT_EQ(Svr->Params().Values(L"xml-pass"), L"secret");  // only the stored text is blank
}

// The client name holds non-ASCII characters and CR LF to check they survive the text form.
TEST_F(SvrTest, LoadRoundTripAppliesSettingsAndConnectsWhenStoredActive) {
  Svr->SetName(L"First");
  Svr->SetServerName(L"Fake.Server");
  Svr->SetClientName(L"Caf\u00e9 \u2603\r\nline");
  Svr->SetKeepAlive(700);
  Svr->SetMaxDAVersion(2);
  Svr->SetCallTimeout(2500);
  Svr->SetActive(true);
  std::string Text = SavedText(*Svr);
  Svr->SetActive(false);

  TOwned<TTestSvr> Other(new TTestSvr);
  int Connects = 0;
  Other->OnConnect = [&](TObject*) { ++Connects; };
  LoadedText(*Other, Text);
  EXPECT_EQ(Other->Name(), L"First");
  EXPECT_EQ(Other->ServerName(), L"Fake.Server");
  EXPECT_EQ(Other->ClientName(), L"Caf\u00e9 \u2603\r\nline");
  EXPECT_EQ(Other->KeepAlive(), 700);
  EXPECT_EQ(Other->MaxDAVersion(), 2);
  // Settings are applied before the stored Active connects, so the cap and timeout reach the
  // connection before Connect, and OnConnect fires once.
  EXPECT_EQ(LastConnection()->MaxVersion, 2) << "the cap reaches the connection before it connects";
  EXPECT_EQ(Other->CallTimeout(), 2500);
  EXPECT_EQ(LastConnection()->CallTimeout, 2500);
  EXPECT_TRUE(Other->Active());
  EXPECT_EQ(Connects, 1);
  EXPECT_FALSE(Other->IsLoading());
  // The computer name is empty and the delay 0 in the Connect call because neither was set on the
  // first component.
  EXPECT_EQ(LastConnection()->Calls.front(), L"Connect(Caf\u00e9 \u2603\r\nline,Fake.Server,,0)");
}

// A password found in stored text is kept as read, and the list holds only that line, not the
// three default entries.
TEST_F(SvrTest, StoredPasswordIsReadUnchanged) {
  LoadedText(*Svr, "object S: TTestSvr\r\n  Params.Strings = (\r\n    'xml-pass=kept')\r\nend\r\n");
  EXPECT_EQ(Svr->Params().Values(L"xml-pass"), L"kept");
  EXPECT_EQ(Svr->Params().Count(), 1);
}

// Each case must raise with a message containing the fragment and leave Name, ServerName,
// ClientName and KeepAlive unchanged with IsLoading false, even where settings come before the bad
// line, as KeepAlive 5000 does before a refused Protocol; 2147483648 is one past the largest
// 32-bit int, and 4294967298 would wrap to 2 if cut to 32 bits.
TEST_F(SvrTest, MalformedTextRaisesAndLeavesTheComponentUnchanged) {
  const struct {
    const char* Text;
    const wchar_t* Fragment;  // expected in the message
  } Cases[] = {
      {"", L"'object' expected"},
      {"object S: TTestSvr\r\n  ServerName = 'Fake", L"Unterminated string"},
      {"object S: TTestSvr\r\n  ServerName = 'New'\r\n", L"'end' expected but end of file"},
      {"object S: TTestSvr\r\n  ServerName = 'New'\r\n  Bogus = 1\r\nend\r\n", L"Property Bogus does not exist"},
      {"object S: TTestSvr\r\n  KeepAlive = 'x'\r\nend\r\n", L"Invalid property value"},
      {"object S: TTestSvr\r\n  Protocol = coSOAP\r\nend\r\n", L"Invalid property value"},
      {"object S: TTestSvr\r\n  Active = Maybe\r\nend\r\n", L"Invalid property value"},
      {"object S: TTestSvr\r\n  Params.Strings = ('a' 1)\r\nend\r\n", L"String expected"},
      {"object S: TTestSvr\r\n  KeepAlive = 99999999999\r\nend\r\n", L"Invalid property value"},
      {"object S: TTestSvr\r\n  KeepAlive = 2147483648\r\nend\r\n", L"Invalid property value"},
      {"object S: TTestSvr\r\n  object Child: TX\r\n  end\r\nend\r\n", L"Nested components"},
      {"\xff\xfe\x00\x01garbage", L"'object' expected"},
      // Well formed, but naming a transport that is not there: refused before
      // Name, ClientName or KeepAlive change.
      {"object Renamed: TTestSvr\r\n  ClientName = 'changed'\r\n  KeepAlive = 5000\r\n  Protocol = coXML\r\nend\r\n",
       L"Error reading Renamed.Protocol on line 4: Protocol not supported (add ToviXMLDA in uses clause)"},
      {"object Renamed: TTestSvr\r\n  KeepAlive = 5000\r\n  ServerName = 'http://host/opc'\r\nend\r\n",
       L"Protocol not supported"},
      {"object Renamed: TTestSvr\r\n  KeepAlive = 5000\r\n  MaxDAVersion = 4\r\nend\r\n",
       L"Error reading Renamed.MaxDAVersion on line 3: MaxDAVersion must be 0 (no cap), 1, 2 or 3"},
      {"object Renamed: TTestSvr\r\n  MaxDAVersion = 4294967298\r\nend\r\n", L"Invalid property value"},
      {"object Renamed: TTestSvr\r\n  CallTimeout = -1\r\nend\r\n", L"CallTimeout must not be negative"},
  };
  Svr->SetName(L"Original");
  Svr->SetServerName(L"Fake.Server");
  for (const auto& C : Cases) {
    try {
      LoadedText(*Svr, C.Text);
      ADD_FAILURE() << C.Text;
    } catch (const Exception& E) {
      EXPECT_NE(E.Message().find(C.Fragment), std::wstring::npos) << WideToUtf8(E.Message());
    }
    EXPECT_EQ(Svr->Name(), L"Original");
    EXPECT_EQ(Svr->ServerName(), L"Fake.Server");
    EXPECT_EQ(Svr->ClientName(), L"");
    EXPECT_EQ(Svr->KeepAlive(), 0);
    EXPECT_FALSE(Svr->IsLoading());
  }
  // After every failed load the component must still connect.
  Svr->SetActive(true);  // still usable
  EXPECT_TRUE(Svr->Active());
}

// Creates an empty, uniquely named file in the temp directory, overwrites it with Content, and
// deletes it when the object goes out of scope.
class TempFile {
public:
  explicit TempFile(const std::string& Content) {
    wchar_t Dir[MAX_PATH], Name[MAX_PATH];
    GetTempPathW(MAX_PATH, Dir);
    GetTempFileNameW(Dir, L"tvi", 0, Name);
    Path = Name;
    TMemoryStream M;
    M.WriteString(Content);
    M.SaveToFile(Path);
  }
  ~TempFile() { DeleteFileW(Path.c_str()); }
  std::wstring Path;
};

TEST_F(SvrTest, LoadFromFileChecksTheHeader) {
  // What a component with its defaults saves is short of the 299 bytes of the
  // header check, and loads back all the same.
  Svr->SetServerName(L"Fake.Server");
  TempFile Good("");
  Svr->SaveToFile(Good.Path);
  ASSERT_LT(SavedText(*Svr).size(), 299u);

  TOwned<TTestSvr> Other(new TTestSvr);
  Other->LoadFromFile(Good.Path);
  EXPECT_EQ(Other->ServerName(), L"Fake.Server");

  // A 300-character client name takes the text past 299 bytes, and it still loads.
  Svr->SetClientName(std::wstring(300, L'x'));
  Svr->SaveToFile(Good.Path);
  Other->LoadFromFile(Good.Path);
  EXPECT_EQ(Other->ClientName(), std::wstring(300, L'x'));

  // A file of 200 spaces and an empty file are both refused with Wrong file format.
  for (const std::string& Content : {std::string(200, ' '), std::string()}) {
    TempFile Short(Content);
    try {
      Other->LoadFromFile(Short.Path);
      ADD_FAILURE();
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), L"Wrong file format");
    }
  }

  // Text for another class, padded past 300 bytes, gets the same message; a missing path raises
  // EFOpenError instead.
  std::string Foreign = "object X: TSomethingElse\r\n  Tag = 1\r\n" + std::string(300, ' ') + "end\r\n";
  TempFile Wrong(Foreign);
  try {
    Other->LoadFromFile(Wrong.Path);
    FAIL();
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), L"Wrong file format");
  }
  EXPECT_THROW(Other->LoadFromFile(L"C:\\no\\such\\file.txt"), EFOpenError);
}

// Damaged files: every load either succeeds or raises a parse or read error,
// and a failed load leaves the component exactly as it was.
TEST_F(SvrTest, MutatedTextNeverCrashesAndAFailedLoadChangesNothing) {
  Svr->SetName(L"OPCServer");
  Svr->SetServerName(L"Fake.Server");
  // These settings give the saved text a non-ASCII string and numbers for the mutations to damage.
  Svr->SetClientName(L"Caf\u00e9 client");
  Svr->SetKeepAlive(1500);
  ExpectMutationsHandled(*Svr, 4000);
}

// ---------------------------------------------------------------- VariantToStr

TVariant IntArray(std::initializer_list<int32_t> Values) {
  // Builds a zero-based one-dimensional VT_I4 array; SafeArrayPutElement copies each value in, and
  // the array is handed to the returned TVariant through Attach.
  SAFEARRAY* A = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(Values.size()));
  LONG I = 0;
  for (int32_t V : Values) {
    SafeArrayPutElement(A, &I, &V);
    ++I;
  }
  VARIANT V;
  V.vt = VT_ARRAY | VT_I4;
  V.parray = A;
  return TVariant::Attach(V);
}

TVariant VariantArray(std::initializer_list<TVariant> Values) {
  // Lower bound 1 checks that arrays not starting at 0 are read, and SafeArrayPutElement copies
  // each variant, so the inputs keep their own data.
  SAFEARRAY* A = SafeArrayCreateVector(VT_VARIANT, 1, static_cast<ULONG>(Values.size()));
  LONG I = 1;
  for (const TVariant& V : Values) {
    SafeArrayPutElement(A, &I, const_cast<VARIANT*>(V.get()));
    ++I;
  }
  VARIANT V;
  V.vt = VT_ARRAY | VT_VARIANT;
  V.parray = A;
  return TVariant::Attach(V);
}

// Empty and Null give no text, booleans give True and False, each array element is followed by a
// semicolon, nested arrays are wrapped in angle brackets, a two-dimensional array gives nothing,
// and a by-reference integer is read through its pointer.
TEST(VariantToStr, Texts) {
  TVariant Bstrs;
  {
    SAFEARRAY* A = SafeArrayCreateVector(VT_BSTR, 0, 2);
    LONG I = 0;
    TBstr B1(L"a"), B2(L"b c");
    SafeArrayPutElement(A, &I, B1.get());
    I = 1;
    SafeArrayPutElement(A, &I, B2.get());
    VARIANT V;
    V.vt = VT_ARRAY | VT_BSTR;
    V.parray = A;
    Bstrs = TVariant::Attach(V);
  }
  TVariant TwoD;
  {
    // A 2 by 2 array, used to show that more than one dimension gives no text.
    SAFEARRAYBOUND B[2] = {{2, 0}, {2, 0}};
    VARIANT V;
    V.vt = VT_ARRAY | VT_I4;
    V.parray = SafeArrayCreate(VT_I4, 2, B);
    TwoD = TVariant::Attach(V);
  }
  LONG Ref = 77;
  VARIANT ByRef;
  ByRef.vt = VT_BYREF | VT_I4;
  ByRef.plVal = &Ref;

  const struct {
    TVariant Value;
    std::wstring Text;
  } Cases[] = {
      {TVariant(), L""},
      {TVariant::Null(), L""},
      {TVariant(int32_t(-42)), L"-42"},
      {TVariant(true), L"True"},
      {TVariant(false), L"False"},
      {TVariant(L"text"), L"text"},
      {IntArray({1, 2, 3}), L"1;2;3;"},
      {IntArray({}), L""},
      {VariantArray({IntArray({1, 2}), IntArray({3})}), L"<1;2;><3;>"},
      {VariantArray({TVariant(L"x"), TVariant(true), TVariant::Null()}), L"x;True;;"},
      {Bstrs, L"a;b c;"},
      {TwoD, L""},
      {TVariant(ByRef), L"77"},
  };
  for (const auto& C : Cases) EXPECT_EQ(VariantToStr(C.Value), C.Text) << WideToUtf8(C.Text);

  // Reals and dates follow the platform's own conversion in the user's locale.
  TVariant Real(2.5), Expected;
  // Expected holds the platform's own text for 2.5 in the user's locale, so the check holds
  // whatever the decimal separator is.
  VariantChangeTypeEx(Expected.put(), const_cast<VARIANT*>(Real.get()), LOCALE_USER_DEFAULT, 0, VT_BSTR);
  EXPECT_EQ(VariantToStr(Real), VariantToStr(Expected));
}

// A server's array is read only where its descriptor agrees with the type its
// value declares, and never past an element: anything else has no text.
TEST(VariantToStr, ArraysAreReadOnlyAsTheirDescriptorSays) {
  TVariant Variants = MakeArray(VT_VARIANT, 3), Bytes = MakeArray(VT_I1, 3), Longs = MakeArray(VT_I8, 2),
           Ints = IntArray({1, 2, 3});
  THandArray Blobs4K(0, 4096, 2), Records4(FADF_RECORD, 4, 2), Records24(FADF_RECORD, sizeof(VARIANT), 2),
      Unknowns(FADF_UNKNOWN, 8, 2), Texts(FADF_BSTR, 8, 2), PastTheTop(0, 4, 2, LONG_MAX);
  // Elements that are arrays are read by the same rule.
  VARIANT MislabelledCopy;
  VariantInit(&MislabelledCopy);
  // VariantCopy gives the copy its own array, so relabelling it leaves Variants untouched.
  VariantCopy(&MislabelledCopy, const_cast<VARIANT*>(Variants.get()));
  MislabelledCopy.vt = VT_ARRAY | VT_I1;  // destroyed by its descriptor, whatever the label
  TVariant Holder = VariantArray({IntArray({1}), TVariant::Attach(MislabelledCopy)});

  SAFEARRAY *IntsArray = Ints.get()->parray, *VariantsArray = Variants.get()->parray, *NoArray = nullptr;
  // A by-value copy of Ints' VARIANT that shares its array, used as the target of a variant
  // reference.
  VARIANT IntsValue = *Ints.get();
  LONG Number = 5;
  VARIANT NumberRef = Ref(VT_I4, &Number);
  const struct {
    const char* What;
    VARIANT Value;
    const wchar_t* Text;
  } Cases[] = {
      {"variants labelled I1", Lent(VT_ARRAY | VT_I1, Variants.get()->parray), L""},
      {"bytes labelled VARIANT", Lent(VT_ARRAY | VT_VARIANT, Bytes.get()->parray), L""},
      {"integers labelled BSTR", Lent(VT_ARRAY | VT_BSTR, Longs.get()->parray), L""},
      {"4 KB elements labelled I4", Blobs4K.As(VT_ARRAY | VT_I4), L""},
      {"4-byte records labelled I4", Records4.As(VT_ARRAY | VT_I4), L""},
      {"records labelled VARIANT", Records24.As(VT_ARRAY | VT_VARIANT), L""},
      {"interfaces labelled I8", Unknowns.As(VT_ARRAY | VT_I8), L""},
      {"texts labelled R8", Texts.As(VT_ARRAY | VT_R8), L""},
      {"a mislabelled array among variants", *Holder.get(), L""},
      {"indexes past the highest", PastTheTop.As(VT_ARRAY | VT_I4), L""},
      {"an array by reference", Ref(VT_ARRAY | VT_I4, &IntsArray), L"1;2;3;"},
      {"a mislabelled array by reference", Ref(VT_ARRAY | VT_I1, &VariantsArray), L""},
      {"a reference to no array", Ref(VT_ARRAY | VT_I4, &NoArray), L""},
      {"an array reference to nothing", Ref(VT_ARRAY | VT_I4, nullptr), L""},
      {"a variant by reference", Ref(VT_VARIANT, &IntsValue), L"1;2;3;"},
      {"a variant by reference to a reference", Ref(VT_VARIANT, &NumberRef), L""},
      {"a variant reference to nothing", Ref(VT_VARIANT, nullptr), L""},
      {"a number by reference", NumberRef, L"5"},
      {"a number reference to nothing", Ref(VT_I4, nullptr), L""},
  };
  // Only a label that matches the descriptor, or one level of reference to a number, array or
  // variant, yields text; a reference to a reference and every null reference give nothing.
  for (const auto& C : Cases) EXPECT_EQ(VariantToStr(C.Value), C.Text) << C.What;
}

TEST(VariantToStr, ArraysOfVariantsNestedDeep) {
  std::wstring Deepest = L"7;";
  // Wraps the innermost text once for each outer level, so three levels give <<7;>>.
  for (int L = 1; L < MaxArrayNesting; ++L) Deepest = L"<" + Deepest + L">";
  EXPECT_EQ(VariantToStr(TNestedArrays(MaxArrayNesting).get()), Deepest);
  // One level past MaxArrayNesting, or 5000 levels, gives no text at all.
  EXPECT_EQ(VariantToStr(TNestedArrays(MaxArrayNesting + 1).get()), L"");
  EXPECT_EQ(VariantToStr(TNestedArrays(5000).get()), L"");
}

}  // namespace

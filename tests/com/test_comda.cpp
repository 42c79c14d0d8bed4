// The COM transport against the simulation server's DA 1.0, 2.0 and 3.0
// profiles: connecting, version detection, shutdown, keep-alive, status, error
// texts, item properties and item-ID lookup, server enumeration.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "HostileServer.h"
#include "ItemInfo.h"
#include "Process.h"
#include "Pump.h"
#include "SimCom.h"
#include "SimRegistration.h"
#include "SimTestSupport.h"
#include "SimServerList.h"
#include "Tovi.h"
#include "ToviCOMDA.h"
#include "internal/ToviCOMDAInternal.h"
#include "ToviError.h"
#include "Watcher.h"

using namespace tovi;
using namespace tovi::sim;
using namespace tovi::test;

namespace {

constexpr int32_t OPC_WRITEONLY_CODE = static_cast<int32_t>(0xC0040408);

// Three in-process profiles over one demo address space; afterwards no server
// object, reference or sink may be left behind.
class ComTest : public ::testing::Test {
protected:
  void SetUp() override {
    RegisterCOMTransport();
    auto Space = std::shared_ptr<TSimAddressSpace>();
    DA1 = TSimServerConfig::Create(TSimProfile::DA1);
    DA2 = TSimServerConfig::Create(TSimProfile::DA2);
    DA3 = TSimServerConfig::Create(TSimProfile::DA3);
    TSimRegistrationOptions O;
    O.DA1 = DA1;
    O.DA2 = DA2;
    O.DA3 = DA3;
    O.ServerList = WithServerList();
    Reg = std::make_unique<TSimClassRegistration>(O);
  }
  void TearDown() override {
    Svr.reset();
    Reg.reset();
    simtest::ExpectSimResourcesReleased();
  }
  virtual bool WithServerList() const { return false; }

  TToviServer& Connect(TSimProfile P, const std::wstring& Computer = L"") {
    Svr.reset(new TToviServer(nullptr));
    Svr->SetConnectDelay(0);
    Svr->Connect(TSimClassRegistration::ProgID(P), Computer);
    return *Svr;
  }
  TToviCOMDAConnection& Connection() { return *static_cast<TToviCOMDAConnection*>(Svr->OPCServer()->GetObject()); }

  TComApartment Apartment{COINIT_APARTMENTTHREADED};
  std::shared_ptr<TSimServerConfig> DA1, DA2, DA3;
  std::unique_ptr<TSimClassRegistration> Reg;
  TOwned<TToviServer> Svr;
};

// ---------------------------------------------------------------- connecting

TEST_F(ComTest, ProfilesConnectWithTheirVersion) {
  const struct {
    TSimProfile Profile;
    int32_t Type;
    const wchar_t* Name;
    size_t Sinks;
  } Cases[] = {{TSimProfile::DA1, 1, L"DA 1 OPC Server", 0},
               {TSimProfile::DA2, 2, L"DA 2 OPC Server", 1},
               {TSimProfile::DA3, 3, L"DA 3 OPC Server", 1}};
  for (const auto& C : Cases) {
    TToviServer& S = Connect(C.Profile);
    EXPECT_TRUE(S.Active());
    EXPECT_EQ(S.ServerTypeName(), C.Name);
    EXPECT_EQ(S.OPCServer()->Servertype(), C.Type);
    EXPECT_EQ(S.ServerCaption(), TSimClassRegistration::ProgID(C.Profile));
    EXPECT_EQ(S.ServerClsId(), TSimClassRegistration::ClassIdText(C.Profile));
    auto& Config = C.Profile == TSimProfile::DA1 ? DA1 : C.Profile == TSimProfile::DA2 ? DA2 : DA3;
    EXPECT_EQ(Config->ShutdownSinks(), C.Sinks);
    S.SetActive(false);
    EXPECT_EQ(Config->ShutdownSinks(), 0u);
    EXPECT_EQ(Config->LiveServers(), 0u);
  }
}

TEST_F(ComTest, ClientNameLocaleAndNames) {
  TToviServer& S = Connect(TSimProfile::DA2);
  EXPECT_EQ(DA2->ClientName(), L"Tovi DA Client");
  S.SetClientName(L"Renamed");
  EXPECT_EQ(DA2->ClientName(), L"Renamed");
  S.SetLocaleId(static_cast<int32_t>(DA2->Locales.front()));
  EXPECT_EQ(S.LocaleId(), static_cast<int32_t>(DA2->Locales.front()));
  EXPECT_FALSE(S.OPCServer()->SetClientName(L"   "));

  // A blank client name is not sent at all.
  Svr.reset(new TToviServer(nullptr));
  Svr->SetConnectDelay(0);
  Svr->SetClientName(L" ");
  Svr->Connect(TSimClassRegistration::ProgID(TSimProfile::DA3), L"");
  EXPECT_EQ(DA3->ClientName(), L"");

  // DA 1.0 without IOPCCommon: no locale.
  Connect(TSimProfile::DA1);
  EXPECT_THROW(Svr->LocaleId(), EOPCException);
  EXPECT_NO_THROW(Svr->SetLocaleId(1033));
}

TEST_F(ComTest, ServerNamesAndComputers) {
  Svr.reset(new TToviServer(nullptr));
  Svr->SetConnectDelay(0);
  // Class-ID text in braces connects without the ProgID.
  Svr->Connect(TSimClassRegistration::ClassIdText(TSimProfile::DA2), L"  ");
  EXPECT_TRUE(Svr->Active());
  // This computer's own name, in other letter case, creates the object here.
  wchar_t Name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD Len = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(Name, &Len));
  Svr->Connect(TSimClassRegistration::ProgID(TSimProfile::DA3), LowerCase(std::wstring(Name, Len)));
  EXPECT_TRUE(Svr->Active());
  // So do the other names of this computer (an in-process server has no other way).
  for (const wchar_t* Local : {L"localhost", L"127.0.0.1", L"::1"}) {
    Svr->Connect(TSimClassRegistration::ProgID(TSimProfile::DA3), Local);
    EXPECT_TRUE(Svr->Active()) << WideToUtf8(Local);
  }

  try {
    Svr->Connect(L"No.Such.Server", L"");
    FAIL();
  } catch (const EOPCServerException& E) {
    EXPECT_EQ(E.Message(), L"Server name not found in registry or empty");
  }
  EXPECT_FALSE(Svr->Active());
  try {
    Svr->Connect(L"{01234567-89AB-CDEF-0123-456789ABCDEF}", L"");
    FAIL();
  } catch (const EOleSysError& E) {
    EXPECT_TRUE(E.ErrorCode() == REGDB_E_CLASSNOTREG || E.ErrorCode() == REGDB_E_KEYMISSING) << E.ErrorCode();
    EXPECT_NE(E.Message().find(L", ClassID: {01234567-89AB-CDEF-0123-456789ABCDEF}"), std::wstring::npos);
  }
}

TEST_F(ComTest, SecondConnectOnAnActiveConnectionOnlyStoresNames) {
  TToviServer& S = Connect(TSimProfile::DA2);
  S.OPCServer()->Connect(L"other", L"No.Such.Server", L"", TStringList(), 0);  // no reconnect, no error
  EXPECT_EQ(DA2->LiveServers(), 1u);
  S.OPCServer()->Disconnect();
  S.OPCServer()->Disconnect();  // inactive: nothing happens
  EXPECT_EQ(DA2->LiveServers(), 0u);
}

// ---------------------------------------------------------------- shutdown, keep-alive

TEST_F(ComTest, ShutdownRequestDeactivatesTheComponent) {
  const std::wstring Unadvise = L"IConnectionPoint::Unadvise";
  Connect(TSimProfile::DA2).SetActive(false);
  EXPECT_EQ(DA2->Faults.Calls(Unadvise), 1u);  // an ordinary disconnect gives the sink back
  TToviServer& S = Connect(TSimProfile::DA2);
  std::vector<std::wstring> Events;
  S.OnServerShutdown = [&](TObject*, const std::wstring& Reason) { Events.push_back(L"shutdown(" + Reason + L")"); };
  S.OnDisconnect = [&](TObject*) { Events.push_back(L"disconnect"); };
  EXPECT_EQ(DA2->SendShutdown(L"maintenance"), 1u);
  ASSERT_TRUE(PumpUntil([&] { return !S.Active(); }));
  EXPECT_EQ(Events, std::vector<std::wstring>({L"shutdown()", L"disconnect"}));
  EXPECT_EQ(DA2->ShutdownSinks(), 0u);
  EXPECT_EQ(DA2->Faults.Calls(Unadvise), 1u) << "a server that is shutting down was asked to unadvise";
}

TEST_F(ComTest, VersionIsAskedOncePerConnect) {
  wchar_t Iid[40];
  StringFromGUID2(IID_IConnectionPointContainer, Iid, 40);
  const std::wstring Query = std::wstring(L"IUnknown::QueryInterface ") + Iid;
  TToviServer& S = Connect(TSimProfile::DA2);
  const unsigned AfterConnect = DA2->Faults.Calls(Query);
  for (int I = 0; I < 3; ++I) {
    EXPECT_TRUE(S.Version2());
    EXPECT_TRUE(Connection().Version2orHigher());
  }
  EXPECT_LE(DA2->Faults.Calls(Query), AfterConnect + 1);
  const unsigned Asked = DA2->Faults.Calls(Query);
  S.ServerTypeName();
  EXPECT_EQ(DA2->Faults.Calls(Query), Asked);
}

// Property queries on a DA 2.0 server ask it once per connection whether it
// has the DA 3.0 browse interface: across processes every asking is a round trip.
TEST_F(ComTest, AMissingInterfaceIsAskedForOncePerConnection) {
  wchar_t Iid[40];
  StringFromGUID2(IID_IOPCBrowse, Iid, 40);
  const std::wstring Query = std::wstring(L"IUnknown::QueryInterface ") + Iid;
  for (int Connection = 0; Connection < 2; ++Connection) {
    TToviServer& S = Connect(TSimProfile::DA2);
    TStringList Props;
    for (int I = 0; I < 3; ++I) EXPECT_TRUE(S.QueryAvailableProperties(L"Static.Int4", Props));
    EXPECT_EQ(DA2->Faults.Calls(Query), Connection + 1u);
  }
}

TEST_F(ComTest, FailingStatusTimesOut) {
  TToviServer& S = Connect(TSimProfile::DA3);
  std::vector<std::wstring> Events;
  S.OnTimeout = [&](TObject*) { Events.push_back(L"timeout"); };
  S.OnDisconnect = [&](TObject*) { Events.push_back(L"disconnect"); };
  S.SetKeepAlive(500);
  S.SetActive(false);
  S.SetActive(true);
  Events.clear();
  PumpFor(700);
  EXPECT_TRUE(S.Active());
  DA3->Faults.FailCall(L"IOPCServer::GetStatus", E_FAIL);
  ASSERT_TRUE(PumpUntil([&] { return !S.Active(); }, 3000));
  EXPECT_EQ(Events, std::vector<std::wstring>({L"timeout", L"disconnect"}));
}

void RegisterOpcProxy();

// The keep-alive probe waits for the server's answer serving this thread's
// messages and calls: the program's code run there (here from inside the
// status request, which the probe's thread makes into this apartment) may end
// the connection, make another or free the component. The tick then touches
// nothing it let go of and reports no connection it no longer probes, though
// the status request it waited for failed.
TEST_F(ComTest, WhatRunsInsideTheKeepAliveWaitMayEndTheConnectionOrTheComponent) {
  ASSERT_NO_FATAL_FAILURE(RegisterOpcProxy());  // the probe's thread reaches the server through it
  const struct {
    const char* Name;
    int Action;  // 0: disconnect, 1: disconnect and connect again, 2: free the component
    std::vector<std::wstring> Events;
  } Cases[] = {{"disconnect", 0, {L"disconnect"}},
               {"reconnect", 1, {L"disconnect", L"connect"}},
               {"free", 2, {}}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TToviServer& S = Connect(TSimProfile::DA3);
    std::vector<std::wstring> Events;
    S.OnTimeout = [&](TObject*) { Events.push_back(L"timeout"); };
    S.OnDisconnect = [&](TObject*) { Events.push_back(L"disconnect"); };
    S.OnConnect = [&](TObject*) { Events.push_back(L"connect"); };
    S.SetCallTimeout(3000);
    S.SetKeepAlive(500);
    S.SetActive(false);
    S.SetActive(true);  // the keep-alive starts with the activation
    Events.clear();
    TOwned<TWatcher> Watch(new TWatcher(&S));
    int StatusCalls = 0;
    DA3->Faults.SetCallHook([&](const std::wstring& Call) {
      if (Call != L"IOPCServer::GetStatus") return;
      ++StatusCalls;
      if (StatusCalls == 1) {
        // This request and the tick's check of it fail; the rest answer.
        DA3->Faults.FailCall(Call, E_FAIL);
        if (C.Action == 2) {
          Svr.release()->Free();
        } else {
          S.SetActive(false);
          if (C.Action == 1) S.SetActive(true);
        }
      } else if (StatusCalls == 3) {
        DA3->Faults.ClearCall(Call);
      }
    });
    ASSERT_TRUE(PumpUntil([&] { return StatusCalls > 0; }, 5000));
    PumpFor(1500);  // the tick ends; later ticks of a new connection
    DA3->Faults.SetCallHook(nullptr);
    DA3->Faults.ClearCall(L"IOPCServer::GetStatus");
    EXPECT_EQ(Events, C.Events);
    if (C.Action == 2) {
      EXPECT_TRUE(Watch->Gone);
    } else {
      EXPECT_FALSE(Watch->Gone);
      EXPECT_EQ(S.Active(), C.Action == 1);
      Svr.reset();
    }
  }
}

// The apartment's call filter: while a connection is active it answers COM's
// "a message arrived during a call" with cancel once the call has waited the
// call timeout (Windows then ends the call; Wine asks but goes on waiting),
// passes everything else to the filter the program had, and gives that one
// back when the last connection goes.
class TProgramFilter : public IMessageFilter {
public:
  STDMETHODIMP QueryInterface(REFIID Iid, void** Ppv) override {
    *Ppv = Iid == IID_IUnknown || Iid == IID_IMessageFilter ? this : nullptr;
    return *Ppv ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP_(DWORD) HandleInComingCall(DWORD, HTASK, DWORD, LPINTERFACEINFO) override { return SERVERCALL_RETRYLATER; }
  STDMETHODIMP_(DWORD) RetryRejectedCall(HTASK, DWORD, DWORD) override { return 250; }
  STDMETHODIMP_(DWORD) MessagePending(HTASK, DWORD, DWORD) override { return PENDINGMSG_WAITNOPROCESS; }
};

IMessageFilter* CurrentFilter() {
  IMessageFilter* Current = nullptr;
  CoRegisterMessageFilter(nullptr, &Current);
  IMessageFilter* None = nullptr;
  CoRegisterMessageFilter(Current, &None);
  if (Current) Current->Release();  // the registration still holds it
  return Current;
}

TEST_F(ComTest, CallFilterCancelsAfterTheTimeoutAndChainsToTheProgramsFilter) {
  TProgramFilter Program;
  ASSERT_EQ(CoRegisterMessageFilter(&Program, nullptr), S_OK);
  TToviServer& S = Connect(TSimProfile::DA3);
  S.SetCallTimeout(1000);
  IMessageFilter* Ours = CurrentFilter();
  ASSERT_NE(Ours, nullptr);
  ASSERT_NE(Ours, static_cast<IMessageFilter*>(&Program));
  EXPECT_EQ(Ours->MessagePending(nullptr, 1000, PENDINGTYPE_TOPLEVEL), DWORD(PENDINGMSG_CANCELCALL));
  EXPECT_EQ(Ours->MessagePending(nullptr, 999, PENDINGTYPE_TOPLEVEL), DWORD(PENDINGMSG_WAITNOPROCESS));
  EXPECT_EQ(Ours->HandleInComingCall(0, nullptr, 0, nullptr), DWORD(SERVERCALL_RETRYLATER));
  EXPECT_EQ(Ours->RetryRejectedCall(nullptr, 0, 0), 250u);
  S.SetCallTimeout(0);  // no limit: nothing is cancelled
  EXPECT_EQ(Ours->MessagePending(nullptr, 100000, PENDINGTYPE_TOPLEVEL), DWORD(PENDINGMSG_WAITNOPROCESS));
  S.SetActive(false);
  EXPECT_EQ(CurrentFilter(), static_cast<IMessageFilter*>(&Program));
  CoRegisterMessageFilter(nullptr, nullptr);
}

// ---------------------------------------------------------------- status and texts

TEST_F(ComTest, StatusRecord) {
  DA3->Status.MajorVersion = 3;
  DA3->Status.MinorVersion = 0;
  DA3->Status.BuildNumber = 1234;
  DA3->Status.BandWidth = 77;
  DA3->Status.ZeroStartTime = true;
  TToviServer& S = Connect(TSimProfile::DA3);
  tServerStateRecord R = S.GetState();
  EXPECT_EQ(R.Version, L"3.0.1234");
  EXPECT_EQ(R.ServerState, 1);
  EXPECT_EQ(R.StatusInfo, L"running");
  EXPECT_EQ(R.VendorInfo, DA3->Status.VendorInfo);
  EXPECT_EQ(R.Starttime, 0.0);
  EXPECT_GT(R.Currenttime, 40000.0);
  EXPECT_EQ(S.BandWidth(), 77);
  EXPECT_EQ(S.ServerStateStr(), L"running");

  DA3->Faults.FailCall(L"IOPCServer::GetStatus", static_cast<HRESULT>(0xC0040206));
  try {
    S.GetState();
    FAIL();
  } catch (const EOPCException& E) {
    EXPECT_EQ(E.Message(), L"E_NOINFO Information is not available.");
  }
}

// A server that answers GetStatus with success and no status is at fault, not the connection.
TEST_F(ComTest, StatusAnsweredWithoutAStatus) {
  THostileFactory Hostile(DA3, [](const std::wstring&) { return std::vector<THostileServer::TElement>(); });
  Svr.reset(new TToviServer(nullptr));
  Svr->SetConnectDelay(0);
  Svr->Connect(THostileFactory::ServerName, L"");
  Hostile.Server->NoStatus = true;
  try {
    Svr->GetState();
    FAIL();
  } catch (const EOPCException& E) {
    EXPECT_EQ(E.Message(), L"The server answered the status request with success but sent no status");
  }
  EXPECT_TRUE(Svr->Active());
  Svr.reset();
}

// An activation that meets a server process as it ends (the last client let
// go of it a moment before) is refused, or fails as the process goes: the
// connection activates again and a new process serves. Another failure, or a
// server that keeps ending, is the answer.
TEST_F(ComTest, AnActivationThatMeetsAnEndingServerIsMadeAgain) {
  const HRESULT CallFailed = HRESULT_FROM_WIN32(RPC_S_CALL_FAILED);
  struct TCase {
    std::vector<HRESULT> Refusals;
    HRESULT Want;  // S_OK: connected
    int Activations;
  } Cases[] = {
      {{CO_E_SERVER_STOPPING}, S_OK, 2},
      {{CallFailed, RPC_E_DISCONNECTED}, S_OK, 3},
      {{CO_E_SERVER_STOPPING, CO_E_SERVER_STOPPING, CO_E_SERVER_STOPPING}, CO_E_SERVER_STOPPING, 3},
      {{E_ACCESSDENIED}, E_ACCESSDENIED, 1},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << C.Refusals.front() << " x" << C.Refusals.size());
    THostileFactory Hostile(DA3, [](const std::wstring&) { return std::vector<THostileServer::TElement>(); });
    Hostile.Refusals = C.Refusals;
    Svr.reset(new TToviServer(nullptr));
    Svr->SetConnectDelay(0);
    HRESULT Got = S_OK;
    try {
      Svr->Connect(THostileFactory::ServerName, L"");
    } catch (const EOleSysError& E) {
      Got = E.ErrorCode();
    }
    EXPECT_EQ(Got, C.Want);
    EXPECT_EQ(Svr->Active(), C.Want == S_OK);
    EXPECT_EQ(Hostile.Activations, C.Activations);
    Svr.reset();
  }
}

TEST_F(ComTest, ErrorTexts) {
  TToviServer& S = Connect(TSimProfile::DA2);
  EXPECT_FALSE(S.GetErrorString(static_cast<int32_t>(0xC0040007)).empty());  // the server's own text
  EXPECT_EQ(S.GetErrorString(0x12345), L"");                                  // no text for it
  EXPECT_EQ(S.OPCServer()->ErrorIDToString(static_cast<int32_t>(0xC0040006)),
            L"The Items AccessRights do not allow the operation.");
}

TEST_F(ComTest, LookupItemId) {
  TToviServer& S = Connect(TSimProfile::DA2);
  EXPECT_EQ(S.LookupItemId(L"Dynamic.Ramp", 5001), L"Limits.RampScale");
  EXPECT_THROW(S.LookupItemId(L"Dynamic.Ramp", 1), EOPCException);   // OPC_E_INVALID_PID, in the catalogue
  EXPECT_THROW(S.LookupItemId(L"Dynamic.Ramp", 5000), EOleSysError);  // E_FAIL: no item ID of its own
  DA2->Faults.FailCall(L"IOPCItemProperties::LookupItemIDs", E_FAIL);
  EXPECT_EQ(S.LookupItemId(L"Dynamic.Ramp", 5001), L"");  // a failed call gives nothing
}

// ---------------------------------------------------------------- item properties

TEST_F(ComTest, PropertiesOfEveryProfileAsTheFormShowsThem) {
  const struct {
    const wchar_t* Item;
    const wchar_t* DataType;
    const wchar_t* Description;  // null: no property 101
    bool Readable, Writable;
  } Items[] = {
      {L"Static.Real8", L"5", L"", true, true},
      {L"Registers.ReadOnly", L"3", L"", true, false},
      {L"Registers.WriteOnly", L"3", L"", false, true},
      {L"Registers.ReadWrite", L"3", nullptr, true, true},
      {L"Plant.Area2.Tank Level", L"5", L"", true, false},
  };
  for (TSimProfile P : {TSimProfile::DA2, TSimProfile::DA3}) {
    TToviServer& S = Connect(P);
    TOwned<TToviPropertyBrowser> B(new TToviPropertyBrowser(nullptr));
    B->SetOPCServer(&S);
    for (const auto& I : Items) B->AddItem(I.Item);
    AddItemInfoProperties(*B);
    EXPECT_TRUE(B->Execute(true));
    for (int N = 0; N < B->Count(); ++N) {
      TItemInfo Info;
      DeriveItemInfo(*B->Props(N), Info);
      const auto& E = Items[N];
      SCOPED_TRACE(WideToUtf8(E.Item) + " on DA" + std::to_string(static_cast<int>(P)));
      EXPECT_EQ(Info.Error, 0);
      EXPECT_EQ(Info.DataType, E.DataType);
      EXPECT_EQ(Info.HasDescription, E.Description != nullptr);
      if (E.Description && Info.HasDescription) {
        EXPECT_FALSE(Info.Description.empty());
      }
      EXPECT_EQ(Info.Readable, E.Readable);
      EXPECT_EQ(Info.Writable, E.Writable);
      EXPECT_LE(B->Props(N)->Count(), 3);
    }
  }
}

TEST_F(ComTest, Da1ServerGivesErrorEntries) {
  TToviServer& S = Connect(TSimProfile::DA1);
  TOwned<TToviPropertyBrowser> B(new TToviPropertyBrowser(nullptr));
  B->SetOPCServer(&S);
  B->AddItem(L"Static.Real8");
  B->AddItem(L"Dynamic.Ramp");
  EXPECT_FALSE(B->Execute(true));  // 1 is a success code: nothing raised
  for (int I = 0; I < 2; ++I) {
    ASSERT_EQ(B->Props(I)->Count(), 1);
    TToviItemProperty* E = B->Props(I)->GetItem(0);
    EXPECT_EQ(E->FId, 0);
    EXPECT_EQ(E->FError, 1);
    EXPECT_EQ(E->FDataType, -1);
    EXPECT_EQ(E->FDescription, L"error");
  }
  EXPECT_EQ(B->ItemErrorID(L"Dynamic.Ramp"), 1);
}

TEST_F(ComTest, Da2CodesAndTheWriteOnlyMapping) {
  TToviServer& S = Connect(TSimProfile::DA2);
  TOwned<TToviPropertyBrowser> B(new TToviPropertyBrowser(nullptr));
  B->SetOPCServer(&S);
  B->AddItem(L"Registers.WriteOnly");
  B->AddItem(L"No.Such.Item");
  EXPECT_FALSE(B->Execute(false));
  TToviItemProperties& W = *B->Props(0);
  for (int32_t Id : {2, 3, 4}) EXPECT_EQ(W.ById(Id)->FError, OPC_WRITEONLY_CODE) << Id;
  EXPECT_EQ(W.ById(1)->FError, 0);
  EXPECT_EQ(VariantToStr(W.ById(5)->Value()), L"2");
  EXPECT_EQ(B->ItemErrorID(L"No.Such.Item"), static_cast<int32_t>(0xC0040007));
  EXPECT_EQ(B->Props(1)->GetItem(0)->FDataType, -1);

  // Exception true raises the failing item's error through the catalogue.
  B->Clear();
  B->AddItem(L"No.Such.Item");
  EXPECT_THROW(B->Execute(true), EOPCException);

  // Only 1 and 5 are kept.
  B->Clear();
  B->AddItem(L"Dynamic.Ramp");
  B->AddProperty(5);
  B->AddProperty(1);
  EXPECT_TRUE(B->Execute(true));
  ASSERT_EQ(B->Props(0)->Count(), 2);
  EXPECT_EQ(B->Props(0)->GetItem(0)->FId, 1);
  EXPECT_EQ(VariantToStr(B->Props(0)->ById(5)->Value()), L"1");

  // The access rights decide write-only also when they are not asked for.
  B->Clear();
  B->AddItem(L"Registers.WriteOnly");
  B->AddProperty(2);
  B->AddProperty(1);
  B->Execute(false);
  TToviItemProperties& Two = *B->Props(0);
  ASSERT_EQ(Two.Count(), 2);
  EXPECT_EQ(Two.ById(5), nullptr);
  EXPECT_EQ(Two.ById(2)->FError, OPC_WRITEONLY_CODE);
  EXPECT_EQ(Two.ById(1)->FError, 0);
}

TEST_F(ComTest, Da3CodesAndRetryThroughItemProperties) {
  TToviServer& S = Connect(TSimProfile::DA3);
  TOwned<TToviPropertyBrowser> B(new TToviPropertyBrowser(nullptr));
  B->SetOPCServer(&S);
  B->AddItem(L"Registers.WriteOnly");
  B->AddItem(L"Bad..Item");  // malformed: 0xC0040008 is reported as 1
  B->AddItem(L"No.Such.Item");
  B->AddProperty(2);
  B->AddProperty(1);
  B->AddProperty(4711);  // unknown property: 0xC0040203, left out
  EXPECT_TRUE(B->Execute(true));  // per-item errors do not change the answer
  TToviItemProperties& W = *B->Props(0);
  ASSERT_EQ(W.Count(), 2);
  EXPECT_EQ(W.ById(2)->FError, OPC_WRITEONLY_CODE);  // 0xC0040006 reported as write-only
  EXPECT_EQ(W.ById(4711), nullptr);
  EXPECT_EQ(B->ItemErrorID(L"Bad..Item"), 1);
  EXPECT_EQ(B->Props(1)->GetItem(0)->FDataType, 0);
  EXPECT_EQ(B->ItemErrorID(L"No.Such.Item"), static_cast<int32_t>(0xC0040007));

  // A server that lists no properties through IOPCBrowse is asked again through IOPCItemProperties.
  DA3->Faults.EmptyBrowseProperties = true;
  TStringList Lines;
  EXPECT_TRUE(S.QueryAvailableProperties(L"Dynamic.Ramp", Lines));
  EXPECT_GE(Lines.Count(), 6);
  EXPECT_EQ(Lines.Strings(0).substr(0, 2), L"1,");

  // GetProperties failing as a whole: asked through IOPCItemProperties as well.
  DA3->Faults.EmptyBrowseProperties = false;
  DA3->Faults.FailCall(L"IOPCBrowse::GetProperties", E_FAIL);
  TVariant V;
  EXPECT_TRUE(S.GetItemProperty(L"Static.Int4", 1, V));
  EXPECT_EQ(VariantToStr(V), L"3");
  EXPECT_TRUE(S.GetItemProperty(L"Dynamic.Ramp", 6, V));  // the scan rate, a VT_R4 value
  EXPECT_EQ(V.vt(), VT_R4);
}

TEST_F(ComTest, NotConnectedRaises) {
  TToviServer& S = Connect(TSimProfile::DA2);
  S.SetActive(false);
  TOwned<TToviPropertyBrowser> B(new TToviPropertyBrowser(nullptr));
  B->SetOPCServer(&S);
  B->AddItem(L"Static.Real8");
  EXPECT_THROW(B->Execute(true), EOPCException);
  EXPECT_THROW(S.GetState(), EOPCException);
}

// The interface table marshals what it holds: the OPC interfaces need their
// proxy/stub registered, as on any computer where such a client runs.
void RegisterOpcProxy() {
  TProcessResult R = RunProcess(L"regsvr32.exe /s \"" + ExeDir() + L"OpcProxy.dll\"");
  ASSERT_EQ(R.ExitCode, 0u);
  ASSERT_FALSE(
      ReadClassesRootValue(L"Interface\\" + ClassIdToString(IID_IOPCItemProperties) + L"\\ProxyStubClsid32", L"")
          .empty());
}

TEST_F(ComTest, MultiThreadedModeWorksThroughTheInterfaceTable) {
  ASSERT_NO_FATAL_FAILURE(RegisterOpcProxy());
  SetCOMMultiThreadDefault(true);
  struct TRestore {
    ~TRestore() { SetCOMMultiThreadDefault(false); }
  } Restore;
  TToviServer& S = Connect(TSimProfile::DA3);
  EXPECT_TRUE(Connection().MultiThread());
  TVariant V;
  EXPECT_TRUE(S.GetItemProperty(L"Registers.ReadWrite", 5, V));
  EXPECT_EQ(VariantToStr(V), L"3");
  EXPECT_EQ(S.ServerState(), 1);
  EXPECT_EQ(S.LookupItemId(L"Dynamic.Ramp", 5001), L"Limits.RampScale");

  // A thread of another apartment reaches the server through the table. This
  // thread serves its calls meanwhile, also those of its apartment's end.
  std::atomic<int> Answer{-1};
  std::atomic<bool> Done{false};
  std::thread Other([&] {
    {
      TComApartment Mta(COINIT_MULTITHREADED);
      Answer = Connection().DoTimer() ? 1 : 0;
    }
    Done = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return Done.load(); }));
  Other.join();
  EXPECT_EQ(Answer.load(), 1);
  EXPECT_EQ(S.ServerState(), 1);  // and this thread again through its own
  S.SetActive(false);
  EXPECT_EQ(DA3->LiveServers(), 0u);
}

// ---------------------------------------------------------------- server enumeration

class EnumeratorTest : public ComTest {
protected:
  bool WithServerList() const override { return true; }
};

const TToviServerItem* Find(const TToviServerBrowser& B, TSimProfile P) {
  int I = B.FindByClassId(TSimClassRegistration::ClassIdText(P));
  return I < 0 ? nullptr : B.Items(I);
}

TEST_F(EnumeratorTest, KindsAreMergedPerClassId) {
  TOwned<TToviServerBrowser> B(new TToviServerBrowser(nullptr));
  B->Execute(true);
  const TToviServerItem* S3 = Find(*B, TSimProfile::DA3);
  ASSERT_NE(S3, nullptr);
  EXPECT_EQ(S3->ServerType(), ServerSet(svr_DA20) | ServerSet(svr_DA30));
  EXPECT_EQ(S3->ServerName(), TSimClassRegistration::ProgID(TSimProfile::DA3) + L".1");
  EXPECT_FALSE(S3->ServerCaption().empty());
  ASSERT_NE(Find(*B, TSimProfile::DA1), nullptr);
  EXPECT_EQ(Find(*B, TSimProfile::DA1)->ServerType(), ServerSet(svr_DA10));
  int Before = B->Count();

  B->Execute(false);  // one listing over all categories, without kinds
  ASSERT_NE(Find(*B, TSimProfile::DA3), nullptr);
  EXPECT_EQ(Find(*B, TSimProfile::DA3)->ServerType(), 0);
  EXPECT_EQ(B->Count(), Before);

  B->SetServertype(0);
  B->Execute(true);
  EXPECT_EQ(B->Count(), 0);
}

TEST_F(EnumeratorTest, OlderServerListAndFailingDetails) {
  TSimServerCatalog::Instance().OfferServerList2 = false;
  struct TRestore {
    ~TRestore() { TSimServerCatalog::Instance().OfferServerList2 = true; }
  } Restore;
  TOwned<TToviServerBrowser> B(new TToviServerBrowser(nullptr));
  B->GetOPCServers(L"");
  ASSERT_NE(Find(*B, TSimProfile::DA2), nullptr);
  EXPECT_EQ(Find(*B, TSimProfile::DA2)->ServerType(), ServerSet(svr_DA10) | ServerSet(svr_DA20));
}

TEST_F(ComTest, WithoutEnumeratorTheCategoriesAnswer) {
  TOwned<TToviServerBrowser> B(new TToviServerBrowser(nullptr));
  B->Execute(false);  // the fallback reports kinds even so
  const TToviServerItem* S3 = Find(*B, TSimProfile::DA3);
  ASSERT_NE(S3, nullptr);
  EXPECT_EQ(S3->ServerType(), ServerSet(svr_DA20) | ServerSet(svr_DA30));
  EXPECT_EQ(S3->ServerCaption(), ReadClassesRootValue(L"CLSID\\" + S3->ServerClsId(), L""));
  EXPECT_FALSE(S3->ServerName().empty());
}

TEST_F(ComTest, UnknownRemoteComputerFails) {
  TOwned<TToviServerBrowser> B(new TToviServerBrowser(nullptr));
  B->SetComputerName(L"no-such-host.invalid");
  EXPECT_THROW(B->Execute(true), EOleSysError);
  EXPECT_EQ(B->Count(), 0);
  Svr.reset(new TToviServer(nullptr));
  Svr->SetConnectDelay(0);
  EXPECT_THROW(Svr->Connect(TSimClassRegistration::ProgID(TSimProfile::DA3), L"no-such-host.invalid"), EOleSysError);
  EXPECT_FALSE(Svr->Active());
}

// Another computer's server list, which Wine cannot activate: the seam hands
// the simulation's enumerator in its place.
std::wstring GAskedComputer;

TEST_F(ComTest, AProgIdUnknownHereIsAskedOfTheOtherComputersServerList) {
  TSimCatalogEntry Remote;
  Remote.ClassId = {0x2F0C4E11, 0x5B7A, 0x4C7D, {0x9E, 0x21, 0x6A, 0x3B, 0x1C, 0x0D, 0x4E, 0x55}};
  Remote.ProgID = L"Tovi.RemoteOnly.1";
  Remote.UserType = L"A server installed over there only";
  TSimServerCatalog::Instance().Add(Remote);
  const TServerListFactory Saved = ServerListFactory();
  ServerListFactory() = [](const std::wstring& Computer) {
    GAskedComputer = Computer;
    return CreateSimServerList();
  };
  struct TRestore {
    TServerListFactory Saved;
    CLSID Id;
    ~TRestore() {
      ServerListFactory() = Saved;
      TSimServerCatalog::Instance().Remove(Id);
      TSimServerCatalog::Instance().OfferServerList2 = true;
    }
  } Restore{Saved, Remote.ClassId};

  CLSID Id;
  for (bool List2 : {true, false}) {  // IOPCServerList2, else IOPCServerList
    TSimServerCatalog::Instance().OfferServerList2 = List2;
    GAskedComputer.clear();
    Id = GUID_NULL;
    EXPECT_TRUE(ServerNameToClassId(L"Tovi.RemoteOnly.1", L"plant-server", Id)) << List2;
    EXPECT_TRUE(IsEqualCLSID(Id, Remote.ClassId)) << List2;
    EXPECT_EQ(GAskedComputer, L"plant-server");
  }
  // This computer's registry first; this computer is never asked through an enumerator.
  GAskedComputer.clear();
  ASSERT_TRUE(ServerNameToClassId(TSimClassRegistration::ProgID(TSimProfile::DA3), L"plant-server", Id));
  EXPECT_TRUE(IsEqualCLSID(Id, TSimClassRegistration::ClassId(TSimProfile::DA3)));
  EXPECT_FALSE(ServerNameToClassId(L"Tovi.RemoteOnly.1", L"", Id));
  EXPECT_FALSE(ServerNameToClassId(L"Tovi.RemoteOnly.1", L"localhost", Id));
  EXPECT_TRUE(GAskedComputer.empty());
  EXPECT_FALSE(ServerNameToClassId(L"No.Such.Server", L"plant-server", Id));
  // The connection activates the class ID found over there (which Wine cannot
  // do), rather than reporting the name as unknown.
  Svr.reset(new TToviServer(nullptr));
  Svr->SetConnectDelay(0);
  EXPECT_THROW(Svr->Connect(L"Tovi.RemoteOnly.1", L"no-such-host.invalid"), EOleSysError);
  EXPECT_THROW(Svr->Connect(L"No.Such.Server", L"no-such-host.invalid"), EOPCException);
}

// A server registered for the other architecture only (in the other registry
// view of the test prefix, removed afterwards: the 32-bit one for x64, the
// 64-bit one for x86): listed, and its in-process DLL refused with the reason.
TEST_F(ComTest, AServerOfTheOtherRegistryViewIsListedAndItsDllExplained) {
  const std::wstring Id = L"{5A1D1E9C-2C31-4F7E-9B3A-6D0B8E0C3232}", Prog = L"ToviTest.OtherView.1";
  const REGSAM Other = OtherRegistryView();
  auto Set = [&](const std::wstring& Path, const std::wstring& Value) {
    HKEY K;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, Path.c_str(), 0, nullptr, 0, KEY_WRITE | Other, nullptr, &K, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(K, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(Value.c_str()),
                   static_cast<DWORD>((Value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(K);
  };
  struct TCleanUp {
    std::vector<std::wstring> Keys;
    REGSAM View;
    ~TCleanUp() {
      for (const auto& Key : Keys) {
        HKEY K;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, Key.c_str(), 0, KEY_ALL_ACCESS | View, &K) == ERROR_SUCCESS) {
          RegDeleteTreeW(K, nullptr);
          RegCloseKey(K);
        }
        RegDeleteKeyExW(HKEY_CLASSES_ROOT, Key.c_str(), View, 0);
      }
    }
  } CleanUp{{L"CLSID\\" + Id, Prog}, Other};
  Set(L"CLSID\\" + Id, L"A test server of the other architecture");
  Set(L"CLSID\\" + Id + L"\\ProgID", Prog);
  Set(L"CLSID\\" + Id + L"\\InprocServer32", L"C:\\Program Files\\Vendor\\OtherArchitecture.dll");
  Set(L"CLSID\\" + Id + L"\\Implemented Categories\\{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}", L"");
  Set(Prog + L"\\CLSID", Id);

  TOwned<TToviServerBrowser> B(new TToviServerBrowser(nullptr));
  B->Execute(true);
  const int At = B->FindByClassId(Id);
  ASSERT_GE(At, 0);
  EXPECT_EQ(B->Items(At)->ServerName(), Prog);
  EXPECT_EQ(B->Items(At)->ServerCaption(), L"A test server of the other architecture");
  EXPECT_EQ(B->Items(At)->ServerType(), ServerSet(svr_DA20));
  CLSID Found;
  ASSERT_TRUE(ServerNameToClassId(Prog, Found));
  EXPECT_EQ(ClassIdToString(Found), Id);
  Svr.reset(new TToviServer(nullptr));
  Svr->SetConnectDelay(0);
  try {
    Svr->Connect(Prog, L"");
    ADD_FAILURE() << "an in-process server of the other architecture connected";
  } catch (const EOleSysError& E) {
    EXPECT_TRUE(E.ErrorCode() == REGDB_E_CLASSNOTREG || E.ErrorCode() == REGDB_E_KEYMISSING) << E.ErrorCode();
    // Seen from either architecture: the server is the other one's.
    const bool Is64 = ProgramBitness() == 64;
    EXPECT_NE(E.Message().find(Is64 ? L"registered for 32-bit programs only" : L"registered for 64-bit programs only"),
              std::wstring::npos)
        << WideToUtf8(E.Message());
    EXPECT_NE(E.Message().find(Is64 ? L"use the x86 (32-bit) program" : L"use the x64 (64-bit) program"),
              std::wstring::npos)
        << WideToUtf8(E.Message());
  }
}

TEST(ComputerNames, ThisComputerByEveryName) {
  auto Own = [](COMPUTER_NAME_FORMAT F) {
    wchar_t Buf[256];
    DWORD Len = 256;
    return GetComputerNameExW(F, Buf, &Len) ? std::wstring(Buf, Len) : std::wstring();
  };
  const std::wstring NetBios = Own(ComputerNameNetBIOS), Dns = Own(ComputerNameDnsHostname);
  ASSERT_FALSE(NetBios.empty());
  const struct {
    std::wstring Name;
    bool Local;
  } Cases[] = {
      {L"", true},           {L"  ", true},         {LowerCase(NetBios), true}, {L"\\\\" + NetBios, true},
      {Dns, true},           {L"LocalHost", true},  {L"127.0.0.1", true},       {L"127.1.2.3", true},
      {L"::1", true},        {L"[::1]", true},      {L"no-such-host.invalid", false},
      {L"192.0.2.77", false}, {L"::2", false},      {NetBios + L"x", false},
  };
  for (const auto& C : Cases) EXPECT_EQ(IsThisComputer(C.Name), C.Local) << WideToUtf8(C.Name);
}

// Server times are shown with the offset in force on their own date.
TEST(ServerTimes, LocalTimeFollowsTheDaylightSavingRulesOfThatDate) {
  TIME_ZONE_INFORMATION Berlin{};
  Berlin.Bias = -60;
  Berlin.DaylightBias = -60;
  Berlin.StandardDate = {0, 10, 0, 5, 3, 0, 0, 0};  // last Sunday of October, 03:00
  Berlin.DaylightDate = {0, 3, 0, 5, 2, 0, 0, 0};   // last Sunday of March, 02:00
  auto Utc = [](WORD Month, WORD Day, WORD Hour) {
    SYSTEMTIME S{2026, Month, 0, Day, Hour, 0, 0, 0};
    FILETIME F;
    SystemTimeToFileTime(&S, &F);
    return F;
  };
  auto Hour = [](TDateTime T) { return static_cast<int>(std::lround((T - std::floor(T)) * 24 * 60)) / 60; };
  EXPECT_EQ(Hour(FileTimeToDateTimeIn(Utc(1, 15, 12), &Berlin)), 13);
  EXPECT_EQ(Hour(FileTimeToDateTimeIn(Utc(7, 15, 12), &Berlin)), 14);
  EXPECT_EQ(Hour(FileTimeToDateTimeIn(Utc(3, 29, 0), &Berlin)), 1);  // an hour before the change
  EXPECT_EQ(Hour(FileTimeToDateTimeIn(Utc(3, 29, 1), &Berlin)), 3);  // the change itself
  EXPECT_EQ(FileTimeToDateTimeIn(FILETIME{0, 0}, &Berlin), 0);
  // Only both halves zero mean "no time stamp": 2023-10-16 07:11:36 UTC has a
  // zero low half.
  const TIME_ZONE_INFORMATION Utc0{};
  SYSTEMTIME St{};
  ASSERT_TRUE(DateTimeToSystemTime(FileTimeToDateTimeIn(FILETIME{0, 0x01DA0000}, &Utc0), St));
  EXPECT_EQ(std::vector<int>({St.wYear, St.wMonth, St.wDay, St.wHour, St.wMinute, St.wSecond}),
            std::vector<int>({2023, 10, 16, 7, 11, 36}));
}

// Conversions of many time stamps reuse an hour's offset: their answers are
// those of one conversion each, also in the hour of a change, for a change at
// an odd millisecond, for times out of range and in any order.
TEST(ServerTimes, ManyAtOnceAnswerAsOneByOne) {
  TIME_ZONE_INFORMATION Berlin{};
  Berlin.Bias = -60;
  Berlin.DaylightBias = -60;
  Berlin.StandardDate = {0, 10, 0, 5, 3, 0, 0, 0};
  Berlin.DaylightDate = {0, 3, 0, 5, 2, 0, 0, 0};
  TIME_ZONE_INFORMATION Odd = Berlin;  // the change a millisecond before midnight, local time
  Odd.DaylightDate = {0, 3, 6, 5, 23, 59, 59, 999};
  Odd.StandardDate = {0, 10, 6, 5, 23, 59, 59, 999};
  auto At = [](WORD Month, WORD Day, WORD Hour, WORD Minute = 0, WORD Second = 0, WORD Ms = 0) {
    SYSTEMTIME S{2026, Month, 0, Day, Hour, Minute, Second, Ms};
    FILETIME F;
    SystemTimeToFileTime(&S, &F);
    return (static_cast<uint64_t>(F.dwHighDateTime) << 32) | F.dwLowDateTime;
  };
  std::vector<uint64_t> Times = {0, 1, 0x01DA000000000000ull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull,
                                 UINT64_MAX};
  // Across both changes of both zones, at steps that fall on every part of an
  // hour, sub-millisecond parts included.
  for (uint64_t From : {At(3, 27, 12), At(10, 23, 12)})
    for (uint64_t T = From; T < From + 3 * 24 * 36000000000ull; T += 10334567891ull) Times.push_back(T);
  for (uint64_t T : {At(3, 29, 0, 59, 59, 999), At(3, 29, 1), At(3, 28, 22, 59, 59, 998), At(3, 28, 22, 59, 59, 999),
                     At(10, 25, 0, 59, 59, 999), At(10, 25, 1), At(10, 24, 21, 59, 59, 999)})
    for (uint64_t D : {0ull, 1ull, 5000ull, 9999ull}) Times.push_back(T + D);
  for (const TIME_ZONE_INFORMATION* Zone : {&Berlin, &Odd}) {
    TLocalTimes Many(Zone);
    for (int Pass = 0; Pass < 2; ++Pass) {
      if (Pass == 1) std::reverse(Times.begin(), Times.end());
      for (uint64_t T : Times) {
        const FILETIME Ft{static_cast<DWORD>(T), static_cast<DWORD>(T >> 32)};
        EXPECT_EQ(Many.Convert(Ft), FileTimeToDateTimeIn(Ft, Zone)) << std::hex << T << (Zone == &Odd ? " odd" : "");
      }
    }
  }
}

}  // namespace

namespace {

// Counts the task-memory blocks allocated while it is registered and not freed
// yet: what a client forgets to free of a server's answers shows up here.
class TCountingSpy : public IMallocSpy {
public:
  STDMETHODIMP QueryInterface(REFIID Iid, void** P) override {
    *P = (Iid == IID_IUnknown || Iid == IID_IMallocSpy) ? this : nullptr;
    return *P ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T Cb) override { return Cb; }
  STDMETHODIMP_(void*) PostAlloc(void* P) override {
    if (P) ++Outstanding;
    return P;
  }
  STDMETHODIMP_(void*) PreFree(void* P, BOOL Spyed) override {
    if (P && Spyed) --Outstanding;
    return P;
  }
  STDMETHODIMP_(void) PostFree(BOOL) override {}
  STDMETHODIMP_(SIZE_T) PreRealloc(void* P, SIZE_T Cb, void** New, BOOL Spyed) override {
    if (P && Spyed) --Outstanding;
    *New = P;
    return Cb;
  }
  STDMETHODIMP_(void*) PostRealloc(void* P, BOOL) override {
    if (P) ++Outstanding;
    return P;
  }
  STDMETHODIMP_(void*) PreGetSize(void* P, BOOL) override { return P; }
  STDMETHODIMP_(SIZE_T) PostGetSize(SIZE_T Cb, BOOL) override { return Cb; }
  STDMETHODIMP_(void*) PreDidAlloc(void* P, BOOL) override { return P; }
  STDMETHODIMP_(int) PostDidAlloc(void*, BOOL, int Actual) override { return Actual; }
  STDMETHODIMP_(void) PreHeapMinimize() override {}
  STDMETHODIMP_(void) PostHeapMinimize() override {}
  std::atomic<long> Outstanding{0};
};

TEST_F(ComTest, EveryAnswerIsFreedFailuresIncluded) {
  auto Work = [&] {
    for (TSimProfile P : {TSimProfile::DA1, TSimProfile::DA2, TSimProfile::DA3}) {
      TToviServer& S = Connect(P);
      TOwned<TToviPropertyBrowser> B(new TToviPropertyBrowser(nullptr));
      B->SetOPCServer(&S);
      for (const wchar_t* Item : {L"Dynamic.Ramp", L"Registers.WriteOnly", L"No.Such.Item", L"Bad..Item"})
        B->AddItem(Item);
      B->Execute(false);
      B->AddProperty(5001);
      B->Execute(false);
      S.GetState();
      S.GetErrorString(static_cast<int32_t>(0xC0040007));
      try {
        S.LookupItemId(L"Dynamic.Ramp", 1);
      } catch (const Exception&) {
      }
      S.LookupItemId(L"Dynamic.Ramp", 5001);
      S.Browser()->Browse(true);
      S.Browser()->SetFilter(L"Dyn*");
      S.Browser()->Browse(false);
      TToviBrowseItem Plant;
      Plant.Name = Plant.ItemName = L"Plant.Area1";
      S.Browser()->Moveto(&Plant);
      S.Browser()->Browse(false);
      S.SetActive(false);
    }
    DA3->Faults.FailCall(L"IOPCBrowse::GetProperties", E_FAIL);
    DA2->Faults.FailCall(L"IOPCItemProperties::GetItemProperties", E_FAIL);
    for (TSimProfile P : {TSimProfile::DA2, TSimProfile::DA3}) {
      TToviServer& S = Connect(P);
      TStringList Lines;
      S.QueryAvailableProperties(L"Dynamic.Ramp", Lines);
      S.SetActive(false);
    }
    DA3->Faults.Clear();
    DA2->Faults.Clear();
    Svr.reset();
  };
  Work();  // first use: whatever COM itself keeps is made now
  TCountingSpy Spy;
  ASSERT_EQ(CoRegisterMallocSpy(&Spy), S_OK);
  Work();
  long Left = Spy.Outstanding.load();
  CoRevokeMallocSpy();
  EXPECT_EQ(Left, 0) << "task-memory blocks not freed";
}

}  // namespace

namespace {

// An interface of the multi-threaded apartment asked for from a
// single-threaded one while another thread lets go of it and sets it again,
// as a disconnect does under a probe: the caller gets it or nothing, never an
// entry freed under it.
TEST(ApartmentIntf, AnotherApartmentAsksWhileTheInterfaceIsReset) {
  TComApartment Sta{COINIT_APARTMENTTHREADED};
  TApartmentIntf Cache;
  std::atomic<bool> Stop{false}, Ready{false}, Go{false};
  std::thread Setter([&] {
    TComApartment Mta{COINIT_MULTITHREADED};
    TComPtr<IStream> Object;
    CreateStreamOnHGlobal(nullptr, TRUE, Object.put());
    Cache.Set(Object.get(), IID_IUnknown, true);
    Ready = true;
    while (!Go) Sleep(1);
    while (!Stop) {
      Cache.Reset(false);
      Cache.Set(Object.get(), IID_IUnknown, true);
    }
    Cache.Reset(false);
  });
  while (!Ready) Sleep(1);
  ASSERT_FALSE(Cache.Empty());
  EXPECT_TRUE(Cache.Get());
  Go = true;
  int Found = 0, Failed = 0;
  for (int I = 0; I < 5000; ++I) {
    try {
      Found += Cache.Get() ? 1 : 0;
    } catch (const Exception&) {
      ++Failed;
    }
  }
  Stop = true;
  Setter.join();
  EXPECT_EQ(Failed, 0) << Found << " found";
}

}  // namespace

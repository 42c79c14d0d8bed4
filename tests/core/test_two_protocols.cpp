// With a second transport registered: a protocol change of an active component
// really reconnects, and stored text may name either protocol. Runs in a process
// of its own, as nothing leaves the registry.
#include <gtest/gtest.h>

#include "FakeTransport.h"
#include "Tovi.h"

using namespace tovi;
using namespace tovi::test;

namespace {

void RegisterSecondTransport() {
  RegisterFakeTransport();
  if (IsConnectionRegistered(coXML)) return;
  const TIFRegisterClass* Com = FindConnection(coCOM, true);
  auto* Xml = new TIFRegisterClass;
  Xml->Connectiontype = coXML;
  Xml->IFCreateToviDAServer = Com->IFCreateToviDAServer;
  Xml->IFGetServerNames = Com->IFGetServerNames;
  Xml->IFCreateToviServerBrowser = Com->IFCreateToviServerBrowser;
  Xml->IFCreateToviBrowser = Com->IFCreateToviBrowser;
  Xml->IFCreateToviGroup = Com->IFCreateToviGroup;
  ASSERT_TRUE(RegisterConnection(Xml));
}

TEST(TwoProtocols, AProtocolChangeWhileActiveReconnects) {
  RegisterSecondTransport();
  TOwned<TToviServer> Svr(new TToviServer(nullptr));
  std::vector<std::wstring> Events;
  Svr->OnConnect = [&](TObject*) { Events.push_back(L"connect"); };
  Svr->OnDisconnect = [&](TObject*) { Events.push_back(L"disconnect"); };
  Svr->SetServerName(L"Fake.Server");
  Svr->SetActive(true);
  Svr->SetProtocol(coXML);
  EXPECT_EQ(Svr->Protocol(), coXML);
  EXPECT_TRUE(Svr->Active());
  EXPECT_EQ(Events, std::vector<std::wstring>({L"connect", L"disconnect", L"connect"}));
  EXPECT_EQ(LastConnection()->Calls, std::vector<std::wstring>({L"Connect(Tovi DA Client,Fake.Server,,300)"}));
  EXPECT_EQ(LiveConnections(), 1);

  // A web address now chooses the second transport, in a setter and in stored text.
  Svr->SetActive(false);
  Svr->SetProtocol(coCOM);
  Svr->SetServerName(L"http://host/opc");
  EXPECT_EQ(Svr->Protocol(), coXML);
  TMemoryStream M;
  M.WriteString("object S: TToviServer\r\n  ServerName = 'Fake.Server'\r\n  Protocol = coXML\r\nend\r\n");
  M.SetPosition(0);
  Svr->LoadFromStream(M);
  EXPECT_EQ(Svr->Protocol(), coXML);
  EXPECT_EQ(Svr->ServerName(), L"Fake.Server");
}

}  // namespace

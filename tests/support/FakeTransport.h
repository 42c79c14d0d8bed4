// A transport test double registered in the protocol registry for coCOM: its
// connections record what the component asks of them and fail on demand.
#pragma once

#include <string>
#include <vector>

#include "ToviIntfGen.h"

namespace tovi::test {

// One property of an item of the fake server.
struct TFakeProperty {
  int32_t Id;
  std::wstring Description;
  int32_t DataType;
  TVariant Value;
};

struct TFakeBehaviour {
  bool ConnectFails = false;   // Connect raises EOPCException "connect failed"
  bool DisconnectFails = false;
  bool TimerAnswer = true;     // what DoTimer answers
  int32_t ServerType = 2;
  uint32_t BandWidth = 0;
  // Item ID -> its properties in the server's order; other items are unknown
  // (error entry with 0xC0040007).
  std::vector<std::pair<std::wstring, std::vector<TFakeProperty>>> Items;
};

class TFakeConnection : public TToviIntfComponent, public IToviDAConnection {
public:
  explicit TFakeConnection(TComponent* AOwner);
  TOVI_IUNKNOWN_METHODS

  void Connect(const std::wstring& ClientName, const std::wstring& Server, const std::wstring& Computer,
               const TStringList& Params, int32_t Delay) override;
  void Disconnect() override;
  int32_t GetLocaleId() override { return FLocale; }
  void SetLocaleId(int32_t Value) override { FLocale = Value; }
  int32_t Servertype() override { return Behaviour.ServerType; }
  TObject* GetObject() override { return this; }
  tToviConnectionType Connectiontype() override { return coCOM; }
  bool SetClientName(const std::wstring& ClientName) override;
  bool DoTimer() override;
  std::wstring GetErrorString(int32_t) override { return {}; }
  std::wstring ErrorIDToString(int32_t) override { return {}; }
  bool QueryAvailableProperties(TStringList& ItemIds, const TStringList& PropIds, bool Values,
                                bool Exception) override;
  std::wstring LookupItemId(const std::wstring&, int32_t) override { return {}; }
  void GetServerInfo(tServerStateRecord& dState, int32_t) override;
  TComPtr<IToviBrowser> CreateBrowser() override;

  TFakeBehaviour Behaviour;
  std::vector<std::wstring> Calls;  // "Connect(client,server,computer,delay)", "Disconnect", ...
  int TimerCalls = 0;
  int Queries = 0;
  int32_t FLocale = 0;

protected:
  IUnknown* FindInterface(REFIID Iid) override;
  ~TFakeConnection() override;
};

// What the fake server enumerator reports, in order, and what it was asked.
struct TFakeServerReport {
  std::wstring Caption, Name, ClsId;
  tToviServerSet Kind;
};
struct TFakeEnumeration {
  std::vector<TFakeServerReport> Reports;
  std::vector<std::wstring> Calls;  // "Execute(kinds,computer,options)"
};
TFakeEnumeration& FakeEnumeration();

// What the fake address-space browsers were asked.
struct TFakeBrowsing {
  int BrowsersMade = 0;
  std::vector<std::wstring> Calls;  // "SetFilter(3,2,4,A*)", "Browse(0)", "MoveDown(X)", ...
};
TFakeBrowsing& FakeBrowsing();

// Registers the fake transport for coCOM once per process.
void RegisterFakeTransport();
// Behaviour of the connections made from now on.
TFakeBehaviour& NextBehaviour();
// The connection made last; null before the first.
TFakeConnection* LastConnection();
// Connections alive now (each holds a reference count of its own).
int LiveConnections();

}  // namespace tovi::test

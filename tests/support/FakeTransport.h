// A transport test double registered in the protocol registry for coCOM: its
// connections record what the component asks of them and fail on demand.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ToviDA.h"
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
  bool NoSettings = false;     // answers only the published contract (no IToviConnectionSettings)
  int32_t ServerType = 2;
  uint32_t BandWidth = 0;
  // Item ID -> its properties in the server's order; other items are unknown
  // (error entry with 0xC0040007).
  std::vector<std::pair<std::wstring, std::vector<TFakeProperty>>> Items;
};

class TFakeConnection : public TToviIntfComponent, public IToviDAConnection, public IToviConnectionSettings {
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
  void SetMaxVersion(int32_t Version) override { MaxVersion = Version; }
  void SetCallTimeout(int32_t Ms) override { CallTimeout = Ms; }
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
  int32_t MaxVersion = 0;
  int32_t CallTimeout = 0;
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


// ---------------------------------------------------------------- groups

// What the fake server groups were asked, and how they fail.
struct TFakeGroupLog {
  // Every call of every fake group, in order: "AddGroup(G,1,1000,1)",
  // "AddItems(3,1)", "RemoveItems(2,0)", "RemoveGroup(0,100)", ...
  std::vector<std::wstring> Calls;
  // Operation name ("AddGroup", "SetState", ...) -> HRESULT the call fails with.
  std::map<std::wstring, HRESULT> FailCall;
  // Item ID -> HRESULT every item operation answers for that item.
  std::map<std::wstring, HRESULT> FailItem;
  int32_t GrantedRate = 0;  // above 0: granted whatever rate was asked
  int32_t NextHandle = 100;  // server handles of groups and items
  int GroupsMade = 0;
  int LiveGroups = 0;
  // Calls whose text starts with Prefix.
  int Count(const std::wstring& Prefix) const;
};
TFakeGroupLog& FakeGroups();
// Fresh log, no failures.
void ResetFakeGroups();

// A server group: records what it is asked, sets the items' fields as a server
// would, and sends callbacks on demand.
class TFakeGroup : public TToviIntfComponent, public IToviGroup {
public:
  explicit TFakeGroup(IToviConnection* AConnection);
  TOVI_IUNKNOWN_METHODS

  void RemoveGroup(bool ShutdownFromServer, int32_t& ServerHandle) override;
  void SetName(const std::wstring& Name) override;
  void GetState(tToviGroupStateRec& State) override;
  void SetState(int32_t& UpdateRate, bool Active, int32_t TimeBias, float DeadBand, int32_t LocaleId,
                int32_t ClientHandle, int32_t Holdtime, int32_t Waittime) override;
  bool SyncWrite(TList& ItemList) override;
  bool AsyncWrite(TList& ItemList) override;
  bool AsyncRead(TList& ItemList) override;
  bool SyncRead(TList& ItemList, bool ReadFromCache) override;
  bool GetEUInfos(TList& ItemList) override;
  void CancelLastAsyncCall() override;
  void RefreshMaxAge(int32_t MaxAge) override;
  bool AddItems(TList& ItemList, bool Add) override;
  bool RemoveItems(bool ShutdownFromServer, TList& ItemList) override;
  bool SetActiveState(TList& ItemList, bool Active) override;
  bool SetDatatypes(TList& ItemList) override;
  TObject* GetObject() override { return this; }
  void AddGroup(int32_t& ServerHandle, const std::wstring& Name, int32_t ClientHandle, bool Active, float DeadBand,
                int32_t TimeBias, int32_t LocaleId, int32_t& UpdateRate, bool Advise, int32_t Holdtime,
                int32_t Waittime) override;

  // Callbacks as a server sends them: items found by client handle (unknown
  // handles skipped), fields written, the list posted to the component.
  void SendDataChange(const std::vector<uint32_t>& ClientHandles, const TVariant& Value, int32_t Quality = 0xC0);
  // msgWriteComplete when every result is 0, else msgWriteError.
  void SendWriteComplete(const std::vector<std::pair<uint32_t, HRESULT>>& Results);

  TComPtr<IToviDAConnection> Connection;  // counted: the group may outlive a disconnect
  std::wstring Name;
  int32_t ClientHandle = -1;
  bool Advised = false;
  std::vector<uint32_t> ItemHandles;  // client handles of the items added, in order

protected:
  IUnknown* FindInterface(REFIID Iid) override;
  ~TFakeGroup() override;

private:
  void Log(const std::wstring& Call);
  // Per-item result; true when the item's ID has no failure configured.
  bool ItemResult(TToviItemData* Item);
  void Post(int32_t MsgId, int32_t IParam, TObject* List);
};
// The fake group made last; null before the first or once it is gone.
TFakeGroup* LastGroup();

}  // namespace tovi::test

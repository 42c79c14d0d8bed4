/// @file
/// The DA connection over COM: error texts, item properties, item-ID lookup,
/// server status and keep-alive; the base of objects made on a DA connection.
#pragma once

#include <memory>
#include <vector>

#include "tovi/Threads.h"
#include "ToviCom.h"
#include "ToviDA.h"
#include "_opcactivex.h"

namespace tovi {

/// The connection to a DA server over COM: what a server component's
/// IToviDAConnection is when its protocol is COM. Made by the transport; a
/// program reaches it through TToviDAServer::OPCServer.
class TToviCOMDAConnection : public TToviCOMConnection {
public:
  /// A connection reporting to component AOwner; not connected.
  explicit TToviCOMDAConnection(TComponent* AOwner) : TToviCOMConnection(AOwner) {}
  std::wstring ClassName() const override { return L"TToviCOMDAConnection"; }

  std::wstring GetErrorString(int32_t Errorcode) override;
  std::wstring ErrorIDToString(int32_t Errorcode) override;
  bool QueryAvailableProperties(TStringList& ItemIds, const TStringList& PropIds, bool Values,
                                bool Exception) override;
  std::wstring LookupItemId(const std::wstring& ItemId, int32_t PropId) override;
  void GetServerInfo(tServerStateRecord& dState, int32_t Options) override;
  TComPtr<IToviBrowser> CreateBrowser() override;
  /// The keep-alive probe: a status request that answers.
  bool DoTimer() override;

  /// IOPCServer of the server object; null when not connected. Raises
  /// EIntfCastError "Interface not supported" when the object has none.
  TComPtr<IOPCServer> GetServerIF();
  /// For the calling apartment; null when the server lacks it.
  TComPtr<IOPCItemProperties> GetItemPropertiesIF();
  /// IOPCBrowse (DA 3.0) for the calling apartment; null when the server lacks it.
  TComPtr<IOPCBrowse> GetBrowseIF();
  /// IOPCBrowseServerAddressSpace (DA 2.0) for the calling apartment; null when the server lacks it.
  TComPtr<IOPCBrowseServerAddressSpace> GetBrowseAddressSpaceIF();
  /// The server status; vendor text and record memory are the caller's no more.
  void ReadServerStatus(OPCSERVERSTATUS& Status, std::wstring& VendorInfo);

protected:
  IUnknown* FindInterface(REFIID Iid) override;
  /// Fetches the DA interfaces of a new server object.
  void InitInterfaces() override;
  /// Lets go of the DA interfaces (without releasing them when the server stopped answering).
  void ReleaseInterfaces() override;

private:
  // Answers false when the call as a whole failed (Failure then holds its code).
  bool QueryPropertiesDA3(TStringList& ItemIds, const TStringList& PropIds, bool Values, HRESULT& Failure);
  bool QueryPropertiesDA2(TStringList& ItemIds, const TStringList& PropIds, bool Values, bool Exception);
  HRESULT ListAvailableProperties(const std::wstring& ItemId, TList& List, TToviItemProperty*& AccessEntry);
  bool ReadPropertyValues(const std::wstring& ItemId, TList& List);
  template <class T>
  TComPtr<T> CachedInterface(TApartmentIntf& Cache, REFIID Iid, unsigned AbsentBit);

  TApartmentIntf FIItemProps;  // IOPCItemProperties
  TApartmentIntf FIIProps3;    // IOPCBrowse
  TApartmentIntf FIBrowse2;    // IOPCBrowseServerAddressSpace
  std::shared_ptr<class TStatusProbe> FProbe;
  std::atomic<unsigned> FAbsent{0};  // bits of the cached interfaces the server answered it lacks
};

/// A server's time stamp (a UTC FILETIME) as a local date-time in Zone (null:
/// the computer's zone), with the offset in force at that time; 0 for an unset
/// time or when a conversion fails.
TDateTime FileTimeToDateTimeIn(const FILETIME& Ft, const TIME_ZONE_INFORMATION* Zone);

/// Base of the objects made on a DA connection (groups, browsers). A program may
/// keep them past a disconnect, so they hold the connection by a counted
/// reference: Owner stays valid as long as they live.
class TToviCOMDAComponent : public TToviInterfacedObject {
public:
  /// An object on connection aOwner (a TToviCOMDAConnection), holding a reference to it.
  explicit TToviCOMDAComponent(IToviConnection* aOwner);
  std::wstring ClassName() const override { return L"TToviCOMDAComponent"; }
  /// The object itself.
  TObject* GetObject() { return this; }
  /// False once the connection has been disconnected: what was fetched from its
  /// server object must not be used any more.
  bool OwnerActive() const { return Owner && Owner->Active(); }

  /// The connection; valid as long as this object lives.
  TToviCOMDAConnection* Owner = nullptr;

private:
  TComPtr<IToviConnection> FConnection;
};

class TSpareEntries;
struct TFlatWalk;

/// Bounds of browsing, against servers whose address space or listings never
/// end (a branch that contains itself, a continuation point new on every call).
/// Levels: the DA 2.0 browser climbs at most this many to reach the root, and a
/// DA 3.0 flat walk descends at most this many below where it starts.
constexpr int MaxBrowseDepth = 51;
/// One DA 3.0 listing of one branch: at most this many server calls (continuation
/// points followed) and this many entries; a listing that would need more raises
/// EOPCBrowserException. A DA 3.0 flat walk lists no more branches once it has
/// seen MaxBrowseEntries entries.
///@{
constexpr int MaxBrowseCalls = 10000;
constexpr int MaxBrowseEntries = 1000000;
///@}

/// Address-space browser over IOPCBrowseServerAddressSpace (DA 2.0). Keeps its
/// own record of the path it descended, to fall back on when a move is refused.
class TToviCOMDABrowser : public TToviCOMDAComponent, public IToviBrowser, public IToviBrowserWalk {
public:
  /// A browser on connection AOwner, at the root. Made by the connection (CreateBrowser).
  explicit TToviCOMDABrowser(IToviConnection* AOwner);
  std::wstring ClassName() const override { return L"TToviCOMDABrowser"; }
  TOVI_IUNKNOWN_METHODS

  int32_t GetOrganization() override;
  bool MoveDown(TToviBrowseItem* Folder) override;
  bool Moveto(TToviBrowseItem* Folder) override;
  bool MovetoRoot() override;
  bool Moveup() override;
  TToviBrowseItem* GetCurrentPosition() override { return FCurrentFolder.get(); }
  void SetFilter(int32_t Foldertype, int32_t AccessRights, int32_t DataType, const std::wstring& Filter) override;
  bool Browse(bool flat) override;
  void SetBrowseList(TList* BrowseList) override { FBrowseItems = BrowseList; }
  /// Empty: the server's listings are its own, and a walk here is the climb of
  /// MovetoRoot only.
  std::wstring GetIncomplete() override { return {}; }

protected:
  IUnknown* FindInterface(REFIID Iid) override;

private:
  TComPtr<IOPCBrowseServerAddressSpace> GetBrowseInterface();
  std::wstring QueryItemID(const std::wstring& Name);
  std::wstring BuildPath(const std::wstring& Name) const;
  bool MovetoByPath(TToviBrowseItem* Folder);
  // Appends the entries of one server listing to the browse list, made from Spare first.
  void ListEntries(int BrowseType, TSpareEntries& Spare);

  int32_t FiAccessRights = 0;
  int32_t FiDataType = 0;
  std::wstring FiFilter;
  int32_t FiFoldertype = 0;
  int32_t FOrganization = -1;
  TOwned<TToviBrowseItem> FCurrentFolder;
  TList* FBrowseItems = nullptr;
  TStringList FFolderlist;
};

/// Address-space browser over IOPCBrowse (DA 3.0), stateless on the server: the
/// position is kept here and items are filtered by data type and access rights here.
class TToviCOMDA3Browser : public TToviCOMDAComponent, public IToviBrowser, public IToviBrowserWalk {
public:
  /// A browser on connection AOwner, at the root. Made by the connection (CreateBrowser).
  explicit TToviCOMDA3Browser(IToviConnection* AOwner);
  std::wstring ClassName() const override { return L"TToviCOMDA3Browser"; }
  TOVI_IUNKNOWN_METHODS

  int32_t GetOrganization() override { return 1; }
  bool MoveDown(TToviBrowseItem* Folder) override;
  bool Moveto(TToviBrowseItem* Folder) override;
  bool MovetoRoot() override;
  bool Moveup() override;
  TToviBrowseItem* GetCurrentPosition() override { return FCurrentFolder.get(); }
  void SetFilter(int32_t Foldertype, int32_t AccessRights, int32_t DataType, const std::wstring& Filter) override;
  bool Browse(bool flat) override;
  void SetBrowseList(TList* BrowseList) override { FBrowseItems = BrowseList; }
  /// After a flat walk: the first reason it left entries out (a branch that
  /// contains itself, one deeper than MaxBrowseDepth levels below the start,
  /// MaxBrowseEntries entries walked, a branch whose listing passed the limits
  /// of one listing); after a listing that passed those limits and raised: why.
  /// Empty otherwise.
  std::wstring GetIncomplete() override { return FIncomplete; }

protected:
  IUnknown* FindInterface(REFIID Iid) override;
  ~TToviCOMDA3Browser() override;

private:
  TComPtr<IOPCBrowse> GetBrowseInterface();
  void CollectFlat(const std::wstring& Mask, TToviBrowseItems& Result, TFlatWalk& Walk);
  void ClearFolderList();

  int32_t FiAccessRights = 0;
  int32_t FiDataType = 0;
  std::wstring FiFilter;
  int32_t FiFolderType = 0;
  TOwned<TToviBrowseItem> FCurrentFolder;
  TOwned<TToviBrowseItem> FWantFolder;
  TList FFolderList;
  TList* FBrowseItems = nullptr;
  bool FChanged = true;
  // During a flat walk: entries of the last listing, made again by the walk's listings.
  TSpareEntries* FSpare = nullptr;
  std::wstring FIncomplete;
};

class TToviDataCallback;
class TToviAdviseSink;

/// A group on a server over COM: creates it, holds its interfaces (the newest of
/// each family the server offers) and the one subscription sink, and turns each
/// list operation into one server call whose per-item results go to the items.
class TToviCOMGroup : public TToviCOMDAComponent, public IToviGroup, public IToviGroupCalls {
public:
  /// A group object on connection AOwner, not yet on the server (AddGroup). Made by
  /// the transport for a TToviGroup.
  explicit TToviCOMGroup(IToviConnection* AOwner);
  std::wstring ClassName() const override { return L"TToviCOMGroup"; }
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
  // IToviGroupCalls
  bool AsyncReadCall(TList& ItemList, uint32_t& Transaction) override;
  bool AsyncWriteCall(TList& ItemList, uint32_t& Transaction) override;
  void RefreshCall(int32_t MaxAge, uint32_t& Transaction) override;
  bool CancelCall(uint32_t Transaction) override;

  /// The server group's IOPCItemMgt while the group exists on the server; null otherwise.
  IOPCItemMgt* IGroup() const { return FIGroup.get(); }
  /// This group's mark on the items it added (TToviItemData::FGroupKey): unique
  /// among the transport groups of the process, never 0.
  uint32_t Key() const { return FKey; }
  /// True while the group has a subscription sink attached.
  bool Subscribed() const { return FIDataChange || FIAdviseSink; }
  /// True when an asynchronous write of the group reports its completion: a
  /// DA 2.0 or later server, or a DA 1.0 server whose write-complete stream the
  /// group's subscription receives.
  bool ReportsWriteCompletion() const { return FIAsyncIO3 || FIAsyncIO2 || (FIAsyncIO && DA1WriteConnection() != 0); }
  /// A completion or cancel completion of a DA 2.0/3.0 server for the client's
  /// transaction TId: ends that asynchronous call of the group. False when no
  /// call of the group is open under TId (never issued, already ended, or
  /// forgotten beyond MaxOpenCalls): the caller ignores the completion, and it
  /// is counted in StrayCompletions.
  bool ClearTaskId(uint32_t TId);
  /// The same; Reported tells whether the call came through IToviGroupCalls
  /// (its completion then goes out as msgCallComplete).
  bool ClearTaskId(uint32_t TId, bool& Reported);
  /// The same for a DA 1.0 stream, which names the server's transaction ID
  /// (what the call answered); a stream arriving while a DA 1.0 call is still
  /// in progress is taken as that call's. Any kind of call.
  bool ClearServerTaskId(uint32_t ServerId);
  /// What a DA 1.0 stream ended: the call as the group started it.
  struct TEndedCall {
    uint32_t Transaction = 0;  ///< the client's transaction ID of the call
    bool Reported = false;     ///< started through IToviGroupCalls: its completion goes out as msgCallComplete
    TToviCallResults::TKind Kind = TToviCallResults::ckRead;  ///< ckRead, ckWrite or ckRefresh
  };
  /// The same for a DA 1.0 stream of one kind: a write-complete stream
  /// (WriteStream) ends only a write, a data stream only a read or refresh.
  /// Ended receives the call; unchanged when the answer is false.
  bool ClearServerTaskId(uint32_t ServerId, bool WriteStream, TEndedCall& Ended);
  /// Completions, refresh results and cancel completions this group ignored
  /// because none of its open calls asked for them. Any thread.
  uint32_t StrayCompletions() const { return FStray.load(std::memory_order_relaxed); }
  /// The group's asynchronous calls whose completion has not come yet.
  int OpenCalls() const;
  /// The client's transaction ID of the last asynchronous call while it is
  /// open (what DA 2.0/3.0 completions carry); 0 = none.
  uint32_t LastTransaction() const;
  /// Held by a callback while it takes the group's items: each item is
  /// delivered at most once per callback also while two callbacks of the group
  /// run at once (an item belongs to one group).
  TCriticalSection& DeliveryLock() { return FDeliveryLock; }
  /// Hands List (owned from now on) to the component of the group's connection.
  void PostToComponent(int32_t MessageId, int32_t IParam, TObject* List);

  /// The server's cancel ID (DA 2.0/3.0) or transaction ID (DA 1.0) of the last
  /// asynchronous call, until that call ends; 0 = none.
  std::atomic<uint32_t> LASTSERVERTASK{0};
  /// The client handle the group was created with (its TToviGroup's ID).
  int32_t GId = -1;
  /// Open calls kept at most: a server that never completes must not make the
  /// record grow; the oldest is forgotten first.
  static constexpr size_t MaxOpenCalls = 1024;

protected:
  IUnknown* FindInterface(REFIID Iid) override;
  ~TToviCOMGroup() override;

private:
  void ReleaseSinks(bool Unadvise);
  void VQTWrite(TList& ItemList, bool Asynchronous);
  // A new transaction ID, recorded as an open call of Kind before the server
  // call: a server may complete inside the call.
  DWORD StartTransaction(TToviCallResults::TKind Kind, bool Reported = false);
  // The call under the client's transaction ID returned ServerId (its cancel
  // ID, or DA 1.0's transaction ID); Ok false: the call failed and is dropped.
  void CallMade(uint32_t TId, uint32_t ServerId, bool Ok);
  // Runs the asynchronous call Call(TId, ServerId) of Kind under a new transaction ID.
  template <class F>
  void AsyncCall(F Call, TToviCallResults::TKind Kind, bool Reported = false, uint32_t* Transaction = nullptr);
  // Starts a read of the items from the device, or a refresh (from the device
  // for MaxAge 0), as an asynchronous call; Reported: through IToviGroupCalls,
  // its transaction into *Transaction. StartRead answers as TakeErrors.
  bool StartRead(TList& ItemList, bool Reported, uint32_t* Transaction);
  // Starts a write of the items' wanted values whose completion comes back
  // (DA 2.0/3.0, or DA 1.0 with the write-complete stream), as StartRead.
  bool StartWrite(TList& ItemList, bool Reported, uint32_t* Transaction);
  void StartRefresh(int32_t MaxAge, bool Reported, uint32_t* Transaction);
  // Raises unless a completion of a call of Kind (ckCancel: any call) could
  // come back to the group.
  void CheckReportedCalls(TToviCallResults::TKind Kind) const;
  // The calls a DA 1.0 stream may end: any, reads and refreshes (a data
  // stream), or writes (a write-complete stream).
  enum class TStreamKind { Any, Data, Write };
  bool EndServerCall(uint32_t ServerId, TStreamKind Stream, TEndedCall& Ended);
  // Ends the open call at Index (under FCallsLock).
  void EndCall(size_t Index);
  void ForgetCalls();

  struct TOpenCall {
    uint32_t Client;  ///< the transaction ID we gave
    uint32_t Server;  ///< what the server answered for it; valid once Made
    bool Made;        ///< the server call has returned
    bool Reported;    ///< started through IToviGroupCalls
    TToviCallResults::TKind Kind;  ///< ckRead, ckWrite or ckRefresh: a DA 1.0 stream ends only a call of its kind
  };
  mutable TCriticalSection FCallsLock;
  std::vector<TOpenCall> FOpenCalls;  // oldest first
  uint32_t FLastCall = 0;             // the client's ID of the last call while it is open
  std::atomic<uint32_t> FStray{0};
  TCriticalSection FDeliveryLock;
  // The DA 1.0 connection number for IOPCAsyncIO; raises without one.
  DWORD DA1Connection() const;
  // The DA 1.0 write-complete connection; 0 when the group has none (its
  // server offers no write-complete stream).
  DWORD DA1WriteConnection() const;

  const uint32_t FKey;
  TComPtr<IOPCItemMgt> FIGroup;
  TComPtr<TToviDataCallback> FIDataChange;
  TComPtr<TToviAdviseSink> FIAdviseSink;
  TComPtr<IOPCGroupStateMgt> FIGroupState;
  TComPtr<IOPCSyncIO> FISyncIO;
  TComPtr<IOPCSyncIO2> FISyncIO2;
  TComPtr<IOPCAsyncIO2> FIAsyncIO2;
  TComPtr<IOPCAsyncIO3> FIAsyncIO3;
  TComPtr<IOPCAsyncIO> FIAsyncIO;
};

/// Makes sure the COM transport's registry entry exists (it is registered when
/// the program starts; this also works where that start-up code was not linked).
void RegisterCOMTransport();

}  // namespace tovi

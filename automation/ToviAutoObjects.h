// The six automation objects over the library's server component: OPCServer
// owns a TToviServer; OPCGroups, OPCGroup, OPCItems, OPCItem and OPCBrowser
// are views a client may hold in any number and release in any order.
//
// Lifetime: every view holds its server object, so the server component lives
// while anything of it is held. What a view shows (a group, an item) is kept
// in a state record shared between the server object and the views; removing
// the group or item, or disconnecting, empties the record, and a view of an
// emptied record answers OPCInvalidHandle (or "Not connected") instead of
// touching freed memory.
#pragma once

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Tovi.h"
#include "ToviAutoEnum.h"
#include "ToviAutoEvents.h"

namespace tovi::autom {

class TAutoServer;
class TAutoGroups;
class TAutoGroup;
class TAutoItems;
class TAutoItem;

struct TItemState {
  TToviItem* Item = nullptr;  // null once removed
  int32_t ClientHandle = 0;
  int32_t ServerHandle = -1;  // what the group files it under (the item's own is -1 once off the server)
  TAutoItem* View = nullptr;  // the client's object for it, if one is alive
  // The last call that listed the item: a handle given twice in one call is
  // listed once, without a set made per call.
  uint64_t ListedBy = 0;
};

// A new mark for ListedBy, never 0.
uint64_t NextListing();

struct TGroupState {
  TToviGroup* Group = nullptr;  // null once removed
  int32_t ClientHandle = 0;
  bool Subscribed = false;
  std::vector<std::shared_ptr<TItemState>> Items;  // in the order they were added
  // OPCItems defaults for items added later.
  int16_t DefaultRequestedDataType = VT_EMPTY;
  std::wstring DefaultAccessPath;
  bool DefaultIsActive = true;
  TAutoGroup* View = nullptr;
  TAutoItems* ItemsView = nullptr;

  // Asynchronous calls open on the library's group: its transaction (also the
  // CancelID given out) to the client's TransactionID. At most MaxCalls: the
  // oldest is forgotten first, as the library forgets its own.
  std::map<uint32_t, int32_t> Calls;
  static constexpr size_t MaxCalls = 1024;
  // While an asynchronous call is being made (a call to a local server lets
  // the completion in before it returns): completions not yet in Calls wait
  // here, at most MaxEarly of them.
  int Calling = 0;
  struct TCompletion {
    int Kind = 0;  // TToviCallResults::TKind
    uint32_t Transaction = 0;
    std::vector<std::pair<int32_t, TToviItemData::TReading>> Entries;  // client handle, reading or result
  };
  std::vector<TCompletion> Early;
  static constexpr size_t MaxEarly = 64;

  // The live item of this group with that server handle, or for that library
  // item; null if none. Looked up, not searched: groups hold thousands.
  std::shared_ptr<TItemState> ByServerHandle(int32_t Handle) const;
  std::shared_ptr<TItemState> ByItem(const TToviItem* Item) const;
  // The same without taking a share: valid while the record is in the group,
  // or while the group is Busy (see TBusy).
  TItemState* Find(int32_t Handle) const;
  TItemState* Find(const TToviItem* Item) const;

  // While a call of the client runs, records of items removed meanwhile (by
  // the client's handlers) are kept, so that the call's plain pointers to them
  // stay valid; the last call to end lets go of them.
  class TBusy {
  public:
    explicit TBusy(TGroupState& State) : FState(State) { ++FState.FBusy; }
    ~TBusy() {
      if (--FState.FBusy == 0) FState.FRetired.clear();
    }
    TBusy(const TBusy&) = delete;
    TBusy& operator=(const TBusy&) = delete;

  private:
    TGroupState& FState;
  };
  void AddItem(std::shared_ptr<TItemState> Item);
  // Empties the item's record and takes it out of the group's.
  void RemoveItem(const std::shared_ptr<TItemState>& Item);
  // Empties every item's record (the group is going).
  void DropItems();

private:
  int FBusy = 0;
  std::vector<std::shared_ptr<TItemState>> FRetired;
  std::unordered_map<int32_t, std::shared_ptr<TItemState>> FByHandle;
  std::unordered_map<const TToviItem*, std::shared_ptr<TItemState>> FByItem;
};

// The standard's "invalid handle" (OPCInvalidHandle).
constexpr HRESULT OPCInvalidHandle = static_cast<HRESULT>(0xC0040001);

// The items a list of server handles names (each once), and for each handle
// its record or null.
// The group is busy while the list lives: the records stay valid whatever the
// client's handlers remove during the call.
struct THandleList {
  TGroupState::TBusy Busy;
  std::vector<TItemState*> Found;
  TToviItemList List;
  THandleList(TGroupState& State, const std::vector<int32_t>& Handles) : Busy(State) {
    Found.reserve(Handles.size());
    List.Reserve(static_cast<int>(Handles.size()));
    const uint64_t Listing = NextListing();
    for (int32_t H : Handles) {
      TItemState* S = State.Find(H);
      if (S && S->ListedBy != Listing) {
        S->ListedBy = Listing;
        List.Add(static_cast<TToviItemData*>(S->Item));
      }
      Found.push_back(S);
    }
  }
  // The values a write is to send (a handle given twice writes its last value
  // once).
  void Want(const std::vector<TVariant>& Values) {
    for (size_t I = 0; I < Found.size(); ++I)
      if (TItemState* S = Found[I]; S && S->Item) {
        S->Item->FWantValue = Values[I];
        S->Item->FWantQuality = -1;
        S->Item->FWantTimeStamp = -1.0;
      }
  }
  // Each listed item's last result cleared, for the call's to land in.
  void ClearErrors() {
    for (int I = 0; I < List.Count(); ++I) List.GetItem(I)->SetLastError(S_OK);
  }
  // Each item's result of the call; OPCInvalidHandle for a handle of no item.
  SAFEARRAY* Errors(LONG NumItems) const {
    TOutArray E(VT_I4, NumItems);
    for (LONG I = 0; I < NumItems; ++I) {
      const TItemState* S = Found[static_cast<size_t>(I)];
      E.PutLong(I + 1, S && S->Item ? S->Item->LastError() : OPCInvalidHandle);
    }
    return E.Release();
  }
};


// ------------------------------------------------------------------ OPCServer

class TAutoServer : public TAutoObject<IOPCAutoServer>, public IConnectionPointContainer, public IProvideClassInfo2 {
public:
  using Interface = IOPCAutoServer;
  TAutoServer();
  TOVI_AUTO_IUNKNOWN(TAutoObject<IOPCAutoServer>)

  // IOPCAutoServer
  HRESULT STDMETHODCALLTYPE get_StartTime(DATE* Value) override;
  HRESULT STDMETHODCALLTYPE get_CurrentTime(DATE* Value) override;
  HRESULT STDMETHODCALLTYPE get_LastUpdateTime(DATE* Value) override;
  HRESULT STDMETHODCALLTYPE get_MajorVersion(short* Value) override;
  HRESULT STDMETHODCALLTYPE get_MinorVersion(short* Value) override;
  HRESULT STDMETHODCALLTYPE get_BuildNumber(short* Value) override;
  HRESULT STDMETHODCALLTYPE get_VendorInfo(BSTR* Value) override;
  HRESULT STDMETHODCALLTYPE get_ServerState(LONG* Value) override;
  HRESULT STDMETHODCALLTYPE get_ServerName(BSTR* Value) override;
  HRESULT STDMETHODCALLTYPE get_ServerNode(BSTR* Value) override;
  HRESULT STDMETHODCALLTYPE get_ClientName(BSTR* Value) override;
  HRESULT STDMETHODCALLTYPE put_ClientName(BSTR Value) override;
  HRESULT STDMETHODCALLTYPE get_LocaleID(LONG* Value) override;
  HRESULT STDMETHODCALLTYPE put_LocaleID(LONG Value) override;
  HRESULT STDMETHODCALLTYPE get_Bandwidth(LONG* Value) override;
  HRESULT STDMETHODCALLTYPE get_OPCGroups(OPCGroups** Value) override;
  HRESULT STDMETHODCALLTYPE get_PublicGroupNames(VARIANT* Value) override;
  HRESULT STDMETHODCALLTYPE GetOPCServers(VARIANT Node, VARIANT* Servers) override;
  HRESULT STDMETHODCALLTYPE Connect(BSTR ProgID, VARIANT Node) override;
  HRESULT STDMETHODCALLTYPE Disconnect() override;
  HRESULT STDMETHODCALLTYPE CreateBrowser(OPCBrowser** Browser) override;
  HRESULT STDMETHODCALLTYPE GetErrorString(LONG ErrorCode, BSTR* Text) override;
  HRESULT STDMETHODCALLTYPE QueryAvailableLocaleIDs(VARIANT* LocaleIDs) override;
  HRESULT STDMETHODCALLTYPE QueryAvailableProperties(BSTR ItemID, LONG* Count, SAFEARRAY** PropertyIDs,
                                                     SAFEARRAY** Descriptions, SAFEARRAY** DataTypes) override;
  HRESULT STDMETHODCALLTYPE GetItemProperties(BSTR ItemID, LONG Count, SAFEARRAY** PropertyIDs,
                                              SAFEARRAY** PropertyValues, SAFEARRAY** Errors) override;
  HRESULT STDMETHODCALLTYPE LookupItemIDs(BSTR ItemID, LONG Count, SAFEARRAY** PropertyIDs, SAFEARRAY** NewItemIDs,
                                          SAFEARRAY** Errors) override;

  // IConnectionPointContainer
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** Enum) override;
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID Iid, IConnectionPoint** Point) override;
  // IProvideClassInfo2
  HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** Info) override;
  HRESULT STDMETHODCALLTYPE GetGUID(DWORD Kind, GUID* Guid) override;

  // For the views.
  TToviServer& Component() { return *FServer; }
  // False also once the component let go of a server that shut down or
  // stopped answering; its groups are dropped then, as by Disconnect.
  bool Connected();
  // Raises "Not connected to server" (E_FAIL) while not connected.
  void CheckConnected();
  std::vector<std::shared_ptr<TGroupState>>& Groups() { return FGroups; }
  // Adds a group with the collection's defaults; the name must be unique.
  std::shared_ptr<TGroupState> AddGroup(const std::wstring& Name);
  // Removes the group from the server and empties its record.
  void RemoveGroup(const std::shared_ptr<TGroupState>& Group);
  // The live group with that name or server handle; null if none.
  std::shared_ptr<TGroupState> FindGroup(const VARIANT& Specifier) const;
  // The names of the server's public groups, as its group enumerator lists
  // them (at most MaxListed); none when the server keeps none.
  std::vector<std::wstring> PublicGroupNames();
  // The client's object for a group, made when none is alive.
  TComPtr<TAutoGroup> GroupView(const std::shared_ptr<TGroupState>& Group);
  TAutoGroups*& GroupsView() { return FGroupsView; }
  // A data change of a group: DataChange on its view, GlobalDataChange on the
  // collection's, while the group is subscribed.
  void GroupDataChange(const std::shared_ptr<TGroupState>& Group, TToviItemList* List);
  // A completion of one of the group's asynchronous calls: AsyncReadComplete,
  // AsyncWriteComplete, AsyncCancelComplete, or for a refresh DataChange and
  // GlobalDataChange under the client's TransactionID.
  void GroupCallComplete(const std::shared_ptr<TGroupState>& Group, TToviCallResults* Results);
  // Delivers a completion whose transaction is in the group's Calls.
  void DeliverCompletion(const std::shared_ptr<TGroupState>& Group, TGroupState::TCompletion& C);

protected:
  ~TAutoServer() override;
  void* QueryOther(REFIID Iid) override;

private:
  void DropConnection();
  void OnShutdown(const std::wstring& Reason);
  // DataChange (and GlobalDataChange) of the group with N readings: Entry(I,
  // Handle, Reading) gives the I-th (from 0) client handle and reading.
  template <class F>
  void FireDataChange(const std::shared_ptr<TGroupState>& Group, LONG TransactionID, LONG N, F Entry);

  TOwned<TToviServer> FServer;
  bool FConnected = false;
  std::wstring FServerName;
  std::wstring FServerNode;
  std::wstring FClientName;
  std::vector<std::shared_ptr<TGroupState>> FGroups;
  TAutoGroups* FGroupsView = nullptr;  // weak: it holds us
  int FGroupNameCounter = 0;
  TConnectionPoint FEvents;
};

// ------------------------------------------------------------------ OPCGroups

class TAutoGroups : public TAutoObject<IOPCGroups>, public IConnectionPointContainer, public IProvideClassInfo2 {
public:
  using Interface = IOPCGroups;
  explicit TAutoGroups(TAutoServer* Server);
  TOVI_AUTO_IUNKNOWN(TAutoObject<IOPCGroups>)

  HRESULT STDMETHODCALLTYPE get_Parent(IOPCAutoServer** Parent) override;
  HRESULT STDMETHODCALLTYPE get_DefaultGroupIsActive(VARIANT_BOOL* Value) override;
  HRESULT STDMETHODCALLTYPE put_DefaultGroupIsActive(VARIANT_BOOL Value) override;
  HRESULT STDMETHODCALLTYPE get_DefaultGroupUpdateRate(LONG* Value) override;
  HRESULT STDMETHODCALLTYPE put_DefaultGroupUpdateRate(LONG Value) override;
  HRESULT STDMETHODCALLTYPE get_DefaultGroupDeadband(float* Value) override;
  HRESULT STDMETHODCALLTYPE put_DefaultGroupDeadband(float Value) override;
  HRESULT STDMETHODCALLTYPE get_DefaultGroupLocaleID(LONG* Value) override;
  HRESULT STDMETHODCALLTYPE put_DefaultGroupLocaleID(LONG Value) override;
  HRESULT STDMETHODCALLTYPE get_DefaultGroupTimeBias(LONG* Value) override;
  HRESULT STDMETHODCALLTYPE put_DefaultGroupTimeBias(LONG Value) override;
  HRESULT STDMETHODCALLTYPE get_Count(LONG* Value) override;
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** Enum) override;
  HRESULT STDMETHODCALLTYPE Item(VARIANT Specifier, OPCGroup** Group) override;
  HRESULT STDMETHODCALLTYPE Add(VARIANT Name, OPCGroup** Group) override;
  HRESULT STDMETHODCALLTYPE GetOPCGroup(VARIANT Specifier, OPCGroup** Group) override;
  HRESULT STDMETHODCALLTYPE RemoveAll() override;
  HRESULT STDMETHODCALLTYPE Remove(VARIANT Specifier) override;
  HRESULT STDMETHODCALLTYPE ConnectPublicGroup(BSTR Name, OPCGroup** Group) override;
  HRESULT STDMETHODCALLTYPE RemovePublicGroup(VARIANT Specifier) override;

  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** Enum) override;
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID Iid, IConnectionPoint** Point) override;
  HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** Info) override;
  HRESULT STDMETHODCALLTYPE GetGUID(DWORD Kind, GUID* Guid) override;

  TConnectionPoint& Events() { return FEvents; }

protected:
  ~TAutoGroups() override;
  void* QueryOther(REFIID Iid) override;

private:
  TComPtr<TAutoServer> FServer;
  TConnectionPoint FEvents;
};

// ------------------------------------------------------------------ OPCGroup

class TAutoGroup : public TAutoObject<IOPCGroup>, public IConnectionPointContainer, public IProvideClassInfo2 {
public:
  using Interface = IOPCGroup;
  TAutoGroup(TAutoServer* Server, std::shared_ptr<TGroupState> State);
  TOVI_AUTO_IUNKNOWN(TAutoObject<IOPCGroup>)

  HRESULT STDMETHODCALLTYPE get_Parent(IOPCAutoServer** Parent) override;
  HRESULT STDMETHODCALLTYPE get_Name(BSTR* Value) override;
  HRESULT STDMETHODCALLTYPE put_Name(BSTR Value) override;
  HRESULT STDMETHODCALLTYPE get_IsPublic(VARIANT_BOOL* Value) override;
  HRESULT STDMETHODCALLTYPE get_IsActive(VARIANT_BOOL* Value) override;
  HRESULT STDMETHODCALLTYPE put_IsActive(VARIANT_BOOL Value) override;
  HRESULT STDMETHODCALLTYPE get_IsSubscribed(VARIANT_BOOL* Value) override;
  HRESULT STDMETHODCALLTYPE put_IsSubscribed(VARIANT_BOOL Value) override;
  HRESULT STDMETHODCALLTYPE get_ClientHandle(LONG* Value) override;
  HRESULT STDMETHODCALLTYPE put_ClientHandle(LONG Value) override;
  HRESULT STDMETHODCALLTYPE get_ServerHandle(LONG* Value) override;
  HRESULT STDMETHODCALLTYPE get_LocaleID(LONG* Value) override;
  HRESULT STDMETHODCALLTYPE put_LocaleID(LONG Value) override;
  HRESULT STDMETHODCALLTYPE get_TimeBias(LONG* Value) override;
  HRESULT STDMETHODCALLTYPE put_TimeBias(LONG Value) override;
  HRESULT STDMETHODCALLTYPE get_DeadBand(float* Value) override;
  HRESULT STDMETHODCALLTYPE put_DeadBand(float Value) override;
  HRESULT STDMETHODCALLTYPE get_UpdateRate(LONG* Value) override;
  HRESULT STDMETHODCALLTYPE put_UpdateRate(LONG Value) override;
  HRESULT STDMETHODCALLTYPE get_OPCItems(OPCItems** Items) override;
  HRESULT STDMETHODCALLTYPE SyncRead(short Source, LONG NumItems, SAFEARRAY** ServerHandles, SAFEARRAY** Values,
                                     SAFEARRAY** Errors, VARIANT* Qualities, VARIANT* TimeStamps) override;
  HRESULT STDMETHODCALLTYPE SyncWrite(LONG NumItems, SAFEARRAY** ServerHandles, SAFEARRAY** Values,
                                      SAFEARRAY** Errors) override;
  HRESULT STDMETHODCALLTYPE AsyncRead(LONG NumItems, SAFEARRAY** ServerHandles, SAFEARRAY** Errors,
                                      LONG TransactionID, LONG* CancelID) override;
  HRESULT STDMETHODCALLTYPE AsyncWrite(LONG NumItems, SAFEARRAY** ServerHandles, SAFEARRAY** Values,
                                       SAFEARRAY** Errors, LONG TransactionID, LONG* CancelID) override;
  HRESULT STDMETHODCALLTYPE AsyncRefresh(short Source, LONG TransactionID, LONG* CancelID) override;
  HRESULT STDMETHODCALLTYPE AsyncCancel(LONG CancelID) override;

  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** Enum) override;
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID Iid, IConnectionPoint** Point) override;
  HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** Info) override;
  HRESULT STDMETHODCALLTYPE GetGUID(DWORD Kind, GUID* Guid) override;

  TAutoServer* Server() const { return FServer.get(); }
  const std::shared_ptr<TGroupState>& State() const { return FState; }
  // The group, or OPCInvalidHandle once it is gone.
  TToviGroup& Live() const;
  TConnectionPoint& Events() { return FEvents; }

protected:
  ~TAutoGroup() override;
  // Records the library call Made (which answered Transaction) as the
  // client's TransactionID, then delivers completions that came in early.
  template <class F>
  LONG StartCall(LONG TransactionID, F Made);
  void* QueryOther(REFIID Iid) override;

private:
  TComPtr<TAutoServer> FServer;
  std::shared_ptr<TGroupState> FState;
  TConnectionPoint FEvents;
};

// ------------------------------------------------------------------ OPCItems

class TAutoItems : public TAutoObject<::OPCItems> {
public:
  using Interface = ::OPCItems;
  explicit TAutoItems(TAutoGroup* Group);

  HRESULT STDMETHODCALLTYPE get_Parent(OPCGroup** Parent) override;
  HRESULT STDMETHODCALLTYPE get_DefaultRequestedDataType(short* Value) override;
  HRESULT STDMETHODCALLTYPE put_DefaultRequestedDataType(short Value) override;
  HRESULT STDMETHODCALLTYPE get_DefaultAccessPath(BSTR* Value) override;
  HRESULT STDMETHODCALLTYPE put_DefaultAccessPath(BSTR Value) override;
  HRESULT STDMETHODCALLTYPE get_DefaultIsActive(VARIANT_BOOL* Value) override;
  HRESULT STDMETHODCALLTYPE put_DefaultIsActive(VARIANT_BOOL Value) override;
  HRESULT STDMETHODCALLTYPE get_Count(LONG* Value) override;
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** Enum) override;
  HRESULT STDMETHODCALLTYPE Item(VARIANT Specifier, ::OPCItem** Item) override;
  HRESULT STDMETHODCALLTYPE GetOPCItem(LONG ServerHandle, ::OPCItem** Item) override;
  HRESULT STDMETHODCALLTYPE AddItem(BSTR ItemID, LONG ClientHandle, ::OPCItem** Item) override;
  HRESULT STDMETHODCALLTYPE AddItems(LONG NumItems, SAFEARRAY** ItemIDs, SAFEARRAY** ClientHandles,
                                     SAFEARRAY** ServerHandles, SAFEARRAY** Errors, VARIANT RequestedDataTypes,
                                     VARIANT AccessPaths) override;
  HRESULT STDMETHODCALLTYPE Remove(LONG NumItems, SAFEARRAY** ServerHandles, SAFEARRAY** Errors) override;
  HRESULT STDMETHODCALLTYPE Validate(LONG NumItems, SAFEARRAY** ItemIDs, SAFEARRAY** Errors,
                                     VARIANT RequestedDataTypes, VARIANT AccessPaths) override;
  HRESULT STDMETHODCALLTYPE SetActive(LONG NumItems, SAFEARRAY** ServerHandles, VARIANT_BOOL ActiveState,
                                      SAFEARRAY** Errors) override;
  HRESULT STDMETHODCALLTYPE SetClientHandles(LONG NumItems, SAFEARRAY** ServerHandles, SAFEARRAY** ClientHandles,
                                             SAFEARRAY** Errors) override;
  HRESULT STDMETHODCALLTYPE SetDataTypes(LONG NumItems, SAFEARRAY** ServerHandles, SAFEARRAY** RequestedDataTypes,
                                         SAFEARRAY** Errors) override;

  // The client's object for an item, made when none is alive.
  TComPtr<TAutoItem> ItemView(const std::shared_ptr<TItemState>& Item);

protected:
  ~TAutoItems() override;

private:
  TComPtr<TAutoGroup> FGroup;
};

// ------------------------------------------------------------------ OPCItem

class TAutoItem : public TAutoObject<::OPCItem> {
public:
  using Interface = ::OPCItem;
  TAutoItem(TAutoGroup* Group, std::shared_ptr<TItemState> State);

  HRESULT STDMETHODCALLTYPE get_Parent(OPCGroup** Parent) override;
  HRESULT STDMETHODCALLTYPE get_ClientHandle(LONG* Value) override;
  HRESULT STDMETHODCALLTYPE put_ClientHandle(LONG Value) override;
  HRESULT STDMETHODCALLTYPE get_ServerHandle(LONG* Value) override;
  HRESULT STDMETHODCALLTYPE get_AccessPath(BSTR* Value) override;
  HRESULT STDMETHODCALLTYPE get_AccessRights(LONG* Value) override;
  HRESULT STDMETHODCALLTYPE get_ItemID(BSTR* Value) override;
  HRESULT STDMETHODCALLTYPE get_IsActive(VARIANT_BOOL* Value) override;
  HRESULT STDMETHODCALLTYPE put_IsActive(VARIANT_BOOL Value) override;
  HRESULT STDMETHODCALLTYPE get_RequestedDataType(short* Value) override;
  HRESULT STDMETHODCALLTYPE put_RequestedDataType(short Value) override;
  HRESULT STDMETHODCALLTYPE get_Value(VARIANT* Value) override;
  HRESULT STDMETHODCALLTYPE get_Quality(LONG* Value) override;
  HRESULT STDMETHODCALLTYPE get_TimeStamp(DATE* Value) override;
  HRESULT STDMETHODCALLTYPE get_CanonicalDataType(short* Value) override;
  HRESULT STDMETHODCALLTYPE get_EUType(short* Value) override;
  HRESULT STDMETHODCALLTYPE get_EUInfo(VARIANT* Value) override;
  HRESULT STDMETHODCALLTYPE Read(short Source, VARIANT* Value, VARIANT* Quality, VARIANT* TimeStamp) override;
  HRESULT STDMETHODCALLTYPE Write(VARIANT Value) override;

protected:
  ~TAutoItem() override;

private:
  TToviItem& Live() const;
  TComPtr<TAutoGroup> FGroup;
  std::shared_ptr<TItemState> FState;
};

// ------------------------------------------------------------------ OPCBrowser

class TAutoBrowser : public TAutoObject<::OPCBrowser> {
public:
  using Interface = ::OPCBrowser;
  explicit TAutoBrowser(TAutoServer* Server);

  HRESULT STDMETHODCALLTYPE get_Organization(LONG* Value) override;
  HRESULT STDMETHODCALLTYPE get_Filter(BSTR* Value) override;
  HRESULT STDMETHODCALLTYPE put_Filter(BSTR Value) override;
  HRESULT STDMETHODCALLTYPE get_DataType(short* Value) override;
  HRESULT STDMETHODCALLTYPE put_DataType(short Value) override;
  HRESULT STDMETHODCALLTYPE get_AccessRights(LONG* Value) override;
  HRESULT STDMETHODCALLTYPE put_AccessRights(LONG Value) override;
  HRESULT STDMETHODCALLTYPE get_CurrentPosition(BSTR* Value) override;
  HRESULT STDMETHODCALLTYPE get_Count(LONG* Value) override;
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** Enum) override;
  HRESULT STDMETHODCALLTYPE Item(VARIANT Specifier, BSTR* Name) override;
  HRESULT STDMETHODCALLTYPE ShowBranches() override;
  HRESULT STDMETHODCALLTYPE ShowLeafs(VARIANT Flat) override;
  HRESULT STDMETHODCALLTYPE MoveUp() override;
  HRESULT STDMETHODCALLTYPE MoveToRoot() override;
  HRESULT STDMETHODCALLTYPE MoveDown(BSTR Branch) override;
  HRESULT STDMETHODCALLTYPE MoveTo(SAFEARRAY** Branches) override;
  HRESULT STDMETHODCALLTYPE GetItemID(BSTR Leaf, BSTR* ItemID) override;
  HRESULT STDMETHODCALLTYPE GetAccessPaths(BSTR ItemID, VARIANT* Paths) override;

protected:
  ~TAutoBrowser() override;

private:
  TToviBrowser& Live();

  TComPtr<TAutoServer> FServer;
  TOwned<TToviBrowser> FBrowser;
  std::vector<std::wstring> FNames;   // the last listing's short names
  std::vector<std::wstring> FIds;     // and their item IDs
};

// A new enumerator (IEnumVARIANT) over a snapshot of values.
inline TComPtr<IEnumVARIANT> MakeVariantEnum(std::vector<TVariant> Items) {
  return TVariantEnum::Make(std::move(Items));
}
// A requested data type as the library takes it: VT_EMPTY (the server's
// canonical type) to VT_LPWSTR. Anything else (an array type, say) raises
// OPCBadType rather than being cut down to another type.
inline ToviADatatype RequestableType(int32_t Vt) {
  if (Vt < 0 || Vt > vtLPWSTR)
    Fail(static_cast<HRESULT>(0xC0040004),
         L"Data type " + std::to_wstring(Vt) + L" cannot be requested: this client requests the scalar types " +
             L"VT_EMPTY (the server's own) to VT_LPWSTR only");
  return static_cast<ToviADatatype>(Vt);
}
// The Source argument of a read: 1 (OPCCache) true, 2 (OPCDevice) false;
// anything else raises E_INVALIDARG.
inline bool FromCache(short Source) {
  if (Source != 1 && Source != 2) Fail(E_INVALIDARG, L"Source must be 1 (OPCCache) or 2 (OPCDevice)");
  return Source == 1;
}

// Text of a BSTR argument (null reads as empty).
inline std::wstring Str(BSTR B) { return B ? std::wstring(B, SysStringLen(B)) : std::wstring(); }
// A new BSTR; raises bad_alloc when none can be made.
BSTR NewBstr(const std::wstring& S);
// What a server's list (names, locales) is read to at most: a server that
// never ends one is not followed further.
constexpr size_t MaxListed = 65536;
// The strings an enumerator of the server's gives, up to MaxListed; its proxy
// secured first. Empty for a null enumerator.
std::vector<std::wstring> ReadNames(IEnumString* Enum);

// Library dates (local time) as the UTC dates the automation interface gives
// out. A read of thousands of items converts thousands of stamps of the same
// few minutes: one converter per batch looks the zone's offset up once per
// quarter hour of local time (zones change their offset on a quarter hour at
// the finest).
class TUtcDates {
public:
  double operator()(double Local) {
    if (Local == 0) return 0;
    const double B = std::floor(Local * 96.0);
    if (B != FBucket) {
      FOffset = ZoneOffsetAt(Local);
      FBucket = B;
    }
    // Applied to the original value, so that its milliseconds (which the
    // SYSTEMTIME conversion rounds off) stay.
    return Local + FOffset;
  }

private:
  // The zone's offset (days, UTC minus local) at Local, by the system's rules
  // for that date.
  static double ZoneOffsetAt(double Local);
  double FBucket = -1e300;
  double FOffset = 0;
};
// One date.
inline double LocalToUtc(double Local) { return TUtcDates()(Local); }

}  // namespace tovi::autom

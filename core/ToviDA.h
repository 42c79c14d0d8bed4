// The server component for OPC Data Access servers and the item property browser.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ToviComn.h"

namespace tovi {

class TToviItemProperties;
class TToviDAServer;
class TToviGroup;
class TToviGroups;
class TToviItem;
class TToviItems;
class TToviItemList;

// ================================================================ items

// A display control's link to an item: entries of an item's GUIItems list that
// derive from it get the item's value on every data change while the server
// component's OPCGUICount is above 0.
class TToviGUILink : public TObject {
public:
  std::wstring ClassName() const override { return L"TToviGUILink"; }
  virtual void UpdateValue(const TVariant& Value) = 0;
};

using TToviItemListEnumerator = TToviTypedListEnumerator<TToviItem>;
using TToviItemCollEnumerator = TToviTypedCollectionEnumerator<TToviItem>;
using TToviGroupEnumerator = TToviTypedCollectionEnumerator<TToviGroup>;

// Items of one or more operations; holds the items, does not own them. Each
// entry remembers its item's client handle, so that a list that waited in a
// message queue can drop the items destroyed meanwhile (DropDestroyed).
class TToviItemList : public TList {
public:
  TToviItemList() = default;
  // Every item of the collection, in collection order.
  explicit TToviItemList(const TToviItems* Items);
  // That one item.
  explicit TToviItemList(TToviItem* Item);
  std::wstring ClassName() const override { return L"TToviItemList"; }

  // These keep the remembered handles in step with the entries, also when
  // called through TList. Add takes what LookupItemByHandle answers (items of
  // the library are TToviItems); an untyped entry must be a TToviItemData.
  int Add(TToviItemData* Item) { return Add(static_cast<void*>(Item)); }
  int Add(void* Item) override;
  void Insert(int Index, TToviItem* Item);
  void Insert(int Index, void* Item) override;
  void Delete(int Index) override;
  int Remove(const TToviItem* Item);
  void Clear() override;
  void PutItem(int Index, TToviItem* Item);
  void SetItems(int Index, void* Item) override;

  TToviItem* GetItem(int Index) const;
  TToviItem* Items(int Index) const { return GetItem(Index); }
  // The first item with exactly that ID, else the placeholder item.
  TToviItem* GetItemStr(const std::wstring& ItemId) const;
  TToviItem* ItemIds(const std::wstring& ItemId) const { return GetItemStr(ItemId); }
  TToviItemListEnumerator GetEnumerator() const { return TToviItemListEnumerator(this); }
  TEnumRange<TToviItemListEnumerator, TList> Entries() const { return TEnumRange<TToviItemListEnumerator, TList>(this); }

  // Raises EOPCItemException: Caption, then one line "<ItemID>- <error text>"
  // for each of the first 26 failed items. Answers the text (empty when no item
  // failed); with MakeException false it raises nothing.
  std::wstring CheckOPCErrors(const std::wstring& Caption, bool MakeException);
  // Raises EOPCServerException for the first item that is not on the server.
  void CheckAllActiveOnServer() const;
  // Removes the entries whose item no longer exists; nothing to look at when no
  // item has been destroyed since the list was last known whole.
  void DropDestroyed();
  // Filled under Lookup with live items only: known whole as the lookup stands.
  void KnownWhole(const TToviItemLookup& Lookup) { FWholeAt = Lookup.Removals(); }
  // Room for Count entries.
  void Reserve(int Count);

  int32_t Tag() const { return FTag; }
  void SetTag(int32_t Value) { FTag = Value; }

private:
  std::vector<uint32_t> FHandles;
  uint64_t FWholeAt = UINT64_MAX;  // ItemRemovals when every entry was known live
  int32_t FTag = 0;
};

// The items of a write completion with the result each had in it. Updates that
// arrive while the message waits change the items; the component gives each
// item its result back (Restore) just before OnWriteError or OnWriteComplete runs.
class TToviWriteResults : public TToviItemList {
public:
  std::wstring ClassName() const override { return L"TToviWriteResults"; }
  // Adds Item and keeps its result; a failed item's quality reads 0 (bad).
  void AddResult(TToviItemData* Item, HRESULT Error);
  // Gives each item still in the list the result kept for it.
  void Restore() const;

private:
  std::unordered_map<uint32_t, HRESULT> FResults;  // by client handle
};

/// The outcome of one call started through IToviGroupCalls (or the group's
/// ...Call members), as msgCallComplete brings it: which kind of call, its
/// transaction, and for each item still alive what the completion said for
/// it. Entries are the group's items in the server's order; an item destroyed
/// while the message waited is left out (DropDestroyed).
class TToviCallResults : public TToviItemList {
public:
  /// What the completion ends.
  enum TKind { ckRead = 1, ckWrite = 2, ckRefresh = 3, ckCancel = 4 };
  /// One item's part: the reading of a read or refresh (Value kept by value),
  /// or the result of a write (Error alone).
  struct TEntry {
    TVariant Value;
    int32_t Quality = 0;
    TDateTime TimeStamp = 0;  // local time, as the items keep it
    HRESULT Error = S_OK;
  };
  TToviCallResults(TKind AKind, uint32_t ATransaction) : FKind(AKind), FTransaction(ATransaction) {}
  std::wstring ClassName() const override { return L"TToviCallResults"; }
  TKind Kind() const { return FKind; }
  /// The transaction the call answered when it was started.
  uint32_t Transaction() const { return FTransaction; }
  /// Adds Item with its part of the completion (moved in).
  void AddEntry(TToviItemData* Item, TEntry&& Entry);
  /// The part of the entry at Index (0 to Count() - 1).
  const TEntry& Entry(int Index) const;

private:
  TKind FKind;
  uint32_t FTransaction;
  std::unordered_map<uint32_t, TEntry> FEntries;  // by client handle: DropDestroyed reorders the list
};

/// Handler of a group's OnCallComplete: Results is the group's to dispose of
/// after the handler returns.
using TOnOPCCallCompleteEvent = std::function<void(TObject* Sender, TToviCallResults* Results)>;

// Defaults of a group for its new items.
class TToviDefaultItem : public TPersistent {
public:
  std::wstring ClassName() const override { return L"TToviDefaultItem"; }
  bool IsActive() const { return FIsActive; }
  void SetIsActive(bool Value) { FIsActive = Value; }
  ToviADatatype RequestDataType() const { return FRequestDataType; }
  void SetRequestDataType(ToviADatatype Value) { FRequestDataType = Value; }
  const std::wstring& AccessPath() const { return FAccessPath; }
  void SetAccessPath(const std::wstring& Value) { FAccessPath = Value; }
  void GetPublishedProperties(TPropList& List) override;

private:
  bool FIsActive = true;
  ToviADatatype FRequestDataType = vtEMPTY;
  std::wstring FAccessPath;
};

// One data point of a server as seen through one group. Groups of 100,000
// items are made and dropped whole: the items come from shared blocks, whose
// memory is kept for the next round, rather than from the heap one by one.
class TToviItem : public TToviItemData, public TBlockPooled<TToviItem, (32u << 20)> {
public:
  // Item of a group's collection, with the group's default item settings.
  explicit TToviItem(TCollection* Collection);
  // Detached: no collection, no group.
  TToviItem();
  std::wstring ClassName() const override { return L"TToviItem"; }

  TToviGroup* Parent() const { return FParent; }
  // Commands: 0 remove, 1 add, 2 set active state (Param), 3 validate, 4 send
  // the requested data type. Sends nothing outside a connection, in batch mode
  // or inside an update bracket of the item collection.
  void OPCCommand(int32_t Command, bool Param = false);
  std::wstring GetDisplayName() const;

  void SetItemID(const std::wstring& Value);
  void SetAccessPath(const std::wstring& Value);
  void SetIsActive(bool Value);
  ToviADatatype RequestDatatype() const { return static_cast<ToviADatatype>(FRequesttype & 0xFF); }
  void SetRequestDatatype(ToviADatatype Value);

  void WriteSync(const TVariant& NewValue, int32_t NewQuality = -1, TDateTime NewTimeStamp = -1.0);
  void WriteAsync(const TVariant& NewValue, int32_t NewQuality = -1, TDateTime NewTimeStamp = -1.0);
  std::wstring ValueStr() const;
  bool IsGoodQuality() const { return (Quality() & 0xC0) == 0xC0; }
  std::wstring QualityAsString() const;
  std::wstring GetLastErrorStr() const;
  // Fetches the EU information of the whole group when not fetched yet.
  int32_t GetEUType();
  int32_t EUType() { return GetEUType(); }
  TVariant EUInfo();
  bool IsReadAble() const { return (FAccessRights & 1) != 0; }
  bool IsWriteAble() const { return (FAccessRights & 2) != 0; }
  TList& GUIItems() { return FGUIItems; }

  void GetPublishedProperties(TPropList& List) override;
  void BeforeDestruction() override;

private:
  void Write(const TVariant& NewValue, int32_t NewQuality, TDateTime NewTimeStamp, bool Async);
  TToviDAServer* Server() const;

  TToviGroup* FParent = nullptr;
};

// The item answered by lookups by ID that find nothing: ItemID "unknown",
// Value "unknown value".
TToviItem* PlaceholderItem();

// The items of one group.
class TToviItems : public TCollection {
public:
  explicit TToviItems(TToviGroup* aOwner);
  std::wstring ClassName() const override { return L"TToviItems"; }
  TToviGroup* Parent() const { return FOwner; }
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t Value) { FTag = Value; }

  // Later: wait for OPCAddAllItems instead of adding to the server now.
  virtual TToviItem* AddItem(const std::wstring& ItemId, bool later = false);
  virtual TToviItem* FindOPCItem(const std::wstring& ItemName) const;
  TToviItem* GetItemStr(const std::wstring& ItemId) const;
  TToviItem* ItemIds(const std::wstring& ItemId) const { return GetItemStr(ItemId); }
  TToviItem* GetOPCItem(int32_t ServerHandle) const;
  TToviItem* GetItem(int Index) const { return static_cast<TToviItem*>(TCollection::Items(Index)); }
  TToviItem* Items(int Index) const { return GetItem(Index); }
  TToviItemCollEnumerator GetEnumerator() const { return TToviItemCollEnumerator(this); }
  TEnumRange<TToviItemCollEnumerator, TCollection> Entries() const {
    return TEnumRange<TToviItemCollEnumerator, TCollection>(this);
  }

  // One server call for every item of the list.
  bool OPCAddItems(TToviItemList& ItemList, bool aAdd);
  bool OPCRemoveItems(TToviItemList& ItemList);
  bool OPCActiveItems(TToviItemList& ItemList, bool aActive);
  bool OPCValidateItems(TToviItemList& ItemList) { return OPCAddItems(ItemList, false); }
  bool OPCSetDatatypes(TToviItemList& ItemList);
  // Every item not yet on the server, in one call.
  virtual void OPCAddAllItems(bool ErrorHandling);
  virtual void OPCRemoveAllItems();
  void RemoveAll();
  // The items go from the server in one call, whatever it answers, then from here.
  void Clear() override;
  // Copies the published properties of Value into the item at Index.
  void SetItem(int Index, TToviItem* Value);

private:
  TToviDAServer* Server() const;
  bool CommandsSuppressed() const;

  TToviGroup* FOwner;
  int32_t FTag = 0;
};

// ================================================================ groups

using TOnOPCDataChangeEvent = std::function<void(TObject* Sender, TToviItemList* ItemList)>;

// Settings given to every new group of a server component.
class TToviDefaultGroup : public TPersistent {
public:
  std::wstring ClassName() const override { return L"TToviDefaultGroup"; }
  bool IsActive() const { return FIsActive; }
  void SetIsActive(bool Value) { FIsActive = Value; }
  int32_t LocaleId() const { return FLocaleId; }
  void SetLocaleId(int32_t Value) { FLocaleId = Value; }
  int32_t TimeBias() const { return FTimeBias; }
  void SetTimeBias(int32_t Value) { FTimeBias = Value; }
  int32_t UpdateRate() const { return FUpdateRate; }
  void SetUpdateRate(int32_t Value) { FUpdateRate = Value; }
  float DeadBand() const { return FDeadBand; }
  void SetDeadBand(float Value) { FDeadBand = Value; }
  // Reverts to true each time a group is created on the server.
  bool CreateOnDatachange() const { return fCreateOnDatachange; }
  void SetCreateOnDatachange(bool Value) { fCreateOnDatachange = Value; }
  void GetPublishedProperties(TPropList& List) override;

private:
  bool FIsActive = true;
  int32_t FLocaleId = 0;
  int32_t FTimeBias = 0;
  int32_t FUpdateRate = 1000;
  float FDeadBand = 0;
  bool fCreateOnDatachange = true;
};

// A group of items: defined at any time, present on the server while the
// component is connected; survives any number of connect cycles.
class TToviGroup : public TCollectionItem {
public:
  explicit TToviGroup(TCollection* Collection);
  std::wstring ClassName() const override { return L"TToviGroup"; }

  IToviGroup* IGroup() const { return FToviGroup.get(); }
  int32_t ServerHandle() const { return FServerHandle; }
  TToviDAServer* Parent() const { return FParent; }
  TToviItems* OPCItems() const { return FOPCItems.get(); }
  TToviDefaultItem* DefaultItem() const { return FDefaultItem.get(); }
  // Set on every data change of the group (manual reset); one event for the
  // group's whole life, across any number of connects. Made when first asked
  // for, already set when a data change came before: setting an event nobody
  // can wait on would cost a system call on every data change.
  TEvent* SignalEvent() const;

  const std::wstring& Name() const { return FName; }
  void SetName(const std::wstring& Value);
  bool IsActive() const { return FIsActive; }
  void SetIsActive(bool Value);
  int32_t UpdateRate() const { return FUpdateRate; }
  void SetUpdateRate(int32_t Value);
  float DeadBand() const { return FDeadBand; }
  void SetDeadBand(float Value);
  int32_t LocaleId() const { return FLocaleId; }
  void SetLocaleId(int32_t Value);
  int32_t TimeBias() const { return FTimeBias; }
  void SetTimeBias(int32_t Value);
  int32_t XMLHoldtime() const { return FHoldtime; }
  void SetXMLHoldtime(int32_t Value);
  int32_t XMLWaittime() const { return FWaittime; }
  void SetXMLWaittime(int32_t Value);
  bool IsPublic() const { return FIsPublic; }
  void SetIsPublic(bool Value) { FIsPublic = Value; }
  bool IsSubscribed() const { return FIsSubscribed; }
  void SetIsSubscribed(bool Value) { FIsSubscribed = Value; }
  bool CreateOnDatachange() const { return FCreateOnDatachange; }
  void SetCreateOnDatachange(bool Value) { FCreateOnDatachange = Value; }
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t Value) { FTag = Value; }

  TOnOPCDataChangeEvent OnDatachange;
  /// Runs on the component's thread when a call started by AsyncReadCall,
  /// AsyncWriteCall, RefreshCall or CancelCall completes; Sender is the server
  /// component. The handler may free the group or the component.
  TOnOPCCallCompleteEvent OnCallComplete;

  /// Asynchronous calls that answer their transaction (see IToviGroupCalls):
  /// each completion comes to OnCallComplete, not to OnDatachange or the
  /// component's write events. Without a list: every item of the group.
  /// Transaction receives the call's transaction (never 0). False when any
  /// item failed (see the items' LastError); raise EOPCGroupException while
  /// the group is not on the server or its transport has no such calls (a
  /// DA 1.0 server), and the server's error when the whole call fails.
  bool AsyncReadCall(TToviItemList* aItemList, uint32_t& Transaction);
  /// As AsyncReadCall; writes each item's wanted value.
  bool AsyncWriteCall(TToviItemList* aItemList, uint32_t& Transaction);
  /// A refresh of the active items (MaxAge 0: from the device; else ms).
  void RefreshCall(int32_t MaxAge, uint32_t& Transaction);
  /// Cancels the open call Transaction: false when none of the group's calls
  /// is open under it (completed, never made). Raises as AsyncReadCall.
  bool CancelCall(uint32_t Transaction);

  std::wstring GetDisplayName() const;
  void GetState(tToviGroupStateRec& GroupState);
  // Without a list: every item of the group. False while the group is not on
  // the server or when any item failed (see the items' LastError).
  bool SyncRead(TToviItemList* aItemList = nullptr, bool ReadFromCache = true);
  bool SyncWrite(TToviItemList* aItemList = nullptr);
  bool AsyncRead(TToviItemList* aItemList = nullptr);
  bool AsyncWrite(TToviItemList* aItemList = nullptr);
  bool GetEUInfos(TToviItemList* aItemList = nullptr);
  void Refresh(bool ReadFromCache);
  void RefreshMaxAge(int32_t MSecs);
  void CancelLastAsyncCall();
  void OPCAddGroup();
  void OPCRemoveGroup();
  // ClientHandle is ignored: the group's ID is always sent.
  void OPCSetState(int32_t& UpdateRate, bool Active, int32_t TimeBias, float DeadBand, int32_t LocaleId,
                   int32_t ClientHandle);
  virtual void DataChanged();

  void GetPublishedProperties(TPropList& List) override;
  void BeforeDestruction() override;

protected:
  ~TToviGroup() override;

private:
  friend class TToviGroups;
  template <class F>
  bool ListOperation(TToviItemList* aItemList, bool CheckOnServer, F Operation);
  void SetCurrentState(bool Active, float DeadBand, int32_t TimeBias, int32_t LocaleId);
  // The transport's IToviGroupCalls; raises without one.
  TComPtr<IToviGroupCalls> Calls() const;

  TComPtr<IToviGroup> FToviGroup;
  int32_t FServerHandle = -1;
  bool FIsPublic = false;
  bool FIsActive = false;
  bool FIsSubscribed = false;
  int32_t FTimeBias = 0;
  int32_t FLocaleId = 0;
  int32_t FUpdateRate = 0;
  float FDeadBand = 0;
  std::wstring FName;
  TToviDAServer* FParent = nullptr;
  TOwned<TToviDefaultItem> FDefaultItem;
  TOwned<TToviItems> FOPCItems;
  mutable std::unique_ptr<TEvent> FGroupEvent;
  mutable TCriticalSection FGroupEventLock;
  bool FDataChanged = false;  // under FGroupEventLock
  int32_t FHoldtime = 0;
  int32_t FWaittime = 0;
  int32_t FTag = 0;
  bool FCreateOnDatachange = true;
};

// The groups of a DA server component.
class TToviGroups : public TCollection {
public:
  explicit TToviGroups(TToviDAServer* aOwner);
  std::wstring ClassName() const override { return L"TToviGroups"; }
  TToviDAServer* Parent() const { return FOwner; }
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t Value) { FTag = Value; }

  // Raises EOPCGroupException for a blank name or one already used.
  TToviGroup* Add(const std::wstring& GroupName);
  // Raises EOPCGroupException "Group not found" for an unknown name.
  void Remove(const std::wstring& GroupName);
  void RemoveAll();
  TToviGroup* GetOPCGroup(const std::wstring& GroupName) const;
  int IndexOfGroup(const std::wstring& GroupName) const;
  TToviGroup* GetItem(int Index) const { return static_cast<TToviGroup*>(TCollection::Items(Index)); }
  TToviGroup* Items(int Index) const { return GetItem(Index); }
  // Copies the published properties of Value (its items included) into the group at Index.
  void SetItem(int Index, TToviGroup* Value);
  TToviGroupEnumerator GetEnumerator() const { return TToviGroupEnumerator(this); }
  TEnumRange<TToviGroupEnumerator, TCollection> Entries() const {
    return TEnumRange<TToviGroupEnumerator, TCollection>(this);
  }
  // Creates every group that is not on the server; raises "Error while creating
  // OPC groups" after trying all when any failed.
  void OPCAddAllGroups();
  // Drops every group from the server; the groups stay.
  void OPCRemoveAllGroups();

private:
  TToviGroup* MakeGroup(TCollection* Collection);
  TToviDAServer* FOwner;
  int32_t FTag = 0;
};

// Class references: descendants of the server component substitute their own.
using TToviGroupClass = TToviGroup* (*)(TCollection* Collection);
using TToviGroupsClass = TToviGroups* (*)(TToviDAServer* Owner);
using TToviItemClass = TToviItem* (*)(TCollection* Collection);
using TToviItemsClass = TToviItems* (*)(TToviGroup* Owner);

// Walks the address space of a DA server component through the browser its
// transport makes, with filters; the entries of each listing are in Items.
class TToviBrowser : public TComponent {
public:
  explicit TToviBrowser(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TToviBrowser"; }

  TToviDAServer* OPCServer() const { return FOPCServer; }
  // Also with the same value: empties Items and drops the held browser.
  void SetOPCServer(TToviDAServer* Value);
  const std::wstring& Filter() const { return FFilter; }
  void SetFilter(const std::wstring& Value) { FFilter = Value; }
  ToviADatatype Datatype() const { return FDatatype; }
  void SetDatatype(ToviADatatype Value) { FDatatype = Value; }
  ToviAcesstype AccessRights() const { return FAccessRights; }
  void SetAccessRights(ToviAcesstype Value) { FAccessRights = Value; }

  int32_t Organization() { return GetOrganization(); }
  int32_t GetOrganization();
  TToviBrowseItem* CurrentPosition() { return GetCurrentPosition(); }
  TToviBrowseItem* GetCurrentPosition();
  int Count() const { return GetCount(); }
  int GetCount() const { return FItems->Count(); }
  TToviBrowseItems& Items() const { return *FItems; }

  void Browse(bool flat);
  void ShowBranches();
  void ShowLeafs(bool flat);
  bool MoveDown(TToviBrowseItem* Folder);
  bool Moveto(TToviBrowseItem* Folder);
  bool MovetoRoot();
  bool Moveup();
  bool SupportsBrowsing();
  // Empty when the last listing holds everything asked for; otherwise, for the
  // user, why entries are missing (a flat walk cut short by a server whose tree
  // never ends, see IToviBrowserWalk). Empty too without a browser, or with one
  // that never cuts a listing.
  std::wstring Incomplete();

  void GetPublishedProperties(TPropList& List) override;

protected:
  ~TToviBrowser() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  IToviBrowser* GetBrowser();
  void DoBrowse(int32_t Foldertype, bool flat);

  TToviDAServer* FOPCServer = nullptr;
  std::wstring FFilter;
  ToviADatatype FDatatype = vtEMPTY;
  ToviAcesstype FAccessRights = 0;
  TOwned<TToviBrowseItems> FItems;
  TComPtr<IToviBrowser> FBrowser;
  // The connection FBrowser was made on: a browser of an earlier connection is
  // never used, even when the program keeps this front across a reconnect.
  TComPtr<IToviDAConnection> FBrowserConnection;
};

// DA server component: its connection comes from the protocol registry; it
// answers status, error-text, item-ID and item-property queries.
class TToviDAServer : public TToviSvr {
public:
  explicit TToviDAServer(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TToviDAServer"; }

  // The connection viewed through the DA contract; null while there is none.
  IToviDAConnection* OPCServer() const;
  // The server component's own browser: bound while connected.
  TToviBrowser* Browser() const { return FBrowser.get(); }
  int32_t BandWidth();
  int32_t GroupCount() const { return OPCGroups()->Count(); }
  // Made on first use through GetGroupsClass, so that a descendant's class is taken.
  TToviGroups* OPCGroups() const;
  TToviDefaultGroup* OPCGroupDefault() const { return FDefaultGroup.get(); }
  bool ShutDownFromServer() const { return FShutDownFromServer; }
  TOnOPCDataChangeEvent OnDatachange;
  TOnOPCDataChangeEvent OnWriteError;
  TOnOPCDataChangeEvent OnWriteComplete;

  virtual TToviGroupClass GetGroupClass() const;
  virtual TToviGroupsClass GetGroupsClass() const;
  virtual TToviItemClass GetItemClass() const;
  virtual TToviItemsClass GetItemsClass() const;
  int32_t OPCGUICount() const { return FOPCGUICount; }
  void SetOPCGUICount(int32_t Value) { FOPCGUICount = Value; }
  bool Batchmode() const { return fBatchmode; }
  void SetBatchmode(bool Value) { fBatchmode = Value; }

  void GetServerInfo(tServerStateRecord& dState) override;
  std::wstring GetErrorString(int32_t Errorcode);
  std::wstring LookupItemId(const std::wstring& ItemId, uint16_t PropId);
  // All properties of one item as lines: id,"description",datatype. False when
  // any entry carries an error.
  bool QueryAvailableProperties(const std::wstring& ItemId, TStringList& Props);
  // The value of one property of one item; false when the value is empty.
  bool GetItemProperty(const std::wstring& ItemId, int32_t PropId, TVariant& Value);

  void HandleMsg(TObject* Msg) override;
  void Loaded() override;
  void GetPublishedProperties(TPropList& List) override;

  // True while the component holds a connection object.
  bool HasConnection() const { return GetConnection() != nullptr; }

protected:
  void CreateConnection(TComPtr<IToviConnection>& Connection) override;
  void AfterConnect() override;
  void AfterActivate() override;
  void BeforeDisconnect() override;

private:
  void HandleDataChange(int32_t GroupId, TToviItemList* List);
  void HandleCallComplete(int32_t GroupId, TToviCallResults* Results);

  TOwned<TToviBrowser> FBrowser;
  mutable TOwned<TToviGroups> FOPCGroups;
  TOwned<TToviDefaultGroup> FDefaultGroup;
  int32_t FOPCGUICount = 0;
  bool fBatchmode = false;
};

// The properties of one item. Loads itself when it has a server component and
// its item ID or server changes. A property browser makes one for every item it
// is given: lists of this very class are carved from shared blocks.
class TToviItemProperties : public TList, public TBlockPooled<TToviItemProperties, (4u << 20)> {
public:
  TToviItemProperties() = default;
  TToviItemProperties(TToviDAServer* aOPCServer, const std::wstring& aItemId);
  ~TToviItemProperties() override;
  std::wstring ClassName() const override { return L"TToviItemProperties"; }

  const std::wstring& ItemId() const { return FItemId; }
  void SetItemId(const std::wstring& Value);
  TToviDAServer* OPCServer() const { return FOPCServer; }
  void SetOPCServer(TToviDAServer* Value);
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t Value) { FTag = Value; }

  TToviItemProperty* GetItem(int Index) const { return static_cast<TToviItemProperty*>(Items(Index)); }
  // Replaces the entry; the previous one is not disposed of.
  void SetItem(int Index, TToviItemProperty* Value) { SetItems(Index, Value); }
  TToviItemProperty* ById(int32_t Id) const;
  TToviItemPropertyEnumerator GetEnumerator() const { return TToviItemPropertyEnumerator(this); }
  TEnumRange<TToviItemPropertyEnumerator, TList> Entries() const { return TEnumRange<TToviItemPropertyEnumerator, TList>(this); }

  // True: the entries die with the list.
  bool FOwnProps = true;

private:
  void Load();

  std::wstring FItemId;
  TToviDAServer* FOPCServer = nullptr;
  int32_t FTag = 0;
};

// Queries the properties of several items in one request.
class TToviPropertyBrowser : public TComponent {
public:
  explicit TToviPropertyBrowser(TComponent* aOwner);
  std::wstring ClassName() const override { return L"TToviPropertyBrowser"; }

  TToviDAServer* OPCServer() const { return FOPCServer; }
  void SetOPCServer(TToviDAServer* Value) { FOPCServer = Value; }
  bool Values() const { return FValues; }
  void SetValues(bool Value) { FValues = Value; }
  bool OwnObjects() const { return FOwnObjects; }
  void SetOwnObjects(bool Value) { FOwnObjects = Value; }

  int Count() const { return FItemlist.Count(); }
  TToviItemProperties* Props(int Index) const { return GetProps(Index); }
  TToviItemProperties* GetProps(int Index) const;
  TToviItemProperties* AddItem(const std::wstring& ItemId);
  void AddProperty(int32_t PropertyId);
  void Clear();
  // Asks the server for the properties of every added item; true when every
  // item was queried without error.
  bool Execute(bool Exception);
  TToviItemProperties* ByName(const std::wstring& ItemId) const;
  TToviItemProperty* GetProperty(const std::wstring& ItemId, int32_t PropId) const;
  int32_t ItemErrorID(const std::wstring& ItemId) const;

  void GetPublishedProperties(TPropList& List) override;

protected:
  ~TToviPropertyBrowser() override;

private:
  TToviDAServer* FOPCServer = nullptr;
  bool FValues = true;
  TStringList FItemlist;
  TStringList FPropertyList;
  bool FOwnObjects = true;
};

}  // namespace tovi

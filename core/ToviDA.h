/// @file
/// The server component for OPC Data Access servers and the item property browser.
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

/// A display control's link to an item: entries of an item's GUIItems list that
/// derive from it get the item's value on every data change while the server
/// component's OPCGUICount is above 0.
class TToviGUILink : public TObject {
public:
  std::wstring ClassName() const override { return L"TToviGUILink"; }
  /// The item's new value, on the thread that runs the component's handlers; an
  /// exception is dropped. May free the item, its group or the component.
  virtual void UpdateValue(const TVariant& Value) = 0;
};

/// Enumerator over the items of a TToviItemList.
using TToviItemListEnumerator = TToviTypedListEnumerator<TToviItem>;
/// Enumerator over the items of a TToviItems.
using TToviItemCollEnumerator = TToviTypedCollectionEnumerator<TToviItem>;
/// Enumerator over the groups of a TToviGroups.
using TToviGroupEnumerator = TToviTypedCollectionEnumerator<TToviGroup>;

/// Items of one or more operations; holds the items, does not own them. Each
/// entry remembers its item's client handle, so that a list that waited in a
/// message queue can drop the items destroyed meanwhile (DropDestroyed).
class TToviItemList : public TList {
public:
  TToviItemList() = default;
  /// Every item of the collection, in collection order.
  explicit TToviItemList(const TToviItems* Items);
  /// That one item.
  explicit TToviItemList(TToviItem* Item);
  std::wstring ClassName() const override { return L"TToviItemList"; }

  /// These keep the remembered handles in step with the entries, also when
  /// called through TList. Add takes what LookupItemByHandle answers (items of
  /// the library are TToviItems); an untyped entry must be a TToviItemData.
  int Add(TToviItemData* Item) { return Add(static_cast<void*>(Item)); }
  int Add(void* Item) override;
  /// Inserts Item at Index (0 to Count); raises EListError otherwise.
  void Insert(int Index, TToviItem* Item);
  void Insert(int Index, void* Item) override;
  void Delete(int Index) override;
  /// Removes the first entry that is Item; its index, or -1.
  int Remove(const TToviItem* Item);
  void Clear() override;
  /// Replaces the entry at Index; raises EListError for an index out of bounds.
  void PutItem(int Index, TToviItem* Item);
  void SetItems(int Index, void* Item) override;

  /// The item at Index (not owned); raises EListError for an index out of bounds.
  TToviItem* GetItem(int Index) const;
  /// The same as GetItem.
  TToviItem* Items(int Index) const { return GetItem(Index); }
  /// The first item with exactly that ID, else the placeholder item.
  TToviItem* GetItemStr(const std::wstring& ItemId) const;
  /// The same as GetItemStr.
  TToviItem* ItemIds(const std::wstring& ItemId) const { return GetItemStr(ItemId); }
  /// An enumerator over the items.
  TToviItemListEnumerator GetEnumerator() const { return TToviItemListEnumerator(this); }
  /// The items, for a range-based for loop.
  TEnumRange<TToviItemListEnumerator, TList> Entries() const { return TEnumRange<TToviItemListEnumerator, TList>(this); }

  /// Raises EOPCItemException: Caption, then one line "<ItemID>- <error text>"
  /// for each of the first 26 failed items. Answers the text (empty when no item
  /// failed); with MakeException false it raises nothing.
  std::wstring CheckOPCErrors(const std::wstring& Caption, bool MakeException);
  /// Raises EOPCServerException for the first item that is not on the server.
  void CheckAllActiveOnServer() const;
  /// Removes the entries whose item no longer exists; nothing to look at when no
  /// item has been destroyed since the list was last known whole.
  void DropDestroyed();
  /// Filled under Lookup with live items only: known whole as the lookup stands.
  void KnownWhole(const TToviItemLookup& Lookup) { FWholeAt = Lookup.Removals(); }
  /// Room for Count entries.
  void Reserve(int Count);

  /// A value of the program's own; the library never reads it.
  ///@{
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t Value) { FTag = Value; }
  ///@}

private:
  std::vector<uint32_t> FHandles;
  uint64_t FWholeAt = UINT64_MAX;  // ItemRemovals when every entry was known live
  int32_t FTag = 0;
};

/// The items of a write completion with the result each had in it. Updates that
/// arrive while the message waits change the items; the component gives each
/// item its result back (Restore) just before OnWriteError or OnWriteComplete runs.
class TToviWriteResults : public TToviItemList {
public:
  std::wstring ClassName() const override { return L"TToviWriteResults"; }
  /// Adds Item and keeps its result; a failed item's quality reads 0 (bad).
  void AddResult(TToviItemData* Item, HRESULT Error);
  /// Gives each item still in the list the result kept for it.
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
    TVariant Value;           ///< the value read (a copy: the server's memory is not kept)
    int32_t Quality = 0;      ///< the quality read
    TDateTime TimeStamp = 0;  ///< local time, as the items keep it
    HRESULT Error = S_OK;     ///< the item's own result of the call
  };
  /// Empty results of the call of kind AKind under ATransaction; the group's
  /// transport fills them and hands them to the component.
  TToviCallResults(TKind AKind, uint32_t ATransaction) : FKind(AKind), FTransaction(ATransaction) {}
  std::wstring ClassName() const override { return L"TToviCallResults"; }
  /// Which kind of call the completion ends.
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

/// Defaults of a group for its new items.
class TToviDefaultItem : public TPersistent {
public:
  std::wstring ClassName() const override { return L"TToviDefaultItem"; }
  /// Whether new items are active (default true).
  ///@{
  bool IsActive() const { return FIsActive; }
  void SetIsActive(bool Value) { FIsActive = Value; }
  ///@}
  /// The data type new items ask for (default vtEMPTY: the canonical type).
  ///@{
  ToviADatatype RequestDataType() const { return FRequestDataType; }
  void SetRequestDataType(ToviADatatype Value) { FRequestDataType = Value; }
  ///@}
  /// The access path of new items (default empty).
  ///@{
  const std::wstring& AccessPath() const { return FAccessPath; }
  void SetAccessPath(const std::wstring& Value) { FAccessPath = Value; }
  ///@}
  void GetPublishedProperties(TPropList& List) override;

private:
  bool FIsActive = true;
  ToviADatatype FRequestDataType = vtEMPTY;
  std::wstring FAccessPath;
};

/// One data point of a server as seen through one group. Groups of 100,000
/// items are made and dropped whole: the items come from shared blocks, whose
/// memory is kept for the next round, rather than from the heap one by one.
class TToviItem : public TToviItemData, public TBlockPooled<TToviItem, (32u << 20)> {
public:
  /// Item of a group's collection, with the group's default item settings.
  explicit TToviItem(TCollection* Collection);
  /// Detached: no collection, no group.
  TToviItem();
  std::wstring ClassName() const override { return L"TToviItem"; }

  /// The group the item belongs to; null when detached.
  TToviGroup* Parent() const { return FParent; }
  /// Commands: 0 remove, 1 add, 2 set active state (Param), 3 validate, 4 send
  /// the requested data type. Sends nothing outside a connection, in batch mode
  /// or inside an update bracket of the item collection.
  void OPCCommand(int32_t Command, bool Param = false);
  /// The item ID, or the class name when it is blank.
  std::wstring GetDisplayName() const;

  /// Sets the item ID; raises EOPCItemException "Not possible if connected to OPC
  /// server" while the item is on the server.
  void SetItemID(const std::wstring& Value);
  /// Sets the access path; raises EOPCItemException as SetItemID.
  void SetAccessPath(const std::wstring& Value);
  /// Activates or deactivates the item, on the server too when it is there; raises
  /// EOPCItemException when the server refuses (LastError says why).
  void SetIsActive(bool Value);
  /// The data type asked of the server for the item's values (vtEMPTY: its
  /// canonical type). Setting it sends it to the server while the group is there:
  /// raises EOPCServerException when the item is not on the server,
  /// EOPCItemException when the server refuses (LastError says why).
  ///@{
  ToviADatatype RequestDatatype() const { return static_cast<ToviADatatype>(FRequesttype & 0xFF); }
  void SetRequestDatatype(ToviADatatype Value);
  ///@}

  /// Writes NewValue (with NewQuality when not negative, NewTimeStamp when above 0:
  /// DA 3.0) and waits for the server's answer. Raises EOPCServerException when the
  /// item is not on the server, EOPCItemException when the server refuses the write
  /// (LastError says why).
  void WriteSync(const TVariant& NewValue, int32_t NewQuality = -1, TDateTime NewTimeStamp = -1.0);
  /// Starts a write as WriteSync does and returns: the result comes through the
  /// component's OnWriteComplete or OnWriteError. Raises as WriteSync when the write
  /// cannot start.
  void WriteAsync(const TVariant& NewValue, int32_t NewQuality = -1, TDateTime NewTimeStamp = -1.0);
  /// The value as text (VariantToStr).
  std::wstring ValueStr() const;
  /// True for a good quality (0xC0 and above).
  bool IsGoodQuality() const { return (Quality() & 0xC0) == 0xC0; }
  /// The quality as text ("good", "badCommFailure", ..., QualityToStr).
  std::wstring QualityAsString() const;
  /// The text of LastError; empty without an error.
  std::wstring GetLastErrorStr() const;
  /// Fetches the EU information of the whole group when not fetched yet.
  int32_t GetEUType();
  /// The same as GetEUType.
  int32_t EUType() { return GetEUType(); }
  /// The EU information (fetched as GetEUType does): the analog range or the
  /// enumerated texts; empty or null when none.
  TVariant EUInfo();
  /// True when the server gives read access.
  bool IsReadAble() const { return (FAccessRights & 1) != 0; }
  /// True when the server gives write access.
  bool IsWriteAble() const { return (FAccessRights & 2) != 0; }
  /// The display links of the item (TToviGUILink entries, not owned).
  TList& GUIItems() { return FGUIItems; }

  void GetPublishedProperties(TPropList& List) override;
  void BeforeDestruction() override;

private:
  void Write(const TVariant& NewValue, int32_t NewQuality, TDateTime NewTimeStamp, bool Async);
  TToviDAServer* Server() const;

  TToviGroup* FParent = nullptr;
};

/// The item answered by lookups by ID that find nothing: ItemID "unknown",
/// Value "unknown value".
TToviItem* PlaceholderItem();

/// The items of one group.
class TToviItems : public TCollection {
public:
  /// The items of group aOwner (made by the group).
  explicit TToviItems(TToviGroup* aOwner);
  std::wstring ClassName() const override { return L"TToviItems"; }
  /// The group.
  TToviGroup* Parent() const { return FOwner; }
  /// A value of the program's own; the library never reads it.
  ///@{
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t Value) { FTag = Value; }
  ///@}

  /// A new item with that ID, owned by the collection; added to the server at
  /// once while the group is there (later: waits for OPCAddAllItems). Raises
  /// EOPCItemException when the server refuses it (LastError says why; the item
  /// stays here, off the server).
  virtual TToviItem* AddItem(const std::wstring& ItemId, bool later = false);
  /// The first item with exactly that ID, or null.
  virtual TToviItem* FindOPCItem(const std::wstring& ItemName) const;
  /// The first item with exactly that ID, else the placeholder item (PlaceholderItem).
  TToviItem* GetItemStr(const std::wstring& ItemId) const;
  /// The same as GetItemStr.
  TToviItem* ItemIds(const std::wstring& ItemId) const { return GetItemStr(ItemId); }
  /// The item with that server handle, or null.
  TToviItem* GetOPCItem(int32_t ServerHandle) const;
  /// The item at Index, owned by the collection; raises EListError for an index out of bounds.
  TToviItem* GetItem(int Index) const { return static_cast<TToviItem*>(TCollection::Items(Index)); }
  /// The same as GetItem.
  TToviItem* Items(int Index) const { return GetItem(Index); }
  /// An enumerator over the items.
  TToviItemCollEnumerator GetEnumerator() const { return TToviItemCollEnumerator(this); }
  /// The items, for a range-based for loop.
  TEnumRange<TToviItemCollEnumerator, TCollection> Entries() const {
    return TEnumRange<TToviItemCollEnumerator, TCollection>(this);
  }

  /// Adds the items to the server (aAdd false: only validates them) in one call;
  /// false when any failed (LastError says why) or the group is not on the server.
  bool OPCAddItems(TToviItemList& ItemList, bool aAdd);
  /// Removes the items from the server in one call (they stay here); false when
  /// any failed or the group is not on the server.
  bool OPCRemoveItems(TToviItemList& ItemList);
  /// Activates or deactivates the items in one call; false when any failed or the group is not on the server.
  bool OPCActiveItems(TToviItemList& ItemList, bool aActive);
  /// Asks the server whether it would take the items, without adding them.
  bool OPCValidateItems(TToviItemList& ItemList) { return OPCAddItems(ItemList, false); }
  /// Sends the items' requested data types in one call; raises EOPCServerException
  /// for an item not on the server.
  bool OPCSetDatatypes(TToviItemList& ItemList);
  /// Every item not yet on the server, in one call. With ErrorHandling, raises
  /// EOPCItemException listing the items the server refused.
  virtual void OPCAddAllItems(bool ErrorHandling);
  /// Removes every item that is on the server from it, in one call; they stay here.
  virtual void OPCRemoveAllItems();
  /// OPCRemoveAllItems, then frees every item.
  void RemoveAll();
  /// The items go from the server in one call, whatever it answers, then from here.
  void Clear() override;
  /// Copies the published properties of Value into the item at Index.
  void SetItem(int Index, TToviItem* Value);

private:
  TToviDAServer* Server() const;
  bool CommandsSuppressed() const;

  TToviGroup* FOwner;
  int32_t FTag = 0;
};

// ================================================================ groups

/// OnDatachange, OnWriteComplete, OnWriteError: Sender is the server component;
/// ItemList the items concerned (live items only), owned by the library and freed
/// after the handler.
using TOnOPCDataChangeEvent = std::function<void(TObject* Sender, TToviItemList* ItemList)>;

/// Settings given to every new group of a server component.
class TToviDefaultGroup : public TPersistent {
public:
  std::wstring ClassName() const override { return L"TToviDefaultGroup"; }
  /// Whether new groups are active (default true).
  ///@{
  bool IsActive() const { return FIsActive; }
  void SetIsActive(bool Value) { FIsActive = Value; }
  ///@}
  /// The locale of new groups (default 0: the server's).
  ///@{
  int32_t LocaleId() const { return FLocaleId; }
  void SetLocaleId(int32_t Value) { FLocaleId = Value; }
  ///@}
  /// The time bias of new groups in minutes (default 0).
  ///@{
  int32_t TimeBias() const { return FTimeBias; }
  void SetTimeBias(int32_t Value) { FTimeBias = Value; }
  ///@}
  /// The update rate of new groups in ms (default 1000).
  ///@{
  int32_t UpdateRate() const { return FUpdateRate; }
  void SetUpdateRate(int32_t Value) { FUpdateRate = Value; }
  ///@}
  /// The percent deadband of new groups (default 0).
  ///@{
  float DeadBand() const { return FDeadBand; }
  void SetDeadBand(float Value) { FDeadBand = Value; }
  ///@}
  /// Reverts to true each time a group is created on the server.
  ///@{
  bool CreateOnDatachange() const { return fCreateOnDatachange; }
  void SetCreateOnDatachange(bool Value) { fCreateOnDatachange = Value; }
  ///@}
  void GetPublishedProperties(TPropList& List) override;

private:
  bool FIsActive = true;
  int32_t FLocaleId = 0;
  int32_t FTimeBias = 0;
  int32_t FUpdateRate = 1000;
  float FDeadBand = 0;
  bool fCreateOnDatachange = true;
};

/// A group of items: defined at any time, present on the server while the
/// component is connected; survives any number of connect cycles.
class TToviGroup : public TCollectionItem {
public:
  /// A group in Collection (a server component's OPCGroups; null: detached), with
  /// the component's default group settings. Programs make groups with TToviGroups::Add.
  explicit TToviGroup(TCollection* Collection);
  std::wstring ClassName() const override { return L"TToviGroup"; }

  /// The transport's group while the group is on the server; null otherwise.
  IToviGroup* IGroup() const { return FToviGroup.get(); }
  /// The server's handle of the group; -1 while it is not on the server.
  int32_t ServerHandle() const { return FServerHandle; }
  /// The server component; null for a detached group.
  TToviDAServer* Parent() const { return FParent; }
  /// The group's items, owned by the group.
  TToviItems* OPCItems() const { return FOPCItems.get(); }
  /// The settings new items of the group take, owned by the group.
  TToviDefaultItem* DefaultItem() const { return FDefaultItem.get(); }
  /// Set on every data change of the group (manual reset); one event for the
  /// group's whole life, across any number of connects. Made when first asked
  /// for, already set when a data change came before: setting an event nobody
  /// can wait on would cost a system call on every data change.
  TEvent* SignalEvent() const;

  /// The group's name. Setting it renames the group on the server too (raises what the server raises).
  ///@{
  const std::wstring& Name() const { return FName; }
  void SetName(const std::wstring& Value);
  ///@}
  /// Whether the group is active (its active items then get data changes).
  /// Setting it changes the server group too; raises EOPCException when the server
  /// refuses (a group that could not be activated is left inactive).
  ///@{
  bool IsActive() const { return FIsActive; }
  void SetIsActive(bool Value);
  ///@}
  /// The update rate in ms; while on the server, the rate the server granted
  /// (setting asks for a rate and keeps the granted one). Raises what the server raises.
  ///@{
  int32_t UpdateRate() const { return FUpdateRate; }
  void SetUpdateRate(int32_t Value);
  ///@}
  /// The percent deadband of analog items (0 to 100; set values are clamped).
  /// Raises what the server raises.
  ///@{
  float DeadBand() const { return FDeadBand; }
  void SetDeadBand(float Value);
  ///@}
  /// The group's locale (0: the server's). Raises what the server raises.
  ///@{
  int32_t LocaleId() const { return FLocaleId; }
  void SetLocaleId(int32_t Value);
  ///@}
  /// The time bias of the group's data in minutes. Raises what the server raises.
  ///@{
  int32_t TimeBias() const { return FTimeBias; }
  void SetTimeBias(int32_t Value);
  ///@}
  /// XML-DA only: the hold time in ms.
  ///@{
  int32_t XMLHoldtime() const { return FHoldtime; }
  void SetXMLHoldtime(int32_t Value);
  ///@}
  /// XML-DA only: the wait time in ms.
  ///@{
  int32_t XMLWaittime() const { return FWaittime; }
  void SetXMLWaittime(int32_t Value);
  ///@}
  /// Recorded only: public groups are not supported.
  ///@{
  bool IsPublic() const { return FIsPublic; }
  void SetIsPublic(bool Value) { FIsPublic = Value; }
  ///@}
  /// Recorded only (a program's own flag).
  ///@{
  bool IsSubscribed() const { return FIsSubscribed; }
  void SetIsSubscribed(bool Value) { FIsSubscribed = Value; }
  ///@}
  /// Whether the group subscribes to data changes when created on the server (default true).
  ///@{
  bool CreateOnDatachange() const { return FCreateOnDatachange; }
  void SetCreateOnDatachange(bool Value) { FCreateOnDatachange = Value; }
  ///@}
  /// A value of the program's own; the library never reads it.
  ///@{
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t Value) { FTag = Value; }
  ///@}

  /// The group's data changes and asynchronous read completions, before the
  /// component's OnDatachange. Queued: on the main thread (or the worker, see
  /// UseSynchronize); may free the group, its items or the component.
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
  /// the group is not on the server or no completion could come back (no
  /// data subscription; on a DA 1.0 server also, for writes, no write-complete
  /// subscription), and the server's error when the whole call fails.
  bool AsyncReadCall(TToviItemList* aItemList, uint32_t& Transaction);
  /// As AsyncReadCall; writes each item's wanted value.
  bool AsyncWriteCall(TToviItemList* aItemList, uint32_t& Transaction);
  /// A refresh of the active items (MaxAge 0: from the device; else ms).
  void RefreshCall(int32_t MaxAge, uint32_t& Transaction);
  /// Cancels the open call Transaction: false when none of the group's calls
  /// is open under it (completed, never made). Raises as AsyncReadCall.
  bool CancelCall(uint32_t Transaction);

  /// The name, or the class name when it is blank.
  std::wstring GetDisplayName() const;
  /// The group's state as the server reports it; nothing while the group is not on
  /// the server. Raises what the server raises.
  void GetState(tToviGroupStateRec& GroupState);
  /// Reads the items (from the server's cache, or the device) into their
  /// readings and waits. Without a list: every item of the group. False while
  /// the group is not on the server or when any item failed (see the items'
  /// LastError); raises EOPCServerException for an item not on the server, and
  /// what the server raises for the call as a whole.
  bool SyncRead(TToviItemList* aItemList = nullptr, bool ReadFromCache = true);
  /// Writes each item's value (WriteSync's) and waits; without a list every item of
  /// the group. False while the group is not on the server or when any item failed
  /// (see the items' LastError); raises EOPCServerException for an item not on the
  /// server, and what the server raises for the call as a whole.
  bool SyncWrite(TToviItemList* aItemList = nullptr);
  /// Starts a read from the device; the values come through OnDatachange. Answers
  /// and raises as SyncWrite.
  bool AsyncRead(TToviItemList* aItemList = nullptr);
  /// Starts a write; the result comes through the component's OnWriteComplete or
  /// OnWriteError. Answers and raises as SyncWrite.
  bool AsyncWrite(TToviItemList* aItemList = nullptr);
  /// Fetches the items' EU type and information; false while the group is not on
  /// the server or when any item failed.
  bool GetEUInfos(TToviItemList* aItemList = nullptr);
  /// Asks for the values of every active item (from the cache or the device); they
  /// come through OnDatachange. Nothing while the group is not on the server.
  void Refresh(bool ReadFromCache);
  /// The same for values no older than MSecs ms (DA 3.0).
  void RefreshMaxAge(int32_t MSecs);
  /// Cancels the group's last asynchronous call while it is open; nothing otherwise.
  void CancelLastAsyncCall();
  /// Creates the group on the server with its items (replacing a server group it
  /// had). Raises EOPCGroupException without a server component, what the server
  /// raises (the group then stays off the server), or EOPCItemException for items
  /// the server refused (the group stays on the server).
  void OPCAddGroup();
  /// Removes the group from the server (its items with it); it stays here.
  /// Raises what the server raises, the group being off the server all the same.
  void OPCRemoveGroup();
  /// ClientHandle is ignored: the group's ID is always sent.
  void OPCSetState(int32_t& UpdateRate, bool Active, int32_t TimeBias, float DeadBand, int32_t LocaleId,
                   int32_t ClientHandle);
  /// A data change arrived: sets SignalEvent. Any thread.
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

/// The groups of a DA server component.
class TToviGroups : public TCollection {
public:
  /// The groups of server component aOwner (made by the component).
  explicit TToviGroups(TToviDAServer* aOwner);
  std::wstring ClassName() const override { return L"TToviGroups"; }
  /// The server component.
  TToviDAServer* Parent() const { return FOwner; }
  /// A value of the program's own; the library never reads it.
  ///@{
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t Value) { FTag = Value; }
  ///@}

  /// A new group of that name, owned by the collection; created on the server at
  /// once while the component is connected. Raises EOPCGroupException for a
  /// blank name or one already used, and what the creation raises (the group is
  /// then freed).
  TToviGroup* Add(const std::wstring& GroupName);
  /// Raises EOPCGroupException "Group not found" for an unknown name.
  void Remove(const std::wstring& GroupName);
  /// OPCRemoveAllGroups, then frees every group.
  void RemoveAll();
  /// The group of that name (exact), or null.
  TToviGroup* GetOPCGroup(const std::wstring& GroupName) const;
  /// The index of the group of that name (exact), or -1.
  int IndexOfGroup(const std::wstring& GroupName) const;
  /// The group at Index, owned by the collection; raises EListError for an index out of bounds.
  TToviGroup* GetItem(int Index) const { return static_cast<TToviGroup*>(TCollection::Items(Index)); }
  /// The same as GetItem.
  TToviGroup* Items(int Index) const { return GetItem(Index); }
  /// Copies the published properties of Value (its items included) into the group at Index.
  void SetItem(int Index, TToviGroup* Value);
  /// An enumerator over the groups.
  TToviGroupEnumerator GetEnumerator() const { return TToviGroupEnumerator(this); }
  /// The groups, for a range-based for loop.
  TEnumRange<TToviGroupEnumerator, TCollection> Entries() const {
    return TEnumRange<TToviGroupEnumerator, TCollection>(this);
  }
  /// Creates every group that is not on the server; raises "Error while creating
  /// OPC groups" after trying all when any failed.
  void OPCAddAllGroups();
  /// Drops every group from the server; the groups stay.
  void OPCRemoveAllGroups();

private:
  TToviGroup* MakeGroup(TCollection* Collection);
  TToviDAServer* FOwner;
  int32_t FTag = 0;
};

/// Class references: descendants of the server component substitute their own.
using TToviGroupClass = TToviGroup* (*)(TCollection* Collection);
/// Makes a server component's group collection.
using TToviGroupsClass = TToviGroups* (*)(TToviDAServer* Owner);
/// Makes an item of a group's collection.
using TToviItemClass = TToviItem* (*)(TCollection* Collection);
/// Makes a group's item collection.
using TToviItemsClass = TToviItems* (*)(TToviGroup* Owner);

/// Walks the address space of a DA server component through the browser its
/// transport makes, with filters; the entries of each listing are in Items.
class TToviBrowser : public TComponent {
public:
  /// A browser owned by AOwner (null: by whoever made it), bound to no server
  /// component. Main thread.
  explicit TToviBrowser(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TToviBrowser"; }

  /// The server component browsed; null when none (cleared when it is freed).
  TToviDAServer* OPCServer() const { return FOPCServer; }
  /// Also with the same value: empties Items and drops the held browser.
  void SetOPCServer(TToviDAServer* Value);
  /// The name filter of listings (empty: none; the server's syntax).
  ///@{
  const std::wstring& Filter() const { return FFilter; }
  void SetFilter(const std::wstring& Value) { FFilter = Value; }
  ///@}
  /// The data-type filter of listings (vtEMPTY: any).
  ///@{
  ToviADatatype Datatype() const { return FDatatype; }
  void SetDatatype(ToviADatatype Value) { FDatatype = Value; }
  ///@}
  /// The access filter of listings (empty: any).
  ///@{
  ToviAcesstype AccessRights() const { return FAccessRights; }
  void SetAccessRights(ToviAcesstype Value) { FAccessRights = Value; }
  ///@}

  /// The same as GetOrganization.
  int32_t Organization() { return GetOrganization(); }
  /// 1 hierarchical, 2 flat address space. Raises as Browse.
  int32_t GetOrganization();
  /// The same as GetCurrentPosition.
  TToviBrowseItem* CurrentPosition() { return GetCurrentPosition(); }
  /// The position the browser stands at, owned by the browser (valid until the next
  /// move); raises as Browse.
  TToviBrowseItem* GetCurrentPosition();
  /// The entries of the last listing.
  int Count() const { return GetCount(); }
  /// The same as Count.
  int GetCount() const { return FItems->Count(); }
  /// The entries of the last listing, owned by the browser; emptied by the next
  /// listing, a reconnect or SetOPCServer.
  TToviBrowseItems& Items() const { return *FItems; }

  /// Lists branches and items of the current position into Items (flat: every item
  /// below it). Raises EOPCBrowserException without a server component, when it is
  /// not active or the server has no browser, and what the listing raises.
  void Browse(bool flat);
  /// Lists the branches of the current position; raises as Browse.
  void ShowBranches();
  /// Lists the items of the current position (flat: every item below it); raises as Browse.
  void ShowLeafs(bool flat);
  /// Enters branch Folder (an entry of Items); false for null or when the server
  /// refuses. Raises as Browse.
  bool MoveDown(TToviBrowseItem* Folder);
  /// Goes to the position Folder stands for; false for null or when the server
  /// refuses. Raises as Browse.
  bool Moveto(TToviBrowseItem* Folder);
  /// Goes to the root; false when the server refuses. Raises as Browse.
  bool MovetoRoot();
  /// Goes up one level; false at the root or when the server refuses. Raises as Browse.
  bool Moveup();
  /// True when the server component is connected and its server can be browsed; never raises.
  bool SupportsBrowsing();
  /// Empty when the last listing holds everything asked for; otherwise, for the
  /// user, why entries are missing (a flat walk cut short by a server whose tree
  /// never ends, see IToviBrowserWalk). Empty too without a browser, or with one
  /// that never cuts a listing.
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

/// DA server component: its connection comes from the protocol registry; it
/// answers status, error-text, item-ID and item-property queries.
class TToviDAServer : public TToviSvr {
public:
  /// A DA server component owned by AOwner (null: by whoever made it), not
  /// connected; ConnectDelay 300 ms.
  explicit TToviDAServer(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TToviDAServer"; }

  /// The connection viewed through the DA contract; null while there is none.
  IToviDAConnection* OPCServer() const;
  /// The server component's own browser: bound while connected.
  TToviBrowser* Browser() const { return FBrowser.get(); }
  /// The server's bandwidth figure (a status call); raises as GetServerInfo.
  int32_t BandWidth();
  /// The number of groups.
  int32_t GroupCount() const { return OPCGroups()->Count(); }
  /// Made on first use through GetGroupsClass, so that a descendant's class is taken.
  TToviGroups* OPCGroups() const;
  /// The settings new groups take, owned by the component.
  TToviDefaultGroup* OPCGroupDefault() const { return FDefaultGroup.get(); }
  /// True once the server asked to shut down (until the next connect).
  bool ShutDownFromServer() const { return FShutDownFromServer; }
  /// Data changes and asynchronous read completions of every group, after the
  /// group's own OnDatachange. Queued: on the main thread (or the worker, see
  /// UseSynchronize); may free groups, items or the component.
  TOnOPCDataChangeEvent OnDatachange;
  /// An asynchronous write completed with failed items (their LastError says why).
  /// Queued as OnDatachange. Without a handler nothing reports the failure but
  /// the items' LastError.
  TOnOPCDataChangeEvent OnWriteError;
  /// An asynchronous write completed without a failed item. Queued as OnDatachange.
  TOnOPCDataChangeEvent OnWriteComplete;

  /// Makes the groups of OPCGroups: descendants answer their own class.
  virtual TToviGroupClass GetGroupClass() const;
  /// Makes OPCGroups: descendants answer their own class.
  virtual TToviGroupsClass GetGroupsClass() const;
  /// Makes the items of every group: descendants answer their own class.
  virtual TToviItemClass GetItemClass() const;
  /// Makes each group's OPCItems: descendants answer their own class.
  virtual TToviItemsClass GetItemsClass() const;
  /// Above 0: every data change also updates the items' display links (TToviGUILink).
  ///@{
  int32_t OPCGUICount() const { return FOPCGUICount; }
  void SetOPCGUICount(int32_t Value) { FOPCGUICount = Value; }
  ///@}
  /// True: item changes (add, remove, activate) are not sent one by one; the
  /// program sends them in batches (TToviItems::OPCAddAllItems, ...).
  ///@{
  bool Batchmode() const { return fBatchmode; }
  void SetBatchmode(bool Value) { fBatchmode = Value; }
  ///@}

  /// The server's status into dState (a call to the server). Not connected:
  /// OnError "Not connected to server", which raises EOPCException unless the
  /// handler says not to (dState is then empty); raises what the server raises.
  void GetServerInfo(tServerStateRecord& dState) override;
  /// The server's text for an error code; empty when it has none. Not connected:
  /// OnError "Not connected to server", which raises EOPCException unless the handler says not to.
  std::wstring GetErrorString(int32_t Errorcode);
  /// The item ID the server gives for property PropId of ItemId. Not connected: as
  /// GetErrorString; raises what the server raises.
  std::wstring LookupItemId(const std::wstring& ItemId, uint16_t PropId);
  /// All properties of one item as lines: id,"description",datatype. False when
  /// any entry carries an error.
  bool QueryAvailableProperties(const std::wstring& ItemId, TStringList& Props);
  /// The value of one property of one item; false when the value is empty.
  bool GetItemProperty(const std::wstring& ItemId, int32_t PropId, TVariant& Value);

  void HandleMsg(TObject* Msg) override;
  void Loaded() override;
  void GetPublishedProperties(TPropList& List) override;

  /// True while the component holds a connection object.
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

/// The properties of one item. Loads itself when it has a server component and
/// its item ID or server changes. A property browser makes one for every item it
/// is given: lists of this very class are carved from shared blocks.
class TToviItemProperties : public TList, public TBlockPooled<TToviItemProperties, (4u << 20)> {
public:
  TToviItemProperties() = default;
  /// The properties of aItemId, loaded from aOPCServer at once (with values); raises
  /// EOPCException when the component is not connected, and what the query raises.
  TToviItemProperties(TToviDAServer* aOPCServer, const std::wstring& aItemId);
  ~TToviItemProperties() override;
  std::wstring ClassName() const override { return L"TToviItemProperties"; }

  /// The item whose properties the list holds; setting another loads them again
  /// when there is a server component (raises as the constructor).
  ///@{
  const std::wstring& ItemId() const { return FItemId; }
  void SetItemId(const std::wstring& Value);
  ///@}
  /// The server component; setting another loads the properties again (raises as the constructor).
  ///@{
  TToviDAServer* OPCServer() const { return FOPCServer; }
  void SetOPCServer(TToviDAServer* Value);
  ///@}
  /// A value of the program's own; the library never reads it.
  ///@{
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t Value) { FTag = Value; }
  ///@}

  /// The property at Index; raises EListError for an index out of bounds.
  TToviItemProperty* GetItem(int Index) const { return static_cast<TToviItemProperty*>(Items(Index)); }
  /// Replaces the entry; the previous one is not disposed of.
  void SetItem(int Index, TToviItemProperty* Value) { SetItems(Index, Value); }
  /// The property with that ID, or null.
  TToviItemProperty* ById(int32_t Id) const;
  /// An enumerator over the properties.
  TToviItemPropertyEnumerator GetEnumerator() const { return TToviItemPropertyEnumerator(this); }
  /// The properties, for a range-based for loop.
  TEnumRange<TToviItemPropertyEnumerator, TList> Entries() const { return TEnumRange<TToviItemPropertyEnumerator, TList>(this); }

  /// True: the entries die with the list.
  bool FOwnProps = true;

private:
  void Load();

  std::wstring FItemId;
  TToviDAServer* FOPCServer = nullptr;
  int32_t FTag = 0;
};

/// Queries the properties of several items in one request.
class TToviPropertyBrowser : public TComponent {
public:
  /// A property browser owned by aOwner (null: by whoever made it). Main thread.
  explicit TToviPropertyBrowser(TComponent* aOwner);
  std::wstring ClassName() const override { return L"TToviPropertyBrowser"; }

  /// The server component asked.
  ///@{
  TToviDAServer* OPCServer() const { return FOPCServer; }
  void SetOPCServer(TToviDAServer* Value) { FOPCServer = Value; }
  ///@}
  /// Whether Execute fetches the properties' values too (default true).
  ///@{
  bool Values() const { return FValues; }
  void SetValues(bool Value) { FValues = Value; }
  ///@}
  /// Whether the property lists die with the browser (default true); false hands
  /// them to the program when the browser is cleared or freed.
  ///@{
  bool OwnObjects() const { return FOwnObjects; }
  void SetOwnObjects(bool Value) { FOwnObjects = Value; }
  ///@}

  /// The number of items added.
  int Count() const { return FItemlist.Count(); }
  /// The same as GetProps.
  TToviItemProperties* Props(int Index) const { return GetProps(Index); }
  /// The property list of the item at Index (owned as OwnObjects says); raises
  /// EListError for an index out of bounds.
  TToviItemProperties* GetProps(int Index) const;
  /// Adds an item to query; its (empty) property list, owned as OwnObjects says.
  TToviItemProperties* AddItem(const std::wstring& ItemId);
  /// Asks for property PropertyId only (call for each; none: every property).
  void AddProperty(int32_t PropertyId);
  /// Drops the items (freeing their lists when OwnObjects) and the property IDs.
  void Clear();
  /// Asks the server for the properties of every added item and waits; true when
  /// every item was queried without error. Raises EOPCException "Not connected to
  /// server" when the component is not connected; with Exception, a failure of
  /// the whole query raises too.
  bool Execute(bool Exception);
  /// The property list of that item (exact ID), or null.
  TToviItemProperties* ByName(const std::wstring& ItemId) const;
  /// One property of one item, or null.
  TToviItemProperty* GetProperty(const std::wstring& ItemId, int32_t PropId) const;
  /// The error of an item that could not be queried (e.g. OPC_E_UNKNOWNITEMID); 0 otherwise.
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

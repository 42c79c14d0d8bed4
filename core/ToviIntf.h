// Shared vocabulary of the client library: enumerations, records, exceptions,
// the message record, the component bases, generic enumerators, quality and
// server-state texts, and the contracts between components and a transport.
#pragma once

#include <objbase.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "tovi/Classes.h"
#include "tovi/ComTypes.h"
#include "tovi/SysUtils.h"

namespace tovi {

// ---------------------------------------------------------------- enumerations

enum tToviConnectionType : uint8_t { coXML = 0, coCOM = 1 };

// Kinds of OPC server; tToviServerSet is a set of them, bit n = member n.
enum tToviServerKind : uint8_t {
  svr_DA10 = 0,
  svr_DA20 = 1,
  svr_DA30 = 2,
  svr_AE10 = 3,
  svr_BA10 = 4,
  svr_BA20 = 5,
  svr_DX10 = 6,
  svr_HDA10 = 7,
};
using tToviServerSet = uint8_t;
constexpr tToviServerSet ServerSet(tToviServerKind K) { return static_cast<tToviServerSet>(1u << K); }
constexpr bool InSet(tToviServerSet S, tToviServerKind K) { return (S & ServerSet(K)) != 0; }
constexpr tToviServerSet AllDAServers = 7;  // svr_DA10, svr_DA20, svr_DA30

// Access-rights filter; the value is the OPC access-rights mask (1 readable, 2 writable).
enum ToviAcesstypeMember : uint8_t { opcReadable = 0, opcWritable = 1 };
using ToviAcesstype = uint8_t;

// Requested or filtered data type; the ordinal is the VARTYPE itself.
enum ToviADatatype : uint8_t {
  vtEMPTY = 0, vtNULL = 1, vtI2 = 2, vtI4 = 3, vtR4 = 4, vtR8 = 5, vtCY = 6, vtDATE = 7,
  vtBSTR = 8, vtDISPATCH = 9, vtERROR = 10, vtBOOL = 11, vtVARIANT = 12, vtUNKNOWN = 13,
  vtDECIMAL = 14, vtundef = 15, vtI1 = 16, vtUI1 = 17, vtUI2 = 18, vtUI4 = 19, vtI8 = 20,
  vtUI8 = 21, vtINT = 22, vtUINT = 23, vtVOID = 24, vtHRESULT = 25, vtPTR = 26,
  vtSAFEARRAY = 27, vtCARRAY = 28, vtUSERDEFINED = 29, vtLPSTR = 30, vtLPWSTR = 31,
};

// The identifiers of the data types ("vtEMPTY" ... "vtLPWSTR"); the index is the VARTYPE.
const std::vector<std::wstring>& DatatypeIdents();

// ---------------------------------------------------------------- records

struct tServerStateRecord {
  TDateTime Starttime = 0;
  TDateTime Currenttime = 0;
  TDateTime LastUpdateTime = 0;
  int32_t ServerState = 0;
  int32_t GroupCount = 0;
  int32_t MaxValues = 0;
  uint32_t BandWidth = 0;
  int32_t MajorVersion = 0;
  int32_t MinorVersion = 0;
  int32_t BuildNumber = 0;
  std::wstring VendorInfo;
  std::wstring Version;
  std::wstring StatusInfo;
  std::wstring ClientHandle;
};

struct tToviGroupStateRec {
  int32_t UpdateRate = 0;
  bool IsActive = false;
  std::wstring Name;
  int32_t TimeBias = 0;
  float DeadBand = 0;
  int32_t LocaleId = 0;
  int32_t ClientHandle = 0;
  int32_t ServerHandle = 0;
  int32_t Holdtime = 0;
  int32_t Waittime = 0;
};

// Fixed-size objects made and disposed of by the hundred thousand are carved from
// shared blocks of 512 slots instead of the heap; emptied blocks are kept for
// the next round up to MaxSpareBytes. Safe from any thread.
class TBlockPool {
public:
  TBlockPool(std::size_t ObjectSize, std::size_t MaxSpareBytes);
  TBlockPool(const TBlockPool&) = delete;
  TBlockPool& operator=(const TBlockPool&) = delete;
  void* Alloc();
  // An object from Alloc of any pool; null does nothing.
  static void Free(void* Object) noexcept;

private:
  struct TBlock;
  void Unlink(TBlock* B);
  void LinkFirst(TBlock* B);

  SRWLOCK FLock = SRWLOCK_INIT;
  const std::size_t FSlotSize;
  const int FMaxSpare;
  TBlock* FRoom = nullptr;   // blocks with a free slot
  TBlock* FSpare = nullptr;  // empty blocks, chained through Next
  int FSpareCount = 0;
};

// Objects of exactly the class T are carved from a pool of their own (keeping
// MaxSpareBytes of emptied blocks); a derived class of another size uses the
// heap, and so does a class aligned beyond what the heap gives by itself (a
// program's item class with alignas(64) members, say), aligned as it asks.
// T derives from TBlockPooled<T, ...>.
template <class T, std::size_t MaxSpareBytes>
class TBlockPooled {
public:
  static void* operator new(std::size_t Size) { return Size == sizeof(T) ? Pool().Alloc() : ::operator new(Size); }
  static void operator delete(void* P, std::size_t Size) noexcept {
    if (Size == sizeof(T))
      TBlockPool::Free(P);
    else
      ::operator delete(P);
  }
  // Chosen by the compiler for over-aligned classes only: never from the pool.
  static void* operator new(std::size_t Size, std::align_val_t Align) { return ::operator new(Size, Align); }
  static void operator delete(void* P, std::size_t, std::align_val_t Align) noexcept { ::operator delete(P, Align); }

private:
  static TBlockPool& Pool() {
    // Never destroyed: objects may be freed by static destructors.
    static TBlockPool* P = new TBlockPool(sizeof(T), MaxSpareBytes);
    return *P;
  }
};

// One property of one item, as a transport's QueryAvailableProperties fills it.
// Property queries make and free a few entries per item, by the ten thousand; a
// slot costs a fraction of an allocation from the heap under Wine.
class TToviItemProperty : public TObject, public TBlockPooled<TToviItemProperty, (8u << 20)> {
public:
  std::wstring ClassName() const override { return L"TToviItemProperty"; }
  const std::wstring& Description() const { return FDescription; }
  int32_t Datatype() const { return FDataType; }
  const TVariant& Value() const { return FValue; }
  int32_t Error() const { return FError; }
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t Value) { FTag = Value; }

  int32_t FId = 0;  // 0 marks the error entry of an item that cannot be queried
  int32_t FError = 0;
  std::wstring FDescription;
  int32_t FDataType = 0;
  TVariant FValue;
  int32_t FTag = 0;
};

// ---------------------------------------------------------------- messages

constexpr int32_t msgServerShutdown = 1025;
constexpr int32_t msgWriteError = 1027;
constexpr int32_t msgWriteComplete = 1028;
constexpr int32_t msgTimer = 1029;
constexpr int32_t msgDataChange = 5634;
/// Completion of a call started through IToviGroupCalls; OParam is a
/// TToviCallResults, IParam the group's ID.
constexpr int32_t msgCallComplete = 5635;

// One notification on its way through a component's message queue. The queue
// owns the record; whoever handles the message owns OParam.
class TToviMsg : public TObject {
public:
  TToviMsg(int32_t AMsgId, int32_t AIParam, TObject* AOParam) : MsgId(AMsgId), IParam(AIParam), OParam(AOParam) {}
  std::wstring ClassName() const override { return L"TToviMsg"; }
  int32_t MsgId;
  int32_t IParam;
  TObject* OParam;
  // The receiving component's connection epoch when it was posted: a message of
  // a connection let go of before the current one is dropped unhandled.
  uint32_t Epoch = 0;
};

// ---------------------------------------------------------------- exceptions

TOVI_DECLARE_EXCEPTION(EOPCException, Exception)
TOVI_DECLARE_EXCEPTION(EOPCBrowserException, EOPCException)
TOVI_DECLARE_EXCEPTION(EOPCGroupException, EOPCException)
TOVI_DECLARE_EXCEPTION(EOPCServerException, EOPCException)
TOVI_DECLARE_EXCEPTION(EOPCServerListException, EOPCServerException)
TOVI_DECLARE_EXCEPTION(EOPCItemException, EOPCException)

// ---------------------------------------------------------------- component bases

class TToviComponent : public TComponent {
public:
  explicit TToviComponent(TComponent* AOwner) : TComponent(AOwner) {}
  std::wstring ClassName() const override { return L"TToviComponent"; }
  // Receives a TToviMsg; nothing here.
  virtual void HandleMsg(TObject* /*Msg*/) {}
  // Every object a transport makes for a component reports its events here.
  // Nothing here; the message queue of the handle component overrides it.
  virtual void PostMsg(int32_t /*MessageId*/, int32_t /*IParam*/, TObject* /*OParam*/) {}
};

// Reference-counted object answering COM-style interfaces; the count changes
// atomically, as such objects may be released from any thread. Implementations
// forward their IUnknown methods with TOVI_IUNKNOWN_METHODS.
class TToviInterfacedObject : public TObject {
public:
  std::wstring ClassName() const override { return L"TToviInterfacedObject"; }

protected:
  ULONG DoAddRef() { return ++FRefCount; }
  ULONG DoRelease() {
    ULONG N = --FRefCount;
    if (N == 0) Free();
    return N;
  }
  // Answers whatever FindInterface finds.
  HRESULT DoQueryInterface(REFIID Iid, void** Obj);
  // The interface pointer for Iid (IUnknown included), or null.
  virtual IUnknown* FindInterface(REFIID Iid) = 0;

private:
  std::atomic<ULONG> FRefCount{0};
};

// Base of transport objects made for a component.
class TToviIntfComponent : public TToviInterfacedObject {
public:
  // Raises EOPCException when AOwner is given but is no TToviComponent.
  explicit TToviIntfComponent(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TToviIntfComponent"; }
  // The owner; raises EOPCException "Owner has nil value" when there is none.
  TToviComponent* GetHandler() const;

  TComponent* Owner = nullptr;
};

#define TOVI_IUNKNOWN_METHODS                                                                  \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID Iid, void** Obj) override {                  \
    return DoQueryInterface(Iid, Obj);                                                         \
  }                                                                                            \
  ULONG STDMETHODCALLTYPE AddRef() override { return DoAddRef(); }                             \
  ULONG STDMETHODCALLTYPE Release() override { return DoRelease(); }

// ---------------------------------------------------------------- enumerators

class TToviListEnumerator {
public:
  explicit TToviListEnumerator(const TList* AList) : FList(AList) {}
  bool MoveNext() {
    if (FIndex >= FList->Count() - 1) return false;
    ++FIndex;
    return true;
  }

protected:
  int32_t FIndex = -1;
  const TList* FList;
};

class TToviCollectionEnumerator {
public:
  explicit TToviCollectionEnumerator(const TCollection* ACollection) : FCollection(ACollection) {}
  bool MoveNext() {
    if (FIndex >= FCollection->Count() - 1) return false;
    ++FIndex;
    return true;
  }

protected:
  int32_t FIndex = -1;
  const TCollection* FCollection;
};

// Typed enumerator over a plain list; also usable in range-based for loops.
template <class T>
class TToviTypedListEnumerator : public TToviListEnumerator {
public:
  using TToviListEnumerator::TToviListEnumerator;
  T* GetCurrent() const { return static_cast<T*>(FList->Items(FIndex)); }
};

template <class T>
class TToviTypedCollectionEnumerator : public TToviCollectionEnumerator {
public:
  using TToviCollectionEnumerator::TToviCollectionEnumerator;
  T* GetCurrent() const { return static_cast<T*>(FCollection->Items(FIndex)); }
};

using TToviItemPropertyEnumerator = TToviTypedListEnumerator<TToviItemProperty>;

// Range-for adapter: for (T* X : Enumerate<TEnumerator>(List)).
template <class TEnum, class TContainer>
class TEnumRange {
public:
  explicit TEnumRange(const TContainer* C) : FC(C) {}
  class iterator {
  public:
    iterator(const TContainer* C, bool End) : FEnum(C), FDone(End || !FEnum.MoveNext()) {}
    auto operator*() const { return FEnum.GetCurrent(); }
    iterator& operator++() {
      FDone = !FEnum.MoveNext();
      return *this;
    }
    bool operator!=(const iterator& O) const { return FDone != O.FDone; }

  private:
    TEnum FEnum;
    bool FDone;
  };
  iterator begin() const { return iterator(FC, false); }
  iterator end() const { return iterator(FC, true); }

private:
  const TContainer* FC;
};

// ---------------------------------------------------------------- browse entries

// One entry of an address-space listing, or a browser's current position. A
// listing of a large address space makes hundreds of thousands of entries at
// once, and the next listing as many again once the last one is freed: emptied
// blocks are kept for the next listing (up to 32 MB), as the heap under Wine
// hands the memory of a freed listing back to the system, and taking it again
// page by page cost more than making the entries themselves.
class TToviBrowseItem : public TObject, public TBlockPooled<TToviBrowseItem, (32u << 20)> {
public:
  std::wstring ClassName() const override { return L"TToviBrowseItem"; }
  // ItemPath "//" ItemName with a path, ItemName alone without.
  std::wstring ItemId() const { return ItemPath.empty() ? ItemName : ItemPath + L"//" + ItemName; }
  // Copies everything; a null Source changes nothing.
  virtual void Assign(const TToviBrowseItem* Source);

  std::wstring Name;      // display name
  std::wstring ItemName;  // fully qualified item ID (of a branch: its ID, to jump to it)
  std::wstring ItemPath;  // path part of an item address; empty from the COM browsers
  bool IsItem = false;
  bool IsFolder = false;
  bool HasChilds = false;
  int32_t Tag = 0;
};

using TToviBrowseEnumerator = TToviTypedListEnumerator<TToviBrowseItem>;

// Appends to Target a copy of every entry of Source that is a browse entry.
void CopyBrowseEntries(const TList& Source, TList& Target);

// The entries of one listing; owns them.
class TToviBrowseItems : public TList {
public:
  ~TToviBrowseItems() override { Clear(); }
  std::wstring ClassName() const override { return L"TToviBrowseItems"; }
  TToviBrowseItem* Items(int Index) const { return GetBrowseItem(Index); }
  TToviBrowseItem* GetBrowseItem(int Index) const { return static_cast<TToviBrowseItem*>(TList::Items(Index)); }
  void Clear() override;
  // Appends a copy of every entry of Source; keeps what the list holds.
  void Assign(const TToviBrowseItems& Source);
  TToviBrowseEnumerator GetEnumerator() const { return TToviBrowseEnumerator(this); }
  TEnumRange<TToviBrowseEnumerator, TList> Entries() const { return TEnumRange<TToviBrowseEnumerator, TList>(this); }

  int32_t Tag = 0;
};

extern const IID IID_IToviBrowser;

// A transport's address-space browser.
struct IToviBrowser : public IUnknown {
  // 1 hierarchical, 2 flat.
  virtual int32_t GetOrganization() = 0;
  virtual bool MoveDown(TToviBrowseItem* Folder) = 0;
  virtual bool Moveto(TToviBrowseItem* Folder) = 0;
  virtual bool MovetoRoot() = 0;
  virtual bool Moveup() = 0;
  // Owned by the browser; callers read it or copy it.
  virtual TToviBrowseItem* GetCurrentPosition() = 0;
  // Foldertype 1 branches, 2 items, 3 both; AccessRights mask (0 any); DataType
  // a VARTYPE (0 any); Filter a name filter (empty none).
  virtual void SetFilter(int32_t Foldertype, int32_t AccessRights, int32_t DataType, const std::wstring& Filter) = 0;
  virtual bool Browse(bool flat) = 0;
  // The list Browse fills; not owned. Emptied (entries disposed of) before each listing.
  virtual void SetBrowseList(TList* BrowseList) = 0;
};

extern const IID IID_IToviBrowserWalk;

// What a browser tells of its listings beyond the published browser contract,
// which stays as it was published; found by QueryInterface on a browser. A
// browser without it lists everything or raises.
struct IToviBrowserWalk : public IUnknown {
  // Empty when the last Browse listed everything it was asked for; otherwise,
  // for the user, why entries are missing: a flat walk left out a branch that
  // contains itself or one deeper than its depth limit, or the listing of a
  // branch inside it was cut off after the limits of one listing (ToviCOMDA.h).
  // A listing that raises has no entries to miss: the text is then that of the
  // cut, if the listing was cut.
  virtual std::wstring GetIncomplete() = 0;
};

// ---------------------------------------------------------------- texts

std::wstring ServerStateToStr(int32_t State);
std::wstring QualityToStr(uint8_t Quality);
std::wstring QualitySubStatusToStr(uint8_t Quality);

// ---------------------------------------------------------------- contracts

// ---------------------------------------------------------------- items

// A lock held for the time of copying a few fields. Under Wine the system's
// locks cost as much again as the rest of taking a reading, for a lock that is
// almost never contended: a waiter spins briefly, then yields.
class TSpinLock {
public:
  void Lock() noexcept {
    while (FLocked.exchange(true, std::memory_order_acquire))
      for (int I = 0; FLocked.load(std::memory_order_relaxed); ++I) {
        if (I < 64) {
          YieldProcessor();
        } else {
          SwitchToThread();
          I = 0;
        }
      }
  }
  void Unlock() noexcept { FLocked.store(false, std::memory_order_release); }

private:
  std::atomic<bool> FLocked{false};
};

// The fields of one item that transports and callbacks read and write directly.
//
// OPC client handles are 32 bits, an address is not: the client handle of an
// item is a key into a process-wide table of live items (LookupItemByHandle).
// A destroyed item's key stays dead, so a server that still sends it reaches
// nothing.
//
// A reading (value, quality, time stamp, error, change count) is written and
// read under the item's own lock: in multi-threaded mode callbacks write it on
// threads of their own while the program reads it. Transports write it through
// TakeReading and TakeResult, never field by field.
class TToviItemData : public TCollectionItem {
public:
  explicit TToviItemData(TCollection* ACollection);
  std::wstring ClassName() const override { return L"TToviItemData"; }

  // One reading of the item, taken as a whole.
  struct TReading {
    TVariant Value;
    int32_t Quality = 0;
    TDateTime TimeStamp = 0;
    HRESULT Error = 0;
    int32_t ChangeCount = 0;
  };
  TReading Reading() const;
  // A server's reading; Value is taken over (left with the item's old value).
  // Changed: one more data change is counted.
  void TakeReading(TVariant& Value, int32_t Quality, TDateTime TimeStamp, HRESULT Error, bool Changed);
  // A call's result for this item: Error kept (0 for success); a failure resets
  // the quality to bad when ResetQuality.
  void TakeResult(HRESULT Error, bool ResetQuality);
  // Quality and error alone (a write's completion).
  void TakeQuality(int32_t Quality);

  uint32_t ClientHandle() const { return FClientHandle; }
  bool IsActive() const { return FIsActive; }
  int32_t CanonicalDatatype() const { return FCanonicalDatatype; }
  TDateTime TimeStamp() const;
  int32_t ServerHandle() const { return FServerHandle; }
  int32_t RequestType() const { return FRequesttype; }
  const std::wstring& ItemID() const { return FItemID; }
  const std::wstring& AccessPath() const { return FAccessPath; }
  int32_t AccessRights() const { return FAccessRights; }
  int32_t Quality() const;
  HRESULT LastError() const;
  void SetLastError(HRESULT Value);
  void* Data() const { return FData; }
  void SetData(void* Value) { FData = Value; }
  const TVariant& WantValue() const { return FWantValue; }
  int32_t ChangeCount() const;
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t Value) { FTag = Value; }
  int32_t WantQuality() const { return FWantQuality; }
  TDateTime WantTimeStamp() const { return FWantTimeStamp; }
  float DeadBand() const { return FDeadBand; }
  void SetDeadBand(float Value) { FDeadBand = Value; }
  int32_t Samplerate() const { return FSamplerate; }
  void SetSamplerate(int32_t Value) { FSamplerate = Value; }
  // A copy: the item's own value may be replaced by a callback at any time.
  TVariant Value() const;

  // One more data change: counts 1 to 2147483646, then starts again at 1.
  void CountChange();

  // The transport group the item was added to (0: none). A group's callbacks
  // take only items whose key is theirs: the handle table is process-wide.
  std::atomic<uint32_t> FGroupKey{0};
  // The last callback that delivered the item, so that a handle a server lists
  // twice in one callback is delivered once.
  std::atomic<uint32_t> FDelivery{0};

  bool FIsActive = false;
  int32_t FEUType = -1;  // -1: not fetched yet
  int32_t FCanonicalDatatype = 0;
  TDateTime FTimeStamp = 0;
  int32_t FServerHandle = -1;  // -1: not on the server
  ToviADatatype FRequestDatatype = vtEMPTY;
  int32_t FRequesttype = 0;  // FRequestDatatype & 0x7F, the VARTYPE sent
  std::wstring FItemID;
  std::wstring FAccessPath;
  int32_t FAccessRights = 0;
  int32_t FQuality = 0;
  HRESULT FLastError = 0;
  void* FData = nullptr;
  TVariant FWantValue;
  TList FGUIItems;  // TObject entries; not owned
  int32_t FChangeCount = 0;
  int32_t FTag = 0;
  int32_t FWantQuality = -1;        // negative: write no quality
  TDateTime FWantTimeStamp = -1.0;  // not above 0: write no time stamp
  float FDeadBand = 0;
  int32_t FSamplerate = 0;
  TVariant FValue;
  TVariant FEUInfo = TVariant::Null();

  // Leaves the handle table before anything of the item goes: a callback that
  // found it is done with it first.
  void BeforeDestruction() override;

protected:
  ~TToviItemData() override;

private:
  // A field of the reading, read under the item's lock.
  template <class T>
  T Locked(const T& Field) const;

  uint32_t FClientHandle;
  mutable TSpinLock FStateLock;
};

// Holds the handle table for lookups while it lives: an item found through it
// is not destroyed until the lookup ends (its destruction waits). Lookups of
// different threads do not wait for each other. Hold no other item lookup and
// call nothing that destroys items meanwhile.
class TToviItemLookup {
public:
  TToviItemLookup();
  ~TToviItemLookup();
  TToviItemLookup(const TToviItemLookup&) = delete;
  TToviItemLookup& operator=(const TToviItemLookup&) = delete;
  TToviItemData* Find(uint32_t Handle) const;
  // ItemRemovals as it stands while the lookup lives.
  uint64_t Removals() const;
};

// How many items have left the handle table so far: while it stands still, no
// item has been destroyed.
uint64_t ItemRemovals();

// The live item whose client handle is Handle, or null (never issued, or the
// item is gone). Constant time; any thread.
TToviItemData* LookupItemByHandle(uint32_t Handle);

// ---------------------------------------------------------------- groups

extern const IID IID_IToviGroup;

// A transport's group on a server. ItemList holds TToviItemData entries; the
// transport reads and writes their fields. Boolean answers are true only when
// every item succeeded; a per-item failure lands in the item's FLastError, a
// failure of the whole call raises.
struct IToviGroup : public IUnknown {
  // Detaches callbacks, releases the server group and removes it from the server
  // unless ShutdownFromServer or ServerHandle is -1; ServerHandle becomes -1.
  virtual void RemoveGroup(bool ShutdownFromServer, int32_t& ServerHandle) = 0;
  virtual void SetName(const std::wstring& Name) = 0;
  virtual void GetState(tToviGroupStateRec& State) = 0;
  // UpdateRate comes back as the rate the server granted.
  virtual void SetState(int32_t& UpdateRate, bool Active, int32_t TimeBias, float DeadBand, int32_t LocaleId,
                        int32_t ClientHandle, int32_t Holdtime, int32_t Waittime) = 0;
  virtual bool SyncWrite(TList& ItemList) = 0;
  virtual bool AsyncWrite(TList& ItemList) = 0;
  virtual bool AsyncRead(TList& ItemList) = 0;
  virtual bool SyncRead(TList& ItemList, bool ReadFromCache) = 0;
  virtual bool GetEUInfos(TList& ItemList) = 0;
  virtual void CancelLastAsyncCall() = 0;
  virtual void RefreshMaxAge(int32_t MaxAge) = 0;
  // Add false only validates the items.
  virtual bool AddItems(TList& ItemList, bool Add) = 0;
  // With ShutdownFromServer only the items' server handles are forgotten.
  virtual bool RemoveItems(bool ShutdownFromServer, TList& ItemList) = 0;
  virtual bool SetActiveState(TList& ItemList, bool Active) = 0;
  virtual bool SetDatatypes(TList& ItemList) = 0;
  virtual TObject* GetObject() = 0;
  // ServerHandle receives the server's group handle, UpdateRate the granted
  // rate; Advise also subscribes to data changes.
  virtual void AddGroup(int32_t& ServerHandle, const std::wstring& Name, int32_t ClientHandle, bool Active,
                        float DeadBand, int32_t TimeBias, int32_t LocaleId, int32_t& UpdateRate, bool Advise,
                        int32_t Holdtime, int32_t Waittime) = 0;
};

extern const IID IID_IToviGroupCalls;

/// Asynchronous calls of a transport's group that report back one by one:
/// each call answers its transaction, and its completion, refresh result or
/// cancel completion reaches the group's component as one msgCallComplete
/// (a TToviCallResults under that transaction) instead of the data change or
/// write event the IToviGroup calls raise. The items still take the readings
/// and results. Found by QueryInterface on a group; the published IToviGroup
/// stays as it was. A completion of a transaction the group never started is
/// ignored. Calls fail (raise EOPCGroupException) on a DA 1.0 server, whose
/// data streams name no client transaction.
struct IToviGroupCalls : public IUnknown {
  /// Reads the items from the device. Transaction receives the call's
  /// transaction (never 0) also when some items failed; per-item failures are
  /// in the items' LastError (false then). Raises when the whole call failed.
  virtual bool AsyncReadCall(TList& ItemList, uint32_t& Transaction) = 0;
  /// Writes each item's wanted value; as AsyncReadCall.
  virtual bool AsyncWriteCall(TList& ItemList, uint32_t& Transaction) = 0;
  /// Refreshes every active item of the active group (MaxAge 0: from the
  /// device, else from a cache no older than MaxAge ms). Raises on failure.
  virtual void RefreshCall(int32_t MaxAge, uint32_t& Transaction) = 0;
  /// Asks the server to cancel the open call Transaction; its cancel
  /// completion (or its completion, when the server finished first) follows.
  /// False when no call of the group is open under Transaction (never
  /// started, completed, or forgotten as one of more than MaxOpenCalls);
  /// raises when the server refuses the cancel.
  virtual bool CancelCall(uint32_t Transaction) = 0;
};

extern const IID IID_IToviConnection;
extern const IID IID_IToviDAConnection;
extern const IID IID_IToviServerBrowser;

struct IToviConnection : public IUnknown {
  // Creates the server object, waits Delay ms, attaches the shutdown sink and
  // announces ClientName. Raises on failure.
  virtual void Connect(const std::wstring& ClientName, const std::wstring& Server, const std::wstring& Computer,
                       const TStringList& Params, int32_t Delay) = 0;
  virtual void Disconnect() = 0;
  virtual int32_t GetLocaleId() = 0;
  virtual void SetLocaleId(int32_t Value) = 0;
  // 1 DA 1.0, 2 DA 2.0, 3 DA 3.0, 4 XML DA 1.0.
  virtual int32_t Servertype() = 0;
  virtual TObject* GetObject() = 0;
  virtual tToviConnectionType Connectiontype() = 0;
  virtual bool SetClientName(const std::wstring& ClientName) = 0;
  // Keep-alive probe: true when the server answered a status request.
  virtual bool DoTimer() = 0;
};

extern const IID IID_IToviConnectionSettings;

// Settings a connection may take beyond the published connection contract,
// which stays as it was published; found by QueryInterface on a connection.
// A transport without it works uncapped, with its own call timeout.
struct IToviConnectionSettings : public IUnknown {
  // The highest DA version whose interfaces may be used (1 to 3; 0: no cap).
  // Takes effect with the next Connect.
  virtual void SetMaxVersion(int32_t Version) = 0;
  // How long the keep-alive probe waits for the server's answer (ms; 0: no
  // limit) before it counts the server as not answering.
  virtual void SetCallTimeout(int32_t Ms) = 0;
};

extern const IID IID_IToviConnectionSettings2;

// Further settings, found by QueryInterface on a connection.
struct IToviConnectionSettings2 : public IToviConnectionSettings {
  // Bounded: the next Connect creates the server object on a helper thread and
  // gives up on it (failing with a time-out error) once it has waited the call
  // timeout; the helper thread lets go of whatever comes late. For reconnects
  // made on the program's behalf, which must not hold the program longer.
  virtual void SetBoundedActivation(bool Bounded) = 0;
};

struct IToviDAConnection : public IToviConnection {
  virtual std::wstring GetErrorString(int32_t Errorcode) = 0;
  virtual std::wstring ErrorIDToString(int32_t Errorcode) = 0;
  virtual bool QueryAvailableProperties(TStringList& ItemIds, const TStringList& PropIds, bool Values,
                                        bool Exception) = 0;
  virtual std::wstring LookupItemId(const std::wstring& ItemId, int32_t PropId) = 0;
  virtual void GetServerInfo(tServerStateRecord& dState, int32_t Options) = 0;
  virtual TComPtr<IToviBrowser> CreateBrowser() = 0;
};

using tToviAddServerEvent = std::function<void(const std::wstring& Caption, const std::wstring& Name,
                                               const std::wstring& ClsId, tToviServerSet ServerType)>;

struct IToviServerBrowser : public IUnknown {
  virtual void Execute(tToviServerSet Servertype, const std::wstring& Computer, int32_t Options,
                       const tToviAddServerEvent& AddServerEvent) = 0;
};

}  // namespace tovi

#if defined(__MINGW32__)
__CRT_UUID_DECL(tovi::IToviConnection, 0x2E0EDBB1, 0xC374, 0x4575, 0xB7, 0xAC, 0x0C, 0xCB, 0xAB, 0x09, 0x73, 0xB9)
__CRT_UUID_DECL(tovi::IToviConnectionSettings, 0xBDF997B2, 0xF16F, 0x4150, 0x9E, 0x99, 0x34, 0xD1, 0xB3, 0x23, 0x3E, 0xEB)
__CRT_UUID_DECL(tovi::IToviConnectionSettings2, 0x9D635DD4, 0x95A9, 0x43FC, 0xB6, 0xEF, 0xB1, 0xD2, 0x88, 0x6B, 0xC6, 0x58)
__CRT_UUID_DECL(tovi::IToviDAConnection, 0xB64D9A7C, 0x1FA9, 0x4AC3, 0x90, 0x49, 0x3C, 0x36, 0x44, 0x85, 0x80, 0xDD)
__CRT_UUID_DECL(tovi::IToviServerBrowser, 0xEE37583A, 0xB0C2, 0x41C2, 0xA2, 0x63, 0xCE, 0xAE, 0x06, 0x01, 0xCD, 0x55)
__CRT_UUID_DECL(tovi::IToviBrowser, 0xB17D0EFD, 0xA7E8, 0x4DA3, 0xBC, 0x3B, 0xDE, 0x22, 0xAE, 0x3E, 0x73, 0xE9)
__CRT_UUID_DECL(tovi::IToviBrowserWalk, 0xC915F31F, 0x1779, 0x42E3, 0xAC, 0x6B, 0x13, 0xB5, 0x8E, 0x4E, 0xFC, 0x88)
__CRT_UUID_DECL(tovi::IToviGroupCalls, 0x5B0A3E61, 0x2C9D, 0x4F17, 0x8E, 0x44, 0x7A, 0x1D, 0x90, 0x3B, 0x6C, 0x25)
__CRT_UUID_DECL(tovi::IToviGroup, 0x0B39CD52, 0x407F, 0x4983, 0xA1, 0xEF, 0x33, 0xE3, 0x6A, 0xCA, 0xA2, 0xC3)
#else
namespace tovi {
struct __declspec(uuid("2E0EDBB1-C374-4575-B7AC-0CCBAB0973B9")) IToviConnection;
struct __declspec(uuid("BDF997B2-F16F-4150-9E99-34D1B3233EEB")) IToviConnectionSettings;
struct __declspec(uuid("9D635DD4-95A9-43FC-B6EF-B1D2886BC658")) IToviConnectionSettings2;
struct __declspec(uuid("B64D9A7C-1FA9-4AC3-9049-3C36448580DD")) IToviDAConnection;
struct __declspec(uuid("EE37583A-B0C2-41C2-A263-CEAE0601CD55")) IToviServerBrowser;
struct __declspec(uuid("B17D0EFD-A7E8-4DA3-BC3B-DE22AE3E73E9")) IToviBrowser;
struct __declspec(uuid("C915F31F-1779-42E3-AC6B-13B58E4EFC88")) IToviBrowserWalk;
struct __declspec(uuid("0B39CD52-407F-4983-A1EF-33E36ACAA2C3")) IToviGroup;
struct __declspec(uuid("5B0A3E61-2C9D-4F17-8E44-7A1D903B6C25")) IToviGroupCalls;
}  // namespace tovi
#endif

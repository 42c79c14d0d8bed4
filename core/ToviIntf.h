/// @file
/// Shared vocabulary of the client library: enumerations, records, exceptions,
/// the message record, the component bases, generic enumerators, quality and
/// server-state texts, and the contracts between components and a transport.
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

/// The protocol of a connection: COM (the only one built) or XML-DA (not built).
enum tToviConnectionType : uint8_t { coXML = 0, coCOM = 1 };

/// Kinds of OPC server; tToviServerSet is a set of them, bit n = member n.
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
/// A set of tToviServerKind (bit n = member n).
using tToviServerSet = uint8_t;
/// The set holding K alone.
constexpr tToviServerSet ServerSet(tToviServerKind K) { return static_cast<tToviServerSet>(1u << K); }
/// True when S holds K.
constexpr bool InSet(tToviServerSet S, tToviServerKind K) { return (S & ServerSet(K)) != 0; }
constexpr tToviServerSet AllDAServers = 7;  ///< svr_DA10, svr_DA20, svr_DA30

/// Access-rights filter; the value is the OPC access-rights mask (1 readable, 2 writable).
enum ToviAcesstypeMember : uint8_t { opcReadable = 0, opcWritable = 1 };
/// A set of ToviAcesstypeMember: the OPC access-rights mask (0: any).
using ToviAcesstype = uint8_t;

/// Requested or filtered data type; the ordinal is the VARTYPE itself.
enum ToviADatatype : uint8_t {
  vtEMPTY = 0, vtNULL = 1, vtI2 = 2, vtI4 = 3, vtR4 = 4, vtR8 = 5, vtCY = 6, vtDATE = 7,
  vtBSTR = 8, vtDISPATCH = 9, vtERROR = 10, vtBOOL = 11, vtVARIANT = 12, vtUNKNOWN = 13,
  vtDECIMAL = 14, vtundef = 15, vtI1 = 16, vtUI1 = 17, vtUI2 = 18, vtUI4 = 19, vtI8 = 20,
  vtUI8 = 21, vtINT = 22, vtUINT = 23, vtVOID = 24, vtHRESULT = 25, vtPTR = 26,
  vtSAFEARRAY = 27, vtCARRAY = 28, vtUSERDEFINED = 29, vtLPSTR = 30, vtLPWSTR = 31,
};

/// The identifiers of the data types ("vtEMPTY" ... "vtLPWSTR"); the index is the VARTYPE.
const std::vector<std::wstring>& DatatypeIdents();

// ---------------------------------------------------------------- records

/// A server's status (IOPCServer::GetStatus), as the components report it.
/// Times are local date-times; 0 when the server gave none.
struct tServerStateRecord {
  /// When the server started.
  TDateTime Starttime = 0;
  /// The server's current time.
  TDateTime Currenttime = 0;
  /// When the server last sent a data change to this client.
  TDateTime LastUpdateTime = 0;
  /// OPCSERVERSTATE: 1 running, 2 failed, 3 no configuration, 4 suspended, 5 test (ServerStateToStr).
  int32_t ServerState = 0;
  /// The groups of this client on the server.
  int32_t GroupCount = 0;
  /// Unused by DA (0).
  int32_t MaxValues = 0;
  /// The server's bandwidth figure (0xFFFFFFFF: unknown).
  uint32_t BandWidth = 0;
  /// The server's major version.
  int32_t MajorVersion = 0;
  /// The server's minor version.
  int32_t MinorVersion = 0;
  /// The server's build number.
  int32_t BuildNumber = 0;
  /// The server's vendor text.
  std::wstring VendorInfo;
  /// "major.minor.build" as text.
  std::wstring Version;
  /// The server's status text (DA 3.0), else empty.
  std::wstring StatusInfo;
  /// Unused by DA (empty).
  std::wstring ClientHandle;
};

/// A group's state as the server reports it (IOPCGroupStateMgt::GetState).
struct tToviGroupStateRec {
  /// The update rate the server granted (ms).
  int32_t UpdateRate = 0;
  /// Whether the group is active.
  bool IsActive = false;
  /// The group's name on the server.
  std::wstring Name;
  /// Minutes from UTC of the group's device time.
  int32_t TimeBias = 0;
  /// The percent deadband of analog items.
  float DeadBand = 0;
  /// The group's locale.
  int32_t LocaleId = 0;
  /// The client's handle of the group.
  int32_t ClientHandle = 0;
  /// The server's handle of the group.
  int32_t ServerHandle = 0;
  /// XML-DA only (0).
  int32_t Holdtime = 0;
  /// XML-DA only (0).
  int32_t Waittime = 0;
};

/// @cond INTERNAL
// The library's allocator of its most numerous objects (items, browse entries,
// properties): their base class, so it stays in this header; nothing a
// program calls.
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
/// @endcond

/// One property of one item, as a transport's QueryAvailableProperties fills it
/// (TToviItemProperties holds them). Property queries make and free a few
/// entries per item, by the ten thousand: they come from shared blocks.
class TToviItemProperty : public TObject, public TBlockPooled<TToviItemProperty, (8u << 20)> {
public:
  std::wstring ClassName() const override { return L"TToviItemProperty"; }
  /// The property's description as the server gives it.
  const std::wstring& Description() const { return FDescription; }
  /// The VARTYPE of the property's value.
  int32_t Datatype() const { return FDataType; }
  /// The value, when values were asked for and the server gave one (else empty).
  const TVariant& Value() const { return FValue; }
  /// The server's result for this property (S_OK, or a failure such as OPC_E_INVALID_PID).
  int32_t Error() const { return FError; }
  /// A value of the program's own; the library never reads it.
  ///@{
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t Value) { FTag = Value; }
  ///@}

  /// The property ID (1 the canonical data type, 5 the access rights, ...); 0
  /// marks the error entry of an item that cannot be queried (Error says why).
  int32_t FId = 0;
  /// @cond INTERNAL
  // Filled by the transport; a program reads them through the accessors.
  int32_t FError = 0;
  std::wstring FDescription;
  int32_t FDataType = 0;
  TVariant FValue;
  int32_t FTag = 0;
  /// @endcond
};

// ---------------------------------------------------------------- messages

/// The server asked its clients to disconnect (OParam: the reason as a TToviMsg text).
constexpr int32_t msgServerShutdown = 1025;
/// An asynchronous write completed with a failed item (OParam: the items).
constexpr int32_t msgWriteError = 1027;
/// An asynchronous write completed (OParam: the items).
constexpr int32_t msgWriteComplete = 1028;
/// The keep-alive timer ticked.
constexpr int32_t msgTimer = 1029;
/// A data change or read completion (IParam: the group's ID, OParam: the items).
constexpr int32_t msgDataChange = 5634;
/// Completion of a call started through IToviGroupCalls; OParam is a
/// TToviCallResults, IParam the group's ID.
constexpr int32_t msgCallComplete = 5635;

/// One notification on its way through a component's message queue. The queue
/// owns the record; whoever handles the message owns OParam.
class TToviMsg : public TObject {
public:
  /// A message: AMsgId one of the msg... numbers, AIParam and AOParam its arguments.
  TToviMsg(int32_t AMsgId, int32_t AIParam, TObject* AOParam) : MsgId(AMsgId), IParam(AIParam), OParam(AOParam) {}
  std::wstring ClassName() const override { return L"TToviMsg"; }
  /// One of the msg... numbers.
  int32_t MsgId;
  /// The message's number argument.
  int32_t IParam;
  /// The message's object argument (null when none); its handler owns it.
  TObject* OParam;
  /// The receiving component's connection epoch when it was posted: a message of
  /// a connection let go of before the current one is dropped unhandled.
  uint32_t Epoch = 0;
};

// ---------------------------------------------------------------- exceptions

/// Root of the library's OPC errors: a failed call, a server that is not connected, an OPC result code (ErrorCodeToMessage gives the text).
TOVI_DECLARE_EXCEPTION(EOPCException, Exception)
/// An address-space browser that cannot browse (no server, not connected, a listing the server refused or one beyond the limits).
TOVI_DECLARE_EXCEPTION(EOPCBrowserException, EOPCException)
/// A group that cannot be made, named or found.
TOVI_DECLARE_EXCEPTION(EOPCGroupException, EOPCException)
/// A server that cannot be reached or is not connected; an item that is not on the server.
TOVI_DECLARE_EXCEPTION(EOPCServerException, EOPCException)
/// Another computer whose OPC server enumerator cannot be used.
TOVI_DECLARE_EXCEPTION(EOPCServerListException, EOPCServerException)
/// Items the server refused (the message lists them with their errors), or an item that cannot be changed now.
TOVI_DECLARE_EXCEPTION(EOPCItemException, EOPCException)

// ---------------------------------------------------------------- component bases

/// Base of the library's components: they receive the notifications of the
/// objects a transport makes for them.
class TToviComponent : public TComponent {
public:
  /// A component owned by AOwner (null: by whoever made it).
  explicit TToviComponent(TComponent* AOwner) : TComponent(AOwner) {}
  std::wstring ClassName() const override { return L"TToviComponent"; }
  // Receives a TToviMsg; nothing here.
  /// Receives a TToviMsg (the caller keeps the record); nothing here.
  virtual void HandleMsg(TObject* /*Msg*/) {}
  // Every object a transport makes for a component reports its events here.
  // Nothing here; the message queue of the handle component overrides it.
  /// Every object a transport makes for a component reports its events here. Any
  /// thread; OParam belongs to the component from now on. Nothing here (OParam is
  /// not freed); the message queue of the handle component overrides it.
  virtual void PostMsg(int32_t /*MessageId*/, int32_t /*IParam*/, TObject* /*OParam*/) {}
};

/// Reference-counted object answering COM-style interfaces; the count changes
/// atomically, as such objects may be released from any thread. Implementations
/// forward their IUnknown methods with TOVI_IUNKNOWN_METHODS.
class TToviInterfacedObject : public TObject {
public:
  std::wstring ClassName() const override { return L"TToviInterfacedObject"; }

protected:
  /// One more reference (atomic); the count.
  ULONG DoAddRef() { return ++FRefCount; }
  /// One reference less (atomic); the object is freed with the last. The count.
  ULONG DoRelease() {
    ULONG N = --FRefCount;
    if (N == 0) Free();
    return N;
  }
  /// Answers whatever FindInterface finds.
  HRESULT DoQueryInterface(REFIID Iid, void** Obj);
  /// The interface pointer for Iid (IUnknown included), or null.
  virtual IUnknown* FindInterface(REFIID Iid) = 0;

private:
  std::atomic<ULONG> FRefCount{0};
};

/// Base of transport objects made for a component.
class TToviIntfComponent : public TToviInterfacedObject {
public:
  /// Raises EOPCException when AOwner is given but is no TToviComponent.
  explicit TToviIntfComponent(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TToviIntfComponent"; }
  /// The owner; raises EOPCException "Owner has nil value" when there is none.
  TToviComponent* GetHandler() const;

  /// The component the object reports to (null for objects made for none).
  TComponent* Owner = nullptr;
};

/// IUnknown's three methods forwarded to TToviInterfacedObject's DoQueryInterface,
/// DoAddRef and DoRelease; put in the public part of an implementation class.
#define TOVI_IUNKNOWN_METHODS                                                                  \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID Iid, void** Obj) override {                  \
    return DoQueryInterface(Iid, Obj);                                                         \
  }                                                                                            \
  ULONG STDMETHODCALLTYPE AddRef() override { return DoAddRef(); }                             \
  ULONG STDMETHODCALLTYPE Release() override { return DoRelease(); }

// ---------------------------------------------------------------- enumerators

/// Walks a TList by index: MoveNext, then the current entry (typed in
/// TToviTypedListEnumerator). The list must not change during the walk.
class TToviListEnumerator {
public:
  /// Before the first entry of AList.
  explicit TToviListEnumerator(const TList* AList) : FList(AList) {}
  /// Steps to the next entry; false past the last.
  bool MoveNext() {
    if (FIndex >= FList->Count() - 1) return false;
    ++FIndex;
    return true;
  }

protected:
  /// The current index.
  int32_t FIndex = -1;
  /// The list walked.
  const TList* FList;
};

/// Walks a TCollection by index, as TToviListEnumerator walks a list.
class TToviCollectionEnumerator {
public:
  /// Before the first item of ACollection.
  explicit TToviCollectionEnumerator(const TCollection* ACollection) : FCollection(ACollection) {}
  /// Steps to the next item; false past the last.
  bool MoveNext() {
    if (FIndex >= FCollection->Count() - 1) return false;
    ++FIndex;
    return true;
  }

protected:
  /// The current index.
  int32_t FIndex = -1;
  /// The collection walked.
  const TCollection* FCollection;
};

/// Typed enumerator over a plain list; also usable in range-based for loops.
template <class T>
class TToviTypedListEnumerator : public TToviListEnumerator {
public:
  using TToviListEnumerator::TToviListEnumerator;
  /// The current entry.
  T* GetCurrent() const { return static_cast<T*>(FList->Items(FIndex)); }
};

template <class T>
/// Typed enumerator over a collection; also usable in range-based for loops (TEnumRange).
class TToviTypedCollectionEnumerator : public TToviCollectionEnumerator {
public:
  using TToviCollectionEnumerator::TToviCollectionEnumerator;
  /// The current item.
  T* GetCurrent() const { return static_cast<T*>(FCollection->Items(FIndex)); }
};

/// Enumerator over the entries of a TToviItemProperties.
using TToviItemPropertyEnumerator = TToviTypedListEnumerator<TToviItemProperty>;

/// Range-for adapter: for (T* X : Enumerate<TEnumerator>(List)).
template <class TEnum, class TContainer>
class TEnumRange {
public:
  /// The entries of C.
  explicit TEnumRange(const TContainer* C) : FC(C) {}
  /// An input iterator over the entries.
  class iterator {
  public:
    /// At the first entry of C, or the end (End).
    iterator(const TContainer* C, bool End) : FEnum(C), FDone(End || !FEnum.MoveNext()) {}
    /// The current entry.
    auto operator*() const { return FEnum.GetCurrent(); }
    /// Steps to the next entry.
    iterator& operator++() {
      FDone = !FEnum.MoveNext();
      return *this;
    }
    /// True while one of the two has not reached the end.
    bool operator!=(const iterator& O) const { return FDone != O.FDone; }

  private:
    TEnum FEnum;
    bool FDone;
  };
  /// At the first entry.
  iterator begin() const { return iterator(FC, false); }
  /// Past the last entry.
  iterator end() const { return iterator(FC, true); }

private:
  const TContainer* FC;
};

// ---------------------------------------------------------------- browse entries

/// One entry of an address-space listing, or a browser's current position.
/// Entries come from shared blocks, kept for the next listing (up to 32 MB): a
/// listing of a large address space makes hundreds of thousands at once.
class TToviBrowseItem : public TObject, public TBlockPooled<TToviBrowseItem, (32u << 20)> {
public:
  std::wstring ClassName() const override { return L"TToviBrowseItem"; }
  /// ItemPath "//" ItemName with a path, ItemName alone without.
  std::wstring ItemId() const { return ItemPath.empty() ? ItemName : ItemPath + L"//" + ItemName; }
  /// Copies everything; a null Source changes nothing.
  virtual void Assign(const TToviBrowseItem* Source);

  std::wstring Name;      ///< display name
  std::wstring ItemName;  ///< fully qualified item ID (of a branch: its ID, to jump to it)
  std::wstring ItemPath;  ///< path part of an item address; empty from the COM browsers
  /// An item (a leaf); it can be added to a group by ItemId.
  bool IsItem = false;
  /// A branch; MoveDown enters it.
  bool IsFolder = false;
  /// A branch the server says has children.
  bool HasChilds = false;
  /// A value of the program's own; the library never reads it.
  int32_t Tag = 0;
};

/// Enumerator over the entries of a TToviBrowseItems.
using TToviBrowseEnumerator = TToviTypedListEnumerator<TToviBrowseItem>;

/// Appends to Target a copy of every entry of Source that is a browse entry.
void CopyBrowseEntries(const TList& Source, TList& Target);

/// The entries of one listing; owns them.
class TToviBrowseItems : public TList {
public:
  ~TToviBrowseItems() override { Clear(); }
  std::wstring ClassName() const override { return L"TToviBrowseItems"; }
  /// The entry at Index, owned by the list; raises EListError for an index out of bounds.
  TToviBrowseItem* Items(int Index) const { return GetBrowseItem(Index); }
  /// The same as Items.
  TToviBrowseItem* GetBrowseItem(int Index) const { return static_cast<TToviBrowseItem*>(TList::Items(Index)); }
  void Clear() override;
  /// Appends a copy of every entry of Source; keeps what the list holds.
  void Assign(const TToviBrowseItems& Source);
  /// An enumerator over the entries.
  TToviBrowseEnumerator GetEnumerator() const { return TToviBrowseEnumerator(this); }
  /// The entries, for a range-based for loop.
  TEnumRange<TToviBrowseEnumerator, TList> Entries() const { return TEnumRange<TToviBrowseEnumerator, TList>(this); }

  /// A value of the program's own; the library never reads it.
  int32_t Tag = 0;
};

/// The interface ID of IToviBrowser.
extern const IID IID_IToviBrowser;

/// A transport's address-space browser.
struct IToviBrowser : public IUnknown {
  /// 1 hierarchical, 2 flat.
  virtual int32_t GetOrganization() = 0;
  /// Enters the branch Folder (an entry of the last listing); false when the server refuses.
  virtual bool MoveDown(TToviBrowseItem* Folder) = 0;
  /// Goes to the position Folder stands for (a branch or a saved position); false when the server refuses.
  virtual bool Moveto(TToviBrowseItem* Folder) = 0;
  /// Goes to the root; false when the server refuses.
  virtual bool MovetoRoot() = 0;
  /// Goes up one level; false at the root or when the server refuses.
  virtual bool Moveup() = 0;
  /// Owned by the browser; callers read it or copy it.
  virtual TToviBrowseItem* GetCurrentPosition() = 0;
  /// Foldertype 1 branches, 2 items, 3 both; AccessRights mask (0 any); DataType
  /// a VARTYPE (0 any); Filter a name filter (empty none).
  virtual void SetFilter(int32_t Foldertype, int32_t AccessRights, int32_t DataType, const std::wstring& Filter) = 0;
  /// Lists the current branch with the filter (flat: every item below it, as
  /// item IDs) into the browse list; raises EOPCBrowserException when the server fails.
  virtual bool Browse(bool flat) = 0;
  /// The list Browse fills; not owned. Emptied (entries disposed of) before each listing.
  virtual void SetBrowseList(TList* BrowseList) = 0;
};

/// The interface ID of IToviBrowserWalk.
extern const IID IID_IToviBrowserWalk;

/// What a browser tells of its listings beyond the published browser contract,
/// which stays as it was published; found by QueryInterface on a browser. A
/// browser without it lists everything or raises.
struct IToviBrowserWalk : public IUnknown {
  /// Empty when the last Browse listed everything it was asked for; otherwise,
  /// for the user, why entries are missing: a flat walk left out a branch that
  /// contains itself or one deeper than its depth limit, or the listing of a
  /// branch inside it was cut off after the limits of one listing (ToviCOMDA.h).
  /// A listing that raises has no entries to miss: the text is then that of the
  /// cut, if the listing was cut.
  virtual std::wstring GetIncomplete() = 0;
};

// ---------------------------------------------------------------- texts

/// The text of an OPCSERVERSTATE (1 to 5: "running", "failed", "no config", "suspended", "test"); empty for others.
std::wstring ServerStateToStr(int32_t State);
/// "good", "uncertain" or "bad", followed by the sub-status (QualitySubStatusToStr).
std::wstring QualityToStr(uint8_t Quality);
/// The name of the quality's sub-status ("CommFailure", "LastKnownValue", ...); empty for none.
std::wstring QualitySubStatusToStr(uint8_t Quality);

// ---------------------------------------------------------------- contracts

// ---------------------------------------------------------------- items

/// @cond INTERNAL
// The lock of an item's reading (TToviItemData): a member of the item, so it
// stays in this header; nothing a program calls.
// A lock held for the time of copying a few fields: a waiter spins briefly,
// then yields (ToviIntf.cpp says why not the system's lock).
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
/// @endcond

/// The fields of one item that transports and callbacks read and write directly.
///
/// OPC client handles are 32 bits, an address is not: the client handle of an
/// item is a key into a process-wide table of live items (LookupItemByHandle).
/// A destroyed item's key stays dead, so a server that still sends it reaches
/// nothing.
///
/// A reading (value, quality, time stamp, error, change count) is written and
/// read under the item's own lock: in multi-threaded mode callbacks write it on
/// threads of their own while the program reads it. Transports write it through
/// TakeReading and TakeResult, never field by field.
class TToviItemData : public TCollectionItem {
public:
  /// An item in ACollection (null: detached), entered in the handle table under a new client handle.
  explicit TToviItemData(TCollection* ACollection);
  std::wstring ClassName() const override { return L"TToviItemData"; }

  /// One reading of the item, taken as a whole.
  struct TReading {
    /// The value (empty before the first reading).
    TVariant Value;
    /// The OPC quality (0xC0 and above: good).
    int32_t Quality = 0;
    /// The server's time stamp, local time; 0 without one.
    TDateTime TimeStamp = 0;
    /// The item's last result (0: success).
    HRESULT Error = 0;
    /// Data changes so far (CountChange).
    int32_t ChangeCount = 0;
  };
  /// The reading, taken under the item's lock in one piece: value, quality, time
  /// stamp and error of the same moment. Any thread.
  TReading Reading() const;
  /// A server's reading; Value is taken over (left with the item's old value).
  /// Changed: one more data change is counted.
  void TakeReading(TVariant& Value, int32_t Quality, TDateTime TimeStamp, HRESULT Error, bool Changed);
  /// A call's result for this item: Error kept (0 for success); a failure resets
  /// the quality to bad when ResetQuality.
  void TakeResult(HRESULT Error, bool ResetQuality);
  /// Quality and error alone (a write's completion).
  void TakeQuality(int32_t Quality);

  /// The item's client handle: its key in the process-wide handle table (LookupItemByHandle).
  uint32_t ClientHandle() const { return FClientHandle; }
  /// Whether the item is active on the server (it then gets data changes).
  bool IsActive() const { return FIsActive; }
  /// The item's VARTYPE on the server (known once added; 0 before).
  int32_t CanonicalDatatype() const { return FCanonicalDatatype; }
  /// The time stamp of the last reading (local time; 0 without one). Any thread.
  TDateTime TimeStamp() const;
  /// The server's handle of the item; -1 while it is not on the server.
  int32_t ServerHandle() const { return FServerHandle; }
  /// The VARTYPE asked of the server for values (0: its canonical type).
  int32_t RequestType() const { return FRequesttype; }
  /// The item ID on the server.
  const std::wstring& ItemID() const { return FItemID; }
  /// The access path (usually empty).
  const std::wstring& AccessPath() const { return FAccessPath; }
  /// The access rights the server gave (1 readable, 2 writable).
  int32_t AccessRights() const { return FAccessRights; }
  /// The quality of the last reading or call (0xC0 and above: good). Any thread.
  int32_t Quality() const;
  /// The item's last result (0: success); ErrorCodeToMessage gives its text. Any thread.
  ///@{
  HRESULT LastError() const;
  void SetLastError(HRESULT Value);
  ///@}
  /// A pointer of the program's own; the library never reads it.
  ///@{
  void* Data() const { return FData; }
  void SetData(void* Value) { FData = Value; }
  ///@}
  /// The value of the write in progress (for the transport).
  const TVariant& WantValue() const { return FWantValue; }
  /// Data changes counted so far (1 to 2147483646, then 1 again). Any thread.
  int32_t ChangeCount() const;
  /// A value of the program's own; the library never reads it.
  ///@{
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t Value) { FTag = Value; }
  ///@}
  /// The quality of the write in progress (negative: none is written).
  int32_t WantQuality() const { return FWantQuality; }
  /// The time stamp of the write in progress (not above 0: none is written).
  TDateTime WantTimeStamp() const { return FWantTimeStamp; }
  /// The item's own deadband (DA 3.0; 0: the group's).
  ///@{
  float DeadBand() const { return FDeadBand; }
  void SetDeadBand(float Value) { FDeadBand = Value; }
  ///@}
  /// The item's own sampling rate in ms (DA 3.0; 0: the group's).
  ///@{
  int32_t Samplerate() const { return FSamplerate; }
  void SetSamplerate(int32_t Value) { FSamplerate = Value; }
  ///@}
  /// A copy: the item's own value may be replaced by a callback at any time.
  TVariant Value() const;

  /// One more data change: counts 1 to 2147483646, then starts again at 1.
  void CountChange();

  /// @cond INTERNAL
  // The fields transports and callbacks write directly (under the rules above);
  // a program reads them through the accessors.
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
  /// @endcond

  /// Leaves the handle table before anything of the item goes: a callback that
  /// found it is done with it first.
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

/// Holds the handle table for lookups while it lives: an item found through it
/// is not destroyed until the lookup ends (its destruction waits). Lookups of
/// different threads do not wait for each other. Hold no other item lookup and
/// call nothing that destroys items meanwhile.
class TToviItemLookup {
public:
  /// Holds the table (shared with other lookups).
  TToviItemLookup();
  /// Lets go of it: destructions that waited for the lookup go on.
  ~TToviItemLookup();
  TToviItemLookup(const TToviItemLookup&) = delete;
  TToviItemLookup& operator=(const TToviItemLookup&) = delete;
  /// The live item whose client handle is Handle, or null; it stays alive while the lookup lives.
  TToviItemData* Find(uint32_t Handle) const;
  /// ItemRemovals as it stands while the lookup lives.
  uint64_t Removals() const;
};

/// How many items have left the handle table so far: while it stands still, no
/// item has been destroyed.
uint64_t ItemRemovals();

/// The live item whose client handle is Handle, or null (never issued, or the
/// item is gone). Constant time; any thread.
TToviItemData* LookupItemByHandle(uint32_t Handle);

// ---------------------------------------------------------------- groups

/// The interface ID of IToviGroup.
extern const IID IID_IToviGroup;

/// A transport's group on a server. ItemList holds TToviItemData entries; the
/// transport reads and writes their fields. Boolean answers are true only when
/// every item succeeded; a per-item failure lands in the item's FLastError, a
/// failure of the whole call raises.
struct IToviGroup : public IUnknown {
  /// Detaches callbacks, releases the server group and removes it from the server
  /// unless ShutdownFromServer or ServerHandle is -1; ServerHandle becomes -1.
  virtual void RemoveGroup(bool ShutdownFromServer, int32_t& ServerHandle) = 0;
  /// Renames the group on the server; raises when the server refuses.
  virtual void SetName(const std::wstring& Name) = 0;
  /// The group's state as the server reports it; raises when the call fails.
  virtual void GetState(tToviGroupStateRec& State) = 0;
  /// UpdateRate comes back as the rate the server granted.
  virtual void SetState(int32_t& UpdateRate, bool Active, int32_t TimeBias, float DeadBand, int32_t LocaleId,
                        int32_t ClientHandle, int32_t Holdtime, int32_t Waittime) = 0;
  /// Writes each item's WantValue (with quality and time stamp where set) and waits for the result.
  virtual bool SyncWrite(TList& ItemList) = 0;
  /// Starts a write of each item's WantValue; the completion comes as msgWriteComplete or msgWriteError.
  virtual bool AsyncWrite(TList& ItemList) = 0;
  /// Starts a read from the device; the values come as msgDataChange.
  virtual bool AsyncRead(TList& ItemList) = 0;
  /// Reads the items (from the server's cache or the device) into their readings.
  virtual bool SyncRead(TList& ItemList, bool ReadFromCache) = 0;
  /// Fetches the items' engineering-unit type and information.
  virtual bool GetEUInfos(TList& ItemList) = 0;
  /// Cancels the group's last asynchronous call while it is open; nothing otherwise.
  virtual void CancelLastAsyncCall() = 0;
  /// Asks for the values of every active item no older than MaxAge ms (DA 3.0; a refresh before).
  virtual void RefreshMaxAge(int32_t MaxAge) = 0;
  /// Add false only validates the items.
  virtual bool AddItems(TList& ItemList, bool Add) = 0;
  /// With ShutdownFromServer only the items' server handles are forgotten.
  virtual bool RemoveItems(bool ShutdownFromServer, TList& ItemList) = 0;
  /// Activates or deactivates the items.
  virtual bool SetActiveState(TList& ItemList, bool Active) = 0;
  /// Sends each item's requested data type.
  virtual bool SetDatatypes(TList& ItemList) = 0;
  /// The object behind the interface (lives as long as the interface is held).
  virtual TObject* GetObject() = 0;
  /// ServerHandle receives the server's group handle, UpdateRate the granted
  /// rate; Advise also subscribes to data changes.
  virtual void AddGroup(int32_t& ServerHandle, const std::wstring& Name, int32_t ClientHandle, bool Active,
                        float DeadBand, int32_t TimeBias, int32_t LocaleId, int32_t& UpdateRate, bool Advise,
                        int32_t Holdtime, int32_t Waittime) = 0;
};

/// The interface ID of IToviGroupCalls.
extern const IID IID_IToviGroupCalls;

/// Asynchronous calls of a transport's group that report back one by one:
/// each call answers its transaction, and its completion, refresh result or
/// cancel completion reaches the group's component as one msgCallComplete
/// (a TToviCallResults under that transaction) instead of the data change or
/// write event the IToviGroup calls raise. The items still take the readings
/// and results. Found by QueryInterface on a group; the published IToviGroup
/// stays as it was. A completion of a transaction the group never started is
/// ignored. On a DA 1.0 server, whose streams name the server's transaction
/// ID, the transport keeps which call each ID answered; calls raise
/// EOPCGroupException there while the group has no data subscription, and
/// writes also while its server refused the write-complete subscription.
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
  /// A DA 1.0 server sends none: the call ends once the server has accepted
  /// the cancel, and the transport posts its cancel completion.
  /// False when no call of the group is open under Transaction (never
  /// started, completed, or forgotten as one of more than MaxOpenCalls);
  /// raises when the server refuses the cancel.
  virtual bool CancelCall(uint32_t Transaction) = 0;
};

/// The interface ID of IToviConnection.
extern const IID IID_IToviConnection;
/// The interface ID of IToviDAConnection.
extern const IID IID_IToviDAConnection;
/// The interface ID of IToviServerBrowser.
extern const IID IID_IToviServerBrowser;

/// A transport's connection to one server object: the contract between a server
/// component and its transport. Called on the thread of the component.
struct IToviConnection : public IUnknown {
  /// Creates the server object, waits Delay ms, attaches the shutdown sink and
  /// announces ClientName. Raises on failure.
  virtual void Connect(const std::wstring& ClientName, const std::wstring& Server, const std::wstring& Computer,
                       const TStringList& Params, int32_t Delay) = 0;
  /// Detaches the shutdown sink and lets go of the server object; nothing when not connected.
  virtual void Disconnect() = 0;
  /// The server's locale for this client; raises when not connected or the call fails.
  virtual int32_t GetLocaleId() = 0;
  /// Sets the server's locale for this client; raises when not connected or the server refuses.
  virtual void SetLocaleId(int32_t Value) = 0;
  /// 1 DA 1.0, 2 DA 2.0, 3 DA 3.0, 4 XML DA 1.0.
  virtual int32_t Servertype() = 0;
  /// The object behind the interface.
  virtual TObject* GetObject() = 0;
  /// The connection's protocol.
  virtual tToviConnectionType Connectiontype() = 0;
  /// Announces ClientName to the server; false when it has no IOPCCommon or refuses.
  virtual bool SetClientName(const std::wstring& ClientName) = 0;
  /// Keep-alive probe: true when the server answered a status request.
  virtual bool DoTimer() = 0;
};

/// The interface ID of IToviConnectionSettings.
extern const IID IID_IToviConnectionSettings;

/// Settings a connection may take beyond the published connection contract,
/// which stays as it was published; found by QueryInterface on a connection.
/// A transport without it works uncapped, with its own call timeout.
struct IToviConnectionSettings : public IUnknown {
  /// The highest DA version whose interfaces may be used (1 to 3; 0: no cap).
  /// Takes effect with the next Connect.
  virtual void SetMaxVersion(int32_t Version) = 0;
  /// How long the keep-alive probe waits for the server's answer (ms; 0: no
  /// limit) before it counts the server as not answering.
  virtual void SetCallTimeout(int32_t Ms) = 0;
};

/// The interface ID of IToviConnectionSettings2.
extern const IID IID_IToviConnectionSettings2;

/// Further settings, found by QueryInterface on a connection.
struct IToviConnectionSettings2 : public IToviConnectionSettings {
  /// Bounded: the next Connect creates the server object on a helper thread and
  /// gives up on it (failing with a time-out error) once it has waited the call
  /// timeout; the helper thread lets go of whatever comes late. For reconnects
  /// made on the program's behalf, which must not hold the program longer.
  virtual void SetBoundedActivation(bool Bounded) = 0;
};

/// A connection to a DA server: the DA operations beyond the connection contract.
struct IToviDAConnection : public IToviConnection {
  /// The server's text for an error code (IOPCServer::GetErrorString); empty when
  /// the server has none. Raises EOPCServerException "Not connected to server"
  /// without a connection.
  virtual std::wstring GetErrorString(int32_t Errorcode) = 0;
  /// The library's own message for an error code (ErrorCodeToText); empty for a
  /// code it does not know.
  virtual std::wstring ErrorIDToString(int32_t Errorcode) = 0;
  /// Fills the object of each line of ItemIds with a TToviItemProperties of the
  /// item's properties (PropIds: the IDs wanted, empty for all; Values: with values).
  /// False when any item failed; with Exception a failure of the whole call raises.
  virtual bool QueryAvailableProperties(TStringList& ItemIds, const TStringList& PropIds, bool Values,
                                        bool Exception) = 0;
  /// The item ID the server gives for property PropId of ItemId; raises when the server fails.
  virtual std::wstring LookupItemId(const std::wstring& ItemId, int32_t PropId) = 0;
  /// The server's status into dState; raises EOPCServerException when not connected or the call fails.
  virtual void GetServerInfo(tServerStateRecord& dState, int32_t Options) = 0;
  /// A new address-space browser on this connection, for the newest browse
  /// interface the server offers; null when it offers none.
  virtual TComPtr<IToviBrowser> CreateBrowser() = 0;
};

/// Called for each server an enumeration finds: its caption, ProgID, class ID and kinds.
using tToviAddServerEvent = std::function<void(const std::wstring& Caption, const std::wstring& Name,
                                               const std::wstring& ClsId, tToviServerSet ServerType)>;

/// A transport's enumeration of the OPC servers of a computer.
struct IToviServerBrowser : public IUnknown {
  /// Calls AddServerEvent for each server of the kinds in Servertype on Computer
  /// (empty: this computer). Raises when the enumerator cannot be reached.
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

#include "ToviIntf.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

// Why the block pools and the spin lock (ToviIntf.h): under Wine the heap hands
// the memory of a freed listing back to the system, and taking it again page by
// page cost more than making the entries themselves; a slot costs a fraction of
// an allocation from that heap. Likewise the system's locks cost as much again
// as the rest of taking a reading, for a lock that is almost never contended:
// the spin lock's waiter spins briefly, then yields.

namespace tovi {

const IID IID_IToviConnection = {0x2E0EDBB1, 0xC374, 0x4575, {0xB7, 0xAC, 0x0C, 0xCB, 0xAB, 0x09, 0x73, 0xB9}};
const IID IID_IToviConnectionSettings = {0xBDF997B2, 0xF16F, 0x4150, {0x9E, 0x99, 0x34, 0xD1, 0xB3, 0x23, 0x3E, 0xEB}};
const IID IID_IToviConnectionSettings2 = {0x9D635DD4, 0x95A9, 0x43FC, {0xB6, 0xEF, 0xB1, 0xD2, 0x88, 0x6B, 0xC6, 0x58}};
const IID IID_IToviDAConnection = {0xB64D9A7C, 0x1FA9, 0x4AC3, {0x90, 0x49, 0x3C, 0x36, 0x44, 0x85, 0x80, 0xDD}};
const IID IID_IToviServerBrowser = {0xEE37583A, 0xB0C2, 0x41C2, {0xA2, 0x63, 0xCE, 0xAE, 0x06, 0x01, 0xCD, 0x55}};

const IID IID_IToviBrowser = {0xB17D0EFD, 0xA7E8, 0x4DA3, {0xBC, 0x3B, 0xDE, 0x22, 0xAE, 0x3E, 0x73, 0xE9}};
const IID IID_IToviBrowserWalk = {0xC915F31F, 0x1779, 0x42E3, {0xAC, 0x6B, 0x13, 0xB5, 0x8E, 0x4E, 0xFC, 0x88}};

const std::vector<std::wstring>& DatatypeIdents() {
  static const std::vector<std::wstring> Idents = {
      L"vtEMPTY", L"vtNULL", L"vtI2", L"vtI4", L"vtR4", L"vtR8", L"vtCY", L"vtDATE",
      L"vtBSTR", L"vtDISPATCH", L"vtERROR", L"vtBOOL", L"vtVARIANT", L"vtUNKNOWN", L"vtDECIMAL", L"vtundef",
      L"vtI1", L"vtUI1", L"vtUI2", L"vtUI4", L"vtI8", L"vtUI8", L"vtINT", L"vtUINT",
      L"vtVOID", L"vtHRESULT", L"vtPTR", L"vtSAFEARRAY", L"vtCARRAY", L"vtUSERDEFINED", L"vtLPSTR", L"vtLPWSTR"};
  return Idents;
}

// ---------------------------------------------------------------- object blocks

namespace {

// A slot: its block, the next free slot (while free), then the object; keeps
// the object 16-aligned.
constexpr std::size_t SlotHeader = 16;
constexpr std::size_t SlotAlign = 16;
constexpr int SlotsPerBlock = 512;

class TPoolLock {
public:
  explicit TPoolLock(SRWLOCK& L) : FLock(&L) { AcquireSRWLockExclusive(FLock); }
  ~TPoolLock() { ReleaseSRWLockExclusive(FLock); }
  TPoolLock(const TPoolLock&) = delete;
  TPoolLock& operator=(const TPoolLock&) = delete;

private:
  SRWLOCK* FLock;
};

}  // namespace

struct TBlockPool::TBlock {
  TBlockPool* Pool;
  TBlock* Prev = nullptr;  // in the list of blocks with room
  TBlock* Next = nullptr;
  char* FreeSlots = nullptr;  // chained through each slot's second word
  int Used = 0;
  int Carved = 0;
  char* Slots() { return reinterpret_cast<char*>(this) + HeaderSize(); }
  static constexpr std::size_t HeaderSize() { return (sizeof(TBlock) + 15) & ~std::size_t(15); }
};

TBlockPool::TBlockPool(std::size_t ObjectSize, std::size_t MaxSpareBytes)
    : FSlotSize((SlotHeader + ObjectSize + 15) & ~std::size_t(15)),
      FMaxSpare(static_cast<int>(MaxSpareBytes / (SlotsPerBlock * FSlotSize))) {}

void TBlockPool::Unlink(TBlock* B) {
  (B->Prev ? B->Prev->Next : FRoom) = B->Next;
  if (B->Next) B->Next->Prev = B->Prev;
  B->Prev = B->Next = nullptr;
}

void TBlockPool::LinkFirst(TBlock* B) {
  B->Prev = nullptr;
  B->Next = FRoom;
  if (FRoom) FRoom->Prev = B;
  FRoom = B;
}

void* TBlockPool::Alloc() {
  TPoolLock Lock(FLock);
  TBlock* B = FRoom;
  if (!B) {
    if (FSpare) {
      B = FSpare;
      FSpare = B->Next;
      --FSpareCount;
    } else {
      // Aligned to 16 also where the heap gives 8 (32-bit Windows): the slots are.
      B = new (::operator new(TBlock::HeaderSize() + SlotsPerBlock * FSlotSize, std::align_val_t(SlotAlign)))
          TBlock{this};
    }
    LinkFirst(B);
  }
  char* Slot = B->FreeSlots;
  if (Slot)
    B->FreeSlots = *reinterpret_cast<char**>(Slot + sizeof(void*));
  else
    Slot = B->Slots() + FSlotSize * static_cast<std::size_t>(B->Carved++);
  *reinterpret_cast<TBlock**>(Slot) = B;
  if (++B->Used == SlotsPerBlock) Unlink(B);
  return Slot + SlotHeader;
}

void TBlockPool::Free(void* Object) noexcept {
  if (!Object) return;
  char* Slot = static_cast<char*>(Object) - SlotHeader;
  TBlock* B = *reinterpret_cast<TBlock**>(Slot);
  TBlockPool& P = *B->Pool;
  TPoolLock Lock(P.FLock);
  *reinterpret_cast<char**>(Slot + sizeof(void*)) = B->FreeSlots;
  B->FreeSlots = Slot;
  if (B->Used-- == SlotsPerBlock) P.LinkFirst(B);
  if (B->Used > 0) return;
  P.Unlink(B);
  B->FreeSlots = nullptr;
  B->Carved = 0;
  if (P.FSpareCount < P.FMaxSpare) {
    B->Next = P.FSpare;
    P.FSpare = B;
    ++P.FSpareCount;
  } else {
    B->~TBlock();
    ::operator delete(B, std::align_val_t(SlotAlign));
  }
}

void TToviBrowseItem::Assign(const TToviBrowseItem* Source) {
  if (!Source) return;
  Name = Source->Name;
  ItemPath = Source->ItemPath;
  ItemName = Source->ItemName;
  IsItem = Source->IsItem;
  IsFolder = Source->IsFolder;
  HasChilds = Source->HasChilds;
  Tag = Source->Tag;
}

// First to last, the order they were made in: the heap under Wine takes 200,000
// entries back last to first ten times as slowly (each one freed grows the free
// space at the end of the heap, which it then gives back to the system).
void TToviBrowseItems::Clear() {
  for (int I = 0; I < Count(); ++I) FreeObject(static_cast<TObject*>(TList::Items(I)));
  TList::Clear();
}

void TToviBrowseItems::Assign(const TToviBrowseItems& Source) { CopyBrowseEntries(Source, *this); }

void CopyBrowseEntries(const TList& Source, TList& Target) {
  for (int I = 0; I < Source.Count(); ++I) {
    auto* From = dynamic_cast<TToviBrowseItem*>(static_cast<TObject*>(Source.Items(I)));
    if (!From) continue;
    auto* Copy = new TToviBrowseItem;
    Copy->Assign(From);
    Target.Add(Copy);
  }
}

TToviIntfComponent::TToviIntfComponent(TComponent* AOwner) : Owner(AOwner) {
  if (AOwner && !dynamic_cast<TToviComponent*>(AOwner))
    throw EOPCException(L"Owner is not inherited from TToviComponent");
}

TToviComponent* TToviIntfComponent::GetHandler() const {
  if (!Owner) throw EOPCException(L"Owner has nil value");
  return static_cast<TToviComponent*>(Owner);
}

HRESULT TToviInterfacedObject::DoQueryInterface(REFIID Iid, void** Obj) {
  if (!Obj) return E_POINTER;
  *Obj = nullptr;
  IUnknown* Found = FindInterface(Iid);
  if (!Found) return E_NOINTERFACE;
  Found->AddRef();
  *Obj = Found;
  return S_OK;
}

namespace {
// Index 0 and 6 exist for completeness; only the states 1 to 5 are answered.
const wchar_t* const ServerStateTexts[] = {L"none", L"running", L"failed", L"no config",
                                           L"suspended", L"test", L"commFault"};
}  // namespace

std::wstring ServerStateToStr(int32_t State) {
  if (State >= 1 && State <= 5) return ServerStateTexts[State];
  return {};
}

std::wstring QualitySubStatusToStr(uint8_t Quality) {
  switch (Quality) {
    case 0x04: return L"ConfigurationError";
    case 0x08: return L"NotConnected";
    case 0x0C: return L"DeviceFailure";
    case 0x10: return L"SensorFailure";
    case 0x14: return L"LastKnownValue";
    case 0x18: return L"CommFailure";
    case 0x1C: return L"OutOfService";
    case 0x20: return L"WaitingForInitialData";  // DA 3.0
    case 0x44: return L"LastUsableValue";
    case 0x50: return L"SensorNotAccurate";
    case 0x54: return L"EUExceeded";
    case 0x58: return L"SubNormal";
    case 0xD8: return L"LocalOverride";
    default: return {};
  }
}

std::wstring QualityToStr(uint8_t Quality) {
  std::wstring Word;
  switch (Quality & 0xC0) {
    case 0x00: Word = L"bad"; break;
    case 0x40: Word = L"uncertain"; break;
    case 0xC0: Word = L"good"; break;
    default: break;
  }
  return Word + QualitySubStatusToStr(static_cast<uint8_t>(Quality & 0xFC));
}

}  // namespace tovi

// ================================================================ item handles

namespace tovi {

const IID IID_IToviGroup = {0x0B39CD52, 0x407F, 0x4983, {0xA1, 0xEF, 0x33, 0xE3, 0x6A, 0xCA, 0xA2, 0xC3}};
const IID IID_IToviGroupCalls = {0x5B0A3E61, 0x2C9D, 0x4F17, {0x8E, 0x44, 0x7A, 0x1D, 0x90, 0x3B, 0x6C, 0x25}};

namespace {
// Live items by client handle. Keys come from a counter and are not handed out
// again while the counter has not wrapped, so a server still holding a dead
// item's key finds nothing; after a wrap, keys still live are skipped. The
// table is an open-addressed hash of the live keys only, so its memory follows
// the number of live items, not the range of keys issued: a few long-lived
// items among millions made and dropped cost a few slots each. A lookup is a
// hash and, at most half the slots being used, a short probe.
class THandleTable {
public:
  uint32_t Add(TToviItemData* Item) {
    TExclusive L(FLock);
    uint32_t Key;
    do {
      Key = ++FNext;
    } while (Key == 0 || Slot(Key));
    if ((FLive + 1) * 2 > FSlots.size()) Resize(std::max(MinSlots, FSlots.size() * 2));
    size_t I = Home(Key);
    while (FSlots[I].Item) I = (I + 1) & (FSlots.size() - 1);
    FSlots[I] = {Item, Key};
    ++FLive;
    return Key;
  }
  // Only while Key is Item's: an item leaves the table once, first thing in its destruction.
  void Remove(uint32_t Key, const TToviItemData* Item) {
    TExclusive L(FLock);
    const size_t At = Position(Key);
    if (At == NotFound || FSlots[At].Item != Item) return;
    Erase(At);
    --FLive;
    FRemovals.store(FRemovals.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    if (FSlots.size() > MinSlots && FLive * 8 < FSlots.size()) Resize(FSlots.size() / 2);
  }
  // With the table held (FindHeld) or taking it for this one lookup.
  TToviItemData* FindHeld(uint32_t Key) const { return Slot(Key); }
  TToviItemData* Find(uint32_t Key) {
    AcquireSRWLockShared(&FLock);
    TToviItemData* Item = FindHeld(Key);
    ReleaseSRWLockShared(&FLock);
    return Item;
  }
  void Hold() { AcquireSRWLockShared(&FLock); }
  void Release() { ReleaseSRWLockShared(&FLock); }
  uint64_t Removals() const { return FRemovals.load(std::memory_order_acquire); }

private:
  static constexpr size_t MinSlots = 1024;
  static constexpr size_t NotFound = SIZE_MAX;
  struct TSlot {
    TToviItemData* Item;  // null: free
    uint32_t Key;
  };
  class TExclusive {
  public:
    explicit TExclusive(SRWLOCK& L) : FL(L) { AcquireSRWLockExclusive(&FL); }
    ~TExclusive() { ReleaseSRWLockExclusive(&FL); }
    TExclusive(const TExclusive&) = delete;
    TExclusive& operator=(const TExclusive&) = delete;

  private:
    SRWLOCK& FL;
  };

  // Multiplicative hashing: keys issued at any regular stride still spread
  // over the whole table.
  size_t Home(uint32_t Key) const { return static_cast<uint32_t>(Key * 0x9E3779B9u) >> FShift; }
  size_t Position(uint32_t Key) const {
    if (FSlots.empty()) return NotFound;
    const size_t Mask = FSlots.size() - 1;
    for (size_t I = Home(Key);; I = (I + 1) & Mask) {
      if (!FSlots[I].Item) return NotFound;
      if (FSlots[I].Key == Key) return I;
    }
  }
  TToviItemData* Slot(uint32_t Key) const {
    const size_t At = Position(Key);
    return At == NotFound ? nullptr : FSlots[At].Item;
  }
  // Frees slot At and moves up the entries after it that would no longer be
  // reached across the gap (no markers of removed entries: probes stay short).
  void Erase(size_t At) {
    const size_t Mask = FSlots.size() - 1;
    size_t Hole = At;
    for (size_t J = (At + 1) & Mask; FSlots[J].Item; J = (J + 1) & Mask)
      if (((J - Home(FSlots[J].Key)) & Mask) >= ((J - Hole) & Mask)) {
        FSlots[Hole] = FSlots[J];
        Hole = J;
      }
    FSlots[Hole] = {nullptr, 0};
  }
  void Resize(size_t Size) {
    std::vector<TSlot> Old(Size, TSlot{nullptr, 0});
    Old.swap(FSlots);
    unsigned Bits = 0;
    while ((size_t(1) << Bits) < Size) ++Bits;
    FShift = 32 - Bits;
    for (const TSlot& S : Old) {
      if (!S.Item) continue;
      size_t I = Home(S.Key);
      while (FSlots[I].Item) I = (I + 1) & (Size - 1);
      FSlots[I] = S;
    }
  }

  SRWLOCK FLock = SRWLOCK_INIT;
  uint32_t FNext = 0;
  std::vector<TSlot> FSlots;  // a power of two of them, or none
  unsigned FShift = 32;
  size_t FLive = 0;
  std::atomic<uint64_t> FRemovals{0};
};

// Made on first use, so that it outlives every item made after it, static ones included.
THandleTable& Handles() {
  static THandleTable Table;
  return Table;
}

// A hold of an item's state lock, for reading and writing alike.
class TStateHold {
public:
  explicit TStateHold(TSpinLock& L) : FL(L) { FL.Lock(); }
  ~TStateHold() { FL.Unlock(); }
  TStateHold(const TStateHold&) = delete;
  TStateHold& operator=(const TStateHold&) = delete;

private:
  TSpinLock& FL;
};
}  // namespace

TToviItemData::TToviItemData(TCollection* ACollection) : TCollectionItem(ACollection) {
  FClientHandle = Handles().Add(this);
}

void TToviItemData::BeforeDestruction() {
  Handles().Remove(FClientHandle, this);
  TCollectionItem::BeforeDestruction();
}

TToviItemData::~TToviItemData() { Handles().Remove(FClientHandle, this); }

TToviItemData* LookupItemByHandle(uint32_t Handle) { return Handles().Find(Handle); }

TToviItemLookup::TToviItemLookup() { Handles().Hold(); }
TToviItemLookup::~TToviItemLookup() { Handles().Release(); }
TToviItemData* TToviItemLookup::Find(uint32_t Handle) const { return Handles().FindHeld(Handle); }
uint64_t TToviItemLookup::Removals() const { return Handles().Removals(); }
uint64_t ItemRemovals() { return Handles().Removals(); }

TToviItemData::TReading TToviItemData::Reading() const {
  TReading R;
  TStateHold L(FStateLock);
  R.Value = FValue;
  R.Quality = FQuality;
  R.TimeStamp = FTimeStamp;
  R.Error = FLastError;
  R.ChangeCount = FChangeCount;
  return R;
}

void TToviItemData::TakeReading(TVariant& Value, int32_t Quality, TDateTime TimeStamp, HRESULT Error, bool Changed) {
  TStateHold L(FStateLock);
  std::swap(FValue, Value);  // the old value is freed by the caller, outside the lock
  FQuality = Quality;
  FTimeStamp = TimeStamp;
  FLastError = Error;
  if (Changed) FChangeCount = FChangeCount >= 2147483646 ? 1 : FChangeCount + 1;
}

void TToviItemData::TakeResult(HRESULT Error, bool ResetQuality) {
  TStateHold L(FStateLock);
  FLastError = SUCCEEDED(Error) ? 0 : Error;
  if (FAILED(Error) && ResetQuality) FQuality = 0;
}

void TToviItemData::SetLastError(HRESULT Value) {
  TStateHold L(FStateLock);
  FLastError = Value;
}

void TToviItemData::TakeQuality(int32_t Quality) {
  TStateHold L(FStateLock);
  FQuality = Quality;
}

void TToviItemData::CountChange() {
  TStateHold L(FStateLock);
  FChangeCount = FChangeCount >= 2147483646 ? 1 : FChangeCount + 1;
}

template <class T>
T TToviItemData::Locked(const T& Field) const {
  TStateHold L(FStateLock);
  return Field;
}

TVariant TToviItemData::Value() const { return Locked(FValue); }
int32_t TToviItemData::Quality() const { return Locked(FQuality); }
TDateTime TToviItemData::TimeStamp() const { return Locked(FTimeStamp); }
HRESULT TToviItemData::LastError() const { return Locked(FLastError); }
int32_t TToviItemData::ChangeCount() const { return Locked(FChangeCount); }

}  // namespace tovi

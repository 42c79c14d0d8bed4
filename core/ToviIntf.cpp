#include "ToviIntf.h"

#include <mutex>
#include <new>
#include <unordered_map>

namespace tovi {

const IID IID_IToviConnection = {0x2E0EDBB1, 0xC374, 0x4575, {0xB7, 0xAC, 0x0C, 0xCB, 0xAB, 0x09, 0x73, 0xB9}};
const IID IID_IToviDAConnection = {0xB64D9A7C, 0x1FA9, 0x4AC3, {0x90, 0x49, 0x3C, 0x36, 0x44, 0x85, 0x80, 0xDD}};
const IID IID_IToviServerBrowser = {0xEE37583A, 0xB0C2, 0x41C2, {0xA2, 0x63, 0xCE, 0xAE, 0x06, 0x01, 0xCD, 0x55}};

const IID IID_IToviBrowser = {0xB17D0EFD, 0xA7E8, 0x4DA3, {0xBC, 0x3B, 0xDE, 0x22, 0xAE, 0x3E, 0x73, 0xE9}};

// ---------------------------------------------------------------- object blocks

namespace {

// A slot: its block, the next free slot (while free), then the object; keeps
// the object 16-aligned.
constexpr std::size_t SlotHeader = 16;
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
      // Blocks come from the heap, which on 64-bit Windows aligns to 16.
      B = new (::operator new(TBlock::HeaderSize() + SlotsPerBlock * FSlotSize)) TBlock{this};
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
    ::operator delete(B);
  }
}

namespace {

// A listing of a large address space makes hundreds of thousands of entries at
// once, and the next listing as many again once the last one is freed; emptied
// blocks are kept for the next listing (up to 32 MB): the heap under Wine hands
// the memory of a freed listing back to the system, and taking it again page by
// page cost more than making the entries themselves. Never destroyed: entries
// may be freed by static destructors.
TBlockPool& EntryPool() {
  static TBlockPool* P = new TBlockPool(sizeof(TToviBrowseItem), 32u << 20);
  return *P;
}

// Property queries make and free a few entries per item, by the ten thousand;
// a slot costs a fraction of an allocation from the heap under Wine.
TBlockPool& PropertyPool() {
  static TBlockPool* P = new TBlockPool(sizeof(TToviItemProperty), 8u << 20);
  return *P;
}

}  // namespace

// ---------------------------------------------------------------- entries in blocks

void* TToviBrowseItem::operator new(std::size_t Size) {
  return Size == sizeof(TToviBrowseItem) ? EntryPool().Alloc() : ::operator new(Size);  // a derived class: the heap
}

void TToviBrowseItem::operator delete(void* Entry, std::size_t Size) noexcept {
  if (Size == sizeof(TToviBrowseItem))
    TBlockPool::Free(Entry);
  else
    ::operator delete(Entry);
}

void* TToviItemProperty::operator new(std::size_t Size) {
  return Size == sizeof(TToviItemProperty) ? PropertyPool().Alloc() : ::operator new(Size);
}

void TToviItemProperty::operator delete(void* Entry, std::size_t Size) noexcept {
  if (Size == sizeof(TToviItemProperty))
    TBlockPool::Free(Entry);
  else
    ::operator delete(Entry);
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

namespace {
// Live items by client handle. Keys come from a counter and are not handed out
// again while the counter has not wrapped, so a server still holding a dead
// item's key finds nothing; after a wrap, keys still live are skipped.
class THandleTable {
public:
  uint32_t Add(TToviItemData* Item) {
    std::lock_guard<std::mutex> Lock(FLock);
    uint32_t Key;
    do {
      Key = ++FNext;
    } while (Key == 0 || FItems.count(Key) != 0);
    FItems.emplace(Key, Item);
    return Key;
  }
  void Remove(uint32_t Key) {
    std::lock_guard<std::mutex> Lock(FLock);
    FItems.erase(Key);
  }
  TToviItemData* Find(uint32_t Key) {
    std::lock_guard<std::mutex> Lock(FLock);
    auto It = FItems.find(Key);
    return It == FItems.end() ? nullptr : It->second;
  }

private:
  std::mutex FLock;
  uint32_t FNext = 0;
  std::unordered_map<uint32_t, TToviItemData*> FItems;
};

// Made on first use, so that it outlives every item made after it, static ones included.
THandleTable& Handles() {
  static THandleTable Table;
  return Table;
}
}  // namespace

TToviItemData::TToviItemData(TCollection* ACollection) : TCollectionItem(ACollection) {
  FClientHandle = Handles().Add(this);
}

TToviItemData::~TToviItemData() { Handles().Remove(FClientHandle); }

TToviItemData* LookupItemByHandle(uint32_t Handle) { return Handles().Find(Handle); }

}  // namespace tovi

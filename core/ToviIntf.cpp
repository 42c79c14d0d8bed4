#include "ToviIntf.h"

#include <mutex>
#include <unordered_map>

namespace tovi {

const IID IID_IToviConnection = {0x2E0EDBB1, 0xC374, 0x4575, {0xB7, 0xAC, 0x0C, 0xCB, 0xAB, 0x09, 0x73, 0xB9}};
const IID IID_IToviDAConnection = {0xB64D9A7C, 0x1FA9, 0x4AC3, {0x90, 0x49, 0x3C, 0x36, 0x44, 0x85, 0x80, 0xDD}};
const IID IID_IToviServerBrowser = {0xEE37583A, 0xB0C2, 0x41C2, {0xA2, 0x63, 0xCE, 0xAE, 0x06, 0x01, 0xCD, 0x55}};

const IID IID_IToviBrowser = {0xB17D0EFD, 0xA7E8, 0x4DA3, {0xBC, 0x3B, 0xDE, 0x22, 0xAE, 0x3E, 0x73, 0xE9}};

// ---------------------------------------------------------------- entry blocks

namespace {

// A listing of a large address space makes hundreds of thousands of entries at
// once, and the next listing as many again once the last one is freed. They are
// carved from blocks of 512, and emptied blocks are kept for the next listing
// (up to 32 MB): the heap under Wine hands the memory of a freed listing back
// to the system, and taking it again page by page cost more than making the
// entries themselves.
constexpr std::size_t SlotHeader = 16;  // the slot's block, the next free slot; keeps the entry 16-aligned
constexpr std::size_t SlotSize = (SlotHeader + sizeof(TToviBrowseItem) + 15) & ~std::size_t(15);
constexpr int SlotsPerBlock = 512;
constexpr int MaxSpareBlocks = static_cast<int>((32u << 20) / (SlotsPerBlock * SlotSize));

struct TEntryBlock {
  TEntryBlock* Prev = nullptr;  // in the list of blocks with room
  TEntryBlock* Next = nullptr;
  char* FreeSlots = nullptr;  // chained through each slot's second word
  int Used = 0;
  int Carved = 0;
  alignas(16) char Slots[SlotsPerBlock * SlotSize];
};

struct TEntryPool {
  SRWLOCK Lock = SRWLOCK_INIT;
  TEntryBlock* Room = nullptr;
  TEntryBlock* Spare = nullptr;  // empty blocks, chained through Next
  int SpareCount = 0;
};

// Never destroyed: entries may be freed by static destructors.
TEntryPool& EntryPool() {
  static TEntryPool* P = new TEntryPool;
  return *P;
}

void Unlink(TEntryPool& P, TEntryBlock* B) {
  (B->Prev ? B->Prev->Next : P.Room) = B->Next;
  if (B->Next) B->Next->Prev = B->Prev;
  B->Prev = B->Next = nullptr;
}

void LinkFirst(TEntryPool& P, TEntryBlock* B) {
  B->Prev = nullptr;
  B->Next = P.Room;
  if (P.Room) P.Room->Prev = B;
  P.Room = B;
}

class TPoolLock {
public:
  explicit TPoolLock(TEntryPool& P) : FLock(&P.Lock) { AcquireSRWLockExclusive(FLock); }
  ~TPoolLock() { ReleaseSRWLockExclusive(FLock); }
  TPoolLock(const TPoolLock&) = delete;
  TPoolLock& operator=(const TPoolLock&) = delete;

private:
  SRWLOCK* FLock;
};

}  // namespace

void* TToviBrowseItem::operator new(std::size_t Size) {
  if (Size != sizeof(TToviBrowseItem)) return ::operator new(Size);  // a derived class: the heap
  TEntryPool& P = EntryPool();
  TPoolLock Lock(P);
  TEntryBlock* B = P.Room;
  if (!B) {
    if (P.Spare) {
      B = P.Spare;
      P.Spare = B->Next;
      --P.SpareCount;
    } else {
      B = new TEntryBlock;
    }
    LinkFirst(P, B);
  }
  char* Slot = B->FreeSlots;
  if (Slot)
    B->FreeSlots = *reinterpret_cast<char**>(Slot + sizeof(void*));
  else
    Slot = B->Slots + SlotSize * static_cast<std::size_t>(B->Carved++);
  *reinterpret_cast<TEntryBlock**>(Slot) = B;
  if (++B->Used == SlotsPerBlock) Unlink(P, B);
  return Slot + SlotHeader;
}

void TToviBrowseItem::operator delete(void* Entry, std::size_t Size) noexcept {
  if (!Entry) return;
  if (Size != sizeof(TToviBrowseItem)) {
    ::operator delete(Entry);
    return;
  }
  char* Slot = static_cast<char*>(Entry) - SlotHeader;
  TEntryBlock* B = *reinterpret_cast<TEntryBlock**>(Slot);
  TEntryPool& P = EntryPool();
  TPoolLock Lock(P);
  *reinterpret_cast<char**>(Slot + sizeof(void*)) = B->FreeSlots;
  B->FreeSlots = Slot;
  if (B->Used-- == SlotsPerBlock) LinkFirst(P, B);
  if (B->Used > 0) return;
  Unlink(P, B);
  B->FreeSlots = nullptr;
  B->Carved = 0;
  if (P.SpareCount < MaxSpareBlocks) {
    B->Next = P.Spare;
    P.Spare = B;
    ++P.SpareCount;
  } else {
    delete B;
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

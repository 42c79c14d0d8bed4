// The address space of the simulation server: a tree of branches and items (or
// a flat list of items), the items' definitions (canonical type, access rights,
// description, EU information, extra and vendor properties, access paths) and
// their live state (value, quality, time stamp) with simulated signals.
//
// Built from C++ before the server objects use it; afterwards the tree is read
// only and item values are guarded by a lock (groups will update them from
// other threads).
#pragma once

#include <objbase.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "_opcda.h"
#include "tovi/ComTypes.h"

namespace tovi::sim {

// How an item's value changes over time. Static items hold what was set or written.
enum class TSimSignal { Static, Ramp, Sine, Random };

// A property beyond the standard ones an item always has (1-6, 7/8 with EU
// information, 101 with a description): EU units, limits, labels, vendor
// properties (5000 and up).
struct TSimProperty {
  DWORD Id = 0;
  std::wstring Description;
  VARTYPE DataType = VT_EMPTY;
  TVariant Value;
  std::wstring ItemID;  // the item ID of the property, empty when it has none
};

// Definition of one item. The fluent setters return *this.
struct TSimItemDef {
  VARTYPE DataType = VT_R8;
  DWORD AccessRights = OPC_READABLE | OPC_WRITEABLE;
  std::optional<std::wstring> Description;  // property 101 exists only when set
  TVariant Value;                           // initial value; empty = a default of DataType
  WORD Quality = OPC_QUALITY_GOOD;
  TSimSignal Signal = TSimSignal::Static;
  double Low = 0, High = 100;  // range of a simulated signal
  DWORD PeriodMs = 10000;      // period of a ramp or sine
  float ScanRate = 1000;       // property 6, milliseconds
  OPCEUTYPE EUType = OPC_NOENUM;
  TVariant EUInfo;  // property 8: VT_ARRAY|VT_R8 {low, high} or VT_ARRAY|VT_BSTR labels
  std::vector<TSimProperty> Properties;
  std::vector<std::wstring> AccessPaths;
  double EULow = 0, EUHigh = 0;  // range of an analog item (set by Analog); the percent deadband's base
  // Whether WriteVQT may set the quality and the time stamp; when not, such a
  // write answers OPC_E_NOTSUPPORTED (DA 3.0 leaves both optional).
  bool WritableQuality = true, WritableTimeStamp = true;

  TSimItemDef() = default;
  explicit TSimItemDef(VARTYPE Type, DWORD Rights = OPC_READABLE | OPC_WRITEABLE) : DataType(Type), AccessRights(Rights) {}

  TSimItemDef& Describe(const std::wstring& Text);
  TSimItemDef& Initial(TVariant V);
  TSimItemDef& Simulate(TSimSignal S, double Lo, double Hi, DWORD Period = 10000);
  // Analog EU: property 7 = OPC_ANALOG, 8 = {Lo, Hi}, 102/103 high and low EU,
  // 100 EU units when Units is not empty.
  TSimItemDef& Analog(double Lo, double Hi, const std::wstring& Units = std::wstring());
  // Enumerated EU: property 7 = OPC_ENUMERATED, 8 = the labels.
  TSimItemDef& Enumerated(const std::vector<std::wstring>& Labels);
  TSimItemDef& Property(DWORD Id, const std::wstring& Description, TVariant Value,
                        const std::wstring& ItemID = std::wstring());
  TSimItemDef& AccessPath(const std::wstring& Path);
  TSimItemDef& VQT(bool Quality, bool TimeStamp);
};

// One value sample.
struct TSimValue {
  TVariant Value;
  WORD Quality = OPC_QUALITY_GOOD;
  FILETIME TimeStamp = {};
};

// A property as the server reports it. Error is S_OK, OPC_E_INVALID_PID
// (not a property of the item) or OPC_E_BADRIGHTS (value of a write-only item).
struct TSimPropertyValue {
  DWORD Id = 0;
  VARTYPE DataType = VT_EMPTY;
  std::wstring Description;
  std::wstring ItemID;
  TVariant Value;
  HRESULT Error = S_OK;
};

class TSimAddressSpace;

class TSimItem {
public:
  const std::wstring& ItemID() const { return FItemID; }
  const TSimItemDef& Def() const { return FDef; }

private:
  friend class TSimAddressSpace;
  TSimItem(std::wstring Id, TSimItemDef Def) : FItemID(std::move(Id)), FDef(std::move(Def)) {}
  std::wstring FItemID;
  TSimItemDef FDef;
  // Live state, guarded by the address space's lock.
  TVariant FValue;
  WORD FQuality = OPC_QUALITY_GOOD;
  FILETIME FTimeStamp = {};
  TSimSignal FSignal = TSimSignal::Static;
};

// A node of the tree: a branch (it has children, or was added as a branch), an
// item, or both (an item that has children).
class TSimNode {
public:
  const std::wstring& Name() const { return FName; }
  const std::wstring& ItemID() const { return FItemID; }  // full path; empty for the root
  const TSimNode* Parent() const { return FParent; }
  const std::vector<std::unique_ptr<TSimNode>>& Children() const { return FChildren; }
  TSimItem* Item() const { return FItem.get(); }
  bool IsItem() const { return FItem != nullptr; }
  bool HasChildren() const { return !FChildren.empty(); }
  bool IsBranch() const { return FExplicitBranch || HasChildren(); }
  const TSimNode* Child(const std::wstring& Name) const;

private:
  friend class TSimAddressSpace;
  std::wstring FName, FItemID;
  TSimNode* FParent = nullptr;
  std::vector<std::unique_ptr<TSimNode>> FChildren;
  std::unique_ptr<TSimItem> FItem;
  bool FExplicitBranch = false;
};

class TSimAddressSpace {
public:
  // Flat: every item lies at the root under its full item ID and the
  // separator has no meaning.
  explicit TSimAddressSpace(bool Flat = false, wchar_t Separator = L'.');
  TSimAddressSpace(const TSimAddressSpace&) = delete;
  TSimAddressSpace& operator=(const TSimAddressSpace&) = delete;

  bool IsFlat() const { return FFlat; }
  wchar_t Separator() const { return FSeparator; }

  // Adds an item, creating the branches on its path. Raises EOleSysError
  // (OPC_E_INVALIDITEMID for a malformed ID, OPC_E_DUPLICATENAME for an ID
  // already used by an item).
  TSimItem& AddItem(const std::wstring& ItemID, TSimItemDef Def);
  // Adds a branch (also an empty one). Not for a flat address space.
  void AddBranch(const std::wstring& Path);

  const TSimNode& Root() const { return FRoot; }
  // The node of a full item ID ("" = the root); null when unknown.
  const TSimNode* FindNode(const std::wstring& ItemID) const;
  TSimItem* FindItem(const std::wstring& ItemID) const;
  // S_OK for a well-formed item ID, else OPC_E_INVALIDITEMID (empty, control
  // characters, empty path components).
  HRESULT CheckSyntax(const std::wstring& ItemID) const;
  size_t ItemCount() const { return FItemCount; }
  std::wstring Join(const std::wstring& Path, const std::wstring& Name) const;

  // --- values; safe from any thread
  TSimValue Read(const TSimItem& Item);
  // Converts Value to the canonical type and stores it; the item keeps it
  // (a simulated item stops simulating). OPC_E_BADRIGHTS for a read-only item,
  // OPC_E_NOTSUPPORTED for a quality or time stamp the item does not let be
  // written, OPC_E_BADTYPE when the value does not convert, OPC_E_RANGE when it
  // overflows.
  HRESULT Write(TSimItem& Item, const VARIANT& Value, const WORD* Quality = nullptr,
                const FILETIME* TimeStamp = nullptr);

  // --- properties, ascending by ID
  std::vector<TSimPropertyValue> AvailableProperties(const TSimItem& Item) const;
  // The property Id of Item with its value (when WithValue) and error.
  TSimPropertyValue PropertyOf(const TSimItem& Item, DWORD Id, bool WithValue);

  // --- clock of the simulated signals: the real clock, or one that moves
  // only when told (tests step the signals without sleeping).
  void UseManualClock(uint64_t StartMs = 0);
  void AdvanceClock(uint64_t Ms);
  uint64_t ClockMs() const;
  FILETIME ClockFileTime() const;

private:
  TSimNode* MakeNode(TSimNode& Parent, const std::wstring& Name);
  TSimNode& EnsurePath(const std::wstring& Path);
  std::vector<std::wstring> Split(const std::wstring& ItemID) const;
  void Sample(TSimItem& Item, TSimValue& Out);

  bool FFlat;
  wchar_t FSeparator;
  TSimNode FRoot;
  std::unordered_map<std::wstring, TSimNode*> FIndex;
  size_t FItemCount = 0;

  mutable std::mutex FLock;
  std::mt19937 FRandom{12345};
  ULONGLONG FStartTick;
  FILETIME FStartTime;
  bool FManualClock = false;
  uint64_t FManualMs = 0;
};

// The address space the DLL serves and the demo connects to.
std::shared_ptr<TSimAddressSpace> BuildDemoAddressSpace();
// Branches "Branch000".."Branch<n-1>", each with items "Item0000".. of
// alternating types; for benchmarks and large enumerations.
std::shared_ptr<TSimAddressSpace> BuildLargeAddressSpace(size_t Branches, size_t ItemsPerBranch);

// Converts Source to Type into Dest with the platform's conversion; answers
// OPC_E_BADTYPE when it does not convert, OPC_E_RANGE when it overflows.
HRESULT SimConvert(const VARIANT& Source, VARTYPE Type, TVariant& Dest);

// FILETIME (UTC) as a date-time variant value, without time-zone conversion.
double SimFileTimeToDate(const FILETIME& Ft);

}  // namespace tovi::sim

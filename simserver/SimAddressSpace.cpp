/*
 * Holds a tree of simulated OPC items: a root node whose children come from separator-split item
 * IDs, an index from full item ID to node, and per-item runtime state seeded from a TSimItemDef.
 * Callers chain builder calls on a definition; AddItem then checks the ID and extra properties,
 * creates any missing branches and converts the initial value to the item's type. Reads either
 * return the stored value or compute one from the shared clock and the item's signal shape. Writes
 * convert and store the value and stop that item's simulation. Clock, reads and writes share
 * FLock; building the tree takes no lock.
 */
#include "SimAddressSpace.h"

#include <algorithm>
#include <cmath>

#include "SimCom.h"
#include "tovi/SysUtils.h"

namespace tovi::sim {

namespace {

constexpr double PI = 3.14159265358979323846;

TVariant VariantOfI4(int32_t V) { return TVariant(V); }

TVariant VariantOfR4(float V) {
  TVariant R;
  VARIANT* P = R.put();  // put() clears: take the pointer once
  P->vt = VT_R4;
  P->fltVal = V;
  return R;
}

TVariant VariantOfDate(double V) {
  TVariant R;
  VARIANT* P = R.put();
  P->vt = VT_DATE;
  P->date = V;
  return R;
}

// Converts Source to Type in place of Dest; answers the OPC code of a failure.
HRESULT ConvertTo(const VARIANT& Source, VARTYPE Type, TVariant& Dest) {
  // Same type: a plain copy, with no VariantChangeType round trip.
  if (Source.vt == Type) {
    Dest = TVariant(Source);
    return S_OK;
  }
  // Arrays convert only element-for-element of the same type.
  if ((Type & VT_ARRAY) || (Source.vt & VT_ARRAY)) return OPC_E_BADTYPE;
  TVariant Out;
  HRESULT Hr = VariantChangeType(Out.put(), const_cast<VARIANT*>(&Source), 0, Type);
  // Overflow becomes a range error rather than a type error, e.g. 300 converted to VT_UI1.
  if (Hr == DISP_E_OVERFLOW) return OPC_E_RANGE;
  if (FAILED(Hr)) return OPC_E_BADTYPE;
  Dest = std::move(Out);
  return S_OK;
}

TVariant SafeArrayVariant(VARTYPE ElemType, const std::vector<TVariant>& Elements) {
  // Zero-based vector; each element is converted to ElemType first, and OleCheck throws on any
  // element that cannot be converted.
  TSafeArray A(SafeArrayCreateVector(ElemType, 0, static_cast<ULONG>(Elements.size())));
  if (!A.get()) throw EOleSysError(E_OUTOFMEMORY);
  for (LONG I = 0; I < static_cast<LONG>(Elements.size()); ++I) {
    TVariant E;
    OleCheck(VariantChangeType(E.put(), const_cast<VARIANT*>(Elements[I].get()), 0, ElemType));
    VARIANT* P = const_cast<VARIANT*>(E.get());
    // SafeArrayPutElement takes the value itself for scalars and the BSTR for strings.
    void* Data = ElemType == VT_BSTR ? static_cast<void*>(P->bstrVal) : static_cast<void*>(&P->bVal);
    OleCheck(SafeArrayPutElement(A.get(), &I, Data));
  }
  TVariant R;
  VARIANT* P = R.put();
  P->vt = VT_ARRAY | ElemType;
  // The variant takes ownership of the array, so TSafeArray must not free it.
  P->parray = A.release();
  return R;
}

// A neutral value of each canonical type.
TVariant DefaultValue(VARTYPE Type) {
  if (Type & VT_ARRAY) {
    const VARTYPE Elem = Type & VT_TYPEMASK;
    // An array default has three elements, each a zero converted to the element type.
    return SafeArrayVariant(Elem, {TVariant(int32_t(0)), TVariant(int32_t(0)), TVariant(int32_t(0))});
  }
  if (Type == VT_EMPTY) return TVariant();
  TVariant Zero(int32_t(0)), Out;
  if (Type == VT_BSTR) return TVariant(L"");
  // If zero cannot become Type, the I4 zero itself is returned.
  if (FAILED(VariantChangeType(Out.put(), const_cast<VARIANT*>(Zero.get()), 0, Type))) return Zero;
  return Out;
}

}  // namespace

// --- TSimItemDef builders -------------------------------------------------

TSimItemDef& TSimItemDef::Describe(const std::wstring& Text) {
  Description = Text;
  return *this;
}

TSimItemDef& TSimItemDef::Initial(TVariant V) {
  Value = std::move(V);
  return *this;
}

TSimItemDef& TSimItemDef::Simulate(TSimSignal S, double Lo, double Hi, DWORD Period) {
  Signal = S;
  Low = Lo;
  High = Hi;
  // A zero period becomes 1 ms, because Sample divides by and takes the modulo of PeriodMs.
  PeriodMs = Period ? Period : 1;
  return *this;
}

TSimItemDef& TSimItemDef::Analog(double Lo, double Hi, const std::wstring& Units) {
  EUType = OPC_ANALOG;
  EULow = Lo;
  EUHigh = Hi;
  // EU info of an analog item is a two-element VT_R8 array holding the low and high limits, in
  // that order.
  EUInfo = SafeArrayVariant(VT_R8, {TVariant(Lo), TVariant(Hi)});
  Property(OPC_PROPERTY_HIGH_EU, OPC_PROPERTY_DESC_HIGH_EU, TVariant(Hi));
  Property(OPC_PROPERTY_LOW_EU, OPC_PROPERTY_DESC_LOW_EU, TVariant(Lo));
  if (!Units.empty()) Property(OPC_PROPERTY_EU_UNITS, OPC_PROPERTY_DESC_EU_UNITS, TVariant(Units));
  return *this;
}

TSimItemDef& TSimItemDef::Enumerated(const std::vector<std::wstring>& Labels) {
  EUType = OPC_ENUMERATED;
  std::vector<TVariant> V;
  for (auto& L : Labels) V.emplace_back(L);
  EUInfo = SafeArrayVariant(VT_BSTR, V);
  return *this;
}

TSimItemDef& TSimItemDef::Property(DWORD Id, const std::wstring& Desc, TVariant V, const std::wstring& PropItemID) {
  TSimProperty P;
  P.Id = Id;
  P.Description = Desc;
  // The property's type is whatever type the given value carries.
  P.DataType = V.vt();
  P.Value = std::move(V);
  P.ItemID = PropItemID;
  Properties.push_back(std::move(P));
  return *this;
}

TSimItemDef& TSimItemDef::AccessPath(const std::wstring& Path) {
  AccessPaths.push_back(Path);
  return *this;
}

TSimItemDef& TSimItemDef::VQT(bool Quality, bool TimeStamp) {
  WritableQuality = Quality;
  WritableTimeStamp = TimeStamp;
  return *this;
}

HRESULT SimConvert(const VARIANT& Source, VARTYPE Type, TVariant& Dest) { return ConvertTo(Source, Type, Dest); }

// --- tree -------------------------------------------------------------------

const TSimNode* TSimNode::Child(const std::wstring& Name) const {
  for (auto& C : FChildren)
    if (C->FName == Name) return C.get();
  return nullptr;
}

TSimAddressSpace::TSimAddressSpace(bool Flat, wchar_t Separator)
    : FFlat(Flat), FSeparator(Separator), FStartTick(GetTickCount64()), FStartTime(SimUtcNow()) {
  // The root counts as an explicit branch even though it has no name.
  FRoot.FExplicitBranch = true;
}

std::wstring TSimAddressSpace::Join(const std::wstring& Path, const std::wstring& Name) const {
  return Path.empty() ? Name : Path + FSeparator + Name;
}

HRESULT TSimAddressSpace::CheckSyntax(const std::wstring& ItemID) const {
  if (ItemID.empty()) return OPC_E_INVALIDITEMID;
  for (wchar_t C : ItemID)
    if (C < 32) return OPC_E_INVALIDITEMID;
  if (!FFlat)
    for (auto& Part : Split(ItemID))
      if (Part.empty()) return OPC_E_INVALIDITEMID;
  return S_OK;
}

std::vector<std::wstring> TSimAddressSpace::Split(const std::wstring& ItemID) const {
  std::vector<std::wstring> Parts;
  if (FFlat) {
    Parts.push_back(ItemID);
    return Parts;
  }
  size_t Start = 0;
  for (;;) {
    size_t P = ItemID.find(FSeparator, Start);
    // Each part runs up to the next separator, and the last part runs to the end. For
    // "Plant.Area1", the parts are "Plant" and "Area1".
    Parts.push_back(ItemID.substr(Start, P == std::wstring::npos ? std::wstring::npos : P - Start));
    if (P == std::wstring::npos) break;
    Start = P + 1;
  }
  return Parts;
}

TSimNode* TSimAddressSpace::MakeNode(TSimNode& Parent, const std::wstring& Name) {
  auto N = std::make_unique<TSimNode>();
  N->FName = Name;
  // In a flat space the name alone is the full item ID; otherwise it is the parent's ID, the
  // separator and the name.
  N->FItemID = FFlat ? Name : Join(Parent.FItemID, Name);
  N->FParent = &Parent;
  TSimNode* Raw = N.get();
  Parent.FChildren.push_back(std::move(N));
  // The index is keyed by the full item ID, so FindNode does not walk the tree.
  FIndex[Raw->FItemID] = Raw;
  return Raw;
}

TSimNode& TSimAddressSpace::EnsurePath(const std::wstring& Path) {
  if (HRESULT Hr = CheckSyntax(Path); FAILED(Hr)) throw EOleSysError(L"Invalid item ID: " + Path, Hr);
  TSimNode* Node = &FRoot;
  for (auto& Part : Split(Path)) {
    // Child is const, so the cast lets the walk continue from an existing node, which it may then
    // extend.
    TSimNode* Next = const_cast<TSimNode*>(Node->Child(Part));
    // Each missing part becomes a new node, so adding "A.B.C" to an empty tree creates A, A.B and
    // A.B.C.
    Node = Next ? Next : MakeNode(*Node, Part);
  }
  return *Node;
}

TSimItem& TSimAddressSpace::AddItem(const std::wstring& ItemID, TSimItemDef Def) {
  TSimNode& Node = EnsurePath(ItemID);
  if (Node.FItem) throw EOleSysError(L"Item exists: " + ItemID, OPC_E_DUPLICATENAME);
  std::sort(Def.Properties.begin(), Def.Properties.end(),
            [](const TSimProperty& A, const TSimProperty& B) { return A.Id < B.Id; });
  // After sorting by Id, any duplicates are adjacent, so one pass over neighbours finds them.
  for (size_t I = 1; I < Def.Properties.size(); ++I)
    if (Def.Properties[I].Id == Def.Properties[I - 1].Id)
      throw EOleSysError(L"Property defined twice on " + ItemID, E_INVALIDARG);
  for (auto& P : Def.Properties)
    if (P.Id <= OPC_PROPERTY_EU_INFO || P.Id == OPC_PROPERTY_DESCRIPTION)
      throw EOleSysError(L"Standard property defined as an extra one on " + ItemID, E_INVALIDARG);
  Node.FItem.reset(new TSimItem(ItemID, std::move(Def)));
  TSimItem& Item = *Node.FItem;
  // Signal and quality are copied out of the definition because Write changes the copies and
  // leaves the definition as built.
  Item.FSignal = Item.FDef.Signal;
  Item.FQuality = Item.FDef.Quality;
  // The starting timestamp is the construction time, not the time the item was added.
  Item.FTimeStamp = FStartTime;
  if (Item.FDef.Value.IsEmpty()) {
    Item.FValue = DefaultValue(Item.FDef.DataType);
  } else if (FAILED(ConvertTo(*Item.FDef.Value.get(), Item.FDef.DataType, Item.FValue))) {
    throw EOleSysError(L"Initial value does not fit the item's type: " + ItemID, OPC_E_BADTYPE);
  }
  // Only items are counted; branches made by EnsurePath or AddBranch are not.
  ++FItemCount;
  return Item;
}

void TSimAddressSpace::AddBranch(const std::wstring& Path) {
  if (FFlat) throw EOleSysError(L"A flat address space has no branches", E_INVALIDARG);
  // An explicit branch stays a branch even when no item is ever added beneath it.
  EnsurePath(Path).FExplicitBranch = true;
}

const TSimNode* TSimAddressSpace::FindNode(const std::wstring& ItemID) const {
  // An empty ID names the root, which is not held in FIndex.
  if (ItemID.empty()) return &FRoot;
  auto It = FIndex.find(ItemID);
  return It == FIndex.end() ? nullptr : It->second;
}

TSimItem* TSimAddressSpace::FindItem(const std::wstring& ItemID) const {
  const TSimNode* N = FindNode(ItemID);
  return N ? N->Item() : nullptr;
}

// --- clock --------------------------------------------------------------------

void TSimAddressSpace::UseManualClock(uint64_t StartMs) {
  std::lock_guard<std::mutex> L(FLock);
  FManualClock = true;
  FManualMs = StartMs;
}

void TSimAddressSpace::AdvanceClock(uint64_t Ms) {
  std::lock_guard<std::mutex> L(FLock);
  FManualMs += Ms;
}

uint64_t TSimAddressSpace::ClockMs() const {
  std::lock_guard<std::mutex> L(FLock);
  // The manual clock counts only what AdvanceClock adds; the real clock counts milliseconds since
  // construction.
  return FManualClock ? FManualMs : GetTickCount64() - FStartTick;
}

FILETIME TSimAddressSpace::ClockFileTime() const {
  ULARGE_INTEGER U;
  U.LowPart = FStartTime.dwLowDateTime;
  U.HighPart = FStartTime.dwHighDateTime;
  // FILETIME counts 100 ns ticks, so each millisecond adds 10000; 1500 ms adds 15,000,000.
  U.QuadPart += ClockMs() * 10000ull;
  return FILETIME{U.LowPart, U.HighPart};
}

// --- values -------------------------------------------------------------------

void TSimAddressSpace::Sample(TSimItem& Item, TSimValue& Out) {
  const TSimItemDef& D = Item.FDef;
  // The clock is read directly, not through ClockMs, because Read already holds FLock and
  // std::mutex cannot be locked twice by one thread.
  const uint64_t Ms = FManualClock ? FManualMs : GetTickCount64() - FStartTick;
  // Phase is the position within the period, from 0 up to below 1. With Ms 12500 and period 10000
  // it is 0.25, so a ramp from 0 to 100 gives 25, and a sine gives its peak, High.
  const double Phase = static_cast<double>(Ms % D.PeriodMs) / D.PeriodMs;
  double X = D.Low;
  switch (Item.FSignal) {
    case TSimSignal::Ramp: X = D.Low + (D.High - D.Low) * Phase; break;
    case TSimSignal::Sine: X = D.Low + (D.High - D.Low) * (1 + std::sin(2 * PI * Phase)) / 2; break;
    case TSimSignal::Random:
      X = D.Low + (D.High - D.Low) * std::uniform_real_distribution<double>(0, 1)(FRandom);
      break;
    default: break;
  }
  ULARGE_INTEGER U;
  U.LowPart = FStartTime.dwLowDateTime;
  U.HighPart = FStartTime.dwHighDateTime;
  U.QuadPart += Ms * 10000ull;
  // A sampled value is stamped with clock time, which also advances under the manual clock.
  Out.TimeStamp = FILETIME{U.LowPart, U.HighPart};
  Out.Quality = Item.FQuality;
  const VARTYPE T = D.DataType;
  // Date items ignore X and report the sample's own timestamp.
  if (T == VT_DATE) {
    Out.Value = VariantOfDate(SimFileTimeToDate(Out.TimeStamp));
  } else if (T == VT_BOOL) {
    // Booleans are true for the second half of each period; Dynamic.Toggle, with a period of 10000
    // ms, changes state every 5 s.
    Out.Value = TVariant(Phase >= 0.5);
  } else if (T == VT_BSTR) {
    // Text items carry X with three decimals, e.g. "0.500".
    Out.Value = TVariant(Format(L"%.3f", X));
  } else {
    TVariant Source(X), Converted;
    // Integers take the rounded value; a value out of the type's range keeps the last one.
    if (!(T == VT_R4 || T == VT_R8 || T == VT_CY)) Source = TVariant(std::round(X));
    if (SUCCEEDED(ConvertTo(*Source.get(), T, Converted)))
      Out.Value = std::move(Converted);
    else
      Out.Value = Item.FValue;
  }
  // The sample is kept as the item's value, so an unconvertible next sample can fall back to it.
  Item.FValue = Out.Value;
}

TSimValue TSimAddressSpace::Read(const TSimItem& ConstItem) {
  // Reading a simulated item updates its stored value through Sample, hence the cast.
  TSimItem& Item = const_cast<TSimItem&>(ConstItem);
  std::lock_guard<std::mutex> L(FLock);
  TSimValue R;
  // Arrays are not simulated: they hold their value.
  if (Item.FSignal != TSimSignal::Static && !(Item.FDef.DataType & VT_ARRAY)) {
    Sample(Item, R);
    return R;
  }
  R.Value = Item.FValue;
  R.Quality = Item.FQuality;
  R.TimeStamp = Item.FTimeStamp;
  return R;
}

HRESULT TSimAddressSpace::Write(TSimItem& Item, const VARIANT& Value, const WORD* Quality, const FILETIME* TimeStamp) {
  if (!(Item.FDef.AccessRights & OPC_WRITEABLE)) return OPC_E_BADRIGHTS;
  // Quality and timestamp may only be supplied where the definition allows each of them.
  if ((Quality && !Item.FDef.WritableQuality) || (TimeStamp && !Item.FDef.WritableTimeStamp)) return OPC_E_NOTSUPPORTED;
  TVariant Converted;
  // Conversion happens before the lock; a failure leaves the item untouched and returns the OPC
  // code from ConvertTo.
  if (HRESULT Hr = ConvertTo(Value, Item.FDef.DataType, Converted); FAILED(Hr)) return Hr;
  std::lock_guard<std::mutex> L(FLock);
  Item.FValue = std::move(Converted);
  // Writing stops the simulation, so later reads return the written value instead of a fresh
  // sample.
  Item.FSignal = TSimSignal::Static;
  Item.FQuality = Quality ? *Quality : static_cast<WORD>(OPC_QUALITY_GOOD);
  // Without a supplied timestamp the write is stamped with the current UTC time, not the
  // simulation clock.
  Item.FTimeStamp = TimeStamp ? *TimeStamp : SimUtcNow();
  return S_OK;
}

// --- properties -----------------------------------------------------------------

std::vector<TSimPropertyValue> TSimAddressSpace::AvailableProperties(const TSimItem& Item) const {
  const TSimItemDef& D = Item.Def();
  std::vector<TSimPropertyValue> R;
  auto Add = [&R](DWORD Id, VARTYPE T, const wchar_t* Desc) {
    TSimPropertyValue P;
    P.Id = Id;
    P.DataType = T;
    P.Description = Desc;
    R.push_back(std::move(P));
  };
  Add(OPC_PROPERTY_DATATYPE, VT_I2, OPC_PROPERTY_DESC_DATATYPE);
  Add(OPC_PROPERTY_VALUE, D.DataType, OPC_PROPERTY_DESC_VALUE);
  Add(OPC_PROPERTY_QUALITY, VT_I2, OPC_PROPERTY_DESC_QUALITY);
  Add(OPC_PROPERTY_TIMESTAMP, VT_DATE, OPC_PROPERTY_DESC_TIMESTAMP);
  Add(OPC_PROPERTY_ACCESS_RIGHTS, VT_I4, OPC_PROPERTY_DESC_ACCESS_RIGHTS);
  Add(OPC_PROPERTY_SCAN_RATE, VT_R4, OPC_PROPERTY_DESC_SCAN_RATE);
  // EU type and EU info are listed only for analog or enumerated items.
  if (D.EUType != OPC_NOENUM) {
    Add(OPC_PROPERTY_EU_TYPE, VT_I4, OPC_PROPERTY_DESC_EU_TYPE);
    Add(OPC_PROPERTY_EU_INFO, D.EUInfo.vt(), OPC_PROPERTY_DESC_EU_INFO);
  }
  if (D.Description) Add(OPC_PROPERTY_DESCRIPTION, VT_BSTR, OPC_PROPERTY_DESC_DESCRIPTION);
  for (auto& P : D.Properties) {
    TSimPropertyValue V;
    V.Id = P.Id;
    V.DataType = P.DataType;
    V.Description = P.Description;
    V.ItemID = P.ItemID;
    R.push_back(std::move(V));
  }
  // Sorting by Id merges the standard and extra properties into one ascending list; extras cannot
  // share an Id with the standard entries, because AddItem rejects such Ids.
  std::stable_sort(R.begin(), R.end(), [](auto& A, auto& B) { return A.Id < B.Id; });
  return R;
}

TSimPropertyValue TSimAddressSpace::PropertyOf(const TSimItem& Item, DWORD Id, bool WithValue) {
  // The property is looked up in the same list AvailableProperties returns, so any Id not listed
  // there falls through to OPC_E_INVALID_PID.
  for (auto& P : AvailableProperties(Item)) {
    if (P.Id != Id) continue;
    TSimPropertyValue R = P;
    if (!WithValue) return R;
    const TSimItemDef& D = Item.Def();
    const bool Readable = (D.AccessRights & OPC_READABLE) != 0;
    switch (Id) {
      case OPC_PROPERTY_DATATYPE: R.Value = TVariant(static_cast<int16_t>(D.DataType)); break;
      case OPC_PROPERTY_VALUE:
      case OPC_PROPERTY_QUALITY:
      case OPC_PROPERTY_TIMESTAMP: {
        // Value, quality and timestamp need read rights; without them only the error is set, and
        // no value is read.
        if (!Readable) {
          R.Error = OPC_E_BADRIGHTS;
          break;
        }
        // Read takes FLock, and for a simulated item it also samples, so asking for the value
        // property can advance the stored value.
        TSimValue V = Read(Item);
        if (Id == OPC_PROPERTY_VALUE)
          R.Value = std::move(V.Value);
        else if (Id == OPC_PROPERTY_QUALITY)
          R.Value = TVariant(static_cast<int16_t>(V.Quality));
        else
          R.Value = VariantOfDate(SimFileTimeToDate(V.TimeStamp));
        break;
      }
      case OPC_PROPERTY_ACCESS_RIGHTS: R.Value = VariantOfI4(static_cast<int32_t>(D.AccessRights)); break;
      case OPC_PROPERTY_SCAN_RATE: R.Value = VariantOfR4(D.ScanRate); break;
      case OPC_PROPERTY_EU_TYPE: R.Value = VariantOfI4(static_cast<int32_t>(D.EUType)); break;
      // Returned exactly as built by Analog or Enumerated.
      case OPC_PROPERTY_EU_INFO: R.Value = D.EUInfo; break;
      case OPC_PROPERTY_DESCRIPTION:
        if (D.Description) {
          R.Value = TVariant(*D.Description);
          break;
        }
        [[fallthrough]];
      default:
        // Extra properties return the value given to Property; the type and description come from
        // the list entry copied above.
        for (auto& X : D.Properties)
          if (X.Id == Id) R.Value = X.Value;
        break;
    }
    return R;
  }
  TSimPropertyValue Missing;
  Missing.Id = Id;
  Missing.Error = OPC_E_INVALID_PID;
  return Missing;
}

double SimFileTimeToDate(const FILETIME& Ft) {
  SYSTEMTIME St;
  double D = 0;
  // Any failed conversion leaves 0.
  if (FileTimeToSystemTime(&Ft, &St)) SystemTimeToVariantTime(&St, &D);
  return D;
}

// --- ready-made address spaces ------------------------------------------------------

std::shared_ptr<TSimAddressSpace> BuildDemoAddressSpace() {
  auto S = std::make_shared<TSimAddressSpace>();
  const DWORD R = OPC_READABLE, W = OPC_WRITEABLE, RW = OPC_READABLE | OPC_WRITEABLE;

  // One register per canonical type.
  struct {
    const wchar_t* Name;
    VARTYPE Type;
    const wchar_t* Desc;
  } Types[] = {
      {L"Int1", VT_I1, L"Signed 8-bit register"},      {L"UInt1", VT_UI1, L"Unsigned 8-bit register"},
      {L"Int2", VT_I2, L"Signed 16-bit register"},     {L"UInt2", VT_UI2, L"Unsigned 16-bit register"},
      {L"Int4", VT_I4, L"Signed 32-bit register"},     {L"UInt4", VT_UI4, L"Unsigned 32-bit register"},
      {L"Int8", VT_I8, L"Signed 64-bit register"},     {L"UInt8", VT_UI8, L"Unsigned 64-bit register"},
      {L"Real4", VT_R4, L"Single precision register"}, {L"Real8", VT_R8, L"Double precision register"},
      {L"Bool", VT_BOOL, L"Boolean register"},         {L"String", VT_BSTR, L"Text register"},
      {L"Date", VT_DATE, L"Date and time register"},   {L"Money", VT_CY, L"Currency register"},
  };
  // Each register is read-write, with no initial value, so it starts at DefaultValue of its type.
  for (auto& T : Types) S->AddItem(std::wstring(L"Static.") + T.Name, TSimItemDef(T.Type, RW).Describe(T.Desc));
  S->AddItem(L"Static.Arrays.Int4Array", TSimItemDef(VT_ARRAY | VT_I4, RW).Describe(L"Array of 32-bit integers"));
  S->AddItem(L"Static.Arrays.Real8Array", TSimItemDef(VT_ARRAY | VT_R8, RW).Describe(L"Array of doubles"));
  S->AddItem(L"Static.Arrays.StringArray", TSimItemDef(VT_ARRAY | VT_BSTR, RW).Describe(L"Array of texts"));
  // Array items keep their value even if given a signal, since Read never samples arrays.
  S->AddItem(L"Static.Arrays.BoolArray", TSimItemDef(VT_ARRAY | VT_BOOL, RW));  // no description

  S->AddItem(L"Dynamic.Ramp", TSimItemDef(VT_R8, R)
                                  .Describe(L"Ramp 0 to 100 in 10 s")
                                  .Simulate(TSimSignal::Ramp, 0, 100, 10000)
                                  .Analog(0, 100, L"%")
                                  .Property(5000, L"Vendor Tag Group", TVariant(L"Simulation"))
                                  .Property(5001, L"Vendor Scaling Factor", TVariant(1.0), L"Limits.RampScale"));
  S->AddItem(L"Dynamic.Sine", TSimItemDef(VT_R8, R)
                                  .Describe(L"Sine -1 to 1, period 20 s")
                                  .Simulate(TSimSignal::Sine, -1, 1, 20000)
                                  .Analog(-1, 1));
  S->AddItem(L"Dynamic.Random", TSimItemDef(VT_I4, R).Simulate(TSimSignal::Random, 0, 1000));  // no description
  S->AddItem(L"Dynamic.Counter",
             TSimItemDef(VT_UI4, R).Describe(L"Counts 0 to 59 per minute").Simulate(TSimSignal::Ramp, 0, 59, 60000));
  S->AddItem(L"Dynamic.Toggle",
             TSimItemDef(VT_BOOL, R).Describe(L"Toggles every 5 s").Simulate(TSimSignal::Ramp, 0, 1, 10000));
  // The range is ignored for a date; the value is the clock time.
  S->AddItem(L"Dynamic.Time", TSimItemDef(VT_DATE, R).Describe(L"Server time (UTC)").Simulate(TSimSignal::Ramp, 0, 1));
  S->AddItem(L"Dynamic.Text", TSimItemDef(VT_BSTR, R).Simulate(TSimSignal::Random, 0, 1));  // no description

  S->AddItem(L"Registers.ReadOnly", TSimItemDef(VT_I4, R).Describe(L"Read-only register").Initial(TVariant(int32_t(42))));
  S->AddItem(L"Registers.WriteOnly", TSimItemDef(VT_I4, W).Describe(L"Write-only register"));
  S->AddItem(L"Registers.ReadWrite", TSimItemDef(VT_I4, RW).Initial(TVariant(int32_t(7))));  // no description

  S->AddItem(L"Limits.RampScale", TSimItemDef(VT_R8, RW).Describe(L"Scaling factor of Dynamic.Ramp").Initial(TVariant(1.0)));

  // A deeper hierarchy with an item that has children and a name with a blank.
  S->AddItem(L"Plant.Area1.Line1.Motor", TSimItemDef(VT_BOOL, RW)
                                             .Describe(L"Motor running")
                                             .Enumerated({L"Stopped", L"Running"})
                                             .Property(5000, L"Vendor Tag Group", TVariant(L"Drives"))
                                             .Property(5002, L"Vendor Address", TVariant(L"PLC1:DB10.DBX0.0")));
  // The sine swings between 1400 and 1500 rpm, inside the wider analog range of 0 to 3000.
  S->AddItem(L"Plant.Area1.Line1.Motor.Speed", TSimItemDef(VT_R4, R)
                                                   .Describe(L"Motor speed")
                                                   .Simulate(TSimSignal::Sine, 1400, 1500, 30000)
                                                   .Analog(0, 3000, L"rpm"));
  S->AddItem(L"Plant.Area1.Line1.Motor.Current",
             TSimItemDef(VT_R4, R).Describe(L"Motor current").Simulate(TSimSignal::Random, 10, 12).Analog(0, 50, L"A"));
  S->AddItem(L"Plant.Area1.Line1.Valve", TSimItemDef(VT_BOOL, RW)
                                             .Describe(L"Inlet valve")
                                             .Property(OPC_PROPERTY_CLOSE_LABEL, OPC_PROPERTY_DESC_CLOSE_LABEL, TVariant(L"Closed"))
                                             .Property(OPC_PROPERTY_OPEN_LABEL, OPC_PROPERTY_DESC_OPEN_LABEL, TVariant(L"Open")));
  // The blank in "Tank Level" passes CheckSyntax, which only rejects characters below 32 and empty
  // parts.
  S->AddItem(L"Plant.Area2.Tank Level", TSimItemDef(VT_R8, R)
                                            .Describe(L"Tank level")
                                            .Simulate(TSimSignal::Sine, 20, 80, 60000)
                                            .Analog(0, 100, L"%")
                                            .AccessPath(L"Primary")
                                            .AccessPath(L"Backup"));
  // A branch with no items beneath it, marked explicit so that it exists without any item.
  S->AddBranch(L"Plant.Empty");

  S->AddItem(L"Status", TSimItemDef(VT_BSTR, R).Describe(L"Server status text").Initial(TVariant(L"Running")));
  return S;
}

std::shared_ptr<TSimAddressSpace> BuildLargeAddressSpace(size_t Branches, size_t ItemsPerBranch) {
  auto S = std::make_shared<TSimAddressSpace>();
  static const VARTYPE Types[] = {VT_I4, VT_R8, VT_BOOL, VT_BSTR, VT_I2, VT_R4};
  for (size_t B = 0; B < Branches; ++B) {
    // Branch names are padded to three digits, e.g. B = 7 gives "Branch007".
    const std::wstring Branch = Format(L"Branch%03u", static_cast<unsigned>(B));
    for (size_t I = 0; I < ItemsPerBranch; ++I) {
      // Types repeat every six items; item 8 takes 8 % 6 = 2, which is VT_BOOL.
      TSimItemDef D(Types[I % (sizeof(Types) / sizeof(Types[0]))]);
      // Only even-numbered items get a description.
      if (I % 2 == 0) D.Describe(Format(L"Item %u of ", static_cast<unsigned>(I)) + Branch);
      S->AddItem(Branch + L"." + Format(L"Item%04u", static_cast<unsigned>(I)), std::move(D));
    }
  }
  return S;
}

}  // namespace tovi::sim

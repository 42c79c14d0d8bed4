/*
 * A simulated OPC DA server object, a store of switchable faults, and the per-profile
 * configuration that creates servers and reaches them all. TSimServerConfig holds the address
 * space, locales, faults and status; each server it creates attaches to it on construction and
 * detaches on destruction, so Step, PushDataChange and SendShutdown can act on every live server
 * under the configuration's lock. Each interface method other than those of IUnknown first passes
 * Enter, which applies the configured delay and then TSimFaults::CallFault; a returned value ends
 * the call with it. The server owns one reference to each of its groups, keyed by a handle counted
 * up from 1, and keeps browse continuation points and IOPCShutdown sinks in maps of its own.
 */
#include "SimServer.h"

#include <olectl.h>

#include <algorithm>

#include "SimCom.h"
#include "SimEnum.h"
#include "SimFilter.h"
#include "SimGroup.h"
#include "tovi/SysUtils.h"

namespace tovi::sim {

// --- faults -------------------------------------------------------------------

void TSimFaults::FailCall(const std::wstring& Call, HRESULT Hr) {
  // Replaces any earlier result for the same name; CallFault returns it until ClearCall or Clear,
  // unless a non-S_OK FAllCalls takes precedence.
  std::lock_guard<std::mutex> L(FLock);
  FCalls[Call] = Hr;
}

void TSimFaults::ClearCall(const std::wstring& Call) {
  std::lock_guard<std::mutex> L(FLock);
  FCalls.erase(Call);
}

// The first count of a name inserts it at zero and raises it to 1.
void TSimFaults::CountCall(const std::wstring& Call) const {
  std::lock_guard<std::mutex> L(FLock);
  ++FCounts[Call];
}

// A name never counted answers 0 without being inserted.
unsigned TSimFaults::Calls(const std::wstring& Call) const {
  std::lock_guard<std::mutex> L(FLock);
  auto It = FCounts.find(Call);
  return It == FCounts.end() ? 0 : It->second;
}

// A copy taken under the lock, so the caller can walk it while calls go on counting.
std::map<std::wstring, unsigned> TSimFaults::CallCounts() const {
  std::lock_guard<std::mutex> L(FLock);
  return FCounts;
}

void TSimFaults::SetCallHook(std::function<void(const std::wstring& Call)> Hook) {
  std::lock_guard<std::mutex> L(FLock);
  // An empty function clears the hook. It is kept as a shared pointer to const so CallFault can
  // copy the pointer under the lock and call the hook after releasing it.
  FHook = Hook ? std::make_shared<const std::function<void(const std::wstring&)>>(std::move(Hook)) : nullptr;
}

// Order: count the call, run the hook, then FAllCalls, then the per-call table. After
// FailCall(L"IOPCServer::GetStatus", E_FAIL), each GetStatus is counted and returns E_FAIL; a
// non-S_OK FAllCalls wins over it for every name.
std::optional<HRESULT> TSimFaults::CallFault(const std::wstring& Call) const {
  CountCall(Call);
  std::shared_ptr<const std::function<void(const std::wstring&)>> Hook;
  {
    std::lock_guard<std::mutex> L(FLock);
    Hook = FHook;
  }
  // Called outside the lock: the std::mutex does not recurse, so a hook that calls FailCall or
  // Calls would otherwise block on its own thread.
  if (Hook) (*Hook)(Call);
  // FAllCalls is read atomically, without FLock.
  if (HRESULT All = FAllCalls.load(); All != S_OK) return All;
  std::lock_guard<std::mutex> L(FLock);
  auto It = FCalls.find(Call);
  if (It == FCalls.end()) return std::nullopt;
  return It->second;
}

void TSimFaults::AddUnknownItem(const std::wstring& ItemID) {
  std::lock_guard<std::mutex> L(FLock);
  FUnknownItems.insert(ItemID);
}

bool TSimFaults::IsUnknownItem(const std::wstring& ItemID) const {
  std::lock_guard<std::mutex> L(FLock);
  return FUnknownItems.count(ItemID) != 0;
}

// A later refusal of the same item ID replaces the earlier error.
void TSimFaults::RefuseItem(const std::wstring& ItemID, HRESULT Error) {
  std::lock_guard<std::mutex> L(FLock);
  FRefusedItems[ItemID] = Error;
}

std::optional<HRESULT> TSimFaults::ItemRefusal(const std::wstring& ItemID) const {
  std::lock_guard<std::mutex> L(FLock);
  auto It = FRefusedItems.find(ItemID);
  if (It == FRefusedItems.end()) return std::nullopt;
  return It->second;
}

// Resets the call counts too, not only the faults; the maps and hook under the lock, the atomic
// switches after it.
void TSimFaults::Clear() {
  {
    std::lock_guard<std::mutex> L(FLock);
    FCalls.clear();
    FCounts.clear();
    FUnknownItems.clear();
    FRefusedItems.clear();
    FHook.reset();
  }
  FAllCalls = S_OK;
  RefuseBrowseTo = false;
  RefuseGetItemID = false;
  CallDelayMs = 0;
  MaxBrowseElements = 0;
  RevisedUpdateRate = 0;
  EmptyBrowseProperties = false;
  RepeatContinuationPoint = false;
  BlankContinuationPoint = false;
  RefuseDataCallback = false;
  DropCallbacks = false;
  ForeignGroupHandle = false;
  StrayCompletionFirst = false;
  ByRefValues = false;
  DataChangeItemError = S_OK;
  CompletionDelayMs = 0;
  NeverComplete = false;
  StreamLayout64 = false;
  RefuseWriteCompleteStream = false;
}

// --- error texts ------------------------------------------------------------------

const wchar_t* SimErrorText(HRESULT Code) {
  // Searched linearly; a code not in the table gives null, which ErrorText turns into
  // E_INVALIDARG.
  static const struct {
    HRESULT Code;
    const wchar_t* Text;
  } Texts[] = {
      {OPC_E_INVALIDHANDLE, L"The handle is not valid."},
      {OPC_E_BADTYPE, L"The value cannot be converted between the requested and the canonical data type."},
      {OPC_E_PUBLIC, L"The operation is not allowed on a public group."},
      {OPC_E_BADRIGHTS, L"The access rights of the item do not allow the operation."},
      {OPC_E_UNKNOWNITEMID, L"The item ID is not defined in the address space of the server."},
      {OPC_E_INVALIDITEMID, L"The item ID does not conform to the syntax of the server."},
      {OPC_E_INVALIDFILTER, L"The filter string is not valid."},
      {OPC_E_UNKNOWNPATH, L"The access path is not known to the server."},
      {OPC_E_RANGE, L"The value is out of range."},
      {OPC_E_DUPLICATENAME, L"The name is already in use."},
      {OPC_S_UNSUPPORTEDRATE, L"The requested update rate is not supported; the server uses the closest one."},
      {OPC_S_CLAMP, L"The value was accepted but the output was clamped."},
      {OPC_S_INUSE, L"The object still has references."},
      {OPC_E_INVALIDCONFIGFILE, L"The configuration file of the server is not valid."},
      {OPC_E_NOTFOUND, L"The requested object was not found."},
      {OPC_E_INVALID_PID, L"The property ID is not valid for the item."},
      {OPC_E_DEADBANDNOTSET, L"No deadband is set for the item."},
      {OPC_E_DEADBANDNOTSUPPORTED, L"The item does not support a deadband."},
      {OPC_E_NOBUFFERING, L"The server does not buffer item values."},
      {OPC_E_INVALIDCONTINUATIONPOINT, L"The continuation point is not valid."},
      {OPC_S_DATAQUEUEOVERFLOW, L"Not every change could be kept; the oldest values were dropped."},
      {OPC_E_RATENOTSET, L"No sampling rate is set for the item."},
      {OPC_E_NOTSUPPORTED, L"The server does not support writing quality or time stamp."},
  };
  for (auto& T : Texts)
    if (T.Code == Code) return T.Text;
  return nullptr;
}

namespace {

// Frees everything inside one OPCITEMPROPERTIES record (not the record itself).
void FreeItemProperties(OPCITEMPROPERTIES& P) {
  // The array pointer is checked before indexing, so a record without properties frees nothing
  // inside. The record is zeroed at the end, so a second call finds a null array and does no more.
  for (DWORD I = 0; P.pItemProperties && I < P.dwNumProperties; ++I) {
    OPCITEMPROPERTY& X = P.pItemProperties[I];
    CoTaskMemFree(X.szItemID);
    CoTaskMemFree(X.szDescription);
    VariantClear(&X.vValue);
  }
  CoTaskMemFree(P.pItemProperties);
  P = {};
}

// The value is moved out only when the property has no error; otherwise vValue stays VT_EMPTY and
// the error travels in hrErrorID.
void FillProperty(OPCITEMPROPERTY& Out, TSimPropertyValue& P) {
  Out.vtDataType = P.DataType;
  Out.dwPropertyID = P.Id;
  Out.hrErrorID = P.Error;
  VariantInit(&Out.vValue);
  // An unknown property (OPC_E_INVALID_PID) has neither description nor item ID.
  if (!P.Description.empty()) Out.szDescription = AllocCoTaskString(P.Description);
  if (!P.ItemID.empty()) Out.szItemID = AllocCoTaskString(P.ItemID);
  if (P.Error == S_OK) Out.vValue = P.Value.release();
}

// IEnumString over a fixed list of names; Next honours celt.
class TSimStringEnum final : public TSimListEnum<TSimStringEnum, IEnumString, IID_IEnumString, std::wstring> {
public:
  // The names are held through a shared pointer, and the configuration for its fault table.
  TSimStringEnum(TList Names, std::shared_ptr<TSimServerConfig> Config)
      : TSimListEnum(TSimObjectKind::StringEnumerator, std::move(Names)), FConfig(std::move(Config)) {}

  // Each Next is checked against the IEnumString::Next fault; each name handed out is a fresh
  // task-memory string, and the last lambda frees one such string and nulls it.
  STDMETHODIMP Next(ULONG Celt, LPOLESTR* Rgelt, ULONG* Fetched) override {
    return NextOf(
        Celt, Rgelt, Fetched, [&] { return FConfig->Faults.CallFault(L"IEnumString::Next"); },
        [](const std::wstring& Name) { return AllocCoTaskString(Name); },
        [](LPOLESTR& Name) { CoTaskMemFree(std::exchange(Name, nullptr)); });
  }

private:
  std::shared_ptr<TSimServerConfig> FConfig;
};

// IEnumUnknown over a snapshot of the server's groups.
using TSimUnknownEnum = TSimRefEnum<IEnumUnknown, IID_IEnumUnknown, IUnknown>;

}  // namespace

namespace {

// The state behind one continuation point: Browse accepts the point only for the same ItemID, type
// filter and name filter text, and Offset indexes the list of matches where the next page begins.
struct TBrowseContinuation {
  std::wstring ItemID;
  OPCBROWSEFILTER Filter;
  std::wstring NameFilter;
  size_t Offset;
};

}  // namespace

// --- the server object ----------------------------------------------------------------

class TSimServer final : public TSimObject,
                         public IOPCServer,
                         public IOPCCommon,
                         public IConnectionPointContainer,
                         public IOPCItemProperties,
                         public IOPCBrowse,
                         public IOPCBrowseServerAddressSpace,
                         public IOPCItemIO,
                         public ISimGroupOwner {
public:
  // The members are initialised in declaration order, which the code relies on: FSpace reads
  // FConfig, and FPosition reads FSpace. The locale starts as the first configured one, or the
  // system default when none is configured, and browsing starts at the root.
  explicit TSimServer(std::shared_ptr<TSimServerConfig> Config)
      : TSimObject(TSimObjectKind::Server),
        FConfig(std::move(Config)),
        FSpace(FConfig->Space),
        FStartTime(SimUtcNow()),
        FLocale(FConfig->Locales.empty() ? LOCALE_SYSTEM_DEFAULT : FConfig->Locales.front()),
        FPosition(&FSpace->Root()),
        FPoint(this) {
    // Attaching makes this server visible to the configuration's Step, PushDataChange,
    // SendShutdown and counters.
    FConfig->Attach(this);
  }

  // Detaches first, so the configuration stops reaching this server before its maps go. Each group
  // is detached without force and loses the server's reference; a group a client still holds
  // survives that.
  ~TSimServer() override {
    FConfig->Detach(this);
    detail::CountSink(-static_cast<int>(FSinks.size()));
    // Groups a client still holds live on without their server.
    for (auto& [H, G] : FGroups) {
      G.Group->Detach(false);
      G.Group->Unknown()->Release();
    }
  }

  // Groups of this server, each held (internally) for the caller until it Unholds them.
  std::vector<ISimGroup*> HeldGroups() const {
    std::vector<ISimGroup*> R;
    for (auto& [H, G] : FGroups) {
      G.Group->Hold();
      R.push_back(G.Group);
    }
    return R;
  }
  // The first group of that name, neither held nor referenced; null when none has it.
  ISimGroup* GroupByName(const std::wstring& Name) const {
    for (auto& [H, G] : FGroups)
      if (G.Group->Name() == Name) return G.Group;
    return nullptr;
  }
  size_t GroupCount() const { return FGroups.size(); }

  // --- ISimGroupOwner
  HRESULT ClaimName(const std::wstring& Name, const ISimGroup* Except, std::wstring& Out) override {
    if (Name.empty()) {
      // Generated names never collide with a name in use.
      do Out = Format(L"Group%u", ++FGroupNameSerial);
      while (NameUsed(Out, nullptr));
      return S_OK;
    }
    if (NameUsed(Name, Except)) return OPC_E_DUPLICATENAME;
    Out = Name;
    return S_OK;
  }
  // Handles are pre-incremented from zero, so the first is 1 and 0 is never issued. The added
  // reference is the server's, given back by RemoveGroup or the destructor.
  OPCHANDLE AdoptGroup(ISimGroup* Group) override {
    const OPCHANDLE H = ++FNextGroupHandle;
    Group->Unknown()->AddRef();
    FGroups[H] = TGroupEntry{Group};
    return H;
  }

  // Calls every attached shutdown sink; answers how many were called.
  size_t NotifyShutdown(const std::wstring& Reason) {
    // Sinks are copied into counted references first, because a sink may unadvise from inside its
    // call and change FSinks; the result is the number of sinks called.
    std::vector<TComPtr<IOPCShutdown>> Sinks;
    for (auto& [Cookie, Sink] : FSinks) Sinks.push_back(Sink);
    // A sink may unadvise from inside the call: work on a copy.
    for (auto& S : Sinks) S->ShutdownRequest(Reason.c_str());
    return Sinks.size();
  }
  size_t SinkCount() const { return FSinks.size(); }

  // --- IUnknown
  STDMETHODIMP QueryInterface(REFIID Iid, void** Ppv) override {
    // Counted under the IID's text, but not through Enter, so no delay or injected fault applies
    // here.
    if (!Ppv) return E_POINTER;
    *Ppv = nullptr;
    wchar_t IidText[40] = {};
    StringFromGUID2(Iid, IidText, 40);
    FConfig->Faults.CountCall(std::wstring(L"IUnknown::QueryInterface ") + IidText);
    // The interfaces offered depend on the profile's numeric value and the configuration's
    // switches: a profile value of 2 gets IConnectionPointContainer and, when HasItemProperties is
    // set, IOPCItemProperties, but not IOPCBrowse or IOPCItemIO, which need 3.
    const int Level = static_cast<int>(FConfig->Profile);
    if (Iid == IID_IUnknown || Iid == IID_IOPCServer)
      *Ppv = static_cast<IOPCServer*>(this);
    else if (Iid == IID_IOPCCommon && (FConfig->HasCommon))
      *Ppv = static_cast<IOPCCommon*>(this);
    else if (Iid == IID_IConnectionPointContainer && Level >= 2)
      *Ppv = static_cast<IConnectionPointContainer*>(this);
    else if (Iid == IID_IOPCItemProperties && Level >= 2 && FConfig->HasItemProperties)
      *Ppv = static_cast<IOPCItemProperties*>(this);
    else if (Iid == IID_IOPCBrowse && Level >= 3)
      *Ppv = static_cast<IOPCBrowse*>(this);
    else if (Iid == IID_IOPCBrowseServerAddressSpace && FConfig->HasBrowseAddressSpace)
      *Ppv = static_cast<IOPCBrowseServerAddressSpace*>(this);
    else if (Iid == IID_IOPCItemIO && Level >= 3)
      *Ppv = static_cast<IOPCItemIO*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return DoAddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return DoRelease(); }

  // --- IOPCServer
  STDMETHODIMP AddGroup(LPCWSTR SzName, BOOL BActive, DWORD DwRequestedUpdateRate, OPCHANDLE HClientGroup,
                        LONG* PTimeBias, FLOAT* PPercentDeadband, DWORD DwLCID, OPCHANDLE* PhServerGroup,
                        DWORD* PRevisedUpdateRate, REFIID Riid, LPUNKNOWN* PpUnk) override {
    // Out parameters are cleared before Enter, so even an injected fault leaves them null.
    NullOut(PhServerGroup, PRevisedUpdateRate, PpUnk);
    if (auto F = Enter(L"IOPCServer::AddGroup")) return *F;
    if (!PpUnk) return E_POINTER;
    // Written as a negated range test, so a NaN deadband is rejected as well.
    if (PPercentDeadband && !(*PPercentDeadband >= 0 && *PPercentDeadband <= 100)) return E_INVALIDARG;
    return SimGuard([&]() -> HRESULT {
      TSimGroupParams P;
      if (HRESULT Hr = ClaimName(ArgText(SzName), nullptr, P.Name); FAILED(Hr)) return Hr;
      // Result may be set by the update rate revision and is the call's success code at the end.
      HRESULT Result = S_OK;
      P.UpdateRate = SimReviseUpdateRate(*FConfig, DwRequestedUpdateRate, Result);
      P.Active = BActive != FALSE;
      P.ClientHandle = HClientGroup;
      P.TimeBias = PTimeBias ? *PTimeBias : LocalTimeBias();
      P.Deadband = PPercentDeadband ? *PPercentDeadband : 0.0f;
      P.Lcid = DwLCID;
      // The handle is only predicted here: FNextGroupHandle moves once the group has answered the
      // interface, so a failed query uses up no handle.
      const OPCHANDLE Handle = FNextGroupHandle + 1;
      ISimGroup* G = SimCreateGroup(FConfig, this, P, Handle);
      // Unk takes over the group's creation reference; if the query fails, that reference is
      // dropped on return and the new group is not kept.
      TComPtr<IUnknown> Unk = TComPtr<IUnknown>::Attach(G->Unknown());
      // An interface the group lacks: no group is made.
      if (HRESULT Hr = Unk->QueryInterface(Riid, reinterpret_cast<void**>(PpUnk)); FAILED(Hr)) return Hr;
      ++FNextGroupHandle;
      FGroups[Handle] = TGroupEntry{G};
      // The creation reference becomes the one the FGroups entry owns.
      Unk.release();  // the server's reference
      if (PhServerGroup) *PhServerGroup = Handle;
      if (PRevisedUpdateRate) *PRevisedUpdateRate = P.UpdateRate;
      return Result;
    });
  }

  // The locale must be in the configured list, else E_INVALIDARG; the text returned does not
  // depend on which one is given.
  STDMETHODIMP GetErrorString(HRESULT DwError, LCID DwLocale, LPWSTR* PpString) override {
    NullOut(PpString);
    if (auto F = Enter(L"IOPCServer::GetErrorString")) return *F;
    if (!PpString) return E_POINTER;
    if (!LocaleSupported(DwLocale)) return E_INVALIDARG;
    return ErrorText(DwError, PpString);
  }

  STDMETHODIMP GetGroupByName(LPCWSTR SzName, REFIID Riid, LPUNKNOWN* PpUnk) override {
    NullOut(PpUnk);
    if (auto F = Enter(L"IOPCServer::GetGroupByName")) return *F;
    if (!PpUnk) return E_POINTER;
    // Both a null name and a name no group has are E_INVALIDARG.
    if (!SzName) return E_INVALIDARG;
    ISimGroup* G = GroupByName(SzName);
    if (!G) return E_INVALIDARG;
    return G->Unknown()->QueryInterface(Riid, reinterpret_cast<void**>(PpUnk));
  }

  STDMETHODIMP GetStatus(OPCSERVERSTATUS** PpServerStatus) override {
    NullOut(PpServerStatus);
    if (auto F = Enter(L"IOPCServer::GetStatus")) return *F;
    if (!PpServerStatus) return E_POINTER;
    return SimGuard([&] {
      const TSimStatus& S = FConfig->Status;
      // Held in TCoTaskMem so that, if allocating the status block throws, the vendor string is
      // freed; it is released into the block only at the end.
      TCoTaskMem<wchar_t> Vendor(AllocCoTaskString(S.VendorInfo));
      OPCSERVERSTATUS* P = AllocCoTaskArray<OPCSERVERSTATUS>(1);
      // With ZeroStartTime set, ftStartTime is left as AllocCoTaskArray made it.
      if (!S.ZeroStartTime) P->ftStartTime = FStartTime;
      P->ftCurrentTime = SimUtcNow();
      P->dwServerState = S.State;
      P->dwGroupCount = static_cast<DWORD>(FGroups.size());
      P->dwBandWidth = S.BandWidth;
      // A zero MajorVersion in the status reports the profile's numeric value instead.
      P->wMajorVersion = S.MajorVersion ? S.MajorVersion : static_cast<WORD>(FConfig->Profile);
      P->wMinorVersion = S.MinorVersion;
      P->wBuildNumber = S.BuildNumber;
      P->szVendorInfo = Vendor.release();
      *PpServerStatus = P;
      return S_OK;
    });
  }

  // The entry is erased and ClientHeld sampled before Detach. A group the client still holds gives
  // OPC_S_INUSE without force and S_OK with force; either way the server's reference is released.
  STDMETHODIMP RemoveGroup(OPCHANDLE HServerGroup, BOOL BForce) override {
    if (auto F = Enter(L"IOPCServer::RemoveGroup")) return *F;
    auto It = FGroups.find(HServerGroup);
    if (It == FGroups.end()) return E_INVALIDARG;
    ISimGroup* G = It->second.Group;
    FGroups.erase(It);
    // DA 2.05a: a group the client still holds is taken off the server and
    // goes when the client lets go of it (OPC_S_INUSE); bForce kills it now.
    const bool InUse = G->ClientHeld();
    G->Detach(BForce != FALSE);
    G->Unknown()->Release();
    return InUse && !BForce ? OPC_S_INUSE : S_OK;
  }

  STDMETHODIMP CreateGroupEnumerator(OPCENUMSCOPE DwScope, REFIID Riid, LPUNKNOWN* PpUnk) override {
    NullOut(PpUnk);
    if (auto F = Enter(L"IOPCServer::CreateGroupEnumerator")) return *F;
    if (!PpUnk) return E_POINTER;
    // Any scope outside the OPC enumeration range is E_INVALIDARG, and only IEnumUnknown or
    // IEnumString can be asked for.
    if (DwScope < OPC_ENUM_PRIVATE_CONNECTIONS || DwScope > OPC_ENUM_ALL) return E_INVALIDARG;
    if (Riid != IID_IEnumUnknown && Riid != IID_IEnumString) return E_NOINTERFACE;
    return SimGuard([&]() -> HRESULT {
      // Every group is private; there are no public groups.
      const bool Private = DwScope != OPC_ENUM_PUBLIC_CONNECTIONS && DwScope != OPC_ENUM_PUBLIC;
      std::vector<TComPtr<IUnknown>> Groups;
      if (Private)
        for (auto& [H, G] : FGroups) Groups.emplace_back(G.Group->Unknown());
      if (Riid == IID_IEnumString) {
        auto Names = std::make_shared<std::vector<std::wstring>>();
        for (auto& [H, G] : FGroups)
          if (Private) Names->push_back(G.Group->Name());
        *PpUnk = static_cast<IEnumString*>(new TSimStringEnum(std::move(Names), FConfig));
      } else {
        *PpUnk = static_cast<IEnumUnknown*>(new TSimUnknownEnum(
            TSimObjectKind::UnknownEnumerator, std::make_shared<const std::vector<TComPtr<IUnknown>>>(std::move(Groups))));
      }
      // DA 2.05a: S_FALSE for nothing to enumerate; the (empty) enumerator is still handed out.
      return FGroups.empty() || !Private ? S_FALSE : S_OK;
    });
  }

  // --- IOPCCommon
  STDMETHODIMP SetLocaleID(LCID DwLcid) override {
    if (auto F = Enter(L"IOPCCommon::SetLocaleID")) return *F;
    // Only a locale from the configured list is accepted; it is stored on this server alone.
    if (!LocaleSupported(DwLcid)) return E_INVALIDARG;
    FLocale = DwLcid;
    return S_OK;
  }

  STDMETHODIMP GetLocaleID(LCID* PdwLcid) override {
    NullOut(PdwLcid);
    if (auto F = Enter(L"IOPCCommon::GetLocaleID")) return *F;
    if (!PdwLcid) return E_POINTER;
    *PdwLcid = FLocale;
    return S_OK;
  }

  // With no configured locales the count is 0 and the array has zero elements.
  STDMETHODIMP QueryAvailableLocaleIDs(DWORD* PdwCount, LCID** PdwLcid) override {
    NullOut(PdwCount, PdwLcid);
    if (auto F = Enter(L"IOPCCommon::QueryAvailableLocaleIDs")) return *F;
    if (!PdwCount || !PdwLcid) return E_POINTER;
    return SimGuard([&] {
      const auto& L = FConfig->Locales;
      LCID* A = AllocCoTaskArray<LCID>(L.size());
      std::copy(L.begin(), L.end(), A);
      *PdwLcid = A;
      *PdwCount = static_cast<DWORD>(L.size());
      return S_OK;
    });
  }

  // Unlike IOPCServer::GetErrorString, no locale is checked.
  STDMETHODIMP GetErrorString(HRESULT DwError, LPWSTR* PpString) override {
    NullOut(PpString);
    if (auto F = Enter(L"IOPCCommon::GetErrorString")) return *F;
    if (!PpString) return E_POINTER;
    return ErrorText(DwError, PpString);
  }

  // The name is stored on the configuration, so every server of it shares one name and the last
  // call wins.
  STDMETHODIMP SetClientName(LPCWSTR SzName) override {
    if (auto F = Enter(L"IOPCCommon::SetClientName")) return *F;
    if (!SzName) return E_INVALIDARG;
    return SimGuard([&] {
      FConfig->SetClientName(SzName);
      return S_OK;
    });
  }

  // --- IConnectionPointContainer
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** PpEnum) override {
    NullOut(PpEnum);
    if (auto F = Enter(L"IConnectionPointContainer::EnumConnectionPoints")) return *F;
    if (!PpEnum) return E_POINTER;
    return SimGuard([&] {
      *PpEnum = SimCreateCPEnum(&FPoint).release();
      return S_OK;
    });
  }

  // Only IOPCShutdown has a connection point; the point is a member of the server.
  STDMETHODIMP FindConnectionPoint(REFIID Riid, IConnectionPoint** PpCP) override {
    NullOut(PpCP);
    if (auto F = Enter(L"IConnectionPointContainer::FindConnectionPoint")) return *F;
    if (!PpCP) return E_POINTER;
    if (Riid != IID_IOPCShutdown) return CONNECT_E_NOCONNECTION;
    *PpCP = &FPoint;
    FPoint.AddRef();
    return S_OK;
  }

  // --- IOPCItemProperties
  STDMETHODIMP QueryAvailableProperties(LPWSTR SzItemID, DWORD* PdwCount, DWORD** PpPropertyIDs,
                                        LPWSTR** PpDescriptions, VARTYPE** PpvtDataTypes) override {
    NullOut(PdwCount, PpPropertyIDs, PpDescriptions, PpvtDataTypes);
    if (auto F = Enter(L"IOPCItemProperties::QueryAvailableProperties")) return *F;
    if (!PdwCount || !PpPropertyIDs || !PpDescriptions || !PpvtDataTypes) return E_POINTER;
    if (!SzItemID) return E_INVALIDARG;
    // The output arrays are released to the caller only after all are filled; until then each
    // MakeOutArray frees its elements and storage if anything throws.
    return SimGuard([&]() -> HRESULT {
      TSimItem* Item = nullptr;
      if (HRESULT Hr = LookupItem(SzItemID, Item); FAILED(Hr)) return Hr;
      auto Props = FSpace->AvailableProperties(*Item);
      const size_t N = Props.size();
      auto Ids = MakeOutArray<DWORD>(N, [](DWORD&) {});
      auto Descs = MakeOutArray<LPWSTR>(N, [](LPWSTR& S) { CoTaskMemFree(S); });
      auto Types = MakeOutArray<VARTYPE>(N, [](VARTYPE&) {});
      for (size_t I = 0; I < N; ++I) {
        Ids[I] = Props[I].Id;
        Descs[I] = AllocCoTaskString(Props[I].Description);
        Types[I] = Props[I].DataType;
      }
      *PpPropertyIDs = Ids.release();
      *PpDescriptions = Descs.release();
      *PpvtDataTypes = Types.release();
      *PdwCount = static_cast<DWORD>(N);
      return S_OK;
    });
  }

  // An unknown item fails the whole call; a property with an error only sets its slot in Errors
  // and makes the result S_FALSE, its value staying empty.
  STDMETHODIMP GetItemProperties(LPWSTR SzItemID, DWORD DwCount, DWORD* PdwPropertyIDs, VARIANT** PpvData,
                                 HRESULT** PpErrors) override {
    NullOut(PpvData, PpErrors);
    if (auto F = Enter(L"IOPCItemProperties::GetItemProperties")) return *F;
    if (!PpvData || !PpErrors) return E_POINTER;
    if (!SzItemID || DwCount == 0 || !PdwPropertyIDs) return E_INVALIDARG;
    return SimGuard([&]() -> HRESULT {
      TSimItem* Item = nullptr;
      if (HRESULT Hr = LookupItem(SzItemID, Item); FAILED(Hr)) return Hr;
      auto Values = MakeOutArray<VARIANT>(DwCount, [](VARIANT& V) { VariantClear(&V); });
      auto Errors = MakeOutArray<HRESULT>(DwCount, [](HRESULT&) {});
      HRESULT Result = S_OK;
      for (DWORD I = 0; I < DwCount; ++I) {
        TSimPropertyValue P = FSpace->PropertyOf(*Item, PdwPropertyIDs[I], true);
        Errors[I] = P.Error;
        if (P.Error == S_OK)
          Values[I] = P.Value.release();
        else
          Result = S_FALSE;
      }
      *PpvData = Values.release();
      *PpErrors = Errors.release();
      return Result;
    });
  }

  // Property IDs up to OPC_PROPERTY_SCAN_RATE and properties PropertyOf rejects get
  // OPC_E_INVALID_PID; a valid property without an item ID gets E_FAIL. Any slot with an error
  // makes the result S_FALSE.
  STDMETHODIMP LookupItemIDs(LPWSTR SzItemID, DWORD DwCount, DWORD* PdwPropertyIDs, LPWSTR** PpszNewItemIDs,
                             HRESULT** PpErrors) override {
    NullOut(PpszNewItemIDs, PpErrors);
    if (auto F = Enter(L"IOPCItemProperties::LookupItemIDs")) return *F;
    if (!PpszNewItemIDs || !PpErrors) return E_POINTER;
    if (!SzItemID || DwCount == 0 || !PdwPropertyIDs) return E_INVALIDARG;
    return SimGuard([&]() -> HRESULT {
      TSimItem* Item = nullptr;
      if (HRESULT Hr = LookupItem(SzItemID, Item); FAILED(Hr)) return Hr;
      auto Ids = MakeOutArray<LPWSTR>(DwCount, [](LPWSTR& S) { CoTaskMemFree(S); });
      auto Errors = MakeOutArray<HRESULT>(DwCount, [](HRESULT&) {});
      HRESULT Result = S_OK;
      for (DWORD I = 0; I < DwCount; ++I) {
        const DWORD Id = PdwPropertyIDs[I];
        TSimPropertyValue P = FSpace->PropertyOf(*Item, Id, false);
        // Properties 1-6 describe the item itself and never have item IDs of their own.
        if (Id <= OPC_PROPERTY_SCAN_RATE || P.Error != S_OK)
          Errors[I] = OPC_E_INVALID_PID;
        else if (P.ItemID.empty())
          Errors[I] = E_FAIL;
        else
          Ids[I] = AllocCoTaskString(P.ItemID);
        if (Errors[I] != S_OK) Result = S_FALSE;
      }
      *PpszNewItemIDs = Ids.release();
      *PpErrors = Errors.release();
      return Result;
    });
  }

  // --- IOPCBrowse
  STDMETHODIMP GetProperties(DWORD DwItemCount, LPWSTR* PszItemIDs, BOOL BReturnPropertyValues,
                             DWORD DwPropertyCount, DWORD* PdwPropertyIDs,
                             OPCITEMPROPERTIES** PpItemProperties) override {
    // A property count of zero asks for all properties of each item. With EmptyBrowseProperties
    // set, a known item's record stays empty with S_OK; an unknown item's record carries its error
    // and the call answers S_FALSE.
    NullOut(PpItemProperties);
    if (auto F = Enter(L"IOPCBrowse::GetProperties")) return *F;
    if (!PpItemProperties) return E_POINTER;
    if (DwItemCount == 0 || !PszItemIDs || (DwPropertyCount && !PdwPropertyIDs)) return E_INVALIDARG;
    return SimGuard([&]() -> HRESULT {
      auto Result = MakeOutArray<OPCITEMPROPERTIES>(DwItemCount, FreeItemProperties);
      HRESULT Hr = S_OK;
      for (DWORD I = 0; I < DwItemCount; ++I) {
        TSimItem* Item = nullptr;
        Result[I].hrErrorID = LookupItem(PszItemIDs[I], Item);
        if (Result[I].hrErrorID == S_OK && !FConfig->Faults.EmptyBrowseProperties)
          Result[I].hrErrorID = ItemProperties(*Item, BReturnPropertyValues != FALSE, DwPropertyCount == 0,
                                               DwPropertyCount, PdwPropertyIDs, Result[I]);
        if (Result[I].hrErrorID != S_OK) Hr = S_FALSE;
      }
      *PpItemProperties = Result.release();
      return Hr;
    });
  }

  // Pages the children of one node. With 25 matches and a limit of 10: the first call returns 0 to
  // 10 and point sim-cp-1 with offset 10, the second 10 to 20 with a new point at offset 20, the
  // third 20 to 25 with no point.
  STDMETHODIMP Browse(LPWSTR SzItemID, LPWSTR* PszContinuationPoint, DWORD DwMaxElementsReturned,
                      OPCBROWSEFILTER DwBrowseFilter, LPWSTR SzElementNameFilter, LPWSTR /*SzVendorFilter*/,
                      BOOL BReturnAllProperties, BOOL BReturnPropertyValues, DWORD DwPropertyCount,
                      DWORD* PdwPropertyIDs, BOOL* PbMoreElements, DWORD* PdwCount,
                      OPCBROWSEELEMENT** PpBrowseElements) override {
    NullOut(PbMoreElements, PdwCount, PpBrowseElements);
    if (auto F = Enter(L"IOPCBrowse::Browse")) return *F;
    if (!PbMoreElements || !PdwCount || !PpBrowseElements) return E_POINTER;
    if (!PszContinuationPoint || (DwPropertyCount && !PdwPropertyIDs)) return E_INVALIDARG;
    if (DwBrowseFilter < OPC_BROWSE_FILTER_ALL || DwBrowseFilter > OPC_BROWSE_FILTER_ITEMS) return E_INVALIDARG;
    return SimGuard([&]() -> HRESULT {
      const std::wstring ItemID = ArgText(SzItemID), NameFilterText = ArgText(SzElementNameFilter);
      TSimFilter NameFilter(NameFilterText);  // raises OPC_E_INVALIDFILTER

      const TSimNode* Node = FSpace->FindNode(ItemID);
      // An empty or syntactically valid ID that names no node, or is marked unknown, is
      // OPC_E_UNKNOWNITEMID; an ID that fails CheckSyntax is OPC_E_INVALIDITEMID.
      if (!Node || FConfig->Faults.IsUnknownItem(ItemID))
        return ItemID.empty() || SUCCEEDED(FSpace->CheckSyntax(ItemID)) ? OPC_E_UNKNOWNITEMID : OPC_E_INVALIDITEMID;

      // Where to start: the beginning, or where the continuation point says.
      size_t Offset = 0;
      const std::wstring InPoint = ArgText(*PszContinuationPoint);
      if (!InPoint.empty()) {
        // A point works once: it must match this call's item ID and both filters, and it is erased
        // as it is used.
        auto It = FContinuations.find(InPoint);
        if (It == FContinuations.end() || It->second.ItemID != ItemID || It->second.Filter != DwBrowseFilter ||
            It->second.NameFilter != NameFilterText)
          return OPC_E_INVALIDCONTINUATIONPOINT;
        Offset = It->second.Offset;
        FContinuations.erase(It);
      }

      std::vector<const TSimNode*> Matches;
      for (auto& C : Node->Children()) {
        const bool Wanted = DwBrowseFilter == OPC_BROWSE_FILTER_ALL ||
                            (DwBrowseFilter == OPC_BROWSE_FILTER_BRANCHES && C->IsBranch()) ||
                            (DwBrowseFilter == OPC_BROWSE_FILTER_ITEMS && C->IsItem());
        if (Wanted && NameFilter.Matches(C->Name())) Matches.push_back(C.get());
      }
      DWORD Max = DwMaxElementsReturned;
      // A forced MaxBrowseElements lowers the client's limit, or sets one when the client asked
      // for no limit (0).
      if (DWORD Forced = FConfig->Faults.MaxBrowseElements.load(); Forced && (!Max || Forced < Max)) Max = Forced;
      // An offset beyond the matches, after the children changed, gives an empty page instead of
      // an overrun.
      const size_t Begin = std::min(Offset, Matches.size());
      const size_t End = Max ? std::min<size_t>(Matches.size(), Begin + Max) : Matches.size();

      auto Elements = MakeOutArray<OPCBROWSEELEMENT>(End - Begin, [](OPCBROWSEELEMENT& E) {
        CoTaskMemFree(E.szName);
        CoTaskMemFree(E.szItemID);
        FreeItemProperties(E.ItemProperties);
      });
      HRESULT Hr = S_OK;
      for (size_t I = Begin; I < End; ++I) {
        const TSimNode& C = *Matches[I];
        OPCBROWSEELEMENT& E = Elements[I - Begin];
        E.szName = AllocCoTaskString(C.Name());
        E.szItemID = AllocCoTaskString(C.ItemID());
        E.dwFlagValue = (C.HasChildren() ? OPC_BROWSE_HASCHILDREN : 0) | (C.IsItem() ? OPC_BROWSE_ISITEM : 0);
        // Properties are filled only for items, and only when all or some property IDs were asked
        // for; an error in any of them makes the call S_FALSE.
        if (C.IsItem() && (BReturnAllProperties || DwPropertyCount)) {
          if (FConfig->Faults.IsUnknownItem(C.ItemID()))
            E.ItemProperties.hrErrorID = OPC_E_UNKNOWNITEMID;
          else
            E.ItemProperties.hrErrorID = ItemProperties(*C.Item(), BReturnPropertyValues != FALSE,
                                                        BReturnAllProperties != FALSE, DwPropertyCount,
                                                        PdwPropertyIDs, E.ItemProperties);
          if (E.ItemProperties.hrErrorID != S_OK) Hr = S_FALSE;
        }
      }

      std::wstring OutPoint;
      // RepeatContinuationPoint stores the incoming point again at its old offset, so the next
      // call with it returns the same page again.
      if (!InPoint.empty() && FConfig->Faults.RepeatContinuationPoint) {
        OutPoint = InPoint;
        FContinuations[OutPoint] = TBrowseContinuation{ItemID, DwBrowseFilter, NameFilterText, Offset};
      } else if (End < Matches.size() && FConfig->Faults.BlankContinuationPoint) {
        // A blank point is not stored: using it next time fails the lookup with
        // OPC_E_INVALIDCONTINUATIONPOINT.
        OutPoint = L"  ";
      } else if (End < Matches.size()) {
        OutPoint = Format(L"sim-cp-%u", ++FContinuationSerial);
        FContinuations[OutPoint] = TBrowseContinuation{ItemID, DwBrowseFilter, NameFilterText, End};
      }
      // [in, out] string: the caller's point is ours to free once the call succeeds.
      wchar_t* NewPoint = OutPoint.empty() ? nullptr : AllocCoTaskString(OutPoint);
      // The caller's point is freed only now, after everything that can fail has run.
      CoTaskMemFree(*PszContinuationPoint);
      *PszContinuationPoint = NewPoint;
      *PdwCount = static_cast<DWORD>(End - Begin);
      *PpBrowseElements = Elements.release();
      return Hr;
    });
  }

  // --- IOPCBrowseServerAddressSpace
  STDMETHODIMP QueryOrganization(OPCNAMESPACETYPE* PNameSpaceType) override {
    // Set before Enter, so an injected fault still leaves a defined value in the output.
    if (PNameSpaceType) *PNameSpaceType = OPC_NS_HIERARCHIAL;
    if (auto F = Enter(L"IOPCBrowseServerAddressSpace::QueryOrganization")) return *F;
    if (!PNameSpaceType) return E_POINTER;
    *PNameSpaceType = FSpace->IsFlat() ? OPC_NS_FLAT : OPC_NS_HIERARCHIAL;
    return S_OK;
  }

  // A flat space refuses every move. UP fails at the root; DOWN takes only a direct child that is
  // a branch; TO takes a full item ID that names a branch.
  STDMETHODIMP ChangeBrowsePosition(OPCBROWSEDIRECTION Direction, LPCWSTR SzString) override {
    if (auto F = Enter(L"IOPCBrowseServerAddressSpace::ChangeBrowsePosition")) return *F;
    return SimGuard([&]() -> HRESULT {
      if (FSpace->IsFlat()) return E_FAIL;
      switch (Direction) {
        case OPC_BROWSE_UP:
          if (!FPosition->Parent()) return E_FAIL;
          FPosition = FPosition->Parent();
          return S_OK;
        case OPC_BROWSE_DOWN: {
          const TSimNode* Next = SzString ? FPosition->Child(SzString) : nullptr;
          if (!Next || !Next->IsBranch()) return E_INVALIDARG;
          FPosition = Next;
          return S_OK;
        }
        case OPC_BROWSE_TO: {
          if (FConfig->Faults.RefuseBrowseTo) return E_INVALIDARG;
          const TSimNode* Target = FSpace->FindNode(ArgText(SzString));
          if (!Target || !Target->IsBranch()) return E_INVALIDARG;
          FPosition = Target;
          return S_OK;
        }
        default: return E_INVALIDARG;
      }
    });
  }

  // The type and access filters apply to items only; branches are matched by name alone.
  STDMETHODIMP BrowseOPCItemIDs(OPCBROWSETYPE DwBrowseFilterType, LPCWSTR SzFilterCriteria, VARTYPE VtDataTypeFilter,
                                DWORD DwAccessRightsFilter, LPENUMSTRING* PpIEnumString) override {
    NullOut(PpIEnumString);
    if (auto F = Enter(L"IOPCBrowseServerAddressSpace::BrowseOPCItemIDs")) return *F;
    if (!PpIEnumString) return E_POINTER;
    if (DwBrowseFilterType < OPC_BRANCH || DwBrowseFilterType > OPC_FLAT) return E_INVALIDARG;
    return SimGuard([&]() -> HRESULT {
      TSimFilter Filter(ArgText(SzFilterCriteria));  // raises OPC_E_INVALIDFILTER
      // Data type and access rights filter items only: the exact canonical type,
      // and rights that share a bit with the mask (0 = any).
      auto ItemPasses = [&](const TSimNode& N) {
        const TSimItemDef& D = N.Item()->Def();
        return (VtDataTypeFilter == VT_EMPTY || D.DataType == VtDataTypeFilter) &&
               (DwAccessRightsFilter == 0 || (D.AccessRights & DwAccessRightsFilter) != 0);
      };
      auto Names = std::make_shared<std::vector<std::wstring>>();
      // OPC_FLAT, or any non-branch browse of a flat space, collects item IDs of the whole subtree
      // below the position, matched on the full item ID; OPC_BRANCH in a flat space gives nothing.
      if (DwBrowseFilterType == OPC_FLAT || FSpace->IsFlat()) {
        if (DwBrowseFilterType != OPC_BRANCH) CollectFlat(*FPosition, Filter, ItemPasses, *Names);
      } else {
        // In a hierarchical space only direct children are listed, matched and returned by their
        // short names.
        for (auto& C : FPosition->Children()) {
          const bool Kind = DwBrowseFilterType == OPC_BRANCH ? C->IsBranch() : C->IsItem() && ItemPasses(*C);
          if (Kind && Filter.Matches(C->Name())) Names->push_back(C->Name());
        }
      }
      const bool Empty = Names->empty();
      *PpIEnumString = new TSimStringEnum(std::move(Names), FConfig);
      // An empty result still hands out an enumerator, with S_FALSE.
      return Empty ? S_FALSE : S_OK;
    });
  }

  // RefuseGetItemID is checked before anything else. An empty name gives the current position's
  // own item ID; a name with a character below 32 is OPC_E_INVALIDITEMID; a flat space looks the
  // name up as a full ID, a hierarchical one as a child of the position.
  STDMETHODIMP GetItemID(LPWSTR SzItemDataID, LPWSTR* SzItemID) override {
    NullOut(SzItemID);
    if (auto F = Enter(L"IOPCBrowseServerAddressSpace::GetItemID")) return *F;
    if (!SzItemID) return E_POINTER;
    if (FConfig->Faults.RefuseGetItemID) return E_FAIL;
    return SimGuard([&]() -> HRESULT {
      const std::wstring Name = ArgText(SzItemDataID);
      const TSimNode* Node = nullptr;
      if (Name.empty()) {
        Node = FPosition;  // the current position itself
      } else {
        for (wchar_t C : Name)
          if (C < 32) return OPC_E_INVALIDITEMID;
        Node = FSpace->IsFlat() ? FSpace->FindNode(Name) : FPosition->Child(Name);
      }
      if (!Node) return OPC_E_UNKNOWNITEMID;
      *SzItemID = AllocCoTaskString(Node->ItemID());
      return S_OK;
    });
  }

  STDMETHODIMP BrowseAccessPaths(LPCWSTR SzItemID, LPENUMSTRING* PpIEnumString) override {
    NullOut(PpIEnumString);
    if (auto F = Enter(L"IOPCBrowseServerAddressSpace::BrowseAccessPaths")) return *F;
    if (!PpIEnumString) return E_POINTER;
    if (!SzItemID) return E_INVALIDARG;
    return SimGuard([&]() -> HRESULT {
      TSimItem* Item = nullptr;
      if (HRESULT Hr = LookupItem(SzItemID, Item); FAILED(Hr)) return Hr;
      // A copy of the item's access paths; none gives an empty enumerator and S_FALSE.
      auto Paths = std::make_shared<std::vector<std::wstring>>(Item->Def().AccessPaths);
      const bool Empty = Paths->empty();
      *PpIEnumString = new TSimStringEnum(std::move(Paths), FConfig);
      return Empty ? S_FALSE : S_OK;
    });
  }

  // --- IOPCItemIO (DA 3.0)
  STDMETHODIMP Read(DWORD DwCount, LPCWSTR* PszItemIDs, DWORD* PdwMaxAge, VARIANT** PpvValues, WORD** PpwQualities,
                    FILETIME** PpftTimeStamps, HRESULT** PpErrors) override {
    NullOut(PpvValues, PpwQualities, PpftTimeStamps, PpErrors);
    if (auto F = Enter(L"IOPCItemIO::Read")) return *F;
    if (!PpvValues || !PpwQualities || !PpftTimeStamps || !PpErrors) return E_POINTER;
    // The max age array must be present, though values are read without looking at it.
    if (DwCount == 0 || !PszItemIDs || !PdwMaxAge) return E_INVALIDARG;
    return SimGuard([&]() -> HRESULT {
      auto Values = MakeOutArray<VARIANT>(DwCount, [](VARIANT& V) { VariantClear(&V); });
      auto Qualities = MakeOutArray<WORD>(DwCount, [](WORD&) {});
      auto Times = MakeOutArray<FILETIME>(DwCount, [](FILETIME&) {});
      auto Errors = MakeOutArray<HRESULT>(DwCount, [](HRESULT&) {});
      HRESULT Result = S_OK;
      for (DWORD I = 0; I < DwCount; ++I) {
        // Each variant is initialised first, so clearing it when cleanup runs is valid for slots
        // that get no value.
        VariantInit(&Values[I]);
        TSimItem* Item = nullptr;
        Errors[I] = LookupItem(PszItemIDs[I], Item);
        // An item without OPC_READABLE gets OPC_E_BADRIGHTS in its slot instead of a value.
        if (Errors[I] == S_OK && !(Item->Def().AccessRights & OPC_READABLE)) Errors[I] = OPC_E_BADRIGHTS;
        if (Errors[I] == S_OK) {
          TSimValue V = FSpace->Read(*Item);
          Values[I] = V.Value.release();
          Qualities[I] = V.Quality;
          Times[I] = V.TimeStamp;
        }
        if (Errors[I] != S_OK) Result = S_FALSE;
      }
      *PpvValues = Values.release();
      *PpwQualities = Qualities.release();
      *PpftTimeStamps = Times.release();
      *PpErrors = Errors.release();
      return Result;
    });
  }

  STDMETHODIMP WriteVQT(DWORD DwCount, LPCWSTR* PszItemIDs, OPCITEMVQT* PItemVQT, HRESULT** PpErrors) override {
    NullOut(PpErrors);
    if (auto F = Enter(L"IOPCItemIO::WriteVQT")) return *F;
    if (!PpErrors) return E_POINTER;
    if (DwCount == 0 || !PszItemIDs || !PItemVQT) return E_INVALIDARG;
    return SimGuard([&]() -> HRESULT {
      auto Errors = MakeOutArray<HRESULT>(DwCount, [](HRESULT&) {});
      HRESULT Result = S_OK;
      for (DWORD I = 0; I < DwCount; ++I) {
        TSimItem* Item = nullptr;
        const OPCITEMVQT& V = PItemVQT[I];
        Errors[I] = LookupItem(PszItemIDs[I], Item);
        // Quality and time stamp are passed only when the client flagged them; the address space's
        // Write decides each slot's result.
        if (Errors[I] == S_OK)
          Errors[I] = FSpace->Write(*Item, V.vDataValue, V.bQualitySpecified ? &V.wQuality : nullptr,
                                    V.bTimeStampSpecified ? &V.ftTimeStamp : nullptr);
        if (Errors[I] != S_OK) Result = S_FALSE;
      }
      *PpErrors = Errors.release();
      return Result;
    });
  }

private:
  // Exactly one reference per entry, owned by the server.
  struct TGroupEntry {
    ISimGroup* Group;  // the server's reference
  };

  bool NameUsed(const std::wstring& Name, const ISimGroup* Except) const {
    for (auto& [H, G] : FGroups)
      if (G.Group != Except && G.Group->Name() == Name) return true;
    return false;
  }

  static LONG LocalTimeBias() {
    TIME_ZONE_INFORMATION Tz;
    // Bias is in minutes; if the time zone cannot be read the bias is 0.
    return GetTimeZoneInformation(&Tz) == TIME_ZONE_ID_INVALID ? 0 : Tz.Bias;
  }

  // The IOPCShutdown connection point: any number of sinks.
  class TShutdownPoint final : public TSimConnectionPoint<IOPCShutdown> {
  public:
    explicit TShutdownPoint(TSimServer* Owner) : TSimConnectionPoint(Owner, IID_IOPCShutdown), FOwner(Owner) {}

  private:
    // Advise and Unadvise pass through the server's own Enter, so the same delay and fault table
    // apply to them.
    std::optional<HRESULT> Enter(const wchar_t* Call) override { return FOwner->Enter(Call); }
    DWORD Connect(TComPtr<IOPCShutdown> Sink) override {
      // Cookies count up from 1 on the server, so 0 is never issued.
      const DWORD Cookie = ++FOwner->FNextCookie;
      FOwner->FSinks[Cookie] = std::move(Sink);
      return Cookie;
    }
    // An unknown cookie gives a null sink; otherwise the sink's reference is moved out to the
    // caller before the entry is erased.
    TComPtr<IOPCShutdown> Disconnect(DWORD Cookie) override {
      auto It = FOwner->FSinks.find(Cookie);
      if (It == FOwner->FSinks.end()) return nullptr;
      TComPtr<IOPCShutdown> Sink = std::move(It->second);
      FOwner->FSinks.erase(It);
      return Sink;
    }

    TSimServer* FOwner;
  };

  // Fault check and delay at the entry of every call.
  std::optional<HRESULT> Enter(const wchar_t* Call) {
    // The delay comes before the fault check, so a delayed call is slowed even when the fault then
    // fails it.
    if (DWORD Delay = FConfig->Faults.CallDelayMs.load()) Sleep(Delay);
    return FConfig->Faults.CallFault(Call);
  }

  // Exact match against the configured list; no fallback from one locale to another.
  bool LocaleSupported(LCID Lcid) const {
    const auto& L = FConfig->Locales;
    return std::find(L.begin(), L.end(), Lcid) != L.end();
  }

  static HRESULT ErrorText(HRESULT Code, LPWSTR* Out) {
    const wchar_t* Text = SimErrorText(Code);
    if (!Text) return E_INVALIDARG;
    return SimGuard([&] {
      *Out = AllocCoTaskString(Text);
      return S_OK;
    });
  }

  // The item of an item ID, or the OPC error for it.
  HRESULT LookupItem(const wchar_t* ItemID, TSimItem*& Item) const {
    return SimLookupItem(*FConfig, ItemID, false, Item);
  }

  // Fills Out with all properties of Item, or with the requested ones (an
  // unknown ID gets OPC_E_INVALID_PID); answers S_FALSE when one has an error.
  HRESULT ItemProperties(const TSimItem& Item, bool WithValues, bool All, DWORD Count, const DWORD* Ids,
                         OPCITEMPROPERTIES& Out) {
    // All selects every available property; otherwise each requested ID gets a slot in the order
    // given, unknown ones included.
    std::vector<TSimPropertyValue> Props;
    if (All) {
      for (auto& P : FSpace->AvailableProperties(Item)) Props.push_back(FSpace->PropertyOf(Item, P.Id, WithValues));
    } else {
      for (DWORD I = 0; I < Count; ++I) Props.push_back(FSpace->PropertyOf(Item, Ids[I], WithValues));
    }
    Out.pItemProperties = AllocCoTaskArray<OPCITEMPROPERTY>(Props.size());
    HRESULT Hr = S_OK;
    for (auto& P : Props) {
      // dwNumProperties grows as each entry is filled, so if a fill throws FreeItemProperties
      // frees only filled entries.
      FillProperty(Out.pItemProperties[Out.dwNumProperties++], P);
      if (P.Error != S_OK) Hr = S_FALSE;
    }
    return Hr;
  }

  // Depth-first over every child, items and branches alike, so item IDs come out in tree order.
  template <class Pred>
  void CollectFlat(const TSimNode& Node, const TSimFilter& Filter, Pred& ItemPasses, std::vector<std::wstring>& Out) {
    for (auto& C : Node.Children()) {
      if (C->IsItem() && ItemPasses(*C) && Filter.Matches(C->ItemID())) Out.push_back(C->ItemID());
      CollectFlat(*C, Filter, ItemPasses, Out);
    }
  }

  std::shared_ptr<TSimServerConfig> FConfig;
  std::shared_ptr<TSimAddressSpace> FSpace;
  FILETIME FStartTime;
  LCID FLocale;
  // Current position of IOPCBrowseServerAddressSpace; a node of FSpace, which the server keeps
  // alive.
  const TSimNode* FPosition;
  // The server's only connection point, for IOPCShutdown; its sinks live in FSinks.
  TShutdownPoint FPoint;
  std::map<DWORD, TComPtr<IOPCShutdown>> FSinks;
  DWORD FNextCookie = 0;
  // Open continuation points by text; each is erased once used.
  std::map<std::wstring, TBrowseContinuation> FContinuations;
  unsigned FContinuationSerial = 0;
  std::map<OPCHANDLE, TGroupEntry> FGroups;
  OPCHANDLE FNextGroupHandle = 0;
  unsigned FGroupNameSerial = 0;
};

// --- configuration ----------------------------------------------------------------------

TSimServerConfig::TSimServerConfig(TSimProfile P, std::shared_ptr<TSimAddressSpace> S)
    : Profile(P),
      HasCommon(P != TSimProfile::DA1),
      HasBrowseAddressSpace(true),
      HasItemProperties(P != TSimProfile::DA1),
      GroupHasDA1Interfaces(P != TSimProfile::DA3),
      Locales{MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT), LOCALE_SYSTEM_DEFAULT,
              LOCALE_USER_DEFAULT, LOCALE_NEUTRAL,
              MAKELCID(MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), SORT_DEFAULT)},
      Space(S ? std::move(S) : BuildDemoAddressSpace()) {}

// Made through a shared pointer, which CreateServer's shared_from_this needs.
std::shared_ptr<TSimServerConfig> TSimServerConfig::Create(TSimProfile Profile, std::shared_ptr<TSimAddressSpace> Space) {
  return std::shared_ptr<TSimServerConfig>(new TSimServerConfig(Profile, std::move(Space)));
}

TComPtr<IUnknown> TSimServerConfig::CreateServer() {
  // The server attaches itself to this configuration in its constructor, and keeps the
  // configuration alive while it lives.
  auto* S = new TSimServer(shared_from_this());
  return TComPtr<IUnknown>::Attach(static_cast<IOPCServer*>(S));
}

// Under FLock, since Step, PushDataChange and SendShutdown walk FServers.
void TSimServerConfig::Attach(TSimServer* S) {
  std::lock_guard<std::mutex> L(FLock);
  FServers.push_back(S);
}

void TSimServerConfig::Detach(TSimServer* S) {
  std::lock_guard<std::mutex> L(FLock);
  FServers.erase(std::remove(FServers.begin(), FServers.end(), S), FServers.end());
}

void TSimServerConfig::SetClientName(const std::wstring& Name) {
  std::lock_guard<std::mutex> L(FLock);
  FClientName = Name;
}

std::wstring TSimServerConfig::ClientName() const {
  std::lock_guard<std::mutex> L(FLock);
  return FClientName;
}

size_t TSimServerConfig::LiveServers() const {
  std::lock_guard<std::mutex> L(FLock);
  return FServers.size();
}

// Adds up the sinks of every attached server while the lock keeps the list unchanged.
size_t TSimServerConfig::ShutdownSinks() const {
  std::lock_guard<std::mutex> L(FLock);
  size_t N = 0;
  for (auto* S : FServers) N += S->SinkCount();
  return N;
}

size_t TSimServerConfig::GroupCount() const {
  std::lock_guard<std::mutex> L(FLock);
  size_t N = 0;
  for (auto* S : FServers) N += S->GroupCount();
  return N;
}

void TSimServerConfig::Step(DWORD Ms) {
  // The clock moves first, so the groups serviced below see the new values.
  Space->AdvanceClock(Ms);
  std::vector<ISimGroup*> Groups;
  {
    std::lock_guard<std::mutex> L(FLock);
    // Groups are collected and held under the lock, then serviced outside it, so a callback that
    // releases a server or group does not run while the lock is taken.
    for (auto* S : FServers)
      for (ISimGroup* G : S->HeldGroups()) Groups.push_back(G);
  }
  for (ISimGroup* G : Groups) G->ServiceNow();
  for (ISimGroup* G : Groups) G->Unhold();
}

size_t TSimServerConfig::PushDataChange(const std::wstring& GroupName, size_t N) {
  ISimGroup* Group = nullptr;
  {
    std::lock_guard<std::mutex> L(FLock);
    for (auto* S : FServers)
      if ((Group = S->GroupByName(GroupName))) {
        Group->Hold();
        break;
      }
  }
  // No group of that name means nothing is sent and 0 is returned.
  if (!Group) return 0;
  const size_t Sent = Group->PushDataChange(N);
  Group->Unhold();
  return Sent;
}

size_t TSimServerConfig::SendShutdown(const std::wstring& Reason) {
  // Hold references while calling out: a client releases the server in its handler.
  std::vector<TComPtr<IOPCServer>> Servers;
  {
    std::lock_guard<std::mutex> L(FLock);
    for (auto* S : FServers) Servers.emplace_back(static_cast<IOPCServer*>(S));
  }
  size_t N = 0;
  // Answers the total number of sinks called over all servers.
  for (auto& S : Servers) N += static_cast<TSimServer*>(S.get())->NotifyShutdown(Reason);
  return N;
}

}  // namespace tovi::sim

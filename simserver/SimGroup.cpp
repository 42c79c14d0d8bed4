/*
 * Simulates an OPC DA group as a COM object that owns its items, a queue of pending asynchronous
 * transactions, and the client's sinks: one IOPCDataCallback through its connection point, plus DA
 * 1.0 IAdviseSink advises keyed by clipboard format. Every client call passes Enter, which applies
 * configured delays and faults and refuses calls once the group is forcibly detached. The thread's
 * scheduler calls Service, which first delivers due completions in queue order, then sends data
 * changes at the update rate, then sends keep-alives. Values are read from and written to the
 * shared address space, and QueryInterface offers interfaces by the configured profile level.
 */
#include "SimGroup.h"

#include <olectl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>

#include "SimCom.h"
#include "SimEnum.h"
#include "SimScheduler.h"
#include "SimStream.h"

namespace tovi::sim {

// Raises a request below SIM_MIN_UPDATE_RATE to that minimum, then lets a configured fault force a
// fixed rate. Hr says whether the client got what it asked for.
DWORD SimReviseUpdateRate(const TSimServerConfig& Config, DWORD Requested, HRESULT& Hr) {
  // With no forced rate, a request at or above the minimum is granted unchanged and answers S_OK.
  // A nonzero request below it is raised and answers OPC_S_UNSUPPORTEDRATE.
  DWORD Granted = Requested < SIM_MIN_UPDATE_RATE ? SIM_MIN_UPDATE_RATE : Requested;
  if (DWORD Forced = Config.Faults.RevisedUpdateRate.load()) Granted = Forced;
  // Rate 0 asks for the fastest rate: granting that is no revision.
  Hr = Granted == Requested || (Requested == 0 && Granted == SIM_MIN_UPDATE_RATE) ? S_OK : OPC_S_UNSUPPORTEDRATE;
  return Granted;
}

// Resolves an item ID in this order: null check, the address space's syntax check, optional
// refusal faults, configured unknown items, then the lookup itself. Item stays null on every
// failure.
HRESULT SimLookupItem(const TSimServerConfig& Config, const wchar_t* ItemID, bool Refusals, TSimItem*& Item) {
  Item = nullptr;
  if (!ItemID) return OPC_E_INVALIDITEMID;
  const std::wstring Id = ItemID;
  if (HRESULT Hr = Config.Space->CheckSyntax(Id); FAILED(Hr)) return Hr;
  // Refusal faults apply only when the caller passes Refusals.
  if (Refusals)
    if (auto Refused = Config.Faults.ItemRefusal(Id)) return *Refused;
  if (Config.Faults.IsUnknownItem(Id)) return OPC_E_UNKNOWNITEMID;
  Item = Config.Space->FindItem(Id);
  return Item ? S_OK : OPC_E_UNKNOWNITEMID;
}

namespace {

// The quality that cache reads report for an item or group that is not active.
constexpr WORD QUALITY_OUT_OF_SERVICE = OPC_QUALITY_BAD | OPC_QUALITY_OUT_OF_SERVICE;

// Server-side numbers (cancel IDs, DA 1.0 transaction IDs) start far from the
// small numbers clients count with, so that a mix-up shows.
std::atomic<DWORD> GServerTransaction{0x10000};

// Skips zero when the counter wraps, so 0 is never handed out as a cancel or transaction ID.
DWORD NextServerTransaction() {
  DWORD Id = ++GServerTransaction;
  return Id ? Id : ++GServerTransaction;
}

// One group entry for an address-space item. The copy constructor, used by CloneGroup, copies only
// the definition fields, so a copy starts unreported with no last value. The counter calls track
// how many entries are alive.
struct TGroupItem {
  TGroupItem() { detail::CountItems(1); }
  TGroupItem(const TGroupItem& O)
      : Server(O.Server), Client(O.Client), Item(O.Item), AccessPath(O.AccessPath), Active(O.Active),
        Requested(O.Requested), Deadband(O.Deadband) {
    detail::CountItems(1);
  }
  TGroupItem& operator=(const TGroupItem&) = delete;
  ~TGroupItem() { detail::CountItems(-1); }

  OPCHANDLE Server = 0, Client = 0;
  TSimItem* Item = nullptr;
  std::wstring AccessPath;
  bool Active = true;
  // A requested type of VT_EMPTY means the item's canonical type.
  VARTYPE Requested = VT_EMPTY;  // VT_EMPTY: the canonical type
  std::optional<FLOAT> Deadband;  // DA 3.0: the item's own, over the group's
  // What the last data change reported, for the next comparison.
  bool Sent = false;
  TVariant LastValue;
  WORD LastQuality = 0;
};

// One item's answer to a read.
struct TReading {
  // Quality starts out bad, so a reading cut short by missing read rights reports bad quality with
  // an empty value.
  TVariant Value;
  WORD Quality = OPC_QUALITY_BAD;
  FILETIME TimeStamp = {};
  HRESULT Error = S_OK;
};

// Cancel2 turns a pending transaction into a CancelNotice, so that Complete sends OnCancelComplete
// instead of the result.
enum class TTxKind { Read, Write, Refresh, CancelNotice };

// An asynchronous call waiting for its completion.
struct TTransaction {
  TTransaction() { detail::CountPending(1); }
  TTransaction(const TTransaction&) = delete;
  TTransaction& operator=(const TTransaction&) = delete;
  ~TTransaction() { detail::CountPending(-1); }

  TTxKind Kind = TTxKind::Read;
  DWORD TransID = 0;   // the client's (DA 2.0/3.0) or the server's (DA 1.0)
  DWORD CancelID = 0;  // the server's
  // DueMs is on the address-space clock. Never keeps the entry queued until it is cancelled or
  // dropped.
  uint64_t DueMs = 0;
  bool Never = false;
  bool Da1 = false;
  DWORD Connection = 0;  // DA 1.0: the advise connection of the stream
  // Device is set for a read or refresh from the device, and cleared for one from the cache.
  bool Device = true;
  // Servers and Clients run in parallel, one entry per accepted item. Values, Qualities and
  // TimeStamps are filled in the same order, for writes only.
  std::vector<OPCHANDLE> Servers, Clients;
  std::vector<TVariant> Values;  // writes
  std::vector<std::optional<WORD>> Qualities;
  std::vector<std::optional<FILETIME>> TimeStamps;
};

// One DA 1.0 advise: the clipboard format it was made for, and its sink.
struct TAdvise {
  CLIPFORMAT Format = 0;
  TComPtr<IAdviseSink> Sink;
};

// Decides whether a value counts as unchanged for the subscription.
bool SameValue(const VARIANT& A, const VARIANT& B) {
  // Any difference in variant type counts as a change, even when the numbers agree.
  if (A.vt != B.vt) return false;
  if (!(A.vt & VT_ARRAY) && A.vt != VT_EMPTY && A.vt != VT_NULL) {
    const HRESULT Cmp = VarCmp(const_cast<VARIANT*>(&A), const_cast<VARIANT*>(&B), LOCALE_USER_DEFAULT, 0);
    if (Cmp == VARCMP_EQ || Cmp == VARCMP_LT || Cmp == VARCMP_GT) return Cmp == VARCMP_EQ;
    // VarCmp refuses VT_I1, VT_UI2, VT_UI4 and VT_UI8 (DISP_E_BADVARTYPE): those
    // compare by their image like arrays, or they would count as changed in every update.
  }
  // Same elements, same bytes.
  std::vector<TSimStreamItem> X(1), Y(1);
  X[0].Value = TVariant(A);
  Y[0].Value = TVariant(B);
  // Both values are serialized as one-item data streams with zero handles and the same header, so
  // the two byte vectors can differ only where the values do.
  return SimBuildDataStream(0, 0, S_OK, X, false, false) == SimBuildDataStream(0, 0, S_OK, Y, false, false);
}

// Converts the value to a double with VariantChangeType. It answers false when the value has no
// numeric form, and HasChanged then falls back to SameValue.
bool AsDouble(const VARIANT& V, double& Out) {
  TVariant R;
  if (FAILED(VariantChangeType(R.put(), const_cast<VARIANT*>(&V), 0, VT_R8))) return false;
  Out = R.get()->dblVal;
  return true;
}

// What IEnumOPCItemAttributes tells of one item.
struct TItemAttributes {
  // TItemAttributes records are plain copies taken in CreateEnumerator. An existing enumerator
  // does not see later changes to the items.
  std::wstring AccessPath, ItemID;
  BOOL Active;
  OPCHANDLE Client, Server;
  DWORD Rights;
  VARTYPE Requested, Canonical;
  OPCEUTYPE EUType;
  TVariant EUInfo;
};

// IEnumOPCItemAttributes over a snapshot of a group's items.
class TSimItemAttributesEnum final : public TSimListEnum<TSimItemAttributesEnum, IEnumOPCItemAttributes,
                                                         IID_IEnumOPCItemAttributes, TItemAttributes> {
public:
  explicit TSimItemAttributesEnum(TList Records)
      : TSimListEnum(TSimObjectKind::ItemAttributesEnumerator, std::move(Records)) {}

  // Hands out up to Celt records from FPos and advances past them. The out pointers are checked
  // before any work is done.
  STDMETHODIMP Next(ULONG Celt, OPCITEMATTRIBUTES** PpItemArray, ULONG* PceltFetched) override {
    NullOut(PpItemArray, PceltFetched);
    if (!PpItemArray || !PceltFetched) return E_POINTER;
    return SimGuard([&]() -> HRESULT {
      // Clips the count to the records left. FPos never passes the end, because it only advances
      // by N.
      const size_t N = std::min<size_t>(Celt, FList->size() - FPos);
      // The cleanup lambda frees what the loop below allocates for each element: both strings, the
      // blob and EUInfo.
      auto Out = MakeOutArray<OPCITEMATTRIBUTES>(N, [](OPCITEMATTRIBUTES& A) {
        CoTaskMemFree(A.szAccessPath);
        CoTaskMemFree(A.szItemID);
        CoTaskMemFree(A.pBlob);
        VariantClear(&A.vEUInfo);
      });
      for (size_t I = 0; I < N; ++I) {
        const TItemAttributes& R = (*FList)[FPos + I];
        OPCITEMATTRIBUTES& A = Out[I];
        A.szAccessPath = AllocCoTaskString(R.AccessPath);
        A.szItemID = AllocCoTaskString(R.ItemID);
        A.bActive = R.Active;
        A.hClient = R.Client;
        A.hServer = R.Server;
        A.dwAccessRights = R.Rights;
        A.vtRequestedDataType = R.Requested;
        A.vtCanonicalDataType = R.Canonical;
        A.dwEUType = R.EUType;
        // Initializes the destination first, so CopyTo writes into a valid empty variant.
        VariantInit(&A.vEUInfo);
        R.EUInfo.CopyTo(&A.vEUInfo);
      }
      FPos += N;
      *PpItemArray = Out.release();
      *PceltFetched = static_cast<ULONG>(N);
      // Fewer records than asked means the end was reached, which enumerators report as S_FALSE.
      return N == Celt ? S_OK : S_FALSE;
    });
  }
};

class TSimGroup final : public TSimObject,
                        public ISimGroup,
                        public TSimScheduled,
                        public IOPCItemMgt,
                        public IOPCGroupStateMgt2,
                        public IOPCSyncIO2,
                        public IOPCAsyncIO3,
                        public IOPCAsyncIO,
                        public IConnectionPointContainer,
                        public IDataObject,
                        public IOPCItemDeadbandMgt {
public:
  // The first update is due at once. The group registers with its thread's scheduler, and the
  // destructor removes it from that scheduler before releasing the sinks.
  TSimGroup(std::shared_ptr<TSimServerConfig> Config, ISimGroupOwner* Owner, const TSimGroupParams& P,
            OPCHANDLE ServerHandle)
      : TSimObject(TSimObjectKind::Group),
        FConfig(std::move(Config)),
        FSpace(FConfig->Space),
        FOwner(Owner),
        FState(P),
        FServerHandle(ServerHandle),
        FPoint(this),
        FScheduler(TSimScheduler::ForThisThread()) {
    FNextUpdateMs = FSpace->ClockMs();
    FScheduler->Add(this);
  }

  ~TSimGroup() override {
    FScheduler->Remove(this);
    DropSinks();
  }

  // --- ISimGroup
  IUnknown* Unknown() override { return static_cast<IOPCItemMgt*>(this); }
  std::wstring Name() const override { return FState.Name; }
  OPCHANDLE ServerHandle() const override { return FServerHandle; }
  // References taken by Hold are not counted, and one more reference is allowed for. Any count
  // above that is treated as a client's hold.
  bool ClientHeld() const override { return RefCount() > 1 + FHolds; }
  // Always forgets the owner, so SetName and CloneGroup then answer E_FAIL. Force also drops
  // pending transactions and sinks and marks the group dead, after which Enter fails and Service
  // does nothing.
  void Detach(bool Force) override {
    FOwner = nullptr;
    if (Force) {
      FDead = true;
      FPending.clear();
      DropSinks();
    }
  }
  // Hold keeps the object alive across Service, since a sink callback may release the last client
  // reference.
  void ServiceNow() override {
    Hold();
    Service();
    Unhold();
  }
  // Sends the first N active items, in ascending server-handle order, whether they changed or not.
  // Answers how many went out, or 0 when no sink took them.
  size_t PushDataChange(size_t N) override {
    if (FDead) return 0;
    Hold();
    std::vector<TGroupItem*> Items;
    for (auto& [H, It] : FItems)
      if (It->Active && Items.size() < N) Items.push_back(It.get());
    size_t Sent = 0;
    if (!Items.empty()) Sent = SendDataChange(Items, 0) ? Items.size() : 0;
    Unhold();
    return Sent;
  }
  size_t ItemCount() const override { return FItems.size(); }

  // --- TSimScheduled
  void Hold() override {
    // FHolds moves with AddRef and Release, so ClientHeld can discount these references.
    ++FHolds;
    AddRef();
  }
  void Unhold() override {
    --FHolds;
    Release();
  }

  void Service() override {
    // FDead is set by a forced detach. Dead() reflects a configured fault for the empty call name.
    if (FDead || Dead()) return;
    const uint64_t Now = FSpace->ClockMs();
    // Completions first, in the order of the calls.
    for (;;) {
      // Searches from the front on each pass, which keeps call order and also finds transactions
      // that callbacks queued during Complete. Entries marked Never are skipped.
      auto It = std::find_if(FPending.begin(), FPending.end(),
                             [&](const std::unique_ptr<TTransaction>& T) { return !T->Never && T->DueMs <= Now; });
      if (It == FPending.end()) break;
      // The transaction is taken out of the queue before it is delivered, so a Cancel made from
      // inside the callback cannot find it.
      std::unique_ptr<TTransaction> T = std::move(*It);
      FPending.erase(It);
      Complete(*T);
      // A callback inside Complete may have force-detached the group.
      if (FDead) return;
    }
    // Data changes need an active group, a due update time, and a sink that wants data changes.
    if (FState.Active && Now >= FNextUpdateMs && SubscriptionWanted()) {
      // Keep the rate's rhythm; after a long pause start a new one.
      FNextUpdateMs += FState.UpdateRate;
      if (FNextUpdateMs <= Now) FNextUpdateMs = Now + FState.UpdateRate;
      std::vector<TGroupItem*> Changed;
      for (auto& [H, It] : FItems)
        if (It->Active && HasChanged(*It)) Changed.push_back(It.get());
      if (!Changed.empty()) SendDataChange(Changed, 0);
    }
    // Sends an empty data change when no callback has gone out for FKeepAliveMs. SendData resets
    // FLastCallbackMs, so any callback counts. SendDataChange sends only when callbacks are
    // enabled.
    if (FKeepAliveMs && FCallback && Now >= FLastCallbackMs + FKeepAliveMs) {
      std::vector<TGroupItem*> None;
      SendDataChange(None, 0);
    }
  }

  // --- IUnknown
  STDMETHODIMP QueryInterface(REFIID Iid, void** Ppv) override {
    if (!Ppv) return E_POINTER;
    *Ppv = nullptr;
    // The profile level selects the interfaces offered. The DA 1.0 interfaces are offered at level
    // 1, or at any level when the configuration asks for them.
    const int Level = static_cast<int>(FConfig->Profile);
    const bool Da1 = Level == 1 || FConfig->GroupHasDA1Interfaces;
    if (Iid == IID_IUnknown || Iid == IID_IOPCItemMgt)
      *Ppv = static_cast<IOPCItemMgt*>(this);
    else if (Iid == IID_IOPCGroupStateMgt)
      *Ppv = static_cast<IOPCGroupStateMgt*>(this);
    else if (Iid == IID_IOPCGroupStateMgt2 && Level >= 3)
      *Ppv = static_cast<IOPCGroupStateMgt2*>(this);
    else if (Iid == IID_IOPCSyncIO)
      *Ppv = static_cast<IOPCSyncIO*>(this);
    else if (Iid == IID_IOPCSyncIO2 && Level >= 3)
      *Ppv = static_cast<IOPCSyncIO2*>(this);
    else if (Iid == IID_IOPCAsyncIO2 && Level >= 2)
      *Ppv = static_cast<IOPCAsyncIO2*>(this);
    else if (Iid == IID_IOPCAsyncIO3 && Level >= 3)
      *Ppv = static_cast<IOPCAsyncIO3*>(this);
    else if (Iid == IID_IOPCItemDeadbandMgt && Level >= 3)
      *Ppv = static_cast<IOPCItemDeadbandMgt*>(this);
    else if (Iid == IID_IConnectionPointContainer && Level >= 2)
      *Ppv = static_cast<IConnectionPointContainer*>(this);
    else if (Iid == IID_IOPCAsyncIO && Da1)
      *Ppv = static_cast<IOPCAsyncIO*>(this);
    else if (Iid == IID_IDataObject && Da1)
      *Ppv = static_cast<IDataObject*>(this);
    else
      return E_NOINTERFACE;
    // All the interfaces share one reference count, so a single AddRef serves each of them.
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return DoAddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return DoRelease(); }

  // --- IOPCItemMgt
  STDMETHODIMP AddItems(DWORD DwCount, OPCITEMDEF* PItemArray, OPCITEMRESULT** PpAddResults,
                        HRESULT** PpErrors) override {
    NullOut(PpAddResults, PpErrors);
    if (HRESULT Hr = Enter(L"IOPCItemMgt::AddItems"); Hr != S_OK) return Hr;
    // AddItems takes the blob choice from the configuration, while ValidateItems takes it from the
    // caller's flag.
    return DefineItems(DwCount, PItemArray, true, FConfig->ReturnBlobs, PpAddResults, PpErrors);
  }

  STDMETHODIMP ValidateItems(DWORD DwCount, OPCITEMDEF* PItemArray, BOOL BBlobUpdate,
                             OPCITEMRESULT** PpValidationResults, HRESULT** PpErrors) override {
    NullOut(PpValidationResults, PpErrors);
    if (HRESULT Hr = Enter(L"IOPCItemMgt::ValidateItems"); Hr != S_OK) return Hr;
    return DefineItems(DwCount, PItemArray, false, BBlobUpdate != FALSE, PpValidationResults, PpErrors);
  }

  STDMETHODIMP RemoveItems(DWORD DwCount, OPCHANDLE* PhServer, HRESULT** PpErrors) override {
    NullOut(PpErrors);
    if (HRESULT Hr = Enter(L"IOPCItemMgt::RemoveItems"); Hr != S_OK) return Hr;
    return PerItem(DwCount, PhServer, PpErrors, [&](DWORD I) -> HRESULT {
      // erase returns 0 for an unknown handle. A pending transaction that named the removed handle
      // finds it gone when it completes.
      return FItems.erase(PhServer[I]) ? S_OK : OPC_E_INVALIDHANDLE;
    });
  }

  STDMETHODIMP SetActiveState(DWORD DwCount, OPCHANDLE* PhServer, BOOL BActive, HRESULT** PpErrors) override {
    NullOut(PpErrors);
    if (HRESULT Hr = Enter(L"IOPCItemMgt::SetActiveState"); Hr != S_OK) return Hr;
    return PerItem(DwCount, PhServer, PpErrors, [&](DWORD I) -> HRESULT {
      TGroupItem* It = Find(PhServer[I]);
      if (!It) return OPC_E_INVALIDHANDLE;
      const bool Active = BActive != FALSE;
      // An item that becomes active reports its value with the next update.
      if (Active && !It->Active) It->Sent = false;
      It->Active = Active;
      return S_OK;
    });
  }

  STDMETHODIMP SetClientHandles(DWORD DwCount, OPCHANDLE* PhServer, OPCHANDLE* PhClient, HRESULT** PpErrors) override {
    NullOut(PpErrors);
    if (HRESULT Hr = Enter(L"IOPCItemMgt::SetClientHandles"); Hr != S_OK) return Hr;
    // Checked before PerItem, so a null client array fails the whole call with no per-item errors.
    if (DwCount && !PhClient) return E_INVALIDARG;
    return PerItem(DwCount, PhServer, PpErrors, [&](DWORD I) -> HRESULT {
      TGroupItem* It = Find(PhServer[I]);
      if (!It) return OPC_E_INVALIDHANDLE;
      It->Client = PhClient[I];
      return S_OK;
    });
  }

  STDMETHODIMP SetDatatypes(DWORD DwCount, OPCHANDLE* PhServer, VARTYPE* PRequestedDatatypes,
                            HRESULT** PpErrors) override {
    NullOut(PpErrors);
    if (HRESULT Hr = Enter(L"IOPCItemMgt::SetDatatypes"); Hr != S_OK) return Hr;
    if (DwCount && !PRequestedDatatypes) return E_INVALIDARG;
    return PerItem(DwCount, PhServer, PpErrors, [&](DWORD I) -> HRESULT {
      TGroupItem* It = Find(PhServer[I]);
      if (!It) return OPC_E_INVALIDHANDLE;
      // A type the item's value cannot be converted to is refused, and the item keeps its old
      // requested type.
      if (HRESULT Hr = CheckType(*It->Item, PRequestedDatatypes[I]); FAILED(Hr)) return Hr;
      It->Requested = PRequestedDatatypes[I];
      It->Sent = false;  // the next update reports the value in its new type
      return S_OK;
    });
  }

  STDMETHODIMP CreateEnumerator(REFIID Riid, LPUNKNOWN* PpUnk) override {
    NullOut(PpUnk);
    if (HRESULT Hr = Enter(L"IOPCItemMgt::CreateEnumerator"); Hr != S_OK) return Hr;
    if (!PpUnk) return E_POINTER;
    if (Riid != IID_IEnumOPCItemAttributes && Riid != IID_IUnknown) return E_NOINTERFACE;
    // DA 2.05a: S_FALSE and no enumerator for a group without items.
    if (FItems.empty()) return S_FALSE;
    return SimGuard([&] {
      auto Records = std::make_shared<std::vector<TItemAttributes>>();
      for (auto& [H, It] : FItems) {
        const TSimItemDef& D = It->Item->Def();
        // A requested type of VT_EMPTY is reported as the canonical type. EUInfo is copied only
        // when the EU type is not OPC_NOENUM.
        Records->push_back({It->AccessPath, It->Item->ItemID(), It->Active ? TRUE : FALSE, It->Client, It->Server,
                            D.AccessRights, It->Requested == VT_EMPTY ? D.DataType : It->Requested, D.DataType,
                            D.EUType, D.EUType == OPC_NOENUM ? TVariant() : D.EUInfo});
      }
      auto* E = new TSimItemAttributesEnum(std::move(Records));
      *PpUnk = static_cast<IEnumOPCItemAttributes*>(E);
      return S_OK;
    });
  }

  // --- IOPCGroupStateMgt
  STDMETHODIMP GetState(DWORD* PUpdateRate, BOOL* PActive, LPWSTR* PpName, LONG* PTimeBias, FLOAT* PPercentDeadband,
                        DWORD* PLCID, OPCHANDLE* PhClientGroup, OPCHANDLE* PhServerGroup) override {
    NullOut(PpName);
    if (HRESULT Hr = Enter(L"IOPCGroupStateMgt::GetState"); Hr != S_OK) return Hr;
    return SimGuard([&] {
      // A caller may leave out what it does not want.
      if (PpName) *PpName = AllocCoTaskString(FState.Name);
      if (PUpdateRate) *PUpdateRate = FState.UpdateRate;
      if (PActive) *PActive = FState.Active ? TRUE : FALSE;
      if (PTimeBias) *PTimeBias = FState.TimeBias;
      if (PPercentDeadband) *PPercentDeadband = FState.Deadband;
      if (PLCID) *PLCID = FState.Lcid;
      if (PhClientGroup) *PhClientGroup = FState.ClientHandle;
      if (PhServerGroup) *PhServerGroup = FServerHandle;
      return S_OK;
    });
  }

  STDMETHODIMP SetState(DWORD* PRequestedUpdateRate, DWORD* PRevisedUpdateRate, BOOL* PActive, LONG* PTimeBias,
                        FLOAT* PPercentDeadband, DWORD* PLCID, OPCHANDLE* PhClientGroup) override {
    if (HRESULT Hr = Enter(L"IOPCGroupStateMgt::SetState"); Hr != S_OK) return Hr;
    // Check everything before changing anything.
    if (PPercentDeadband && !(*PPercentDeadband >= 0 && *PPercentDeadband <= 100)) return E_INVALIDARG;
    HRESULT Result = S_OK;
    // Result becomes OPC_S_UNSUPPORTEDRATE only when a rate was given and had to be revised.
    if (PRequestedUpdateRate) FState.UpdateRate = SimReviseUpdateRate(*FConfig, *PRequestedUpdateRate, Result);
    if (PRevisedUpdateRate) *PRevisedUpdateRate = FState.UpdateRate;
    if (PActive) {
      const bool Active = *PActive != FALSE;
      // Only a change from inactive to active reactivates, so that every item reports at the next
      // update. Setting an active group active again changes nothing.
      if (Active && !FState.Active) Reactivate();
      FState.Active = Active;
    }
    if (PTimeBias) FState.TimeBias = *PTimeBias;
    if (PPercentDeadband) FState.Deadband = *PPercentDeadband;
    if (PLCID) FState.Lcid = *PLCID;
    if (PhClientGroup) FState.ClientHandle = *PhClientGroup;
    return Result;
  }

  STDMETHODIMP SetName(LPCWSTR SzName) override {
    if (HRESULT Hr = Enter(L"IOPCGroupStateMgt::SetName"); Hr != S_OK) return Hr;
    if (!SzName || !*SzName) return E_INVALIDARG;
    if (!FOwner) return E_FAIL;  // no longer on a server
    return SimGuard([&]() -> HRESULT {
      std::wstring Name;
      // The stored name is the one ClaimName hands back in Name, not SzName itself.
      if (HRESULT Hr = FOwner->ClaimName(SzName, this, Name); FAILED(Hr)) return Hr;
      FState.Name = Name;
      return S_OK;
    });
  }

  STDMETHODIMP CloneGroup(LPCWSTR SzName, REFIID Riid, LPUNKNOWN* PpUnk) override {
    NullOut(PpUnk);
    if (HRESULT Hr = Enter(L"IOPCGroupStateMgt::CloneGroup"); Hr != S_OK) return Hr;
    if (!PpUnk) return E_POINTER;
    if (!FOwner) return E_FAIL;
    return SimGuard([&]() -> HRESULT {
      TSimGroupParams P = FState;
      // Passes no group, since the clone does not exist yet when its name is claimed.
      if (HRESULT Hr = FOwner->ClaimName(ArgText(SzName), nullptr, P.Name); FAILED(Hr)) return Hr;
      P.Active = false;  // DA 2.05a: a clone starts inactive
      TComPtr<IUnknown> Unk;
      // The clone's server handle is 0 until AdoptGroup assigns one below.
      auto* G = new TSimGroup(FConfig, FOwner, P, 0);
      Unk = TComPtr<IUnknown>::Attach(G->Unknown());
      // The items keep the same server handles, and the handle counter carries over. Because the
      // copy constructor is used, the items start unreported.
      for (auto& [H, It] : FItems) G->FItems[H] = std::make_unique<TGroupItem>(*It);
      G->FNextItemHandle = FNextItemHandle;
      // The clone is adopted only after the requested interface is obtained. A failed
      // QueryInterface leaves it unadopted.
      if (HRESULT Hr = Unk->QueryInterface(Riid, reinterpret_cast<void**>(PpUnk)); FAILED(Hr)) return Hr;
      G->FServerHandle = FOwner->AdoptGroup(G);
      return S_OK;
    });
  }

  // --- IOPCGroupStateMgt2
  STDMETHODIMP SetKeepAlive(DWORD DwKeepAliveTime, DWORD* PdwRevisedKeepAliveTime) override {
    NullOut(PdwRevisedKeepAliveTime);
    if (HRESULT Hr = Enter(L"IOPCGroupStateMgt2::SetKeepAlive"); Hr != S_OK) return Hr;
    if (!PdwRevisedKeepAliveTime) return E_POINTER;
    // 0 turns the keep-alive off. Any other value is raised to at least SIM_MIN_UPDATE_RATE, and a
    // raised value answers OPC_S_UNSUPPORTEDRATE.
    FKeepAliveMs = DwKeepAliveTime == 0 ? 0 : std::max<DWORD>(DwKeepAliveTime, SIM_MIN_UPDATE_RATE);
    // The keep-alive interval restarts from now.
    FLastCallbackMs = FSpace->ClockMs();
    *PdwRevisedKeepAliveTime = FKeepAliveMs;
    return FKeepAliveMs == DwKeepAliveTime ? S_OK : OPC_S_UNSUPPORTEDRATE;
  }

  STDMETHODIMP GetKeepAlive(DWORD* PdwKeepAliveTime) override {
    NullOut(PdwKeepAliveTime);
    if (HRESULT Hr = Enter(L"IOPCGroupStateMgt2::GetKeepAlive"); Hr != S_OK) return Hr;
    if (!PdwKeepAliveTime) return E_POINTER;
    *PdwKeepAliveTime = FKeepAliveMs;
    return S_OK;
  }

  // --- IOPCSyncIO
  STDMETHODIMP Read(OPCDATASOURCE DwSource, DWORD DwCount, OPCHANDLE* PhServer, OPCITEMSTATE** PpItemValues,
                    HRESULT** PpErrors) override {
    NullOut(PpItemValues, PpErrors);
    if (HRESULT Hr = Enter(L"IOPCSyncIO::Read"); Hr != S_OK) return Hr;
    if (!PpItemValues || !PpErrors) return E_POINTER;
    // All arguments are checked before any output array is allocated.
    if (DwCount == 0 || !PhServer || (DwSource != OPC_DS_CACHE && DwSource != OPC_DS_DEVICE)) return E_INVALIDARG;
    return SimGuard([&]() -> HRESULT {
      auto States = MakeOutArray<OPCITEMSTATE>(DwCount, [](OPCITEMSTATE& S) { VariantClear(&S.vDataValue); });
      auto Errors = MakeOutArray<HRESULT>(DwCount, [](HRESULT&) {});
      HRESULT Result = S_OK;
      for (DWORD I = 0; I < DwCount; ++I) {
        TGroupItem* It = Find(PhServer[I]);
        VariantInit(&States[I].vDataValue);
        if (!It) {
          Errors[I] = OPC_E_INVALIDHANDLE;
        } else {
          TReading R;
          // ColdCache fault: a cache read of an item not yet reported gives good quality, an empty
          // value, a zero timestamp and S_OK.
          if (DwSource == OPC_DS_CACHE && !It->Sent && FConfig->Faults.ColdCache.load())
            R.Quality = OPC_QUALITY_GOOD;
          else
            R = ReadItem(*It, DwSource == OPC_DS_DEVICE);
          States[I].hClient = It->Client;
          States[I].wQuality = R.Quality;
          States[I].ftTimeStamp = R.TimeStamp;
          // release moves ownership of the value into the out array.
          States[I].vDataValue = R.Value.release();
          Errors[I] = R.Error;
        }
        // Any per-item error other than S_OK turns the call's answer into S_FALSE.
        if (Errors[I] != S_OK) Result = S_FALSE;
      }
      *PpItemValues = States.release();
      *PpErrors = Errors.release();
      return Result;
    });
  }

  STDMETHODIMP Write(DWORD DwCount, OPCHANDLE* PhServer, VARIANT* PItemValues, HRESULT** PpErrors) override {
    NullOut(PpErrors);
    if (HRESULT Hr = Enter(L"IOPCSyncIO::Write"); Hr != S_OK) return Hr;
    if (DwCount && !PItemValues) return E_INVALIDARG;
    return PerItem(DwCount, PhServer, PpErrors, [&](DWORD I) -> HRESULT {
      TGroupItem* It = Find(PhServer[I]);
      // The synchronous write goes straight to the address space, without a quality or timestamp.
      return It ? FSpace->Write(*It->Item, PItemValues[I]) : OPC_E_INVALIDHANDLE;
    });
  }

  // --- IOPCSyncIO2
  STDMETHODIMP ReadMaxAge(DWORD DwCount, OPCHANDLE* PhServer, DWORD* PdwMaxAge, VARIANT** PpvValues,
                          WORD** PpwQualities, FILETIME** PpftTimeStamps, HRESULT** PpErrors) override {
    NullOut(PpvValues, PpwQualities, PpftTimeStamps, PpErrors);
    if (HRESULT Hr = Enter(L"IOPCSyncIO2::ReadMaxAge"); Hr != S_OK) return Hr;
    if (!PpvValues || !PpwQualities || !PpftTimeStamps || !PpErrors) return E_POINTER;
    if (DwCount == 0 || !PhServer || !PdwMaxAge) return E_INVALIDARG;
    return SimGuard([&]() -> HRESULT {
      auto Values = MakeOutArray<VARIANT>(DwCount, [](VARIANT& V) { VariantClear(&V); });
      auto Qualities = MakeOutArray<WORD>(DwCount, [](WORD&) {});
      auto Times = MakeOutArray<FILETIME>(DwCount, [](FILETIME&) {});
      auto Errors = MakeOutArray<HRESULT>(DwCount, [](HRESULT&) {});
      HRESULT Result = S_OK;
      for (DWORD I = 0; I < DwCount; ++I) {
        TGroupItem* It = Find(PhServer[I]);
        VariantInit(&Values[I]);
        if (!It) {
          Errors[I] = OPC_E_INVALIDHANDLE;
        } else {
          // The simulated device is always at hand: every age is met by a device read.
          TReading R = ReadItem(*It, true);
          Values[I] = R.Value.release();
          Qualities[I] = R.Quality;
          Times[I] = R.TimeStamp;
          Errors[I] = R.Error;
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

  STDMETHODIMP WriteVQT(DWORD DwCount, OPCHANDLE* PhServer, OPCITEMVQT* PItemVQT, HRESULT** PpErrors) override {
    NullOut(PpErrors);
    if (HRESULT Hr = Enter(L"IOPCSyncIO2::WriteVQT"); Hr != S_OK) return Hr;
    if (DwCount && !PItemVQT) return E_INVALIDARG;
    return PerItem(DwCount, PhServer, PpErrors, [&](DWORD I) -> HRESULT {
      TGroupItem* It = Find(PhServer[I]);
      if (!It) return OPC_E_INVALIDHANDLE;
      const OPCITEMVQT& V = PItemVQT[I];
      // A quality or timestamp is passed on only when the client marked it as specified.
      return WriteOne(*It, V.vDataValue, V.bQualitySpecified ? std::optional<WORD>(V.wQuality) : std::nullopt,
                      V.bTimeStampSpecified ? std::optional<FILETIME>(V.ftTimeStamp) : std::nullopt);
    });
  }

  // --- IOPCAsyncIO2
  STDMETHODIMP Read(DWORD DwCount, OPCHANDLE* PhServer, DWORD DwTransactionID, DWORD* PdwCancelID,
                    HRESULT** PpErrors) override {
    NullOut(PdwCancelID, PpErrors);
    if (HRESULT Hr = Enter(L"IOPCAsyncIO2::Read"); Hr != S_OK) return Hr;
    // Shares StartRead with IOPCAsyncIO3::ReadMaxAge, so every asynchronous read completes the
    // same way.
    return StartRead(DwCount, PhServer, DwTransactionID, PdwCancelID, PpErrors);
  }

  STDMETHODIMP Write(DWORD DwCount, OPCHANDLE* PhServer, VARIANT* PItemValues, DWORD DwTransactionID,
                     DWORD* PdwCancelID, HRESULT** PpErrors) override {
    NullOut(PdwCancelID, PpErrors);
    if (HRESULT Hr = Enter(L"IOPCAsyncIO2::Write"); Hr != S_OK) return Hr;
    if (DwCount && !PItemValues) return E_INVALIDARG;
    // Each value is paired with an empty quality and timestamp, which keeps the write vectors
    // parallel with Servers.
    return StartWrite(DwCount, PhServer, DwTransactionID, PdwCancelID, PpErrors, [&](DWORD I, TTransaction& T) {
      T.Values.emplace_back(PItemValues[I]);
      T.Qualities.emplace_back();
      T.TimeStamps.emplace_back();
    });
  }

  STDMETHODIMP Refresh2(OPCDATASOURCE DwSource, DWORD DwTransactionID, DWORD* PdwCancelID) override {
    NullOut(PdwCancelID);
    if (HRESULT Hr = Enter(L"IOPCAsyncIO2::Refresh2"); Hr != S_OK) return Hr;
    if (DwSource != OPC_DS_CACHE && DwSource != OPC_DS_DEVICE) return E_INVALIDARG;
    return StartRefresh(DwSource == OPC_DS_DEVICE, DwTransactionID, PdwCancelID);
  }

  STDMETHODIMP Cancel2(DWORD DwCancelID) override {
    if (HRESULT Hr = Enter(L"IOPCAsyncIO2::Cancel2"); Hr != S_OK) return Hr;
    if (!FCallback) return CONNECT_E_NOCONNECTION;
    // Matches only DA 2.0/3.0 transactions by cancel ID, skipping ones already turned into
    // notices. Cancelling the same ID twice therefore answers E_FAIL the second time.
    auto It = std::find_if(FPending.begin(), FPending.end(), [&](const std::unique_ptr<TTransaction>& T) {
      return !T->Da1 && T->Kind != TTxKind::CancelNotice && T->CancelID == DwCancelID;
    });
    // Too late (already completed) or never known: DA 2.05a answers E_FAIL.
    if (It == FPending.end()) return E_FAIL;
    std::unique_ptr<TTransaction>& T = *It;
    // The notice keeps the client's TransID for OnCancelComplete, and its due time restarts from
    // now.
    T->Kind = TTxKind::CancelNotice;
    T->Never = FConfig->Faults.NeverComplete.load();
    T->DueMs = DueTime();
    // The notice goes to the end of the line: it follows what was due before it.
    FPending.push_back(std::move(T));
    // It still points at the slot whose contents were just moved out, because list iterators
    // survive push_back.
    FPending.erase(It);
    FScheduler->Kick();
    return S_OK;
  }

  STDMETHODIMP SetEnable(BOOL BEnable) override {
    if (HRESULT Hr = Enter(L"IOPCAsyncIO2::SetEnable"); Hr != S_OK) return Hr;
    if (!FCallback) return CONNECT_E_NOCONNECTION;
    // FEnabled gates only subscription data changes and keep-alives. Completions of reads, writes
    // and refreshes are sent regardless.
    FEnabled = BEnable != FALSE;
    return S_OK;
  }

  STDMETHODIMP GetEnable(BOOL* PbEnable) override {
    NullOut(PbEnable);
    if (HRESULT Hr = Enter(L"IOPCAsyncIO2::GetEnable"); Hr != S_OK) return Hr;
    if (!PbEnable) return E_POINTER;
    if (!FCallback) return CONNECT_E_NOCONNECTION;
    *PbEnable = FEnabled ? TRUE : FALSE;
    return S_OK;
  }

  // --- IOPCAsyncIO3
  STDMETHODIMP ReadMaxAge(DWORD DwCount, OPCHANDLE* PhServer, DWORD* PdwMaxAge, DWORD DwTransactionID,
                          DWORD* PdwCancelID, HRESULT** PpErrors) override {
    NullOut(PdwCancelID, PpErrors);
    if (HRESULT Hr = Enter(L"IOPCAsyncIO3::ReadMaxAge"); Hr != S_OK) return Hr;
    if (DwCount && !PdwMaxAge) return E_INVALIDARG;
    return StartRead(DwCount, PhServer, DwTransactionID, PdwCancelID, PpErrors);
  }

  STDMETHODIMP WriteVQT(DWORD DwCount, OPCHANDLE* PhServer, OPCITEMVQT* PItemVQT, DWORD DwTransactionID,
                        DWORD* PdwCancelID, HRESULT** PpErrors) override {
    NullOut(PdwCancelID, PpErrors);
    if (HRESULT Hr = Enter(L"IOPCAsyncIO3::WriteVQT"); Hr != S_OK) return Hr;
    if (DwCount && !PItemVQT) return E_INVALIDARG;
    return StartWrite(DwCount, PhServer, DwTransactionID, PdwCancelID, PpErrors, [&](DWORD I, TTransaction& T) {
      const OPCITEMVQT& V = PItemVQT[I];
      T.Values.emplace_back(V.vDataValue);
      T.Qualities.push_back(V.bQualitySpecified ? std::optional<WORD>(V.wQuality) : std::nullopt);
      T.TimeStamps.push_back(V.bTimeStampSpecified ? std::optional<FILETIME>(V.ftTimeStamp) : std::nullopt);
    });
  }

  STDMETHODIMP RefreshMaxAge(DWORD DwMaxAge, DWORD DwTransactionID, DWORD* PdwCancelID) override {
    NullOut(PdwCancelID);
    if (HRESULT Hr = Enter(L"IOPCAsyncIO3::RefreshMaxAge"); Hr != S_OK) return Hr;
    // An age of 0 asks for a device refresh. Example: a MaxAge of 500 refreshes from the cache.
    return StartRefresh(DwMaxAge == 0, DwTransactionID, PdwCancelID);
  }

  // --- IOPCAsyncIO (DA 1.0)
  STDMETHODIMP Read(DWORD DwConnection, OPCDATASOURCE DwSource, DWORD DwCount, OPCHANDLE* PhServer,
                    DWORD* PTransactionID, HRESULT** PpErrors) override {
    NullOut(PTransactionID, PpErrors);
    if (HRESULT Hr = Enter(L"IOPCAsyncIO::Read"); Hr != S_OK) return Hr;
    if (!PTransactionID || !PpErrors) return E_POINTER;
    if (DwCount == 0 || !PhServer || (DwSource != OPC_DS_CACHE && DwSource != OPC_DS_DEVICE)) return E_INVALIDARG;
    // Needs a data or data-with-time advise; a write-complete advise does not qualify.
    if (!IsDataConnection(DwConnection)) return CONNECT_E_NOCONNECTION;
    return SimGuard([&]() -> HRESULT {
      auto T = NewTransaction(TTxKind::Read, 0);
      T->Da1 = true;
      T->Connection = DwConnection;
      T->Device = DwSource == OPC_DS_DEVICE;
      // DA 1.0 clients get no ID of their own here, so the server's cancel ID also serves as the
      // transaction ID.
      T->TransID = T->CancelID;
      return QueueItems(DwCount, PhServer, std::move(T), true, nullptr, PTransactionID, PpErrors);
    });
  }

  STDMETHODIMP Write(DWORD DwConnection, DWORD DwCount, OPCHANDLE* PhServer, VARIANT* PItemValues,
                     DWORD* PTransactionID, HRESULT** PpErrors) override {
    NullOut(PTransactionID, PpErrors);
    if (HRESULT Hr = Enter(L"IOPCAsyncIO::Write"); Hr != S_OK) return Hr;
    if (!PTransactionID || !PpErrors) return E_POINTER;
    if (DwCount == 0 || !PhServer || !PItemValues) return E_INVALIDARG;
    // Any advise connection of the group is taken; the completion goes to
    // the write-complete advise, when there is one.
    if (FAdvises.find(DwConnection) == FAdvises.end()) return CONNECT_E_NOCONNECTION;
    return SimGuard([&]() -> HRESULT {
      auto T = NewTransaction(TTxKind::Write, 0);
      T->Da1 = true;
      T->Connection = DwConnection;
      T->TransID = T->CancelID;
      auto Values = [&](DWORD I, TTransaction& X) {
        X.Values.emplace_back(PItemValues[I]);
        X.Qualities.emplace_back();
        X.TimeStamps.emplace_back();
      };
      return QueueItems(DwCount, PhServer, std::move(T), false, Values, PTransactionID, PpErrors);
    });
  }

  STDMETHODIMP Refresh(DWORD DwConnection, OPCDATASOURCE DwSource, DWORD* PTransactionID) override {
    NullOut(PTransactionID);
    if (HRESULT Hr = Enter(L"IOPCAsyncIO::Refresh"); Hr != S_OK) return Hr;
    if (!PTransactionID) return E_POINTER;
    if (DwSource != OPC_DS_CACHE && DwSource != OPC_DS_DEVICE) return E_INVALIDARG;
    if (!IsDataConnection(DwConnection)) return CONNECT_E_NOCONNECTION;
    // Like the DA 2.0 refresh, this fails when the group or all of its items are inactive.
    if (!HasActiveItems()) return E_FAIL;
    return SimGuard([&]() -> HRESULT {
      auto T = NewTransaction(TTxKind::Refresh, 0);
      T->Da1 = true;
      T->Connection = DwConnection;
      T->Device = DwSource == OPC_DS_DEVICE;
      T->TransID = T->CancelID;
      *PTransactionID = Queue(std::move(T)).TransID;
      return S_OK;
    });
  }

  STDMETHODIMP Cancel(DWORD DwTransactionID) override {
    if (HRESULT Hr = Enter(L"IOPCAsyncIO::Cancel"); Hr != S_OK) return Hr;
    auto It = std::find_if(FPending.begin(), FPending.end(), [&](const std::unique_ptr<TTransaction>& T) {
      return T->Da1 && T->TransID == DwTransactionID;
    });
    if (It == FPending.end()) return E_FAIL;
    FPending.erase(It);  // DA 1.0 has no cancel notice
    return S_OK;
  }

  // --- IConnectionPointContainer
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** PpEnum) override {
    NullOut(PpEnum);
    if (HRESULT Hr = Enter(L"IConnectionPointContainer::EnumConnectionPoints"); Hr != S_OK) return Hr;
    if (!PpEnum) return E_POINTER;
    return SimGuard([&] {
      *PpEnum = SimCreateCPEnum(&FPoint).release();
      return S_OK;
    });
  }

  STDMETHODIMP FindConnectionPoint(REFIID Riid, IConnectionPoint** PpCP) override {
    NullOut(PpCP);
    if (HRESULT Hr = Enter(L"IConnectionPointContainer::FindConnectionPoint"); Hr != S_OK) return Hr;
    if (!PpCP) return E_POINTER;
    // IOPCDataCallback is the only connection point.
    if (Riid != IID_IOPCDataCallback) return CONNECT_E_NOCONNECTION;
    *PpCP = &FPoint;
    FPoint.AddRef();
    return S_OK;
  }

  // --- IDataObject (DA 1.0 streams)
  STDMETHODIMP GetData(FORMATETC*, STGMEDIUM* Medium) override {
    // DA 1.0 data reaches clients only through advises. These entry points are not supported and
    // only clear their out arguments.
    if (Medium) *Medium = {};
    return E_NOTIMPL;
  }
  STDMETHODIMP GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  STDMETHODIMP QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
  STDMETHODIMP GetCanonicalFormatEtc(FORMATETC*, FORMATETC* Out) override {
    if (Out) Out->ptd = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP EnumFormatEtc(DWORD, IEnumFORMATETC** Out) override {
    NullOut(Out);
    return E_NOTIMPL;
  }
  STDMETHODIMP EnumDAdvise(IEnumSTATDATA** Out) override {
    NullOut(Out);
    return OLE_E_ADVISENOTSUPPORTED;
  }

  STDMETHODIMP DAdvise(FORMATETC* PFormatetc, DWORD, IAdviseSink* PAdvSink, DWORD* PdwConnection) override {
    NullOut(PdwConnection);
    if (HRESULT Hr = Enter(L"IDataObject::DAdvise"); Hr != S_OK) return Hr;
    if (!PFormatetc || !PAdvSink || !PdwConnection) return E_POINTER;
    const TSimStreamFormats& F = SimStreamFormats();
    const CLIPFORMAT Cf = PFormatetc->cfFormat;
    // Only the data, data-with-time and write-complete stream formats are accepted.
    if (Cf != F.Data && Cf != F.DataTime && Cf != F.WriteComplete) return DV_E_FORMATETC;
    if (Cf == F.WriteComplete && FConfig->Faults.RefuseWriteCompleteStream) return DV_E_FORMATETC;
    if (!(PFormatetc->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
    for (auto& [C, A] : FAdvises)
      if (A.Format == Cf) return CONNECT_E_ADVISELIMIT;  // one advise per format
    return SimGuard([&] {
      const DWORD Connection = ++FNextCookie;
      // Advise connections and the data callback draw cookies from the same counter, so they never
      // coincide until the counter wraps.
      FAdvises[Connection] = TAdvise{Cf, TComPtr<IAdviseSink>(PAdvSink)};
      detail::CountSink(1);
      // Like an activation: the next update reports every active item.
      if (Cf != F.WriteComplete) Reactivate();
      *PdwConnection = Connection;
      return S_OK;
    });
  }

  STDMETHODIMP DUnadvise(DWORD DwConnection) override {
    if (HRESULT Hr = Enter(L"IDataObject::DUnadvise"); Hr != S_OK) return Hr;
    auto It = FAdvises.find(DwConnection);
    if (It == FAdvises.end()) return OLE_E_NOCONNECTION;
    // Release after the map no longer holds it: the sink's Release may call back.
    TComPtr<IAdviseSink> Sink = std::move(It->second.Sink);
    FAdvises.erase(It);
    // The counter drops only when the advise is removed, not when its sink is finally released.
    detail::CountSink(-1);
    return S_OK;
  }

  // --- IOPCItemDeadbandMgt (DA 3.0): a deadband of the item's own, analog items only
  STDMETHODIMP SetItemDeadband(DWORD DwCount, OPCHANDLE* PhServer, FLOAT* PPercentDeadband,
                               HRESULT** PpErrors) override {
    NullOut(PpErrors);
    if (HRESULT Hr = Enter(L"IOPCItemDeadbandMgt::SetItemDeadband"); Hr != S_OK) return Hr;
    if (DwCount && !PPercentDeadband) return E_INVALIDARG;
    return PerItem(DwCount, PhServer, PpErrors, [&](DWORD I) -> HRESULT {
      TGroupItem* It = Find(PhServer[I]);
      if (!It) return OPC_E_INVALIDHANDLE;
      // Deadbands apply only to analog items with a nonempty EU span.
      if (!IsAnalog(*It)) return OPC_E_DEADBANDNOTSUPPORTED;
      const FLOAT D = PPercentDeadband[I];
      // The negated range test also rejects NaN.
      if (!(D >= 0 && D <= 100)) return E_INVALIDARG;
      It->Deadband = D;
      return S_OK;
    });
  }

  STDMETHODIMP GetItemDeadband(DWORD DwCount, OPCHANDLE* PhServer, FLOAT** PpPercentDeadband,
                               HRESULT** PpErrors) override {
    NullOut(PpPercentDeadband, PpErrors);
    if (HRESULT Hr = Enter(L"IOPCItemDeadbandMgt::GetItemDeadband"); Hr != S_OK) return Hr;
    if (!PpPercentDeadband) return E_POINTER;
    return SimGuard([&]() -> HRESULT {
      // Values reaches the caller only when PerItem succeeds, so an early failure hands out no
      // deadband array.
      auto Values = MakeOutArray<FLOAT>(DwCount, [](FLOAT&) {});
      HRESULT Hr = PerItem(DwCount, PhServer, PpErrors, [&](DWORD I) -> HRESULT {
        TGroupItem* It = Find(PhServer[I]);
        if (!It) return OPC_E_INVALIDHANDLE;
        if (!IsAnalog(*It)) return OPC_E_DEADBANDNOTSUPPORTED;
        if (!It->Deadband) return OPC_E_DEADBANDNOTSET;
        Values[I] = *It->Deadband;
        return S_OK;
      });
      if (SUCCEEDED(Hr)) *PpPercentDeadband = Values.release();
      return Hr;
    });
  }

  STDMETHODIMP ClearItemDeadband(DWORD DwCount, OPCHANDLE* PhServer, HRESULT** PpErrors) override {
    NullOut(PpErrors);
    if (HRESULT Hr = Enter(L"IOPCItemDeadbandMgt::ClearItemDeadband"); Hr != S_OK) return Hr;
    return PerItem(DwCount, PhServer, PpErrors, [&](DWORD I) -> HRESULT {
      TGroupItem* It = Find(PhServer[I]);
      if (!It) return OPC_E_INVALIDHANDLE;
      if (!IsAnalog(*It)) return OPC_E_DEADBANDNOTSUPPORTED;
      if (!It->Deadband) return OPC_E_DEADBANDNOTSET;
      It->Deadband.reset();
      return S_OK;
    });
  }

private:
  // A nonempty EU span is required because deadband checks scale the percentage by EUHigh - EULow.
  static bool IsAnalog(const TGroupItem& It) {
    const TSimItemDef& D = It.Item->Def();
    return D.EUType == OPC_ANALOG && D.EUHigh > D.EULow;
  }

  // The IOPCDataCallback connection point: one sink per group.
  class TDataCallbackPoint final : public TSimConnectionPoint<IOPCDataCallback> {
  public:
    explicit TDataCallbackPoint(TSimGroup* Owner)
        : TSimConnectionPoint(Owner, IID_IOPCDataCallback), FOwner(Owner) {}

  private:
    // Turns the group's Enter into the optional the connection point expects: nullopt lets the
    // call proceed.
    std::optional<HRESULT> Enter(const wchar_t* Call) override {
      const HRESULT Hr = FOwner->Enter(Call);
      return Hr == S_OK ? std::nullopt : std::optional<HRESULT>(Hr);
    }
    // Allows one data callback per group. A second advise answers CONNECT_E_ADVISELIMIT until the
    // first is undone.
    HRESULT CanAdvise() override {
      if (FOwner->FConfig->Faults.RefuseDataCallback) return CONNECT_E_CANNOTCONNECT;
      if (FOwner->FCallback) return CONNECT_E_ADVISELIMIT;
      return S_OK;
    }
    // A new callback starts enabled and restarts the keep-alive interval. Reactivating makes every
    // active item report at the next update.
    DWORD Connect(TComPtr<IOPCDataCallback> Sink) override {
      FOwner->FCallback = std::move(Sink);
      FOwner->FCallbackCookie = ++FOwner->FNextCookie;
      FOwner->FEnabled = true;
      FOwner->FLastCallbackMs = FOwner->FSpace->ClockMs();
      FOwner->Reactivate();
      return FOwner->FCallbackCookie;
    }
    // A cookie other than the current one is refused. The sink is moved out, so the group no
    // longer holds it.
    TComPtr<IOPCDataCallback> Disconnect(DWORD Cookie) override {
      if (!FOwner->FCallback || Cookie != FOwner->FCallbackCookie) return nullptr;
      FOwner->FCallbackCookie = 0;
      return std::move(FOwner->FCallback);
    }

    TSimGroup* FOwner;
  };

  // Fault check, delay and the state of a removed group at the entry of every call.
  HRESULT Enter(const wchar_t* Call) {
    // A configured delay slows every call that passes Enter.
    if (DWORD Delay = FConfig->Faults.CallDelayMs.load()) Sleep(Delay);
    // A fault configured for this call name is answered instead of running the call.
    if (auto F = FConfig->Faults.CallFault(Call)) return *F;
    return FDead ? E_FAIL : S_OK;
  }

  // A dead server sends nothing.
  bool Dead() const { return FConfig->Faults.CallFault(L"").has_value(); }

  // The sinks are moved into locals, so the members are already empty when the releases run. A
  // sink whose Release calls back sees no sinks.
  void DropSinks() {
    if (FCallback) detail::CountSink(-1);
    detail::CountSink(-static_cast<int>(FAdvises.size()));
    TComPtr<IOPCDataCallback> Callback = std::move(FCallback);
    std::map<DWORD, TAdvise> Advises = std::move(FAdvises);
    // Leaves FAdvises empty whatever the moved-from map holds.
    FAdvises.clear();
  }

  // Forgets every item's last report and makes an update due now, so every active item reports at
  // the next pass.
  void Reactivate() {
    for (auto& [H, It] : FItems) It->Sent = false;
    FNextUpdateMs = FSpace->ClockMs();
    FScheduler->Kick();
  }

  bool HasActiveItems() const {
    if (!FState.Active) return false;
    for (auto& [H, It] : FItems)
      if (It->Active) return true;
    return false;
  }

  // A subscription is wanted when an enabled data callback exists, or when any advise has a format
  // other than write-complete.
  bool SubscriptionWanted() const {
    if (FCallback && FEnabled) return true;
    const TSimStreamFormats& F = SimStreamFormats();
    for (auto& [C, A] : FAdvises)
      if (A.Format != F.WriteComplete) return true;
    return false;
  }

  bool IsDataConnection(DWORD Connection) const {
    auto It = FAdvises.find(Connection);
    return It != FAdvises.end() && It->second.Format != SimStreamFormats().WriteComplete;
  }

  TGroupItem* Find(OPCHANDLE H) const {
    auto It = FItems.find(H);
    return It == FItems.end() ? nullptr : It->second.get();
  }

  // Runs Body for each handle; answers S_FALSE when one of them failed.
  template <class F>
  HRESULT PerItem(DWORD Count, OPCHANDLE* Handles, HRESULT** PpErrors, F&& Body) {
    // Checks the arguments before allocating. The errors array is handed out only after every Body
    // has run.
    if (!PpErrors) return E_POINTER;
    if (Count == 0 || !Handles) return E_INVALIDARG;
    return SimGuard([&]() -> HRESULT {
      auto Errors = MakeOutArray<HRESULT>(Count, [](HRESULT&) {});
      HRESULT Result = S_OK;
      for (DWORD I = 0; I < Count; ++I) {
        Errors[I] = Body(I);
        if (Errors[I] != S_OK) Result = S_FALSE;
      }
      *PpErrors = Errors.release();
      return Result;
    });
  }

  // S_OK when the item's value can be handed out as Type.
  HRESULT CheckType(TSimItem& Item, VARTYPE Type) {
    // VT_EMPTY stands for the canonical type and is always accepted.
    if (Type == VT_EMPTY) return S_OK;
    const VARTYPE Canonical = Item.Def().DataType;
    if (Type == Canonical) return S_OK;
    // A mismatch between array and scalar is refused without probing a conversion.
    if ((Type & VT_ARRAY) != (Canonical & VT_ARRAY)) return OPC_E_BADTYPE;
    TVariant Probe;
    // Probes by converting the item's current value to Type.
    const HRESULT Hr = SimConvert(*FSpace->Read(Item).Value.get(), Type, Probe);
    return Hr == OPC_E_BADTYPE ? OPC_E_BADTYPE : S_OK;  // a range error depends on the value, not the type
  }

  HRESULT ItemOf(const OPCITEMDEF& D, TSimItem*& Item) {
    if (HRESULT Hr = SimLookupItem(*FConfig, D.szItemID, true, Item); Hr != S_OK) return Hr;
    const std::wstring Path = ArgText(D.szAccessPath);
    // An empty access path is accepted; a non-empty one must be listed in the item's definition.
    if (!Path.empty()) {
      auto& Paths = Item->Def().AccessPaths;
      if (std::find(Paths.begin(), Paths.end(), Path) == Paths.end()) return OPC_E_UNKNOWNPATH;
    }
    return CheckType(*Item, D.vtRequestedDataType);
  }

  HRESULT DefineItems(DWORD Count, OPCITEMDEF* Defs, bool Add, bool Blobs, OPCITEMRESULT** PpResults,
                      HRESULT** PpErrors) {
    if (!PpResults || !PpErrors) return E_POINTER;
    if (Count == 0 || !Defs) return E_INVALIDARG;
    return SimGuard([&]() -> HRESULT {
      auto Results = MakeOutArray<OPCITEMRESULT>(Count, [](OPCITEMRESULT& R) { CoTaskMemFree(R.pBlob); });
      auto Errors = MakeOutArray<HRESULT>(Count, [](HRESULT&) {});
      // New entries are staged in Added, so FItems stays unchanged until the loop has finished.
      std::vector<std::unique_ptr<TGroupItem>> Added;
      HRESULT Result = S_OK;
      // Next is a local copy, so a throw leaves FNextItemHandle unchanged.
      OPCHANDLE Next = FNextItemHandle;
      for (DWORD I = 0; I < Count; ++I) {
        TSimItem* Item = nullptr;
        Errors[I] = ItemOf(Defs[I], Item);
        if (Errors[I] != S_OK) {
          Result = S_FALSE;
          continue;
        }
        OPCITEMRESULT& R = Results[I];
        R.vtCanonicalDataType = Item->Def().DataType;
        R.dwAccessRights = Item->Def().AccessRights;
        if (Add) {
          auto G = std::make_unique<TGroupItem>();
          // Pre-increment: a fresh group's first handle is 1, and 0 is never handed out.
          G->Server = ++Next;
          G->Client = Defs[I].hClient;
          G->Item = Item;
          G->AccessPath = ArgText(Defs[I].szAccessPath);
          G->Active = Defs[I].bActive != FALSE;
          G->Requested = Defs[I].vtRequestedDataType;
          R.hServer = G->Server;
          Added.push_back(std::move(G));
        }
        if (Blobs) {
          // A blob of our own: the item's position in the request.
          R.pBlob = static_cast<BYTE*>(CoTaskMemAlloc(sizeof(DWORD)));
          if (!R.pBlob) throw EOleSysError(E_OUTOFMEMORY);
          // The blob holds I. Example: the third definition in the request gets a blob holding 2.
          std::memcpy(R.pBlob, &I, sizeof(DWORD));
          R.dwBlobSize = sizeof(DWORD);
        }
      }
      // Nothing changes unless the whole answer could be made.
      for (auto& G : Added) FItems[G->Server] = std::move(G);
      FNextItemHandle = Next;
      *PpResults = Results.release();
      *PpErrors = Errors.release();
      // Kicks the scheduler so that newly added items are picked up.
      if (Add) FScheduler->Kick();
      return Result;
    });
  }

  TReading ReadItem(TGroupItem& It, bool Device) {
    TReading R;
    const TSimItemDef& D = It.Item->Def();
    // Without read rights, the reading keeps its defaults: bad quality, an empty value and a zero
    // timestamp, with OPC_E_BADRIGHTS.
    if (!(D.AccessRights & OPC_READABLE)) {
      R.Error = OPC_E_BADRIGHTS;
      return R;
    }
    TSimValue V = FSpace->Read(*It.Item);
    R.TimeStamp = V.TimeStamp;
    R.Quality = V.Quality;
    // The cache of an inactive item or group is not kept up to date.
    if (!Device && !(It.Active && FState.Active)) R.Quality = QUALITY_OUT_OF_SERVICE;
    // No conversion is done when the requested type is the canonical one or already matches the
    // value's type.
    if (It.Requested == VT_EMPTY || It.Requested == V.Value.vt()) {
      R.Value = std::move(V.Value);
    } else if (HRESULT Hr = SimConvert(*V.Value.get(), It.Requested, R.Value); FAILED(Hr)) {
      R.Error = Hr;
      R.Quality = OPC_QUALITY_BAD;
      R.Value.reset();
    }
    return R;
  }

  HRESULT WriteOne(TGroupItem& It, const VARIANT& Value, std::optional<WORD> Quality, std::optional<FILETIME> Time) {
    return FSpace->Write(*It.Item, Value, Quality ? &*Quality : nullptr, Time ? &*Time : nullptr);
  }

  // Decides whether an item is due in a subscription data change. It reads from the cache and
  // compares with the item's last report.
  bool HasChanged(TGroupItem& It) {
    if (!It.Sent) return true;
    TReading R = ReadItem(It, false);
    // A change of quality alone is reported.
    if (R.Quality != It.LastQuality) return true;
    const TSimItemDef& D = It.Item->Def();
    // The item's own deadband, when set, takes the place of the group's.
    const FLOAT Deadband = It.Deadband ? *It.Deadband : FState.Deadband;
    double New = 0, Old = 0;
    // The deadband applies only to analog items whose new and old values are both numeric.
    // Example: a 10% deadband over EU 0..200 gives a band of 20, so 50 to 65 is not reported and
    // 50 to 71 is.
    if (Deadband > 0 && IsAnalog(It) && AsDouble(*R.Value.get(), New) && AsDouble(*It.LastValue.get(), Old))
      return std::fabs(New - Old) > Deadband / 100.0 * (D.EUHigh - D.EULow);
    // Outside the deadband, any difference in type or value counts as a change.
    return !SameValue(*R.Value.get(), *It.LastValue.get());
  }

  uint64_t DueTime() const { return FSpace->ClockMs() + FConfig->Faults.CompletionDelayMs.load(); }

  // Every transaction gets a fresh server-side cancel ID. Never is sampled from the fault
  // configuration when the call is made.
  std::unique_ptr<TTransaction> NewTransaction(TTxKind Kind, DWORD TransID) {
    auto T = std::make_unique<TTransaction>();
    T->Kind = Kind;
    T->TransID = TransID;
    T->CancelID = NextServerTransaction();
    T->DueMs = DueTime();
    T->Never = FConfig->Faults.NeverComplete.load();
    return T;
  }

  // The returned reference stays valid while the entry remains in the list.
  TTransaction& Queue(std::unique_ptr<TTransaction> T) {
    FPending.push_back(std::move(T));
    FScheduler->Kick();
    return *FPending.back();
  }

  // Puts the valid handles into T and queues it when any is left, its ID into
  // *PId (DA 1.0: the transaction ID, else the cancel ID); answers the per-item
  // errors only then, so that a call that fails hands out nothing.
  template <class F>
  HRESULT QueueItems(DWORD Count, OPCHANDLE* Handles, std::unique_ptr<TTransaction> T, bool ForRead, F&& Extra,
                     DWORD* PId, HRESULT** PpErrors) {
    auto Errors = MakeOutArray<HRESULT>(Count, [](HRESULT&) {});
    HRESULT Result = S_OK;
    for (DWORD I = 0; I < Count; ++I) {
      TGroupItem* It = Find(Handles[I]);
      if (!It)
        Errors[I] = OPC_E_INVALIDHANDLE;
      else if (ForRead && !(It->Item->Def().AccessRights & OPC_READABLE))
        Errors[I] = OPC_E_BADRIGHTS;
      if (Errors[I] != S_OK) {
        Result = S_FALSE;
        continue;
      }
      T->Servers.push_back(It->Server);
      T->Clients.push_back(It->Client);
      // Reads pass nullptr for Extra, so this call is compiled out for them.
      if constexpr (!std::is_same_v<std::decay_t<F>, std::nullptr_t>) Extra(I, *T);
    }
    // Items that failed here are not in the completion; none left, no completion.
    if (!T->Servers.empty()) {
      // When every handle fails, nothing is queued and *PId is left untouched.
      const TTransaction& Queued = Queue(std::move(T));
      *PId = Queued.Da1 ? Queued.TransID : Queued.CancelID;
    }
    *PpErrors = Errors.release();
    return Result;
  }

  HRESULT StartRead(DWORD Count, OPCHANDLE* Handles, DWORD TransID, DWORD* PdwCancelID, HRESULT** PpErrors) {
    if (!PdwCancelID || !PpErrors) return E_POINTER;
    if (Count == 0 || !Handles) return E_INVALIDARG;
    // Asynchronous calls need an advised data callback to complete to.
    if (!FCallback) return CONNECT_E_NOCONNECTION;
    return SimGuard([&]() -> HRESULT {
      return QueueItems(Count, Handles, NewTransaction(TTxKind::Read, TransID), true, nullptr, PdwCancelID, PpErrors);
    });
  }

  template <class F>
  HRESULT StartWrite(DWORD Count, OPCHANDLE* Handles, DWORD TransID, DWORD* PdwCancelID, HRESULT** PpErrors,
                     F&& Values) {
    if (!PdwCancelID || !PpErrors) return E_POINTER;
    if (Count == 0 || !Handles) return E_INVALIDARG;
    if (!FCallback) return CONNECT_E_NOCONNECTION;
    return SimGuard([&]() -> HRESULT {
      return QueueItems(Count, Handles, NewTransaction(TTxKind::Write, TransID), false, Values, PdwCancelID, PpErrors);
    });
  }

  HRESULT StartRefresh(bool Device, DWORD TransID, DWORD* PdwCancelID) {
    if (!PdwCancelID) return E_POINTER;
    if (!FCallback) return CONNECT_E_NOCONNECTION;
    // DA 2.05a: a refresh of an inactive group, or one without active items, fails.
    if (!HasActiveItems()) return E_FAIL;
    return SimGuard([&]() -> HRESULT {
      auto T = NewTransaction(TTxKind::Refresh, TransID);
      T->Device = Device;
      *PdwCancelID = Queue(std::move(T)).CancelID;
      return S_OK;
    });
  }

  OPCHANDLE CallbackGroupHandle() const {
    // The ForeignGroupHandle fault flips every bit of the group handle, so callbacks carry a
    // handle the client never gave out.
    return FConfig->Faults.ForeignGroupHandle ? ~FState.ClientHandle : FState.ClientHandle;
  }

  bool Dropping() const { return FConfig->Faults.DropCallbacks.load(); }

  // Delivers a completed transaction.
  void Complete(TTransaction& T) {
    switch (T.Kind) {
      case TTxKind::CancelNotice:
        // Without a callback, or with the drop fault on, the notice is discarded.
        if (FCallback && !Dropping()) {
          // The local copy keeps the sink alive through the call, even if the client unadvises
          // inside it.
          TComPtr<IOPCDataCallback> Sink = FCallback;
          Sink->OnCancelComplete(T.TransID, CallbackGroupHandle());
        }
        return;
      case TTxKind::Write: {
        std::vector<HRESULT> Errors;
        // Writes are carried out when the transaction completes, not when it was requested. Items
        // removed in between get OPC_E_INVALIDHANDLE.
        for (size_t I = 0; I < T.Servers.size(); ++I) {
          TGroupItem* It = Find(T.Servers[I]);
          Errors.push_back(It ? WriteOne(*It, *T.Values[I].get(), T.Qualities[I], T.TimeStamps[I])
                              : OPC_E_INVALIDHANDLE);
        }
        if (T.Da1)
          SendWriteCompleteStream(T, Errors);
        else
          SendWriteComplete(T, Errors);
        return;
      }
      case TTxKind::Read:
      case TTxKind::Refresh: {
        std::vector<TGroupItem*> Items;
        std::vector<OPCHANDLE> Gone;  // client handles of items removed meanwhile
        // A refresh reads the items that are active at completion time, not those active when it
        // was requested.
        if (T.Kind == TTxKind::Refresh) {
          for (auto& [H, It] : FItems)
            if (It->Active) Items.push_back(It.get());
          // DA 2.05a: a refresh counts as the items' last report.
        } else {
          for (size_t I = 0; I < T.Servers.size(); ++I) {
            if (TGroupItem* It = Find(T.Servers[I]))
              Items.push_back(It);
            else
              Gone.push_back(T.Clients[I]);
          }
        }
        if (T.Da1) {
          // DA 1.0 reads and refreshes go to the stream named at call time. A refresh counts as
          // the items' last report.
          SendStream(Items, T.TransID, T.Device, T.Connection, T.Kind == TTxKind::Refresh);
        } else {
          // Readings for a ReadComplete are not recorded as the items' last report.
          SendData(Items, Gone, T.TransID, T.Device, T.Kind == TTxKind::Read ? TCallKind::ReadComplete
                                                                              : TCallKind::Refresh);
        }
        return;
      }
    }
  }

  enum class TCallKind { DataChange, Refresh, ReadComplete };

  // The subscription's data change of Items to every sink. A sink may remove
  // items while it is called: each delivery looks the handles up again.
  bool SendDataChange(const std::vector<TGroupItem*>& Items, DWORD TransID) {
    std::vector<OPCHANDLE> Handles;
    for (TGroupItem* It : Items) Handles.push_back(It->Server);
    auto Live = [&] {
      std::vector<TGroupItem*> R;
      for (OPCHANDLE H : Handles)
        if (TGroupItem* It = Find(H)) R.push_back(It);
      return R;
    };
    bool Sent = false;
    // The data callback gets the pointers as passed. Each stream delivery after it looks the
    // handles up again.
    if (FCallback && FEnabled) Sent = SendData(Items, {}, TransID, false, TCallKind::DataChange);
    const TSimStreamFormats& F = SimStreamFormats();
    std::vector<DWORD> Connections;
    for (auto& [C, A] : FAdvises)
      if (A.Format != F.WriteComplete) Connections.push_back(C);
    for (DWORD C : Connections) {
      // Stops early when a sink has force-detached the group.
      if (FDead) break;
      const std::vector<TGroupItem*> Now = Live();
      // Sent is true when any delivery went out.
      if (!Now.empty()) Sent = SendStream(Now, 0, false, C, true) || Sent;
    }
    return Sent;
  }

  // Readings of Items; those reported by a subscription or refresh become the
  // items' last report.
  std::vector<TReading> Readings(const std::vector<TGroupItem*>& Items, bool Device, bool Report) {
    std::vector<TReading> R;
    R.reserve(Items.size());
    // DataChangeItemError fault: only the first item of a reported callback carries the error. Its
    // last report was already recorded with the real value.
    const HRESULT ItemError = FConfig->Faults.DataChangeItemError.load();
    for (TGroupItem* It : Items) {
      R.push_back(ReadItem(*It, Device));
      if (Report) {
        It->Sent = true;
        It->LastValue = R.back().Value;
        It->LastQuality = R.back().Quality;
      }
    }
    if (Report && ItemError != S_OK && !R.empty()) {
      R[0].Error = ItemError;
      R[0].Quality = OPC_QUALITY_BAD;
      R[0].Value.reset();
    }
    return R;
  }

  bool SendData(const std::vector<TGroupItem*>& Items, const std::vector<OPCHANDLE>& Gone, DWORD TransID,
                bool Device, TCallKind Kind) {
    // Readings are taken before the callback is checked, so even a dropped data change marks the
    // items as reported.
    std::vector<TReading> R = Readings(Items, Device, Kind != TCallKind::ReadComplete);
    if (!FCallback || Dropping()) return false;
    // Handles of removed items follow the live items in the arrays.
    const size_t N = Items.size() + Gone.size();
    // Arrays are never null, also for a keep-alive without items: proxies insist.
    std::vector<OPCHANDLE> Handles(N + 1);
    std::vector<VARIANT> Values(N + 1);
    std::vector<WORD> Qualities(N + 1);
    std::vector<FILETIME> Times(N + 1);
    std::vector<HRESULT> Errors(N + 1);
    // The master quality is S_FALSE when any quality is not good. The master error is S_FALSE when
    // any item has an error.
    HRESULT MasterQuality = S_OK, MasterError = S_OK;
    for (size_t I = 0; I < N; ++I) {
      VariantInit(&Values[I]);
      if (I < Items.size()) {
        Handles[I] = Items[I]->Client;
        Values[I] = *R[I].Value.get();  // shallow: R keeps it
        Qualities[I] = R[I].Quality;
        Times[I] = R[I].TimeStamp;
        Errors[I] = R[I].Error;
      } else {
        Handles[I] = Gone[I - Items.size()];
        Qualities[I] = OPC_QUALITY_BAD;
        Errors[I] = OPC_E_INVALIDHANDLE;
      }
      if ((Qualities[I] & OPC_QUALITY_MASK) != OPC_QUALITY_GOOD) MasterQuality = S_FALSE;
      if (Errors[I] != S_OK) MasterError = S_FALSE;
    }
    const bool ByRef = FConfig->Faults.ByRefValues.load();
    if (ByRef)
      for (size_t I = 0; I < Items.size(); ++I) {
        const VARIANT* Own = R[I].Value.get();
        // Empty values, arrays and values already by reference are left as they are.
        if (Own->vt == VT_EMPTY || (Own->vt & (VT_BYREF | VT_ARRAY))) continue;
        Values[I].vt = static_cast<VARTYPE>(VT_BYREF | Own->vt);
        Values[I].byref = const_cast<LONGLONG*>(&Own->llVal);  // the value's bytes, as VT_BYREF points at them
      }
    TComPtr<IOPCDataCallback> Sink = FCallback;
    const DWORD Count = static_cast<DWORD>(N);
    // The keep-alive clock restarts before the call, so the callback's own duration is not
    // counted.
    FLastCallbackMs = FSpace->ClockMs();
    if (Kind == TCallKind::ReadComplete)
      Sink->OnReadComplete(TransID, CallbackGroupHandle(), MasterQuality, MasterError, Count, Handles.data(),
                           Values.data(), Qualities.data(), Times.data(), Errors.data());
    else
      Sink->OnDataChange(TransID, CallbackGroupHandle(), MasterQuality, MasterError, Count, Handles.data(),
                         Values.data(), Qualities.data(), Times.data(), Errors.data());
    // Once the call returns, each value that went out by reference is overwritten.
    if (ByRef)
      for (size_t I = 0; I < Items.size(); ++I) {
        // What a pointer kept past the call would now read.
        if (R[I].Value.get()->vt == VT_EMPTY || (R[I].Value.get()->vt & (VT_BYREF | VT_ARRAY))) continue;
        R[I].Value = TVariant(int32_t(-77777));
      }
    return true;
  }

  void SendWriteComplete(TTransaction& T, const std::vector<HRESULT>& Errors) {
    if (!FCallback || Dropping()) return;
    std::vector<OPCHANDLE> Handles(T.Clients);
    std::vector<HRESULT> E(Errors);
    // The trailing entry keeps the arrays non-empty; the count passed stays Errors.size().
    Handles.push_back(0);
    E.push_back(S_OK);
    HRESULT Master = S_OK;
    for (size_t I = 0; I < Errors.size(); ++I)
      if (Errors[I] != S_OK) Master = S_FALSE;
    TComPtr<IOPCDataCallback> Sink = FCallback;
    FLastCallbackMs = FSpace->ClockMs();
    // StrayCompletionFirst fault: a completion with the bit-inverted transaction ID and all-good
    // results goes out before the real one.
    if (FConfig->Faults.StrayCompletionFirst) {
      std::vector<HRESULT> AllGood(E.size(), S_OK);
      Sink->OnWriteComplete(~T.TransID, CallbackGroupHandle(), S_OK, static_cast<DWORD>(Errors.size()),
                            Handles.data(), AllGood.data());
    }
    Sink->OnWriteComplete(T.TransID, CallbackGroupHandle(), Master, static_cast<DWORD>(Errors.size()),
                          Handles.data(), E.data());
  }

  // Hands Bytes in global memory to an advise sink; the memory is ours again afterwards.
  void Deliver(IAdviseSink* Sink, CLIPFORMAT Format, const std::vector<uint8_t>& Bytes) {
    HGLOBAL Mem = GlobalAlloc(GMEM_MOVEABLE, Bytes.size());
    // When the allocation fails, nothing is delivered and nothing is reported.
    if (!Mem) return;
    detail::CountStreamBytes(static_cast<long>(Bytes.size()));
    if (void* P = GlobalLock(Mem)) {
      std::memcpy(P, Bytes.data(), Bytes.size());
      GlobalUnlock(Mem);
      FORMATETC Fe = {Format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
      STGMEDIUM Sm = {};
      Sm.tymed = TYMED_HGLOBAL;
      Sm.hGlobal = Mem;
      // Hold keeps the sink alive while it is being called.
      TComPtr<IAdviseSink> Hold(Sink);
      Hold->OnDataChange(&Fe, &Sm);
    }
    // The memory is freed after the call whatever the sink did, because the medium is handed out
    // only for the duration of OnDataChange.
    GlobalFree(Mem);
    detail::CountStreamBytes(-static_cast<long>(Bytes.size()));
  }

  // Reads the items and sends them as one data stream to the advise Connection. Answers false when
  // that advise is gone or the drop fault is on.
  bool SendStream(const std::vector<TGroupItem*>& Items, DWORD TransID, bool Device, DWORD Connection, bool Report) {
    std::vector<TReading> R = Readings(Items, Device, Report);
    auto A = FAdvises.find(Connection);
    if (A == FAdvises.end() || Dropping()) return false;
    std::vector<TSimStreamItem> S(Items.size());
    HRESULT Status = S_OK;
    for (size_t I = 0; I < Items.size(); ++I) {
      S[I].ClientHandle = Items[I]->Client;
      S[I].Quality = R[I].Quality;
      S[I].TimeStamp = R[I].TimeStamp;
      S[I].Value = std::move(R[I].Value);
      if (R[I].Error != S_OK) Status = S_FALSE;
    }
    const CLIPFORMAT Format = A->second.Format;
    // Timestamps go into the stream only for the data-with-time format. The fault flag selects the
    // 64-bit layout.
    const std::vector<uint8_t> Bytes =
        SimBuildDataStream(CallbackGroupHandle(), TransID, Status, S, Format == SimStreamFormats().DataTime,
                           FConfig->Faults.StreamLayout64.load());
    Deliver(A->second.Sink.get(), Format, Bytes);
    return true;
  }

  // Serves the first write-complete advise; at most one exists, since DAdvise allows one per
  // format. Without one, no completion goes out.
  void SendWriteCompleteStream(TTransaction& T, const std::vector<HRESULT>& Errors) {
    const CLIPFORMAT Format = SimStreamFormats().WriteComplete;
    for (auto& [C, A] : FAdvises) {
      if (A.Format != Format) continue;
      if (Dropping()) return;
      std::vector<TSimStreamItem> S(Errors.size());
      // The stray completion carries only the client handles, with every error left at S_OK.
      for (size_t I = 0; I < Errors.size(); ++I) S[I].ClientHandle = T.Clients[I];
      if (FConfig->Faults.StrayCompletionFirst)
        Deliver(A.Sink.get(), Format, SimBuildWriteCompleteStream(CallbackGroupHandle(), ~T.TransID, S_OK, S));
      HRESULT Status = S_OK;
      for (size_t I = 0; I < Errors.size(); ++I) {
        S[I].Error = Errors[I];
        if (Errors[I] != S_OK) Status = S_FALSE;
      }
      Deliver(A.Sink.get(), Format, SimBuildWriteCompleteStream(CallbackGroupHandle(), T.TransID, Status, S));
      return;
    }
  }

  std::shared_ptr<TSimServerConfig> FConfig;
  // A copy of the configuration's address space, kept for the group's lifetime.
  std::shared_ptr<TSimAddressSpace> FSpace;
  ISimGroupOwner* FOwner;
  TSimGroupParams FState;
  OPCHANDLE FServerHandle;
  // The connection point is built with this and reaches the group's state through it.
  TDataCallbackPoint FPoint;
  std::shared_ptr<TSimScheduler> FScheduler;
  // The map keeps items in ascending server-handle order, the order of every report.
  std::map<OPCHANDLE, std::unique_ptr<TGroupItem>> FItems;
  OPCHANDLE FNextItemHandle = 0;
  // A list keeps iterators valid when Cancel2 moves an entry to the back.
  std::list<std::unique_ptr<TTransaction>> FPending;
  TComPtr<IOPCDataCallback> FCallback;
  DWORD FCallbackCookie = 0;
  bool FEnabled = true;
  std::map<DWORD, TAdvise> FAdvises;
  // Shared by advise connections and the data callback's cookie.
  DWORD FNextCookie = 0;
  uint64_t FNextUpdateMs = 0;
  DWORD FKeepAliveMs = 0;
  uint64_t FLastCallbackMs = 0;
  ULONG FHolds = 0;
  bool FDead = false;
};

}  // namespace

// Builds a group and hands it out through its ISimGroup view.
ISimGroup* SimCreateGroup(std::shared_ptr<TSimServerConfig> Config, ISimGroupOwner* Owner, const TSimGroupParams& P,
                          OPCHANDLE ServerHandle) {
  return new TSimGroup(std::move(Config), Owner, P, ServerHandle);
}

}  // namespace tovi::sim

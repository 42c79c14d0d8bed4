#include "ToviCOMDA.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "ToviDA.h"
#include "ToviError.h"
#include "ToviIntfGen.h"
#include "ToviMasks.h"
#include "internal/ToviCOMDAInternal.h"

namespace tovi {

// True for the types whose property values are fetched (array and by-reference
// flags ignored).
bool IsFetchableType(VARTYPE VarType);
// Server time in local time, with the offset in force at that time; 0 for an
// unset time or when a conversion fails.
TDateTime FileTimeToLocalDateTime(const FILETIME& Ft);
// Local date-time to UTC FILETIME through the zone's rules for that date; 0 when
// the date cannot be converted.
FILETIME LocalDateTimeToFileTime(TDateTime Value);

// Raises EOPCBrowserException "Browser: <text>" for a failed result: the
// server's own text for it, else the library's.
bool CheckBrowseResult(TToviCOMDAConnection* Connection, HRESULT Errorcode);


namespace {

constexpr HRESULT OPC_UNKNOWNITEMID_SYNTAX = static_cast<HRESULT>(0xC0040008);
constexpr HRESULT OPC_BADRIGHTS = static_cast<HRESULT>(0xC0040006);
constexpr HRESULT OPC_WRITEONLY = static_cast<HRESULT>(0xC0040408);
constexpr HRESULT OPC_INVALID_PID = static_cast<HRESULT>(0xC0040203);
constexpr HRESULT OPC_BADTYPE = static_cast<HRESULT>(0xC0040004);

// What IOPCBrowse::GetProperties hands back: every string, value and array freed
// however the caller leaves.
// The properties of one item as a server hands them back: strings, values and array.
void FreeItemProperties(OPCITEMPROPERTIES& Item) {
  OPCITEMPROPERTY* Props = Item.pItemProperties;
  if (!Props) return;
  for (DWORD J = 0; J < Item.dwNumProperties; ++J) {
    CoTaskMemFree(Props[J].szItemID);
    CoTaskMemFree(Props[J].szDescription);
    ClearVariant(Props[J].vValue);
  }
  CoTaskMemFree(Props);
  Item.pItemProperties = nullptr;
}

using TItemPropertiesResult = TCoTaskArray<OPCITEMPROPERTIES, FreeItemProperties>;

// A text of ours handed to a server as an [in] string: the server only reads it
// during the call (a proxy copies it before anything else can run here), so it
// needs no copy of its own, no BSTR.
LPWSTR InText(const std::wstring& S) { return const_cast<LPWSTR>(S.c_str()); }

TList& PropertyList(TStringList& ItemIds, int Index) {
  auto* L = dynamic_cast<TList*>(ItemIds.Objects(Index));
  if (!L) throw EOPCException(L"No property list for item " + ItemIds.Strings(Index));
  return *L;
}

TToviItemProperty* ErrorEntry(HRESULT Error, int32_t DataType) {
  auto* E = new TToviItemProperty;
  E->FId = 0;
  E->FDescription = L"error";
  E->FError = Error;
  E->FDataType = DataType;
  return E;
}

std::vector<DWORD> PropertyIds(const TStringList& PropIds) {
  std::vector<DWORD> Ids;
  for (int I = 0; I < PropIds.Count(); ++I) {
    const std::wstring& S = PropIds.Strings(I);
    size_t Used = 0;
    long V = 0;
    try {
      V = std::stol(S, &Used, 10);
    } catch (...) {
      Used = 0;
    }
    if (S.empty() || Used != S.size()) throw EConvertError(L"'" + S + L"' is not a valid integer value");
    Ids.push_back(static_cast<DWORD>(V));
  }
  return Ids;
}

}  // namespace

// The keep-alive's status request, made on a thread of its own: COM offers no
// way to give up on a call that never returns (under Wine neither a message
// filter nor call cancellation ends it), so the caller waits at most the call
// timeout and goes on; the thread, still in the call, is left behind and ends
// once the server answers or its process is gone.
class TStatusProbe {
public:
  // Hands Server to a new thread (of the multi-threaded apartment).
  static std::shared_ptr<TStatusProbe> Start(IOPCServer* Server) {
    std::shared_ptr<TStatusProbe> P(new TStatusProbe);
    IStream* Stream = nullptr;
    OleCheck(CoMarshalInterThreadInterfaceInStream(IID_IOPCServer, Server, &Stream));
    P->FStream = Stream;
    auto* Keep = new std::shared_ptr<TStatusProbe>(P);  // the thread's own reference
    HANDLE T = CreateThread(nullptr, 0, &TStatusProbe::Run, Keep, 0, nullptr);
    if (!T) {
      delete Keep;
      P->FStream = nullptr;
      CoReleaseMarshalData(Stream);
      Stream->Release();
      throw EOleSysError(HRESULT_FROM_WIN32(GetLastError()));
    }
    P->FThread = T;
    return P;
  }
  ~TStatusProbe() {
    for (HANDLE H : {FAsk, FAnswered, FStop, FThread}) CloseHandle(H);
  }

  // True when the server answered a status request within Timeout ms (0: no
  // limit). A request still unanswered then leaves the probe Stuck. The wait
  // serves the caller's apartment, so the caller holds the probe across it: a
  // handler run there may Stop it, which ends the wait (false, not Stuck).
  bool Ask(DWORD Timeout) {
    if (FStuck.load() || Stopped()) return false;
    ResetEvent(FAnswered);
    SetEvent(FAsk);
    DWORD Index = 0;
    HANDLE Waits[] = {FAnswered, FStop};
    FAsking.store(true);
    // Serves the caller's apartment meanwhile: the server may be calling us.
    const HRESULT Hr = CoWaitForMultipleHandles(0, Timeout ? Timeout : INFINITE, 2, Waits, &Index);
    FAsking.store(false);
    if (Stopped() && WaitForSingleObject(FAnswered, 0) != WAIT_OBJECT_0) return false;
    if (Hr == RPC_S_CALLPENDING) {
      FStuck.store(true);
      return false;
    }
    return SUCCEEDED(Hr) && SUCCEEDED(FResult.load());
  }
  bool Stuck() const { return FStuck.load(); }
  bool Stopped() const { return WaitForSingleObject(FStop, 0) == WAIT_OBJECT_0; }
  // Ends the thread; unless it is stuck in the server, waits (at most Timeout
  // ms, 0: no limit) for it to have let go of the server. Not from inside a
  // request's wait (a handler run there): the request may be the very call
  // being served, and the thread ends by itself once it is answered.
  void Stop(DWORD Timeout) {
    SetEvent(FStop);
    if (FStuck.load() || FAsking.load()) return;
    DWORD Index = 0;
    CoWaitForMultipleHandles(0, Timeout ? Timeout : INFINITE, 1, &FThread, &Index);
  }

private:
  TStatusProbe() = default;

  static DWORD WINAPI Run(void* Arg) {
    std::unique_ptr<std::shared_ptr<TStatusProbe>> Keep(static_cast<std::shared_ptr<TStatusProbe>*>(Arg));
    TStatusProbe& P = **Keep;
    TComApartment Com(COINIT_MULTITHREADED);
    TComPtr<IOPCServer> Server;
    IStream* Stream = std::exchange(P.FStream, nullptr);
    if (FAILED(CoGetInterfaceAndReleaseStream(Stream, IID_IOPCServer, Server.put_void())) || !Server) {
      P.FResult.store(E_FAIL);
      SetEvent(P.FAnswered);  // a request may already wait
    } else {
      SecureProxy(Server.get());  // this apartment's own proxy
    }
    const HANDLE Waits[] = {P.FStop, P.FAsk};
    while (WaitForMultipleObjects(2, Waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      HRESULT Hr = E_FAIL;
      if (Server) {
        TCoTaskMem<OPCSERVERSTATUS> Status;
        Hr = Server->GetStatus(Status.put());
        if (Status) CoTaskMemFree(Status->szVendorInfo);
        if (SUCCEEDED(Hr) && !Status) Hr = E_POINTER;
      }
      P.FResult.store(Hr);
      SetEvent(P.FAnswered);
    }
    // The proxy is released here, by its own apartment, unless the server
    // stopped answering: the thread is then still waiting in the call above.
    return 0;
  }

  HANDLE FAsk = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE FAnswered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE FStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE FThread = nullptr;
  IStream* FStream = nullptr;
  std::atomic<HRESULT> FResult{E_FAIL};
  std::atomic<bool> FStuck{false};
  std::atomic<bool> FAsking{false};  // a request's wait is in progress
};

// ================================================================ interfaces

IUnknown* TToviCOMDAConnection::FindInterface(REFIID Iid) {
  if (Iid == IID_IToviDAConnection) return static_cast<IToviDAConnection*>(this);
  return TToviCOMConnection::FindInterface(Iid);
}

TComPtr<IOPCServer> TToviCOMDAConnection::GetServerIF() {
  TComPtr<IOPCServer> Server;
  TComPtr<IUnknown> Unk = OPCServer();
  if (!Unk) return Server;
  if (FAILED(QueryServerInterface(Unk.get(), IID_IOPCServer, Server)) || !Server)
    throw EIntfCastError(L"Interface not supported");
  return Server;
}

template <class T>
TComPtr<T> TToviCOMDAConnection::CachedInterface(TApartmentIntf& Cache, REFIID Iid, unsigned AbsentBit) {
  RequireConnection();
  if (TComPtr<T> Found = Cache.GetAs<T>()) return Found;
  // An interface the server lacks is asked for once per connection: across
  // processes every asking is a round trip.
  if (FAbsent.load() & AbsentBit) return nullptr;
  TComPtr<IOPCServer> Server = GetServerIF();
  TComPtr<T> Found;
  if (FAILED(QueryServerInterface(Server.get(), Iid, Found)) || !Found) {
    if (Server) FAbsent.fetch_or(AbsentBit);
    return nullptr;
  }
  Cache.Set(Found.get(), Iid, MultiThread());
  return Found;
}

TComPtr<IOPCItemProperties> TToviCOMDAConnection::GetItemPropertiesIF() {
  return CachedInterface<IOPCItemProperties>(FIItemProps, IID_IOPCItemProperties, 1);
}

TComPtr<IOPCBrowse> TToviCOMDAConnection::GetBrowseIF() {
  return CachedInterface<IOPCBrowse>(FIIProps3, IID_IOPCBrowse, 2);
}

TComPtr<IOPCBrowseServerAddressSpace> TToviCOMDAConnection::GetBrowseAddressSpaceIF() {
  return CachedInterface<IOPCBrowseServerAddressSpace>(FIBrowse2, IID_IOPCBrowseServerAddressSpace, 4);
}

void TToviCOMDAConnection::InitInterfaces() {
  GetItemPropertiesIF();
  GetBrowseIF();
}

void TToviCOMDAConnection::ReleaseInterfaces() {
  const bool Abandon = Unresponsive();
  FAbsent = 0;
  if (FProbe) FProbe->Stop(static_cast<DWORD>(CallTimeout()));
  FProbe.reset();
  FIItemProps.Reset(Abandon);
  FIIProps3.Reset(Abandon);
  FIBrowse2.Reset(Abandon);
  TToviCOMConnection::ReleaseInterfaces();
}

// ================================================================ error texts

std::wstring TToviCOMDAConnection::GetErrorString(int32_t Errorcode) {
  RequireConnection();
  TComPtr<IOPCServer> Server = GetServerIF();
  TCoTaskMem<wchar_t> Text;
  if (FAILED(Server->GetErrorString(static_cast<HRESULT>(Errorcode), 0, Text.put())) || !Text) return {};
  return Text.get();
}

std::wstring TToviCOMDAConnection::ErrorIDToString(int32_t Errorcode) {
  return ErrorCodeToText(static_cast<HRESULT>(Errorcode));
}

// ================================================================ item properties

bool TToviCOMDAConnection::QueryAvailableProperties(TStringList& ItemIds, const TStringList& PropIds, bool Values,
                                                    bool Exception) {
  if (ItemIds.Count() == 0) return false;
  if (GetBrowseIF()) {
    HRESULT Failure = S_OK;
    bool Done = QueryPropertiesDA3(ItemIds, PropIds, Values, Failure);
    if (Done && !(PropIds.Count() == 0 && PropertyList(ItemIds, 0).Count() == 0)) return true;
    // The property query of DA 3.0 failed as a whole: without IOPCItemProperties
    // every item reports that failure.
    if (!Done && !GetItemPropertiesIF()) {
      for (int I = 0; I < ItemIds.Count(); ++I) PropertyList(ItemIds, I).Add(ErrorEntry(Failure, 0));
      return false;
    }
  }
  return QueryPropertiesDA2(ItemIds, PropIds, Values, Exception);
}

bool TToviCOMDAConnection::QueryPropertiesDA3(TStringList& ItemIds, const TStringList& PropIds, bool Values,
                                              HRESULT& Failure) {
  std::vector<DWORD> Ids = PropertyIds(PropIds);
  std::vector<LPWSTR> NamePtrs;
  NamePtrs.reserve(static_cast<size_t>(ItemIds.Count()));
  for (int I = 0; I < ItemIds.Count(); ++I) NamePtrs.push_back(InText(ItemIds.Strings(I)));

  TItemPropertiesResult Result;
  const DWORD Count = static_cast<DWORD>(NamePtrs.size());
  // The property IDs are a reference pointer on the wire: never null, also for none.
  DWORD NoIds = 0;
  HRESULT Hr = GetBrowseIF()->GetProperties(Count, NamePtrs.data(), Values ? -1 : FALSE,
                                            static_cast<DWORD>(Ids.size()), Ids.empty() ? &NoIds : Ids.data(),
                                            Result.put());
  Result.SetCount(Count);
  if (FAILED(Hr) || !Result) {
    Failure = FAILED(Hr) ? Hr : E_FAIL;
    return false;
  }
  for (int I = 0; I < ItemIds.Count(); ++I) {
    TList& List = PropertyList(ItemIds, I);
    const OPCITEMPROPERTIES& Item = Result[I];
    if (Item.hrErrorID != S_OK && Item.hrErrorID != S_FALSE) {
      // An item ID of the wrong syntax is reported with 1, as DA 2.0 servers have it.
      List.Add(ErrorEntry(Item.hrErrorID == OPC_UNKNOWNITEMID_SYNTAX ? 1 : Item.hrErrorID, 0));
      continue;
    }
    if (!Item.pItemProperties) continue;
    List.SetCapacity(List.Count() + static_cast<int>(std::min<DWORD>(Item.dwNumProperties, 4096)));
    for (DWORD J = 0; J < Item.dwNumProperties; ++J) {
      const OPCITEMPROPERTY& P = Item.pItemProperties[J];
      HRESULT Error = P.hrErrorID == OPC_BADRIGHTS ? OPC_WRITEONLY : P.hrErrorID;
      if (Error == OPC_INVALID_PID) continue;
      TOwned<TToviItemProperty> E(new TToviItemProperty);
      E->FError = Error;
      E->FId = static_cast<int32_t>(P.dwPropertyID);
      E->FDescription = P.szDescription ? P.szDescription : (P.szItemID ? P.szItemID : L"");
      // The server's value is taken over rather than copied: the answer is freed
      // right after, and a copy costs as much again as the whole call.
      if (FAILED(TakeServerValue(E->FValue, const_cast<VARIANT&>(P.vValue), true)) && Error == S_OK)
        E->FError = OPC_BADTYPE;
      E->FDataType = P.vtDataType;
      List.Add(E.release());
    }
  }
  return true;
}

HRESULT TToviCOMDAConnection::ListAvailableProperties(const std::wstring& ItemId, TList& List,
                                                      TToviItemProperty*& AccessEntry) {
  FreeObjects(List);
  AccessEntry = nullptr;
  if (!OPCServer() || ItemId.empty()) return S_FALSE;
  TComPtr<IOPCItemProperties> Props = GetItemPropertiesIF();
  if (!Props) return S_FALSE;

  TBstr Name(ItemId);
  DWORD Count = 0;
  TCoTaskMem<DWORD> Ids;
  TCoTaskStringArray Descriptions;
  TCoTaskMem<VARTYPE> Types;
  HRESULT Hr = Props->QueryAvailableProperties(Name.get(), &Count, Ids.put(), Descriptions.put(), Types.put());
  Descriptions.SetCount(Count);
  if (Hr != S_OK) return Hr;
  if (!Ids || !Types) return Count == 0 ? S_OK : E_POINTER;  // a server's answer is checked, not trusted
  List.SetCapacity(static_cast<int>(std::min<DWORD>(Count, 4096)));
  for (DWORD I = 0; I < Count; ++I) {
    auto* E = new TToviItemProperty;
    E->FId = static_cast<int32_t>(Ids[I]);
    E->FError = 0;
    E->FDescription = Descriptions && Descriptions[I] ? Descriptions[I] : L"";
    E->FDataType = Types[I];
    List.Add(E);
    if (E->FId == 5) AccessEntry = E;
  }
  return S_OK;
}

bool TToviCOMDAConnection::ReadPropertyValues(const std::wstring& ItemId, TList& List) {
  if (List.Count() == 0 || !OPCServer() || ItemId.empty()) return false;
  TComPtr<IOPCItemProperties> Props = GetItemPropertiesIF();
  if (!Props) return false;
  std::vector<DWORD> Ids;
  for (int I = 0; I < List.Count(); ++I) {
    auto* E = static_cast<TToviItemProperty*>(List.Items(I));
    Ids.push_back(IsFetchableType(static_cast<VARTYPE>(E->FDataType)) ? static_cast<DWORD>(E->FId) : 0);
  }
  TBstr Name(ItemId);
  TCoTaskVariantArray Data;
  TCoTaskMem<HRESULT> Errors;
  HRESULT Hr = Props->GetItemProperties(Name.get(), static_cast<DWORD>(Ids.size()), Ids.data(), Data.put(), Errors.put());
  Data.SetCount(static_cast<DWORD>(Ids.size()));
  if (FAILED(Hr) || !Data || !Errors) return false;
  bool Result = true;
  for (int I = 0; I < List.Count(); ++I) {
    auto* E = static_cast<TToviItemProperty*>(List.Items(I));
    E->FValue.reset();
    if (Ids[I] == 0) continue;
    // The server's value, taken over rather than copied.
    if (Errors[I] != S_OK || FAILED(TakeServerValue(E->FValue, Data[I], true))) Result = false;
  }
  return Result;
}

bool TToviCOMDAConnection::QueryPropertiesDA2(TStringList& ItemIds, const TStringList& PropIds, bool Values,
                                              bool Exception) {
  bool Answer = true;
  for (int I = 0; I < ItemIds.Count(); ++I) {
    TList& List = PropertyList(ItemIds, I);
    TToviItemProperty* Access = nullptr;
    HRESULT R = ListAvailableProperties(ItemIds.Strings(I), List, Access);
    if (R != S_OK) {
      List.Add(ErrorEntry(R, -1));
      Answer = false;
      if (Exception) OPCCheck(R);
      continue;
    }
    // The properties not asked for go before the values are read: the server
    // is asked only for the values kept, and for the access rights.
    bool DropAccess = false;
    for (int J = List.Count() - 1; PropIds.Count() && J >= 0; --J) {
      auto* E = static_cast<TToviItemProperty*>(List.Items(J));
      if (PropIds.IndexOf(IntToStr(E->FId)) >= 0) continue;
      if (E == Access) {
        DropAccess = true;  // its value is still wanted: taken out after the read
        continue;
      }
      List.Delete(J);
      FreeObject(E);
    }
    if (Values) ReadPropertyValues(ItemIds.Strings(I), List);
    bool WriteOnly = false;
    if (Values && Access && !Access->FValue.IsEmpty()) {
      WriteOnly = VariantAsInt32(*Access->FValue.get()) == 2;
    }
    if (DropAccess) List.Remove(Access);
    for (int J = 0; WriteOnly && J < List.Count(); ++J) {
      auto* E = static_cast<TToviItemProperty*>(List.Items(J));
      if (E->FId == 2 || E->FId == 3 || E->FId == 4) E->FError = OPC_WRITEONLY;
    }
    if (DropAccess) FreeObject(Access);
  }
  return Answer;
}

bool IsFetchableType(VARTYPE VarType) {
  switch (VarType & 0xFFF) {
    case 0: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 11: case 12:
    case 16: case 17: case 18: case 19: case 20: case 256:
      return true;
    default:
      return false;
  }
}

std::wstring TToviCOMDAConnection::LookupItemId(const std::wstring& ItemId, int32_t PropId) {
  TComPtr<IOPCItemProperties> Props = GetItemPropertiesIF();
  if (!Props) return {};
  TBstr Name(ItemId);
  DWORD Id = static_cast<DWORD>(PropId);
  TCoTaskStringArray NewIds;
  TCoTaskMem<HRESULT> Errors;
  HRESULT Hr = Props->LookupItemIDs(Name.get(), 1, &Id, NewIds.put(), Errors.put());
  NewIds.SetCount(1);
  if (FAILED(Hr) || !Errors) return {};
  if (Errors[0] != S_OK) {
    OPCCheck(Errors[0]);
    return {};
  }
  return NewIds && NewIds[0] ? NewIds[0] : L"";
}

// ================================================================ status

void TToviCOMDAConnection::ReadServerStatus(OPCSERVERSTATUS& Status, std::wstring& VendorInfo) {
  RequireConnection();
  TCoTaskMem<OPCSERVERSTATUS> Raw;
  OPCCheck(GetServerIF()->GetStatus(Raw.put()));
  // The connection is there; the server's answer is what is wrong.
  if (!Raw) throw EOPCServerException(L"The server answered the status request with success but sent no status");
  TCoTaskMem<wchar_t> Vendor(Raw->szVendorInfo);
  Status = *Raw;
  Status.szVendorInfo = nullptr;
  VendorInfo = Vendor ? Vendor.get() : L"";
}

bool TToviCOMDAConnection::DoTimer() {
  if (Unresponsive()) return false;
  try {
    TComPtr<IOPCServer> Server = GetServerIF();
    if (!Server) return false;
    try {
      if (!FProbe) FProbe = TStatusProbe::Start(Server.get());
      // Held across the wait: a handler run inside it may disconnect, which
      // stops the probe and lets go of it.
      const std::shared_ptr<TStatusProbe> Probe = FProbe;
      if (Probe->Ask(static_cast<DWORD>(CallTimeout()))) return true;
      // Let go of meanwhile: whatever the probe found is not this tick's to report.
      if (FProbe != Probe || Probe->Stopped()) return true;
      if (Probe->Stuck()) {
        MarkUnresponsive();
        return false;
      }
    } catch (...) {
      // No probe thread to be had: asked here below.
    }
    // A failure that came back in time is confirmed here, on the connection's
    // own thread, before the server counts as lost: the probe's way to the
    // server (another apartment) is not the program's.
    OPCSERVERSTATUS Status;
    std::wstring Vendor;
    ReadServerStatus(Status, Vendor);
    // The server answers here: the probe's own way to it is what failed, and
    // the next tick starts a new one rather than asking twice from now on.
    if (FProbe) FProbe->Stop(static_cast<DWORD>(CallTimeout()));
    FProbe.reset();
    return true;
  } catch (...) {
    return false;
  }
}

void TToviCOMDAConnection::GetServerInfo(tServerStateRecord& dState, int32_t) {
  dState = tServerStateRecord();
  RequireConnection();
  OPCSERVERSTATUS S;
  ReadServerStatus(S, dState.VendorInfo);
  dState.Starttime = FileTimeToLocalDateTime(S.ftStartTime);
  dState.Currenttime = FileTimeToLocalDateTime(S.ftCurrentTime);
  dState.LastUpdateTime = FileTimeToLocalDateTime(S.ftLastUpdateTime);
  dState.ServerState = static_cast<int32_t>(S.dwServerState);
  dState.GroupCount = static_cast<int32_t>(S.dwGroupCount);
  dState.BandWidth = S.dwBandWidth;
  dState.MajorVersion = S.wMajorVersion;
  dState.MinorVersion = S.wMinorVersion;
  dState.BuildNumber = S.wBuildNumber;
  dState.StatusInfo = ServerStateToStr(dState.ServerState);
  dState.Version = Format(L"%d.%d.%d", dState.MajorVersion, dState.MinorVersion, dState.BuildNumber);
}

namespace {

constexpr uint64_t MsTicks = 10000;                   // 100 ns units
constexpr uint64_t HourTicks = 3600ull * 1000 * MsTicks;

uint64_t Ticks(const FILETIME& Ft) { return (static_cast<uint64_t>(Ft.dwHighDateTime) << 32) | Ft.dwLowDateTime; }

FILETIME ToFileTime(uint64_t T) { return FILETIME{static_cast<DWORD>(T), static_cast<DWORD>(T >> 32)}; }

// The conversions go through SYSTEMTIME, which holds whole milliseconds.
uint64_t WholeMs(const FILETIME& Ft) { return Ticks(Ft) - Ticks(Ft) % MsTicks; }

TDateTime Shifted(uint64_t T, int64_t Offset) { return FileTimeToDateTime(ToFileTime(T + static_cast<uint64_t>(Offset))); }

// The zone's offset at the whole millisecond T, as FileTimeToDateTimeIn applies it.
bool OffsetAt(uint64_t T, const TIME_ZONE_INFORMATION* Zone, int64_t& Offset) {
  const FILETIME Ft = ToFileTime(T);
  SYSTEMTIME Utc, Local;
  FILETIME LocalFt;
  if (!FileTimeToSystemTime(&Ft, &Utc) || !SystemTimeToTzSpecificLocalTime(Zone, &Utc, &Local) ||
      !SystemTimeToFileTime(&Local, &LocalFt))
    return false;
  Offset = static_cast<int64_t>(Ticks(LocalFt) - T);
  return true;
}

}  // namespace

TDateTime FileTimeToDateTimeIn(const FILETIME& Ft, const TIME_ZONE_INFORMATION* Zone) {
  if (Ft.dwLowDateTime == 0 && Ft.dwHighDateTime == 0) return 0;
  // Through the zone's rules for that very date: FileTimeToLocalFileTime applies
  // today's offset, an hour off for a time on the other side of a daylight-saving
  // change.
  const uint64_t T = WholeMs(Ft);
  int64_t Offset = 0;
  return OffsetAt(T, Zone, Offset) ? Shifted(T, Offset) : 0;
}

TDateTime TLocalTimes::Convert(const FILETIME& Ft) {
  if (Ft.dwLowDateTime == 0 && Ft.dwHighDateTime == 0) return 0;
  const uint64_t T = WholeMs(Ft);
  const uint64_t Hour = T / HourTicks;
  if (Hour != FHour) {
    FHour = Hour;
    int64_t Last = 0;
    FUniform = OffsetAt(Hour * HourTicks, FZone, FOffset) &&
               OffsetAt(Hour * HourTicks + HourTicks - MsTicks, FZone, Last) && Last == FOffset;
  }
  return FUniform ? Shifted(T, FOffset) : FileTimeToDateTimeIn(Ft, FZone);
}

namespace {

// The computer's zone, fetched at most once a second per thread, with its
// conversions: asking the system per time stamp costs microseconds each, which
// a data change of 100,000 items cannot afford; a second's delay in noticing a
// zone change is harmless.
TLocalTimes& LocalTimes() {
  struct TCurrent {
    TIME_ZONE_INFORMATION Zone;
    ULONGLONG Fetched = 0;
    TLocalTimes Times{nullptr};
  };
  // Nothing to destroy: a thread_local with a destructor would keep a DLL
  // built with the library loaded until the thread ends, and unload it inside
  // the runtime's thread-exit processing, which can deadlock.
  static_assert(std::is_trivially_destructible_v<TCurrent>);
  thread_local TCurrent C;
  const ULONGLONG Now = GetTickCount64();
  if (C.Fetched == 0 || Now - C.Fetched >= 1000) {
    const bool Valid = GetTimeZoneInformation(&C.Zone) != TIME_ZONE_ID_INVALID;
    C.Times = TLocalTimes(Valid ? &C.Zone : nullptr);
    C.Fetched = Now ? Now : 1;
  }
  return C.Times;
}

}  // namespace

TDateTime FileTimeToLocalDateTime(const FILETIME& Ft) { return LocalTimes().Convert(Ft); }

namespace {

// Whether a value holds a by-reference value anywhere inside its arrays of
// variants; an array of variants whose descriptor disagrees, or one nested
// deeper than any server sends, counts as one.
bool HoldsReference(const VARIANT& V, int Depth) {
  if (V.vt & VT_BYREF) return true;
  if (!(V.vt & VT_ARRAY) || (V.vt & VT_TYPEMASK) != VT_VARIANT || !V.parray) return false;
  if (Depth >= MaxArrayNesting) return true;
  const TArrayReader Reader(V);  // checks the descriptor and holds the array meanwhile
  if (!Reader.Readable()) return true;
  uint64_t Count = Reader.Dims() ? 1 : 0;
  for (UINT D = 0; D < Reader.Dims(); ++D) Count *= Reader.Count(D);
  const auto* Elements = static_cast<const VARIANT*>(V.parray->pvData);
  for (uint64_t I = 0; I < Count; ++I)
    if (HoldsReference(Elements[I], Depth + 1)) return true;
  return false;
}

}  // namespace

HRESULT TakeServerValue(TVariant& Value, VARIANT& Source, bool Own) {
  HRESULT Hr = S_OK;
  if (Source.vt & VT_BYREF) {
    // Never a server's pointer: what it points to is freed once the call returns.
    Hr = Source.byref ? VariantCopyInd(Value.put(), &Source) : E_POINTER;
    if (Own) VariantClear(&Source);
  } else if (Own) {
    Value = TVariant::Attach(Source);
  } else {
    Hr = Value.Copy(Source);
  }
  if (FAILED(Hr) || HoldsReference(*Value.get(), 0)) {
    Value.reset();
    return OPC_BADTYPE;
  }
  return S_OK;
}

TComPtr<IToviBrowser> TToviCOMDAConnection::CreateBrowser() {
  if (GetServerIF() && GetBrowseAddressSpaceIF()) return TComPtr<IToviBrowser>(new TToviCOMDABrowser(this));
  if (Servertype() == 3) return TComPtr<IToviBrowser>(new TToviCOMDA3Browser(this));
  throw EOPCBrowserException(L"Browser interface not found");
}

// ================================================================ components on a connection

TToviCOMDAComponent::TToviCOMDAComponent(IToviConnection* aOwner) {
  if (aOwner) Owner = dynamic_cast<TToviCOMDAConnection*>(aOwner->GetObject());
  if (Owner) FConnection = TComPtr<IToviConnection>(aOwner);
}

// ================================================================ registration

void RegisterCOMTransport() {
  if (IsConnectionRegistered(coCOM)) return;
  auto* E = new TIFRegisterClass;
  E->Connectiontype = coCOM;
  E->IFCreateToviDAServer = [](TComponent* Owner, bool, TComPtr<IToviDAConnection>& Connection) {
    Connection = TComPtr<IToviDAConnection>(new TToviCOMDAConnection(Owner));
  };
  E->IFGetServerNames = ResolveServerNames;
  E->IFCreateToviServerBrowser = [](TComPtr<IToviServerBrowser>& Browser) {
    Browser = TComPtr<IToviServerBrowser>(new TToviCOMServerBrowser);
  };
  E->IFCreateToviBrowser = [](IToviDAConnection* Connection, TComPtr<IToviBrowser>& Browser) {
    Browser = Connection->CreateBrowser();
  };
  E->IFCreateToviGroup = [](IToviConnection* Connection, TComPtr<IToviGroup>& Group) {
    Group = TComPtr<IToviGroup>(new TToviCOMGroup(Connection));
  };
  if (!RegisterConnection(E)) E->Free();
}

namespace {
// The COM transport is there before any component is made.
const bool COMTransportRegistered = (RegisterCOMTransport(), true);
}  // namespace

// ================================================================ browsing helpers

namespace {

constexpr OPCBROWSEDIRECTION BrowseUp = static_cast<OPCBROWSEDIRECTION>(1);
constexpr OPCBROWSEDIRECTION BrowseDown = static_cast<OPCBROWSEDIRECTION>(2);
constexpr OPCBROWSEDIRECTION BrowseTo = static_cast<OPCBROWSEDIRECTION>(3);
constexpr int OpcBranch = 1, OpcLeaf = 2, OpcFlat = 3;
constexpr int32_t NsFlat = 2;
constexpr DWORD HasChildrenFlag = 1, IsItemFlag = 2;

// The elements one IOPCBrowse::Browse call hands back, freed with everything inside.
void FreeBrowseElement(OPCBROWSEELEMENT& E) {
  CoTaskMemFree(E.szName);
  CoTaskMemFree(E.szItemID);
  FreeItemProperties(E.ItemProperties);
}
using TBrowseElements = TCoTaskArray<OPCBROWSEELEMENT, FreeBrowseElement>;

int32_t VariantInt(const VARIANT& V) { return VariantAsInt32(V).value_or(0); }

bool ItemPassesFilter(const OPCITEMPROPERTIES& Props, int32_t AccessRights, int32_t DataType) {
  if (Props.dwNumProperties != 2 || !Props.pItemProperties) return true;
  if (DataType != 0 && DataType != VariantInt(Props.pItemProperties[0].vValue)) return false;
  if (AccessRights != 0) {
    int32_t V = VariantInt(Props.pItemProperties[1].vValue);
    if (V == 1) return (AccessRights & 1) != 0;
    if (V == 2) return (AccessRights & 2) != 0;
  }
  return true;
}

// An entry of a listing being replaced that a new listing may make again: an
// entry of this very class (a derived one may carry more than the browser sets).
TToviBrowseItem* Reusable(void* Entry) {
  auto* Obj = static_cast<TObject*>(Entry);
  return Obj && typeid(*Obj) == typeid(TToviBrowseItem) ? static_cast<TToviBrowseItem*>(Obj) : nullptr;
}

// A new entry's state, the texts emptied but keeping their memory.
void ResetEntry(TToviBrowseItem& E) {
  E.Name.clear();
  E.ItemName.clear();
  E.ItemPath.clear();
  E.IsItem = E.IsFolder = E.HasChilds = false;
  E.Tag = 0;
}

// An entry in a new entry's state, filled from one element of IOPCBrowse::Browse.
void FillEntry(TToviBrowseItem& Item, const OPCBROWSEELEMENT& E) {
  Item.Name.assign(E.szName ? E.szName : L"");
  Item.ItemName.assign(E.szItemID ? E.szItemID : L"");
  Item.IsItem = (E.dwFlagValue & IsItemFlag) != 0;
  Item.HasChilds = (E.dwFlagValue & HasChildrenFlag) != 0;
  Item.IsFolder = Item.HasChilds || !Item.IsItem;
}

// The connection a browser works on; a browser kept past its connection's
// disconnect raises instead of reaching for the old server object.
TToviCOMDAConnection* BrowsingOwner(const TToviCOMDAComponent& Browser) {
  if (!Browser.Owner) throw EOPCBrowserException(L"first define server object");
  if (!Browser.OwnerActive()) throw EOPCBrowserException(L"OPC server not active");
  return Browser.Owner;
}

// Moves every entry of Source to the end of Target, leaving Source empty. An
// entry is in one of the lists at any time, also when Target cannot grow.
void TakeEntries(TList& Source, TList& Target) {
  Target.SetCapacity(Target.Count() + Source.Count());
  for (int I = 0; I < Source.Count(); ++I) {
    Target.Add(Source.Items(I));
    Source.SetItems(I, nullptr);
  }
  Source.TList::Clear();
}

// How a branch is named in the texts of a cut walk or listing.
std::wstring BranchText(const std::wstring& ItemId) { return ItemId.empty() ? L"the root" : L"'" + ItemId + L"'"; }

// Raises why a listing did not end; notes it in Incomplete unless a walk noted
// an earlier cut there.
[[noreturn]] void CutListing(std::wstring& Incomplete, const std::wstring& ItemId, const std::wstring& Why) {
  const std::wstring Text = L"the server's listing of " + BranchText(ItemId) + L" " + Why;
  if (Incomplete.empty()) Incomplete = Text;
  throw EOPCBrowserException(L"Browser: " + Text);
}

// A listing with more entries than one may have.
void CheckListingEntries(int Count, std::wstring& Incomplete, const std::wstring& ItemId) {
  if (Count > MaxBrowseEntries) CutListing(Incomplete, ItemId, Format(L"passed %d entries", MaxBrowseEntries));
}

}  // namespace

// The state of one DA 3.0 flat walk: where it is, and how much it has seen.
struct TFlatWalk {
  std::vector<std::wstring> Path;  // item IDs from the start down to the branch being listed
  size_t Entries = 0;              // of every listing so far

  // Whether the walk goes down into Branch; the first time it does not, notes
  // why in Incomplete. A server may list a branch inside itself, or make up
  // branches without end: the walk never descends into a branch on its own
  // path, nor deeper than the DA 2.0 browser climbs, nor on past the entries
  // one listing may have.
  bool MayDescend(const TToviBrowseItem& Branch, std::wstring& Incomplete) const {
    std::wstring Why;
    if (std::find(Path.begin(), Path.end(), Branch.ItemName) != Path.end())
      Why = L"branch " + BranchText(Branch.ItemName) + L" contains itself: walked once";
    else if (Path.size() > static_cast<size_t>(MaxBrowseDepth))
      Why = Format(L"branches deeper than %d levels left out, the first ", MaxBrowseDepth) + BranchText(Branch.ItemName);
    else if (Entries > static_cast<size_t>(MaxBrowseEntries))
      Why = Format(L"the walk stopped after %d entries, before ", MaxBrowseEntries) + BranchText(Branch.ItemName);
    else
      return true;
    if (Incomplete.empty()) Incomplete = Why;
    return false;
  }
};

// Entries of the listings being replaced, made again by the next listing before
// it makes any new one: an entry made again keeps its texts' memory, so that a
// large listing made again costs no allocation per entry or text, and no memory
// the heap under Wine has handed back to the system. The entries are made again
// in the order they were taken, so that a listing made again over the last one
// puts each at its old place. An entry that cannot be made again, and those
// left over, are disposed of as emptying their list would: when the listing
// comes to them, or with the spares (first to last, the order they were made
// in), also when the listing fails.
class TSpareEntries {
public:
  TSpareEntries() = default;
  ~TSpareEntries() {
    for (size_t I = FNext; I < FEntries.size(); ++I) FreeObject(FEntries[I]);
  }
  TSpareEntries(const TSpareEntries&) = delete;
  TSpareEntries& operator=(const TSpareEntries&) = delete;

  // Takes the entries of List and empties it. Entries are looked at only when
  // they are made again: a large listing is gone through once.
  void Take(TList& List) {
    const size_t Count = static_cast<size_t>(List.Count());
    if (FEntries.capacity() - FEntries.size() < Count) {
      // The entries made again before FNext are no longer ours: their room
      // first, then more room, doubled (a walk takes a level at a time).
      FEntries.erase(FEntries.begin(), FEntries.begin() + static_cast<std::ptrdiff_t>(FNext));
      FNext = 0;
      if (FEntries.capacity() - FEntries.size() < Count)
        FEntries.reserve(std::max(FEntries.size() + Count, 2 * FEntries.capacity()));
    }
    for (size_t I = 0; I < Count; ++I)  // cannot fail: room was made
      if (void* Entry = List.Items(static_cast<int>(I))) FEntries.push_back(static_cast<TObject*>(Entry));
    List.TList::Clear();
  }

  // Appends to List an entry in a new entry's state: a spare one while there
  // are any, else a new one.
  TToviBrowseItem* Add(TList& List) {
    while (FNext < FEntries.size()) {
      TObject* Old = FEntries[FNext];
      TToviBrowseItem* E = Reusable(Old);
      if (!E) {
        ++FNext;
        FreeObject(Old);
        continue;
      }
      ResetEntry(*E);
      List.Add(E);  // a spare until the list holds it
      ++FNext;
      return E;
    }
    TOwned<TToviBrowseItem> E(new TToviBrowseItem);
    List.Add(E.get());
    return E.release();
  }

private:
  std::vector<TObject*> FEntries;
  size_t FNext = 0;  // the entries before it are no longer ours
};

bool CheckBrowseResult(TToviCOMDAConnection* Connection, HRESULT Errorcode) {
  if (SUCCEEDED(Errorcode)) return true;
  std::wstring Text = Connection->GetErrorString(Errorcode);
  if (Trim(Text).empty()) {
    try {
      OPCCheck(Errorcode);
    } catch (const Exception& E) {
      Text = E.Message();
    }
  }
  throw EOPCBrowserException(L"Browser: " + Text);
}

std::wstring PathToCommaText(const std::wstring& ItemID) {
  std::wstring R = ItemID;
  for (auto& C : R)
    if (C == L'.' || C == L'/') C = L',';
  return R;
}

void SplitCommaText(TStringList& List, const std::wstring& Text) {
  List.Clear();
  size_t P = 0, N = Text.size();
  auto SkipBlanks = [&] {
    while (P < N && Text[P] >= 1 && Text[P] <= 32) ++P;
  };
  SkipBlanks();
  while (P < N) {
    std::wstring Part;
    if (Text[P] == L'"') {
      ++P;
      while (P < N) {
        if (Text[P] == L'"') {
          if (P + 1 < N && Text[P + 1] == L'"') {
            Part += L'"';
            P += 2;
            continue;
          }
          ++P;
          break;
        }
        Part += Text[P++];
      }
    } else {
      while (P < N && Text[P] >= 32 && Text[P] != L',') Part += Text[P++];
    }
    List.Add(Part);
    SkipBlanks();
    if (P < N && Text[P] == L',') {
      if (P + 1 == N) List.Add(L"");
      ++P;
      SkipBlanks();
    }
  }
}

namespace {

// Hands every non-empty name of Enum to Take, in batches of 100; every string the
// enumerator hands back is freed, also when Take raises.
template <class TTake>
void ForEachEnumString(IEnumString* Enum, TTake&& Take) {
  if (!Enum) return;
  for (;;) {
    LPOLESTR Batch[100] = {};
    ULONG Fetched = 0;
    HRESULT Hr = Enum->Next(100, Batch, &Fetched);
    if (Fetched > 100) Fetched = 100;
    ULONG I = 0;
    try {
      for (; I < Fetched; ++I) {
        if (Batch[I] && Batch[I][0]) Take(static_cast<const wchar_t*>(Batch[I]));
        CoTaskMemFree(Batch[I]);
      }
    } catch (...) {
      for (; I < Fetched; ++I) CoTaskMemFree(Batch[I]);
      throw;
    }
    // S_OK with nothing fetched would ask forever.
    if (Hr != S_OK || Fetched == 0) return;
  }
}

}  // namespace

void ReadEnumString(IEnumString* Enum, TStringList& List) {
  List.Clear();
  ForEachEnumString(Enum, [&](const wchar_t* Name) { List.Add(Name); });
}

// ================================================================ TToviCOMDABrowser

TToviCOMDABrowser::TToviCOMDABrowser(IToviConnection* AOwner)
    : TToviCOMDAComponent(AOwner), FCurrentFolder(new TToviBrowseItem) {
  FCurrentFolder->IsFolder = true;
  FCurrentFolder->HasChilds = true;
}

IUnknown* TToviCOMDABrowser::FindInterface(REFIID Iid) {
  if (Iid == IID_IUnknown || Iid == IID_IToviBrowser) return static_cast<IToviBrowser*>(this);
  if (Iid == IID_IToviBrowserWalk) return static_cast<IToviBrowserWalk*>(this);
  return nullptr;
}

TComPtr<IOPCBrowseServerAddressSpace> TToviCOMDABrowser::GetBrowseInterface() {
  TComPtr<IOPCBrowseServerAddressSpace> B = BrowsingOwner(*this)->GetBrowseAddressSpaceIF();
  if (!B) throw EOPCBrowserException(L"Browser interface not found");
  return B;
}

std::wstring TToviCOMDABrowser::QueryItemID(const std::wstring& Name) {
  TCoTaskMem<wchar_t> Id;
  std::wstring In = Name;
  if (FAILED(GetBrowseInterface()->GetItemID(In.data(), Id.put())) || !Id) return {};
  return Id.get();
}

std::wstring TToviCOMDABrowser::BuildPath(const std::wstring& Name) const {
  std::wstring R;
  for (int I = 0; I < FFolderlist.Count(); ++I) R += (I ? L"." : L"") + FFolderlist.Strings(I);
  if (!Name.empty()) R += (R.empty() ? L"" : L".") + Name;
  return R;
}

int32_t TToviCOMDABrowser::GetOrganization() {
  if (FOrganization != -1) return FOrganization;
  OPCNAMESPACETYPE Type{};
  CheckBrowseResult(Owner, GetBrowseInterface()->QueryOrganization(&Type));
  FOrganization = static_cast<int32_t>(Type);
  return FOrganization;
}

bool TToviCOMDABrowser::MovetoRoot() {
  if (GetOrganization() == NsFlat) return false;
  try {
    TComPtr<IOPCBrowseServerAddressSpace> B = GetBrowseInterface();
    if (FAILED(B->ChangeBrowsePosition(BrowseTo, L"")))
      for (int I = 0; I < MaxBrowseDepth && SUCCEEDED(B->ChangeBrowsePosition(BrowseUp, L"")); ++I) {
      }
    FFolderlist.Clear();
    FCurrentFolder->Name.clear();
    FCurrentFolder->ItemName.clear();
    return true;
  } catch (...) {
    return false;
  }
}

bool TToviCOMDABrowser::MoveDown(TToviBrowseItem* Folder) {
  if (GetOrganization() == NsFlat) return false;
  try {
    if (FAILED(GetBrowseInterface()->ChangeBrowsePosition(BrowseDown, Folder->Name.c_str()))) return false;
    FCurrentFolder->Assign(Folder);
    FFolderlist.Add(Folder->Name);
    return true;
  } catch (...) {
    return false;
  }
}

bool TToviCOMDABrowser::Moveto(TToviBrowseItem* Folder) {
  if (GetOrganization() == NsFlat) return false;
  try {
    CheckBrowseResult(Owner, GetBrowseInterface()->ChangeBrowsePosition(BrowseTo, Folder->ItemName.c_str()));
    FCurrentFolder->Assign(Folder);
    FFolderlist.Clear();
    return true;
  } catch (...) {
    return MovetoByPath(Folder);
  }
}

bool TToviCOMDABrowser::MovetoByPath(TToviBrowseItem* Folder) {
  MovetoRoot();
  TStringList Parts;
  SplitCommaText(Parts, PathToCommaText(Folder->ItemName));
  for (int I = 0; I < Parts.Count(); ++I) {
    TToviBrowseItem Step;
    Step.Name = Parts.Strings(I);
    Step.ItemName = Parts.Strings(I);
    if (!MoveDown(&Step)) return false;
  }
  FCurrentFolder->Name = Folder->Name;
  FCurrentFolder->ItemName = Folder->ItemName;
  return true;
}

bool TToviCOMDABrowser::Moveup() {
  if (GetOrganization() == NsFlat) return false;
  try {
    CheckBrowseResult(Owner, GetBrowseInterface()->ChangeBrowsePosition(BrowseUp, L""));
    std::wstring Id;
    try {
      Id = QueryItemID(L"");
    } catch (...) {
    }
    FCurrentFolder->Name = Id;
    FCurrentFolder->ItemName = Id;
    if (FFolderlist.Count() > 0) FFolderlist.Delete(FFolderlist.Count() - 1);
    if (FCurrentFolder->Name.empty() && FFolderlist.Count() > 0) {
      FCurrentFolder->Name = FFolderlist.Strings(FFolderlist.Count() - 1);
      FCurrentFolder->ItemName = BuildPath(L"");
    }
    return true;
  } catch (...) {
    return false;
  }
}

void TToviCOMDABrowser::SetFilter(int32_t Foldertype, int32_t AccessRights, int32_t DataType,
                                  const std::wstring& Filter) {
  FiFoldertype = Foldertype;
  FiAccessRights = AccessRights;
  FiDataType = DataType;
  FiFilter = Filter;
}

bool TToviCOMDABrowser::Browse(bool flat) {
  if (!FBrowseItems) throw EOPCBrowserException(L"first call method SetBrowseList");
  // The entries of the list being replaced are made again for this listing; a
  // list that does not own its entries is emptied.
  TSpareEntries Spare;
  if (dynamic_cast<TToviBrowseItems*>(FBrowseItems))
    Spare.Take(*FBrowseItems);
  else
    FBrowseItems->Clear();
  if (GetOrganization() == NsFlat || flat) {
    ListEntries(OpcFlat, Spare);
  } else {
    if (FiFoldertype == 1 || FiFoldertype == 3) ListEntries(OpcBranch, Spare);
    if (FiFoldertype == 2 || FiFoldertype == 3) ListEntries(OpcLeaf, Spare);
  }
  return true;
}

void TToviCOMDABrowser::ListEntries(int BrowseType, TSpareEntries& Spare) {
  if (FiFoldertype == 1 && BrowseType == OpcFlat) return;
  TComPtr<IEnumString> Names;
  bool Branch = BrowseType == OpcBranch;
  TBstr Filter(Branch ? std::wstring() : FiFilter);
  CheckBrowseResult(Owner, GetBrowseInterface()->BrowseOPCItemIDs(
                               static_cast<OPCBROWSETYPE>(BrowseType), Filter.get(),
                               static_cast<VARTYPE>(Branch ? 0 : FiDataType),
                               static_cast<DWORD>(Branch ? 0 : FiAccessRights), Names.put()));
  // The entries are made straight from the enumerator's batches: a listing of a
  // large address space is held once, not first as a list of names as well.
  const int First = FBrowseItems->Count();
  ForEachEnumString(Names.get(), [&](const wchar_t* Name) {  // no enumerator: an empty listing
    TToviBrowseItem* E = Spare.Add(*FBrowseItems);
    E->Name.assign(Name);
    if (BrowseType == OpcFlat) E->ItemName.assign(E->Name);
    E->IsFolder = Branch;
    E->HasChilds = Branch;
    E->IsItem = !Branch;
  });
  if (BrowseType == OpcFlat) return;
  // The item IDs are asked for once the enumeration is over, not between its
  // calls: a server's enumerator may still depend on the browse position.
  for (int I = First; I < FBrowseItems->Count(); ++I) {
    auto* E = static_cast<TToviBrowseItem*>(FBrowseItems->Items(I));
    E->ItemName = QueryItemID(E->Name);
    if (Branch && E->ItemName.empty()) E->ItemName = BuildPath(E->Name);
  }
}

// ================================================================ TToviCOMDA3Browser

TToviCOMDA3Browser::TToviCOMDA3Browser(IToviConnection* AOwner)
    : TToviCOMDAComponent(AOwner), FCurrentFolder(new TToviBrowseItem), FWantFolder(new TToviBrowseItem) {
  FCurrentFolder->IsFolder = true;
  FCurrentFolder->HasChilds = true;
  FWantFolder->Assign(FCurrentFolder.get());
}

TToviCOMDA3Browser::~TToviCOMDA3Browser() { ClearFolderList(); }

IUnknown* TToviCOMDA3Browser::FindInterface(REFIID Iid) {
  if (Iid == IID_IUnknown || Iid == IID_IToviBrowser) return static_cast<IToviBrowser*>(this);
  if (Iid == IID_IToviBrowserWalk) return static_cast<IToviBrowserWalk*>(this);
  return nullptr;
}

void TToviCOMDA3Browser::ClearFolderList() { FreeObjects(FFolderList); }

TComPtr<IOPCBrowse> TToviCOMDA3Browser::GetBrowseInterface() {
  TComPtr<IOPCBrowse> B = BrowsingOwner(*this)->GetBrowseIF();
  if (!B) throw EOPCBrowserException(L"Browser interface not found");
  return B;
}

void TToviCOMDA3Browser::SetFilter(int32_t Foldertype, int32_t AccessRights, int32_t DataType,
                                   const std::wstring& Filter) {
  if (Foldertype != FiFolderType || AccessRights != FiAccessRights || DataType != FiDataType || Filter != FiFilter)
    FChanged = true;
  FiFolderType = Foldertype;
  FiAccessRights = AccessRights;
  FiDataType = DataType;
  FiFilter = Filter;
}

bool TToviCOMDA3Browser::Browse(bool flat) {
  if (!FBrowseItems) throw EOPCBrowserException(L"first call method SetBrowseList");
  if (!FSpare) FIncomplete.clear();  // not a listing inside a walk
  if (flat) {
    std::wstring Mask = FiFilter;
    // A malformed mask raises here, before the walk has moved anywhere.
    if (!Mask.empty()) MatchesMask(std::wstring(), Mask);
    // The walk lists every level whole, unfiltered by name (branches to descend,
    // items to keep: the mask is for whole item IDs), and ends where it began,
    // whatever a server refuses on the way.
    const int32_t FolderType = FiFolderType;
    const int Depth = FFolderList.Count();
    TToviBrowseItem Start;
    Start.Assign(FCurrentFolder.get());
    TSpareEntries Spare;
    auto Restore = [&] {
      FSpare = nullptr;
      FiFilter = Mask;
      FiFolderType = FolderType;
      while (FFolderList.Count() > Depth) {
        static_cast<TToviBrowseItem*>(FFolderList.Last())->Free();
        FFolderList.Delete(FFolderList.Count() - 1);
      }
      FCurrentFolder->Assign(&Start);
      FWantFolder->Assign(&Start);
      FChanged = true;  // the list holds the flat listing now, or nothing
    };
    FiFilter.clear();
    FiFolderType = 3;
    FChanged = true;
    TToviBrowseItems Scratch;
    Scratch.SetCapacity(FBrowseItems->Count());  // the last listing's size, a likely one
    FSpare = &Spare;
    TFlatWalk Walk;
    Walk.Path.push_back(Start.ItemName);
    try {
      CollectFlat(Mask, Scratch, Walk);
    } catch (...) {
      Restore();
      throw;
    }
    Restore();
    Spare.Take(*FBrowseItems);
    TakeEntries(Scratch, *FBrowseItems);
    return true;
  }
  if (!FChanged) return false;

  OPCBROWSEFILTER Filter;
  if (FiFolderType == 1)
    Filter = static_cast<OPCBROWSEFILTER>(2);
  else if (FiFolderType == 2)
    Filter = static_cast<OPCBROWSEFILTER>(3);
  else {
    FiFolderType = 3;
    Filter = static_cast<OPCBROWSEFILTER>(1);
  }
  TBstr ItemId(FWantFolder->ItemName), NameFilter(FiFilter), Vendor(L"");
  TCoTaskMem<DWORD> PropIds(static_cast<DWORD*>(CoTaskMemAlloc(2 * sizeof(DWORD))));
  if (!PropIds) throw EOleSysError(E_OUTOFMEMORY);
  PropIds[0] = 1;
  PropIds[1] = 5;
  // The entries of the list being replaced are made again for this listing; in
  // a flat walk, those of the whole last listing, until the walk ends.
  TSpareEntries OwnSpare;
  TSpareEntries& Spare = FSpare ? *FSpare : OwnSpare;
  Spare.Take(*FBrowseItems);
  TCoTaskMem<wchar_t> Continuation;
  std::set<std::wstring> Points;  // a server that hands a point back again would never end the listing
  // Entries listed, once a continuation point came: a server may hand out the
  // same elements again under new points, and each is listed once.
  std::unordered_set<std::wstring> Listed;
  auto Key = [](const wchar_t* Name, const wchar_t* Id) {
    return std::wstring(Name ? Name : L"") + L'\0' + (Id ? Id : L"");
  };
  TComPtr<IOPCBrowse> B = GetBrowseInterface();
  for (int Call = 1;; ++Call) {
    BOOL More = FALSE;
    TBrowseElements Elements;
    LPWSTR Point = Continuation.release();  // the call replaces it
    HRESULT Hr = B->Browse(ItemId.get(), &Point, 0, Filter, NameFilter.get(), Vendor.get(), FALSE, TRUE, 2,
                           PropIds.get(), &More, Elements.put_count(), Elements.put());
    *Continuation.put() = Point;
    CheckBrowseResult(Owner, Hr);
    for (DWORD I = 0; I < Elements.Count(); ++I) {
      const OPCBROWSEELEMENT& E = Elements[I];
      if (Call > 1 && !Listed.insert(Key(E.szName, E.szItemID)).second) continue;
      bool PlainItem = (E.dwFlagValue & IsItemFlag) && !(E.dwFlagValue & HasChildrenFlag);
      if (!PlainItem || ItemPassesFilter(E.ItemProperties, FiAccessRights, FiDataType))
        FillEntry(*Spare.Add(*FBrowseItems), E);
    }
    CheckListingEntries(FBrowseItems->Count(), FIncomplete, FWantFolder->ItemName);
    if (!Continuation || Trim(Continuation.get()).empty() || !Points.insert(Continuation.get()).second) break;
    if (Call == MaxBrowseCalls)
      CutListing(FIncomplete, FWantFolder->ItemName, Format(L"did not end after %d calls", MaxBrowseCalls));
    if (Call == 1)  // the entries of the first call are all this listing's
      for (int I = 0; I < FBrowseItems->Count(); ++I) {
        auto* Entry = static_cast<TToviBrowseItem*>(FBrowseItems->Items(I));
        Listed.insert(Key(Entry->Name.c_str(), Entry->ItemName.c_str()));
      }
  }
  FCurrentFolder->Assign(FWantFolder.get());
  FChanged = false;
  return true;
}

void TToviCOMDA3Browser::CollectFlat(const std::wstring& Mask, TToviBrowseItems& Result, TFlatWalk& Walk) {
  Browse(false);
  // The level's entries are taken over from the browse list, not copied: the
  // items pass on to Result, the branches stay here until walked.
  TToviBrowseItems Level;
  TakeEntries(*FBrowseItems, Level);
  Walk.Entries += static_cast<size_t>(Level.Count());
  for (int I = 0; I < Level.Count(); ++I) {
    TToviBrowseItem* E = Level.Items(I);
    if (E->IsItem && (Mask.empty() || MatchesMask(E->ItemId(), Mask))) {
      Result.Add(E);  // Result owns it from here; it stays valid for the walk below
      Level.SetItems(I, nullptr);
    }
    if (E->IsFolder && Walk.MayDescend(*E, FIncomplete) && MoveDown(E)) {
      Walk.Path.push_back(E->ItemName);
      CollectFlat(Mask, Result, Walk);
      Walk.Path.pop_back();
      Moveup();
    }
  }
  if (FSpare) FSpare->Take(Level);  // the branches walked
}

bool TToviCOMDA3Browser::MoveDown(TToviBrowseItem* Folder) {
  if (Folder->ItemName.empty()) return false;
  FWantFolder->Assign(Folder);
  FChanged = true;
  auto* Back = new TToviBrowseItem;
  Back->Assign(FCurrentFolder.get());
  bool Ok = false;
  try {
    Ok = Browse(false);
  } catch (...) {
    Ok = false;
  }
  if (!Ok) {
    Back->Free();
    FWantFolder->Assign(FCurrentFolder.get());  // a refused branch is not where we are
    return false;
  }
  FFolderList.Add(Back);
  return true;
}

bool TToviCOMDA3Browser::Moveup() {
  if (FCurrentFolder->ItemName.empty() || FFolderList.Count() == 0) return false;
  auto* Last = static_cast<TToviBrowseItem*>(FFolderList.Last());
  FWantFolder->Assign(Last);
  FFolderList.Delete(FFolderList.Count() - 1);
  Last->Free();
  FCurrentFolder->Assign(FWantFolder.get());
  if (FCurrentFolder->Name.empty()) ClearFolderList();
  FChanged = true;
  return true;
}

bool TToviCOMDA3Browser::Moveto(TToviBrowseItem* Folder) {
  FWantFolder->Assign(Folder);
  if (FWantFolder->Name == FCurrentFolder->Name && FWantFolder->ItemName == FCurrentFolder->ItemName) return true;
  FChanged = true;
  try {
    bool Ok = Browse(false);
    ClearFolderList();  // after a jump there is no way back
    return Ok;
  } catch (...) {
    return false;
  }
}

bool TToviCOMDA3Browser::MovetoRoot() {
  if (!FCurrentFolder->Name.empty()) FChanged = true;
  FCurrentFolder->Name.clear();
  FCurrentFolder->ItemName.clear();
  FCurrentFolder->ItemPath.clear();
  FWantFolder->Assign(FCurrentFolder.get());
  ClearFolderList();
  return true;
}

}  // namespace tovi

namespace tovi {

// ================================================================ COM group

namespace {

// One counter for the transactions of every group of every component.
std::atomic<uint32_t> TransactionCounter{0};
// Keys of the transport groups, and numbers of the callbacks that deliver items.
std::atomic<uint32_t> GroupKeyCounter{0};
std::atomic<uint32_t> DeliveryCounter{0};

uint32_t NextNonZero(std::atomic<uint32_t>& Counter) {
  uint32_t N;
  do {
    N = ++Counter;
  } while (N == 0);
  return N;
}

// The item a callback of the group with Key may deliver for Handle: a live item
// that group added, not delivered by this callback (Delivery) already. A server
// that sends another group's or a stale handle, or one handle twice, reaches
// nothing more.
TToviItemData* CallbackItem(const TToviItemLookup& Lookup, OPCHANDLE Handle, uint32_t Key, uint32_t Delivery) {
  TToviItemData* Item = Lookup.Find(Handle);
  if (!Item || Item->FGroupKey.load(std::memory_order_relaxed) != Key) return nullptr;
  if (Item->FDelivery.exchange(Delivery, std::memory_order_relaxed) == Delivery) return nullptr;
  return Item;
}

void FreeItemResult(OPCITEMRESULT& R) { CoTaskMemFree(std::exchange(R.pBlob, nullptr)); }
void ClearItemState(OPCITEMSTATE& S) { ClearVariant(S.vDataValue); }
void FreeItemAttributes(OPCITEMATTRIBUTES& A) {
  CoTaskMemFree(A.szAccessPath);
  CoTaskMemFree(A.szItemID);
  CoTaskMemFree(A.pBlob);
  VariantClear(&A.vEUInfo);  // an array inside goes with it
}
using TItemResults = TCoTaskArray<OPCITEMRESULT, FreeItemResult>;
using TItemStates = TCoTaskArray<OPCITEMSTATE, ClearItemState>;
using TItemAttributes = TCoTaskArray<OPCITEMATTRIBUTES, FreeItemAttributes>;

TToviItemData* ItemAt(const TList& List, int I) { return static_cast<TToviItemData*>(List.Items(I)); }

std::vector<OPCHANDLE> ServerHandles(const TList& List) {
  std::vector<OPCHANDLE> H(static_cast<size_t>(List.Count()));
  for (int I = 0; I < List.Count(); ++I) H[I] = static_cast<OPCHANDLE>(ItemAt(List, I)->FServerHandle);
  return H;
}

// VARIANTs passed to a server: copies of the items' wanted values, cleared at the end.
struct TWantValues {
  explicit TWantValues(const TList& List) : V(static_cast<size_t>(List.Count())) {
    for (VARIANT& X : V) VariantInit(&X);
    for (int I = 0; I < List.Count(); ++I) OleCheck(VariantCopy(&V[I], const_cast<VARIANT*>(ItemAt(List, I)->FWantValue.get())));
  }
  ~TWantValues() {
    for (VARIANT& X : V) ClearVariant(X);
  }
  std::vector<VARIANT> V;
};

// Per-item results of a call: 0 for success; false when any item failed. A
// server that answered success without its error array failed every item.
bool TakeErrors(const TList& List, const HRESULT* Errors, bool ResetQuality) {
  bool All = true;
  for (int I = 0; I < List.Count(); ++I) {
    const HRESULT E = Errors ? Errors[I] : E_FAIL;
    ItemAt(List, I)->TakeResult(E, ResetQuality);
    All = All && SUCCEEDED(E);
  }
  return All;
}

void RequireOnServer(const TList& List) {
  for (int I = 0; I < List.Count(); ++I)
    if (ItemAt(List, I)->FServerHandle == -1)
      throw EOPCGroupException(Format(L"Item %ls not exists on OPC server", ItemAt(List, I)->FItemID.c_str()));
}

}  // namespace

FILETIME LocalDateTimeToFileTime(TDateTime Value) {
  FILETIME Ft{};
  SYSTEMTIME Local, Utc;
  if (DateTimeToSystemTime(Value, Local) && TzSpecificLocalTimeToSystemTime(LocalTimes().Zone(), &Local, &Utc))
    SystemTimeToFileTime(&Utc, &Ft);
  return Ft;
}

TToviCOMGroup::TToviCOMGroup(IToviConnection* AOwner)
    : TToviCOMDAComponent(AOwner), FKey(NextNonZero(GroupKeyCounter)) {}

TToviCOMGroup::~TToviCOMGroup() {
  try {
    ReleaseSinks(!(Owner && Owner->Unresponsive()));
  } catch (...) {
  }
}

IUnknown* TToviCOMGroup::FindInterface(REFIID Iid) {
  if (Iid == IID_IUnknown || Iid == IID_IToviGroup) return static_cast<IToviGroup*>(this);
  if (Iid == IID_IToviGroupCalls) return static_cast<IToviGroupCalls*>(this);
  return nullptr;
}

DWORD TToviCOMGroup::StartTransaction(TToviCallResults::TKind Kind, bool Reported) {
  const uint32_t Id = NextNonZero(TransactionCounter);
  TLockGuard L(FCallsLock);
  if (FOpenCalls.size() >= MaxOpenCalls) EndCall(0);
  FOpenCalls.push_back({Id, 0, false, Reported, Kind});
  LASTSERVERTASK = 0;
  FLastCall = Id;
  return Id;
}

void TToviCOMGroup::CallMade(uint32_t TId, uint32_t ServerId, bool Ok) {
  TLockGuard L(FCallsLock);
  for (size_t I = FOpenCalls.size(); I-- > 0;) {
    if (FOpenCalls[I].Client != TId) continue;
    if (!Ok) {
      EndCall(I);
    } else {
      FOpenCalls[I].Server = ServerId;
      FOpenCalls[I].Made = true;
      if (FLastCall == TId) LASTSERVERTASK = ServerId;
    }
    return;
  }
  // Not open any more: it completed inside the call.
}

template <class F>
void TToviCOMGroup::AsyncCall(F Call, TToviCallResults::TKind Kind, bool Reported, uint32_t* Transaction) {
  const DWORD TId = StartTransaction(Kind, Reported);
  if (Transaction) *Transaction = TId;
  DWORD ServerId = 0;
  try {
    Call(TId, ServerId);
  } catch (...) {
    CallMade(TId, 0, false);
    throw;
  }
  CallMade(TId, ServerId, true);
}

void TToviCOMGroup::EndCall(size_t Index) {
  if (FOpenCalls[Index].Client == FLastCall) {
    FLastCall = 0;
    LASTSERVERTASK = 0;
  }
  FOpenCalls.erase(FOpenCalls.begin() + static_cast<std::ptrdiff_t>(Index));
}

void TToviCOMGroup::ForgetCalls() {
  TLockGuard L(FCallsLock);
  FOpenCalls.clear();
  FLastCall = 0;
  LASTSERVERTASK = 0;
}

DWORD TToviCOMGroup::DA1Connection() const {
  if (!FIAdviseSink || FIAdviseSink->RetCode != S_OK)
    throw EOPCGroupException(L"The group has no data subscription: a DA 1.0 server takes reads, writes and refreshes only with one");
  return FIAdviseSink->Cookie;
}

DWORD TToviCOMGroup::DA1WriteConnection() const {
  return FIAdviseSink && FIAdviseSink->RetCode == S_OK && FIAdviseSink->WriteRetCode == S_OK
             ? FIAdviseSink->WriteCookie
             : 0;
}

bool TToviCOMGroup::ClearTaskId(uint32_t TId) {
  bool Reported = false;
  return ClearTaskId(TId, Reported);
}

bool TToviCOMGroup::ClearTaskId(uint32_t TId, bool& Reported) {
  Reported = false;
  {
    TLockGuard L(FCallsLock);
    for (size_t I = 0; TId != 0 && I < FOpenCalls.size(); ++I)
      if (FOpenCalls[I].Client == TId) {
        Reported = FOpenCalls[I].Reported;
        EndCall(I);
        return true;
      }
  }
  FStray.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool TToviCOMGroup::ClearServerTaskId(uint32_t ServerId) {
  TEndedCall Ended;
  return EndServerCall(ServerId, TStreamKind::Any, Ended);
}

bool TToviCOMGroup::ClearServerTaskId(uint32_t ServerId, bool WriteStream, TEndedCall& Ended) {
  return EndServerCall(ServerId, WriteStream ? TStreamKind::Write : TStreamKind::Data, Ended);
}

bool TToviCOMGroup::EndServerCall(uint32_t ServerId, TStreamKind Stream, TEndedCall& Ended) {
  {
    TLockGuard L(FCallsLock);
    // A stream of the other kind is no completion of the call, also when the
    // server numbers reads and writes alike.
    auto Fits = [&](const TOpenCall& C) {
      return Stream == TStreamKind::Any || (Stream == TStreamKind::Write) == (C.Kind == TToviCallResults::ckWrite);
    };
    auto End = [&](size_t I) {
      Ended = {FOpenCalls[I].Client, FOpenCalls[I].Reported, FOpenCalls[I].Kind};
      EndCall(I);
      return true;
    };
    size_t InProgress = FOpenCalls.size();
    for (size_t I = 0; ServerId != 0 && I < FOpenCalls.size(); ++I) {
      if (!Fits(FOpenCalls[I])) continue;
      if (FOpenCalls[I].Made && FOpenCalls[I].Server == ServerId) return End(I);
      if (!FOpenCalls[I].Made) InProgress = I;
    }
    if (ServerId != 0 && InProgress < FOpenCalls.size()) return End(InProgress);
  }
  FStray.fetch_add(1, std::memory_order_relaxed);
  return false;
}

int TToviCOMGroup::OpenCalls() const {
  TLockGuard L(FCallsLock);
  return static_cast<int>(FOpenCalls.size());
}

uint32_t TToviCOMGroup::LastTransaction() const {
  TLockGuard L(FCallsLock);
  return FLastCall;
}

void TToviCOMGroup::PostToComponent(int32_t MessageId, int32_t IParam, TObject* List) {
  TToviComponent* Handler = nullptr;
  try {
    if (Owner) Handler = Owner->GetHandler();
  } catch (...) {
  }
  if (Handler)
    Handler->PostMsg(MessageId, IParam, List);
  else
    FreeObject(List);
}

void TToviCOMGroup::AddGroup(int32_t& ServerHandle, const std::wstring& Name, int32_t ClientHandle, bool Active,
                             float DeadBand, int32_t TimeBias, int32_t LocaleId, int32_t& UpdateRate, bool Advise,
                             int32_t, int32_t) {
  TComPtr<IOPCServer> Server = OwnerActive() ? Owner->GetServerIF() : TComPtr<IOPCServer>();
  if (!Server) return;
  ServerHandle = -1;
  ForgetCalls();
  TBstr GroupName(Name);
  LONG Bias = TimeBias;
  FLOAT Band = DeadBand;
  OPCHANDLE Handle = 0;
  DWORD Revised = static_cast<DWORD>(UpdateRate);
  OPCCheck(Server->AddGroup(GroupName.get(), Active ? TRUE : FALSE, static_cast<DWORD>(UpdateRate),
                            static_cast<OPCHANDLE>(ClientHandle), &Bias, &Band, static_cast<DWORD>(LocaleId), &Handle,
                            &Revised, IID_IOPCItemMgt, reinterpret_cast<IUnknown**>(FIGroup.put())));
  if (!FIGroup) {
    // Success with nothing to hold on to: the group must not stay on the server.
    Server->RemoveGroup(Handle, FALSE);
    throw EOPCGroupException(L"Group interface not found");
  }
  ServerHandle = static_cast<int32_t>(Handle);
  SecureProxy(FIGroup.get());
  IUnknown* G = FIGroup.get();
  Owner->QueryServerInterface(G, IID_IOPCGroupStateMgt, FIGroupState);
  if (FAILED(Owner->QueryServerInterface(G, IID_IOPCSyncIO2, FISyncIO2)) || !FISyncIO2)
    Owner->QueryServerInterface(G, IID_IOPCSyncIO, FISyncIO);
  if (FAILED(Owner->QueryServerInterface(G, IID_IOPCAsyncIO3, FIAsyncIO3)) || !FIAsyncIO3)
    if (FAILED(Owner->QueryServerInterface(G, IID_IOPCAsyncIO2, FIAsyncIO2)) || !FIAsyncIO2)
      Owner->QueryServerInterface(G, IID_IOPCAsyncIO, FIAsyncIO);
  UpdateRate = static_cast<int32_t>(Revised);
  // Known before the first callback: a server may prime the subscription at once.
  GId = ClientHandle;
  if (!Advise) return;
  std::wstring Da2Failure;  // the DA 2.0 subscription's failure, if tried
  if (Owner->Version2orHigher()) {
    TComPtr<TToviDataCallback> Sink(new TToviDataCallback(this));
    Sink->Attach();
    if (Sink->RetCode == S_OK) {
      FIDataChange = Sink;
      return;
    }
    Sink->OPCGroup.Cut();
    Da2Failure = L"IConnectionPoint::Advise(IOPCDataCallback) failed: " + ErrorCodeToMessage(Sink->RetCode) + L"; ";
  }
  TComPtr<TToviAdviseSink> Sink(new TToviAdviseSink(this));
  Sink->Attach();
  if (Sink->RetCode != S_OK) {
    Sink->OPCGroup.Cut();
    // A DA 3.0 server need not offer the DA 1.0 data object: the text names the
    // call that failed and on what.
    const HRESULT Hr = Sink->RetCode;
    const std::wstring Call = Sink->DataObject ? L"IDataObject::DAdvise failed: "
                                               : L"IUnknown::QueryInterface(IDataObject) failed: the group offers no "
                                                 L"DA 1.0 data subscription: ";
    throw EOleSysError(Da2Failure + Call + ErrorCodeToMessage(Hr), Hr);
  }
  FIAdviseSink = Sink;
}

void TToviCOMGroup::ReleaseSinks(bool Unadvise) {
  if (FIDataChange) {
    FIDataChange->OPCGroup.Cut();  // waits for a callback in progress
    if (Unadvise && FIDataChange->RetCode == S_OK && FIGroup)
      DisconnectSink(FIGroup.get(), IID_IOPCDataCallback, FIDataChange->Cookie);
    DropExternalReferences(FIDataChange.get());
    FIDataChange.reset();
  }
  if (FIAdviseSink) {
    FIAdviseSink->OPCGroup.Cut();
    if (Unadvise && FIAdviseSink->WriteRetCode == S_OK && FIGroup)
      DataUnadvise(FIGroup.get(), FIAdviseSink->WriteCookie);
    if (Unadvise && FIAdviseSink->RetCode == S_OK && FIGroup) DataUnadvise(FIGroup.get(), FIAdviseSink->Cookie);
    FIAdviseSink->WriteRetCode = FIAdviseSink->RetCode = E_FAIL;
    DropExternalReferences(FIAdviseSink.get());
    FIAdviseSink.reset();
  }
}

void TToviCOMGroup::RemoveGroup(bool ShutdownFromServer, int32_t& ServerHandle) {
  const bool Abandon = Owner && Owner->Unresponsive();
  LetGo(FISyncIO, Abandon);
  LetGo(FISyncIO2, Abandon);
  LetGo(FIAsyncIO, Abandon);
  LetGo(FIAsyncIO2, Abandon);
  LetGo(FIAsyncIO3, Abandon);
  LetGo(FIGroupState, Abandon);
  if (Abandon) ServerHandle = -1;
  try {
    ReleaseSinks(!Abandon);
  } catch (...) {
  }
  LetGo(FIGroup, Abandon);
  if (ShutdownFromServer) ServerHandle = -1;
  if (ServerHandle != -1 && OwnerActive()) {
    if (TComPtr<IOPCServer> Server = Owner->GetServerIF())
      Server->RemoveGroup(static_cast<OPCHANDLE>(ServerHandle), FALSE);
  }
  ServerHandle = -1;
  GId = -1;
  ForgetCalls();
}

void TToviCOMGroup::SetName(const std::wstring& Name) {
  if (!FIGroupState) return;
  TBstr N(Name);
  OPCCheck(FIGroupState->SetName(N.get()));
}

void TToviCOMGroup::GetState(tToviGroupStateRec& State) {
  if (!FIGroupState) return;  // a server group without state interface: the record stays as it is
  DWORD Rate = 0, Lcid = 0;
  BOOL Active = FALSE;
  TCoTaskMem<wchar_t> Name;
  LONG Bias = 0;
  FLOAT Band = 0;
  OPCHANDLE Client = 0, Server = 0;
  OPCCheck(FIGroupState->GetState(&Rate, &Active, Name.put(), &Bias, &Band, &Lcid, &Client, &Server));
  State.UpdateRate = static_cast<int32_t>(Rate);
  State.IsActive = Active != FALSE;
  State.Name = Name ? Name.get() : L"";
  State.TimeBias = Bias;
  State.DeadBand = Band;
  State.LocaleId = static_cast<int32_t>(Lcid);
  State.ClientHandle = static_cast<int32_t>(Client);
  State.ServerHandle = static_cast<int32_t>(Server);
  State.Holdtime = 0;
  State.Waittime = 0;
}

void TToviCOMGroup::SetState(int32_t& UpdateRate, bool Active, int32_t TimeBias, float DeadBand, int32_t LocaleId,
                             int32_t ClientHandle, int32_t, int32_t) {
  if (!FIGroupState) return;
  DWORD Requested = static_cast<DWORD>(UpdateRate), Revised = Requested, Lcid = static_cast<DWORD>(LocaleId);
  BOOL On = Active ? TRUE : FALSE;
  LONG Bias = TimeBias;
  FLOAT Band = DeadBand;
  OPCHANDLE Client = static_cast<OPCHANDLE>(ClientHandle);
  OPCCheck(FIGroupState->SetState(&Requested, &Revised, &On, &Bias, &Band, &Lcid, &Client));
  UpdateRate = static_cast<int32_t>(Revised);
}

bool TToviCOMGroup::AddItems(TList& ItemList, bool Add) {
  for (int I = 0; I < ItemList.Count(); ++I)
    if (ItemAt(ItemList, I)->FServerHandle != -1)
      throw EOPCGroupException(Format(L"Item %ls already exists on OPC server", ItemAt(ItemList, I)->FItemID.c_str()));
  if (!FIGroup || ItemList.Count() == 0) return false;
  const DWORD N = static_cast<DWORD>(ItemList.Count());
  std::vector<OPCITEMDEF> Defs(N);
  for (DWORD I = 0; I < N; ++I) {
    TToviItemData* Item = ItemAt(ItemList, static_cast<int>(I));
    Defs[I].szAccessPath = InText(Item->FAccessPath);
    Defs[I].szItemID = InText(Item->FItemID);
    Defs[I].bActive = Item->FIsActive ? TRUE : FALSE;
    Defs[I].hClient = Item->ClientHandle();
    Defs[I].vtRequestedDataType = static_cast<VARTYPE>(Item->FRequesttype & 0xFFFF);
  }
  TItemResults Results;
  TCoTaskMem<HRESULT> Errors;
  OPCCheck(Add ? FIGroup->AddItems(N, Defs.data(), Results.put(), Errors.put())
               : FIGroup->ValidateItems(N, Defs.data(), FALSE, Results.put(), Errors.put()));
  Results.SetCount(N);
  const HRESULT* ItemErrors = Results ? Errors.get() : nullptr;
  bool All = true;
  for (DWORD I = 0; I < N; ++I) {
    TToviItemData* Item = ItemAt(ItemList, static_cast<int>(I));
    const HRESULT E = ItemErrors ? ItemErrors[I] : E_FAIL;
    Item->TakeResult(E, false);
    if (FAILED(E)) {
      All = false;
      continue;
    }
    if (Add) {
      Item->FServerHandle = static_cast<int32_t>(Results[I].hServer);
      Item->FGroupKey = FKey;
    }
    Item->FCanonicalDatatype = Results[I].vtCanonicalDataType;
    Item->FAccessRights = static_cast<int32_t>(Results[I].dwAccessRights);
  }
  return All;
}

bool TToviCOMGroup::RemoveItems(bool ShutdownFromServer, TList& ItemList) {
  if (ShutdownFromServer) {
    for (int I = 0; I < ItemList.Count(); ++I) {
      ItemAt(ItemList, I)->FServerHandle = -1;
      ItemAt(ItemList, I)->FGroupKey = 0;
    }
    return false;
  }
  RequireOnServer(ItemList);
  if (!FIGroup || ItemList.Count() == 0) return false;
  std::vector<OPCHANDLE> Handles = ServerHandles(ItemList);
  TCoTaskMem<HRESULT> Errors;
  HRESULT Hr = FIGroup->RemoveItems(static_cast<DWORD>(Handles.size()), Handles.data(), Errors.put());
  bool All = true;
  for (int I = 0; I < ItemList.Count(); ++I) {
    TToviItemData* Item = ItemAt(ItemList, I);
    const HRESULT E = Errors ? Errors[I] : Hr;
    Item->FServerHandle = -1;
    Item->FGroupKey = 0;
    Item->TakeResult(E, false);
    All = All && SUCCEEDED(E);
  }
  return All;
}

bool TToviCOMGroup::SetActiveState(TList& ItemList, bool Active) {
  RequireOnServer(ItemList);
  if (!FIGroup || ItemList.Count() == 0) return false;
  std::vector<OPCHANDLE> Handles = ServerHandles(ItemList);
  TCoTaskMem<HRESULT> Errors;
  OPCCheck(FIGroup->SetActiveState(static_cast<DWORD>(Handles.size()), Handles.data(), Active ? -1 : 0, Errors.put()));
  bool All = TakeErrors(ItemList, Errors.get(), false);
  for (int I = 0; I < ItemList.Count(); ++I)
    if (ItemAt(ItemList, I)->LastError() == 0) ItemAt(ItemList, I)->FIsActive = Active;
  return All;
}

bool TToviCOMGroup::SetDatatypes(TList& ItemList) {
  if (!FIGroup || ItemList.Count() == 0) return false;
  std::vector<OPCHANDLE> Handles = ServerHandles(ItemList);
  std::vector<VARTYPE> Types(Handles.size());
  for (int I = 0; I < ItemList.Count(); ++I) Types[I] = static_cast<VARTYPE>(ItemAt(ItemList, I)->FRequesttype & 0xFFFF);
  TCoTaskMem<HRESULT> Errors;
  OPCCheck(FIGroup->SetDatatypes(static_cast<DWORD>(Handles.size()), Handles.data(), Types.data(), Errors.put()));
  return TakeErrors(ItemList, Errors.get(), false);
}

bool TToviCOMGroup::SyncRead(TList& ItemList, bool ReadFromCache) {
  IOPCSyncIO* Io = FISyncIO2 ? static_cast<IOPCSyncIO*>(FISyncIO2.get()) : FISyncIO.get();
  if (!Io || ItemList.Count() == 0) return false;
  std::vector<OPCHANDLE> Handles = ServerHandles(ItemList);
  TItemStates States;
  TCoTaskMem<HRESULT> Errors;
  OPCCheck(Io->Read(ReadFromCache ? OPC_DS_CACHE : OPC_DS_DEVICE, static_cast<DWORD>(Handles.size()), Handles.data(),
                    States.put(), Errors.put()));
  States.SetCount(static_cast<DWORD>(Handles.size()));
  // An answer without its arrays fails every item.
  const HRESULT* ItemErrors = States ? Errors.get() : nullptr;
  bool All = true;
  TLocalTimes& Times = LocalTimes();
  for (int I = 0; I < ItemList.Count(); ++I) {
    TToviItemData* Item = ItemAt(ItemList, I);
    const HRESULT E = ItemErrors ? ItemErrors[I] : E_FAIL;
    if (FAILED(E)) {
      Item->TakeResult(E, true);
      All = false;
      continue;
    }
    TVariant Value;
    const HRESULT Taken = TakeServerValue(Value, States[I].vDataValue, true);  // taken over rather than copied
    Item->TakeReading(Value, States[I].wQuality, Times.Convert(States[I].ftTimeStamp), Taken, false);
    All = All && SUCCEEDED(Taken);
  }
  return All;
}

void TToviCOMGroup::VQTWrite(TList& ItemList, bool Asynchronous) {
  const DWORD N = static_cast<DWORD>(ItemList.Count());
  TWantValues Values(ItemList);
  std::vector<OPCITEMVQT> Vqt(N);
  for (DWORD I = 0; I < N; ++I) {
    TToviItemData* Item = ItemAt(ItemList, static_cast<int>(I));
    Vqt[I].vDataValue = Values.V[I];
    Vqt[I].bQualitySpecified = Item->FWantQuality >= 0 ? -1 : 0;
    Vqt[I].wQuality = static_cast<WORD>(Item->FWantQuality & 0xFFFF);
    Vqt[I].bTimeStampSpecified = Item->FWantTimeStamp > 0 ? -1 : 0;
    if (Item->FWantTimeStamp > 0) Vqt[I].ftTimeStamp = LocalDateTimeToFileTime(Item->FWantTimeStamp);
  }
  std::vector<OPCHANDLE> Handles = ServerHandles(ItemList);
  TCoTaskMem<HRESULT> Errors;
  if (Asynchronous) {
    AsyncCall(
        [&](DWORD TId, DWORD& Cancel) {
          OPCCheck(FIAsyncIO3->WriteVQT(N, Handles.data(), Vqt.data(), TId, &Cancel, Errors.put()));
        },
        TToviCallResults::ckWrite);
  } else {
    LASTSERVERTASK = 0;
    OPCCheck(FISyncIO2->WriteVQT(N, Handles.data(), Vqt.data(), Errors.put()));
  }
  TakeErrors(ItemList, Errors.get(), true);
}

bool TToviCOMGroup::SyncWrite(TList& ItemList) {
  if ((!FISyncIO2 && !FISyncIO) || ItemList.Count() == 0) return false;
  if (FISyncIO2) {
    VQTWrite(ItemList, false);
  } else {
    TWantValues Values(ItemList);
    std::vector<OPCHANDLE> Handles = ServerHandles(ItemList);
    TCoTaskMem<HRESULT> Errors;
    OPCCheck(FISyncIO->Write(static_cast<DWORD>(Handles.size()), Handles.data(), Values.V.data(), Errors.put()));
    TakeErrors(ItemList, Errors.get(), true);
    for (int I = 0; I < ItemList.Count(); ++I) {
      TToviItemData* Item = ItemAt(ItemList, I);
      if (Item->LastError() != 0) continue;
      TVariant Value = Item->FWantValue;
      Item->TakeReading(Value, 0xC0, Item->TimeStamp(), 0, false);
    }
  }
  for (int I = 0; I < ItemList.Count(); ++I)
    if (ItemAt(ItemList, I)->LastError() != 0) return false;
  return true;
}

bool TToviCOMGroup::AsyncWrite(TList& ItemList) {
  if ((!FIAsyncIO3 && !FIAsyncIO2 && !FIAsyncIO) || ItemList.Count() == 0) return false;
  if (FIAsyncIO3) {
    VQTWrite(ItemList, true);
    for (int I = 0; I < ItemList.Count(); ++I)
      if (ItemAt(ItemList, I)->LastError() != 0) return false;
    return true;
  }
  // DA 1.0: the completion comes as a write-complete stream under the ID the
  // call answers, where the server offers that stream.
  if (FIAsyncIO2 || DA1WriteConnection()) return StartWrite(ItemList, false, nullptr);
  const DWORD Connection = DA1Connection();
  TWantValues Values(ItemList);
  std::vector<OPCHANDLE> Handles = ServerHandles(ItemList);
  const DWORD N = static_cast<DWORD>(Handles.size());
  TCoTaskMem<HRESULT> Errors;
  // The server offers no write-complete stream: no write completion will
  // come, so the call is not kept open; it stays cancellable.
  DWORD Id = 0;
  const DWORD TId = StartTransaction(TToviCallResults::ckWrite);
  CallMade(TId, 0, false);
  OPCCheck(FIAsyncIO->Write(Connection, N, Handles.data(), Values.V.data(), &Id, Errors.put()));
  LASTSERVERTASK = Id;
  return TakeErrors(ItemList, Errors.get(), true);
}

bool TToviCOMGroup::StartWrite(TList& ItemList, bool Reported, uint32_t* Transaction) {
  TWantValues Values(ItemList);
  std::vector<OPCHANDLE> Handles = ServerHandles(ItemList);
  const DWORD N = static_cast<DWORD>(Handles.size());
  TCoTaskMem<HRESULT> Errors;
  IOPCAsyncIO2* Io2 = FIAsyncIO3 ? static_cast<IOPCAsyncIO2*>(FIAsyncIO3.get()) : FIAsyncIO2.get();
  const DWORD Connection = Io2 ? 0 : DA1WriteConnection();
  AsyncCall(
      [&](DWORD TId, DWORD& Id) {
        if (Io2)
          OPCCheck(Io2->Write(N, Handles.data(), Values.V.data(), TId, &Id, Errors.put()));
        else
          OPCCheck(FIAsyncIO->Write(Connection, N, Handles.data(), Values.V.data(), &Id, Errors.put()));
      },
      TToviCallResults::ckWrite, Reported, Transaction);
  return TakeErrors(ItemList, Errors.get(), true);
}

bool TToviCOMGroup::AsyncRead(TList& ItemList) {
  if ((!FIAsyncIO3 && !FIAsyncIO2 && !FIAsyncIO) || ItemList.Count() == 0) return false;
  return StartRead(ItemList, false, nullptr);
}

bool TToviCOMGroup::StartRead(TList& ItemList, bool Reported, uint32_t* Transaction) {
  std::vector<OPCHANDLE> Handles = ServerHandles(ItemList);
  const DWORD N = static_cast<DWORD>(Handles.size());
  TCoTaskMem<HRESULT> Errors;
  IOPCAsyncIO2* Io2 = FIAsyncIO3 ? static_cast<IOPCAsyncIO2*>(FIAsyncIO3.get()) : FIAsyncIO2.get();
  const DWORD Connection = Io2 ? 0 : DA1Connection();
  AsyncCall(
      [&](DWORD TId, DWORD& Id) {
        if (Io2)
          OPCCheck(Io2->Read(N, Handles.data(), TId, &Id, Errors.put()));
        else
          OPCCheck(FIAsyncIO->Read(Connection, OPC_DS_DEVICE, N, Handles.data(), &Id, Errors.put()));
      },
      TToviCallResults::ckRead, Reported, Transaction);
  return TakeErrors(ItemList, Errors.get(), true);
}

void TToviCOMGroup::RefreshMaxAge(int32_t MaxAge) {
  if (!FIAsyncIO3 && !FIAsyncIO2 && !FIAsyncIO) return;
  StartRefresh(MaxAge, false, nullptr);
}

void TToviCOMGroup::StartRefresh(int32_t MaxAge, bool Reported, uint32_t* Transaction) {
  const OPCDATASOURCE Source = MaxAge == 0 ? OPC_DS_DEVICE : OPC_DS_CACHE;
  const DWORD Connection = FIAsyncIO3 || FIAsyncIO2 ? 0 : DA1Connection();
  AsyncCall(
      [&](DWORD TId, DWORD& Id) {
        if (FIAsyncIO3)
          OPCCheck(FIAsyncIO3->RefreshMaxAge(static_cast<DWORD>(MaxAge), TId, &Id));
        else if (FIAsyncIO2)
          OPCCheck(FIAsyncIO2->Refresh2(Source, TId, &Id));
        else
          OPCCheck(FIAsyncIO->Refresh(Connection, Source, &Id));
      },
      TToviCallResults::ckRefresh, Reported, Transaction);
}

void TToviCOMGroup::CheckReportedCalls(TToviCallResults::TKind Kind) const {
  if (FIAsyncIO3 || FIAsyncIO2) {
    if (!FIDataChange || FIDataChange->RetCode != S_OK)
      throw EOPCGroupException(L"The group has no data callback: no completion could come back");
    return;
  }
  if (!FIAsyncIO) throw EOPCGroupException(L"The server's group takes no asynchronous calls");
  if (Kind == TToviCallResults::ckCancel) return;
  // DA 1.0: reads and refreshes complete in the data stream, writes in the
  // write-complete stream, each subscribed to on its own.
  DA1Connection();
  if (Kind == TToviCallResults::ckWrite && !DA1WriteConnection())
    throw EOPCGroupException(
        L"The group has no write-complete subscription (the DA 1.0 server refused it): no write completion could "
        L"come back");
}

bool TToviCOMGroup::AsyncReadCall(TList& ItemList, uint32_t& Transaction) {
  Transaction = 0;
  CheckReportedCalls(TToviCallResults::ckRead);
  if (ItemList.Count() == 0) return false;
  return StartRead(ItemList, true, &Transaction);
}

bool TToviCOMGroup::AsyncWriteCall(TList& ItemList, uint32_t& Transaction) {
  Transaction = 0;
  CheckReportedCalls(TToviCallResults::ckWrite);
  if (ItemList.Count() == 0) return false;
  return StartWrite(ItemList, true, &Transaction);
}

void TToviCOMGroup::RefreshCall(int32_t MaxAge, uint32_t& Transaction) {
  Transaction = 0;
  CheckReportedCalls(TToviCallResults::ckRefresh);
  StartRefresh(MaxAge, true, &Transaction);
}

bool TToviCOMGroup::CancelCall(uint32_t Transaction) {
  CheckReportedCalls(TToviCallResults::ckCancel);
  uint32_t Server = 0;
  auto Find = [&] {
    return std::find_if(FOpenCalls.begin(), FOpenCalls.end(),
                        [&](const TOpenCall& C) { return C.Client == Transaction; });
  };
  {
    TLockGuard L(FCallsLock);
    auto It = Find();
    // A call still inside its server call has no cancel ID yet.
    if (Transaction == 0 || It == FOpenCalls.end() || !It->Made) return false;
    Server = It->Server;
  }
  if (FIAsyncIO3 || FIAsyncIO2) {
    IOPCAsyncIO2* Io2 = FIAsyncIO3 ? static_cast<IOPCAsyncIO2*>(FIAsyncIO3.get()) : FIAsyncIO2.get();
    // The call stays open: its cancel completion, or its completion when the
    // server finished first, ends it.
    OPCCheck(Io2->Cancel2(Server));
    return true;
  }
  OPCCheck(FIAsyncIO->Cancel(Server));
  // DA 1.0 sends no cancel completion: the call ends here, and its cancel
  // completion is posted as a DA 2.0 server would send it. A stream that
  // completed the call while the cancel was on its way was its completion.
  bool Reported = false;
  {
    TLockGuard L(FCallsLock);
    auto It = Find();
    if (It == FOpenCalls.end()) return true;
    Reported = It->Reported;
    EndCall(static_cast<size_t>(It - FOpenCalls.begin()));
  }
  if (Reported)
    PostToComponent(msgCallComplete, GId, new TToviCallResults(TToviCallResults::ckCancel, Transaction));
  return true;
}

void TToviCOMGroup::CancelLastAsyncCall() {
  uint32_t Task;
  {
    TLockGuard L(FCallsLock);
    Task = LASTSERVERTASK.exchange(0);
    const uint32_t Last = std::exchange(FLastCall, 0);
    // DA 1.0 sends no cancel completion: the call ends here. A DA 2.0/3.0 call
    // stays open for its cancel completion, or its completion when the server
    // finished first.
    if (FIAsyncIO && !FIAsyncIO2 && !FIAsyncIO3)
      for (size_t I = 0; I < FOpenCalls.size(); ++I)
        if (FOpenCalls[I].Client == Last) {
          FOpenCalls.erase(FOpenCalls.begin() + static_cast<std::ptrdiff_t>(I));
          break;
        }
  }
  if (Task == 0) return;
  if (FIAsyncIO3)
    OPCCheck(FIAsyncIO3->Cancel2(Task));
  else if (FIAsyncIO2)
    OPCCheck(FIAsyncIO2->Cancel2(Task));
  else if (FIAsyncIO)
    OPCCheck(FIAsyncIO->Cancel(Task));
}

bool TToviCOMGroup::GetEUInfos(TList& ItemList) {
  if (!FIGroup || ItemList.Count() == 0) return false;
  // The group's enumerator lists every item of the group on the server in an
  // order of its own: the listed items are picked from it by client handle.
  std::unordered_map<uint32_t, TToviItemData*> Wanted;
  for (int I = 0; I < ItemList.Count(); ++I) {
    TToviItemData* Item = ItemAt(ItemList, I);
    if (Item && Item->FGroupKey.load() == FKey) Wanted.emplace(Item->ClientHandle(), Item);
  }
  if (Wanted.empty()) return false;
  TComPtr<IEnumOPCItemAttributes> Enum;
  if (FAILED(FIGroup->CreateEnumerator(IID_IEnumOPCItemAttributes, reinterpret_cast<IUnknown**>(Enum.put()))) ||
      !Enum)
    return false;
  const size_t Listed = Wanted.size();
  size_t Found = 0;
  // S_FALSE ends the enumeration (fewer records than asked for), it is no
  // failure. A server that never ends one is stopped at a bound.
  for (uint64_t Seen = 0; Found < Listed && Seen < (1u << 26);) {
    const ULONG Asked = 1000;
    TItemAttributes Attrs;
    ULONG Fetched = 0;
    const HRESULT Hr = Enum->Next(Asked, Attrs.put(), &Fetched);
    Attrs.SetCount(Attrs ? std::min(Fetched, Asked) : 0);
    if (FAILED(Hr)) break;
    for (DWORD I = 0; I < Attrs.Count(); ++I) {
      auto It = Wanted.find(Attrs[I].hClient);
      if (It == Wanted.end() || !It->second) continue;
      TToviItemData* Item = It->second;
      It->second = nullptr;  // a record listed twice is taken once
      ++Found;
      Item->FEUType = static_cast<int32_t>(Attrs[I].dwEUType);
      if (FAILED(TakeServerValue(Item->FEUInfo, Attrs[I].vEUInfo, true))) Item->FEUInfo = TVariant::Null();
    }
    Seen += Attrs.Count();
    if (Hr != S_OK || Attrs.Count() == 0) break;
  }
  return Found == Listed;
}

// ================================================================ data callback

TToviDataCallback::TToviDataCallback(TToviCOMGroup* aOPCGroup) : OPCGroup(aOPCGroup) {}

void TToviDataCallback::Attach() {
  TToviCOMGroup* G;
  {
    // Not held across the advise: a server may prime the subscription inside it.
    TSinkLink<TToviCOMGroup>::TUse Use(OPCGroup);
    G = Use.Get();
  }
  RetCode = G ? ConnectSink(G->IGroup(), IID_IOPCDataCallback, static_cast<IOPCDataCallback*>(this), Cookie) : E_FAIL;
}

namespace {

// The group a callback is for, or null: another group's handle, or a group
// that has let go of its sink.
TToviCOMGroup* GroupFor(const TSinkLink<TToviCOMGroup>::TUse& Use, OPCHANDLE hGroup) {
  TToviCOMGroup* Group = Use.Get();
  return Group && static_cast<OPCHANDLE>(Group->GId) == hGroup ? Group : nullptr;
}

}  // namespace

namespace {

// Readings of a data change or read completion into the group's items, posted
// to its component.
// Results: a call of IToviGroupCalls, whose completion goes out as
// msgCallComplete with each item's reading kept beside the item's own.
void TakeReadings(TToviCOMGroup* G, OPCHANDLE hGroup, DWORD dwCount, OPCHANDLE* phClientItems, VARIANT* pvValues,
                  WORD* pwQualities, FILETIME* pftTimeStamps, HRESULT* pErrors, TToviCallResults* Results = nullptr) {
  TOwned<TToviCallResults> OwnedResults(Results);
  if (dwCount && (!phClientItems || !pvValues || !pwQualities || !pftTimeStamps || !pErrors)) return;
  TOwned<TToviItemList> List(Results ? nullptr : new TToviItemList);
  TToviItemList* Out = Results ? static_cast<TToviItemList*>(Results) : List.get();
  Out->Reserve(static_cast<int>(std::min<DWORD>(dwCount, 1u << 20)));
  {
    TLockGuard Delivering(G->DeliveryLock());
    const TToviItemLookup Lookup;
    const uint32_t Delivery = NextNonZero(DeliveryCounter);
    TLocalTimes& Times = LocalTimes();
    for (DWORD I = 0; I < dwCount; ++I) {
      TToviItemData* Item = CallbackItem(Lookup, phClientItems[I], G->Key(), Delivery);
      if (!Item) continue;
      TVariant Value;
      const HRESULT Taken = TakeServerValue(Value, pvValues[I], false);
      const TDateTime Time = Times.Convert(pftTimeStamps[I]);
      const HRESULT Error = FAILED(Taken) ? Taken : pErrors[I];
      if (Results) {
        TToviCallResults::TEntry E;
        E.Value = Value;
        E.Quality = pwQualities[I];
        E.TimeStamp = Time;
        E.Error = Error;
        Item->TakeReading(Value, pwQualities[I], Time, Error, true);
        Results->AddEntry(Item, std::move(E));
      } else {
        Item->TakeReading(Value, pwQualities[I], Time, Error, true);
        List->Add(Item);
      }
    }
    Out->KnownWhole(Lookup);
  }
  if (Results)
    G->PostToComponent(msgCallComplete, static_cast<int32_t>(hGroup), OwnedResults.release());
  else
    G->PostToComponent(msgDataChange, static_cast<int32_t>(hGroup), List.release());
}

}  // namespace

HRESULT STDMETHODCALLTYPE TToviDataCallback::OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT, HRESULT,
                                                          DWORD dwCount, OPCHANDLE* phClientItems, VARIANT* pvValues,
                                                          WORD* pwQualities, FILETIME* pftTimeStamps,
                                                          HRESULT* pErrors) {
  try {
    // Held to the end: the group, its connection and component stay meanwhile.
    TSinkLink<TToviCOMGroup>::TUse Use(OPCGroup);
    TToviCOMGroup* G = GroupFor(Use, hGroup);
    if (!G) return S_OK;
    // Not 0: the result of a refresh, which one of the group's calls must have asked for.
    bool Reported = false;
    if (dwTransid != 0 && !G->ClearTaskId(dwTransid, Reported)) return S_OK;
    TakeReadings(G, hGroup, dwCount, phClientItems, pvValues, pwQualities, pftTimeStamps, pErrors,
                 Reported ? new TToviCallResults(TToviCallResults::ckRefresh, dwTransid) : nullptr);
  } catch (...) {
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TToviDataCallback::OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT, HRESULT,
                                                            DWORD dwCount, OPCHANDLE* phClientItems,
                                                            VARIANT* pvValues, WORD* pwQualities,
                                                            FILETIME* pftTimeStamps, HRESULT* pErrors) {
  try {
    TSinkLink<TToviCOMGroup>::TUse Use(OPCGroup);
    TToviCOMGroup* G = GroupFor(Use, hGroup);
    bool Reported = false;
    if (!G || !G->ClearTaskId(dwTransid, Reported)) return S_OK;
    TakeReadings(G, hGroup, dwCount, phClientItems, pvValues, pwQualities, pftTimeStamps, pErrors,
                 Reported ? new TToviCallResults(TToviCallResults::ckRead, dwTransid) : nullptr);
  } catch (...) {
  }
  return S_OK;
}

namespace {

// Results of a write completion into the group's items, posted to its
// component as msgWriteComplete or msgWriteError; with Results (a call of
// IToviGroupCalls) as msgCallComplete, each item's result kept beside it.
void TakeWriteResults(TToviCOMGroup* G, OPCHANDLE hGroup, DWORD dwCount, const OPCHANDLE* pClienthandles,
                      const HRESULT* pErrors, TToviCallResults* Results = nullptr) {
  TOwned<TToviCallResults> OwnedResults(Results);
  if (dwCount && (!pClienthandles || !pErrors)) return;
  if (Results) {
    {
      TLockGuard Delivering(G->DeliveryLock());
      const TToviItemLookup Lookup;
      const uint32_t Delivery = NextNonZero(DeliveryCounter);
      for (DWORD I = 0; I < dwCount; ++I) {
        TToviItemData* Item = CallbackItem(Lookup, pClienthandles[I], G->Key(), Delivery);
        if (!Item) continue;
        Item->SetLastError(pErrors[I]);
        if (pErrors[I] != S_OK) Item->TakeQuality(0);
        TToviCallResults::TEntry E;
        E.Error = pErrors[I];
        Results->AddEntry(Item, std::move(E));
      }
      Results->KnownWhole(Lookup);
    }
    G->PostToComponent(msgCallComplete, static_cast<int32_t>(hGroup), OwnedResults.release());
    return;
  }
  TOwned<TToviWriteResults> List(new TToviWriteResults);
  int Failed = 0;
  {
    TLockGuard Delivering(G->DeliveryLock());
    const TToviItemLookup Lookup;
    const uint32_t Delivery = NextNonZero(DeliveryCounter);
    for (DWORD I = 0; I < dwCount; ++I) {
      TToviItemData* Item = CallbackItem(Lookup, pClienthandles[I], G->Key(), Delivery);
      if (!Item) continue;
      if (pErrors[I] != S_OK) ++Failed;
      List->AddResult(Item, pErrors[I]);
    }
  }
  G->PostToComponent(Failed ? msgWriteError : msgWriteComplete, 0, List.release());
}

}  // namespace

HRESULT STDMETHODCALLTYPE TToviDataCallback::OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT,
                                                             DWORD dwCount, OPCHANDLE* pClienthandles,
                                                             HRESULT* pErrors) {
  try {
    TSinkLink<TToviCOMGroup>::TUse Use(OPCGroup);
    TToviCOMGroup* G = GroupFor(Use, hGroup);
    bool Reported = false;
    if (!G || !G->ClearTaskId(dwTransid, Reported)) return S_OK;
    TakeWriteResults(G, hGroup, dwCount, pClienthandles, pErrors,
                     Reported ? new TToviCallResults(TToviCallResults::ckWrite, dwTransid) : nullptr);
  } catch (...) {
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TToviDataCallback::OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) {
  try {
    TSinkLink<TToviCOMGroup>::TUse Use(OPCGroup);
    bool Reported = false;
    if (TToviCOMGroup* G = GroupFor(Use, hGroup); G && G->ClearTaskId(dwTransid, Reported) && Reported)
      G->PostToComponent(msgCallComplete, static_cast<int32_t>(hGroup),
                         new TToviCallResults(TToviCallResults::ckCancel, dwTransid));
  } catch (...) {
  }
  return S_OK;
}

// ================================================================ DA 1.0 advise sink

void TToviAdviseSink::Attach() {
  TToviCOMGroup* G;
  {
    TSinkLink<TToviCOMGroup>::TUse Use(OPCGroup);
    G = Use.Get();
  }
  DataObject = false;
  RetCode = G ? DataAdvise(G->IGroup(), this, OPCSTMFORMATDATATIME(), Cookie, DataObject) : E_FAIL;
  // Write completions come in a stream of their own. A server that refuses it
  // still serves reads, refreshes and data changes; its writes report nothing.
  bool Offered = false;
  WriteRetCode = G && RetCode == S_OK
                     ? DataAdvise(G->IGroup(), this, OPCSTMFORMATWRITECOMPLETE(), WriteCookie, Offered)
                     : E_FAIL;
}

void TToviAdviseSink::UnAdvise() {
  TToviCOMGroup* G;
  {
    TSinkLink<TToviCOMGroup>::TUse Use(OPCGroup);
    G = Use.Get();
  }
  if (WriteRetCode == S_OK && G) DataUnadvise(G->IGroup(), WriteCookie);
  if (RetCode == S_OK && G) DataUnadvise(G->IGroup(), Cookie);
  WriteRetCode = RetCode = E_FAIL;
}

namespace {

// The stream in GlobalHandle, decoded by Decode(Block, Size); false when it
// cannot be read or decoded.
template <class F>
bool DecodeGlobal(HGLOBAL GlobalHandle, F Decode) {
  const SIZE_T Size = GlobalSize(GlobalHandle);
  const auto* Block = static_cast<const uint8_t*>(GlobalLock(GlobalHandle));
  if (!Block) return false;
  bool Ok = false;
  try {
    Ok = Decode(Block, static_cast<size_t>(Size));
  } catch (...) {
  }
  GlobalUnlock(GlobalHandle);
  return Ok;
}

}  // namespace

void TToviAdviseSink::ToviOnDataChange(CLIPFORMAT Format, HGLOBAL GlobalHandle) {
  if (!GlobalHandle) return;
  if (Format == OPCSTMFORMATWRITECOMPLETE()) {
    OnWriteCompleteStream(GlobalHandle);
    return;
  }
  if (Format != OPCSTMFORMATDATA() && Format != OPCSTMFORMATDATATIME()) return;
  const bool WithTime = Format == OPCSTMFORMATDATATIME();
  TDataStream Stream;
  if (!DecodeGlobal(GlobalHandle, [&](const uint8_t* Block, size_t Size) {
        return DecodeDataStream(Block, Size, WithTime, Stream);
      }))
    return;
  TSinkLink<TToviCOMGroup>::TUse Use(OPCGroup);
  TToviCOMGroup* G = Use.Get();
  if (!G || !G->IGroup()) return;
  // DA 1.0: the stream names the server's transaction; 0 is a subscription update.
  TToviCOMGroup::TEndedCall Call;
  if (Stream.TransactionID != 0 && !G->ClearServerTaskId(Stream.TransactionID, false, Call)) return;
  // A call of IToviGroupCalls has ended whatever the stream's status: its
  // completion goes out, as a DA 2.0 read completion would.
  if (FAILED(Stream.Status) && !Call.Reported) return;
  TOwned<TToviCallResults> Results(Call.Reported ? new TToviCallResults(Call.Kind, Call.Transaction) : nullptr);
  TOwned<TToviItemList> List(Results ? nullptr : new TToviItemList);
  TToviItemList* Out = Results ? static_cast<TToviItemList*>(Results.get()) : List.get();
  Out->Reserve(static_cast<int>(std::min<size_t>(Stream.Items.size(), 1u << 20)));
  {
    TLockGuard Delivering(G->DeliveryLock());
    const TToviItemLookup Lookup;
    const uint32_t Delivery = NextNonZero(DeliveryCounter);
    TLocalTimes& Times = LocalTimes();
    for (TDataStreamItem& S : Stream.Items) {
      TToviItemData* Item = CallbackItem(Lookup, S.ClientHandle, G->Key(), Delivery);
      if (!Item) continue;
      // As in DA 2.0 callbacks: the server's whole quality, and every reading
      // replaces the last one, its error included. A value the stream does not
      // hold readably leaves the item without one.
      const TDateTime Time = WithTime ? Times.Convert(S.TimeStamp) : Item->TimeStamp();
      const HRESULT Error = S.HasValue ? S_OK : OPC_BADTYPE;
      if (Results) {
        TToviCallResults::TEntry E;
        E.Value = S.Value;
        E.Quality = S.Quality;
        E.TimeStamp = Time;
        E.Error = Error;
        Item->TakeReading(S.Value, S.Quality, Time, Error, true);
        Results->AddEntry(Item, std::move(E));
      } else {
        Item->TakeReading(S.Value, S.Quality, Time, Error, true);
        List->Add(Item);
      }
    }
    Out->KnownWhole(Lookup);
  }
  if (Results)
    G->PostToComponent(msgCallComplete, G->GId, Results.release());
  else if (List->Count() > 0)
    G->PostToComponent(msgDataChange, G->GId, List.release());
}

void TToviAdviseSink::OnWriteCompleteStream(HGLOBAL GlobalHandle) {
  TWriteCompleteStream Stream;
  if (!DecodeGlobal(GlobalHandle, [&](const uint8_t* Block, size_t Size) {
        return DecodeWriteCompleteStream(Block, Size, Stream);
      }))
    return;
  TSinkLink<TToviCOMGroup>::TUse Use(OPCGroup);
  TToviCOMGroup* G = Use.Get();
  if (!G || !G->IGroup()) return;
  // Every write-complete stream answers a write: one the group never started is ignored.
  TToviCOMGroup::TEndedCall Call;
  if (!G->ClearServerTaskId(Stream.TransactionID, true, Call)) return;
  std::vector<OPCHANDLE> Handles;
  std::vector<HRESULT> Errors;
  Handles.reserve(Stream.Items.size());
  Errors.reserve(Stream.Items.size());
  for (const TWriteCompleteItem& It : Stream.Items) {
    Handles.push_back(It.ClientHandle);
    Errors.push_back(It.Error);
  }
  TakeWriteResults(G, static_cast<OPCHANDLE>(G->GId), static_cast<DWORD>(Handles.size()), Handles.data(),
                   Errors.data(), Call.Reported ? new TToviCallResults(TToviCallResults::ckWrite, Call.Transaction) : nullptr);
}

}  // namespace tovi

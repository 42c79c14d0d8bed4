#include "ToviCOMDA.h"

#include <algorithm>
#include <set>
#include <vector>

#include "ToviError.h"
#include "ToviIntfGen.h"
#include "ToviMasks.h"

namespace tovi {

namespace {

constexpr HRESULT OPC_UNKNOWNITEMID_SYNTAX = static_cast<HRESULT>(0xC0040008);
constexpr HRESULT OPC_BADRIGHTS = static_cast<HRESULT>(0xC0040006);
constexpr HRESULT OPC_WRITEONLY = static_cast<HRESULT>(0xC0040408);
constexpr HRESULT OPC_INVALID_PID = static_cast<HRESULT>(0xC0040203);

// What IOPCBrowse::GetProperties hands back: every string, value and array freed
// however the caller leaves.
// The properties of one item as a server hands them back: strings, values and array.
void FreeItemProperties(OPCITEMPROPERTIES& Item) {
  OPCITEMPROPERTY* Props = Item.pItemProperties;
  if (!Props) return;
  for (DWORD J = 0; J < Item.dwNumProperties; ++J) {
    CoTaskMemFree(Props[J].szItemID);
    CoTaskMemFree(Props[J].szDescription);
    VariantClear(&Props[J].vValue);
  }
  CoTaskMemFree(Props);
  Item.pItemProperties = nullptr;
}

using TItemPropertiesResult = TCoTaskArray<OPCITEMPROPERTIES, FreeItemProperties>;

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

// ================================================================ interfaces

IUnknown* TToviCOMDAConnection::FindInterface(REFIID Iid) {
  if (Iid == IID_IToviDAConnection) return static_cast<IToviDAConnection*>(this);
  return TToviCOMConnection::FindInterface(Iid);
}

TComPtr<IOPCServer> TToviCOMDAConnection::GetServerIF() {
  TComPtr<IOPCServer> Server;
  IUnknown* Unk = OPCServer();
  if (!Unk) return Server;
  if (FAILED(Unk->QueryInterface(IID_IOPCServer, Server.put_void())) || !Server)
    throw EIntfCastError(L"Interface not supported");
  return Server;
}

template <class T>
T* TToviCOMDAConnection::CachedInterface(TComPtr<T>& Cache, std::unique_ptr<TGIP>& Shared, REFIID Iid) {
  RequireConnection();
  if (!Cache) {
    TComPtr<IOPCServer> Server = GetServerIF();
    if (Server && SUCCEEDED(Server->QueryInterface(Iid, Cache.put_void())) && Cache && MultiThread())
      Shared = std::make_unique<TGIP>(Cache.get(), Iid);
  } else if (MultiThread() && Shared) {
    Shared->GetIntf(Cache.put_void());
  }
  return Cache.get();
}

IOPCItemProperties* TToviCOMDAConnection::GetItemPropertiesIF() {
  return CachedInterface(FIItemProps, FSharedItemProps, IID_IOPCItemProperties);
}

IOPCBrowse* TToviCOMDAConnection::GetBrowseIF() { return CachedInterface(FIIProps3, FSharedIProps3, IID_IOPCBrowse); }

IOPCBrowseServerAddressSpace* TToviCOMDAConnection::GetBrowseAddressSpaceIF() {
  return CachedInterface(FIBrowse2, FSharedBrowse2, IID_IOPCBrowseServerAddressSpace);
}

void TToviCOMDAConnection::InitInterfaces() {
  GetItemPropertiesIF();
  GetBrowseIF();
}

void TToviCOMDAConnection::ReleaseInterfaces() {
  FSharedItemProps.reset();
  FSharedIProps3.reset();
  FSharedBrowse2.reset();
  FIItemProps.reset();
  FIIProps3.reset();
  FIBrowse2.reset();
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
  std::vector<TBstr> Names;
  std::vector<LPWSTR> NamePtrs;
  for (int I = 0; I < ItemIds.Count(); ++I) Names.emplace_back(ItemIds.Strings(I));
  for (auto& N : Names) NamePtrs.push_back(N.get());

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
      E->FValue = TVariant::Attach(const_cast<VARIANT&>(P.vValue));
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
  if (!GetServerIF() || ItemId.empty()) return S_FALSE;
  IOPCItemProperties* Props = GetItemPropertiesIF();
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
  IOPCItemProperties* Props = GetItemPropertiesIF();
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
    if (Errors[I] == S_OK) {
      E->FValue = TVariant::Attach(Data[I]);  // the server's value, taken over rather than copied
    } else {
      Result = false;
    }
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
  IOPCItemProperties* Props = GetItemPropertiesIF();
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
  if (!Raw) throw EOPCServerException(L"Not connected to server");
  TCoTaskMem<wchar_t> Vendor(Raw->szVendorInfo);
  Status = *Raw;
  Status.szVendorInfo = nullptr;
  VendorInfo = Vendor ? Vendor.get() : L"";
}

bool TToviCOMDAConnection::DoTimer() {
  try {
    OPCSERVERSTATUS Status;
    std::wstring Vendor;
    ReadServerStatus(Status, Vendor);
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

TDateTime FileTimeToDateTimeIn(const FILETIME& Ft, const TIME_ZONE_INFORMATION* Zone) {
  if (Ft.dwLowDateTime == 0 || Ft.dwHighDateTime == 0) return 0;
  // Through the zone's rules for that very date: FileTimeToLocalFileTime applies
  // today's offset, an hour off for a time on the other side of a daylight-saving change.
  SYSTEMTIME Utc, Local;
  if (!FileTimeToSystemTime(&Ft, &Utc) || !SystemTimeToTzSpecificLocalTime(Zone, &Utc, &Local)) return 0;
  try {
    return SystemTimeToDateTime(Local);
  } catch (...) {
    return 0;
  }
}

TDateTime FileTimeToLocalDateTime(const FILETIME& Ft) { return FileTimeToDateTimeIn(Ft, nullptr); }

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
  E->IFCreateToviGroup = [](IToviConnection*, TComPtr<IToviGroup>&) {
    throw EOPCGroupException(L"Groups are not available in this build");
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

void AddElement(TList& List, const OPCBROWSEELEMENT& E) {
  auto* Item = new TToviBrowseItem;
  Item->Name = E.szName ? E.szName : L"";
  Item->ItemName = E.szItemID ? E.szItemID : L"";
  Item->IsItem = (E.dwFlagValue & IsItemFlag) != 0;
  Item->HasChilds = (E.dwFlagValue & HasChildrenFlag) != 0;
  Item->IsFolder = Item->HasChilds || !Item->IsItem;
  List.Add(Item);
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

// Disposes of the entries that are browse entries, then empties the list.
void ClearList(TList& List) {
  for (int I = 0; I < List.Count(); ++I) FreeObject(dynamic_cast<TToviBrowseItem*>(static_cast<TObject*>(List.Items(I))));
  List.TList::Clear();
}

}  // namespace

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
  return nullptr;
}

IOPCBrowseServerAddressSpace* TToviCOMDABrowser::GetBrowseInterface() {
  // The connection keeps the interface and lets go of it when it disconnects.
  IOPCBrowseServerAddressSpace* B = BrowsingOwner(*this)->GetBrowseAddressSpaceIF();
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
    IOPCBrowseServerAddressSpace* B = GetBrowseInterface();
    if (FAILED(B->ChangeBrowsePosition(BrowseTo, L"")))
      for (int I = 0; I < 51 && SUCCEEDED(B->ChangeBrowsePosition(BrowseUp, L"")); ++I) {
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
  // A list of entries is disposed of only once the new listing is made: the new
  // entries take over the memory of the old ones' texts. A large listing made
  // again so costs no allocation per text, and no memory the heap has handed
  // back to the system.
  TToviBrowseItems Old;
  if (auto* Owned = dynamic_cast<TToviBrowseItems*>(FBrowseItems))
    TakeEntries(*Owned, Old);
  else
    FBrowseItems->Clear();
  if (GetOrganization() == NsFlat || flat) {
    ListEntries(OpcFlat, *FBrowseItems, &Old);
  } else {
    if (FiFoldertype == 1 || FiFoldertype == 3) ListEntries(OpcBranch, *FBrowseItems);
    if (FiFoldertype == 2 || FiFoldertype == 3) ListEntries(OpcLeaf, *FBrowseItems);
  }
  return true;
}

void TToviCOMDABrowser::ListEntries(int BrowseType, TList& List, TToviBrowseItems* Recycle) {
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
  const int First = List.Count();
  int Reused = 0;
  ForEachEnumString(Names.get(), [&](const wchar_t* Name) {  // no enumerator: an empty listing
    TOwned<TToviBrowseItem> E(new TToviBrowseItem);
    if (Recycle && Reused < Recycle->Count()) {
      TToviBrowseItem* Old = Recycle->Items(Reused++);
      E->Name = std::move(Old->Name);
      E->ItemName = std::move(Old->ItemName);
    }
    E->IsFolder = Branch;
    E->HasChilds = Branch;
    E->IsItem = !Branch;
    E->Name.assign(Name);
    if (BrowseType == OpcFlat)
      E->ItemName.assign(E->Name);
    else
      E->ItemName.clear();
    List.Add(E.get());
    E.release();
  });
  if (BrowseType == OpcFlat) return;
  // The item IDs are asked for once the enumeration is over, not between its
  // calls: a server's enumerator may still depend on the browse position.
  for (int I = First; I < List.Count(); ++I) {
    auto* E = static_cast<TToviBrowseItem*>(List.Items(I));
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
  return nullptr;
}

void TToviCOMDA3Browser::ClearFolderList() { FreeObjects(FFolderList); }

IOPCBrowse* TToviCOMDA3Browser::GetBrowseInterface() {
  // The connection keeps the interface and lets go of it when it disconnects.
  IOPCBrowse* B = BrowsingOwner(*this)->GetBrowseIF();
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
    auto Restore = [&] {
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
    try {
      CollectFlat(Mask, Scratch);
    } catch (...) {
      Restore();
      throw;
    }
    Restore();
    ClearList(*FBrowseItems);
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
  ClearList(*FBrowseItems);
  TCoTaskMem<wchar_t> Continuation;
  std::set<std::wstring> Points;  // a server that hands a point back again would never end the listing
  IOPCBrowse* B = GetBrowseInterface();
  for (;;) {
    BOOL More = FALSE;
    TBrowseElements Elements;
    LPWSTR Point = Continuation.release();  // the call replaces it
    HRESULT Hr = B->Browse(ItemId.get(), &Point, 0, Filter, NameFilter.get(), Vendor.get(), FALSE, TRUE, 2,
                           PropIds.get(), &More, Elements.put_count(), Elements.put());
    *Continuation.put() = Point;
    CheckBrowseResult(Owner, Hr);
    for (DWORD I = 0; I < Elements.Count(); ++I) {
      const OPCBROWSEELEMENT& E = Elements[I];
      bool PlainItem = (E.dwFlagValue & IsItemFlag) && !(E.dwFlagValue & HasChildrenFlag);
      if (!PlainItem || ItemPassesFilter(E.ItemProperties, FiAccessRights, FiDataType)) AddElement(*FBrowseItems, E);
    }
    if (!Continuation || Trim(Continuation.get()).empty() || !Points.insert(Continuation.get()).second) break;
  }
  FCurrentFolder->Assign(FWantFolder.get());
  FChanged = false;
  return true;
}

void TToviCOMDA3Browser::CollectFlat(const std::wstring& Mask, TToviBrowseItems& Result) {
  Browse(false);
  // The level's entries are taken over from the browse list, not copied: the
  // items pass on to Result, the branches stay here until walked.
  TToviBrowseItems Level;
  TakeEntries(*FBrowseItems, Level);
  for (int I = 0; I < Level.Count(); ++I) {
    TToviBrowseItem* E = Level.Items(I);
    if (E->IsItem && (Mask.empty() || MatchesMask(E->ItemId(), Mask))) {
      Result.Add(E);  // Result owns it from here; it stays valid for the walk below
      Level.SetItems(I, nullptr);
    }
    if (E->IsFolder && MoveDown(E)) {
      CollectFlat(Mask, Result);
      Moveup();
    }
  }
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

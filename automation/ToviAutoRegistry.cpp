/*
 * Writes and removes the COM registration of the automation DLL under a given root key: a class
 * key with its in-process server, two ProgIDs per class, the type library's version and platform
 * keys, and one marshaling key per interface of the library. RegisterAutomation and
 * UnregisterAutomation walk the same set of keys through small Write and Remove helpers built on
 * TKey, WriteKey and ReadString. Ownership lives in the registry itself: each key the code writes
 * carries OwnerValue set to the DLL path. Removal deletes a key only when that stamp, or a default
 * value, matches the given path case-insensitively.
 */
#include "ToviAutoRegistry.h"

#include <vector>

#include "ToviAuto.h"
#include "ToviAutoDispatch.h"

namespace tovi::autom {

// Class identifier of the server's own class. RegisterAutomation always writes it with the Tovi
// ProgIDs, and writes CLSID_OPCServer only when StandardNames is set.
const CLSID CLSID_ToviOPCServer = {0xC361B32D, 0x6537, 0x4678, {0x94, 0xAF, 0x4F, 0x59, 0x59, 0xD9, 0x73, 0x38}};

namespace {

// Name of the string value stamped into every key this code creates. Its data is the DLL path, and
// OwnedBy compares against it to decide what may be rewritten or deleted.
constexpr const wchar_t* OwnerValue = L"ToviAutoOwner";
constexpr const wchar_t* OurProgID = L"Tovi.OPCAutomation.1";
// The version-independent ProgID points at OurProgID through its CurVer subkey; the same pairing
// holds for the two standard names below.
constexpr const wchar_t* OurVerIndProgID = L"Tovi.OPCAutomation";
constexpr const wchar_t* StdProgID = L"OPC.Automation.1";
constexpr const wchar_t* StdVerIndProgID = L"OPC.Automation";
constexpr const wchar_t* ClassCaption = L"Tovi OPC Automation Server";
// Default value of the TypeLib version key, written only when that key is created.
constexpr const wchar_t* LibCaption = L"Tovi OPC DA Automation 2.02";
#ifdef _WIN64
// Subkey name under TypeLib\{LIBID}\1.0\0, chosen by the build's pointer size, so a 32-bit and a
// 64-bit build can register side by side.
constexpr const wchar_t* LibPlatform = L"win64";
#else
constexpr const wchar_t* LibPlatform = L"win32";
#endif
// The standard marshalers: the universal (type library) marshaler for dual
// interfaces, the IDispatch marshaler for dispinterfaces.
constexpr const wchar_t* UniversalMarshaler = L"{00020424-0000-0000-C000-000000000046}";
constexpr const wchar_t* DispatchMarshaler = L"{00020420-0000-0000-C000-000000000046}";

// One row per interface: its IID, the text written as the Interface key's default value, and
// whether it is a dispinterface, which picks DispatchMarshaler instead of UniversalMarshaler.
struct TInterfaceEntry {
  const IID* Iid;
  const wchar_t* Name;
  bool Dispinterface;
};
// Nine entries, the first six dual interfaces and the last three event dispinterfaces;
// WriteInterfaces and RemoveInterfaces both walk this table in order.
const TInterfaceEntry Interfaces[] = {
    {&IID_IOPCAutoServer, L"IOPCAutoServer", false}, {&IID_OPCBrowser, L"OPCBrowser", false},
    {&IID_IOPCGroups, L"IOPCGroups", false},         {&IID_IOPCGroup, L"IOPCGroup", false},
    {&IID_OPCItems, L"OPCItems", false},             {&IID_OPCItem, L"OPCItem", false},
    {&DIID_DIOPCServerEvent, L"DIOPCServerEvent", true}, {&DIID_DIOPCGroupsEvent, L"DIOPCGroupsEvent", true},
    {&DIID_DIOPCGroupEvent, L"DIOPCGroupEvent", true},
};

// Braced registry form of a GUID, 38 characters plus the terminator, so 40 characters are enough.
std::wstring GuidText(const GUID& G) {
  wchar_t Buf[40] = {};
  StringFromGUID2(G, Buf, 40);
  return Buf;
}

// Case-insensitive ordinal compare. An empty A never matches, so a missing owner stamp (ReadString
// answers empty) never counts as ours, even when B is empty too.
bool SamePath(const std::wstring& A, const std::wstring& B) {
  return !A.empty() && CompareStringOrdinal(A.c_str(), -1, B.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// A key opened for the duration of a scope.
class TKey {
public:
  TKey() = default;
  // Not copyable, so each handle is closed exactly once, by the destructor or by put.
  TKey(const TKey&) = delete;
  TKey& operator=(const TKey&) = delete;
  ~TKey() {
    if (FKey) RegCloseKey(FKey);
  }
  HKEY get() const { return FKey; }
  // Closes any key held before handing out the slot, so one TKey can be reused for a second open
  // without leaking a handle.
  HKEY* put() {
    if (FKey) RegCloseKey(FKey);
    FKey = nullptr;
    return &FKey;
  }

private:
  HKEY FKey = nullptr;
};

// Existence is tested by opening for read, so a key that exists but refuses KEY_READ counts as
// absent.
bool KeyExists(HKEY Root, const std::wstring& Path) {
  TKey K;
  return RegOpenKeyExW(Root, Path.c_str(), 0, KEY_READ, K.put()) == ERROR_SUCCESS;
}

// A string value of Root\Path (Name null: the default value); empty if none.
std::wstring ReadString(HKEY Root, const std::wstring& Path, const wchar_t* Name) {
  wchar_t Buf[1024] = {};
  // The zero-filled buffer and the size held back by one character keep the result terminated. A
  // value that does not fit fails the call and reads as empty.
  DWORD Size = sizeof(Buf) - sizeof(wchar_t);
  if (RegGetValueW(Root, Path.c_str(), Name, RRF_RT_REG_SZ, nullptr, Buf, &Size) != ERROR_SUCCESS) return {};
  return Buf;
}

// Creates Root\Path (or opens it) and sets its values; Name null is the default.
HRESULT WriteKey(HKEY Root, const std::wstring& Path,
                 std::initializer_list<std::pair<const wchar_t*, std::wstring>> Values) {
  TKey K;
  // RegCreateKeyExW also opens an existing key, so rewriting an owned key overwrites its values in
  // place; missing parent keys of Path are created too.
  LSTATUS S = RegCreateKeyExW(Root, Path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, K.put(), nullptr);
  if (S != ERROR_SUCCESS) return HRESULT_FROM_WIN32(S);
  // Stops at the first failing value; values already written stay.
  for (const auto& [Name, Data] : Values) {
    // The byte count includes the terminating null, as REG_SZ data needs.
    S = RegSetValueExW(K.get(), Name, 0, REG_SZ, reinterpret_cast<const BYTE*>(Data.c_str()),
                       static_cast<DWORD>((Data.size() + 1) * sizeof(wchar_t)));
    if (S != ERROR_SUCCESS) return HRESULT_FROM_WIN32(S);
  }
  return S_OK;
}

bool OwnedBy(HKEY Root, const std::wstring& Path, const std::wstring& DllPath) {
  return SamePath(ReadString(Root, Path, OwnerValue), DllPath);
}

// The result is ignored: removal is best effort, and UnregisterAutomation answers S_OK regardless.
void DeleteTree(HKEY Root, const std::wstring& Path) { RegDeleteTreeW(Root, Path.c_str()); }

// Deletes Root\Path when it has neither subkeys nor values.
void DeleteIfEmpty(HKEY Root, const std::wstring& Path) {
  TKey K;
  if (RegOpenKeyExW(Root, Path.c_str(), 0, KEY_READ, K.put()) != ERROR_SUCCESS) return;
  DWORD SubKeys = 0, Values = 0;
  if (RegQueryInfoKeyW(K.get(), nullptr, nullptr, nullptr, &SubKeys, nullptr, nullptr, &Values, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS)
    return;
  // The handle served only the query; the delete goes through Root and Path, and only when the key
  // is fully empty.
  if (SubKeys == 0 && Values == 0) RegDeleteKeyW(Root, Path.c_str());
}

// A ProgID key naming Clsid, written where the ProgID is free (or names Clsid
// and is ours already).
HRESULT WriteProgID(HKEY Root, const std::wstring& ProgID, const CLSID& Clsid, const std::wstring& CurVer,
                    const std::wstring& DllPath, bool OursAnyway) {
  const std::wstring Class = GuidText(Clsid);
  if (KeyExists(Root, ProgID)) {
    // A stamped key is always ours. With OursAnyway, an unstamped key whose CLSID default already
    // names Clsid is taken over as well. A ProgID that does not exist is simply written.
    const bool Ours = OwnedBy(Root, ProgID, DllPath) ||
                      (OursAnyway && CompareStringOrdinal(ReadString(Root, ProgID + L"\\CLSID", nullptr).c_str(), -1,
                                                          Class.c_str(), -1, TRUE) == CSTR_EQUAL);
    if (!Ours) return S_OK;  // another program's: left as it is
  }
  if (HRESULT Hr = WriteKey(Root, ProgID, {{nullptr, ClassCaption}, {OwnerValue, DllPath}}); FAILED(Hr)) return Hr;
  if (HRESULT Hr = WriteKey(Root, ProgID + L"\\CLSID", {{nullptr, Class}}); FAILED(Hr)) return Hr;
  // Only version-independent names get CurVer: Tovi.OPCAutomation gets CurVer =
  // Tovi.OPCAutomation.1, while Tovi.OPCAutomation.1 is passed an empty CurVer and gets none.
  if (!CurVer.empty()) return WriteKey(Root, ProgID + L"\\CurVer", {{nullptr, CurVer}});
  return S_OK;
}

void RemoveProgID(HKEY Root, const std::wstring& ProgID, const std::wstring& DllPath) {
  if (OwnedBy(Root, ProgID, DllPath)) DeleteTree(Root, ProgID);
}

// CLSID\{Clsid} with its InprocServer32 = DllPath (apartment-threaded).
HRESULT WriteClass(HKEY Root, const CLSID& Clsid, const std::wstring& DllPath, const std::wstring& ProgID,
                   const std::wstring& VerIndProgID) {
  const std::wstring Key = L"CLSID\\" + GuidText(Clsid);
  const bool Created = !KeyExists(Root, Key);
  // A class key that is absent or stamped with this DLL gets its caption, stamp, and ProgID,
  // TypeLib and Version subkeys. A class key owned by another program keeps all of those.
  if (Created || OwnedBy(Root, Key, DllPath)) {
    if (HRESULT Hr = WriteKey(Root, Key, {{nullptr, ClassCaption}, {OwnerValue, DllPath}}); FAILED(Hr)) return Hr;
    if (HRESULT Hr = WriteKey(Root, Key + L"\\ProgID", {{nullptr, ProgID}}); FAILED(Hr)) return Hr;
    if (HRESULT Hr = WriteKey(Root, Key + L"\\VersionIndependentProgID", {{nullptr, VerIndProgID}}); FAILED(Hr))
      return Hr;
    if (HRESULT Hr = WriteKey(Root, Key + L"\\TypeLib", {{nullptr, GuidText(LIBID_OPCAutomation)}}); FAILED(Hr))
      return Hr;
    if (HRESULT Hr = WriteKey(Root, Key + L"\\Version", {{nullptr, L"1.0"}}); FAILED(Hr)) return Hr;
  }
  // InprocServer32 is written in every case with its own owner stamp. RegisterAutomation checks
  // that stamp for the standard class, and RemoveClass checks its default value.
  return WriteKey(Root, Key + L"\\InprocServer32",
                  {{nullptr, DllPath}, {L"ThreadingModel", L"Apartment"}, {OwnerValue, DllPath}});
}

void RemoveClass(HKEY Root, const CLSID& Clsid, const std::wstring& DllPath) {
  const std::wstring Key = L"CLSID\\" + GuidText(Clsid);
  // A class key stamped as ours goes whole. Otherwise only an InprocServer32 whose default value
  // is this DLL's path goes, and the rest of the class key stays.
  if (OwnedBy(Root, Key, DllPath)) {
    DeleteTree(Root, Key);
    return;
  }
  if (SamePath(ReadString(Root, Key + L"\\InprocServer32", nullptr), DllPath)) DeleteTree(Root, Key + L"\\InprocServer32");
}

HRESULT WriteTypeLib(HKEY Root, const std::wstring& DllPath) {
  const std::wstring Version = L"TypeLib\\" + GuidText(LIBID_OPCAutomation) + L"\\1.0";
  // The version key with FLAGS and HELPDIR is written only when absent, so an existing
  // registration of this library version is left alone, even one stamped as ours.
  if (!KeyExists(Root, Version)) {
    // HELPDIR is the DLL's directory, the text before its last backslash or slash:
    // dir\ToviAuto.dll gives dir. A path with neither separator gives an empty directory.
    std::wstring Dir = DllPath.substr(0, DllPath.find_last_of(L"\\/") == std::wstring::npos ? 0 : DllPath.find_last_of(L"\\/"));
    if (HRESULT Hr = WriteKey(Root, Version, {{nullptr, LibCaption}, {OwnerValue, DllPath}}); FAILED(Hr)) return Hr;
    if (HRESULT Hr = WriteKey(Root, Version + L"\\FLAGS", {{nullptr, L"0"}}); FAILED(Hr)) return Hr;
    if (HRESULT Hr = WriteKey(Root, Version + L"\\HELPDIR", {{nullptr, Dir}}); FAILED(Hr)) return Hr;
  }
  // Another program may have registered the library for the other
  // architecture only: ours goes beside it.
  const std::wstring Platform = Version + L"\\0\\" + LibPlatform;
  // A platform key naming another file wins, and registering still succeeds. One already naming
  // DllPath is rewritten with the same value.
  if (KeyExists(Root, Platform) && !SamePath(ReadString(Root, Platform, nullptr), DllPath)) return S_OK;
  return WriteKey(Root, Platform, {{nullptr, DllPath}});
}

void RemoveTypeLib(HKEY Root, const std::wstring& DllPath) {
  const std::wstring Lib = L"TypeLib\\" + GuidText(LIBID_OPCAutomation);
  const std::wstring Version = Lib + L"\\1.0";
  const std::wstring Platform = Version + L"\\0\\" + LibPlatform;
  // Removal runs innermost first: the platform key if it names this DLL, then key 0 if empty. A
  // platform key of the other architecture keeps 0, and so the version key, alive.
  if (SamePath(ReadString(Root, Platform, nullptr), DllPath)) DeleteTree(Root, Platform);
  DeleteIfEmpty(Root, Version + L"\\0");
  // The version key goes when we made it and no registration is left under it.
  if (OwnedBy(Root, Version, DllPath) && !KeyExists(Root, Version + L"\\0")) DeleteTree(Root, Version);
  // The library key goes only when nothing at all is left under it.
  DeleteIfEmpty(Root, Lib);
}

// Stops at the first failed write, leaving earlier interfaces registered.
HRESULT WriteInterfaces(HKEY Root, const std::wstring& DllPath) {
  const std::wstring Lib = GuidText(LIBID_OPCAutomation);
  for (const TInterfaceEntry& E : Interfaces) {
    const std::wstring Key = L"Interface\\" + GuidText(*E.Iid);
    if (KeyExists(Root, Key) && !OwnedBy(Root, Key, DllPath)) continue;  // someone's marshaling: theirs
    const wchar_t* Marshaler = E.Dispinterface ? DispatchMarshaler : UniversalMarshaler;
    if (HRESULT Hr = WriteKey(Root, Key, {{nullptr, E.Name}, {OwnerValue, DllPath}}); FAILED(Hr)) return Hr;
    // Both proxy-stub subkeys name the same marshaler.
    if (HRESULT Hr = WriteKey(Root, Key + L"\\ProxyStubClsid32", {{nullptr, Marshaler}}); FAILED(Hr)) return Hr;
    if (HRESULT Hr = WriteKey(Root, Key + L"\\ProxyStubClsid", {{nullptr, Marshaler}}); FAILED(Hr)) return Hr;
    // Points the marshaler at the type library; Version matches the 1.0 key WriteTypeLib creates.
    if (HRESULT Hr = WriteKey(Root, Key + L"\\TypeLib", {{nullptr, Lib}, {L"Version", L"1.0"}}); FAILED(Hr))
      return Hr;
  }
  return S_OK;
}

void RemoveInterfaces(HKEY Root, const std::wstring& DllPath) {
  for (const TInterfaceEntry& E : Interfaces) {
    const std::wstring Key = L"Interface\\" + GuidText(*E.Iid);
    // Only stamped interface keys go, so keys skipped at registration because another program held
    // them remain.
    if (OwnedBy(Root, Key, DllPath)) DeleteTree(Root, Key);
  }
}

}  // namespace

HRESULT RegisterAutomation(HKEY Root, const std::wstring& DllPath, bool StandardNames) {
  // An empty path would make every stamp empty, and SamePath never matches empty, so such a call
  // is refused.
  if (DllPath.empty()) return E_UNEXPECTED;
  // Own class first, then its ProgIDs, type library and interfaces, and the standard names last. A
  // failed write returns its HRESULT at once, and the keys written before it stay.
  if (HRESULT Hr = WriteClass(Root, CLSID_ToviOPCServer, DllPath, OurProgID, OurVerIndProgID); FAILED(Hr)) return Hr;
  // OursAnyway is true for the Tovi names, adopting an existing key that already names our class.
  // It is false for the standard names, so only a stamped OPC.Automation key is rewritten.
  if (HRESULT Hr = WriteProgID(Root, OurProgID, CLSID_ToviOPCServer, L"", DllPath, true); FAILED(Hr)) return Hr;
  if (HRESULT Hr = WriteProgID(Root, OurVerIndProgID, CLSID_ToviOPCServer, OurProgID, DllPath, true); FAILED(Hr))
    return Hr;
  if (HRESULT Hr = WriteTypeLib(Root, DllPath); FAILED(Hr)) return Hr;
  if (HRESULT Hr = WriteInterfaces(Root, DllPath); FAILED(Hr)) return Hr;
  if (!StandardNames) return S_OK;
  // The standard's names go to us only where no other program holds them.
  const std::wstring StdClass = L"CLSID\\" + GuidText(CLSID_OPCServer);
  // The standard class is written when its InprocServer32 is absent or stamped with this DLL;
  // WriteClass then fills the other subkeys only if the class key itself is absent or ours.
  if (!KeyExists(Root, StdClass + L"\\InprocServer32") || OwnedBy(Root, StdClass + L"\\InprocServer32", DllPath))
    if (HRESULT Hr = WriteClass(Root, CLSID_OPCServer, DllPath, StdProgID, StdVerIndProgID); FAILED(Hr)) return Hr;
  // The standard ProgIDs are tried even when the class step was skipped; WriteProgID writes each
  // only where it is absent or stamped.
  if (HRESULT Hr = WriteProgID(Root, StdProgID, CLSID_OPCServer, L"", DllPath, false); FAILED(Hr)) return Hr;
  return WriteProgID(Root, StdVerIndProgID, CLSID_OPCServer, StdProgID, DllPath, false);
}

HRESULT UnregisterAutomation(HKEY Root, const std::wstring& DllPath) {
  if (DllPath.empty()) return E_UNEXPECTED;
  // The order reverses registration: standard names, then the interface and type library keys,
  // then the own names and class. Each step removes only keys stamped with DllPath or naming it,
  // apart from empty TypeLib keys.
  RemoveProgID(Root, StdVerIndProgID, DllPath);
  RemoveProgID(Root, StdProgID, DllPath);
  RemoveClass(Root, CLSID_OPCServer, DllPath);
  RemoveInterfaces(Root, DllPath);
  RemoveTypeLib(Root, DllPath);
  RemoveProgID(Root, OurVerIndProgID, DllPath);
  RemoveProgID(Root, OurProgID, DllPath);
  RemoveClass(Root, CLSID_ToviOPCServer, DllPath);
  return S_OK;
}

}  // namespace tovi::autom

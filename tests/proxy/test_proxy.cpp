// OpcProxy.dll: registration in the prefix, and the OPC interfaces of the
// simulation server marshaled through it to another apartment. Every answer
// with a string, an array or a structure is made once directly in the server's
// apartment and once through proxies from the multithreaded apartment; both
// must be the same, down to null pointers and task memory.
#include "ProxyTestSupport.h"

#include "SimServer.h"
#include "SimRegistration.h"
#include "SimServerList.h"

using namespace proxytest;
using namespace tovi::sim;

namespace {

// Reads a REG_SZ value under HKEY_CLASSES_ROOT, or the key's default value when Value is null. It
// answers "<missing>" for any failure, which covers an absent key or value, another value type, or
// text longer than the buffer, so that absence can be compared as text.
std::wstring RegistryText(const std::wstring& Key, const wchar_t* Value = nullptr) {
  wchar_t Buf[1024] = {};
  // RegGetValueW takes the size in bytes, not characters: 2048 bytes for the 1024 wide characters
  // of Buf.
  DWORD Size = sizeof Buf;
  if (RegGetValueW(HKEY_CLASSES_ROOT, Key.c_str(), Value, RRF_RT_REG_SZ, nullptr, Buf, &Size) != ERROR_SUCCESS)
    return L"<missing>";
  return Buf;
}

// --- registration ----------------------------------------------------------------

struct TInterfaceRow {
  // The interface, and the name expected as the default value of its Interface key.
  const IID* Iid;
  const wchar_t* Name;
};

// The interfaces the proxy DLL is expected to register. The registration test checks each row's
// name and that its ProxyStubClsid32 names OpcProxy's class.
const TInterfaceRow OpcInterfaces[] = {
    {&IID_IOPCServer, L"IOPCServer"},
    {&IID_IOPCServerPublicGroups, L"IOPCServerPublicGroups"},
    {&IID_IOPCBrowseServerAddressSpace, L"IOPCBrowseServerAddressSpace"},
    {&IID_IOPCGroupStateMgt, L"IOPCGroupStateMgt"},
    {&IID_IOPCPublicGroupStateMgt, L"IOPCPublicGroupStateMgt"},
    {&IID_IOPCSyncIO, L"IOPCSyncIO"},
    {&IID_IOPCAsyncIO, L"IOPCAsyncIO"},
    {&IID_IOPCItemMgt, L"IOPCItemMgt"},
    {&IID_IEnumOPCItemAttributes, L"IEnumOPCItemAttributes"},
    {&IID_IOPCDataCallback, L"IOPCDataCallback"},
    {&IID_IOPCAsyncIO2, L"IOPCAsyncIO2"},
    {&IID_IOPCItemProperties, L"IOPCItemProperties"},
    {&IID_IOPCItemDeadbandMgt, L"IOPCItemDeadbandMgt"},
    {&IID_IOPCItemSamplingMgt, L"IOPCItemSamplingMgt"},
    {&IID_IOPCBrowse, L"IOPCBrowse"},
    {&IID_IOPCItemIO, L"IOPCItemIO"},
    {&IID_IOPCSyncIO2, L"IOPCSyncIO2"},
    {&IID_IOPCAsyncIO3, L"IOPCAsyncIO3"},
    {&IID_IOPCGroupStateMgt2, L"IOPCGroupStateMgt2"},
    {&IID_IOPCShutdown, L"IOPCShutdown"},
    {&IID_IOPCCommon, L"IOPCCommon"},
    {&IID_IOPCServerList, L"IOPCServerList"},
    {&IID_IOPCEnumGUID, L"IOPCEnumGUID"},
    {&IID_IOPCServerList2, L"IOPCServerList2"},
};

// Registers twice, then reads the registry as COM would when it looks up a proxy/stub.
TEST(ProxyRegistration, RegsvrRegistersEveryOpcInterfaceAndCanBeRepeated) {
  TComApartment Apartment(COINIT_APARTMENTTHREADED);
  // Twice: test executables of one prefix each register, in any order.
  ASSERT_EQ(RegisterOpcProxy(), 0u);
  // The second run must also exit with 0, registering over an existing registration.
  ASSERT_EQ(RegisterOpcProxy(), 0u);

  // Compared as exact strings with what the registry holds, so SimGuidText's form must match the
  // form the registration writes.
  const std::wstring Class = SimGuidText(CLSID_OpcProxy);
  for (const TInterfaceRow& R : OpcInterfaces) {
    const std::wstring Key = L"Interface\\" + SimGuidText(*R.Iid);
    EXPECT_EQ(RegistryText(Key), R.Name);
    EXPECT_EQ(RegistryText(Key + L"\\ProxyStubClsid32"), Class) << WideToUtf8(R.Name);
  }
  // The path is compared with SameText rather than exact equality.
  EXPECT_TRUE(SameText(RegistryText(L"CLSID\\" + Class + L"\\InprocServer32"), ProxyDllPath()))
      << WideToUtf8(RegistryText(L"CLSID\\" + Class + L"\\InprocServer32"));
  // "Both" lets COM load the proxy/stub into single-threaded and multithreaded apartments alike;
  // the apartment tests below need both.
  EXPECT_EQ(RegistryText(L"CLSID\\" + Class + L"\\InprocServer32", L"ThreadingModel"), L"Both");
  // The component category IDs declared in the same IDL are no interfaces.
  EXPECT_EQ(RegistryText(L"Interface\\" + SimGuidText(CATID_OPCDAServer20)), L"<missing>");
}

// On a computer where another vendor's proxy/stub serves an OPC interface,
// registering ours must not reroute it, and unregistering ours must not delete it.
TEST(ProxyRegistration, OtherVendorsRegistrationsAreLeftAlone) {
  // The apartment is needed because RegisterOpcProxy pumps messages while regsvr32 runs.
  TComApartment Apartment(COINIT_APARTMENTTHREADED);
  // A class that only appears in the registry as the foreign proxy/stub; nothing creates it.
  const std::wstring Foreign = L"{0C0A0B0C-1111-2222-3333-444455556666}";
  // Theirs is an interface from OpcInterfaces handed to the foreign class. Ours is one left to
  // OpcProxy, to show the registration still claims the interfaces no one else serves.
  const std::wstring Theirs = L"Interface\\" + SimGuidText(IID_IOPCServerPublicGroups);
  const std::wstring Ours = L"Interface\\" + SimGuidText(IID_IOPCServer);
  const std::wstring OurClass = L"CLSID\\" + SimGuidText(CLSID_OpcProxy);
  // An ASSERT inside the lambda only returns from the lambda, not from the test. The size counts
  // the closing NUL in bytes: "Their name" is 10 characters, so 22 bytes.
  auto Set = [](const std::wstring& Key, const std::wstring& Value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, Key.c_str(), nullptr, REG_SZ, Value.c_str(),
                              static_cast<DWORD>((Value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  };
  // Deleted first so that the two values set below are all the key holds, whatever earlier runs
  // left.
  RegDeleteTreeW(HKEY_CLASSES_ROOT, Theirs.c_str());
  Set(Theirs, L"Their name");
  Set(Theirs + L"\\ProxyStubClsid32", Foreign);

  // Registration must leave both the foreign name and the foreign ProxyStubClsid32 as they were.
  ASSERT_EQ(RegisterOpcProxy(), 0u);
  EXPECT_EQ(RegistryText(Theirs), L"Their name");
  EXPECT_EQ(RegistryText(Theirs + L"\\ProxyStubClsid32"), Foreign);
  EXPECT_EQ(RegistryText(Ours + L"\\ProxyStubClsid32"), SimGuidText(CLSID_OpcProxy));

  // Unregistering removes our interface keys and our CLSID, but the interface served by the other
  // class keeps its entry.
  ASSERT_EQ(RunProcess(L"regsvr32.exe /s /u \"" + ProxyDllPath() + L"\""), 0u);
  EXPECT_EQ(RegistryText(Theirs + L"\\ProxyStubClsid32"), Foreign);
  EXPECT_EQ(RegistryText(Ours), L"<missing>");
  EXPECT_EQ(RegistryText(OurClass + L"\\InprocServer32"), L"<missing>");

  // As the rest of this prefix expects it: ours everywhere.
  RegDeleteTreeW(HKEY_CLASSES_ROOT, Theirs.c_str());
  // With the foreign key gone, a new registration takes that interface as well. The final checks
  // confirm the prefix ends with OpcProxy serving both interfaces.
  ASSERT_EQ(RegisterOpcProxy(), 0u);
  EXPECT_EQ(RegistryText(Theirs + L"\\ProxyStubClsid32"), SimGuidText(CLSID_OpcProxy));
  EXPECT_EQ(RegistryText(Ours + L"\\ProxyStubClsid32"), SimGuidText(CLSID_OpcProxy));
}

// --- a DA 3.0 server across apartments ----------------------------------------------

// Deterministic items (a manual clock, static values) whose answers carry
// every shape of output: non-ASCII, empty and long texts, text and number
// arrays, properties with and without item IDs, access paths, and enough
// siblings for continuation points.
std::shared_ptr<TSimAddressSpace> BuildProxySpace() {
  // Both AskServer runs use one server built from this space, so anything that changed between
  // runs would show as a differing line.
  auto S = std::make_shared<TSimAddressSpace>();
  // The manual clock keeps the reported times from moving between the direct run and the run
  // across apartments.
  S->UseManualClock(1000);
  const DWORD R = OPC_READABLE, RW = OPC_READABLE | OPC_WRITEABLE;
  // Tank.Level carries a non-ASCII description, analog limits with a unit and one vendor property
  // with an empty text. It also has a vendor property whose item ID points at Tank.Scale, and two
  // access paths.
  S->AddItem(L"Tank.Level", TSimItemDef(VT_R8, R)
                                .Describe(L"F\u00fcllstand \u2713")
                                .Initial(TVariant(12.5))
                                .Analog(0, 100, L"m\u00b3")
                                .Property(5000, L"Vendor text", TVariant(L""))
                                .Property(5001, L"Vendor scale", TVariant(1.5), L"Tank.Scale")
                                .AccessPath(L"Primary")
                                .AccessPath(L"Backup"));
  S->AddItem(L"Tank.Scale", TSimItemDef(VT_R8, RW).Initial(TVariant(1.0)));
  // An empty description and an empty middle enumeration text check that an empty string arrives
  // as empty and not as null.
  S->AddItem(L"Tank.Mode", TSimItemDef(VT_I2, RW).Describe(L"").Enumerated({L"Off", L"", L"Auto"}));
  // Five valves under one branch: with two elements per Browse call, Tank.Valves takes three calls
  // (2, 2, 1).
  for (int I = 1; I <= 5; ++I)
    S->AddItem(Format(L"Tank.Valves.V%d", I), TSimItemDef(VT_BOOL, RW).Describe(Format(L"Valve %d", I)));
  // 5001 characters whose last one is non-ASCII, so a truncated or narrowed text would differ at
  // its end.
  S->AddItem(L"Texts.Long", TSimItemDef(VT_BSTR, R).Initial(TVariant(std::wstring(5000, L'x') + L"\u00e9")));
  S->AddItem(L"Texts.Empty", TSimItemDef(VT_BSTR, R).Initial(TVariant(L"")));
  // A branch with no children, whose browse answers no elements.
  S->AddBranch(L"Empty");
  return S;
}

// Five interfaces of one server; AskServer calls them the same way whether they are the object's
// own or proxies.
struct TServerItfs {
  TComPtr<IOPCServer> Server;
  TComPtr<IOPCCommon> Common;
  TComPtr<IOPCItemProperties> Properties;
  TComPtr<IOPCBrowse> Browse;
  TComPtr<IOPCBrowseServerAddressSpace> Space;
};

const HRESULT ErrorCodes[] = {OPC_E_UNKNOWNITEMID, OPC_E_INVALIDCONTINUATIONPOINT, OPC_S_CLAMP,
                              static_cast<HRESULT>(0x80041234)};  // the last has no text
// Besides real items, an unknown ID and an empty ID, so that failure answers are compared too.
const wchar_t* const ItemIDs[] = {L"Tank.Level", L"Tank.Mode", L"Texts.Long", L"Texts.Empty", L"No.Such", L""};
// GetProperties uses PropertyIDs + 8 with a count of 4, that is 100, 101, 5000 and 5001. The other
// calls ask all 13 IDs.
const DWORD PropertyIDs[] = {1, 2, 3, 4, 5, 6, 7, 8, 100, 101, 5000, 5001, 9999};
// An empty list of property IDs: the pointer is a reference pointer, never null
// across apartments even with a count of 0 (the stub answers RPC_X_NULL_REF_POINTER).
DWORD NoIDs[1] = {};

// Drains the enumerator in batches of three, recording each Next result and count and freeing
// every string. It stops at the first answer other than S_OK: four strings give S_OK/3 and then
// S_FALSE/1.
std::wstring EnumText(HRESULT Hr, IEnumString* E) {
  std::wstring R = HrText(Hr);
  if (!E) return R + L" <no enumerator>";
  for (;;) {
    // Cleared each round, so slots the call did not fill stay null.
    LPOLESTR Batch[3] = {};
    ULONG Fetched = 0;
    const HRESULT Next = E->Next(3, Batch, &Fetched);
    R += Format(L" %s/%u:", HrText(Next).c_str(), Fetched);
    for (ULONG I = 0; I < Fetched; ++I) {
      R += OutText(Batch[I]) + L",";
      CoTaskMemFree(Batch[I]);
    }
    if (Next != S_OK) return R;
  }
}

// The same calls, through whatever pointers S holds, as lines of text.
TAnswers AskServer(const TServerItfs& S) {
  // Each call adds one line; the order of calls is fixed, so two runs compare line by line.
  TAnswers A;

  OPCSERVERSTATUS* Status = nullptr;
  HRESULT Hr = S.Server->GetStatus(&Status);
  // A null status is written as such instead of being read.
  if (Status) {
    // Only whether ftCurrentTime is set goes into the line, so its value may differ between the
    // runs; the start and last-update times must match exactly.
    A.Add(L"GetStatus " + HrText(Hr) + L" start " + FileTimeText(Status->ftStartTime) + L" current set " +
          Format(L"%d", Status->ftCurrentTime.dwHighDateTime != 0) + L" last " + FileTimeText(Status->ftLastUpdateTime) +
          Format(L" state %d groups %u band %u version %u.%u.%u ", Status->dwServerState, Status->dwGroupCount,
                 Status->dwBandWidth, Status->wMajorVersion, Status->wMinorVersion, Status->wBuildNumber) +
          OutText(Status->szVendorInfo) + (IsTaskMem(Status) ? L"" : L" <not task memory>"));
    // The vendor text and the structure are separate allocations, each freed on its own.
    CoTaskMemFree(Status->szVendorInfo);
    CoTaskMemFree(Status);
  } else {
    A.Add(L"GetStatus " + HrText(Hr) + L" <null>");
  }

  // Each code goes through IOPCServer with two locales and once through IOPCCommon.
  for (HRESULT Code : ErrorCodes) {
    for (LCID Locale : {LCID(LOCALE_SYSTEM_DEFAULT), LCID(0x7f7f)}) {  // the second is not supported
      // Text starts non-null, so a null in the line comes from the call itself.
      LPWSTR Text = reinterpret_cast<LPWSTR>(1);
      Hr = S.Server->GetErrorString(Code, Locale, &Text);
      A.Add(L"IOPCServer::GetErrorString " + HrText(Code) + Format(L" %x ", Locale) + HrText(Hr) + L" " + OutText(Text));
      // CoTaskMemFree does nothing with null, so a failed call's output is freed the same way.
      CoTaskMemFree(Text);
    }
    LPWSTR Text = reinterpret_cast<LPWSTR>(1);
    Hr = S.Common->GetErrorString(Code, &Text);
    A.Add(L"IOPCCommon::GetErrorString " + HrText(Code) + L" " + HrText(Hr) + L" " + OutText(Text));
    CoTaskMemFree(Text);
  }

  LCID Locale = 0;
  Hr = S.Common->GetLocaleID(&Locale);
  A.Add(L"GetLocaleID " + HrText(Hr) + Format(L" %x", Locale));
  DWORD Count = 0;
  LCID* Locales = nullptr;
  Hr = S.Common->QueryAvailableLocaleIDs(&Count, &Locales);
  // The locales go in as raw bytes. The marker only applies with a nonzero count, because an empty
  // answer may have no array.
  A.Add(L"QueryAvailableLocaleIDs " + HrText(Hr) + L" " + (Count && !IsTaskMem(Locales) ? L"<not task memory>" : L"") +
        BytesText(Locales, Count * sizeof(LCID)));
  CoTaskMemFree(Locales);
  // Sent with a non-ASCII text; the test later reads the name back from the server to see it
  // arrived.
  A.Add(L"SetClientName " + HrText(S.Common->SetClientName(L"Proxy \u2713 client")));

  // IOPCItemProperties
  for (const wchar_t* Item : ItemIDs) {
    const std::wstring Of = Quoted(Item) + L" ";
    DWORD N = 0;
    DWORD* Ids = nullptr;
    LPWSTR* Descriptions = nullptr;
    VARTYPE* Types = nullptr;
    // The OPC signatures take non-const LPWSTR, hence the const_cast on literal IDs.
    Hr = S.Properties->QueryAvailableProperties(const_cast<LPWSTR>(Item), &N, &Ids, &Descriptions, &Types);
    std::wstring Line = L"QueryAvailableProperties " + Of + HrText(Hr) + Format(L" %u", N);
    // One marker covers all three arrays; with N zero the check is skipped, since there is nothing
    // to allocate.
    if (N && !(IsTaskMem(Ids) && IsTaskMem(Descriptions) && IsTaskMem(Types))) Line += L" <not task memory>";
    for (DWORD I = 0; I < N; ++I) {
      Line += Format(L" [%u vt%u ", Ids[I], Types[I]) + OutText(Descriptions[I]) + L"]";
      CoTaskMemFree(Descriptions[I]);
    }
    // A call that answers no entries but still hands out arrays is flagged, since those arrays
    // would otherwise go unnoticed.
    A.Add(Line + (!N && (Ids || Descriptions || Types) ? L" <arrays without a count>" : L""));
    CoTaskMemFree(Ids);
    CoTaskMemFree(Descriptions);
    CoTaskMemFree(Types);

    // All 13 IDs, known and unknown, are asked for every item.
    const DWORD Asked = static_cast<DWORD>(std::size(PropertyIDs));
    VARIANT* Values = nullptr;
    HRESULT* Errors = nullptr;
    Hr = S.Properties->GetItemProperties(const_cast<LPWSTR>(Item), Asked, const_cast<DWORD*>(PropertyIDs), &Values,
                                         &Errors);
    Line = L"GetItemProperties " + Of + HrText(Hr);
    // Entries are read only when both arrays came; the two flags at the end of the line show which
    // ones did.
    if (Values && Errors) {
      for (DWORD I = 0; I < Asked; ++I) {
        Line += Format(L" [%u ", PropertyIDs[I]) + HrText(Errors[I]) + L" " + VariantText(Values[I]) + L"]";
        // Each VARIANT is cleared before the array itself is freed, releasing any BSTR or
        // SAFEARRAY it holds.
        VariantClear(&Values[I]);
      }
    }
    A.Add(Line + Format(L" arrays %d%d", Values != nullptr, Errors != nullptr));
    CoTaskMemFree(Values);
    CoTaskMemFree(Errors);

    LPWSTR* NewIDs = nullptr;
    Errors = nullptr;
    Hr = S.Properties->LookupItemIDs(const_cast<LPWSTR>(Item), Asked, const_cast<DWORD*>(PropertyIDs), &NewIDs, &Errors);
    Line = L"LookupItemIDs " + Of + HrText(Hr);
    if (NewIDs && Errors) {
      for (DWORD I = 0; I < Asked; ++I) {
        Line += Format(L" [%u ", PropertyIDs[I]) + HrText(Errors[I]) + L" " + OutText(NewIDs[I]) + L"]";
        // Each item ID and then the array are freed; for IDs without one, the entry is expected to
        // be null, which CoTaskMemFree ignores.
        CoTaskMemFree(NewIDs[I]);
      }
    }
    A.Add(Line + Format(L" arrays %d%d", NewIDs != nullptr, Errors != nullptr));
    CoTaskMemFree(NewIDs);
    CoTaskMemFree(Errors);
  }

  // IOPCBrowse::GetProperties: all properties or chosen ones, with or without values.
  LPWSTR Items[] = {const_cast<LPWSTR>(L"Tank.Level"), const_cast<LPWSTR>(L"No.Such"),
                    const_cast<LPWSTR>(L"Tank.Mode"), const_cast<LPWSTR>(L"Texts.Long")};
  // Chosen 0 asks for all properties of each item, with the ID pointer still passed non-null.
  // Chosen 4 asks for the four IDs starting at PropertyIDs + 8. Each is tried without and with
  // values.
  for (DWORD Chosen : {0u, 4u}) {
    for (BOOL WithValues : {FALSE, TRUE}) {
      OPCITEMPROPERTIES* Props = nullptr;
      // The four items include No.Such, so one entry of the answer carries an item error.
      Hr = S.Browse->GetProperties(4, Items, WithValues, Chosen, const_cast<DWORD*>(PropertyIDs + 8), &Props);
      std::wstring Line = Format(L"GetProperties %u %d ", Chosen, WithValues) + HrText(Hr);
      if (Props) {
        for (DWORD I = 0; I < 4; ++I) {
          Line += L" {" + PropertiesText(Props[I]) + L"}";
          FreeProperties(Props[I]);
        }
      }
      A.Add(Line);
      CoTaskMemFree(Props);
    }
  }

  // IOPCBrowse::Browse, following continuation points (the server hands out two elements per call).
  struct {
    const wchar_t* Item;
    OPCBROWSEFILTER Filter;
    BOOL AllProperties;
  } Browses[] = {{L"", OPC_BROWSE_FILTER_ALL, FALSE},
                 {L"Tank", OPC_BROWSE_FILTER_ITEMS, TRUE},
                 {L"Tank.Valves", OPC_BROWSE_FILTER_ALL, FALSE},
                 {L"Empty", OPC_BROWSE_FILTER_ALL, FALSE},
                 {L"No.Such", OPC_BROWSE_FILTER_ALL, FALSE}};
  for (auto& B : Browses) {
    // Point starts null for the first call of each browse. Every answer's point is passed into the
    // next call.
    LPWSTR Point = nullptr;
    std::wstring Line = L"Browse " + Quoted(B.Item);
    // At most 20 calls, so a server that keeps handing out points cannot loop forever.
    for (int Call = 0; Call < 20; ++Call) {
      // Starts as 2, neither TRUE nor FALSE, so the line shows whether the call wrote it.
      BOOL More = 2;
      DWORD N = 0;
      OPCBROWSEELEMENT* Elements = nullptr;
      Hr = S.Browse->Browse(const_cast<LPWSTR>(B.Item), &Point, 0, B.Filter, const_cast<LPWSTR>(L""),
                            const_cast<LPWSTR>(L""), B.AllProperties, TRUE, 0, NoIDs, &More, &N, &Elements);
      // Only whether a point came, and whether it is task memory, goes into the line. Its text is
      // the server's own and need not match between runs.
      Line += L" | " + HrText(Hr) + Format(L" more %d n %u point ", More, N) +
              (Point ? (IsTaskMem(Point) ? L"<set>" : L"<not task memory>") : L"<null>");
      for (DWORD I = 0; I < N; ++I) {
        OPCBROWSEELEMENT& E = Elements[I];
        Line += L" (" + OutText(E.szName) + L" " + OutText(E.szItemID) + Format(L" %x ", E.dwFlagValue) +
                PropertiesText(E.ItemProperties) + L")";
        CoTaskMemFree(E.szName);
        CoTaskMemFree(E.szItemID);
        FreeProperties(E.ItemProperties);
      }
      CoTaskMemFree(Elements);
      // A failure, or an answer without a point, ends this browse.
      if (FAILED(Hr) || !Point) break;
    }
    CoTaskMemFree(Point);
    A.Add(Line);
  }
  // A continuation point the server never handed out.
  LPWSTR Bogus = AllocCoTaskString(L"no such point");
  // N 7 and More 2 show whether the failing call resets its outputs.
  BOOL More = 2;
  DWORD N = 7;
  OPCBROWSEELEMENT* Elements = nullptr;
  // The bogus point goes in as an in/out string; the line records what the call leaves in it.
  Hr = S.Browse->Browse(const_cast<LPWSTR>(L"Tank"), &Bogus, 0, OPC_BROWSE_FILTER_ALL, const_cast<LPWSTR>(L""),
                        const_cast<LPWSTR>(L""), FALSE, FALSE, 0, NoIDs, &More, &N, &Elements);
  A.Add(L"Browse bogus point " + HrText(Hr) + Format(L" more %d n %u elements %d point ", More, N, Elements != nullptr) +
        OutText(Bogus));
  CoTaskMemFree(Bogus);
  CoTaskMemFree(Elements);

  // IOPCBrowseServerAddressSpace: moves, the string enumerator, item IDs, access paths.
  OPCNAMESPACETYPE Organization = OPCNAMESPACETYPE(0);
  Hr = S.Space->QueryOrganization(&Organization);
  A.Add(L"QueryOrganization " + HrText(Hr) + Format(L" %d", Organization));
  // The browse position belongs to the one shared server, so both runs start at the root and the
  // run ends there again.
  A.Add(L"ChangeBrowsePosition to root " + HrText(S.Space->ChangeBrowsePosition(OPC_BROWSE_TO, L"")));
  // Each step moves, lists names of one type under a filter, and asks the item ID of one leaf name
  // at that position.
  struct {
    OPCBROWSEDIRECTION Move;
    const wchar_t* Where;
    OPCBROWSETYPE Type;
    const wchar_t* Filter;
    const wchar_t* Leaf;
  } Steps[] = {{OPC_BROWSE_TO, L"", OPC_BRANCH, L"", L"Tank"},
               {OPC_BROWSE_DOWN, L"Tank", OPC_LEAF, L"", L"Level"},
               {OPC_BROWSE_DOWN, L"Valves", OPC_LEAF, L"V[2-4]", L""},
               {OPC_BROWSE_TO, L"Empty", OPC_LEAF, L"", L"Nothing"},
               {OPC_BROWSE_TO, L"", OPC_FLAT, L"*", L"Tank.Level"}};
  for (auto& St : Steps) {
    std::wstring Line = L"Move " + Quoted(St.Where) + L" " + HrText(S.Space->ChangeBrowsePosition(St.Move, St.Where));
    TComPtr<IEnumString> Enum;
    Hr = S.Space->BrowseOPCItemIDs(St.Type, St.Filter, VT_EMPTY, 0, Enum.put());
    Line += Format(L" browse %d ", St.Type) + EnumText(Hr, Enum.get());
    // Starts non-null, so a null in the line comes from the call.
    LPWSTR Id = reinterpret_cast<LPWSTR>(1);
    Hr = S.Space->GetItemID(const_cast<LPWSTR>(St.Leaf), &Id);
    Line += L" item id of " + Quoted(St.Leaf) + L" " + HrText(Hr) + L" " + OutText(Id);
    CoTaskMemFree(Id);
    A.Add(Line);
  }
  // Tank.Level has two access paths, Tank.Scale none, and No.Such does not exist.
  for (const wchar_t* Item : {L"Tank.Level", L"Tank.Scale", L"No.Such"}) {
    TComPtr<IEnumString> Paths;
    Hr = S.Space->BrowseAccessPaths(Item, Paths.put());
    A.Add(L"BrowseAccessPaths " + Quoted(Item) + L" " + EnumText(Hr, Paths.get()));
  }
  S.Space->ChangeBrowsePosition(OPC_BROWSE_TO, L"");
  return A;
}

// Registers the proxy once per suite. Each test gets its own single-threaded apartment holding the
// global interface table through which the server's interfaces reach the multithreaded apartment.
class ProxyApartments : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // This apartment lasts only while regsvr32 runs; the tests use FApartment.
    TComApartment Apartment(COINIT_APARTMENTTHREADED);
    ASSERT_EQ(RegisterOpcProxy(), 0u);
  }

  void SetUp() override {
    // Created in the fixture's apartment, so interfaces registered from here are unmarshaled as
    // proxies to it.
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IGlobalInterfaceTable, FTable.put_void()),
              S_OK);
  }

  void TearDown() override {
    // Revoking releases the table's references to the server objects; it runs before FApartment is
    // destroyed with the fixture.
    for (DWORD Cookie : FCookies) EXPECT_EQ(FTable->RevokeInterfaceFromGlobal(Cookie), S_OK);
  }

  // Puts Object's interface Iid into the global interface table; answers the cookie.
  DWORD Share(IUnknown* Object, REFIID Iid) {
    TComPtr<IUnknown> Itf;
    // The interface is queried first so that the table marshals exactly Iid and not IUnknown.
    EXPECT_EQ(Object->QueryInterface(Iid, Itf.put_void()), S_OK);
    DWORD Cookie = 0;
    EXPECT_EQ(FTable->RegisterInterfaceInGlobal(Itf.get(), Iid, &Cookie), S_OK);
    FCookies.push_back(Cookie);
    return Cookie;
  }

  // The interface behind Cookie as the calling apartment sees it: a proxy
  // when the object lives in another one.
  template <class I>
  TComPtr<I> Take(DWORD Cookie, IUnknown* Direct) {
    TComPtr<I> P;
    EXPECT_EQ(FTable->GetInterfaceFromGlobal(Cookie, __uuidof(I), P.put_void()), S_OK);
    TComPtr<IClientSecurity> Security;
    // A proxy differs from the direct pointer and answers IClientSecurity, which COM's standard
    // proxies expose. An unmarshaled raw pointer would fail one of the two checks.
    EXPECT_TRUE(P && P.get() != Direct && P.As(Security) == S_OK) << "not a proxy";
    return P;
  }

  // Declared before FTable, so the apartment is entered first and left last, after the table is
  // released.
  TComApartment FApartment{COINIT_APARTMENTTHREADED};
  TComPtr<IGlobalInterfaceTable> FTable;
  std::vector<DWORD> FCookies;
};

TEST_F(ProxyApartments, EveryOutputOfTheServerArrivesIntactInAnotherApartment) {
  auto Config = TSimServerConfig::Create(TSimProfile::DA3, BuildProxySpace());
  // Two elements per Browse call, so every browse with more than two children needs continuation
  // points.
  Config->Faults.MaxBrowseElements = 2;
  TComPtr<IUnknown> Object = Config->CreateServer();

  TServerItfs Direct;
  ASSERT_EQ(Object.As(Direct.Server), S_OK);
  ASSERT_EQ(Object.As(Direct.Common), S_OK);
  ASSERT_EQ(Object.As(Direct.Properties), S_OK);
  ASSERT_EQ(Object.As(Direct.Browse), S_OK);
  ASSERT_EQ(Object.As(Direct.Space), S_OK);
  // The direct run, in this apartment, gives the expected lines.
  const TAnswers Expected = AskServer(Direct);
  // The answers are worth comparing: texts, continuation points and failures are among them.
  EXPECT_TRUE(Expected.Contains(Quoted(Config->Status.VendorInfo.c_str())));
  EXPECT_TRUE(Expected.Contains(L"\"F\u00fcllstand \u2713\""));
  EXPECT_TRUE(Expected.Contains(L"point <set>"));
  EXPECT_TRUE(Expected.Contains(L"\"Tank.Scale\""));
  EXPECT_TRUE(Expected.Contains(HrText(OPC_E_UNKNOWNITEMID)));
  // Overwrites the name set during the direct run, so the check at the end can only pass if the
  // proxied SetClientName reached the server.
  ASSERT_EQ(Direct.Common->SetClientName(L"direct"), S_OK);

  // Each interface is shared on its own, so each proxy in the other apartment is a separately
  // marshaled interface.
  const DWORD Server = Share(Object.get(), IID_IOPCServer), Common = Share(Object.get(), IID_IOPCCommon),
              Properties = Share(Object.get(), IID_IOPCItemProperties), Browse = Share(Object.get(), IID_IOPCBrowse),
              Space = Share(Object.get(), IID_IOPCBrowseServerAddressSpace);
  TAnswers Across;
  // Calls from the multithreaded apartment come back to this one, which RunInMta keeps pumping
  // until Body ends.
  RunInMta([&] {
    TServerItfs Proxies;
    Proxies.Server = Take<IOPCServer>(Server, Direct.Server.get());
    Proxies.Common = Take<IOPCCommon>(Common, Direct.Common.get());
    Proxies.Properties = Take<IOPCItemProperties>(Properties, Direct.Properties.get());
    Proxies.Browse = Take<IOPCBrowse>(Browse, Direct.Browse.get());
    Proxies.Space = Take<IOPCBrowseServerAddressSpace>(Space, Direct.Space.get());
    // If any Take failed, Across stays empty and ExpectSameAnswers fails on the line count.
    if (Proxies.Server && Proxies.Common && Proxies.Properties && Proxies.Browse && Proxies.Space)
      Across = AskServer(Proxies);
  });
  ExpectSameAnswers(Expected, Across);
  EXPECT_EQ(Config->ClientName(), L"Proxy \u2713 client");  // an [in] text across
}

// --- the OPC server enumerator across apartments ------------------------------------

const CLSID ClassA = {0x1b7c3c61, 0x2b5e, 0x4a0c, {0x9a, 0x51, 0x70, 0x6f, 0x72, 0x78, 0x79, 0x01}};
// ClassA and ClassB are added to the catalog; Unlisted never is, so its lookups fail.
const CLSID ClassB = {0x1b7c3c61, 0x2b5e, 0x4a0c, {0x9a, 0x51, 0x70, 0x6f, 0x72, 0x78, 0x79, 0x02}};
const CLSID Unlisted = {0x1b7c3c61, 0x2b5e, 0x4a0c, {0x9a, 0x51, 0x70, 0x6f, 0x72, 0x78, 0x79, 0x03}};

// Asks the same questions through IOPCServerList2 and IOPCServerList, as lines of text.
TAnswers AskServerList(IOPCServerList2* List2, IOPCServerList* List) {
  TAnswers A;
  CATID Wanted[] = {CATID_OPCDAServer20};
  TComPtr<IOPCEnumGUID> Enum;
  // One wanted category, and no required categories (a count of 0 and a null list).
  HRESULT Hr = List2->EnumClassesOfCategories(1, Wanted, 0, nullptr, Enum.put());
  std::wstring Line = L"EnumClassesOfCategories2 " + HrText(Hr);
  if (Enum) {
    TComPtr<IOPCEnumGUID> Clone;
    // The clone is made before any Next, so both enumerators start at the beginning and should
    // list the same classes.
    Line += L" clone " + HrText(Enum->Clone(Clone.put()));
    for (IOPCEnumGUID* E : {Enum.get(), Clone.get()}) {
      if (!E) continue;
      // Up to five per Next; the catalog holds fewer, so a shorter answer and its result are
      // recorded.
      GUID Found[5] = {};
      ULONG Fetched = 0;
      Hr = E->Next(5, Found, &Fetched);
      Line += L" next " + HrText(Hr) + Format(L" %u:", Fetched);
      for (ULONG I = 0; I < Fetched; ++I) Line += SimGuidText(Found[I]);
    }
  }
  A.Add(Line);

  TComPtr<IEnumGUID> Enum1;
  Hr = List->EnumClassesOfCategories(1, Wanted, 0, nullptr, Enum1.put());
  Line = L"EnumClassesOfCategories " + HrText(Hr);
  if (Enum1) {
    GUID Found[5] = {};
    ULONG Fetched = 0;
    Hr = Enum1->Next(5, Found, &Fetched);
    Line += L" next " + HrText(Hr) + Format(L" %u:", Fetched);
    for (ULONG I = 0; I < Fetched; ++I) Line += SimGuidText(Found[I]);
  }
  A.Add(Line);

  for (const CLSID* Class : {&ClassA, &ClassB, &Unlisted}) {
    // All three start non-null, so a null in the line comes from the call.
    LPOLESTR ProgID = reinterpret_cast<LPOLESTR>(1), UserType = reinterpret_cast<LPOLESTR>(1),
             VerInd = reinterpret_cast<LPOLESTR>(1);
    Hr = List2->GetClassDetails(*Class, &ProgID, &UserType, &VerInd);
    A.Add(L"GetClassDetails2 " + SimGuidText(*Class) + L" " + HrText(Hr) + L" " + OutText(ProgID) + L" " +
          OutText(UserType) + L" " + OutText(VerInd));
    CoTaskMemFree(ProgID);
    CoTaskMemFree(UserType);
    CoTaskMemFree(VerInd);
    // The older interface has no version-independent ProgID output.
    ProgID = UserType = reinterpret_cast<LPOLESTR>(1);
    Hr = List->GetClassDetails(*Class, &ProgID, &UserType);
    A.Add(L"GetClassDetails " + SimGuidText(*Class) + L" " + HrText(Hr) + L" " + OutText(ProgID) + L" " +
          OutText(UserType));
    CoTaskMemFree(ProgID);
    CoTaskMemFree(UserType);
  }
  for (const wchar_t* ProgID : {L"Proxy.TestA.1", L"No.Such.Server"}) {
    CLSID Class = {};
    Hr = List2->CLSIDFromProgID(ProgID, &Class);
    // Class is printed as the call left it, on success and on failure.
    A.Add(L"CLSIDFromProgID " + Quoted(ProgID) + L" " + HrText(Hr) + L" " + SimGuidText(Class));
  }
  return A;
}

TEST_F(ProxyApartments, ServerEnumeratorAnswersIntactInAnotherApartment) {
  // A catalog shared by the whole process; the two classes are removed at the end so later tests
  // see it without them.
  auto& Catalog = TSimServerCatalog::Instance();
  Catalog.Add({ClassA, L"Proxy.TestA.1", L"Proxy test server \u00e4", L"Proxy.TestA", {CATID_OPCDAServer20}});
  // ClassB has an empty user type and an empty version-independent ProgID, and belongs to two
  // categories.
  Catalog.Add({ClassB, L"Proxy.TestB.1", L"", L"", {CATID_OPCDAServer20, CATID_OPCDAServer30}});
  TComPtr<IUnknown> Object = CreateSimServerList();
  TComPtr<IOPCServerList2> List2;
  TComPtr<IOPCServerList> List;
  ASSERT_EQ(Object.As(List2), S_OK);
  ASSERT_EQ(Object.As(List), S_OK);
  const TAnswers Expected = AskServerList(List2.get(), List.get());
  EXPECT_TRUE(Expected.Contains(L"\"Proxy test server \u00e4\""));

  // Both interfaces of the one list object are shared, each marshaled separately.
  const DWORD Cookie2 = Share(Object.get(), IID_IOPCServerList2), Cookie = Share(Object.get(), IID_IOPCServerList);
  TAnswers Across;
  RunInMta([&] {
    TComPtr<IOPCServerList2> P2 = Take<IOPCServerList2>(Cookie2, List2.get());
    TComPtr<IOPCServerList> P = Take<IOPCServerList>(Cookie, List.get());
    if (P2 && P) Across = AskServerList(P2.get(), P.get());
  });
  ExpectSameAnswers(Expected, Across);
  Catalog.Remove(ClassA);
  Catalog.Remove(ClassB);
}

}  // namespace

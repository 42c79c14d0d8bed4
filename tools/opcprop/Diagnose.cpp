/*
 * Diagnoses DCOM and OPC DA on this computer and, when a server is named, walks that one server
 * through the calls a client makes, then renders the result as aligned text or as JSON. Diagnose
 * fills TDiagnosis.Checks in a fixed order: the OLE settings, proxy/stubs per interface group and
 * registry view, OpcEnum's registration and answer, then the registered DA servers. It then merges
 * OpcEnum's list into Servers by class ID. Calls that go to OpcEnum or the named server run under
 * TBoundedRun: each TStep adds a timed row, and a watchdog hands a partial TDiagnosis to
 * Setup.OnAbandon when a step overruns the call timeout. DiagnosisText and DiagnosisJson only read
 * a TDiagnosis and recompute each server's problem while printing.
 */
#include "Diagnose.h"

#include <objbase.h>
#include <objidl.h>
#include <ocidl.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "tovi/ComTypes.h"
#include "tovi/SysUtils.h"
#include "ToviCom.h"
#include "internal/ToviComInternal.h"
#include "ValueJson.h"
#include "_OPCCOMN.h"
#include "_opcda.h"

namespace tovi::opcprop {

namespace {

// ---------------------------------------------------------------- registry

class TKey {
public:
  // The key is opened read-only under P.Root at P.Prefix + Path in P.View's registry view. If that
  // fails, FKey stays null and every reader below gives its empty or false answer instead of
  // throwing.
  TKey(const TRegPlace& P, const std::wstring& Path) {
    const std::wstring Full = P.Prefix + Path;
    if (RegOpenKeyExW(P.Root, Full.c_str(), 0, KEY_READ | P.View, &FKey) != ERROR_SUCCESS) FKey = nullptr;
  }
  ~TKey() {
    if (FKey) RegCloseKey(FKey);
  }
  TKey(const TKey&) = delete;
  TKey& operator=(const TKey&) = delete;
  // True when the key opened. OpcEnumRegistration uses this to skip a view that lacks the class.
  explicit operator bool() const { return FKey != nullptr; }

  // A text value (empty name: the default value); Has tells an empty text from none.
  std::wstring Text(const wchar_t* Name, bool* Has = nullptr) const {
    if (Has) *Has = false;
    if (!FKey) return {};
    // The first query reads only the type and the byte size. A value of another type, or one
    // larger than 64 KB, is treated as absent.
    DWORD Type = 0, Size = 0;
    if (RegQueryValueExW(FKey, Name, nullptr, &Type, nullptr, &Size) != ERROR_SUCCESS ||
        (Type != REG_SZ && Type != REG_EXPAND_SZ) || Size > 64 * 1024)
      return {};
    // The buffer has one wchar_t more than the value needs, so it ends in a NUL even when the
    // stored text has none. For example, 10 stored bytes give a 6-character buffer. Size is then
    // reset to the whole buffer for the second query.
    std::wstring Buf(Size / sizeof(wchar_t) + 1, L'\0');
    Size = static_cast<DWORD>(Buf.size() * sizeof(wchar_t));
    if (RegQueryValueExW(FKey, Name, nullptr, &Type, reinterpret_cast<BYTE*>(Buf.data()), &Size) != ERROR_SUCCESS)
      return {};
    // The text is cut to what the second query actually returned, never past the buffer. The
    // trailing NULs the registry stored with it are then dropped.
    Buf.resize(std::min<size_t>(Buf.size(), Size / sizeof(wchar_t)));
    while (!Buf.empty() && Buf.back() == L'\0') Buf.pop_back();
    if (Has) *Has = true;
    // Expansion gets at most 4096 characters. If the result needs more, or the call fails, the
    // unexpanded text is returned, and Has stays true.
    if (Type == REG_EXPAND_SZ) {
      wchar_t Out[4096];
      const DWORD N = ExpandEnvironmentStringsW(Buf.c_str(), Out, 4096);
      if (N > 0 && N <= 4096) return Out;
    }
    return Buf;
  }
  // A DWORD value; false when there is none.
  bool Number(const wchar_t* Name, DWORD& Value) const {
    if (!FKey) return false;
    // Size is fixed at one DWORD. A larger value makes the query fail; a value that fits but has
    // another type is rejected by the type test.
    DWORD Type = 0, Size = sizeof Value;
    return RegQueryValueExW(FKey, Name, nullptr, &Type, reinterpret_cast<BYTE*>(&Value), &Size) == ERROR_SUCCESS &&
           Type == REG_DWORD;
  }
  std::vector<std::wstring> Subkeys() const {
    std::vector<std::wstring> R;
    if (!FKey) return R;
    wchar_t Name[256];
    // Keys are enumerated by index until the API reports anything but success. A name longer than
    // the 256-character buffer gives ERROR_MORE_DATA and is skipped, so the names after it are
    // still read.
    for (DWORD I = 0;; ++I) {
      DWORD Len = 256;
      const LONG E = RegEnumKeyExW(FKey, I, Name, &Len, nullptr, nullptr, nullptr, nullptr);
      if (E == ERROR_MORE_DATA) continue;
      if (E != ERROR_SUCCESS) break;
      // Len comes back as the name's length without its NUL, so the name is copied exactly.
      R.emplace_back(Name, Len);
    }
    return R;
  }

private:
  HKEY FKey = nullptr;
};

// Two places are the same keys: the two views of one key on a 32-bit Windows,
// which keeps one view only. (Alike contents prove nothing: a computer whose
// servers and proxy/stubs are all installed for both architectures has the
// same class IDs in both views.)
bool SamePlace(const TRegPlace& A, const TRegPlace& B) {
  // Different roots or prefixes are different keys, whatever their views.
  if (A.Root != B.Root || A.Prefix != B.Prefix) return false;
  // Equal views are always the same keys. In a 64-bit program two different views are always
  // different keys.
  if (A.View == B.View || ProgramBitness() == 64) return A.View == B.View;
  // This is a 32-bit program with two different views. Under WOW64 the system keeps both views, so
  // they differ. On a 32-bit Windows the call reports no WOW64, and the views are the same keys; a
  // failed call is treated the same way.
  BOOL Wow64 = FALSE;
  return !(IsWow64Process(GetCurrentProcess(), &Wow64) && Wow64);
}

// ---------------------------------------------------------------- files

// The program file of a LocalServer32 command line: quoted, or the longest
// prefix that names a file, or the text up to the first blank.
std::wstring CommandFile(const std::wstring& Command) {
  // The line is trimmed first, so leading blanks cannot hide an opening quote.
  std::wstring C = Trim(Command);
  if (C.empty()) return C;
  // A quoted path is the text between the quotes. Without a closing quote it is everything after
  // the opening one.
  if (C.front() == L'"') {
    const size_t End = C.find(L'"', 1);
    return C.substr(1, End == std::wstring::npos ? std::wstring::npos : End - 1);
  }
  // Each prefix ending before a blank is tried, shortest first, and the first one that names an
  // existing file (not a folder) is returned. For C:\Program Files\X\srv.exe -Embedding,
  // "C:\Program" fails and "C:\Program Files\X\srv.exe" is taken.
  for (size_t At = C.find(L' '); At != std::wstring::npos; At = C.find(L' ', At + 1)) {
    const std::wstring Head = C.substr(0, At);
    const DWORD A = GetFileAttributesW(Head.c_str());
    if (A != INVALID_FILE_ATTRIBUTES && !(A & FILE_ATTRIBUTE_DIRECTORY)) return Head;
  }
  // When no prefix names a file, the whole line is returned if it is a file. Otherwise the text up
  // to the first blank is returned, which is the whole line when it has no blank.
  const DWORD A = GetFileAttributesW(C.c_str());
  if (A != INVALID_FILE_ATTRIBUTES && !(A & FILE_ATTRIBUTE_DIRECTORY)) return C;
  return C.substr(0, C.find(L' '));
}

// Where a registered file is, as a program of the view's architecture finds
// it: a bare name through the search path, the system folder of a 32-bit
// program in SysWOW64. Empty when it is nowhere.
std::wstring LocateFile(std::wstring Path, int View) {
  if (Path.empty()) return {};
  // Only a 64-bit program checking the 32-bit view maps a System32 path to SysWOW64 itself. Its
  // own file access is not redirected, so it would otherwise look at the 64-bit files.
  if (View == 32 && ProgramBitness() == 64) {
    wchar_t Sys[MAX_PATH], Wow[MAX_PATH];
    const UINT N = GetSystemDirectoryW(Sys, MAX_PATH);
    // The path must be longer than the system folder, start with it, and continue with a backslash
    // right after it. Only that exact folder prefix is replaced.
    if (N > 0 && N < MAX_PATH && GetSystemWow64DirectoryW(Wow, MAX_PATH) > 0 && Path.size() > N &&
        SameText(Path.substr(0, N), Sys) && Path[N] == L'\\')
      Path = Wow + Path.substr(N);
  }
  // A bare name with no separator is resolved through this process's search path. A result of
  // MAX_PATH characters or more counts as not found.
  if (Path.find(L'\\') == std::wstring::npos && Path.find(L'/') == std::wstring::npos) {
    wchar_t Found[MAX_PATH];
    const DWORD N = SearchPathW(nullptr, Path.c_str(), nullptr, MAX_PATH, Found, nullptr);
    return N > 0 && N < MAX_PATH ? std::wstring(Found) : std::wstring();
  }
  // A path that names a folder, or nothing, counts as missing and gives an empty result.
  const DWORD A = GetFileAttributesW(Path.c_str());
  return A != INVALID_FILE_ATTRIBUTES && !(A & FILE_ATTRIBUTE_DIRECTORY) ? Path : std::wstring();
}

std::wstring FileNameOf(const std::wstring& Path) {
  // The name follows the last backslash or slash. A path without either is returned whole.
  const size_t At = Path.find_last_of(L"\\/");
  return At == std::wstring::npos ? Path : Path.substr(At + 1);
}

// ---------------------------------------------------------------- bounded calls

// The steps run on the caller's thread, in its apartment, as the library's
// calls would (an in-process server is loaded there). A watchdog thread gives
// a step up once it has taken longer than the call timeout: it hands the rows
// so far, and one for the step given up, to GiveUp, which ends the process
// (the step's call still waits, and nothing can end it).
class TBoundedRun {
public:
  // The working thread and the watchdog share this state, and every field is read or written under
  // Lock. Rows holds the finished steps. Current is empty between steps, which is when the
  // watchdog measures nothing.
  struct TState {
    std::mutex Lock;
    std::vector<TDiagRow> Rows;
    std::wstring Current;   // the step under way
    ULONGLONG Started = 0;  // when it began
    bool Finished = false, GivenUp = false;
    DWORD TimeoutMs = 0;
    std::function<void(std::vector<TDiagRow>)> GiveUp;
  };

  // Work runs on the caller's thread. Without a GiveUp no watchdog starts, and a step that hangs
  // simply blocks the caller.
  static std::vector<TDiagRow> Run(const std::function<void(TState&)>& Work, DWORD TimeoutMs,
                                   std::function<void(std::vector<TDiagRow>)> GiveUp) {
    auto State = std::make_shared<TState>();
    State->TimeoutMs = TimeoutMs;
    State->GiveUp = std::move(GiveUp);
    HANDLE Watchdog = nullptr;
    if (State->GiveUp) {
      // The watchdog owns a heap copy of the shared pointer, so State lives as long as either
      // thread uses it. If CreateThread fails, that copy is deleted here and the run goes on
      // unwatched.
      auto* Held = new std::shared_ptr<TState>(State);
      Watchdog = CreateThread(nullptr, 0, Watch, Held, 0, nullptr);
      if (!Watchdog) delete Held;
    }
    // Exceptions that escape Work are swallowed, so Finished is still set and the watchdog is
    // still joined.
    try {
      Work(*State);
    } catch (...) {
      // Each step reports its own failure; nothing else is expected here.
    }
    {
      // Once Finished is set under the lock, the watchdog's next poll (within 50 ms) returns
      // instead of giving a step up.
      std::lock_guard<std::mutex> L(State->Lock);
      State->Finished = true;
    }
    if (Watchdog) {
      // The watchdog is joined before Run returns, so it never outlives the State it polls or the
      // GiveUp callback it holds.
      WaitForSingleObject(Watchdog, INFINITE);
      CloseHandle(Watchdog);
    }
    // Rows is copied out under the lock, after the watchdog has ended.
    std::lock_guard<std::mutex> L(State->Lock);
    return State->Rows;
  }

private:
  // The watchdog polls every 50 ms and gives up only while a step is named and older than
  // TimeoutMs. For example, with TimeoutMs 5000 and a step started at tick 1000, the first poll
  // after tick 6000 gives it up.
  static DWORD WINAPI Watch(void* P) {
    std::unique_ptr<std::shared_ptr<TState>> Held(static_cast<std::shared_ptr<TState>*>(P));
    TState& S = **Held;
    for (;;) {
      Sleep(50);
      std::vector<TDiagRow> Rows;
      {
        std::lock_guard<std::mutex> L(S.Lock);
        if (S.Finished) return 0;
        if (S.Current.empty() || GetTickCount64() - S.Started <= S.TimeoutMs) continue;
        // GivenUp is set before the lock is released. A step that ends afterwards then stops in
        // TStep::End instead of adding a row to a report that is already on its way.
        S.GivenUp = true;
        Rows = S.Rows;
        // The row for the given-up step carries its elapsed time so far as its Ms.
        Rows.push_back({S.Current, TDiagState::Error,
                        Format(L"No answer within %lu ms: given up", static_cast<unsigned long>(S.TimeoutMs)),
                        L"the server hangs, or a firewall drops the packets instead of refusing them: see "
                        L"whether its process runs and answers other clients",
                        static_cast<int64_t>(GetTickCount64() - S.Started)});
      }
      // GiveUp is called after the lock is released, so the working thread can still take Lock in
      // TStep::End and park there.
      S.GiveUp(std::move(Rows));
      return 0;
    }
  }
};

// One step: named when it begins, reported with its time when it ends.
class TStep {
public:
  // This names the step under way and starts its clock. The watchdog times a step only while
  // Current is set.
  TStep(TBoundedRun::TState& S, const std::wstring& Name) : FState(S), FName(Name) {
    std::lock_guard<std::mutex> L(FState.Lock);
    FState.Current = Name;
    FState.Started = GetTickCount64();
  }
  // The row gets the milliseconds since the step began, and Current is cleared, so the watchdog
  // measures nothing until the next TStep. A step is ended once; a second End would add a second
  // row.
  void End(TDiagState State, const std::wstring& Found, const std::wstring& Advice = {}) {
    std::unique_lock<std::mutex> L(FState.Lock);
    // Given up meanwhile: the report is on its way, and the process ends with it.
    if (FState.GivenUp) {
      L.unlock();
      // The working thread parks here forever, so a step given up never goes on to the next call
      // while the partial report is handed over.
      Sleep(INFINITE);
    }
    FState.Rows.push_back(
        {FName, State, Found, Advice, static_cast<int64_t>(GetTickCount64() - FState.Started)});
    FState.Current.clear();
  }
  // A failed call: the system's text and its usual cause.
  void Fail(const std::wstring& What, HRESULT Hr, const std::wstring& Advice = {}) {
    // An explicit Advice wins. Otherwise the advice is UsualCause's text, which is empty for codes
    // it does not list.
    std::wstring Cause = Advice.empty() ? UsualCause(Hr) : Advice;
    // Found reads, for example, "GetStatus failed (0x80070005) " followed by the system's trimmed
    // message for that code.
    End(TDiagState::Error, What + Format(L" (0x%08lX) ", static_cast<unsigned long>(Hr)) + Trim(OleErrorMessage(Hr)),
        Cause);
  }

private:
  TBoundedRun::TState& FState;
  std::wstring FName;
};

// ---------------------------------------------------------------- sinks

// Sinks that do nothing: the diagnosis asks only whether the server takes them.
class TShutdownSink final : public TComSink<IOPCShutdown, &IID_IOPCShutdown> {
public:
  STDMETHODIMP ShutdownRequest(LPCWSTR) override { return S_OK; }
};

// Every callback ignores its arguments and returns S_OK. The steps unadvise these sinks right
// after Advise succeeds.
class TDataSink final : public TComSink<IOPCDataCallback, &IID_IOPCDataCallback> {
public:
  STDMETHODIMP OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                            HRESULT*) override {
    return S_OK;
  }
  STDMETHODIMP OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                              HRESULT*) override {
    return S_OK;
  }
  STDMETHODIMP OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override { return S_OK; }
  STDMETHODIMP OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }
};

// IAdviseSink's methods return nothing, and these have nothing to do.
class TStreamSink final : public TComSink<IAdviseSink, &IID_IAdviseSink> {
public:
  STDMETHODIMP_(void) OnDataChange(FORMATETC*, STGMEDIUM*) override {}
  STDMETHODIMP_(void) OnViewChange(DWORD, LONG) override {}
  STDMETHODIMP_(void) OnRename(IMoniker*) override {}
  STDMETHODIMP_(void) OnSave() override {}
  STDMETHODIMP_(void) OnClose() override {}
};

// ---------------------------------------------------------------- the checks

const wchar_t* AuthnName(DWORD L) {
  // The names are indexed by RPC authentication level 0 to 6. Any larger value prints as
  // "unknown".
  static const wchar_t* Names[] = {L"default", L"none", L"connect", L"call", L"packet", L"packet integrity",
                                   L"packet privacy"};
  return L < 7 ? Names[L] : L"unknown";
}
const wchar_t* ImpName(DWORD L) {
  // The names are indexed by impersonation level 0 to 4. Any larger value prints as "unknown".
  static const wchar_t* Names[] = {L"default", L"anonymous", L"identify", L"impersonate", L"delegate"};
  return L < 5 ? Names[L] : L"unknown";
}

// This appends four rows in a fixed order: DCOM, default authentication, default impersonation and
// DCOM hardening. DiagnosisText's first section takes every row up to the first proxy/stub row.
void ComChecks(const TDiagnoseSetup& S, const std::wstring& Computer, std::vector<TDiagRow>& Rows) {
  TKey Ole(S.Ole, L"");
  bool Has = false;
  // Has tells an absent EnableDCOM from an empty one. Absent counts as enabled, and only "Y"
  // (compared with SameText) counts as enabled when the value is set.
  const std::wstring Enable = Trim(Ole.Text(L"EnableDCOM", &Has));
  // Remote settles the severity: DCOM turned off is an error only when the computer to be
  // diagnosed is not this one.
  const bool Remote = !IsThisComputer(Computer);
  if (!Has || SameText(Enable, L"Y"))
    Rows.push_back({L"DCOM", TDiagState::Ok, Has ? L"enabled (EnableDCOM = Y)" : L"enabled (EnableDCOM not set)", L""});
  else
    Rows.push_back({L"DCOM", Remote ? TDiagState::Error : TDiagState::Warning,
                    L"disabled (EnableDCOM = " + Enable + L"): no calls to or from other computers",
                    L"set EnableDCOM to Y (dcomcnfg: My Computer, Properties, Default Properties) to reach servers "
                    L"on other computers"});

  // When the value is absent, the default connect level is assumed, and the row says "by default".
  // For example: "connect (2) by default; the library asks for ...".
  DWORD Authn = RPC_C_AUTHN_LEVEL_CONNECT;
  const bool HasAuthn = Ole.Number(L"LegacyAuthenticationLevel", Authn);
  const std::wstring AuthnText = Format(L"%ls (%lu)%ls; the library asks for %ls (%lu)", AuthnName(Authn),
                                        static_cast<unsigned long>(Authn), HasAuthn ? L"" : L" by default",
                                        AuthnName(ToviAuthnLevel), static_cast<unsigned long>(ToviAuthnLevel));
  // Only authentication level none warns. Every other number is ok, "unknown" ones too.
  if (Authn == RPC_C_AUTHN_LEVEL_NONE)
    Rows.push_back({L"Default authentication", TDiagState::Warning, AuthnText,
                    L"servers that keep the default make unauthenticated calls, which hardened computers refuse: "
                    L"set it to connect or higher (dcomcnfg, Default Properties)"});
  else
    Rows.push_back({L"Default authentication", TDiagState::Ok, AuthnText, L""});

  // When the value is absent, identify is assumed; only anonymous warns below.
  DWORD Imp = RPC_C_IMP_LEVEL_IDENTIFY;
  const bool HasImp = Ole.Number(L"LegacyImpersonationLevel", Imp);
  const std::wstring ImpText = Format(L"%ls (%lu)%ls; the library asks for %ls (%lu)", ImpName(Imp),
                                      static_cast<unsigned long>(Imp), HasImp ? L"" : L" by default",
                                      ImpName(ToviImpLevel), static_cast<unsigned long>(ToviImpLevel));
  if (Imp == RPC_C_IMP_LEVEL_ANONYMOUS)
    Rows.push_back({L"Default impersonation", TDiagState::Warning, ImpText,
                    L"with anonymous, servers cannot tell who calls and most refuse: set it to identify"});
  else
    Rows.push_back({L"Default impersonation", TDiagState::Ok, ImpText, L""});

  // The hardening of activation (the 2021-2023 Windows updates): activation
  // below packet integrity is refused. The library asks for packet integrity.
  TKey Compat(S.Ole, L"AppCompat");
  DWORD Require = 0, Raise = 0;
  // The severity of this row depends on the two values. Absent means ok. A non-zero value also
  // means ok, and its advice then appears only in JSON, because RowText prints advice for warnings
  // and errors only. Zero means a warning.
  const bool HasRequire = Compat.Number(L"RequireIntegrityActivationAuthenticationLevel", Require);
  const bool HasRaise = Compat.Number(L"RaiseActivationAuthenticationLevel", Raise);
  // When RaiseActivationAuthenticationLevel is present, its value is added to whichever hardening
  // row is written.
  std::wstring Raised = HasRaise ? Format(L"; RaiseActivationAuthenticationLevel = %lu", static_cast<unsigned long>(Raise))
                                 : std::wstring();
  if (!HasRequire)
    Rows.push_back({L"DCOM hardening", TDiagState::Ok,
                    L"not set here (RequireIntegrityActivationAuthenticationLevel absent: Windows decides; updated "
                    L"systems enforce it)" + Raised + L"; the library meets it",
                    L""});
  else if (Require != 0)
    Rows.push_back({L"DCOM hardening", TDiagState::Ok,
                    L"enforced (RequireIntegrityActivationAuthenticationLevel = " + IntToStr(Require) + L")" + Raised +
                        L"; the library meets it",
                    L"clients that ask for less than packet integrity are refused with access denied: update them"});
  else
    Rows.push_back({L"DCOM hardening", TDiagState::Warning,
                    L"turned off (RequireIntegrityActivationAuthenticationLevel = 0)" + Raised,
                    L"updated Windows systems enforce it whatever this says: fix or update the clients that need it "
                    L"off, then remove the value"});
}

// The interface's name for the report, and the IID that is looked up under Interface in the
// registry.
struct TIntfInfo {
  const wchar_t* Name;
  const IID* Iid;
};

// A group's Name appears in its proxy/stub rows, for example "Proxy/stub DA 2.0 (64-bit)".
struct TIntfGroup {
  const wchar_t* Name;
  std::vector<TIntfInfo> Interfaces;
};

// The table is built once, on the first call. Its order is the order of the proxy/stub rows in the
// report.
const std::vector<TIntfGroup>& InterfaceGroups() {
  static const std::vector<TIntfGroup> Groups = {
      {L"DA 1.0",
       {{L"IOPCServer", &IID_IOPCServer},
        {L"IOPCServerPublicGroups", &IID_IOPCServerPublicGroups},
        {L"IOPCBrowseServerAddressSpace", &IID_IOPCBrowseServerAddressSpace},
        {L"IOPCGroupStateMgt", &IID_IOPCGroupStateMgt},
        {L"IOPCPublicGroupStateMgt", &IID_IOPCPublicGroupStateMgt},
        {L"IOPCSyncIO", &IID_IOPCSyncIO},
        {L"IOPCAsyncIO", &IID_IOPCAsyncIO},
        {L"IOPCItemMgt", &IID_IOPCItemMgt},
        {L"IEnumOPCItemAttributes", &IID_IEnumOPCItemAttributes}}},
      {L"DA 2.0",
       {{L"IOPCDataCallback", &IID_IOPCDataCallback},
        {L"IOPCAsyncIO2", &IID_IOPCAsyncIO2},
        {L"IOPCItemProperties", &IID_IOPCItemProperties}}},
      {L"DA 3.0",
       {{L"IOPCBrowse", &IID_IOPCBrowse},
        {L"IOPCItemIO", &IID_IOPCItemIO},
        {L"IOPCSyncIO2", &IID_IOPCSyncIO2},
        {L"IOPCAsyncIO3", &IID_IOPCAsyncIO3},
        {L"IOPCItemDeadbandMgt", &IID_IOPCItemDeadbandMgt},
        {L"IOPCItemSamplingMgt", &IID_IOPCItemSamplingMgt},
        {L"IOPCGroupStateMgt2", &IID_IOPCGroupStateMgt2}}},
      {L"OPC Common", {{L"IOPCCommon", &IID_IOPCCommon}, {L"IOPCShutdown", &IID_IOPCShutdown}}},
      {L"Server list",
       {{L"IOPCServerList", &IID_IOPCServerList},
        {L"IOPCServerList2", &IID_IOPCServerList2},
        {L"IOPCEnumGUID", &IID_IOPCEnumGUID}}},
  };
  return Groups;
}

// The first Max names are joined, then the rest is counted. Six names with Max 4 give "a, b, c, d
// and 2 more".
std::wstring JoinNames(const std::vector<std::wstring>& Names, size_t Max = 4) {
  std::wstring R;
  for (size_t I = 0; I < Names.size() && I < Max; ++I) R += (I ? L", " : L"") + Names[I];
  if (Names.size() > Max) R += Format(L" and %u more", static_cast<unsigned>(Names.size() - Max));
  return R;
}

// The proxy/stubs of one interface group in one view. Needed: this program's
// view, or a view in which servers of that architecture run out of process.
void ProxyCheck(const TRegPlace& Place, int View, bool Needed, const TIntfGroup& G, std::vector<TDiagRow>& Rows) {
  // Missing collects interfaces with no ProxyStubClsid32. Broken collects those whose class has no
  // DLL, or whose DLL is not found in this view. Owners groups the rest by DLL path as it is
  // registered.
  std::vector<std::wstring> Missing, Broken;
  std::map<std::wstring, std::vector<std::wstring>> Owners;  // DLL file -> interfaces
  std::wstring BrokenWhy;
  for (const TIntfInfo& I : G.Interfaces) {
    const std::wstring Iid = ClassIdToString(*I.Iid);
    // The default value of the interface's ProxyStubClsid32 key names the proxy/stub class. An
    // empty or absent value counts as missing.
    TKey Ps(Place, L"Interface\\" + Iid + L"\\ProxyStubClsid32");
    const std::wstring Class = Trim(Ps.Text(L""));
    if (Class.empty()) {
      Missing.push_back(I.Name);
      continue;
    }
    // The class is looked up in the same place, so each view is judged by its own registrations.
    TKey Server(Place, L"CLSID\\" + Class + L"\\InprocServer32");
    const std::wstring Dll = Server.Text(L"");
    if (Dll.empty()) {
      Broken.push_back(I.Name);
      // BrokenWhy keeps the reason for the first broken interface only. The other broken
      // interfaces are then named after it in "(also: ...)".
      if (BrokenWhy.empty()) BrokenWhy = I.Name + std::wstring(L" names the class ") + Class + L", which has no DLL";
      continue;
    }
    // The DLL is located as a program of this view's architecture would find it.
    if (LocateFile(Dll, View).empty()) {
      Broken.push_back(I.Name);
      if (BrokenWhy.empty()) BrokenWhy = I.Name + std::wstring(L" is served by ") + Dll + L", which does not exist";
      continue;
    }
    Owners[Dll].push_back(I.Name);
  }
  const std::wstring Check = Format(L"Proxy/stub %ls (%d-bit)", G.Name, View);
  // Broken outranks missing, and each group and view gets one row. That row is an error in a
  // needed view and a warning in any other.
  if (!Broken.empty()) {
    Rows.push_back({Check, Needed ? TDiagState::Error : TDiagState::Warning,
                    BrokenWhy + (Broken.size() > 1 ? L" (also: " + JoinNames({Broken.begin() + 1, Broken.end()}) + L")"
                                                   : std::wstring()),
                    L"reinstall the program that registered that proxy/stub (often the OPC core components); "
                    L"OpcProxy.dll of this program takes over only interfaces that have none"});
    return;
  }
  if (!Missing.empty()) {
    // All is true when not one interface of the group has a proxy/stub in this view.
    const bool All = Missing.size() == G.Interfaces.size();
    // Missing proxy/stubs in a view that is not needed leave the row ok, with a note on which
    // programs need them.
    Rows.push_back({Check, Needed ? TDiagState::Error : TDiagState::Ok,
                    (All ? L"none registered" : L"none for " + JoinNames(Missing)) +
                        (Needed ? std::wstring(L": calls to servers in other processes fail (no such interface)")
                                : Format(L" (needed only by %d-bit programs and servers)", View)),
                    Needed ? Format(L"register this program's OpcProxy.dll (regsvr32 OpcProxy.dll, %d-bit) or install "
                                    L"the OPC core components",
                                    View)
                           : L""});
    return;
  }
  std::wstring Found;
  // Owners is a map, so the DLLs print sorted by path. A DLL whose file name is OpcProxy.dll
  // (compared with SameText) is called "ours".
  for (const auto& [Dll, Names] : Owners) {
    if (!Found.empty()) Found += L"; ";
    const bool Ours = SameText(FileNameOf(Dll), L"OpcProxy.dll");
    Found += (Ours ? L"ours: " : L"another program's: ") + Dll;
  }
  Rows.push_back({Check, TDiagState::Ok, Found, L""});
}

// The class that OpcEnumRegistration looks up under CLSID in each view.
const CLSID OpcEnumClass = {0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};

// OpcEnum's registration: where, and how it starts. Answers whether it is registered.
bool OpcEnumRegistration(const TDiagnoseSetup& S, bool TwoViews, std::vector<TDiagRow>& Rows) {
  const std::wstring Id = ClassIdToString(OpcEnumClass);
  std::wstring Found;
  bool Registered = false, Broken = false;
  for (int View : {64, 32}) {
    // When both places are the same keys, only the 64-bit place is read.
    if (View == 32 && !TwoViews) continue;
    const TRegPlace& P = View == 64 ? S.Classes64 : S.Classes32;
    TKey Class(P, L"CLSID\\" + Id);
    if (!Class) continue;
    Registered = true;
    std::wstring How;
    const std::wstring AppId = Trim(Class.Text(L"AppID"));
    // With an empty AppID this key is not used: Service stays empty and the LocalServer32 branch
    // decides.
    TKey App(P, L"AppID\\" + AppId);
    const std::wstring Service = AppId.empty() ? std::wstring() : Trim(App.Text(L"LocalService"));
    const std::wstring Local = TKey(P, L"CLSID\\" + Id + L"\\LocalServer32").Text(L"");
    if (!Service.empty())
      How = L"as the service " + Service;
    else if (!Local.empty()) {
      const std::wstring File = CommandFile(Local);
      const bool Exists = !LocateFile(File, View).empty();
      Broken |= !Exists;
      How = L"as the program " + File + (Exists ? L"" : L", which does not exist");
    } else {
      Broken = true;
      How = L"with neither a service nor a program to start";
    }
    if (!Found.empty()) Found += L"; ";
    // Found joins one text per view, for example "64-bit view, as the service X, AppID {…}; 32-bit
    // view, ...".
    Found += Format(L"%d-bit view, ", View) + How + (AppId.empty() ? L", no AppID" : L", AppID " + AppId);
  }
  if (!Registered)
    Rows.push_back({L"OpcEnum registered", TDiagState::Warning,
                    L"not registered: this computer's servers are listed from the component categories, and other "
                    L"computers cannot list them",
                    L"install the OPC core components where servers must be listed from other computers"});
  else
    Rows.push_back({L"OpcEnum registered", Broken ? TDiagState::Error : TDiagState::Ok, Found,
                    Broken ? L"reinstall the OPC core components" : L""});
  // Diagnose asks OpcEnum only when this returns true or the computer is remote.
  return Registered;
}

// A class counts as a DA server when its Implemented Categories key lists any of these. OpcEnum is
// asked for the same three.
const CLSID DaCategories[] = {
    {0x63D5F430, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}},
    {0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}},
    {0xCC603642, 0x66D7, 0x48F1, {0xB6, 0x9A, 0xB6, 0x25, 0xE7, 0x36, 0x52, 0xD7}},
};

// OpcEnum's list of DA servers.
void AskOpcEnum(const std::wstring& Computer, DWORD TimeoutMs, std::vector<TDiagRow>& Rows,
                std::vector<TDiagServer>& Listed, const std::function<void(std::vector<TDiagRow>)>& GiveUp) {
  // The lambda writes the list through a shared pointer, and it is read back below once Run has
  // returned.
  auto Result = std::make_shared<std::vector<TDiagServer>>();
  std::vector<TDiagRow> Steps = TBoundedRun::Run(
      [Result, Computer](TBoundedRun::TState& State) {
        TStep Step(State, L"OpcEnum answers");
        TComPtr<IUnknown> Unk;
        try {
          // An activation error that carries an HRESULT gets the system's text and its usual
          // cause. Any other library exception gets only its message.
          Unk = ServerListFactory()(Computer);
        } catch (const EOleSysError& E) {
          Step.Fail(L"Activation failed", E.ErrorCode());
          return;
        } catch (const Exception& E) {
          Step.End(TDiagState::Error, E.Message());
          return;
        }
        TComPtr<IOPCServerList2> List2;
        TComPtr<IOPCServerList> List;
        // IOPCServerList2 is preferred. IOPCServerList is asked for only when that query fails,
        // and each branch below uses whichever one answered.
        if (FAILED(Unk.As(List2, IID_IOPCServerList2)) && FAILED(Unk.As(List, IID_IOPCServerList))) {
          Step.Fail(L"IOPCServerList2 and IOPCServerList do not answer", E_NOINTERFACE,
                    L"register the proxy/stub of the server list interfaces (see above)");
          return;
        }
        // Only the interface in use has its proxy secured.
        SecureProxy(List2 ? static_cast<IUnknown*>(List2.get()) : List.get());
        // All three categories are passed as implemented categories. The required list has a count
        // of 0.
        CLSID Cats[3] = {DaCategories[0], DaCategories[1], DaCategories[2]};
        std::vector<CLSID> Ids;
        HRESULT Hr;
        if (List2) {
          TComPtr<IOPCEnumGUID> E;
          Hr = List2->EnumClassesOfCategories(3, Cats, 0, Cats, E.put());
          CLSID Id;
          ULONG N = 0;
          while (SUCCEEDED(Hr) && E && E->Next(1, &Id, &N) == S_OK && N == 1 && Ids.size() < 10000) Ids.push_back(Id);
        } else {
          TComPtr<IEnumGUID> E;
          Hr = List->EnumClassesOfCategories(3, Cats, 0, Cats, E.put());
          CLSID Id;
          ULONG N = 0;
          while (SUCCEEDED(Hr) && E && E->Next(1, &Id, &N) == S_OK && N == 1 && Ids.size() < 10000) Ids.push_back(Id);
        }
        if (FAILED(Hr)) {
          Step.Fail(L"EnumClassesOfCategories failed", Hr);
          return;
        }
        std::vector<TDiagServer> Found;
        for (const CLSID& Id : Ids) {
          TDiagServer S;
          S.ClassId = ClassIdToString(Id);
          S.Listed = true;
          TCoTaskMem<wchar_t> Prog, Caption, VerInd;
          // If the details call fails, the names stay empty and the server is still listed.
          // IOPCServerList gives no version-independent ProgID, so that field stays empty.
          if (List2 ? SUCCEEDED(List2->GetClassDetails(Id, Prog.put(), Caption.put(), VerInd.put()))
                    : SUCCEEDED(List->GetClassDetails(Id, Prog.put(), Caption.put()))) {
            S.ProgId = Prog ? Prog.get() : L"";
            S.Description = Caption ? Caption.get() : L"";
            S.VerIndProgId = VerInd ? VerInd.get() : L"";
          }
          Found.push_back(S);
        }
        Step.End(TDiagState::Ok, Format(L"lists %u DA servers through %ls", static_cast<unsigned>(Found.size()),
                                         List2 ? L"IOPCServerList2" : L"IOPCServerList"));
        *Result = std::move(Found);
      },
      TimeoutMs, GiveUp);
  // Ms is set to -1, so the OpcEnum rows print without a time and their JSON has no "ms".
  for (auto& R : Steps) {
    R.Ms = -1;
    Rows.push_back(R);
  }
  // After a failed step, Result is still the empty list it was made with.
  Listed = *Result;
}

// ---------------------------------------------------------------- servers

void RegisteredServers(const TRegPlace& P, int View, std::vector<TDiagServer>& Servers) {
  // Every subkey of the view's CLSID key is examined. A view with no such key gives no subkeys.
  TKey Classes(P, L"CLSID");
  std::vector<std::wstring> Cats;
  for (const CLSID& C : DaCategories) Cats.push_back(ClassIdToString(C));
  for (const std::wstring& Id : Classes.Subkeys()) {
    // Only names shaped like a braced GUID, 38 characters long, are examined.
    if (Id.size() != 38 || Id.front() != L'{') continue;
    TKey Impl(P, L"CLSID\\" + Id + L"\\Implemented Categories");
    if (!Impl) continue;
    bool Da = false;
    // The category names are compared as text with DaCategories, using SameText.
    for (const std::wstring& C : Impl.Subkeys())
      Da |= std::any_of(Cats.begin(), Cats.end(), [&](const std::wstring& X) { return SameText(X, C); });
    if (!Da) continue;
    TDiagServer S;
    S.View = View;
    TKey Class(P, L"CLSID\\" + Id);
    // The class ID is stored upper-case. This view number is what ServerProblem and the reports
    // use.
    S.ClassId = UpperCase(Id);
    S.Description = Class.Text(L"");
    S.ProgId = TKey(P, L"CLSID\\" + Id + L"\\ProgID").Text(L"");
    S.VerIndProgId = TKey(P, L"CLSID\\" + Id + L"\\VersionIndependentProgID").Text(L"");
    bool HasInProc = false, HasLocal = false;
    // Has tells an absent value from an empty one. A value that is empty or blank after trimming
    // is treated like an absent one.
    const std::wstring InProc = TKey(P, L"CLSID\\" + Id + L"\\InprocServer32").Text(L"", &HasInProc);
    const std::wstring Local = TKey(P, L"CLSID\\" + Id + L"\\LocalServer32").Text(L"", &HasLocal);
    std::wstring Binary;
    // Binary is the located in-process DLL if one exists, otherwise the located local server. Its
    // PE header gives Bitness, which is 0 when neither file is found or the header cannot be read.
    if (HasInProc && !Trim(InProc).empty()) {
      S.InProc = Trim(InProc);
      const std::wstring Where = LocateFile(S.InProc, View);
      S.InProcExists = !Where.empty();
      if (S.InProcExists) Binary = Where;
    }
    if (HasLocal && !Trim(Local).empty()) {
      // Only the program file is kept from the command line; its arguments are dropped.
      S.LocalServer = CommandFile(Local);
      const std::wstring Where = LocateFile(S.LocalServer, View);
      S.LocalExists = !Where.empty();
      if (S.LocalExists && Binary.empty()) Binary = Where;
    }
    S.Bitness = Binary.empty() ? 0 : PeBitness(Binary);
    Servers.push_back(S);
  }
}

// Declared here because OwnViewServes calls this form before it is defined.
std::wstring ServerProblem(const TDiagServer& S, bool* Fatal = nullptr);

// A server installed for both architectures has its class in both views: this
// program takes the registration of its own view, so the other view's DLL
// keeps it from nothing.
bool OwnViewServes(const TDiagServer& S, const std::vector<TDiagServer>& All) {
  // The class is served by another registration of the same ID in this program's view, compared
  // without case, which has no problem of its own.
  for (const TDiagServer& O : All)
    if (&O != &S && O.View == ProgramBitness() && _wcsicmp(O.ClassId.c_str(), S.ClassId.c_str()) == 0 &&
        ServerProblem(O).empty())
      return true;
  return false;
}

// What keeps this program from using a server, if anything: empty when
// nothing. All: every registration listed, for a class registered in both views.
std::wstring ServerProblem(const TDiagServer& S, const std::vector<TDiagServer>& All, bool* Fatal = nullptr) {
  // A registration in the other view is excused when this program's own view serves the same
  // class. Everything else is judged alone.
  if (Fatal) *Fatal = false;
  if (S.View != 0 && S.View != ProgramBitness() && OwnViewServes(S, All)) return {};
  return ServerProblem(S, Fatal);
}

// The same for one registration on its own.
std::wstring ServerProblem(const TDiagServer& S, bool* Fatal) {
  if (Fatal) *Fatal = false;
  // View 0 means listed by OpcEnum only: nothing on this computer to check.
  if (S.View == 0) return {};
  if (S.InProc.empty() && S.LocalServer.empty()) {
    if (Fatal) *Fatal = true;
    return L"neither an in-process DLL nor a local server is registered";
  }
  // A server part is usable when it is registered and its file was located.
  const bool InProcUsable = !S.InProc.empty() && S.InProcExists;
  const bool LocalUsable = !S.LocalServer.empty() && S.LocalExists;
  if (!InProcUsable && !LocalUsable) {
    if (Fatal) *Fatal = true;
    // The file named is the in-process DLL when one is registered, otherwise the local server.
    return L"its file " + (S.InProc.empty() ? S.LocalServer : S.InProc) + L" does not exist";
  }
  // The PE header's bitness is used when known. Otherwise (0) the view's bitness stands in.
  const int Bits = S.Bitness ? S.Bitness : S.View;
  // An in-process-only server of the other architecture cannot be loaded. A usable local server
  // runs out of process whatever its bitness, so it is never refused here. For example, a 64-bit
  // program with only a 32-bit DLL gets "a 32-bit in-process DLL, which this 64-bit program cannot
  // load: needs the x86 (32-bit) program".
  if (!LocalUsable && Bits != ProgramBitness()) {
    if (Fatal) *Fatal = true;
    return Format(L"a %d-bit in-process DLL, which this %d-bit program cannot load: needs the %ls program", Bits,
                  ProgramBitness(), Bits == 32 ? L"x86 (32-bit)" : L"x64 (64-bit)");
  }
  return {};
}

void ServerChecks(const std::vector<TDiagServer>& Servers, const std::wstring& Remote, std::vector<TDiagRow>& Rows) {
  std::vector<std::wstring> Gone, OtherArch;
  int Registered = 0, Listed = 0;
  for (const TDiagServer& S : Servers) {
    // Entries listed by OpcEnum only are counted in Listed and never checked.
    Listed += S.View == 0;
    if (S.View == 0) continue;
    ++Registered;
    const std::wstring Name = S.ProgId.empty() ? S.ClassId : S.ProgId;
    bool Fatal = false;
    const std::wstring P = ServerProblem(S, Servers, &Fatal);
    if (P.empty()) continue;
    (P.find(L"cannot load") != std::wstring::npos ? OtherArch : Gone).push_back(Name);
  }
  // Servers of another computer are its business: none here is no fault then.
  if (!Remote.empty())
    Rows.push_back({L"Servers registered", TDiagState::Ok,
                    Format(L"%d DA servers in the registry of this computer; %d more listed by OpcEnum of ", Registered,
                           Listed) +
                        Remote,
                    L""});
  else
    Rows.push_back({L"Servers registered", Registered ? TDiagState::Ok : TDiagState::Warning,
                    Format(L"%d DA servers in the registry of this computer", Registered),
                    Registered ? L"" : L"install the OPC server here, or name the computer it runs on (--computer)"});
  if (!Gone.empty())
    Rows.push_back({L"Server files", TDiagState::Warning, L"missing for " + JoinNames(Gone),
                    L"reinstall these servers, or remove their registration with their own uninstaller"});
  else if (Registered)
    Rows.push_back({L"Server files", TDiagState::Ok, L"every registered server file exists", L""});
  if (!OtherArch.empty())
    Rows.push_back({L"Server architecture", TDiagState::Warning,
                    JoinNames(OtherArch) + Format(L": in-process for %d-bit programs only", 96 - ProgramBitness()),
                    ProgramBitness() == 64 ? L"use the x86 (32-bit) program for these servers"
                                           : L"use the x64 (64-bit) program for these servers"});
}

// ---------------------------------------------------------------- one server

template <class T>
HRESULT Ask(IUnknown* From, REFIID Iid, TComPtr<T>& Out) {
  // Out is cleared first, so a failed query leaves it empty. A null From returns E_POINTER without
  // making a call. The proxy is secured only for a non-null result.
  Out.reset();
  if (!From) return E_POINTER;
  HRESULT Hr = From->QueryInterface(Iid, Out.put_void());
  if (SUCCEEDED(Hr) && Out) SecureProxy(Out.get());
  return Hr;
}

// The steps run in order, and each depends on the ones before. A failed lookup, activation or
// GetStatus returns at once. A failed group skips the data subscription. Every step that is
// reached ends with exactly one row.
void ServerSteps(TBoundedRun::TState& State, const TDiagnoseSetup& Setup, const std::wstring& Name,
                 const std::wstring& Computer) {
  const bool Remote = !IsThisComputer(Computer);
  CLSID Id = GUID_NULL;
  {
    TStep Step(State, L"ProgID lookup");
    bool Found = false;
    std::wstring Where;
    // The name is tried in this order: a ProgID registered here, a class ID string, the other
    // view's registrations, then OpcEnum on the remote computer. Where records which of these
    // found it.
    if (SUCCEEDED(CLSIDFromProgID(Name.c_str(), &Id))) {
      Found = true;
      Where = L"this computer's registry";
    } else if (SUCCEEDED(CLSIDFromString(Name.c_str(), &Id))) {
      Found = true;
      Where = L"a class ID";
    } else if (ServerNameToClassId(Name, Id)) {
      Found = true;
      // 96 - ProgramBitness is the other view: 32 in a 64-bit program.
      Where = Format(L"the %d-bit view of this computer's registry", 96 - ProgramBitness());
    } else if (Remote && RemoteProgIdToClassId(Name, Computer, Id)) {
      Found = true;
      Where = L"OpcEnum on " + Computer;
    }
    if (!Found) {
      Step.End(TDiagState::Error, L"'" + Name + L"' is neither a registered ProgID nor a class ID",
               Remote ? L"check the name with opcprop servers --computer " + Computer +
                            L"; OpcEnum must run over there to look names up"
                      : L"check the name with opcprop servers; the server may not be installed here");
      return;
    }
    Step.End(TDiagState::Ok, ClassIdToString(Id) + L", from " + Where);
  }
  TComPtr<IUnknown> Server;
  {
    TStep Step(State, L"Activation");
    try {
      Server = CreateServerObject(Id, Computer);
    } catch (const EOleSysError& E) {
      std::wstring Advice = UsualCause(E.ErrorCode());
      // When this computer's registry gives the class a LocalServer32, a local activation gets
      // LocalStartCause's advice, which names that command line.
      const std::wstring Exe = ReadClassesRootValue(L"CLSID\\" + ClassIdToString(Id) + L"\\LocalServer32", L"");
      if (!Remote && !Exe.empty()) Advice = LocalStartCause(E.ErrorCode(), Exe);
      // If the class is not registered here, the other view is scanned. A class there that has
      // only an in-process DLL replaces the advice with the program of the other architecture.
      if (E.ErrorCode() == REGDB_E_CLASSNOTREG || E.ErrorCode() == REGDB_E_KEYMISSING) {
        std::vector<TDiagServer> Other;
        RegisteredServers(ProgramBitness() == 64 ? Setup.Classes32 : Setup.Classes64, 96 - ProgramBitness(), Other);
        for (const TDiagServer& O : Other)
          if (SameText(O.ClassId, ClassIdToString(Id)) && !O.InProc.empty() && O.LocalServer.empty())
            Advice = Format(L"it is a %d-bit in-process server: use the %ls program", 96 - ProgramBitness(),
                            ProgramBitness() == 64 ? L"x86 (32-bit)" : L"x64 (64-bit)");
      }
      Step.End(TDiagState::Error, Trim(E.Message()), Advice);
      return;
    } catch (const Exception& E) {
      Step.End(TDiagState::Error, E.Message());
      return;
    }
    TComPtr<IUnknown> Security;
    // An object that answers IClientSecurity is a proxy, so it lives in another process. One that
    // does not was loaded into this one.
    const bool Proxy = SUCCEEDED(Server->QueryInterface(IID_IClientSecurity, Security.put_void())) && Security;
    const std::wstring Dll = ReadClassesRootValue(L"CLSID\\" + ClassIdToString(Id) + L"\\InprocServer32", L"");
    std::wstring Found = Remote  ? L"runs on " + Computer
                         : Proxy ? std::wstring(L"runs in a process of its own")
                                 : L"loaded in-process" + (Dll.empty() ? std::wstring() : L" from " + Dll);
    // The security part of this text is fixed; it is not read from the proxy.
    Step.End(TDiagState::Ok, Found + L"; packet integrity, identify-level impersonation");
  }
  TComPtr<IOPCServer> Opc;
  {
    TStep Step(State, L"GetStatus");
    // A query that succeeds but returns nothing is reported as E_NOINTERFACE.
    if (HRESULT Hr = Ask(Server.get(), IID_IOPCServer, Opc); FAILED(Hr) || !Opc) {
      Step.Fail(L"IOPCServer does not answer", FAILED(Hr) ? Hr : E_NOINTERFACE,
                L"no OPC DA server, or no proxy/stub for IOPCServer (see above)");
      return;
    }
    OPCSERVERSTATUS* Raw = nullptr;
    FILETIME Before;
    GetSystemTimeAsFileTime(&Before);
    const HRESULT Hr = Opc->GetStatus(&Raw);
    // Both the status block and its vendor text go into TCoTaskMem holders before the failure
    // test, so the early return below leaves neither unheld.
    TCoTaskMem<OPCSERVERSTATUS> St(Raw);
    TCoTaskMem<wchar_t> Vendor(St ? St->szVendorInfo : nullptr);
    if (FAILED(Hr) || !St) {
      Step.Fail(L"GetStatus failed", FAILED(Hr) ? Hr : E_POINTER);
      return;
    }
    // A FILETIME is read as a count of 100 ns ticks, and the difference divided by 10,000,000
    // gives seconds. For example, a server clock 90 s ahead gives 900,000,000 ticks, so +90, which
    // warns because it is over 60. Before is taken before the call, so the call's own time counts
    // as server lead.
    auto Ticks = [](const FILETIME& F) { return static_cast<int64_t>((uint64_t(F.dwHighDateTime) << 32) | F.dwLowDateTime); };
    const int64_t Skew = (Ticks(St->ftCurrentTime) - Ticks(Before)) / 10000000;
    std::wstring Found = Format(L"%ls %u.%u.%u, %ls; its clock %+lld s from ours", Vendor ? Vendor.get() : L"",
                                St->wMajorVersion, St->wMinorVersion, St->wBuildNumber,
                                ServerStateText(St->dwServerState).c_str(), static_cast<long long>(Skew));
    // A clock of zero is reported as none. The skew test below also needs a non-zero high word, so
    // a missing clock never warns.
    if (St->ftCurrentTime.dwHighDateTime == 0 && St->ftCurrentTime.dwLowDateTime == 0)
      Found = Format(L"%ls %u.%u.%u, %ls; it gives no clock", Vendor ? Vendor.get() : L"", St->wMajorVersion,
                     St->wMinorVersion, St->wBuildNumber, ServerStateText(St->dwServerState).c_str());
    // A state other than running outranks the clock warning.
    if (St->dwServerState != OPC_STATUS_RUNNING)
      Step.End(TDiagState::Warning, Found, L"the server is not running normally: see its own diagnostics");
    else if ((Skew > 60 || Skew < -60) && St->ftCurrentTime.dwHighDateTime)
      Step.End(TDiagState::Warning, Found,
               L"the clocks differ by more than a minute: time stamps will look wrong; synchronise both computers");
    else
      Step.End(TDiagState::Ok, Found);
  }
  {
    TStep Step(State, L"Shutdown sink");
    TComPtr<IConnectionPointContainer> Cpc;
    TComPtr<IConnectionPoint> Point;
    // A server without IConnectionPointContainer gets an ok row, because DA 1.0 servers offer no
    // shutdown callback.
    if (FAILED(Ask(Server.get(), IID_IConnectionPointContainer, Cpc)) || !Cpc) {
      Step.End(TDiagState::Ok, L"not offered (a DA 1.0 server)");
    } else if (HRESULT Hr = Cpc->FindConnectionPoint(IID_IOPCShutdown, Point.put()); FAILED(Hr) || !Point) {
      Step.End(TDiagState::Warning, L"no IOPCShutdown connection point",
               L"the server cannot tell clients that it shuts down; they learn it when their calls fail");
    } else {
      SecureProxy(Point.get());
      // The sink is advised and unadvised at once: the step only tests whether the server accepts
      // it. E_ACCESSDENIED gets advice about the server's right to call back.
      TComPtr<TShutdownSink> Sink(new TShutdownSink);
      DWORD Cookie = 0;
      if (HRESULT A = Point->Advise(static_cast<IOPCShutdown*>(Sink.get()), &Cookie); FAILED(A))
        Step.Fail(L"Advise refused", A,
                  A == E_ACCESSDENIED ? L"the server may not call this program back: give the server's account "
                                        L"access permission here (dcomcnfg, Default Access Permissions)"
                                      : L"");
      else {
        Point->Unadvise(Cookie);
        Step.End(TDiagState::Ok, L"taken and released");
      }
    }
  }
  OPCHANDLE Group = 0;
  TComPtr<IUnknown> GroupUnk;
  {
    TStep Step(State, L"Group");
    DWORD Rate = 0;
    // The group is added inactive, with 1000 ms asked for and client handle 1, no time bias and no
    // deadband. The server's handle goes to Group for the removal at the end, and Rate receives
    // the granted update rate.
    const HRESULT Hr = Opc->AddGroup(L"opcprop diagnose", FALSE, 1000, 1, nullptr, nullptr, LOCALE_SYSTEM_DEFAULT,
                                     &Group, &Rate, IID_IUnknown, GroupUnk.put());
    if (FAILED(Hr) || !GroupUnk) {
      Step.Fail(L"AddGroup failed", FAILED(Hr) ? Hr : E_POINTER);
      // The group is dropped after a failure, so the later steps see no group and the data
      // subscription is skipped.
      GroupUnk.reset();
    } else {
      SecureProxy(GroupUnk.get());
      Step.End(TDiagState::Ok, Format(L"added, update rate %lu ms granted", static_cast<unsigned long>(Rate)));
    }
  }
  // After the group: the DA 1.0 data path (IOPCAsyncIO, IDataObject) is the
  // group's, and a DA 3.0 server need not offer it.
  bool Da2 = false;
  {
    // Any DA 2.0 probe that answers sets Has2, IOPCCommon alone included, and any DA 3.0 probe
    // sets Has3. The 1.0 probe only adds its name to the list. DA 1.0 itself is decided by the
    // group's interfaces.
    TStep Step(State, L"DA versions");
    struct {
      const wchar_t* Version;
      const wchar_t* Name;
      const IID* Iid;
    } Probes[] = {{L"1.0", L"IOPCBrowseServerAddressSpace", &IID_IOPCBrowseServerAddressSpace},
                  {L"2.0", L"IOPCCommon", &IID_IOPCCommon},
                  {L"2.0", L"IConnectionPointContainer", &IID_IConnectionPointContainer},
                  {L"2.0", L"IOPCItemProperties", &IID_IOPCItemProperties},
                  {L"3.0", L"IOPCBrowse", &IID_IOPCBrowse},
                  {L"3.0", L"IOPCItemIO", &IID_IOPCItemIO}};
    std::wstring Answer;
    bool Has2 = false, Has3 = false;
    for (const auto& P : Probes) {
      TComPtr<IUnknown> I;
      if (SUCCEEDED(Ask(Server.get(), *P.Iid, I)) && I) {
        Answer += (Answer.empty() ? L"" : L", ") + std::wstring(P.Name);
        Has2 |= P.Version[0] == L'2';
        Has3 |= P.Version[0] == L'3';
      }
    }
    // Da2 decides below whether the subscription goes through IOPCDataCallback or the IDataObject
    // stream.
    Da2 = Has2;
    TComPtr<IUnknown> AsyncIo, Data;
    // DA 1.0 needs both IOPCAsyncIO and IDataObject on the group. Without a group it stays false.
    const bool Da1 = GroupUnk && SUCCEEDED(Ask(GroupUnk.get(), IID_IOPCAsyncIO, AsyncIo)) && AsyncIo &&
                     SUCCEEDED(Ask(GroupUnk.get(), IID_IDataObject, Data)) && Data;
    std::wstring Versions = Da1 ? L"DA 1.0" : L"";
    if (Has2) Versions += Versions.empty() ? L"DA 2.0" : L", 2.0";
    if (Has3) Versions += Versions.empty() ? L"DA 3.0" : L", 3.0";
    // Versions reads, for example, "DA 1.0, 2.0"; it is "no DA version complete" when nothing
    // matched.
    if (Versions.empty()) Versions = L"no DA version complete";
    std::wstring Found = Versions + L" (IOPCServer" + (Answer.empty() ? L"" : L", " + Answer) + L")";
    if (!GroupUnk)
      Found += L"; the groups' DA 1.0 interfaces not checked (no group)";
    else if (!Da1)
      Found += L"; its groups offer no IOPCAsyncIO and IDataObject (DA 1.0): a client limited to DA 1.0 "
               L"(--da 1) cannot subscribe";
    // It is an error only when a group exists but offers no DA 1.0 path and the server has no DA
    // 2.0 interface.
    if (GroupUnk && !Da1 && !Has2)
      Step.End(TDiagState::Error, Found, L"a client cannot subscribe to this server's data: a faulty server");
    else
      Step.End(TDiagState::Ok, Found);
  }
  // Without a group nothing is left to subscribe to or remove.
  if (!GroupUnk) return;
  {
    TStep Step(State, L"Data subscription");
    TComPtr<IConnectionPointContainer> Cpc;
    TComPtr<IConnectionPoint> Point;
    // A DA 2.0 server is tested through the group's IOPCDataCallback connection point. Any other
    // server falls back to the IDataObject stream.
    if (Da2 && SUCCEEDED(Ask(GroupUnk.get(), IID_IConnectionPointContainer, Cpc)) && Cpc) {
      if (HRESULT Hr = Cpc->FindConnectionPoint(IID_IOPCDataCallback, Point.put()); FAILED(Hr) || !Point)
        Step.Fail(L"the group has no IOPCDataCallback connection point", FAILED(Hr) ? Hr : E_NOINTERFACE);
      else {
        SecureProxy(Point.get());
        TComPtr<TDataSink> Sink(new TDataSink);
        DWORD Cookie = 0;
        if (HRESULT A = Point->Advise(static_cast<IOPCDataCallback*>(Sink.get()), &Cookie); FAILED(A))
          Step.Fail(L"Advise refused", A);
        else {
          Point->Unadvise(Cookie);
          Step.End(TDiagState::Ok, L"IOPCDataCallback taken and released");
        }
      }
    } else {
      TComPtr<IDataObject> Data;
      if (FAILED(Ask(GroupUnk.get(), IID_IDataObject, Data)) || !Data) {
        Step.End(TDiagState::Error, L"the group offers neither IOPCDataCallback nor IDataObject",
                 L"no proxy/stub for IDataObject or IConnectionPointContainer, or a faulty server");
      } else {
        // The clipboard format is registered by name. The aspect is content, all indices (-1) and
        // an HGLOBAL medium.
        FORMATETC Format{static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATDATATIME")), nullptr,
                         DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        TComPtr<TStreamSink> Sink(new TStreamSink);
        DWORD Cookie = 0;
        if (HRESULT A = Data->DAdvise(&Format, 0, static_cast<IAdviseSink*>(Sink.get()), &Cookie); FAILED(A))
          Step.Fail(L"DAdvise refused", A);
        else {
          Data->DUnadvise(Cookie);
          Step.End(TDiagState::Ok, L"IDataObject stream (DA 1.0) taken and released");
        }
      }
    }
  }
  // The group's interface is released first, then the group is removed by its handle with force
  // set.
  GroupUnk.reset();
  Opc->RemoveGroup(Group, TRUE);
}

// ---------------------------------------------------------------- text

const wchar_t* StateMark(TDiagState S) {
  // Each mark is five characters wide, so the names line up. Any state other than Ok or Warning
  // prints ERROR.
  switch (S) {
    case TDiagState::Ok: return L"ok   ";
    case TDiagState::Warning: return L"WARN ";
    default: return L"ERROR";
  }
}

// Text wrapped to Width columns, every line after the first indented by Indent.
std::wstring Wrap(const std::wstring& Text, size_t Width, size_t Indent) {
  std::wstring Out, Line;
  size_t At = 0;
  // Flush starts every line after the first with a newline and Indent blanks.
  auto Flush = [&] {
    if (!Out.empty()) Out += L"\n" + std::wstring(Indent, L' ');
    Out += Line;
    Line.clear();
  };
  while (At < Text.size()) {
    size_t End = Text.find(L' ', At);
    if (End == std::wstring::npos) End = Text.size();
    std::wstring Word = Text.substr(At, End - At);
    // At skips past the blank, so each word is the text between two blanks.
    At = End + 1;
    // A word longer than Width is cut into Width-sized pieces, each on a line of its own. The rest
    // of it then continues like any other word.
    while (Word.size() > Width) {  // a long path: cut where it must be
      if (!Line.empty()) Flush();
      Line = Word.substr(0, Width);
      Word.erase(0, Width);
      Flush();
    }
    // A word that would push the line past Width starts a new line. For example, with Width 10 and
    // Line "abc de" (6), adding "fghi" would need 6 + 1 + 4 = 11, so the line is flushed first.
    if (!Line.empty() && Line.size() + 1 + Word.size() > Width) Flush();
    Line += (Line.empty() ? L"" : L" ") + Word;
  }
  // This flushes the last line. For an empty Text, Out stays empty.
  if (!Line.empty() || Out.empty()) Flush();
  return Out;
}

constexpr size_t NameWidth = 31;
// This gives 5 + 1 + 31 + 1 = 38, so Found wraps at 100 - 38 = 62 columns.
constexpr size_t TextColumn = 5 + 1 + NameWidth + 1;  // mark, blank, name, blank
constexpr size_t Columns = 100;

std::wstring RowText(const TDiagRow& R) {
  std::wstring Name = R.Check;
  // A negative Ms, -1 for the OpcEnum rows, prints no time.
  if (R.Ms >= 0) Name += Format(L" (%lld ms)", static_cast<long long>(R.Ms));
  // A name over 31 characters, its time included, is cut. A shorter one is padded, so Found starts
  // at column 38.
  if (Name.size() > NameWidth) Name = Name.substr(0, NameWidth);
  std::wstring S = std::wstring(StateMark(R.State)) + L" " + Name + std::wstring(NameWidth - Name.size() + 1, L' ') +
                   Wrap(R.Found, Columns - TextColumn, TextColumn) + L"\n";
  // Advice is printed only for warnings and errors, on its own line after "-> ". It wraps at 59
  // columns with an indent of 41.
  if (!R.Advice.empty() && R.State != TDiagState::Ok)
    S += std::wstring(TextColumn, L' ') + L"-> " + Wrap(R.Advice, Columns - TextColumn - 3, TextColumn + 3) + L"\n";
  return S;
}

std::wstring StateJson(TDiagState S) {
  return S == TDiagState::Ok ? L"\"ok\"" : S == TDiagState::Warning ? L"\"warning\"" : L"\"error\"";
}

// Key is "check" or "step". Advice is null when empty, and "ms" is written only when Ms is 0 or
// more.
std::wstring RowJson(const TDiagRow& R, const wchar_t* Key) {
  std::wstring S = L"{\"" + std::wstring(Key) + L"\": " + JsonString(R.Check) + L", \"state\": " + StateJson(R.State) +
                   L", \"found\": " + JsonString(R.Found) + L", \"advice\": " +
                   (R.Advice.empty() ? L"null" : JsonString(R.Advice));
  if (R.Ms >= 0) S += L", \"ms\": " + IntToStr(R.Ms);
  return S + L"}";
}

// An empty text becomes JSON null rather than "".
std::wstring OrNull(const std::wstring& S) { return S.empty() ? L"null" : JsonString(S); }

}  // namespace

// ---------------------------------------------------------------- public

int PeBitness(const std::wstring& Path) {
  // The share flags let a file open elsewhere, even for writing or deleting, be read. Any failure
  // gives 0.
  HANDLE F = CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (F == INVALID_HANDLE_VALUE) return 0;
  // ReadAt seeks to an absolute offset and succeeds only if the whole size is read, so a truncated
  // file fails.
  auto ReadAt = [&](LONG Offset, void* Buf, DWORD Size) {
    DWORD Got = 0;
    return SetFilePointer(F, Offset, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
           ReadFile(F, Buf, Size, &Got, nullptr) && Got == Size;
  };
  int Bits = 0;
  IMAGE_DOS_HEADER Dos{};
  DWORD Signature = 0;
  IMAGE_FILE_HEADER File{};
  WORD Magic = 0;
  // The checks run in a chain: the DOS signature, e_lfanew between 0 and 64 MB, the NT signature
  // there, the file header after its 4 bytes, and the optional header's magic right after the file
  // header. The first check that fails leaves Bits at 0.
  if (ReadAt(0, &Dos, sizeof Dos) && Dos.e_magic == IMAGE_DOS_SIGNATURE && Dos.e_lfanew > 0 &&
      Dos.e_lfanew < 64 * 1024 * 1024 && ReadAt(Dos.e_lfanew, &Signature, sizeof Signature) &&
      Signature == IMAGE_NT_SIGNATURE && ReadAt(Dos.e_lfanew + 4, &File, sizeof File) &&
      ReadAt(Dos.e_lfanew + 4 + static_cast<LONG>(sizeof File), &Magic, sizeof Magic)) {
    // The optional header's magic settles it (an ARM64 or x64 file is PE32+).
    if (Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC)
      Bits = 32;
    else if (Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC)
      Bits = 64;
  }
  // A magic that is neither value also gives 0.
  CloseHandle(F);
  return Bits;
}

// Only the codes listed here get a cause. Any other code gives an empty text, and TStep::Fail then
// has no advice.
std::wstring UsualCause(HRESULT Hr) {
  switch (static_cast<unsigned long>(Hr)) {
    case 0x80070005UL:  // E_ACCESSDENIED
      return L"DCOM launch or access permissions: this user may not start or reach the server (dcomcnfg: the "
             L"server's Launch and Activation and Access Permissions; the account in the server's Identity)";
    case 0x800706BAUL:  // RPC_S_SERVER_UNAVAILABLE
      return L"the computer is not reachable, or a firewall closes port 135 (and the dynamic RPC ports) between "
             L"the two computers";
    case 0x80040154UL:  // REGDB_E_CLASSNOTREG
    case 0x80040152UL:  // REGDB_E_KEYMISSING, Wine's answer for it
      return L"the server is not installed here, or installed for the other architecture (a 32-bit in-process "
             L"server in a 64-bit program, or the other way round)";
    case 0x80080005UL:  // CO_E_SERVER_EXEC_FAILURE
      return L"the server did not start: run it by hand to see why, and check the account in its Identity "
             L"(dcomcnfg)";
    case 0x80004002UL:  // E_NOINTERFACE
      return L"the interface has no proxy/stub registered (see the proxy/stub checks), or the server lacks it";
    case 0x800706BEUL:  // RPC_S_CALL_FAILED
    case 0x80010108UL:  // RPC_E_DISCONNECTED
      return L"the server's process ended during the call";
    case 0x800706D9UL:  // EPT_S_NOT_REGISTERED
      return L"no endpoint: the RPC service or the server's process does not run over there";
    case 0x80070776UL:  // OR_INVALID_OXID
      return L"the server's process has gone, or the two computers reach each other under different names";
    case 0x800401F3UL:  // CO_E_CLASSSTRING
      return L"the name is neither a ProgID registered here nor a class ID";
    default: return {};
  }
}

// For a server started from a local program, every code that means it did not start or did not
// register its class gives one text naming Exe. Access denied gets launch-permission advice, and
// every other code falls back to UsualCause.
std::wstring LocalStartCause(HRESULT Hr, const std::wstring& Exe) {
  switch (static_cast<unsigned long>(Hr)) {
    case 0x80070005UL:  // E_ACCESSDENIED
      return L"this user may not start the server here: this computer's DCOM launch permissions (dcomcnfg: My "
             L"Computer's Launch and Activation Limits, the server's Launch and Activation Permissions; the account "
             L"in its Identity)";
    case 0x800706BAUL:  // RPC_S_SERVER_UNAVAILABLE
    case 0x80080005UL:  // CO_E_SERVER_EXEC_FAILURE
    case 0x800706D9UL:  // EPT_S_NOT_REGISTERED
    case 0x800706BEUL:  // RPC_S_CALL_FAILED
    case 0x80070776UL:  // OR_INVALID_OXID
    case 0x80070002UL:  // ERROR_FILE_NOT_FOUND
    case 0x80070003UL:  // ERROR_PATH_NOT_FOUND
    case 0x800700C1UL:  // ERROR_BAD_EXE_FORMAT
    case 0x800401F5UL:  // CO_E_APPNOTFOUND
    case 0x80004005UL:  // E_FAIL
    // The class is registered with its program: one that is missing or did not
    // register its class object when started leaves the class "not registered".
    case 0x80040154UL:  // REGDB_E_CLASSNOTREG
    case 0x80040152UL:  // REGDB_E_KEYMISSING, Wine's answer for it
      return L"the server's program did not start or did not register itself: check that " + Exe +
             L" exists and runs by hand, that its registration names it (register it again, for instance with "
             L"/RegServer), and this computer's DCOM launch permissions (dcomcnfg)";
    default: return UsualCause(Hr);
  }
}

// Only errors count; warnings alone never make the diagnosis fail.
bool TDiagnosis::Failed() const {
  auto Bad = [](const TDiagRow& R) { return R.State == TDiagState::Error; };
  return std::any_of(Checks.begin(), Checks.end(), Bad) || std::any_of(Steps.begin(), Steps.end(), Bad);
}

// The order in which rows are appended matters. DiagnosisText splits Checks by row names: the COM
// rows come first, then the rows from the first proxy/stub row up to the server rows, then the
// rest.
TDiagnosis Diagnose(const TDiagnoseSetup& Setup, const std::wstring& Computer, const std::wstring& Server) {
  TDiagnosis D;
  D.Computer = Computer;
  ComChecks(Setup, Computer, D.Checks);

  // The registry views: one only where the system keeps one.
  const bool TwoViews = !SamePlace(Setup.Classes64, Setup.Classes32);
  std::vector<TDiagServer> Registered;
  RegisteredServers(Setup.Classes64, 64, Registered);
  if (TwoViews) RegisteredServers(Setup.Classes32, 32, Registered);
  // A view whose local servers run out of process needs its proxy/stubs.
  auto HasLocalServers = [&](int View) {
    return std::any_of(Registered.begin(), Registered.end(),
                       [&](const TDiagServer& S) { return S.View == View && !S.LocalServer.empty(); });
  };
  for (const TIntfGroup& G : InterfaceGroups()) {
    ProxyCheck(Setup.Classes64, 64, ProgramBitness() == 64 || HasLocalServers(64), G, D.Checks);
    if (TwoViews) ProxyCheck(Setup.Classes32, 32, ProgramBitness() == 32 || HasLocalServers(32), G, D.Checks);
  }

  const bool Remote = !IsThisComputer(Computer);
  const bool EnumHere = OpcEnumRegistration(Setup, TwoViews, D.Checks);
  std::vector<TDiagServer> Listed;
  // OpcEnum is asked when it is registered here, or when the computer is remote, where it is the
  // only list of that computer's servers.
  if (EnumHere || Remote) {
    // Given up: the report so far, with the enumerator's row, and nothing more.
    auto GiveUp = [&D, &Setup](std::vector<TDiagRow> Rows) {
      if (!Setup.OnAbandon) return;
      TDiagnosis Partial = D;
      for (auto& R : Rows) Partial.Checks.push_back(R);
      Partial.Abandoned = true;
      Setup.OnAbandon(Partial);
    };
    // An empty computer name means this computer.
    AskOpcEnum(Remote ? Computer : std::wstring(), Setup.CallTimeoutMs, D.Checks, Listed,
               Setup.OnAbandon ? GiveUp : std::function<void(std::vector<TDiagRow>)>());
    // The prefix relies on OpcEnum's row being the last one in Checks.
    if (Remote && !D.Checks.empty() && D.Checks.back().State == TDiagState::Error)
      D.Checks.back().Advice = L"OpcEnum on " + Computer + L": " + D.Checks.back().Advice;
  }

  D.Servers = Registered;
  // For this computer, a listed class that is also registered is marked Listed and fills in a
  // missing version-independent ProgID. For a remote computer, every listed server is added as an
  // entry of its own, since those IDs name that computer's servers.
  for (TDiagServer& L : Listed) {
    bool Known = false;
    for (TDiagServer& S : D.Servers)
      if (SameText(S.ClassId, L.ClassId) && !Remote) {
        S.Listed = Known = true;
        if (S.VerIndProgId.empty()) S.VerIndProgId = L.VerIndProgId;
      }
    if (!Known) D.Servers.push_back(L);
  }
  ServerChecks(D.Servers, Remote ? Computer : std::wstring(), D.Checks);

  if (!Server.empty()) {
    D.HasServer = true;
    D.Server = Server;
    // This callback reaches OnAbandon without a test, because it is passed only when OnAbandon is
    // set. The partial report keeps all the checks and takes the given-up run's steps.
    auto GiveUp = [&D, &Setup](std::vector<TDiagRow> Rows) {
      TDiagnosis Partial = D;
      Partial.Steps = std::move(Rows);
      Partial.Abandoned = true;
      Setup.OnAbandon(Partial);
    };
    // Setup, Server and Computer are captured by reference. That holds because Run returns only
    // after Work has ended and the watchdog has been joined.
    D.Steps = TBoundedRun::Run(
        [&Setup, &Server, &Computer](TBoundedRun::TState& State) { ServerSteps(State, Setup, Server, Computer); },
        Setup.CallTimeoutMs, Setup.OnAbandon ? GiveUp : std::function<void(std::vector<TDiagRow>)>());
  }
  return D;
}

std::wstring DiagnosisText(const TDiagnosis& D) {
  std::wstring S;
  // Every title but the first gets a blank line before it.
  auto Section = [&](const std::wstring& Title) { S += (S.empty() ? L"" : L"\n") + Title + L"\n"; };
  size_t At = 0;
  // At is shared, so each section goes on where the last one stopped, and a row ends its section
  // when it fails that section's test.
  auto RowsWhile = [&](const std::function<bool(const TDiagRow&)>& In) {
    for (; At < D.Checks.size() && In(D.Checks[At]); ++At) S += RowText(D.Checks[At]);
  };
  Section(L"COM on this computer");
  // rfind at position 0 tests whether a name starts with the text: the COM section ends at the
  // first proxy/stub row.
  RowsWhile([](const TDiagRow& R) { return R.Check.rfind(L"Proxy/stub", 0) != 0; });
  Section(L"OPC proxy/stubs and OpcEnum");
  // The second section runs up to the "Servers registered" row, so the OpcEnum rows appear here
  // too.
  RowsWhile([](const TDiagRow& R) { return R.Check.rfind(L"Servers", 0) != 0; });
  Section(L"OPC DA servers" + (D.Computer.empty() ? std::wstring()
                                                   : L" (this computer's registry, and OpcEnum of " + D.Computer + L")"));
  RowsWhile([](const TDiagRow&) { return true; });
  for (const TDiagServer& V : D.Servers) {
    std::wstring Name = V.ProgId.empty() ? V.ClassId : V.ProgId;
    std::wstring Line = L"  " + Name + L"  " + V.ClassId + L"  " + V.Description;
    // A line over 100 columns is cut to 97 characters plus "...".
    if (Line.size() > Columns) Line = Line.substr(0, Columns - 3) + L"...";
    S += Line + L"\n";
    std::wstring Where;
    if (V.View == 0)
      Where = L"listed by OpcEnum only";
    else {
      Where = Format(L"%d-bit view", V.View) +
              (V.Bitness ? Format(L", %d-bit binary", V.Bitness) : std::wstring(L", binary of unknown architecture"));
      if (!V.InProc.empty()) Where += L"; in-process " + V.InProc + (V.InProcExists ? L"" : L" (missing)");
      if (!V.LocalServer.empty()) Where += L"; local server " + V.LocalServer + (V.LocalExists ? L"" : L" (missing)");
      // The server is judged against all servers, so an other-view registration that this
      // program's own view serves shows no problem.
      const std::wstring P = ServerProblem(V, D.Servers);
      if (!P.empty()) Where += L"; " + P;
    }
    S += L"      " + Wrap(Where, Columns - 6, 6) + L"\n";
  }
  if (D.HasServer) {
    Section(L"Server " + D.Server + (D.Computer.empty() ? std::wstring() : L" on " + D.Computer));
    for (const TDiagRow& R : D.Steps) S += RowText(R);
  }
  int Errors = 0, Warnings = 0;
  // Errors and warnings are counted over both the checks and the steps, the same rows that
  // TDiagnosis::Failed reads.
  for (const auto* Rows : {&D.Checks, &D.Steps})
    for (const TDiagRow& R : *Rows) {
      Errors += R.State == TDiagState::Error;
      Warnings += R.State == TDiagState::Warning;
    }
  S += Format(L"\n%d errors, %d warnings\n", Errors, Warnings);
  return S;
}

// The output holds the same data as the text report, with keys in a fixed order. bitness and view
// are null when 0, and fileExists is null for servers listed by OpcEnum only. The problem is
// recomputed against all servers.
std::wstring DiagnosisJson(const TDiagnosis& D) {
  std::wstring S = L"{\"checks\": [";
  for (size_t I = 0; I < D.Checks.size(); ++I) S += (I ? L",\n  " : L"\n  ") + RowJson(D.Checks[I], L"check");
  S += L"\n ],\n \"servers\": [";
  for (size_t I = 0; I < D.Servers.size(); ++I) {
    const TDiagServer& V = D.Servers[I];
    S += (I ? L",\n  " : L"\n  ") + std::wstring(L"{\"progId\": ") + OrNull(V.ProgId) +
         L", \"versionIndependentProgId\": " + OrNull(V.VerIndProgId) + L", \"clsid\": " + JsonString(V.ClassId) +
         L", \"description\": " + OrNull(V.Description) + L", \"inProc\": " + OrNull(V.InProc) +
         L", \"localServer\": " + OrNull(V.LocalServer) + L", \"bitness\": " +
         (V.Bitness ? IntToStr(V.Bitness) : L"null") + L", \"view\": " + (V.View ? IntToStr(V.View) : L"null") +
         L", \"fileExists\": " +
         (V.View == 0 ? L"null"
                      : (V.InProcExists || V.LocalExists) ? L"true"
                                                          : L"false") +
         L", \"problem\": " + OrNull(ServerProblem(V, D.Servers)) + L"}";
  }
  S += L"\n ]";
  // The server object appears only when a server was named. Its computer is null for this
  // computer.
  if (D.HasServer) {
    S += L",\n \"server\": {\"name\": " + JsonString(D.Server) + L", \"computer\": " + OrNull(D.Computer) +
         L", \"steps\": [";
    for (size_t I = 0; I < D.Steps.size(); ++I) S += (I ? L",\n  " : L"\n  ") + RowJson(D.Steps[I], L"step");
    S += L"\n ]}";
  }
  return S + L"\n}\n";
}

}  // namespace tovi::opcprop

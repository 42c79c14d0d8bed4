#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "ToviCom.h"

#include <mutex>
#include <thread>

#include <comcat.h>
#include <ocidl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ToviError.h"
#include "internal/ToviComInternal.h"

namespace tovi {

// The same, for a server in another process or on another computer, made on a
// helper thread that the caller waits for at most Timeout ms (0: no limit): a
// server that does not answer its activation in time fails it with
// EOPCServerException (naming the server as Name), and the helper lets go of
// whatever comes late. A server that this process loads (an in-process DLL) is
// made directly.
TComPtr<IUnknown> CreateServerObjectBounded(const CLSID& ClassId, const std::wstring& Computer, DWORD Timeout,
                                            const std::wstring& Name);
// The process's global interface table, created on first use.
IGlobalInterfaceTable* GlobalInterfaceTable();
// The category IDs of the kinds in Set, DA kinds first, alarms and events last.
std::vector<CLSID> ServerTypeCategories(tToviServerSet Set);

// One entry of the global interface table.
class TGIP {
public:
  TGIP(IUnknown* Unk, REFIID AIID) { SetIntf(Unk, AIID); }
  ~TGIP();
  TGIP(const TGIP&) = delete;
  TGIP& operator=(const TGIP&) = delete;
  void SetIntf(IUnknown* Unk, REFIID AIID);
  // The registered interface as the calling thread may use it; *Intf null
  // once the entry is revoked or abandoned. May run while another thread
  // abandons the entry.
  void GetIntf(void** Intf);
  void RevokeIntf();
  // Forgets the entry without revoking it: revoking releases the interface,
  // a call to a server that no longer answers.
  void Abandon() { FCookie = 0; }

private:
  std::atomic<DWORD> FCookie{0};
  IID FIID = GUID_NULL;
};

// IOPCShutdown sink: a shutdown request becomes message 1025 of the component.
class TToviShutdownEvent : public TComSink<IOPCShutdown, &IID_IOPCShutdown> {
public:
  explicit TToviShutdownEvent(TToviCOMConnection* aOPCServer);
  // Advises the server's IOPCShutdown point when it has connection points (DA 2.0
  // and later); RetCode tells how that went.
  void Attach();
  HRESULT STDMETHODCALLTYPE ShutdownRequest(LPCWSTR szReason) override;

  TSinkLink<TToviCOMConnection> OPCServer;
  DWORD Cookie = 0;
  std::atomic<HRESULT> RetCode{E_FAIL};
};


// ================================================================ helpers

BSTR AllocOleStr(const std::wstring& S) {
  BSTR B = SysAllocStringLen(S.data(), static_cast<UINT>(S.size()));
  if (!B) throw EOleSysError(E_OUTOFMEMORY);
  return B;
}

std::wstring ClassIdToString(const CLSID& ClassId) {
  TCoTaskMem<wchar_t> Text;
  if (FAILED(StringFromCLSID(ClassId, Text.put())) || !Text) return {};
  return Text.get();
}

bool ServerNameToClassId(const std::wstring& Name, CLSID& ClassId) {
  if (SUCCEEDED(CLSIDFromProgID(Name.c_str(), &ClassId))) return true;
  if (SUCCEEDED(CLSIDFromString(Name.c_str(), &ClassId))) return true;
  // A server installed for the other architecture has its ProgID in that
  // view only (where the system redirects ProgIDs, as Wine does).
  if (Name.empty() || Name.find(L'\\') != std::wstring::npos) return false;
  const std::wstring Text = ReadClassesRootValue(Name + L"\\CLSID", L"", OtherRegistryView());
  return !Text.empty() && SUCCEEDED(CLSIDFromString(Text.c_str(), &ClassId));
}

namespace {
TComPtr<IUnknown> CreateServerList(const std::wstring& Computer) {
  const CLSID OpcServerList = {0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};
  return CreateServerObject(OpcServerList, Computer);
}
}  // namespace

TServerListFactory& ServerListFactory() {
  static TServerListFactory Factory = CreateServerList;
  return Factory;
}

bool RemoteProgIdToClassId(const std::wstring& ProgId, const std::wstring& Computer, CLSID& ClassId) {
  if (Trim(ProgId).empty()) return false;
  TComPtr<IUnknown> Enumerator;
  try {
    Enumerator = ServerListFactory()(Computer);
  } catch (const Exception&) {
    return false;  // no enumerator over there: the caller reports the name as unknown
  }
  if (!Enumerator) return false;
  TComPtr<IOPCServerList2> List2;
  TComPtr<IOPCServerList> List;
  CLSID Found = GUID_NULL;
  if (SUCCEEDED(Enumerator.As(List2, IID_IOPCServerList2)) && List2) {
    SecureProxy(List2.get());
    if (SUCCEEDED(List2->CLSIDFromProgID(ProgId.c_str(), &Found)) && Found != GUID_NULL) {
      ClassId = Found;
      return true;
    }
  }
  if (SUCCEEDED(Enumerator.As(List, IID_IOPCServerList)) && List) {
    SecureProxy(List.get());
    if (SUCCEEDED(List->CLSIDFromProgID(ProgId.c_str(), &Found)) && Found != GUID_NULL) {
      ClassId = Found;
      return true;
    }
  }
  return false;
}

bool ServerNameToClassId(const std::wstring& Name, const std::wstring& Computer, CLSID& ClassId) {
  if (ServerNameToClassId(Name, ClassId)) return true;
  return !IsThisComputer(Computer) && RemoteProgIdToClassId(Name, Computer, ClassId);
}

void ResolveServerNames(const std::wstring& Name, std::wstring& ProgId, std::wstring& ClassIdText) {
  ProgId.clear();
  ClassIdText.clear();
  CLSID Id;
  if (SUCCEEDED(CLSIDFromProgID(Name.c_str(), &Id))) {
    ProgId = Name;
    ClassIdText = ClassIdToString(Id);
    return;
  }
  TCoTaskMem<wchar_t> Prog;
  if (SUCCEEDED(CLSIDFromString(Name.c_str(), &Id)) && SUCCEEDED(ProgIDFromCLSID(Id, Prog.put())) && Prog) {
    ProgId = Prog.get();
    ClassIdText = ClassIdToString(Id);
  }
}

namespace {

std::wstring ComputerNameOf(COMPUTER_NAME_FORMAT Format) {
  wchar_t Buf[256];
  DWORD Len = 256;
  return GetComputerNameExW(Format, Buf, &Len) ? std::wstring(Buf, Len) : std::wstring();
}

// The address a name is written as, if it is one: family and bytes.
bool ParseAddress(const std::wstring& Name, int& Family, std::string& Bytes) {
  in6_addr V6;
  in_addr V4;
  if (InetPtonW(AF_INET, Name.c_str(), &V4) == 1) {
    Family = AF_INET;
    Bytes.assign(reinterpret_cast<const char*>(&V4), sizeof V4);
    return true;
  }
  if (InetPtonW(AF_INET6, Name.c_str(), &V6) == 1) {
    Family = AF_INET6;
    Bytes.assign(reinterpret_cast<const char*>(&V6), sizeof V6);
    return true;
  }
  return false;
}

bool IsOwnAddress(int Family, const std::string& Bytes) {
  if (Family == AF_INET && static_cast<unsigned char>(Bytes[0]) == 127) return true;  // the loopback network
  if (Family == AF_INET6 && Bytes == std::string(15, '\0') + '\1') return true;
  ULONG Size = 16 * 1024;
  for (int Try = 0; Try < 3; ++Try) {
    std::vector<char> Buf(Size);
    auto* First = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(Buf.data());
    ULONG R = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                   nullptr, First, &Size);
    if (R == ERROR_BUFFER_OVERFLOW) continue;
    if (R != NO_ERROR) return false;
    for (auto* A = First; A; A = A->Next)
      for (auto* U = A->FirstUnicastAddress; U; U = U->Next) {
        const sockaddr* S = U->Address.lpSockaddr;
        if (!S || S->sa_family != Family) continue;
        const char* P = Family == AF_INET ? reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(S)->sin_addr)
                                          : reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(S)->sin6_addr);
        if (std::string(P, Bytes.size()) == Bytes) return true;
      }
    return false;
  }
  return false;
}

}  // namespace

bool IsThisComputer(const std::wstring& Computer) {
  std::wstring Name = Trim(Computer);
  if (Name.rfind(L"\\\\", 0) == 0) Name.erase(0, 2);
  if (Name.empty()) return true;
  for (COMPUTER_NAME_FORMAT F : {ComputerNameNetBIOS, ComputerNameDnsHostname, ComputerNameDnsFullyQualified})
    if (std::wstring Own = ComputerNameOf(F); !Own.empty() && SameText(Own, Name)) return true;
  if (SameText(Name, L"localhost") || Name == L".") return true;
  if (Name.size() > 2 && Name.front() == L'[' && Name.back() == L']') Name = Name.substr(1, Name.size() - 2);
  int Family = 0;
  std::string Bytes;
  return ParseAddress(Name, Family, Bytes) && IsOwnAddress(Family, Bytes);
}

namespace {

HRESULT PlatformInitializeSecurity(DWORD AuthnLevel, DWORD ImpLevel) {
  return CoInitializeSecurity(nullptr, -1, nullptr, nullptr, AuthnLevel, ImpLevel, nullptr, EOAC_NONE, nullptr);
}

HRESULT PlatformSetBlanket(IUnknown* Proxy, DWORD AuthnLevel, DWORD ImpLevel) {
  return CoSetProxyBlanket(Proxy, RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, COLE_DEFAULT_PRINCIPAL, AuthnLevel,
                           ImpLevel, nullptr, EOAC_DEFAULT);
}

}  // namespace

// ================================================================ call filter

namespace {

// The message filter of a single-threaded apartment with connections: gives up
// on an outgoing call once it has waited the connections' call timeout. COM
// asks it whenever a message arrives during a call (keep-alive ticks and window
// messages do arrive), and on Windows the call then ends with
// RPC_E_CALL_CANCELED. Wine asks but ignores the answer. Everything else goes
// to the filter the apartment had before, or gets COM's default answer.
class TToviCallFilter final : public IMessageFilter {
public:
  STDMETHODIMP QueryInterface(REFIID Iid, void** Ppv) override {
    if (!Ppv) return E_POINTER;
    *Ppv = nullptr;
    if (Iid != IID_IUnknown && Iid != IID_IMessageFilter) return E_NOINTERFACE;
    *Ppv = static_cast<IMessageFilter*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++FRefs; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG R = --FRefs;
    if (R == 0) delete this;
    return R;
  }
  STDMETHODIMP_(DWORD) HandleInComingCall(DWORD Type, HTASK Caller, DWORD Tick, LPINTERFACEINFO Info) override {
    return FPrevious ? FPrevious->HandleInComingCall(Type, Caller, Tick, Info) : DWORD(SERVERCALL_ISHANDLED);
  }
  STDMETHODIMP_(DWORD) RetryRejectedCall(HTASK Callee, DWORD Tick, DWORD Rejection) override {
    return FPrevious ? FPrevious->RetryRejectedCall(Callee, Tick, Rejection) : static_cast<DWORD>(-1);
  }
  STDMETHODIMP_(DWORD) MessagePending(HTASK Callee, DWORD Tick, DWORD Pending) override {
    const DWORD Limit = Timeout();
    if (Limit > 0 && Tick >= Limit) return PENDINGMSG_CANCELCALL;
    return FPrevious ? FPrevious->MessagePending(Callee, Tick, Pending) : DWORD(PENDINGMSG_WAITDEFPROCESS);
  }

  // The smallest call timeout of the apartment's connections (0: none).
  DWORD Timeout() const {
    DWORD Limit = 0;
    for (const auto& M : Members) {
      const DWORD T = static_cast<DWORD>(std::max(0, M->load()));
      if (T > 0 && (Limit == 0 || T < Limit)) Limit = T;
    }
    return Limit;
  }

  std::vector<std::shared_ptr<std::atomic<int32_t>>> Members;  // the connections' call timeouts
  TComPtr<IMessageFilter> FPrevious;

private:
  std::atomic<ULONG> FRefs{1};
};

// The apartment's filter, with a reference of our own (the registration holds
// another, which a filter registered over ours takes with it).
thread_local TToviCallFilter* ThreadCallFilter = nullptr;

}  // namespace

void TToviCOMConnection::JoinCallFilter() {
  if (FFilterThread) return;
  if (!ThreadCallFilter) {
    auto* F = new TToviCallFilter;
    IMessageFilter* Previous = nullptr;
    // Refused in a multi-threaded apartment, which has no message filter.
    if (FAILED(CoRegisterMessageFilter(F, &Previous))) {
      F->Release();
      return;
    }
    F->FPrevious = TComPtr<IMessageFilter>::Attach(Previous);
    ThreadCallFilter = F;
  }
  ThreadCallFilter->Members.push_back(FCallTimeout);
  FFilterThread = GetCurrentThreadId();
}

void TToviCOMConnection::LeaveCallFilter() {
  // Only the thread that joined can take the apartment's filter back.
  if (!FFilterThread || FFilterThread != GetCurrentThreadId() || !ThreadCallFilter) return;
  FFilterThread = 0;
  auto& M = ThreadCallFilter->Members;
  M.erase(std::remove(M.begin(), M.end(), FCallTimeout), M.end());
  if (!M.empty()) return;
  TToviCallFilter* F = std::exchange(ThreadCallFilter, nullptr);
  IMessageFilter* Top = nullptr;
  CoRegisterMessageFilter(F->FPrevious.get(), &Top);  // the apartment's filter as it was
  if (Top && Top != F) {
    // Somebody registered a filter over ours meanwhile: theirs stays on top,
    // and ours, below it, passes everything on from now on.
    IMessageFilter* Back = nullptr;
    CoRegisterMessageFilter(Top, &Back);
    if (Back) Back->Release();
  }
  if (Top) Top->Release();
  F->Release();
}

TComSecurityCalls& ComSecurityCalls() {
  static TComSecurityCalls Calls{PlatformInitializeSecurity, PlatformSetBlanket};
  return Calls;
}

HRESULT InitializeComSecurity() { return ComSecurityCalls().Initialize(ToviAuthnLevel, ToviImpLevel); }

HRESULT SecureProxy(IUnknown* Object) {
  if (!Object) return E_POINTER;
  TComPtr<IUnknown> Security;
  if (FAILED(Object->QueryInterface(IID_IClientSecurity, Security.put_void())) || !Security) return S_FALSE;
  return ComSecurityCalls().SetBlanket(Object, ToviAuthnLevel, ToviImpLevel);
}

namespace {

// An activation that reached a server process just as it was ending (its last
// client let go of it a moment before) fails with one of these; a new
// activation starts a new process. Other failures are the answer.
bool ServerWasEnding(HRESULT Hr) {
  return Hr == CO_E_SERVER_STOPPING || Hr == RPC_E_SERVER_DIED || Hr == RPC_E_SERVER_DIED_DNE ||
         Hr == RPC_E_DISCONNECTED || Hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED);
}

// Activate() again, a bounded number of times, while the server was ending.
template <class F>
HRESULT ActivateWithRetry(F Activate) {
  HRESULT Hr = Activate();
  for (int Again = 0; Again < 2 && ServerWasEnding(Hr); ++Again) {
    Sleep(100 * (Again + 1));
    Hr = Activate();
  }
  return Hr;
}

}  // namespace

TComPtr<IUnknown> CreateServerObject(const CLSID& ClassId, const std::wstring& Computer) {
  TComPtr<IUnknown> Unk;
  if (Trim(Computer).empty()) {
    HRESULT Hr = ActivateWithRetry([&] {
      return CoCreateInstance(ClassId, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown,
                              Unk.put_void());
    });
    if (FAILED(Hr)) {
      const std::wstring Text = ClassIdToString(ClassId);
      // A DLL of the other architecture cannot be loaded into this process:
      // say so rather than "class not registered" (Wine: "key missing").
      if (Hr == REGDB_E_CLASSNOTREG || Hr == REGDB_E_KEYMISSING) {
        const std::wstring Dll = ReadClassesRootValue(L"CLSID\\" + Text + L"\\InprocServer32", L"", OtherRegistryView());
        if (!Dll.empty())
          throw EOleSysError(Format(L"The server %ls is registered for %d-bit programs only, as the in-process DLL "
                                    L"%ls, which this %d-bit program cannot load: use the %ls program",
                                    Text.c_str(), 96 - ProgramBitness(), Dll.c_str(), ProgramBitness(),
                                    ProgramBitness() == 64 ? L"x86 (32-bit)" : L"x64 (64-bit)"),
                             Hr);
      }
      throw EOleSysError(Format(L"%ls, ClassID: %ls", OleErrorMessage(Hr).c_str(), Text.c_str()), Hr);
    }
    SecureProxy(Unk.get());
    return Unk;
  }
  COAUTHINFO Auth{RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, nullptr, ToviAuthnLevel, ToviImpLevel, nullptr, EOAC_NONE};
  COSERVERINFO Info{};
  std::wstring Name = Computer;
  Info.pwszName = Name.data();
  Info.pAuthInfo = &Auth;
  DWORD Context = IsThisComputer(Computer) ? CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER
                                           : CLSCTX_REMOTE_SERVER;
  OleCheck(ActivateWithRetry([&] {
    MULTI_QI Qi{&IID_IUnknown, nullptr, S_OK};
    HRESULT Hr = CoCreateInstanceEx(ClassId, nullptr, Context, &Info, 1, &Qi);
    Unk = TComPtr<IUnknown>::Attach(Qi.pItf);
    return FAILED(Hr) ? Hr : Qi.hr;
  }));
  SecureProxy(Unk.get());
  return Unk;
}

namespace {

// Whether this process serves the class itself (an in-process DLL, or a class
// object registered by the process).
bool ServedInProcess(const CLSID& ClassId) {
  TComPtr<IUnknown> Factory;
  return SUCCEEDED(CoGetClassObject(ClassId, CLSCTX_INPROC_SERVER, nullptr, IID_IUnknown, Factory.put_void())) &&
         Factory;
}

// What the activation thread hands over; whoever lets go of it last frees it.
struct TActivation {
  std::mutex Lock;
  bool Abandoned = false;  // the caller stopped waiting
  IStream* Stream = nullptr;
  std::exception_ptr Failure;
  HANDLE Done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~TActivation() {
    if (Stream) {
      CoReleaseMarshalData(Stream);
      Stream->Release();
    }
    if (Done) CloseHandle(Done);
  }
};

}  // namespace

TComPtr<IUnknown> CreateServerObjectBounded(const CLSID& ClassId, const std::wstring& Computer, DWORD Timeout,
                                            const std::wstring& Name) {
  if ((Trim(Computer).empty() || IsThisComputer(Computer)) && ServedInProcess(ClassId))
    return CreateServerObject(ClassId, Computer);
  auto A = std::make_shared<TActivation>();
  if (!A->Done) throw EOleSysError(HRESULT_FROM_WIN32(GetLastError()));
  std::thread([A, ClassId, Computer] {
    TComApartment Com(COINIT_MULTITHREADED);
    IStream* Stream = nullptr;
    std::exception_ptr Failure;
    try {
      TComPtr<IUnknown> Server = CreateServerObject(ClassId, Computer);
      OleCheck(CoMarshalInterThreadInterfaceInStream(IID_IUnknown, Server.get(), &Stream));
    } catch (...) {
      Failure = std::current_exception();
    }
    std::lock_guard<std::mutex> G(A->Lock);
    if (A->Abandoned && Stream) {
      // Too late: let go of it here, in the apartment that made it.
      CoReleaseMarshalData(Stream);
      Stream->Release();
      Stream = nullptr;
    }
    A->Stream = Stream;
    A->Failure = Failure;
    SetEvent(A->Done);
  }).detach();
  DWORD Index = 0;
  // Serves this apartment meanwhile: the server may call us while it starts.
  CoWaitForMultipleHandles(0, Timeout ? Timeout : INFINITE, 1, &A->Done, &Index);
  IStream* Stream = nullptr;
  {
    std::lock_guard<std::mutex> G(A->Lock);
    if (WaitForSingleObject(A->Done, 0) != WAIT_OBJECT_0) {
      A->Abandoned = true;
      throw EOPCServerException(Format(L"The server %ls did not answer its activation within %lu ms",
                                       (Name.empty() ? ClassIdToString(ClassId) : Name).c_str(),
                                       static_cast<unsigned long>(Timeout)));
    }
    if (A->Failure) std::rethrow_exception(A->Failure);
    Stream = std::exchange(A->Stream, nullptr);
  }
  TComPtr<IUnknown> Unk;
  OleCheck(CoGetInterfaceAndReleaseStream(Stream, IID_IUnknown, Unk.put_void()));
  SecureProxy(Unk.get());  // this apartment's own proxy
  return Unk;
}

namespace {

// The source's connection point for Iid, its proxies secured; null when there is none.
TComPtr<IConnectionPoint> FindConnectionPoint(IUnknown* Source, REFIID Iid) {
  TComPtr<IConnectionPointContainer> Container;
  TComPtr<IConnectionPoint> Point;
  if (!Source || FAILED(Source->QueryInterface(IID_IConnectionPointContainer, Container.put_void())) || !Container)
    return Point;
  SecureProxy(Container.get());  // every proxy has a blanket of its own
  if (FAILED(Container->FindConnectionPoint(Iid, Point.put())) || !Point) {
    Point.reset();
    return Point;
  }
  SecureProxy(Point.get());
  return Point;
}

}  // namespace

HRESULT ConnectSink(IUnknown* Source, REFIID Iid, IUnknown* Sink, DWORD& Cookie) {
  TComPtr<IConnectionPoint> Point = FindConnectionPoint(Source, Iid);
  return Point ? Point->Advise(Sink, &Cookie) : E_FAIL;
}

void DropExternalReferences(IUnknown* Sink) {
  if (Sink) CoDisconnectObject(Sink, 0);
}

HRESULT DisconnectSink(IUnknown* Source, REFIID Iid, DWORD Cookie) {
  if (Cookie == 0) return E_FAIL;
  TComPtr<IConnectionPoint> Point = FindConnectionPoint(Source, Iid);
  return Point && SUCCEEDED(Point->Unadvise(Cookie)) ? S_OK : E_FAIL;
}

IGlobalInterfaceTable* GlobalInterfaceTable() {
  // One per process. Its reference is never given back: releasing it while the
  // program ends could come after COM itself has gone.
  static IGlobalInterfaceTable* Table = nullptr;
  if (!Table) {
    IGlobalInterfaceTable* T = nullptr;
    OleCheck(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr,
                              CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                              IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&T)));
    Table = T;
  }
  return Table;
}

namespace {
std::atomic<bool> GMultiThread{false};
}
void SetCOMMultiThreadDefault(bool Value) { GMultiThread.store(Value); }
bool COMMultiThreadDefault() { return GMultiThread.load(); }

// ================================================================ TGIP

TGIP::~TGIP() {
  try {
    RevokeIntf();
  } catch (...) {
    // Nothing sensible is left to do about a table that refuses.
  }
}

void TGIP::SetIntf(IUnknown* Unk, REFIID AIID) {
  if (!Unk || AIID == GUID_NULL) throw EAssertionFailed(L"TGIP needs an interface and its IID");
  RevokeIntf();
  DWORD Cookie = 0;
  OleCheck(GlobalInterfaceTable()->RegisterInterfaceInGlobal(Unk, AIID, &Cookie));
  FIID = AIID;
  FCookie = Cookie;
}

void TGIP::GetIntf(void** Intf) {
  *Intf = nullptr;
  const DWORD Cookie = FCookie.load();
  if (Cookie == 0) return;
  OleCheck(GlobalInterfaceTable()->GetInterfaceFromGlobal(Cookie, FIID, Intf));
  // A proxy made for this thread, with a blanket of its own.
  if (*Intf) SecureProxy(static_cast<IUnknown*>(*Intf));
}

void TGIP::RevokeIntf() {
  const DWORD Cookie = FCookie.exchange(0);
  if (Cookie == 0) return;
  OleCheck(GlobalInterfaceTable()->RevokeInterfaceFromGlobal(Cookie));
}

// ================================================================ TApartmentIntf

namespace {

// Threads of the multi-threaded apartment share their proxies; a
// single-threaded apartment is its thread.
DWORD ApartmentKey() {
  APTTYPE Type;
  APTTYPEQUALIFIER Qualifier;
  if (SUCCEEDED(CoGetApartmentType(&Type, &Qualifier)) && Type == APTTYPE_MTA) return 0;
  return GetCurrentThreadId();
}

}  // namespace

void TApartmentIntf::Set(IUnknown* Intf, REFIID Iid, bool Shared) {
  if (!Intf) return;
  std::shared_ptr<TGIP> Entry;
  if (Shared) Entry = std::make_shared<TGIP>(Intf, Iid);
  AcquireSRWLockExclusive(&FLock);
  if (!FHome) {
    FHome = TComPtr<IUnknown>(Intf);
    FHomeKey = ApartmentKey();
    FShared = std::move(Entry);
  }
  ReleaseSRWLockExclusive(&FLock);
  // Entry, when not taken, is revoked here, outside the lock.
}

TComPtr<IUnknown> TApartmentIntf::Get() {
  TComPtr<IUnknown> Found;
  bool Here = true;
  AcquireSRWLockShared(&FLock);
  if (FHome) {
    Here = !FShared || ApartmentKey() == FHomeKey;
    if (Here) Found = FHome;
  }
  ReleaseSRWLockShared(&FLock);
  if (Here) return Found;
  // Another apartment: its own proxy from the table, asked outside the lock
  // (the table may call out and let messages in); the entry is held meanwhile.
  AcquireSRWLockShared(&FLock);
  std::shared_ptr<TGIP> Entry = FShared;
  ReleaseSRWLockShared(&FLock);
  if (Entry) Entry->GetIntf(Found.put_void());
  return Found;
}

bool TApartmentIntf::Empty() {
  AcquireSRWLockShared(&FLock);
  const bool Result = !FHome;
  ReleaseSRWLockShared(&FLock);
  return Result;
}

void TApartmentIntf::Reset(bool Abandon) {
  TComPtr<IUnknown> Home;
  std::shared_ptr<TGIP> Shared;
  AcquireSRWLockExclusive(&FLock);
  Home = std::move(FHome);
  Shared = std::move(FShared);
  FHomeKey = 0;
  ReleaseSRWLockExclusive(&FLock);
  if (Abandon && Shared) Shared->Abandon();
  LetGo(Home, Abandon);
}

// ================================================================ TToviShutdownEvent

TToviShutdownEvent::TToviShutdownEvent(TToviCOMConnection* aOPCServer) : OPCServer(aOPCServer) { RetCode = E_FAIL; }

void TToviShutdownEvent::Attach() {
  TToviCOMConnection* C;
  {
    // Not held across the advise: a server may call back inside it.
    TSinkLink<TToviCOMConnection>::TUse Use(OPCServer);
    C = Use.Get();
  }
  if (C && C->Version2orHigher())
    RetCode = ConnectSink(C->OPCServer().get(), IID_IOPCShutdown, static_cast<IOPCShutdown*>(this), Cookie);
}

HRESULT STDMETHODCALLTYPE TToviShutdownEvent::ShutdownRequest(LPCWSTR) {
  try {
    TSinkLink<TToviCOMConnection>::TUse Use(OPCServer);
    if (TToviCOMConnection* C = Use.Get()) C->GetHandler()->PostMsg(msgServerShutdown, 0, nullptr);
  } catch (...) {
    // A connection without component has nobody to tell.
  }
  RetCode = E_FAIL;
  return S_OK;
}

// ================================================================ TToviCOMConnection

TToviCOMConnection::TToviCOMConnection(TComponent* AOwner)
    : TToviIntfComponent(AOwner), FMultiThread(COMMultiThreadDefault()) {}

TToviCOMConnection::~TToviCOMConnection() {
  try {
    ReleaseInterfaces();
  } catch (...) {
  }
}

IUnknown* TToviCOMConnection::FindInterface(REFIID Iid) {
  if (Iid == IID_IUnknown || Iid == IID_IToviConnection) return static_cast<IToviConnection*>(this);
  if (Iid == IID_IToviConnectionSettings) return static_cast<IToviConnectionSettings*>(this);
  if (Iid == IID_IToviConnectionSettings2) return static_cast<IToviConnectionSettings2*>(this);
  return nullptr;
}

void TToviCOMConnection::Connect(const std::wstring& ClientName, const std::wstring& Server,
                                 const std::wstring& Computer, const TStringList&, int32_t Delay) {
  FServerName = Server;
  FComputerName = Computer;
  FClientName = ClientName;
  FDelay = Delay;
  FVersion2orHigher = -1;
  FUnresponsive.store(false);
  if (!FActive) {
    Activate();
    JoinCallFilter();
  }
}

void TToviCOMConnection::Activate() {
  ReleaseInterfaces();
  CLSID ClassId;
  if (!ServerNameToClassId(FServerName, FComputerName, ClassId))
    throw EOPCServerException(L"Server name not found in registry or empty");
  {
    TComPtr<IUnknown> Server = FBoundedActivation
                                   ? CreateServerObjectBounded(ClassId, FComputerName,
                                                               static_cast<DWORD>(std::max(0, CallTimeout())),
                                                               FServerName)
                                   : CreateServerObject(ClassId, FComputerName);
    FIServer.Set(Server.get(), IID_IUnknown, FMultiThread);
  }
  if (FDelay > 0) Sleep(static_cast<DWORD>(FDelay));
  if (FIServer.Empty()) throw EOPCServerException(Format(L"Unable to connect to OPC server %ls", FServerName.c_str()));
  FActive = true;
  GetCommonIF();
  // Held before it is handed to the server, so that the server's own references
  // can never count it down to nothing while Advise runs.
  FShutDown = TComPtr<TToviShutdownEvent>(new TToviShutdownEvent(this));
  FShutDown->Attach();
  if (TComPtr<IOPCCommon> Common = GetCommonIF(); Common && !Trim(FClientName).empty()) {
    TBstr Name(FClientName);
    Common->SetClientName(Name.get());
  }
  InitInterfaces();
}

void TToviCOMConnection::Disconnect() {
  if (!FActive) return;
  FActive = false;
  ReleaseInterfaces();
}

void TToviCOMConnection::ReleaseInterfaces() {
  LeaveCallFilter();
  const bool Abandon = Unresponsive();
  if (FShutDown) {
    FShutDown->OPCServer.Cut();
    if (!Abandon && !FIServer.Empty() && FShutDown->RetCode.load() == S_OK)
      DisconnectSink(OPCServer().get(), IID_IOPCShutdown, FShutDown->Cookie);
    DropExternalReferences(static_cast<IOPCShutdown*>(FShutDown.get()));
    FShutDown.reset();
  }
  FICommon.Reset(Abandon);
  FIServer.Reset(Abandon);
}

namespace {

// The DA version that brought an interface; 1 for the rest.
int InterfaceVersion(REFIID Iid) {
  static const IID* const DA3[] = {&IID_IOPCBrowse,          &IID_IOPCItemIO,          &IID_IOPCSyncIO2,
                                   &IID_IOPCAsyncIO3,        &IID_IOPCItemDeadbandMgt, &IID_IOPCItemSamplingMgt,
                                   &IID_IOPCGroupStateMgt2};
  static const IID* const DA2[] = {&IID_IOPCCommon, &IID_IConnectionPointContainer, &IID_IOPCItemProperties,
                                   &IID_IOPCAsyncIO2};
  for (const IID* I : DA3)
    if (*I == Iid) return 3;
  for (const IID* I : DA2)
    if (*I == Iid) return 2;
  return 1;
}

}  // namespace

HRESULT TToviCOMConnection::QueryServerInterface(IUnknown* Object, REFIID Iid, void** Out) const {
  if (!Out) return E_POINTER;
  *Out = nullptr;
  if (!Object) return E_POINTER;
  if (FMaxVersion > 0 && InterfaceVersion(Iid) > FMaxVersion) return E_NOINTERFACE;
  const HRESULT Hr = Object->QueryInterface(Iid, Out);
  // Every interface of a server object has its own proxy, and its own blanket.
  if (SUCCEEDED(Hr) && *Out) SecureProxy(static_cast<IUnknown*>(*Out));
  return Hr;
}

TComPtr<IUnknown> TToviCOMConnection::OPCServer() { return FIServer.Get(); }

TComPtr<IOPCCommon> TToviCOMConnection::GetCommonIF() {
  TComPtr<IUnknown> Server = OPCServer();
  if (!Server) return nullptr;
  if (TComPtr<IOPCCommon> Common = FICommon.GetAs<IOPCCommon>()) return Common;
  TComPtr<IOPCCommon> Common;
  if (FAILED(QueryServerInterface(Server.get(), IID_IOPCCommon, Common)) || !Common) return nullptr;
  FICommon.Set(Common.get(), IID_IOPCCommon, FMultiThread);
  return Common;
}

void TToviCOMConnection::RequireConnection() {
  if (!OPCServer()) throw EOPCServerException(L"Not connected to server");
}

bool TToviCOMConnection::Version2orHigher() {
  if (FVersion2orHigher.load() < 0) {
    TComPtr<IUnknown> Cpc;
    const bool Has = SUCCEEDED(QueryServerInterface(OPCServer().get(), IID_IConnectionPointContainer, Cpc)) && Cpc;
    FVersion2orHigher.store(Has ? 1 : 0);
  }
  return FVersion2orHigher.load() >= 1;
}

bool TToviCOMConnection::Version3() {
  TComPtr<IUnknown> Browse;
  return SUCCEEDED(QueryServerInterface(OPCServer().get(), IID_IOPCBrowse, Browse)) && Browse;
}

int32_t TToviCOMConnection::Servertype() {
  if (Version3()) return 3;
  return Version2orHigher() ? 2 : 1;
}

int32_t TToviCOMConnection::GetLocaleId() {
  TComPtr<IOPCCommon> Common = GetCommonIF();
  if (!Common) throw EOPCException(L"Not connected to server");
  LCID Locale = 0;
  OPCCheck(Common->GetLocaleID(&Locale));
  return static_cast<int32_t>(Locale);
}

void TToviCOMConnection::SetLocaleId(int32_t Value) {
  if (TComPtr<IOPCCommon> Common = GetCommonIF()) Common->SetLocaleID(static_cast<LCID>(Value));
}

bool TToviCOMConnection::SetClientName(const std::wstring& ClientName) {
  FClientName = ClientName;
  TComPtr<IOPCCommon> Common = GetCommonIF();
  if (!Common || Trim(ClientName).empty()) return false;
  TBstr Name(ClientName);
  return Common->SetClientName(Name.get()) == S_OK;
}

// ================================================================ server enumeration

namespace {

const CLSID CLSID_OpcServerList = {0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};

struct TKindCategory {
  tToviServerKind Kind;
  CLSID Category;
};

// The order in which kinds are enumerated: alarms and events last.
const TKindCategory KindCategories[] = {
    {svr_DA10, {0x63D5F430, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}}},
    {svr_DA20, {0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}}},
    {svr_DA30, {0xCC603642, 0x66D7, 0x48F1, {0xB6, 0x9A, 0xB6, 0x25, 0xE7, 0x36, 0x52, 0xD7}}},
    {svr_BA10, {0xA8080DA0, 0xE23E, 0x11D2, {0xAF, 0xA7, 0x00, 0xC0, 0x4F, 0x53, 0x94, 0x21}}},
    {svr_BA20, {0x843DE67B, 0xB0C9, 0x11D4, {0xA0, 0xB7, 0x00, 0x01, 0x02, 0xA9, 0x80, 0xB1}}},
    {svr_DX10, {0xA0C85BB8, 0x4161, 0x4FD6, {0x86, 0x55, 0xBB, 0x58, 0x46, 0x01, 0xC9, 0xE0}}},
    {svr_HDA10, {0x7DE5B060, 0xE089, 0x11D2, {0xA5, 0xE6, 0x00, 0x00, 0x86, 0x33, 0x93, 0x99}}},
    {svr_AE10, {0x58E13251, 0xAC87, 0x11D1, {0x84, 0xD5, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9}}},
};

const CLSID& CategoryOf(tToviServerKind Kind) {
  for (const auto& K : KindCategories)
    if (K.Kind == Kind) return K.Category;
  return GUID_NULL;
}

}  // namespace

std::vector<CLSID> ServerTypeCategories(tToviServerSet Set) {
  std::vector<CLSID> R;
  for (const auto& K : KindCategories)
    if (InSet(Set, K.Kind)) R.push_back(K.Category);
  return R;
}

std::wstring ReadClassesRootValue(const std::wstring& KeyPath, const std::wstring& ValueName, REGSAM View) {
  HKEY Key;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, KeyPath.c_str(), 0, KEY_READ | View, &Key) != ERROR_SUCCESS) return {};
  wchar_t Buf[512];
  DWORD Size = sizeof(Buf), Type = 0;
  std::wstring Result;
  if (RegQueryValueExW(Key, ValueName.empty() ? nullptr : ValueName.c_str(), nullptr, &Type,
                       reinterpret_cast<BYTE*>(Buf), &Size) == ERROR_SUCCESS &&
      (Type == REG_SZ || Type == REG_EXPAND_SZ)) {
    size_t Len = Size / sizeof(wchar_t);
    while (Len > 0 && Buf[Len - 1] == L'\0') --Len;
    Result.assign(Buf, Len);
  }
  RegCloseKey(Key);
  return Result;
}

IUnknown* TToviCOMServerBrowser::FindInterface(REFIID Iid) {
  if (Iid == IID_IUnknown || Iid == IID_IToviServerBrowser) return static_cast<IToviServerBrowser*>(this);
  return nullptr;
}

void TToviCOMServerBrowser::Execute(tToviServerSet Servertype, const std::wstring& Computer, int32_t Options,
                                    const tToviAddServerEvent& AddServerEvent) {
  if (Servertype == 0) return;
  FOnAddServer = AddServerEvent;
  FList2.reset();
  FList.reset();
  TComPtr<IUnknown> Enumerator;
  if (Computer.empty()) {
    try {
      Enumerator = CreateServerObject(CLSID_OpcServerList, Computer);
    } catch (...) {
      // No enumerator here: the component categories answer instead.
    }
  } else {
    Enumerator = ServerListFactory()(Computer);
    if (!Enumerator) throw EOPCServerListException(L"Computer: " + Computer + L"not found");
  }
  FOtherView.clear();
  FOtherViewRead = false;
  if (Enumerator && FAILED(Enumerator.As(FList2, IID_IOPCServerList2)) &&
      FAILED(Enumerator.As(FList, IID_IOPCServerList))) {
    Enumerator.reset();
    if (!Computer.empty()) throw EOPCServerListException(L"Error: interface IOPCServerList not found");
  }
  SecureProxy(FList2 ? static_cast<IUnknown*>(FList2.get()) : FList.get());
  struct TDone {
    TToviCOMServerBrowser* B;
    ~TDone() {
      B->FList2.reset();
      B->FList.reset();
    }
  } Done{this};
  if ((Options & 2) || !Enumerator) {
    for (const auto& K : KindCategories)
      if (InSet(Servertype, K.Kind)) EnumServerType(K.Kind);
  } else if (FList2) {
    EnumServerList2(ServerTypeCategories(Servertype), 0);
  } else {
    EnumServerList(ServerTypeCategories(Servertype), 0);
  }
}

void TToviCOMServerBrowser::EnumServerType(tToviServerKind Kind) {
  const CLSID& Category = CategoryOf(Kind);
  if (FList2)
    EnumServerList2({Category}, ServerSet(Kind));
  else if (FList)
    EnumServerList({Category}, ServerSet(Kind));
  else {
    EnumCategoryServers(Category, ServerSet(Kind));
    EnumOtherViewServers(Category, ServerSet(Kind));
  }
}

namespace {

// The subkey names of a key of HKEY_CLASSES_ROOT in a view.
std::vector<std::wstring> SubkeyNames(const std::wstring& Path, REGSAM View) {
  std::vector<std::wstring> Names;
  HKEY Key;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, Path.c_str(), 0, KEY_READ | View, &Key) != ERROR_SUCCESS) return Names;
  wchar_t Name[256];
  for (DWORD I = 0;; ++I) {
    DWORD Len = 256;
    const LONG R = RegEnumKeyExW(Key, I, Name, &Len, nullptr, nullptr, nullptr, nullptr);
    if (R == ERROR_MORE_DATA) continue;  // no class key has such a name
    if (R != ERROR_SUCCESS) break;
    Names.emplace_back(Name, Len);
  }
  RegCloseKey(Key);
  return Names;
}

bool ClassesRootKeyExists(const std::wstring& Path, REGSAM View) {
  HKEY Key;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, Path.c_str(), 0, KEY_READ | View, &Key) != ERROR_SUCCESS) return false;
  RegCloseKey(Key);
  return true;
}

}  // namespace

void TToviCOMServerBrowser::EnumOtherViewServers(const CLSID& Category, tToviServerSet Kind) {
  // The component categories manager reads this program's registry view: a
  // server installed for the other architecture (a 32-bit one, in a 64-bit
  // program) is found by reading that view itself, once per listing.
  if (!FOtherViewRead) {
    FOtherViewRead = true;
    const REGSAM Other = OtherRegistryView(), Own = Other == KEY_WOW64_32KEY ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    for (const std::wstring& Name : SubkeyNames(L"CLSID", Other)) {
      CLSID Id;
      if (Name.size() != 38 || FAILED(CLSIDFromString(Name.c_str(), &Id))) continue;
      const std::wstring Key = L"CLSID\\" + Name;
      // Seen through the categories manager already (or one key in both views).
      if (ClassesRootKeyExists(Key, Own)) continue;
      std::vector<CLSID> Cats;
      for (const std::wstring& Cat : SubkeyNames(Key + L"\\Implemented Categories", Other)) {
        CLSID C;
        if (SUCCEEDED(CLSIDFromString(Cat.c_str(), &C))) Cats.push_back(C);
      }
      if (!Cats.empty()) FOtherView.emplace_back(Id, std::move(Cats));
    }
  }
  if (!FOnAddServer) return;
  for (const auto& [Id, Cats] : FOtherView) {
    if (std::find(Cats.begin(), Cats.end(), Category) == Cats.end()) continue;
    const std::wstring Text = ClassIdToString(Id);
    const REGSAM Other = OtherRegistryView();
    FOnAddServer(ReadClassesRootValue(L"CLSID\\" + Text, L"", Other),
                 ReadClassesRootValue(L"CLSID\\" + Text + L"\\ProgID", L"", Other), Text, Kind);
  }
}

void TToviCOMServerBrowser::Report(const wchar_t* Caption, const wchar_t* Name, const CLSID& ClassId,
                                   tToviServerSet Kind) {
  if (FOnAddServer) FOnAddServer(Caption ? Caption : L"", Name ? Name : L"", ClassIdToString(ClassId), Kind);
}

namespace {
// Reads a server list's class enumerator in batches of ten; Details reports one class.
template <class TEnum, class TDetails>
void ReadClasses(TEnum* Classes, TDetails Details) {
  for (;;) {
    CLSID Batch[10];
    ULONG Fetched = 0;
    if (FAILED(Classes->Next(10, Batch, &Fetched))) return;  // a failing batch ends the listing quietly
    if (Fetched > 10) Fetched = 10;
    for (ULONG I = 0; I < Fetched; ++I) {
      try {
        Details(Batch[I]);
      } catch (...) {
        // That class only is skipped.
      }
    }
    if (Fetched == 0) return;
  }
}
}  // namespace

namespace {
// The category IDs in task memory, as the server list takes them.
TCoTaskMem<CLSID> CategoryArray(const std::vector<CLSID>& Categories) {
  TCoTaskMem<CLSID> Cats(static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID) * (Categories.size() + 1))));
  if (!Cats) throw EOleSysError(E_OUTOFMEMORY);
  std::memcpy(Cats.get(), Categories.data(), sizeof(CLSID) * Categories.size());
  return Cats;
}
}  // namespace

void TToviCOMServerBrowser::EnumServerList2(const std::vector<CLSID>& Categories, tToviServerSet Kind) {
  TCoTaskMem<CLSID> Cats = CategoryArray(Categories);
  TComPtr<IOPCEnumGUID> Classes;
  // No required categories; the array is a reference pointer on the wire, so it is
  // never null, even with nothing in it.
  OleCheck(FList2->EnumClassesOfCategories(static_cast<ULONG>(Categories.size()), Cats.get(), 0, Cats.get(),
                                           Classes.put()));
  if (!Classes) return;
  ReadClasses(Classes.get(), [&](const CLSID& Id) {
    TCoTaskMem<wchar_t> ProgId, Caption, VersionIndependent;
    if (SUCCEEDED(FList2->GetClassDetails(Id, ProgId.put(), Caption.put(), VersionIndependent.put())))
      Report(Caption.get(), ProgId.get(), Id, Kind);
  });
}

void TToviCOMServerBrowser::EnumServerList(const std::vector<CLSID>& Categories, tToviServerSet Kind) {
  TCoTaskMem<CLSID> Cats = CategoryArray(Categories);
  TComPtr<IEnumGUID> Classes;
  OleCheck(FList->EnumClassesOfCategories(static_cast<ULONG>(Categories.size()), Cats.get(), 0, Cats.get(),
                                          Classes.put()));
  if (!Classes) return;
  ReadClasses(Classes.get(), [&](const CLSID& Id) {
    TCoTaskMem<wchar_t> ProgId, Caption;
    if (SUCCEEDED(FList->GetClassDetails(Id, ProgId.put(), Caption.put()))) Report(Caption.get(), ProgId.get(), Id, Kind);
  });
}

void TToviCOMServerBrowser::EnumCategoryServers(const CLSID& Category, tToviServerSet Kind) {
  TComPtr<ICatInformation> Cats;
  if (FAILED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatInformation,
                              Cats.put_void())) ||
      !Cats)
    return;
  TComPtr<IEnumCLSID> Classes;
  CATID Wanted = Category;
  OleCheck(Cats->EnumClassesOfCategories(1, &Wanted, 0, nullptr, Classes.put()));
  if (!Classes) return;
  CLSID Id;
  ULONG Fetched = 0;
  while (Classes->Next(1, &Id, &Fetched) == S_OK) {
    std::wstring Text = ClassIdToString(Id);
    std::wstring Caption = ReadClassesRootValue(L"CLSID\\" + Text, L"");
    if (!FOnAddServer) continue;
    TCoTaskMem<wchar_t> Prog;
    OleCheck(ProgIDFromCLSID(Id, Prog.put()));
    FOnAddServer(Caption, Prog.get() ? Prog.get() : L"", Text, Kind);
  }
}

}  // namespace tovi

/// @file
/// The COM transport's connection to one OPC server object, its helpers, the
/// shutdown sink, the global interface table holder and the server enumerator.
#pragma once

#include <objbase.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ToviIntf.h"
#include "_OPCCOMN.h"
#include "_opcda.h"

namespace tovi {

/// An allocated wide string; empty text gives an empty string, never null.
/// The caller frees it with SysFreeString.
BSTR AllocOleStr(const std::wstring& S);
/// The registry form of a class ID (braces, upper-case hex); empty when that fails.
std::wstring ClassIdToString(const CLSID& ClassId);
/// True for a name of this computer: empty, its NetBIOS, DNS or full DNS name,
/// "localhost", a loopback address or one of its own addresses (with or
/// without leading backslashes).
bool IsThisComputer(const std::wstring& Computer);
/// A ProgID or the text of a class ID; false when it is neither. A ProgID is
/// looked up in this program's registry view, then in the other architecture's.
bool ServerNameToClassId(const std::wstring& Name, CLSID& ClassId);
/// The same for a server on Computer: where this computer does not know the
/// ProgID (the server is installed over there only), the computer's OPC server
/// enumerator is asked (IOPCServerList2::CLSIDFromProgID, else IOPCServerList).
bool ServerNameToClassId(const std::wstring& Name, const std::wstring& Computer, CLSID& ClassId);
/// The class ID of a ProgID as the OPC server enumerator of Computer knows it.
bool RemoteProgIdToClassId(const std::wstring& ProgId, const std::wstring& Computer, CLSID& ClassId);
/// 32 or 64: the architecture of this program.
constexpr int ProgramBitness() { return static_cast<int>(sizeof(void*) * 8); }
/// The registry view of the other architecture (the 32-bit one in a 64-bit program).
constexpr REGSAM OtherRegistryView() { return sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }
/// The ProgID and class-ID text of a server name; both empty when the name is
/// neither a ProgID nor the text of a class ID that has a ProgID.
void ResolveServerNames(const std::wstring& Name, std::wstring& ProgId, std::wstring& ClassIdText);
/// DCOM security as hardened DCOM expects it of a client: packet integrity for
/// activation and calls, identify-level impersonation (a server may learn who
/// calls, never act as the caller).
///@{
constexpr DWORD ToviAuthnLevel = RPC_C_AUTHN_LEVEL_PKT_INTEGRITY;
constexpr DWORD ToviImpLevel = RPC_C_IMP_LEVEL_IDENTIFY;
///@}
/// The process's COM security at those levels, for programs that embed the
/// library: call once, after CoInitializeEx and before any COM object is made or
/// marshalled. Answers the platform's result; RPC_E_TOO_LATE means the process's
/// security had been set before (the first setting stays in force).
HRESULT InitializeComSecurity();
/// The same levels on the proxy of a server object or interface, whatever the
/// process's default. Answers S_FALSE for an object of this process (no proxy).
HRESULT SecureProxy(IUnknown* Object);

/// The server object, created on this computer (blank Computer) or on the named
/// one, its proxy secured (activation on another computer at the same levels).
/// An activation that reaches a server process as it ends (the server answers
/// CO_E_SERVER_STOPPING, or the call fails because the process went) is made
/// again, twice at most, 100 and 200 ms later: a new process then serves it.
TComPtr<IUnknown> CreateServerObject(const CLSID& ClassId, const std::wstring& Computer);
/// Advises Sink on Source's connection point for Iid; E_FAIL when Source has none.
/// Cookie receives the connection's cookie.
HRESULT ConnectSink(IUnknown* Source, REFIID Iid, IUnknown* Sink, DWORD& Cookie);
/// Unadvises Cookie on Source's connection point for Iid; S_OK, or E_FAIL when
/// that fails, the cookie is 0 or the point is missing.
HRESULT DisconnectSink(IUnknown* Source, REFIID Iid, DWORD Cookie);

/// Connections made from now on work in multi-threaded mode (server interfaces
/// through the global interface table). Off unless switched on.
void SetCOMMultiThreadDefault(bool Value);
/// Whether connections made from now on work in multi-threaded mode.
bool COMMultiThreadDefault();

/// @cond INTERNAL
// A member of the connection (so it stays in this header); nothing a program calls.
class TGIP;  // one entry of the global interface table (ToviCom.cpp)

// An interface of a server object as each apartment must use it. In
// multi-threaded mode an apartment other than the one that set it gets the
// interface through the global interface table, on every request; the caller
// holds what it gets for as long as it uses it, so that no thread's proxy is
// kept past its apartment. Without that mode there is one pointer for everyone.
class TApartmentIntf {
public:
  TApartmentIntf() = default;
  ~TApartmentIntf() { Reset(false); }
  TApartmentIntf(const TApartmentIntf&) = delete;
  TApartmentIntf& operator=(const TApartmentIntf&) = delete;
  // Intf (an interface Iid) of the calling apartment; Shared: multi-threaded
  // mode. The first one set stays, also when threads race here.
  void Set(IUnknown* Intf, REFIID Iid, bool Shared);
  // The interface for the calling apartment; null when none is set.
  TComPtr<IUnknown> Get();
  template <class T>
  TComPtr<T> GetAs() {
    TComPtr<IUnknown> P = Get();
    return TComPtr<T>::Attach(static_cast<T*>(P.release()));
  }
  bool Empty();
  // Lets go of it; Abandon: without releasing it (the server stopped answering).
  void Reset(bool Abandon);

private:
  SRWLOCK FLock = SRWLOCK_INIT;
  DWORD FHomeKey = 0;
  TComPtr<IUnknown> FHome;
  // Shared with the Get calls under way: a Reset meanwhile does not free the
  // entry under them; the last one lets it go.
  std::shared_ptr<TGIP> FShared;
};
/// @endcond

class TToviCOMConnection;
class TToviShutdownEvent;

/// The COM server object of one OPC server and the connection contract over it.
/// The DA operations are added by the DA connection.
class TToviCOMConnection : public TToviIntfComponent, public IToviDAConnection, public IToviConnectionSettings2 {
public:
  /// A connection reporting to component AOwner, in the multi-threaded mode set now
  /// (COMMultiThreadDefault); not connected.
  explicit TToviCOMConnection(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TToviCOMConnection"; }
  TOVI_IUNKNOWN_METHODS

  void Connect(const std::wstring& ClientName, const std::wstring& Server, const std::wstring& Computer,
               const TStringList& Params, int32_t Delay) override;
  void Disconnect() override;
  int32_t GetLocaleId() override;
  void SetLocaleId(int32_t Value) override;
  int32_t Servertype() override;
  TObject* GetObject() override { return this; }
  tToviConnectionType Connectiontype() override { return coCOM; }
  bool SetClientName(const std::wstring& ClientName) override;
  bool DoTimer() override { return true; }
  void SetMaxVersion(int32_t Version) override { FMaxVersion = Version; }
  void SetCallTimeout(int32_t Ms) override { FCallTimeout->store(Ms); }
  void SetBoundedActivation(bool Bounded) override { FBoundedActivation = Bounded; }
  /// The keep-alive probe's time-out in ms (0: no limit).
  int32_t CallTimeout() const { return FCallTimeout->load(); }
  /// Set once the server left a call unanswered for the call timeout: from then
  /// on nothing of ours calls it, and its proxies are let go of without a
  /// release, which would be one more call that does not come back.
  bool Unresponsive() const { return FUnresponsive.load(); }
  /// Counts the server as not answering (Unresponsive), for good.
  void MarkUnresponsive() { FUnresponsive.store(true); }

  /// QueryInterface of a server object (the server, a group), refusing with
  /// E_NOINTERFACE the interfaces of a DA version above the cap.
  HRESULT QueryServerInterface(IUnknown* Object, REFIID Iid, void** Out) const;
  template <class T>
  /// The same into a counted pointer.
  HRESULT QueryServerInterface(IUnknown* Object, REFIID Iid, TComPtr<T>& Out) const {
    Out.reset();
    return QueryServerInterface(Object, Iid, Out.put_void());
  }
  /// True for a DA 2.0 or later server (it has connection points); false when not connected.
  bool Version2orHigher();
  /// True for a DA 3.0 server (it has IOPCBrowse, within the version cap).
  bool Version3();
  /// The server object for the calling apartment; null when not connected.
  TComPtr<IUnknown> OPCServer();
  /// IOPCCommon of the server; null when the server has none.
  TComPtr<IOPCCommon> GetCommonIF();
  /// Raises EOPCServerException "Not connected to server" without a server object.
  void RequireConnection();
  /// True while connected.
  bool Active() const { return FActive; }
  /// Whether the connection works in multi-threaded mode.
  bool MultiThread() const { return FMultiThread; }

protected:
  ~TToviCOMConnection() override;
  IUnknown* FindInterface(REFIID Iid) override;
  /// Fetches the interfaces of a new server object; nothing here.
  virtual void InitInterfaces() {}
  /// Lets go of the server object's interfaces (without releasing them when the server stopped answering).
  virtual void ReleaseInterfaces();

private:
  void Activate();
  void JoinCallFilter();
  void LeaveCallFilter();

  TApartmentIntf FIServer;  // IUnknown of the server object
  TApartmentIntf FICommon;
  TComPtr<TToviShutdownEvent> FShutDown;
  std::wstring FServerName;
  std::wstring FComputerName;
  bool FActive = false;
  int32_t FDelay = 0;
  std::atomic<int32_t> FVersion2orHigher{-1};
  int32_t FMaxVersion = 0;
  bool FBoundedActivation = false;
  // Shared with the apartment's call filter, which may outlive the connection.
  std::shared_ptr<std::atomic<int32_t>> FCallTimeout = std::make_shared<std::atomic<int32_t>>(0);
  std::atomic<bool> FUnresponsive{false};
  DWORD FFilterThread = 0;  // the thread whose call filter counts this connection
  std::wstring FClientName;
  bool FMultiThread;
};

/// Server enumeration over COM: the OPC server enumerator of the computer, or on
/// this computer without one, the component categories.
class TToviCOMServerBrowser : public TToviIntfComponent, public IToviServerBrowser {
public:
  TToviCOMServerBrowser() : TToviIntfComponent(nullptr) {}
  std::wstring ClassName() const override { return L"TToviCOMServerBrowser"; }
  TOVI_IUNKNOWN_METHODS
  void Execute(tToviServerSet Servertype, const std::wstring& Computer, int32_t Options,
               const tToviAddServerEvent& AddServerEvent) override;

protected:
  IUnknown* FindInterface(REFIID Iid) override;

private:
  void EnumServerType(tToviServerKind Kind);
  void EnumServerList2(const std::vector<CLSID>& Categories, tToviServerSet Kind);
  void EnumServerList(const std::vector<CLSID>& Categories, tToviServerSet Kind);
  void EnumCategoryServers(const CLSID& Category, tToviServerSet Kind);
  void EnumOtherViewServers(const CLSID& Category, tToviServerSet Kind);
  void Report(const wchar_t* Caption, const wchar_t* Name, const CLSID& ClassId, tToviServerSet Kind);

  tToviAddServerEvent FOnAddServer;
  // Classes registered only in the other architecture's view, with their
  // categories: read once per listing.
  std::vector<std::pair<CLSID, std::vector<CLSID>>> FOtherView;
  bool FOtherViewRead = false;
  TComPtr<IOPCServerList2> FList2;
  TComPtr<IOPCServerList> FList;
};

/// A value under HKEY_CLASSES_ROOT (empty name: the key's default value); empty
/// text when it cannot be read.
std::wstring ReadClassesRootValue(const std::wstring& KeyPath, const std::wstring& ValueName, REGSAM View = 0);

}  // namespace tovi

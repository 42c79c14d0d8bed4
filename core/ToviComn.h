/// @file
/// The handle component with its message queue and worker thread, and the
/// transport-independent server component with its Active state machine.
#pragma once

#include <atomic>
#include <climits>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "tovi/PropText.h"
#include "tovi/Streams.h"
#include "tovi/Threads.h"
#include "ToviIntf.h"

namespace tovi {

class TToviHandleComponent;
class TToviMsgThread;  ///< the component's timer and worker (internal)

/// A component with a message queue, its lock and a worker thread. Notifications
/// posted from any thread reach HandleMsg on the main thread in posting order.
class TToviHandleComponent : public TToviComponent {
public:
  explicit TToviHandleComponent(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TToviHandleComponent"; }

  /// Any thread; never blocks on the main thread. The queue owns the message;
  /// OParam belongs to whoever handles it. After destruction has begun, OParam
  /// is disposed of and nothing else happens.
  void PostMsg(int32_t MessageId, int32_t IParam, TObject* OParam) override;
  /// Called for every timer tick by descendants' HandleMsg; nothing here.
  virtual void HandleTimer() {}
  /// True (default): handlers run on the main thread; false: on the worker.
  void UseSynchronize(bool Value);

  /// Stops the worker and empties the queue without handling. Descendants that
  /// tear down in BeforeDestruction call this last.
  void BeforeDestruction() override;

  /// True once a handler of the program has freed the component: it is disposed
  /// of when the outermost handler has returned, and nothing may touch it meanwhile.
  bool FreePending() const { return fFreePending.load(); }

protected:
  ~TToviHandleComponent() override;
  TToviMsgThread& WorkThread() const { return *fWorkThread; }
  bool DeferFree() override;
  /// Starts a new connection epoch: messages posted before it (by a connection
  /// let go of since) are dropped unhandled, those posted after it are handled.
  void NewMessageEpoch();

  /// Brackets a call into the program's code (an event handler): a Free from
  /// inside it is put off until the outermost bracket ends, since the component
  /// is still on the stack (and the worker may be waiting for the handler).
  /// After the bracket, the caller checks FreePending and leaves at once.
  class THandlerScope {
  public:
    explicit THandlerScope(TToviHandleComponent& C);
    ~THandlerScope();
    THandlerScope(const THandlerScope&) = delete;
    THandlerScope& operator=(const THandlerScope&) = delete;

  private:
    TToviHandleComponent& FC;
  };
  /// Calls Handler(Args...) inside a handler bracket; false when the handler
  /// freed the component (it must not be touched any more).
  /// A component whose free is pending raises no further events.
  template <class F, class... A>
  bool CallHandler(const F& Handler, A&&... Args) {
    if (FreePending()) return false;
    if constexpr (std::is_constructible_v<bool, const F&>) {
      if (!Handler) return true;
    }
    F Copy = Handler;  // the handler may reassign the event
    {
      THandlerScope Scope(*this);
      Copy(std::forward<A>(Args)...);
    }
    return !FreePending();
  }

private:
  friend class TToviMsgThread;
  /// Handles the queued messages in posting order, on the worker (OnWorker) or
  /// the main thread, whichever the handlers run on now.
  /// One dispatch handles the messages queued when it started (for 100 ms at
  /// most), then yields to the thread's loop (paint, input, timers) and goes on
  /// from a later turn.
  void DispatchMessages(bool OnWorker);
  void DispatchTimer();
  /// With fLock held and a message waiting: wakes the worker, or answers true
  /// when the main thread is to be asked (QueueDispatch) to run DispatchMessages.
  bool ScheduleDispatchLocked();
  void QueueDispatch();

  std::unique_ptr<std::deque<TToviMsg*>> fMsgQueue;
  TCriticalSection fLock;
  std::unique_ptr<TToviMsgThread> fWorkThread;
  bool fStopped = false;
  /// Handler brackets in progress, on the thread that runs the handlers.
  std::atomic<int> fHandlerDepth{0};
  std::atomic<DWORD> fHandlerThread{0};
  std::atomic<bool> fFreePending{false};
  bool fDisposing = false;
  bool fDisposalQueued = false;
  /// A main-thread dispatch is queued or running; a message is being handled
  /// (both under fLock).
  bool fDispatchQueued = false;
  bool fHandling = false;
  uint32_t fEpoch = 0;  ///< under fLock
  /// Calls queued to the main thread (dispatch, disposal) find the component
  /// through this; cleared as its destruction begins.
  std::shared_ptr<std::atomic<TToviHandleComponent*>> fSelf;
};

using TOnOPCErrorEvent = std::function<void(TObject* Sender, const std::wstring& Errorstring, bool& RaiseException)>;
using TOnOPCServerShutdownEvent = std::function<void(TObject* Sender, const std::wstring& Reason)>;
using TOnOPCConnectEvent = std::function<void(TObject* Sender)>;
using TOnOPCTimeoutEvent = std::function<void(TObject* Sender)>;

/// Transport-independent server component: settings of one server connection,
/// the connection object a transport makes for it, the Active state machine,
/// keep-alive, shutdown handling, status, errors and persistence as text.
/// Ten seconds: far beyond any answer of a working server, short enough for a
/// person waiting at the screen.
inline constexpr int32_t DefaultCallTimeout = 10000;

class TToviSvr : public TToviHandleComponent {
public:
  explicit TToviSvr(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TToviSvr"; }

  ///@{
  /// Published
  const std::wstring& ServerName() const { return FServerName; }
  void SetServerName(const std::wstring& Value);
  ///@}
  ///@{
  bool Active() const { return FActive; }
  void SetActive(bool Value);
  ///@}
  ///@{
  const std::wstring& ClientName() const { return FClientName; }
  void SetClientName(const std::wstring& Value);
  ///@}
  ///@{
  /// The keep-alive period (ms; 0: none, below 500 taken as 500). A change on a
  /// connected component takes effect at once.
  int32_t KeepAlive() const { return FKeepAlive; }
  void SetKeepAlive(int32_t Value);
  ///@}
  ///@{
  const std::wstring& Version() const { return FVersion; }
  void SetVersion(const std::wstring&) {}  ///< the component's own; writes are ignored
  ///@}

  TOnOPCServerShutdownEvent OnServerShutdown;
  TOnOPCConnectEvent OnConnect;
  TOnOPCConnectEvent OnDisconnect;
  TOnOPCTimeoutEvent OnTimeout;
  TOnOPCErrorEvent OnError;

  ///@{
  /// Public
  tToviConnectionType Protocol() const { return FProtocol; }
  void SetProtocol(tToviConnectionType Value);
  ///@}
  ///@{
  const TStringList& Params() const { return FCParams; }
  void SetParams(const TStringList& Value);
  ///@}
  ///@{
  const std::wstring& ComputerName() const { return FComputername; }
  void SetComputerName(const std::wstring& Value);
  ///@}
  int32_t ConnectDelay() const { return FConnectDelay; }
  /// Takes effect at the next activation.
  void SetConnectDelay(int32_t Value) { FConnectDelay = Value; }
  ///@{
  /// The highest DA version whose interfaces are used (1 to 3; 0: no cap): a
  /// server whose DA 3.0 side is broken is worked through its DA 2.0 interfaces.
  /// A change while active reconnects.
  int32_t MaxDAVersion() const { return FMaxDAVersion; }
  void SetMaxDAVersion(int32_t Value);
  ///@}
  ///@{
  /// How long the keep-alive probe waits for an answer (ms; 0: no limit). A
  /// server silent for longer is reported through OnTimeout, and the component
  /// lets go of it without another call, which would not come back either. It
  /// also bounds the reconnect that Active := true inside OnTimeout or
  /// OnServerShutdown asks for: made after the handler, given up on once its
  /// activation has waited this long, and a failed or timed-out reconnect is
  /// reported through OnError (the component stays inactive).
  int32_t CallTimeout() const { return FCallTimeout; }
  void SetCallTimeout(int32_t Value);
  ///@}
  ///@{
  /// Straight to the connection object; raise "Not connected to server" without one.
  int32_t LocaleId();
  void SetLocaleId(int32_t Value);
  ///@}
  std::wstring ServerCaption();
  std::wstring ServerClsId();
  TDateTime StartTime() { return GetState().Starttime; }
  TDateTime CurrentTime() { return GetState().Currenttime; }
  TDateTime LastUpdateTime() { return GetState().LastUpdateTime; }
  int32_t MajorVersion() { return GetState().MajorVersion; }
  int32_t MinorVersion() { return GetState().MinorVersion; }
  int32_t BuildNumber() { return GetState().BuildNumber; }
  int32_t ServerState() { return GetState().ServerState; }
  std::wstring VendorInfo() { return GetState().VendorInfo; }
  std::wstring ServerStateStr();

  void Connect(const std::wstring& aServerName, const std::wstring& aComputerName);
  void Disconnect() { SetActive(false); }
  tServerStateRecord GetState();
  virtual void GetServerInfo(tServerStateRecord& dState);
  bool Version2();
  bool Version3();
  std::wstring ServerTypeName();

  void HandleMsg(TObject* Msg) override;
  void HandleTimer() override;
  void Loaded() override;

  void SaveToStream(TStream& Stream);
  void SaveToFile(const std::wstring& ToFile);
  void LoadFromStream(TStream& Stream);
  void LoadFromFile(const std::wstring& FromFile);

  void GetPublishedProperties(TPropList& List) override;
  void BeforeDestruction() override;

protected:
  IToviConnection* GetConnection() const { return FOPCServer.get(); }
  void DoError(const std::wstring& Text);
  void CheckConnected();
  void DoServerShutdown(int32_t Reason);
  /// The server is gone or going: Handler (the program's OnTimeout or
  /// OnServerShutdown; false when it freed the component) runs while the
  /// component is still active, then the component lets go of the server, unless
  /// the handler freed it or connected anew itself. Active := true inside the
  /// handler connects again afterwards.
  void ConnectionLost(const std::function<bool()>& Handler);
  /// The connection's settings interface; null when its transport has none.
  TComPtr<IToviConnectionSettings> ConnectionSettings() const;

  virtual void CreateConnection(TComPtr<IToviConnection>& Connection);
  virtual void AfterConnect() {}
  virtual void AfterActivate();
  virtual void BeforeDisconnect();

  /// Protocol and Params as published properties, for descendants that publish
  /// them; the stored Params never carry the value of "xml-pass".
  void PublishProtocolAndParams(TPropList& List);

  std::wstring FVersion;
  bool FShutDownFromServer = false;

private:
  TComPtr<IToviConnection> FOPCServer;
  bool FActive = false;
  uint64_t FConnectionGen = 0;  ///< counts activations: tells a new connection from the lost one
  int FLossHandlers = 0;        ///< OnTimeout or OnServerShutdown in progress
  bool FReconnectWanted = false;
  /// An activation is under way (its calls may run the program's handlers):
  /// Active := false meanwhile cancels it, Active := true leaves it to go on.
  bool FActivating = false;
  bool FActivationCancelled = false;
  bool FBoundedActivation = false;  ///< the activation is a reconnect after a loss
  std::wstring FServerName;
  std::wstring FComputername;
  std::wstring FClientName;
  int32_t FConnectDelay = 0;
  int32_t FKeepAlive = 0;
  int32_t FMaxDAVersion = 0;
  int32_t FCallTimeout = DefaultCallTimeout;
  tToviConnectionType FProtocol = coCOM;
  TStringList FCParams;
};

/// One OPC server found by the server enumeration.
class TToviServerItem : public TObject {
public:
  std::wstring ClassName() const override { return L"TToviServerItem"; }
  const std::wstring& Computername() const { return FComputerName; }
  const std::wstring& ServerCaption() const { return FCaption; }
  const std::wstring& ServerName() const { return FName; }
  const std::wstring& ServerClsId() const { return FClsId; }
  tToviServerSet ServerType() const { return FServerType; }
  ///@{
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t Value) { FTag = Value; }
  ///@}

  std::wstring FComputerName;
  std::wstring FCaption;
  std::wstring FName;
  std::wstring FClsId;
  tToviServerSet FServerType = 0;
  int32_t FTag = 0;
};

/// Lists the OPC servers of a computer through the enumerator of its protocol;
/// a server reported under several kinds gives one entry with all of them.
class TToviServerBrowser : public TComponent {
public:
  explicit TToviServerBrowser(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TToviServerBrowser"; }

  ///@{
  tToviServerSet Servertype() const { return FServertype; }
  void SetServertype(tToviServerSet Value) { FServertype = Value; }
  ///@}
  ///@{
  const std::wstring& ComputerName() const { return FComputerName; }
  void SetComputerName(const std::wstring& Value) { FComputerName = Value; }
  ///@}

  int Count() const { return FServerList.Count(); }
  int GetCount() const { return Count(); }
  TToviServerItem* Items(int Index) const { return GetItems(Index); }
  TToviServerItem* GetItems(int Index) const { return static_cast<TToviServerItem*>(FServerList.Items(Index)); }
  void SetItems(int Index, TToviServerItem* Value) { FServerList.SetItems(Index, Value); }

  /// Rebuilds the list; with kinds when WithTypes.
  void Execute(bool WithTypes);
  void GetOPCServers(const std::wstring& Computername);
  void GetServerCaptions(TStringList& Namelist) const;
  void GetServerNames(TStringList& Namelist) const;
  int FindByServerName(const std::wstring& ServerName) const;
  int FindByClassId(const std::wstring& ClassId) const;
  int FindServer(const std::wstring& ServerName) const;
  void Clear();
  void AddServer(const std::wstring& Caption, const std::wstring& Name, const std::wstring& ClsId,
                 tToviServerSet ServerType);
  TToviServerItem* FindItemByClsId(const std::wstring& ClsId) const;

  void GetPublishedProperties(TPropList& List) override;

protected:
  ~TToviServerBrowser() override;

private:
  TList FServerList;
  tToviServerSet FServertype = AllDAServers;
  std::wstring FComputerName;
  tToviConnectionType FConnection = coCOM;
  TComPtr<IToviServerBrowser> FBrowser;
};

/// Arrays of variants that hold arrays are read this many levels deep at most
/// (the outermost array is the first level): a server's value nested deeper has
/// no text, and no reader's recursion follows it.
inline constexpr int MaxArrayNesting = 32;

/// The value a variant stands for: itself, or the variant a VT_BYREF|VT_VARIANT
/// refers to, dereferenced once. Null when it refers to nothing or to another
/// reference.
const VARIANT* DirectVariant(const VARIANT& Value);

/// Reads the elements of an array value a server handed over (VT_ARRAY|type,
/// by reference too), in place. A server's array is not trusted to be what its
/// value says: the elements are read only when the array's descriptor agrees
/// with the declared element type (the kind flags FADF_BSTR, FADF_VARIANT,
/// FADF_RECORD, FADF_UNKNOWN and FADF_DISPATCH, and the element size, are
/// those of the type; bounds that fit a LONG; at most MaxArrayNesting
/// dimensions), otherwise the array is not Readable. A null array reads as
/// one without dimensions. The array is locked while the reader lives.
class TArrayReader {
public:
  explicit TArrayReader(const VARIANT& Value);
  ~TArrayReader();
  TArrayReader(const TArrayReader&) = delete;
  TArrayReader& operator=(const TArrayReader&) = delete;

  bool Readable() const { return FReadable; }
  VARTYPE ElementType() const { return FType; }
  /// Dimensions are numbered from 0, the first the outermost (as
  /// SafeArrayGetLBound numbers them from 1); an index names one entry per
  /// dimension, in that order.
  UINT Dims() const;
  LONG Lower(UINT Dim) const;
  ULONG Count(UINT Dim) const;
  /// The element at Index of a readable array: a variant of the declared type,
  /// lent (its text or array stays the array's), valid until the next call.
  /// Raises EOleSysError for an index out of bounds.
  const VARIANT& Element(const LONG* Index);

private:
  SAFEARRAY* FArray = nullptr;  ///< locked
  VARTYPE FType = VT_EMPTY;
  bool FReadable = false;
  VARIANT FElement;
};

/// The library's text of a variant value: arrays as "1;2;3;", nested arrays in
/// angle brackets, Null and empty as empty text, Booleans as "True"/"False". A
/// value that cannot be read as what it says (an array whose descriptor
/// disagrees with its type, arrays nested deeper than MaxArrayNesting, a
/// reference to nothing) has no text.
std::wstring VariantToStr(const VARIANT& Value);
inline std::wstring VariantToStr(const TVariant& Value) { return VariantToStr(*Value.get()); }

}  // namespace tovi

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
  /// A component owned by AOwner (null: by whoever made it), with its worker thread started.
  /// Make it on the main thread.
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
  /// The component's worker thread (its timer).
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
    /// Opens the bracket on C; the destructor closes it.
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
  // Handles the queued messages in posting order, on the worker (OnWorker) or
  // the main thread, whichever the handlers run on now.
  // One dispatch handles the messages queued when it started (for 100 ms at
  // most), then yields to the thread's loop (paint, input, timers) and goes on
  // from a later turn.
  void DispatchMessages(bool OnWorker);
  void DispatchTimer();
  // With fLock held and a message waiting: wakes the worker, or answers true
  // when the main thread is to be asked (QueueDispatch) to run DispatchMessages.
  bool ScheduleDispatchLocked();
  void QueueDispatch();

  std::unique_ptr<std::deque<TToviMsg*>> fMsgQueue;
  TCriticalSection fLock;
  std::unique_ptr<TToviMsgThread> fWorkThread;
  bool fStopped = false;
  // Handler brackets in progress, on the thread that runs the handlers.
  std::atomic<int> fHandlerDepth{0};
  std::atomic<DWORD> fHandlerThread{0};
  std::atomic<bool> fFreePending{false};
  bool fDisposing = false;
  bool fDisposalQueued = false;
  // A main-thread dispatch is queued or running; a message is being handled
  // (both under fLock).
  bool fDispatchQueued = false;
  bool fHandling = false;
  uint32_t fEpoch = 0;  // under fLock
  // Calls queued to the main thread (dispatch, disposal) find the component
  // through this; cleared as its destruction begins.
  std::shared_ptr<std::atomic<TToviHandleComponent*>> fSelf;
};

/// OnError: Errorstring is the error's text; set RaiseException to false to
/// keep the call that met the error from raising it.
using TOnOPCErrorEvent = std::function<void(TObject* Sender, const std::wstring& Errorstring, bool& RaiseException)>;
/// OnServerShutdown: Reason is the server's text.
using TOnOPCServerShutdownEvent = std::function<void(TObject* Sender, const std::wstring& Reason)>;
/// OnConnect and OnDisconnect.
using TOnOPCConnectEvent = std::function<void(TObject* Sender)>;
/// OnTimeout: the server did not answer the keep-alive probe in time.
using TOnOPCTimeoutEvent = std::function<void(TObject* Sender)>;

/// Transport-independent server component: settings of one server connection,
/// the connection object a transport makes for it, the Active state machine,
/// keep-alive, shutdown handling, status, errors and persistence as text.
/// Ten seconds: far beyond any answer of a working server, short enough for a
/// person waiting at the screen.
inline constexpr int32_t DefaultCallTimeout = 10000;

/// The settings of one server connection, the connection object a transport makes
/// for it, the Active state machine, keep-alive, shutdown handling, status,
/// errors and persistence as text. Main thread, as every component; TToviServer
/// is the class a program makes.
class TToviSvr : public TToviHandleComponent {
public:
  /// A component owned by AOwner (null: by whoever made it), not connected.
  explicit TToviSvr(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TToviSvr"; }

  // Published properties (stored by SaveToStream).

  /// The server's ProgID or class ID. Setting a new one disconnects first (and
  /// picks the protocol a URL names); raises EOPCException when its protocol is not registered.
  ///@{
  const std::wstring& ServerName() const { return FServerName; }
  void SetServerName(const std::wstring& Value);
  ///@}
  /// True while connected. Setting true connects (OnConnect afterwards) and raises
  /// what the connection raises (the component stays inactive); setting false
  /// disconnects (OnDisconnect afterwards), raising what the disconnect raised after
  /// the component is inactive. Inside OnTimeout or OnServerShutdown, true asks for
  /// a new connection once the handler has returned. While loading it only records the value.
  ///@{
  bool Active() const { return FActive; }
  void SetActive(bool Value);
  ///@}
  /// The name the component announces to the server (also at once while connected).
  ///@{
  const std::wstring& ClientName() const { return FClientName; }
  void SetClientName(const std::wstring& Value);
  ///@}
  /// The keep-alive period (ms; 0: none, below 500 taken as 500). A change on a
  /// connected component takes effect at once.
  ///@{
  int32_t KeepAlive() const { return FKeepAlive; }
  void SetKeepAlive(int32_t Value);
  ///@}
  /// The component's version text.
  ///@{
  const std::wstring& Version() const { return FVersion; }
  void SetVersion(const std::wstring&) {}  ///< the component's own; writes are ignored
  ///@}

  /// The server asked its clients to disconnect. Queued: runs on the main thread
  /// (or the worker, see UseSynchronize) while the component is still active; the
  /// component lets go of the server afterwards.
  TOnOPCServerShutdownEvent OnServerShutdown;
  /// Connected; runs inside the call that connected, on its thread.
  TOnOPCConnectEvent OnConnect;
  /// Disconnected; runs inside the call that disconnected, on its thread.
  TOnOPCConnectEvent OnDisconnect;
  /// The keep-alive probe found the server not answering. Queued like
  /// OnServerShutdown; the component lets go of the server afterwards.
  TOnOPCTimeoutEvent OnTimeout;
  /// An error met by a call of the component (not connected, a failed reconnect);
  /// runs inside that call. Without a handler the call raises EOPCException.
  TOnOPCErrorEvent OnError;

  // Public only.

  /// The transport the next connection uses; setting one that is not registered raises
  /// EOPCException, setting another while connected reconnects.
  ///@{
  tToviConnectionType Protocol() const { return FProtocol; }
  void SetProtocol(tToviConnectionType Value);
  ///@}
  /// Name=value settings handed to the transport's Connect.
  ///@{
  const TStringList& Params() const { return FCParams; }
  void SetParams(const TStringList& Value);
  ///@}
  /// The computer of the server; empty: this computer. Takes effect at the next connect.
  ///@{
  const std::wstring& ComputerName() const { return FComputername; }
  void SetComputerName(const std::wstring& Value);
  ///@}
  /// Milliseconds waited after the server object is made, before it is used.
  int32_t ConnectDelay() const { return FConnectDelay; }
  /// Takes effect at the next activation.
  void SetConnectDelay(int32_t Value) { FConnectDelay = Value; }
  /// The highest DA version whose interfaces are used (1 to 3; 0: no cap): a
  /// server whose DA 3.0 side is broken is worked through its DA 2.0 interfaces.
  /// A change while active reconnects.
  ///@{
  int32_t MaxDAVersion() const { return FMaxDAVersion; }
  void SetMaxDAVersion(int32_t Value);
  ///@}
  /// How long the keep-alive probe waits for an answer (ms; 0: no limit). A
  /// server silent for longer is reported through OnTimeout, and the component
  /// lets go of it without another call, which would not come back either. It
  /// also bounds the reconnect that Active := true inside OnTimeout or
  /// OnServerShutdown asks for: made after the handler, given up on once its
  /// activation has waited this long, and a failed or timed-out reconnect is
  /// reported through OnError (the component stays inactive).
  ///@{
  int32_t CallTimeout() const { return FCallTimeout; }
  void SetCallTimeout(int32_t Value);
  ///@}
  /// The server's locale for this client, straight from the connection object;
  /// raise EOPCException "Not connected to server" without one, and what the server raises.
  ///@{
  int32_t LocaleId();
  void SetLocaleId(int32_t Value);
  ///@}
  /// The ProgID of ServerName, through the transport; raises EOPCException when
  /// the protocol is not registered.
  std::wstring ServerCaption();
  /// The class ID (text) of ServerName, through the transport; raises as ServerCaption.
  std::wstring ServerClsId();
  /// When the server started (GetState).
  TDateTime StartTime() { return GetState().Starttime; }
  /// The server's current time (GetState).
  TDateTime CurrentTime() { return GetState().Currenttime; }
  /// When the server last sent this client a data change (GetState).
  TDateTime LastUpdateTime() { return GetState().LastUpdateTime; }
  /// The server's major version (GetState).
  int32_t MajorVersion() { return GetState().MajorVersion; }
  /// The server's minor version (GetState).
  int32_t MinorVersion() { return GetState().MinorVersion; }
  /// The server's build number (GetState).
  int32_t BuildNumber() { return GetState().BuildNumber; }
  /// The server's OPCSERVERSTATE (GetState).
  int32_t ServerState() { return GetState().ServerState; }
  /// The server's vendor text (GetState).
  std::wstring VendorInfo() { return GetState().VendorInfo; }
  /// The text of ServerState (ServerStateToStr); empty for an unknown state.
  std::wstring ServerStateStr();

  /// Disconnects, takes the server and computer names, and connects: raises what
  /// SetActive(true) raises.
  void Connect(const std::wstring& aServerName, const std::wstring& aComputerName);
  /// SetActive(false).
  void Disconnect() { SetActive(false); }
  /// The server's status now (a call to the server). Not connected: OnError "Not
  /// connected to server", which raises EOPCException unless the handler says not
  /// to (the record is then empty); raises what the server raises. The status
  /// accessors above call it each.
  tServerStateRecord GetState();
  /// The server's status into dState; raises EAbstractError here (the DA server
  /// component answers it).
  virtual void GetServerInfo(tServerStateRecord& dState);
  /// True for a DA 2.0 server (as the connection found it); false when not connected.
  bool Version2();
  /// True for a DA 3.0 server; false when not connected.
  bool Version3();
  /// "DA 1 OPC Server" ... "DA 3 OPC Server", or "unknown" when not connected.
  std::wstring ServerTypeName();

  void HandleMsg(TObject* Msg) override;
  void HandleTimer() override;
  void Loaded() override;

  /// Writes the component's published properties as text (PropText.h).
  void SaveToStream(TStream& Stream);
  /// The same into a file; raises EFCreateError when it cannot be written.
  void SaveToFile(const std::wstring& ToFile);
  /// Reads text written by SaveToStream into the component (ReadComponentText):
  /// malformed text raises EParserError or EReadError and changes nothing.
  void LoadFromStream(TStream& Stream);
  /// The same from a file; raises EFOpenError when it cannot be opened, Exception
  /// "Wrong file format" when it is not this class's.
  void LoadFromFile(const std::wstring& FromFile);

  void GetPublishedProperties(TPropList& List) override;
  void BeforeDestruction() override;

protected:
  /// The connection object; null while there is none.
  IToviConnection* GetConnection() const { return FOPCServer.get(); }
  /// Reports Text through OnError; raises EOPCException(Text) unless the handler said not to.
  void DoError(const std::wstring& Text);
  /// DoError "Not connected to server" unless active.
  void CheckConnected();
  /// The server's shutdown request (Reason: the message's argument) taken on the handler's thread.
  void DoServerShutdown(int32_t Reason);
  /// The server is gone or going: Handler (the program's OnTimeout or
  /// OnServerShutdown; false when it freed the component) runs while the
  /// component is still active, then the component lets go of the server, unless
  /// the handler freed it or connected anew itself. Active := true inside the
  /// handler connects again afterwards.
  void ConnectionLost(const std::function<bool()>& Handler);
  /// The connection's settings interface; null when its transport has none.
  TComPtr<IToviConnectionSettings> ConnectionSettings() const;

  /// Makes the connection object for the next activation.
  virtual void CreateConnection(TComPtr<IToviConnection>& Connection);
  /// After the transport connected, before the component counts as active.
  virtual void AfterConnect() {}
  /// After the component became active (starts the keep-alive timer).
  virtual void AfterActivate();
  /// Before the transport disconnects (stops the keep-alive timer).
  virtual void BeforeDisconnect();

  /// Protocol and Params as published properties, for descendants that publish
  /// them; the stored Params never carry the value of "xml-pass".
  void PublishProtocolAndParams(TPropList& List);

  /// The component's version text.
  std::wstring FVersion;
  /// True once the server asked to shut down (until the next activation).
  bool FShutDownFromServer = false;

private:
  TComPtr<IToviConnection> FOPCServer;
  bool FActive = false;
  uint64_t FConnectionGen = 0;  // counts activations: tells a new connection from the lost one
  int FLossHandlers = 0;        // OnTimeout or OnServerShutdown in progress
  bool FReconnectWanted = false;
  // An activation is under way (its calls may run the program's handlers):
  // Active := false meanwhile cancels it, Active := true leaves it to go on.
  bool FActivating = false;
  bool FActivationCancelled = false;
  bool FBoundedActivation = false;  // the activation is a reconnect after a loss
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
/// One OPC server found by the server enumeration; owned by the server list.
class TToviServerItem : public TObject {
public:
  std::wstring ClassName() const override { return L"TToviServerItem"; }
  /// The computer it was found on (empty: this one).
  const std::wstring& Computername() const { return FComputerName; }
  /// Its description (the enumerator's user type).
  const std::wstring& ServerCaption() const { return FCaption; }
  /// Its ProgID.
  const std::wstring& ServerName() const { return FName; }
  /// Its class ID as text ("{...}").
  const std::wstring& ServerClsId() const { return FClsId; }
  /// The kinds it was found under.
  tToviServerSet ServerType() const { return FServerType; }
  /// A value of the program's own; the library never reads it.
  ///@{
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t Value) { FTag = Value; }
  ///@}

  /// @cond INTERNAL
  // Filled by the server list; a program reads them through the accessors.
  std::wstring FComputerName;
  std::wstring FCaption;
  std::wstring FName;
  std::wstring FClsId;
  tToviServerSet FServerType = 0;
  int32_t FTag = 0;
  /// @endcond
};

/// Lists the OPC servers of a computer through the enumerator of its protocol;
/// a server reported under several kinds gives one entry with all of them.
class TToviServerBrowser : public TComponent {
public:
  /// An empty server list owned by AOwner (null: by whoever made it). Main thread.
  explicit TToviServerBrowser(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TToviServerBrowser"; }

  /// The kinds listed (default: every DA kind).
  ///@{
  tToviServerSet Servertype() const { return FServertype; }
  void SetServertype(tToviServerSet Value) { FServertype = Value; }
  ///@}
  /// The computer whose servers are listed; empty: this computer.
  ///@{
  const std::wstring& ComputerName() const { return FComputerName; }
  void SetComputerName(const std::wstring& Value) { FComputerName = Value; }
  ///@}

  /// The number of servers listed.
  ///@{
  int Count() const { return FServerList.Count(); }
  int GetCount() const { return Count(); }
  ///@}
  /// The server at Index, owned by the list; raises EListError for an index out of bounds.
  ///@{
  TToviServerItem* Items(int Index) const { return GetItems(Index); }
  TToviServerItem* GetItems(int Index) const { return static_cast<TToviServerItem*>(FServerList.Items(Index)); }
  ///@}
  /// Replaces the entry at Index (the list owns Value; the old entry is not freed).
  void SetItems(int Index, TToviServerItem* Value) { FServerList.SetItems(Index, Value); }

  /// Rebuilds the list; with kinds when WithTypes. Raises EOPCException when the
  /// protocol is not registered, and what the enumeration raises (a computer that
  /// cannot be reached: EOleSysError; one whose OPC server enumerator cannot be
  /// used: EOPCServerListException), the list then empty. Waits for the
  /// enumeration (a remote computer may take long).
  void Execute(bool WithTypes);
  /// Sets ComputerName, then Execute(true).
  void GetOPCServers(const std::wstring& Computername);
  /// Fills Namelist with the servers' captions, in list order.
  void GetServerCaptions(TStringList& Namelist) const;
  /// Fills Namelist with the servers' ProgIDs, in list order.
  void GetServerNames(TStringList& Namelist) const;
  /// The index of the server with that ProgID (exact), or -1.
  int FindByServerName(const std::wstring& ServerName) const;
  /// The index of the server with that class ID text (exact), or -1.
  int FindByClassId(const std::wstring& ClassId) const;
  /// FindByServerName, else FindByClassId.
  int FindServer(const std::wstring& ServerName) const;
  /// Frees every entry.
  void Clear();
  /// Adds a server, or adds ServerType to the kinds of the one with that class ID.
  void AddServer(const std::wstring& Caption, const std::wstring& Name, const std::wstring& ClsId,
                 tToviServerSet ServerType);
  /// The server with that class ID text, or null.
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
  /// Looks at Value's array and locks it when readable; Value must outlive the reader.
  explicit TArrayReader(const VARIANT& Value);
  ~TArrayReader();
  TArrayReader(const TArrayReader&) = delete;
  TArrayReader& operator=(const TArrayReader&) = delete;

  /// True when the array's descriptor agrees with its declared type.
  bool Readable() const { return FReadable; }
  /// The declared element type (VT_ARRAY and VT_BYREF stripped).
  VARTYPE ElementType() const { return FType; }
  /// Dimensions are numbered from 0, the first the outermost (as
  /// SafeArrayGetLBound numbers them from 1); an index names one entry per
  /// dimension, in that order.
  UINT Dims() const;
  /// The lower bound of dimension Dim.
  LONG Lower(UINT Dim) const;
  /// The number of elements of dimension Dim.
  ULONG Count(UINT Dim) const;
  /// The element at Index of a readable array: a variant of the declared type,
  /// lent (its text or array stays the array's), valid until the next call.
  /// Raises EOleSysError for an index out of bounds.
  const VARIANT& Element(const LONG* Index);

private:
  SAFEARRAY* FArray = nullptr;  // locked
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
/// The same for a TVariant.
inline std::wstring VariantToStr(const TVariant& Value) { return VariantToStr(*Value.get()); }

}  // namespace tovi

#include "ToviComn.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "ToviIntfGen.h"
#include "internal/ToviMsgThread.h"

namespace tovi {

// ================================================================ TToviMsgThread

TToviMsgThread::TToviMsgThread(TToviHandleComponent* Owner) : fOwner(Owner) { Start(); }

TToviMsgThread::~TToviMsgThread() {
  if (!Finished()) {
    Terminate();
    SetEvent();
    WaitFor();
  }
  // Kept until here rather than closed by the worker, so that a late SetEvent
  // never signals a handle the system may have handed to someone else.
  if (HANDLE E = fBreakEvent.exchange(nullptr)) CloseHandle(E);
}

void TToviMsgThread::SetTimer(int32_t Msec) {
  fInitInterval.store(Msec);
  fInterval.store(Msec);
  fStart.store(SteadyNow());
  SetEvent();
}

void TToviMsgThread::KillTimer() {
  fInitInterval.store(NoTimer);
  fInterval.store(NoTimer);
  fStart.store(SteadyNow());
}

void TToviMsgThread::SetEvent() {
  if (HANDLE E = fBreakEvent.load()) ::SetEvent(E);
}

void TToviMsgThread::CallOwner(void (TToviHandleComponent::*Step)()) {
  if (Terminated()) return;
  if (fUseSync.load())
    Synchronize([this, Step] { (fOwner->*Step)(); });
  else
    (fOwner->*Step)();
}

void TToviMsgThread::Execute() {
  TComApartment Com(COINIT_APARTMENTTHREADED);
  // Auto-reset: the wait itself clears the signal it consumed, which is what a
  // reset before each pass does, one system call fewer on every delivery. A post
  // made while the queue is drained leaves the event set for the next wait.
  fBreakEvent.store(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  fStart.store(SteadyNow());
  fInterval.store(fInitInterval.load());
  while (!Terminated()) {
    // Handlers on the main thread get their messages straight from the posting
    // thread: one hand-off per message instead of two.
    if (!fUseSync.load()) fOwner->DispatchMessages(true);
    if (Terminated()) break;
    bool Signalled = WaitForSingleObject(fBreakEvent.load(), WaitTime(fInterval.load())) == WAIT_OBJECT_0;
    int32_t Init = fInitInterval.load();
    if (Signalled && Init < NoTimer) {
      double Elapsed = std::round((SteadyNow() - fStart.load()) * 86400000.0);
      fInterval.store(static_cast<int32_t>(std::max<double>(INT32_MIN, Init - Elapsed)));
    }
    if (Init == NoTimer) fInterval.store(NoTimer);
    if (TickDue(Signalled, Init, fInterval.load())) {
      fStart.store(SteadyNow());
      fInterval.store(fInitInterval.load());
      try {
        CallOwner(&TToviHandleComponent::DispatchTimer);
      } catch (...) {
        // A failing tick must not stop the ticks.
      }
    }
  }
}

// ================================================================ TToviHandleComponent

TToviHandleComponent::TToviHandleComponent(TComponent* AOwner)
    : TToviComponent(AOwner),
      fMsgQueue(std::make_unique<std::deque<TToviMsg*>>()),
      fSelf(std::make_shared<std::atomic<TToviHandleComponent*>>(this)) {
  fWorkThread = std::make_unique<TToviMsgThread>(this);
}

bool TToviHandleComponent::ScheduleDispatchLocked() {
  if (!fWorkThread->UsesSync()) {
    // Signalled under the lock: the worker is disposed of only after the queue
    // is gone, so a post can never reach a worker that no longer exists.
    fWorkThread->SetEvent();
    return false;
  }
  // One call queued at a time: it handles every message posted until it finds
  // the queue empty, in posting order.
  if (fDispatchQueued) return false;
  fDispatchQueued = true;
  return true;
}

void TToviHandleComponent::QueueDispatch() {
  // Later, from the main thread's message loop: never inside the poster's call
  // (a server's callback, say), even when that runs on the main thread.
  TThread::Queue([Self = fSelf] {
    if (TToviHandleComponent* C = Self->load()) C->DispatchMessages(false);
  });
}

void TToviHandleComponent::UseSynchronize(bool Value) {
  fWorkThread->SetUseSync(Value);
  TLockGuard G(fLock);
  if (fMsgQueue && !fMsgQueue->empty() && ScheduleDispatchLocked()) QueueDispatch();
}

void TToviHandleComponent::NewMessageEpoch() {
  TLockGuard G(fLock);
  ++fEpoch;
}

void TToviHandleComponent::PostMsg(int32_t MessageId, int32_t IParam, TObject* OParam) {
  {
    TLockGuard G(fLock);
    if (fMsgQueue) {
      auto* Msg = new TToviMsg(MessageId, IParam, OParam);
      Msg->Epoch = fEpoch;
      fMsgQueue->push_back(Msg);
      if (ScheduleDispatchLocked()) QueueDispatch();
      return;
    }
  }
  FreeObject(OParam);  // too late: nobody will handle it
}

namespace {
// How long one dispatch may run before it yields, whatever still waits: a
// backlog that grew while handlers were slow is worked off in turns too.
constexpr ULONGLONG DispatchSliceMs = 100;
}  // namespace

void TToviHandleComponent::DispatchMessages(bool OnWorker) {
  size_t Budget = 0;  // what was queued when this dispatch started; 0: not counted yet
  const ULONGLONG Started = GetTickCount64();
  // A component a handler has freed handles nothing more: what is left in the
  // queue goes with it.
  while (!FreePending()) {
    TToviMsg* Msg;
    bool Stale;
    {
      TLockGuard G(fLock);
      // One message at a time, across both threads: while the other one handles
      // a message, it goes on with the rest itself (or hands them over).
      const bool Mine = OnWorker != fWorkThread->UsesSync();
      if (fHandling || !Mine || !fMsgQueue || fMsgQueue->empty()) {
        if (!OnWorker) fDispatchQueued = false;
        // The handlers moved to the other thread meanwhile: the rest is theirs.
        if (!fHandling && !Mine && fMsgQueue && !fMsgQueue->empty() && ScheduleDispatchLocked()) QueueDispatch();
        return;
      }
      if (Budget == 0) {
        Budget = fMsgQueue->size();
      } else if (--Budget == 0 || GetTickCount64() - Started >= DispatchSliceMs) {
        // Messages that came while these were handled wait for the next turn:
        // the thread's loop gets its own messages first.
        if (OnWorker) {
          fWorkThread->SetEvent();
        } else {
          TThread::QueueAfterLoop([Self = fSelf] {
            if (TToviHandleComponent* C = Self->load()) C->DispatchMessages(false);
          });
        }
        return;
      }
      Msg = fMsgQueue->front();
      fMsgQueue->pop_front();
      Stale = Msg->Epoch != fEpoch;
      fHandling = true;
    }
    if (fWorkThread->Terminated() || Stale) {
      FreeObject(Msg->OParam);
    } else {
      try {
        THandlerScope Scope(*this);
        HandleMsg(Msg);
      } catch (...) {
        // One failing handler must not stop the delivery of the others.
      }
    }
    Msg->Free();
    TLockGuard G(fLock);
    fHandling = false;
  }
}

void TToviHandleComponent::DispatchTimer() {
  if (FreePending()) return;
  {
    // A tick never runs inside a message's handler, nor a message inside a
    // tick's (a handler may wait in a modal loop): one of them at a time.
    TLockGuard G(fLock);
    if (fHandling) return;  // the next tick comes anyway
    fHandling = true;
  }
  struct TDone {
    TToviHandleComponent& C;
    ~TDone() {
      TLockGuard G(C.fLock);
      C.fHandling = false;
      // Messages posted meanwhile waited for the tick.
      if (C.fMsgQueue && !C.fMsgQueue->empty() && C.ScheduleDispatchLocked()) C.QueueDispatch();
    }
  } Done{*this};
  TOwned<TToviMsg> Msg(new TToviMsg(msgTimer, 0, nullptr));
  THandlerScope Scope(*this);
  HandleMsg(Msg.get());
}

TToviHandleComponent::THandlerScope::THandlerScope(TToviHandleComponent& C) : FC(C) {
  if (FC.fHandlerDepth.fetch_add(1) == 0) FC.fHandlerThread.store(GetCurrentThreadId());
}

TToviHandleComponent::THandlerScope::~THandlerScope() {
  if (FC.fHandlerDepth.fetch_sub(1) != 1 || !FC.fFreePending.load() || FC.fDisposalQueued) return;
  // The outermost handler has returned. The component goes later, on the main
  // thread and from a clean stack: the worker may still be waiting for this
  // very handler, and the destruction waits for the worker.
  FC.fDisposalQueued = true;
  TThread::Queue([Self = FC.fSelf] {
    if (TToviHandleComponent* C = Self->exchange(nullptr)) {
      C->fDisposing = true;
      C->Free();
    }
  });
}

bool TToviHandleComponent::DeferFree() {
  if (fDisposing) return false;
  if (fHandlerDepth.load() > 0 && fHandlerThread.load() == GetCurrentThreadId()) {
    // An owner being destroyed in the handler must not wait for this one.
    if (!fFreePending.exchange(true)) DetachFromOwner();
    return true;
  }
  return false;
}

void TToviHandleComponent::BeforeDestruction() {
  Destroying();
  // Gone by another way than a queued disposal: that one, and a queued
  // dispatch, find nothing.
  fSelf->store(nullptr);
  if (fStopped) return;
  fStopped = true;
  fWorkThread->Terminate();
  fWorkThread->SetEvent();
  DispatchMessages(false);  // termination is set: objects disposed of, no handler runs
  fWorkThread->WaitFor();  // serves the worker's pending synchronised calls meanwhile
  std::unique_ptr<std::deque<TToviMsg*>> Rest;
  {
    TLockGuard G(fLock);
    Rest = std::move(fMsgQueue);
  }
  for (TToviMsg* M : *Rest) {
    FreeObject(M->OParam);
    M->Free();
  }
  TToviComponent::BeforeDestruction();
}

TToviHandleComponent::~TToviHandleComponent() {
  if (!fStopped) TToviHandleComponent::BeforeDestruction();
}

// ================================================================ TToviSvr

TToviSvr::TToviSvr(TComponent* AOwner) : TToviHandleComponent(AOwner) {
  FVersion = L"unknown";
  FKeepAlive = 0;
  FConnectDelay = 0;
  FProtocol = DefaultConnection();
  FShutDownFromServer = false;
  FCParams.Add(L"xml-user=");
  FCParams.Add(L"xml-pass=");
  FCParams.Add(L"xml-proxy=");
}

void TToviSvr::BeforeDestruction() {
  Destroying();
  OnDisconnect = nullptr;  // no event while the component goes
  try {
    SetActive(false);
  } catch (...) {
    // Destruction goes on whatever the server answers.
  }
  TToviHandleComponent::BeforeDestruction();
}

void TToviSvr::SetActive(bool Value) {
  if (IsLoading()) {
    FActive = Value;
    return;
  }
  if (FActivating) {
    // Called from a handler that ran inside the activation's calls: Active :=
    // false cancels it, Active := true leaves it to go on.
    FActivationCancelled = !Value;
    return;
  }
  if (Value == FActive) {
    // Active := true inside OnTimeout or OnServerShutdown, while the lost
    // connection is still in place: a new connection once the old one is gone.
    if (Value && FLossHandlers > 0) FReconnectWanted = true;
    return;
  }
  if (Value) {
    FShutDownFromServer = false;
    FOPCServer.reset();
    // What the connections let go of left in the queue is not this one's.
    NewMessageEpoch();
    CreateConnection(FOPCServer);
    if (TComPtr<IToviConnectionSettings> Settings = ConnectionSettings()) {
      Settings->SetMaxVersion(FMaxDAVersion);
      Settings->SetCallTimeout(FCallTimeout);
      TComPtr<IToviConnectionSettings2> Settings2;
      if (SUCCEEDED(Settings->QueryInterface(IID_IToviConnectionSettings2, Settings2.put_void())) && Settings2)
        Settings2->SetBoundedActivation(FBoundedActivation);
    }
    auto Steps = [this] {
      // Held across the calls: a handler run inside them may let go of it.
      TComPtr<IToviConnection> Connection = FOPCServer;
      FActivating = true;
      FActivationCancelled = false;
      try {
        Connection->Connect(FClientName, FServerName, FComputername, FCParams, FConnectDelay);
      } catch (...) {
        FActivating = false;
        throw;
      }
      FActivating = false;
      if (FActivationCancelled || FreePending() || FOPCServer.get() != Connection.get()) {
        try {
          Connection->Disconnect();
        } catch (...) {
        }
        if (FOPCServer.get() == Connection.get()) FOPCServer.reset();
        return false;
      }
      AfterConnect();
      FActive = true;
      AfterActivate();
      return true;
    };
    ++FConnectionGen;
    if (IsDesigning()) {
      try {
        if (!Steps()) return;
      } catch (...) {
        ShowException(std::current_exception());
      }
    } else {
      if (!Steps()) return;
    }
    CallHandler(OnConnect, this);
  } else {
    std::exception_ptr Failure;
    try {
      BeforeDisconnect();
      if (FOPCServer) FOPCServer->Disconnect();
    } catch (...) {
      Failure = std::current_exception();
    }
    FActive = false;
    // Let go of before the handler: a handler that connects again makes a new
    // connection, which must stay.
    TComPtr<IToviConnection> Old = std::move(FOPCServer);
    CallHandler(OnDisconnect, this);
    if (Failure) std::rethrow_exception(Failure);
  }
}

TComPtr<IToviConnectionSettings> TToviSvr::ConnectionSettings() const {
  TComPtr<IToviConnectionSettings> Settings;
  if (FOPCServer) FOPCServer->QueryInterface(IID_IToviConnectionSettings, Settings.put_void());
  return Settings;
}

void TToviSvr::CreateConnection(TComPtr<IToviConnection>& Connection) {
  throw Exception(L"please override CreateConnection");
}

void TToviSvr::AfterActivate() {
  if (!IsDesigning() && FKeepAlive > 0) WorkThread().SetTimer(FKeepAlive);
}

void TToviSvr::BeforeDisconnect() {
  if (!IsDesigning() && FKeepAlive > 0) WorkThread().KillTimer();
}

void TToviSvr::Loaded() {
  TToviHandleComponent::Loaded();
  // A component read while connected lets go of its connection the whole way
  // (shutdown sink, groups) before it connects with what was read.
  const bool Wanted = FActive;
  if (FOPCServer) {
    FActive = true;
    SetActive(false);
    if (FreePending()) return;
  }
  FActive = false;
  if (Wanted) SetActive(true);
}

namespace {

void CheckProtocolRegistered(tToviConnectionType Value) {
  if (!IsConnectionRegistered(Value))
    throw Exception(std::wstring(L"Protocol not supported") +
                    (Value == coXML ? L" (add ToviXMLDA in uses clause)" : L" (add ToviCOMDA in uses clause)"));
}

// The protocol a server name asks for: XML DA for a web address; none for a
// name of one character or none.
std::optional<tToviConnectionType> ProtocolOfServerName(const std::wstring& Name) {
  if (Name.size() <= 1) return std::nullopt;
  std::wstring Lower = LowerCase(Name);
  return Lower.rfind(L"http://", 0) == 0 || Lower.rfind(L"https://", 0) == 0 ? coXML : coCOM;
}

}  // namespace

void TToviSvr::SetServerName(const std::wstring& Value) {
  if (Value == FServerName) return;
  if (auto P = ProtocolOfServerName(Value)) CheckProtocolRegistered(*P);  // before anything changes
  if (!IsLoading()) SetActive(false);
  FServerName = Value;
  if (auto P = ProtocolOfServerName(FServerName)) SetProtocol(*P);
}

void TToviSvr::SetProtocol(tToviConnectionType Value) {
  CheckProtocolRegistered(Value);
  if (Value == FProtocol) return;
  FProtocol = Value;
  if (!IsLoading() && FActive) {
    SetActive(false);
    SetActive(true);
  }
}

void TToviSvr::SetClientName(const std::wstring& Value) {
  FClientName = Value;
  if (FActive && !IsDesigning() && FOPCServer) FOPCServer->SetClientName(FClientName);
}

namespace {

void CheckMaxDAVersion(int64_t Value) {
  if (Value < 0 || Value > 3) throw EOPCException(L"MaxDAVersion must be 0 (no cap), 1, 2 or 3");
}

void CheckCallTimeout(int64_t Value) {
  if (Value < 0) throw EOPCException(L"CallTimeout must not be negative");
}

}  // namespace

void TToviSvr::SetMaxDAVersion(int32_t Value) {
  CheckMaxDAVersion(Value);
  if (Value == FMaxDAVersion) return;
  FMaxDAVersion = Value;
  if (!IsLoading() && FActive) {
    SetActive(false);
    SetActive(true);
  }
}

void TToviSvr::SetCallTimeout(int32_t Value) {
  CheckCallTimeout(Value);
  FCallTimeout = Value;
  if (TComPtr<IToviConnectionSettings> Settings = ConnectionSettings()) Settings->SetCallTimeout(Value);
}

void TToviSvr::SetKeepAlive(int32_t Value) {
  FKeepAlive = (Value == 0) ? 0 : (Value <= 500 ? 500 : Value);
  // A connected component probes with the new period from now on.
  if (IsLoading() || IsDesigning() || !FActive) return;
  if (FKeepAlive > 0)
    WorkThread().SetTimer(FKeepAlive);
  else
    WorkThread().KillTimer();
}

void TToviSvr::SetParams(const TStringList& Value) {
  TStringList Copy;
  for (int I = 0; I < Value.Count(); ++I) Copy.Add(Value.Strings(I));
  FCParams = Copy;
}

void TToviSvr::SetComputerName(const std::wstring& Value) {
  if (Value == FComputername) return;
  if (!IsLoading()) SetActive(false);
  FComputername = Value;
}

int32_t TToviSvr::LocaleId() {
  if (!FOPCServer) throw EOPCException(L"Not connected to server");
  return FOPCServer->GetLocaleId();
}

void TToviSvr::SetLocaleId(int32_t Value) {
  if (!FOPCServer) throw EOPCException(L"Not connected to server");
  FOPCServer->SetLocaleId(Value);
}

std::wstring TToviSvr::ServerCaption() {
  std::wstring ProgId, ClsId;
  GetOPCServerNames(FProtocol, FServerName, ProgId, ClsId);
  return ProgId;
}

std::wstring TToviSvr::ServerClsId() {
  std::wstring ProgId, ClsId;
  GetOPCServerNames(FProtocol, FServerName, ProgId, ClsId);
  return ClsId;
}

std::wstring TToviSvr::ServerStateStr() {
  int32_t State = GetState().ServerState;
  return State >= 1 && State <= 5 ? ServerStateToStr(State) : std::wstring();
}

void TToviSvr::Connect(const std::wstring& aServerName, const std::wstring& aComputerName) {
  SetActive(false);
  SetServerName(aServerName);
  SetComputerName(aComputerName);
  SetActive(true);
}

tServerStateRecord TToviSvr::GetState() {
  tServerStateRecord R;
  GetServerInfo(R);
  return R;
}

void TToviSvr::GetServerInfo(tServerStateRecord&) { throw EAbstractError(L"Abstract Error"); }

bool TToviSvr::Version2() { return FOPCServer && FOPCServer->Servertype() == 2; }

bool TToviSvr::Version3() { return FOPCServer && FOPCServer->Servertype() == 3; }

std::wstring TToviSvr::ServerTypeName() {
  if (!FOPCServer) return L"unknown";
  switch (FOPCServer->Servertype()) {
    case 1: return L"DA 1 OPC Server";
    case 2: return L"DA 2 OPC Server";
    case 3: return L"DA 3 OPC Server";
    case 4: return L"XML DA 1 OPC Server";
    default: return L"unknown";
  }
}

void TToviSvr::HandleMsg(TObject* Msg) {
  auto* M = static_cast<TToviMsg*>(Msg);
  switch (M->MsgId) {
    case msgServerShutdown: DoServerShutdown(M->IParam); break;
    case msgTimer: HandleTimer(); break;
    default: break;
  }
}

void TToviSvr::HandleTimer() {
  if (IsDesigning() || !FActive || !FOPCServer) return;
  // The probe's wait serves the program's messages: a handler run there may
  // end this connection, make another or free the component. Only the
  // connection the tick started with, still in place, is reported lost.
  const TComPtr<IToviConnection> Probed = FOPCServer;
  const uint64_t Gen = FConnectionGen;
  if (Probed->DoTimer()) return;
  if (FreePending() || !FActive || Gen != FConnectionGen || FOPCServer.get() != Probed.get()) return;
  if (FKeepAlive > 0) WorkThread().KillTimer();
  ConnectionLost([this] { return CallHandler(OnTimeout, this); });
}

void TToviSvr::DoServerShutdown(int32_t Reason) {
  if (FShutDownFromServer) return;
  FShutDownFromServer = true;
  const std::wstring Text = Reason == 0 ? std::wstring() : IntToStr(Reason);
  ConnectionLost([&] { return CallHandler(OnServerShutdown, this, Text); });
}

void TToviSvr::ConnectionLost(const std::function<bool()>& Handler) {
  const uint64_t Lost = FConnectionGen;
  FReconnectWanted = false;
  ++FLossHandlers;
  bool Alive;
  try {
    Alive = Handler();
  } catch (...) {
    --FLossHandlers;
    if (FreePending()) return;
    FReconnectWanted = false;
    if (FActive && Lost == FConnectionGen) SetActive(false);
    throw;
  }
  --FLossHandlers;
  if (!Alive) return;
  const bool Reconnect = std::exchange(FReconnectWanted, false);
  // A handler that made a new connection itself keeps it.
  if (!FActive || Lost != FConnectionGen) return;
  try {
    SetActive(false);
  } catch (...) {
    if (!Reconnect || FreePending()) throw;
    // What the lost server answered on the way out does not stop the reconnect.
  }
  if (!Reconnect || FreePending() || FActive) return;
  try {
    // The server just failed us: a reconnect that hangs in it is given up on
    // after the call timeout rather than holding the program.
    FBoundedActivation = true;
    struct TReset {
      bool& B;
      ~TReset() { B = false; }
    } Reset{FBoundedActivation};
    SetActive(true);
  } catch (...) {
    // Nobody called us to hear about it but the program's error handler.
    if (!FreePending() && OnError) {
      bool Raise = false;
      CallHandler(OnError, this, ExceptionMessage(std::current_exception()), Raise);
    }
  }
}

void TToviSvr::DoError(const std::wstring& Text) {
  bool RaiseException = true;
  CallHandler(OnError, this, Text, RaiseException);
  if (RaiseException) throw EOPCException(Text);
}

void TToviSvr::CheckConnected() {
  if (!FActive) DoError(L"Not connected to server");
}

// ---------------------------------------------------------------- persistence

void TToviSvr::GetPublishedProperties(TPropList& List) {
  TToviHandleComponent::GetPublishedProperties(List);
  List.AddString(L"ServerName", [this] { return FServerName; }, [this](const std::wstring& V) { SetServerName(V); });
  List.Last().Check = [](const TTextValue& V) {
    if (auto P = ProtocolOfServerName(V.Str)) CheckProtocolRegistered(*P);
  };
  List.AddBoolean(L"Active", [this] { return FActive; }, [this](bool V) { SetActive(V); }, [this] { return FActive; });
  List.AddString(L"ClientName", [this] { return FClientName; }, [this](const std::wstring& V) { SetClientName(V); });
  List.AddInteger(L"KeepAlive", [this] { return FKeepAlive; }, [this](int32_t V) { SetKeepAlive(V); },
                  [this] { return FKeepAlive != 0; });
  List.AddInteger(L"MaxDAVersion", [this] { return FMaxDAVersion; }, [this](int32_t V) { SetMaxDAVersion(V); },
                  [this] { return FMaxDAVersion != 0; });
  List.Last().Check = [](const TTextValue& V) { CheckMaxDAVersion(V.Int); };
  List.AddInteger(L"CallTimeout", [this] { return FCallTimeout; }, [this](int32_t V) { SetCallTimeout(V); },
                  [this] { return FCallTimeout != DefaultCallTimeout; });
  List.Last().Check = [](const TTextValue& V) { CheckCallTimeout(V.Int); };
  List.AddString(L"Version", [this] { return FVersion; }, [this](const std::wstring& V) { SetVersion(V); });
}

void TToviSvr::PublishProtocolAndParams(TPropList& List) {
  List.AddEnum(L"Protocol", {L"coXML", L"coCOM"}, [this] { return static_cast<int>(FProtocol); },
               [this](int V) { SetProtocol(static_cast<tToviConnectionType>(V)); });
  List.Last().Check = [](const TTextValue& V) {
    CheckProtocolRegistered(SameText(V.Str, L"coXML") ? coXML : coCOM);
  };
  List.AddStrings(
      L"Params",
      [this] {
        TStringList Stored;
        for (int I = 0; I < FCParams.Count(); ++I)
          Stored.Add(SameText(FCParams.Names(I), L"xml-pass") ? FCParams.Names(I) + L"=" : FCParams.Strings(I));
        return Stored;
      },
      [this](const TStringList& V) { SetParams(V); });
}

void TToviSvr::SaveToStream(TStream& Stream) { WriteComponentText(*this, Stream); }

void TToviSvr::SaveToFile(const std::wstring& ToFile) {
  TMemoryStream M;
  SaveToStream(M);
  M.SaveToFile(ToFile);
}

void TToviSvr::LoadFromStream(TStream& Stream) { ReadComponentText(*this, Stream); }

void TToviSvr::LoadFromFile(const std::wstring& FromFile) {
  TMemoryStream M;
  M.LoadFromFile(FromFile);
  // The class name must stand in the header of a file of ours: its first 299
  // bytes, or all of a shorter file.
  std::string Head(static_cast<size_t>(std::min<int64_t>(299, M.Size())), '\0');
  M.ReadBuffer(Head.data(), Head.size());
  std::wstring Lower = LowerCase(std::wstring(Head.begin(), Head.end()));
  if (Lower.find(LowerCase(ClassName())) == std::wstring::npos) throw Exception(L"Wrong file format");
  M.SetPosition(0);
  LoadFromStream(M);
}

// ================================================================ TToviServerBrowser

TToviServerBrowser::TToviServerBrowser(TComponent* AOwner) : TComponent(AOwner) {}

TToviServerBrowser::~TToviServerBrowser() { Clear(); }

void TToviServerBrowser::Execute(bool WithTypes) {
  CreateOPCServerBrowser(FConnection, FBrowser);
  Clear();
  auto Add = [this](const std::wstring& Caption, const std::wstring& Name, const std::wstring& ClsId,
                    tToviServerSet Kind) { AddServer(Caption, Name, ClsId, Kind); };
  try {
    FBrowser->Execute(FServertype, FComputerName, WithTypes ? 2 : 0, Add);
  } catch (...) {
    FBrowser.reset();
    throw;
  }
  FBrowser.reset();  // the enumerator serves one listing
}

void TToviServerBrowser::GetOPCServers(const std::wstring& Computername) {
  SetComputerName(Computername);
  Execute(true);
}

void TToviServerBrowser::GetServerCaptions(TStringList& Namelist) const {
  Namelist.Clear();
  for (int I = 0; I < Count(); ++I) Namelist.Add(Items(I)->FCaption);
}

void TToviServerBrowser::GetServerNames(TStringList& Namelist) const {
  Namelist.Clear();
  for (int I = 0; I < Count(); ++I) Namelist.Add(Items(I)->FName);
}

int TToviServerBrowser::FindByServerName(const std::wstring& ServerName) const {
  for (int I = 0; I < Count(); ++I)
    if (Items(I)->FName == ServerName) return I;
  return -1;
}

int TToviServerBrowser::FindByClassId(const std::wstring& ClassId) const {
  for (int I = 0; I < Count(); ++I)
    if (Items(I)->FClsId == ClassId) return I;
  return -1;
}

int TToviServerBrowser::FindServer(const std::wstring& ServerName) const {
  int I = FindByServerName(ServerName);
  return I >= 0 ? I : FindByClassId(ServerName);
}

void TToviServerBrowser::Clear() {
  FreeObjects(FServerList);
}

TToviServerItem* TToviServerBrowser::FindItemByClsId(const std::wstring& ClsId) const {
  int I = FindByClassId(ClsId);
  return I >= 0 ? Items(I) : nullptr;
}

void TToviServerBrowser::AddServer(const std::wstring& Caption, const std::wstring& Name, const std::wstring& ClsId,
                                   tToviServerSet ServerType) {
  TToviServerItem* Item = FindItemByClsId(ClsId);
  if (!Item) {
    Item = new TToviServerItem;
    Item->FComputerName = FComputerName;
    Item->FCaption = Caption;
    Item->FName = Name;
    Item->FClsId = ClsId;
    FServerList.Add(Item);
  }
  Item->FServerType |= ServerType;
}

void TToviServerBrowser::GetPublishedProperties(TPropList& List) {
  TComponent::GetPublishedProperties(List);
  List.AddSet(
      L"Servertype", {L"svr_DA10", L"svr_DA20", L"svr_DA30", L"svr_AE10", L"svr_BA10", L"svr_BA20", L"svr_DX10", L"svr_HDA10"},
      [this] { return static_cast<uint32_t>(FServertype); },
      [this](uint32_t V) { FServertype = static_cast<tToviServerSet>(V); }, [this] { return FServertype != AllDAServers; });
  List.AddString(L"ComputerName", [this] { return FComputerName; },
                 [this](const std::wstring& V) { FComputerName = V; });
}

// ================================================================ array reader

const VARIANT* DirectVariant(const VARIANT& Value) {
  if (Value.vt != (VT_BYREF | VT_VARIANT)) return &Value;
  const VARIANT* Target = Value.pvarVal;
  return Target && !(Target->vt & VT_BYREF) ? Target : nullptr;
}

TArrayReader::TArrayReader(const VARIANT& Value) : FType(static_cast<VARTYPE>(Value.vt & VT_TYPEMASK)), FElement() {
  if (!(Value.vt & VT_ARRAY) || (Value.vt & ~(VT_ARRAY | VT_BYREF | VT_TYPEMASK))) return;
  if ((Value.vt & VT_BYREF) && !Value.pparray) return;
  SAFEARRAY* A = (Value.vt & VT_BYREF) ? *Value.pparray : Value.parray;
  if (!A) {
    FReadable = true;
    return;
  }
  // Types with a value of their own only: interfaces and records have no text.
  ULONG Size = 0;
  USHORT Kind = 0;
  switch (FType) {
    case VT_I1: case VT_UI1: Size = 1; break;
    case VT_I2: case VT_UI2: case VT_BOOL: Size = 2; break;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: Size = 4; break;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: Size = 8; break;
    case VT_DECIMAL: Size = sizeof(DECIMAL); break;
    case VT_BSTR: Size = sizeof(BSTR); Kind = FADF_BSTR; break;
    case VT_VARIANT: Size = sizeof(VARIANT); Kind = FADF_VARIANT; break;
    default: return;
  }
  const USHORT Kinds = FADF_BSTR | FADF_VARIANT | FADF_UNKNOWN | FADF_DISPATCH | FADF_RECORD;
  if (A->cbElements != Size || (A->fFeatures & Kinds) != Kind || A->cDims > MaxArrayNesting) return;
  bool Empty = false;
  for (USHORT D = 0; D < A->cDims; ++D) {
    const SAFEARRAYBOUND& B = A->rgsabound[D];
    if (B.cElements == 0) Empty = true;
    // Every index must be a LONG: a walk to the upper bound would not end otherwise.
    else if (static_cast<LONGLONG>(B.lLbound) + B.cElements - 1 > LONG_MAX) return;
  }
  if (!Empty && A->cDims && !A->pvData) return;
  if (FAILED(SafeArrayLock(A))) return;
  FArray = A;
  FReadable = true;
}

TArrayReader::~TArrayReader() {
  if (FArray) SafeArrayUnlock(FArray);
}

UINT TArrayReader::Dims() const { return FArray ? FArray->cDims : 0; }

// The descriptor keeps its bounds last dimension first.
LONG TArrayReader::Lower(UINT Dim) const { return FArray->rgsabound[FArray->cDims - 1 - Dim].lLbound; }

ULONG TArrayReader::Count(UINT Dim) const { return FArray->rgsabound[FArray->cDims - 1 - Dim].cElements; }

const VARIANT& TArrayReader::Element(const LONG* Index) {
  if (!FArray) OleCheck(DISP_E_BADINDEX);
  void* P = nullptr;
  OleCheck(SafeArrayPtrOfIndex(FArray, const_cast<LONG*>(Index), &P));
  if (FType == VT_VARIANT) return *static_cast<const VARIANT*>(P);
  FElement = VARIANT();
  // The size was checked against the type: the copy stays within the value.
  if (FType == VT_DECIMAL)
    std::memcpy(&FElement.decVal, P, sizeof(DECIMAL));
  else
    std::memcpy(&FElement.llVal, P, FArray->cbElements);
  FElement.vt = FType;
  return FElement;
}

// ================================================================ VariantToStr

namespace {

std::wstring ScalarText(const VARIANT& V) {
  switch (V.vt) {
    case VT_EMPTY:
    case VT_NULL: return {};
    case VT_BOOL: return V.boolVal ? L"True" : L"False";
    case VT_BSTR: return V.bstrVal ? std::wstring(V.bstrVal, SysStringLen(V.bstrVal)) : std::wstring();
    default: {
      if (V.vt & VT_BYREF) {
        if (!V.byref) throw EConvertError(L"Reference to nothing");
        TVariant Direct;
        OleCheck(VariantCopyInd(Direct.put(), const_cast<VARIANT*>(&V)));
        return ScalarText(*Direct.get());
      }
      TVariant Text;
      OleCheck(VariantChangeTypeEx(Text.put(), const_cast<VARIANT*>(&V), LOCALE_USER_DEFAULT, 0, VT_BSTR));
      if (Text.vt() != VT_BSTR) throw EConvertError(L"No text");
      return ScalarText(*Text.get());
    }
  }
}

// Depth: how many arrays hold this one.
std::wstring ArrayText(const VARIANT& V, int Depth) {
  if (Depth >= MaxArrayNesting) throw EConvertError(L"Arrays nested too deep");
  TArrayReader A(V);
  if (!A.Readable()) throw EConvertError(L"Array not of its declared type");
  if (A.Dims() == 0) return {};
  // Only the first dimension is walked; a multi-dimensional array has no such text.
  if (A.Dims() != 1) throw EConvertError(L"Multi-dimensional array");
  const LONG Lo = A.Lower(0);
  const ULONG N = A.Count(0);
  std::wstring R;
  for (ULONG K = 0; K < N; ++K) {
    const LONG I = static_cast<LONG>(Lo + static_cast<LONGLONG>(K));
    const VARIANT* E = DirectVariant(A.Element(&I));
    if (!E) throw EConvertError(L"Reference to nothing");
    if (E->vt & VT_ARRAY)
      R += L"<" + ArrayText(*E, Depth + 1) + L">";
    else
      R += ScalarText(*E) + L";";
  }
  return R;
}

}  // namespace

std::wstring VariantToStr(const VARIANT& Value) {
  try {
    const VARIANT* V = DirectVariant(Value);
    if (!V) return {};
    if (V->vt & VT_ARRAY) return ArrayText(*V, 0);
    return ScalarText(*V);
  } catch (...) {
    return {};
  }
}

}  // namespace tovi

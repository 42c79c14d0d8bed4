// COM plumbing shared by the simulation server's objects: the counted object
// base, the guard that turns every exception into an HRESULT, and helpers for
// the task memory handed to callers.
#pragma once

#include <objbase.h>
#include <ocidl.h>
#include <olectl.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovi/ComTypes.h"
#include "tovi/SysUtils.h"

namespace tovi::sim {

// Kinds of COM objects the simulation hands out; counted separately so that
// tests can tell what a client failed to release.
enum class TSimObjectKind {
  Server,
  StringEnumerator,
  GuidEnumerator,
  ConnectionPointEnumerator,
  ServerList,
  ClassFactory,
  Group,
  ItemAttributesEnumerator,
  UnknownEnumerator,
  Count_
};

// Live objects and outstanding references of the whole process.
struct TSimResourceCounts {
  long Objects[static_cast<int>(TSimObjectKind::Count_)] = {};
  long References = 0;  // AddRefs minus Releases over all live objects but class factories
  long Sinks = 0;       // client sinks (IOPCShutdown, IOPCDataCallback, IAdviseSink) the servers hold
  long Items = 0;       // items in groups
  long Pending = 0;     // asynchronous transactions and cancel notices not yet completed
  long StreamBytes = 0; // global memory of DA 1.0 streams not yet freed
  long Schedulers = 0;  // per-thread delivery windows

  long Of(TSimObjectKind Kind) const { return Objects[static_cast<int>(Kind)]; }
  // Everything a connection may leave behind; class factories excluded (the
  // registration holds them, not the client).
  long LiveObjects() const;
};

TSimResourceCounts SimResourceCounts();

// Count of locks by IClassFactory::LockServer, for DllCanUnloadNow.
void SimLockServer(bool Lock);
// No lock, and no object or scheduler beyond what Kept counts (what the
// server holds of its own for its whole life; class factories aside).
bool SimCanUnload(const TSimResourceCounts& Kept = TSimResourceCounts());

namespace detail {
void CountSink(int Delta);
void CountItems(long Delta);
void CountPending(long Delta);
void CountStreamBytes(long Delta);
void CountSchedulers(long Delta);
}

// Base of every COM object of the simulation: an atomic reference count that
// starts at 1 (the creator's reference) and the resource accounting.
class TSimObject {
public:
  TSimObject(const TSimObject&) = delete;
  TSimObject& operator=(const TSimObject&) = delete;

protected:
  explicit TSimObject(TSimObjectKind Kind);
  virtual ~TSimObject();
  ULONG DoAddRef();
  ULONG DoRelease();
  ULONG RefCount() const { return FRefs.load(); }
  TSimObjectKind Kind() const { return FKind; }

private:
  std::atomic<ULONG> FRefs{1};
  TSimObjectKind FKind;
};

// Runs Body and answers its HRESULT; any exception becomes an HRESULT, so no
// C++ exception ever reaches a COM caller.
template <class F>
HRESULT SimGuard(F&& Body) noexcept {
  try {
    return Body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const EOleSysError& E) {
    return E.ErrorCode();
  } catch (...) {
    return E_FAIL;
  }
}

// Task-memory array of N elements, zero-filled; raises on exhaustion.
template <class T>
T* AllocCoTaskArray(size_t N) {
  const size_t Bytes = (N ? N : 1) * sizeof(T);
  void* P = CoTaskMemAlloc(Bytes);
  if (!P) throw EOleSysError(E_OUTOFMEMORY);
  ZeroMemory(P, Bytes);
  return static_cast<T*>(P);
}

// Holds an array handed out in task memory and frees it, with its contents,
// unless the call succeeds and hands it over.
template <class T, class FreeElem>
class TOutArray {
public:
  TOutArray(size_t N, FreeElem F) : FData(AllocCoTaskArray<T>(N)), FCount(N), FFree(F) {}
  ~TOutArray() {
    if (!FData) return;
    for (size_t I = 0; I < FCount; ++I) FFree(FData[I]);
    CoTaskMemFree(FData);
  }
  T& operator[](size_t I) { return FData[I]; }
  T* release() { return std::exchange(FData, nullptr); }

private:
  T* FData;
  size_t FCount;
  FreeElem FFree;
};

template <class T, class F>
TOutArray<T, F> MakeOutArray(size_t N, F Free) {
  return TOutArray<T, F>(N, Free);
}

// A connection-point enumerator over one point (the server's and the groups' containers).
TComPtr<IEnumConnectionPoints> SimCreateCPEnum(IConnectionPoint* Point);

// Null out-parameters so that an early failure never leaves garbage behind.
template <class... T>
void NullOut(T*... Ptrs) {
  ((Ptrs ? (void)(*Ptrs = {}) : (void)0), ...);
}

// Text of a caller's string argument; null gives the empty text.
inline std::wstring ArgText(const wchar_t* S) { return S ? std::wstring(S) : std::wstring(); }

// The current time as UTC FILETIME.
FILETIME SimUtcNow();

// A connection point that is part of its container: it shares the container's
// reference count (no cycle between container and point) and advises sinks of
// TSink (SinkIid), which the container keeps. The container says through Enter
// what a call answers first (a fault, a dead group), may refuse an advise
// (CanAdvise), and keeps and lets go of the sinks (Connect, Disconnect).
template <class TSink>
class TSimConnectionPoint : public IConnectionPoint {
public:
  TSimConnectionPoint(IConnectionPointContainer* Container, REFIID SinkIid)
      : FContainer(Container), FSinkIid(SinkIid) {}
  TSimConnectionPoint(const TSimConnectionPoint&) = delete;
  TSimConnectionPoint& operator=(const TSimConnectionPoint&) = delete;

  STDMETHODIMP QueryInterface(REFIID Iid, void** Ppv) override {
    if (!Ppv) return E_POINTER;
    *Ppv = nullptr;
    if (Iid != IID_IUnknown && Iid != IID_IConnectionPoint) return E_NOINTERFACE;
    *Ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return FContainer->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return FContainer->Release(); }

  STDMETHODIMP GetConnectionInterface(IID* PIID) override {
    if (!PIID) return E_POINTER;
    *PIID = FSinkIid;
    return S_OK;
  }
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** PpCPC) override {
    if (!PpCPC) return E_POINTER;
    *PpCPC = FContainer;
    FContainer->AddRef();
    return S_OK;
  }
  STDMETHODIMP Advise(IUnknown* PUnkSink, DWORD* PdwCookie) override {
    NullOut(PdwCookie);
    if (auto F = Enter(L"IConnectionPoint::Advise")) return *F;
    if (!PUnkSink || !PdwCookie) return E_POINTER;
    if (HRESULT Hr = CanAdvise(); Hr != S_OK) return Hr;
    return SimGuard([&]() -> HRESULT {
      TComPtr<TSink> Sink;
      if (FAILED(PUnkSink->QueryInterface(FSinkIid, Sink.put_void())) || !Sink) return CONNECT_E_CANNOTCONNECT;
      const DWORD Cookie = Connect(std::move(Sink));
      detail::CountSink(1);
      *PdwCookie = Cookie;
      return S_OK;
    });
  }
  STDMETHODIMP Unadvise(DWORD DwCookie) override {
    if (auto F = Enter(L"IConnectionPoint::Unadvise")) return *F;
    // Released here, once the container no longer holds it: its Release may call back.
    TComPtr<TSink> Sink = Disconnect(DwCookie);
    if (!Sink) return CONNECT_E_NOCONNECTION;
    detail::CountSink(-1);
    return S_OK;
  }
  STDMETHODIMP EnumConnections(IEnumConnections** PpEnum) override {
    NullOut(PpEnum);
    return E_NOTIMPL;
  }

protected:
  ~TSimConnectionPoint() = default;
  // The answer of a call before anything is looked at, if any.
  virtual std::optional<HRESULT> Enter(const wchar_t* Call) = 0;
  // S_OK, or why no sink is taken now; asked once the arguments are checked.
  virtual HRESULT CanAdvise() { return S_OK; }
  // Keeps Sink; answers its cookie.
  virtual DWORD Connect(TComPtr<TSink> Sink) = 0;
  // The sink of Cookie, no longer kept; null when Cookie is not one.
  virtual TComPtr<TSink> Disconnect(DWORD Cookie) = 0;

private:
  IConnectionPointContainer* FContainer;
  const IID FSinkIid;
};

}  // namespace tovi::sim

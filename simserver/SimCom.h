// COM plumbing shared by the simulation server's objects: the counted object
// base, the guard that turns every exception into an HRESULT, and helpers for
// the task memory handed to callers.
#pragma once

#include <objbase.h>
#include <ocidl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ComTypes.h"
#include "SysUtils.h"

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
bool SimCanUnload();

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

}  // namespace tovi::sim

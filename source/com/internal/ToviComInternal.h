// The COM transport's own helpers, shared by its modules, its tools and their
// tests: the link from a callback object back to what it reports to, letting go
// of a server's interfaces, and the hooks tests replace. Not installed: nothing
// here is for programs.
#pragma once

#include "ToviCom.h"

namespace tovi {

// The OPC server enumerator object of a computer (raises EOleSysError when
// there is none): replaceable, so that a test can stand in for another
// computer's, which Wine cannot activate.
using TServerListFactory = TComPtr<IUnknown> (*)(const std::wstring& Computer);
TServerListFactory& ServerListFactory();

// The platform calls behind InitializeComSecurity and SecureProxy: replaceable,
// so that a test can see what is asked where the platform does not report it
// (Wine accepts and ignores both).
struct TComSecurityCalls {
  HRESULT (*Initialize)(DWORD AuthnLevel, DWORD ImpLevel);
  HRESULT (*SetBlanket)(IUnknown* Proxy, DWORD AuthnLevel, DWORD ImpLevel);
};
TComSecurityCalls& ComSecurityCalls();

// A callback object's way back to whoever it reports to, cut when that one lets
// go of it: a server that still holds the callback object then reaches nobody.
// A callback holds the link for its whole run (TUse), so what it reports to
// cannot go meanwhile; cutting waits for callbacks in progress (in
// multi-threaded mode they run on threads of their own). Callbacks do not wait
// for each other.
template <class T>
class TSinkLink {
public:
  explicit TSinkLink(T* Target) : FTarget(Target) {}
  TSinkLink(const TSinkLink&) = delete;
  TSinkLink& operator=(const TSinkLink&) = delete;
  void Cut() {
    AcquireSRWLockExclusive(&FLock);
    FTarget = nullptr;
    ReleaseSRWLockExclusive(&FLock);
  }
  class TUse {
  public:
    explicit TUse(TSinkLink& L) : FL(L) { AcquireSRWLockShared(&FL.FLock); }
    ~TUse() { ReleaseSRWLockShared(&FL.FLock); }
    TUse(const TUse&) = delete;
    TUse& operator=(const TUse&) = delete;
    T* Get() const { return FL.FTarget; }

  private:
    TSinkLink& FL;
  };

private:
  SRWLOCK FLock = SRWLOCK_INIT;
  T* FTarget;
};

// Lets go of a server's interface; Abandon: without releasing it (a server that
// no longer answers would hold the release, and the caller with it).
template <class T>
void LetGo(TComPtr<T>& Intf, bool Abandon) {
  if (Abandon)
    Intf.release();
  else
    Intf.reset();
}
// Drops the references other processes hold on one of our callback objects.
// After an unadvise there are none; a server that died or stopped answering
// never gives its own back, and they would keep the object alive for good.
void DropExternalReferences(IUnknown* Sink);

}  // namespace tovi

// Connection points of the automation objects that raise events (server,
// group collection, group), and their class information: each such object has
// exactly one outgoing interface, the default source of its class.
#pragma once

#include <ocidl.h>
#include <olectl.h>

#include <vector>

#include "ToviAutoDispatch.h"

namespace tovi::autom {

// The one connection point of an object, living inside it: its references are
// the object's, so that neither keeps the other alive in a cycle.
class TConnectionPoint : public IConnectionPoint {
public:
  TConnectionPoint(IUnknown* Outer, IConnectionPointContainer* Container, const IID& SourceIid)
      : FOuter(Outer), FContainer(Container), FIid(SourceIid) {}
  ~TConnectionPoint() { Clear(); }
  TConnectionPoint(const TConnectionPoint&) = delete;
  TConnectionPoint& operator=(const TConnectionPoint&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID Iid, void** Ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return FOuter->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return FOuter->Release(); }
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* Iid) override;
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** Container) override;
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* Sink, DWORD* Cookie) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD Cookie) override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** Enum) override;

  const IID& SourceIid() const { return FIid; }
  bool HasSinks() const { return !FSinks.empty(); }
  // Calls DispId on every sink with Args (in declared order) by
  // DISPATCH_METHOD. A sink may unadvise, or let go of the object, during
  // its call: the sinks are taken before the first call and the object is
  // held until the last has returned.
  void Fire(DISPID DispId, std::vector<VARIANT>& Args);
  // Lets go of every sink.
  void Clear();

private:
  struct TSink {
    DWORD Cookie;
    TComPtr<IDispatch> Dispatch;
  };
  IUnknown* FOuter;
  IConnectionPointContainer* FContainer;
  IID FIid;
  std::vector<TSink> FSinks;
  DWORD FNextCookie = 1;
};

// IConnectionPointContainer::EnumConnectionPoints for a single point.
HRESULT EnumOnePoint(IConnectionPoint* Point, IEnumConnectionPoints** Enum);
// IProvideClassInfo2 answers for class Clsid with default source SourceIid.
HRESULT ClassInfoOf(const CLSID& Clsid, ITypeInfo** Info);
HRESULT DefaultSourceOf(DWORD Kind, const IID& SourceIid, GUID* Guid);

// IUnknown of a class with more bases than its TAutoObject: every base's
// methods go to the one implementation.
#define TOVI_AUTO_IUNKNOWN(Base)                                                                                \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID Iid, void** Ppv) override { return Base::QueryInterface(Iid, Ppv); } \
  ULONG STDMETHODCALLTYPE AddRef() override { return Base::AddRef(); }                                          \
  ULONG STDMETHODCALLTYPE Release() override { return Base::Release(); }

}  // namespace tovi::autom

/*
 * Implements a connection point that keeps a list of sinks, each an IDispatch paired with a
 * cookie, and calls each sink through Invoke when the owning object fires an event. Advise and
 * Unadvise add and remove entries, and Fire walks a copy of the list. EnumConnections and
 * EnumOnePoint hand out snapshot enumerators. ClassInfoOf and DefaultSourceOf answer the
 * class-info questions for the container.
 */
#include "ToviAutoEvents.h"

#include "ToviAutoEnum.h"

namespace tovi::autom {

HRESULT TConnectionPoint::QueryInterface(REFIID Iid, void** Ppv) {
  if (!Ppv) return E_POINTER;
  *Ppv = nullptr;
  if (!IsEqualIID(Iid, IID_IUnknown) && !IsEqualIID(Iid, IID_IConnectionPoint)) return E_NOINTERFACE;
  *Ppv = static_cast<IConnectionPoint*>(this);
  AddRef();
  return S_OK;
}

HRESULT TConnectionPoint::GetConnectionInterface(IID* Iid) {
  if (!Iid) return E_POINTER;
  *Iid = FIid;
  return S_OK;
}

HRESULT TConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** Container) {
  if (!Container) return E_POINTER;
  FContainer->AddRef();
  *Container = FContainer;
  return S_OK;
}

HRESULT TConnectionPoint::Advise(IUnknown* Sink, DWORD* Cookie) {
  if (!Cookie) return E_POINTER;
  *Cookie = 0;
  if (!Sink) return E_POINTER;
  // The sink implements the event dispinterface; IDispatch is the way in.
  TComPtr<IDispatch> D;
  // The event interface is tried first, then plain IDispatch. Either result is kept as IDispatch,
  // because Invoke is the only call Fire makes.
  if (FAILED(Sink->QueryInterface(FIid, D.put_void())) && FAILED(Sink->QueryInterface(IID_IDispatch, D.put_void())))
    return CONNECT_E_CANNOTCONNECT;
  try {
    FSinks.push_back({FNextCookie, std::move(D)});
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  *Cookie = FNextCookie++;
  return S_OK;
}

HRESULT TConnectionPoint::Unadvise(DWORD Cookie) {
  for (auto It = FSinks.begin(); It != FSinks.end(); ++It) {
    if (It->Cookie == Cookie) {
      TComPtr<IDispatch> Gone = std::move(It->Dispatch);  // released after the list is consistent
      FSinks.erase(It);
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

HRESULT TConnectionPoint::EnumConnections(IEnumConnections** Enum) {
  if (!Enum) return E_POINTER;
  *Enum = nullptr;
  try {
    std::vector<THeldConnection> Items;
    for (const TSink& S : FSinks) Items.push_back({TComPtr<IUnknown>(S.Dispatch.get()), S.Cookie});
    *Enum = TConnectionEnum::Make(std::move(Items)).release();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void TConnectionPoint::Fire(DISPID DispId, std::vector<VARIANT>& Args) {
  if (FSinks.empty()) return;
  // Hold keeps the outer object alive while sinks run, since a sink may drop the last reference to
  // it during its call.
  TComPtr<IUnknown> Hold(FOuter);
  // Iterating a copy lets a sink Advise or Unadvise during its call without invalidating this
  // loop.
  std::vector<TSink> Sinks = FSinks;
  // rgvarg holds the arguments last first.
  std::vector<VARIANT> Reversed(Args.rbegin(), Args.rend());
  DISPPARAMS P{Reversed.data(), nullptr, static_cast<UINT>(Reversed.size()), 0};
  for (TSink& S : Sinks) {
    // A sink unadvised by an earlier one in this round gets nothing more.
    bool Still = false;
    for (const TSink& Now : FSinks) Still = Still || Now.Cookie == S.Cookie;
    if (!Still) continue;
    EXCEPINFO Excep{};
    UINT ArgErr = 0;
    S.Dispatch->Invoke(DispId, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &P, nullptr, &Excep, &ArgErr);
    // What a sink reports is its own affair; its texts are freed here.
    SysFreeString(Excep.bstrSource);
    SysFreeString(Excep.bstrDescription);
    SysFreeString(Excep.bstrHelpFile);
  }
}

void TConnectionPoint::Clear() {
  std::vector<TSink> Gone;
  // After the swap, FSinks is already empty when Gone releases the sinks, so a sink that calls
  // back during its release finds no connections.
  Gone.swap(FSinks);
}

HRESULT EnumOnePoint(IConnectionPoint* Point, IEnumConnectionPoints** Enum) {
  if (!Enum) return E_POINTER;
  *Enum = nullptr;
  try {
    *Enum = TPointEnum::Make({TComPtr<IConnectionPoint>(Point)}).release();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT ClassInfoOf(const CLSID& Clsid, ITypeInfo** Info) {
  if (!Info) return E_POINTER;
  *Info = TypeInfoOf(Clsid);
  if (!*Info) return TYPE_E_ELEMENTNOTFOUND;
  (*Info)->AddRef();
  return S_OK;
}

HRESULT DefaultSourceOf(DWORD Kind, const IID& SourceIid, GUID* Guid) {
  if (!Guid) return E_POINTER;
  // Only the default source dispinterface is answered. Any other kind gets GUID_NULL and
  // E_INVALIDARG.
  if (Kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
    *Guid = GUID_NULL;
    return E_INVALIDARG;
  }
  *Guid = SourceIid;
  return S_OK;
}

}  // namespace tovi::autom

// The baselines of the benchmarks: the server calls a minimal client makes for
// the same work as the library, made raw (every string allocated, every piece
// of returned memory freed), so that only the library's own cost shows in a
// ratio. They work on any server object, in this process or in another, and
// raise EBenchFailure for a call that fails (RawCheck).
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "BenchCheck.h"
#include "tovi/ComTypes.h"
#include "tovi/SysUtils.h"
#include "tovi/Threads.h"
#include "_opcda.h"

namespace tovi::bench {

// Serves messages, COM calls into this apartment and synchronised calls until
// Done answers true (false after TimeoutMs).
inline bool Pump(const std::function<bool()>& Done, DWORD TimeoutMs = 60000) {
  const ULONGLONG End = GetTickCount64() + TimeoutMs;
  while (!Done()) {
    if (GetTickCount64() >= End) return false;
    MSG Msg;
    // Done is asked after every message: the loop ends as soon as the work is.
    while (!Done() && PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&Msg);
      DispatchMessageW(&Msg);
    }
    CheckSynchronize();
    if (!Done()) {
      HANDLE Sync = SyncEvent();
      MsgWaitForMultipleObjects(1, &Sync, FALSE, 1, QS_ALLINPUT);
    }
  }
  return true;
}

// --- item properties ---------------------------------------------------------------

// The properties the benchmarks ask for: item data type, description, value.
inline const DWORD BenchPropIds[] = {1, 101, 5};

// One IOPCBrowse::GetProperties call for every item, with values.
inline void RawProperties3(IOPCBrowse* Browse, const std::vector<std::wstring>& Ids) {
  std::vector<BSTR> Names;
  for (const auto& Id : Ids) Names.push_back(SysAllocString(Id.c_str()));
  OPCITEMPROPERTIES* R = nullptr;
  DWORD Props[] = {BenchPropIds[0], BenchPropIds[1], BenchPropIds[2]};
  const HRESULT Hr = Browse->GetProperties(static_cast<DWORD>(Names.size()), Names.data(), TRUE, 3, Props, &R);
  for (size_t I = 0; R && I < Ids.size(); ++I) {
    for (DWORD J = 0; J < R[I].dwNumProperties; ++J) {
      CoTaskMemFree(R[I].pItemProperties[J].szItemID);
      CoTaskMemFree(R[I].pItemProperties[J].szDescription);
      VariantClear(&R[I].pItemProperties[J].vValue);
    }
    CoTaskMemFree(R[I].pItemProperties);
  }
  CoTaskMemFree(R);
  for (BSTR B : Names) SysFreeString(B);
  RawCheck(Hr, L"IOPCBrowse::GetProperties");
}

// The IOPCItemProperties calls a DA 2.0 client makes: the list of an item's
// properties, then their values.
inline void RawProperties2(IOPCItemProperties* Props, const std::vector<std::wstring>& Ids) {
  for (const auto& Id : Ids) {
    BSTR Name = SysAllocString(Id.c_str());
    DWORD Count = 0;
    DWORD* PIds = nullptr;
    LPWSTR* Descriptions = nullptr;
    VARTYPE* Types = nullptr;
    const HRESULT Available = Props->QueryAvailableProperties(Name, &Count, &PIds, &Descriptions, &Types);
    HRESULT Got = S_OK;
    if (SUCCEEDED(Available)) {
      VARIANT* Values = nullptr;
      HRESULT* Errors = nullptr;
      Got = Props->GetItemProperties(Name, Count, PIds, &Values, &Errors);
      if (SUCCEEDED(Got)) {
        for (DWORD I = 0; I < Count; ++I) VariantClear(&Values[I]);
        CoTaskMemFree(Values);
        CoTaskMemFree(Errors);
      }
      for (DWORD I = 0; I < Count; ++I) CoTaskMemFree(Descriptions[I]);
      CoTaskMemFree(PIds);
      CoTaskMemFree(Descriptions);
      CoTaskMemFree(Types);
    }
    SysFreeString(Name);
    RawCheck(Available, L"IOPCItemProperties::QueryAvailableProperties");
    RawCheck(Got, L"IOPCItemProperties::GetItemProperties");
  }
}

// --- flat listing -------------------------------------------------------------------

// One IOPCBrowse::Browse listing of ItemId with properties 1 and 5, continuation
// points followed; counts the items into Items and answers the branches found.
inline std::vector<std::wstring> RawBrowse3(IOPCBrowse* B, const std::wstring& ItemId, size_t& Items) {
  std::vector<std::wstring> Branches;
  DWORD Props[] = {1, 5};
  LPWSTR Point = nullptr;
  BSTR Id = SysAllocString(ItemId.c_str()), Empty = SysAllocString(L"");
  HRESULT Hr = S_OK;
  do {
    BOOL More = FALSE;
    DWORD Count = 0;
    OPCBROWSEELEMENT* E = nullptr;
    Hr = B->Browse(Id, &Point, 0, OPC_BROWSE_FILTER_ALL, Empty, Empty, FALSE, TRUE, 2, Props, &More, &Count, &E);
    if (FAILED(Hr)) break;
    for (DWORD I = 0; I < Count; ++I) {
      if (E[I].dwFlagValue & OPC_BROWSE_ISITEM) ++Items;
      if (E[I].dwFlagValue & OPC_BROWSE_HASCHILDREN || !(E[I].dwFlagValue & OPC_BROWSE_ISITEM))
        Branches.push_back(E[I].szItemID);
      CoTaskMemFree(E[I].szName);
      CoTaskMemFree(E[I].szItemID);
      for (DWORD J = 0; J < E[I].ItemProperties.dwNumProperties; ++J) {
        CoTaskMemFree(E[I].ItemProperties.pItemProperties[J].szItemID);
        CoTaskMemFree(E[I].ItemProperties.pItemProperties[J].szDescription);
        VariantClear(&E[I].ItemProperties.pItemProperties[J].vValue);
      }
      CoTaskMemFree(E[I].ItemProperties.pItemProperties);
    }
    CoTaskMemFree(E);
  } while (Point && *Point);
  CoTaskMemFree(Point);
  SysFreeString(Id);
  SysFreeString(Empty);
  RawCheck(Hr, L"IOPCBrowse::Browse");
  return Branches;
}

// The whole address space walked with IOPCBrowse; answers the items found.
inline size_t RawFlat3(IOPCBrowse* B) {
  size_t Items = 0;
  std::vector<std::wstring> Todo = {L""};
  while (!Todo.empty()) {
    std::wstring Next = Todo.back();
    Todo.pop_back();
    for (auto& Branch : RawBrowse3(B, Next, Items)) Todo.push_back(Branch);
  }
  return Items;
}

// The OPC_FLAT listing of IOPCBrowseServerAddressSpace, 100 names a call;
// answers the items found.
inline size_t RawFlat2(IOPCBrowseServerAddressSpace* B) {
  size_t Items = 0;
  IEnumString* E = nullptr;
  BSTR Filter = SysAllocString(L"");
  const HRESULT Listed = B->BrowseOPCItemIDs(OPC_FLAT, Filter, VT_EMPTY, 0, &E);
  HRESULT Next = S_OK;
  if (SUCCEEDED(Listed) && E) {
    for (;;) {
      LPOLESTR Names[100] = {};
      ULONG Got = 0;
      Next = E->Next(100, Names, &Got);
      for (ULONG I = 0; I < Got; ++I) {
        ++Items;
        CoTaskMemFree(Names[I]);
      }
      if (Next != S_OK) break;
    }
    E->Release();
  }
  SysFreeString(Filter);
  RawCheck(Listed, L"IOPCBrowseServerAddressSpace::BrowseOPCItemIDs");
  RawCheck(Next, L"IEnumString::Next");
  return Items;
}

// --- groups and data changes ---------------------------------------------------------

// The baseline sink: copies value, quality and time stamp of every item into
// arrays indexed by client handle, and nothing else. Its owner keeps it alive
// past Unadvise (Release never deletes it).
class TRawSink : public IOPCDataCallback {
public:
  explicit TRawSink(size_t N) : Values(N), Qualities(N), Times(N) {}
  virtual ~TRawSink() {
    for (VARIANT& V : Values) VariantClear(&V);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID Iid, void** Obj) override {
    if (!Obj) return E_POINTER;
    *Obj = nullptr;
    if (!IsEqualIID(Iid, IID_IUnknown) && !IsEqualIID(Iid, IID_IOPCDataCallback)) return E_NOINTERFACE;
    *Obj = static_cast<IOPCDataCallback*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++FRefs; }
  ULONG STDMETHODCALLTYPE Release() override { return --FRefs; }
  HRESULT STDMETHODCALLTYPE OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD Count, OPCHANDLE* Handles,
                                         VARIANT* V, WORD* Q, FILETIME* T, HRESULT*) override {
    for (DWORD I = 0; I < Count; ++I) {
      const OPCHANDLE H = Handles[I];
      if (H >= Values.size()) continue;
      VariantCopy(&Values[H], &V[I]);
      Qualities[H] = Q[I];
      Times[H] = T[I];
    }
    Seen += Count;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                                           FILETIME*, HRESULT*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

  std::vector<VARIANT> Values;
  std::vector<WORD> Qualities;
  std::vector<FILETIME> Times;
  size_t Seen = 0;

private:
  std::atomic<ULONG> FRefs{1};
};

// A raw group of N items on the server: AddGroup, AddItems with client handles 0..N-1.
struct TRawGroup {
  TComPtr<IUnknown> Unknown;
  TComPtr<IOPCItemMgt> Items;
  OPCHANDLE Handle = 0;
  std::vector<OPCHANDLE> ServerHandles;
};

inline void RawAddGroup(IOPCServer* Server, const wchar_t* Name, TRawGroup& G) {
  DWORD Revised = 0;
  RawCheck(Server->AddGroup(Name, TRUE, 1000, 0, nullptr, nullptr, 0, &G.Handle, &Revised, IID_IOPCItemMgt,
                            G.Unknown.put()),
           L"IOPCServer::AddGroup");
  RawCheck(G.Unknown.As(G.Items, IID_IOPCItemMgt), L"QueryInterface IOPCItemMgt");
}

// Lets go of the group and removes it from the server; nothing when none was made.
inline void RawRemoveGroup(IOPCServer* Server, TRawGroup& G) {
  const bool Made = static_cast<bool>(G.Unknown);
  G.Items.reset();
  G.Unknown.reset();
  if (Made) Server->RemoveGroup(G.Handle, TRUE);
}

inline void RawAddItems(TRawGroup& G, const std::vector<std::wstring>& Ids) {
  std::vector<OPCITEMDEF> Defs(Ids.size());
  for (size_t I = 0; I < Ids.size(); ++I) {
    Defs[I] = {};
    Defs[I].szItemID = const_cast<LPWSTR>(Ids[I].c_str());
    Defs[I].szAccessPath = const_cast<LPWSTR>(L"");
    Defs[I].bActive = TRUE;
    Defs[I].hClient = static_cast<OPCHANDLE>(I);
  }
  OPCITEMRESULT* Results = nullptr;
  HRESULT* Errors = nullptr;
  RawCheck(G.Items->AddItems(static_cast<DWORD>(Defs.size()), Defs.data(), &Results, &Errors), L"IOPCItemMgt::AddItems");
  HRESULT ItemError = S_OK;
  G.ServerHandles.resize(Ids.size());
  for (size_t I = 0; I < Ids.size(); ++I) {
    G.ServerHandles[I] = Results[I].hServer;
    CoTaskMemFree(Results[I].pBlob);
    if (FAILED(Errors[I]) && SUCCEEDED(ItemError)) ItemError = Errors[I];
  }
  CoTaskMemFree(Results);
  CoTaskMemFree(Errors);
  RawCheck(ItemError, L"IOPCItemMgt::AddItems, an item");
}

inline void RawSyncRead(TRawGroup& G) {
  TComPtr<IOPCSyncIO> Io;
  RawCheck(G.Unknown.As(Io, IID_IOPCSyncIO), L"QueryInterface IOPCSyncIO");
  OPCITEMSTATE* States = nullptr;
  HRESULT* Errors = nullptr;
  RawCheck(Io->Read(OPC_DS_CACHE, static_cast<DWORD>(G.ServerHandles.size()), G.ServerHandles.data(), &States,
                    &Errors),
           L"IOPCSyncIO::Read");
  HRESULT ItemError = S_OK;
  for (size_t I = 0; I < G.ServerHandles.size(); ++I) {
    VariantClear(&States[I].vDataValue);
    if (FAILED(Errors[I]) && SUCCEEDED(ItemError)) ItemError = Errors[I];
  }
  CoTaskMemFree(States);
  CoTaskMemFree(Errors);
  RawCheck(ItemError, L"IOPCSyncIO::Read, an item");
}

// The sink of a raw group advised on its IOPCDataCallback point; Unadvise
// before the group goes.
struct TRawSubscription {
  TComPtr<IConnectionPoint> Point;
  DWORD Cookie = 0;

  void Advise(TRawGroup& G, TRawSink& Sink) {
    TComPtr<IConnectionPointContainer> Cpc;
    RawCheck(G.Unknown.As(Cpc, IID_IConnectionPointContainer), L"QueryInterface IConnectionPointContainer");
    RawCheck(Cpc->FindConnectionPoint(IID_IOPCDataCallback, Point.put()), L"FindConnectionPoint IOPCDataCallback");
    RawCheck(Point->Advise(&Sink, &Cookie), L"IConnectionPoint::Advise");
  }
  void Unadvise() {
    if (Point) Point->Unadvise(Cookie);
    Point.reset();
  }
};

}  // namespace tovi::bench

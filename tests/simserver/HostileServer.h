// A hostile DA 3.0 server for tests of what the simulation server does not do:
// a branch inside itself, continuation points without end, success without an answer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SimRegistration.h"

namespace tovi::sim {

// A server that answers what no well-behaved server would: the simulation
// server's object, with a hand-written IOPCBrowse whose address space is
// Tree's, and its IOPCServer passed through (so that the connection asks this
// object for IOPCBrowse) but for the faults below.
class THostileServer final : public IOPCServer, public IOPCBrowse {
public:
  struct TElement {
    std::wstring Name, ItemId;
    bool Branch;
  };
  // The children of a branch, by its item ID ("" the root).
  using TTree = std::function<std::vector<TElement>(const std::wstring& ItemId)>;

  THostileServer(TComPtr<IUnknown> Inner, TTree Tree) : FInner(std::move(Inner)), FTree(std::move(Tree)) {
    FInner.As(FServer, IID_IOPCServer);
  }
  STDMETHODIMP QueryInterface(REFIID Iid, void** P) override {
    if (!P) return E_POINTER;
    if (Iid == IID_IUnknown || Iid == IID_IOPCServer)
      *P = static_cast<IOPCServer*>(this);
    else if (Iid == IID_IOPCBrowse)
      *P = static_cast<IOPCBrowse*>(this);
    else if (Iid == IID_IOPCBrowseServerAddressSpace)
      *P = nullptr;  // the DA 3.0 browser, whatever the inner object has
    else
      return FInner->QueryInterface(Iid, P);
    if (!*P) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++FRefs; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG R = --FRefs;
    if (!R) delete this;
    return R;
  }
  // IOPCServer: the simulation server's.
  STDMETHODIMP AddGroup(LPCWSTR Name, BOOL Active, DWORD Rate, OPCHANDLE Client, LONG* Bias, FLOAT* Deadband,
                        DWORD Lcid, OPCHANDLE* Server, DWORD* Revised, REFIID Iid, LPUNKNOWN* Unk) override {
    return FServer->AddGroup(Name, Active, Rate, Client, Bias, Deadband, Lcid, Server, Revised, Iid, Unk);
  }
  STDMETHODIMP GetErrorString(HRESULT Error, LCID Locale, LPWSTR* Text) override {
    return FServer->GetErrorString(Error, Locale, Text);
  }
  STDMETHODIMP GetGroupByName(LPCWSTR Name, REFIID Iid, LPUNKNOWN* Unk) override {
    return FServer->GetGroupByName(Name, Iid, Unk);
  }
  STDMETHODIMP GetStatus(OPCSERVERSTATUS** Status) override {
    if (!NoStatus) return FServer->GetStatus(Status);
    *Status = nullptr;
    return S_OK;
  }
  STDMETHODIMP RemoveGroup(OPCHANDLE Group, BOOL Force) override { return FServer->RemoveGroup(Group, Force); }
  STDMETHODIMP CreateGroupEnumerator(OPCENUMSCOPE Scope, REFIID Iid, LPUNKNOWN* Unk) override {
    return FServer->CreateGroupEnumerator(Scope, Iid, Unk);
  }
  // IOPCBrowse: Tree's children, without properties; for the branch Endless
  // every call answers them again under a new continuation point.
  STDMETHODIMP GetProperties(DWORD, LPWSTR*, BOOL, DWORD, DWORD*, OPCITEMPROPERTIES**) override { return E_NOTIMPL; }
  STDMETHODIMP Browse(LPWSTR ItemId, LPWSTR* Point, DWORD, OPCBROWSEFILTER, LPWSTR, LPWSTR, BOOL, BOOL, DWORD,
                      DWORD*, BOOL* More, DWORD* Count, OPCBROWSEELEMENT** Elements) override {
    // Past Cap calls nothing more comes: a client without bounds of its own
    // fails the test instead of hanging it.
    const bool Over = ++Calls > Cap;
    const std::vector<TElement> Children = Over ? std::vector<TElement>() : FTree(ItemId ? ItemId : L"");
    auto* Out = static_cast<OPCBROWSEELEMENT*>(CoTaskMemAlloc(sizeof(OPCBROWSEELEMENT) * (Children.size() + 1)));
    for (size_t I = 0; I < Children.size(); ++I) {
      Out[I] = OPCBROWSEELEMENT{};
      Out[I].szName = AllocCoTaskString(Children[I].Name);
      Out[I].szItemID = AllocCoTaskString(Children[I].ItemId);
      Out[I].dwFlagValue = Children[I].Branch ? OPC_BROWSE_HASCHILDREN : OPC_BROWSE_ISITEM;
    }
    const bool Again = !Over && Endless && *Endless == (ItemId ? ItemId : L"");
    CoTaskMemFree(*Point);
    *Point = Again ? AllocCoTaskString(L"point " + std::to_wstring(Calls)) : nullptr;
    *More = Again;
    *Count = static_cast<DWORD>(Children.size());
    *Elements = Out;
    return S_OK;
  }

  int Calls = 0;                        // of Browse
  int Cap = 200;                        // Browse calls answered
  std::optional<std::wstring> Endless;  // the branch whose listing never ends
  bool NoStatus = false;                // GetStatus answers S_OK without a status

private:
  std::atomic<ULONG> FRefs{1};
  TComPtr<IUnknown> FInner;
  TComPtr<IOPCServer> FServer;
  TTree FTree;
};

// A class of its own, registered in this apartment for its lifetime, that
// makes hostile servers over the simulation server of Config.
class THostileFactory : public IClassFactory {
public:
  THostileFactory(std::shared_ptr<TSimServerConfig> Config, THostileServer::TTree Tree)
      : FSim(CreateSimClassFactory(std::move(Config))), FTree(std::move(Tree)) {
    EXPECT_EQ(CoRegisterClassObject(ClassId, this, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &FCookie), S_OK);
  }
  ~THostileFactory() { CoRevokeClassObject(FCookie); }
  STDMETHODIMP QueryInterface(REFIID Iid, void** P) override {
    *P = (Iid == IID_IUnknown || Iid == IID_IClassFactory) ? this : nullptr;
    return *P ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* Outer, REFIID Iid, void** P) override {
    *P = nullptr;
    if (Outer) return CLASS_E_NOAGGREGATION;
    ++Activations;
    if (!Refusals.empty()) {
      const HRESULT Hr = Refusals.front();
      Refusals.erase(Refusals.begin());
      return Hr;
    }
    TComPtr<IUnknown> Inner;
    if (HRESULT Hr = FSim->CreateInstance(nullptr, IID_IUnknown, Inner.put_void()); FAILED(Hr)) return Hr;
    auto* S = new THostileServer(std::move(Inner), FTree);
    Server = S;
    const HRESULT Hr = S->QueryInterface(Iid, P);
    S->Release();
    return Hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

  static constexpr CLSID ClassId = {0x5D0C8B2E, 0x6A41, 0x4F1B, {0x9C, 0x2D, 0x7E, 0x31, 0xA8, 0x44, 0x0B, 0x9F}};
  static constexpr const wchar_t* ServerName = L"{5D0C8B2E-6A41-4F1B-9C2D-7E31A8440B9F}";  // to connect to
  THostileServer* Server = nullptr;  // the last one made, while a connection holds it
  std::vector<HRESULT> Refusals;     // the next activations' answers, before any is served
  int Activations = 0;               // CreateInstance calls so far

private:
  TComPtr<IClassFactory> FSim;
  THostileServer::TTree FTree;
  DWORD FCookie = 0;
};

}  // namespace tovi::sim

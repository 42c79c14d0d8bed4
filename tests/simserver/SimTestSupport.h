// Shared pieces of the simulation server tests: the fixture that checks every
// COM object is gone after a test, a counted shutdown sink, and readers for
// the server's answers.
#pragma once

#include <gtest/gtest.h>
#include <objbase.h>

#include <atomic>
#include <string>
#include <vector>

#include "tovi/ComTypes.h"
#include "SimCom.h"
#include "SimServer.h"

namespace simtest {

using namespace tovi;
using namespace tovi::sim;

// True when P came from the COM task allocator (the caller may CoTaskMemFree it).
inline bool IsTaskMem(const void* P) {
  TComPtr<IMalloc> M;
  if (FAILED(CoGetMalloc(1, M.put())) || !P) return false;
  return M->DidAlloc(const_cast<void*>(P)) == 1;
}

// No simulation object, no reference to one and no held sink remain.
inline void ExpectSimResourcesReleased() {
  const TSimResourceCounts C = SimResourceCounts();
  EXPECT_EQ(C.LiveObjects(), 0) << "simulation objects still alive";
  EXPECT_EQ(C.References, 0) << "references to simulation objects not released";
  EXPECT_EQ(C.Sinks, 0) << "client sinks still held by a server";
  EXPECT_EQ(C.Items, 0) << "group items still alive";
  EXPECT_EQ(C.Pending, 0) << "asynchronous transactions still pending";
  EXPECT_EQ(C.StreamBytes, 0) << "DA 1.0 stream memory not freed";
  EXPECT_EQ(C.Schedulers, 0) << "delivery windows still alive";
}

// A single-threaded apartment per test; afterwards every simulation resource is released.
class TSimFixture : public ::testing::Test {
protected:
  void TearDown() override { ExpectSimResourcesReleased(); }

  template <class I>
  TComPtr<I> Query(const TComPtr<IUnknown>& Unk) {
    TComPtr<I> R;
    EXPECT_EQ(Unk.As(R), S_OK) << "interface missing";
    return R;
  }

  TComApartment FApartment{COINIT_APARTMENTTHREADED};
};

// An IOPCShutdown sink that counts its references and records the reasons.
class TShutdownSink : public IOPCShutdown {
public:
  STDMETHODIMP QueryInterface(REFIID Iid, void** Ppv) override {
    if (!Ppv) return E_POINTER;
    *Ppv = nullptr;
    if (Iid != IID_IUnknown && Iid != IID_IOPCShutdown) return E_NOINTERFACE;
    *Ppv = static_cast<IOPCShutdown*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++FRefs; }
  STDMETHODIMP_(ULONG) Release() override { return --FRefs; }  // lives on the test's stack
  STDMETHODIMP ShutdownRequest(LPCWSTR Reason) override {
    Reasons.push_back(Reason ? Reason : L"<null>");
    return S_OK;
  }
  ULONG Refs() const { return FRefs; }
  std::vector<std::wstring> Reasons;

private:
  std::atomic<ULONG> FRefs{1};
};

// All names of a string enumerator, read in batches of BatchSize; the sizes
// of the batches go to Batches when given.
inline std::vector<std::wstring> ReadAll(IEnumString* E, ULONG BatchSize = 100,
                                         std::vector<ULONG>* Batches = nullptr) {
  std::vector<std::wstring> Names;
  for (;;) {
    std::vector<LPOLESTR> Buf(BatchSize, nullptr);
    ULONG Fetched = 0;
    HRESULT Hr = E->Next(BatchSize, Buf.data(), &Fetched);
    if (Batches) Batches->push_back(Fetched);
    for (ULONG I = 0; I < Fetched; ++I) {
      EXPECT_TRUE(IsTaskMem(Buf[I]));
      Names.emplace_back(Buf[I]);
      CoTaskMemFree(Buf[I]);
    }
    if (Hr != S_OK) {
      EXPECT_EQ(Hr, S_FALSE);
      break;
    }
  }
  return Names;
}

// Frees a GetProperties/Browse property record and everything inside.
inline void FreeProps(OPCITEMPROPERTIES& P) {
  for (DWORD I = 0; I < P.dwNumProperties; ++I) {
    CoTaskMemFree(P.pItemProperties[I].szItemID);
    CoTaskMemFree(P.pItemProperties[I].szDescription);
    VariantClear(&P.pItemProperties[I].vValue);
  }
  CoTaskMemFree(P.pItemProperties);
}

// Integer content of a variant (VT_I2, VT_I4 ...), -1 when it has none.
inline long IntOf(const VARIANT& V) {
  TVariant C;
  if (FAILED(VariantChangeType(C.put(), const_cast<VARIANT*>(&V), 0, VT_I4))) return -1;
  return C.get()->lVal;
}

}  // namespace simtest

// Pieces of the group tests: recording sinks (IOPCDataCallback, IAdviseSink),
// a small address space with every kind of item, and a fixture with a server
// on a manual clock.
#pragma once

#include <olectl.h>

#include <cstring>
#include <memory>

#include "Pump.h"
#include "SimGroup.h"
#include "SimStream.h"
#include "SimTestSupport.h"

namespace simtest {

// Base of the sinks: lives on the test's side, counts its references.
template <class I>
class TCountedSink : public I {
public:
  STDMETHODIMP QueryInterface(REFIID Iid, void** Ppv) override {
    if (!Ppv) return E_POINTER;
    *Ppv = nullptr;
    if (Iid != IID_IUnknown && Iid != __uuidof(I)) return E_NOINTERFACE;
    *Ppv = static_cast<I*>(this);
    this->AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++FRefs; }
  // Release never deletes: the sinks are plain members of the fixture. The count therefore only
  // shows whether the server has given back every reference it took. Since it starts at 1, a count
  // of 1 means no one else holds the sink, which is what TearDown checks.
  STDMETHODIMP_(ULONG) Release() override { return --FRefs; }
  ULONG Refs() const { return FRefs; }

private:
  // Atomic, so AddRef and Release calls made from another thread do not race on the count.
  std::atomic<ULONG> FRefs{1};
};

// One recorded callback. The vectors run in parallel with one entry per item. An array the
// callback did not bring stays empty: Values and Qualities for write completions, and every vector
// for cancel completions.
struct TCallbackCall {
  enum TKind { DataChange, ReadComplete, WriteComplete, CancelComplete } Kind;
  DWORD TransID = 0;
  OPCHANDLE Group = 0;
  HRESULT MasterQuality = S_OK, MasterError = S_OK;
  std::vector<OPCHANDLE> Handles;
  std::vector<TVariant> Values;
  std::vector<WORD> Qualities;
  std::vector<HRESULT> Errors;
  // The thread the callback ran on, so a test can check on which thread the server delivers.
  DWORD Thread = 0;
};

class TDataSink : public TCountedSink<IOPCDataCallback> {
public:
  STDMETHODIMP OnDataChange(DWORD Trans, OPCHANDLE Group, HRESULT Mq, HRESULT Me, DWORD Count, OPCHANDLE* Handles,
                            VARIANT* Values, WORD* Qualities, FILETIME*, HRESULT* Errors) override {
    // Data changes and read completions are recorded alike apart from Kind; the timestamps are
    // dropped.
    Record(TCallbackCall::DataChange, Trans, Group, Mq, Me, Count, Handles, Values, Qualities, Errors);
    return S_OK;
  }
  STDMETHODIMP OnReadComplete(DWORD Trans, OPCHANDLE Group, HRESULT Mq, HRESULT Me, DWORD Count, OPCHANDLE* Handles,
                              VARIANT* Values, WORD* Qualities, FILETIME*, HRESULT* Errors) override {
    Record(TCallbackCall::ReadComplete, Trans, Group, Mq, Me, Count, Handles, Values, Qualities, Errors);
    return S_OK;
  }
  STDMETHODIMP OnWriteComplete(DWORD Trans, OPCHANDLE Group, HRESULT Me, DWORD Count, OPCHANDLE* Handles,
                               HRESULT* Errors) override {
    // A write completion carries no master quality, so S_OK is stored to give the field a defined
    // value.
    Record(TCallbackCall::WriteComplete, Trans, Group, S_OK, Me, Count, Handles, nullptr, nullptr, Errors);
    return S_OK;
  }
  STDMETHODIMP OnCancelComplete(DWORD Trans, OPCHANDLE Group) override {
    // A cancel carries no items: a count of 0 and null arrays leave every per-item vector empty.
    Record(TCallbackCall::CancelComplete, Trans, Group, S_OK, S_OK, 0, nullptr, nullptr, nullptr, nullptr);
    return S_OK;
  }

  std::vector<TCallbackCall> Calls;
  // Runs inside every callback, after it is recorded (a client reacting at once).
  std::function<void()> OnCall;

  // Number of recorded calls of kind K; the bool comparison adds 0 or 1 per call.
  size_t Count(TCallbackCall::TKind K) const {
    size_t N = 0;
    for (auto& C : Calls) N += C.Kind == K;
    return N;
  }

private:
  void Record(TCallbackCall::TKind K, DWORD Trans, OPCHANDLE Group, HRESULT Mq, HRESULT Me, DWORD Count,
              OPCHANDLE* Handles, VARIANT* Values, WORD* Qualities, HRESULT* Errors) {
    TCallbackCall C;
    C.Kind = K;
    C.TransID = Trans;
    C.Group = Group;
    C.MasterQuality = Mq;
    C.MasterError = Me;
    C.Thread = GetCurrentThreadId();
    // Handles is read for every index below Count, while the other three arrays are read only when
    // present. For example, Count 2 with null Values gives two handles and an empty Values.
    for (DWORD I = 0; I < Count; ++I) {
      C.Handles.push_back(Handles[I]);
      if (Values) C.Values.emplace_back(Values[I]);
      if (Qualities) C.Qualities.push_back(Qualities[I]);
      if (Errors) C.Errors.push_back(Errors[I]);
    }
    // The call is stored before OnCall runs, so a handler that looks at Calls already sees this
    // call, even if it calls back into the server.
    Calls.push_back(std::move(C));
    if (OnCall) OnCall();
  }
};

// One IAdviseSink::OnDataChange. Bytes holds the whole global block as GlobalSize reports it.
struct TStreamCall {
  CLIPFORMAT Format = 0;
  std::vector<uint8_t> Bytes;
  bool ValidWhileCalled = false;  // the memory could be locked during the call
};

class TStreamSink : public TCountedSink<IAdviseSink> {
public:
  // Only TYMED_HGLOBAL media are read. Any other medium, or a GlobalLock that fails, leaves Bytes
  // empty and ValidWhileCalled false, while the format is still recorded.
  STDMETHODIMP_(void) OnDataChange(FORMATETC* Fe, STGMEDIUM* Sm) override {
    TStreamCall C;
    C.Format = Fe ? Fe->cfFormat : 0;
    if (Sm && Sm->tymed == TYMED_HGLOBAL) {
      if (void* P = GlobalLock(Sm->hGlobal)) {
        const size_t N = GlobalSize(Sm->hGlobal);
        // The bytes are copied while the block is locked, so the record does not depend on memory
        // that the server may free once the call returns.
        C.Bytes.assign(static_cast<uint8_t*>(P), static_cast<uint8_t*>(P) + N);
        C.ValidWhileCalled = true;
        GlobalUnlock(Sm->hGlobal);
      }
    }
    Calls.push_back(std::move(C));
  }
  // The other notifications are accepted and ignored.
  STDMETHODIMP_(void) OnViewChange(DWORD, LONG) override {}
  STDMETHODIMP_(void) OnRename(IMoniker*) override {}
  STDMETHODIMP_(void) OnSave() override {}
  STDMETHODIMP_(void) OnClose() override {}

  std::vector<TStreamCall> Calls;
};

// Little-endian readers of stream bytes.
inline uint32_t U32At(const std::vector<uint8_t>& B, size_t At) {
  // Copies 4 bytes with memcpy, so no unaligned pointer is read. A read past the end answers 0;
  // for example, At 6 in an 8-byte buffer needs 10 bytes and yields 0.
  uint32_t V = 0;
  if (At + 4 <= B.size()) std::memcpy(&V, &B[At], 4);
  return V;
}
inline uint16_t U16At(const std::vector<uint8_t>& B, size_t At) {
  // Same as U32At, for 2 bytes: At 7 in an 8-byte buffer needs 9 bytes and yields 0.
  uint16_t V = 0;
  if (At + 2 <= B.size()) std::memcpy(&V, &B[At], 2);
  return V;
}

// Every kind of item the group tests need, on a manual clock at 0.
inline std::shared_ptr<TSimAddressSpace> GroupTestSpace() {
  // Each item covers another case: an analog range, an integer, a string, a read-only item, a
  // write-only item without an initial value, an item built with VQT(false, false), one with an
  // access path, an array, and a simulated ramp. The simulated ramp is why the space is put on the
  // manual clock.
  auto S = std::make_shared<TSimAddressSpace>();
  const DWORD RW = OPC_READABLE | OPC_WRITEABLE;
  S->AddItem(L"A.Analog", TSimItemDef(VT_R8, RW).Analog(0, 200).Initial(TVariant(50.0)));
  S->AddItem(L"A.Int", TSimItemDef(VT_I4, RW).Initial(TVariant(int32_t(1))));
  S->AddItem(L"A.Text", TSimItemDef(VT_BSTR, RW).Initial(TVariant(L"hello")));
  S->AddItem(L"A.ReadOnly", TSimItemDef(VT_I4, OPC_READABLE).Initial(TVariant(int32_t(42))));
  S->AddItem(L"A.WriteOnly", TSimItemDef(VT_I4, OPC_WRITEABLE));
  S->AddItem(L"A.NoVQT", TSimItemDef(VT_I4, RW).VQT(false, false));
  S->AddItem(L"A.Path", TSimItemDef(VT_I4, RW).AccessPath(L"P1"));
  S->AddItem(L"A.Array", TSimItemDef(VT_ARRAY | VT_I4, RW));
  S->AddItem(L"A.Ramp", TSimItemDef(VT_R8, OPC_READABLE).Simulate(TSimSignal::Ramp, 0, 100, 1000));
  S->UseManualClock(0);
  return S;
}

// A server of one profile over GroupTestSpace; the members are released
// before the fixture checks the resource counters.
class TGroupFixture : public TSimFixture {
protected:
  // Builds a fresh address space on every call, so a test that calls this again to switch profile
  // starts from the initial values.
  void MakeServer(TSimProfile P) {
    FConfig = TSimServerConfig::Create(P, GroupTestSpace());
    FServer = Query<IOPCServer>(FConfig->CreateServer());
  }
  void SetUp() override { MakeServer(TSimProfile::DA3); }
  // The server and group references go first; otherwise the base class would still count them as
  // live objects.
  void TearDown() override {
    FServer.reset();
    FGroup.reset();
    TSimFixture::TearDown();
    // Sinks on the test's side hold no reference of the server's any more.
    EXPECT_EQ(FSink.Refs(), 1u);
    EXPECT_EQ(FStreams.Refs(), 1u);
  }

  // A group of the server; answers AddGroup's result.
  HRESULT AddGroup(TComPtr<IOPCItemMgt>& Out, const wchar_t* Name = L"", DWORD Rate = 100, BOOL Active = TRUE,
                   OPCHANDLE Client = 77, OPCHANDLE* Server = nullptr, DWORD* Revised = nullptr,
                   FLOAT* Deadband = nullptr) {
    // Passes a null bias and LCID 0, and asks for IOPCItemMgt directly. The server handle and
    // revised rate are copied out only when asked for. Out stays untouched when no object comes
    // back, and the HRESULT is returned either way.
    OPCHANDLE H = 0;
    DWORD R = 0;
    TComPtr<IUnknown> Unk;
    HRESULT Hr = FServer->AddGroup(Name, Active, Rate, Client, nullptr, Deadband, 0, &H, &R, IID_IOPCItemMgt,
                                   Unk.put());
    if (Server) *Server = H;
    if (Revised) *Revised = R;
    if (Unk) Unk.As(Out);
    return Hr;
  }

  // Adds the items (client handles 1, 2, ...); answers the server handles (0 for failures).
  std::vector<OPCHANDLE> AddItems(IOPCItemMgt* G, const std::vector<std::wstring>& Ids,
                                  std::vector<HRESULT>* Errors = nullptr, VARTYPE Requested = VT_EMPTY) {
    // The definitions point into the strings of Ids, which outlive the synchronous AddItems call.
    // The access path is always empty and every item is active.
    std::vector<OPCITEMDEF> Defs(Ids.size());
    for (size_t I = 0; I < Ids.size(); ++I) {
      Defs[I].szAccessPath = const_cast<LPWSTR>(L"");
      Defs[I].szItemID = const_cast<LPWSTR>(Ids[I].c_str());
      Defs[I].bActive = TRUE;
      // Client handles start at 1, so index 0 gets handle 1, and 0 is never a client handle.
      Defs[I].hClient = static_cast<OPCHANDLE>(I + 1);
      Defs[I].vtRequestedDataType = Requested;
    }
    OPCITEMRESULT* Results = nullptr;
    HRESULT* Errs = nullptr;
    HRESULT Hr = G->AddItems(static_cast<DWORD>(Defs.size()), Defs.data(), &Results, &Errs);
    EXPECT_TRUE(SUCCEEDED(Hr));
    std::vector<OPCHANDLE> Handles(Ids.size());
    // When Results is null the loop is skipped: every handle stays 0 and Errors gets nothing. Only
    // S_OK yields a handle, so any other code, success codes included, leaves 0. Each pBlob is
    // freed whatever the item's result.
    for (size_t I = 0; Results && I < Ids.size(); ++I) {
      if (Errs[I] == S_OK) Handles[I] = Results[I].hServer;
      if (Errors) Errors->push_back(Errs[I]);
      CoTaskMemFree(Results[I].pBlob);
    }
    CoTaskMemFree(Results);
    CoTaskMemFree(Errs);
    return Handles;
  }

  // Attaches FSink to the group's IOPCDataCallback point.
  DWORD Advise(IUnknown* Group, HRESULT Expected = S_OK) {
    TComPtr<IConnectionPointContainer> Cpc;
    EXPECT_EQ(Group->QueryInterface(IID_IConnectionPointContainer, Cpc.put_void()), S_OK);
    TComPtr<IConnectionPoint> Cp;
    EXPECT_EQ(Cpc->FindConnectionPoint(IID_IOPCDataCallback, Cp.put()), S_OK);
    DWORD Cookie = 0;
    // The sink is passed as its IOPCDataCallback pointer. Cookie stays 0 when the server refuses.
    EXPECT_EQ(Cp->Advise(static_cast<IOPCDataCallback*>(&FSink), &Cookie), Expected);
    return Cookie;
  }

  // Attaches FStreams to the group's IDataObject in Format.
  DWORD DAdvise(IUnknown* Group, CLIPFORMAT Format, HRESULT Expected = S_OK) {
    // Answers 0 when the group has no IDataObject. ADVF_PRIMEFIRST asks for a first OnDataChange
    // right away, so FStreams can have a call recorded by the time DAdvise returns.
    TComPtr<IDataObject> Data;
    EXPECT_EQ(Group->QueryInterface(IID_IDataObject, Data.put_void()), S_OK);
    if (!Data) return 0;
    FORMATETC Fe = {Format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    DWORD Connection = 0;
    EXPECT_EQ(Data->DAdvise(&Fe, ADVF_PRIMEFIRST, &FStreams, &Connection), Expected);
    return Connection;
  }

  // The sinks are members rather than heap objects, which is why their Release never deletes.
  TDataSink FSink;        // declared before the pointers: outlives what the server holds
  TStreamSink FStreams;
  std::shared_ptr<TSimServerConfig> FConfig;
  TComPtr<IOPCServer> FServer;
  TComPtr<IOPCItemMgt> FGroup;
};

}  // namespace simtest

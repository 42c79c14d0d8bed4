// The automation objects (ToviAuto.dll) as an early-bound client calls them,
// through their vtables, beside the library's own calls doing the same work in
// the same run: SyncRead of 1,000 and 10,000 items from the cache, and a data
// change of 10,000 items up to the handler (the library's OnDatachange taking
// each item's reading, the client's DataChange sink handed every value). Against the in-process simulation server (DA 3.0)
// on a manual clock, so that only the client side is measured.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "BenchCheck.h"
#include "BenchClock.h"
#include "BenchRaw.h"
#include "SimRegistration.h"
#include "ToviAuto.h"
#include "Tovi.h"
#include "ToviCOMDA.h"

using namespace tovi;
using namespace tovi::sim;
using namespace tovi::bench;

namespace {

// The size of the simulated address space and the largest N measured; the data change pushes this
// many items.
const size_t MaxItems = 10000;

// {C361B32D-6537-4678-94AF-4F5959D97338}: Tovi.OPCAutomation
const CLSID CLSID_ToviOPCServer = {0xC361B32D, 0x6537, 0x4678, {0x94, 0xAF, 0x4F, 0x59, 0x59, 0xD9, 0x73, 0x38}};

// Zero-padded to six digits, so I = 42 gives "Bench.Item000042"; main builds its Ids with the same
// function, so they name exactly the items Space adds.
std::wstring ItemId(size_t I) { return Format(L"Bench.Item%06u", static_cast<unsigned>(I)); }

// One VT_R8 item per index, each starting at its own index: item 7 starts at 7.0.
std::shared_ptr<TSimAddressSpace> Space() {
  auto S = std::make_shared<TSimAddressSpace>();
  for (size_t I = 0; I < MaxItems; ++I)
    S->AddItem(ItemId(I), TSimItemDef(VT_R8).Initial(TVariant(static_cast<double>(I))));
  return S;
}

// Keeps everything up to and including the last separator, so "C:\b\x.exe" gives "C:\b\", ready to
// have a file name appended.
std::wstring ExeDir() {
  wchar_t Path[MAX_PATH];
  const DWORD N = GetModuleFileNameW(nullptr, Path, MAX_PATH);
  std::wstring P(Path, N);
  return P.substr(0, P.find_last_of(L"\\/") + 1);
}

// The ratio is automation over library: 2.00x means the automation call took twice as long.
void Row(const char* What, double Lib, double Auto) {
  std::printf("%-40s library %9.2f ms   automation %9.2f ms   ratio %.2fx\n", What, Lib, Auto, Auto / Lib);
}

// A DataChange sink of an early-bound client: counts the items it is handed.
class TCountingSink final : public IDispatch {
public:
  // The sum of the item counts of the DataChange calls received; each timed run resets it to 0
  // before pushing.
  size_t Seen = 0;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID I, void** P) override {
    *P = nullptr;
    if (IsEqualIID(I, IID_IUnknown) || IsEqualIID(I, IID_IDispatch) || IsEqualIID(I, DIID_DIOPCGroupEvent)) {
      *P = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // lives on main's stack
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* N) override {
    *N = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // Only DISPID 1 with six arguments is counted. Arguments arrive in reverse order, so the second
  // argument, the item count, sits at index 6 - 2 = 4. Every other call is ignored and answers
  // S_OK.
  HRESULT STDMETHODCALLTYPE Invoke(DISPID Id, REFIID, LCID, WORD, DISPPARAMS* P, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    // DataChange(TransactionID, NumItems, ...): arguments arrive reversed.
    if (Id == 1 && P->cArgs == 6 && P->rgvarg[4].vt == VT_I4) Seen += static_cast<size_t>(P->rgvarg[4].lVal);
    return S_OK;
  }
};

// A 1-based array of N elements of Vt, filled by Put(index 1..N, element pointer).
template <class F>
SAFEARRAY* OneBased(VARTYPE Vt, LONG N, F Put) {
  // N elements with lower bound 1, so valid indices run from 1 to N.
  SAFEARRAYBOUND B{static_cast<ULONG>(N), 1};
  SAFEARRAY* A = SafeArrayCreate(Vt, 1, &B);
  if (!A) throw EBenchFailure(L"SafeArrayCreate failed");
  // Put is called once for each index, in order. The caller owns the array that is returned.
  for (LONG I = 1; I <= N; ++I) Put(A, I);
  return A;
}

// Every element of a VT_I4 Errors array (1-based, N elements) is 0. Read as a
// client reads a large array, in one access: per-element calls would cost the
// automation side more than the check is worth.
void CheckNoErrors(SAFEARRAY* Errors, LONG N, const wchar_t* Call) {
  // Requires exactly one dimension with bounds 1..N and 4-byte elements, because the loop below
  // reads the data as a plain LONG block of N entries.
  LONG Lo = 0, Hi = -1;
  if (!Errors || SafeArrayGetDim(Errors) != 1 || FAILED(SafeArrayGetLBound(Errors, 1, &Lo)) ||
      FAILED(SafeArrayGetUBound(Errors, 1, &Hi)) || Lo != 1 || Hi != N || Errors->cbElements != sizeof(LONG))
    throw EBenchFailure(Format(L"%ls: the Errors array is not 1..%d of VT_I4", Call, static_cast<int>(N)));
  void* Data = nullptr;
  RawCheck(SafeArrayAccessData(Errors, &Data), L"SafeArrayAccessData");
  const LONG* E = static_cast<const LONG*>(Data);
  LONG Bad = 0;
  // Stops at the first non-zero entry; Bad is its 1-based item number, so a non-zero E[2] gives
  // Bad = 3 and Code = E[2].
  for (LONG I = 0; I < N && Bad == 0; ++I)
    if (E[I] != 0) Bad = I + 1;
  // Code is read before SafeArrayUnaccessData, since the data pointer is only valid while the
  // array is accessed.
  const LONG Code = Bad ? E[Bad - 1] : 0;
  SafeArrayUnaccessData(Errors);
  if (Bad)
    throw EBenchFailure(Format(L"%ls: item %d failed with 0x%08X", Call, static_cast<int>(Bad), static_cast<unsigned>(Code)));
}

// The early-bound client's group of N items; removed with the object.
struct TAutoSide {
  TComPtr<IOPCAutoServer> Server;
  TComPtr<IOPCGroups> Groups;
  TComPtr<IOPCGroup> Group;
  std::vector<LONG> Handles;  // server handles, in item order
  TSafeArray HandleArray;     // the same, 1-based, for SyncRead

  // Gets the groups collection, adds a group named Name, activates and subscribes it, then adds
  // Ids with client handles 1..N. It stops at the first item error, then copies the server handles
  // into Handles and HandleArray. Server must already be connected.
  void Make(const std::wstring& Name, const std::vector<std::wstring>& Ids) {
    ::OPCGroups* RawGroups = nullptr;
    RawCheck(Server->get_OPCGroups(&RawGroups), L"OPCServer.OPCGroups");
    // Attach takes over the reference returned by get_OPCGroups without adding another, so the
    // reference count stays balanced.
    Groups = TComPtr<IOPCGroups>::Attach(reinterpret_cast<IOPCGroups*>(RawGroups));
    VARIANT N;
    N.vt = VT_BSTR;
    N.bstrVal = SysAllocString(Name.c_str());
    ::OPCGroup* RawGroup = nullptr;
    const HRESULT Hr = Groups->Add(N, &RawGroup);
    // The name is freed before the result is checked, so the BSTR is not lost when RawCheck
    // throws.
    VariantClear(&N);
    RawCheck(Hr, L"OPCGroups.Add");
    Group = TComPtr<IOPCGroup>::Attach(reinterpret_cast<IOPCGroup*>(RawGroup));
    RawCheck(Group->put_IsActive(VARIANT_TRUE), L"OPCGroup.IsActive");
    RawCheck(Group->put_IsSubscribed(VARIANT_TRUE), L"OPCGroup.IsSubscribed");
    ::OPCItems* RawItems = nullptr;
    RawCheck(Group->get_OPCItems(&RawItems), L"OPCGroup.OPCItems");
    TComPtr<::OPCItems> Items = TComPtr<::OPCItems>::Attach(RawItems);
    const LONG Count = static_cast<LONG>(Ids.size());
    TSafeArray IdArray(OneBased(VT_BSTR, Count, [&](SAFEARRAY* A, LONG I) {
      RawCheck(SafeArrayPutElement(A, &I, SysAllocString(Ids[static_cast<size_t>(I - 1)].c_str())), L"put");
    }));
    TSafeArray Clients(OneBased(VT_I4, Count, [&](SAFEARRAY* A, LONG I) { SafeArrayPutElement(A, &I, &I); }));
    SAFEARRAY* IdP = IdArray.get();
    SAFEARRAY* ClientP = Clients.get();
    SAFEARRAY* ServerP = nullptr;
    SAFEARRAY* ErrorP = nullptr;
    // Both trailing optional arguments are passed as not given.
    VARIANT Missing;
    Missing.vt = VT_ERROR;
    Missing.scode = DISP_E_PARAMNOTFOUND;
    RawCheck(Items->AddItems(Count, &IdP, &ClientP, &ServerP, &ErrorP, Missing, Missing), L"OPCItems.AddItems");
    // The wrappers take over the returned arrays, so they are freed even when CheckNoErrors
    // throws.
    TSafeArray ServerHandles(ServerP), Errors(ErrorP);
    CheckNoErrors(ErrorP, Count, L"OPCItems.AddItems");
    Handles.resize(Ids.size());
    for (LONG I = 1; I <= Count; ++I) SafeArrayGetElement(ServerP, &I, &Handles[static_cast<size_t>(I - 1)]);
    *HandleArray.put() = OneBased(VT_I4, Count, [&](SAFEARRAY* A, LONG I) {
      SafeArrayPutElement(A, &I, &Handles[static_cast<size_t>(I - 1)]);
    });
  }
  // Does nothing before Make has obtained the groups collection. Groups is kept, and the next Make
  // replaces it.
  void Remove(const std::wstring& Name) {
    if (!Groups) return;
    VARIANT N;
    N.vt = VT_BSTR;
    N.bstrVal = SysAllocString(Name.c_str());
    Groups->Remove(N);
    VariantClear(&N);
    Group.reset();
  }
};

}  // namespace

int main() {
  // A single-threaded apartment: Pump serves the COM calls and updates that arrive on this thread.
  TComApartment Com(COINIT_APARTMENTTHREADED);
  RegisterCOMTransport();
  auto Config = TSimServerConfig::Create(TSimProfile::DA3, Space());
  // With a manual clock the server sends updates only on Step or PushDataChange, so no timer
  // update falls inside a timed run.
  Config->UseManualClock();
  TSimRegistrationOptions O;
  O.DA3 = Config;
  TSimClassRegistration Reg(O);
  const std::wstring ProgID = TSimClassRegistration::ProgID(TSimProfile::DA3);
  std::vector<std::wstring> Ids;
  for (size_t I = 0; I < MaxItems; ++I) Ids.push_back(ItemId(I));

  // These two sides cover only connecting; a failure on either side ends the program with exit
  // code 1 before anything is timed.
  TBenchSide Connected(L"library"), AutoConnected(L"automation");
  TOwned<TToviServer> Svr(new TToviServer(nullptr));
  Svr->SetConnectDelay(0);
  Connected.Run([&] { Svr->Connect(ProgID, L""); });
  // The DLL straight from the build folder, as its class factory hands it out:
  // the benchmark needs no registration.
  TAutoSide A;
  HMODULE Dll = nullptr;
  AutoConnected.Run([&] {
    Dll = LoadLibraryW((ExeDir() + L"ToviAuto.dll").c_str());
    if (!Dll) throw EBenchFailure(L"ToviAuto.dll: " + SysErrorMessage(GetLastError()));
    using TGetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    auto Get = reinterpret_cast<TGetClassObject>(reinterpret_cast<void*>(GetProcAddress(Dll, "DllGetClassObject")));
    if (!Get) throw EBenchFailure(L"ToviAuto.dll has no DllGetClassObject");
    TComPtr<IClassFactory> Factory;
    RawCheck(Get(CLSID_ToviOPCServer, IID_IClassFactory, Factory.put_void()), L"DllGetClassObject");
    RawCheck(Factory->CreateInstance(nullptr, IID_IOPCAutoServer, A.Server.put_void()), L"CreateInstance");
    VARIANT Node;
    VariantInit(&Node);
    TBstr P(ProgID);
    // Node is left empty.
    RawCheck(A.Server->Connect(P.get(), Node), L"OPCServer.Connect");
  });
  if (!SidesSucceeded("connecting", {&Connected, &AutoConnected})) return 1;

  std::printf("SyncRead (cache) of N items: the automation group's vtable call, with its arrays, "
              "against the library group's SyncRead of the same items\n");
  for (size_t N : {size_t(1000), MaxItems}) {
    const std::vector<std::wstring> Part(Ids.begin(), Ids.begin() + static_cast<std::ptrdiff_t>(N));
    // Odd run counts make the median one actual run (21 runs give the sorted T[10]). Fewer runs
    // are used at 10,000 items.
    const int Runs = N == MaxItems ? 21 : 41;
    TBenchSide Lib(L"library"), Auto(L"automation");
    TToviGroup* G = nullptr;
    TToviItemList List;
    Lib.Run([&] {
      G = Svr->OPCGroups()->Add(L"L");
      G->SetIsActive(true);
      for (const auto& Id : Part) G->OPCItems()->AddItem(Id, true);
      G->OPCItems()->OPCAddAllItems(true);
      for (TToviItem* Item : G->OPCItems()->Entries()) List.Add(Item);
    });
    Auto.Run([&] { A.Make(L"AR", Part); });
    // Step(0) and the 100 ms pump deliver the first updates after subscribing, so that this work
    // falls outside the timed runs. Pump answers false here, and the answer is ignored.
    Config->Step(0);
    Pump([] { return false; }, 100);  // the first updates after subscribing

    const LONG Count = static_cast<LONG>(N);
    // The two calls alternate within each run. Once a side fails, Wrap skips it in later runs, and
    // SidesSucceeded then withholds the row.
    const auto [LibMs, AutoMs] = MedianPair(
        Runs,
        Lib.Wrap([&] {
          if (!G->SyncRead(&List, true)) throw EBenchFailure(L"SyncRead answered false");
        }),
        Auto.Wrap([&] {
          SAFEARRAY* H = A.HandleArray.get();
          SAFEARRAY* Values = nullptr;
          SAFEARRAY* Errors = nullptr;
          VARIANT Qualities, Stamps;
          VariantInit(&Qualities);
          VariantInit(&Stamps);
          // Reads from the cache through the group's vtable. The values and errors come back as
          // new arrays, and the qualities and time stamps as new variants.
          const HRESULT Hr = A.Group->SyncRead(OPCCache, Count, &H, &Values, &Errors, &Qualities, &Stamps);
          // The wrappers own every result before the checks, so a failed call still frees them.
          TSafeArray V(Values), E(Errors);
          TVariant Q = TVariant::Attach(Qualities), T = TVariant::Attach(Stamps);
          RawCheck(Hr, L"OPCGroup.SyncRead");
          CheckNoErrors(Errors, Count, L"OPCGroup.SyncRead");
        }));
    char What[64];
    std::snprintf(What, sizeof What, "SyncRead of %u items", static_cast<unsigned>(N));
    if (SidesSucceeded(What, {&Lib, &Auto})) Row(What, LibMs, AutoMs);
    // What any SyncRead through the automation interface costs beyond the
    // library's: four new arrays of N elements made, filled and freed.
    const double ArraysMs = Median(Runs, [&] {
      const VARTYPE Types[] = {VT_VARIANT, VT_I4, VT_I2, VT_DATE};
      for (VARTYPE T : Types) {
        SAFEARRAYBOUND B{static_cast<ULONG>(Count), 1};
        SAFEARRAY* Arr = SafeArrayCreate(T, 1, &B);
        void* Data = nullptr;
        if (!Arr || FAILED(SafeArrayAccessData(Arr, &Data))) throw EBenchFailure(L"SafeArrayCreate failed");
        if (T == VT_VARIANT)
          for (LONG I = 0; I < Count; ++I) {
            static_cast<VARIANT*>(Data)[I].vt = VT_R8;
            static_cast<VARIANT*>(Data)[I].dblVal = I;
          }
        else
          std::memset(Data, 1, static_cast<size_t>(Count) * Arr->cbElements);
        SafeArrayUnaccessData(Arr);
        SafeArrayDestroy(Arr);
      }
    });
    std::printf("%-40s %.3f ms\n", "  four result arrays alone", ArraysMs);
    // Both groups are removed on each pass so the names L and AR can be reused at the next N. The
    // 50 ms pump serves the calls the removals cause.
    A.Remove(L"AR");
    if (G) Svr->OPCGroups()->Remove(L"L");
    Pump([] { return false; }, 50);
  }

  std::printf("\ndata change of %u items, from the server's call to the handler having every item's value\n",
              static_cast<unsigned>(MaxItems));
  {
    TBenchSide Lib(L"library"), Auto(L"automation");
    TToviGroup* G = nullptr;
    // Counts only items whose quality is non-zero.
    size_t Seen = 0;
    TCountingSink Sink;
    TComPtr<IConnectionPoint> Point;
    DWORD Cookie = 0;
    Lib.Run([&] {
      G = Svr->OPCGroups()->Add(L"L");
      G->SetIsActive(true);
      for (const auto& Id : Ids) G->OPCItems()->AddItem(Id, true);
      G->OPCItems()->OPCAddAllItems(true);
      // Each item's reading taken, as the automation side hands every value to its sink.
      G->OnDatachange = [&](TObject*, TToviItemList* L) {
        for (int I = 0; I < L->Count(); ++I)
          if (L->Items(I)->Reading().Quality != 0) ++Seen;
      };
    });
    Auto.Run([&] {
      A.Make(L"AD", Ids);
      TComPtr<IConnectionPointContainer> C;
      RawCheck(A.Group->QueryInterface(IID_IConnectionPointContainer, C.put_void()), L"IConnectionPointContainer");
      RawCheck(C->FindConnectionPoint(DIID_DIOPCGroupEvent, Point.put()), L"FindConnectionPoint");
      RawCheck(Point->Advise(&Sink, &Cookie), L"Advise");
    });
    Config->Step(0);
    // Waits up to 5 s for both clients' first full update; a timeout is ignored here.
    Pump([&] { return Seen >= MaxItems && Sink.Seen >= MaxItems; }, 5000);  // the first updates
    const auto [LibMs, AutoMs] = MedianPair(
        21,
        Lib.Wrap([&] {
          Seen = 0;
          // Pushes MaxItems items to the group named L; Pump then waits up to its default 60 s for
          // the handler to count them all.
          Config->PushDataChange(L"L", MaxItems);
          if (!Pump([&] { return Seen >= MaxItems; }))
            throw EBenchFailure(Format(L"the handler saw %zu of %zu items", Seen, MaxItems));
        }),
        Auto.Wrap([&] {
          Sink.Seen = 0;
          Config->PushDataChange(L"AD", MaxItems);
          if (!Pump([&] { return Sink.Seen >= MaxItems; }))
            throw EBenchFailure(Format(L"the sink saw %zu of %zu items", Sink.Seen, MaxItems));
        }));
    // The label's 10000 is MaxItems.
    if (SidesSucceeded("data change", {&Lib, &Auto})) Row("data change of 10000 items", LibMs, AutoMs);
    // Unadvised before the group is removed and before Sink, a local of this block, goes out of
    // scope.
    if (Point) Point->Unadvise(Cookie);
    Point.reset();
    A.Remove(L"AD");
    if (G) {
      G->OnDatachange = nullptr;
      Svr->OPCGroups()->Remove(L"L");
    }
  }
  // The automation server is disconnected and released before the library server goes.
  // CoFreeUnusedLibraries then lets COM unload DLLs that no longer have live objects.
  A.Groups.reset();
  if (A.Server) A.Server->Disconnect();
  A.Server.reset();
  Svr.reset();
  CoFreeUnusedLibraries();
  return 0;
}

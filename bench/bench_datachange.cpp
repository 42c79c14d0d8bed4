// Data-change delivery and AddItems/SyncRead of many items: through a group of
// the library, beside a minimal sink and the same server calls made raw, in the
// same run, against the in-process simulation server (DA 3.0) on a manual clock,
// so that only the client side is measured.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "BenchCheck.h"
#include "BenchClock.h"
#include "BenchRaw.h"
#include "SimRegistration.h"
#include "tovi/Threads.h"
#include "Tovi.h"
#include "ToviCOMDA.h"
#include "internal/ToviCOMDAInternal.h"

using namespace tovi;
using namespace tovi::sim;
using namespace tovi::bench;

namespace {

// Upper bound on the address space and on every size measured below; each size takes the first N
// entries of Ids, so N must not exceed this.
const size_t MaxItems = 100000;

// Six digits, zero-padded: item 42 becomes "Bench.Item000042", and every index below MaxItems gets
// an ID of the same length.
std::wstring ItemId(size_t I) { return Format(L"Bench.Item%06u", static_cast<unsigned>(I)); }

// One double item per index, whose initial value is its own index, so item 7 starts at 7.0.
std::shared_ptr<TSimAddressSpace> Space() {
  auto S = std::make_shared<TSimAddressSpace>();
  for (size_t I = 0; I < MaxItems; ++I)
    S->AddItem(ItemId(I), TSimItemDef(VT_R8).Initial(TVariant(static_cast<double>(I))));
  return S;
}

// Values is the item count behind each time; 10,000 values in 2 ms gives 10000 / 2 / 1000 = 5 M
// values/s. Passing 0 prints the times and their ratio only.
void Row(const char* What, double Lib, double Raw, double Values) {
  std::printf("%-34s library %9.2f ms   raw %9.2f ms   ratio %.2fx", What, Lib, Raw, Lib / Raw);
  if (Values > 0) std::printf("   library %.2f M values/s   raw %.2f M values/s", Values / Lib / 1000.0, Values / Raw / 1000.0);
  std::printf("\n");
}

}  // namespace

int main() {
  TComApartment Com(COINIT_APARTMENTTHREADED);
  RegisterCOMTransport();
  auto Config = TSimServerConfig::Create(TSimProfile::DA3, Space());
  // On a manual clock the server sends updates only on Step or PushDataChange, so each timed run
  // covers exactly one push.
  Config->UseManualClock();
  TSimRegistrationOptions O;
  O.DA3 = Config;
  TSimClassRegistration Reg(O);
  std::vector<std::wstring> Ids;
  for (size_t I = 0; I < MaxItems; ++I) Ids.push_back(ItemId(I));

  // Both connections are made once and serve every size below; if either failed, nothing can be
  // measured, so the program ends with 1.
  TBenchSide Connected(L"library"), RawServer(L"raw");
  TOwned<TToviServer> Svr(new TToviServer(nullptr));
  Svr->SetConnectDelay(0);
  Connected.Run([&] { Svr->Connect(TSimClassRegistration::ProgID(TSimProfile::DA3), L""); });
  TComPtr<IOPCServer> Server;
  RawServer.Run([&] { RawCheck(Config->CreateServer().As(Server, IID_IOPCServer), L"QueryInterface IOPCServer"); });
  if (!SidesSucceeded("connecting", {&Connected, &RawServer})) return 1;

  std::printf("data change of N items into one group, from the server's call to the handler having seen every item\n");
  for (size_t N : {size_t(1000), size_t(10000), MaxItems}) {
    // Fewer runs as each run grows: 41 at 1,000 items, 21 at 10,000 and 11 at 100,000.
    const int Runs = N == MaxItems ? 11 : N == 10000 ? 21 : 41;
    std::vector<std::wstring> Part(Ids.begin(), Ids.begin() + N);
    TBenchSide Lib(L"library"), Raw(L"raw");

    // The library's group: the handler counts what it is handed.
    TToviGroup* G = nullptr;
    // Declared per size and captured by reference in OnDatachange, which is why the handler is
    // cleared before this iteration ends.
    size_t Seen = 0;
    Lib.Run([&] {
      G = Svr->OPCGroups()->Add(L"G");
      for (const auto& Id : Part) G->OPCItems()->AddItem(Id, true);
      G->OPCItems()->OPCAddAllItems(true);
      G->OnDatachange = [&](TObject*, TToviItemList* L) { Seen += static_cast<size_t>(L->Count()); };
      // Step(0) produces the first update after subscribing; waiting it out here keeps it out of
      // the timed runs.
      Config->Step(0);
      Pump([&] { return Seen >= N; });  // the first update after subscribing
    });

    // The raw group and sink, on the same server configuration.
    TRawGroup R;
    TRawSink Sink(N);
    TRawSubscription Sub;
    Raw.Run([&] {
      RawAddGroup(Server.get(), L"R", R);
      RawAddItems(R, Part);
      Sub.Advise(R, Sink);
      // The result of this wait is not checked, so a missing first update does not fail the raw
      // side.
      Pump([&] { return Sink.Seen >= N; }, 2000);
    });

    // In turns, so that a load that comes and goes weighs on both alike.
    const auto [LibMs, RawMs] = MedianPair(
        Runs,
        Lib.Wrap([&] {
          Seen = 0;
          Config->PushDataChange(L"G", N);
          // The library side pumps until its handler has seen all N items; Pump answering false
          // fails this side.
          if (!Pump([&] { return Seen >= N; }))
            throw EBenchFailure(Format(L"the handler saw %zu of %zu items", Seen, N));
        }),
        Raw.Wrap([&] {
          Sink.Seen = 0;
          Config->PushDataChange(L"R", N);
          // No pumping here: the raw side fails unless the sink has seen all N items by the time
          // PushDataChange returns.
          if (Sink.Seen < N) throw EBenchFailure(Format(L"the sink saw %zu of %zu items", Sink.Seen, N));
        }));
    char What[64];
    std::snprintf(What, sizeof What, "%u items per update", static_cast<unsigned>(N));
    if (SidesSucceeded(What, {&Lib, &Raw})) Row(What, LibMs, RawMs, static_cast<double>(N));

    // Unadvise comes before the raw group is removed, and the handler is cleared before G is
    // removed, so no callback reaches the sink or Seen once this iteration's objects are gone.
    Sub.Unadvise();
    RawRemoveGroup(Server.get(), R);
    if (G) {
      G->OnDatachange = nullptr;
      Svr->OPCGroups()->Remove(L"G");
    }
    // Pump with a condition that never holds: it serves messages for 50 ms before the next size
    // starts.
    Pump([] { return false; }, 50);  // late messages of the removed group
  }

  // Time stamps to local time: one conversion by the system each, and the
  // library's, which converts once per hour of constant offset.
  {
    FILETIME Ft;
    GetSystemTimeAsFileTime(&Ft);
    TIME_ZONE_INFORMATION Zone;
    TBenchSide PerCall(L"one system conversion each"), Library(L"library");
    if (GetTimeZoneInformation(&Zone) == TIME_ZONE_ID_INVALID)
      PerCall.Fail(L"GetTimeZoneInformation: " + SysErrorMessage(GetLastError()));
    // A conversion that fails answers 0.
    const auto [PerCallMs, LibraryMs] = MedianPair(
        3,
        PerCall.Wrap([&] {
          // Converts the same FILETIME MaxItems times; either side fails on a result of 0.
          for (size_t I = 0; I < MaxItems; ++I)
            if (FileTimeToDateTimeIn(Ft, &Zone) == 0) throw EBenchFailure(L"a time stamp did not convert");
        }),
        Library.Wrap([&] {
          // One TLocalTimes serves all MaxItems conversions of the run.
          TLocalTimes Times(&Zone);
          for (size_t I = 0; I < MaxItems; ++I)
            if (Times.Convert(Ft) == 0) throw EBenchFailure(L"a time stamp did not convert");
        }));
    if (SidesSucceeded("time stamps to local time", {&PerCall, &Library}))
      std::printf("%u time stamps to local time: one system conversion each %.2f ms, library %.2f ms\n",
                  static_cast<unsigned>(MaxItems), PerCallMs, LibraryMs);
  }

  for (size_t N : {size_t(10000), MaxItems}) {
    std::printf("\nAddItems and SyncRead (cache) of %u items\n", static_cast<unsigned>(N));
    const std::vector<std::wstring> Part(Ids.begin(), Ids.begin() + N);
    const int Runs = N == MaxItems ? 5 : 9;
    TBenchSide Lib(L"library"), Raw(L"raw");
    std::vector<double> LibAdd, LibRead, RawAdd, RawRead;
    for (int Run = 0; Run < Runs; ++Run) {
      Lib.Run([&] {
        Svr->OPCGroupDefault()->SetCreateOnDatachange(false);
        TToviGroup* G = Svr->OPCGroups()->Add(L"A");
        // The destructor removes group "A" even when SyncRead throws, so the next run's Add starts
        // without it.
        struct TRemove {
          TToviServer& S;
          ~TRemove() { S.OPCGroups()->Remove(L"A"); }
        } Remove{*Svr};
        double T0 = Ms();
        for (const auto& Id : Part) G->OPCItems()->AddItem(Id, true);
        G->OPCItems()->OPCAddAllItems(true);
        double T1 = Ms();
        if (!G->SyncRead(nullptr, true)) throw EBenchFailure(L"SyncRead answered false");
        double T2 = Ms();
        // An entry is pushed only when a run completes; the index loop below relies on
        // SidesSucceeded to ensure each vector then holds Runs entries.
        LibAdd.push_back(T1 - T0);
        LibRead.push_back(T2 - T1);
      });

      Raw.Run([&] {
        TRawGroup R;
        // Same guard as above for the raw group.
        struct TRemove {
          IOPCServer* S;
          TRawGroup& G;
          ~TRemove() { RawRemoveGroup(S, G); }
        } Remove{Server.get(), R};
        RawAddGroup(Server.get(), L"B", R);
        double T0 = Ms();
        RawAddItems(R, Part);
        double T1 = Ms();
        RawSyncRead(R);
        double T2 = Ms();
        RawAdd.push_back(T1 - T0);
        RawRead.push_back(T2 - T1);
      });
    }
    if (!SidesSucceeded("AddItems and SyncRead", {&Lib, &Raw})) continue;
    // Takes its argument by value and sorts the copy; with 9 runs it answers the element at index
    // 4, and with an even count the upper of the two middle elements.
    auto Med = [](std::vector<double> V) {
      std::sort(V.begin(), V.end());
      return V[V.size() / 2];
    };
    Row("AddItems", Med(LibAdd), Med(RawAdd), 0);
    Row("SyncRead", Med(LibRead), Med(RawRead), 0);
    // Each run's add and read times are summed before the median is taken, because the medians of
    // the two parts can come from different runs.
    std::vector<double> LibAll, RawAll;
    for (int I = 0; I < Runs; ++I) {
      LibAll.push_back(LibAdd[I] + LibRead[I]);
      RawAll.push_back(RawAdd[I] + RawRead[I]);
    }
    Row("AddItems + SyncRead", Med(LibAll), Med(RawAll), 0);
  }
  return 0;
}

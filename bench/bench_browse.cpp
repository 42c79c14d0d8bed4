// A flat listing of the address space, 100 items to a branch, at each size
// (default 2,000, 20,000 and 200,000 items; sizes may be given as arguments):
// through the DA 3.0 and the DA 2.0 browser of the library, beside the raw
// server calls that give the same listing, in the same run, against the
// in-process simulation server.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "BenchCheck.h"
#include "BenchClock.h"
#include "BenchRaw.h"
#include "BenchSizes.h"
#include "SimRegistration.h"
#include "Tovi.h"
#include "ToviCOMDA.h"

using namespace tovi;
using namespace tovi::sim;
using namespace tovi::bench;

namespace {

// One size: both browsers, library and raw, a row each.
void MeasureSize(TSizeTable& Table, size_t Items) {
  const size_t PerBranch = 100, Branches = (Items + PerBranch - 1) / PerBranch;
  auto Space = BuildLargeAddressSpace(Branches, PerBranch);
  const size_t Expected = Space->ItemCount();
  auto DA2 = TSimServerConfig::Create(TSimProfile::DA2, Space);
  auto DA3 = TSimServerConfig::Create(TSimProfile::DA3, Space);
  DA3->HasBrowseAddressSpace = false;  // a pure DA 3.0 server: the DA 3.0 browser
  TSimRegistrationOptions O;
  O.DA2 = DA2;
  O.DA3 = DA3;
  TSimClassRegistration Reg(O);
  const int Runs = Expected >= 100000 ? 5 : Expected >= 10000 ? 9 : 15;

  for (TSimProfile P : {TSimProfile::DA3, TSimProfile::DA2}) {
    const char* Work = P == TSimProfile::DA3 ? "DA 3.0 flat walk (IOPCBrowse)" : "DA 2.0 flat listing (OPC_FLAT)";
    TBenchSide Lib(L"library"), Raw(L"raw");
    TOwned<TToviServer> Svr(new TToviServer(nullptr));
    Svr->SetConnectDelay(0);
    Lib.Run([&] { Svr->Connect(TSimClassRegistration::ProgID(P), L""); });
    TToviBrowser& B = *Svr->Browser();
    TComPtr<IOPCBrowse> Browse3;
    TComPtr<IOPCBrowseServerAddressSpace> Browse2;
    Raw.Run([&] {
      TComPtr<IUnknown> Server = (P == TSimProfile::DA3 ? DA3 : DA2)->CreateServer();
      if (P == TSimProfile::DA3)
        RawCheck(Server.As(Browse3, IID_IOPCBrowse), L"QueryInterface IOPCBrowse");
      else
        RawCheck(Server.As(Browse2, IID_IOPCBrowseServerAddressSpace), L"QueryInterface IOPCBrowseServerAddressSpace");
    });

    auto Library = [&] {
      B.Browse(true);
      if (static_cast<size_t>(B.Count()) != Expected)
        throw EBenchFailure(Format(L"%d items listed of %zu", B.Count(), Expected));
    };
    auto RawList = [&] {
      const size_t N = P == TSimProfile::DA3 ? RawFlat3(Browse3.get()) : RawFlat2(Browse2.get());
      if (N != Expected) throw EBenchFailure(Format(L"%zu items listed of %zu", N, Expected));
    };
    Lib.Run(Library);  // warm-up on both sides
    Raw.Run(RawList);
    auto [LibMs, RawMs] = MedianPair(Runs, Lib.Wrap(Library), Raw.Wrap(RawList));
    if (SidesSucceeded(Work, {&Lib, &Raw})) Table.Row(Work, Expected, LibMs, RawMs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  TComApartment Com;
  RegisterCOMTransport();
  std::printf("flat listing, 100 items to a branch; library and raw in turns, median of 15/9/5 runs\n");
  TSizeTable Table;
  Table.Header();
  for (size_t Items : SizesFromArgs(argc, argv, {2000, 20000, 200000})) MeasureSize(Table, Items);
  return 0;
}

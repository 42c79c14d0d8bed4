// Item properties 1, 101 and 5 at each size (default 100, 1,000 and 10,000
// items; sizes may be given as arguments): through the property browser of the library, beside the same server calls made raw, in the same run, against
// the in-process simulation server (DA 3.0 through IOPCBrowse, DA 2.0 through
// IOPCItemProperties).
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

// The three property ids asked for on every item. Library expects exactly 3 properties back for
// the last item, so that check must change with this list.
const DWORD PropIds[] = {1, 101, 5};


std::shared_ptr<TSimAddressSpace> Space(int ItemCount) {
  auto S = std::make_shared<TSimAddressSpace>();
  for (int I = 0; I < ItemCount; ++I)
    S->AddItem(Format(L"Area%d.Item%04d", I / 100, I),
               TSimItemDef(I % 2 ? VT_R8 : VT_I4, I % 3 + 1).Describe(Format(L"Item number %d", I)));
  return S;
}

// Must give the same ids as Space, in the same order, so that every id the benchmark asks about
// exists in the served space.
std::vector<std::wstring> ItemIds(int ItemCount) {
  std::vector<std::wstring> Ids;
  for (int I = 0; I < ItemCount; ++I) Ids.push_back(Format(L"Area%d.Item%04d", I / 100, I));
  return Ids;
}

// What the library does, through its front.
void Library(TToviServer& S, const std::vector<std::wstring>& Ids) {
  // A new browser is made on every call, so each timed run also pays for setting up the items and
  // properties.
  TOwned<TToviPropertyBrowser> B(new TToviPropertyBrowser(nullptr));
  B->SetOPCServer(&S);
  for (const auto& Id : Ids) B->AddItem(Id);
  for (DWORD P : PropIds) B->AddProperty(static_cast<int32_t>(P));
  B->Execute(true);
  // Only the last item is checked. A count other than 3 aborts the benchmark with EBenchFailure.
  const int Last = static_cast<int>(Ids.size()) - 1;
  if (B->Props(Last)->Count() != 3)
    throw EBenchFailure(Format(L"%d properties of the last item, not 3", B->Props(Last)->Count()));
}

// One size: both profiles, library and raw, a row each.
void MeasureSize(TSizeTable& Table, int ItemCount) {
  auto S = Space(ItemCount);
  auto DA2 = TSimServerConfig::Create(TSimProfile::DA2, S);
  auto DA3 = TSimServerConfig::Create(TSimProfile::DA3, S);
  TSimRegistrationOptions O;
  O.DA2 = DA2;
  O.DA3 = DA3;
  // The registration lives for the whole size, covering both profiles; Connect finds the server
  // through the ProgID it provides.
  TSimClassRegistration Reg(O);
  std::vector<std::wstring> Ids = ItemIds(ItemCount);
  // 5 runs from 10,000 items up, 15 below; main's header line states the same split.
  const int Runs = ItemCount >= 10000 ? 5 : 15;

  for (TSimProfile P : {TSimProfile::DA3, TSimProfile::DA2}) {
    const char* Work = P == TSimProfile::DA3 ? "DA 3.0 (IOPCBrowse::GetProperties)" : "DA 2.0 (IOPCItemProperties)";
    TBenchSide Lib(L"library"), Raw(L"raw");
    TOwned<TToviServer> Svr(new TToviServer(nullptr));
    Svr->SetConnectDelay(0);
    // The connection is set up through the side's Run, like the timed work.
    Lib.Run([&] { Svr->Connect(TSimClassRegistration::ProgID(P), L""); });
    TComPtr<IOPCBrowse> Browse;
    TComPtr<IOPCItemProperties> Props;
    Raw.Run([&] {
      // The raw side takes its server object straight from the profile's config. It queries only
      // the interface that profile uses, so one of Browse and Props stays empty.
      TComPtr<IUnknown> Server = (P == TSimProfile::DA3 ? DA3 : DA2)->CreateServer();
      if (P == TSimProfile::DA3)
        RawCheck(Server.As(Browse, IID_IOPCBrowse), L"QueryInterface IOPCBrowse");
      else
        RawCheck(Server.As(Props, IID_IOPCItemProperties), L"QueryInterface IOPCItemProperties");
    });

    auto LibraryWork = [&] { Library(*Svr, Ids); };
    auto RawWork = [&] { P == TSimProfile::DA3 ? RawProperties3(Browse.get(), Ids) : RawProperties2(Props.get(), Ids); };
    // One untimed call per side before measuring, so neither side's first call is counted in the
    // median.
    Lib.Run(LibraryWork);  // warm-up on both sides
    Raw.Run(RawWork);
    auto [LibMs, RawMs] = MedianPair(Runs, Lib.Wrap(LibraryWork), Raw.Wrap(RawWork));
    // A row is written only when both sides succeeded.
    if (SidesSucceeded(Work, {&Lib, &Raw})) Table.Row(Work, static_cast<size_t>(ItemCount), LibMs, RawMs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  TComApartment Com;
  RegisterCOMTransport();
  std::printf("properties 1, 101 and 5, taken in turns, median of 15/5 runs (below/from 10,000 items)\n");
  TSizeTable Table;
  Table.Header();
  for (size_t Items : SizesFromArgs(argc, argv, {100, 1000, 10000})) MeasureSize(Table, static_cast<int>(Items));
  return 0;
}

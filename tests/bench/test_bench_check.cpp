// The benchmarks' check of both sides: a row whose library or raw side failed
// shows what failed, never figures.
#include <gtest/gtest.h>

#include "BenchCheck.h"

using namespace tovi;
using namespace tovi::bench;

namespace {

struct TCase {
  const char* Name;
  HRESULT LibraryResult, RawResult;  // of the one call each side makes
  std::wstring Expected;             // what the report says, beyond the call's text
};

TEST(BenchSides, ReportNamesEverySideThatFailed) {
  const TCase Cases[] = {
      {"both worked", S_OK, S_FALSE, L""},
      {"raw failed at once", S_OK, E_NOINTERFACE, L"properties: raw failed: IOPCBrowse::GetProperties: 0x80004002 "},
      {"library failed", E_FAIL, S_OK, L"properties: library failed: TToviPropertyBrowser::Execute: 0x80004005 "},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TBenchSide Lib(L"library"), Raw(L"raw");
    Lib.Run([&] { RawCheck(C.LibraryResult, L"TToviPropertyBrowser::Execute"); });
    Raw.Run([&] { RawCheck(C.RawResult, L"IOPCBrowse::GetProperties"); });
    const std::wstring Report = FailureReport(L"properties", {&Lib, &Raw});
    if (C.Expected.empty()) {
      EXPECT_EQ(Report, L"");
      continue;
    }
    const HRESULT Failed = FAILED(C.LibraryResult) ? C.LibraryResult : C.RawResult;
    EXPECT_EQ(Report, C.Expected + OleErrorMessage(Failed) + L"\n");
  }
}

// Any exception of a side's work is its failure; the side is then not run
// again, and the first failure is the one reported.
TEST(BenchSides, AFailedSideKeepsItsFirstFailureAndIsNotRunAgain) {
  TBenchSide Lib(L"library in process"), Raw(L"raw across processes");
  int Runs = 0;
  auto Work = Lib.Wrap([&] {
    if (++Runs == 2) throw Exception(L"unexpected count 3");
  });
  for (int I = 0; I < 4; ++I) Work();
  EXPECT_EQ(Runs, 2);
  Lib.Fail(L"a later failure");
  Raw.Run([] { throw std::runtime_error("no server"); });
  EXPECT_EQ(FailureReport(L"flat walk", {&Lib, &Raw}),
            L"flat walk: library in process failed: unexpected count 3\n"
            L"flat walk: raw across processes failed: no server\n");
}

}  // namespace

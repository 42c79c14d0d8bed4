// Whether each side of a measurement did its work. Figures of calls that failed
// measure the failure (a raw call that fails at once, a library that took
// another path), so a row whose library or raw side failed shows what failed
// instead of its figures and ratio.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>

#include "tovi/SysUtils.h"

namespace tovi::bench {

// A failed call of the raw side, with its name and result.
class EBenchFailure : public Exception {
public:
  using Exception::Exception;
};

// Raises EBenchFailure "<Call>: 0x<Hr> <text>" for a failed result; answers Hr otherwise.
inline HRESULT RawCheck(HRESULT Hr, const wchar_t* Call) {
  if (FAILED(Hr))
    throw EBenchFailure(Format(L"%ls: 0x%08X %ls", Call, static_cast<unsigned>(Hr), OleErrorMessage(Hr).c_str()));
  return Hr;
}

// One side of a measurement (the library, or the raw calls) and the first
// failure it met. A side that failed is not run again: its later runs take no
// time and are not shown. Fail may be called from any thread.
class TBenchSide {
public:
  explicit TBenchSide(std::wstring Name) : FName(std::move(Name)) {}
  TBenchSide(const TBenchSide&) = delete;
  TBenchSide& operator=(const TBenchSide&) = delete;

  const std::wstring& Name() const { return FName; }
  bool Failed() const { return FFailed.load(); }
  std::wstring Failure() const {
    std::lock_guard<std::mutex> L(FLock);
    return FFailure;
  }
  // Keeps the first failure only: what came after it may be its consequence.
  void Fail(const std::wstring& What) {
    std::lock_guard<std::mutex> L(FLock);
    if (FFailed.load()) return;
    FFailure = What.empty() ? std::wstring(L"failed") : What;
    FFailed = true;
  }
  // Runs Work unless this side failed already; what Work raises is this side's failure.
  void Run(const std::function<void()>& Work) {
    if (Failed()) return;
    try {
      Work();
    } catch (...) {
      Fail(ExceptionMessage(std::current_exception()));
    }
  }
  // Work, run as Run runs it: for the timing helpers.
  std::function<void()> Wrap(std::function<void()> Work) {
    return [this, Work = std::move(Work)] { Run(Work); };
  }

private:
  std::wstring FName;
  mutable std::mutex FLock;
  std::atomic<bool> FFailed{false};
  std::wstring FFailure;
};

// Empty when every side did its work; else a line per side that failed:
// "<work>: <side> failed: <what>".
inline std::wstring FailureReport(const std::wstring& Work, std::initializer_list<const TBenchSide*> Sides) {
  std::wstring Report;
  for (const TBenchSide* S : Sides)
    if (S->Failed()) Report += Work + L": " + S->Name() + L" failed: " + S->Failure() + L"\n";
  return Report;
}

// Whether the row Work may show its figures: true when every side did its
// work; else prints what failed, and the row shows nothing else.
inline bool SidesSucceeded(const std::string& Work, std::initializer_list<const TBenchSide*> Sides) {
  const std::wstring Report = FailureReport(Utf8ToWide(Work), Sides);
  if (Report.empty()) return true;
  std::printf("%s", WideToUtf8(Report).c_str());
  std::fflush(stdout);
  return false;
}

}  // namespace tovi::bench

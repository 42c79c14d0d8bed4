// Runs a program of this build and collects what it printed.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace tovi::test {

struct TProcessResult {
  DWORD ExitCode = ~0u;
  std::string Out;  // standard output, as written (UTF-8 from our tools)
  std::string Err;
};

// The folder of the running test executable (where the build puts every program).
std::wstring ExeDir();
TProcessResult RunProcess(const std::wstring& CommandLine, DWORD TimeoutMs = 60000);

// A program running beside the test, its output going to temporary files.
class TChildProcess {
public:
  explicit TChildProcess(const std::wstring& CommandLine);
  ~TChildProcess();  // ends the program if it still runs
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  bool Started() const { return FProcess != nullptr; }
  // What it has written to its standard output so far.
  std::string OutSoFar() const;
  // Waits for its end (ends it after TimeoutMs, exit code ~0u) and collects what it printed.
  TProcessResult Wait(DWORD TimeoutMs = 60000);

private:
  std::wstring FOutName;  // before FOut, which names it
  HANDLE FProcess = nullptr;
  DWORD FStartError = 0;
  HANDLE FOut = nullptr, FErr = nullptr;
};

// A bound on a stretch of a test that may hang on another process: unless
// disarmed (destroyed) within Ms, it calls OnExpiry on a thread of its own
// (which ends the process the test waits for, so that a call blocked on it
// fails); should the test still not come back within GraceMs after that, it
// ends the test program with Why on standard error, so that a hang never
// outlasts its bound.
class TWatchdog {
public:
  TWatchdog(DWORD Ms, std::function<void()> OnExpiry, std::string Why, DWORD GraceMs = 30000);
  ~TWatchdog();
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;
  // Whether the bound ran out (OnExpiry was called).
  bool Expired() const { return FExpired.load(); }

private:
  HANDLE FDisarm;
  std::atomic<bool> FExpired{false};
  std::thread FThread;
};

}  // namespace tovi::test

// Runs a program of this build and collects what it printed.
#pragma once

#include <windows.h>

#include <string>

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

}  // namespace tovi::test

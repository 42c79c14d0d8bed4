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

}  // namespace tovi::test

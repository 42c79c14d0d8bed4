/*
 * Runs programs of this build with standard output and error going to temporary files that vanish
 * when closed, waits for them within a bound and reads back what they wrote. TChildProcess owns
 * the process handle and both file handles, and ends a program still running in Wait or its
 * destructor. TWatchdog bounds a hanging stretch from a thread of its own, which waits on a
 * manual-reset event that its destructor signals.
 */
#include "Process.h"

#include <cstdio>
#include <string>

namespace tovi::test {

std::wstring ExeDir() {
  wchar_t Path[MAX_PATH];
  DWORD N = GetModuleFileNameW(nullptr, Path, MAX_PATH);
  std::wstring P(Path, N);
  // Keeps the trailing separator so file names can be appended directly: "C:\b\t.exe" gives
  // "C:\b\".
  return P.substr(0, P.find_last_of(L"\\/") + 1);
}

namespace {
// An inheritable temporary file that goes away when closed; Name gets its name.
HANDLE TempFile(std::wstring* Name = nullptr) {
  wchar_t Dir[MAX_PATH], File[MAX_PATH];
  GetTempPathW(MAX_PATH, Dir);
  GetTempFileNameW(Dir, L"out", 0, File);
  if (Name) *Name = File;
  // Inheritable so that CreateProcessW with handle inheritance hands it to the child; delete
  // sharing lets OutSoFar open a file already marked delete-on-close.
  SECURITY_ATTRIBUTES Sa{sizeof(Sa), nullptr, TRUE};
  return CreateFileW(File, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &Sa,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

std::string ReadAll(HANDLE F) {
  std::string S;
  // Rewinds first: the child's writes through the inherited handle share this file position and
  // left it at the end.
  SetFilePointer(F, 0, nullptr, FILE_BEGIN);
  char Buf[4096];
  DWORD Got;
  while (ReadFile(F, Buf, sizeof Buf, &Got, nullptr) && Got) S.append(Buf, Got);
  return S;
}
}  // namespace

// FOutName is declared before FOut, so the string exists when TempFile writes the name into it.
TChildProcess::TChildProcess(const std::wstring& CommandLine) : FOut(TempFile(&FOutName)), FErr(TempFile()) {
  STARTUPINFOW Si{};
  Si.cb = sizeof(Si);
  Si.dwFlags = STARTF_USESTDHANDLES;
  Si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  Si.hStdOutput = FOut;
  Si.hStdError = FErr;
  PROCESS_INFORMATION Pi{};
  // Under a loaded Wine a process start is now and then refused for a moment:
  // tried again before the test counts it as the program's failure.
  for (int Try = 0; Try < 3 && !FProcess; ++Try) {
    if (Try) Sleep(200);
    // A fresh copy on each try, since CreateProcessW may write into its command-line buffer.
    std::wstring Cmd = CommandLine;
    if (CreateProcessW(nullptr, Cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &Si, &Pi)) {
      CloseHandle(Pi.hThread);
      FProcess = Pi.hProcess;
    } else {
      FStartError = GetLastError();
    }
  }
}

TChildProcess::~TChildProcess() {
  if (FProcess) {
    if (WaitForSingleObject(FProcess, 0) != WAIT_OBJECT_0) TerminateProcess(FProcess, ~0u);
    CloseHandle(FProcess);
  }
  CloseHandle(FOut);
  CloseHandle(FErr);
}

std::string TChildProcess::OutSoFar() const {
  // A handle of its own: the program writes through the inherited one, whose
  // file position must stay where the program left it.
  HANDLE F = CreateFileW(FOutName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (F == INVALID_HANDLE_VALUE) return {};
  std::string S = ReadAll(F);
  CloseHandle(F);
  return S;
}

TProcessResult TChildProcess::Wait(DWORD TimeoutMs) {
  TProcessResult R;
  if (FProcess) {
    // A program still running after TimeoutMs is terminated with exit code ~0u; the second wait
    // lets it end before its code is read.
    if (WaitForSingleObject(FProcess, TimeoutMs) != WAIT_OBJECT_0) TerminateProcess(FProcess, ~0u);
    WaitForSingleObject(FProcess, 10000);  // an ended process is gone at once
    GetExitCodeProcess(FProcess, &R.ExitCode);
  }
  R.Out = ReadAll(FOut);
  R.Err = ReadAll(FErr);
  // A program that never started keeps the default ExitCode ~0u, and the cause is appended to Err.
  if (!FProcess) R.Err += "the process could not be started: error " + std::to_string(FStartError);
  return R;
}

TProcessResult RunProcess(const std::wstring& CommandLine, DWORD TimeoutMs) {
  return TChildProcess(CommandLine).Wait(TimeoutMs);
}

TWatchdog::TWatchdog(DWORD Ms, std::function<void()> OnExpiry, std::string Why, DWORD GraceMs)
    : FDisarm(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  FThread = std::thread([this, Ms, GraceMs, OnExpiry = std::move(OnExpiry), Why = std::move(Why)] {
    if (WaitForSingleObject(FDisarm, Ms) != WAIT_TIMEOUT) return;
    FExpired = true;
    std::fprintf(stderr, "watchdog: %s after %lu ms; ending what it waits for\n", Why.c_str(), Ms);
    std::fflush(stderr);
    if (OnExpiry) OnExpiry();
    // The event is manual-reset, so a disarm that comes while OnExpiry runs still ends this wait
    // at once; otherwise the whole test program ends with exit code 3.
    if (WaitForSingleObject(FDisarm, GraceMs) != WAIT_TIMEOUT) return;
    std::fprintf(stderr, "watchdog: %s, and still no end %lu ms later: the test program ends\n", Why.c_str(),
                 GraceMs);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
  });
}

TWatchdog::~TWatchdog() {
  SetEvent(FDisarm);
  FThread.join();
  CloseHandle(FDisarm);
}

}  // namespace tovi::test

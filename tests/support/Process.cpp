#include "Process.h"

namespace tovi::test {

std::wstring ExeDir() {
  wchar_t Path[MAX_PATH];
  DWORD N = GetModuleFileNameW(nullptr, Path, MAX_PATH);
  std::wstring P(Path, N);
  return P.substr(0, P.find_last_of(L"\\/") + 1);
}

namespace {
// An inheritable temporary file that goes away when closed.
HANDLE TempFile() {
  wchar_t Dir[MAX_PATH], Name[MAX_PATH];
  GetTempPathW(MAX_PATH, Dir);
  GetTempFileNameW(Dir, L"out", 0, Name);
  SECURITY_ATTRIBUTES Sa{sizeof(Sa), nullptr, TRUE};
  return CreateFileW(Name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &Sa,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

std::string ReadAll(HANDLE F) {
  std::string S;
  SetFilePointer(F, 0, nullptr, FILE_BEGIN);
  char Buf[4096];
  DWORD Got;
  while (ReadFile(F, Buf, sizeof Buf, &Got, nullptr) && Got) S.append(Buf, Got);
  return S;
}
}  // namespace

TProcessResult RunProcess(const std::wstring& CommandLine, DWORD TimeoutMs) {
  TProcessResult R;
  HANDLE Out = TempFile(), Err = TempFile();
  STARTUPINFOW Si{};
  Si.cb = sizeof(Si);
  Si.dwFlags = STARTF_USESTDHANDLES;
  Si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  Si.hStdOutput = Out;
  Si.hStdError = Err;
  PROCESS_INFORMATION Pi{};
  std::wstring Cmd = CommandLine;
  if (CreateProcessW(nullptr, Cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &Si, &Pi)) {
    if (WaitForSingleObject(Pi.hProcess, TimeoutMs) != WAIT_OBJECT_0) TerminateProcess(Pi.hProcess, ~0u);
    GetExitCodeProcess(Pi.hProcess, &R.ExitCode);
    CloseHandle(Pi.hThread);
    CloseHandle(Pi.hProcess);
  }
  R.Out = ReadAll(Out);
  R.Err = ReadAll(Err);
  CloseHandle(Out);
  CloseHandle(Err);
  return R;
}

}  // namespace tovi::test

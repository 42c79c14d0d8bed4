// opcprop diagnose: what a client on this computer depends on to reach an OPC
// DA server (COM security, proxy/stubs, the server enumerator, the servers'
// registrations and files, and the steps of reaching one server), each check
// with its state, what was found and what to do about it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tovi::opcprop {

enum class TDiagState { Ok, Warning, Error };

// One check, or one step of reaching a server (those have a time).
struct TDiagRow {
  std::wstring Check;
  TDiagState State = TDiagState::Ok;
  std::wstring Found, Advice;
  int64_t Ms = -1;  // steps only
};

// A registered OPC DA server (or one only the enumerator lists: View 0).
struct TDiagServer {
  std::wstring ProgId, VerIndProgId, ClassId, Description;
  std::wstring InProc, LocalServer;  // file paths; empty: none registered
  bool InProcExists = false, LocalExists = false;
  int Bitness = 0;  // of the registered binary: 32 or 64; 0 unknown
  int View = 0;     // the registry view it is registered in: 32 or 64; 0 only listed by the enumerator
  bool Listed = false;  // the enumerator lists it
};

// A place in the registry: a root key, a path prefix below it and the view
// flag. The diagnosis reads the classes of both views and the OLE settings
// through these, so tests can point it at keys of their own.
struct TRegPlace {
  HKEY Root = HKEY_CLASSES_ROOT;
  std::wstring Prefix;  // ends in a backslash when not empty
  REGSAM View = 0;
};

struct TDiagnoseSetup {
  TRegPlace Classes64{HKEY_CLASSES_ROOT, L"", KEY_WOW64_64KEY};
  TRegPlace Classes32{HKEY_CLASSES_ROOT, L"", KEY_WOW64_32KEY};
  TRegPlace Ole{HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Ole\\", KEY_WOW64_64KEY};
  DWORD CallTimeoutMs = 10000;  // a call that takes longer is given up
  // Called, on another thread, with the diagnosis so far when a call did not
  // come back within the timeout; it must end the process (the call still
  // waits and nothing can end it). Without it, the diagnosis waits.
  std::function<void(const struct TDiagnosis&)> OnAbandon;
};

struct TDiagnosis {
  std::vector<TDiagRow> Checks;
  std::vector<TDiagServer> Servers;
  std::wstring Computer;
  // --server: the steps of reaching it.
  bool HasServer = false;
  std::wstring Server;
  std::vector<TDiagRow> Steps;
  // Handed to OnAbandon: a call never came back.
  bool Abandoned = false;

  bool Failed() const;
};

TDiagnosis Diagnose(const TDiagnoseSetup& Setup, const std::wstring& Computer, const std::wstring& Server);

// The report for a console of 100 columns, and as one JSON object.
std::wstring DiagnosisText(const TDiagnosis& D);
std::wstring DiagnosisJson(const TDiagnosis& D);

// The architecture of a PE file from its header: 32, 64, or 0 when it is no
// readable PE file.
int PeBitness(const std::wstring& Path);

// The usual cause of an activation or call failure, in a sentence; empty when
// there is nothing to add to the system's text.
std::wstring UsualCause(HRESULT Hr);

// What to do when a server of this computer (LocalServer32, its program Exe)
// could not be started: the program, its registration, this computer's DCOM
// launch permissions; no network is involved. UsualCause for a failure that
// is no failure to start.
std::wstring LocalStartCause(HRESULT Hr, const std::wstring& Exe);

}  // namespace tovi::opcprop

// The control channel of the local server OpcSim.exe: named kernel objects of
// the session, so that a test in another process can work the server's fault
// switches without an interface of its own (nothing to marshal, and it still
// works when the server's COM side no longer answers).
//
//   Alive     mutex, held by the server's main thread from start to exit: a
//             waiter gets it (or finds it abandoned) once the server is gone.
//   Shutdown  auto-reset event: every client with a shutdown sink gets
//             IOPCShutdown::ShutdownRequest(SimLocalShutdownReason).
//   Exit      auto-reset event: the process ends at once, nothing released
//             (a crash, as far as its clients can tell). Its class objects are
//             revoked first: Wine's activation service keeps the classes of a
//             process killed outright and hands their dead endpoints to every
//             later client ("RPC server unavailable") until it restarts.
//   Hang      auto-reset event: the server thread stops answering (no calls,
//             no callbacks) until Resume or Exit is set.
//   Resume    auto-reset event.
//   Ready     manual-reset event, set once the class objects are registered:
//             whoever starts the process itself (a benchmark) creates it
//             beforehand, then waits for it before it connects.
//   Push      auto-reset event: one data change of the first Count active
//             items of the group named Group (a TSimLocalPush in the shared
//             block PushBlock) of each class, from the server's own thread;
//             the server then writes the items sent to Sent and sets Pushed. For a server started with
//             --manual-clock, whose groups send nothing by themselves after
//             their first update.
//
// Options of the process besides /RegServer, /UnregServer and -Embedding:
//   --large <branches> <items-per-branch>  the large address space (Branch000.Item0000 ...)
//                                          in place of the demo one
//   --manual-clock                         values and updates move only when pushed
//   --pure-da3                             the DA 3.0 class without IOPCBrowseServerAddressSpace
//   --cold-cache                           cache reads know no value before an item's first data
//                                          change (TSimFaults::ColdCache)
//   --drop-callbacks                       no callback or stream reaches a client (TSimFaults::DropCallbacks)
//   --stray-completions                    a completion for a transaction the client never issued
//                                          precedes each write completion (TSimFaults::StrayCompletionFirst)
// Anything else ends the process with SimLocalUsageExitCode and a message on
// its standard error.
#pragma once

#include <windows.h>

#include <cstdint>

namespace tovi::sim {

inline constexpr const wchar_t* SimLocalAliveName = L"OpcSim.Local.Alive";
inline constexpr const wchar_t* SimLocalShutdownName = L"OpcSim.Local.Shutdown";
inline constexpr const wchar_t* SimLocalExitName = L"OpcSim.Local.Exit";
inline constexpr const wchar_t* SimLocalHangName = L"OpcSim.Local.Hang";
inline constexpr const wchar_t* SimLocalResumeName = L"OpcSim.Local.Resume";
inline constexpr const wchar_t* SimLocalReadyName = L"OpcSim.Local.Ready";
inline constexpr const wchar_t* SimLocalPushName = L"OpcSim.Local.Push";
inline constexpr const wchar_t* SimLocalPushedName = L"OpcSim.Local.Pushed";
inline constexpr const wchar_t* SimLocalPushBlockName = L"OpcSim.Local.PushBlock";
inline constexpr const wchar_t* SimLocalShutdownReason = L"The simulation server is shutting down";

// Exit code of the process ended by the Exit event.
inline constexpr unsigned SimLocalCrashExitCode = 3;
// Exit code of a server that found another one holding Alive (running or hung).
inline constexpr unsigned SimLocalBusyExitCode = 4;
// Exit code of a command line the server does not understand.
inline constexpr unsigned SimLocalUsageExitCode = 2;
// The most items --large serves (the process holds them all in memory).
inline constexpr uint64_t SimLocalMaxItems = 1000000;

// The shared block of the Push event. The server reads Group only up to its
// first NUL or the end of the array.
struct TSimLocalPush {
  wchar_t Group[64];
  uint32_t Count;
  uint32_t Sent;  // written by the server before it sets Pushed
};

// True when no local server runs: its Alive mutex is absent, free or abandoned
// (for the server's clients: tests and benchmarks).
inline bool SimLocalServerGone() {
  HANDLE M = OpenMutexW(SYNCHRONIZE, FALSE, SimLocalAliveName);
  if (!M) return true;
  const DWORD W = WaitForSingleObject(M, 0);
  const bool Gone = W == WAIT_OBJECT_0 || W == WAIT_ABANDONED;
  if (Gone) ReleaseMutex(M);
  CloseHandle(M);
  return Gone;
}

}  // namespace tovi::sim

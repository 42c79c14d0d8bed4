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
#pragma once

namespace tovi::sim {

inline constexpr const wchar_t* SimLocalAliveName = L"OpcSim.Local.Alive";
inline constexpr const wchar_t* SimLocalShutdownName = L"OpcSim.Local.Shutdown";
inline constexpr const wchar_t* SimLocalExitName = L"OpcSim.Local.Exit";
inline constexpr const wchar_t* SimLocalHangName = L"OpcSim.Local.Hang";
inline constexpr const wchar_t* SimLocalResumeName = L"OpcSim.Local.Resume";
inline constexpr const wchar_t* SimLocalShutdownReason = L"The simulation server is shutting down";

// Exit code of the process ended by the Exit event.
inline constexpr unsigned SimLocalCrashExitCode = 3;

}  // namespace tovi::sim

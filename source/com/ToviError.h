/// @file
/// The OPC result codes the library knows: symbolic names, messages, and the
/// check that turns a failed HRESULT into an exception.
#pragma once

#include <windows.h>

#include <string>

namespace tovi {

/// The message for Code; empty for a code without one.
std::wstring ErrorCodeToText(HRESULT Code);
/// The symbolic name for Code; "E_UNKNOWN" for a code the catalogue does not hold.
std::wstring ErrorCodeToName(HRESULT Code);
/// The message RaiseOPCError raises for Code: "<name> <message>" for a code of
/// the catalogue with a message, else the system's text for it.
std::wstring ErrorCodeToMessage(HRESULT Code);
/// Raises EOPCException "<name> <message>" for a code with a message, else the
/// system's COM error (EOleSysError).
[[noreturn]] void RaiseOPCError(HRESULT Code);
/// Returns for every success code; raises for a failed one.
inline void OPCCheck(HRESULT Result) {
  if (FAILED(Result)) RaiseOPCError(Result);
}

}  // namespace tovi

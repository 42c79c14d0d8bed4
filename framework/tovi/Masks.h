/// @file
/// File-mask matching: "*" any run of characters, "?" exactly one, "[a-z]" one
/// character of a set, "[!0-9]" one character outside it. The whole text must
/// match; ASCII letters match without regard to case.
#pragma once

#include <string>

namespace tovi {

/// Raises EMaskException "'<mask>' is an invalid mask at (<position>)" for a
/// malformed mask (an unclosed or empty set, a reversed range).
bool MatchesMask(const std::wstring& Text, const std::wstring& Mask);

}  // namespace tovi

// Name filters of the browse calls: the wildcard syntax the OPC standard
// recommends (that of the Visual Basic LIKE operator), matched without regard
// to case.
//   ?  any one character        *  any run of characters, also none
//   #  any one digit 0-9        [list] one character of the list, [!list] one not in it,
//                                      ranges such as a-z inside the brackets
#pragma once

#include <string>
#include <vector>

namespace tovi::sim {

class TSimFilter {
public:
  // An empty pattern matches everything.
  TSimFilter() = default;
  // Raises EOleSysError(OPC_E_INVALIDFILTER) for a malformed pattern (an
  // unclosed or empty bracket list, a reversed range).
  explicit TSimFilter(const std::wstring& Pattern);

  bool Matches(const std::wstring& Text) const;
  bool IsEmpty() const { return FTokens.empty(); }

private:
  struct TToken {
    enum TKind { Literal, AnyOne, AnyRun, Digit, Set } Kind;
    wchar_t Ch = 0;
    bool Negated = false;
    std::vector<std::pair<wchar_t, wchar_t>> Ranges;
  };
  bool MatchFrom(size_t Token, const std::wstring& Text, size_t Pos) const;
  std::vector<TToken> FTokens;
};

// True when Pattern is well-formed (see TSimFilter).
bool SimFilterIsValid(const std::wstring& Pattern);

}  // namespace tovi::sim

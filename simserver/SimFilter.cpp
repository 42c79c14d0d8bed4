/*
 * Compiles a wildcard pattern once into a list of tokens, then matches names against that list,
 * backtracking only at star tokens. Both the pattern and the text are folded to upper case, so
 * matching ignores case. Bracket lists are stored as ranges of folded bounds.
 */
#include "SimFilter.h"

#include <cwctype>

#include "_opcda.h"
#include "tovi/SysUtils.h"

namespace tovi::sim {

namespace {
// Both the pattern and the text pass through this upper-case fold, so 'a' and 'A' compare equal.
wchar_t Fold(wchar_t C) { return static_cast<wchar_t>(std::towupper(C)); }
}  // namespace

TSimFilter::TSimFilter(const std::wstring& Pattern) {
  for (size_t I = 0; I < Pattern.size(); ++I) {
    const wchar_t C = Pattern[I];
    TToken T{TToken::Literal};
    switch (C) {
      case L'?': T.Kind = TToken::AnyOne; break;
      case L'*':
        // A run of stars is one star; it keeps the backtracking linear.
        if (!FTokens.empty() && FTokens.back().Kind == TToken::AnyRun) continue;
        T.Kind = TToken::AnyRun;
        break;
      case L'#': T.Kind = TToken::Digit; break;
      case L'[': {
        T.Kind = TToken::Set;
        // J scans the bracket body. First marks where the list starts after an optional '!', so
        // "[]" and "[!]" both count as empty.
        size_t J = I + 1;
        if (J < Pattern.size() && Pattern[J] == L'!') {
          T.Negated = true;
          ++J;
        }
        const size_t First = J;
        while (J < Pattern.size() && Pattern[J] != L']') {
          wchar_t Lo = Pattern[J], Hi = Lo;
          // A '-' between two characters makes a range; at either end it is literal.
          if (J + 2 < Pattern.size() && Pattern[J + 1] == L'-' && Pattern[J + 2] != L']') {
            Hi = Pattern[J + 2];
            J += 2;
          }
          // Compares the folded bounds, so "[z-a]" and "[Z-a]" are both refused.
          if (Fold(Hi) < Fold(Lo)) throw EOleSysError(L"Reversed range in filter", OPC_E_INVALIDFILTER);
          T.Ranges.emplace_back(Fold(Lo), Fold(Hi));
          ++J;
        }
        // J past the end means there is no closing ']'. J equal to First means the list is empty.
        if (J >= Pattern.size() || J == First) throw EOleSysError(L"Malformed filter", OPC_E_INVALIDFILTER);
        I = J;
        break;
      }
      default: T.Ch = Fold(C); break;
    }
    FTokens.push_back(std::move(T));
  }
}

// An empty token list matches any text, including an empty one.
bool TSimFilter::Matches(const std::wstring& Text) const { return FTokens.empty() || MatchFrom(0, Text, 0); }

// Matches the tokens from index Token against Text from Pos. Each non-star token consumes exactly
// one character, and the text must be used up when the tokens run out.
bool TSimFilter::MatchFrom(size_t Token, const std::wstring& Text, size_t Pos) const {
  for (; Token < FTokens.size(); ++Token) {
    const TToken& T = FTokens[Token];
    if (T.Kind == TToken::AnyRun) {
      // A star tries every split from Pos through the end of the text, the empty run included.
      // Example: "A*" against "AB": the star tries P=1, which fails because one character is left,
      // then P=2, which succeeds.
      for (size_t P = Pos; P <= Text.size(); ++P)
        if (MatchFrom(Token + 1, Text, P)) return true;
      return false;
    }
    if (Pos >= Text.size()) return false;
    const wchar_t C = Fold(Text[Pos]);
    switch (T.Kind) {
      case TToken::Literal:
        if (C != T.Ch) return false;
        break;
      case TToken::AnyOne: break;
      case TToken::Digit:
        // Tests the unfolded character, and only ASCII 0-9 counts as a digit.
        if (Text[Pos] < L'0' || Text[Pos] > L'9') return false;
        break;
      case TToken::Set: {
        bool In = false;
        for (auto& R : T.Ranges) In = In || (C >= R.first && C <= R.second);
        // A plain list needs the character to be in the set; a "[!...]" list needs it to be
        // outside.
        if (In == T.Negated) return false;
        break;
      }
      default: break;
    }
    ++Pos;
  }
  return Pos == Text.size();
}

// Tells validity by building a filter and catching the EOleSysError that the constructor throws.
bool SimFilterIsValid(const std::wstring& Pattern) {
  try {
    TSimFilter F(Pattern);
    return true;
  } catch (const EOleSysError&) {
    return false;
  }
}

}  // namespace tovi::sim

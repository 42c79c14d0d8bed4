/*
 * Matches text against a file-style mask. The mask may use '*' for any run of characters, '?' for
 * any single character, '[...]' or '[!...]' for a set with ranges, and literals for everything
 * else. Compile turns the mask into a list of TStep before each match, and MatchesMask walks that
 * list over the text, backtracking only to the last star. Comparison ignores case for ASCII
 * letters only. A malformed mask throws EMaskException, giving the 1-based position of the fault.
 */
#include "tovi/Masks.h"

#include <vector>

#include "tovi/SysUtils.h"

namespace tovi {

namespace {

// Only ASCII a to z are folded. Every other character compares exactly.
wchar_t Fold(wchar_t C) { return (C >= L'a' && C <= L'z') ? static_cast<wchar_t>(C - 32) : C; }

struct TStep {
  enum TKind { skLiteral, skAnyChar, skAnyText, skSet } Kind;
  wchar_t Char = 0;
  bool Negated = false;
  // Range bounds are folded when the mask is compiled, and Matches folds the text character, so
  // "[a-c]" matches 'B'.
  std::vector<std::pair<wchar_t, wchar_t>> Ranges;  // folded

  bool Matches(wchar_t C) const {
    C = Fold(C);
    switch (Kind) {
      case skLiteral: return C == Char;
      case skAnyChar: return true;
      case skSet: {
        bool In = false;
        for (const auto& R : Ranges) In = In || (C >= R.first && C <= R.second);
        return In != Negated;
      }
      default: return false;
    }
  }
};

std::vector<TStep> Compile(const std::wstring& Mask) {
  auto Invalid = [&](size_t Pos) -> EMaskException {
    return EMaskException(Format(L"'%ls' is an invalid mask at (%u)", Mask.c_str(), static_cast<unsigned>(Pos + 1)));
  };
  std::vector<TStep> Steps;
  for (size_t I = 0; I < Mask.size(); ++I) {
    wchar_t C = Mask[I];
    if (C == L'*') {
      // Runs of stars collapse into a single step, so "a**b" compiles the same as "a*b".
      if (Steps.empty() || Steps.back().Kind != TStep::skAnyText) Steps.push_back({TStep::skAnyText});
    } else if (C == L'?') {
      Steps.push_back({TStep::skAnyChar});
    } else if (C == L'[') {
      size_t Start = I;
      TStep S{TStep::skSet};
      ++I;
      if (I < Mask.size() && Mask[I] == L'!') {
        S.Negated = true;
        ++I;
      }
      while (I < Mask.size() && Mask[I] != L']') {
        wchar_t Lo = Fold(Mask[I]), Hi = Lo;
        // A '-' just before ']' is taken literally, so "[a-]" holds both 'a' and '-'.
        if (I + 2 < Mask.size() && Mask[I + 1] == L'-' && Mask[I + 2] != L']') {
          Hi = Fold(Mask[I + 2]);
          if (Hi < Lo) throw Invalid(I);
          I += 2;
        }
        S.Ranges.push_back({Lo, Hi});
        ++I;
      }
      // An unclosed '[', and empty sets such as "[]" or "[!]", are errors reported at the position
      // of the '['.
      if (I >= Mask.size() || S.Ranges.empty()) throw Invalid(Start);
      Steps.push_back(S);
    } else {
      Steps.push_back({TStep::skLiteral, Fold(C)});
    }
  }
  return Steps;
}

}  // namespace

bool MatchesMask(const std::wstring& Text, const std::wstring& Mask) {
  std::vector<TStep> Steps = Compile(Mask);
  // Wildcard matching with one backtrack point: the last "*" seen.
  size_t T = 0, S = 0, StarStep = std::wstring::npos, StarText = 0;
  // On a mismatch after a star, the star absorbs one more character and matching restarts just
  // after it. Example: "abXc" against "a*c": 'b' fails against 'c', so the star takes 'b' and then
  // 'X', and 'c' matches.
  while (T < Text.size()) {
    if (S < Steps.size() && Steps[S].Kind == TStep::skAnyText) {
      StarStep = S++;
      StarText = T;
    } else if (S < Steps.size() && Steps[S].Matches(Text[T])) {
      ++S;
      ++T;
    } else if (StarStep != std::wstring::npos) {
      S = StarStep + 1;
      T = ++StarText;
    } else {
      return false;
    }
  }
  while (S < Steps.size() && Steps[S].Kind == TStep::skAnyText) ++S;
  // Trailing stars match empty text, so "ab" matches "ab*".
  return S == Steps.size();
}

}  // namespace tovi

// Damaged stored text: a fixed series of mutations of what a component saves
// (bytes flipped, inserted, deleted, truncations, long strings, deep nesting,
// non-ASCII and NUL bytes), each loaded back into the component.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ToviComn.h"

namespace tovi::test {

inline std::string SavedText(TToviSvr& S) {
  TMemoryStream M;
  S.SaveToStream(M);
  return std::string(M.Data().begin(), M.Data().end());
}

inline void LoadedText(TToviSvr& S, const std::string& Text) {
  TMemoryStream M;
  M.WriteString(Text);
  M.SetPosition(0);
  S.LoadFromStream(M);
}

// Every load either succeeds or raises the library's parse or read error, and a
// failed one leaves the saved text byte for byte as it was. S must be inactive.
inline void ExpectMutationsHandled(TToviSvr& S, int Count) {
  const std::string Base = SavedText(S);
  std::mt19937 Rng(20261215);
  auto Pick = [&](size_t N) { return static_cast<size_t>(Rng() % (N ? N : 1)); };
  const std::string Inserts[] = {std::string(1, '\0'), "\xC3\xA9", "\xFF\xFE", "'", "<", "(", "#0", "#65535",
                                 "= ", "end\r\n", "item ", "\r\n  Bogus = 1", "9999999999999999999"};
  int Failed = 0;
  for (int I = 0; I < Count; ++I) {
    std::string T = Base;
    switch (I % 8) {
      case 0: T[Pick(T.size())] ^= static_cast<char>(1 << Pick(8)); break;
      case 1: T.insert(Pick(T.size() + 1), 1, static_cast<char>(Rng())); break;
      case 2: T.erase(Pick(T.size()), 1 + Pick(4)); break;
      case 3: T.resize(Pick(T.size())); break;
      case 4: T.insert(Pick(T.size() + 1), Inserts[Pick(std::size(Inserts))]); break;
      case 5: T.insert(Pick(T.size() + 1), std::string(I % 800 == 5 ? 1 << 20 : 1000 + Pick(5000), 'x')); break;
      case 6: {
        std::string Deep;
        for (size_t D = 0, N = 10 + Pick(3000); D < N; ++D) Deep += "<item Tag = ";
        T.insert(Pick(T.size() + 1), Deep);
        break;
      }
      case 7:
        for (int K = 0; K < 5; ++K) T[Pick(T.size())] = static_cast<char>(Rng());
        break;
    }
    bool Loaded = false;
    try {
      LoadedText(S, T);
      Loaded = true;
    } catch (const EParserError&) {
      ++Failed;
    } catch (const EReadError&) {
      ++Failed;
    } catch (const Exception& E) {
      ADD_FAILURE() << "mutation " << I << ": " << WideToUtf8(E.Message());
    }
    if (!Loaded) {
      ASSERT_EQ(SavedText(S), Base) << "mutation " << I << " failed and changed the component";
    }
    if (SavedText(S) != Base) {
      ASSERT_NO_THROW(LoadedText(S, Base)) << "mutation " << I;
      ASSERT_EQ(SavedText(S), Base);
    }
    ASSERT_FALSE(S.Active());
  }
  EXPECT_GT(Failed, Count / 4);  // the mutations do reach the error paths
}

}  // namespace tovi::test

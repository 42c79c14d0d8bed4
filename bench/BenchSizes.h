// Benchmarks measured at several sizes: the sizes from the command line (or the
// defaults), and one row per size and work with library, raw, ratio and the
// growth against the size before, so that growth that is not linear shows.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tovi::bench {

// The sizes named as arguments (positive whole numbers), else Defaults.
inline std::vector<size_t> SizesFromArgs(int argc, char** argv, std::vector<size_t> Defaults) {
  std::vector<size_t> Sizes;
  for (int I = 1; I < argc; ++I) {
    char* End = nullptr;
    unsigned long long V = std::strtoull(argv[I], &End, 10);
    if (End == argv[I] || *End || V == 0) {
      std::fprintf(stderr, "not a size: %s\n", argv[I]);
      continue;
    }
    Sizes.push_back(static_cast<size_t>(V));
  }
  return Sizes.empty() ? Defaults : Sizes;
}

// Prints the rows; remembers each work's last figures for the growth column.
class TSizeTable {
public:
  void Header() const {
    std::printf("%-36s %8s %11s %11s %7s %15s\n", "work", "items", "library ms", "raw ms", "ratio",
                "growth lib/raw");
  }
  void Row(const std::string& Work, size_t Items, double Lib, double Raw) {
    std::printf("%-36s %8zu %11.2f %11.2f %6.2fx", Work.c_str(), Items, Lib, Raw, Lib / Raw);
    auto It = FLast.find(Work);
    if (It != FLast.end()) {
      const TFigures& L = It->second;
      std::printf("   %5.1fx/%5.1fx (%zux)", Lib / L.Lib, Raw / L.Raw, Items / (L.Items ? L.Items : 1));
    }
    std::printf("\n");
    std::fflush(stdout);
    FLast[Work] = {Items, Lib, Raw};
  }

private:
  struct TFigures {
    size_t Items;
    double Lib, Raw;
  };
  std::map<std::string, TFigures> FLast;
};

}  // namespace tovi::bench

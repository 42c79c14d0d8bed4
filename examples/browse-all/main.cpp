// browse-all: connects to the OPC DA server named on the command line and
// walks its whole address space, one branch at a time, printing it as a tree:
// a branch as its name and "/", an item as its item ID, each indented by its
// depth. Ends with the number of branches and items found.
//
//   browse-all SERVER [--computer NAME]
//
// Exit codes: 0 ok, 1 part of the address space could not be listed, 2 usage,
// 3 no connection.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include <Tovi.h>
#include <ToviCOMDA.h>
#include <ToviVersion.h>

using namespace tovi;

namespace {

void Print(const std::wstring& Line) {
  std::fputws((Line + L"\n").c_str(), stdout);
  std::fflush(stdout);
}

// A server whose tree never ends (a branch that contains itself) would keep a
// walk going for ever: go no deeper than this.
constexpr int MaxDepth = 32;

struct TWalk {
  TToviBrowser& B;
  long Branches = 0, Items = 0;
  bool Complete = true;

  // Lists the branch whose item ID is BranchId (empty: the root) and, one
  // after the other, every branch below it.
  void Branch(const std::wstring& BranchId, int Depth) {
    const std::wstring Indent(2 * (Depth + 1), L' ');
    if (BranchId.empty()) {
      B.MovetoRoot();
    } else {
      // Moveto takes a branch's fully qualified ID: no need to walk back up.
      TToviBrowseItem Target;
      Target.Name = Target.ItemName = BranchId;
      if (!B.Moveto(&Target)) {
        Print(Indent + L"(cannot move into " + BranchId + L")");
        Complete = false;
        return;
      }
    }
    // Each listing empties the browser's Items(): keep what the walk still
    // needs (the branches) before the next one.
    B.ShowBranches();
    std::vector<std::pair<std::wstring, std::wstring>> Children;  // name, item ID
    for (TToviBrowseItem* E : B.Items().Entries()) Children.emplace_back(E->Name, E->ItemName);
    B.ShowLeafs(false);
    for (TToviBrowseItem* E : B.Items().Entries()) {
      Print(Indent + E->ItemId());
      ++Items;
    }
    if (const std::wstring Why = B.Incomplete(); !Why.empty()) {
      Print(Indent + L"(listing incomplete: " + Why + L")");
      Complete = false;
    }
    for (const auto& [Name, Id] : Children) {
      Print(Indent + Name + L"/");
      ++Branches;
      if (Depth + 1 >= MaxDepth) {
        Print(Indent + L"  (deeper than " + std::to_wstring(MaxDepth) + L" levels: not listed)");
        Complete = false;
        continue;
      }
      Branch(Id, Depth + 1);
    }
  }
};

int Usage(const wchar_t* Why) {
  std::fwprintf(stderr, L"browse-all: %ls\nusage: browse-all SERVER [--computer NAME]\n", Why);
  return 2;
}

}  // namespace

int wmain(int Argc, wchar_t** Argv) {
  std::wstring Server, Computer;
  for (int I = 1; I < Argc; ++I) {
    const std::wstring Arg = Argv[I];
    if (Arg == L"--computer" && I + 1 < Argc)
      Computer = Argv[++I];
    else if (Arg.rfind(L"--", 0) == 0 || !Server.empty())
      return Usage((L"unexpected " + Arg).c_str());
    else
      Server = Arg;
  }
  if (Server.empty()) return Usage(L"a server is needed");
  Print(L"browse-all on Tovi " TOVI_VERSION_WSTRING);

  TComApartment Com;
  if (FAILED(Com.Result())) return Usage(L"COM could not be initialised");
  // Before any server object: DCOM fixes a process's security on first use.
  InitializeComSecurity();

  TOwned<TToviServer> S(new TToviServer(nullptr));
  S->SetClientName(L"browse-all");
  try {
    S->Connect(Server, Computer);
  } catch (const Exception& E) {
    std::fwprintf(stderr, L"browse-all: %ls\n", E.Message().c_str());
    return 3;
  }

  // Browsing is synchronous: no message loop is needed.
  TToviBrowser* B = S->Browser();
  if (!B->SupportsBrowsing()) {
    std::fwprintf(stderr, L"browse-all: %ls offers no browsing of its address space\n", Server.c_str());
    return 1;
  }
  Print(L"== the address space of " + Server +
        (B->Organization() == 2 ? L" (flat)" : L" (hierarchical)"));
  TWalk Walk{*B};
  try {
    Walk.Branch(L"", 0);
  } catch (const Exception& E) {
    // The browser raises EOPCBrowserException for what the server refused,
    // and when a listing goes beyond its limits.
    std::fwprintf(stderr, L"browse-all: %ls\n", E.Message().c_str());
    return 1;
  }
  Print(L"== " + std::to_wstring(Walk.Branches) + L" branches, " + std::to_wstring(Walk.Items) + L" items");
  if (!Walk.Complete) {
    std::fwprintf(stderr, L"browse-all: part of the address space could not be listed\n");
    return 1;
  }
  return 0;
}

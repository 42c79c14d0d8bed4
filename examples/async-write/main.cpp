// async-write: writes values to items of the OPC DA server named on the
// command line in one asynchronous call, waits for the server's completion and
// reports each item's outcome; then reads the items back from the device.
//
//   async-write SERVER [--computer NAME] ITEMID=VALUE...
//
// A value is converted to the item's own data type before it is sent.
// An asynchronous write fails in three places, and each is handled below:
//   1. the call as a whole (no connection, the server refuses the call):
//      an exception from AsyncWrite;
//   2. an item the server refuses at once (unknown to it, not writable, a
//      value it cannot take): AsyncWrite answers false, the reason is in that
//      item's LastError();
//   3. an item the server accepted but could not write: the completion comes
//      through OnWriteError with the item's LastError() set.
//
// Exit codes: 0 every item written, 1 an item failed, 2 usage, 3 no
// connection or no completion.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <tovi/Threads.h>
#include <Tovi.h>
#include <ToviCOMDA.h>
#include <ToviError.h>
#include <ToviVersion.h>

using namespace tovi;

namespace {

void Print(const std::wstring& Line) {
  std::fputws((Line + L"\n").c_str(), stdout);
  std::fflush(stdout);
}

// The library calls its handlers from this thread's message loop: serve it
// until Done answers true or the time is up.
bool PumpUntil(const std::function<bool()>& Done, DWORD TimeoutMs) {
  const ULONGLONG End = GetTickCount64() + TimeoutMs;
  while (!Done()) {
    const ULONGLONG Now = GetTickCount64();
    if (Now >= End) return false;
    HANDLE Sync = SyncEvent();
    MsgWaitForMultipleObjects(1, &Sync, FALSE, static_cast<DWORD>(End - Now), QS_ALLINPUT);
    MSG Msg;
    while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&Msg);
      DispatchMessageW(&Msg);
    }
    CheckSynchronize();
  }
  return true;
}

// Text to the item's canonical data type, so that the server gets what it
// expects rather than text it may refuse to convert.
HRESULT Convert(const std::wstring& Text, VARTYPE Type, TVariant& Out) {
  TVariant Source(Text);
  if (Type == VT_EMPTY || Type == VT_BSTR || Type == VT_VARIANT || (Type & VT_ARRAY)) {
    Out = Source;
    return S_OK;
  }
  return VariantChangeTypeEx(Out.put(), const_cast<VARIANT*>(Source.get()), LOCALE_INVARIANT, 0, Type);
}

int Usage(const wchar_t* Why) {
  std::fwprintf(stderr, L"async-write: %ls\nusage: async-write SERVER [--computer NAME] ITEMID=VALUE...\n", Why);
  return 2;
}

}  // namespace

int wmain(int Argc, wchar_t** Argv) {
  std::wstring Server, Computer;
  std::vector<std::pair<std::wstring, std::wstring>> Writes;  // item ID, value text
  for (int I = 1; I < Argc; ++I) {
    const std::wstring Arg = Argv[I];
    if (Arg == L"--computer" && I + 1 < Argc)
      Computer = Argv[++I];
    else if (Arg.rfind(L"--", 0) == 0)
      return Usage((L"unknown option " + Arg).c_str());
    else if (Server.empty())
      Server = Arg;
    else if (const size_t Eq = Arg.find(L'='); Eq != std::wstring::npos && Eq > 0)
      Writes.emplace_back(Arg.substr(0, Eq), Arg.substr(Eq + 1));
    else
      return Usage((L"not ITEMID=VALUE: " + Arg).c_str());
  }
  if (Server.empty() || Writes.empty()) return Usage(L"a server and at least one ITEMID=VALUE are needed");
  Print(L"async-write on Tovi " TOVI_VERSION_WSTRING);

  TComApartment Com;
  if (FAILED(Com.Result())) return Usage(L"COM could not be initialised");
  // Before any server object: DCOM fixes a process's security on first use.
  InitializeComSecurity();

  TOwned<TToviServer> S(new TToviServer(nullptr));
  S->SetClientName(L"async-write");
  // A server that dies while the program waits for its completion is noticed.
  S->SetKeepAlive(2000);
  try {
    S->Connect(Server, Computer);
  } catch (const Exception& E) {
    std::fwprintf(stderr, L"async-write: %ls\n", E.Message().c_str());
    return 3;
  }

  // The completion arrives through the group's subscription. The group is
  // inactive: data changes of its items would otherwise replace the errors
  // the completion reports.
  S->OPCGroupDefault()->SetIsActive(false);
  TToviGroup* G = S->OPCGroups()->Add(L"async-write");
  for (const auto& W : Writes) G->OPCItems()->AddItem(W.first, true);
  G->OPCItems()->OPCAddAllItems(false);

  int Exit = 0;
  std::vector<std::wstring> Outcome(Writes.size());  // by the item's index in the group
  TToviItemList List;
  for (TToviItem* I : G->OPCItems()->Entries()) {
    const size_t At = static_cast<size_t>(I->Index());
    if (I->ServerHandle() == -1) {
      Outcome[At] = L"not added: " + ErrorCodeToMessage(I->LastError());
      continue;
    }
    TVariant Value;
    if (HRESULT Hr = Convert(Writes[At].second, static_cast<VARTYPE>(I->CanonicalDatatype()), Value); FAILED(Hr)) {
      Outcome[At] = L"'" + Writes[At].second + L"' does not convert to the item's type: " + ErrorCodeToMessage(Hr);
      continue;
    }
    // The value a list write sends for each item. (WriteAsync(value) writes a
    // single item in a call of its own.)
    I->FWantValue = Value;
    List.Add(I);
  }

  // Items the server accepted, until their completion reports them.
  std::vector<TToviItem*> Pending;
  auto Completed = [&](TObject*, TToviItemList* Done) {
    // The list holds the items of one completion, each with its own result;
    // it belongs to the library and lives during the handler only.
    for (TToviItem* I : Done->Entries()) {
      auto P = std::find(Pending.begin(), Pending.end(), I);
      if (P == Pending.end()) continue;
      Pending.erase(P);
      Outcome[static_cast<size_t>(I->Index())] =
          I->LastError() == 0 ? L"written" : L"failed: " + ErrorCodeToMessage(I->LastError());
    }
  };
  // Without OnWriteError a failed completion would raise inside the queued
  // handler, where the library discards it: nobody would learn of it.
  S->OnWriteComplete = Completed;
  S->OnWriteError = Completed;

  if (List.Count() > 0) {
    Print(L"== writing " + std::to_wstring(List.Count()) + L" items in one asynchronous call");
    try {
      // Pending before the call: a completion may be handled while the call
      // still waits for the server's answer.
      for (TToviItem* I : List.Entries()) Pending.push_back(I);
      // False: at least one item was refused at once; the others are under way.
      if (!G->AsyncWrite(&List))
        for (TToviItem* I : List.Entries()) {
          auto P = std::find(Pending.begin(), Pending.end(), I);
          if (P == Pending.end() || I->LastError() == 0) continue;
          Pending.erase(P);
          Outcome[static_cast<size_t>(I->Index())] = L"refused: " + ErrorCodeToMessage(I->LastError());
        }
    } catch (const Exception& E) {
      // The call as a whole failed: nothing was written.
      std::fwprintf(stderr, L"async-write: the write failed: %ls\n", E.Message().c_str());
      return 3;
    }
    // The program goes on while the server writes; here it just waits, serving
    // the message loop the completion arrives through. Bounded: a server may
    // never answer.
    if (!PumpUntil([&] { return Pending.empty() || !S->Active(); }, 10000)) {
      std::fwprintf(stderr, L"async-write: no completion within 10 s\n");
      return 3;
    }
    if (!Pending.empty()) {
      std::fwprintf(stderr, L"async-write: the connection was lost before the completion came\n");
      return 3;
    }
  }
  S->OnWriteComplete = S->OnWriteError = nullptr;

  for (TToviItem* I : G->OPCItems()->Entries()) {
    const std::wstring& Text = Outcome[static_cast<size_t>(I->Index())];
    if (Text != L"written") Exit = 1;
    Print(I->ItemID() + L": " + Text);
  }

  // What the device holds now: a read from the device, not the server's cache.
  if (List.Count() > 0) {
    Print(L"== read back from the device");
    try {
      G->SyncRead(&List, false);
      for (TToviItem* I : List.Entries())
        Print(I->ItemID() + L" = " + (I->LastError() == 0 ? I->ValueStr() + L"  [" + I->QualityAsString() + L"]"
                                                          : ErrorCodeToMessage(I->LastError())));
    } catch (const Exception& E) {
      std::fwprintf(stderr, L"async-write: the read failed: %ls\n", E.Message().c_str());
      Exit = 1;
    }
  }
  if (Exit) std::fwprintf(stderr, L"async-write: not every item was written\n");
  return Exit;
}

// opcprop: the property info form's job without a window, for scripts and
// headless machines. Lists OPC DA servers, shows a server's status and the data
// type, description and access rights of items.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ItemInfo.h"
#include "Tovi.h"
#include "ToviCOMDA.h"
#include "ToviError.h"
#include "ToviMasks.h"

using namespace tovi;

namespace {

enum TExit { exOk = 0, exItemFailed = 1, exUsage = 2, exConnection = 3 };

const wchar_t Usage[] =
    L"usage: opcprop servers [--computer NAME] [--json]\n"
    L"       opcprop status --server NAME [--computer NAME] [--json]\n"
    L"       opcprop props --server NAME [--computer NAME] [--all] [--json] ITEMID...\n"
    L"       opcprop browse --server NAME [--computer NAME] [--path ITEMID] [--flat] [--filter MASK]\n"
    L"                      [--branches|--items] [--type VARTYPE] [--readable] [--writable] [--json]";

struct TUsageError {
  std::wstring Msg;
};
struct THelpAsked {};

struct TArgs {
  std::wstring Command, Server, Computer;
  bool Json = false, All = false;
  std::vector<std::wstring> Items;
  // browse
  std::wstring Path, Filter;
  bool Flat = false, Branches = false, Leaves = false;
  ToviADatatype Type = vtEMPTY;
  ToviAcesstype Rights = 0;
};

TArgs ParseArgs(int Argc, wchar_t** Argv) {
  TArgs A;
  for (int I = 1; I < Argc; ++I)
    if (std::wstring(Argv[I]) == L"--help" || std::wstring(Argv[I]) == L"-h") throw THelpAsked{};
  if (Argc < 2) throw TUsageError{L"no command given"};
  A.Command = Argv[1];
  if (A.Command != L"servers" && A.Command != L"status" && A.Command != L"props" && A.Command != L"browse")
    throw TUsageError{L"unknown command '" + A.Command + L"'"};
  const bool Browse = A.Command == L"browse";
  for (int I = 2; I < Argc; ++I) {
    std::wstring Arg = Argv[I];
    auto Value = [&]() -> std::wstring {
      if (I + 1 >= Argc) throw TUsageError{Arg + L" needs a value"};
      return Argv[++I];
    };
    if (Arg == L"--json")
      A.Json = true;
    else if (Arg == L"--all" && A.Command == L"props")
      A.All = true;
    else if (Arg == L"--computer")
      A.Computer = Value();
    else if (Arg == L"--server" && A.Command != L"servers")
      A.Server = Value();
    else if (Browse && Arg == L"--path")
      A.Path = Value();
    else if (Browse && Arg == L"--filter")
      A.Filter = Value();
    else if (Browse && Arg == L"--flat")
      A.Flat = true;
    else if (Browse && Arg == L"--branches")
      A.Branches = true;
    else if (Browse && Arg == L"--items")
      A.Leaves = true;
    else if (Browse && Arg == L"--readable")
      A.Rights |= 1u << opcReadable;
    else if (Browse && Arg == L"--writable")
      A.Rights |= 1u << opcWritable;
    else if (Browse && Arg == L"--type") {
      std::wstring T = Value();
      if (T.empty() || T.size() > 2 || T.find_first_not_of(L"0123456789") != std::wstring::npos || std::stoi(T) > 31)
        throw TUsageError{L"--type takes a VARTYPE number from 0 to 31, not '" + T + L"'"};
      A.Type = static_cast<ToviADatatype>(std::stoi(T));
    }
    else if (Arg == L"--")
      for (++I; I < Argc; ++I) A.Items.push_back(Argv[I]);
    else if (Arg.rfind(L"--", 0) == 0)
      throw TUsageError{L"unknown option '" + Arg + L"' for " + A.Command};
    else if (A.Command == L"props")
      A.Items.push_back(Arg);
    else
      throw TUsageError{L"unexpected argument '" + Arg + L"'"};
  }
  if (A.Command != L"servers" && A.Server.empty()) throw TUsageError{L"--server is required"};
  if (A.Command == L"props" && A.Items.empty()) throw TUsageError{L"no item ID given"};
  if (A.Branches && A.Leaves) throw TUsageError{L"--branches and --items exclude each other"};
  if (A.Branches && A.Flat) throw TUsageError{L"a flat listing holds items only: --branches cannot go with --flat"};
  if (!A.Filter.empty()) {
    try {
      MatchesMask(std::wstring(), A.Filter);
    } catch (const Exception& E) {
      throw TUsageError{L"--filter '" + A.Filter + L"' is no valid mask: " + E.Message()};
    }
  }
  return A;
}

// ---------------------------------------------------------------- output

// A console gets the text through its wide-character output (item IDs and
// system messages in any script, whatever its code page); a file or pipe gets
// UTF-8.
void Write(DWORD Which, FILE* Stream, const std::wstring& S) {
  HANDLE H = GetStdHandle(Which);
  DWORD Mode = 0;
  if (H && H != INVALID_HANDLE_VALUE && GetConsoleMode(H, &Mode)) {
    std::fflush(Stream);
    std::wstring Text;
    for (wchar_t C : S) {
      if (C == L'\n') Text += L'\r';
      Text += C;
    }
    for (size_t At = 0; At < Text.size();) {
      DWORD Written = 0;
      DWORD Chunk = static_cast<DWORD>(std::min<size_t>(Text.size() - At, 16384));
      if (!WriteConsoleW(H, Text.data() + At, Chunk, &Written, nullptr) || Written == 0) break;
      At += Written;
    }
    return;
  }
  std::string U = WideToUtf8(S);
  std::fwrite(U.data(), 1, U.size(), Stream);
}

void Out(const std::wstring& S) { Write(STD_OUTPUT_HANDLE, stdout, S); }
void Err(const std::wstring& S) { Write(STD_ERROR_HANDLE, stderr, S + L"\n"); }

std::wstring JsonString(const std::wstring& S) {
  std::wstring R = L"\"";
  for (wchar_t C : S) {
    switch (C) {
      case L'"': R += L"\\\""; break;
      case L'\\': R += L"\\\\"; break;
      case L'\n': R += L"\\n"; break;
      case L'\r': R += L"\\r"; break;
      case L'\t': R += L"\\t"; break;
      default:
        if (C < 0x20)
          R += Format(L"\\u%04x", static_cast<unsigned>(C));
        else
          R += C;
    }
  }
  return R + L"\"";
}

std::wstring JsonOptString(bool Has, const std::wstring& S) { return Has ? JsonString(S) : L"null"; }

// The data type as the number the server gives; text that is no number stays text.
std::wstring JsonDataType(const TItemInfo& I) {
  if (!I.HasDataType) return L"null";
  if (!I.DataType.empty() && I.DataType.find_first_not_of(L"0123456789") == std::wstring::npos) return I.DataType;
  return JsonString(I.DataType);
}

std::wstring KindsText(tToviServerSet Kinds, bool Json) {
  static const wchar_t* Names[] = {L"DA1", L"DA2", L"DA3", L"AE", L"BA1", L"BA2", L"DX", L"HDA"};
  std::wstring R;
  for (int K = 0; K < 8; ++K)
    if (Kinds & (1u << K)) {
      if (!R.empty()) R += Json ? L", " : L" ";
      R += Json ? JsonString(Names[K]) : Names[K];
    }
  return R;
}

// A local time as ISO 8601 text (no zone); empty for an unset time.
std::wstring DateTimeText(TDateTime T) {
  SYSTEMTIME St;
  if (T == 0 || !DateTimeToSystemTime(T, St)) return {};
  return Format(L"%04u-%02u-%02uT%02u:%02u:%02u.%03u", St.wYear, St.wMonth, St.wDay, St.wHour, St.wMinute,
                St.wSecond, St.wMilliseconds);
}

std::wstring ItemErrorText(int32_t Code) {
  if (Code == S_FALSE) return L"The server gives no item properties for this item";
  return ErrorCodeToMessage(static_cast<HRESULT>(Code));
}

// ---------------------------------------------------------------- commands

int ListServers(const TArgs& A) {
  TOwned<TToviServerBrowser> B(new TToviServerBrowser(nullptr));
  B->GetOPCServers(A.Computer);
  if (A.Json) {
    Out(L"[");
    for (int I = 0; I < B->Count(); ++I) {
      TToviServerItem* S = B->Items(I);
      Out(std::wstring(I ? L",\n " : L"\n ") + L"{\"caption\": " + JsonString(S->ServerCaption()) +
          L", \"progid\": " + JsonString(S->ServerName()) + L", \"clsid\": " + JsonString(S->ServerClsId()) +
          L", \"kinds\": [" + KindsText(S->ServerType(), true) + L"]}");
    }
    Out(B->Count() ? L"\n]\n" : L"]\n");
    return exOk;
  }
  for (int I = 0; I < B->Count(); ++I) {
    TToviServerItem* S = B->Items(I);
    Out(S->ServerName() + L"\t" + S->ServerClsId() + L"\t" + KindsText(S->ServerType(), false) + L"\t" +
        S->ServerCaption() + L"\n");
  }
  if (B->Count() == 0) Err(L"No OPC DA servers found");
  return exOk;
}

int ShowStatus(TToviServer& S, const TArgs& A) {
  tServerStateRecord R = S.GetState();
  struct {
    const wchar_t* Key;
    std::wstring Text;
    bool Number;
  } Fields[] = {
      {L"Starttime", DateTimeText(R.Starttime), false},
      {L"Currenttime", DateTimeText(R.Currenttime), false},
      {L"LastUpdateTime", DateTimeText(R.LastUpdateTime), false},
      {L"ServerState", IntToStr(R.ServerState), true},
      {L"GroupCount", IntToStr(R.GroupCount), true},
      {L"MaxValues", IntToStr(R.MaxValues), true},
      {L"BandWidth", IntToStr(R.BandWidth), true},
      {L"MajorVersion", IntToStr(R.MajorVersion), true},
      {L"MinorVersion", IntToStr(R.MinorVersion), true},
      {L"BuildNumber", IntToStr(R.BuildNumber), true},
      {L"VendorInfo", R.VendorInfo, false},
      {L"Version", R.Version, false},
      {L"StatusInfo", R.StatusInfo, false},
      {L"ClientHandle", R.ClientHandle, false},
  };
  if (A.Json) {
    Out(L"{");
    bool First = true;
    for (const auto& F : Fields) {
      Out(std::wstring(First ? L"" : L", ") + JsonString(F.Key) + L": " + (F.Number ? F.Text : JsonString(F.Text)));
      First = false;
    }
    Out(L"}\n");
  } else {
    for (const auto& F : Fields) Out(Format(L"%-15ls %ls\n", F.Key, F.Text.c_str()));
  }
  return exOk;
}

int ShowProps(TToviServer& S, const TArgs& A) {
  TOwned<TToviPropertyBrowser> B(new TToviPropertyBrowser(nullptr));
  B->SetOPCServer(&S);
  for (const auto& Item : A.Items) B->AddItem(Item);
  if (!A.All) AddItemInfoProperties(*B);
  B->SetValues(true);
  B->Execute(false);  // every item reports on its own

  int Exit = exOk;
  if (A.Json) Out(L"[");
  for (int I = 0; I < B->Count(); ++I) {
    TToviItemProperties& Props = *B->Props(I);
    TItemInfo Info;
    std::wstring Error;
    try {
      DeriveItemInfo(Props, Info);
      if (Info.Error != 0) Error = ItemErrorText(Info.Error);
    } catch (const Exception& E) {
      Error = E.Message();
    }
    if (!Error.empty()) Exit = exItemFailed;
    if (A.Json) {
      Out(std::wstring(I ? L",\n " : L"\n ") + L"{\"item\": " + JsonString(A.Items[I]) +
          L", \"datatype\": " + JsonDataType(Info) + L", \"description\": " +
          JsonOptString(Info.HasDescription, Info.Description) + L", \"readable\": " +
          (Info.Readable ? L"true" : L"false") + L", \"writable\": " + (Info.Writable ? L"true" : L"false") +
          L", \"error\": " + JsonOptString(!Error.empty(), Error));
      if (A.All) {
        Out(L", \"properties\": [");
        int N = 0;
        for (TToviItemProperty* P : Props.Entries()) {
          if (P->FId == 0) continue;
          Out(std::wstring(N++ ? L", " : L"") + L"{\"id\": " + IntToStr(P->FId) + L", \"description\": " +
              JsonString(P->Description()) + L", \"datatype\": " + IntToStr(P->Datatype()) + L", \"value\": " +
              JsonString(VariantToStr(P->Value())) + L", \"error\": " +
              JsonOptString(P->Error() != 0, ItemErrorText(P->Error())) + L"}");
        }
        Out(L"]");
      }
      Out(L"}");
    } else {
      Out(A.Items[I] + L"\n");
      if (!Error.empty()) Out(L"  Error     " + Error + L"\n");
      Out(L"  Datatype  " + (Info.HasDataType ? Info.DataType : L"-") + L"\n");
      Out(L"  Note      " + (Info.HasDescription ? Info.Description : L"-") + L"\n");
      Out(std::wstring(L"  Readable  ") + (Info.Readable ? L"yes" : L"no") + L"\n");
      Out(std::wstring(L"  Writable  ") + (Info.Writable ? L"yes" : L"no") + L"\n");
      if (A.All) {
        for (TToviItemProperty* P : Props.Entries()) {
          if (P->FId == 0) continue;
          Out(Format(L"  %6d  %-32ls %5d  %ls%ls\n", P->FId, P->Description().c_str(), P->Datatype(),
                     VariantToStr(P->Value()).c_str(),
                     P->Error() ? (L"  (" + ItemErrorText(P->Error()) + L")").c_str() : L""));
        }
      }
    }
  }
  if (A.Json) Out(B->Count() ? L"\n]\n" : L"]\n");
  return Exit;
}

int ShowBrowse(TToviServer& S, const TArgs& A) {
  TToviBrowser& B = *S.Browser();
  B.SetFilter(A.Filter);
  B.SetDatatype(A.Type);
  B.SetAccessRights(A.Rights);
  if (!A.Path.empty()) {
    TToviBrowseItem Target;
    Target.Name = A.Path;
    Target.ItemName = A.Path;
    if (!B.Moveto(&Target)) {
      Err(L"Cannot move to branch '" + A.Path + L"'");
      return exItemFailed;
    }
  }
  if (A.Branches)
    B.ShowBranches();
  else if (A.Leaves)
    B.ShowLeafs(A.Flat);
  else
    B.Browse(A.Flat);

  if (A.Json) {
    Out(L"[");
    int N = 0;
    for (TToviBrowseItem* E : B.Items().Entries())
      Out(std::wstring(N++ ? L",\n " : L"\n ") + L"{\"name\": " + JsonString(E->Name) + L", \"itemId\": " +
          JsonString(E->ItemId()) + L", \"isItem\": " + (E->IsItem ? L"true" : L"false") + L", \"isBranch\": " +
          (E->IsFolder ? L"true" : L"false") + L"}");
    Out(N ? L"\n]\n" : L"]\n");
  } else {
    for (TToviBrowseItem* E : B.Items().Entries())
      Out(Format(L"%-7ls %-32ls %ls\n", E->IsFolder ? (E->IsItem ? L"both" : L"branch") : L"item", E->Name.c_str(),
                 E->ItemId().c_str()));
  }
  return exOk;
}

int Run(const TArgs& A) {
  if (A.Command == L"servers") return ListServers(A);
  TOwned<TToviServer> S(new TToviServer(nullptr));
  S->SetClientName(L"opcprop");
  try {
    S->Connect(A.Server, A.Computer);
  } catch (const Exception& E) {
    Err(E.Message());
    return exConnection;
  }
  if (A.Command == L"status") return ShowStatus(*S, A);
  if (A.Command == L"browse") return ShowBrowse(*S, A);
  return ShowProps(*S, A);
}

}  // namespace

int wmain(int Argc, wchar_t** Argv) {
  TArgs A;
  try {
    A = ParseArgs(Argc, Argv);
  } catch (const TUsageError& E) {
    Err(L"opcprop: " + E.Msg);
    Err(Usage);
    return exUsage;
  } catch (const THelpAsked&) {
    Out(std::wstring(Usage) + L"\n");
    return exOk;
  }
  TComApartment Com;
  if (FAILED(Com.Result())) {
    Err(L"opcprop: COM could not be initialised: " + OleErrorMessage(Com.Result()));
    return exConnection;
  }
  RegisterCOMTransport();
  try {
    return Run(A);
  } catch (const Exception& E) {
    Err(E.Message());
  } catch (const std::exception& E) {
    Err(Utf8ToWide(E.what()));
  }
  return A.Command == L"props" ? exItemFailed : exConnection;
}

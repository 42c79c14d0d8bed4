// opcprop: the property info form's job without a window, for scripts and
// headless machines. Lists OPC DA servers, shows a server's status and the data
// type, description and access rights of items, reads, writes and watches items.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Diagnose.h"
#include "ItemInfo.h"
#include "Tovi.h"
#include "ToviCOMDA.h"
#include "ToviError.h"
#include "ToviMasks.h"
#include "ToviVersion.h"
#include "tovi/Threads.h"
#include "ValueJson.h"

using namespace tovi;
using namespace tovi::opcprop;

namespace {

enum TExit { exOk = 0, exItemFailed = 1, exUsage = 2, exConnection = 3 };

constexpr int32_t DefaultKeepAlive = 2000;

const wchar_t Usage[] =
    L"usage: opcprop servers [--computer NAME] [--json]\n"
    L"       opcprop status --server NAME [--computer NAME] [--json]\n"
    L"       opcprop props --server NAME [--computer NAME] [--all] [--json] ITEMID...\n"
    L"       opcprop browse --server NAME [--computer NAME] [--path ITEMID] [--flat] [--filter MASK]\n"
    L"                      [--branches|--items] [--type VARTYPE] [--readable] [--writable] [--json]\n"
    L"       opcprop read --server NAME [--computer NAME] [--device] [--json] ITEMID...\n"
    L"       opcprop write --server NAME [--computer NAME] [--type VARTYPE] [--async] [--keepalive MS]\n"
    L"                     ITEMID=VALUE...\n"
    L"       opcprop watch --server NAME [--computer NAME] [--rate MS] [--deadband PCT]\n"
    L"                     [--count N] [--seconds S] [--keepalive MS] [--json] ITEMID...\n"
    L"       opcprop diagnose [--computer NAME] [--server NAME] [--timeout MS] [--json]\n"
    L"\n"
    L"read    takes each value from the server's first update of the items (its cache\n"
    L"        once the server has filled it), waited for up to three update periods (2 s\n"
    L"        at least, 10 s at most); items without an update by then, and items the\n"
    L"        server does not let us read, are read from the device. --device: every\n"
    L"        item from the device at once, as with a server that offers no data\n"
    L"        subscription (within --da; stderr says so).\n"
    L"write   splits each argument at its first '='. The text is converted to the item's\n"
    L"        canonical data type (--type: to that VARTYPE, a number or a name such as I4,\n"
    L"        R8, BOOL, BSTR) with the invariant locale: '.' is the decimal separator,\n"
    L"        true/false or a number give a Boolean. An array item takes its elements\n"
    L"        separated by commas, optionally in [ ]. Synchronous unless --async, which\n"
    L"        waits up to 10 s for the server's completion (DA 2.0 and later; DA 1.0\n"
    L"        servers that send write-complete streams). Prints\n"
    L"        ITEMID, ok and the value sent, or ITEMID and the error, per item.\n"
    L"browse  lists the branches and items at --path, or with --flat every item below\n"
    L"        it. A flat listing that had to leave parts of a server's tree out (a branch\n"
    L"        that contains itself, branches deeper than 51 levels) says so on stderr.\n"
    L"watch   prints one line per changed item until --count lines were printed or\n"
    L"        --seconds passed, whichever comes first, or Ctrl+C; --rate is the requested\n"
    L"        update rate (default 1000 ms), --deadband 0 to 100.\n"
    L"diagnose checks what a client here depends on (DCOM settings, the OPC proxy/stubs\n"
    L"        in both registry views, OpcEnum, every registered server and its files) and,\n"
    L"        with --server, each step of reaching that server; every finding with its\n"
    L"        state (ok, warning, error) and what to do. A call is given up after\n"
    L"        --timeout ms (default 10000). Exit code 1 when a check is an error.\n"
    L"--keepalive MS  watch, write --async: ask the server every MS ms (500 at least)\n"
    L"        whether it still answers (default 2000; 0: never). A server that is gone, or\n"
    L"        silent for the call timeout (10 s), ends the command with exit code 3.\n"
    L"--json  read: an array of objects; watch: one object per line.\n"
    L"Data types print by name and number (R8 (5)); JSON keeps the number and adds the\n"
    L"        name beside it (\"type\" and \"typeName\", \"datatype\" and \"datatypeName\").\n"
    L"        Times are ISO 8601; an unknown bandwidth is unknown (JSON: null).\n"
    L"--da N  every command but servers: use the server's interfaces of DA version N\n"
    L"        (1, 2 or 3) at most, for a server whose newer interfaces misbehave.\n"
    L"opcprop --version prints the version.\n"
    L"Exit codes: 0 ok, 1 an item failed (diagnose: a check is an error), 2 usage, 3 connection.";

struct TUsageError {
  std::wstring Msg;
};
struct THelpAsked {};
struct TVersionAsked {};

struct TArgs {
  std::wstring Command, Server, Computer;
  bool Json = false, All = false;
  int32_t MaxDAVersion = 0;  // 0: no cap
  std::vector<std::wstring> Items;
  // browse
  std::wstring Path, Filter;
  bool Flat = false, Branches = false, Leaves = false;
  ToviADatatype Type = vtEMPTY;
  ToviAcesstype Rights = 0;
  // read, write, watch
  bool Device = false, Async = false;
  VARTYPE WriteType = VT_EMPTY;  // VT_EMPTY: the item's canonical type
  std::vector<std::wstring> Values;  // write: one per item
  int32_t Rate = 1000;
  float Deadband = 0;
  int32_t Count = 0, Seconds = 0;  // 0: no limit
  // watch, write --async: they wait on the server, and a dead server sends
  // nothing that would end the wait.
  int32_t KeepAlive = DefaultKeepAlive;
  // diagnose: how long one call may take
  int32_t Timeout = 10000;
};

// A whole number in [Min, Max]; anything else is a usage error.
int32_t ParseNumber(const std::wstring& Option, const std::wstring& T, int32_t Min, int32_t Max) {
  if (T.empty() || T.size() > 10 || T.find_first_not_of(L"0123456789") != std::wstring::npos ||
      std::stoll(T) < Min || std::stoll(T) > Max)
    throw TUsageError{Option + L" takes a whole number from " + IntToStr(Min) + L" to " + IntToStr(Max) + L", not '" +
                      T + L"'"};
  return static_cast<int32_t>(std::stoll(T));
}

// A scalar VARTYPE to convert written text to, by number or by name.
VARTYPE ParseWriteType(const std::wstring& T) {
  static const struct {
    const wchar_t* Name;
    VARTYPE Type;
  } Names[] = {{L"I1", VT_I1}, {L"UI1", VT_UI1}, {L"I2", VT_I2},     {L"UI2", VT_UI2},   {L"I4", VT_I4},
               {L"UI4", VT_UI4}, {L"I8", VT_I8}, {L"UI8", VT_UI8},   {L"INT", VT_INT},   {L"UINT", VT_UINT},
               {L"R4", VT_R4},   {L"R8", VT_R8}, {L"BOOL", VT_BOOL}, {L"BSTR", VT_BSTR}, {L"DATE", VT_DATE},
               {L"CY", VT_CY},   {L"DECIMAL", VT_DECIMAL}};
  std::wstring Name = UpperCase(T);
  if (Name.rfind(L"VT_", 0) == 0) Name.erase(0, 3);
  for (const auto& N : Names)
    if (Name == N.Name) return N.Type;
  if (!T.empty() && T.size() <= 2 && T.find_first_not_of(L"0123456789") == std::wstring::npos)
    for (const auto& N : Names)
      if (std::stoi(T) == N.Type) return N.Type;
  throw TUsageError{L"--type takes a scalar VARTYPE such as 3, I4, R8, BOOL or BSTR, not '" + T + L"'"};
}

TArgs ParseArgs(int Argc, wchar_t** Argv) {
  TArgs A;
  for (int I = 1; I < Argc; ++I)
    if (std::wstring(Argv[I]) == L"--help" || std::wstring(Argv[I]) == L"-h") throw THelpAsked{};
  if (Argc == 2 && std::wstring(Argv[1]) == L"--version") throw TVersionAsked{};
  if (Argc < 2) throw TUsageError{L"no command given"};
  A.Command = Argv[1];
  static const wchar_t* Commands[] = {L"servers", L"status", L"props", L"browse", L"read", L"write", L"watch", L"diagnose"};
  if (std::none_of(std::begin(Commands), std::end(Commands), [&](const wchar_t* C) { return A.Command == C; }))
    throw TUsageError{L"unknown command '" + A.Command + L"'"};
  const bool Browse = A.Command == L"browse", Read = A.Command == L"read", Write = A.Command == L"write",
             Watch = A.Command == L"watch", Diagnose = A.Command == L"diagnose";
  const bool TakesItems = A.Command == L"props" || Read || Write || Watch;
  for (int I = 2; I < Argc; ++I) {
    std::wstring Arg = Argv[I];
    auto Value = [&]() -> std::wstring {
      if (I + 1 >= Argc) throw TUsageError{Arg + L" needs a value"};
      return Argv[++I];
    };
    if (Arg == L"--json" && !Write)
      A.Json = true;
    else if (Arg == L"--all" && A.Command == L"props")
      A.All = true;
    else if (Arg == L"--computer")
      A.Computer = Value();
    else if (Arg == L"--server" && A.Command != L"servers")
      A.Server = Value();
    else if (Diagnose && Arg == L"--timeout")
      A.Timeout = ParseNumber(Arg, Value(), 100, 600000);
    else if (Arg == L"--da" && A.Command != L"servers" && !Diagnose)
      A.MaxDAVersion = ParseNumber(Arg, Value(), 1, 3);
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
    else if (Read && Arg == L"--device")
      A.Device = true;
    else if (Write && Arg == L"--type")
      A.WriteType = ParseWriteType(Value());
    else if (Write && Arg == L"--async")
      A.Async = true;
    else if (Watch && Arg == L"--rate")
      A.Rate = ParseNumber(Arg, Value(), 0, 86400000);
    else if (Watch && Arg == L"--deadband") {
      std::wstring T = Value();
      wchar_t* End = nullptr;
      double D = std::wcstod(T.c_str(), &End);
      if (T.empty() || *End || T.find_first_not_of(L"0123456789.") != std::wstring::npos || !(D >= 0 && D <= 100))
        throw TUsageError{L"--deadband takes a percentage from 0 to 100, not '" + T + L"'"};
      A.Deadband = static_cast<float>(D);
    }
    else if (Watch && Arg == L"--count")
      A.Count = ParseNumber(Arg, Value(), 1, 2147483647);
    else if (Watch && Arg == L"--seconds")
      A.Seconds = ParseNumber(Arg, Value(), 1, 2147483);
    else if ((Watch || Write) && Arg == L"--keepalive")
      A.KeepAlive = ParseNumber(Arg, Value(), 0, 86400000);
    else if (Arg == L"--")
      for (++I; I < Argc; ++I) A.Items.push_back(Argv[I]);
    else if (Arg.rfind(L"--", 0) == 0)
      throw TUsageError{L"unknown option '" + Arg + L"' for " + A.Command};
    else if (TakesItems)
      A.Items.push_back(Arg);
    else
      throw TUsageError{L"unexpected argument '" + Arg + L"'"};
  }
  if (A.Command != L"servers" && !Diagnose && A.Server.empty()) throw TUsageError{L"--server is required"};
  if (TakesItems && A.Items.empty()) throw TUsageError{Write ? L"no ITEMID=VALUE given" : L"no item ID given"};
  if (Write) {
    // Item IDs rarely hold '=', written texts more often: the first '=' divides.
    for (auto& Item : A.Items) {
      size_t Eq = Item.find(L'=');
      if (Eq == std::wstring::npos || Eq == 0)
        throw TUsageError{L"'" + Item + L"' is no ITEMID=VALUE"};
      A.Values.push_back(Item.substr(Eq + 1));
      Item.erase(Eq);
    }
  }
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

std::atomic<bool> GOutputLost{false};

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
  // A script following a watch through a pipe sees each line as it comes; a
  // reader that went away ends the watch.
  if (std::fwrite(U.data(), 1, U.size(), Stream) != U.size() || std::fflush(Stream) != 0) GOutputLost = true;
}

void Out(const std::wstring& S) { Write(STD_OUTPUT_HANDLE, stdout, S); }
void Err(const std::wstring& S) { Write(STD_ERROR_HANDLE, stderr, S + L"\n"); }

// Set by the server component when its keep-alive probe finds the server gone or silent.
std::atomic<bool> GServerSilent{false};

// The connection ended under a command that waited on it.
int ConnectionLost() {
  Err(GServerSilent ? L"opcprop: the server no longer answers (its keep-alive probe failed or timed out); "
                      L"the connection is given up"
                    : L"opcprop: the server ended the connection");
  return exConnection;
}

std::wstring JsonOptString(bool Has, const std::wstring& S) { return Has ? JsonString(S) : L"null"; }

// Whether the item's data type is a VARTYPE number (it is the server's text otherwise).
bool DataTypeIsNumber(const TItemInfo& I) {
  return I.HasDataType && !I.DataType.empty() && I.DataType.size() <= 5 &&
         I.DataType.find_first_not_of(L"0123456789") == std::wstring::npos && std::stoi(I.DataType) <= 0xFFFF;
}

// The data type as the number the server gives; text that is no number stays text.
std::wstring JsonDataType(const TItemInfo& I) {
  if (!I.HasDataType) return L"null";
  if (DataTypeIsNumber(I)) return I.DataType;
  return JsonString(I.DataType);
}

// The data type's name beside its number; null where it has none.
std::wstring JsonTypeName(VARTYPE T) {
  const std::wstring Name = TypeName(T);
  return Name.empty() ? L"null" : JsonString(Name);
}

std::wstring JsonDataTypeName(const TItemInfo& I) {
  return DataTypeIsNumber(I) ? JsonTypeName(static_cast<VARTYPE>(std::stoi(I.DataType))) : L"null";
}

std::wstring DataTypeText(const TItemInfo& I) {
  if (!I.HasDataType) return L"-";
  return DataTypeIsNumber(I) ? TypeText(static_cast<VARTYPE>(std::stoi(I.DataType))) : I.DataType;
}

// A server's bandwidth; all bits set: the server does not know it.
constexpr uint32_t UnknownBandwidth = 0xFFFFFFFF;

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
  // JSON keeps the state's number (StatusInfo has its name) and gives an
  // unknown bandwidth as null.
  struct {
    const wchar_t* Key;
    std::wstring Text;
    bool Number;
  } Fields[] = {
      {L"Starttime", DateTimeText(R.Starttime), false},
      {L"Currenttime", DateTimeText(R.Currenttime), false},
      {L"LastUpdateTime", DateTimeText(R.LastUpdateTime), false},
      {L"ServerState", A.Json ? IntToStr(R.ServerState) : ServerStateText(R.ServerState), true},
      {L"GroupCount", IntToStr(R.GroupCount), true},
      {L"MaxValues", IntToStr(R.MaxValues), true},
      {L"BandWidth",
       R.BandWidth != UnknownBandwidth ? Format(L"%lu", static_cast<unsigned long>(R.BandWidth))
       : A.Json                        ? L"null"
                                       : L"unknown",
       true},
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
          L", \"datatype\": " + JsonDataType(Info) + L", \"datatypeName\": " + JsonDataTypeName(Info) +
          L", \"description\": " +
          JsonOptString(Info.HasDescription, Info.Description) + L", \"readable\": " +
          (Info.Readable ? L"true" : L"false") + L", \"writable\": " + (Info.Writable ? L"true" : L"false") +
          L", \"error\": " + JsonOptString(!Error.empty(), Error));
      if (A.All) {
        Out(L", \"properties\": [");
        int N = 0;
        for (TToviItemProperty* P : Props.Entries()) {
          if (P->FId == 0) continue;
          Out(std::wstring(N++ ? L", " : L"") + L"{\"id\": " + IntToStr(P->FId) + L", \"description\": " +
              JsonString(P->Description()) + L", \"datatype\": " + IntToStr(P->Datatype()) + L", \"datatypeName\": " +
              JsonTypeName(static_cast<VARTYPE>(P->Datatype())) + L", \"value\": " +
              JsonValue(*P->Value().get()) + L", \"error\": " +
              JsonOptString(P->Error() != 0, ItemErrorText(P->Error())) + L"}");
        }
        Out(L"]");
      }
      Out(L"}");
    } else {
      Out(A.Items[I] + L"\n");
      if (!Error.empty()) Out(L"  Error     " + Error + L"\n");
      Out(L"  Datatype  " + DataTypeText(Info) + L"\n");
      Out(L"  Note      " + (Info.HasDescription ? Info.Description : L"-") + L"\n");
      Out(std::wstring(L"  Readable  ") + (Info.Readable ? L"yes" : L"no") + L"\n");
      Out(std::wstring(L"  Writable  ") + (Info.Writable ? L"yes" : L"no") + L"\n");
      if (A.All) {
        for (TToviItemProperty* P : Props.Entries()) {
          if (P->FId == 0) continue;
          Out(Format(L"  %6d  %-32ls %-16ls  %ls%ls\n", P->FId, P->Description().c_str(),
                     TypeText(static_cast<VARTYPE>(P->Datatype())).c_str(), ValueText(*P->Value().get()).c_str(),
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
  // The entries found are all good; what is missing is the server's doing.
  if (const std::wstring Why = B.Incomplete(); !Why.empty()) Err(L"Warning: listing incomplete: " + Why);
  return exOk;
}

// ---------------------------------------------------------------- values

// One item's value, quality, time stamp and error, as a JSON object or a line
// of tab-separated fields.
std::wstring ItemRecord(const TToviItem& I, const std::wstring& Error, bool Json) {
  const bool HasValue = Error.empty() || I.ServerHandle() != -1;
  const bool Failed = !Error.empty() && !HasValue;
  if (Json) {
    const std::wstring Value = Failed ? L"null" : JsonValue(*I.Value().get());
    if (Failed)
      return L"{\"item\": " + JsonString(I.ItemID()) +
             L", \"value\": null, \"type\": null, \"typeName\": null, \"quality\": null, \"qualityText\": null, "
             L"\"timestamp\": null, "
             L"\"error\": " + JsonString(Error) + L"}";
    return L"{\"item\": " + JsonString(I.ItemID()) + L", \"value\": " + Value + L", \"type\": " +
           IntToStr(I.Value().vt()) + L", \"typeName\": " + JsonTypeName(I.Value().vt()) + L", \"quality\": " +
           IntToStr(I.Quality()) + L", \"qualityText\": " + JsonString(I.QualityAsString()) + L", \"timestamp\": " +
           JsonOptString(I.TimeStamp() != 0, LocalTimeText(I.TimeStamp())) + L", \"error\": " +
           JsonOptString(!Error.empty(), Error) + L"}";
  }
  if (Failed) return I.ItemID() + L"\t\t\t\t" + Error;
  return I.ItemID() + L"\t" + ValueText(*I.Value().get()) + L"\t" + I.QualityAsString() + L"\t" +
         LocalTimeText(I.TimeStamp()) + (Error.empty() ? L"" : L"\t" + Error);
}

std::wstring ItemError(const TToviItem& I) {
  return I.LastError() == 0 ? std::wstring() : ErrorCodeToMessage(I.LastError());
}

// ---------------------------------------------------------------- groups

// Serves the main thread's messages and synchronised calls (the server
// component's callbacks arrive that way) until Done answers true or
// TimeoutMs passed (INFINITE: no limit). Answers Done().
bool PumpUntil(const std::function<bool()>& Done, DWORD TimeoutMs) {
  const ULONGLONG End = TimeoutMs == INFINITE ? ~0ull : GetTickCount64() + TimeoutMs;
  for (;;) {
    if (Done()) return true;
    const ULONGLONG Now = GetTickCount64();
    if (Now >= End) return Done();
    HANDLE Sync = SyncEvent();
    MsgWaitForMultipleObjects(1, &Sync, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(End - Now, 50)), QS_ALLINPUT);
    MSG Msg;
    while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&Msg);
      DispatchMessageW(&Msg);
    }
    CheckSynchronize();
  }
}

// A group on the server with the given items, added in one call; items the
// server refuses stay off it with their error. Subscribe: with data changes.
TToviGroup* OpenGroup(TToviServer& S, const std::vector<std::wstring>& Ids, bool Subscribe) {
  S.OPCGroupDefault()->SetCreateOnDatachange(Subscribe);
  TToviGroup* G = S.OPCGroups()->Add(L"opcprop");
  if (G->ServerHandle() == -1) throw EOPCGroupException(L"The server did not create the group");
  for (const auto& Id : Ids) G->OPCItems()->AddItem(Id, true);
  G->OPCItems()->OPCAddAllItems(false);
  return G;
}

// The items that made it onto the server.
void ItemsOnServer(TToviGroup& G, TToviItemList& List) {
  for (TToviItem* I : G.OPCItems()->Entries())
    if (I->ServerHandle() != -1) List.Add(I);
}

// How long a read waits for the group's first update: a server that fills its
// cache by scanning has the values after one update period.
DWORD FirstUpdateWait(int32_t GrantedRate) {
  const int64_t Three = 3 * static_cast<int64_t>(std::max<int32_t>(GrantedRate, 0));
  return static_cast<DWORD>(std::clamp<int64_t>(Three, 2000, 10000));
}

int ReadItems(TToviServer& S, const TArgs& A) {
  // A cache read right after the items were added may get what the cache held
  // before the server's first scan (some answer good quality and no value):
  // the values come from the group's first update instead.
  std::vector<TToviItem*> Updated;
  if (!A.Device)
    S.OnDatachange = [&](TObject*, TToviItemList* Changed) {
      for (TToviItem* I : Changed->Entries())
        if (std::find(Updated.begin(), Updated.end(), I) == Updated.end()) Updated.push_back(I);
    };
  TToviGroup* G = nullptr;
  bool Subscribed = !A.Device;
  if (Subscribed) {
    try {
      G = OpenGroup(S, A.Items, true);
    } catch (const EOleSysError& E) {
      // A server may offer no subscription within the DA version asked for (a
      // DA 3.0 server need not offer DA 1.0's): a device read needs none.
      G = OpenGroup(S, A.Items, false);
      Subscribed = false;
      S.OnDatachange = nullptr;
      Err(L"opcprop: no data subscription (" + E.Message() + L"); the items are read from the device");
    }
  } else {
    G = OpenGroup(S, A.Items, false);
  }
  TToviItemList List;
  ItemsOnServer(*G, List);
  auto HasUpdate = [&](TToviItem* I) { return std::find(Updated.begin(), Updated.end(), I) != Updated.end(); };
  // An item the server does not let us read gets its refusal from a read: a
  // DA 1.0 update tells only its bad quality.
  auto AllUpdated = [&] {
    for (TToviItem* I : List.Entries())
      if (I->IsReadAble() && !HasUpdate(I)) return false;
    return true;
  };
  if (Subscribed && List.Count())
    PumpUntil([&] { return AllUpdated() || !S.Active(); }, FirstUpdateWait(G->UpdateRate()));
  S.OnDatachange = nullptr;
  // Items the update left out: from the device, which the server must ask.
  TToviItemList Rest;
  for (TToviItem* I : List.Entries())
    if (!I->IsReadAble() || !HasUpdate(I)) Rest.Add(I);
  std::wstring CallError;
  if (Rest.Count()) {
    try {
      G->SyncRead(&Rest, false);
    } catch (const Exception& E) {
      CallError = E.Message();
    }
  }
  int Exit = exOk;
  if (A.Json) Out(L"[");
  int N = 0;
  for (TToviItem* I : G->OPCItems()->Entries()) {
    std::wstring Error = ItemError(*I);
    if (Error.empty() && !CallError.empty()) Error = CallError;
    if (!Error.empty()) Exit = exItemFailed;
    if (A.Json)
      Out(std::wstring(N++ ? L",\n " : L"\n ") + ItemRecord(*I, Error, true));
    else
      Out(ItemRecord(*I, Error, false) + L"\n");
  }
  if (A.Json) Out(L"\n]\n");
  return Exit;
}

// Text in the invariant locale converted to Type (VT_EMPTY: left as text). An
// array type takes comma-separated elements, optionally in brackets.
HRESULT ConvertText(const std::wstring& Text, VARTYPE Type, TVariant& Result) {
  if (Type & VT_ARRAY) {
    std::wstring Body = Trim(Text);
    if (Body.size() >= 2 && Body.front() == L'[' && Body.back() == L']') Body = Body.substr(1, Body.size() - 2);
    std::vector<std::wstring> Parts;
    if (!Trim(Body).empty())
      for (size_t At = 0;;) {
        size_t Comma = Body.find(L',', At);
        Parts.push_back(Trim(Body.substr(At, Comma == std::wstring::npos ? std::wstring::npos : Comma - At)));
        if (Comma == std::wstring::npos) break;
        At = Comma + 1;
      }
    const VARTYPE ElementType = static_cast<VARTYPE>(Type & VT_TYPEMASK);
    SAFEARRAY* Arr = SafeArrayCreateVector(ElementType, 0, static_cast<ULONG>(Parts.size()));
    if (!Arr) return E_OUTOFMEMORY;
    VARIANT* Out = Result.put();
    Out->vt = Type;
    Out->parray = Arr;
    for (LONG I = 0; I < static_cast<LONG>(Parts.size()); ++I) {
      TVariant E;
      if (HRESULT Hr = ConvertText(Parts[I], ElementType, E); FAILED(Hr)) return Hr;
      VARIANT* P = const_cast<VARIANT*>(E.get());
      HRESULT Hr = ElementType == VT_VARIANT ? SafeArrayPutElement(Arr, &I, P)
                   : ElementType == VT_BSTR  ? SafeArrayPutElement(Arr, &I, P->bstrVal)
                   : ElementType == VT_DECIMAL ? SafeArrayPutElement(Arr, &I, &P->decVal)
                                               : SafeArrayPutElement(Arr, &I, &P->llVal);
      if (FAILED(Hr)) return Hr;
    }
    return S_OK;
  }
  TVariant Source(Text);
  if (Type == VT_EMPTY || Type == VT_BSTR || Type == VT_VARIANT) {
    Result = Source;
    return S_OK;
  }
  HRESULT Hr = VariantChangeTypeEx(Result.put(), const_cast<VARIANT*>(Source.get()), LOCALE_INVARIANT, 0, Type);
  if (FAILED(Hr) && Type == VT_BOOL) {
    // The invariant texts are "True" and "False"; scripts write them in any case.
    const std::wstring L = LowerCase(Trim(Text));
    if (L == L"true" || L == L"false") {
      Result = TVariant(L == L"true");
      return S_OK;
    }
  }
  return Hr;
}

// The system has texts for these on some platforms only.
std::wstring ConvertErrorText(HRESULT Hr) {
  switch (Hr) {
    case DISP_E_OVERFLOW: return L"out of the type's range";
    case DISP_E_TYPEMISMATCH: return L"not a value of that type";
    case DISP_E_BADVARTYPE: return L"no such type";
    default: return OleErrorMessage(Hr);
  }
}

int WriteItems(TToviServer& S, const TArgs& A) {
  // Asynchronous completions come through the group's subscription; an
  // inactive group gets no data changes, which would overwrite the items' errors.
  S.OPCGroupDefault()->SetIsActive(!A.Async);
  TToviGroup* G = OpenGroup(S, A.Items, A.Async);
  if (A.Async) {
    // A DA 1.0 server without the write-complete stream never reports the
    // outcome: nothing to wait for.
    auto* Com = static_cast<TToviCOMGroup*>(G->IGroup()->GetObject());
    if (!Com->IGroup() || !Com->ReportsWriteCompletion()) {
      Err(L"opcprop: --async needs a server that reports write completions (DA 2.0 or later, or DA 1.0 with the "
          L"write-complete stream): this one reports none; nothing written");
      return exItemFailed;
    }
  }
  std::vector<std::wstring> Errors(A.Items.size());
  TToviItemList List;
  for (int I = 0; I < G->OPCItems()->Count(); ++I) {
    TToviItem* Item = G->OPCItems()->Items(I);
    if (Item->ServerHandle() == -1) continue;
    const VARTYPE Type = A.WriteType != VT_EMPTY ? A.WriteType : static_cast<VARTYPE>(Item->CanonicalDatatype());
    TVariant Value;
    if (HRESULT Hr = ConvertText(A.Values[I], Type, Value); FAILED(Hr)) {
      Errors[I] = L"Cannot convert '" + A.Values[I] + L"' to " + TypeText(Type) + L": " + ConvertErrorText(Hr);
      continue;
    }
    Item->FWantValue = Value;
    Item->FWantQuality = -1;
    Item->FWantTimeStamp = -1.0;
    List.Add(Item);
  }

  std::wstring CallError;
  bool Lost = false;
  if (List.Count()) {
    // Items the server accepted, until their completion reports them.
    std::vector<TToviItem*> Pending;
    S.OnWriteComplete = S.OnWriteError = [&](TObject*, TToviItemList* Done) {
      for (TToviItem* Item : Done->Entries()) {
        auto At = std::find(Pending.begin(), Pending.end(), Item);
        if (At == Pending.end()) continue;
        Errors[Item->Index()] = ItemError(*Item);
        Pending.erase(At);
      }
    };
    try {
      if (!A.Async) {
        G->SyncWrite(&List);
      } else {
        G->AsyncWrite(&List);
        for (TToviItem* Item : List.Entries()) {
          if (Item->LastError() == 0)
            Pending.push_back(Item);
          else
            Errors[Item->Index()] = ItemError(*Item);
        }
        if (!PumpUntil([&] { return Pending.empty() || !S.Active(); }, 10000))
          for (TToviItem* Item : Pending) Errors[Item->Index()] = L"No write completion came from the server within 10 s";
        if (!Pending.empty() && !S.Active()) {
          for (TToviItem* Item : Pending) Errors[Item->Index()] = L"The connection ended before the write completion came";
          Lost = true;
        }
      }
    } catch (const Exception& E) {
      CallError = E.Message();
    }
    S.OnWriteComplete = S.OnWriteError = nullptr;
  }

  int Exit = exOk;
  for (int I = 0; I < G->OPCItems()->Count(); ++I) {
    TToviItem* Item = G->OPCItems()->Items(I);
    std::wstring Error = Errors[I];
    // An asynchronous write's outcome is what its completion said (kept above).
    if (Error.empty() && (!A.Async || Item->ServerHandle() == -1)) Error = ItemError(*Item);
    if (Error.empty() && !CallError.empty()) Error = CallError;
    if (!Error.empty()) Exit = exItemFailed;
    // The value as converted, so that a script sees what was sent.
    Out(Item->ItemID() + L"\t" + (Error.empty() ? L"ok\t" + ValueText(*Item->WantValue().get()) : Error) + L"\n");
  }
  return Lost ? ConnectionLost() : Exit;
}

std::atomic<bool> GStop{false};

BOOL WINAPI OnConsoleStop(DWORD) {
  GStop = true;
  return TRUE;
}

int WatchItems(TToviServer& S, const TArgs& A) {
  S.OPCGroupDefault()->SetUpdateRate(A.Rate);
  S.OPCGroupDefault()->SetDeadBand(A.Deadband);
  int32_t Lines = 0;
  // The handler is set before the group subscribes, so the first update (every
  // item's current value) is printed too.
  S.OnDatachange = [&](TObject*, TToviItemList* List) {
    for (TToviItem* I : List->Entries()) {
      if (A.Count && Lines >= A.Count) return;
      Out(ItemRecord(*I, ItemError(*I), A.Json) + L"\n");
      ++Lines;
    }
  };
  TToviGroup* G = OpenGroup(S, A.Items, true);
  int Exit = exOk;
  int OnServer = 0;
  for (TToviItem* I : G->OPCItems()->Entries()) {
    if (I->ServerHandle() != -1) {
      ++OnServer;
      continue;
    }
    Exit = exItemFailed;
    Out(ItemRecord(*I, ItemError(*I), A.Json) + L"\n");
  }
  if (OnServer == 0) return Exit;
  SetConsoleCtrlHandler(OnConsoleStop, TRUE);
  PumpUntil([&] { return GStop || GOutputLost || !S.Active() || (A.Count && Lines >= A.Count); },
            A.Seconds ? static_cast<DWORD>(A.Seconds) * 1000 : INFINITE);
  S.OnDatachange = nullptr;
  if (!S.Active()) return ConnectionLost();
  return Exit;
}

int RunDiagnose(const TArgs& A) {
  TDiagnoseSetup Setup;
  Setup.CallTimeoutMs = static_cast<DWORD>(A.Timeout);
  // A call that never came back holds the main thread: the report so far is
  // printed from the watchdog's thread, and the process ends there.
  Setup.OnAbandon = [&A](const TDiagnosis& D) {
    Out(A.Json ? DiagnosisJson(D) : DiagnosisText(D));
    std::fflush(stdout);
    std::fflush(stderr);
    ExitProcess(exItemFailed);
  };
  const TDiagnosis D = Diagnose(Setup, A.Computer, A.Server);
  Out(A.Json ? DiagnosisJson(D) : DiagnosisText(D));
  return D.Failed() ? exItemFailed : exOk;
}

int Run(const TArgs& A) {
  if (A.Command == L"servers") return ListServers(A);
  if (A.Command == L"diagnose") return RunDiagnose(A);
  TOwned<TToviServer> S(new TToviServer(nullptr));
  S->SetClientName(L"opcprop");
  S->SetMaxDAVersion(A.MaxDAVersion);
  // Commands that wait on the server probe it: a dead server sends nothing
  // that would end their wait.
  if (A.Command == L"watch" || (A.Command == L"write" && A.Async)) S->SetKeepAlive(A.KeepAlive);
  S->OnTimeout = [](TObject*) { GServerSilent = true; };
  try {
    S->Connect(A.Server, A.Computer);
  } catch (const Exception& E) {
    Err(E.Message());
    return exConnection;
  }
  if (A.Command == L"status") return ShowStatus(*S, A);
  if (A.Command == L"browse") return ShowBrowse(*S, A);
  if (A.Command == L"props") return ShowProps(*S, A);
  // A group the server refuses is no item's fault.
  try {
    if (A.Command == L"read") return ReadItems(*S, A);
    if (A.Command == L"write") return WriteItems(*S, A);
    return WatchItems(*S, A);
  } catch (const EOPCGroupException& E) {
    Err(E.Message());
    return exConnection;
  }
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
  } catch (const TVersionAsked&) {
    Out(L"opcprop " TOVI_VERSION_WSTRING L"\n");
    return exOk;
  }
  TComApartment Com;
  if (FAILED(Com.Result())) {
    Err(L"opcprop: COM could not be initialised: " + OleErrorMessage(Com.Result()));
    return exConnection;
  }
  // Before any server object: the process's security is fixed by its first use.
  InitializeComSecurity();
  RegisterCOMTransport();
  try {
    return Run(A);
  } catch (const Exception& E) {
    Err(E.Message());
  } catch (const std::exception& E) {
    Err(Utf8ToWide(E.what()));
  }
  const bool ItemCommand = A.Command == L"props" || A.Command == L"read" || A.Command == L"write";
  return ItemCommand ? exItemFailed : exConnection;
}

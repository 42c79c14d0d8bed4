/*
 * Converts between a text form of one object's properties and live objects. TParser tokenizes the
 * decoded text and builds a TTextObject of named TTextValue entries; nested objects are refused,
 * but dotted names and collections of items are read. WriteObjectText turns such a tree back into
 * ASCII text. TPropList registers each published property as a getter and setter wrapped in
 * lambdas that speak TTextValue. CollectProps reads an object's properties into a flat list
 * through those lambdas, CheckProps validates every entry against the target before anything
 * changes, and ApplyProps then assigns them. AssignPublished, WriteComponentText and
 * ReadComponentText join these steps, and the reader restores the component's earlier values when
 * a setter fails.
 */
#include "tovi/PropText.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tovi {

namespace {

// ---------------------------------------------------------------- parsing

class TParser {
public:
  // The constructor reads the first token, so FToken always holds the current token, one ahead of
  // what has been consumed.
  explicit TParser(std::wstring Text) : FText(std::move(Text)) { Next(); }

  // Reads either "object Name: Class ... end" or "object Class ... end".
  TTextObject ParseObject() {
    ExpectIdent(L"object");
    TTextObject Obj;
    std::wstring First = TakeIdent();
    if (IsSymbol(L':')) {
      Next();
      Obj.Name = First;
      Obj.ClassName = TakeIdent();
    } else {
      Obj.ClassName = First;
    }
    Obj.Props = ParseProps();
    ExpectIdent(L"end");
    return Obj;
  }

private:
  enum TToken { tkEOF, tkSymbol, tkIdent, tkString, tkInt, tkFloat };

  // Messages give the line of the current token, not the line where scanning stopped.
  [[noreturn]] void Error(const std::wstring& Msg) const {
    throw EParserError(Format(L"%ls on line %d", Msg.c_str(), FTokenLine));
  }

  std::wstring Describe() const {
    switch (FToken) {
      case tkEOF: return L"end of file";
      case tkSymbol: return std::wstring(L"'") + FSymbol + L"'";
      case tkString: return L"string";
      case tkInt:
      case tkFloat: return L"number";
      default: return L"'" + FTokenText + L"'";
    }
  }

  bool IsSymbol(wchar_t C) const { return FToken == tkSymbol && FSymbol == C; }
  // Keywords such as "object", "end" and "item" are matched case-insensitively.
  bool IsIdent(const wchar_t* S) const { return FToken == tkIdent && SameText(FTokenText, S); }

  void ExpectSymbol(wchar_t C) {
    if (!IsSymbol(C)) Error(Format(L"'%lc' expected but %ls found", C, Describe().c_str()));
    Next();
  }

  void ExpectIdent(const wchar_t* S) {
    if (!IsIdent(S)) Error(Format(L"'%ls' expected but %ls found", S, Describe().c_str()));
    Next();
  }

  std::wstring TakeIdent() {
    if (FToken != tkIdent) Error(L"Identifier expected but " + Describe() + L" found");
    std::wstring S = FTokenText;
    Next();
    return S;
  }

  std::vector<TTextProp> ParseProps() {
    std::vector<TTextProp> Props;
    // The list stops at "end" or at any token that is not an identifier. The caller's ExpectIdent
    // then reports what was found.
    while (FToken == tkIdent && !IsIdent(L"end")) {
      if (IsIdent(L"object") || IsIdent(L"inherited") || IsIdent(L"inline"))
        Error(L"Nested components are not supported");
      TTextProp P;
      // The line of the name is kept so that CheckProps can cite it in error messages.
      P.Line = FTokenLine;
      P.Name = TakeIdent();
      // Dotted names such as "Font.Size" are joined into one name here and split again later by
      // Resolve.
      while (IsSymbol(L'.')) {
        Next();
        P.Name += L"." + TakeIdent();
      }
      ExpectSymbol(L'=');
      P.Value = ParseValue();
      Props.push_back(std::move(P));
    }
    return Props;
  }

  TTextValue ParseValue() {
    TTextValue V;
    if (FToken == tkString) {
      V.Type = TTextValue::vaString;
      V.Str = ParseString();
    } else if (FToken == tkInt || FToken == tkFloat || IsSymbol(L'-') || IsSymbol(L'+')) {
      bool Neg = false;
      // A sign is its own symbol token, so "-5" and "- 5" both give -5.
      if (FToken == tkSymbol) {
        Neg = FSymbol == L'-';
        Next();
        if (FToken != tkInt && FToken != tkFloat) Error(L"Number expected but " + Describe() + L" found");
      }
      if (FToken == tkInt) {
        V.Type = TTextValue::vaInt;
        V.Int = Neg ? -FInt : FInt;
      } else {
        V.Type = TTextValue::vaFloat;
        V.Float = Neg ? -FFloat : FFloat;
      }
      Next();
    } else if (FToken == tkIdent) {
      V.Type = TTextValue::vaIdent;
      V.Str = TakeIdent();
    } else if (IsSymbol(L'[')) {
      Next();
      V.Type = TTextValue::vaSet;
      // An empty set "[]" is allowed.
      if (!IsSymbol(L']')) {
        V.Items.push_back(TakeIdent());
        while (IsSymbol(L',')) {
          Next();
          V.Items.push_back(TakeIdent());
        }
      }
      ExpectSymbol(L']');
    } else if (IsSymbol(L'(')) {
      Next();
      V.Type = TTextValue::vaList;
      // List strings follow one another with no separators. Each one may join parts with '+'. At
      // end of file the current token is not a string, so the loop ends with an error rather than
      // running on.
      while (!IsSymbol(L')')) {
        if (FToken != tkString) Error(L"String expected but " + Describe() + L" found");
        V.Items.push_back(ParseString());
      }
      Next();
    } else if (IsSymbol(L'<')) {
      // Stored components nest collections a level or two; a text nested
      // thousands deep would exhaust the stack of every pass over it.
      if (++FDepth > MaxCollectionDepth) Error(L"Collections nested too deeply");
      Next();
      V.Type = TTextValue::vaCollection;
      while (!IsSymbol(L'>')) {
        // Each entry of a collection is written as "item" followed by its properties and "end".
        ExpectIdent(L"item");
        V.CollItems.push_back(ParseProps());
        ExpectIdent(L"end");
      }
      Next();
      --FDepth;
    } else {
      Error(L"Property value expected but " + Describe() + L" found");
    }
    return V;
  }

  // 'text'#13#10'more' + 'continued'
  std::wstring ParseString() {
    // Parts joined with '+' are concatenated, so 'ab' + 'cd' gives "abcd".
    std::wstring S = FTokenText;
    Next();
    while (IsSymbol(L'+')) {
      Next();
      if (FToken != tkString) Error(L"String expected but " + Describe() + L" found");
      S += FTokenText;
      Next();
    }
    return S;
  }

  static bool IsAlpha(wchar_t C) { return (C >= L'a' && C <= L'z') || (C >= L'A' && C <= L'Z') || C == L'_'; }
  static bool IsDigit(wchar_t C) { return C >= L'0' && C <= L'9'; }
  static bool IsHex(wchar_t C) { return IsDigit(C) || (C >= L'a' && C <= L'f') || (C >= L'A' && C <= L'F'); }

  void Next() {
    // Every character up to and including space counts as whitespace, and so does the byte-order
    // mark 0xFEFF. Lines are counted at each '\n'.
    while (FPos < FText.size() && (FText[FPos] <= L' ' || FText[FPos] == 0xFEFF)) {
      if (FText[FPos] == L'\n') ++FLine;
      ++FPos;
    }
    FTokenLine = FLine;
    FTokenText.clear();
    if (FPos >= FText.size()) {
      FToken = tkEOF;
      return;
    }
    wchar_t C = FText[FPos];
    // Identifiers start with an ASCII letter or '_'. Any other character becomes a one-character
    // symbol token.
    if (IsAlpha(C)) {
      size_t B = FPos;
      while (FPos < FText.size() && (IsAlpha(FText[FPos]) || IsDigit(FText[FPos]))) ++FPos;
      FToken = tkIdent;
      FTokenText = FText.substr(B, FPos - B);
    } else if (C == L'\'' || C == L'#') {
      ReadString();
    } else if (IsDigit(C) || C == L'$') {
      ReadNumber();
    } else {
      FToken = tkSymbol;
      FSymbol = C;
      ++FPos;
    }
  }

  // One string token: quoted runs and #nnn character codes with nothing between them.
  void ReadString() {
    FToken = tkString;
    // A quoted run and a '#' code directly next to each other form one token. 'it''s'#13#10'x'
    // reads as: it's, CR, LF, x.
    while (FPos < FText.size() && (FText[FPos] == L'\'' || FText[FPos] == L'#')) {
      if (FText[FPos] == L'#') {
        size_t B = ++FPos;
        int Base = 10;
        // "#$41" gives the hex code 0x41, and "#65" gives decimal 65.
        if (FPos < FText.size() && FText[FPos] == L'$') {
          Base = 16;
          B = ++FPos;
        }
        while (FPos < FText.size() && (Base == 16 ? IsHex(FText[FPos]) : IsDigit(FText[FPos]))) ++FPos;
        // Narrowing to char loses nothing, because only ASCII digits pass the scan above.
        std::string Digits(FText.begin() + B, FText.begin() + FPos);
        unsigned long Code = 0;
        auto R = std::from_chars(Digits.data(), Digits.data() + Digits.size(), Code, Base);
        // Codes above 0xFFFF, and numbers too large for from_chars, are rejected.
        if (Digits.empty() || R.ec != std::errc() || Code > 0xFFFF) Error(L"Invalid character code");
        FTokenText += static_cast<wchar_t>(Code);
        continue;
      }
      ++FPos;
      for (;;) {
        // A string may not cross a line break.
        if (FPos >= FText.size() || FText[FPos] == L'\r' || FText[FPos] == L'\n') Error(L"Unterminated string");
        if (FText[FPos] == L'\'') {
          // Inside quotes, a doubled quote stands for one quote character.
          if (FPos + 1 < FText.size() && FText[FPos + 1] == L'\'') {
            FTokenText += L'\'';
            FPos += 2;
            continue;
          }
          ++FPos;
          break;
        }
        FTokenText += FText[FPos++];
      }
    }
  }

  // "$FF" reads as the integer 255. Hex numbers never become floats.
  void ReadNumber() {
    size_t B = FPos;
    if (FText[FPos] == L'$') {
      ++FPos;
      while (FPos < FText.size() && IsHex(FText[FPos])) ++FPos;
      std::string Digits(FText.begin() + B + 1, FText.begin() + FPos);
      auto R = std::from_chars(Digits.data(), Digits.data() + Digits.size(), FInt, 16);
      if (Digits.empty() || R.ec != std::errc()) Error(L"Invalid number");
      FToken = tkInt;
      return;
    }
    bool IsFloat = false;
    while (FPos < FText.size() && IsDigit(FText[FPos])) ++FPos;
    // A point counts only when a digit follows it. "1." therefore reads as the integer 1 followed
    // by a '.' symbol.
    if (FPos < FText.size() && FText[FPos] == L'.' && FPos + 1 < FText.size() && IsDigit(FText[FPos + 1])) {
      IsFloat = true;
      ++FPos;
      while (FPos < FText.size() && IsDigit(FText[FPos])) ++FPos;
    }
    // An exponent alone makes a float: "2e3" reads as 2000.0.
    if (FPos < FText.size() && (FText[FPos] == L'e' || FText[FPos] == L'E')) {
      IsFloat = true;
      ++FPos;
      if (FPos < FText.size() && (FText[FPos] == L'+' || FText[FPos] == L'-')) ++FPos;
      if (FPos >= FText.size() || !IsDigit(FText[FPos])) Error(L"Invalid number");
      while (FPos < FText.size() && IsDigit(FText[FPos])) ++FPos;
    }
    std::string Digits(FText.begin() + B, FText.begin() + FPos);
    std::from_chars_result R;
    if (IsFloat) {
      R = std::from_chars(Digits.data(), Digits.data() + Digits.size(), FFloat);
      FToken = tkFloat;
    } else {
      R = std::from_chars(Digits.data(), Digits.data() + Digits.size(), FInt);
      FToken = tkInt;
    }
    // An integer that overflows int64 fails here.
    if (R.ec != std::errc()) Error(L"Invalid number");
  }

  std::wstring FText;
  size_t FPos = 0;
  int FLine = 1;
  TToken FToken = tkEOF;
  int FTokenLine = 1;
  static constexpr int MaxCollectionDepth = 32;
  int FDepth = 0;
  std::wstring FTokenText;
  wchar_t FSymbol = 0;
  int64_t FInt = 0;
  double FFloat = 0;
};

// A leading UTF-8 byte-order mark is dropped first. The rest is tried as strict UTF-8, and if that
// fails it is decoded in the system's ANSI code page with no error checking.
std::wstring DecodeText(const std::string& Bytes) {
  if (Bytes.empty()) return {};
  std::string_view B(Bytes);
  if (B.size() >= 3 && B.substr(0, 3) == "\xEF\xBB\xBF") B.remove_prefix(3);
  int N = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, B.data(), static_cast<int>(B.size()), nullptr, 0);
  UINT CodePage = CP_UTF8;
  DWORD Flags = MB_ERR_INVALID_CHARS;
  if (N == 0) {  // not UTF-8: older files are in the system's code page
    CodePage = CP_ACP;
    Flags = 0;
    N = MultiByteToWideChar(CodePage, Flags, B.data(), static_cast<int>(B.size()), nullptr, 0);
  }
  std::wstring W(N, L'\0');
  MultiByteToWideChar(CodePage, Flags, B.data(), static_cast<int>(B.size()), W.data(), N);
  return W;
}

// ---------------------------------------------------------------- writing

std::wstring QuoteString(const std::wstring& S) {
  // Printable ASCII goes inside quotes and everything else becomes #n, so "a\nb" gives 'a'#10'b'.
  // Quotes are doubled. The result is pure ASCII, which WriteObjectText depends on.
  if (S.empty()) return L"''";
  std::wstring R;
  bool InQuote = false;
  for (wchar_t C : S) {
    if (C >= L' ' && C < 127) {
      if (!InQuote) R += L'\'';
      InQuote = true;
      R += C;
      if (C == L'\'') R += L'\'';
    } else {
      if (InQuote) R += L'\'';
      InQuote = false;
      R += L"#" + std::to_wstring(static_cast<unsigned>(C));
    }
  }
  if (InQuote) R += L'\'';
  return R;
}

// to_chars gives the shortest text that reads back to the same value. ".0" is added to whole
// numbers so that 3.0 reads back as a float, not an integer.
std::wstring FloatText(double V) {
  char Buf[64];
  auto R = std::to_chars(Buf, Buf + sizeof Buf, V);
  std::string S(Buf, R.ptr);
  if (S.find_first_of(".eE") == std::string::npos && std::isfinite(V)) S += ".0";
  return std::wstring(S.begin(), S.end());
}

void WriteProps(std::wstring& Out, const std::vector<TTextProp>& Props, const std::wstring& Indent);

void WriteValue(std::wstring& Out, const TTextValue& V, const std::wstring& Indent) {
  switch (V.Type) {
    case TTextValue::vaInt: Out += std::to_wstring(V.Int); break;
    case TTextValue::vaFloat: Out += FloatText(V.Float); break;
    case TTextValue::vaString: Out += QuoteString(V.Str); break;
    case TTextValue::vaIdent: Out += V.Str; break;
    case TTextValue::vaSet:
      Out += L"[";
      for (size_t I = 0; I < V.Items.size(); ++I) Out += (I ? L", " : L"") + V.Items[I];
      Out += L"]";
      break;
    case TTextValue::vaList:
      Out += L"(";
      // Each list string goes on its own line, indented two spaces beyond the property.
      for (const auto& S : V.Items) Out += L"\r\n" + Indent + L"  " + QuoteString(S);
      Out += L")";
      break;
    case TTextValue::vaCollection:
      Out += L"<";
      for (const auto& Item : V.CollItems) {
        // Items go two spaces in and their properties four, so nesting deepens the indent at each
        // level.
        Out += L"\r\n" + Indent + L"  item\r\n";
        WriteProps(Out, Item, Indent + L"    ");
        Out += Indent + L"  end";
      }
      Out += L">";
      break;
  }
}

void WriteProps(std::wstring& Out, const std::vector<TTextProp>& Props, const std::wstring& Indent) {
  for (const auto& P : Props) {
    Out += Indent + P.Name + L" = ";
    WriteValue(Out, P.Value, Indent);
    Out += L"\r\n";
  }
}

// ---------------------------------------------------------------- properties

std::vector<TPropInfo> PropsOf(TPersistent& Obj) {
  // The list is returned by value. Pointers into it stay valid only while that vector lives, which
  // is why Resolve keeps each level's vector in Keep.
  TPropList L;
  Obj.GetPublishedProperties(L);
  return L.Items();
}

// All: every property, stored or not (what it takes to put an object back as it was).
void CollectProps(TPersistent& Obj, const std::wstring& Prefix, std::vector<TTextProp>& Out, bool All = false);

// Each item is collected with an empty prefix, so its names are relative to the item.
TTextValue CollectionValue(TCollection& C, bool All) {
  TTextValue V;
  V.Type = TTextValue::vaCollection;
  for (int I = 0; I < C.Count(); ++I) {
    V.CollItems.emplace_back();
    CollectProps(*C.Items(I), L"", V.CollItems.back(), All);
  }
  return V;
}

void CollectProps(TPersistent& Obj, const std::wstring& Prefix, std::vector<TTextProp>& Out, bool All) {
  for (const TPropInfo& P : PropsOf(Obj)) {
    std::wstring Name = Prefix + P.Name;
    switch (P.Kind) {
      case TPropKind::pkClass:
        // Sub-objects are flattened into dotted names, so Font's Size becomes "Font.Size".
        if (P.Object) CollectProps(*P.Object, Name + L".", Out, All);
        break;
      case TPropKind::pkCollection:
        // Collections are written whenever they exist, even empty, whatever their stored rule or
        // All say.
        if (P.Collection) Out.push_back({Name, CollectionValue(*P.Collection, All), 0});
        break;
      default:
        // A property without IsStored is always written. All skips the stored test altogether.
        if (!All && P.IsStored && !P.IsStored()) break;
        // String lists are named with ".Strings" appended, and Resolve accepts that suffix on the
        // way back.
        Out.push_back({P.Kind == TPropKind::pkStringList ? Name + L".Strings" : Name, P.Get(), 0});
        break;
    }
  }
}

// Used only inside this file. CheckProps and ReadComponentText wrap it into EReadError with the
// property's context.
struct TReadError {
  std::wstring Msg;
};

// Finds the property a (dotted) name stands for; answers it with the object it belongs to.
const TPropInfo* Resolve(std::vector<std::vector<TPropInfo>>& Keep, TPersistent& Root, const std::wstring& Name) {
  // The dotted name is walked one part at a time. Each level's property vector is pushed into
  // Keep, so the returned pointer stays valid while the caller's Keep lives. When names repeat,
  // the last match wins, because the search does not stop early.
  TPersistent* Obj = &Root;
  size_t Start = 0;
  for (;;) {
    size_t Dot = Name.find(L'.', Start);
    std::wstring Part = Name.substr(Start, Dot == std::wstring::npos ? std::wstring::npos : Dot - Start);
    Keep.push_back(PropsOf(*Obj));
    const TPropInfo* Found = nullptr;
    for (const auto& P : Keep.back())
      if (SameText(P.Name, Part)) Found = &P;
    if (!Found) throw TReadError{L"Property " + Part + L" does not exist"};
    if (Dot == std::wstring::npos) return Found;
    std::wstring Rest = Name.substr(Dot + 1);
    if (Found->Kind == TPropKind::pkStringList && SameText(Rest, L"Strings")) return Found;
    if (Found->Kind != TPropKind::pkClass || !Found->Object)
      throw TReadError{L"Property " + Name.substr(0, Dot) + L" has no property " + Rest};
    Obj = Found->Object;
    Start = Dot + 1;
  }
}

// Empty names are skipped, so a gap in a list of names can never be matched. The result is -1 when
// no name matches.
int IdentIndex(const std::vector<std::wstring>& Idents, const std::wstring& S) {
  for (size_t I = 0; I < Idents.size(); ++I)
    if (!Idents[I].empty() && SameText(Idents[I], S)) return static_cast<int>(I);
  return -1;
}

void CheckProps(TPersistent& Root, const std::vector<TTextProp>& Props, const std::wstring& Context);

// The kind of the property decides which value types fit: integers must lie within 32-bit range,
// floats also take integers, and booleans must be the identifier True or False.
void CheckValue(const TPropInfo& P, const TTextValue& V, const std::wstring& Context) {
  using T = TTextValue;
  bool Ok = false;
  switch (P.Kind) {
    case TPropKind::pkInteger: Ok = V.Type == T::vaInt && V.Int >= INT32_MIN && V.Int <= INT32_MAX; break;
    case TPropKind::pkFloat: Ok = V.Type == T::vaInt || V.Type == T::vaFloat; break;
    case TPropKind::pkString: Ok = V.Type == T::vaString; break;
    case TPropKind::pkBoolean: Ok = V.Type == T::vaIdent && (SameText(V.Str, L"True") || SameText(V.Str, L"False")); break;
    case TPropKind::pkEnum: Ok = V.Type == T::vaIdent && IdentIndex(P.Idents, V.Str) >= 0; break;
    case TPropKind::pkSet:
      Ok = V.Type == T::vaSet;
      for (const auto& S : V.Items) Ok = Ok && IdentIndex(P.Idents, S) >= 0;
      break;
    case TPropKind::pkStringList: Ok = V.Type == T::vaList; break;
    case TPropKind::pkCollection:
      Ok = V.Type == T::vaCollection && P.Collection;
      if (Ok && !V.CollItems.empty()) {
        // A detached item lets each item's properties be checked without adding anything to the
        // collection. TOwned frees the item afterwards.
        TOwned<TCollectionItem> Probe(P.Collection->CreateDetachedItem());
        for (const auto& Item : V.CollItems) CheckProps(*Probe, Item, Context);
      }
      break;
    // A class property is reached directly only through a name with no dot. Ok stays false, so
    // assigning to one is rejected.
    case TPropKind::pkClass: break;
  }
  if (!Ok) throw TReadError{L"Invalid property value"};
  // Check runs only after the type test passes. Any Exception it throws becomes a TReadError
  // carrying the same message.
  if (P.Check) {
    try {
      P.Check(V);
    } catch (const Exception& E) {
      throw TReadError{E.Message()};
    }
  }
}

void CheckProps(TPersistent& Root, const std::vector<TTextProp>& Props, const std::wstring& Context) {
  for (const auto& P : Props) {
    try {
      std::vector<std::vector<TPropInfo>> Keep;
      CheckValue(*Resolve(Keep, Root, P.Name), P.Value, Context);
    } catch (TReadError& E) {
      throw EReadError(Format(L"Error reading %ls%ls on line %d: %ls", Context.c_str(), P.Name.c_str(), P.Line,
                              E.Msg.c_str()));
    }
  }
}

// A collection is cleared and rebuilt one item at a time between BeginUpdate and EndUpdate, and
// EndUpdate also runs when an exception escapes. Every other property goes through its Set.
void ApplyProps(TPersistent& Root, const std::vector<TTextProp>& Props) {
  for (const auto& P : Props) {
    std::vector<std::vector<TPropInfo>> Keep;
    const TPropInfo* Info = Resolve(Keep, Root, P.Name);
    if (Info->Kind == TPropKind::pkCollection) {
      TCollection& C = *Info->Collection;
      C.BeginUpdate();
      try {
        C.Clear();
        for (const auto& Item : P.Value.CollItems) ApplyProps(*C.Add(), Item);
      } catch (...) {
        C.EndUpdate();
        throw;
      }
      C.EndUpdate();
    } else {
      Info->Set(P.Value);
    }
  }
}

// Builds an identifier value, the form used for booleans and enumerations.
TTextValue Ident(const std::wstring& S) {
  TTextValue V;
  V.Type = TTextValue::vaIdent;
  V.Str = S;
  return V;
}

}  // namespace

// Decoding runs first, so the parser sees wide text whatever the file's encoding.
TTextObject ParseObjectText(const std::string& Text) { return TParser(DecodeText(Text)).ParseObject(); }

std::string WriteObjectText(const TTextObject& Obj) {
  // The name is written only when present, as "object Name: Class".
  std::wstring Out = L"object " + (Obj.Name.empty() ? Obj.ClassName : Obj.Name + L": " + Obj.ClassName) + L"\r\n";
  WriteProps(Out, Obj.Props, L"  ");
  Out += L"end\r\n";
  // Each wchar_t is narrowed to one char.
  return std::string(Out.begin(), Out.end());  // plain ASCII by construction
}

// ---------------------------------------------------------------- TPropList

void TPropList::AddInteger(const std::wstring& Name, std::function<int32_t()> Get, std::function<void(int32_t)> Set,
                           TStoredFn Stored) {
  TPropInfo P;
  P.Name = Name;
  P.Kind = TPropKind::pkInteger;
  P.Get = [Get] {
    TTextValue V;
    V.Int = Get();
    return V;
  };
  // The value is cut to 32 bits. CheckValue has already confirmed the range.
  P.Set = [Set](const TTextValue& V) { Set(static_cast<int32_t>(V.Int)); };
  P.IsStored = std::move(Stored);
  FItems.push_back(std::move(P));
}

void TPropList::AddFloat(const std::wstring& Name, std::function<double()> Get, std::function<void(double)> Set,
                         TStoredFn Stored) {
  TPropInfo P;
  P.Name = Name;
  P.Kind = TPropKind::pkFloat;
  P.Get = [Get] {
    TTextValue V;
    V.Type = TTextValue::vaFloat;
    V.Float = Get();
    return V;
  };
  // An integer in the text is accepted and widened to double.
  P.Set = [Set](const TTextValue& V) { Set(V.Type == TTextValue::vaInt ? static_cast<double>(V.Int) : V.Float); };
  P.IsStored = std::move(Stored);
  FItems.push_back(std::move(P));
}

void TPropList::AddString(const std::wstring& Name, std::function<std::wstring()> Get,
                          std::function<void(const std::wstring&)> Set, TStoredFn Stored) {
  TPropInfo P;
  P.Name = Name;
  P.Kind = TPropKind::pkString;
  P.Get = [Get] {
    TTextValue V;
    V.Type = TTextValue::vaString;
    V.Str = Get();
    return V;
  };
  P.Set = [Set](const TTextValue& V) { Set(V.Str); };
  // Without its own rule, a string is written only when it is not empty.
  P.IsStored = Stored ? std::move(Stored) : [Get] { return !Get().empty(); };
  FItems.push_back(std::move(P));
}

void TPropList::AddBoolean(const std::wstring& Name, std::function<bool()> Get, std::function<void(bool)> Set,
                           TStoredFn Stored) {
  TPropInfo P;
  P.Name = Name;
  P.Kind = TPropKind::pkBoolean;
  P.Get = [Get] { return Ident(Get() ? L"True" : L"False"); };
  // Any value other than True, in any case, sets false.
  P.Set = [Set](const TTextValue& V) { Set(SameText(V.Str, L"True")); };
  P.IsStored = std::move(Stored);
  FItems.push_back(std::move(P));
}

void TPropList::AddEnum(const std::wstring& Name, std::vector<std::wstring> Idents, std::function<int()> Get,
                        std::function<void(int)> Set, TStoredFn Stored) {
  TPropInfo P;
  P.Name = Name;
  P.Kind = TPropKind::pkEnum;
  P.Idents = Idents;
  P.Get = [Get, Idents] {
    int I = Get();
    // An index outside the list of names is written as its decimal number.
    return Ident(I >= 0 && I < static_cast<int>(Idents.size()) ? Idents[I] : std::to_wstring(I));
  };
  P.Set = [Set, Idents](const TTextValue& V) { Set(IdentIndex(Idents, V.Str)); };
  P.IsStored = std::move(Stored);
  FItems.push_back(std::move(P));
}

void TPropList::AddSet(const std::wstring& Name, std::vector<std::wstring> Idents, std::function<uint32_t()> Get,
                       std::function<void(uint32_t)> Set, TStoredFn Stored) {
  TPropInfo P;
  P.Name = Name;
  P.Kind = TPropKind::pkSet;
  P.Idents = Idents;
  P.Get = [Get, Idents] {
    TTextValue V;
    V.Type = TTextValue::vaSet;
    uint32_t Bits = Get();
    for (size_t I = 0; I < Idents.size() && I < 32; ++I)
      if (Bits & (1u << I)) V.Items.push_back(Idents[I]);
    return V;
  };
  P.Set = [Set, Idents](const TTextValue& V) {
    uint32_t Bits = 0;
    // Each name sets the bit at its own index.
    for (const auto& S : V.Items) Bits |= 1u << IdentIndex(Idents, S);
    Set(Bits);
  };
  P.IsStored = std::move(Stored);
  FItems.push_back(std::move(P));
}

void TPropList::AddStrings(const std::wstring& Name, std::function<TStringList()> Get,
                           std::function<void(const TStringList&)> Set, TStoredFn Stored) {
  TPropInfo P;
  P.Name = Name;
  P.Kind = TPropKind::pkStringList;
  P.Get = [Get] {
    TTextValue V;
    V.Type = TTextValue::vaList;
    TStringList L = Get();
    for (int I = 0; I < L.Count(); ++I) V.Items.push_back(L.Strings(I));
    return V;
  };
  P.Set = [Set](const TTextValue& V) {
    TStringList L;
    for (const auto& S : V.Items) L.Add(S);
    Set(L);
  };
  // Without its own rule, a list is written only when it holds lines.
  P.IsStored = Stored ? std::move(Stored) : [Get] { return Get().Count() > 0; };
  FItems.push_back(std::move(P));
}

// Has no getter or setter. CollectProps and Resolve reach into the object through the stored
// pointer.
void TPropList::AddObject(const std::wstring& Name, TPersistent* Object) {
  TPropInfo P;
  P.Name = Name;
  P.Kind = TPropKind::pkClass;
  P.Object = Object;
  FItems.push_back(std::move(P));
}

void TPropList::AddCollection(const std::wstring& Name, TCollection* Collection) {
  TPropInfo P;
  P.Name = Name;
  P.Kind = TPropKind::pkCollection;
  P.Collection = Collection;
  FItems.push_back(std::move(P));
}

// Returns the first property whose name matches, ignoring case, or null when none does.
const TPropInfo* TPropList::Find(const std::wstring& Name) const {
  for (const auto& P : FItems)
    if (SameText(P.Name, Name)) return &P;
  return nullptr;
}

// ---------------------------------------------------------------- components

void AssignPublished(TPersistent& Target, TPersistent& Source) {
  // Assigning an object to itself does nothing. Every property is copied, stored or not, and a
  // value that Target rejects during checking changes nothing.
  if (&Target == &Source) return;
  std::vector<TTextProp> Props;
  CollectProps(Source, L"", Props, true);
  CheckProps(Target, Props, L"");
  ApplyProps(Target, Props);
}

// Only stored properties are written.
void WriteComponentText(TComponent& Component, TStream& Stream) {
  TTextObject Obj;
  Obj.Name = Component.Name();
  Obj.ClassName = Component.ClassName();
  CollectProps(Component, L"", Obj.Props);
  Stream.WriteString(WriteObjectText(Obj));
}

// Parses the text, checks the name and every property, saves the current values, and then applies
// the new ones. If applying fails, the saved values are put back.
void ReadComponentText(TComponent& Component, TStream& Stream) {
  TTextObject Obj = ParseObjectText(Stream.ReadRest());
  // The context is the name, or the class when there is no name, followed by a dot, for example
  // "Button1.".
  std::wstring Context = (Obj.Name.empty() ? Obj.ClassName : Obj.Name) + L".";
  if (!Obj.Name.empty() && !IsValidIdent(Obj.Name))
    throw EReadError(Format(L"'%ls' is not a valid component name", Obj.Name.c_str()));
  CheckProps(Component, Obj.Props, Context);

  // What the component was, to put back should a setter still refuse a value;
  // collections only where the text replaces them, so that items it never
  // touched stay the same objects.
  const std::wstring OldName = Component.Name();
  std::vector<TTextProp> Before;
  CollectProps(Component, L"", Before, true);
  // Collections that the text does not mention are left out of the snapshot. Restoring therefore
  // never rebuilds them, and their items stay the same objects.
  std::erase_if(Before, [&](const TTextProp& P) {
    return P.Value.Type == TTextValue::vaCollection &&
           std::none_of(Obj.Props.begin(), Obj.Props.end(), [&](const TTextProp& L) { return SameText(L.Name, P.Name); });
  });
  // Loading starts before any change. Restore ends it on failure, and Loaded ends it on success.
  Component.BeginLoading();
  auto Restore = [&] {
    try {
      ApplyProps(Component, Before);
      Component.SetName(OldName);
    } catch (...) {
      // The values were the component's own a moment ago.
    }
    Component.EndLoading();
  };
  try {
    // The name is set first, so a name the component refuses also leads to a restore.
    Component.SetName(Obj.Name);
    ApplyProps(Component, Obj.Props);
  } catch (TReadError& E) {
    Restore();
    throw EReadError(L"Error reading " + Context + L": " + E.Msg);
  } catch (...) {
    Restore();
    throw;
  }
  Component.Loaded();  // ends the loading state
}

}  // namespace tovi

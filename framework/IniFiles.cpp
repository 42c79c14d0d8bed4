/*
 * Reads and writes one INI file through the platform's private-profile functions. Every write
 * checks section names, key names and values first, so nothing it writes can break the line-based
 * format; checks also enforce MaxValueLength and refuse files larger than MaxFileSize. Reads ask
 * ValueExists before fetching, so a missing key yields the caller's default while an empty value
 * does not. Integer and boolean accessors are layered on the string accessors. ExecutablePath and
 * ChangeFileExt are file-name helpers kept alongside.
 */
#include "tovi/IniFiles.h"

#include <vector>

namespace tovi {

namespace {

// The search set is built with an explicit length of 3. A plain literal would stop at the embedded
// NUL.
bool HasLineBreakOrNul(const std::wstring& S) { return S.find_first_of(std::wstring(L"\r\n\0", 3)) != std::wstring::npos; }

// A ']' inside the name would close the section header early.
void CheckSection(const std::wstring& Section) {
  if (Section.empty() || HasLineBreakOrNul(Section) || Section.find(L']') != std::wstring::npos)
    throw EIniFileException(L"Invalid INI section name \"" + Section + L"\"");
}

// '=' separates a key from its value. A leading '[' would read back as a section header and a
// leading ';' as a comment. Names made only of blanks are rejected through Trim.
void CheckIdent(const std::wstring& Ident) {
  if (Trim(Ident).empty() || HasLineBreakOrNul(Ident) || Ident.find(L'=') != std::wstring::npos ||
      Ident.front() == L'[' || Ident.front() == L';')
    throw EIniFileException(L"Invalid INI key name \"" + Ident + L"\"");
}

// The whole value, however long: the platform truncates to the buffer it is given.
std::wstring ReadRaw(const std::wstring& File, const wchar_t* Section, const wchar_t* Ident, const wchar_t* Default) {
  // The buffer starts at 256 characters and grows fourfold each round.
  std::vector<wchar_t> Buf(256);
  for (;;) {
    DWORD N = GetPrivateProfileStringW(Section, Ident, Default, Buf.data(), static_cast<DWORD>(Buf.size()),
                                       File.c_str());
    // A full buffer answers size-1 (size-2 for lists of names): grow and ask again.
    if (N + 2 < Buf.size() || Buf.size() >= (1u << 24)) return std::wstring(Buf.data(), N);
    // Example: with 256 slots, N=253 returns at once. N=254 or 255 means the buffer may be full,
    // so it grows to 1024 and the read repeats. Growth stops at 1<<24 characters, and the text
    // returned then is whatever fit.
    Buf.resize(Buf.size() * 4);
  }
}

}  // namespace

TIniFile::TIniFile(std::wstring FileName) : FFileName(std::move(FileName)) {}

// A file that is missing or cannot be queried counts as not too large, so writes can create it.
bool TIniFile::TooLarge() const {
  WIN32_FILE_ATTRIBUTE_DATA A;
  if (!GetFileAttributesExW(FFileName.c_str(), GetFileExInfoStandard, &A)) return false;
  // The high and low 32-bit halves are joined into one 64-bit size.
  long long Size = (static_cast<long long>(A.nFileSizeHigh) << 32) | A.nFileSizeLow;
  return Size > MaxFileSize;
}

std::wstring TIniFile::ReadString(const std::wstring& Section, const std::wstring& Ident,
                                  const std::wstring& Default) const {
  // The platform returns the same result for a missing key and an empty one, so existence is
  // checked first. An oversized file fails ValueExists and reads as Default.
  if (!ValueExists(Section, Ident)) return Default;
  std::wstring V = ReadRaw(FFileName, Section.c_str(), Ident.c_str(), L"");
  // A value over the limit reads as Default rather than being cut short.
  return V.size() > MaxValueLength ? Default : V;
}

// Every check runs before the file is touched. Any failure throws EIniFileException.
void TIniFile::WriteString(const std::wstring& Section, const std::wstring& Ident, const std::wstring& Value) {
  CheckSection(Section);
  CheckIdent(Ident);
  if (HasLineBreakOrNul(Value)) throw EIniFileException(L"INI values cannot hold line breaks");
  if (Value.size() > MaxValueLength) throw EIniFileException(L"INI value too long");
  if (TooLarge()) throw EIniFileException(L"Unable to write to " + FFileName + L": the file is too large");
  if (!WritePrivateProfileStringW(Section.c_str(), Ident.c_str(), Value.c_str(), FFileName.c_str()))
    throw EIniFileException(L"Unable to write to " + FFileName + L": " + SysErrorMessage(GetLastError()));
}

// The whole trimmed text must be one base-10 integer within 32-bit range. "12abc", "0x10",
// "99999999999" and empty text all give Default. stoll throws when no digits are found or the
// value overflows, and those throws are caught below.
int TIniFile::ReadInteger(const std::wstring& Section, const std::wstring& Ident, int Default) const {
  std::wstring S = Trim(ReadString(Section, Ident, L""));
  if (S.empty()) return Default;
  try {
    size_t Pos = 0;
    long long V = std::stoll(S, &Pos, 10);
    if (Pos != S.size() || V < INT32_MIN || V > INT32_MAX) return Default;
    return static_cast<int>(V);
  } catch (const std::exception&) {
    return Default;
  }
}

void TIniFile::WriteInteger(const std::wstring& Section, const std::wstring& Ident, int Value) {
  WriteString(Section, Ident, IntToStr(Value));
}

// Any nonzero integer reads as true. Text that is not a number, such as "true", gives Default.
bool TIniFile::ReadBool(const std::wstring& Section, const std::wstring& Ident, bool Default) const {
  return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TIniFile::WriteBool(const std::wstring& Section, const std::wstring& Ident, bool Value) {
  WriteString(Section, Ident, Value ? L"1" : L"0");
}

// Section names are compared case-insensitively with SameText.
bool TIniFile::SectionExists(const std::wstring& Section) const {
  if (TooLarge()) return false;
  // An existing section lists its keys; an empty existing section is told apart
  // from a missing one by the list of section names.
  std::wstring Names = ReadRaw(FFileName, nullptr, nullptr, L"");
  // The buffer holds NUL-separated names. A last name without a trailing NUL ends at the npos
  // case.
  for (size_t P = 0; P < Names.size();) {
    size_t E = Names.find(L'\0', P);
    if (E == std::wstring::npos) E = Names.size();
    if (SameText(Names.substr(P, E - P), Section)) return true;
    P = E + 1;
  }
  return false;
}

bool TIniFile::ValueExists(const std::wstring& Section, const std::wstring& Ident) const {
  if (TooLarge()) return false;
  // With a null key, the platform answers the names of every key in Section.
  std::wstring Keys = ReadRaw(FFileName, Section.c_str(), nullptr, L"");
  for (size_t P = 0; P < Keys.size();) {
    size_t E = Keys.find(L'\0', P);
    if (E == std::wstring::npos) E = Keys.size();
    if (SameText(Keys.substr(P, E - P), Ident)) return true;
    P = E + 1;
  }
  return false;
}

// A null value removes the key. The result is not checked, so a missing key or a failed write
// passes silently.
void TIniFile::DeleteKey(const std::wstring& Section, const std::wstring& Ident) {
  WritePrivateProfileStringW(Section.c_str(), Ident.c_str(), nullptr, FFileName.c_str());
}

void TIniFile::EraseSection(const std::wstring& Section) {
  // An error is raised only when the write fails and the section is still there, so erasing a
  // missing section is quiet.
  if (!WritePrivateProfileStringW(Section.c_str(), nullptr, nullptr, FFileName.c_str()) && SectionExists(Section))
    throw EIniFileException(L"Unable to write to " + FFileName + L": " + SysErrorMessage(GetLastError()));
}

// N equal to the buffer size means the path was cut short. The buffer then doubles, from 260 to
// 520 and so on, until the path fits.
std::wstring ExecutablePath() {
  std::vector<wchar_t> Buf(MAX_PATH);
  for (;;) {
    DWORD N = GetModuleFileNameW(nullptr, Buf.data(), static_cast<DWORD>(Buf.size()));
    if (N < Buf.size()) return std::wstring(Buf.data(), N);
    Buf.resize(Buf.size() * 2);
  }
}

// Ext includes its dot. "app.exe" with ".ini" gives "app.ini". In "C:\a.b\file" the last dot lies
// before the last separator, so ".ini" is appended: "C:\a.b\file.ini".
std::wstring ChangeFileExt(const std::wstring& FileName, const std::wstring& Ext) {
  size_t Slash = FileName.find_last_of(L"\\/:");
  size_t Dot = FileName.rfind(L'.');
  if (Dot == std::wstring::npos || (Slash != std::wstring::npos && Dot < Slash)) return FileName + Ext;
  return FileName.substr(0, Dot) + Ext;
}

}  // namespace tovi

// INI files in the platform's standard syntax ([section] lines, key=value lines).
#pragma once

#include <string>

#include "tovi/SysUtils.h"

namespace tovi {

TOVI_DECLARE_EXCEPTION(EIniFileException, Exception)

// A file larger than MaxFileSize is not read (it reads as empty and is not
// written), and a value longer than MaxValueLength reads as missing: a
// damaged or hostile file costs no time or memory and fills no field.
class TIniFile {
public:
  static constexpr long long MaxFileSize = 256 * 1024;
  static constexpr size_t MaxValueLength = 8192;

  explicit TIniFile(std::wstring FileName);
  const std::wstring& FileName() const { return FFileName; }

  std::wstring ReadString(const std::wstring& Section, const std::wstring& Ident, const std::wstring& Default) const;
  // Raises EIniFileException for names or values the file format cannot hold
  // (line breaks, NUL, '=' in a key, ']' in a section, a value beyond
  // MaxValueLength) or when the file cannot be written or is beyond
  // MaxFileSize; nothing is written then.
  void WriteString(const std::wstring& Section, const std::wstring& Ident, const std::wstring& Value);
  int ReadInteger(const std::wstring& Section, const std::wstring& Ident, int Default) const;
  void WriteInteger(const std::wstring& Section, const std::wstring& Ident, int Value);
  bool ReadBool(const std::wstring& Section, const std::wstring& Ident, bool Default) const;
  void WriteBool(const std::wstring& Section, const std::wstring& Ident, bool Value);
  bool SectionExists(const std::wstring& Section) const;
  bool ValueExists(const std::wstring& Section, const std::wstring& Ident) const;
  void DeleteKey(const std::wstring& Section, const std::wstring& Ident);
  void EraseSection(const std::wstring& Section);

private:
  bool TooLarge() const;
  std::wstring FFileName;
};

// Full path of the running program.
std::wstring ExecutablePath();
// FileName with its extension (the part after the last dot of the last path
// component, dot included) replaced by Ext; appended when there is none.
std::wstring ChangeFileExt(const std::wstring& FileName, const std::wstring& Ext);

}  // namespace tovi

/// @file
/// INI files in the platform's standard syntax ([section] lines, key=value lines).
#pragma once

#include <string>

#include "tovi/SysUtils.h"

namespace tovi {

/// A name or value the INI format cannot hold, or a file that cannot be written.
TOVI_DECLARE_EXCEPTION(EIniFileException, Exception)

/// A file larger than MaxFileSize is not read (it reads as empty and is not
/// written), and a value longer than MaxValueLength reads as missing: a
/// damaged or hostile file costs no time or memory and fills no field.
/// An INI file, read and written through the platform's profile functions on
/// every call (nothing is cached).
class TIniFile {
public:
  /// Bytes; a larger file reads as empty.
  static constexpr long long MaxFileSize = 256 * 1024;
  /// Characters; a longer value reads as missing.
  static constexpr size_t MaxValueLength = 8192;

  /// The file at FileName (full path); nothing is read or created yet.
  explicit TIniFile(std::wstring FileName);
  /// The file's path.
  const std::wstring& FileName() const { return FFileName; }

  /// The value of Ident in Section; Default when it is missing or too long.
  std::wstring ReadString(const std::wstring& Section, const std::wstring& Ident, const std::wstring& Default) const;
  /// Writes Value as the value of Ident in Section (creating the file and the
  /// section when missing). Raises EIniFileException for names or values the file format cannot hold
  /// (line breaks, NUL, '=' in a key, ']' in a section, a value beyond
  /// MaxValueLength) or when the file cannot be written or is beyond
  /// MaxFileSize; nothing is written then.
  void WriteString(const std::wstring& Section, const std::wstring& Ident, const std::wstring& Value);
  /// The value as a decimal 32-bit integer; Default when missing or not such a number.
  int ReadInteger(const std::wstring& Section, const std::wstring& Ident, int Default) const;
  /// Writes Value in decimal; raises as WriteString.
  void WriteInteger(const std::wstring& Section, const std::wstring& Ident, int Value);
  /// The value as an integer, true when not 0; Default when missing.
  bool ReadBool(const std::wstring& Section, const std::wstring& Ident, bool Default) const;
  /// Writes 1 or 0; raises as WriteString.
  void WriteBool(const std::wstring& Section, const std::wstring& Ident, bool Value);
  /// True when the file has Section (also an empty one).
  bool SectionExists(const std::wstring& Section) const;
  /// True when Section has the key Ident.
  bool ValueExists(const std::wstring& Section, const std::wstring& Ident) const;
  /// Removes the key; nothing when it is missing.
  void DeleteKey(const std::wstring& Section, const std::wstring& Ident);
  /// Removes the section and its keys; raises EIniFileException when the file cannot be written.
  void EraseSection(const std::wstring& Section);

private:
  bool TooLarge() const;
  std::wstring FFileName;
};

/// Full path of the running program.
std::wstring ExecutablePath();
/// FileName with its extension (the part after the last dot of the last path
/// component, dot included) replaced by Ext; appended when there is none.
std::wstring ChangeFileExt(const std::wstring& FileName, const std::wstring& Ext);

}  // namespace tovi

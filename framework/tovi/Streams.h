/// @file
/// Byte streams: memory and file.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tovi/SysUtils.h"

namespace tovi {

/// A byte stream with a position (TMemoryStream, TFileStream).
class TStream {
public:
  virtual ~TStream() = default;
  /// Reads up to Count bytes; answers how many were read.
  virtual size_t Read(void* Buffer, size_t Count) = 0;
  /// Writes up to Count bytes at the position; answers how many were written.
  virtual size_t Write(const void* Buffer, size_t Count) = 0;
  /// The length in bytes.
  virtual int64_t Size() const = 0;
  /// The position of the next read or write.
  virtual int64_t Position() const = 0;
  /// Moves the position.
  virtual void SetPosition(int64_t Pos) = 0;

  /// Exactly Count bytes, or EReadError "Stream read error".
  void ReadBuffer(void* Buffer, size_t Count);
  /// Exactly Count bytes, or EWriteError "Stream write error".
  void WriteBuffer(const void* Buffer, size_t Count);
  /// The rest of the stream from the current position.
  std::string ReadRest();
  /// Writes the bytes of S (no terminator); EWriteError as WriteBuffer.
  void WriteString(const std::string& S) { WriteBuffer(S.data(), S.size()); }
  /// Copies the rest of Source (from its position) here; EWriteError as WriteBuffer.
  void CopyFrom(TStream& Source);
};

/// A stream in memory.
class TMemoryStream : public TStream {
public:
  size_t Read(void* Buffer, size_t Count) override;
  size_t Write(const void* Buffer, size_t Count) override;
  int64_t Size() const override { return static_cast<int64_t>(FData.size()); }
  ///@{
  int64_t Position() const override { return FPos; }
  void SetPosition(int64_t Pos) override;
  ///@}
  /// The bytes.
  const std::vector<char>& Data() const { return FData; }
  /// Empties the stream.
  void Clear() {
    FData.clear();
    FPos = 0;
  }
  /// Replaces the content by the file's; raises EFOpenError when it cannot be opened.
  void LoadFromFile(const std::wstring& FileName);
  /// Writes the content to the file (created or truncated); raises EFCreateError
  /// or EWriteError when that fails.
  void SaveToFile(const std::wstring& FileName) const;

private:
  std::vector<char> FData;
  int64_t FPos = 0;
};

/// How TFileStream opens its file.
enum class TFileMode { fmOpenRead, fmCreate };

/// A stream over a file.
class TFileStream : public TStream {
public:
  /// fmOpenRead: EFOpenError when the file cannot be opened; fmCreate: creates or
  /// truncates, EFCreateError when it cannot.
  TFileStream(const std::wstring& FileName, TFileMode Mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  size_t Read(void* Buffer, size_t Count) override;
  size_t Write(const void* Buffer, size_t Count) override;
  int64_t Size() const override;
  ///@{
  int64_t Position() const override;
  void SetPosition(int64_t Pos) override;
  ///@}

private:
  HANDLE FHandle;
};

}  // namespace tovi

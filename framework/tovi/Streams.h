// Byte streams: memory and file.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tovi/SysUtils.h"

namespace tovi {

class TStream {
public:
  virtual ~TStream() = default;
  // Reads up to Count bytes; answers how many were read.
  virtual size_t Read(void* Buffer, size_t Count) = 0;
  virtual size_t Write(const void* Buffer, size_t Count) = 0;
  virtual int64_t Size() const = 0;
  virtual int64_t Position() const = 0;
  virtual void SetPosition(int64_t Pos) = 0;

  // Exactly Count bytes, or EReadError "Stream read error".
  void ReadBuffer(void* Buffer, size_t Count);
  // Exactly Count bytes, or EWriteError "Stream write error".
  void WriteBuffer(const void* Buffer, size_t Count);
  // The rest of the stream from the current position.
  std::string ReadRest();
  void WriteString(const std::string& S) { WriteBuffer(S.data(), S.size()); }
  void CopyFrom(TStream& Source);
};

class TMemoryStream : public TStream {
public:
  size_t Read(void* Buffer, size_t Count) override;
  size_t Write(const void* Buffer, size_t Count) override;
  int64_t Size() const override { return static_cast<int64_t>(FData.size()); }
  int64_t Position() const override { return FPos; }
  void SetPosition(int64_t Pos) override;
  const std::vector<char>& Data() const { return FData; }
  void Clear() {
    FData.clear();
    FPos = 0;
  }
  void LoadFromFile(const std::wstring& FileName);
  void SaveToFile(const std::wstring& FileName) const;

private:
  std::vector<char> FData;
  int64_t FPos = 0;
};

enum class TFileMode { fmOpenRead, fmCreate };

class TFileStream : public TStream {
public:
  // fmOpenRead: EFOpenError when the file cannot be opened; fmCreate: creates or
  // truncates, EFCreateError when it cannot.
  TFileStream(const std::wstring& FileName, TFileMode Mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  size_t Read(void* Buffer, size_t Count) override;
  size_t Write(const void* Buffer, size_t Count) override;
  int64_t Size() const override;
  int64_t Position() const override;
  void SetPosition(int64_t Pos) override;

private:
  HANDLE FHandle;
};

}  // namespace tovi

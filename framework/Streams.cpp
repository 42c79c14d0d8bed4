/*
 * Implements byte streams behind one abstract interface: an in-memory stream with a growable
 * buffer and a cursor, and a file stream over a Win32 handle. Callers use the checked ReadBuffer
 * and WriteBuffer, which turn any short transfer into an exception, or the raw Read and Write,
 * which report how many bytes moved. CopyFrom pulls from any stream and pushes into another. The
 * memory stream's LoadFromFile and SaveToFile pass through a temporary file stream.
 */
#include "tovi/Streams.h"

#include <algorithm>
#include <cstring>

namespace tovi {

void TStream::ReadBuffer(void* Buffer, size_t Count) {
  // A zero count never reaches Read, so it cannot fail.
  if (Count != 0 && Read(Buffer, Count) != Count) throw EReadError(L"Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, size_t Count) {
  if (Count != 0 && Write(Buffer, Count) != Count) throw EWriteError(L"Stream write error");
}

std::string TStream::ReadRest() {
  // A position past the end gives a negative difference, which reads nothing and returns an empty
  // string.
  int64_t Left = Size() - Position();
  std::string S(Left > 0 ? static_cast<size_t>(Left) : 0, '\0');
  ReadBuffer(S.data(), S.size());
  return S;
}

void TStream::CopyFrom(TStream& Source) {
  char Buf[65536];
  for (;;) {
    size_t N = Source.Read(Buf, sizeof Buf);
    // Only a read of zero bytes ends the copy; a short read is written and the loop asks again.
    if (N == 0) break;
    WriteBuffer(Buf, N);
  }
}

size_t TMemoryStream::Read(void* Buffer, size_t Count) {
  // A cursor at or past the end returns 0 and leaves the buffer untouched.
  if (FPos >= Size()) return 0;
  size_t N = std::min(Count, static_cast<size_t>(Size() - FPos));
  std::memcpy(Buffer, FData.data() + FPos, N);
  FPos += static_cast<int64_t>(N);
  return N;
}

size_t TMemoryStream::Write(const void* Buffer, size_t Count) {
  size_t End = static_cast<size_t>(FPos) + Count;
  // Writing past the end grows the buffer and zero-fills the gap: size 4, position 10, two bytes
  // written gives size 12 with bytes 4 to 9 zero.
  if (End > FData.size()) FData.resize(End);
  std::memcpy(FData.data() + FPos, Buffer, Count);
  FPos = static_cast<int64_t>(End);
  return Count;
}

// Negative positions clamp to 0; positions past the end are kept and only take effect on the next
// write.
void TMemoryStream::SetPosition(int64_t Pos) { FPos = std::max<int64_t>(0, Pos); }

void TMemoryStream::LoadFromFile(const std::wstring& FileName) {
  // The file is opened before Clear, so a file that cannot be opened leaves the current contents
  // untouched.
  TFileStream F(FileName, TFileMode::fmOpenRead);
  Clear();
  CopyFrom(F);
  // CopyFrom leaves the cursor at the end; loaded data reads from the start.
  FPos = 0;
}

void TMemoryStream::SaveToFile(const std::wstring& FileName) const {
  TFileStream F(FileName, TFileMode::fmCreate);
  F.WriteBuffer(FData.data(), FData.size());
}

TFileStream::TFileStream(const std::wstring& FileName, TFileMode Mode) {
  if (Mode == TFileMode::fmOpenRead) {
    FHandle = CreateFileW(FileName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (FHandle == INVALID_HANDLE_VALUE)
      throw EFOpenError(Format(L"Cannot open file \"%ls\". %ls", FileName.c_str(),
                               SysErrorMessage(GetLastError()).c_str()));
  } else {
    // CREATE_ALWAYS truncates an existing file to empty.
    FHandle = CreateFileW(FileName.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (FHandle == INVALID_HANDLE_VALUE)
      throw EFCreateError(Format(L"Cannot create file \"%ls\". %ls", FileName.c_str(),
                                 SysErrorMessage(GetLastError()).c_str()));
  }
}

TFileStream::~TFileStream() { CloseHandle(FHandle); }

size_t TFileStream::Read(void* Buffer, size_t Count) {
  size_t Total = 0;
  while (Total < Count) {
    // Each ReadFile call takes at most 1 GiB, so the count always fits a DWORD.
    DWORD Chunk = static_cast<DWORD>(std::min<size_t>(Count - Total, 1u << 30)), Got = 0;
    // End of file (zero bytes read) or a failure stops the loop, returning what was read so far.
    if (!ReadFile(FHandle, static_cast<char*>(Buffer) + Total, Chunk, &Got, nullptr) || Got == 0) break;
    Total += Got;
  }
  return Total;
}

size_t TFileStream::Write(const void* Buffer, size_t Count) {
  size_t Total = 0;
  while (Total < Count) {
    DWORD Chunk = static_cast<DWORD>(std::min<size_t>(Count - Total, 1u << 30)), Put = 0;
    if (!WriteFile(FHandle, static_cast<const char*>(Buffer) + Total, Chunk, &Put, nullptr) || Put == 0)
      break;
    Total += Put;
  }
  return Total;
}

int64_t TFileStream::Size() const {
  LARGE_INTEGER S;
  // Returns 0 when the size cannot be read.
  return GetFileSizeEx(FHandle, &S) ? S.QuadPart : 0;
}

int64_t TFileStream::Position() const {
  LARGE_INTEGER Zero{}, Pos;
  return SetFilePointerEx(FHandle, Zero, &Pos, FILE_CURRENT) ? Pos.QuadPart : 0;
}

void TFileStream::SetPosition(int64_t Pos) {
  LARGE_INTEGER P;
  P.QuadPart = Pos;
  SetFilePointerEx(FHandle, P, nullptr, FILE_BEGIN);
}

}  // namespace tovi

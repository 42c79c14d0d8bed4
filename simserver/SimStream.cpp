/*
 * Builds the byte streams that the DA 1.0 IDataObject callbacks deliver: a data stream, with or
 * without time stamps, and a write-complete stream. TWriter appends to a byte vector and can patch
 * fields it has already written. The data stream is written as a fixed header, then one zeroed
 * header per item, then each item's VARIANT and payload. Each item header gets its value offset
 * once that position is known, and the total size is filled in last. The clipboard formats of the
 * three stream names are registered once and cached.
 */
#include "SimStream.h"

#include <cstring>

#include "_opcda.h"

namespace tovi::sim {

namespace {

class TWriter {
public:
  explicit TWriter(std::vector<uint8_t>& Out) : FOut(Out) {}
  size_t Pos() const { return FOut.size(); }
  void Bytes(const void* P, size_t N) {
    if (!N) return;
    const size_t At = FOut.size();
    FOut.resize(At + N);
    std::memcpy(FOut.data() + At, P, N);
  }
  void U16(uint16_t V) { Bytes(&V, 2); }
  void U32(uint32_t V) { Bytes(&V, 4); }
  void Zero(size_t N) { FOut.insert(FOut.end(), N, 0); }
  // At + 4 must already lie inside the vector; callers reserve the field first with U32 or Zero.
  void PutU32(size_t At, uint32_t V) { std::memcpy(&FOut[At], &V, 4); }
  void PutBytes(size_t At, const void* P, size_t N) { std::memcpy(&FOut[At], P, N); }

private:
  std::vector<uint8_t>& FOut;
};

// A string is written as a 4-byte byte count, the UTF-16 characters, and a 2-byte terminator, so
// "ab" takes 10 bytes.
void WriteText(TWriter& W, const wchar_t* S, UINT Chars) {
  W.U32(Chars * 2);
  W.Bytes(S, Chars * 2);
  W.U16(0);
}

// The VARIANT itself (with its 8 value bytes, never a pointer) and what
// follows it for strings and arrays.
void WriteValue(TWriter& W, const VARIANT& V, bool Layout64) {
  const size_t At = W.Pos();
  // The slot is zeroed first, so unused value bytes and padding are always 0; the type goes at
  // offset 0 and the value at offset 8.
  W.Zero(Layout64 ? 24 : 16);
  W.PutBytes(At, &V.vt, 2);
  const VARTYPE Vt = V.vt;
  if (Vt == VT_BSTR) {
    WriteText(W, V.bstrVal ? V.bstrVal : L"", V.bstrVal ? SysStringLen(V.bstrVal) : 0);
    return;
  }
  if (Vt & VT_ARRAY) {
    SAFEARRAY* A = V.parray;
    const USHORT Dims = A ? SafeArrayGetDim(A) : 0;
    const ULONG ElemSize = A ? SafeArrayGetElemsize(A) : 0;
    const bool Strings = (Vt & VT_TYPEMASK) == VT_BSTR;
    W.U16(Dims);
    // FADF_HAVEVARTYPE and FADF_HAVEIID are dropped because no type or IID is written ahead of
    // this descriptor.
    W.U16(A ? A->fFeatures & ~(FADF_HAVEVARTYPE | FADF_HAVEIID) : 0);
    W.U32(Strings ? 4 : ElemSize);  // a 32-bit writer's BSTR pointer
    W.U32(0);                       // cLocks
    W.U32(0);                       // pvData
    // Count is the product of the dimensions, so a 2×3 array gives 6. A zero dimension, or no
    // array at all, leaves only the descriptor in the stream.
    ULONG Count = 1;
    for (USHORT D = 0; D < Dims; ++D) {
      W.U32(A->rgsabound[D].cElements);
      W.U32(static_cast<uint32_t>(A->rgsabound[D].lLbound));
      Count *= A->rgsabound[D].cElements;
    }
    if (!A || Count == 0) return;
    TSafeArrayLock Lock(A);
    if (Strings) {
      auto* S = static_cast<BSTR*>(Lock.Data());
      for (ULONG I = 0; I < Count; ++I) WriteText(W, S[I] ? S[I] : L"", S[I] ? SysStringLen(S[I]) : 0);
    } else {
      // Other element types are copied as raw bytes, Count × element size.
      W.Bytes(Lock.Data(), static_cast<size_t>(Count) * ElemSize);
    }
    return;
  }
  // Scalars: exactly the type's bytes, the rest of the 8 stays 0.
  size_t Size = 0;
  switch (Vt) {
    case VT_I1: case VT_UI1: Size = 1; break;
    case VT_I2: case VT_UI2: case VT_BOOL: Size = 2; break;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: Size = 4; break;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: Size = 8; break;
    default: break;
  }
  // All scalar members share the union's start, so reading from llVal copies the right bytes;
  // unlisted types such as VT_EMPTY keep all 8 value bytes zero.
  if (Size) W.PutBytes(At + 8, &V.llVal, Size);
}

}  // namespace

const TSimStreamFormats& SimStreamFormats() {
  // Registering the same name always returns the same format, so one registration on first use
  // serves every caller.
  static const TSimStreamFormats F = [] {
    TSimStreamFormats R;
    R.Data = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATDATA"));
    R.DataTime = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATDATATIME"));
    R.WriteComplete = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATWRITECOMPLETE"));
    return R;
  }();
  return F;
}

std::vector<uint8_t> SimBuildDataStream(OPCHANDLE ClientGroup, DWORD TransactionID, HRESULT Status,
                                        const std::vector<TSimStreamItem>& Items, bool WithTime, bool Layout64) {
  std::vector<uint8_t> Out;
  // The stream header takes 20 bytes. Each item header holds the handle at 0, the value offset at
  // 4, the quality at 8 and, with time, the FILETIME at 12. With time and two items, the first
  // VARIANT starts at 20 + 2 × 20 = 60.
  const size_t HeaderSize = WithTime ? 20 : 12;
  Out.reserve(20 + Items.size() * (HeaderSize + (Layout64 ? 24 : 16)));
  TWriter W(Out);
  W.U32(0);  // dwSize, known at the end
  W.U32(static_cast<uint32_t>(Items.size()));
  W.U32(ClientGroup);
  W.U32(TransactionID);
  W.U32(static_cast<uint32_t>(Status));
  W.Zero(Items.size() * HeaderSize);
  for (size_t I = 0; I < Items.size(); ++I) {
    const TSimStreamItem& It = Items[I];
    const size_t H = 20 + I * HeaderSize;
    W.PutU32(H, It.ClientHandle);
    // The offset is the current end of the stream, where WriteValue is about to put this item's
    // VARIANT.
    W.PutU32(H + 4, static_cast<uint32_t>(W.Pos()));
    W.PutBytes(H + 8, &It.Quality, 2);
    if (WithTime) W.PutBytes(H + 12, &It.TimeStamp, 8);
    WriteValue(W, *It.Value.get(), Layout64);
  }
  W.PutU32(0, static_cast<uint32_t>(Out.size()));
  return Out;
}

// The stream has a 16-byte header with no size field, then 8 bytes per item (client handle,
// error), so two items give 32 bytes.
std::vector<uint8_t> SimBuildWriteCompleteStream(OPCHANDLE ClientGroup, DWORD TransactionID, HRESULT Status,
                                                 const std::vector<TSimStreamItem>& Items) {
  std::vector<uint8_t> Out;
  Out.reserve(16 + Items.size() * 8);
  TWriter W(Out);
  W.U32(static_cast<uint32_t>(Items.size()));
  W.U32(ClientGroup);
  W.U32(TransactionID);
  W.U32(static_cast<uint32_t>(Status));
  for (auto& It : Items) {
    W.U32(It.ClientHandle);
    W.U32(static_cast<uint32_t>(It.Error));
  }
  return Out;
}

}  // namespace tovi::sim

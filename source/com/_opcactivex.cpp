#include "_opcactivex.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace tovi {

namespace {

struct TFormats {
  CLIPFORMAT Data, DataTime, WriteComplete;
};

const TFormats& Formats() {
  static const TFormats F{static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATDATA")),
                          static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATDATATIME")),
                          static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATWRITECOMPLETE"))};
  return F;
}

// Registered while the program starts, before any component exists.
const bool FormatsRegistered = (Formats(), true);

}  // namespace

CLIPFORMAT OPCSTMFORMATDATA() { return Formats().Data; }
CLIPFORMAT OPCSTMFORMATDATATIME() { return Formats().DataTime; }
CLIPFORMAT OPCSTMFORMATWRITECOMPLETE() { return Formats().WriteComplete; }

// ================================================================ TToviAdviseSinkCustom

void STDMETHODCALLTYPE TToviAdviseSinkCustom::OnDataChange(FORMATETC* Format, STGMEDIUM* Medium) {
  try {
    if (Format && Medium && Medium->tymed == TYMED_HGLOBAL) ToviOnDataChange(Format->cfFormat, Medium->hGlobal);
  } catch (...) {
    // Nothing reaches the server.
  }
}

HRESULT DataAdvise(IUnknown* Source, IAdviseSink* Sink, CLIPFORMAT Format, DWORD& Connection, bool& Offered) {
  Connection = 0;
  Offered = false;
  if (!Source) return E_POINTER;
  TComPtr<IDataObject> Data;
  if (HRESULT Q = Source->QueryInterface(IID_IDataObject, Data.put_void()); FAILED(Q) || !Data)
    return FAILED(Q) ? Q : E_NOINTERFACE;
  Offered = true;
  FORMATETC Fmt{Format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  // A primed write-complete advise could only bring a completion of no write.
  const DWORD Flags = Format == OPCSTMFORMATWRITECOMPLETE() ? 0 : ADVF_PRIMEFIRST;
  HRESULT Hr = Data->DAdvise(&Fmt, Flags, Sink, &Connection);
  if (FAILED(Hr)) Connection = 0;
  return Hr;
}

HRESULT DataUnadvise(IUnknown* Source, DWORD Connection) {
  TComPtr<IDataObject> Data;
  if (!Source || FAILED(Source->QueryInterface(IID_IDataObject, Data.put_void())) || !Data) return E_FAIL;
  return Data->DUnadvise(Connection);
}

// ================================================================ stream decoding

namespace {

// Reads of the block, every one checked against its end.
class TReader {
public:
  TReader(const uint8_t* P, size_t Size) : FP(P), FSize(Size) {}
  bool Has(size_t At, size_t N) const { return At <= FSize && N <= FSize - At; }
  template <class T>
  std::optional<T> Get(size_t At) const {
    if (!Has(At, sizeof(T))) return std::nullopt;
    T V;
    std::memcpy(&V, FP + At, sizeof(T));
    return V;
  }
  const uint8_t* At(size_t At) const { return FP + At; }

private:
  const uint8_t* FP;
  size_t FSize;
};

// Bytes of a scalar type's value; 0 for types without value bytes; -1 for
// types the stream cannot carry by value (pointers, interfaces, records).
int ScalarSize(VARTYPE Vt) {
  switch (Vt) {
    case VT_EMPTY: case VT_NULL: return 0;
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    default: return -1;
  }
}

// A text as the stream holds it: byte length, characters, a 0 character. The
// text ends at its first 0 character. End receives the offset behind it.
std::optional<std::wstring> ReadText(const TReader& R, size_t At, size_t& End) {
  auto Bytes = R.Get<uint32_t>(At);
  if (!Bytes || (*Bytes & 1) || !R.Has(At + 4, static_cast<size_t>(*Bytes) + 2)) return std::nullopt;
  const size_t Chars = *Bytes / 2;
  std::wstring S(Chars, L'\0');
  std::memcpy(S.data(), R.At(At + 4), Chars * 2);
  S.resize(std::wcslen(S.c_str()));
  End = At + 4 + *Bytes + 2;
  return S;
}

// An array after its VARIANT: a 32-bit descriptor (cDims, fFeatures,
// cbElements, cLocks, pvData), the bounds, then the elements.
bool ReadArray(const TReader& R, size_t At, VARTYPE Vt, TVariant& Value, size_t& End) {
  const VARTYPE Elem = Vt & VT_TYPEMASK;
  const int Size = Elem == VT_BSTR ? 4 : ScalarSize(Elem);
  auto Dims = R.Get<uint16_t>(At);
  auto ElemSize = R.Get<uint32_t>(At + 4);
  if (Size <= 0 || !Dims || *Dims < 1 || *Dims > 8 || !ElemSize || *ElemSize != static_cast<uint32_t>(Size))
    return false;
  std::vector<SAFEARRAYBOUND> Bounds(*Dims);
  uint64_t Count = 1;
  size_t P = At + 16;
  for (uint16_t D = 0; D < *Dims; ++D, P += 8) {
    auto N = R.Get<uint32_t>(P);
    auto Low = R.Get<int32_t>(P + 4);
    if (!N || !Low) return false;
    // The descriptor lists the bounds as the platform stores them: last dimension first.
    Bounds[*Dims - 1 - D] = {*N, *Low};
    Count *= *N;
    if (Count > (1u << 28)) return false;
  }
  // Checked before the array is made: a few bytes of stream must not make the
  // client allocate gigabytes. A text takes at least its length and its
  // terminator (an empty one nothing more).
  if (!R.Has(P, static_cast<size_t>(Count) * (Elem == VT_BSTR ? 6 : Size))) return false;
  TSafeArray A(SafeArrayCreate(Elem, *Dims, Bounds.data()));
  if (!A.get()) return false;
  if (Count) {
    TSafeArrayLock Lock(A.get());
    if (Elem == VT_BSTR) {
      auto* Out = static_cast<BSTR*>(Lock.Data());
      for (uint64_t I = 0; I < Count; ++I) {
        auto S = ReadText(R, P, P);
        if (!S) return false;
        Out[I] = SysAllocStringLen(S->data(), static_cast<UINT>(S->size()));
        if (!Out[I]) return false;
      }
    } else {
      std::memcpy(Lock.Data(), R.At(P), static_cast<size_t>(Count) * Size);
      P += static_cast<size_t>(Count) * Size;
    }
  }
  VARIANT V;
  VariantInit(&V);
  V.vt = Vt;
  V.parray = A.release();
  Value = TVariant::Attach(V);
  End = P;
  return true;
}

// The value at Offset for a VARIANT of VariantSize bytes; End receives the
// offset behind everything that belongs to it.
bool ReadValue(const TReader& R, size_t Offset, size_t VariantSize, TVariant& Value, size_t& End) {
  auto Vt = R.Get<uint16_t>(Offset);
  if (!Vt || !R.Has(Offset, VariantSize)) return false;
  const size_t After = Offset + VariantSize;
  if (*Vt == VT_BSTR) {
    auto S = ReadText(R, After, End);
    if (!S) return false;
    Value = TVariant(*S);
    return true;
  }
  if (*Vt & VT_ARRAY) return (*Vt & ~(VT_ARRAY | VT_TYPEMASK)) == 0 && ReadArray(R, After, *Vt, Value, End);
  const int Size = ScalarSize(*Vt);
  if (Size < 0) return false;
  VARIANT V;
  VariantInit(&V);
  V.vt = *Vt;
  V.llVal = 0;
  std::memcpy(&V.llVal, R.At(Offset + 8), static_cast<size_t>(Size));
  Value = TVariant::Attach(V);
  End = After;
  return true;
}

}  // namespace

bool DecodeDataStream(const uint8_t* Block, size_t Size, bool WithTime, TDataStream& Out) {
  Out = TDataStream();
  TReader Whole(Block, Size);
  auto StreamSize = Whole.Get<uint32_t>(0);
  auto Count = Whole.Get<uint32_t>(4);
  auto Transaction = Whole.Get<uint32_t>(12);
  auto Status = Whole.Get<int32_t>(16);
  if (!StreamSize || !Count || !Transaction || !Status) return false;
  // The stream's own size where it is a plausible one, else the block's.
  const size_t Limit = *StreamSize >= 20 && *StreamSize <= Size ? *StreamSize : Size;
  const TReader R(Block, Limit);
  const size_t HeaderSize = WithTime ? 20 : 12;
  if (!R.Has(20, static_cast<size_t>(*Count) * HeaderSize)) return false;
  Out.TransactionID = *Transaction;
  Out.Status = static_cast<HRESULT>(*Status);

  // A 32-bit writer's VARIANTs are 16 bytes, a 64-bit writer's 24: the layout
  // whose values end exactly where the stream ends is the one written. The
  // 16-byte reading is kept unless it fails that test and the 24-byte one passes.
  auto Decode = [&](size_t VariantSize, std::vector<TDataStreamItem>& Items) {
    Items.resize(*Count);
    bool AllRead = true;
    size_t Max = 0;
    for (uint32_t I = 0; I < *Count; ++I) {
      const size_t H = 20 + I * HeaderSize;
      TDataStreamItem& It = Items[I];
      It.ClientHandle = *R.Get<uint32_t>(H);
      It.Quality = *R.Get<uint16_t>(H + 8);
      if (WithTime) It.TimeStamp = *R.Get<FILETIME>(H + 12);
      size_t End = 0;
      It.HasValue = ReadValue(R, *R.Get<uint32_t>(H + 4), VariantSize, It.Value, End);
      AllRead = AllRead && It.HasValue;
      Max = std::max(Max, End);
    }
    return AllRead && Max == Limit;
  };
  if (!Decode(16, Out.Items) && *Count) {
    std::vector<TDataStreamItem> Wide;
    if (Decode(24, Wide)) Out.Items = std::move(Wide);
  }
  return true;
}

bool DecodeWriteCompleteStream(const uint8_t* Block, size_t Size, TWriteCompleteStream& Out) {
  Out = TWriteCompleteStream();
  const TReader R(Block, Size);
  auto Count = R.Get<uint32_t>(0);
  auto Transaction = R.Get<uint32_t>(8);
  auto Status = R.Get<int32_t>(12);
  // A count the block cannot hold is refused before anything is allocated for it.
  if (!Count || !Transaction || !Status || (Size - 16) / 8 < *Count) return false;
  Out.TransactionID = *Transaction;
  Out.Status = static_cast<HRESULT>(*Status);
  Out.Items.resize(*Count);
  for (uint32_t I = 0; I < *Count; ++I) {
    const size_t At = 16 + static_cast<size_t>(I) * 8;
    Out.Items[I].ClientHandle = *R.Get<uint32_t>(At);
    Out.Items[I].Error = static_cast<HRESULT>(*R.Get<int32_t>(At + 4));
  }
  return true;
}

}  // namespace tovi

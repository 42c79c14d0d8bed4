/// @file
/// DA 1.0 data exchange: the stream formats, the advise-sink base, the
/// data-object advise calls and the decoder of the streams a DA 1.0 server
/// hands to IAdviseSink::OnDataChange.
#pragma once

#include <objbase.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "tovi/ComTypes.h"

namespace tovi {

/// The stream formats' numbers, registered with the system when the program starts.
CLIPFORMAT OPCSTMFORMATDATA();
CLIPFORMAT OPCSTMFORMATDATATIME();
CLIPFORMAT OPCSTMFORMATWRITECOMPLETE();

/// IAdviseSink whose data changes go to ToviOnDataChange; the other notifications
/// are not used. Reference-counted; never lets an exception reach COM.
class TToviAdviseSinkCustom : public TComSink<IAdviseSink, &IID_IAdviseSink> {
public:
  void STDMETHODCALLTYPE OnDataChange(FORMATETC* Format, STGMEDIUM* Medium) override;
  void STDMETHODCALLTYPE OnViewChange(DWORD, LONG) override {}
  void STDMETHODCALLTYPE OnRename(IMoniker*) override {}
  void STDMETHODCALLTYPE OnSave() override {}
  void STDMETHODCALLTYPE OnClose() override {}

protected:
  virtual void ToviOnDataChange(CLIPFORMAT Format, HGLOBAL GlobalHandle) = 0;
};

/// IDataObject::DAdvise for Format in global memory, primed at once.
/// Offered: whether Source answered IDataObject at all (if not, the result is
/// that of the QueryInterface, E_NOINTERFACE for a null answer). Connection is 0
/// unless it succeeded.
HRESULT DataAdvise(IUnknown* Source, IAdviseSink* Sink, CLIPFORMAT Format, DWORD& Connection, bool& Offered);
HRESULT DataUnadvise(IUnknown* Source, DWORD Connection);

/// One item of a decoded data stream.
struct TDataStreamItem {
  uint32_t ClientHandle = 0;
  uint16_t Quality = 0;
  FILETIME TimeStamp = {};  ///< zero without time stamps
  TVariant Value;
  bool HasValue = false;  ///< false: a value the stream does not hold readably
};

struct TDataStream {
  uint32_t TransactionID = 0;
  HRESULT Status = S_OK;
  std::vector<TDataStreamItem> Items;
};

/// Decodes a data stream ("OPCSTMFORMATDATA", or with WithTime
/// "OPCSTMFORMATDATATIME") as a 32-bit DA 1.0 server lays it out: 16-byte
/// VARIANTs with the value at +8; 24-byte ones where the sizes show a 64-bit
/// writer. Nothing is read outside [Block, Block + Size) and no pointer of the
/// stream is followed. False when the headers themselves do not fit.
bool DecodeDataStream(const uint8_t* Block, size_t Size, bool WithTime, TDataStream& Out);

}  // namespace tovi

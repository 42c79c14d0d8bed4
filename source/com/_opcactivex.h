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
///@{
CLIPFORMAT OPCSTMFORMATDATA();
CLIPFORMAT OPCSTMFORMATDATATIME();
CLIPFORMAT OPCSTMFORMATWRITECOMPLETE();
///@}

/// IAdviseSink whose data changes go to ToviOnDataChange; the other notifications
/// are not used. Reference-counted; never lets an exception reach COM.
class TToviAdviseSinkCustom : public TComSink<IAdviseSink, &IID_IAdviseSink> {
public:
  /// A data change of a DA 1.0 server: a stream in global memory goes to
  /// ToviOnDataChange; anything else is ignored. On the thread COM calls it on.
  void STDMETHODCALLTYPE OnDataChange(FORMATETC* Format, STGMEDIUM* Medium) override;
  /// Not used by OPC: ignored.
  ///@{
  void STDMETHODCALLTYPE OnViewChange(DWORD, LONG) override {}
  void STDMETHODCALLTYPE OnRename(IMoniker*) override {}
  void STDMETHODCALLTYPE OnSave() override {}
  void STDMETHODCALLTYPE OnClose() override {}
  ///@}

protected:
  /// The stream of a data change (Format: one of the OPC stream formats); the
  /// global memory stays the caller's. An exception here is caught and dropped.
  virtual void ToviOnDataChange(CLIPFORMAT Format, HGLOBAL GlobalHandle) = 0;
};

/// IDataObject::DAdvise for Format in global memory; a data format is primed
/// at once, the write-complete format (which has nothing to prime) is not.
/// Offered: whether Source answered IDataObject at all (if not, the result is
/// that of the QueryInterface, E_NOINTERFACE for a null answer). Connection is 0
/// unless it succeeded.
HRESULT DataAdvise(IUnknown* Source, IAdviseSink* Sink, CLIPFORMAT Format, DWORD& Connection, bool& Offered);
/// IDataObject::DUnadvise of Connection on Source: what it answers; E_FAIL when
/// Source is null or has no IDataObject.
HRESULT DataUnadvise(IUnknown* Source, DWORD Connection);

/// One item of a decoded data stream.
struct TDataStreamItem {
  uint32_t ClientHandle = 0;  ///< the item's client handle
  uint16_t Quality = 0;       ///< the OPC quality
  FILETIME TimeStamp = {};  ///< zero without time stamps
  TVariant Value;  ///< the value, when HasValue
  bool HasValue = false;  ///< false: a value the stream does not hold readably
};

/// A decoded data stream.
struct TDataStream {
  uint32_t TransactionID = 0;  ///< the server's transaction ID (0: a subscription's data change)
  HRESULT Status = S_OK;       ///< the stream's master status
  std::vector<TDataStreamItem> Items;  ///< the items, in stream order
};

/// Decodes a data stream ("OPCSTMFORMATDATA", or with WithTime
/// "OPCSTMFORMATDATATIME") as a 32-bit DA 1.0 server lays it out: 16-byte
/// VARIANTs with the value at +8; 24-byte ones where the sizes show a 64-bit
/// writer. Nothing is read outside [Block, Block + Size) and no pointer of the
/// stream is followed. False when the headers themselves do not fit.
bool DecodeDataStream(const uint8_t* Block, size_t Size, bool WithTime, TDataStream& Out);

/// One item of a decoded write-complete stream.
struct TWriteCompleteItem {
  uint32_t ClientHandle = 0;  ///< the item's client handle
  HRESULT Error = S_OK;       ///< the item's result of the write
};

/// A decoded write-complete stream.
struct TWriteCompleteStream {
  uint32_t TransactionID = 0;  ///< the server's transaction ID, as IOPCAsyncIO::Write answered it
  HRESULT Status = S_OK;       ///< the stream's master status
  std::vector<TWriteCompleteItem> Items;  ///< the items, in stream order
};

/// Decodes a write-complete stream ("OPCSTMFORMATWRITECOMPLETE"): a 16-byte
/// group header (item count, client group handle, transaction ID, status),
/// then 8 bytes per item (client handle, error); the same for writers of
/// either architecture. Bytes after the items are ignored (global memory may
/// be larger than asked for). False, with Out empty, when the block is too
/// short for the header or for the items the header counts. Nothing is read
/// outside [Block, Block + Size).
bool DecodeWriteCompleteStream(const uint8_t* Block, size_t Size, TWriteCompleteStream& Out);

}  // namespace tovi

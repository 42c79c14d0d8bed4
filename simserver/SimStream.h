// DA 1.0 data streams: the byte layout a 32-bit DA 1.0 server writes into the
// global memory it hands to IAdviseSink::OnDataChange, and the clipboard
// formats that name the three stream kinds.
//
// Data stream: group header (dwSize, dwItemCount, hClientGroup,
// dwTransactionID, hrStatus; 20 bytes), then one item header per item
// (hClient, dwValueOffset, wQuality, wReserved and, with time, the FILETIME:
// 20 bytes; without time 12 bytes), then the values. A value is a VARIANT as
// 32-bit Windows lays it out: 16 bytes, vt at +0, the 8 value bytes at +8. A
// BSTR value is followed by its byte length (4 bytes) and its characters with
// the terminating 0. An array value is followed by a 32-bit SAFEARRAY
// descriptor (cDims, fFeatures, cbElements, cLocks, pvData = 0, then
// cElements and lLbound per dimension) and the elements; BSTR elements as
// length and characters each. Every pointer field in the stream is 0.
//
// Write-complete stream: dwItemCount, hClientGroup, dwTransactionID,
// hrStatus (16 bytes), then hClient and dwError per item.
//
// Layout64 writes what a 64-bit writer would: 24-byte VARIANTs (the value
// still at +8), so that a client can be tested on telling the two apart.
#pragma once

#include <objbase.h>

#include <cstdint>
#include <vector>

#include "_opcda.h"
#include "tovi/ComTypes.h"

namespace tovi::sim {

struct TSimStreamFormats {
  CLIPFORMAT Data = 0;           // "OPCSTMFORMATDATA"
  CLIPFORMAT DataTime = 0;       // "OPCSTMFORMATDATATIME"
  CLIPFORMAT WriteComplete = 0;  // "OPCSTMFORMATWRITECOMPLETE"
};

// The three formats, registered with the system on first use.
const TSimStreamFormats& SimStreamFormats();

struct TSimStreamItem {
  OPCHANDLE ClientHandle = 0;
  WORD Quality = 0;
  FILETIME TimeStamp = {};
  TVariant Value;
  HRESULT Error = S_OK;  // write-complete streams only
};

std::vector<uint8_t> SimBuildDataStream(OPCHANDLE ClientGroup, DWORD TransactionID, HRESULT Status,
                                        const std::vector<TSimStreamItem>& Items, bool WithTime, bool Layout64);
std::vector<uint8_t> SimBuildWriteCompleteStream(OPCHANDLE ClientGroup, DWORD TransactionID, HRESULT Status,
                                                 const std::vector<TSimStreamItem>& Items);

}  // namespace tovi::sim

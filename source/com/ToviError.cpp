/*
 * Maps the OPC result codes of a fixed table to symbolic names and messages, and turns a code into
 * an exception. Each public function does a linear lookup in the table: ErrorCodeToText and
 * ErrorCodeToName read one column each, ErrorCodeToMessage combines them or falls back to the
 * system's text, and RaiseOPCError throws an EOPCException only for codes with a message, leaving
 * every other code to EOleSysError.
 */
#include "ToviError.h"

#include "ToviIntf.h"

namespace tovi {

namespace {

// One catalogue entry; either text pointer may be null, and the lookups below treat a null pointer
// as a missing column.
struct TErrorRow {
  HRESULT Code;
  const wchar_t* Name;
  const wchar_t* Message;  // null: the row has a name only
};

// The table is written with unsigned hex literals, and failure codes such as 0xC0040001 exceed the
// signed range of HRESULT; the explicit cast lets them stand in the braced initialisers without
// narrowing errors.
constexpr HRESULT Code(unsigned long V) { return static_cast<HRESULT>(V); }

// Several codes share a name (three rows are E_RANGE, two are E_UNKNOWNITEMNAME), so a name does
// not identify one code; only the code column is searched.
const TErrorRow Catalogue[] = {
    {Code(0x0004000D), L"S_UNSUPPORTEDRATE",
     L"The server does not support the requested data rate\r\nbut will use the closest available rate."},
    {Code(0x0004000E), L"S_CLAMP", L"A value passed to WRITE was accepted but the output was clamped."},
    {Code(0x0004000F), L"S_INUSE",
     L"The operation cannot be completed because the\r\nobject still has references that exist."},
    {Code(0x00040200), L"S_ALREADYACKED", L"The condition has already been acknowleged."},
    {Code(0x00040201), L"S_INVALIDBUFFERTIME", L"The buffer time parameter was invalid."},
    {Code(0x00040202), L"S_INVALIDMAXSIZE", L"The max size parameter was invalid."},
    {Code(0x00040203), L"S_INVALIDKEEPALIVETIME", L"The KeepAliveTime parameter was invalid."},
    {Code(0x00040303), L"S_LOW_AUTHN_LEVEL", L"OPC Security: Server expected higher level of package privacy."},
    {Code(0x00040404), L"S_DATAQUEUEOVERFLOW",
     L"Not every detected change has been returned since the server's buffer reached its limit and had to "
     L"purge out the oldest data."},
    {Code(0x40041002), L"S_NODATA", L"There is no data within the specified parameter."},
    {Code(0x40041003), L"S_MOREDATA", L"There is more data satisfying the query than was returned."},
    {Code(0x40041005), L"S_CURRENTVALUE",
     L"The server only returns current values for the requested item attributes."},
    {Code(0x40041006), L"S_EXTRADATA", L"Additional data satisfying the query was found."},
    {Code(0x4004100E), L"S_INSERTED", L"The requested insert occured."},
    {Code(0x4004100F), L"S_REPLACED", L"The requested replace occured."},
    {Code(0x80020005), L"E_RANGE", nullptr},
    {Code(0x8002000A), L"E_RANGE", nullptr},
    {Code(0x80041007), L"W_NOFILTER", L"The server does not support this filter."},
    {Code(0xC0040001), L"E_INVALIDHANDLE", L"The value of the handle is invalid."},
    {Code(0xC0040004), L"E_BADTYPE",
     L"The server cannot convert the data between the\r\nrequested data type and the canonical data"},
    {Code(0xC0040005), L"E_PUBLIC", L"The requested operation cannot be done on a public group."},
    {Code(0xC0040006), L"E_BADRIGHTS", L"The Items AccessRights do not allow the operation."},
    {Code(0xC0040007), L"E_UNKNOWNITEMNAME", L"The item is no longer available in the server address space."},
    {Code(0xC0040008), L"E_UNKNOWNITEMNAME", L"The item definition doesn't conform to the server's syntax."},
    {Code(0xC0040009), L"E_INVALIDFILTER", L"The filter string was not valid"},
    {Code(0xC004000A), L"E_INVALIDITEMPATH", L"The item's access path is not known to the server."},
    {Code(0xC004000B), L"E_RANGE", L"The value was out of range."},
    {Code(0xC004000C), L"E_DUPLICATENAME", L"Duplicate name not allowed."},
    {Code(0xC0040010), L"E_INVALIDCONFIGFILE", L"The server's configuration file is an invalid format."},
    {Code(0xC0040011), L"E_NOTFOUND", L"The server could not locate the requested object."},
    {Code(0xC0040203), L"E_INVALIDPID", L"The server does not recognise the passed property ID."},
    {Code(0xC0040204), L"E_INVALIDTIME", L"invalid time format."},
    {Code(0xC0040205), L"E_BUSY", L"A refresh is currently in progress."},
    {Code(0xC0040206), L"E_NOINFO", L"Information is not available."},
    {Code(0xC0040301), L"E_PRIVATE_ACTIVE",
     L"OPC Security: A session using private OPC credentials is already active."},
    {Code(0xC0040302), L"E_LOW_IMPERS_LEVEL",
     L"OPC Security: Server requires higher impersonation level to access secured data."},
    {Code(0xC0040400), L"E_DEADBANDNOTSET", L"The item deadband has not been set for this item."},
    {Code(0xC0040401), L"E_DEADBANDNOTSUPPORTED", L"The item does not support deadband."},
    {Code(0xC0040402), L"E_NOBUFFERING",
     L"The server does not support buffering of data items that are collected at a faster rate than the "
     L"group update rate."},
    {Code(0xC0040403), L"E_INVALIDCONTINUATIONPOINT", L"The continuation point is not valid."},
    {Code(0xC0040405), L"E_RATENOTSET", L"There is no sampling rate set for the specified item."},
    {Code(0xC0040406), L"E_NOTSUPPORTED", L"The server does not support writing of quality and/or timestamp."},
    // This row has a message but no name of its own.
    {Code(0xC0040407), nullptr, L"The value is time stamped older than the requested maximum age."},
    {Code(0xC0040408), L"E_WRITEONLY",
     L"The item is write only and cannot be read or returned in a Write response"},
    {Code(0xC0040409), L"E_READONLY", L"The value is read only and may not be written to"},
    {Code(0xC0041001), L"E_MAXEXCEEDED", L"The maximum number of values requested exceeds the server's limit."},
    {Code(0xC0041004), L"E_INVALIDAGGREGATE", L"The aggregate requested is not valid."},
    {Code(0xC0041008), L"E_UNKNOWNATTRID", L"The server does not support this attribute."},
    {Code(0xC0041009), L"E_NOT_AVAIL", L"The requested aggregate is not available for the specified item."},
    {Code(0xC004100A), L"E_INVALIDDATATYPE", L"The supplied value for the attribute is not a correct data type."},
    {Code(0xC004100B), L"E_DATAEXISTS", L"Unable to insert - data already present."},
    {Code(0xC004100C), L"E_INVALIDATTRID", L"The supplied attribute ID is not valid."},
    {Code(0xC004100D), L"E_NODATAEXISTS", L"The server has no value for the specified time and item ID."},
};

// Linear scan over about fifty rows, returning the first row whose code matches exactly, or null
// for a code the table does not hold.
const TErrorRow* FindRow(HRESULT Code) {
  for (const TErrorRow& R : Catalogue)
    if (R.Code == Code) return &R;
  return nullptr;
}

}  // namespace

std::wstring ErrorCodeToText(HRESULT Code) {
  const TErrorRow* R = FindRow(Code);
  // Rows that carry only a name, and codes not in the table, both give empty text; callers use
  // that emptiness to choose the system's message instead.
  return R && R->Message ? R->Message : L"";
}

std::wstring ErrorCodeToName(HRESULT Code) {
  const TErrorRow* R = FindRow(Code);
  // A row that has a message but no name also gives "E_UNKNOWN", so 0xC0040407 is reported as
  // "E_UNKNOWN" followed by its message.
  return R && R->Name ? R->Name : L"E_UNKNOWN";
}

std::wstring ErrorCodeToMessage(HRESULT Code) {
  std::wstring Text = ErrorCodeToText(Code);
  // For example, 0xC004000B gives "E_RANGE The value was out of range.", while 0x80020005 has a
  // name but no message and so gets OleErrorMessage's text instead.
  return Text.empty() ? OleErrorMessage(Code) : ErrorCodeToName(Code) + L" " + Text;
}

void RaiseOPCError(HRESULT Code) {
  // This is the same emptiness test that ErrorCodeToMessage applies, so an EOPCException always
  // carries a catalogue message, and name-only or unknown codes keep their original HRESULT inside
  // EOleSysError.
  if (ErrorCodeToText(Code).empty()) throw EOleSysError(Code);
  throw EOPCException(ErrorCodeToMessage(Code));
}

}  // namespace tovi

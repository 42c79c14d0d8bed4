// The memory layouts OPC DA fixes, checked by the compiler on each
// architecture. Servers and proxies built with other compilers lay these
// structures out as the Windows SDK does (natural alignment, no packing); a
// build whose compiler disagrees must fail here rather than misread a server.
// The x86 build is never run on the build machines, so for it these checks
// are what stands between a layout slip and a user's 32-bit server.
#include <windows.h>
#include <oaidl.h>

#include <cstddef>

#include "_opcda.h"

namespace {

constexpr bool Is64 = sizeof(void*) == 8;
constexpr std::size_t Arch(std::size_t X86, std::size_t X64) { return Is64 ? X64 : X86; }

static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "a Windows architecture with 32- or 64-bit pointers");
static_assert(sizeof(OPCHANDLE) == 4 && sizeof(DWORD) == 4 && sizeof(HRESULT) == 4 && sizeof(BOOL) == 4);
static_assert(sizeof(FILETIME) == 8 && alignof(FILETIME) == 4);
static_assert(sizeof(OPCSERVERSTATE) == 4 && sizeof(OPCEUTYPE) == 4, "enumerations travel as 32 bits");

// --- DA 1.0 data streams: raw bytes whose layout is the same for every writer.
static_assert(sizeof(OPCGROUPHEADER) == 20);
static_assert(offsetof(OPCGROUPHEADER, dwSize) == 0 && offsetof(OPCGROUPHEADER, dwItemCount) == 4 &&
              offsetof(OPCGROUPHEADER, hClientGroup) == 8 && offsetof(OPCGROUPHEADER, dwTransactionID) == 12 &&
              offsetof(OPCGROUPHEADER, hrStatus) == 16);
static_assert(sizeof(OPCITEMHEADER1) == 20);
static_assert(offsetof(OPCITEMHEADER1, hClient) == 0 && offsetof(OPCITEMHEADER1, dwValueOffset) == 4 &&
              offsetof(OPCITEMHEADER1, wQuality) == 8 && offsetof(OPCITEMHEADER1, wReserved) == 10 &&
              offsetof(OPCITEMHEADER1, ftTimeStampItem) == 12);
static_assert(sizeof(OPCITEMHEADER2) == 12);
static_assert(offsetof(OPCITEMHEADER2, hClient) == 0 && offsetof(OPCITEMHEADER2, dwValueOffset) == 4 &&
              offsetof(OPCITEMHEADER2, wQuality) == 8 && offsetof(OPCITEMHEADER2, wReserved) == 10);
static_assert(sizeof(OPCGROUPHEADERWRITE) == 16);
static_assert(offsetof(OPCGROUPHEADERWRITE, dwItemCount) == 0 && offsetof(OPCGROUPHEADERWRITE, hClientGroup) == 4 &&
              offsetof(OPCGROUPHEADERWRITE, dwTransactionID) == 8 && offsetof(OPCGROUPHEADERWRITE, hrStatus) == 12);
static_assert(sizeof(OPCITEMHEADERWRITE) == 8);
static_assert(offsetof(OPCITEMHEADERWRITE, hClient) == 0 && offsetof(OPCITEMHEADERWRITE, dwError) == 4);

// The stream's values are VARIANTs as a 32-bit writer lays them out (16 bytes,
// vt at +0, the value at +8) and array descriptors as a 32-bit SAFEARRAY
// (bounds at +16). The 64-bit build reads them by these offsets; the 32-bit
// build's own types must match them exactly.
static_assert(sizeof(VARIANT) == Arch(16, 24));
static_assert(offsetof(VARIANT, vt) == 0 && offsetof(VARIANT, llVal) == 8 && offsetof(VARIANT, dblVal) == 8 &&
              offsetof(VARIANT, bstrVal) == 8);
static_assert(sizeof(DECIMAL) == 16);
static_assert(offsetof(SAFEARRAY, cDims) == 0 && offsetof(SAFEARRAY, fFeatures) == 2 &&
              offsetof(SAFEARRAY, cbElements) == 4 && offsetof(SAFEARRAY, cLocks) == 8 &&
              offsetof(SAFEARRAY, pvData) == Arch(12, 16) && offsetof(SAFEARRAY, rgsabound) == Arch(16, 24));
static_assert(sizeof(SAFEARRAYBOUND) == 8);

// --- Structures the proxy/stub marshals, as the Windows SDK lays them out.
static_assert(sizeof(OPCITEMSTATE) == Arch(32, 40));
static_assert(offsetof(OPCITEMSTATE, hClient) == 0 && offsetof(OPCITEMSTATE, ftTimeStamp) == 4 &&
              offsetof(OPCITEMSTATE, wQuality) == 12 && offsetof(OPCITEMSTATE, wReserved) == 14 &&
              offsetof(OPCITEMSTATE, vDataValue) == 16);

static_assert(sizeof(OPCSERVERSTATUS) == Arch(48, 56));
static_assert(offsetof(OPCSERVERSTATUS, ftStartTime) == 0 && offsetof(OPCSERVERSTATUS, ftCurrentTime) == 8 &&
              offsetof(OPCSERVERSTATUS, ftLastUpdateTime) == 16 && offsetof(OPCSERVERSTATUS, dwServerState) == 24 &&
              offsetof(OPCSERVERSTATUS, dwGroupCount) == 28 && offsetof(OPCSERVERSTATUS, dwBandWidth) == 32 &&
              offsetof(OPCSERVERSTATUS, wMajorVersion) == 36 && offsetof(OPCSERVERSTATUS, wBuildNumber) == 40 &&
              offsetof(OPCSERVERSTATUS, szVendorInfo) == Arch(44, 48));

static_assert(sizeof(OPCITEMDEF) == Arch(28, 48));
static_assert(offsetof(OPCITEMDEF, szAccessPath) == 0 && offsetof(OPCITEMDEF, szItemID) == Arch(4, 8) &&
              offsetof(OPCITEMDEF, bActive) == Arch(8, 16) && offsetof(OPCITEMDEF, hClient) == Arch(12, 20) &&
              offsetof(OPCITEMDEF, dwBlobSize) == Arch(16, 24) && offsetof(OPCITEMDEF, pBlob) == Arch(20, 32) &&
              offsetof(OPCITEMDEF, vtRequestedDataType) == Arch(24, 40) &&
              offsetof(OPCITEMDEF, wReserved) == Arch(26, 42));

static_assert(sizeof(OPCITEMRESULT) == Arch(20, 24));
static_assert(offsetof(OPCITEMRESULT, hServer) == 0 && offsetof(OPCITEMRESULT, vtCanonicalDataType) == 4 &&
              offsetof(OPCITEMRESULT, dwAccessRights) == 8 && offsetof(OPCITEMRESULT, dwBlobSize) == 12 &&
              offsetof(OPCITEMRESULT, pBlob) == 16);

static_assert(sizeof(OPCITEMATTRIBUTES) == Arch(56, 80));
static_assert(offsetof(OPCITEMATTRIBUTES, szItemID) == Arch(4, 8) &&
              offsetof(OPCITEMATTRIBUTES, bActive) == Arch(8, 16) &&
              offsetof(OPCITEMATTRIBUTES, hServer) == Arch(16, 24) &&
              offsetof(OPCITEMATTRIBUTES, dwBlobSize) == Arch(24, 32) &&
              offsetof(OPCITEMATTRIBUTES, pBlob) == Arch(28, 40) &&
              offsetof(OPCITEMATTRIBUTES, vtRequestedDataType) == Arch(32, 48) &&
              offsetof(OPCITEMATTRIBUTES, dwEUType) == Arch(36, 52) &&
              offsetof(OPCITEMATTRIBUTES, vEUInfo) == Arch(40, 56));

static_assert(sizeof(OPCITEMPROPERTY) == Arch(40, 56));
static_assert(offsetof(OPCITEMPROPERTY, dwPropertyID) == 4 && offsetof(OPCITEMPROPERTY, szItemID) == 8 &&
              offsetof(OPCITEMPROPERTY, szDescription) == Arch(12, 16) &&
              offsetof(OPCITEMPROPERTY, vValue) == Arch(16, 24) &&
              offsetof(OPCITEMPROPERTY, hrErrorID) == Arch(32, 48) &&
              offsetof(OPCITEMPROPERTY, dwReserved) == Arch(36, 52));

static_assert(sizeof(OPCITEMPROPERTIES) == Arch(16, 24));
static_assert(offsetof(OPCITEMPROPERTIES, dwNumProperties) == 4 && offsetof(OPCITEMPROPERTIES, pItemProperties) == 8 &&
              offsetof(OPCITEMPROPERTIES, dwReserved) == Arch(12, 16));

static_assert(sizeof(OPCBROWSEELEMENT) == Arch(32, 48));
static_assert(offsetof(OPCBROWSEELEMENT, szItemID) == Arch(4, 8) &&
              offsetof(OPCBROWSEELEMENT, dwFlagValue) == Arch(8, 16) &&
              offsetof(OPCBROWSEELEMENT, ItemProperties) == Arch(16, 24));

static_assert(sizeof(OPCITEMVQT) == Arch(40, 48));
static_assert(offsetof(OPCITEMVQT, vDataValue) == 0 && offsetof(OPCITEMVQT, bQualitySpecified) == Arch(16, 24) &&
              offsetof(OPCITEMVQT, wQuality) == Arch(20, 28) &&
              offsetof(OPCITEMVQT, bTimeStampSpecified) == Arch(24, 32) &&
              offsetof(OPCITEMVQT, ftTimeStamp) == Arch(32, 40));

}  // namespace

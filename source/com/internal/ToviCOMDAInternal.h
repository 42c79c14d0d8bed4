// The COM transport's callback objects of a group, its browse-text helpers, its
// batch time conversion and its taking of a server's values, shared by
// ToviCOMDA.cpp, its tests and benchmarks. Not installed: nothing here is for
// programs.
#pragma once

#include "ToviCOMDA.h"
#include "internal/ToviComInternal.h"

namespace tovi {

// FileTimeToDateTimeIn for many time stamps, with the same answers: the offset
// is fetched once per UTC hour in which it does not change, and then added, so
// that a data change of 100,000 items makes a few system calls instead of two
// per item. A zone changes its offset at most twice a year, so an offset equal
// at both ends of an hour holds for all of it; an hour holding a change is
// converted time stamp by time stamp.
class TLocalTimes {
public:
  // A converter for Zone (null: the computer's); Zone must outlive it.
  explicit TLocalTimes(const TIME_ZONE_INFORMATION* Zone) : FZone(Zone) {}
  // FileTimeToDateTimeIn(Ft, Zone()).
  TDateTime Convert(const FILETIME& Ft);
  // The zone converted to.
  const TIME_ZONE_INFORMATION* Zone() const { return FZone; }

private:
  const TIME_ZONE_INFORMATION* FZone;
  uint64_t FHour = UINT64_MAX;  // the UTC hour FOffset holds for
  int64_t FOffset = 0;          // 100 ns units
  bool FUniform = false;
};

// A value a server hands over, kept by value: a by-reference value is read
// through once; Own: Source is taken over (and left empty) instead of copied.
// OPC_E_BADTYPE (Value empty) for a value that cannot be kept so: a reference
// that cannot be read, or an array of variants holding references.
HRESULT TakeServerValue(TVariant& Value, VARIANT& Source, bool Own);

// IOPCDataCallback of a group (DA 2.0 and later): writes what arrives into the
// items and posts the touched items to the group's component. Knows its group
// only until the group lets go of it.
class TToviDataCallback : public TComSink<IOPCDataCallback, &IID_IOPCDataCallback> {
public:
  explicit TToviDataCallback(TToviCOMGroup* aOPCGroup);
  // Advises the group's connection point; RetCode tells how that went.
  void Attach();
  HRESULT STDMETHODCALLTYPE OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                                         HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                                         VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                                         HRESULT* pErrors) override;
  HRESULT STDMETHODCALLTYPE OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                                           HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                                           VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                                           HRESULT* pErrors) override;
  HRESULT STDMETHODCALLTYPE OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr, DWORD dwCount,
                                            OPCHANDLE* pClienthandles, HRESULT* pErrors) override;
  HRESULT STDMETHODCALLTYPE OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) override;

  TSinkLink<TToviCOMGroup> OPCGroup;
  DWORD Cookie = 0;
  HRESULT RetCode = E_FAIL;
};

// IAdviseSink of a group of a DA 1.0 server: decodes the data streams into the
// items and posts the touched items to the group's component, or the
// completion of the call a stream answers; the same for write-complete streams.
class TToviAdviseSink : public TToviAdviseSinkCustom {
public:
  explicit TToviAdviseSink(TToviCOMGroup* aOPCGroup) : OPCGroup(aOPCGroup) {}
  // DataAdvise on the group for "OPCSTMFORMATDATATIME"; RetCode tells how that
  // went, DataObject whether the group offers IDataObject at all. Once that
  // succeeded, the same for "OPCSTMFORMATWRITECOMPLETE" (WriteRetCode).
  void Attach();
  void UnAdvise();

  TSinkLink<TToviCOMGroup> OPCGroup;
  DWORD Cookie = 0;
  HRESULT RetCode = E_FAIL;
  bool DataObject = false;
  DWORD WriteCookie = 0;
  HRESULT WriteRetCode = E_FAIL;

protected:
  void ToviOnDataChange(CLIPFORMAT Format, HGLOBAL GlobalHandle) override;

private:
  void OnWriteCompleteStream(HGLOBAL GlobalHandle);
};

// "a.b/c" as "a,b,c".
std::wstring PathToCommaText(const std::wstring& ItemID);
// The components of a comma text: quoted ("" for a quote) or up to the next comma.
void SplitCommaText(TStringList& List, const std::wstring& Text);
// Every non-empty name of the enumerator, read in batches of 100.
void ReadEnumString(IEnumString* Enum, TStringList& List);

}  // namespace tovi

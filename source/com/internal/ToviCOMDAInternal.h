// The COM transport's callback objects of a group and its browse-text helpers,
// shared by ToviCOMDA.cpp and its tests. Not installed: nothing here is for
// programs.
#pragma once

#include "ToviCOMDA.h"
#include "internal/ToviComInternal.h"

namespace tovi {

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
// items and posts the touched items to the group's component.
class TToviAdviseSink : public TToviAdviseSinkCustom {
public:
  explicit TToviAdviseSink(TToviCOMGroup* aOPCGroup) : OPCGroup(aOPCGroup) {}
  // DataAdvise on the group for "OPCSTMFORMATDATATIME"; RetCode tells how that
  // went, DataObject whether the group offers IDataObject at all.
  void Attach();
  void UnAdvise();

  TSinkLink<TToviCOMGroup> OPCGroup;
  DWORD Cookie = 0;
  HRESULT RetCode = E_FAIL;
  bool DataObject = false;

protected:
  void ToviOnDataChange(CLIPFORMAT Format, HGLOBAL GlobalHandle) override;
};

// "a.b/c" as "a,b,c".
std::wstring PathToCommaText(const std::wstring& ItemID);
// The components of a comma text: quoted ("" for a quote) or up to the next comma.
void SplitCommaText(TStringList& List, const std::wstring& Text);
// Every non-empty name of the enumerator, read in batches of 100.
void ReadEnumString(IEnumString* Enum, TStringList& List);

}  // namespace tovi

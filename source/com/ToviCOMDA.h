// The DA connection over COM: error texts, item properties, item-ID lookup,
// server status and keep-alive; the base of objects made on a DA connection.
#pragma once

#include <memory>

#include "ToviCom.h"

namespace tovi {

class TToviCOMDAConnection : public TToviCOMConnection {
public:
  explicit TToviCOMDAConnection(TComponent* AOwner) : TToviCOMConnection(AOwner) {}
  std::wstring ClassName() const override { return L"TToviCOMDAConnection"; }

  std::wstring GetErrorString(int32_t Errorcode) override;
  std::wstring ErrorIDToString(int32_t Errorcode) override;
  bool QueryAvailableProperties(TStringList& ItemIds, const TStringList& PropIds, bool Values,
                                bool Exception) override;
  std::wstring LookupItemId(const std::wstring& ItemId, int32_t PropId) override;
  void GetServerInfo(tServerStateRecord& dState, int32_t Options) override;
  TComPtr<IToviBrowser> CreateBrowser() override;
  // The keep-alive probe: a status request that answers.
  bool DoTimer() override;

  // IOPCServer of the server object; null when not connected. Raises
  // EIntfCastError "Interface not supported" when the object has none.
  TComPtr<IOPCServer> GetServerIF();
  IOPCItemProperties* GetItemPropertiesIF();
  IOPCBrowse* GetBrowseIF();
  // The server status; vendor text and record memory are the caller's no more.
  void ReadServerStatus(OPCSERVERSTATUS& Status, std::wstring& VendorInfo);

protected:
  IUnknown* FindInterface(REFIID Iid) override;
  void InitInterfaces() override;
  void ReleaseInterfaces() override;

private:
  // Answers false when the call as a whole failed (Failure then holds its code).
  bool QueryPropertiesDA3(TStringList& ItemIds, const TStringList& PropIds, bool Values, HRESULT& Failure);
  bool QueryPropertiesDA2(TStringList& ItemIds, const TStringList& PropIds, bool Values, bool Exception);
  HRESULT ListAvailableProperties(const std::wstring& ItemId, TList& List, TToviItemProperty*& AccessEntry);
  bool ReadPropertyValues(const std::wstring& ItemId, TList& List);
  template <class T>
  T* CachedInterface(TComPtr<T>& Cache, std::unique_ptr<TGIP>& Shared, REFIID Iid);

  TComPtr<IOPCItemProperties> FIItemProps;
  std::unique_ptr<TGIP> FSharedItemProps;
  TComPtr<IOPCBrowse> FIIProps3;
  std::unique_ptr<TGIP> FSharedIProps3;
};

// True for the types whose property values are fetched (array and by-reference
// flags ignored).
bool IsFetchableType(VARTYPE VarType);
// Server time in local time; 0 for an unset time or when a conversion fails.
TDateTime FileTimeToLocalDateTime(const FILETIME& Ft);

// Base of the objects made on a DA connection (groups, browsers). The connection
// outlives them; they hold it without counting.
class TToviCOMDAComponent : public TToviInterfacedObject {
public:
  explicit TToviCOMDAComponent(IToviConnection* aOwner);
  std::wstring ClassName() const override { return L"TToviCOMDAComponent"; }
  TObject* GetObject() { return this; }

  TToviCOMDAConnection* Owner = nullptr;
};

// Makes sure the COM transport's registry entry exists (it is registered when
// the program starts; this also works where that start-up code was not linked).
void RegisterCOMTransport();

}  // namespace tovi

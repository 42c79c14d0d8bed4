/// @file
/// The protocol registry: one entry of factories per transport, registered while
/// the program starts and read by the components afterwards.
#pragma once

#include <functional>
#include <string>

#include "ToviIntf.h"

namespace tovi {

class TIFRegisterClass : public TObject {
public:
  std::wstring ClassName() const override { return L"TIFRegisterClass"; }

  tToviConnectionType Connectiontype = coCOM;
  std::function<void(TComPtr<IToviServerBrowser>& Browser)> IFCreateToviServerBrowser;
  std::function<void(IToviConnection* Connection, TComPtr<IToviGroup>& Group)> IFCreateToviGroup;
  std::function<void(IToviDAConnection* Connection, TComPtr<IToviBrowser>& Browser)> IFCreateToviBrowser;
  std::function<void(const std::wstring& ServerName, std::wstring& ProgId, std::wstring& ClsId)> IFGetServerNames;
  std::function<void(TComponent* Owner, bool Designing, TComPtr<IToviDAConnection>& Connection)>
      IFCreateToviDAServer;
};

/// Adds Entry unless one of the same connection type exists. True: the registry
/// owns Entry; false: the caller keeps it.
bool RegisterConnection(TIFRegisterClass* Entry);
/// The first entry of the type, or null; raises EOPCException when missing and asked to.
TIFRegisterClass* FindConnection(tToviConnectionType Type, bool RaiseIfMissing);
tToviConnectionType DefaultConnection();
bool IsConnectionRegistered(tToviConnectionType Type);

void CreateOPCServerBrowser(tToviConnectionType Type, TComPtr<IToviServerBrowser>& Browser);
void GetOPCServerNames(tToviConnectionType Type, const std::wstring& ServerName, std::wstring& ProgId,
                       std::wstring& ClsId);
void CreateOPCDAConnection(TComponent* Owner, tToviConnectionType Type, bool Designing,
                           TComPtr<IToviDAConnection>& Connection);
void CreateOPCGroup(IToviDAConnection* Connection, TComPtr<IToviGroup>& Group);
void CreateOPCBrowser(IToviDAConnection* Connection, TComPtr<IToviBrowser>& Browser);

}  // namespace tovi

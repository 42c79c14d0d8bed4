/// @file
/// The protocol registry: one entry of factories per transport, registered while
/// the program starts and read by the components afterwards.
#pragma once

#include <functional>
#include <string>

#include "ToviIntf.h"

namespace tovi {

/// One transport's entry of the protocol registry: the factories the components
/// call to make the transport's objects. An entry without a factory does not
/// offer that service (the call raises "Operation not supported by this connection").
class TIFRegisterClass : public TObject {
public:
  std::wstring ClassName() const override { return L"TIFRegisterClass"; }

  /// The protocol this entry serves.
  tToviConnectionType Connectiontype = coCOM;
  /// Makes the server enumerator.
  std::function<void(TComPtr<IToviServerBrowser>& Browser)> IFCreateToviServerBrowser;
  /// Makes a group on Connection.
  std::function<void(IToviConnection* Connection, TComPtr<IToviGroup>& Group)> IFCreateToviGroup;
  /// Makes an address-space browser on Connection.
  std::function<void(IToviDAConnection* Connection, TComPtr<IToviBrowser>& Browser)> IFCreateToviBrowser;
  /// The ProgID and class ID of a server name.
  std::function<void(const std::wstring& ServerName, std::wstring& ProgId, std::wstring& ClsId)> IFGetServerNames;
  std::function<void(TComponent* Owner, bool Designing, TComPtr<IToviDAConnection>& Connection)>
      /// Makes the connection object of a DA server component (Owner).
      IFCreateToviDAServer;
};

/// Adds Entry unless one of the same connection type exists. True: the registry
/// owns Entry; false: the caller keeps it.
bool RegisterConnection(TIFRegisterClass* Entry);
/// The first entry of the type, or null; raises EOPCException when missing and asked to.
TIFRegisterClass* FindConnection(tToviConnectionType Type, bool RaiseIfMissing);
/// The protocol of the first registered entry; raises EOPCException "No default
/// connection registered" when there is none.
tToviConnectionType DefaultConnection();
/// True when a transport of Type is registered.
bool IsConnectionRegistered(tToviConnectionType Type);

/// The server enumerator of protocol Type, into Browser. Raises EOPCException when
/// no transport of Type is registered or it has no enumerator.
void CreateOPCServerBrowser(tToviConnectionType Type, TComPtr<IToviServerBrowser>& Browser);
/// The ProgID and class ID (text) of ServerName through the transport of Type;
/// raises EOPCException as CreateOPCServerBrowser.
void GetOPCServerNames(tToviConnectionType Type, const std::wstring& ServerName, std::wstring& ProgId,
                       std::wstring& ClsId);
/// The connection object of a DA server component (Owner) through the transport
/// of Type, into Connection; raises EOPCException as CreateOPCServerBrowser.
void CreateOPCDAConnection(TComponent* Owner, tToviConnectionType Type, bool Designing,
                           TComPtr<IToviDAConnection>& Connection);
/// A new group object on Connection, into Group (the caller holds the reference).
/// Raises EOPCException "Not connected to server" for a null Connection, or as CreateOPCServerBrowser.
void CreateOPCGroup(IToviDAConnection* Connection, TComPtr<IToviGroup>& Group);
/// A new address-space browser on Connection, into Browser; raises as CreateOPCGroup.
void CreateOPCBrowser(IToviDAConnection* Connection, TComPtr<IToviBrowser>& Browser);

}  // namespace tovi

/// @file
/// The server component placed on forms: a DA server component with the
/// library's defaults and a published computer name.
#pragma once

#include "ToviDA.h"

namespace tovi {

/// The server component a program makes: connects to one OPC DA server and holds
/// its groups and items (see TToviDAServer and TToviSvr). Client name "Tovi DA
/// Client", protocol COM. Made, used and freed on the main thread (the thread
/// whose message loop delivers its events).
class TToviServer : public TToviDAServer {
public:
  /// A server component owned by AOwner (null: the program frees it).
  /// Raises "Protocol not supported (add ToviCOMDA in uses clause)" when no COM
  /// transport is registered.
  explicit TToviServer(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TToviServer"; }
  void GetPublishedProperties(TPropList& List) override;

  /// The server selection dialog, pre-filled from this component. True: the
  /// user confirmed and the choice has been taken over; false: cancelled, the
  /// component unchanged.
  /// Raises Exception "Server selection dialog not available" when the program
  /// does not link the dialogs (Tovi::Dialogs).
  bool SelectServerDialog(tToviServerSet ServerTypes, bool ShowCOM, bool ShowXML);
  /// Every DA server kind, both tabs offered.
  bool SelectServer();
};

/// The dialog lives with the windows, above this library; its module installs
/// itself here when a program links it.
using TSelectServerDialogFunc = bool (*)(TToviServer& Server, tToviServerSet ServerTypes, bool ShowCOM, bool ShowXML);
/// Installs the server selection dialog (null: none).
void SetSelectServerDialogFunc(TSelectServerDialogFunc Func);

}  // namespace tovi

/// @file
/// The server component placed on forms: a DA server component with the
/// library's defaults and a published computer name.
#pragma once

#include "ToviDA.h"

namespace tovi {

class TToviServer : public TToviDAServer {
public:
  /// Raises "Protocol not supported (add ToviCOMDA in uses clause)" when no COM
  /// transport is registered.
  explicit TToviServer(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TToviServer"; }
  void GetPublishedProperties(TPropList& List) override;

  /// The server selection dialog, pre-filled from this component. True: the
  /// user confirmed and the choice has been taken over; false: cancelled, the
  /// component unchanged.
  bool SelectServerDialog(tToviServerSet ServerTypes, bool ShowCOM, bool ShowXML);
  /// Every DA server kind, both tabs offered.
  bool SelectServer();
};

/// The dialog lives with the windows, above this library; its module installs
/// itself here when a program links it.
using TSelectServerDialogFunc = bool (*)(TToviServer& Server, tToviServerSet ServerTypes, bool ShowCOM, bool ShowXML);
void SetSelectServerDialogFunc(TSelectServerDialogFunc Func);

}  // namespace tovi

// The server component placed on forms: a DA server component with the
// library's defaults and a published computer name.
#pragma once

#include "ToviDA.h"

namespace tovi {

class TToviServer : public TToviDAServer {
public:
  // Raises "Protocol not supported (add ToviCOMDA in uses clause)" when no COM
  // transport is registered.
  explicit TToviServer(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TToviServer"; }
  void GetPublishedProperties(TPropList& List) override;
};

}  // namespace tovi

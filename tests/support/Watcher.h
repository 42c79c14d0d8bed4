// Learns when a component is really gone (its free notification), for tests of
// components whose disposal may be put off.
#pragma once

#include "tovi/Classes.h"

namespace tovi::test {

class TWatcher : public TComponent {
public:
  explicit TWatcher(TComponent* Watched) : TComponent(nullptr) { Watched->FreeNotification(this); }
  bool Gone = false;

protected:
  void Notification(TComponent* C, TOperation Op) override {
    TComponent::Notification(C, Op);
    if (Op == TOperation::opRemove) Gone = true;
  }
};

}  // namespace tovi::test

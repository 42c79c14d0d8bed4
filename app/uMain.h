// The property info form, the program's main window: the connect form's tool
// bar and server, plus an item ID (typed or picked from the address space)
// and the item's data type, description and access rights.
#pragma once

#include "uConnectForm.h"

namespace tovi {

class TOPCConnectForm1 : public TOPCConnectForm {
public:
  explicit TOPCConnectForm1(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TOPCConnectForm1"; }

  TLabel* Label1;
  TLabel* Label3;
  TLabel* lDataType;
  TLabel* Label5;
  TLabel* Label6;
  TLabel* Label7;
  TLabel* lNote;
  TEdit* eItemId;
  TCheckBox* cRead;
  TCheckBox* cWrite;
  TButton* bSelectItem;

  void eItemIdExit(TObject* Sender);
  void bSelectItemClick(TObject* Sender);
};

}  // namespace tovi

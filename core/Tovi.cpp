/*
 * Gives the DA server component its defaults: client name, version and COM protocol. It also adds
 * the computer name to the published properties. The selection dialog is reached through a
 * function pointer that linked code installs, and it stays null until that happens.
 */
#include "Tovi.h"

namespace tovi {

TToviServer::TToviServer(TComponent* AOwner) : TToviDAServer(AOwner) {
  SetClientName(L"Tovi DA Client");
  FVersion = L"4.30";
  SetProtocol(coCOM);
}

void TToviServer::GetPublishedProperties(TPropList& List) {
  TToviDAServer::GetPublishedProperties(List);
  List.AddString(L"ComputerName", [this] { return ComputerName(); },
                 [this](const std::wstring& V) { SetComputerName(V); });
}

namespace {
TSelectServerDialogFunc SelectServerDialogFunc = nullptr;
}

void SetSelectServerDialogFunc(TSelectServerDialogFunc Func) { SelectServerDialogFunc = Func; }

bool TToviServer::SelectServerDialog(tToviServerSet ServerTypes, bool ShowCOM, bool ShowXML) {
  // With no dialog installed, the call raises instead of returning false, so false always means a
  // cancel.
  if (!SelectServerDialogFunc) throw Exception(L"Server selection dialog not available (add ToviDlgServerSelect)");
  return SelectServerDialogFunc(*this, ServerTypes, ShowCOM, ShowXML);
}

bool TToviServer::SelectServer() { return SelectServerDialog(AllDAServers, true, true); }

}  // namespace tovi

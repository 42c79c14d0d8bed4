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

}  // namespace tovi

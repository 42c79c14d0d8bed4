// The connect form: a tool bar for choosing an OPC server, connecting and
// disconnecting, one server component, and the last server connected to
// remembered in an INI file beside the executable, or in the user's own one
// where the program's folder cannot be written.
#pragma once

#include <memory>

#include "tovi/Forms.h"
#include "tovi/IniFiles.h"
#include "Tovi.h"

namespace tovi {

class TOPCConnectForm : public TForm {
public:
  explicit TOPCConnectForm(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TOPCConnectForm"; }

  TPanel* TopPanel;
  TLabel* Label2;
  TSpeedButton* bRemoteConnect;
  TSpeedButton* BDisconnect;
  TSpeedButton* bConnect;
  TComboBox* ServerCombo;
  TToviServer* OPCServer;

  void FormCreate(TObject* Sender);
  void FormShow(TObject* Sender);
  void FormDestroy(TObject* Sender);
  void ServerComboDropDown(TObject* Sender);
  void bConnectClick(TObject* Sender);
  void BDisconnectClick(TObject* Sender);
  void bRemoteConnectClick(TObject* Sender);
  void OPCServerConnect(TObject* Sender);
  void OPCServerDisconnect(TObject* Sender);

  TIniFile* Inifile() const { return FInifile.get(); }
  void BeforeDestruction() override;

protected:
  void ConnectServer();
  void UpdateButtons();
  void RememberServer(const std::wstring& Name);

private:
  std::unique_ptr<TIniFile> FInifile;
};

// The INI file of the program: its executable's path with the extension ".ini".
std::wstring ConnectIniPath();
// The user's own INI file, used when the program's folder cannot be written:
// <local application data>\<program>\<program>.ini (empty when unknown).
std::wstring UserIniPath();

// Fills Namelist with the ProgIDs of the DA servers of this computer, in the
// enumerator's order.
void GetLocalServerNames(TStringList& Namelist);

}  // namespace tovi

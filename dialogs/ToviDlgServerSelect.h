/// @file
/// The server selection dialog: a DA server of this or a named remote computer
/// (the "COM" tab) or the URL of an XML-DA service (the "XML" tab), pre-filled
/// from a server component and copied back into it on OK.
#pragma once

#include "tovi/Forms.h"
#include "Tovi.h"

namespace tovi {

/// The server selection dialog's form (ToviSelectServerDialog shows it). Main thread only.
class TToviSelectServerDlg : public TForm {
public:
  /// The form with its controls, owned by AOwner; shown by ShowModal.
  explicit TToviSelectServerDlg(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TToviSelectServerDlg"; }

  /// The dialog's controls, made by the constructor and owned by the form: the
  /// COM tab (computer, server list, name and class ID, OK and Cancel) and the
  /// XML tab (URL, proxy, user, password, OK and Cancel).
  ///@{
  TPageControl* PageControl1;
  TTabSheet* SheetCOM;
  TPanel* Panel1;
  TLabel* Label2;
  TComboBox* cComputerName;
  TButton* bRefresh;
  TLabel* Label1;
  TListBox* ListBox1;
  TPanel* Panel2;
  TLabel* Label8;
  TEdit* eServerName;
  TLabel* Label9;
  TEdit* eServerClassId;
  TButton* bOkCOM;
  TButton* bCancel;
  TTabSheet* SheetXML;
  TPanel* Panel3;
  TLabel* Label4;
  TEdit* eURL;
  TLabel* Label3;
  TEdit* eProxy;
  TLabel* Label5;
  TEdit* eUser;
  TLabel* Label6;
  TEdit* ePass;
  TButton* bOkXML;
  TButton* Button2;
  ///@}

  /// The handlers of the form's and the controls' events, wired by the constructor (main thread).
  ///@{
  void FormCreate(TObject* Sender);
  void FormDestroy(TObject* Sender);
  void FormShow(TObject* Sender);
  void ListBox1Click(TObject* Sender);
  void ListBox1DblClick(TObject* Sender);
  void bRefreshClick(TObject* Sender);
  void bOkCOMClick(TObject* Sender);
  void bOkXMLClick(TObject* Sender);
  void cComputerNameDropDown(TObject* Sender);
  ///@}

  /// The protocol of the choice; the caller sets it, the OK buttons set it again.
  ///@{
  tToviConnectionType Protocol() const { return FProtocol; }
  void SetProtocol(tToviConnectionType Value) { FProtocol = Value; }
  ///@}
  /// The server list the COM tab shows, owned by the dialog.
  TToviServerBrowser* OPCServerBrowser() const { return FOPCServerBrowser; }

protected:
  ~TToviSelectServerDlg() override;

private:
  TToviServerBrowser* FOPCServerBrowser = nullptr;
  tToviConnectionType FProtocol = coCOM;
  // The computer the server in the name fields belongs to.
  std::wstring FChoiceComputer;
};

/// Clears Strings and adds the names of the servers of the network context.
void GetNetworkComputers(TStringList& Strings);
/// What the computer drop-down calls to fill itself; tests replace it.
using TNetworkComputersFunc = void (*)(TStringList& Strings);
/// Replaces what fills the computer drop-down (null: GetNetworkComputers again).
void SetNetworkComputersFunc(TNetworkComputersFunc Func);

/// The dialog as TToviServer::SelectServerDialog shows it.
bool ToviSelectServerDialog(TToviServer& Server, tToviServerSet ServerTypes, bool ShowCOM, bool ShowXML);

}  // namespace tovi

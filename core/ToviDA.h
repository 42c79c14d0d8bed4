// The server component for OPC Data Access servers and the item property browser.
#pragma once

#include <string>

#include "ToviComn.h"

namespace tovi {

class TToviItemProperties;
class TToviDAServer;

// Walks the address space of a DA server component through the browser its
// transport makes, with filters; the entries of each listing are in Items.
class TToviBrowser : public TComponent {
public:
  explicit TToviBrowser(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TToviBrowser"; }

  TToviDAServer* OPCServer() const { return FOPCServer; }
  // Also with the same value: empties Items and drops the held browser.
  void SetOPCServer(TToviDAServer* Value);
  const std::wstring& Filter() const { return FFilter; }
  void SetFilter(const std::wstring& Value) { FFilter = Value; }
  ToviADatatype Datatype() const { return FDatatype; }
  void SetDatatype(ToviADatatype Value) { FDatatype = Value; }
  ToviAcesstype AccessRights() const { return FAccessRights; }
  void SetAccessRights(ToviAcesstype Value) { FAccessRights = Value; }

  int32_t Organization() { return GetOrganization(); }
  int32_t GetOrganization();
  TToviBrowseItem* CurrentPosition() { return GetCurrentPosition(); }
  TToviBrowseItem* GetCurrentPosition();
  int Count() const { return GetCount(); }
  int GetCount() const { return FItems->Count(); }
  TToviBrowseItems& Items() const { return *FItems; }

  void Browse(bool flat);
  void ShowBranches();
  void ShowLeafs(bool flat);
  bool MoveDown(TToviBrowseItem* Folder);
  bool Moveto(TToviBrowseItem* Folder);
  bool MovetoRoot();
  bool Moveup();
  bool SupportsBrowsing();

  void GetPublishedProperties(TPropList& List) override;

protected:
  ~TToviBrowser() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  IToviBrowser* GetBrowser();
  void DoBrowse(int32_t Foldertype, bool flat);

  TToviDAServer* FOPCServer = nullptr;
  std::wstring FFilter;
  ToviADatatype FDatatype = vtEMPTY;
  ToviAcesstype FAccessRights = 0;
  TOwned<TToviBrowseItems> FItems;
  TComPtr<IToviBrowser> FBrowser;
  // The connection FBrowser was made on: a browser of an earlier connection is
  // never used, even when the program keeps this front across a reconnect.
  TComPtr<IToviDAConnection> FBrowserConnection;
};

// DA server component: its connection comes from the protocol registry; it
// answers status, error-text, item-ID and item-property queries.
class TToviDAServer : public TToviSvr {
public:
  explicit TToviDAServer(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TToviDAServer"; }

  // The connection viewed through the DA contract; null while there is none.
  IToviDAConnection* OPCServer() const;
  // The server component's own browser: bound while connected.
  TToviBrowser* Browser() const { return FBrowser.get(); }
  int32_t BandWidth();
  int32_t GroupCount() const { return 0; }
  int32_t OPCGUICount() const { return FOPCGUICount; }
  void SetOPCGUICount(int32_t Value) { FOPCGUICount = Value; }
  bool Batchmode() const { return fBatchmode; }
  void SetBatchmode(bool Value) { fBatchmode = Value; }

  void GetServerInfo(tServerStateRecord& dState) override;
  std::wstring GetErrorString(int32_t Errorcode);
  std::wstring LookupItemId(const std::wstring& ItemId, uint16_t PropId);
  // All properties of one item as lines: id,"description",datatype. False when
  // any entry carries an error.
  bool QueryAvailableProperties(const std::wstring& ItemId, TStringList& Props);
  // The value of one property of one item; false when the value is empty.
  bool GetItemProperty(const std::wstring& ItemId, int32_t PropId, TVariant& Value);

  void HandleMsg(TObject* Msg) override;
  void Loaded() override;
  void GetPublishedProperties(TPropList& List) override;

protected:
  bool HasConnection() const { return GetConnection() != nullptr; }
  void CreateConnection(TComPtr<IToviConnection>& Connection) override;
  void AfterConnect() override;
  void AfterActivate() override;
  void BeforeDisconnect() override;

private:
  TOwned<TToviBrowser> FBrowser;
  int32_t FOPCGUICount = 0;
  bool fBatchmode = false;
};

// The properties of one item. Loads itself when it has a server component and
// its item ID or server changes.
class TToviItemProperties : public TList {
public:
  TToviItemProperties() = default;
  TToviItemProperties(TToviDAServer* aOPCServer, const std::wstring& aItemId);
  ~TToviItemProperties() override;
  std::wstring ClassName() const override { return L"TToviItemProperties"; }

  const std::wstring& ItemId() const { return FItemId; }
  void SetItemId(const std::wstring& Value);
  TToviDAServer* OPCServer() const { return FOPCServer; }
  void SetOPCServer(TToviDAServer* Value);
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t Value) { FTag = Value; }

  TToviItemProperty* GetItem(int Index) const { return static_cast<TToviItemProperty*>(Items(Index)); }
  // Replaces the entry; the previous one is not disposed of.
  void SetItem(int Index, TToviItemProperty* Value) { SetItems(Index, Value); }
  TToviItemProperty* ById(int32_t Id) const;
  TToviItemPropertyEnumerator GetEnumerator() const { return TToviItemPropertyEnumerator(this); }
  TEnumRange<TToviItemPropertyEnumerator, TList> Entries() const { return TEnumRange<TToviItemPropertyEnumerator, TList>(this); }

  // True: the entries die with the list.
  bool FOwnProps = true;

private:
  void Load();

  std::wstring FItemId;
  TToviDAServer* FOPCServer = nullptr;
  int32_t FTag = 0;
};

// Queries the properties of several items in one request.
class TToviPropertyBrowser : public TComponent {
public:
  explicit TToviPropertyBrowser(TComponent* aOwner);
  std::wstring ClassName() const override { return L"TToviPropertyBrowser"; }

  TToviDAServer* OPCServer() const { return FOPCServer; }
  void SetOPCServer(TToviDAServer* Value) { FOPCServer = Value; }
  bool Values() const { return FValues; }
  void SetValues(bool Value) { FValues = Value; }
  bool OwnObjects() const { return FOwnObjects; }
  void SetOwnObjects(bool Value) { FOwnObjects = Value; }

  int Count() const { return FItemlist.Count(); }
  TToviItemProperties* Props(int Index) const { return GetProps(Index); }
  TToviItemProperties* GetProps(int Index) const;
  TToviItemProperties* AddItem(const std::wstring& ItemId);
  void AddProperty(int32_t PropertyId);
  void Clear();
  // Asks the server for the properties of every added item; true when every
  // item was queried without error.
  bool Execute(bool Exception);
  TToviItemProperties* ByName(const std::wstring& ItemId) const;
  TToviItemProperty* GetProperty(const std::wstring& ItemId, int32_t PropId) const;
  int32_t ItemErrorID(const std::wstring& ItemId) const;

  void GetPublishedProperties(TPropList& List) override;

protected:
  ~TToviPropertyBrowser() override;

private:
  TToviDAServer* FOPCServer = nullptr;
  bool FValues = true;
  TStringList FItemlist;
  TStringList FPropertyList;
  bool FOwnObjects = true;
};

}  // namespace tovi

#include "FakeTransport.h"

#include <atomic>

namespace tovi::test {

namespace {
TFakeBehaviour GNext;
TFakeConnection* GLast = nullptr;
std::atomic<int> GLive{0};
}  // namespace

TFakeBehaviour& NextBehaviour() { return GNext; }
TFakeConnection* LastConnection() { return GLast; }
int LiveConnections() { return GLive.load(); }

TFakeConnection::TFakeConnection(TComponent* AOwner) : TToviIntfComponent(AOwner), Behaviour(GNext) {
  ++GLive;
  GLast = this;
}

TFakeConnection::~TFakeConnection() {
  --GLive;
  if (GLast == this) GLast = nullptr;
}

IUnknown* TFakeConnection::FindInterface(REFIID Iid) {
  if (Iid == IID_IUnknown || Iid == IID_IToviConnection || Iid == IID_IToviDAConnection)
    return static_cast<IToviDAConnection*>(this);
  return nullptr;
}

void TFakeConnection::Connect(const std::wstring& ClientName, const std::wstring& Server,
                              const std::wstring& Computer, const TStringList& Params, int32_t Delay) {
  Calls.push_back(L"Connect(" + ClientName + L"," + Server + L"," + Computer + L"," + IntToStr(Delay) + L")");
  if (Behaviour.ConnectFails) throw EOPCException(L"connect failed");
}

void TFakeConnection::Disconnect() {
  Calls.push_back(L"Disconnect");
  if (Behaviour.DisconnectFails) throw EOPCException(L"disconnect failed");
}

bool TFakeConnection::SetClientName(const std::wstring& ClientName) {
  Calls.push_back(L"SetClientName(" + ClientName + L")");
  return true;
}

bool TFakeConnection::DoTimer() {
  ++TimerCalls;
  return Behaviour.TimerAnswer;
}

bool TFakeConnection::QueryAvailableProperties(TStringList& ItemIds, const TStringList& PropIds, bool Values,
                                               bool Exception) {
  ++Queries;
  if (ItemIds.Count() == 0) return false;
  bool Result = true;
  for (int I = 0; I < ItemIds.Count(); ++I) {
    auto* List = dynamic_cast<TList*>(ItemIds.Objects(I));
    const std::vector<TFakeProperty>* Props = nullptr;
    for (const auto& Item : Behaviour.Items)
      if (Item.first == ItemIds.Strings(I)) Props = &Item.second;
    if (!Props) {
      if (Exception) throw EOPCException(L"E_UNKNOWNITEMNAME");
      auto* E = new TToviItemProperty;
      E->FDescription = L"error";
      E->FError = static_cast<int32_t>(0xC0040007);
      E->FDataType = -1;
      List->Add(E);
      Result = false;
      continue;
    }
    for (const TFakeProperty& P : *Props) {
      if (PropIds.Count() && PropIds.IndexOf(IntToStr(P.Id)) < 0) continue;
      auto* E = new TToviItemProperty;
      E->FId = P.Id;
      E->FDescription = P.Description;
      E->FDataType = P.DataType;
      if (Values) E->FValue = P.Value;
      List->Add(E);
    }
  }
  return Result;
}

void TFakeConnection::GetServerInfo(tServerStateRecord& dState, int32_t) {
  dState = tServerStateRecord();
  dState.ServerState = 1;
  dState.BandWidth = Behaviour.BandWidth;
  dState.VendorInfo = L"fake";
}

TFakeBrowsing& FakeBrowsing() {
  static TFakeBrowsing B;
  return B;
}

namespace {
// Lists two items named after the position; records every call.
class TFakeBrowser : public TToviIntfComponent, public IToviBrowser {
public:
  TFakeBrowser() : TToviIntfComponent(nullptr) { ++FakeBrowsing().BrowsersMade; }
  TOVI_IUNKNOWN_METHODS
  int32_t GetOrganization() override { return 1; }
  bool MoveDown(TToviBrowseItem* Folder) override { return Move(L"MoveDown", Folder); }
  bool Moveto(TToviBrowseItem* Folder) override { return Move(L"Moveto", Folder); }
  bool MovetoRoot() override {
    Log(L"MovetoRoot");
    Position.Name.clear();
    Position.ItemName.clear();
    return true;
  }
  bool Moveup() override {
    Log(L"Moveup");
    return false;
  }
  TToviBrowseItem* GetCurrentPosition() override { return &Position; }
  void SetFilter(int32_t Foldertype, int32_t AccessRights, int32_t DataType, const std::wstring& Filter) override {
    Log(L"SetFilter(" + IntToStr(Foldertype) + L"," + IntToStr(AccessRights) + L"," + IntToStr(DataType) + L"," +
        Filter + L")");
  }
  bool Browse(bool flat) override {
    Log(std::wstring(L"Browse(") + (flat ? L"1" : L"0") + L")");
    if (!List) throw EOPCBrowserException(L"first call method SetBrowseList");
    List->Clear();
    for (const wchar_t* N : {L"One", L"Two"}) {
      auto* E = new TToviBrowseItem;
      E->Name = N;
      E->ItemName = Position.ItemName.empty() ? N : Position.ItemName + L"." + N;
      E->IsItem = true;
      List->Add(E);
    }
    return true;
  }
  void SetBrowseList(TList* BrowseList) override { List = BrowseList; }

  TToviBrowseItem Position;
  TList* List = nullptr;

protected:
  IUnknown* FindInterface(REFIID Iid) override {
    return Iid == IID_IUnknown || Iid == IID_IToviBrowser ? static_cast<IToviBrowser*>(this) : nullptr;
  }

private:
  void Log(const std::wstring& S) { FakeBrowsing().Calls.push_back(S); }
  bool Move(const wchar_t* What, TToviBrowseItem* Folder) {
    Log(std::wstring(What) + L"(" + Folder->ItemName + L")");
    Position.Assign(Folder);
    return true;
  }
};
}  // namespace

TComPtr<IToviBrowser> TFakeConnection::CreateBrowser() { return TComPtr<IToviBrowser>(new TFakeBrowser); }

TFakeEnumeration& FakeEnumeration() {
  static TFakeEnumeration E;
  return E;
}

namespace {
class TFakeServerBrowser : public TToviIntfComponent, public IToviServerBrowser {
public:
  TFakeServerBrowser() : TToviIntfComponent(nullptr) {}
  TOVI_IUNKNOWN_METHODS
  void Execute(tToviServerSet Servertype, const std::wstring& Computer, int32_t Options,
               const tToviAddServerEvent& AddServerEvent) override {
    auto& E = FakeEnumeration();
    E.Calls.push_back(L"Execute(" + IntToStr(Servertype) + L"," + Computer + L"," + IntToStr(Options) + L")");
    for (const auto& R : E.Reports) AddServerEvent(R.Caption, R.Name, R.ClsId, Options == 2 ? R.Kind : 0);
  }

protected:
  IUnknown* FindInterface(REFIID Iid) override {
    return Iid == IID_IUnknown || Iid == IID_IToviServerBrowser ? static_cast<IToviServerBrowser*>(this) : nullptr;
  }
};
}  // namespace

void RegisterFakeTransport() {
  if (IsConnectionRegistered(coCOM)) return;
  auto* E = new TIFRegisterClass;
  E->Connectiontype = coCOM;
  E->IFGetServerNames = [](const std::wstring& Name, std::wstring& ProgId, std::wstring& ClsId) {
    ProgId = Name == L"Fake.Server" ? Name : L"";
    ClsId = Name == L"Fake.Server" ? L"{00000000-0000-0000-0000-000000000001}" : L"";
  };
  E->IFCreateToviDAServer = [](TComponent* Owner, bool, TComPtr<IToviDAConnection>& Connection) {
    Connection = TComPtr<IToviDAConnection>(new TFakeConnection(Owner));
  };
  E->IFCreateToviBrowser = [](IToviDAConnection* Connection, TComPtr<IToviBrowser>& Browser) {
    Browser = Connection->CreateBrowser();
  };
  E->IFCreateToviServerBrowser = [](TComPtr<IToviServerBrowser>& Browser) {
    Browser = TComPtr<IToviServerBrowser>(new TFakeServerBrowser);
  };
  RegisterConnection(E);
}

}  // namespace tovi::test

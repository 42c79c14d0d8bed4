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
  E->IFCreateToviServerBrowser = [](TComPtr<IToviServerBrowser>& Browser) {
    Browser = TComPtr<IToviServerBrowser>(new TFakeServerBrowser);
  };
  RegisterConnection(E);
}

}  // namespace tovi::test

#include "ToviIntf.h"

namespace tovi {

const IID IID_IToviConnection = {0x2E0EDBB1, 0xC374, 0x4575, {0xB7, 0xAC, 0x0C, 0xCB, 0xAB, 0x09, 0x73, 0xB9}};
const IID IID_IToviDAConnection = {0xB64D9A7C, 0x1FA9, 0x4AC3, {0x90, 0x49, 0x3C, 0x36, 0x44, 0x85, 0x80, 0xDD}};
const IID IID_IToviServerBrowser = {0xEE37583A, 0xB0C2, 0x41C2, {0xA2, 0x63, 0xCE, 0xAE, 0x06, 0x01, 0xCD, 0x55}};

const IID IID_IToviBrowser = {0xB17D0EFD, 0xA7E8, 0x4DA3, {0xBC, 0x3B, 0xDE, 0x22, 0xAE, 0x3E, 0x73, 0xE9}};

void TToviBrowseItem::Assign(const TToviBrowseItem* Source) {
  if (!Source) return;
  Name = Source->Name;
  ItemPath = Source->ItemPath;
  ItemName = Source->ItemName;
  IsItem = Source->IsItem;
  IsFolder = Source->IsFolder;
  HasChilds = Source->HasChilds;
  Tag = Source->Tag;
}

void TToviBrowseItems::Clear() { FreeObjects(*this); }

void TToviBrowseItems::Assign(const TToviBrowseItems& Source) { CopyBrowseEntries(Source, *this); }

void CopyBrowseEntries(const TList& Source, TList& Target) {
  for (int I = 0; I < Source.Count(); ++I) {
    auto* From = dynamic_cast<TToviBrowseItem*>(static_cast<TObject*>(Source.Items(I)));
    if (!From) continue;
    auto* Copy = new TToviBrowseItem;
    Copy->Assign(From);
    Target.Add(Copy);
  }
}

TToviIntfComponent::TToviIntfComponent(TComponent* AOwner) : Owner(AOwner) {
  if (AOwner && !dynamic_cast<TToviComponent*>(AOwner))
    throw EOPCException(L"Owner is not inherited from TToviComponent");
}

TToviComponent* TToviIntfComponent::GetHandler() const {
  if (!Owner) throw EOPCException(L"Owner has nil value");
  return static_cast<TToviComponent*>(Owner);
}

HRESULT TToviInterfacedObject::DoQueryInterface(REFIID Iid, void** Obj) {
  if (!Obj) return E_POINTER;
  *Obj = nullptr;
  IUnknown* Found = FindInterface(Iid);
  if (!Found) return E_NOINTERFACE;
  Found->AddRef();
  *Obj = Found;
  return S_OK;
}

namespace {
// Index 0 and 6 exist for completeness; only the states 1 to 5 are answered.
const wchar_t* const ServerStateTexts[] = {L"none", L"running", L"failed", L"no config",
                                           L"suspended", L"test", L"commFault"};
}  // namespace

std::wstring ServerStateToStr(int32_t State) {
  if (State >= 1 && State <= 5) return ServerStateTexts[State];
  return {};
}

std::wstring QualitySubStatusToStr(uint8_t Quality) {
  switch (Quality) {
    case 0x04: return L"ConfigurationError";
    case 0x08: return L"NotConnected";
    case 0x0C: return L"DeviceFailure";
    case 0x10: return L"SensorFailure";
    case 0x14: return L"LastKnownValue";
    case 0x18: return L"CommFailure";
    case 0x1C: return L"OutOfService";
    case 0x44: return L"LastUsableValue";
    case 0x50: return L"SensorNotAccurate";
    case 0x54: return L"EUExceeded";
    case 0x58: return L"SubNormal";
    case 0xD8: return L"LocalOverride";
    default: return {};
  }
}

std::wstring QualityToStr(uint8_t Quality) {
  std::wstring Word;
  switch (Quality & 0xC0) {
    case 0x00: Word = L"bad"; break;
    case 0x40: Word = L"uncertain"; break;
    case 0xC0: Word = L"good"; break;
    default: break;
  }
  return Word + QualitySubStatusToStr(static_cast<uint8_t>(Quality & 0xFC));
}

}  // namespace tovi

// Shared texts, the protocol registry, enumerators, transport object bases and
// the OPC error catalogue.
#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>

#include <thread>
#include <vector>

#include "FakeTransport.h"
#include "ToviError.h"
#include "ToviIntfGen.h"

using namespace tovi;
using namespace tovi::test;

namespace {

TEST(Texts, Quality) {
  const struct {
    uint8_t Q;
    const wchar_t* Text;
  } Cases[] = {
      {0xC0, L"good"},         {0xD8, L"goodLocalOverride"},   {0x18, L"badCommFailure"},
      {0x41, L"uncertain"},    {0x43, L"uncertain"},           {0x80, L""},
      {0x81, L""},             {0x04, L"badConfigurationError"}, {0x00, L"bad"},
      {0x44, L"uncertainLastUsableValue"}, {0x56, L"uncertainEUExceeded"}, {0x1F, L"badOutOfService"},
      {0x20, L"badWaitingForInitialData"}, {0x23, L"badWaitingForInitialData"}, {0x58, L"uncertainSubNormal"},
      {0x60, L"uncertain"},  // the bad range's substatus has no text in another range
  };
  for (const auto& C : Cases) EXPECT_EQ(QualityToStr(C.Q), C.Text) << std::hex << int(C.Q);
  EXPECT_EQ(QualitySubStatusToStr(0x5B), L"");  // limit bits are the caller's to clear
  EXPECT_EQ(QualitySubStatusToStr(0x58), L"SubNormal");
}

TEST(Texts, ServerState) {
  const wchar_t* Expected[] = {L"", L"running", L"failed", L"no config", L"suspended", L"test", L""};
  for (int S = 0; S <= 6; ++S) EXPECT_EQ(ServerStateToStr(S), Expected[S]) << S;
  EXPECT_EQ(ServerStateToStr(-1), L"");
}

TEST(Registry, FirstEntryPerProtocolStays) {
  RegisterFakeTransport();
  TIFRegisterClass* First = FindConnection(coCOM, true);
  auto* Second = new TIFRegisterClass;
  Second->Connectiontype = coCOM;
  EXPECT_FALSE(RegisterConnection(Second));
  Second->Free();  // still ours
  EXPECT_EQ(FindConnection(coCOM, false), First);
  EXPECT_EQ(DefaultConnection(), coCOM);
  EXPECT_FALSE(IsConnectionRegistered(coXML));
  EXPECT_EQ(FindConnection(coXML, false), nullptr);
}

TEST(Registry, MissingProtocolRaisesWithLineBreak) {
  RegisterFakeTransport();
  // A connection whose protocol nobody registered.
  struct TXmlConnection : TFakeConnection {
    using TFakeConnection::TFakeConnection;
    tToviConnectionType Connectiontype() override { return coXML; }
  };
  TComPtr<IToviDAConnection> C(new TXmlConnection(nullptr));
  TComPtr<IToviGroup> Group;
  try {
    CreateOPCGroup(C.get(), Group);
    FAIL();
  } catch (const EOPCException& E) {
    EXPECT_EQ(E.Message(), L"Connection not registered\r\nadd ToviXMLDA or ToviCOMDA in uses clause");
  }
  std::wstring P, Id;
  EXPECT_THROW(GetOPCServerNames(coXML, L"x", P, Id), EOPCException);
}

TEST(IntfComponent, OwnerMustBeAToviComponent) {
  TOwned<TComponent> Plain(new TComponent(nullptr));
  try {
    TComPtr<IToviDAConnection> C(new TFakeConnection(Plain.get()));
    FAIL();
  } catch (const EOPCException& E) {
    EXPECT_EQ(E.Message(), L"Owner is not inherited from TToviComponent");
  }
  TComPtr<IToviDAConnection> C(new TFakeConnection(nullptr));
  try {
    static_cast<TFakeConnection*>(C->GetObject())->GetHandler();
    FAIL();
  } catch (const EOPCException& E) {
    EXPECT_EQ(E.Message(), L"Owner has nil value");
  }
  TComPtr<IToviConnection> Base;
  EXPECT_EQ(C.As(Base, IID_IToviConnection), S_OK);
  TComPtr<IToviServerBrowser> None;
  EXPECT_EQ(C.As(None, IID_IToviServerBrowser), E_NOINTERFACE);
}

TEST(Enumerators, MoveNext) {
  TList Empty;
  TToviItemPropertyEnumerator E0(&Empty);
  EXPECT_FALSE(E0.MoveNext());

  TList Three;
  TToviItemProperty* P[3];
  for (auto*& X : P) Three.Add(X = new TToviItemProperty);
  TToviItemPropertyEnumerator E3(&Three);
  for (int I = 0; I < 3; ++I) {
    ASSERT_TRUE(E3.MoveNext());
    EXPECT_EQ(E3.GetCurrent(), P[I]);
  }
  EXPECT_FALSE(E3.MoveNext());
  int N = 0;
  for (TToviItemProperty* X : TEnumRange<TToviItemPropertyEnumerator, TList>(&Three)) EXPECT_EQ(X, P[N++]);
  EXPECT_EQ(N, 3);
  for (auto* X : P) X->Free();
}

// ---------------------------------------------------------------- catalogue

// Entries share blocks: two threads making and freeing thousands of them, in
// mixed order and across many blocks, each find their own texts intact; a
// derived entry of another size lives apart and is freed as what it is. Browse
// entries and property entries each have blocks of their own size.
class TTaggedEntry : public TToviBrowseItem {
public:
  std::wstring Extra = L"derived entry text that needs the heap";
};

class TTaggedProperty : public TToviItemProperty {
public:
  std::wstring Extra = L"derived entry text that needs the heap";
};

template <class TEntry, class TTagged>
void MakeAndFreeOnTwoThreads(std::wstring TEntry::*Text, int32_t TEntry::*Key) {
  auto Work = [&](int Seed, bool* Ok) {
    auto Expected = [&](int I) { return L"Entry of a listing " + std::to_wstring(Seed) + L"." + std::to_wstring(I); };
    std::vector<TEntry*> Live;
    for (int Round = 0; Round < 3; ++Round) {
      for (int I = 0; I < 3000; ++I) {
        TEntry* E = I % 7 == 0 ? new TTagged : new TEntry;
        E->*Text = Expected(I);
        E->*Key = I;
        Live.push_back(E);
      }
      // Every other one freed, the rest kept into the next round.
      std::vector<TEntry*> Kept;
      for (size_t I = 0; I < Live.size(); ++I) (I % 2 ? Kept.push_back(Live[I]) : Live[I]->Free());
      Live.swap(Kept);
    }
    for (TEntry* E : Live) {
      if (E->*Text != Expected(E->*Key)) *Ok = false;
      if (auto* T = dynamic_cast<TTagged*>(E); T && T->Extra != L"derived entry text that needs the heap") *Ok = false;
      E->Free();
    }
  };
  bool Ok1 = true, Ok2 = true;
  std::thread T1(Work, 1, &Ok1), T2(Work, 2, &Ok2);
  T1.join();
  T2.join();
  EXPECT_TRUE(Ok1);
  EXPECT_TRUE(Ok2);
}

TEST(PooledEntries, ManyOnTwoThreadsKeepTheirTexts) {
  MakeAndFreeOnTwoThreads<TToviBrowseItem, TTaggedEntry>(&TToviBrowseItem::Name, &TToviBrowseItem::Tag);
  MakeAndFreeOnTwoThreads<TToviItemProperty, TTaggedProperty>(&TToviItemProperty::FDescription,
                                                              &TToviItemProperty::FId);
}

// Items by client handle over several pages of the table: the live ones are
// found, the destroyed ones never again, and keys are not handed out twice.
TEST(ItemHandles, LiveItemsAreFoundDestroyedOnesNeverAgain) {
  std::vector<TToviItemData*> Items;
  for (int I = 0; I < 9000; ++I) Items.push_back(new TToviItemData(nullptr));
  std::vector<uint32_t> Keys;
  for (TToviItemData* Item : Items) Keys.push_back(Item->ClientHandle());
  const uint64_t Before = ItemRemovals();
  // Every other one, and a whole page's worth in a row.
  for (size_t I = 0; I < Items.size(); ++I)
    if (I % 2 || (I >= 4096 && I < 8192)) {
      Items[I]->Free();
      Items[I] = nullptr;
    }
  size_t Freed = 0;
  for (size_t I = 0; I < Items.size(); ++I) {
    EXPECT_EQ(LookupItemByHandle(Keys[I]), Items[I]) << I;
    Freed += Items[I] == nullptr;
  }
  EXPECT_EQ(ItemRemovals() - Before, Freed);
  auto* Later = new TToviItemData(nullptr);
  EXPECT_GT(Later->ClientHandle(), Keys.back());
  EXPECT_EQ(LookupItemByHandle(Later->ClientHandle()), Later);
  Later->Free();
  for (TToviItemData* Item : Items)
    if (Item) Item->Free();
  for (uint32_t Key : Keys) EXPECT_EQ(LookupItemByHandle(Key), nullptr);
  EXPECT_EQ(LookupItemByHandle(0), nullptr);
  EXPECT_EQ(LookupItemByHandle(UINT32_MAX), nullptr);
}

// Many items made and dropped around a few long-lived ones, as a program that
// adds and removes items for days does: what the table holds follows the live
// items, not the keys issued meanwhile, and the keys still find their items.
TEST(ItemHandles, LongLivedItemsAmongManyShortLivedOnesKeepMemoryFlat) {
  auto PrivateBytes = [] {
    PROCESS_MEMORY_COUNTERS_EX C{};
    C.cb = sizeof C;
    K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&C), sizeof C);
    // The private bytes; Wine reports them here only.
    return static_cast<double>(C.PagefileUsage);
  };
  const double Before = PrivateBytes();
  std::vector<TToviItemData*> Kept;
  for (int I = 0; I < 1000; ++I) {
    Kept.push_back(new TToviItemData(nullptr));
    for (int J = 0; J < 4096; ++J) (new TToviItemData(nullptr))->Free();
  }
  const double Grown = PrivateBytes() - Before;
  // One 4,096-slot page per long-lived item would be 32 MB here.
  EXPECT_LT(Grown, 4.0 * (1 << 20)) << Grown / (1 << 20) << " MB";
  for (TToviItemData* Item : Kept) EXPECT_EQ(LookupItemByHandle(Item->ClientHandle()), Item);
  for (TToviItemData* Item : Kept) Item->Free();
}

TEST(ErrorCatalogue, NamesAndTexts) {
  const struct {
    uint32_t Code;
    const wchar_t* Name;
    const wchar_t* Text;
  } Cases[] = {
      {0x0004000E, L"S_CLAMP", L"A value passed to WRITE was accepted but the output was clamped."},
      {0xC0040007, L"E_UNKNOWNITEMNAME", L"The item is no longer available in the server address space."},
      {0xC0040008, L"E_UNKNOWNITEMNAME", L"The item definition doesn't conform to the server's syntax."},
      {0xC0040407, L"E_UNKNOWN", L"The value is time stamped older than the requested maximum age."},
      {0xC0040004, L"E_BADTYPE",
       L"The server cannot convert the data between the\r\nrequested data type and the canonical data"},
      {0x80020005, L"E_RANGE", L""},
      {0x8002000A, L"E_RANGE", L""},
      {0xC004000B, L"E_RANGE", L"The value was out of range."},
      {0xC004100D, L"E_NODATAEXISTS", L"The server has no value for the specified time and item ID."},
      {0x0004000D, L"S_UNSUPPORTEDRATE",
       L"The server does not support the requested data rate\r\nbut will use the closest available rate."},
      {0, L"E_UNKNOWN", L""},
      {0x80004005, L"E_UNKNOWN", L""},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(ErrorCodeToName(static_cast<HRESULT>(C.Code)), C.Name) << std::hex << C.Code;
    EXPECT_EQ(ErrorCodeToText(static_cast<HRESULT>(C.Code)), C.Text) << std::hex << C.Code;
  }
}

TEST(ErrorCatalogue, OPCCheck) {
  for (uint32_t Ok : {0u, 1u, 0x0004000Eu, 0x40041003u}) EXPECT_NO_THROW(OPCCheck(static_cast<HRESULT>(Ok)));

  try {
    OPCCheck(static_cast<HRESULT>(0xC0040007));
    FAIL();
  } catch (const EOPCException& E) {
    EXPECT_EQ(E.Message(), L"E_UNKNOWNITEMNAME The item is no longer available in the server address space.");
  }
  try {
    OPCCheck(static_cast<HRESULT>(0xC0040407));
    FAIL();
  } catch (const EOPCException& E) {
    EXPECT_EQ(E.Message(), L"E_UNKNOWN The value is time stamped older than the requested maximum age.");
  }
  // Codes without a message are the system's COM error, with the system's own text.
  for (uint32_t Code : {0x80004005u, 0x80020005u}) {
    try {
      OPCCheck(static_cast<HRESULT>(Code));
      FAIL();
    } catch (const EOPCException&) {
      FAIL() << "not an OPC exception";
    } catch (const EOleSysError& E) {
      EXPECT_EQ(E.ErrorCode(), static_cast<HRESULT>(Code));
      std::wstring System = SysErrorMessage(Code);
      EXPECT_EQ(E.Message(), System.empty() ? Format(L"OLE error %.8X", Code) : System);
    }
  }
  try {
    OPCCheck(static_cast<HRESULT>(0xC0041234));  // nobody's code: no system text either
    FAIL();
  } catch (const EOleSysError& E) {
    EXPECT_EQ(E.Message(), L"OLE error C0041234");
  }
}

}  // namespace

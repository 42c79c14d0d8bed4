// The type library embedded in ToviAuto.dll against the binary contract every
// automation client is built on: library identity, each interface's members
// in vtable order with their dispatch IDs and kinds, the classes' default
// sources, the optional parameters, and the enumerations' values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Process.h"
#include "ToviAuto.h"
#include "tovi/ComTypes.h"

using namespace tovi;
using namespace tovi::test;

namespace {

// One expected vtable entry: the member's name, whether it is a property get, a property put or a
// method, and its dispatch ID.
struct TMember {
  const wchar_t* Name;
  INVOKEKIND Kind;
  DISPID Id;
};

// The one-letter aliases keep the member tables below readable. G is a property get, P a property
// put and M a method.
constexpr INVOKEKIND G = INVOKE_PROPERTYGET, P = INVOKE_PROPERTYPUT, M = INVOKE_FUNC;

struct TInterfaceCase {
  const IID* Iid;
  const wchar_t* Name;
  // This list starts after the seven IUnknown and IDispatch slots.
  std::vector<TMember> Members;  // in vtable order
};

const std::vector<TInterfaceCase>& Interfaces() {
  // Most IDs are 0x60020000 plus the entry's index. For example, OPCGroups at index 15 would be
  // 0x6002000F but is 0, the default member. _NewEnum is -4. A get/put pair shares one ID, so the
  // put's own index is skipped: ClientName's get and put are both 0x6002000A, and LocaleID follows
  // at 0x6002000C.
  static const std::vector<TInterfaceCase> Cases = {
      {&IID_IOPCAutoServer, L"IOPCAutoServer",
       {{L"StartTime", G, 0x60020000}, {L"CurrentTime", G, 0x60020001}, {L"LastUpdateTime", G, 0x60020002},
        {L"MajorVersion", G, 0x60020003}, {L"MinorVersion", G, 0x60020004}, {L"BuildNumber", G, 0x60020005},
        {L"VendorInfo", G, 0x60020006}, {L"ServerState", G, 0x60020007}, {L"ServerName", G, 0x60020008},
        {L"ServerNode", G, 0x60020009}, {L"ClientName", G, 0x6002000A}, {L"ClientName", P, 0x6002000A},
        {L"LocaleID", G, 0x6002000C}, {L"LocaleID", P, 0x6002000C}, {L"Bandwidth", G, 0x6002000E},
        {L"OPCGroups", G, 0}, {L"PublicGroupNames", G, 0x60020010}, {L"GetOPCServers", M, 0x60020011},
        {L"Connect", M, 0x60020012}, {L"Disconnect", M, 0x60020013}, {L"CreateBrowser", M, 0x60020014},
        {L"GetErrorString", M, 0x60020015}, {L"QueryAvailableLocaleIDs", M, 0x60020016},
        {L"QueryAvailableProperties", M, 0x60020017}, {L"GetItemProperties", M, 0x60020018},
        {L"LookupItemIDs", M, 0x60020019}}},
      {&IID_OPCBrowser, L"OPCBrowser",
       {{L"Organization", G, 0x60020000}, {L"Filter", G, 0x60020001}, {L"Filter", P, 0x60020001},
        {L"DataType", G, 0x60020003}, {L"DataType", P, 0x60020003}, {L"AccessRights", G, 0x60020005},
        {L"AccessRights", P, 0x60020005}, {L"CurrentPosition", G, 0x60020007}, {L"Count", G, 0x60020008},
        {L"_NewEnum", G, -4}, {L"Item", M, 0x6002000A}, {L"ShowBranches", M, 0x6002000B},
        {L"ShowLeafs", M, 0x6002000C}, {L"MoveUp", M, 0x6002000D}, {L"MoveToRoot", M, 0x6002000E},
        {L"MoveDown", M, 0x6002000F}, {L"MoveTo", M, 0x60020010}, {L"GetItemID", M, 0x60020011},
        {L"GetAccessPaths", M, 0x60020012}}},
      {&IID_IOPCGroups, L"IOPCGroups",
       {{L"Parent", G, 0x60020000}, {L"DefaultGroupIsActive", G, 0x60020001},
        {L"DefaultGroupIsActive", P, 0x60020001}, {L"DefaultGroupUpdateRate", G, 0x60020003},
        {L"DefaultGroupUpdateRate", P, 0x60020003}, {L"DefaultGroupDeadband", G, 0x60020005},
        {L"DefaultGroupDeadband", P, 0x60020005}, {L"DefaultGroupLocaleID", G, 0x60020007},
        {L"DefaultGroupLocaleID", P, 0x60020007}, {L"DefaultGroupTimeBias", G, 0x60020009},
        {L"DefaultGroupTimeBias", P, 0x60020009}, {L"Count", G, 0x6002000B}, {L"_NewEnum", G, -4},
        {L"Item", M, 0}, {L"Add", M, 0x6002000E}, {L"GetOPCGroup", M, 0x6002000F}, {L"RemoveAll", M, 0x60020010},
        {L"Remove", M, 0x60020011}, {L"ConnectPublicGroup", M, 0x60020012}, {L"RemovePublicGroup", M, 0x60020013}}},
      {&IID_IOPCGroup, L"IOPCGroup",
       {{L"Parent", G, 0x60020000}, {L"Name", G, 0x60020001}, {L"Name", P, 0x60020001},
        {L"IsPublic", G, 0x60020003}, {L"IsActive", G, 0x60020004}, {L"IsActive", P, 0x60020004},
        {L"IsSubscribed", G, 0x60020006}, {L"IsSubscribed", P, 0x60020006}, {L"ClientHandle", G, 0x60020008},
        {L"ClientHandle", P, 0x60020008}, {L"ServerHandle", G, 0x6002000A}, {L"LocaleID", G, 0x6002000B},
        {L"LocaleID", P, 0x6002000B}, {L"TimeBias", G, 0x6002000D}, {L"TimeBias", P, 0x6002000D},
        {L"DeadBand", G, 0x6002000F}, {L"DeadBand", P, 0x6002000F}, {L"UpdateRate", G, 0x60020011},
        {L"UpdateRate", P, 0x60020011}, {L"OPCItems", G, 0}, {L"SyncRead", M, 0x60020014},
        {L"SyncWrite", M, 0x60020015}, {L"AsyncRead", M, 0x60020016}, {L"AsyncWrite", M, 0x60020017},
        {L"AsyncRefresh", M, 0x60020018}, {L"AsyncCancel", M, 0x60020019}}},
      {&IID_OPCItems, L"OPCItems",
       {{L"Parent", G, 0x60020000}, {L"DefaultRequestedDataType", G, 0x60020001},
        {L"DefaultRequestedDataType", P, 0x60020001}, {L"DefaultAccessPath", G, 0x60020003},
        {L"DefaultAccessPath", P, 0x60020003}, {L"DefaultIsActive", G, 0x60020005},
        {L"DefaultIsActive", P, 0x60020005}, {L"Count", G, 0x60020007}, {L"_NewEnum", G, -4}, {L"Item", M, 0},
        {L"GetOPCItem", M, 0x6002000A}, {L"AddItem", M, 0x6002000B}, {L"AddItems", M, 0x6002000C},
        {L"Remove", M, 0x6002000D}, {L"Validate", M, 0x6002000E}, {L"SetActive", M, 0x6002000F},
        {L"SetClientHandles", M, 0x60020010}, {L"SetDataTypes", M, 0x60020011}}},
      {&IID_OPCItem, L"OPCItem",
       {{L"Parent", G, 0x60020000}, {L"ClientHandle", G, 0x60020001}, {L"ClientHandle", P, 0x60020001},
        {L"ServerHandle", G, 0x60020003}, {L"AccessPath", G, 0x60020004}, {L"AccessRights", G, 0x60020005},
        {L"ItemID", G, 0x60020006}, {L"IsActive", G, 0x60020007}, {L"IsActive", P, 0x60020007},
        {L"RequestedDataType", G, 0x60020009}, {L"RequestedDataType", P, 0x60020009}, {L"Value", G, 0},
        {L"Quality", G, 0x6002000C}, {L"TimeStamp", G, 0x6002000D}, {L"CanonicalDataType", G, 0x6002000E},
        {L"EUType", G, 0x6002000F}, {L"EUInfo", G, 0x60020010}, {L"Read", M, 0x60020011},
        {L"Write", M, 0x60020012}}},
  };
  return Cases;
}

class TypeLibTest : public ::testing::Test {
protected:
  void SetUp() override {
    // REGKIND_NONE loads the library from the DLL without registering it. The tests therefore
    // check the embedded library itself and leave the registry as it was.
    ASSERT_HRESULT_SUCCEEDED(LoadTypeLibEx((ExeDir() + L"ToviAuto.dll").c_str(), REGKIND_NONE, Lib.put()));
  }
  // The check uses EXPECT, so a lookup that fails records the failure and returns an empty
  // pointer. Callers stop on it with ASSERT_TRUE.
  TComPtr<ITypeInfo> Info(const GUID& Guid) {
    TComPtr<ITypeInfo> I;
    EXPECT_HRESULT_SUCCEEDED(Lib->GetTypeInfoOfGuid(Guid, I.put()));
    return I;
  }
  // The vtable half of a dual interface.
  TComPtr<ITypeInfo> Vtable(const IID& Iid) {
    TComPtr<ITypeInfo> D = Info(Iid), V;
    HREFTYPE Ref = 0;
    // For a dual interface's dispinterface, impl type index -1 refers to its vtable interface.
    // That interface carries the offsets and parameter details checked below.
    EXPECT_HRESULT_SUCCEEDED(D->GetRefTypeOfImplType(static_cast<UINT>(-1), &Ref));
    EXPECT_HRESULT_SUCCEEDED(D->GetRefTypeInfo(Ref, V.put()));
    return V;
  }
  TComPtr<ITypeLib> Lib;
};

TEST_F(TypeLibTest, LibraryIdentity) {
  TBstr Name;
  // Index -1 asks for the documentation of the library itself rather than of one of its types.
  ASSERT_HRESULT_SUCCEEDED(Lib->GetDocumentation(-1, Name.put(), nullptr, nullptr, nullptr));
  EXPECT_EQ(Name.str(), L"OPCAutomation");
  TLIBATTR* A = nullptr;
  ASSERT_HRESULT_SUCCEEDED(Lib->GetLibAttr(&A));
  EXPECT_TRUE(IsEqualGUID(A->guid, LIBID_OPCAutomation));
  EXPECT_EQ(A->wMajorVerNum, 1);
  EXPECT_EQ(A->wMinorVerNum, 0);
  // An lcid of 0 is the neutral locale, so clients load the library whatever their language.
  EXPECT_EQ(A->lcid, 0u);
  Lib->ReleaseTLibAttr(A);
}

TEST_F(TypeLibTest, EveryDualInterfaceHasTheContractsMembersInOrder) {
  for (const TInterfaceCase& C : Interfaces()) {
    SCOPED_TRACE(testing::Message() << WideToUtf8(C.Name));
    TComPtr<ITypeInfo> I = Vtable(*C.Iid);
    ASSERT_TRUE(I);
    TBstr Name;
    // MEMBERID_NIL asks for the name of the type itself.
    I->GetDocumentation(MEMBERID_NIL, Name.put(), nullptr, nullptr, nullptr);
    EXPECT_EQ(Name.str(), C.Name);
    TYPEATTR* A = nullptr;
    ASSERT_HRESULT_SUCCEEDED(I->GetTypeAttr(&A));
    EXPECT_EQ(A->typekind, TKIND_INTERFACE);  // the vtable half of the dual interface
    EXPECT_TRUE(A->wTypeFlags & TYPEFLAG_FDUAL);
    EXPECT_TRUE(A->wTypeFlags & TYPEFLAG_FOLEAUTOMATION);
    const WORD Funcs = A->cFuncs;
    I->ReleaseTypeAttr(A);
    // The count must match exactly, so an extra member or a missing one fails here before any slot
    // is compared.
    ASSERT_EQ(Funcs, C.Members.size());
    for (WORD F = 0; F < Funcs; ++F) {
      FUNCDESC* D = nullptr;
      ASSERT_HRESULT_SUCCEEDED(I->GetFuncDesc(F, &D));
      TBstr N;
      UINT Got = 0;
      // A get and its put share a memid, so both slots resolve to the same name. The kind and the
      // offset tell them apart.
      I->GetNames(D->memid, N.put(), 1, &Got);
      const TMember& Want = C.Members[F];
      SCOPED_TRACE(testing::Message() << "slot " << (7 + F) << " " << WideToUtf8(Want.Name));
      EXPECT_EQ(N.str(), Want.Name);
      EXPECT_EQ(D->invkind, Want.Kind);
      EXPECT_EQ(D->memid, Want.Id);
      // oVft is the byte offset of the slot in the vtable. The first own member (F = 0) sits at 7
      // × 8 = 56 on 64-bit and at 7 × 4 = 28 on 32-bit.
      EXPECT_EQ(D->oVft, static_cast<SHORT>((7 + F) * sizeof(void*)));
      EXPECT_EQ(D->callconv, CC_STDCALL);
      // Every slot is declared to return an HRESULT, with any result passed as a retval out
      // parameter.
      EXPECT_EQ(D->elemdescFunc.tdesc.vt, VT_HRESULT);
      // Only the -4 members (_NewEnum) may be restricted. A restricted flag on any other member
      // fails, and so does a missing flag on _NewEnum.
      EXPECT_EQ((D->wFuncFlags & FUNCFLAG_FRESTRICTED) != 0, Want.Id == -4);
      I->ReleaseFuncDesc(D);
    }
  }
}

// Parameter flags clients rely on: optional arguments they leave out, out
// arrays they receive, retvals.
TEST_F(TypeLibTest, ParameterFlagsAndTypes) {
  struct TParamCase {
    const IID* Iid;
    const wchar_t* Member;
    INVOKEKIND Kind;
    // Each parameter is listed as its VARTYPE, in VtOf's flattened form, together with its
    // PARAMFLAG bits, which must match exactly.
    std::vector<std::pair<VARTYPE, USHORT>> Params;  // VT as ITypeInfo::Invoke sees it, flags
  };
  const USHORT In = PARAMFLAG_FIN, Out = PARAMFLAG_FOUT, Opt = PARAMFLAG_FOPT, Ret = PARAMFLAG_FRETVAL;
  const std::vector<TParamCase> Cases = {
      {&IID_IOPCAutoServer, L"Connect", M, {{VT_BSTR, In}, {VT_VARIANT, In | Opt}}},
      {&IID_IOPCAutoServer, L"GetOPCServers", M, {{VT_VARIANT, In | Opt}, {VT_BYREF | VT_VARIANT, Out | Ret}}},
      {&IID_IOPCAutoServer, L"QueryAvailableProperties", M,
       {{VT_BSTR, In}, {VT_BYREF | VT_I4, Out}, {VT_BYREF | VT_ARRAY | VT_I4, Out},
        {VT_BYREF | VT_ARRAY | VT_BSTR, Out}, {VT_BYREF | VT_ARRAY | VT_I2, Out}}},
      {&IID_IOPCGroup, L"SyncRead", M,
       {{VT_I2, In}, {VT_I4, In}, {VT_BYREF | VT_ARRAY | VT_I4, In}, {VT_BYREF | VT_ARRAY | VT_VARIANT, Out},
        {VT_BYREF | VT_ARRAY | VT_I4, Out}, {VT_BYREF | VT_VARIANT, Out | Opt}, {VT_BYREF | VT_VARIANT, Out | Opt}}},
      {&IID_IOPCGroup, L"AsyncWrite", M,
       {{VT_I4, In}, {VT_BYREF | VT_ARRAY | VT_I4, In}, {VT_BYREF | VT_ARRAY | VT_VARIANT, In},
        {VT_BYREF | VT_ARRAY | VT_I4, Out}, {VT_I4, In}, {VT_BYREF | VT_I4, Out}}},
      {&IID_OPCItems, L"AddItems", M,
       {{VT_I4, In}, {VT_BYREF | VT_ARRAY | VT_BSTR, In}, {VT_BYREF | VT_ARRAY | VT_I4, In},
        {VT_BYREF | VT_ARRAY | VT_I4, Out}, {VT_BYREF | VT_ARRAY | VT_I4, Out}, {VT_VARIANT, In | Opt},
        {VT_VARIANT, In | Opt}}},
      {&IID_OPCItems, L"SetDataTypes", M,
       {{VT_I4, In}, {VT_BYREF | VT_ARRAY | VT_I4, In}, {VT_BYREF | VT_ARRAY | VT_I4, In},
        {VT_BYREF | VT_ARRAY | VT_I4, Out}}},
      {&IID_OPCItem, L"Read", M,
       {{VT_I2, In}, {VT_BYREF | VT_VARIANT, Out | Opt}, {VT_BYREF | VT_VARIANT, Out | Opt},
        {VT_BYREF | VT_VARIANT, Out | Opt}}},
      {&IID_OPCBrowser, L"ShowLeafs", M, {{VT_VARIANT, In | Opt}}},
      {&IID_OPCBrowser, L"MoveTo", M, {{VT_BYREF | VT_ARRAY | VT_BSTR, In}}},
  };
  // VtOf walks the TYPEDESC chain. Each VT_PTR adds VT_BYREF and each VT_SAFEARRAY adds VT_ARRAY,
  // until a base type ends the walk. For example, VT_PTR → VT_SAFEARRAY → VT_I4 gives VT_BYREF |
  // VT_ARRAY | VT_I4.
  auto VtOf = [](const TYPEDESC& T) {
    VARTYPE V = 0;
    const TYPEDESC* D = &T;
    for (;;) {
      if (D->vt == VT_PTR) V |= VT_BYREF, D = D->lptdesc;
      else if (D->vt == VT_SAFEARRAY) V |= VT_ARRAY, D = D->lptdesc;
      else return static_cast<VARTYPE>(V | D->vt);
    }
  };
  for (const TParamCase& C : Cases) {
    SCOPED_TRACE(testing::Message() << WideToUtf8(C.Member));
    TComPtr<ITypeInfo> I = Vtable(*C.Iid);
    LPOLESTR N = const_cast<LPOLESTR>(C.Member);
    MEMBERID Id = 0;
    // The name lookup gives one memid. Because get and put share a memid, the scan below matches
    // on the kind as well.
    ASSERT_HRESULT_SUCCEEDED(I->GetIDsOfNames(&N, 1, &Id));
    TYPEATTR* A = nullptr;
    I->GetTypeAttr(&A);
    const WORD Funcs = A->cFuncs;
    I->ReleaseTypeAttr(A);
    bool Seen = false;
    for (WORD F = 0; F < Funcs; ++F) {
      FUNCDESC* D = nullptr;
      I->GetFuncDesc(F, &D);
      if (D->memid == Id && D->invkind == C.Kind) {
        Seen = true;
        // The parameter count must match before the parameters are compared one by one, so an
        // extra or missing parameter is reported here.
        ASSERT_EQ(static_cast<size_t>(D->cParams), C.Params.size());
        for (SHORT K = 0; K < D->cParams; ++K) {
          EXPECT_EQ(VtOf(D->lprgelemdescParam[K].tdesc), C.Params[K].first) << "parameter " << K;
          EXPECT_EQ(D->lprgelemdescParam[K].paramdesc.wParamFlags, C.Params[K].second) << "parameter " << K;
        }
      }
      I->ReleaseFuncDesc(D);
    }
    // Seen stays false if no slot with this memid has the expected kind, for example if the member
    // exists only as a property.
    EXPECT_TRUE(Seen);
  }
}

TEST_F(TypeLibTest, ClassesNameTheirDefaultInterfaceAndSource) {
  struct TClassCase {
    const CLSID* Clsid;
    const IID* Default;
    const IID* Source;
  };
  const TClassCase Cases[] = {{&CLSID_OPCServer, &IID_IOPCAutoServer, &DIID_DIOPCServerEvent},
                              {&CLSID_OPCGroups, &IID_IOPCGroups, &DIID_DIOPCGroupsEvent},
                              {&CLSID_OPCGroup, &IID_IOPCGroup, &DIID_DIOPCGroupEvent}};
  for (const TClassCase& C : Cases) {
    // Looking up a CLSID returns the coclass. Its impl types list the interfaces it implements and
    // the ones it sources.
    TComPtr<ITypeInfo> I = Info(*C.Clsid);
    ASSERT_TRUE(I);
    TYPEATTR* A = nullptr;
    I->GetTypeAttr(&A);
    const WORD N = A->cImplTypes;
    I->ReleaseTypeAttr(A);
    bool DefaultSeen = false, SourceSeen = false;
    for (UINT K = 0; K < N; ++K) {
      INT Flags = 0;
      I->GetImplTypeFlags(K, &Flags);
      HREFTYPE Ref = 0;
      I->GetRefTypeOfImplType(K, &Ref);
      TComPtr<ITypeInfo> R;
      I->GetRefTypeInfo(Ref, R.put());
      TYPEATTR* RA = nullptr;
      R->GetTypeAttr(&RA);
      const GUID Id = RA->guid;
      const TYPEKIND Kind = RA->typekind;
      R->ReleaseTypeAttr(RA);
      // The default incoming interface carries DEFAULT without SOURCE, while the default event
      // interface carries both flags.
      if ((Flags & IMPLTYPEFLAG_FDEFAULT) && !(Flags & IMPLTYPEFLAG_FSOURCE)) DefaultSeen = IsEqualGUID(Id, *C.Default);
      if ((Flags & IMPLTYPEFLAG_FDEFAULT) && (Flags & IMPLTYPEFLAG_FSOURCE))
        SourceSeen = IsEqualGUID(Id, *C.Source) && Kind == TKIND_DISPATCH;
    }
    EXPECT_TRUE(DefaultSeen);
    EXPECT_TRUE(SourceSeen);
  }
}

TEST_F(TypeLibTest, EventDispinterfacesCarryIdsOneToFour) {
  struct TEventCase {
    const IID* Iid;
    // Events are listed in ID order, so the event at position K must have ID K + 1. For example,
    // AsyncWriteComplete at K = 2 must have ID 3.
    std::vector<std::pair<const wchar_t*, SHORT>> Events;  // name, parameter count; ids 1..n in order
  };
  const TEventCase Cases[] = {
      {&DIID_DIOPCServerEvent, {{L"ServerShutDown", 1}}},
      {&DIID_DIOPCGroupsEvent, {{L"GlobalDataChange", 7}}},
      {&DIID_DIOPCGroupEvent,
       {{L"DataChange", 6}, {L"AsyncReadComplete", 7}, {L"AsyncWriteComplete", 4}, {L"AsyncCancelComplete", 1}}},
  };
  for (const TEventCase& C : Cases) {
    TComPtr<ITypeInfo> I = Info(*C.Iid);
    ASSERT_TRUE(I);
    for (size_t K = 0; K < C.Events.size(); ++K) {
      LPOLESTR N = const_cast<LPOLESTR>(C.Events[K].first);
      MEMBERID Id = 0;
      ASSERT_HRESULT_SUCCEEDED(I->GetIDsOfNames(&N, 1, &Id)) << WideToUtf8(C.Events[K].first);
      EXPECT_EQ(Id, static_cast<MEMBERID>(K + 1)) << WideToUtf8(C.Events[K].first);
    }
  }
}

TEST_F(TypeLibTest, EnumerationValues) {
  struct TConst {
    const wchar_t* Enum;
    const wchar_t* Name;
    LONG Value;
  };
  const TConst Cases[] = {
      {L"OPCServerState", L"OPCRunning", 1},         {L"OPCServerState", L"OPCDisconnected", 6},
      {L"OPCNamespaceTypes", L"OPCFlat", 2},         {L"OPCDataSource", L"OPCDevice", 2},
      {L"OPCAccessRights", L"OPCWritable", 2},       {L"OPCQuality", L"OPCQualityGood", 0xC0},
      {L"OPCQualityStatus", L"OPCStatusLocalOverride", 0xD8}, {L"OPCQualityLimits", L"OPCLimitConst", 3},
      {L"OPCErrors", L"OPCInvalidHandle", static_cast<LONG>(0xC0040001)},
      {L"OPCErrors", L"OPCUnsupportedRate", 0x0004000D}, {L"OPCErrors", L"OPCInvalidPID", static_cast<LONG>(0xC0040203)},
  };
  for (const TConst& C : Cases) {
    SCOPED_TRACE(testing::Message() << WideToUtf8(C.Name));
    TComPtr<ITypeInfo> I;
    MEMBERID Id = 0;
    // Found is an in/out value. It goes in as the most matches to return and comes back as the
    // number actually found.
    USHORT Found = 1;
    ITypeInfo* Raw = nullptr;
    // FindName takes a writable buffer, so the constant name is first copied into En.
    std::wstring En = C.Enum;
    ASSERT_HRESULT_SUCCEEDED(Lib->FindName(En.data(), 0, &Raw, &Id, &Found));
    // The enumeration's name must be unique in the library. A second match would make the lookup
    // ambiguous.
    ASSERT_EQ(Found, 1);
    // Attach adopts the reference that FindName returned in Raw.
    I = TComPtr<ITypeInfo>::Attach(Raw);
    TYPEATTR* A = nullptr;
    I->GetTypeAttr(&A);
    const WORD Vars = A->cVars;
    I->ReleaseTypeAttr(A);
    bool Seen = false;
    for (WORD V = 0; V < Vars; ++V) {
      VARDESC* D = nullptr;
      I->GetVarDesc(V, &D);
      TBstr N;
      UINT Got = 0;
      I->GetNames(D->memid, N.put(), 1, &Got);
      if (N.str() == C.Name) {
        Seen = true;
        // lpvarValue holds the constant as a VARIANT, and AsInt32 reads it as a LONG. The error
        // constants with the high bit set therefore compare as negative values, matching the cast
        // in the table.
        TVariant Value(*D->lpvarValue);
        EXPECT_EQ(Value.AsInt32(), C.Value);
      }
      I->ReleaseVarDesc(D);
    }
    EXPECT_TRUE(Seen);
  }
}

}  // namespace

// OPCServer as late-bound clients call it (by name, VARIANTs as they send
// them) and as early-bound ones do (the vtable of the generated header):
// connecting, status, server list, error texts, failures with EXCEPINFO.
#include <gtest/gtest.h>

#include <olectl.h>

#include <cmath>

#include "AutoFixture.h"
#include "ToviError.h"

using namespace tovi;
using namespace tovi::autotest;

namespace {

constexpr HRESULT OPCInvalidHandle = static_cast<HRESULT>(0xC0040001);

// GetSystemTime gives the clock in UTC, not local time, so the result can be compared directly
// with the server's CurrentTime. SystemTimeToVariantTime turns it into an OLE DATE, which counts
// days with the time of day as a fraction. Its failure result is not checked, and D stays 0 in
// that case.
double NowUtc() {
  SYSTEMTIME S;
  GetSystemTime(&S);
  double D = 0;
  SystemTimeToVariantTime(&S, &D);
  return D;
}

// Adds nothing to AutoFixture. It gathers the late-bound server tests under one name.
class ServerByName : public AutoFixture {};

TEST_F(ServerByName, ConnectStatusAndDisconnect) {
  TComPtr<IDispatch> S = NewServer();
  // A client's "connected?" probe: VT_I4, OPCDisconnected before Connect.
  TCall State = Get(S.get(), L"ServerState");
  ASSERT_HRESULT_SUCCEEDED(State.Hr);
  EXPECT_EQ(State.Result.vt(), VT_I4);
  // 6 is OPCDisconnected. EnumerationValues in the type library tests checks the same value.
  EXPECT_EQ(State.Result.get()->lVal, 6);

  TBstr P(ProgID), Node(L"localhost");
  // These plain VARIANTs borrow the BSTRs owned by P and Node and are never cleared. TBstr frees
  // the strings, so P and Node must outlive every call that passes A or N.
  VARIANT A, N;
  A.vt = VT_BSTR, A.bstrVal = P.get();
  N.vt = VT_BSTR, N.bstrVal = Node.get();
  TCall C = Method(S.get(), L"Connect", {A, N});
  ASSERT_HRESULT_SUCCEEDED(C.Hr) << WideToUtf8(C.Description);
  // A is reused here, so ClientName becomes the ProgID; the check on ClientName below depends on
  // this.
  EXPECT_HRESULT_SUCCEEDED(Put(S.get(), L"ClientName", A).Hr);

  State = Get(S.get(), L"ServerState");
  EXPECT_EQ(State.Result.vt(), VT_I4);
  // 1 is OPCRunning, the state the server reports once Connect has succeeded.
  EXPECT_EQ(State.Result.get()->lVal, 1);
  EXPECT_EQ(Get(S.get(), L"ServerName").Result.AsString(), ProgID);
  EXPECT_EQ(Get(S.get(), L"ServerNode").Result.AsString(), L"localhost");
  EXPECT_EQ(Get(S.get(), L"ClientName").Result.AsString(), ProgID);
  TCall Major = Get(S.get(), L"MajorVersion");
  // Only the type is fixed by the contract, so the version number itself is not compared.
  EXPECT_EQ(Major.Result.vt(), VT_I2);
  EXPECT_FALSE(Get(S.get(), L"VendorInfo").Result.AsString().empty());
  // Time stamps go out in UTC: the server's clock reads the machine's now.
  TCall Now = Get(S.get(), L"CurrentTime");
  ASSERT_EQ(Now.Result.vt(), VT_DATE);
  // The tolerance is one minute in DATE units. A DATE counts days, so 60 / 86400 is about 0.000694
  // days, and the check would fail if the server answered in local time on any machine whose
  // offset from UTC is not zero.
  EXPECT_LT(std::fabs(Now.Result.get()->date - NowUtc()), 60.0 / 86400.0);
  EXPECT_EQ(Get(S.get(), L"StartTime").Result.vt(), VT_DATE);

  ASSERT_HRESULT_SUCCEEDED(Method(S.get(), L"Disconnect").Hr);
  EXPECT_EQ(Get(S.get(), L"ServerState").Result.get()->lVal, 6);
  // After Disconnect: a clear failure, with the library's text, no value.
  TCall After = Get(S.get(), L"VendorInfo");
  // With DISP_E_EXCEPTION, Invoke means that the real code and text sit in EXCEPINFO. The fixture
  // returns them as Scode and Description.
  EXPECT_EQ(After.Hr, DISP_E_EXCEPTION);
  EXPECT_EQ(After.Scode, E_FAIL);
  EXPECT_EQ(After.Description, L"Not connected to server");
  EXPECT_HRESULT_SUCCEEDED(Method(S.get(), L"Disconnect").Hr) << "a second Disconnect is harmless";
}

TEST_F(ServerByName, FailuresComeWithCodeAndText) {
  TComPtr<IDispatch> S = NewServer();
  TBstr Unknown(L"No.Such.Server.1");
  VARIANT A;
  A.vt = VT_BSTR, A.bstrVal = Unknown.get();
  TCall C = Method(S.get(), L"Connect", {A});
  EXPECT_EQ(C.Hr, DISP_E_EXCEPTION);
  EXPECT_TRUE(FAILED(C.Scode));
  EXPECT_FALSE(C.Description.empty());
  // A failed Connect leaves the object disconnected; it does not leave it in a half-connected
  // state.
  EXPECT_EQ(Get(S.get(), L"ServerState").Result.get()->lVal, 6);

  // Wrong argument shapes: a type that does not convert, a missing argument.
  TBstr NotANumber(L"abc");
  VARIANT Bad;
  Bad.vt = VT_BSTR, Bad.bstrVal = NotANumber.get();
  // "abc" cannot be coerced to the declared LONG, so the dispatch layer rejects it before the
  // method runs. Compare the VT_R8 argument below, which does convert.
  EXPECT_EQ(Method(S.get(), L"GetErrorString", {Bad}).Hr, DISP_E_TYPEMISMATCH);
  // GetErrorString's code argument is not optional. Leaving it out is a count error, not a type
  // error.
  EXPECT_EQ(Method(S.get(), L"GetErrorString").Hr, DISP_E_BADPARAMCOUNT);
  // An unknown name fails at name lookup, before any invoke.
  EXPECT_EQ(Method(S.get(), L"NoSuchMember").Hr, DISP_E_UNKNOWNNAME);
}

TEST_F(ServerByName, ErrorStringsWithAndWithoutAServer) {
  TComPtr<IDispatch> S = NewServer();
  // Without a server: the library's text for the code.
  TCall Text = Method(S.get(), L"GetErrorString", {I4(OPCInvalidHandle)});
  ASSERT_HRESULT_SUCCEEDED(Text.Hr);
  // With no server connected, the text comes from the library's own table, so it must match
  // ErrorCodeToMessage exactly.
  EXPECT_EQ(Text.Result.AsString(), ErrorCodeToMessage(OPCInvalidHandle));
  // The test now uses a connected object, so the server supplies the text. Only a non-empty answer
  // is required, because the server's wording may differ from the library's.
  S = Connected();
  // An untyped caller's VT_I2 or VT_R8 is converted to the declared LONG.
  TCall FromServer = Method(S.get(), L"GetErrorString", {I4(OPCInvalidHandle)});
  ASSERT_HRESULT_SUCCEEDED(FromServer.Hr);
  EXPECT_FALSE(FromServer.Result.AsString().empty());
  VARIANT R8;
  R8.vt = VT_R8, R8.dblVal = 5.0;  // a number as a script sends it
  // A script's numbers arrive as VT_R8. 5.0 converts to the LONG 5 without loss, so the call must
  // succeed.
  EXPECT_HRESULT_SUCCEEDED(Method(S.get(), L"GetErrorString", {R8}).Hr);
}

TEST_F(ServerByName, ServerListIsAOneBasedArrayOfProgIDs) {
  TComPtr<IDispatch> S = NewServer();
  // The node argument is optional. The call is tried once without the node and once with it.
  for (bool WithNode : {false, true}) {
    TBstr Node(L"localhost");
    VARIANT N;
    N.vt = VT_BSTR, N.bstrVal = Node.get();
    TCall L = WithNode ? Method(S.get(), L"GetOPCServers", {N}) : Method(S.get(), L"GetOPCServers");
    ASSERT_HRESULT_SUCCEEDED(L.Hr) << WideToUtf8(L.Description);
    const TShape Sh = ShapeOf(*L.Result.get());
    EXPECT_EQ(Sh.Vt, VT_ARRAY | VT_BSTR);
    // The lower bound must be 1, as in VB arrays. A script that loops from 1 to UBound would
    // otherwise skip or overrun an entry.
    EXPECT_EQ(Sh.Lower, 1);
    // The enumerator names each server by its (version-specific) ProgID.
    std::wstring All;
    // Each name is followed by ';'. The search for ProgID + ".1;" therefore needs an element
    // ending in ".1", and ".10" cannot satisfy it.
    for (LONG I = Sh.Lower; I <= Sh.Upper; ++I) All += ElementOf(*L.Result.get(), I).AsString() + L";";
    EXPECT_NE(All.find(ProgID + L".1;"), std::wstring::npos) << WideToUtf8(All);
  }
}

// The locales are the server's list; a server that refuses to list them
// still works in its current one.
TEST_F(ServerByName, LocalesAreTheServersList) {
  TComPtr<IDispatch> S = Connected();
  for (bool Refused : {false, true}) {
    // From the second pass on, the configured fault makes the wrapped server's locale listing fail
    // with E_FAIL. The automation call itself must still succeed.
    if (Refused) Config->Faults.FailCall(L"IOPCCommon::QueryAvailableLocaleIDs", E_FAIL);
    TCall L = Method(S.get(), L"QueryAvailableLocaleIDs");
    ASSERT_HRESULT_SUCCEEDED(L.Hr) << WideToUtf8(L.Description);
    const TShape Sh = ShapeOf(*L.Result.get());
    EXPECT_EQ(Sh.Vt, VT_ARRAY | VT_I4);
    EXPECT_EQ(Sh.Lower, 1);
    std::vector<LCID> Got;
    for (LONG I = Sh.Lower; I <= Sh.Upper; ++I) Got.push_back(static_cast<LCID>(ElementOf(*L.Result.get(), I).AsInt32()));
    // If the server refuses, the answer is a one-element list holding the current LocaleID.
    // Otherwise it is Config->Locales, in the same order.
    const std::vector<LCID> Want =
        Refused ? std::vector<LCID>{static_cast<LCID>(Get(S.get(), L"LocaleID").Result.AsInt32())} : Config->Locales;
    EXPECT_EQ(Got, Want) << (Refused ? "refused" : "listed");
  }
}

TEST_F(ServerByName, DispatchTellsItsTypeAndClass) {
  TComPtr<IDispatch> S = NewServer();
  // What a generated-wrapper client reads first: the type information and,
  // from it, the library it belongs to.
  TComPtr<ITypeInfo> Info;
  // Index 0 is the only type info an IDispatch offers, and locale 0 is neutral.
  ASSERT_HRESULT_SUCCEEDED(S->GetTypeInfo(0, 0, Info.put()));
  TComPtr<ITypeLib> Lib;
  UINT Index = 0;
  ASSERT_HRESULT_SUCCEEDED(Info->GetContainingTypeLib(Lib.put(), &Index));
  TLIBATTR* A = nullptr;
  Lib->GetLibAttr(&A);
  EXPECT_TRUE(IsEqualGUID(A->guid, LIBID_OPCAutomation));
  Lib->ReleaseTLibAttr(A);
  TComPtr<IProvideClassInfo2> Pci;
  ASSERT_HRESULT_SUCCEEDED(S.As(Pci, IID_IProvideClassInfo2));
  GUID Source{};
  // GUIDKIND_DEFAULT_SOURCE_DISP_IID asks for the default outgoing dispinterface. This is what an
  // event-sinking wrapper connects to.
  ASSERT_HRESULT_SUCCEEDED(Pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &Source));
  EXPECT_TRUE(IsEqualGUID(Source, DIID_DIOPCServerEvent));
  TComPtr<IConnectionPointContainer> Cpc;
  ASSERT_HRESULT_SUCCEEDED(S.As(Cpc, IID_IConnectionPointContainer));
  TComPtr<IConnectionPoint> Cp;
  EXPECT_HRESULT_SUCCEEDED(Cpc->FindConnectionPoint(DIID_DIOPCServerEvent, Cp.put()));
  // The group's event interface belongs to group objects, not to the server. Asking the server's
  // container for it must fail with CONNECT_E_NOCONNECTION.
  EXPECT_EQ(Cpc->FindConnectionPoint(DIID_DIOPCGroupEvent, Cp.put()), CONNECT_E_NOCONNECTION);
}

TEST_F(ServerByName, ItemPropertiesComeOneBasedWithPerPropertyErrors) {
  TComPtr<IDispatch> S = Connected();
  TBstr Tag(L"Static.Int4");
  VARIANT T;
  T.vt = VT_BSTR, T.bstrVal = Tag.get();
  VARIANT Count, Ids, Texts, Types;
  // VariantInit makes each out variable VT_EMPTY before the call. The check at the end of the test
  // relies on this starting state.
  for (VARIANT* V : {&Count, &Ids, &Texts, &Types}) VariantInit(V);
  TCall Q = Method(S.get(), L"QueryAvailableProperties",
                   {T, RefVariant(&Count), RefVariant(&Ids), RefVariant(&Texts), RefVariant(&Types)});
  // The variables are attached before the HRESULT is asserted. An early return from a failed
  // ASSERT then still frees whatever the call wrote.
  TVariant Ch = TVariant::Attach(Count), Ih = TVariant::Attach(Ids), Th = TVariant::Attach(Texts),
           Yh = TVariant::Attach(Types);
  ASSERT_HRESULT_SUCCEEDED(Q.Hr) << WideToUtf8(Q.Description);
  ASSERT_EQ(Ch.vt(), VT_I4);
  const LONG N = Ch.get()->lVal;
  ASSERT_GT(N, 0);
  // The IDs, descriptions and data types must all have the same bounds, 1 to the count. For
  // example, with N = 5 each array runs from 1 to 5.
  for (const TVariant* A : {&Ih, &Th, &Yh}) {
    EXPECT_EQ(ShapeOf(*A->get()).Lower, 1);
    EXPECT_EQ(ShapeOf(*A->get()).Upper, N);
  }
  EXPECT_EQ(Yh.vt(), VT_ARRAY | VT_I2);
  EXPECT_EQ(ElementOf(*Ih.get(), 1).AsInt32(), 1) << "the canonical data type comes first";

  // A Python client's shape for the IDs: lower bound 0, a placeholder first.
  TSafeArray Want = MakeArray(VT_I4, 0, {int32_t(0), int32_t(1), int32_t(99999)});
  SAFEARRAY* W = Want.get();
  VARIANT Values, Errs;
  VariantInit(&Values);
  VariantInit(&Errs);
  TCall G = Method(S.get(), L"GetItemProperties", {T, I4(2), RefArray(VT_I4, &W), RefVariant(&Values), RefVariant(&Errs)});
  TVariant Vh = TVariant::Attach(Values), Eh = TVariant::Attach(Errs);
  ASSERT_HRESULT_SUCCEEDED(G.Hr) << WideToUtf8(G.Description);
  // The results are 1-based and hold exactly the count (2 entries), whatever lower bound the
  // caller's ID array had.
  EXPECT_EQ(ShapeOf(*Vh.get()).Upper, 2);
  EXPECT_EQ(ElementOf(*Eh.get(), 1).AsInt32(), 0);
  // Property 1 of Static.Int4 is its canonical data type, so the value is the VARTYPE VT_I4.
  EXPECT_EQ(ElementOf(*Vh.get(), 1).AsInt32(), VT_I4);
  EXPECT_TRUE(FAILED(ElementOf(*Eh.get(), 2).AsInt32())) << "an unknown property fails alone";

  TBstr Unknown(L"No.Such.Item");
  VARIANT U;
  U.vt = VT_BSTR, U.bstrVal = Unknown.get();
  // The variables are reset to VT_EMPTY, so the check at the end can tell whether the failing call
  // wrote into Count.
  for (VARIANT* V : {&Count, &Ids, &Texts, &Types}) VariantInit(V);
  TCall Bad = Method(S.get(), L"QueryAvailableProperties",
                     {U, RefVariant(&Count), RefVariant(&Ids), RefVariant(&Texts), RefVariant(&Types)});
  EXPECT_EQ(Bad.Hr, DISP_E_EXCEPTION);
  EXPECT_TRUE(FAILED(Bad.Scode));
  EXPECT_EQ(Count.vt, VT_EMPTY) << "a failed call leaves the caller's variables alone";
}

// The same through the vtable, as a client compiled against the type library calls it.
TEST_F(ServerByName, EarlyBoundThroughTheVtable) {
  TComPtr<IOPCAutoServer> S;
  ASSERT_HRESULT_SUCCEEDED(
      CoCreateInstance(CLSID_ToviOPCServerForTests, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCAutoServer, S.put_void()));
  LONG State = 0;
  ASSERT_HRESULT_SUCCEEDED(S->get_ServerState(&State));
  EXPECT_EQ(State, 6);
  TBstr P(ProgID);
  // Missing() stands for the optional node argument that has been left out, as a compiled client
  // passes it.
  ASSERT_HRESULT_SUCCEEDED(S->Connect(P.get(), Missing()));
  ASSERT_HRESULT_SUCCEEDED(S->get_ServerState(&State));
  EXPECT_EQ(State, 1);
  TBstr Vendor;
  ASSERT_HRESULT_SUCCEEDED(S->get_VendorInfo(Vendor.put()));
  EXPECT_FALSE(Vendor.str().empty());
  OPCGroups* Raw = nullptr;
  ASSERT_HRESULT_SUCCEEDED(S->get_OPCGroups(&Raw));
  // The generated header declares the property as OPCGroups*. The pointer is reinterpreted as the
  // dual interface, and Attach adopts the reference that get_OPCGroups returned without adding
  // another.
  TComPtr<IOPCGroups> Groups = TComPtr<IOPCGroups>::Attach(reinterpret_cast<IOPCGroups*>(Raw));
  LONG Count = -1;
  ASSERT_HRESULT_SUCCEEDED(Groups->get_Count(&Count));
  // A freshly connected server has no groups yet.
  EXPECT_EQ(Count, 0);
  // A failure sets the error object the caller reads.
  ASSERT_HRESULT_SUCCEEDED(S->Disconnect());
  TBstr Text;
  // Through the vtable, the failure arrives as the plain HRESULT, with no DISP_E_EXCEPTION
  // wrapper. The text travels only through the thread's error object.
  EXPECT_EQ(S->get_VendorInfo(Text.put()), E_FAIL);
  TComPtr<IErrorInfo> Err;
  // GetErrorInfo takes the thread's error object and clears it. It has to be read straight after
  // the failing call, before any other call can replace it.
  ASSERT_EQ(GetErrorInfo(0, Err.put()), S_OK);
  TBstr Desc;
  Err->GetDescription(Desc.put());
  EXPECT_EQ(Desc.str(), L"Not connected to server");
  TComPtr<ISupportErrorInfo> Sei;
  ASSERT_HRESULT_SUCCEEDED(S.As(Sei, IID_ISupportErrorInfo));
  // S_OK here tells callers that the error object set by this interface's failures is meant for
  // them.
  EXPECT_EQ(Sei->InterfaceSupportsErrorInfo(IID_IOPCAutoServer), S_OK);
}

}  // namespace

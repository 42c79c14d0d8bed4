// A client in a multithreaded apartment that calls everything by name, as a
// Go program does: the apartment-threaded objects are then reached through
// proxies, marshaled by the type library. Prints one line per
// step ("ok <step>" or "FAIL <step> ..."), then "DONE".
// Argument: the ProgID of the server to connect to.
#include <windows.h>
#include <oaidl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Counts the steps that failed; it sets both the number printed after "DONE" and the exit code.
int Failures = 0;

// Writes one line per step and flushes at once, so every line already written reaches stdout even
// if a later step ends the process.
void Report(bool Ok, const char* Step, HRESULT Hr = S_OK, const char* More = "") {
  if (Ok) {
    std::printf("ok %s\n", Step);
  } else {
    ++Failures;
    std::printf("FAIL %s hr=0x%08lX %s\n", Step, static_cast<unsigned long>(Hr), More);
  }
  std::fflush(stdout);
}

// Invoke by name with Args in declared order.
HRESULT Call(IDispatch* D, const wchar_t* Name, WORD Flags, std::vector<VARIANT> Args, VARIANT* Result) {
  DISPID Id = 0;
  LPOLESTR N = const_cast<LPOLESTR>(Name);
  HRESULT Hr = D->GetIDsOfNames(IID_NULL, &N, 1, LOCALE_USER_DEFAULT, &Id);
  if (FAILED(Hr)) return Hr;
  // DISPPARAMS holds its arguments last to first, so the list is reversed: {Prog, Node} becomes
  // rgvarg[0] = Node, rgvarg[1] = Prog.
  std::vector<VARIANT> Rev(Args.rbegin(), Args.rend());
  DISPPARAMS P{Rev.data(), nullptr, static_cast<UINT>(Rev.size()), 0};
  // Result is initialised only when the caller wants one; a null Result drops the result of the
  // call.
  if (Result) VariantInit(Result);
  // Without EXCEPINFO or an argument-error index, only the HRESULT tells how the call went.
  return D->Invoke(Id, IID_NULL, LOCALE_USER_DEFAULT, Flags, &P, Result, nullptr, nullptr);
}

// The VARIANT borrows B without copying it; the caller frees the string itself.
VARIANT Str(BSTR B) {
  VARIANT V;
  V.vt = VT_BSTR;
  V.bstrVal = B;
  return V;
}
VARIANT Long(LONG L) {
  VARIANT V;
  V.vt = VT_I4;
  V.lVal = L;
  return V;
}

}  // namespace

int wmain(int Argc, wchar_t** Argv) {
  // Without a ProgID the exit code is 2, apart from the 1 that failed steps give.
  if (Argc < 2) return 2;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    CLSID C{};
    HRESULT Hr = CLSIDFromProgID(L"Tovi.OPCAutomation", &C);
    IUnknown* Unk = nullptr;
    // The object may be created in this process or in a local server; either way the steps below
    // call it only by name.
    if (SUCCEEDED(Hr)) Hr = CoCreateInstance(C, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                             reinterpret_cast<void**>(&Unk));
    Report(SUCCEEDED(Hr), "create", Hr);
    if (FAILED(Hr)) return 1;
    IDispatch* S = nullptr;
    Hr = Unk->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&S));
    Unk->Release();
    Report(SUCCEEDED(Hr), "IDispatch", Hr);
    if (FAILED(Hr)) return 1;

    VARIANT R;
    Hr = Call(S, L"ServerState", DISPATCH_PROPERTYGET, {}, &R);
    Report(SUCCEEDED(Hr) && R.vt == VT_I4 && R.lVal == 6, "ServerState before", Hr);
    BSTR Prog = SysAllocString(Argv[1]), Node = SysAllocString(L"localhost");
    Hr = Call(S, L"Connect", DISPATCH_METHOD, {Str(Prog), Str(Node)}, nullptr);
    Report(SUCCEEDED(Hr), "Connect", Hr);
    Hr = Call(S, L"ServerState", DISPATCH_PROPERTYGET, {}, &R);
    Report(SUCCEEDED(Hr) && R.vt == VT_I4 && R.lVal == 1, "ServerState connected", Hr);

    VARIANT Groups, Group, Items, Item;
    for (VARIANT* V : {&Groups, &Group, &Items, &Item}) VariantInit(V);
    Hr = Call(S, L"OPCGroups", DISPATCH_PROPERTYGET, {}, &Groups);
    Report(SUCCEEDED(Hr) && Groups.vt == VT_DISPATCH, "OPCGroups", Hr);
    // Each step runs only when the one before produced an object; otherwise E_POINTER is what
    // Report prints for it.
    Hr = Groups.vt == VT_DISPATCH ? Call(Groups.pdispVal, L"Add", DISPATCH_METHOD, {}, &Group) : E_POINTER;
    Report(SUCCEEDED(Hr) && Group.vt == VT_DISPATCH, "Add()", Hr);
    Hr = Group.vt == VT_DISPATCH ? Call(Group.pdispVal, L"OPCItems", DISPATCH_PROPERTYGET, {}, &Items) : E_POINTER;
    Report(SUCCEEDED(Hr) && Items.vt == VT_DISPATCH, "OPCItems", Hr);
    BSTR Tag = SysAllocString(L"Registers.ReadOnly");
    Hr = Items.vt == VT_DISPATCH ? Call(Items.pdispVal, L"AddItem", DISPATCH_METHOD, {Str(Tag), Long(1)}, &Item)
                                 : E_POINTER;
    Report(SUCCEEDED(Hr) && Item.vt == VT_DISPATCH, "AddItem", Hr);
    // Read, Write and the release at the end need all four objects, so the run stops here when any
    // is missing.
    if (Groups.vt != VT_DISPATCH || Group.vt != VT_DISPATCH || Items.vt != VT_DISPATCH || Item.vt != VT_DISPATCH) {
      std::printf("DONE %d (stopped: no object to go on with)\n", Failures);
      return 1;
    }

    // Read with the out-variables pre-set to other types, VT_I4 for the SHORT source.
    VARIANT Value, Quality, Stamp;
    // The out-variables start as types other than those expected back, so the checks below show
    // the server replaced them, e.g. Quality arrives as VT_I2 although it was VT_INT.
    Value.vt = VT_R4, Value.fltVal = 0;
    Quality.vt = VT_INT, Quality.intVal = 0;
    Stamp.vt = VT_DATE, Stamp.date = 0;
    auto Ref = [](VARIANT* T) {
      VARIANT V;
      V.vt = VT_BYREF | VT_VARIANT;
      V.pvarVal = T;
      return V;
    };
    // The by-reference arguments point at the locals above, so the results land in them.
    Hr = Call(Item.pdispVal, L"Read", DISPATCH_METHOD, {Long(1), Ref(&Value), Ref(&Quality), Ref(&Stamp)}, nullptr);
    VARIANT V4;
    VariantInit(&V4);
    // Comparing after conversion to VT_I4 accepts 42 in whatever numeric type the value comes back
    // as.
    const bool ValueOk = SUCCEEDED(VariantChangeType(&V4, &Value, 0, VT_I4)) && V4.lVal == 42;
    // The time stamp must be a VT_DATE above 40000, not the 0 it was set to.
    Report(SUCCEEDED(Hr) && ValueOk && Quality.vt == VT_I2 && Stamp.vt == VT_DATE && Stamp.date > 40000, "Read", Hr);
    VariantClear(&Value);
    Hr = Call(Item.pdispVal, L"Write", DISPATCH_METHOD, {Long(5)}, nullptr);
    Report(FAILED(Hr), "Write to a read-only item fails", Hr);

    VARIANT List;
    // Node is passed again here, so it is freed only at the end.
    Hr = Call(S, L"GetOPCServers", DISPATCH_METHOD, {Str(Node)}, &List);
    Report(SUCCEEDED(Hr) && List.vt == (VT_ARRAY | VT_BSTR), "GetOPCServers", Hr);
    VariantClear(&List);

    VARIANT Browser;
    Hr = Call(S, L"CreateBrowser", DISPATCH_METHOD, {}, &Browser);
    Report(SUCCEEDED(Hr) && Browser.vt == VT_DISPATCH, "CreateBrowser", Hr);
    if (SUCCEEDED(Hr)) {
      // MoveToRoot's result is not checked; the Count step checks ShowBranches and Count.
      Call(Browser.pdispVal, L"MoveToRoot", DISPATCH_METHOD, {}, nullptr);
      Hr = Call(Browser.pdispVal, L"ShowBranches", DISPATCH_METHOD, {}, nullptr);
      VARIANT Count, Name;
      HRESULT H2 = Call(Browser.pdispVal, L"Count", DISPATCH_PROPERTYGET, {}, &Count);
      Report(SUCCEEDED(Hr) && SUCCEEDED(H2) && Count.vt == VT_I4 && Count.lVal > 0, "browse Count", H2);
      // Item is called with index 1, the first element of the browser's list.
      H2 = Call(Browser.pdispVal, L"Item", DISPATCH_METHOD, {Long(1)}, &Name);
      Report(SUCCEEDED(H2) && Name.vt == VT_BSTR, "browse Item(1)", H2);
      VariantClear(&Name);
      VariantClear(&Browser);
    }

    Hr = Call(S, L"Disconnect", DISPATCH_METHOD, {}, nullptr);
    Report(SUCCEEDED(Hr), "Disconnect", Hr);
    // Released in the order a garbage collector picks: the server first.
    S->Release();
    // The objects of the other steps are released after the server, in that order.
    VariantClear(&Groups);
    VariantClear(&Items);
    VariantClear(&Item);
    VariantClear(&Group);
    SysFreeString(Prog);
    SysFreeString(Node);
    SysFreeString(Tag);
  }
  CoUninitialize();
  std::printf("DONE %d\n", Failures);
  std::fflush(stdout);
  // Exit code 0 only when no step reported a failure.
  return Failures == 0 ? 0 : 1;
}

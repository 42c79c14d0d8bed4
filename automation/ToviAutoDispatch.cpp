#include "ToviAutoDispatch.h"

#include <memory>
#include <mutex>

#include "ToviError.h"

namespace tovi::autom {

namespace {

std::atomic<long> GModuleRefs{0};

// --- the embedded type library ----------------------------------------------------

struct TTypeLibState {
  std::once_flag Once;
  ITypeLib* Lib = nullptr;  // kept for the life of the process
};

TTypeLibState& LibState() {
  static TTypeLibState* S = new TTypeLibState;
  return *S;
}

}  // namespace

HMODULE ThisModule() {
  HMODULE M = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &M);
  return M;
}

std::wstring ModulePath() {
  std::wstring Buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD N = GetModuleFileNameW(ThisModule(), Buf.data(), static_cast<DWORD>(Buf.size()));
    if (N == 0) return std::wstring();
    if (N < Buf.size()) return Buf.substr(0, N);
    if (Buf.size() >= 32768) return std::wstring();
    Buf.resize(Buf.size() * 2);
  }
}

void ModuleAddRef() { ++GModuleRefs; }
void ModuleRelease() { --GModuleRefs; }
bool ModuleInUse() { return GModuleRefs.load() != 0; }

ITypeLib* TypeLib() {
  TTypeLibState& S = LibState();
  std::call_once(S.Once, [&] {
    // From the DLL itself, never from the registry: another program's
    // registration of the same library must not decide how our objects dispatch.
    LoadTypeLibEx(ModulePath().c_str(), REGKIND_NONE, &S.Lib);
  });
  return S.Lib;
}

ITypeInfo* TypeInfoOf(REFGUID Guid) {
  // One entry per GUID asked for; a handful of interfaces and classes.
  struct TEntry {
    GUID Id;
    ITypeInfo* Info;
  };
  static std::mutex Lock;
  static std::vector<TEntry>* Cache = new std::vector<TEntry>;
  std::lock_guard<std::mutex> L(Lock);
  for (const TEntry& E : *Cache)
    if (IsEqualGUID(E.Id, Guid)) return E.Info;
  ITypeLib* Lib = TypeLib();
  if (!Lib) return nullptr;
  ITypeInfo* Info = nullptr;
  if (FAILED(Lib->GetTypeInfoOfGuid(Guid, &Info))) return nullptr;
  Cache->push_back({Guid, Info});
  return Info;
}

ITypeInfo* VtableInfoOf(REFIID Iid) {
  static std::mutex Lock;
  static std::vector<std::pair<GUID, ITypeInfo*>>* Cache = new std::vector<std::pair<GUID, ITypeInfo*>>;
  ITypeInfo* Dispatch = TypeInfoOf(Iid);
  if (!Dispatch) return nullptr;
  std::lock_guard<std::mutex> L(Lock);
  for (const auto& E : *Cache)
    if (IsEqualGUID(E.first, Iid)) return E.second;
  // A dual interface's type information is its dispatch half; the vtable
  // half is the one it refers to as implemented type -1.
  HREFTYPE Ref = 0;
  ITypeInfo* Info = nullptr;
  if (FAILED(Dispatch->GetRefTypeOfImplType(static_cast<UINT>(-1), &Ref)) || FAILED(Dispatch->GetRefTypeInfo(Ref, &Info)))
    return nullptr;
  Cache->push_back({Iid, Info});
  return Info;
}

// --- errors -------------------------------------------------------------------

void Fail(HRESULT Code) { throw EAutoError(Code, ErrorCodeToMessage(Code)); }
void Fail(HRESULT Code, const std::wstring& Text) { throw EAutoError(Code, Text); }

HRESULT ReportError(HRESULT Code, const std::wstring& Text, REFIID Iid) {
  TComPtr<ICreateErrorInfo> Create;
  if (SUCCEEDED(CreateErrorInfo(Create.put()))) {
    Create->SetGUID(Iid);
    Create->SetSource(const_cast<LPOLESTR>(L"Tovi.OPCAutomation"));
    Create->SetDescription(const_cast<LPOLESTR>(Text.c_str()));
    TComPtr<IErrorInfo> Info;
    if (SUCCEEDED(Create.As(Info, IID_IErrorInfo))) SetErrorInfo(0, Info.get());
  }
  return Code;
}

HRESULT ReportCurrentException(REFIID Iid) noexcept {
  try {
    try {
      throw;
    } catch (const EAutoError& E) {
      return ReportError(E.Code(), E.Message(), Iid);
    } catch (const EOleSysError& E) {
      return ReportError(E.ErrorCode(), E.Message(), Iid);
    } catch (const Exception& E) {
      // The library's own failures carry their text but no code of the standard.
      return ReportError(E_FAIL, E.Message(), Iid);
    } catch (const std::bad_alloc&) {
      return ReportError(E_OUTOFMEMORY, ErrorCodeToMessage(E_OUTOFMEMORY), Iid);
    } catch (...) {
      return ReportError(E_UNEXPECTED, ErrorCodeToMessage(E_UNEXPECTED), Iid);
    }
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// --- arguments ----------------------------------------------------------------

const VARIANT& Deref(const VARIANT& V) {
  if (V.vt == (VT_BYREF | VT_VARIANT) && V.pvarVal) return *V.pvarVal;
  return V;
}

bool IsMissing(const VARIANT& V) {
  const VARIANT& D = Deref(V);
  return D.vt == VT_EMPTY || (D.vt == VT_ERROR && D.scode == DISP_E_PARAMNOTFOUND);
}

namespace {

TVariant Coerced(const VARIANT& V, VARTYPE Type) {
  TVariant R;
  if (FAILED(VariantChangeTypeEx(R.put(), const_cast<VARIANT*>(&V), LOCALE_USER_DEFAULT, 0, Type)))
    Fail(DISP_E_TYPEMISMATCH);
  return R;
}

}  // namespace

std::wstring ArgString(const VARIANT& V) {
  TVariant S = Coerced(V, VT_BSTR);
  return S.get()->bstrVal ? std::wstring(S.get()->bstrVal, SysStringLen(S.get()->bstrVal)) : std::wstring();
}
int32_t ArgLong(const VARIANT& V) { return Coerced(V, VT_I4).get()->lVal; }
bool ArgBool(const VARIANT& V) { return Coerced(V, VT_BOOL).get()->boolVal != VARIANT_FALSE; }

std::vector<TVariant> ReadArray(SAFEARRAY* const* Array, LONG NumItems, VARTYPE Type, const wchar_t* Name) {
  if (NumItems < 1) Fail(E_INVALIDARG, L"NumItems must be 1 or more");
  SAFEARRAY* A = Array ? *Array : nullptr;
  if (!A) Fail(E_INVALIDARG, std::wstring(Name) + L": no array given");
  if (SafeArrayGetDim(A) != 1) Fail(E_INVALIDARG, std::wstring(Name) + L": the array must have one dimension");
  LONG Lo = 0, Hi = -1;
  SafeArrayGetLBound(A, 1, &Lo);
  SafeArrayGetUBound(A, 1, &Hi);
  // Elements are taken at 1..NumItems whatever the lower bound: a 0-based array
  // carries a placeholder at 0.
  if (Lo > 1 || Hi < NumItems)
    Fail(E_INVALIDARG, std::wstring(Name) + L": the array holds fewer than NumItems elements at 1..NumItems");
  VARTYPE Have = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(A, &Have))) Fail(DISP_E_TYPEMISMATCH);
  std::vector<TVariant> Out;
  Out.reserve(static_cast<size_t>(NumItems));
  for (LONG I = 1; I <= NumItems; ++I) {
    VARIANT E;
    VariantInit(&E);
    HRESULT Hr = S_OK;
    switch (Have) {
      case VT_VARIANT:
        Hr = SafeArrayGetElement(A, &I, &E);
        break;
      case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_INT: case VT_UINT:
      case VT_R4: case VT_R8: case VT_BOOL: case VT_DATE: case VT_CY: case VT_I8: case VT_UI8: case VT_BSTR:
      case VT_ERROR: case VT_DECIMAL:
        E.vt = Have;
        Hr = Have == VT_DECIMAL ? SafeArrayGetElement(A, &I, &E.decVal) : SafeArrayGetElement(A, &I, &E.lVal);
        if (Have == VT_DECIMAL) E.vt = VT_DECIMAL;
        break;
      default:
        Fail(DISP_E_TYPEMISMATCH, std::wstring(Name) + L": arrays of " + VarTypeName(Have) + L" are not taken");
    }
    TVariant Held = TVariant::Attach(E);
    if (FAILED(Hr)) Fail(Hr);
    if (Type == VT_VARIANT) {
      // A variant holding a reference stands for what it refers to.
      TVariant Value;
      if (FAILED(VariantCopyInd(Value.put(), const_cast<VARIANT*>(Held.get())))) Fail(DISP_E_TYPEMISMATCH);
      Out.push_back(std::move(Value));
    } else {
      TVariant Value;
      if (FAILED(VariantChangeTypeEx(Value.put(), const_cast<VARIANT*>(&Deref(*Held.get())), LOCALE_USER_DEFAULT,
                                     0, Type)))
        Fail(DISP_E_TYPEMISMATCH, std::wstring(Name) + L": element " + std::to_wstring(I) + L" is not a " +
                                      VarTypeName(Type));
      Out.push_back(std::move(Value));
    }
  }
  return Out;
}

std::vector<int32_t> ReadLongs(SAFEARRAY* const* Array, LONG NumItems, const wchar_t* Name) {
  std::vector<int32_t> R;
  // The usual shape, a one-dimensional VT_I4 array that reaches NumItems, read
  // in one go; everything else through the conversions (and checks) of ReadArray.
  SAFEARRAY* A = Array ? *Array : nullptr;
  VARTYPE Have = VT_EMPTY;
  LONG Lo = 0, Hi = -1;
  if (NumItems >= 1 && A && SafeArrayGetDim(A) == 1 && SUCCEEDED(SafeArrayGetVartype(A, &Have)) && Have == VT_I4 &&
      SUCCEEDED(SafeArrayGetLBound(A, 1, &Lo)) && SUCCEEDED(SafeArrayGetUBound(A, 1, &Hi)) && Lo <= 1 &&
      Hi >= NumItems && A->cbElements == sizeof(LONG)) {
    void* Data = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(A, &Data))) {
      const LONG* P = static_cast<const LONG*>(Data) + (1 - Lo);
      R.assign(P, P + NumItems);
      SafeArrayUnaccessData(A);
      return R;
    }
  }
  for (const TVariant& V : ReadArray(Array, NumItems, VT_I4, Name)) R.push_back(V.get()->lVal);
  return R;
}

std::vector<std::wstring> ReadStrings(SAFEARRAY* const* Array, LONG NumItems, const wchar_t* Name) {
  std::vector<std::wstring> R;
  for (const TVariant& V : ReadArray(Array, NumItems, VT_BSTR, Name)) {
    BSTR B = V.get()->bstrVal;
    R.emplace_back(B ? std::wstring(B, SysStringLen(B)) : std::wstring());
  }
  return R;
}

TOutArray::TOutArray(VARTYPE Type, LONG Count) : FCount(Count < 0 ? 0 : Count), FType(Type) {
  SAFEARRAYBOUND B{static_cast<ULONG>(FCount), 1};
  *FArray.put() = SafeArrayCreate(Type, 1, &B);
  if (!FArray.get()) throw std::bad_alloc();
  OleCheck(SafeArrayAccessData(FArray.get(), &FData));
}

void TOutArray::Unlock() {
  if (FData && FArray.get()) SafeArrayUnaccessData(FArray.get());
  FData = nullptr;
}

void* TOutArray::At(LONG Index, VARTYPE Want) const {
  if (!FData || Index < 1 || Index > FCount) Fail(DISP_E_BADINDEX);
  if (FType != Want) Fail(DISP_E_TYPEMISMATCH);
  return static_cast<char*>(FData) + static_cast<size_t>(Index - 1) * FArray.get()->cbElements;
}

void TOutArray::Put(LONG Index, const VARIANT& Value) {
  auto* E = static_cast<VARIANT*>(At(Index, VT_VARIANT));
  OleCheck(VariantCopy(E, const_cast<VARIANT*>(&Value)));
}
void TOutArray::Take(LONG Index, TVariant&& Value) {
  auto* E = static_cast<VARIANT*>(At(Index, VT_VARIANT));
  VariantClear(E);
  *E = Value.release();
}
void TOutArray::PutLong(LONG Index, int32_t Value) { *static_cast<LONG*>(At(Index, VT_I4)) = Value; }
void TOutArray::PutShort(LONG Index, int16_t Value) { *static_cast<SHORT*>(At(Index, VT_I2)) = Value; }
void TOutArray::PutDate(LONG Index, double Value) { *static_cast<DATE*>(At(Index, VT_DATE)) = Value; }
void TOutArray::PutString(LONG Index, const std::wstring& Value) {
  auto* E = static_cast<BSTR*>(At(Index, VT_BSTR));
  BSTR B = SysAllocStringLen(Value.data(), static_cast<UINT>(Value.size()));
  if (!B) throw std::bad_alloc();
  SysFreeString(*E);
  *E = B;
}
void TOutArray::MoveTo(VARIANT* Out) {
  Unlock();
  VARTYPE T = VT_EMPTY;
  SafeArrayGetVartype(FArray.get(), &T);
  Out->vt = VT_ARRAY | T;
  Out->parray = FArray.release();
}

void PutOptional(VARIANT* Out, VARIANT& Value) {
  if (!Out || (Out->vt == VT_ERROR && Out->scode == DISP_E_PARAMNOTFOUND)) {
    VariantClear(&Value);
    return;
  }
  VariantClear(Out);
  *Out = Value;
  VariantInit(&Value);
}

// --- dispatch -----------------------------------------------------------------

namespace {

// The type a parameter is declared with, as a VARTYPE (VT_BYREF|VT_ARRAY|T for
// SAFEARRAY(T)*), as ITypeInfo::Invoke expects its arguments.
VARTYPE DeclaredType(const TYPEDESC& T) {
  switch (T.vt) {
    case VT_PTR: return VT_BYREF | DeclaredType(*T.lptdesc);
    case VT_SAFEARRAY: return VT_ARRAY | DeclaredType(*T.lptdesc);
    case VT_USERDEFINED: return VT_DISPATCH;  // classes and interfaces; enums are not used as parameters
    default: return T.vt;
  }
}

struct TFuncDesc {
  ITypeInfo* Info;
  FUNCDESC* Desc = nullptr;
  ~TFuncDesc() {
    if (Desc) Info->ReleaseFuncDesc(Desc);
  }
};

// The function Flags address under Id; null if none.
bool FindFunction(ITypeInfo* Info, DISPID Id, WORD Flags, TFuncDesc& Found) {
  TYPEATTR* Attr = nullptr;
  if (FAILED(Info->GetTypeAttr(&Attr))) return false;
  const WORD Count = Attr->cFuncs;
  Info->ReleaseTypeAttr(Attr);
  for (WORD I = 0; I < Count; ++I) {
    FUNCDESC* D = nullptr;
    if (FAILED(Info->GetFuncDesc(I, &D))) continue;
    bool Match = D->memid == Id;
    if (Match) {
      switch (D->invkind) {
        case INVOKE_FUNC: Match = (Flags & DISPATCH_METHOD) != 0; break;
        case INVOKE_PROPERTYGET: Match = (Flags & DISPATCH_PROPERTYGET) != 0; break;
        case INVOKE_PROPERTYPUT: Match = (Flags & DISPATCH_PROPERTYPUT) != 0; break;
        case INVOKE_PROPERTYPUTREF: Match = (Flags & DISPATCH_PROPERTYPUTREF) != 0; break;
      }
    }
    if (Match) {
      Found.Desc = D;
      return true;
    }
    Info->ReleaseFuncDesc(D);
  }
  return false;
}

// One argument brought into its declared shape, and how its result goes back.
struct TArgument {
  VARIANT Passed;            // what ITypeInfo::Invoke gets
  VARIANT Value;             // owned converted value (in) or result slot (out)
  SAFEARRAY* Array = nullptr;  // in: converted array (owned); out: the callee's result
  LONG Long = 0;
  VARIANT* Caller = nullptr;  // out: where the result goes
  VARTYPE OutType = VT_EMPTY;  // out: declared type without VT_BYREF
  bool OwnsArray = false;
  TArgument() {
    VariantInit(&Passed);
    VariantInit(&Value);
  }
  ~TArgument() {
    VariantClear(&Value);
    if (Array && OwnsArray) SafeArrayDestroy(Array);
  }
};

// The array an argument holds, by value or by reference; null if none.
SAFEARRAY* ArrayOf(const VARIANT& Arg, bool& IsArray) {
  const VARIANT& V = Deref(Arg);
  IsArray = (V.vt & VT_ARRAY) != 0;
  if (!IsArray) return nullptr;
  return (V.vt & VT_BYREF) ? (V.pparray ? *V.pparray : nullptr) : V.parray;
}

// Prepares argument A (the caller's Arg) for a parameter of declared type Decl
// and flags; answers a failure for a shape that cannot be brought into it.
HRESULT Prepare(TArgument& A, VARIANT& Arg, VARTYPE Decl, USHORT ParamFlags) {
  const bool Out = (ParamFlags & PARAMFLAG_FOUT) != 0;
  if (Decl == (VT_BYREF | VT_VARIANT)) {
    // [out, optional] VARIANT*: the caller's own variable, or left out.
    if (Arg.vt == (VT_BYREF | VT_VARIANT) || IsMissing(Arg)) {
      A.Passed = Arg;
      if (Arg.vt != (VT_BYREF | VT_VARIANT)) {
        A.Value.vt = VT_ERROR;
        A.Value.scode = DISP_E_PARAMNOTFOUND;
        A.Passed.vt = VT_BYREF | VT_VARIANT;
        A.Passed.pvarVal = &A.Value;
      }
      return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
  }
  if ((Decl & VT_BYREF) && (Decl & VT_ARRAY)) {
    if (Out) {
      // Into a variant variable, or an array variable of the same element type.
      if (Arg.vt != (VT_BYREF | VT_VARIANT) && Arg.vt != Decl) return DISP_E_TYPEMISMATCH;
      A.Caller = &Arg;
      A.OutType = Decl & ~VT_BYREF;
      A.Passed.vt = Decl;
      A.Passed.pparray = &A.Array;
      A.OwnsArray = true;
      return S_OK;
    }
    bool IsArray = false;
    SAFEARRAY* Src = ArrayOf(Arg, IsArray);
    if (!IsArray) return IsMissing(Arg) ? DISP_E_PARAMNOTFOUND : DISP_E_TYPEMISMATCH;
    // The caller's array, lent for the call, whatever its element type: the
    // members read elements 1..NumItems only and convert each, so that a
    // placeholder at 0 (of any type) is never looked at and a bad element is
    // reported by its index.
    A.Array = Src;
    A.Passed.vt = Decl;
    A.Passed.pparray = &A.Array;
    return S_OK;
  }
  if (Decl & VT_BYREF) {
    // [out] LONG* and the like: the caller's variable of that type or a variant.
    if (Arg.vt == Decl) {
      A.Passed = Arg;
      return S_OK;
    }
    if (Arg.vt != (VT_BYREF | VT_VARIANT)) return DISP_E_TYPEMISMATCH;
    A.Caller = &Arg;
    A.OutType = Decl & ~VT_BYREF;
    A.Passed.vt = Decl;
    A.Passed.plVal = &A.Long;
    return S_OK;
  }
  // By value: a by-ref argument stands for its value, which ITypeInfo::Invoke
  // then converts to the declared type.
  if (Arg.vt & VT_BYREF) {
    if (FAILED(VariantCopyInd(&A.Value, &Arg))) return DISP_E_TYPEMISMATCH;
    A.Passed = A.Value;
    return S_OK;
  }
  A.Passed = Arg;
  return S_OK;
}

// Hands an out result back to the caller's variable.
void Deliver(TArgument& A) {
  if (!A.Caller) return;
  VARIANT* Target = A.Caller->vt == (VT_BYREF | VT_VARIANT) ? A.Caller->pvarVal : nullptr;
  if (A.OutType & VT_ARRAY) {
    if (Target) {
      VariantClear(Target);
      Target->vt = A.OutType;
      Target->parray = A.Array;
    } else {
      if (*A.Caller->pparray) SafeArrayDestroy(*A.Caller->pparray);
      *A.Caller->pparray = A.Array;
    }
    A.Array = nullptr;
    return;
  }
  if (Target) {
    VariantClear(Target);
    Target->vt = A.OutType;
    Target->lVal = A.Long;
  }
}

}  // namespace

HRESULT DispatchInvoke(ITypeInfo* Info, void* Self, DISPID Id, WORD Flags, DISPPARAMS* Params, VARIANT* Result,
                       EXCEPINFO* Excep, UINT* ArgErr) {
  if (!Params) return E_INVALIDARG;
  TFuncDesc F{Info};
  // Named arguments (other than a property put's value) are not used by the
  // automation clients; leave them, and unknown members, to the type library.
  if (!FindFunction(Info, Id, Flags, F) || Params->cNamedArgs > 0 || Params->cArgs == 0)
    return Info->Invoke(Self, Id, Flags, Params, Result, Excep, ArgErr);
  const FUNCDESC& D = *F.Desc;
  UINT Declared = static_cast<UINT>(D.cParams);
  if (Declared > 0 && (D.lprgelemdescParam[Declared - 1].paramdesc.wParamFlags & PARAMFLAG_FRETVAL)) --Declared;
  const UINT Count = Params->cArgs;
  if (Count > Declared) {
    // Groups("name") on a property without parameters: the arguments go to
    // the default member of the object the property gives, as Visual Basic
    // and scripts expect of collections.
    if (Declared != 0 || !(Flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_BADPARAMCOUNT;
    DISPPARAMS None{nullptr, nullptr, 0, 0};
    TVariant Object;
    const HRESULT Hr = Info->Invoke(Self, Id, DISPATCH_PROPERTYGET, &None, Object.put(), Excep, ArgErr);
    if (FAILED(Hr)) return Hr;
    if (Object.vt() != VT_DISPATCH || !Object.get()->pdispVal) return DISP_E_BADPARAMCOUNT;
    return Object.get()->pdispVal->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, Flags, Params, Result, Excep,
                                          ArgErr);
  }
  std::unique_ptr<TArgument[]> Args(new TArgument[Count]);
  std::unique_ptr<VARIANT[]> Passed(new VARIANT[Count]);
  for (UINT P = 0; P < Count; ++P) {
    // rgvarg holds the arguments in reverse order.
    const UINT Slot = Count - 1 - P;
    const ELEMDESC& E = D.lprgelemdescParam[P];
    const VARTYPE Decl = DeclaredType(E.tdesc);
    if (HRESULT Hr = Prepare(Args[P], Params->rgvarg[Slot], Decl, E.paramdesc.wParamFlags); FAILED(Hr)) {
      if (ArgErr) *ArgErr = Slot;
      return Hr;
    }
    Passed[Slot] = Args[P].Passed;
  }
  DISPPARAMS Adapted{Passed.get(), nullptr, Count, 0};
  const HRESULT Hr = Info->Invoke(Self, Id, Flags, &Adapted, Result, Excep, ArgErr);
  if (SUCCEEDED(Hr))
    for (UINT P = 0; P < Count; ++P) Deliver(Args[P]);
  return Hr;
}

}  // namespace tovi::autom

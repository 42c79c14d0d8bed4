// What every automation object of ToviAuto.dll shares: the embedded type
// library, IDispatch through it (with the argument shapes real clients send),
// error reporting through IErrorInfo, reference counting, and the 1-based
// arrays of the automation interface.
#pragma once

#include <utility>

#include <windows.h>
#include <oaidl.h>

#include <atomic>
#include <string>
#include <vector>

#include "ToviAuto.h"
#include "tovi/ComTypes.h"

namespace tovi::autom {

// --- module -------------------------------------------------------------------

HMODULE ThisModule();
std::wstring ModulePath();
// Objects alive and server locks: DllCanUnloadNow answers from these.
void ModuleAddRef();
void ModuleRelease();
bool ModuleInUse();

// Our own class (ProgIDs Tovi.OPCAutomation, Tovi.OPCAutomation.1).
// {C361B32D-6537-4678-94AF-4F5959D97338}
extern const CLSID CLSID_ToviOPCServer;

// The type library embedded as resource 1 of this DLL, loaded once per process.
ITypeLib* TypeLib();
// Type information of an interface or class of the library; null if it has
// none. For a dual interface: its dispatch half, as IDispatch::GetTypeInfo
// hands it out.
ITypeInfo* TypeInfoOf(REFGUID Guid);
// The vtable half of a dual interface, through which calls are invoked (the
// dispatch half would call IDispatch::Invoke again).
ITypeInfo* VtableInfoOf(REFIID Iid);

// --- errors -------------------------------------------------------------------

// Raised by the automation objects' own checks; reported to the caller as Code
// with Text.
class EAutoError : public Exception {
public:
  EAutoError(HRESULT Code, std::wstring Text) : Exception(std::move(Text)), FCode(Code) {}
  HRESULT Code() const noexcept { return FCode; }

private:
  HRESULT FCode;
};
// Raises EAutoError with the library's text for Code.
[[noreturn]] void Fail(HRESULT Code);
[[noreturn]] void Fail(HRESULT Code, const std::wstring& Text);

// Hands Code and Text to the caller through SetErrorInfo (IDispatch callers get
// them in EXCEPINFO); answers Code.
HRESULT ReportError(HRESULT Code, const std::wstring& Text, REFIID Iid);
// The code and text for the exception in flight (inside a catch block).
HRESULT ReportCurrentException(REFIID Iid) noexcept;

// Runs Body (which answers nothing or raises), turning whatever it raises into
// a failed HRESULT with error information: no exception leaves a COM method.
template <class F>
HRESULT Guard(REFIID Iid, F&& Body) noexcept {
  try {
    SetErrorInfo(0, nullptr);
    Body();
    return S_OK;
  } catch (...) {
    return ReportCurrentException(Iid);
  }
}

// --- arguments ----------------------------------------------------------------

// Whether an optional argument was left out (VT_ERROR DISP_E_PARAMNOTFOUND, or
// VT_EMPTY as some early-bound callers send).
bool IsMissing(const VARIANT& V);
// The value V stands for: V itself or, by reference, the variant it points at.
const VARIANT& Deref(const VARIANT& V);
// Conversions of a VARIANT argument; Fail(DISP_E_TYPEMISMATCH) when it has none.
std::wstring ArgString(const VARIANT& V);
int32_t ArgLong(const VARIANT& V);
bool ArgBool(const VARIANT& V);

// Elements 1..NumItems of an input array, converted to Type (VT_I4, VT_BSTR or
// VT_VARIANT). Both shapes clients send work: lower bound 1 with NumItems
// elements, and lower bound 0 with a placeholder at 0. Fails with
// E_INVALIDARG for NumItems < 1 or an array that does not reach NumItems, and
// with DISP_E_TYPEMISMATCH for elements that do not convert.
std::vector<TVariant> ReadArray(SAFEARRAY* const* Array, LONG NumItems, VARTYPE Type, const wchar_t* Name);
std::vector<int32_t> ReadLongs(SAFEARRAY* const* Array, LONG NumItems, const wchar_t* Name);
std::vector<std::wstring> ReadStrings(SAFEARRAY* const* Array, LONG NumItems, const wchar_t* Name);

// A one-dimensional output array of Type with lower bound 1 and Count elements.
// Its data stays locked while it is filled: arrays of 10,000 elements are
// written element by element, and one lock per element costs more than the read.
class TOutArray {
public:
  TOutArray(VARTYPE Type, LONG Count);
  TOutArray(TOutArray&& O) noexcept
      : FArray(std::move(O.FArray)), FData(std::exchange(O.FData, nullptr)), FCount(O.FCount), FType(O.FType) {}
  TOutArray(const TOutArray&) = delete;
  TOutArray& operator=(const TOutArray&) = delete;
  ~TOutArray() { Unlock(); }
  // Index 1..Count; an index outside raises DISP_E_BADINDEX.
  void Put(LONG Index, const VARIANT& Value);
  // The same, taking Value over instead of copying it (a VT_VARIANT array).
  void Take(LONG Index, TVariant&& Value);
  void PutLong(LONG Index, int32_t Value);
  void PutShort(LONG Index, int16_t Value);
  void PutDate(LONG Index, double Value);
  void PutString(LONG Index, const std::wstring& Value);
  // The elements for filling in one pass (index 1 at [0]), which must be of
  // VARTYPE Want; null for an empty array. A new array is all zero (VT_EMPTY
  // variants), so variants may be stored without clearing.
  template <class T>
  T* Elements(VARTYPE Want) const {
    return FCount == 0 ? nullptr : static_cast<T*>(At(1, Want));
  }
  SAFEARRAY* Release() {
    Unlock();
    return FArray.release();
  }
  // Into a VARIANT (VT_ARRAY|Type), the VARIANT being empty.
  void MoveTo(VARIANT* Out);

private:
  // The element at Index, which must be of type Want.
  void* At(LONG Index, VARTYPE Want) const;
  void Unlock();
  TSafeArray FArray;
  void* FData = nullptr;  // while locked
  LONG FCount = 0;
  VARTYPE FType = VT_EMPTY;
};

// Stores into an [out, optional] VARIANT*: clears what the caller left in it
// first. Nothing happens when the caller left the argument out.
void PutOptional(VARIANT* Out, VARIANT& Value);

// --- dispatch -----------------------------------------------------------------

// IDispatch::Invoke through the interface's type information, after bringing
// the arguments into the declared shapes: input arrays of any element type
// (VARIANT arrays of strings, say) are handed to the member, which converts
// the elements it reads; by-ref variants stand for their values; [out] arrays
// and numbers may arrive as VT_BYREF|VT_VARIANT holding anything, which is
// replaced.
HRESULT DispatchInvoke(ITypeInfo* Info, void* Self, DISPID Id, WORD Flags, DISPPARAMS* Params, VARIANT* Result,
                       EXCEPINFO* Excep, UINT* ArgErr);

// Reference counting, IDispatch and ISupportErrorInfo of a dual interface Itf.
// Derived classes answer further interfaces through QueryOther.
template <class Itf>
class TAutoObject : public Itf, public ISupportErrorInfo {
public:
  TAutoObject() { ModuleAddRef(); }
  TAutoObject(const TAutoObject&) = delete;
  TAutoObject& operator=(const TAutoObject&) = delete;

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID Iid, void** Ppv) override {
    if (!Ppv) return E_POINTER;
    *Ppv = nullptr;
    if (IsEqualIID(Iid, IID_IUnknown) || IsEqualIID(Iid, IID_IDispatch) || IsEqualIID(Iid, __uuidof(Itf)))
      *Ppv = static_cast<Itf*>(this);
    else if (IsEqualIID(Iid, IID_ISupportErrorInfo))
      *Ppv = static_cast<ISupportErrorInfo*>(this);
    else
      *Ppv = QueryOther(Iid);
    if (!*Ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++FRefs; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG N = --FRefs;
    if (N == 0) delete this;
    return N;
  }
  // IDispatch
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* Count) override {
    if (!Count) return E_POINTER;
    *Count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT Index, LCID, ITypeInfo** Info) override {
    if (!Info) return E_POINTER;
    *Info = nullptr;
    if (Index != 0) return DISP_E_BADINDEX;
    ITypeInfo* I = TypeInfoOf(__uuidof(Itf));
    if (!I) return TYPE_E_ELEMENTNOTFOUND;
    I->AddRef();
    *Info = I;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* Names, UINT Count, LCID, DISPID* Ids) override {
    ITypeInfo* I = TypeInfoOf(__uuidof(Itf));
    if (!I) return E_UNEXPECTED;
    return DispGetIDsOfNames(I, Names, Count, Ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID Id, REFIID Riid, LCID, WORD Flags, DISPPARAMS* Params, VARIANT* Result,
                                   EXCEPINFO* Excep, UINT* ArgErr) override {
    if (!IsEqualIID(Riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* I = VtableInfoOf(__uuidof(Itf));
    if (!I) return E_UNEXPECTED;
    // The object stays alive for the call even if the call lets go of its last
    // outside reference.
    TComPtr<IUnknown> Hold(static_cast<Itf*>(this));
    return DispatchInvoke(I, static_cast<Itf*>(this), Id, Flags, Params, Result, Excep, ArgErr);
  }
  // ISupportErrorInfo
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID Iid) override {
    return IsEqualIID(Iid, __uuidof(Itf)) ? S_OK : S_FALSE;
  }

protected:
  virtual ~TAutoObject() { ModuleRelease(); }
  // Another interface of the object, not yet AddRef'd; null if none.
  virtual void* QueryOther(REFIID) { return nullptr; }
  // Runs Body for a member of Itf; see Guard.
  template <class F>
  HRESULT Call(F&& Body) noexcept {
    return Guard(__uuidof(Itf), std::forward<F>(Body));
  }

private:
  std::atomic<ULONG> FRefs{1};
};

// Creates T with its one reference held by the result.
template <class T, class... A>
TComPtr<T> MakeObject(A&&... Args) {
  return TComPtr<T>::Attach(new T(std::forward<A>(Args)...));
}

// Stores an object into an [out, retval] pointer, with a reference of its own.
template <class Out, class T>
void PutObject(Out** Dest, const TComPtr<T>& Object) {
  Object->AddRef();
  *Dest = reinterpret_cast<Out*>(static_cast<typename T::Interface*>(Object.get()));
}

}  // namespace tovi::autom

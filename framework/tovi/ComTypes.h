/// @file
/// One RAII owner per COM resource kind, all with the same small API:
/// - get()      the raw value, ownership kept
/// - put()      frees what is held, then gives the address for an out-parameter
/// - release()  hands the raw value over; the owner is empty afterwards
/// - reset()    frees what is held
///
/// A server's answer is wrapped the moment it arrives, so every return path frees it.
#pragma once

#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tovi/SysUtils.h"

namespace tovi {

template <class T>
/// A counted reference to a COM interface T: Release when it goes.
class TComPtr {
public:
  /// Empty.
  TComPtr() = default;
  /// Empty.
  TComPtr(std::nullptr_t) {}
  /// Shares P: takes a reference of its own.
  TComPtr(T* P) : FPtr(P) {
    if (FPtr) FPtr->AddRef();
  }
  /// Shares O's interface (AddRef).
  TComPtr(const TComPtr& O) : TComPtr(O.FPtr) {}
  /// Takes over O's reference; O is empty afterwards.
  TComPtr(TComPtr&& O) noexcept : FPtr(O.release()) {}
  ~TComPtr() { reset(); }
  /// Shares O's interface, releasing the one held.
  TComPtr& operator=(const TComPtr& O) {
    if (O.FPtr) O.FPtr->AddRef();
    reset();
    FPtr = O.FPtr;
    return *this;
  }
  /// Takes over O's reference, releasing the one held.
  TComPtr& operator=(TComPtr&& O) noexcept {
    if (this != &O) {
      reset();
      FPtr = O.release();
    }
    return *this;
  }
  /// Releases the interface held.
  TComPtr& operator=(std::nullptr_t) {
    reset();
    return *this;
  }
  /// Takes over a reference the caller already owns.
  static TComPtr Attach(T* P) {
    TComPtr R;
    R.FPtr = P;
    return R;
  }

  /// The interface, the reference kept; null when empty.
  T* get() const { return FPtr; }
  /// Releases what is held, then gives the address for an out-parameter.
  T** put() {
    reset();
    return &FPtr;
  }
  /// put() as void**, for QueryInterface-style out-parameters.
  void** put_void() { return reinterpret_cast<void**>(put()); }
  /// Hands the reference over to the caller; empty afterwards.
  T* release() { return std::exchange(FPtr, nullptr); }
  /// Releases the interface; empty afterwards.
  void reset() {
    if (T* P = std::exchange(FPtr, nullptr)) P->Release();
  }
  /// The interface, for a call.
  T* operator->() const { return FPtr; }
  /// True when an interface is held.
  explicit operator bool() const { return FPtr != nullptr; }

  /// QueryInterface into Target; answers the HRESULT.
  template <class U>
  HRESULT As(TComPtr<U>& Target, REFIID Iid = __uuidof(U)) const {
    if (!FPtr) {
      Target.reset();
      return E_POINTER;
    }
    return FPtr->QueryInterface(Iid, Target.put_void());
  }

private:
  T* FPtr = nullptr;
};

/// An owned BSTR (SysFreeString when it goes).
class TBstr {
public:
  TBstr() = default;
  /// A copy of S; raises EOleSysError(E_OUTOFMEMORY) when memory runs out.
  explicit TBstr(const std::wstring& S);
  TBstr(const TBstr&) = delete;
  TBstr& operator=(const TBstr&) = delete;
  /// Takes over O's string; O is empty afterwards.
  TBstr(TBstr&& O) noexcept : FStr(O.release()) {}
  ~TBstr() { reset(); }
  /// The string, ownership kept; null when empty.
  BSTR get() const { return FStr; }
  /// Frees what is held, then gives the address for an out-parameter.
  BSTR* put() {
    reset();
    return &FStr;
  }
  /// Hands the string over to the caller (who frees it); empty afterwards.
  BSTR release() { return std::exchange(FStr, nullptr); }
  /// Frees the string; empty afterwards.
  void reset() { SysFreeString(std::exchange(FStr, nullptr)); }
  /// A copy of the text (its whole length, embedded nulls included); empty when null.
  std::wstring str() const { return FStr ? std::wstring(FStr, SysStringLen(FStr)) : std::wstring(); }

private:
  BSTR FStr = nullptr;
};

/// Memory of CoTaskMemAlloc: a single block, a string or an array.
template <class T>
class TCoTaskMem {
public:
  TCoTaskMem() = default;
  /// Takes over P (memory of CoTaskMemAlloc).
  explicit TCoTaskMem(T* P) : FPtr(P) {}
  TCoTaskMem(const TCoTaskMem&) = delete;
  TCoTaskMem& operator=(const TCoTaskMem&) = delete;
  /// Takes over O's block; O is empty afterwards.
  TCoTaskMem(TCoTaskMem&& O) noexcept : FPtr(O.release()) {}
  /// Takes over O's block, freeing the one held.
  TCoTaskMem& operator=(TCoTaskMem&& O) noexcept {
    if (this != &O) {
      reset();
      FPtr = O.release();
    }
    return *this;
  }
  ~TCoTaskMem() { reset(); }
  /// The block, ownership kept; null when empty.
  T* get() const { return FPtr; }
  /// Frees what is held, then gives the address for an out-parameter.
  T** put() {
    reset();
    return &FPtr;
  }
  /// Hands the block over to the caller (who frees it with CoTaskMemFree); empty afterwards.
  T* release() { return std::exchange(FPtr, nullptr); }
  /// Frees the block; empty afterwards.
  void reset() { CoTaskMemFree(std::exchange(FPtr, nullptr)); }
  /// Element I of the block (unchecked).
  T& operator[](size_t I) const { return FPtr[I]; }
  /// The block, for member access.
  T* operator->() const { return FPtr; }
  /// The first element.
  T& operator*() const { return *FPtr; }
  /// True when a block is held.
  explicit operator bool() const { return FPtr != nullptr; }

private:
  T* FPtr = nullptr;
};

/// An array in CoTaskMem whose elements hold memory of their own (strings,
/// VARIANTs, records with strings), as servers hand out: FreeElement frees what
/// one element holds before the block goes. Count() is how many elements the
/// block has; a call's count output goes to put_count().
template <class T, void (*FreeElement)(T&)>
class TCoTaskArray {
public:
  TCoTaskArray() = default;
  TCoTaskArray(const TCoTaskArray&) = delete;
  TCoTaskArray& operator=(const TCoTaskArray&) = delete;
  ~TCoTaskArray() { reset(); }
  /// The array, ownership kept; null when empty.
  T* get() const { return FPtr; }
  /// Frees what is held (elements included), then gives the address for an out-parameter.
  T** put() {
    reset();
    return &FPtr;
  }
  /// The address of the element count, for the call's count output.
  DWORD* put_count() { return &FCount; }
  /// Sets the element count (when the call gives it otherwise).
  void SetCount(DWORD Count) { FCount = Count; }
  /// The number of elements; 0 when empty.
  DWORD Count() const { return FPtr ? FCount : 0; }
  /// Frees every element, then the block; empty afterwards.
  void reset() {
    if (T* P = std::exchange(FPtr, nullptr)) {
      for (DWORD I = 0; I < FCount; ++I) FreeElement(P[I]);
      CoTaskMemFree(P);
    }
    FCount = 0;
  }
  /// Element I (unchecked).
  T& operator[](size_t I) const { return FPtr[I]; }
  /// True when an array is held.
  explicit operator bool() const { return FPtr != nullptr; }

private:
  T* FPtr = nullptr;
  DWORD FCount = 0;
};

/// Frees a CoTaskMem string and sets S to null.
inline void FreeTaskString(LPWSTR& S) { CoTaskMemFree(std::exchange(S, nullptr)); }
/// The types whose value lives wholly inside the VARIANT (numbers, dates,
/// booleans, errors, decimals): copying one is copying the record, and clearing
/// it frees nothing, so neither needs a call into the system.
constexpr bool IsPlainVarType(VARTYPE Vt) {
  return Vt < 32 && ((0x00FF4CFFu >> Vt) & 1u) != 0;
}

/// VariantInit, inline: all it does is mark the record empty, and records are
/// made by the hundred thousand.
inline void InitVariant(VARIANT& V) { V.vt = VT_EMPTY; }

/// VariantClear, without a call into the system for a plain value.
inline void ClearVariant(VARIANT& V) {
  if (IsPlainVarType(V.vt))
    V.vt = VT_EMPTY;
  else
    VariantClear(&V);
}

/// An array of CoTaskMem strings, as servers hand out.
using TCoTaskStringArray = TCoTaskArray<LPWSTR, FreeTaskString>;
/// An array of VARIANTs, as servers hand out.
using TCoTaskVariantArray = TCoTaskArray<VARIANT, ClearVariant>;

/// A wide string in CoTaskMem, as servers hand out and take (never null: an
/// empty text is an empty string). Raises EOleSysError(E_OUTOFMEMORY) when memory runs out.
wchar_t* AllocCoTaskString(const std::wstring& S);

/// The name of a VARTYPE as in the headers ("VT_I4", "VT_ARRAY|VT_R8"), for messages.
std::wstring VarTypeName(VARTYPE Type);

/// An owned VARIANT. Each C++ type makes the VARTYPE of its size and sign; a
/// narrow string is UTF-8 and makes a VT_BSTR. A pointer other than a string
/// makes nothing: it does not turn into a Boolean.
class TVariant {
public:
  /// Empty (VT_EMPTY).
  TVariant() { InitVariant(FV); }
  /// A copy of O (VariantCopy); raises EOleSysError when the copy fails.
  TVariant(const TVariant& O);
  /// Takes over O's content; O is empty afterwards.
  TVariant(TVariant&& O) noexcept : FV(O.FV) { InitVariant(O.FV); }
  explicit TVariant(const VARIANT& Source);  ///< copies Source
  TVariant(int32_t V);                       ///< VT_I4
  TVariant(int16_t V);                       ///< VT_I2
  TVariant(uint8_t V);                       ///< VT_UI1
  TVariant(uint32_t V);                      ///< VT_UI4
  TVariant(long V) : TVariant(static_cast<int32_t>(V)) {}            ///< VT_I4 (LONG)
  TVariant(unsigned long V) : TVariant(static_cast<uint32_t>(V)) {}  ///< VT_UI4 (DWORD)
  TVariant(int64_t V);                       ///< VT_I8
  TVariant(uint64_t V);                      ///< VT_UI8
  TVariant(double V);                        ///< VT_R8
  TVariant(bool V);                          ///< VT_BOOL
  TVariant(const wchar_t* V);                ///< VT_BSTR; null makes an empty text
  TVariant(const std::wstring& V);           ///< VT_BSTR
  TVariant(std::wstring_view V);             ///< VT_BSTR
  /// VT_BSTR of UTF-8 text; null makes an empty text. Raises EConvertError for
  /// bytes that are not UTF-8.
  TVariant(const char* V);
  /// VT_BSTR of UTF-8 text; raises EConvertError for bytes that are not UTF-8.
  TVariant(const std::string& V);
  /// VT_BSTR of UTF-8 text; raises EConvertError for bytes that are not UTF-8.
  TVariant(std::string_view V);
  template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, char> && !std::is_same_v<std::remove_cv_t<T>, wchar_t>)
  /// Other pointers make no variant.
  TVariant(T*) = delete;
  ~TVariant() { ClearVariant(FV); }
  /// Replaces the content by a copy of O.
  TVariant& operator=(const TVariant& O);
  /// Takes over O's content, clearing the one held.
  TVariant& operator=(TVariant&& O) noexcept;

  /// A VT_NULL value.
  static TVariant Null();
  /// Takes over Source; Source is left empty.
  static TVariant Attach(VARIANT& Source);

  /// The VARIANT, ownership kept.
  const VARIANT* get() const { return &FV; }
  /// Clears the content, then gives the address for an out-parameter.
  VARIANT* put() {
    reset();
    return &FV;
  }
  /// Hands the content over; the owner is empty afterwards.
  VARIANT release() {
    VARIANT R = FV;
    InitVariant(FV);
    return R;
  }
  /// Clears the content (VT_EMPTY afterwards).
  void reset() { ClearVariant(FV); }
  /// Copies Source in, as VariantCopy does (and answers what it answers).
  HRESULT Copy(const VARIANT& Source) {
    if (IsPlainVarType(Source.vt) && IsPlainVarType(FV.vt)) {
      FV = Source;
      return S_OK;
    }
    return VariantCopy(&FV, const_cast<VARIANT*>(&Source));
  }
  /// Copies the content into Dest (which must hold nothing that needs freeing).
  void CopyTo(VARIANT* Dest) const;

  /// The value's VARTYPE.
  VARTYPE vt() const { return FV.vt; }
  /// True for VT_EMPTY.
  bool IsEmpty() const { return FV.vt == VT_EMPTY; }
  /// True for VT_NULL.
  bool IsNull() const { return FV.vt == VT_NULL; }
  /// True for an array (VT_ARRAY set).
  bool IsArray() const { return (FV.vt & VT_ARRAY) != 0; }

  /// The value as that type, by the platform's conversion (texts by the user's
  /// locale). Raise EConvertError, naming the value's type and the one wanted,
  /// when it holds nothing (empty or null), is an array, or does not convert
  /// (not a number, out of range).
  ///@{
  bool AsBool() const;
  int32_t AsInt32() const;
  int64_t AsInt64() const;
  uint32_t AsUInt32() const;
  uint64_t AsUInt64() const;
  double AsDouble() const;
  ///@}
  /// A Boolean reads "True" or "False".
  std::wstring AsString() const;
  /// AsString in UTF-8.
  std::string AsUtf8() const;

private:
  // FV changed to Type, or EConvertError.
  TVariant Converted(VARTYPE Type) const;
  VARIANT FV;
};

/// V as a 32-bit integer, by the platform's conversion; nothing when it has none.
std::optional<int32_t> VariantAsInt32(const VARIANT& V);

/// An owned SAFEARRAY (SafeArrayDestroy when it goes).
class TSafeArray {
public:
  TSafeArray() = default;
  /// Takes over P.
  explicit TSafeArray(SAFEARRAY* P) : FPtr(P) {}
  TSafeArray(const TSafeArray&) = delete;
  TSafeArray& operator=(const TSafeArray&) = delete;
  /// Takes over O's array; O is empty afterwards.
  TSafeArray(TSafeArray&& O) noexcept : FPtr(O.release()) {}
  ~TSafeArray() { reset(); }
  /// The array, ownership kept; null when empty.
  SAFEARRAY* get() const { return FPtr; }
  /// Destroys what is held, then gives the address for an out-parameter.
  SAFEARRAY** put() {
    reset();
    return &FPtr;
  }
  /// Hands the array over to the caller; empty afterwards.
  SAFEARRAY* release() { return std::exchange(FPtr, nullptr); }
  /// Destroys the array; empty afterwards.
  void reset() {
    if (SAFEARRAY* P = std::exchange(FPtr, nullptr)) SafeArrayDestroy(P);
  }

private:
  SAFEARRAY* FPtr = nullptr;
};

/// Access to a safe array's data for the lifetime of the scope.
class TSafeArrayLock {
public:
  /// Locks A's data (SafeArrayAccessData); raises EOleSysError when that fails.
  explicit TSafeArrayLock(SAFEARRAY* A);
  ~TSafeArrayLock() {
    if (FArray) SafeArrayUnaccessData(FArray);
  }
  TSafeArrayLock(const TSafeArrayLock&) = delete;
  TSafeArrayLock& operator=(const TSafeArrayLock&) = delete;
  /// The array's data while locked.
  void* Data() const { return FData; }

private:
  SAFEARRAY* FArray = nullptr;
  void* FData = nullptr;
};

/// Base of a callback object of one COM interface I (with IID *Iid) that lives
/// by its reference count: what a server holds of it keeps it alive.
template <class I, const IID* Iid>
class TComSink : public I {
public:
  /// Answers IUnknown and I; E_NOINTERFACE otherwise, E_POINTER for a null Obj.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID Id, void** Obj) override {
    if (!Obj) return E_POINTER;
    *Obj = nullptr;
    if (Id != IID_IUnknown && Id != *Iid) return E_NOINTERFACE;
    *Obj = static_cast<I*>(this);
    AddRef();
    return S_OK;
  }
  /// One more reference (atomic).
  ULONG STDMETHODCALLTYPE AddRef() override { return ++FRefCount; }
  /// One reference less (atomic); the object goes with the last.
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG N = --FRefCount;
    if (N == 0) delete this;
    return N;
  }

protected:
  virtual ~TComSink() = default;

private:
  std::atomic<ULONG> FRefCount{0};
};

/// COM initialised for the current thread for the lifetime of the scope.
class TComApartment {
public:
  /// CoInitializeEx(Model) for this thread; CoUninitialize at the end of the scope
  /// when that succeeded. Raises nothing: see Result.
  explicit TComApartment(DWORD Model = COINIT_APARTMENTTHREADED);
  ~TComApartment() {
    if (SUCCEEDED(FResult)) CoUninitialize();
  }
  TComApartment(const TComApartment&) = delete;
  TComApartment& operator=(const TComApartment&) = delete;
  /// What CoInitializeEx answered (RPC_E_CHANGED_MODE: the thread was already in another apartment).
  HRESULT Result() const { return FResult; }

private:
  HRESULT FResult;
};

}  // namespace tovi

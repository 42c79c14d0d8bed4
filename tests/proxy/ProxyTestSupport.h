// Shared pieces of the proxy/stub tests: registering OpcProxy.dll in the test
// prefix, running work in another apartment while this one pumps, and a text
// form of the answers of OPC calls that two runs can be compared by.
#pragma once

#include <gtest/gtest.h>
#include <objbase.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tovi/ComTypes.h"
#include "Pump.h"
#include "tovi/SysUtils.h"
#include "_opcda.h"

namespace proxytest {

using namespace tovi;

// The class of OpcProxy.dll's PSFactoryBuffer.
inline const CLSID CLSID_OpcProxy = {0xdcc205d8, 0xbf4b, 0x4775, {0xa4, 0x58, 0xb2, 0xe6, 0x58, 0xe4, 0xd0, 0x14}};

// The folder of the test executable, where OpcProxy.dll is built too.
inline std::wstring BinDir() {
  wchar_t Path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, Path, MAX_PATH);
  std::wstring P(Path);
  return P.substr(0, P.find_last_of(L"\\/"));
}

inline std::wstring ProxyDllPath() { return BinDir() + L"\\OpcProxy.dll"; }

// Runs CommandLine to its end while this thread pumps; answers its exit code,
// or the error of CreateProcess as an HRESULT.
inline DWORD RunProcess(std::wstring CommandLine) {
  STARTUPINFOW Si = {};
  Si.cb = sizeof Si;
  PROCESS_INFORMATION Pi = {};
  if (!CreateProcessW(nullptr, CommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &Si, &Pi))
    return HRESULT_FROM_WIN32(GetLastError());
  CloseHandle(Pi.hThread);
  tovi::test::PumpUntil([&] { return WaitForSingleObject(Pi.hProcess, 0) == WAIT_OBJECT_0; }, INFINITE);
  DWORD Code = 0;
  GetExitCodeProcess(Pi.hProcess, &Code);
  CloseHandle(Pi.hProcess);
  return Code;
}

// Registers OpcProxy.dll in the prefix as an installation would (regsvr32, in
// its own process). Never undone: other test executables of the prefix rely on it.
inline DWORD RegisterOpcProxy() { return RunProcess(L"regsvr32.exe /s \"" + ProxyDllPath() + L"\""); }

// Runs Body on a new thread in the multithreaded apartment while the calling
// single-threaded apartment serves the calls that Body's proxies send to it.
template <class F>
void RunInMta(F Body) {
  std::atomic<bool> Done{false};
  std::thread Worker([&] {
    {
      TComApartment Apartment(COINIT_MULTITHREADED);
      EXPECT_EQ(Apartment.Result(), S_OK);
      Body();
    }
    Done = true;
  });
  tovi::test::PumpUntil([&] { return Done.load(); }, INFINITE);
  Worker.join();
}

// True when P came from the COM task allocator (a caller may CoTaskMemFree it).
inline bool IsTaskMem(const void* P) {
  TComPtr<IMalloc> M;
  return P && SUCCEEDED(CoGetMalloc(1, M.put())) && M->DidAlloc(const_cast<void*>(P)) == 1;
}

// --- text forms: exact, and telling a null pointer from an empty text -------------

inline std::wstring HrText(HRESULT Hr) { return Format(L"%08X", static_cast<unsigned>(Hr)); }

inline std::wstring Quoted(const wchar_t* S) { return S ? L"\"" + std::wstring(S) + L"\"" : L"<null>"; }

// A string handed out by a call: its text, marked when it is not task memory.
inline std::wstring OutText(const wchar_t* S) { return S && !IsTaskMem(S) ? L"<not task memory>" + Quoted(S) : Quoted(S); }

inline std::wstring BytesText(const void* P, size_t Size) {
  std::wstring R;
  for (size_t I = 0; I < Size; ++I) R += Format(L"%02x", static_cast<const BYTE*>(P)[I]);
  return R;
}

inline size_t ScalarSize(VARTYPE Vt) {
  switch (Vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_R4: case VT_INT: case VT_UINT: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: case VT_CY: return 8;
    default: return 0;
  }
}

// Type and exact content: the bytes of a number, the text of a BSTR, the
// bounds and elements of a one-dimensional array.
inline std::wstring VariantText(const VARIANT& V) {
  std::wstring R = Format(L"vt%u:", V.vt);
  if (V.vt == VT_BSTR) return R + (V.bstrVal ? Quoted(V.bstrVal) + Format(L"/%u", SysStringLen(V.bstrVal)) : L"<null>");
  if (V.vt & VT_ARRAY) {
    SAFEARRAY* A = V.parray;
    if (!A) return R + L"<null>";
    LONG Lo = 0, Hi = -1;
    SafeArrayGetLBound(A, 1, &Lo);
    SafeArrayGetUBound(A, 1, &Hi);
    R += Format(L"dims%u[%ld..%ld]{", SafeArrayGetDim(A), Lo, Hi);
    const VARTYPE Element = V.vt & VT_TYPEMASK;
    TSafeArrayLock Lock(A);
    for (LONG I = 0; I <= Hi - Lo; ++I) {
      if (Element == VT_BSTR) R += Quoted(static_cast<BSTR*>(Lock.Data())[I]);
      else if (Element == VT_VARIANT) R += VariantText(static_cast<VARIANT*>(Lock.Data())[I]);
      else R += BytesText(static_cast<BYTE*>(Lock.Data()) + I * SafeArrayGetElemsize(A), SafeArrayGetElemsize(A));
      R += L",";
    }
    return R + L"}";
  }
  return R + BytesText(&V.llVal, ScalarSize(V.vt));
}

inline std::wstring FileTimeText(const FILETIME& Ft) { return Format(L"%08x%08x", Ft.dwHighDateTime, Ft.dwLowDateTime); }

// One item's answer of IOPCBrowse::GetProperties or Browse, as text.
inline std::wstring PropertiesText(const OPCITEMPROPERTIES& P) {
  std::wstring R = HrText(P.hrErrorID) + Format(L" %u:", P.dwNumProperties);
  if (P.dwNumProperties && !IsTaskMem(P.pItemProperties)) R += L"<not task memory>";
  for (DWORD I = 0; I < P.dwNumProperties; ++I) {
    const OPCITEMPROPERTY& E = P.pItemProperties[I];
    R += Format(L" [%u vt%u %s %s ", E.dwPropertyID, E.vtDataType, OutText(E.szItemID).c_str(),
                OutText(E.szDescription).c_str()) +
         VariantText(E.vValue) + L" " + HrText(E.hrErrorID) + L"]";
  }
  return R;
}

// Frees what one item's answer holds.
inline void FreeProperties(OPCITEMPROPERTIES& P) {
  for (DWORD I = 0; I < P.dwNumProperties; ++I) {
    CoTaskMemFree(P.pItemProperties[I].szItemID);
    CoTaskMemFree(P.pItemProperties[I].szDescription);
    VariantClear(&P.pItemProperties[I].vValue);
  }
  CoTaskMemFree(P.pItemProperties);
}

// Lines of text, one per answer; two runs of the same calls compare line by line.
class TAnswers {
public:
  void Add(const std::wstring& Line) { FLines.push_back(Line); }
  const std::vector<std::wstring>& Lines() const { return FLines; }
  bool Contains(const std::wstring& Part) const {
    for (auto& L : FLines)
      if (L.find(Part) != std::wstring::npos) return true;
    return false;
  }

private:
  std::vector<std::wstring> FLines;
};

// Expects Across to answer line by line what Direct answers.
inline void ExpectSameAnswers(const TAnswers& Direct, const TAnswers& Across) {
  ASSERT_EQ(Direct.Lines().size(), Across.Lines().size());
  for (size_t I = 0; I < Direct.Lines().size(); ++I)
    EXPECT_EQ(WideToUtf8(Direct.Lines()[I]), WideToUtf8(Across.Lines()[I])) << "answer " << I;
}

}  // namespace proxytest

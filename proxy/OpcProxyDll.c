/* The DLL's entry points over widl's table of proxy files (dlldata.c):
   DllGetClassObject and DllCanUnloadNow through rpcrt4's PSFactoryBuffer, and
   registration of our own.

   The factory class is our own rather than the first interface's IID (what
   dlldata uses by default), so that it never takes over the class key of
   another installed OPC proxy/stub. Registration leaves other vendors alone
   too: on a computer with the OPC core components installed, the OPC
   interfaces already have a proxy/stub, and rerouting them (or deleting their
   keys on unregistering, as rpcrt4's NdrDllRegisterProxy/NdrDllUnregisterProxy
   would) breaks the marshaling of every OPC client there. So an interface is
   registered only where none is registered yet or where it already names our
   class, and unregistering removes only the keys that name our class.
   Registering again is harmless. */

/* {DCC205D8-BF4B-4775-A458-B2E658E4D014}; rpcproxy.h reads it when first included. */
#define PROXY_CLSID_IS {0xdcc205d8, 0xbf4b, 0x4775, {0xa4, 0x58, 0xb2, 0xe6, 0x58, 0xe4, 0xd0, 0x14}}

#include "OpcProxyDecl.h"

#include "dlldata.c"

#include <stdio.h>
#include <wchar.h>

static HINSTANCE ProxyModule;

BOOL WINAPI DllMain(HINSTANCE Instance, DWORD Reason, LPVOID Reserved) {
  (void)Reserved;
  if (Reason == DLL_PROCESS_ATTACH) {
    ProxyModule = Instance;
    DisableThreadLibraryCalls(Instance);
  }
  return TRUE;
}

static void GuidText(const GUID* Id, WCHAR* Text) { StringFromGUID2(Id, Text, 39); }

static LONG SetText(HKEY Root, const WCHAR* Key, const WCHAR* Name, const WCHAR* Value) {
  return RegSetKeyValueW(Root, Key, Name, REG_SZ, Value, (DWORD)((wcslen(Value) + 1) * sizeof(WCHAR)));
}

/* The proxy/stub class an interface names: 1 ours, 0 none, -1 another one. */
static int ProxyOwner(const WCHAR* InterfaceKey, const WCHAR* OurClass) {
  WCHAR Key[128], Value[64];
  DWORD Size = sizeof(Value);
  swprintf(Key, 128, L"%ls\\ProxyStubClsid32", InterfaceKey);
  if (RegGetValueW(HKEY_CLASSES_ROOT, Key, NULL, RRF_RT_REG_SZ, NULL, Value, &Size) != ERROR_SUCCESS) return 0;
  return _wcsicmp(Value, OurClass) == 0 ? 1 : -1;
}

/* Calls Visit for every interface of the DLL until it answers a failure. */
static HRESULT EachInterface(HRESULT (*Visit)(const IID*, const char*, ULONG, const WCHAR*)) {
  WCHAR OurClass[39];
  GuidText(GET_DLL_CLSID, OurClass);
  for (const ProxyFileInfo* const* File = aProxyFileList; *File; ++File)
    for (unsigned short I = 0; I < (*File)->TableSize; ++I) {
      const CInterfaceStubHeader* Stub = &(*File)->pStubVtblList[I]->header;
      HRESULT Hr = Visit(Stub->piid, (*File)->pNamesArray[I], Stub->DispatchTableCount, OurClass);
      if (FAILED(Hr)) return Hr;
    }
  return S_OK;
}

static HRESULT RegisterInterface(const IID* Iid, const char* Name, ULONG Methods, const WCHAR* OurClass) {
  WCHAR Key[64], Text[128], Count[16];
  GuidText(Iid, Text);
  swprintf(Key, 64, L"Interface\\%ls", Text);
  if (ProxyOwner(Key, OurClass) < 0) return S_OK; /* another vendor's: left as it is */
  swprintf(Text, 128, L"%hs", Name);
  swprintf(Count, 16, L"%lu", (unsigned long)Methods);
  WCHAR Sub[96];
  LONG E = SetText(HKEY_CLASSES_ROOT, Key, NULL, Text);
  swprintf(Sub, 96, L"%ls\\NumMethods", Key);
  if (E == ERROR_SUCCESS) E = SetText(HKEY_CLASSES_ROOT, Sub, NULL, Count);
  swprintf(Sub, 96, L"%ls\\ProxyStubClsid32", Key);
  if (E == ERROR_SUCCESS) E = SetText(HKEY_CLASSES_ROOT, Sub, NULL, OurClass);
  return HRESULT_FROM_WIN32(E);
}

static HRESULT UnregisterInterface(const IID* Iid, const char* Name, ULONG Methods, const WCHAR* OurClass) {
  (void)Name;
  (void)Methods;
  WCHAR Key[64], Text[39];
  GuidText(Iid, Text);
  swprintf(Key, 64, L"Interface\\%ls", Text);
  if (ProxyOwner(Key, OurClass) == 1) RegDeleteTreeW(HKEY_CLASSES_ROOT, Key);
  return S_OK;
}

HRESULT WINAPI DllRegisterServer(void) {
  WCHAR Path[MAX_PATH], OurClass[39], Key[64], Sub[96];
  DWORD Len = GetModuleFileNameW(ProxyModule, Path, MAX_PATH);
  if (Len == 0 || Len >= MAX_PATH) return E_FAIL;
  GuidText(GET_DLL_CLSID, OurClass);
  swprintf(Key, 64, L"CLSID\\%ls", OurClass);
  swprintf(Sub, 96, L"%ls\\InprocServer32", Key);
  LONG E = SetText(HKEY_CLASSES_ROOT, Key, NULL, L"PSFactoryBuffer");
  if (E == ERROR_SUCCESS) E = SetText(HKEY_CLASSES_ROOT, Sub, NULL, Path);
  if (E == ERROR_SUCCESS) E = SetText(HKEY_CLASSES_ROOT, Sub, L"ThreadingModel", L"Both");
  if (E != ERROR_SUCCESS) return HRESULT_FROM_WIN32(E);
  return EachInterface(RegisterInterface);
}

HRESULT WINAPI DllUnregisterServer(void) {
  WCHAR OurClass[39], Key[64];
  HRESULT Hr = EachInterface(UnregisterInterface);
  GuidText(GET_DLL_CLSID, OurClass);
  swprintf(Key, 64, L"CLSID\\%ls", OurClass);
  RegDeleteTreeW(HKEY_CLASSES_ROOT, Key);
  return Hr;
}

/* The DLL's entry points over widl's table of proxy files (dlldata.c):
   DllGetClassObject and DllCanUnloadNow through rpcrt4's PSFactoryBuffer,
   DllRegisterServer/DllUnregisterServer through NdrDllRegisterProxy, which
   writes Interface\{IID} (name, NumMethods, ProxyStubClsid32) for every
   interface and CLSID\{class}\InprocServer32 (ThreadingModel Both). Writing
   the same keys again is harmless, so registration can be repeated.

   The factory class is our own rather than the first interface's IID (what
   dlldata uses by default), so that it never takes over the class key of
   another installed OPC proxy/stub. */

/* {DCC205D8-BF4B-4775-A458-B2E658E4D014}; rpcproxy.h reads it when first included. */
#define PROXY_CLSID_IS {0xdcc205d8, 0xbf4b, 0x4775, {0xa4, 0x58, 0xb2, 0xe6, 0x58, 0xe4, 0xd0, 0x14}}

#include "OpcProxyDecl.h"

#include "dlldata.c"

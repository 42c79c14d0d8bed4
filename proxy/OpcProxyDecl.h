/* What widl's proxy files need beyond rpcproxy.h: mingw-w64's rpcproxy.h does
   not declare the IUnknown methods of a proxy that rpcrt4 exports, and every
   proxy vtable names them. Included in front of each generated file. */
#pragma once

#define USE_STUBLESS_PROXY
#include <rpcproxy.h>

#ifdef __cplusplus
extern "C" {
#endif

HRESULT STDMETHODCALLTYPE IUnknown_QueryInterface_Proxy(IUnknown *This, REFIID riid, void **ppvObject);
ULONG STDMETHODCALLTYPE IUnknown_AddRef_Proxy(IUnknown *This);
ULONG STDMETHODCALLTYPE IUnknown_Release_Proxy(IUnknown *This);

#ifdef __cplusplus
}
#endif

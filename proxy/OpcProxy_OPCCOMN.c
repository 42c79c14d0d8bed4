/* Proxies and stubs of the OPC Common interfaces (_OPCCOMN.idl), widl-generated and corrected. */
#include "OpcProxyDecl.h"
#include "_OPCCOMN_p.c"

/* Proxies and stubs of the OPC DA interfaces (_opcda.idl), widl-generated and corrected. */
#include "OpcProxyDecl.h"
#include "_opcda_p.c"

/* The proxy file list of the secure class-factory interface and the NDR factory over it. The
   entries carry the Prx prefix: the library's own exports wrap them (type library, module handle). */
#define REGISTER_PROXY_DLL
#define ENTRY_PREFIX Prx
#define PROXY_CLSID_IS {0x62DD38CC, 0xA2E4, 0x43EA, {0x92, 0xBA, 0x58, 0x55, 0xCD, 0x2D, 0x60, 0xC1}}

#include <rpcproxy.h>

EXTERN_PROXY_FILE(TvQELClassFactory)

PROXYFILE_LIST_START
    REFERENCE_PROXY_FILE(TvQELClassFactory),
PROXYFILE_LIST_END

DLLDATA_ROUTINES(aProxyFileList, GET_DLL_CLSID)

/* The merged proxy/stub of the library's five interfaces; its class id is the IID of
   ITvQELClient. The entries carry the Prx prefix: the library's own exports wrap them. */
#define REGISTER_PROXY_DLL
#define ENTRY_PREFIX Prx
#define PROXY_DELEGATION
#define PROXY_CLSID_IS {0x861CEB0E, 0xB6F3, 0x4DA8, {0xA7, 0xE7, 0xDB, 0xC4, 0x3D, 0x33, 0x56, 0x28}}

#include <rpcproxy.h>

EXTERN_PROXY_FILE(TvQELClientAPI)

PROXYFILE_LIST_START
    REFERENCE_PROXY_FILE(TvQELClientAPI),
PROXYFILE_LIST_END

DLLDATA_ROUTINES(aProxyFileList, GET_DLL_CLSID)

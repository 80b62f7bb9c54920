// The library's class table and what its COM exports do with it; the exports ask the merged
// proxy/stub first (TvQELClientAPIExports.cpp).
#pragma once

#include <objbase.h>

namespace Torvan::TVQEL::ClientApi::Server {

// The class's cached factory queried for `iid`; CLASS_E_CLASSNOTAVAILABLE for a class id that
// is not in the table.
HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);
// S_FALSE while any object or locked factory exists.
HRESULT CanUnloadNow();
// The application id script, each class's script in table order, then the type library from
// the library's own file. The first failure is returned.
HRESULT RegisterServer();
HRESULT UnregisterServer();

}  // namespace Torvan::TVQEL::ClientApi::Server

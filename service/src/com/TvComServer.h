// The entry points of the service library's COM server: the four COM exports of the DLL
// (which forward to these one to one) and the registration of the class objects that the
// service object makes at start and revokes at stop.
#pragma once

#include "com/TvShimServicesAccess.h"

#include <windows.h>
#include <objbase.h>

#include <functional>
#include <vector>

namespace Torvan::TVQEL::ComServer {

// S_OK while no object of the module is alive, else S_FALSE.
HRESULT DllCanUnloadNow();
HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
// The classes, the type library and the AppID with its launch permission; registry writes run
// with the system's default thread locale.
HRESULT DllRegisterServer();
HRESULT DllUnregisterServer();

// CoRegisterClassObject(clsid, object, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, cookie) by default.
using ClassObjectRegistrar = std::function<HRESULT(REFCLSID clsid, IUnknown* object, DWORD* cookie)>;

// Registers the class objects of the client shim, the cloud data shim and the generic cache shim,
// in this order, appending each cookie to `cookies`. The first failure is logged and ends it
// (false); the cookies of the classes registered before it stay in the list for the revocation.
bool RegisterClassObjects(std::vector<DWORD>& cookies, const ClassObjectRegistrar& registrar = {});
// Revokes every non-zero cookie and empties the list.
void RevokeClassObjects(std::vector<DWORD>& cookies);

}  // namespace Torvan::TVQEL::ComServer

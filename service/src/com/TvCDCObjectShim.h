// The service-side object behind the client API's cloud data object: per-application cloud
// service data with time-to-live, subscriptions and home-network device discovery. Failures come
// back as E_FAIL with the SDK's message in the method's errMesg; no error info is set.
#pragma once

#include "com/TvComObject.h"

#include "idl/TvQELService.h"

namespace Torvan::TVQEL::ComServer {

class CTvCDCObjectShim : public CTvComObjectRoot, public CTvDispatchImpl<ITvCDCObjectShim> {
public:
    QEL_COM_IUNKNOWN_METHODS

    STDMETHODIMP Initialize(BSTR jsonParams, BSTR* errMesg) override;
    STDMETHODIMP GetData(BSTR appid, BSTR svcName, BSTR* svcData, BSTR* errMesg) override;
    STDMETHODIMP SetData(BSTR appid, BSTR svcName, BSTR svcData, BSTR initParams, LONG nRefreshInterval,
                         BSTR actionType, BSTR* errMesg) override;
    STDMETHODIMP GetDiscoveredDevices(BSTR appid, BSTR nwId, BSTR* devList, BSTR* errMesg) override;
    // The callback must be a VT_DISPATCH object; it is called with the new data as its one
    // argument and this shim as its `this`.
    STDMETHODIMP Subscribe(BSTR appid, BSTR svcName, VARIANT pDispCallback) override;
    STDMETHODIMP Unsubscribe(BSTR appid, BSTR svcName) override;
    STDMETHODIMP StartDiscovery(BSTR appid, BSTR* errMesg) override;
    STDMETHODIMP StopDiscovery(BSTR appid, BSTR* errMesg) override;
    STDMETHODIMP ResetTTLForService(BSTR appid, BSTR svcName, BSTR* errMesg) override;

protected:
    void* FindInterface(REFIID iid) override;
};

}  // namespace Torvan::TVQEL::ComServer

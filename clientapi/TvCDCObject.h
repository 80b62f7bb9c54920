// The cloud data cache object (class TvCDCObject): checks each call's arguments, connects to the
// service's cloud data shim and forwards; a failed call leaves the shim's error text as the
// thread's error description.
#pragma once

#include "clientapi/TvClientComObject.h"
#include "clientapi/TvDispatchImpl.h"
#include "clientapi/TvServiceConnection.h"
#include "clientapi/TvQELClientAPI.h"
#include "idl/TvQELService.h"

namespace Torvan::TVQEL::ClientApi {

class CTvCDCObject : public CTvComObjectRoot,
                     public TvDispatchImpl<ITvCDCObject>,
                     public TvObjectSafetyImpl<CTvCDCObject>,
                     public ISupportErrorInfo {
public:
    explicit CTvCDCObject(IUnknown* outer);

    TVQEL_DELEGATE_IUNKNOWN

    // S_OK when the object holds a shim pointer after the call, else the failure.
    HRESULT ConnectToService();

    STDMETHODIMP Initialize(BSTR jsonParams) override;
    STDMETHODIMP GetData(BSTR appid, BSTR svcName, BSTR* svcData) override;
    STDMETHODIMP SetData(BSTR appid, BSTR svcName, BSTR svcData, BSTR initParams, int nRefreshInterval,
                         BSTR actionType) override;
    STDMETHODIMP GetDiscoveredDevices(BSTR appid, BSTR nwId, BSTR* devList) override;
    STDMETHODIMP Subscribe(BSTR appid, BSTR svcName, VARIANT pDispCallback) override;
    STDMETHODIMP Unsubscribe(BSTR appid, BSTR svcName) override;
    STDMETHODIMP StartDiscovery(BSTR appid) override;
    STDMETHODIMP StopDiscovery(BSTR appid) override;
    STDMETHODIMP ResetTTLForService(BSTR appid, BSTR svcName) override;

    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override;

protected:
    ~CTvCDCObject() override;
    void* FindInterface(REFIID iid) override;

private:
    // Connect, call, and for `withText` calls the error text of a failure; errMesg is freed.
    template <class Call> HRESULT Forward(bool withText, Call&& call);

    ShimConnection<ITvCDCObjectShim> m_connection;
};

}  // namespace Torvan::TVQEL::ClientApi

// The generic cache object (class TvGenericCacheObject): checks each call's arguments, connects to
// the service's generic cache shim and forwards; a failed call passes the shim's error object on.
#pragma once

#include "clientapi/TvClientComObject.h"
#include "clientapi/TvDispatchImpl.h"
#include "clientapi/TvServiceConnection.h"
#include "clientapi/TvQELClientAPI.h"
#include "idl/TvQELService.h"

namespace Torvan::TVQEL::ClientApi {

class CTvGenericCacheObject : public CTvComObjectRoot,
                              public TvDispatchImpl<ITvGenericCacheObject>,
                              public TvObjectSafetyImpl<CTvGenericCacheObject>,
                              public ISupportErrorInfo {
public:
    explicit CTvGenericCacheObject(IUnknown* outer);

    TVQEL_DELEGATE_IUNKNOWN

    // S_OK when the object holds a shim pointer after the call, else the failure.
    HRESULT ConnectToService();

    STDMETHODIMP Initialize(BSTR appid, BSTR svcName, BSTR svcData) override;
    STDMETHODIMP GetData(BSTR appid, BSTR svcName, BSTR* svcData) override;
    STDMETHODIMP SetCacheParams(BSTR appid, BSTR svcName, BSTR actionType, BSTR svcData) override;
    STDMETHODIMP SetDataForLocalService(BSTR appid, BSTR svcName, BSTR svcData) override;
    STDMETHODIMP DeleteLocalService(BSTR appid, BSTR svcName) override;
    STDMETHODIMP GetCacheParams(BSTR appid, BSTR svcName, BSTR actionType, BSTR* data) override;

    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override;

protected:
    ~CTvGenericCacheObject() override;
    void* FindInterface(REFIID iid) override;

private:
    template <class Call> HRESULT Forward(Call&& call);

    ShimConnection<ITvGenericCacheShim> m_connection;
};

}  // namespace Torvan::TVQEL::ClientApi

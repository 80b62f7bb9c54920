// The service-side object behind the client API's generic cache object: each call forwarded to
// the generic cache SDK, a failure returned as its mapped HRESULT with the SDK's message as the
// thread's error info.
#pragma once

#include "com/TvComObject.h"

#include "idl/TvQELService.h"

namespace Torvan::TVQEL::ComServer {

class CTvGenericCacheShim : public CTvComObjectRoot,
                            public ISupportErrorInfo,
                            public CTvDispatchImpl<ITvGenericCacheShim> {
public:
    QEL_COM_IUNKNOWN_METHODS

    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID) override { return S_OK; }

    STDMETHODIMP Initialize(BSTR appid, BSTR svcName, BSTR initParams) override;
    STDMETHODIMP GetData(BSTR appid, BSTR svcName, BSTR* svcData) override;
    STDMETHODIMP SetCacheParams(BSTR appid, BSTR svcName, BSTR actionType, BSTR svcData) override;
    STDMETHODIMP SetDataForLocalService(BSTR appid, BSTR svcName, BSTR svcData) override;
    STDMETHODIMP DeleteLocalService(BSTR appid, BSTR svcName) override;
    STDMETHODIMP GetCacheParams(BSTR appid, BSTR svcName, BSTR actionType, BSTR* data) override;

protected:
    void* FindInterface(REFIID iid) override;
};

}  // namespace Torvan::TVQEL::ComServer

// The service-side object behind the client API's client object: identity, tokens, policy,
// enrollment data, events, endpoints and messaging registrations, each call forwarded to the
// core or messaging SDK of the running service, its failure turned into an HRESULT with (for
// most methods) the SDK's message as the thread's error info.
#pragma once

#include "com/TvComObject.h"

#include "idl/TvQELService.h"

namespace Torvan::TVQEL::ComServer {

class CTvQELClientShim : public CTvComObjectRoot, public ISupportErrorInfo, public ITvQELClientShim {
public:
    QEL_COM_IUNKNOWN_METHODS

    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID) override { return S_OK; }

    STDMETHODIMP GetAppInfo(BSTR bstrAppId, BSTR* pbstrAppInfo) override;
    STDMETHODIMP ReportClientEvent(BSTR bstrEventData) override;
    STDMETHODIMP Register(BSTR jsonRegistrationInfo) override;
    STDMETHODIMP Unregister(BSTR jsonUnregistrationInfo) override;
    STDMETHODIMP SendEvent(BSTR jsonEvent) override;
    STDMETHODIMP UpdateEvent(BSTR jsonEvent) override;
    STDMETHODIMP GetSecurityTokens(BSTR method, BSTR body, BSTR appkey, BSTR sharedKey, BSTR vendorId,
                                   LPSAFEARRAY* tokenList) override;
    STDMETHODIMP GetTokens(BSTR inputJson, LPSAFEARRAY* tokenList) override;
    STDMETHODIMP SetEnrollmentData(BSTR appid, BSTR inputJson, LONG forceReplace) override;
    STDMETHODIMP SetParamsForApp(BSTR appid, BSTR serviceName, BSTR inputJson, LONG forceReplace) override;
    STDMETHODIMP GetPolicy(BSTR appid, BSTR* pbstrPolicyInfo) override;
    STDMETHODIMP RegisterV2(BSTR appid, BSTR jsonRegistrationInfo, BSTR contextData) override;
    STDMETHODIMP UnregisterV2(BSTR appid, BSTR jsonUnregistrationInfo) override;
    STDMETHODIMP GetClientId(BSTR appid, BSTR* clientId) override;
    STDMETHODIMP CreateLookup(BSTR input, BSTR type, ITvSmartLookupShim** lookup) override;
    STDMETHODIMP GetPolicyItem(BSTR appid, BSTR querystring, BSTR* value) override;
    STDMETHODIMP GetEnrollmentData(BSTR appid, BSTR* enrollmentData) override;
    STDMETHODIMP ConfigureEndpoint(BSTR bstrAppRequest, BSTR* pbstrResponseInfo) override;
    STDMETHODIMP ReportRawEvent(BSTR bstrEventHeaders, BSTR rawData) override;
    STDMETHODIMP GetCustomPolicy(BSTR inputJson, LPSAFEARRAY* customPolicy) override;

protected:
    void* FindInterface(REFIID iid) override;
};

}  // namespace Torvan::TVQEL::ComServer

// The client object (class TvQELClient): checks each call's arguments, connects to the service's
// client shim inside its object lock and forwards the call to the shim method of the same slot.
#pragma once

#include "clientapi/TvClientComObject.h"
#include "clientapi/TvServiceConnection.h"
#include "clientapi/TvQELClientAPI.h"
#include "idl/TvQELService.h"

namespace Torvan::TVQEL::ClientApi {

class CTvQELClient : public CTvComObjectRoot, public ITvQELClient, public ISupportErrorInfo {
public:
    explicit CTvQELClient(IUnknown* outer);

    TVQEL_DELEGATE_IUNKNOWN

    // True when the object holds a shim pointer after the call (set-up gate first).
    bool ConnectToService();

    STDMETHODIMP GetAppInfo(BSTR jsonAppParams, BSTR* jsonAppInfo) override;
    STDMETHODIMP ReportEvent(BSTR jsonEventData) override;
    STDMETHODIMP RegisterMessaging(BSTR jsonRegistrationInfo) override;
    STDMETHODIMP UnregisterMessaging(BSTR jsonUnregistrationInfo) override;
    STDMETHODIMP SendMessagingEvent(BSTR jsonEvent) override;
    STDMETHODIMP UpdateMessagingEvent(BSTR jsonEvent) override;
    STDMETHODIMP GetSecurityTokens(BSTR method, BSTR body, BSTR appKey, BSTR sharedKey, SAFEARRAY** tokenList) override;
    STDMETHODIMP GetTokens(BSTR inputJson, SAFEARRAY** tokenList) override;
    STDMETHODIMP SetEnrollmentData(BSTR appid, BSTR inputJson, VARIANT_BOOL forceReplace) override;
    STDMETHODIMP SetParamsForApp(BSTR appid, BSTR serviceName, BSTR inputJson, VARIANT_BOOL forceReplace) override;
    STDMETHODIMP GetPolicy(BSTR appid, BSTR* pbstrPolicyInfo) override;
    STDMETHODIMP RegisterEvent(BSTR appid, BSTR jsonRegistrationInfo, BSTR contextData) override;
    STDMETHODIMP UnregisterEvent(BSTR appid, BSTR jsonUnregistrationInfo) override;
    STDMETHODIMP GetClientId(BSTR appid, BSTR* clientId) override;
    STDMETHODIMP CreateLookup(BSTR input, BSTR type, ITvSmartLookupClient** lookup) override;
    STDMETHODIMP GetPolicyItem(BSTR appid, BSTR querystring, BSTR* value) override;
    STDMETHODIMP GetEnrollmentData(BSTR appid, BSTR* enrollmentData) override;
    STDMETHODIMP ConfigureEndpoint(BSTR jsonAppRequest, BSTR* responseInfo) override;
    STDMETHODIMP ReportRawEvent(BSTR bstrEventHeaders, BSTR rawData) override;
    STDMETHODIMP GetCustomPolicy(BSTR inputJson, SAFEARRAY** customPolicyInfo) override;

    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override;

protected:
    ~CTvQELClient() override;
    void* FindInterface(REFIID iid) override;

private:
    // Steps 2 to 6 of every forwarding method: lock, connect, call, error information.
    template <class Call> HRESULT Forward(Call&& call);

    CRITICAL_SECTION m_lock{};
    ShimConnection<ITvQELClientShim> m_connection;
};

}  // namespace Torvan::TVQEL::ClientApi

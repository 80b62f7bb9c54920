// The automation client (class TvQELClientAutomation, ProgID "TvQELClient"): the client object's
// twenty operations for script hosts, forwarded to an inner client object; token arrays come
// back as JSON text and the custom-policy array as a VARIANT array.
#pragma once

#include "clientapi/TvClientComObject.h"
#include "clientapi/TvDispatchImpl.h"
#include "clientapi/TvQELClientAPI.h"

namespace Torvan::TVQEL::ClientApi {

class CTvQELClientAutomation : public CTvComObjectRoot,
                               public TvDispatchImpl<ITvQELClientAutomation>,
                               public TvObjectSafetyImpl<CTvQELClientAutomation>,
                               public ISupportErrorInfo {
public:
    explicit CTvQELClientAutomation(IUnknown* outer);

    TVQEL_DELEGATE_IUNKNOWN

    // Creates the inner client (host check and all); its failure is the creation's.
    HRESULT FinalConstruct() override;

    // A rows-by-2 array of name and value texts as {"name": "value","name2": "value2"}, names and
    // values JSON-escaped.
    static HRESULT TokenArrayToJsonText(SAFEARRAY* array, BSTR* text);
    // A one-dimensional text array as VT_ARRAY | VT_VARIANT of VT_BSTR copies, lower bound 0.
    static HRESULT SafeArrayToVariantArray(SAFEARRAY* array, VARIANT* variant);

    STDMETHODIMP GetAppInfo(BSTR jsonAppParams, BSTR* jsonAppInfo) override;
    STDMETHODIMP ReportEvent(BSTR jsonEventData) override;
    STDMETHODIMP RegisterMessaging(BSTR jsonRegistrationInfo) override;
    STDMETHODIMP UnregisterMessaging(BSTR jsonUnregistrationInfo) override;
    STDMETHODIMP SendMessagingEvent(BSTR jsonEvent) override;
    STDMETHODIMP UpdateMessagingEvent(BSTR jsonEvent) override;
    STDMETHODIMP GetSecurityTokens(BSTR method, BSTR body, BSTR appKey, BSTR sharedKey, BSTR* tokenJson) override;
    STDMETHODIMP GetTokens(BSTR inputJson, BSTR* tokenJson) override;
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
    STDMETHODIMP GetCustomPolicy(BSTR inputJson, VARIANT* customPolicyInfo) override;

    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override;

protected:
    ~CTvQELClientAutomation() override;
    void* FindInterface(REFIID iid) override;

private:
    ITvQELClient* m_inner = nullptr;
};

}  // namespace Torvan::TVQEL::ClientApi

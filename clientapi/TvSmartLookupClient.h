// The lookup object (class TvSmartLookup): wraps a lookup shim of the service that the client
// object's CreateLookup obtained, and forwards each call to it.
#pragma once

#include "clientapi/TvClientComObject.h"
#include "clientapi/TvDispatchImpl.h"
#include "clientapi/TvQELClientAPI.h"
#include "idl/TvQELService.h"

#include <mutex>

namespace Torvan::TVQEL::ClientApi {

class CTvSmartLookupClient : public CTvComObjectRoot,
                             public TvDispatchImpl<ITvSmartLookupClient>,
                             public TvObjectSafetyImpl<CTvSmartLookupClient>,
                             public ISupportErrorInfo {
public:
    explicit CTvSmartLookupClient(IUnknown* outer);

    TVQEL_DELEGATE_IUNKNOWN

    // Takes over `lookup` with the reference it comes with.
    void SetLookup(ITvSmartLookupShim* lookup);

    STDMETHODIMP GetRaw(BSTR* storedInfo) override;
    STDMETHODIMP GetType(BSTR* type) override;
    STDMETHODIMP GetString(BSTR query, BSTR* value) override;
    STDMETHODIMP GetNumeric(BSTR query, long* value) override;
    STDMETHODIMP GetBoolean(BSTR query, VARIANT_BOOL* value) override;
    STDMETHODIMP GetObjectAsString(BSTR query, BSTR* value) override;
    STDMETHODIMP GetDouble(BSTR query, double* value) override;

    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override;

protected:
    ~CTvSmartLookupClient() override;
    void* FindInterface(REFIID iid) override;

private:
    // The wrapped lookup with a reference of the caller's, or null when there is none (an object
    // created by its class id wraps nothing).
    ITvSmartLookupShim* Lookup();

    std::mutex m_mutex;
    ITvSmartLookupShim* m_lookup = nullptr;
};

}  // namespace Torvan::TVQEL::ClientApi

// The COM face of one JSON smart lookup for client applications: made only by the client shim's
// CreateLookup, loaded once by Initialize, then read through dotted key paths. Every failure is
// the one SDK error "The value of key is not the type expected" (code 34).
#pragma once

#include "base/ITvSmartLookup.h"
#include "base/TvSdkError.h"
#include "com/TvComObject.h"

#include "idl/TvQELService.h"

#include <string>

namespace Torvan::TVQEL::ComServer {

class CTvSmartLookupShim : public CTvComObjectRoot, public CTvDispatchImpl<ITvSmartLookupShim> {
public:
    QEL_COM_IUNKNOWN_METHODS

    STDMETHODIMP GetRaw(BSTR* storedInfo) override;
    STDMETHODIMP GetType(BSTR* type) override;
    STDMETHODIMP GetString(BSTR query, BSTR* value) override;
    STDMETHODIMP GetNumeric(BSTR query, LONG* value) override;
    STDMETHODIMP GetBoolean(BSTR query, VARIANT_BOOL* value) override;
    STDMETHODIMP GetObjectAsString(BSTR query, BSTR* value) override;
    STDMETHODIMP GetDouble(BSTR query, double* value) override;

    // Only the type "json" (any letter case) is accepted. S_OK, or the error result with
    // `error` filled and the thread's error info set.
    virtual HRESULT Initialize(const std::wstring& input, const std::wstring& type, TvSdkError& error);

protected:
    void* FindInterface(REFIID iid) override;

private:
    HRESULT Fail();
    template <class Read>
    HRESULT ReadText(BSTR* out, Read&& read);

    TSafePtr<ITvSmartLookup> m_lookup;
};

}  // namespace Torvan::TVQEL::ComServer

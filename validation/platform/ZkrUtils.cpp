#include "validation/platform/ZkrUtils.h"

#include <new>

#include "validation/platform/RefCounted.h"
#include "validation/platform/ValidationControl.h"

namespace validation {
namespace {

// Call points of the signed certificate list, which answers these four slots through the
// engine; until the list is part of the library they report that nothing is implemented.
DWORD CertificateListSetSearchPath(const wchar_t*)
{
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD CertificateListGetSearchPath(wchar_t* buffer, DWORD capacity)
{
    if (buffer && capacity)
        buffer[0] = L'\0';
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD CertificateListLoadFile(IVldTrustControl*, const wchar_t*)
{
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD CertificateListLoadText(IVldTrustControl*, const char*)
{
    return ERROR_CALL_NOT_IMPLEMENTED;
}

class ZkrUtils final : public EngineHolder, public RefCounted<ZkrUtils, IZkrUtils> {
public:
    const wchar_t* STDMETHODCALLTYPE GetLinkInfoText() override { return EngineLinkInfoText(); }
    DWORD STDMETHODCALLTYPE SetCertificateSearchPath(const wchar_t* path) override
    {
        return CertificateListSetSearchPath(path);
    }
    DWORD STDMETHODCALLTYPE GetCertificateSearchPath(wchar_t* buffer, DWORD capacity) override
    {
        return CertificateListGetSearchPath(buffer, capacity);
    }
    DWORD STDMETHODCALLTYPE LoadCertificateListFile(const wchar_t* folder) override
    {
        return CertificateListLoadFile(engine_, folder);
    }
    DWORD STDMETHODCALLTYPE AddTrustedCertificate(DWORD length, const BYTE* element, DWORD privilegeMask) override
    {
        if (!engine_)
            return ERROR_INVALID_DATA;
        return engine_->AddCertificateElement(length, element, privilegeMask);
    }
    DWORD STDMETHODCALLTYPE GetVersionString(const wchar_t* path, DWORD queryLength, const BYTE* query,
                                             IResultBlob** out, DWORD kind) override
    {
        if (!engine_)
            return ERROR_INVALID_DATA;
        return engine_->GetVersionString(path, kind, queryLength, query, out, 0) ? ERROR_SUCCESS
                                                                                  : ERROR_INTERNAL_ERROR;
    }
    DWORD STDMETHODCALLTYPE HashFile(const wchar_t* path, DWORD hashKind, DWORD bufferSize, BYTE* buffer,
                                     DWORD flags) override
    {
        if (!engine_)
            return ERROR_INVALID_DATA;
        return engine_->HashFile(path, hashKind, bufferSize, buffer, flags) ? ERROR_SUCCESS : ERROR_INTERNAL_ERROR;
    }
    DWORD STDMETHODCALLTYPE SendEmptyRequest() override
    {
        if (!engine_)
            return ERROR_INVALID_DATA;
        return engine_->SendEmptyRequest();
    }
    DWORD STDMETHODCALLTYPE LoadCertificateListText(const char* xml) override
    {
        return CertificateListLoadText(engine_, xml);
    }

private:
    friend RefCounted;
    ~ZkrUtils() override = default;
};

}  // namespace

IZkrUtils* CreateZkrUtils(DWORD* code)
{
    if (code)
        *code = ERROR_OUTOFMEMORY;
    auto* utils = new (std::nothrow) ZkrUtils;
    if (!utils)
        return nullptr;
    return FinishFactory<IZkrUtils>(utils, utils->Init(0), code);
}

}  // namespace validation

/*
 * Passes COM calls on to the generic cache SDK and reports its failures as an HRESULT plus thread
 * error info. The methods supply a small lambda to CacheFrame, which takes the service lease,
 * fetches the SDK for this one call, runs the lambda and converts the outcome. The SDK signals
 * failure by returning false and filling a TvSdkError.
 */
#include "com/TvGenericCacheShim.h"

#include "com/TvShimServicesAccess.h"

#include <new>

namespace Torvan::TVQEL::ComServer {

namespace {

constexpr const wchar_t kSource[] = L"CTvGenericCacheShim";

// `out` receives the SDK's output text on success, when the method has one.
template <class Call>
HRESULT CacheFrame(BSTR* out, Call&& call)
{
    try {
        ShimServicesLease lease;
        // Declared after the lease, so the SDK reference is released before the lease ends.
        TSafePtr<ITvCacheSdk> sdk;
        if (!lease.Get() || !lease.Get()->GetCacheSdk(sdk) || !sdk)
            return E_FAIL;
        std::wstring output;
        TvSdkError error;
        if (!call(*sdk, output, error)) {
            // Error info is set only for failures the SDK reports. The E_FAIL and E_OUTOFMEMORY
            // exits set none, so a client must not expect a description with them. An SDK code of
            // 2 comes back as 0x80040302.
            SetThreadErrorInfo(error.message, kSource);
            return MakeSdkErrorHResult(error.code);
        }
        // Copied only after the SDK has succeeded, so on failure the caller's pointer is left as
        // it was. On success the caller owns the new string.
        if (out) {
            BSTR copy = ToBstr(output);
            if (!copy)
                return E_OUTOFMEMORY;
            *out = copy;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace

void* CTvGenericCacheShim::FindInterface(REFIID iid)
{
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_ITvGenericCacheShim))
        return static_cast<ITvGenericCacheShim*>(this);
    // This interface comes from a different base than the dual interface, so the cast must name it
    // to give the right pointer. Clients query it before they read the thread's error info.
    if (IsEqualIID(iid, IID_ISupportErrorInfo))
        return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

STDMETHODIMP CTvGenericCacheShim::Initialize(BSTR appid, BSTR svcName, BSTR initParams)
{
    return CacheFrame(nullptr, [&](ITvCacheSdk& sdk, std::wstring&, TvSdkError& e) {
        return sdk.Initialize(FromBstr(appid), FromBstr(svcName), FromBstr(initParams), e);
    });
}

STDMETHODIMP CTvGenericCacheShim::GetData(BSTR appid, BSTR svcName, BSTR* svcData)
{
    // COM supplies the out pointer across processes; an in-process caller must too.
    if (!svcData)
        return E_INVALIDARG;
    return CacheFrame(svcData, [&](ITvCacheSdk& sdk, std::wstring& out, TvSdkError& e) {
        return sdk.GetData(FromBstr(appid), FromBstr(svcName), out, e);
    });
}

STDMETHODIMP CTvGenericCacheShim::SetCacheParams(BSTR appid, BSTR svcName, BSTR actionType, BSTR svcData)
{
    return CacheFrame(nullptr, [&](ITvCacheSdk& sdk, std::wstring&, TvSdkError& e) {
        return sdk.SetCacheParams(FromBstr(appid), FromBstr(svcName), FromBstr(actionType), FromBstr(svcData), e);
    });
}

STDMETHODIMP CTvGenericCacheShim::SetDataForLocalService(BSTR appid, BSTR svcName, BSTR svcData)
{
    return CacheFrame(nullptr, [&](ITvCacheSdk& sdk, std::wstring&, TvSdkError& e) {
        return sdk.SetDataForLocalService(FromBstr(appid), FromBstr(svcName), FromBstr(svcData), e);
    });
}

STDMETHODIMP CTvGenericCacheShim::DeleteLocalService(BSTR appid, BSTR svcName)
{
    return CacheFrame(nullptr, [&](ITvCacheSdk& sdk, std::wstring&, TvSdkError& e) {
        return sdk.DeleteLocalService(FromBstr(appid), FromBstr(svcName), e);
    });
}

STDMETHODIMP CTvGenericCacheShim::GetCacheParams(BSTR appid, BSTR svcName, BSTR actionType, BSTR* data)
{
    // Needed for the same reason as in GetData: a null pointer would otherwise look like a method
    // without output.
    if (!data)
        return E_INVALIDARG;
    return CacheFrame(data, [&](ITvCacheSdk& sdk, std::wstring& out, TvSdkError& e) {
        return sdk.GetCacheParams(FromBstr(appid), FromBstr(svcName), FromBstr(actionType), out, e);
    });
}

}  // namespace Torvan::TVQEL::ComServer

#include "clientapi/TvDispatchImpl.h"

#include "clientapi/TvQELClientAPIModule.h"

#include <oleauto.h>

#include <mutex>
#include <vector>

namespace Torvan::TVQEL::ClientApi {

namespace {

struct TypeInfoCache {
    std::mutex mutex;
    ITypeLib* library = nullptr;
    std::vector<std::pair<IID, ITypeInfo*>> infos;
};

TypeInfoCache& Cache()
{
    // Kept for the process: released type information would be looked up again on every call.
    static TypeInfoCache* cache = new TypeInfoCache;
    return *cache;
}

}  // namespace

HRESULT GetClientApiTypeInfo(REFIID iid, LCID locale, ITypeInfo** info)
{
    if (!info)
        return E_POINTER;
    *info = nullptr;
    TypeInfoCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    for (const auto& entry : cache.infos) {
        if (IsEqualIID(entry.first, iid)) {
            *info = entry.second;
            (*info)->AddRef();
            return S_OK;
        }
    }
    if (!cache.library) {
        HRESULT hr = LoadRegTypeLib(kClientApiLibId, 1, 0, LANGIDFROMLCID(locale), &cache.library);
        // The library is registered for its own locale only; callers often pass the user's.
        if (FAILED(hr))
            hr = LoadRegTypeLib(kClientApiLibId, 1, 0, 1033, &cache.library);
        if (FAILED(hr)) {
            cache.library = nullptr;
            return hr;
        }
    }
    ITypeInfo* found = nullptr;
    const HRESULT hr = cache.library->GetTypeInfoOfGuid(iid, &found);
    if (FAILED(hr))
        return hr;
    cache.infos.emplace_back(iid, found);
    found->AddRef();
    *info = found;
    return S_OK;
}

}  // namespace Torvan::TVQEL::ClientApi

// The catalog cache file reader on the input, then every lookup over what it loaded: members by
// their tags, certificates by key and id, and each certificate's chain.
#include <cstddef>
#include <cstdint>

#include "tests/validation/MemorySource.h"
#include "validation/core/CatalogCache.h"

using namespace validation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    testing::MemorySource source{data, size};
    CatalogCache cache;
    InitCatalogCache(&cache, CatalogCacheHooks{});
    LoadCatalogCacheFrom(&cache, testing::ReadMemory, &source, size);
    for (uint32_t i = 0; i < cache.certificateCapacity; ++i) {
        CertificateRecord* record = cache.certificates[i];
        if (!record)
            continue;
        CertificateList chain;
        if (GetCachedCertChain(&cache, record->key, &chain))
            FreeCertificateList(&chain);
        ReleaseRecord(FindCachedCertificate(&cache, record->key));
        ReleaseRecord(FindCachedCertificateById(&cache, record->id));
    }
    for (uint32_t i = 0; i < cache.memberCapacity; ++i) {
        if (!cache.members[i].used)
            continue;
        static CachedMember found;
        if (FindCachedMember(&cache, cache.members[i].tag, kCacheTagUnits, &found))
            ReleaseRecord(found.record);
    }
    FreeCatalogCache(&cache);
    return 0;
}

/*
 * Asks the shared trust cache for a file's digest or signer names, and writes a verified file's
 * signer chain back into it. Each operation needs a SharedCacheUse and ends early without one; it
 * then builds a key from the path and file key and hands it to the client's guarded calls. A
 * query's answer is held by QueryResult, so leaving the scope gives it back to the cache. Failure
 * codes of the cache are traced with the component's own text and passed to the caller.
 */
#include "validation/platform/SharedCacheOperations.h"

#include <cstring>

#include "validation/core/BoundedText.h"
#include "validation/core/CatalogCache.h"
#include "validation/core/ValidationTrace.h"
#include "validation/platform/CertificateNames.h"
#include "validation/platform/LocalEngine.h"
#include "validation/platform/SharedCacheClient.h"

namespace validation {
namespace {

constexpr int kQueryChain = 0;
constexpr int kQuerySigner = 1;
constexpr int kQueryDigest = 2;

// A nonzero file key selects the lookup by file key, and 0 falls back to the path: fileKey 0 gives
// kind 0, fileKey 7 gives kind 3. The path is stored as a pointer in both cases, so the caller's
// text must outlive the key.
SharedCacheKey MakeKey(const wchar_t* path, uint64_t fileKey)
{
    SharedCacheKey key{};
    key.kind = fileKey ? kSharedCacheKeyFileKey : kSharedCacheKeyPath;
    key.path = path;
    key.fileKey = fileKey;
    return key;
}

void TraceCacheError(SharedCacheClient* client, const wchar_t* step, int code)
{
    wchar_t text[kSharedCacheErrorTextUnits] = {};
    // ErrorText can itself fail, for example with 120 when its entry point is not bound; the trace
    // then carries the number alone.
    if (client->ErrorText(code, kSharedCacheErrorTextUnits, text) != 0)
        text[0] = 0;
    // Ends the text even if the component filled all 256 units.
    text[kSharedCacheErrorTextUnits - 1] = 0;
    Trace(TraceLevel::Warning, L"shared cache: %s failed (%d) %s", step, code, text);
}

// A query's result, freed with the cache's free call when it goes out of scope or is let go early.
class QueryResult {
public:
    // Takes no reference of its own, so declare it after the SharedCacheUse it draws on:
    // destruction runs in reverse, and the result is freed while the client is still held.
    explicit QueryResult(SharedCacheClient* client) : client_(client) {}
    ~QueryResult() { Free(); }
    QueryResult(const QueryResult&) = delete;
    QueryResult& operator=(const QueryResult&) = delete;

    void** Put() { return &result_; }
    const uint8_t* Record() const { return static_cast<const uint8_t*>(result_); }
    void Free()
    {
        if (result_)
            client_->FreeQuery(result_);
        result_ = nullptr;
    }

private:
    SharedCacheClient* client_;
    void* result_ = nullptr;
};

}  // namespace

BOOL QuerySharedCacheEntry(const wchar_t* path, uint64_t fileKey, uint32_t* digestFlags, uint8_t* digest,
                           int* code)
{
    *code = 0;
    *digestFlags = 0;
    if (!Engine().device)
        return FALSE;
    SharedCacheUse cache;
    if (!cache)
        return FALSE;
    const SharedCacheKey key = MakeKey(path, fileKey);
    QueryResult result(cache.get());
    *code = cache->Query(&key, kQueryDigest, result.Put());
    if (*code != 0) {
        TraceCacheError(cache.get(), L"digest query", *code);
        return FALSE;
    }
    if (!result.Record())
        return FALSE;
    if (!ReadCacheRecordDigest(result.Record(), CacheRecordSize(result.Record()), cache->ZeroBlock(), digestFlags,
                               digest)) {
        Trace(TraceLevel::Warning, L"shared cache: digest record too short");
        return FALSE;
    }
    return TRUE;
}

int ReadSharedCacheSigner(const wchar_t* path, ValidationEntry* entry)
{
    SharedCacheUse cache;
    if (!cache)
        return ERROR_NO_DATA;
    const SharedCacheKey key = MakeKey(path, entry->fileKey);
    QueryResult result(cache.get());
    const int code = cache->Query(&key, kQuerySigner, result.Put());
    // A missing entry is an ordinary answer, so -13 becomes ERROR_NO_DATA without a trace; other
    // codes are traced and passed on.
    if (code == kSharedCacheNoEntry)
        return ERROR_NO_DATA;
    if (code != 0) {
        TraceCacheError(cache.get(), L"signer query", code);
        return code;
    }
    const uint8_t* der = nullptr;
    uint32_t derSize = 0;
    if (!ReadCacheRecordFirstCertificate(result.Record(), CacheRecordSize(result.Record()), &der, &derSize))
        return ERROR_NO_DATA;
    void* trust = Engine().trust;
    // Both names or neither: if the issuer fails after the subject was written, both are emptied.
    if (!FormatCertificateName(trust, der, derSize, false, entry->signerSubject, kTextUnits) ||
        !FormatCertificateName(trust, der, derSize, true, entry->signerIssuer, kTextUnits)) {
        entry->signerSubject[0] = 0;
        entry->signerIssuer[0] = 0;
        return ERROR_NO_DATA;
    }
    return 0;
}

// The queried record is copied and freed before the write: a held result counts as a call in
// flight, and a reconnect that began meanwhile would hold back the write while waiting for it.
int StoreChainInSharedCache(const wchar_t* path, const ValidationEntry* entry)
{
    if (!(entry->statusFlags & kStatusVerified) || !Engine().cache)
        return 0;
    CertificateRecord* signer = FindCachedCertificate(Engine().cache, entry->signerKey);
    if (!signer)
        return 0;
    // The lookup only shows that the signer is cached; the chain itself is fetched by key further
    // down, so the record can go back at once.
    ReleaseRecord(signer);
    SharedCacheUse cache;
    if (!cache)
        return 0;
    const SharedCacheKey key = MakeKey(path, entry->fileKey);
    uint8_t prefix[kCacheRecordPrefix];
    {
        QueryResult result(cache.get());
        const int code = cache->Query(&key, kQueryChain, result.Put());
        if (code != 0) {
            TraceCacheError(cache.get(), L"chain query", code);
            return code;
        }
        // Checked before the copy, which would otherwise read past the end of a short record.
        if (CacheRecordSize(result.Record()) < kCacheRecordPrefix) {
            Trace(TraceLevel::Warning, L"shared cache: record too short for a chain");
            return ERROR_INVALID_DATA;
        }
        std::memcpy(prefix, result.Record(), kCacheRecordPrefix);
    }
    CertificateList chain;
    if (!GetCachedCertChain(Engine().cache, entry->signerKey, &chain))
        return ERROR_OUTOFMEMORY;
    if (chain.count == 0)
        return 0;
    uint32_t size = 0;
    uint8_t* record = BuildCacheChainRecord(prefix, chain, &size);
    FreeCertificateList(&chain);
    if (!record)
        return ERROR_OUTOFMEMORY;
    const int code = cache->Write(&key, record);
    FreeMemory(record);
    if (code != 0)
        TraceCacheError(cache.get(), L"chain write", code);
    return code;
}

}  // namespace validation

/*
 * Load tries GetFromCache, then ReadRow, then FallbackToDefault, and stops at the first that
 * succeeds. The record object is both the loader and the value kept in the cache, so a hit
 * overwrites the caller's whole object. A row that was read is copied into the shared map under
 * its mutex, while the built-in keys go to the caller alone.
 */
#include "security/TvTokenKeyStore.h"

#include "storage/DbSchema.h"
#include "base/QELConstants.h"
#include "storage/TvDatabase.h"
#include "storage/TvQELDatabase.h"
#include "etwlogging/TvQELLogger.h"

#include <map>
#include <mutex>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kLoad = L"Torvan::TVQEL::CTvTokenKeyStore::Load";
constexpr const wchar_t* kFallbackToDefault = L"Torvan::TVQEL::CTvTokenKeyStore::FallbackToDefault";

// Filled by table reads only; entries are never replaced while the process runs.
struct KeyCache {
    std::mutex mutex;
    std::map<std::wstring, CTvTokenKeyStore> records;
};

// Built on first use; the language makes the initialisation of a local static thread-safe.
KeyCache& Cache() {
    static KeyCache cache;
    return cache;
}

}  // namespace

bool CTvTokenKeyStore::Load(const std::wstring& appId) {
    // Set before ReadRow, which caches a copy of the whole object: the cached record then carries
    // its id.
    m_appId = appId;
    if (GetFromCache(appId, *this)) return true;
    if (ReadRow(appId)) return true;
    // Logged before the default keys are considered, so this line alone does not mean that Load
    // fails.
    QELLOG_ERROR(kLoad, L"Failed to get keys for %s", appId.c_str());
    if (Constants::IsDefaultKeyAppId(appId)) return FallbackToDefault(appId);
    return false;
}

bool CTvTokenKeyStore::GetFromCache(const std::wstring& appId, CTvTokenKeyStore& record) {
    KeyCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    const auto it = cache.records.find(appId);
    if (it == cache.records.end()) return false;
    record = it->second;
    return true;
}

bool CTvTokenKeyStore::ReadRow(const std::wstring& appId) {
    CTvQELDatabase database;
    if (!database.OpenV2(GetDatabaseForTable(Constants::TB_KEYSTORE), false, true, L"", false, true)) return false;
    {
        CTvDbStatement statement(database);
        if (!statement.PrepareBound(L"SELECT app_key,shared_key,vendor_id,hash_iterations,secure_padding_length,"
                                    L"security_type,security_version FROM tb_keystore WHERE app_id=?;",
                                    {appId}))
            return false;
        // Without a row the key fields stay as they were, since nothing has been written to them
        // yet.
        if (!statement.Step()) return false;
        std::int64_t iterations = m_hashIterations, padding = m_securePaddingLength;
        statement.GetText(0, m_appKey);
        statement.GetText(1, m_sharedKey);
        statement.GetText(2, m_vendorId);
        statement.GetInt64(3, iterations);
        statement.GetInt64(4, padding);
        statement.GetText(5, m_securityType);
        statement.GetText(6, m_securityVersion);
        m_hashIterations = static_cast<std::int32_t>(iterations);
        m_securePaddingLength = static_cast<std::int32_t>(padding);
    }
    // The cache lock is taken inside the file lock, never the other way round.
    KeyCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Two threads can both miss the cache and read the row; emplace keeps the first record and
    // ignores the second.
    cache.records.emplace(appId, *this);
    return true;
}

bool CTvTokenKeyStore::FallbackToDefault(const std::wstring& appId) {
    const Constants::DefaultKeyRecord& keys = Constants::DefaultKeys();
    m_appKey = keys.appKey;
    m_sharedKey = keys.sharedKey;
    m_vendorId = keys.vendorId;
    m_securityType = keys.securityType;
    m_securityVersion = keys.securityVersion;
    m_hashIterations = keys.hashIterations;
    m_securePaddingLength = keys.securePaddingLength;
    QELLOG_INFO(kFallbackToDefault, L"Returning Default keys for %s", appId.c_str());
    return true;
}

}  // namespace Torvan::TVQEL

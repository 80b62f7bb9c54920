/*
 * Keeps each application's metering text in a process-wide map in front of its table. The first
 * successful PerformDbSync fills the map, and from then on reads are answered from it alone, so a
 * change made directly in the table is not seen until the process starts again. SetPPMeteringInfo
 * checks a text, writes the table and then the map, without needing the synchronisation first.
 */
#include "policydata/TvPPMeteringInfo.h"

#include "Logging/LockedStringMap.h"
#include "policydata/TvAppIdStore.h"
#include "policydata/TvPolicyDefault.h"
#include "etwlogging/TvQELLogger.h"

#include <atomic>

namespace Torvan::TVQEL {

namespace {

// Built on first use, so it is ready whatever the order in which other static objects are set up.
LockedStringMap& Cache() {
    static LockedStringMap cache;
    return cache;
}

// Set until the first synchronisation from the table worked.
std::atomic<bool> g_syncPending{true};

}  // namespace

bool CTvPPMeteringInfo::PerformDbSync() {
    static constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvPPMeteringInfo::PerformDbSync";
    if (!g_syncPending.load()) {
        QELLOG_TRACK(kMethod, L"Sync from db already happened");
        return true;
    }
    QELLOG_INFO(kMethod, L"Performing Sync from db");
    CTvAppIdStore::Pairs rows;
    if (!CTvAppIdStore::GetPPMeteringInfo(rows)) {
        QELLOG_ERROR(kMethod, L"Sync from db Failed");
        return false;
    }
    for (const auto& [appId, text] : rows) Cache().Set(appId, text);
    // Cleared last, so a caller that finds it cleared also finds the rows in the map. A failed
    // read leaves it set and the next call tries again.
    g_syncPending.store(false);
    return true;
}

bool CTvPPMeteringInfo::GetPPMeteringInfo(const std::wstring& appId, CTvPPMeteringRequest& request) {
    if (!PerformDbSync()) {
        QELLOG_INFO(L"Torvan::TVQEL::CTvPPMeteringInfo::GetPPMeteringInfo", L"AppId PPMeteringInfo db sync failed");
        return false;
    }
    std::wstring text;
    if (!Cache().Get(appId, text)) return false;
    // A text written to the table behind the service's back may no longer pass: it is not sent.
    return request.Load(text);
}

bool CTvPPMeteringInfo::SetPPMeteringInfo(const std::wstring& appId, const std::wstring& text) {
    static constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvPPMeteringInfo::SetPPMeteringInfo";
    if (TvPolicyDefault::IsInternalAppId(appId)) {
        QELLOG_INFO(kMethod, L" %s app is core QEL app,setting PPMeteringInfo not allowed", appId.c_str());
        return false;
    }
    // Every pair becomes a request header: nothing that could end a header line is stored.
    CTvPPMeteringRequest parsed;
    parsed.FromJson(text);
    for (const auto& [name, value] : parsed.pairs) {
        if (!CTvPPMeteringRequest::IsSafeHeaderName(name) || !CTvPPMeteringRequest::IsSafeHeaderValue(value)) {
            QELLOG_ERROR(kMethod, L"Metering text for %s app refused: a pair cannot stand in a request header",
                         appId.c_str());
            return false;
        }
    }
    if (!CTvAppIdStore::StorePPMeteringInfo(appId, text)) {
        QELLOG_ERROR(kMethod, L"Updating Cache and DB for %s app with %s PPMeteringInfo failed", appId.c_str(),
                     text.c_str());
        return false;
    }
    // Follows the table write, so a text that could not be stored is not used until a restart
    // drops it.
    Cache().Set(appId, text);
    QELLOG_INFO(kMethod, L"Stored PPMeteringInfo %s in local cache for app %s", text.c_str(), appId.c_str());
    return true;
}

}  // namespace Torvan::TVQEL

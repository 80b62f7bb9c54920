/*
 * Bundles service discovery, policy, properties and the clock, and gives callers a defined answer
 * when one of them is missing or fails. ForService fills the bundle from the configuration or with
 * the built-in objects. The other methods go through these pointers, checking for null first.
 * Discover turns an application's discovery answer into a list of entries, and UrlsOf gives the
 * URLs to use for one entry.
 */
#include "cdc/CdcServices.h"

#include "base/ITvPolicyAccess.h"
#include "base/ITvPropertyStore.h"
#include "base/ModuleConfig.h"
#include "base/TvClock.h"
#include "discovery/TvServiceDiscoveryAccess.h"
#include "policy/PropertyStore.h"
#include "policy/TvPolicyAccess.h"
#include "policydata/TvPolicyDefault.h"
#include "policydata/TvPolicySerializer.h"


namespace Torvan::TVQEL {

namespace {

// The property store of tb_cdcproperties behind the interface the cloud-data objects use.
class PolicyPropertyStore : public ITvPropertyStore {
public:
    bool Get(const std::wstring& name, std::wstring& value) override { return PropertyStore::Get(name, value); }
    bool Set(const std::wstring& name, const std::wstring& value) override { return PropertyStore::Set(name, value); }
};

}  // namespace

CdcServices CdcServices::ForService(const ModuleConfig& config) {
    // Static because the returned bundle holds just a pointer to it, and copies of the bundle may
    // live for long.
    static PolicyPropertyStore properties;
    // The clock is left unset here, so Now reads the system clock through TvClock.
    CdcServices services;
    services.discovery = &CTvServiceDiscoveryAccess::Instance();
    services.policy = config.m_pPolicyAccess ? config.m_pPolicyAccess : &CTvPolicyAccess::Instance();
    services.properties = config.m_pPropertyStore ? config.m_pPropertyStore : &properties;
    return services;
}

std::int64_t CdcServices::Now() const {
    return clock ? clock() : TvClock::Now();
}

bool CdcServices::LoadPolicy(const std::wstring& appId, int mode, const TvComponent* parent,
                             PolicyGeneralSettings& settings) const {
    CTvPolicySerializer defaults;
    TvPolicyDefault::FillDefaultPolicy(appId, defaults);
    // The defaults are handed out before anything can fail, so the settings are usable even when
    // the result is false.
    settings = defaults.generalSettings;
    if (!policy) return false;
    // Loaded into a copy, because a load that fails halfway could leave changed fields and the
    // caller is promised the plain defaults.
    PolicyGeneralSettings loaded = settings;
    if (!policy->LoadPolicySettings(appId, loaded, parent, mode)) return false;
    settings = loaded;
    return true;
}

std::wstring CdcServices::GetProperty(const std::wstring& name) const {
    std::wstring value;
    // Whatever a failed read may have left in the string is dropped.
    if (properties && !properties->Get(name, value)) value.clear();
    return value;
}

bool CdcServices::SetProperty(const std::wstring& name, const std::wstring& value) const {
    return properties && properties->Set(name, value);
}

bool CdcServices::Discover(const std::wstring& appId, const TvComponent* parent, ServiceList& services,
                           bool& incomplete) const {
    services.clear();
    incomplete = false;
    if (!discovery) return false;
    std::wstring answer;
    if (!discovery->GetSerializedSDInfo(appId, false, true, parent, answer)) return false;
    for (const std::wstring& name : discovery->GetServiceEntries(answer)) {
        SDServiceEntry entry;
        // An unreadable entry stays in the list: for the names A, B and C with B unreadable, the
        // caller gets three entries, `incomplete` is set and the result is still true.
        if (!discovery->FindServiceEntry(answer, name, entry)) {
            incomplete = true;
            entry = SDServiceEntry{};
        }
        // Set after the reset above, which would otherwise wipe the name.
        entry.service_name = name;
        services.push_back(std::move(entry));
    }
    return true;
}

// The order is the order of preference as listed, and an entry without URLs gives an empty list.
std::vector<std::wstring> UrlsOf(const SDServiceEntry& entry) {
    std::vector<std::wstring> urls;
    if (!entry.primary_url.empty()) urls.push_back(entry.primary_url);
    if (!entry.secondary_url.empty()) urls.push_back(entry.secondary_url);
    return urls;
}

}  // namespace Torvan::TVQEL

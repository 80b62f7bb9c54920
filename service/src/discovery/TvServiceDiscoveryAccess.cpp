/*
 * Turns each call into work on objects that live only as long as the call, so nothing carries over
 * from one call to the next. URL lookups and the fetch of a whole answer go through a
 * CTvServiceDiscovery; the answer leaves as JSON text. That text is the input of GetServiceEntries
 * and FindServiceEntry, which parse it again with SDInfo and need no discovery object. A caller
 * can therefore fetch once and look up several services in the same text.
 */
#include "discovery/TvServiceDiscoveryAccess.h"

#include "discovery/TvServiceDiscovery.h"
#include "discovery/TvServiceDiscoverySerializer.h"

namespace Torvan::TVQEL {

bool CTvServiceDiscoveryAccess::GetServersForService(const std::wstring& appId, bool fallBackToCore, bool staleAllowed,
                                                     const TvComponent* parent, const std::wstring& serviceName,
                                                     std::vector<std::wstring>& urls, std::wstring* newServiceName) {
    CTvServiceDiscovery discovery(appId, fallBackToCore, staleAllowed);
    if (parent) discovery.SetParent(*parent);
    return discovery.GetServersForService(serviceName, urls, newServiceName);
}

bool CTvServiceDiscoveryAccess::GetServersWithError(const std::wstring& appId, bool fallBackToCore, bool staleAllowed,
                                                    const std::wstring& serviceName, std::vector<std::wstring>& urls,
                                                    CTvErrorInfo& error) {
    CTvServiceDiscovery discovery(appId, fallBackToCore, staleAllowed);
    if (discovery.GetServersForService(serviceName, urls, nullptr)) return true;
    // The error belongs to this discovery object, so it must be copied out before the object goes
    // out of scope. On success the caller's error is left untouched.
    discovery.GetLastError(error);
    return false;
}

bool CTvServiceDiscoveryAccess::GetSerializedSDInfo(const std::wstring& appId, bool fallBackToCoreApp,
                                                    bool staleCacheAllowed, const TvComponent* parent,
                                                    std::wstring& answer) {
    CTvServiceDiscovery discovery(appId, fallBackToCoreApp, staleCacheAllowed);
    if (parent) discovery.SetParent(*parent);
    SDRequest request;
    request.application_id = appId;
    request.op = L"get";
    SDInfo info;
    if (!discovery.GetSerializedSDInfo(request, info)) return false;
    return info.ToJson(answer);
}

std::vector<std::wstring> CTvServiceDiscoveryAccess::GetServiceEntries(const std::wstring& answer) {
    SDInfo info;
    std::vector<std::wstring> names;
    // Text that is no valid answer gives an empty list, just as a valid answer without services
    // does.
    if (!info.FromJson(answer)) return names;
    for (const SDServiceEntry& entry : info.GetServiceEntries()) names.push_back(entry.service_name);
    return names;
}

bool CTvServiceDiscoveryAccess::FindServiceEntry(const std::wstring& answer, const std::wstring& serviceName,
                                                 SDServiceEntry& entry) {
    SDInfo info;
    return info.FromJson(answer) && info.FindServiceEntry(serviceName, entry);
}

CTvServiceDiscoveryAccess& CTvServiceDiscoveryAccess::Instance() {
    static CTvServiceDiscoveryAccess access;
    return access;
}

}  // namespace Torvan::TVQEL

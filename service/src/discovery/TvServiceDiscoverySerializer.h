// The records and JSON documents of service discovery: what a caller asks for, the body sent to
// the discovery service, its answer (applications, each with its services) as parsed, cached and
// handed on, the answer as a client application sees it, and the names of the cloud services.
#pragma once

#include "base/ITvServiceDiscoveryAccess.h"
#include "base/JsonUtils.h"
#include "base/StringUtils.h"

#include <functional>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

// The only way any component names a cloud service.
namespace ServiceNames {
inline constexpr const wchar_t* kBasicEnroll = L"QEL_Basic_Enroll";
inline constexpr const wchar_t* kContextEnroll = L"QEL_Context_Enroll";
inline constexpr const wchar_t* kCommandTracker = L"QEL_CommandTracker";
inline constexpr const wchar_t* kPolicy = L"QEL_Policy";
inline constexpr const wchar_t* kPolicyOrch = L"QEL_Policy_Orch";
inline constexpr const wchar_t* kLns = L"QEL_LNS";
inline constexpr const wchar_t* kMsg = L"QEL_MSG";
inline constexpr const wchar_t* kGns = L"QEL_GNS";
inline constexpr const wchar_t* kEnrollment = L"QEL_Enrollment";
inline constexpr const wchar_t* kGenAnalytics = L"QEL_GenAnalytics";
inline constexpr const wchar_t* kDataAnalytics = L"QEL_DataAnalytics";
inline constexpr const wchar_t* kCustomPolicy = L"QEL_Custom_Policy";
}  // namespace ServiceNames

// The service name under which the discovery exchange itself is reported.
inline constexpr const wchar_t* kDiscoveryServiceName = L"Discovery";

enum SDOperation : int {
    kSDOperationGet = 0,
    kSDOperationAdd = 1,
    kSDOperationUpdate = 2,
    kSDOperationReset = 3,
    kSDOperationUnknown = 4,
};

// The word trimmed, compared without regard to case with "get", "add", "upd" and "reset".
int ParseSDOperation(std::wstring op);

struct SDRequest {
    std::wstring application_id;
    std::wstring op;
    stringutils::PairList routing_params;
    std::wstring pp_version;
    // A stored answer counts only when its routing parameters equal these; when false, the stored
    // routing parameters are sent again.
    bool compareRoutingParams = false;
    // The stored ETag goes into If-None-Match.
    bool sendEtag = true;

    // A client application's request: member names are matched without regard to case. False for
    // text that is no JSON, an application id outside 1..64 characters, an empty op, or a routing
    // parameter with an empty name or value.
    bool FromJson(const std::wstring& text);
};

struct SDAppListItem {
    std::wstring application_id;
    std::wstring pp_version;
    stringutils::PairList routing_params;  // left out of the JSON when empty
};

// The body of the POST to the discovery service.
struct SDRequestDocument {
    std::vector<SDAppListItem> app_list;
    std::wstring locale;
    std::wstring client_id;
    std::wstring nonce;
    std::wstring op;
    std::wstring sdk_version;
    std::wstring env;

    bool ToJson(std::wstring& out) const;
};

// The request body for `request`: the stored identity (no network), the module configuration's
// locale and the stored environment's prefix.
std::wstring BuildDiscoveryRequest(const SDRequest& request);

struct SDAppEntry {
    std::wstring application_id;
    std::wstring ttl;  // absolute expiry, seconds since 1970, once stored
    std::wstring profile_status;
    std::wstring deviceid;
    std::wstring hwid;
    std::wstring swid;
    std::wstring data_status;  // "fresh" or "stale"
    // Both hold every string member as read: the extra members carry unlisted ones (such as
    // "primary_id") through; the partner values are replaced by the stored ones for clients.
    stringutils::PairList partnerValues;
    stringutils::PairList extraMembers;
    std::vector<SDServiceEntry> urls;
    // Not in the JSON: the routing parameters of the stored row.
    stringutils::PairList routingParams;

    void Read(const jsonutils::Value& object);
    void Write(jsonutils::Value& object, jsonutils::Allocator& allocator) const;
};

// Reads the partner values of one application; the core SDK passes the partner-value store's Get.
using PartnerValueReader = std::function<bool(const std::wstring& appId, stringutils::PairList& pairs)>;

// A discovery answer: applications in document order; only the first one is ever consulted.
struct SDInfo {
    std::vector<SDAppEntry> entries;

    // Drops the previous entries in every case. Valid when the root is a non-empty array whose
    // first entry has an application id, a ttl and a profile status. The first entry's URLs are
    // normalised, and one that is not https is dropped (every later request carries tokens).
    bool FromJson(const std::wstring& text);
    bool ToJson(std::wstring& out) const;
    // Appends an empty entry first when there is none.
    SDAppEntry& FirstAppEntry();
    // Exact, case-sensitive comparison of the service name, in the first entry only.
    bool FindServiceEntry(const std::wstring& serviceName, SDServiceEntry& entry) const;
    std::vector<SDServiceEntry> GetServiceEntries() const;
    // "fresh" while now is before the first entry's ttl, else "stale".
    void MarkDataStatus();
    // The answer for a client application: the first entry gets the stored device id, the
    // hardware and software ids and the application's partner values.
    std::wstring ToClientJson(const PartnerValueReader& readPartnerValues);
};

void ReadPartnerValuesFromDB(SDAppEntry& entry, const PartnerValueReader& readPartnerValues);

// Cuts what follows a "(" and makes a non-empty URL end with "/".
std::wstring NormaliseServiceUrl(std::wstring url);

// The trimmed string members of `value` (or of its object member `name`, when given).
void JsonReadStringMap(const jsonutils::Value& value, const std::wstring& name, stringutils::PairList& out);

}  // namespace Torvan::TVQEL

/*
 * Decides whether a stored discovery answer may serve a request, and checks the parameter count of
 * a client operation. Both parameter lists are folded into maps with lower-case names, so order
 * and name case drop out before the comparison. The check also edits the request, so it has to run
 * before the web exchange that reads sendEtag.
 */
#include "discovery/TvSDRoutingParam.h"

#include "etwlogging/TvQELLogger.h"

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kCheck = L"Torvan::TVQEL::CTvSDRoutingParam::RoutingParamsCheck";

// Later duplicates replace earlier ones.
stringutils::StringMap ByLowerCaseName(const stringutils::PairList& params) {
    stringutils::StringMap map;
    for (const auto& [name, value] : params) map[ToLower(name)] = value;
    return map;
}

}  // namespace

bool CTvSDRoutingParam::RoutingParamsCheck(SDRequest& request, SDInfo stored, bool& same, bool fresh) {
    // No stored entry counts as an empty list, which equals a request without parameters.
    // "Region=eu" matches "region=eu", but "region=EU" does not.
    const stringutils::PairList storedParams =
        stored.entries.empty() ? stringutils::PairList{} : stored.entries.front().routingParams;
    same = stringutils::AreMapsEqual(ByLowerCaseName(request.routing_params), ByLowerCaseName(storedParams));
    const std::wstring& appId = request.application_id;
    if (!request.compareRoutingParams || same) {
        if (fresh) {
            QELLOG_TRACK(kCheck,
                         request.compareRoutingParams
                             ? L"Routing params are equal, so returning info from cache. appid:%s"
                             : L"Routing params need not be compared, so returning info from cache. appid:%s",
                         appId.c_str());
        }
        return fresh;
    }
    QELLOG_INFO(kCheck, L"Routing params are not equal. Updating ETag to emptystring");
    // With the ETag sent, the server could answer 304 and confirm an answer that was made for
    // other parameters.
    request.sendEtag = false;
    return false;
}

bool CTvSDRoutingParam::IsValidForOperation(int op, stringutils::PairList params) {
    switch (op) {
        case kSDOperationAdd: return !params.empty();
        case kSDOperationUpdate: return params.size() >= 2;
        case kSDOperationReset: return true;
        default: return false;
    }
}

}  // namespace Torvan::TVQEL

// Routing parameters of discovery requests: whether a stored answer still fits the parameters a
// request carries, and how many parameters each client operation needs.
#pragma once

#include "discovery/TvServiceDiscoverySerializer.h"

namespace Torvan::TVQEL {

class CTvSDRoutingParam {
public:
    // `same`: the request's parameters equal the stored first entry's (names without regard to
    // case, values exactly, order aside). True when the stored answer is to be used: it is fresh
    // and either the request does not compare or the parameters are the same. A comparing request
    // with other parameters loses its ETag.
    static bool RoutingParamsCheck(SDRequest& request, SDInfo stored, bool& same, bool fresh);
    // "add" needs one parameter, "upd" two, "reset" none; every other operation is refused.
    static bool IsValidForOperation(int op, stringutils::PairList params);
};

}  // namespace Torvan::TVQEL

// Per-application name/value pairs ("partner values") in tb_partnervalues of core.db: written
// by context enrollment when the values read from the registry change, read by discovery and
// the context-enrollment request.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Torvan::TVQEL {

class CTvDatabase;

class CTvPartnerValueStore {
public:
    using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

    // The pairs of one application, or of every application for "*"; true when any was read.
    static bool Get(const std::wstring& appId, Pairs& pairs);
    // Makes the stored pairs of the application those passed: new names are inserted, changed
    // values updated and names the list lacks deleted, all in one transaction. True when the
    // table holds the passed pairs afterwards.
    static bool Store(const std::wstring& appId, const Pairs& pairs);
    // The query shared by both, on an open database.
    static bool GetInternal(const std::wstring& appId, CTvDatabase& database, Pairs& pairs);
};

}  // namespace Torvan::TVQEL

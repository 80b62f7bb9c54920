// What service discovery keeps between runs: the last answer of the discovery service for each
// application, with the routing parameters it was asked with, its expiry time and its ETag
// (tb_servicediscovery in core.db and pp.db, with a process-wide row cache).
#pragma once

#include "discovery/TvServiceDiscoverySerializer.h"

#include <string>

namespace Torvan::TVQEL {

class CTvDatabase;

class CTvServiceDiscoveryStore {
public:
    // True when a row was found and its answer parses into a valid one; the first entry then
    // carries the row's ttl and routing parameters.
    static bool Read(const SDRequest& request, SDInfo& answer);
    // True for a non-empty cached ETag or a stored row (whose ETag may be empty).
    static bool GetEtag(const SDRequest& request, std::wstring& etag);
    // Whether the file holds a row for the application; false when the count could not be read.
    static bool Exists(CTvDatabase& db, const std::wstring& appId, bool& exists);
    // Writes the row into every file that holds the table; true only when every file took it.
    static bool Store(const SDRequest& request, const stringutils::PairList& routingParams,
                      const std::wstring& sdjson, const std::wstring& ttl, const std::wstring& etag);
    // Marks the application's row expired (ttl "0"); false when no file holds a row for it.
    static bool ExpireTtl(const SDRequest& request);
};

}  // namespace Torvan::TVQEL

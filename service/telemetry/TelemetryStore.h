// tb_telemetrystore: the aggregation model's aggregates between a stop and the next start, one
// JSON text per row.
#pragma once

#include <string>
#include <vector>

namespace Torvan::TVQEL::Telemetry {

class TelemetryStore {
public:
    static std::vector<std::wstring> LoadAll();
    // One transaction: the table is emptied first when asked, then one row per text with a
    // new id. False when a statement or the commit failed: the table then holds what it held.
    static bool StoreAll(const std::vector<std::wstring>& texts, bool clearFirst);
    static bool Clear();
};

}  // namespace Torvan::TVQEL::Telemetry

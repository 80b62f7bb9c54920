// Healing of the database files: re-creates a damaged or missing file from its script and copies
// back what can still be read; checks all three files at service start.
#pragma once

#include "storage/TvDatabase.h"

#include <string>

namespace Torvan {
namespace TVQEL {

namespace Telemetry {
class SessionWrap;
}

class DbRepair {
public:
    // Keeps a copy of the damaged file (stem + "corrupt.db"), re-creates the file and restores its
    // tables from that copy; core.db is also topped up from pp.db and the stored client id.
    static bool FixDB(Telemetry::SessionWrap* session, const std::wstring& folder, const std::wstring& name);
    // The file exists, opens, passes the integrity check and holds every table of its script.
    static bool IsDBOk(Telemetry::SessionWrap* session, const std::wstring& folder, const std::wstring& name);
    // The same check, telling a file that is damaged or missing from one that another connection
    // held locked through the busy wait (and so could not be checked).
    static DbIntegrity Inspect(Telemetry::SessionWrap* session, const std::wstring& folder, const std::wstring& name);
    // Checks and, where needed, heals all three files; a locked file is left alone. False when
    // core.db or pp.db is damaged and not healed; report.db beyond repair does not stop the service.
    static bool Validate(Telemetry::SessionWrap* session, const std::wstring& folder);
};

}  // namespace TVQEL
}  // namespace Torvan

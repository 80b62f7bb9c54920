// Moves the database files aside before an upgrade and rebuilds them afterwards from those
// copies, with the fix-ups a new version needs.
#pragma once

#include <string>

namespace Torvan {
namespace TVQEL {

namespace Telemetry {
class SessionWrap;
}

class DBSetup {
public:
    // Each file (and the single file of earlier versions) is copied to its backup name and then
    // removed; a file whose copy failed stays.
    static bool Backup(const std::wstring& folder);
    // Re-creates the three files from the backup copies present; the copies are removed only
    // once the new files are in place.
    static bool Restore(Telemetry::SessionWrap* session, const std::wstring& folder);
};

}  // namespace TVQEL
}  // namespace Torvan

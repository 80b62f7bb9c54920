// Creates a set of database files from their scripts and fills them by copying tables from other
// files: the machinery behind repair, restore after an upgrade and first creation. A file that is
// created anew is built beside its final name and only put in place once it is complete and
// committed, so an interrupted run never leaves a half-made file under the real name.
#pragma once

#include "storage/TvDatabase.h"
#include "base/VersionText.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Torvan {
namespace TVQEL {

namespace Telemetry {
class SessionWrap;
}

// The product version recorded in the "qel_version" property.
inline constexpr const wchar_t* kQelVersionText = kProductVersion;

class DbModel {
public:
    explicit DbModel(Telemetry::SessionWrap* session = nullptr);
    // A model that was not closed discards its uncommitted work and the files it was building.
    ~DbModel();
    DbModel(const DbModel&) = delete;
    DbModel& operator=(const DbModel&) = delete;

    bool Init(const std::wstring& folder, const std::vector<std::wstring>& names);
    void SetExceptionTables(const std::vector<std::wstring>& tables);
    bool IsException(const std::wstring& table) const;

    bool Create(const std::wstring& folder, const std::vector<std::wstring>& names, bool dropAndRecreate);
    bool Copy(const std::vector<std::wstring>& sources, bool dropAndRecreate);
    bool CopyTable(const std::wstring& table, CTvDatabase& source, CTvDatabase& destination, int& rows);
    bool CopyTables(const std::vector<std::wstring>& tables, const std::wstring& sourceName,
                    const std::wstring& destinationName, bool onlyIntoEmpty);
    bool ExecuteQuery(const std::wstring& table, const std::wstring& sql);
    bool RestoreClientId(const std::wstring& clientId);
    bool SetProperty(const std::wstring& name, const std::wstring& value);
    // Commits and closes every open file and puts newly built files in place; false when any of
    // them could not be committed or put in place.
    bool Close();

    // Whether the model holds `name` open (any letter case).
    bool IsOpen(const std::wstring& name) const;
    // The form of a client id: 45 characters with "-" at position 32.
    static bool IsClientIdForm(const std::wstring& clientId);

private:
    struct OpenFile {
        std::shared_ptr<CTvDatabase> db;
        std::wstring path;       // the file's real name
        std::wstring buildPath;  // where a new file is built; empty for a file opened in place
        bool usable = true;      // false when its script failed: never put in place
    };

    OpenFile* Find(const std::wstring& name);
    void AddEvent(const wchar_t* type, const std::wstring& text);
    void Discard();

    std::map<std::wstring, OpenFile> m_open;
    std::vector<std::wstring> m_names;
    std::vector<std::wstring> m_exceptions;
    std::wstring m_folder;
    Telemetry::SessionWrap* m_session;
};

}  // namespace TVQEL
}  // namespace Torvan

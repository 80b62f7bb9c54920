// Each application's enrollment data as context enrollment keeps it (tb_appData in pp.db), one row
// per application.
#pragma once

#include "base/StringUtils.h"

#include <string>

namespace Torvan::TVQEL {

class CTvDatabase;

class AppDataStore {
public:
    // False when the application has no row; a NULL data column leaves `data` as it was.
    static bool Get(const std::wstring& appId, std::wstring& data);
    // The same, telling a missing row (true, `found` false) from a read that failed (false).
    static bool Read(const std::wstring& appId, std::wstring& data, bool& found);
    // Appends (app id, data) of every row; true when the query ran.
    static bool GetAll(stringutils::PairList& out);
    // Replaces the application's row in one transaction, so a failed write keeps the old data.
    static bool Store(const std::wstring& appId, const std::wstring& data);
    static bool Delete(const std::wstring& appId);
    static bool QueryPairs(CTvDatabase& db, const std::wstring& sql, stringutils::PairList& out);
};

}  // namespace Torvan::TVQEL

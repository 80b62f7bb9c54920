/*
 * Reads and deletes the row that ties a token to its event ids. Either call opens the database for
 * itself and keeps nothing between calls, so reading the ids and deleting the token are separate
 * steps.
 */
#include "analytics/AsyncUploadStore.h"

#include "analytics/EventRows.h"
#include "base/JsonUtils.h"
#include "storage/TvQELDatabase.h"

namespace Torvan::TVQEL {

std::vector<std::wstring> AsyncUploadStore::GetEventIds(const std::wstring& tokenId) {
    std::vector<std::wstring> ids;
    if (tokenId.empty()) return ids;
    CTvQELDatabase db;
    if (!Analytics::OpenReportDb(db, L"tb_iosasync", true)) return ids;
    std::vector<std::wstring> row;
    if (!db.QueryRow(L"select eventids from tb_iosasync where token_id IN (?) ", {tokenId}, row) || row.empty() ||
        row[0].empty())
        return ids;
    // Cleared so that nothing a failed parse may have left in the list is returned.
    if (!jsonutils::ParseStringArray(row[0], ids)) ids.clear();
    return ids;
}

bool AsyncUploadStore::DeleteToken(const std::wstring& tokenId) {
    if (tokenId.empty()) return false;
    CTvQELDatabase db;
    if (!Analytics::OpenReportDb(db, L"tb_iosasync", true)) return false;
    return db.ExecuteBound(L"DELETE FROM tb_iosasync WHERE token_id IN (?)", {tokenId});
}

}  // namespace Torvan::TVQEL

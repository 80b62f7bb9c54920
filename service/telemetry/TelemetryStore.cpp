/*
 * Keeps a list of JSON texts in one database table and reads it back. Each method opens its own
 * database object through Open, so no connection is shared between calls. StoreAll works inside a
 * transaction, while Clear is a single statement.
 */
#include "telemetry/TelemetryStore.h"

#include "base/StringUtils.h"
#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"

namespace Torvan::TVQEL::Telemetry {

namespace {
bool Open(CTvQELDatabase& db) {
    return db.OpenV2(GetDatabaseForTable(L"tb_telemetrystore"), false, true, L"", false, true);
}
}  // namespace

std::vector<std::wstring> TelemetryStore::LoadAll() {
    std::vector<std::wstring> texts;
    CTvQELDatabase db;
    // A database that can't be opened gives the same empty list as an empty table.
    if (!Open(db)) return texts;
    CTvDbStatement statement(db);
    if (!statement.Prepare(L"select id,jsonvalue  from tb_telemetrystore ")) return texts;
    while (statement.Step()) {
        std::wstring json;
        // Columns count from 0, so 1 is jsonvalue; the id is not returned.
        statement.GetText(1, json);
        texts.push_back(json);
    }
    return texts;
}

bool TelemetryStore::StoreAll(const std::vector<std::wstring>& texts, bool clearFirst) {
    CTvQELDatabase db;
    if (!Open(db)) return false;
    CTvDbTransaction transaction(db);
    if (!transaction.IsActive()) return false;
    if (clearFirst && !db.Execute(L"DELETE FROM tb_telemetrystore ")) return false;
    // An insert that fails takes the whole call back, so the rows stored before stay whole rather
    // than lose the aggregates that were not written.
    CTvDbStatement insert(db);
    if (!insert.Prepare(L"Insert into tb_telemetrystore(id,jsonvalue) values(?,?)")) return false;
    for (const std::wstring& text : texts)
        if (!insert.RunBound({stringutils::NewGuidString(), text})) return false;
    // The statement is finished before the commit, so none is still open when the transaction
    // ends.
    insert.Finalize();
    return transaction.Commit();
}

bool TelemetryStore::Clear() {
    CTvQELDatabase db;
    if (!Open(db)) return false;
    return db.Execute(L"DELETE FROM tb_telemetrystore ");
}

}  // namespace Torvan::TVQEL::Telemetry

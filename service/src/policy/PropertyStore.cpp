/*
 * Reads and writes named values in tb_cdcproperties through a process-wide cache. A read opens the
 * database only on a cache miss, and a write reaches the cache only once the database has taken
 * it, so both paths leave the cache holding values that were read from or written to the table.
 */
#include "policy/PropertyStore.h"

#include "Logging/LockedStringMap.h"
#include "base/QELConstants.h"
#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"

#include <ctime>

namespace Torvan::TVQEL {

namespace {

bool Open(CTvQELDatabase& db) {
    return db.OpenV2(GetDatabaseForTable(Constants::TB_CDCPROPERTIES), false, true, L"", false, true);
}

}  // namespace

LockedStringMap& PropertyCache() {
    static LockedStringMap cache;
    return cache;
}

bool PropertyStore::Get(const std::wstring& name, std::wstring& value) {
    if (name.empty()) return false;
    if (PropertyCache().Get(name, value)) return true;
    CTvQELDatabase db;
    if (!Open(db)) return false;
    CTvDbStatement statement(db);
    if (!statement.PrepareBound(L"select value from tb_cdcproperties where name=?", {name}) || !statement.Step())
        return false;
    statement.GetText(0, value);
    // Only found values are cached; a missing name is looked up in the database again next time.
    PropertyCache().Set(name, value);
    return true;
}

bool PropertyStore::Set(const std::wstring& name, const std::wstring& value) {
    if (name.empty()) return false;
    CTvQELDatabase db;
    if (!Open(db)) return false;
    return SetInDb(name, value, &db);
}

bool PropertyStore::SetIfAbsent(const std::wstring& name, const std::wstring& value) {
    std::wstring stored;
    // A stored empty string counts as absent and is overwritten.
    if (Get(name, stored) && !stored.empty()) return true;
    return Set(name, value);
}

bool PropertyStore::SetInDb(const std::wstring& name, const std::wstring& value, CTvDatabase* database) {
    if (!database || name.empty()) return false;
    // The order matches the placeholders of both statements below: value, lastupdated, name.
    // Changing one statement's column order means changing the other and this list.
    const std::vector<std::wstring> values{value, std::to_wstring(static_cast<long long>(std::time(nullptr))), name};
    const bool written =
        database->UpdateOrInsert(L"update tb_cdcproperties set value=? ,lastupdated=?  where name=? ",
                                 L"Insert into tb_cdcproperties(value,lastupdated,name) values(?,?,?)", values);
    if (written) PropertyCache().Set(name, value);
    return written;
}

}  // namespace Torvan::TVQEL

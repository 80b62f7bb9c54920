// The settings kept as properties under a failure at every statement step: a value set over a
// stored one reports success only when written, the cached value follows the file, and the next
// run writes it.
#include "policy/PropertyStore.h"

#include "Logging/LockedStringMap.h"
#include "service/src/storage/StoreFaultSweep.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using namespace storagetest;

namespace Torvan::TVQEL {
LockedStringMap& PropertyCache();
}

TEST(PropertyStoreFaults, EveryStepOfASettingWrittenFailingInTurn) {
    TempFolder folder{L"propfault"};
    ActiveConfig config{folder.Path()};
    ASSERT_TRUE(PropertyStore::Set(L"flip_count", L"1"));
    const auto file = [&] {
        return Rows(folder.File(L"core.db"), L"SELECT value FROM tb_cdcproperties WHERE name='flip_count'");
    };
    SweepRoad road;
    road.arrange = [&] {
        CTvDatabase db;
        ASSERT_TRUE(OpenPlain(db, folder.File(L"core.db")));
        ASSERT_TRUE(db.Execute(L"UPDATE tb_cdcproperties SET value='1' WHERE name='flip_count'"));
        PropertyCache().Set(L"flip_count", L"1");
    };
    road.run = [] { return PropertyStore::Set(L"flip_count", L"2"); };
    road.stored = [&] {
        const RowSet rows = file();
        std::wstring cached;
        PropertyStore::Get(L"flip_count", cached);
        if (rows != RowSet{{cached}}) return Stored::Broken;
        return cached == L"1" ? Stored::Before : cached == L"2" ? Stored::After : Stored::Broken;
    };
    RecordSweep("setting", SweepSteps(road));
}

// The property store: reads through its cache, update-or-insert writes with their time stamps,
// set-if-absent, and the cache hiding later changes of the table.
#include "policy/PropertyStore.h"

#include "PolicyTestSupport.h"
#include "storage/TvQELDatabase.h"

using namespace Torvan::TVQEL;
using namespace policytest;

namespace {

// Gives each test its own data folder, while the cache behind PropertyStore is shared by the whole
// process. A test therefore sees the table through Get just for a name not used before, and Row is
// the way to see what was really written.
class PropertyStoreTest : public ::testing::Test {
protected:
    storagetest::TempFolder folder{L"props"};
    // Must stay below folder: members are built in declaration order, and this one reads
    // folder.Path().
    storagetest::ActiveConfig config{folder.Path()};

    // Reads the table with plain SQL, past the cache. The third column counts the rows of that
    // name, so a second insert would show as "2". The result is empty when the file can't be
    // opened or no row matches.
    std::vector<std::wstring> Row(const std::wstring& name) {
        CTvDatabase db;
        std::vector<std::wstring> row;
        if (storagetest::OpenPlain(db, folder.File(L"core.db")))
            db.QueryRow(L"SELECT value, lastupdated, (SELECT COUNT(*) FROM tb_cdcproperties WHERE name=?1) "
                        L"FROM tb_cdcproperties WHERE name=?1",
                        {name}, row);
        return row;
    }
    // Each test takes its own names: the cache lives as long as the process.
    static std::wstring Name(const wchar_t* base) { return base + stringutils::NewGuidString(); }
};

}  // namespace

TEST_F(PropertyStoreTest, GetSetAndUpdate) {
    const std::wstring name = Name(L"p-");
    std::wstring value = L"untouched";
    EXPECT_FALSE(PropertyStore::Get(name, value));
    EXPECT_EQ(value, L"untouched");
    EXPECT_FALSE(PropertyStore::Get(L"", value));
    EXPECT_FALSE(PropertyStore::Set(L"", L"x"));
    // A null database makes the write fail; the Set below then starts from a name that has no
    // value yet.
    EXPECT_FALSE(PropertyStore::SetInDb(name, L"x", nullptr));

    ASSERT_TRUE(PropertyStore::Set(name, L"one"));
    ASSERT_TRUE(PropertyStore::Get(name, value));
    EXPECT_EQ(value, L"one");
    ASSERT_TRUE(PropertyStore::Set(name, L"two"));
    const auto row = Row(name);
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[0], L"two");
    EXPECT_NEAR(std::stoll(row[1]), Now(), 5);
    EXPECT_EQ(row[2], L"1");  // updated, not inserted again
    // Names are exact.
    EXPECT_FALSE(PropertyStore::Get(L"P" + name.substr(1), value));
}

TEST_F(PropertyStoreTest, TheCacheAnswersRepeatedReads) {
    const std::wstring name = Name(L"c-");
    {
        CTvQELDatabase db;
        ASSERT_TRUE(db.OpenV2(L"core.db", false, true, L"", false, true));
        // Besides the row, this write leaves "first" in the cache. The table says "changed" after
        // the next block, yet Get still answers "first".
        ASSERT_TRUE(PropertyStore::SetInDb(name, L"first", &db));
    }
    {
        CTvDatabase db;
        ASSERT_TRUE(storagetest::OpenPlain(db, folder.File(L"core.db")));
        ASSERT_TRUE(db.ExecuteBound(L"UPDATE tb_cdcproperties SET value='changed' WHERE name=?", {name}));
    }
    std::wstring value;
    ASSERT_TRUE(PropertyStore::Get(name, value));
    EXPECT_EQ(value, L"first");

    // A name read from the table for the first time is cached from then on.
    const std::wstring other = Name(L"t-");
    {
        CTvDatabase db;
        ASSERT_TRUE(storagetest::OpenPlain(db, folder.File(L"core.db")));
        ASSERT_TRUE(db.ExecuteBound(L"INSERT INTO tb_cdcproperties(name,value,lastupdated) VALUES(?,'v','1')", {other}));
    }
    ASSERT_TRUE(PropertyStore::Get(other, value));
    EXPECT_EQ(value, L"v");
    // With the file gone, the second Get can succeed just from the cache.
    std::filesystem::remove(folder.File(L"core.db"));
    ASSERT_TRUE(PropertyStore::Get(other, value));
}

TEST_F(PropertyStoreTest, SetIfAbsent) {
    const std::wstring name = Name(L"a-");
    ASSERT_TRUE(PropertyStore::SetIfAbsent(name, L"first"));
    // True means the name has a value, not that this call wrote it: "second" is dropped and
    // "first" stays.
    ASSERT_TRUE(PropertyStore::SetIfAbsent(name, L"second"));
    std::wstring value;
    ASSERT_TRUE(PropertyStore::Get(name, value));
    EXPECT_EQ(value, L"first");

    const std::wstring blank = Name(L"b-");
    // A stored empty text counts as absent, so SetIfAbsent replaces it with "filled".
    ASSERT_TRUE(PropertyStore::Set(blank, L""));
    ASSERT_TRUE(PropertyStore::SetIfAbsent(blank, L"filled"));
    ASSERT_TRUE(PropertyStore::Get(blank, value));
    EXPECT_EQ(value, L"filled");
}

// The three creation scripts, the table catalogue built from them and the derived file names.
#include "storage/DbSchema.h"

#include "base/StringUtils.h"

#include <qel/BuildConfig.h>

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;

// Checks the schema lookups with small case tables: file name to type number, type or file name to
// creation script, file to tables, table to files, and a file name to its backup and corrupt
// names. The tests share no state and can run in any order. Most compare the returned bool and the
// output argument separately, so a refusal also fixes what the caller's variable holds afterwards.
// The type numbers 0, 1 and 2 follow the order in which the file names are listed.
TEST(DbSchema, FileNamesAndTypes) {
    // The entry already present must survive: the names are appended to the caller's vector.
    std::vector<std::wstring> names{L"already"};
    EXPECT_TRUE(GetDatabaseFileNames(names));
    EXPECT_EQ(names, (std::vector<std::wstring>{L"already", L"core.db", L"pp.db", L"report.db"}));

    struct Case { const wchar_t* name; bool ok; int type; };
    const Case cases[] = {{L"core.db", true, 0}, {L"PP.DB", true, 1}, {L"Report.Db", true, 2},
                          {L"qel.db", false, -1}, {L"", false, -1}, {L"core", false, -1}};
    for (const Case& c : cases) {
        int type = -1;
        EXPECT_EQ(GetDatabaseType(c.name, type), c.ok) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
    }
}

TEST(DbSchema, ScriptsByTypeAndByFileName) {
    // Starts non-empty so that the final check proves the refusals clear it; it is read after all
    // three, so it does not show which call did.
    std::wstring script = L"left over";
    EXPECT_FALSE(GetCreationScript(3, script));
    EXPECT_FALSE(GetCreationScript(-1, script));
    EXPECT_FALSE(GetCreationScriptForFile(L"other.db", script));
    EXPECT_TRUE(script.empty());

    std::wstring core, upper;
    ASSERT_TRUE(GetCreationScript(0, core));
    ASSERT_TRUE(GetCreationScriptForFile(L"CORE.DB", upper));
    EXPECT_EQ(core, upper);

    // Statements follow each other with nothing between; every one but the seed creates a table.
    for (int type = 0; type < 3; ++type) {
        std::wstring text;
        ASSERT_TRUE(GetCreationScript(type, text));
        // A text ending in ';' splits into one extra empty piece, which the loop below leaves out.
        // A ';' inside a value would also split, and the prefix check would then fail on the
        // remainder.
        const auto pieces = stringutils::Split(text, L';');
        ASSERT_FALSE(pieces.empty());
        EXPECT_TRUE(pieces.back().empty()) << "script " << type << " ends with ';'";
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            // The seed is the last statement of script 0, just before the empty tail: with 5
            // pieces, i = 3 is the seed and i = 4 is never visited.
            const bool seed = type == 0 && i + 2 == pieces.size();
            // Searching backwards from position 0 can match only at the start, so even a space or
            // line break before a statement fails.
            EXPECT_EQ(pieces[i].rfind(seed ? L"INSERT INTO tb_keystore(" : L"CREATE TABLE tb_", 0), 0u)
                << "script " << type << " piece " << i;
        }
    }
    // The seed carries the build's default keys.
    EXPECT_NE(core.find(BuildConfig::kDefaultAppKey), std::wstring::npos);
    EXPECT_NE(core.find(BuildConfig::kDefaultSharedKey), std::wstring::npos);
}

TEST(DbSchema, TablesOfEachFile) {
    struct Case { const wchar_t* file; std::size_t count; };
    for (const Case& c : {Case{L"core.db", 17}, Case{L"pp.db", 12}, Case{L"report.db", 5}, Case{L"PP.DB", 12}}) {
        std::vector<std::wstring> tables;
        ASSERT_TRUE(GetTablesForDatabase(c.file, tables)) << c.file;
        EXPECT_EQ(tables.size(), c.count) << c.file;
    }
    std::vector<std::wstring> pp;
    GetTablesForDatabase(L"pp.db", pp);
    // The list holds the lower-case spelling, so an exact comparison with tb_appData misses,
    // although the lookups by table ignore case.
    EXPECT_NE(std::find(pp.begin(), pp.end(), L"tb_appdata"), pp.end());
    EXPECT_EQ(std::find(pp.begin(), pp.end(), L"tb_appData"), pp.end());

    std::vector<std::wstring> none;
    EXPECT_FALSE(GetTablesForDatabase(L"", none));
    EXPECT_FALSE(GetTablesForDatabase(L"qel.db", none));
    EXPECT_TRUE(none.empty());
}

TEST(DbSchema, FilesOfATable) {
    struct Case { const wchar_t* table; std::vector<std::wstring> files; };
    const Case cases[] = {
        {L"tb_servicediscovery", {L"core.db", L"pp.db"}},
        {L"TB_POLICY", {L"core.db", L"pp.db"}},
        {L"tb_custompolicy", {L"core.db", L"pp.db"}},
        {L"tb_events", {L"report.db"}},
        {L"tb_keystore", {L"core.db"}},
        {L"tb_appData", {L"pp.db"}},
        {L"tb_nosuchtable", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::wstring> files{L"stale"};
        // The expected result follows from the list: no files means false. The stale entry must be
        // gone in both outcomes.
        EXPECT_EQ(GetDatabasesForTable(c.table, files), !c.files.empty()) << c.table;
        EXPECT_EQ(files, c.files) << c.table;
    }
    std::vector<std::wstring> files{L"stale"};
    EXPECT_FALSE(GetDatabasesForTable(L"", files));
}

TEST(DbSchema, DatabaseForTable) {
    struct Case { const wchar_t* table; const wchar_t* file; };
    // A table held by both core.db and pp.db resolves to core.db, and so does an unknown one, so
    // that answer does not prove the table exists.
    const Case cases[] = {{L"tb_appData", L"pp.db"},      {L"TB_APPDATA", L"pp.db"},   {L"tb_appdata", L"pp.db"},
                          {L"tb_policy", L"core.db"},     {L"tb_events", L"report.db"}, {L"tb_unknown", L"core.db"},
                          {L"tb_qelinstrumentation", L"core.db"}, {L"", L""}};
    for (const Case& c : cases) EXPECT_EQ(GetDatabaseForTable(c.table), c.file) << c.table;
}

TEST(DbSchema, DerivedFileNames) {
    struct Case { const wchar_t* name; bool ok; const wchar_t* backup; const wchar_t* corrupt; };
    // The suffix goes before the last dot, and the name need not be a known database: qel.db is
    // accepted here though GetDatabaseType refuses it.
    const Case cases[] = {
        {L"core.db", true, L"coreprev.db", L"corecorrupt.db"},
        {L"report.db", true, L"reportprev.db", L"reportcorrupt.db"},
        {L"qel.db", true, L"qelprev.db", L"qelcorrupt.db"},
        {L"a.b.db", true, L"a.bprev.db", L"a.bcorrupt.db"},
        {L"nodot", false, L"", L""},
        {L"", false, L"", L""},
    };
    for (const Case& c : cases) {
        std::wstring backup, corrupt;
        EXPECT_EQ(GetBackupFileName(c.name, backup), c.ok) << c.name;
        EXPECT_EQ(GetCorruptFileName(c.name, corrupt), c.ok) << c.name;
        EXPECT_EQ(backup, c.backup) << c.name;
        EXPECT_EQ(corrupt, c.corrupt) << c.name;
    }
}

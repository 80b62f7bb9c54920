// The token key store: stored rows, the cache that keeps a first read, and the built-in defaults
// that only the three built-in application ids get.
#include "security/TvTokenKeyStore.h"

#include "base/QELConstants.h"
#include "service/src/storage/StorageTestSupport.h"
#include "storage/TvQELDatabase.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using namespace storagetest;

namespace {

// Checks where a token key store takes its fields from when Load is asked for an application id:
// the process-wide cache, a row of tb_keystore in core.db, or the built-in defaults. The fixture
// gives a test its own folder and makes it the active data folder, so Load and the helpers that
// edit the table meet in the same core.db. Rows must be written before the first Load of their id,
// because a row once read is served from memory afterwards. Defaults take the other path and leave
// the cache empty.
class TokenKeyStoreTest : public ::testing::Test {
protected:
    // core.db with its script's seed rows, then `sql` run on it.
    void Run(const std::wstring& sql, const std::vector<std::wstring>& parameters = {}) {
        CTvQELDatabase database;
        ASSERT_TRUE(database.OpenV2(L"core.db", false, true, L"", false, true));
        ASSERT_TRUE(database.ExecuteBound(sql, parameters)) << stringutils::ToUtf8(database.GetLastErrorText());
    }
    void InsertRow(const std::vector<std::wstring>& values) {
        Run(L"INSERT INTO tb_keystore(app_id,app_key,shared_key,vendor_id,hash_iterations,secure_padding_length,"
            L"security_type,security_version) VALUES(?,?,?,?,?,?,?,?)",
            values);
    }

    // The folder must stay declared before the configuration, which is built from its path and
    // destroyed first.
    TempFolder m_folder;
    ActiveConfig m_config{m_folder.Path()};
};

// Serves both the seeded rows and the fallback, so the script's rows and the defaults in code have
// to agree on these fields.
void ExpectDefaults(const CTvTokenKeyStore& keys) {
    const Constants::DefaultKeyRecord& d = Constants::DefaultKeys();
    EXPECT_EQ(keys.m_appKey, d.appKey);
    EXPECT_EQ(keys.m_sharedKey, d.sharedKey);
    EXPECT_EQ(keys.m_vendorId, L"8943a890-c513-11e3-be43-ef8523d0c858");
    EXPECT_EQ(keys.m_securityType, L"1");
    EXPECT_EQ(keys.m_securityVersion, L"V1");
    EXPECT_EQ(keys.m_hashIterations, 1000);
    EXPECT_EQ(keys.m_securePaddingLength, 6);
}

}  // namespace

TEST_F(TokenKeyStoreTest, SeedRowsCarryTheBuiltInKeys) {
    for (const wchar_t* id : {Constants::CoreAppId, Constants::SecondInternalAppId}) {
        CTvTokenKeyStore keys;
        ASSERT_TRUE(keys.Load(id));
        EXPECT_EQ(keys.m_appId, id);
        ExpectDefaults(keys);
    }
}

TEST_F(TokenKeyStoreTest, AStoredRowIsReadOnceAndKeptForTheProcess) {
    // The cache outlives the fixture and its folder, so a row test needs an id that no other test
    // loads; a shared id could return the other test's keys.
    const std::wstring id = L"0a0a0a0a-1111-2222-3333-444444444444";
    InsertRow({id, L"APPKEY-CUSTOM-1234", L"c2hhcmVk", L"vendor-x", L"1200", L"4", L"1", L"V1"});
    CTvTokenKeyStore first;
    ASSERT_TRUE(first.Load(id));
    EXPECT_EQ(first.m_appKey, L"APPKEY-CUSTOM-1234");
    EXPECT_EQ(first.m_sharedKey, L"c2hhcmVk");
    EXPECT_EQ(first.m_vendorId, L"vendor-x");
    EXPECT_EQ(first.m_hashIterations, 1200);
    EXPECT_EQ(first.m_securePaddingLength, 4);
    EXPECT_EQ(first.m_securityType, L"1");
    EXPECT_EQ(first.m_securityVersion, L"V1");

    // A change to the table is not seen once the application's keys were read.
    Run(L"UPDATE tb_keystore SET app_key='CHANGED-KEY-5678' WHERE app_id=?", {id});
    CTvTokenKeyStore second;
    ASSERT_TRUE(second.Load(id));
    EXPECT_EQ(second.m_appKey, L"APPKEY-CUSTOM-1234");
    CTvTokenKeyStore cached;
    ASSERT_TRUE(CTvTokenKeyStore::GetFromCache(id, cached));
    EXPECT_EQ(cached.m_appId, id);
    EXPECT_EQ(cached.m_hashIterations, 1200);

    // Copies carry every field.
    CTvTokenKeyStore copy = second;
    // Self-assignment must leave the fields as they were; an assignment that cleared its target
    // first would lose vendor-x and the padding length 4.
    copy = copy;
    EXPECT_EQ(copy.m_vendorId, L"vendor-x");
    EXPECT_EQ(copy.m_securePaddingLength, 4);
}

TEST_F(TokenKeyStoreTest, NumbersAreReadFromTheirTexts) {
    const std::wstring id = L"0b0b0b0b-1111-2222-3333-444444444444";
    InsertRow({id, L"APPKEY-CUSTOM-1234", L"s", L"v", L"abc", L"12x", L"1", L"V1"});
    CTvTokenKeyStore keys;
    ASSERT_TRUE(keys.Load(id));
    // Conversion takes the leading digits and ignores the rest: "abc" has none and gives 0, "12x"
    // gives 12. Neither text makes Load fail.
    EXPECT_EQ(keys.m_hashIterations, 0);
    EXPECT_EQ(keys.m_securePaddingLength, 12);
}

TEST_F(TokenKeyStoreTest, DefaultsOnlyForTheExactBuiltInIdsAndNeverCached) {
    // With the seed rows gone, a successful Load can only come from the defaults.
    Run(L"DELETE FROM tb_keystore");
    LogCapture log;
    CTvTokenKeyStore krv;
    ASSERT_TRUE(krv.Load(Constants::KRVAppId));
    ExpectDefaults(krv);
    EXPECT_TRUE(log.Contains("Failed to get keys for d2a94b5c-2ddd-4917-b9ab-c4c01fcc4a43")) << log.Text();
    EXPECT_TRUE(log.Contains("Returning Default keys for d2a94b5c-2ddd-4917-b9ab-c4c01fcc4a43")) << log.Text();
    CTvTokenKeyStore probe;
    // Had the defaults been cached, the row inserted next would stay unseen until the process
    // ended.
    EXPECT_FALSE(CTvTokenKeyStore::GetFromCache(Constants::KRVAppId, probe));

    // The next request reads the table again.
    InsertRow({Constants::KRVAppId, L"KRV-STORED-KEY-01", L"krvshared", L"v", L"1100", L"2", L"1", L"V1"});
    CTvTokenKeyStore stored;
    ASSERT_TRUE(stored.Load(Constants::KRVAppId));
    EXPECT_EQ(stored.m_appKey, L"KRV-STORED-KEY-01");

    // Another letter case is another application: no row, no defaults.
    for (const wchar_t* id : {L"E4924AD0-C513-11E3-BE43-EF8523D0C858", L"ffffffff-0000-0000-0000-000000000000"}) {
        CTvTokenKeyStore keys;
        EXPECT_FALSE(keys.Load(id)) << stringutils::ToUtf8(id);
        // A failed Load still records the requested id but leaves the keys empty, so the return
        // value has to be checked before they are used.
        EXPECT_EQ(keys.m_appId, id);
        EXPECT_TRUE(keys.m_appKey.empty());
        EXPECT_TRUE(keys.m_sharedKey.empty());
        EXPECT_TRUE(log.Contains("Failed to get keys for " + stringutils::ToUtf8(id))) << log.Text();
    }
}

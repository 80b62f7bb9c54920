// The event store over real database files: events stored, read in row order and removed;
// registrations written, replaced, removed and fixed up; the identity checks and their texts.
#include "runtime/QelEventStore.h"

#include "storage/DbSchema.h"
#include "base/QELConstants.h"
#include "service/src/storage/StorageTestSupport.h"
#include "storage/TvQELDatabase.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using storagetest::ActiveConfig;
using storagetest::CountRows;
using storagetest::LogCapture;
using storagetest::ReadOne;
using storagetest::TempFolder;

namespace {

// Puts the same application in both fields, because StoreEvent refuses a filled ppAppid that
// differs from eventAppid. Tests of that rule overwrite eventAppid afterwards.
QELEvent::Packet MakePacket(std::wstring app, std::wstring id, std::wstring category, std::wstring data = L"d",
                            std::wstring version = L"v1") {
    QELEvent::Packet p;
    p.ppAppid = app;
    p.eventAppid = app;
    p.eventid = std::move(id);
    p.category = std::move(category);
    p.eventdata = std::move(data);
    p.version = std::move(version);
    return p;
}

// The fifth argument is registrationdata and the sixth passthrudata, so a test that cares about
// passthrudata has to give both.
QELEvent::Registration MakeRegistration(std::wstring app, std::wstring id, std::wstring category,
                                        std::wstring eventApp, std::wstring regData = L"{}",
                                        std::wstring passthru = L"p") {
    QELEvent::Registration r;
    r.ppAppid = std::move(app);
    r.eventid = std::move(id);
    r.category = std::move(category);
    r.eventAppid = std::move(eventApp);
    r.registrationdata = std::move(regData);
    r.passthrudata = std::move(passthru);
    return r;
}

class EventStoreTest : public ::testing::Test {
protected:
    // Opens the file of a table directly, as the store does.
    void Open(CTvQELDatabase& db, const wchar_t* table) {
        // An ASSERT in a helper leaves the helper and not the test, so after a failed open the
        // calling test goes on with a database that is not open.
        ASSERT_TRUE(db.OpenV2(GetDatabaseForTable(table), false, true, L"", false, true));
    }

    // The folder must stay declared before the configuration: members are built in this order, and
    // the configuration takes the folder's path. They are destroyed in reverse, so the folder
    // outlasts it.
    TempFolder m_folder;
    ActiveConfig m_config{m_folder.Path()};
};

}  // namespace

// Row ids are texts but have to sort as numbers: "9" comes before "10", although '9' is the
// greater character. Numbers come before other texts, and the empty text counts as one of those.
// "07" and "7" have the same value yet are still ordered one way; if neither were less, an ordered
// map would treat them as one key.
TEST(RowIdOrder, NumbersInTheirOrderThenOtherTexts) {
    const RowIdOrder less;
    struct Case { const wchar_t* a; const wchar_t* b; bool expected; };
    for (const Case& c : {Case{L"9", L"10", true}, Case{L"10", L"9", false}, Case{L"2", L"10", true},
                          Case{L"10", L"11", true}, Case{L"11", L"11", false}, Case{L"123456789012", L"99", false},
                          Case{L"7", L"x", true}, Case{L"x", L"7", false}, Case{L"a", L"b", true},
                          Case{L"", L"1", false}, Case{L"07", L"7", true}, Case{L"7", L"07", false}}) {
        EXPECT_EQ(less(c.a, c.b), c.expected) << c.a << " < " << c.b;
    }
}

// Storing lower-cases the application, event id and category; eventdata and version come back as
// they were given.
TEST_F(EventStoreTest, StoredEventsReadBackLowerCasedInRowOrder) {
    QelEventStore::EventMap none;
    // An empty table gives false, as a database that cannot be opened does, so the result alone
    // does not tell the two apart.
    EXPECT_FALSE(QelEventStore::GetEvents(none)) << "an empty table";
    ASSERT_TRUE(QelEventStore::StoreEvent(MakePacket(L"App1", L"Login", L"Account", L"Data Case", L"V1")));
    ASSERT_TRUE(QelEventStore::StoreEvent(MakePacket(L"App1", L"Login", L"Account", L"Data Case", L"V1")));
    QELEvent::Packet anonymous = MakePacket(L"", L"e", L"c");
    ASSERT_TRUE(QelEventStore::StoreEvent(anonymous));

    QelEventStore::EventMap events;
    ASSERT_TRUE(QelEventStore::GetEvents(events));
    ASSERT_EQ(events.size(), 3u);
    auto it = events.begin();
    const QELEvent::Packet first = it->second;
    // The table has a single appid column, and reading a row fills both application fields from
    // it.
    EXPECT_EQ(first.ppAppid, L"app1");
    EXPECT_EQ(first.eventAppid, L"app1");
    EXPECT_EQ(first.eventid, L"login");
    EXPECT_EQ(first.category, L"account");
    EXPECT_EQ(first.eventdata, L"Data Case");
    EXPECT_EQ(first.version, L"V1");
    // Copied before the iterator moves on, to be compared with the key of the next row.
    const std::wstring firstId = it->first;
    ++it;
    EXPECT_NE(it->first, firstId) << "the same packet twice is two rows";
    EXPECT_EQ(it->second.eventid, L"login");
    ++it;
    EXPECT_EQ(it->second.ppAppid, L"");
    EXPECT_EQ(it->second.eventAppid, L"");
}

// Four packets are refused, for an empty id, an empty category and two application mismatches;
// "app" beside "APP" is a mismatch because this comparison heeds letter case.
TEST_F(EventStoreTest, PacketsThatAreRefused) {
    LogCapture log;
    struct Case { const wchar_t* pp; const wchar_t* eventApp; const wchar_t* id; const wchar_t* category; };
    for (const Case& c : {Case{L"a", L"a", L"", L"cat"}, Case{L"a", L"a", L"id", L""},
                          Case{L"a", L"b", L"id", L"cat"}, Case{L"app", L"APP", L"id", L"cat"}}) {
        QELEvent::Packet p = MakePacket(c.pp, c.id, c.category);
        p.eventAppid = c.eventApp;
        EXPECT_FALSE(QelEventStore::StoreEvent(p)) << c.pp << "/" << c.eventApp << "/" << c.id << "/" << c.category;
    }
    EXPECT_TRUE(log.Contains("packet eventappid=APP not matching with ppAppid=app"));
    QELEvent::Packet otherApp = MakePacket(L"", L"id", L"cat");
    otherApp.eventAppid = L"target";  // an empty ppAppid may name any event application
    EXPECT_TRUE(QelEventStore::StoreEvent(otherApp));
    CTvQELDatabase db;
    Open(db, Constants::TB_QELEVENTCACHE);
    // One row, from the accepted packet: the four refused ones wrote nothing.
    EXPECT_EQ(CountRows(db, L"tb_qeleventcache"), 1);
    // The column takes its value from eventAppid, since ppAppid was empty here.
    EXPECT_EQ(ReadOne(db, L"SELECT appid FROM tb_qeleventcache"), L"target");
}

// The result says whether every listed row was there to remove; a missing one does not stop the
// others from being removed.
TEST_F(EventStoreTest, RemovingRowsReportsTheOnesAlreadyGone) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(QelEventStore::StoreEvent(MakePacket(L"a", L"e", L"c")));
    QelEventStore::EventMap events;
    ASSERT_TRUE(QelEventStore::GetEvents(events));
    std::vector<std::wstring> ids;
    for (const auto& entry : events) ids.push_back(entry.first);
    ASSERT_EQ(ids.size(), 3u);
    // An empty list counts as a failure, not as a removal with nothing to do.
    EXPECT_FALSE(QelEventStore::RemoveEventsById({}));
    EXPECT_TRUE(QelEventStore::RemoveEventsById({ids[1]}));
    // Row ids[1] went in the call before, which makes the result false, while ids[0] and ids[2]
    // are removed by this call.
    EXPECT_FALSE(QelEventStore::RemoveEventsById({ids[0], ids[1], ids[2]})) << "row " << ids[1] << " was gone";
    // The map is emptied as it is passed, so no entries from the earlier read remain. False here
    // means that the table has no rows left.
    EXPECT_FALSE(QelEventStore::GetEvents(events = {})) << "the others were still removed";
}

// The identity is made of all four fields, compared without letter case. The second call matches
// the first and replaces r1 and p1 by r2 and p2; the third differs in ppAppid and gets its own
// row, which leaves two.
TEST_F(EventStoreTest, RegisteringTheSameIdentityAgainReplacesItsData) {
    std::wstring error;
    ASSERT_TRUE(QelEventStore::RegisterAppToEvent(MakeRegistration(L"App", L"Login", L"Account", L"B", L"r1", L"p1"),
                                                  error));
    ASSERT_TRUE(QelEventStore::RegisterAppToEvent(MakeRegistration(L"app", L"LOGIN", L"account", L"b", L"r2", L"p2"),
                                                  error));
    ASSERT_TRUE(QelEventStore::RegisterAppToEvent(MakeRegistration(L"other", L"login", L"account", L"b"), error));
    EXPECT_EQ(error, L"");
    std::vector<QELEvent::Registration> stored;
    ASSERT_TRUE(QelEventStore::GetAppRegistration(stored));
    ASSERT_EQ(stored.size(), 2u);
    // Picks the row by its application, so the test does not depend on the order in which
    // registrations are read.
    const auto& mine = stored[0].ppAppid == L"app" ? stored[0] : stored[1];
    EXPECT_EQ(mine.eventid, L"login");
    EXPECT_EQ(mine.category, L"account");
    EXPECT_EQ(mine.eventAppid, L"b");
    EXPECT_EQ(mine.registrationdata, L"r2");
    EXPECT_EQ(mine.passthrudata, L"p2");

    // Removal ignores letter case too. The same call in lower case then fails because the row is
    // gone, and the one after it because its event id is empty.
    EXPECT_TRUE(QelEventStore::UnregisterAppFromEvent(MakeRegistration(L"APP", L"login", L"Account", L"B")));
    EXPECT_FALSE(QelEventStore::UnregisterAppFromEvent(MakeRegistration(L"app", L"login", L"account", L"b")));
    EXPECT_FALSE(QelEventStore::UnregisterAppFromEvent(MakeRegistration(L"app", L"", L"account", L"b")));
    // Emptied before the second read, so the count cannot include entries from the first.
    stored.clear();
    ASSERT_TRUE(QelEventStore::GetAppRegistration(stored));
    EXPECT_EQ(stored.size(), 1u);
}

// Inserts rows directly, since registering refuses an empty event application. Both '' and NULL
// are to be read as the row's own appid, and a filled value such as 'x' is to be kept.
TEST_F(EventStoreTest, RowsWithoutEventApplicationCountForTheirOwnApp) {
    {
        CTvQELDatabase db;
        Open(db, Constants::TB_QELEVENTCONTEXT);
        ASSERT_TRUE(db.Execute(
            L"INSERT INTO tb_qeleventcontext (appid, eventid, category, registrationdata, passthrudata, eventappid) "
            L"VALUES ('a1', 'e', 'c', 'r', 'p', ''), ('a2', 'e', 'c', 'r', 'p', NULL), ('a3', 'e', 'c', 'r', 'p', 'x')"));
    }
    std::vector<QELEvent::Registration> stored;
    ASSERT_TRUE(QelEventStore::GetAppRegistration(stored));
    ASSERT_EQ(stored.size(), 3u);
    for (const auto& r : stored) EXPECT_EQ(r.eventAppid, r.ppAppid == L"a3" ? L"x" : r.ppAppid);

    // The read above filled the gaps in the returned entries; this call writes them into the
    // table.
    QelEventStore::FillEmptyEventAppIds();
    CTvQELDatabase db;
    Open(db, Constants::TB_QELEVENTCONTEXT);
    // Read with plain SQL, because GetAppRegistration would show "a1" even if the row had not been
    // changed.
    EXPECT_EQ(ReadOne(db, L"SELECT eventappid FROM tb_qeleventcontext WHERE appid = 'a1'"), L"a1");
    EXPECT_EQ(ReadOne(db, L"SELECT eventappid FROM tb_qeleventcontext WHERE appid = 'a2'"), L"a2");
    EXPECT_EQ(ReadOne(db, L"SELECT eventappid FROM tb_qeleventcontext WHERE appid = 'a3'"), L"x");
}

// The caller receives the names of the empty fields as the error text, and the table stays without
// a row.
TEST_F(EventStoreTest, InvalidRegistrationIsRefusedBeforeTheDatabase) {
    std::wstring error;
    EXPECT_FALSE(QelEventStore::RegisterAppToEvent(MakeRegistration(L"", L"e", L"", L"b"), error));
    EXPECT_EQ(error, L"ppAppid category :empty");
    CTvQELDatabase db;
    Open(db, Constants::TB_QELEVENTCONTEXT);
    EXPECT_EQ(CountRows(db, L"tb_qeleventcontext"), 0);
}

// The error text is both input and output. A valid identity leaves it alone. An empty ppAppid
// replaces it, while the other empty fields add their names to it, in the order category, id,
// eventAppid, followed by ":empty". So "old " with no category and no event application becomes
// "old category eventAppid :empty", but "x" with no ppAppid becomes "ppAppid :empty".
TEST(EventStoreIdentity, ValidityTexts) {
    LogCapture log;
    struct Case {
        QELEvent::Identity identity;
        const wchar_t* before;
        bool valid;
        const wchar_t* after;
    };
    const Case cases[] = {
        {{L"p", L"e", L"c", L"a"}, L"kept", true, L"kept"},
        {{L"", L"", L"", L""}, L"old", false, L"ppAppid category id eventAppid :empty"},
        {{L"p", L"e", L"", L""}, L"old ", false, L"old category eventAppid :empty"},
        {{L"p", L"", L"c", L"a"}, L"", false, L"id :empty"},
        {{L"", L"e", L"c", L"a"}, L"x", false, L"ppAppid :empty"},
    };
    for (const Case& c : cases) {
        std::wstring error = c.before;
        EXPECT_EQ(QelEventStore::IsEventIdentityValid(c.identity, error), c.valid);
        EXPECT_EQ(error, c.after);
    }
    EXPECT_TRUE(log.Contains("identity is not valid ppappid=p category= id=e eventappid="));
}

// The order of the arguments matters: it is the packet's empty event application that matches any
// registration. The three mismatches differ from the registered identity in one field each, so
// each logged text belongs to one case.
TEST(EventStoreIdentity, Matching) {
    LogCapture log;
    const QELEvent::Identity registered{L"someone", L"login", L"account", L"B"};
    struct Case { QELEvent::Identity packet; bool match; };
    const Case cases[] = {
        {{L"", L"LOGIN", L"Account", L""}, true},        // no event application matches every one
        {{L"b", L"login", L"account", L"b"}, true},      // letter case does not count
        {{L"c", L"login", L"account", L"C"}, false},
        {{L"", L"logout", L"account", L""}, false},
        {{L"", L"login", L"profile", L""}, false},
        {{L"anyone", L"login", L"account", L"b"}, true},  // ppAppid takes no part
    };
    for (const Case& c : cases)
        EXPECT_EQ(QelEventStore::IsIdentityMatch(registered, c.packet), c.match)
            << c.packet.eventid << "/" << c.packet.category << "/" << c.packet.eventAppid;
    // The log shows lower-cased values: the registered "B" appears as b and the packet's "C" as c.
    EXPECT_TRUE(log.Contains("eventappid mismatch registered::b packet:c"));
    EXPECT_TRUE(log.Contains("event id mismatch registered:login packet:logout"));
    EXPECT_TRUE(log.Contains("category mismatch registered:account packet:profile"));
}

TEST(EventStoreOpenFailure, RegistrationCarriesTheDatabaseError) {
    // A data folder that cannot exist: the file can neither be created nor opened.
    ActiveConfig config(L"C:\\qel-no-such-folder-\x2603\\sub");
    std::wstring error;
    // The identity is complete, so the refusal has to come from opening the database and not from
    // the identity check.
    EXPECT_FALSE(QelEventStore::RegisterAppToEvent(MakeRegistration(L"a", L"e", L"c", L"b"), error));
    // rfind with position 0 can match only at the very start, so the text must open with the
    // database's error code and a comma.
    EXPECT_EQ(error.rfind(L"14,", 0), 0u) << std::string(error.begin(), error.end());
    // The remaining store calls have no error argument, and an unusable database has to come back
    // from each of them as a plain false.
    EXPECT_FALSE(QelEventStore::StoreEvent(MakePacket(L"a", L"e", L"c")));
    QelEventStore::EventMap events;
    EXPECT_FALSE(QelEventStore::GetEvents(events));
    EXPECT_FALSE(QelEventStore::RemoveEventsById({L"1"}));
    EXPECT_FALSE(QelEventStore::UnregisterAppFromEvent(MakeRegistration(L"a", L"e", L"c", L"b")));
    std::vector<QELEvent::Registration> stored;
    EXPECT_FALSE(QelEventStore::GetAppRegistration(stored));
}

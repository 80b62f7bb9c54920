// The acknowledgement retry store in a real core.db and the process-wide message-id cache.
#include "messaging/TvMessageAcknowledgeStore.h"
#include "messaging/TvMessagesCache.h"

#include "service/src/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Torvan::TVQEL;
using storagetest::ActiveConfig;
using storagetest::LogCapture;
using storagetest::TempFolder;

namespace {

// A value other than 2: the first test stores rows under both senders and expects two separate
// lists.
constexpr std::uint32_t kSender = CTvMessageAcknowledgeStore::kUpdateMessageSender;

class AcknowledgeStoreTest : public ::testing::Test {
protected:
    // The folder has to be declared before the configuration, which is built from its path;
    // members are destroyed in reverse order, so the configuration goes first.
    TempFolder m_folder{L"ack"};
    ActiveConfig m_config{m_folder.Path()};

    std::vector<std::wstring> Ids(std::uint32_t sender = kSender) {
        std::vector<std::wstring> ids;
        // The result is dropped because it is false for a sender without rows, which here simply
        // means an empty list.
        CTvMessageAcknowledgeStore::GetMessageIds(sender, ids);
        return ids;
    }
};

TEST_F(AcknowledgeStoreTest, OneRowPerIdAndSender) {
    std::vector<std::wstring> ids;
    EXPECT_FALSE(CTvMessageAcknowledgeStore::GetMessageIds(kSender, ids));
    EXPECT_TRUE(ids.empty());

    // Four successful stores leave three rows: the second m1 for kSender adds none, although its
    // last argument differs, while m1 under sender 2 has a row of its own.
    EXPECT_TRUE(CTvMessageAcknowledgeStore::Store(L"m1", kSender, 2));
    EXPECT_TRUE(CTvMessageAcknowledgeStore::Store(L"m1", kSender, 3));
    EXPECT_TRUE(CTvMessageAcknowledgeStore::Store(L"m1", 2, 2));
    EXPECT_TRUE(CTvMessageAcknowledgeStore::Store(L"m2", kSender, 2));
    EXPECT_EQ(Ids(), (std::vector<std::wstring>{L"m1", L"m2"}));
    EXPECT_EQ(Ids(2), (std::vector<std::wstring>{L"m1"}));

    LogCapture log;
    EXPECT_FALSE(CTvMessageAcknowledgeStore::Store(L"", kSender, 2));
    EXPECT_TRUE(log.Contains("MessageID passed to policy store is empty")) << log.Text();
}

TEST_F(AcknowledgeStoreTest, Deleting) {
    for (const wchar_t* id : {L"a", L"b", L"c"}) ASSERT_TRUE(CTvMessageAcknowledgeStore::Store(id, kSender, 2));
    // Deleting an id that has no row counts as success with either value of the flag.
    EXPECT_TRUE(CTvMessageAcknowledgeStore::Delete(L"absent", kSender, true));
    EXPECT_TRUE(CTvMessageAcknowledgeStore::Delete(L"absent", kSender, false));
    EXPECT_TRUE(CTvMessageAcknowledgeStore::Delete(L"a", kSender, true));
    // The absent id between the two stored ones neither fails the call nor keeps c from being
    // deleted.
    EXPECT_TRUE(CTvMessageAcknowledgeStore::DeleteMultiple({L"b", L"gone", L"c"}, kSender));
    EXPECT_TRUE(Ids().empty());
    EXPECT_TRUE(CTvMessageAcknowledgeStore::DeleteMultiple({}, kSender));
}

TEST_F(AcknowledgeStoreTest, ConcurrentStoresOfOneIdLeaveOneRow) {
    std::vector<std::thread> threads;
    // Each of the eight calls must report success, including those that find the row already
    // there.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] { EXPECT_TRUE(CTvMessageAcknowledgeStore::Store(L"same", kSender, 2)); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(Ids(), (std::vector<std::wstring>{L"same"}));
}

TEST(MessagesCache, AnIdIsHandedOverOnceUntilRemoved) {
    CTvMessagesCache& cache = CTvMessagesCache::Instance();
    LogCapture log;
    EXPECT_TRUE(cache.AddMessageId(L"cmd-1", L"scan"));
    EXPECT_FALSE(cache.AddMessageId(L"cmd-1", L"other"));
    EXPECT_TRUE(log.Contains("Command Unique ID: cmd-1 already exists in cache")) << log.Text();
    EXPECT_TRUE(cache.DoesMessageIdExistInCache(L"cmd-1"));
    cache.RemoveMessageId(L"cmd-1");
    EXPECT_FALSE(cache.DoesMessageIdExistInCache(L"cmd-1"));
    EXPECT_TRUE(cache.AddMessageId(L"cmd-1", L"scan"));
    cache.RemoveMessageId(L"cmd-1");

    // A new capture, so that only the removal of an unknown id is examined; it has to pass without
    // naming the id in the log.
    LogCapture quiet;
    cache.RemoveMessageId(L"never-added");
    EXPECT_FALSE(quiet.Contains("never-added")) << quiet.Text();

    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // Checking and adding must be one atomic step in the cache, or two threads could both
            // find the id absent and both win.
            if (cache.AddMessageId(L"race", L"t")) ++winners;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    cache.RemoveMessageId(L"race");
}

TEST(MessagesCache, ASettledIdIsRefusedUntilEnoughLaterOnesPushItOut) {
    CTvMessagesCache& cache = CTvMessagesCache::Instance();
    ASSERT_TRUE(cache.AddMessageId(L"settled-0", L"scan"));
    cache.Settle(L"settled-0");
    EXPECT_FALSE(cache.DoesMessageIdExistInCache(L"settled-0")) << "no longer being handed over";
    EXPECT_FALSE(cache.AddMessageId(L"settled-0", L"scan"));
    // A settled id is held apart from those being handed over, so this call has nothing to lift.
    cache.RemoveMessageId(L"settled-0");
    EXPECT_FALSE(cache.AddMessageId(L"settled-0", L"scan")) << "a removal does not undo a settlement";

    // Starts at 1, so with settled-0 exactly kSettledIds ids are remembered and none has been
    // pushed out yet. The next settlement drops settled-0 alone; settled-1 is still refused.
    for (std::size_t i = 1; i < CTvMessagesCache::kSettledIds; ++i) cache.Settle(L"settled-" + std::to_wstring(i));
    EXPECT_FALSE(cache.AddMessageId(L"settled-0", L"scan"));
    cache.Settle(L"settled-last");
    EXPECT_TRUE(cache.AddMessageId(L"settled-0", L"scan")) << "the oldest is forgotten first";
    EXPECT_FALSE(cache.AddMessageId(L"settled-1", L"scan"));
    // The successful add above put the id back among those being handed over, and the cache
    // outlives this test.
    cache.RemoveMessageId(L"settled-0");
}

}  // namespace

// The header check of stored events: its verdicts for repeated values, and a thread that ran it
// exiting while the memory it freed is taken by another.
#include "analytics/UploadHeaderRule.h"

#include "service/src/analytics/AnalyticsTestSupport.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <windows.h>

#include <mutex>
#include <pthread.h>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace Torvan::TVQEL;
using namespace Torvan::TVQEL::Analytics;
using namespace analyticstest;

namespace {

EventRecord WithSource(const std::wstring& sourceId) {
    EventRecord event = JsonEvent(kAppA, L"log");
    event.SetValue(L"sourceid", sourceId);
    return event;
}

TEST(UploadHeaderRuleTest, EachValueGetsItsOwnVerdictWhileTheLastOneIsRemembered) {
    const std::wstring good = L"source-1";
    const std::wstring bad = L"source\r\nX: y";
    HeaderVerdicts remembered;
    const struct {
        std::wstring sourceId;
        bool sendable;
    } steps[] = {{good, true}, {good, true}, {bad, false}, {bad, false}, {good, true}, {bad, false}};
    for (const auto& step : steps) {
        std::wstring badKey, reason;
        EXPECT_EQ(EventHeadersSendable(WithSource(step.sourceId), remembered, badKey, reason), step.sendable);
        EXPECT_EQ(badKey, step.sendable ? L"" : L"sourceid");
        EXPECT_EQ(reason.empty(), step.sendable);
    }
}

// At a thread's exit the C runtime frees the thread's thread-local storage and runs the
// destructors of what it declared thread_local, each through a thread key's destructor, in the
// order the keys were made: the storage's key with the first thread-local read in the process,
// the destructors' key with the first thread-local object that has one. This key is made between
// the two, so its destructor runs after the storage was freed and before any such destructor: it
// takes the blocks just freed, as another thread could at that moment, and fills each with its
// own address, so a destructor that ran over freed storage frees one of them behind our back.
thread_local volatile int t_touched = 0;

class Scribbler {
public:
    Scribbler() {
        t_touched = t_touched + 1;  // the storage's key exists before this one
        pthread_key_create(&m_key, &Scribbler::Fill);
        Current() = this;
    }
    ~Scribbler() {
        Current() = nullptr;
        pthread_key_delete(m_key);
        for (void* p : m_blocks)
            if (Live(p)) std::free(p);
    }
    // On the thread whose exit fills the blocks.
    void Arm() { pthread_setspecific(m_key, this); }
    int FreedBehindOurBack() {
        std::lock_guard<std::mutex> lock(m_mutex);
        int freed = 0;
        for (void* p : m_blocks) freed += !Live(p);
        return freed;
    }

private:
    static bool Live(void* p) {
        return HeapSize(reinterpret_cast<HANDLE>(_get_heap_handle()), 0, p) != static_cast<SIZE_T>(-1);
    }
    static Scribbler*& Current() {
        static Scribbler* current = nullptr;
        return current;
    }
    static void Fill(void*) {
        Scribbler& self = *Current();
        std::lock_guard<std::mutex> lock(self.m_mutex);
        for (std::size_t size = 16; size <= 1024; size += 8)
            for (int i = 0; i < 4; ++i) {
                void** p = static_cast<void**>(std::malloc(size));
                for (std::size_t w = 0; w < size / sizeof(void*); ++w) p[w] = p;
                self.m_blocks.push_back(p);
            }
    }

    pthread_key_t m_key{};
    std::mutex m_mutex;
    std::vector<void*> m_blocks;
};

TEST(UploadHeaderRuleTest, AThreadThatCheckedEventsExitsWhileItsFreedMemoryIsReused) {
    Scribbler scribbler;
    // Values long enough to live on the heap, a good one and one a header cannot carry.
    const std::wstring good(200, L'a');
    const std::wstring bad = std::wstring(200, L'b') + L"\r\nX: y";
    for (int i = 0; i < 3; ++i) {
        bool verdicts[2] = {false, true};
        std::thread checker([&] {
            scribbler.Arm();
            HeaderVerdicts remembered;
            std::wstring badKey, reason;
            verdicts[0] = EventHeadersSendable(WithSource(good), remembered, badKey, reason);
            verdicts[1] = EventHeadersSendable(WithSource(bad), remembered, badKey, reason);
        });
        checker.join();
        EXPECT_TRUE(verdicts[0]) << i;
        EXPECT_FALSE(verdicts[1]) << i;
    }
    EXPECT_EQ(scribbler.FreedBehindOurBack(), 0) << "the check's thread exit freed memory it no longer owned";
}

}  // namespace

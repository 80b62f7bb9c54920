// The network-list sink: its COM identity, the per-network connectivity table and the flags it
// reports when one network loses internet access while another keeps it, also under
// notifications from many threads at once.
#include "network/TvNetworkSink.h"

#include "LogCapture.h"
#include "RecordingListener.h"
#include "network/NetworkHandles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Drives TvNetworkSink directly, with no monitor or connection point between: a test makes a sink,
// may seed its table, and calls the COM event methods as a notification source would. A
// connectivity notification stores the network's own flags and reports either those or the flags
// of another network in the table, so results depend on the order of the steps and of the ids. The
// tests therefore compare both the calls the listener recorded and the table the sink returns.
GUID Network(unsigned n)
{
    // The number fills the leading field, so the text forms sort in the order of n. The cases that
    // expect the first network in id order rely on this.
    GUID id = {n, 0x1111, 0x2222, {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89}};
    return id;
}

using SinkPtr = network::ComPtr<TvNetworkSink>;

// Adopt takes over the reference a new sink is born with instead of adding one, so the count
// starts at 1.
SinkPtr MakeSink(ITvNetworkEvents* listener) { return SinkPtr::Adopt(new TvNetworkSink(listener)); }

TEST(TvNetworkSink, AnswersOnlyForItsEventInterface) {
    SinkPtr sink = MakeSink(nullptr);
    void* object = nullptr;
    EXPECT_EQ(sink->QueryInterface(__uuidof(IUnknown), &object), S_OK);
    EXPECT_EQ(object, static_cast<INetworkEvents*>(sink.Get()));
    // Each successful query adds a reference that has to be given back; the counts checked at the
    // end of the test would show one left over.
    static_cast<IUnknown*>(object)->Release();
    EXPECT_EQ(sink->QueryInterface(__uuidof(INetworkEvents), &object), S_OK);
    static_cast<IUnknown*>(object)->Release();

    // Starts from a value that is not null, to show that a refused query clears the caller's
    // pointer.
    object = reinterpret_cast<void*>(1);
    EXPECT_EQ(sink->QueryInterface(__uuidof(INetworkListManagerEvents), &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(sink->QueryInterface(__uuidof(IDispatch), &object), E_NOINTERFACE);
    // A missing output pointer is refused even for an interface the sink does support.
    EXPECT_EQ(sink->QueryInterface(__uuidof(INetworkEvents), nullptr), E_INVALIDARG);

    EXPECT_EQ(sink->AddRef(), 2u);
    EXPECT_EQ(sink->Release(), 1u);
}

TEST(TvNetworkSink, OnlyConnectivityChangesAreReported) {
    fakes::RecordingListener listener;
    SinkPtr sink = MakeSink(&listener);
    // These three events are accepted with S_OK but reach neither the listener nor the table,
    // which still has no entry for network 1 afterwards.
    EXPECT_EQ(sink->NetworkAdded(Network(1)), S_OK);
    EXPECT_EQ(sink->NetworkDeleted(Network(1)), S_OK);
    EXPECT_EQ(sink->NetworkPropertyChanged(Network(1), NLM_NETWORK_PROPERTY_CHANGE_CONNECTION), S_OK);
    EXPECT_TRUE(listener.Calls().empty());
    EXPECT_TRUE(sink->ActiveNetworks().empty());
    EXPECT_EQ(sink->NetworkConnectivityChanged(Network(1), NLM_CONNECTIVITY_IPV4_SUBNET), S_OK);
    EXPECT_EQ(listener.Calls(), std::vector<std::uint32_t>{0x10});
    const TvNetworkSink::NetworkMap expected = {{L"{00000001-1111-2222-ABCD-EF0123456789}", 0x10}};
    EXPECT_EQ(sink->ActiveNetworks(), expected);
}

TEST(TvNetworkSink, NetworkWithoutInternetReportsTheFirstNetworkThatHasIt) {
    struct Step { unsigned network; std::uint32_t flags; std::uint32_t reported; };
    struct Case { const char* name; std::vector<std::pair<unsigned, std::uint32_t>> seeded; std::vector<Step> steps; };
    // In the first case A reports 0x40; B at 0x1 is reported with A's 0x40; A then drops to 0x1
    // with nobody left holding 0x40, so 0x1 goes out; B comes back with 0x60, which also covers
    // A's last 0x1. In the second, networks 2, 3 and 5 stand in for each other in that order as
    // they lose 0x40. The last case holds 0x400 without 0x40, which does not count.
    const Case cases[] = {
        {"A keeps internet while B has none",
         {},
         {{0xA, 0x40, 0x40}, {0xB, 0x1, 0x40}, {0xA, 0x1, 0x1}, {0xB, 0x60, 0x60}, {0xA, 0x1, 0x60}}},
        {"the first network in id order holding 0x40 is reported with its own flags",
         {{0x3, 0x60}, {0x2, 0x41}, {0x5, 0x40}},
         {{0x9, 0x0, 0x41}, {0x2, 0x1, 0x60}, {0x3, 0x0, 0x40}, {0x5, 0x20, 0x20}}},
        {"own flags with 0x40 always win", {{0x1, 0x60}}, {{0x7, 0x41, 0x41}, {0x1, 0x40, 0x40}}},
        {"nobody has internet", {{0x1, 0x20}, {0x2, 0x1}}, {{0x3, 0x10, 0x10}, {0x1, 0x0, 0x0}}},
        {"IPv6 internet alone is not substituted for", {{0x1, 0x400}}, {{0x2, 0x1, 0x1}}},
    };
    for (const Case& c : cases) {
        fakes::RecordingListener listener;
        SinkPtr sink = MakeSink(&listener);
        // Seeding fills the table without a report, so the expected calls come from the steps
        // alone.
        for (const auto& [n, flags] : c.seeded)
            sink->SetNetworkConnectivity(TvNetworkSink::NetworkIdText(Network(n)), flags);
        std::vector<std::uint32_t> expected;
        for (const Step& s : c.steps) {
            sink->NetworkConnectivityChanged(Network(s.network), static_cast<NLM_CONNECTIVITY>(s.flags));
            expected.push_back(s.reported);
        }
        EXPECT_EQ(listener.Calls(), expected) << c.name;
        // Every network keeps the flags it reported last.
        const TvNetworkSink::NetworkMap map = sink->ActiveNetworks();
        // The table keeps the network's own flags, not the substituted ones: the first case ends
        // with 0x1 stored for A although 0x60 was reported.
        EXPECT_EQ(map.at(TvNetworkSink::NetworkIdText(Network(c.steps.back().network))), c.steps.back().flags) << c.name;
    }
}

TEST(TvNetworkSink, WithoutListenerNotificationsAreLoggedAndStored) {
    fakes::LogCapture log;
    SinkPtr sink = MakeSink(nullptr);
    sink->NetworkConnectivityChanged(Network(4), static_cast<NLM_CONNECTIVITY>(0x4A));
    // The flags are logged as upper-case hexadecimal without a prefix.
    EXPECT_TRUE(log.Contains("connectivity changed(hex) : 4A"));
    EXPECT_EQ(sink->ActiveNetworks().at(L"{00000004-1111-2222-ABCD-EF0123456789}"), 0x4Au);
}

TEST(TvNetworkSink, NetworkIdTextAndSeeding) {
    const GUID id = {0xdcb00c01, 0x570f, 0x4a9b, {0x8d, 0x69, 0x19, 0x9f, 0xdb, 0xa5, 0x72, 0x3b}};
    EXPECT_EQ(TvNetworkSink::NetworkIdText(id), L"{DCB00C01-570F-4A9B-8D69-199FDBA5723B}");
    SinkPtr sink = MakeSink(nullptr);
    sink->SetNetworkConnectivity(L"", 0x40);
    sink->SetNetworkConnectivity(L"{X}", 0x20);
    // Setting an id again replaces its flags, so {X} ends with one entry at 0x60.
    sink->SetNetworkConnectivity(L"{X}", 0x60);
    const TvNetworkSink::NetworkMap expected = {{L"{X}", 0x60}};
    EXPECT_EQ(sink->ActiveNetworks(), expected);
}

// COM delivers notifications on several threads at once; the table must take them all.
TEST(TvNetworkSink, NotificationsFromManyThreadsAtOnce) {
    fakes::RecordingListener listener;
    SinkPtr sink = MakeSink(&listener);
    // No thread sends for this entry, so there is a holder of 0x40 to fall back on at each moment
    // of the run.
    sink->SetNetworkConnectivity(L"{00000000-0000-0000-0000-000000000000}", 0x60);
    constexpr unsigned kThreads = 8, kNetworksPerThread = 200, kRounds = 3;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (unsigned r = 0; r < kRounds; ++r)
                for (unsigned n = 0; n < kNetworksPerThread; ++n)
                    sink->NetworkConnectivityChanged(Network(1 + t * kNetworksPerThread + n),
                                                     r + 1 == kRounds ? NLM_CONNECTIVITY_IPV4_SUBNET
                                                                      : NLM_CONNECTIVITY_IPV4_INTERNET);
        });
    }
    go = true;
    for (std::thread& t : threads)
        t.join();

    const std::vector<std::uint32_t> calls = listener.Calls();
    ASSERT_EQ(calls.size(), std::size_t{kThreads * kNetworksPerThread * kRounds});
    for (std::uint32_t flags : calls)
        EXPECT_TRUE(flags == 0x40 || flags == 0x60) << flags;  // internet was always somewhere
    const TvNetworkSink::NetworkMap map = sink->ActiveNetworks();
    // 8 * 200 networks and the seeded one make 1601 entries, with no insertion lost.
    ASSERT_EQ(map.size(), std::size_t{kThreads * kNetworksPerThread + 1});
    for (const auto& [id, flags] : map)
        EXPECT_EQ(flags, id == L"{00000000-0000-0000-0000-000000000000}" ? 0x60u : 0x10u) << testing::PrintToString(id);
}

}  // namespace

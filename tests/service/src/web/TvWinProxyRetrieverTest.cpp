// The proxy-settings refresher: what it publishes from the user's configuration, auto-detection
// folded into the script URL, refreshes that change nothing, failed impersonation or reads, and
// a stop that does not wait for the interval.
#include "web/TvWinProxyRetriever.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

using namespace Torvan::TVQEL;

namespace {

// Waits long enough for a worker thread; only a broken refresher reaches it.
constexpr DWORD kWaitMs = 30000;

// A missing value becomes a null pointer, while a present but empty string still gets a block
// holding just the terminator. WinHTTP leaves the freeing of these strings to the caller through
// GlobalFree, so the fake allocates them from the same heap. GMEM_FIXED makes the returned handle
// the address itself, which is why the cast works without GlobalLock. With two-byte characters,
// L"<local>" takes (7 + 1) * 2 = 16 bytes.
LPWSTR GlobalText(const std::optional<std::wstring>& text) {
    if (!text) return nullptr;
    const size_t bytes = (text->size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<LPWSTR>(GlobalAlloc(GMEM_FIXED, bytes));
    memcpy(copy, text->c_str(), bytes);
    return copy;
}

// What the fake user has configured, and what it saw.
struct FakeUser {
    // The refresher's worker thread runs the fakes while the test thread may be changing the
    // settings, so the fakes hold this lock while they use the settings or counters.
    std::mutex mutex;
    bool impersonationWorks = true;
    bool readWorks = true;
    BOOL autoDetect = FALSE;
    std::optional<std::wstring> autoConfigUrl, proxy, bypass;
    std::optional<std::wstring> detected;  // what WPAD finds; nothing: detection fails
    int reads = 0, detections = 0, impersonations = 0, reverts = 0;
    // Auto-reset and initially unsignalled: a successful wait uses up the signal, so a second
    // WaitRead needs a signal from a later round. A signal set before the wait starts is kept.
    HANDLE readEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);

    ~FakeUser() { CloseHandle(readEvent); }
    // False means the wait timed out, so a stuck worker fails the test instead of hanging it.
    bool WaitRead() { return WaitForSingleObject(readEvent, kWaitMs) == WAIT_OBJECT_0; }
};

class FakeImpersonation : public IProxyImpersonation {
public:
    explicit FakeImpersonation(FakeUser& user) : m_user(user) {}
    ~FakeImpersonation() override {
        // Refreshes that failed never reached a read: tell the test the round is over.
        if (!m_read) SetEvent(m_user.readEvent);
    }
    bool Impersonate() override {
        std::lock_guard<std::mutex> lock(m_user.mutex);
        ++m_user.impersonations;
        // Set once impersonation works, before any read has taken place. The read that follows
        // signals the event itself, so the destructor has to stay quiet then; a second signal
        // would let the next WaitRead return before its round had run.
        m_read = m_user.impersonationWorks;
        return m_user.impersonationWorks;
    }
    bool RevertToSelf() override {
        std::lock_guard<std::mutex> lock(m_user.mutex);
        ++m_user.reverts;
        return true;
    }

private:
    FakeUser& m_user;
    bool m_read = false;
};

class FakeSource : public IProxyConfigSource {
public:
    explicit FakeSource(FakeUser& user) : m_user(user) {}
    std::unique_ptr<IProxyImpersonation> NewImpersonation() override { return std::make_unique<FakeImpersonation>(m_user); }
    // The event is set before the settings are copied out and long before the refresher can
    // publish them. A test woken by it knows just that a read has begun, so it stops or destroys
    // the refresher before checking the record.
    BOOL GetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) override {
        std::lock_guard<std::mutex> lock(m_user.mutex);
        ++m_user.reads;
        SetEvent(m_user.readEvent);
        if (!m_user.readWorks) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        config->fAutoDetect = m_user.autoDetect;
        // These are fresh allocations on each successful read and belong to the caller from here
        // on; the fake keeps no pointer to them.
        config->lpszAutoConfigUrl = GlobalText(m_user.autoConfigUrl);
        config->lpszProxy = GlobalText(m_user.proxy);
        config->lpszProxyBypass = GlobalText(m_user.bypass);
        return TRUE;
    }
    BOOL DetectAutoProxyConfigUrl(DWORD flags, LPWSTR* url) override {
        std::lock_guard<std::mutex> lock(m_user.mutex);
        ++m_user.detections;
        // A non-fatal check is needed here: a fatal gtest assertion returns without a value and
        // does not compile in a function that returns BOOL.
        EXPECT_EQ(flags, static_cast<DWORD>(WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A));
        if (!m_user.detected) {
            SetLastError(ERROR_WINHTTP_AUTODETECTION_FAILED);
            return FALSE;
        }
        *url = GlobalText(m_user.detected);
        return TRUE;
    }

private:
    FakeUser& m_user;
};

class ProxyRetrieverTest : public ::testing::Test {
protected:
    // The record is reached through a static accessor and outlives a test, so it is reset on both
    // sides. Otherwise a configuration left by an earlier test could make a refresh look
    // unchanged.
    void SetUp() override { TvWinProxyRetriever::GetProxyRecord().Publish(ProxySettings{}); }
    void TearDown() override { TvWinProxyRetriever::GetProxyRecord().Publish(ProxySettings{}); }

    static ProxySettings Published() { return TvWinProxyRetriever::GetProxyRecord().Copy(); }

    // The fakes hold references to this object from the worker thread. As a fixture member it
    // outlives the refreshers, which are locals of the test bodies.
    FakeUser user;
};

}  // namespace

TEST_F(ProxyRetrieverTest, WhatTheUserConfiguredIsPublished) {
    struct Case {
        const char* name;
        BOOL autoDetect;
        std::optional<std::wstring> autoConfigUrl, proxy, bypass, detected;
        ProxySettings expected;
        int detections;
    };
    // The expected autoDetect is false in every row, because detection is resolved before
    // publishing. In the third row the found wpad.dat replaces the configured p.pac; in the fourth
    // nothing is found and p.pac stays. The last row passes 2, which is nonzero but not equal to
    // TRUE (1), so detection is not run and the available wpad.dat is ignored.
    const Case cases[] = {
        {"named proxy and bypass", FALSE, std::nullopt, L"127.0.0.1:3128", L"<local>", std::nullopt,
         {false, L"", L"127.0.0.1:3128", L"<local>"}, 0},
        {"script only", FALSE, L"http://127.0.0.1:1/p.pac", std::nullopt, std::nullopt, std::nullopt,
         {false, L"http://127.0.0.1:1/p.pac", L"", L""}, 0},
        {"detection finds another script", TRUE, L"http://127.0.0.1:1/p.pac", std::nullopt, std::nullopt,
         L"http://127.0.0.1:2/wpad.dat", {false, L"http://127.0.0.1:2/wpad.dat", L"", L""}, 1},
        {"detection fails, the configured script stays", TRUE, L"http://127.0.0.1:1/p.pac", std::nullopt,
         std::nullopt, std::nullopt, {false, L"http://127.0.0.1:1/p.pac", L"", L""}, 1},
        {"detect with TRUE-ish values only counts TRUE", 2, std::nullopt, L"127.0.0.1:9", std::nullopt,
         L"http://127.0.0.1:2/wpad.dat", {false, L"", L"127.0.0.1:9", L""}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, not per row, so the record is emptied here to make each row a
        // change that gets logged.
        TvWinProxyRetriever::GetProxyRecord().Publish(ProxySettings{});
        {
            std::lock_guard<std::mutex> lock(user.mutex);
            user.autoDetect = c.autoDetect;
            user.autoConfigUrl = c.autoConfigUrl;
            user.proxy = c.proxy;
            user.bypass = c.bypass;
            user.detected = c.detected;
            // The other counters keep adding up over the rows; this test compares only detections,
            // so that is the one to restart.
            user.detections = 0;
        }
        qeltest::LogCapture log;
        {
            TvWinProxyRetriever refresher(1800, std::make_unique<FakeSource>(user));
            ASSERT_TRUE(user.WaitRead());  // the first refresh comes without waiting for the interval
        }  // stopped at once by the destructor
        EXPECT_TRUE(Published() == c.expected);
        EXPECT_EQ(user.detections, c.detections);
        EXPECT_TRUE(log.Contains("TvWinProxyRetriever::Run:Refresh is signalled"));
        // The line shows autodetect:0 even for the rows that asked for detection, since it is
        // written after the setting has been folded into the script URL.
        EXPECT_TRUE(log.Contains("TvWinProxyRetriever::Run:Proxy Change autodetect:0 autoconfig:"));
        EXPECT_TRUE(log.Contains("TvWinProxyRetriever::Run:Stop is signalled"));
    }
}

TEST_F(ProxyRetrieverTest, AnUnchangedConfigurationPublishesNothing) {
    user.proxy = L"127.0.0.1:3128";
    qeltest::LogCapture log;
    TvWinProxyRetriever refresher(1800, std::make_unique<FakeSource>(user));
    ASSERT_TRUE(user.WaitRead());
    // The first WaitRead used up the first signal, so the next one can come only from the round
    // started here, ahead of the interval.
    SetEvent(refresher.SignalEvent());  // a second round with the same configuration
    ASSERT_TRUE(user.WaitRead());
    // The second read signals before its round is finished. Stopping here lets the log and the
    // counters be read with no round still under way.
    refresher.Stop();
    const std::string text = log.Text();
    size_t changes = 0;
    // Searching again from one past the last hit counts further occurrences and ends at npos.
    for (size_t at = text.find("Proxy Change"); at != std::string::npos; at = text.find("Proxy Change", at + 1))
        ++changes;
    EXPECT_EQ(changes, 1u);
    EXPECT_EQ(user.reads, 2);
    // One revert per round: the worker must not carry the user's identity into its next wait.
    EXPECT_EQ(user.reverts, 2);
    EXPECT_EQ(Published().proxy, L"127.0.0.1:3128");
}

TEST_F(ProxyRetrieverTest, DetectionThatFindsNothing) {
    // Neither a configured script nor a detected one exists here, so the published record ends up
    // with no script. The log line and the detection count are what prove that detection was tried
    // and given up.
    user.autoDetect = TRUE;
    qeltest::LogCapture log;
    {
        TvWinProxyRetriever refresher(1800, std::make_unique<FakeSource>(user));
        ASSERT_TRUE(user.WaitRead());
    }
    EXPECT_TRUE(log.Contains("TvWinProxyRetriever::Run:autodetect reset as unable to get auto proxy url"));
    const ProxySettings published = Published();
    EXPECT_FALSE(published.autoDetect);
    EXPECT_TRUE(published.autoConfigUrl.empty());
    EXPECT_EQ(user.detections, 1);
}

TEST_F(ProxyRetrieverTest, FailuresKeepThePreviousRecord) {
    const ProxySettings previous{false, L"", L"127.0.0.1:8080", L""};
    struct Case {
        const char* name;
        bool impersonationWorks;
        bool readWorks;
        const char* logged;
    };
    // The second row's text is logged by successful rounds too. For that row the proof lies in the
    // unchanged record and the absent change line.
    const Case cases[] = {{"no console user", false, true, "TvWinProxyRetriever::Run:impersonating failed"},
                          {"configuration unreadable", true, false, "TvWinProxyRetriever::Run:Refresh is signalled"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TvWinProxyRetriever::GetProxyRecord().Publish(previous);
        // Written without the lock because no refresher is alive between rows.
        user.impersonationWorks = c.impersonationWorks;
        user.readWorks = c.readWorks;
        user.proxy = L"127.0.0.1:1";
        qeltest::LogCapture log;
        {
            TvWinProxyRetriever refresher(1800, std::make_unique<FakeSource>(user));
            // In the first row the signal comes from the destructor of the fake impersonation, in
            // the second from the read that fails.
            ASSERT_TRUE(user.WaitRead());
        }
        EXPECT_TRUE(Published() == previous);
        EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
        EXPECT_FALSE(log.Contains("Proxy Change"));
    }
}

// The production source under Wine: there is no console session to act as, so the refresh is
// skipped and nothing is published.
TEST_F(ProxyRetrieverTest, SystemSourceRunsAndStops) {
    qeltest::LogCapture log;
    {
        TvWinProxyRetriever refresher(1800);
        // With no fake source there is no event to wait on, so the log is polled: 300 rounds of
        // 100 ms, the same 30 seconds as kWaitMs.
        for (int i = 0; i < 300 && !log.Contains("TvWinProxyRetriever::Run:Refresh is signalled"); ++i) Sleep(100);
    }
    EXPECT_TRUE(log.Contains("TvWinProxyRetriever::Run:Refresh is signalled"));
    // Wine lists no session: session 0 is asked, and Wine hands back the caller's own token.
    EXPECT_FALSE(log.Contains("TvWinProxyRetriever::Run:impersonating failed")) << log.Text();
    EXPECT_TRUE(log.Contains("TvWinProxyRetriever::Run:Stop is signalled"));
    EXPECT_TRUE(Published() == ProxySettings{});
}

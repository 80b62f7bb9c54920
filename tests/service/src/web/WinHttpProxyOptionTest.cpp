// The proxy of a request from the user's auto-configuration setting: the script is fetched only
// from a web server and never with this process's credentials; a file the setting names, a share
// among them, is never opened.
#include "web/WinHttpProxyOption.h"

#include "support/ForeignPaths.h"
#include "support/ProxyRecorder.h"
#include "web/TvWinProxyRetriever.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Torvan::TVQEL;

namespace {

struct Lookup {
    std::wstring script;
    BOOL autoLogon;
};
std::vector<Lookup> g_lookups;

// Takes the place of the WinHTTP script lookup. It copies the script address, because the pointer
// belongs to the caller, and turns a null one into an empty string. It then fails without filling
// in any proxy, so the test needs no network and no proxy may be applied afterwards.
BOOL RecordLookup(HINTERNET, const wchar_t*, WINHTTP_AUTOPROXY_OPTIONS* options, WINHTTP_PROXY_INFO*) {
    g_lookups.push_back(
        {options->lpszAutoConfigUrl ? options->lpszAutoConfigUrl : L"", options->fAutoLogonIfChallenged});
    SetLastError(ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR);
    return FALSE;
}

}  // namespace

TEST(PublishedProxy, OnlyAWebScriptIsFetchedAndWithoutTheServicesCredentials) {
    qeltest::ProxyRecorder recorder;
    // The published record is shared by the whole process, so the test puts the earlier one back
    // at the end.
    const ProxySettings before = TvWinProxyRetriever::GetProxyRecord().Copy();
    WinHttpProxyOption::ReplaceLookup(&RecordLookup);

    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW returns a path ending in a backslash, so the file name can follow directly.
    const std::wstring script = std::wstring(temp) + L"qel-proxy.pac";
    struct Case {
        std::string label;
        std::wstring url;
        bool fetched;
    };
    std::vector<Case> cases = {
        {"an http script", L"http://127.0.0.1/proxy.pac", true},
        {"an https script", L"HTTPS://127.0.0.1/proxy.pac", true},
        {"a local file URL", L"file:///" + script, false},
        {"a file URL naming a share", L"file://127.0.0.1/qel-share/proxy.pac", false},
        {"a file URL in capitals", L"FILE://127.0.0.1/qel-share/proxy.pac", false},
    };
    for (const auto& path : qeltest::ForeignPathsTo(script))
        if (!path.path.empty()) cases.push_back({path.label, path.path, false});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        g_lookups.clear();
        ProxySettings settings;
        settings.autoConfigUrl = c.url;
        TvWinProxyRetriever::GetProxyRecord().Publish(settings);
        // The result is 0 for fetched and refused scripts alike; the number of recorded lookups is
        // what tells them apart.
        EXPECT_EQ(WinHttpProxyOption::ApplyPublishedProxy(nullptr, nullptr, L"https://127.0.0.1/x", L"test"), 0u);
        EXPECT_EQ(g_lookups.size(), c.fetched ? 1u : 0u);
        // The size check above does not end the test when it fails, so the vector is tested again
        // before element 0 is used.
        if (c.fetched && !g_lookups.empty()) {
            EXPECT_EQ(g_lookups[0].script, c.url);
            EXPECT_FALSE(g_lookups[0].autoLogon);
        }
        EXPECT_TRUE(recorder.Applied().empty()) << "no proxy without a script's answer";
    }

    WinHttpProxyOption::ReplaceLookup(nullptr);
    TvWinProxyRetriever::GetProxyRecord().Publish(before);
}

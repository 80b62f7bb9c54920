// Benchmark, not a test: one set of request tokens and one base-web-service GET to the cloud
// simulator, with the device enrolled and not, each beside its bare baseline in the same run: the
// token set's two PBKDF2 derivations alone, and a bare WinHTTP GET (session, connection, request,
// body, as the client makes them for every request). Prints medians.
#include "web/TvQELBaseWebService.h"

#include "CloudSim.h"
#include "base/Crypto.h"
#include "base/QELConstants.h"
#include "security/DeviceEnrollmentStore.h"
#include "security/TvSecurityContext.h"
#include "service/src/storage/StorageTestSupport.h"
#include "storage/TvQELDatabase.h"
#include "web/TvWinProxyRetriever.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace Torvan::TVQEL;

namespace {

// The two derivations of a V1 token, with the default keys and 1,000 rounds.
void BarePbkdf2() {
    const std::string appKey = "0123456789ABCDEF0123456789ABCDEF", sharedKey = "c2hhcmVkIGtleSBvZiB0aGlydHkgdHdvIGJ5dGVzIQ==";
    const Crypto::Bytes salt(appKey.begin(), appKey.begin() + 12);
    Crypto::Bytes key, iv;
    Crypto::Rfc2898DeriveBytes(appKey, salt, 1000, 32, key);
    Crypto::Rfc2898DeriveBytes(sharedKey, salt, 1000, 16, iv);
}

// A GET the way a client without any of the service's layers makes it.
bool BareGet(const std::wstring& host, INTERNET_PORT port, const std::wstring& path) {
    HINTERNET session = WinHttpOpen(L"bench", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    HINTERNET connection = session ? WinHttpConnect(session, host.c_str(), port, 0) : nullptr;
    HINTERNET request = connection ? WinHttpOpenRequest(connection, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                                        WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE)
                                   : nullptr;
    bool ok = request && WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
              WinHttpReceiveResponse(request, nullptr);
    char buffer[4096];
    DWORD read = 0;
    while (ok && WinHttpReadData(request, buffer, sizeof buffer, &read) && read > 0) {
    }
    if (request) WinHttpCloseHandle(request);
    if (connection) WinHttpCloseHandle(connection);
    if (session) WinHttpCloseHandle(session);
    return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const int count = argc > 1 ? _wtoi(argv[1]) : 40;
    cloudsim::Simulator sim;
    std::string error;
    if (!sim.Start(&error)) {
        std::printf("the simulator did not start: %s\n", error.c_str());
        return 1;
    }
    storagetest::TempFolder folder(L"request-bench");
    storagetest::ActiveConfig config(folder.Path());
    storagetest::FakeStore store;  // the registry store of the service, without a client id
    config.UseStore(&store);
    config.Config().m_computerName = L"BENCH-PC";
    config.Config().m_osName = L"Windows";
    config.Config().m_locale = L"en-US";
    TvWinProxyRetriever::GetProxyRecord().Publish(ProxySettings{});
    sim.Route("/bench", cloudsim::Answer().Json("{\"ok\":1}"));
    {
        CTvQELDatabase core;  // creates core.db with its seeded keys
        core.OpenV2(L"core.db", false, true, L"", false, true);
    }

    const std::wstring url = sim.HttpsUrl(L"/bench");
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = parts.dwUrlPathLength = static_cast<DWORD>(-1);
    WinHttpCrackUrl(url.c_str(), 0, 0, &parts);
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    const std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);

    auto tokens = [] {
        CTvSecurityContext context(false);
        context.GenerateTokens(Constants::CoreAppId, L"GET", L"");
    };
    int failures = 0;
    auto get = [&] {
        CTvQELBaseWebService web(Constants::CoreAppId, L"QEL_Policy", L"");
        try {
            if (web.Get(url).body.empty()) ++failures;  // a failure throws; an answer has a body
        } catch (...) {
            ++failures;
        }
    };
    auto oneBareGet = [&] {
        if (!BareGet(host, parts.nPort, path)) ++failures;
    };
    // Warm both paths once (first connection, first database read) outside the figures.
    tokens();
    get();
    oneBareGet();

    // Each path and its baseline are timed in turns, so that both see the same load on the machine.
    struct Figures {
        double tokens, pbkdf2, get, bareGet;
    };
    auto measure = [&] {
        std::vector<double> t, p, g, b;
        auto time = [](auto call) {
            const auto start = std::chrono::steady_clock::now();
            call();
            return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        };
        for (int i = 0; i < count; ++i) {
            p.push_back(time(BarePbkdf2));
            t.push_back(time(tokens));
            b.push_back(time(oneBareGet));
            g.push_back(time(get));
        }
        auto median = [](std::vector<double>& v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        return Figures{median(t), median(p), median(g), median(b)};
    };
    const Figures notEnrolled = measure();
    DeviceInfo identity{L"0123456789abcdef0123456789abcdef-0123456789ab", L"nonce", L"4102444800", L"1700000000",
                        L"enrolled"};
    identity.Save();
    const Figures enrolled = measure();

    for (const auto& [name, f] : {std::pair{"not enrolled", notEnrolled}, std::pair{"enrolled", enrolled}}) {
        std::printf("token set, %-13s %7.0f us   two PBKDF2 calls %7.0f us   ratio %5.2f\n", name, f.tokens, f.pbkdf2,
                    f.tokens / f.pbkdf2);
        // A GET carries a token set, so its own baseline is the bare GET plus the token set's PBKDF2 work.
        std::printf("GET, %-19s %7.0f us   bare WinHTTP GET %7.0f us   ratio %5.2f   with PBKDF2 %5.2f\n", name, f.get,
                    f.bareGet, f.get / f.bareGet, f.get / (f.bareGet + f.pbkdf2));
    }
    if (failures) std::printf("%d requests failed: the figures above do not count\n", failures);
    return 0;
}

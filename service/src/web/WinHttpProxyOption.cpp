#include "web/WinHttpProxyOption.h"

#include "etwlogging/TvQELLogger.h"
#include "web/TvWinProxyRetriever.h"

#include <atomic>
#include <cwchar>

namespace Torvan::TVQEL::WinHttpProxyOption {

namespace {
std::atomic<Setter> g_setter{&SetOnRequest};
std::atomic<Lookup> g_lookup{&LookUpForUrl};

// The configuration URL is the console user's own setting, and the script is fetched by this
// process: only a script a web server hands out is fetched, never a file the user named (a share
// among them), which this process would open as itself.
bool IsWebUrl(const std::wstring& url) {
    return _wcsnicmp(url.c_str(), L"http://", 7) == 0 || _wcsnicmp(url.c_str(), L"https://", 8) == 0;
}
}  // namespace

BOOL LookUpForUrl(HINTERNET session, const wchar_t* url, WINHTTP_AUTOPROXY_OPTIONS* options,
                  WINHTTP_PROXY_INFO* info) {
    return WinHttpGetProxyForUrl(session, url, options, info);
}

Lookup ReplaceLookup(Lookup lookup) { return g_lookup.exchange(lookup ? lookup : &LookUpForUrl); }

BOOL SetOnRequest(HINTERNET request, WINHTTP_PROXY_INFO* info) {
    return WinHttpSetOption(request, WINHTTP_OPTION_PROXY, info, sizeof *info);
}

BOOL Set(HINTERNET request, WINHTTP_PROXY_INFO* info) { return g_setter.load()(request, info); }

Setter Replace(Setter setter) { return g_setter.exchange(setter ? setter : &SetOnRequest); }

std::uint32_t ApplyPublishedProxy(HINTERNET session, HINTERNET request, const std::wstring& url,
                                  const wchar_t* method) {
    const ProxySettings settings = TvWinProxyRetriever::GetProxyRecord().Copy();

    WINHTTP_PROXY_INFO proxy{};
    WINHTTP_AUTOPROXY_OPTIONS options{};
    // The script's server is whichever one the user's setting names: this process answers no
    // challenge of it with the machine's own credentials.
    options.fAutoLogonIfChallenged = FALSE;
    bool fromLookup = false;

    if (!settings.proxy.empty()) {
        proxy.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        proxy.lpszProxy = const_cast<wchar_t*>(settings.proxy.c_str());
        proxy.lpszProxyBypass =
            settings.proxyBypass.empty() ? nullptr : const_cast<wchar_t*>(settings.proxyBypass.c_str());
        QELLOG_INFO(method, L"Predetermined proxy is there. so setting it");
    } else if (!settings.autoConfigUrl.empty()) {
        QELLOG_INFO(method, L"auto config url is there. so setting it");
        if (!IsWebUrl(settings.autoConfigUrl)) {
            QELLOG_ERROR(method, L"auto config url is not an http or https url. so no proxy is going to be there.");
            return 0;
        }
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = settings.autoConfigUrl.c_str();
        if (!g_lookup.load()(session, url.c_str(), &options, &proxy)) {
            QELLOG_ERROR(method, L"WinHttpGetProxyForUrl failed  %u. so no proxy is going to be there.",
                         GetLastError());
            return 0;
        }
        fromLookup = true;
    } else {
        return 0;
    }

    std::uint32_t result = 0;
    if (!Set(request, &proxy)) {
        result = GetLastError();
        QELLOG_ERROR(method, L"Failed in setting proxy options %u", result);
    }
    if (fromLookup) {
        if (proxy.lpszProxy) GlobalFree(proxy.lpszProxy);
        if (proxy.lpszProxyBypass) GlobalFree(proxy.lpszProxyBypass);
    }
    return result;
}

}  // namespace Torvan::TVQEL::WinHttpProxyOption

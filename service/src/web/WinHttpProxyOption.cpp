#include "web/WinHttpProxyOption.h"

#include "etwlogging/TvQELLogger.h"
#include "web/TvWinProxyRetriever.h"

#include <atomic>

namespace Torvan::TVQEL::WinHttpProxyOption {

namespace {
std::atomic<Setter> g_setter{&SetOnRequest};
}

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
    options.fAutoLogonIfChallenged = TRUE;
    bool fromLookup = false;

    if (!settings.proxy.empty()) {
        proxy.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        proxy.lpszProxy = const_cast<wchar_t*>(settings.proxy.c_str());
        proxy.lpszProxyBypass =
            settings.proxyBypass.empty() ? nullptr : const_cast<wchar_t*>(settings.proxyBypass.c_str());
        QELLOG_INFO(method, L"Predetermined proxy is there. so setting it");
    } else if (!settings.autoConfigUrl.empty()) {
        QELLOG_INFO(method, L"auto config url is there. so setting it");
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = settings.autoConfigUrl.c_str();
        if (!WinHttpGetProxyForUrl(session, url.c_str(), &options, &proxy)) {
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

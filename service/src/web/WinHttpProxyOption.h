// Puts the published proxy on one WinHTTP request, for both HTTP clients. Wine accepts the
// request's proxy option and then ignores it (and has no CONNECT tunnelling), so tests watch
// what the clients set through a replaceable setter; the service never replaces it, and the
// default is the WinHttpSetOption call itself.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <string>

namespace Torvan::TVQEL::WinHttpProxyOption {

// The proxy record's rules: a named proxy with its bypass list; else the proxy that the
// auto-configuration script gives for `url`, fetched only from an http or https URL and without
// this process's credentials (a lookup failure or any other URL sends the request without one);
// else none. 0, or the error of setting a found proxy on the request. `method` names the
// caller in the log lines.
std::uint32_t ApplyPublishedProxy(HINTERNET session, HINTERNET request, const std::wstring& url,
                                  const wchar_t* method);

using Setter = BOOL (*)(HINTERNET request, WINHTTP_PROXY_INFO* info);

// WINHTTP_OPTION_PROXY on the request through the current setter.
BOOL Set(HINTERNET request, WINHTTP_PROXY_INFO* info);

// The real call, for a replacement setter to pass on to.
BOOL SetOnRequest(HINTERNET request, WINHTTP_PROXY_INFO* info);

// Replaces the setter (null: the real call again); returns the previous one.
Setter Replace(Setter setter);

// The auto-configuration lookup (WinHttpGetProxyForUrl), replaceable in the same way so that
// tests see which script would be fetched and how.
using Lookup = BOOL (*)(HINTERNET session, const wchar_t* url, WINHTTP_AUTOPROXY_OPTIONS* options,
                        WINHTTP_PROXY_INFO* info);
BOOL LookUpForUrl(HINTERNET session, const wchar_t* url, WINHTTP_AUTOPROXY_OPTIONS* options,
                  WINHTTP_PROXY_INFO* info);
Lookup ReplaceLookup(Lookup lookup);

}  // namespace Torvan::TVQEL::WinHttpProxyOption

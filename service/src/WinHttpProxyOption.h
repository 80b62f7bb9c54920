// Puts a proxy on one WinHTTP request. Wine accepts the option and then ignores it (and has no
// CONNECT tunnelling), so tests watch what the clients set through a replaceable setter; the
// service never replaces it, and the default is the WinHttpSetOption call itself.
#pragma once

#include <windows.h>
#include <winhttp.h>

namespace Torvan::TVQEL::WinHttpProxyOption {

using Setter = BOOL (*)(HINTERNET request, WINHTTP_PROXY_INFO* info);

// WINHTTP_OPTION_PROXY on the request through the current setter.
BOOL Set(HINTERNET request, WINHTTP_PROXY_INFO* info);

// The real call, for a replacement setter to pass on to.
BOOL SetOnRequest(HINTERNET request, WINHTTP_PROXY_INFO* info);

// Replaces the setter (null: the real call again); returns the previous one.
Setter Replace(Setter setter);

}  // namespace Torvan::TVQEL::WinHttpProxyOption

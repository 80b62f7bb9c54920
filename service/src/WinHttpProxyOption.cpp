/*
 * Routes proxy setting through a swappable function pointer.
 */
#include "WinHttpProxyOption.h"

#include <atomic>

namespace Torvan::TVQEL::WinHttpProxyOption {

namespace {
// Atomic, so Replace may run while another thread calls Set; never null, because Replace turns
// null into SetOnRequest.
std::atomic<Setter> g_setter{&SetOnRequest};
}

BOOL SetOnRequest(HINTERNET request, WINHTTP_PROXY_INFO* info) {
    return WinHttpSetOption(request, WINHTTP_OPTION_PROXY, info, sizeof *info);
}

BOOL Set(HINTERNET request, WINHTTP_PROXY_INFO* info) { return g_setter.load()(request, info); }

Setter Replace(Setter setter) { return g_setter.exchange(setter ? setter : &SetOnRequest); }

}  // namespace Torvan::TVQEL::WinHttpProxyOption

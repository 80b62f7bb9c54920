// Test helper: while alive, records every proxy the HTTP clients put on a request (Wine itself
// accepts the option and ignores it) and can make setting it fail.
#pragma once

#include "web/WinHttpProxyOption.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qeltest {

// Puts its own setter in place of the one that gives a request its proxy, notes what each call
// passes, then fails with a chosen error or hands the call on to SetOnRequest. The list and the
// error are static, guarded by one mutex, because the setter is a plain function with no object to
// reach. A second recorder would therefore clear the first one's record.
struct AppliedProxy {
    DWORD accessType = 0;
    std::wstring proxy;
    std::optional<std::wstring> bypass;

    bool operator==(const AppliedProxy& other) const = default;
};

class ProxyRecorder {
public:
    // The static state outlives a recorder, so it is reset before the setter goes in.
    ProxyRecorder() {
        Clear();
        FailWith(0);
        Torvan::TVQEL::WinHttpProxyOption::Replace(&Setter);
    }
    ~ProxyRecorder() { Torvan::TVQEL::WinHttpProxyOption::Replace(nullptr); }
    ProxyRecorder(const ProxyRecorder&) = delete;
    ProxyRecorder& operator=(const ProxyRecorder&) = delete;

    std::vector<AppliedProxy> Applied() const {
        std::lock_guard<std::mutex> lock(State().mutex);
        return State().applied;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().applied.clear();
    }
    // Zero lets calls through again; a call made to fail is still recorded.
    void FailWith(DWORD error) {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().failure = error;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::vector<AppliedProxy> applied;
        DWORD failure = 0;
    };
    static Shared& State() {
        static Shared shared;
        return shared;
    }
    static BOOL Setter(HINTERNET request, WINHTTP_PROXY_INFO* info) {
        DWORD failure = 0;
        {
            std::lock_guard<std::mutex> lock(State().mutex);
            // The strings are copied, so the record does not depend on the caller's buffers. A
            // null proxy becomes an empty string, but a null bypass stays nullopt, distinct from
            // an empty one.
            State().applied.push_back({info->dwAccessType, info->lpszProxy ? info->lpszProxy : L"",
                                       info->lpszProxyBypass ? std::optional<std::wstring>(info->lpszProxyBypass)
                                                             : std::nullopt});
            failure = State().failure;
        }
        if (failure) {
            SetLastError(failure);
            return FALSE;
        }
        return Torvan::TVQEL::WinHttpProxyOption::SetOnRequest(request, info);
    }
};

}  // namespace qeltest

/*
 * Finds the active session, obtains its user's token and puts a duplicate of it on the calling
 * thread until RevertToSelf or the destructor takes it off. Impersonate drives this through three
 * replaceable session calls. Windows keeps impersonation per thread while m_impersonating lives in
 * the object, so an object must be used and destroyed on the thread that impersonated. After a
 * revert the token stays open until the next Impersonate or the destructor closes it.
 */
#include "util/AutoImpersonateLogonUser.h"

#include "etwlogging/TvQELLogger.h"

#include <utility>

namespace CCUtil {

namespace {

constexpr wchar_t kGetToken[] = L"CCUtil::CAutoImpersonateLogonUser::GetCurrentUserToken";
constexpr wchar_t kImpersonate[] = L"CCUtil::CAutoImpersonateLogonUser::Impersonate";

// CloseHandle may change the thread's last error; restoring it lets a caller still read the error
// from before the cleanup.
void CloseKeepingError(HANDLE handle) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error);
}

// The token WTSQueryUserToken hands out, closed on every path once it was obtained.
class TokenGuard {
public:
    explicit TokenGuard(HANDLE token) : m_token(token) {}
    ~TokenGuard() {
        if (m_token) CloseKeepingError(m_token);
    }
    TokenGuard(const TokenGuard&) = delete;
    TokenGuard& operator=(const TokenGuard&) = delete;
    HANDLE Get() const { return m_token; }

private:
    HANDLE m_token;
};

}  // namespace

CAutoImpersonateLogonUser::SessionApi CAutoImpersonateLogonUser::SystemSessionApi() {
    return {[](WTS_SESSION_INFOW** sessions, DWORD* count) {
                return WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, sessions, count);
            },
            [](WTS_SESSION_INFOW* sessions) { WTSFreeMemory(sessions); },
            [](ULONG sessionId, HANDLE* token) { return WTSQueryUserToken(sessionId, token); }};
}

CAutoImpersonateLogonUser::CAutoImpersonateLogonUser() : m_api(SystemSessionApi()) {}

CAutoImpersonateLogonUser::CAutoImpersonateLogonUser(SessionApi api) : m_api(std::move(api)) {}

CAutoImpersonateLogonUser::~CAutoImpersonateLogonUser() {
    // Inside the class this name means the member, which leaves the thread alone when nothing is
    // impersonated.
    RevertToSelf();
    if (m_token) CloseKeepingError(m_token);
}

DWORD CAutoImpersonateLogonUser::GetCurrentUserToken(HANDLE& token) {
    WTS_SESSION_INFOW* sessions = nullptr;
    DWORD count = 0;
    if (!m_api.enumerateSessions(&sessions, &count)) {
        // Read before logging, which could itself change the last error.
        const DWORD error = GetLastError();
        QELLOG_WARN(kGetToken, L"WTSEnumerateSessions failed with WINERROR = %ld", static_cast<long>(error));
        return error;
    }
    // Without an active console session the question goes to session 0; on a machine with no
    // user there the token query below fails and says so.
    DWORD sessionId = 0;
    for (DWORD i = 0; i < count; ++i) {
        // The first active entry wins: with session 1 disconnected and 2 and 3 active, the query
        // goes to 2.
        if (sessions[i].State == WTSActive) {
            sessionId = sessions[i].SessionId;
            break;
        }
    }
    // The id has been copied out, so the list can go before the token query and no later return
    // has to free it.
    if (sessions) m_api.freeSessions(sessions);

    HANDLE queried = nullptr;
    if (!m_api.queryUserToken(sessionId, &queried)) {
        const DWORD error = GetLastError();
        QELLOG_WARN(kGetToken, L"WTSQueryUserToken failed with WINERROR = %ld", static_cast<long>(error));
        return error;
    }
    // Closes the queried token on both returns below; the caller receives only the duplicate.
    const TokenGuard userToken(queried);
    if (!DuplicateTokenEx(userToken.Get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &token)) {
        const DWORD error = GetLastError();
        QELLOG_WARN(kGetToken, L"DuplicateTokenEx failed with WINERROR = %ld", static_cast<long>(error));
        return error;
    }
    return 0;
}

// True does not prove that the thread acts as the user: without the privilege m_impersonating
// stays false, a later call tries again, and RevertToSelf has nothing to undo.
bool CAutoImpersonateLogonUser::Impersonate() {
    if (m_impersonating) return true;
    // A token left from an earlier round is closed first, as the query would overwrite its handle
    // and leak it.
    if (m_token) {
        CloseKeepingError(m_token);
        m_token = nullptr;
    }
    const DWORD result = GetCurrentUserToken(m_token);
    // Only the local system account may ask for another session's token; any other process
    // reads its own settings instead.
    if (result == ERROR_PRIVILEGE_NOT_HELD) return true;
    if (result == 0 && m_token) {
        m_impersonating = ImpersonateLoggedOnUser(m_token) != FALSE;
        return m_impersonating;
    }
    QELLOG_WARN(kImpersonate, L"GetCurrentUserToken failed, WINERROR = %ld", static_cast<long>(result));
    return false;
}

bool CAutoImpersonateLogonUser::RevertToSelf() {
    // The flag falls only when the system call succeeds, so after a failed revert the destructor
    // tries once more.
    if (m_impersonating && ::RevertToSelf()) m_impersonating = false;
    return !m_impersonating;
}

}  // namespace CCUtil

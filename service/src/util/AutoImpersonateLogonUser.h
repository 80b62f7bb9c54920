// Scope in which the calling thread acts as the user of the active console session, so that
// per-user settings (the user's Internet configuration, the user's default browser) are read as
// that user sees them.
#pragma once

#include <windows.h>
#include <wtsapi32.h>

#include <functional>

namespace CCUtil {

class CAutoImpersonateLogonUser {
public:
    // The terminal-services calls the user's token comes from. The system's own are the default;
    // tests script sessions and token failures through them.
    struct SessionApi {
        std::function<BOOL(WTS_SESSION_INFOW** sessions, DWORD* count)> enumerateSessions;
        std::function<void(WTS_SESSION_INFOW* sessions)> freeSessions;
        std::function<BOOL(ULONG sessionId, HANDLE* token)> queryUserToken;
    };
    static SessionApi SystemSessionApi();

    CAutoImpersonateLogonUser();
    explicit CAutoImpersonateLogonUser(SessionApi api);
    // Reverts when impersonating and closes the token.
    ~CAutoImpersonateLogonUser();
    CAutoImpersonateLogonUser(const CAutoImpersonateLogonUser&) = delete;
    CAutoImpersonateLogonUser& operator=(const CAutoImpersonateLogonUser&) = delete;

    // True when the thread now acts as the console user, when it already did, or when the token
    // is out of reach for lack of privilege (ERROR_PRIVILEGE_NOT_HELD: a process that is not the
    // local system account goes on as itself); false otherwise.
    bool Impersonate();
    // True when the thread no longer impersonates (also when it never did).
    bool RevertToSelf();
    // A primary token of the user of the first active session (session 0 when none is active);
    // 0 or the Win32 error of the call that failed. The caller owns the token.
    DWORD GetCurrentUserToken(HANDLE& token);

private:
    SessionApi m_api;
    HANDLE m_token = nullptr;
    bool m_impersonating = false;
};

}  // namespace CCUtil

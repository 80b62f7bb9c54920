#include "util/AutoImpersonateLogonUser.h"

#include <wtsapi32.h>

namespace CCUtil {

namespace {

void CloseKeepingError(HANDLE handle) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error);
}

bool FirstActiveSession(DWORD& sessionId) {
    WTS_SESSION_INFOW* sessions = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) return false;
    bool found = false;
    for (DWORD i = 0; i < count && !found; ++i) {
        if (sessions[i].State == WTSActive) {
            sessionId = sessions[i].SessionId;
            found = true;
        }
    }
    WTSFreeMemory(sessions);
    return found;
}

}  // namespace

CAutoImpersonateLogonUser::~CAutoImpersonateLogonUser() {
    if (m_impersonating) RevertToSelf();
    if (m_token) CloseKeepingError(m_token);
}

bool CAutoImpersonateLogonUser::Impersonate() {
    if (m_impersonating) return true;
    DWORD sessionId = 0;
    if (!FirstActiveSession(sessionId)) return false;
    HANDLE userToken = nullptr;
    if (!WTSQueryUserToken(sessionId, &userToken)) return GetLastError() == ERROR_PRIVILEGE_NOT_HELD;
    HANDLE duplicate = nullptr;
    const BOOL duplicated = DuplicateTokenEx(userToken, TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr,
                                             SecurityImpersonation, TokenImpersonation, &duplicate);
    CloseKeepingError(userToken);
    if (!duplicated) return false;
    if (m_token) CloseKeepingError(m_token);
    m_token = duplicate;
    if (!ImpersonateLoggedOnUser(m_token)) return false;
    m_impersonating = true;
    return true;
}

bool CAutoImpersonateLogonUser::RevertToSelf() {
    if (!m_impersonating) return true;
    if (!::RevertToSelf()) return false;
    m_impersonating = false;
    return true;
}

}  // namespace CCUtil

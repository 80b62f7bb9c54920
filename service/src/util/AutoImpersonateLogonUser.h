// Scope in which the calling thread acts as the user of the active console session, so that
// per-user settings (the user's Internet configuration) are read as that user sees them.
#pragma once

#include <windows.h>

namespace CCUtil {

class CAutoImpersonateLogonUser {
public:
    CAutoImpersonateLogonUser() = default;
    // Reverts when impersonating and closes the token.
    ~CAutoImpersonateLogonUser();
    CAutoImpersonateLogonUser(const CAutoImpersonateLogonUser&) = delete;
    CAutoImpersonateLogonUser& operator=(const CAutoImpersonateLogonUser&) = delete;

    // Impersonates the user of the first active terminal-services session. True when
    // impersonating, when already impersonating, or when the token is out of reach for lack of
    // privilege (ERROR_PRIVILEGE_NOT_HELD: the thread then stays itself); false otherwise.
    bool Impersonate();
    bool RevertToSelf();

private:
    HANDLE m_token = nullptr;
    bool m_impersonating = false;
};

}  // namespace CCUtil

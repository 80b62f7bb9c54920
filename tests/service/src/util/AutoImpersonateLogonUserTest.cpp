// The console-user impersonation scope: which session's token it asks for, how each failure is
// reported, the lack-of-privilege rule, and that reverting (or leaving the scope) ends it.
#include "util/AutoImpersonateLogonUser.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace CCUtil {
namespace {

// Scripted sessions; the user's token is a copy of the test process's own.
struct ScriptedSessions {
    // Api() hands out a pointer straight into this vector, so it must not change while a caller
    // still holds the list.
    std::vector<WTS_SESSION_INFOW> sessions;
    DWORD enumerateError = 0;
    DWORD queryError = 0;
    // Session ids in the order their tokens were requested; the size tells how many requests were
    // made.
    std::vector<ULONG> asked;
    int freed = 0;

    // The callbacks capture this object by pointer, so it must outlive the impersonation scope
    // that uses them. The tests declare it first, which makes it the last to be destroyed.
    CAutoImpersonateLogonUser::SessionApi Api() {
        return {[this](WTS_SESSION_INFOW** list, DWORD* count) {
                    if (enumerateError) {
                        // Failures are passed on as Windows does it, by a FALSE result with the
                        // code in the thread's last error.
                        SetLastError(enumerateError);
                        return FALSE;
                    }
                    *list = sessions.empty() ? nullptr : sessions.data();
                    *count = static_cast<DWORD>(sessions.size());
                    return TRUE;
                },
                [this](WTS_SESSION_INFOW*) { ++freed; },
                [this](ULONG id, HANDLE* token) {
                    // Noted before the scripted failure, so refused requests are counted as well.
                    asked.push_back(id);
                    if (queryError) {
                        SetLastError(queryError);
                        return FALSE;
                    }
                    // Opens a new handle on every call, which the receiver has to close.
                    return OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, token);
                }};
    }
};

WTS_SESSION_INFOW Session(DWORD id, WTS_CONNECTSTATE_CLASS state) { return {id, const_cast<wchar_t*>(L""), state}; }

// OpenThreadToken fails when the thread carries no impersonation token, and that failure is the
// answer here. TRUE makes the access check use the process's own identity, so the impersonated
// user's rights do not affect the result.
bool ThreadImpersonates() {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return false;
    CloseHandle(token);
    return true;
}

TEST(AutoImpersonateLogonUser, AsksTheFirstActiveSessionOrSessionZero) {
    struct Case {
        const char* name;
        std::vector<WTS_SESSION_INFOW> sessions;
        ULONG asked;
    };
    // In the last case session 2 is skipped as disconnected, 5 is the first active one and 7 is
    // not asked. With no active session the request goes to 0, even when the list is empty.
    const Case cases[] = {
        {"no session at all", {}, 0},
        {"none active", {Session(0, WTSDisconnected), Session(3, WTSListen)}, 0},
        {"first active wins", {Session(2, WTSDisconnected), Session(5, WTSActive), Session(7, WTSActive)}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSessions scripted;
        scripted.sessions = c.sessions;
        CAutoImpersonateLogonUser user(scripted.Api());
        HANDLE token = nullptr;
        ASSERT_EQ(user.GetCurrentUserToken(token), 0u);
        ASSERT_EQ(scripted.asked, std::vector<ULONG>{c.asked});
        // An empty enumeration gives a null list, which must not be freed; a real list is freed
        // exactly once.
        EXPECT_EQ(scripted.freed, c.sessions.empty() ? 0 : 1);
        // The token handed out is a primary token of its own.
        TOKEN_TYPE type{};
        DWORD size = 0;
        ASSERT_TRUE(GetTokenInformation(token, TokenType, &type, sizeof type, &size));
        EXPECT_EQ(type, TokenPrimary);
        // GetCurrentUserToken passes ownership of the handle to its caller.
        CloseHandle(token);
    }
}

TEST(AutoImpersonateLogonUser, FailuresAndTheMissingPrivilege) {
    struct Case {
        const char* name;
        DWORD enumerateError;
        DWORD queryError;
        bool result;
        const char* tokenLine;
        bool impersonateLine;
    };
    const Case cases[] = {
        {"sessions cannot be listed", ERROR_ACCESS_DENIED, 0, false, "WTSEnumerateSessions failed with WINERROR = 5",
         true},
        {"no user in the session", 0, ERROR_NO_TOKEN, false, "WTSQueryUserToken failed with WINERROR = 1008", true},
        // Not the local system account: the thread goes on as itself, and that counts as success.
        {"privilege not held", 0, ERROR_PRIVILEGE_NOT_HELD, true, "WTSQueryUserToken failed with WINERROR = 1314",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qeltest::LogCapture log;
        ScriptedSessions scripted;
        scripted.enumerateError = c.enumerateError;
        scripted.queryError = c.queryError;
        CAutoImpersonateLogonUser user(scripted.Api());
        EXPECT_EQ(user.Impersonate(), c.result);
        // Holds for the missing privilege too, where Impersonate returns true. A true result
        // therefore does not prove that the thread has changed identity.
        EXPECT_FALSE(ThreadImpersonates());
        EXPECT_TRUE(log.Contains(c.tokenLine)) << log.Text();
        // The second log line carries whichever code was scripted, 5 from the listing or 1008 from
        // the token query. For 1314 it must be absent.
        EXPECT_EQ(log.Contains("GetCurrentUserToken failed, WINERROR = " +
                               std::to_string(c.enumerateError ? c.enumerateError : c.queryError)),
                  c.impersonateLine)
            << log.Text();
        EXPECT_TRUE(user.RevertToSelf());
    }
}

TEST(AutoImpersonateLogonUser, RevertThenImpersonateAgainAndTheScopeEnds) {
    ScriptedSessions scripted;
    {
        CAutoImpersonateLogonUser user(scripted.Api());
        EXPECT_TRUE(user.RevertToSelf());  // never impersonated
        ASSERT_TRUE(user.Impersonate());
        EXPECT_TRUE(ThreadImpersonates());
        EXPECT_TRUE(user.Impersonate());  // already impersonating: no new token
        EXPECT_EQ(scripted.asked.size(), 1u);
        EXPECT_TRUE(user.RevertToSelf());
        EXPECT_FALSE(ThreadImpersonates());
        ASSERT_TRUE(user.Impersonate());
        // A revert gives up the token, so impersonating again asks for a new one and the count
        // goes from 1 to 2.
        EXPECT_EQ(scripted.asked.size(), 2u);
        // The scope is left while still impersonating, so the check after the brace shows that the
        // destructor reverts.
        EXPECT_TRUE(ThreadImpersonates());
    }
    EXPECT_FALSE(ThreadImpersonates());
}

}  // namespace
}  // namespace CCUtil

/*
 * Fetches pending commands straight into the caller's list, with no event router involved: it
 * needs the tracker URLs and a device id first, then stops at the first URL whose pull succeeds.
 */
#include "messaging/TvQELPendingCommandWrap.h"

#include "messaging/MessagingSupport.h"
#include "messaging/TvGetPendingCommand.h"
#include "runtime/TvComponent.h"

namespace Torvan::TVQEL {

bool CTvQELPendingCommandWrap::GetPendingCommands(std::vector<CommandMessageRecord>& out) {
    const TvComponent component(L"messaging", L"getpendingcmd", 0);
    std::vector<std::wstring> urls;
    if (!Messaging::GetServiceUrls(Messaging::kCommandTracker, &component, urls)) return false;
    std::wstring deviceId;
    if (!Messaging::GetDeviceId(true, &component, deviceId)) return false;
    for (const std::wstring& url : urls) {
        if (url.empty()) continue;
        // A new object for each URL, so no state of a failed attempt reaches the next.
        CTvGetPendingCommand pull;
        if (pull.Execute(url, out, L"false")) return true;
    }
    return false;
}

}  // namespace Torvan::TVQEL

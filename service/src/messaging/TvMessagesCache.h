// The ids of the commands being handed over right now, process-wide and never persisted: the push
// session and the pending-command pull each add an id before they process its command and refuse
// a command whose id is present, so one that arrives both ways at once is processed once. A command
// settled (acknowledged, or found held by the store) stays remembered after its hand-over, so a
// copy arriving late the other way (a push after the pull took the command, say) is refused too.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace Torvan::TVQEL {

class CTvMessagesCache {
public:
    static CTvMessagesCache& Instance();

    // How many settled ids are remembered; the oldest is forgotten first.
    static constexpr std::size_t kSettledIds = 1024;

    // The test and the insert are one step: of two calls with one id exactly one gets true. A
    // settled id gets false as well.
    bool AddMessageId(const std::wstring& commandId, const std::wstring& commandType);
    // Whether the id is being handed over now.
    bool DoesMessageIdExistInCache(const std::wstring& commandId);
    // A copy that was not handed over: the id may come again.
    void RemoveMessageId(const std::wstring& commandId);
    // The command is acknowledged or held already: its hand-over ends and later copies are refused.
    void Settle(const std::wstring& commandId);

private:
    CTvMessagesCache() = default;

    std::map<std::wstring, std::wstring> m_ids;
    std::set<std::wstring> m_settled;
    std::deque<std::wstring> m_settledOrder;
    std::mutex m_mutex;
};

}  // namespace Torvan::TVQEL

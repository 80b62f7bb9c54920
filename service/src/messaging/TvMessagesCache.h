// The ids of the commands being handed over right now, process-wide and never persisted: the push
// session and the pending-command pull each add an id before they process its command and refuse
// a command whose id is present, so one that arrives both ways at once is processed once.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace Torvan::TVQEL {

class CTvMessagesCache {
public:
    static CTvMessagesCache& Instance();

    // The test and the insert are one step: of two calls with one id exactly one gets true.
    bool AddMessageId(const std::wstring& commandId, const std::wstring& commandType);
    bool DoesMessageIdExistInCache(const std::wstring& commandId);
    void RemoveMessageId(const std::wstring& commandId);

private:
    CTvMessagesCache() = default;

    std::map<std::wstring, std::wstring> m_ids;
    std::mutex m_mutex;
};

}  // namespace Torvan::TVQEL

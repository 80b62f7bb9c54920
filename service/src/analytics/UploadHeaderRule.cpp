#include "analytics/UploadHeaderRule.h"

#include "web/HttpHeaderRule.h"

namespace Torvan::TVQEL::Analytics {

bool EventHeadersSendable(const EventRecord& event, std::wstring& badKey, std::wstring& reason) {
    reason = HttpHeaderRule::CheckHeader(L"QEL-EventType", event.GetEventType());
    if (!reason.empty()) {
        badKey = L"QEL-EventType";
        return false;
    }
    for (const wchar_t* key : {L"sourceid", L"fieldnames", L"storage_code", L"rawversion"}) {
        std::wstring value;
        if (!event.GetValue(key, value)) continue;
        reason = HttpHeaderRule::CheckHeader(key, value);
        if (!reason.empty()) {
            badKey = key;
            return false;
        }
    }
    return true;
}

}  // namespace Torvan::TVQEL::Analytics

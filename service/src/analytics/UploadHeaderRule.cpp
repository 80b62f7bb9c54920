#include "analytics/UploadHeaderRule.h"

#include "web/HttpHeaderRule.h"

#include <array>

namespace Torvan::TVQEL::Analytics {

namespace {

// The rule's last answer for one header on this thread: events of one source repeat the same
// few values, and the rule gives the same answer for the same name and value.
struct LastVerdict {
    bool known = false;
    std::wstring value;
    std::wstring reason;
};

const std::wstring& Check(LastVerdict& last, const wchar_t* name, const std::wstring& value) {
    if (!last.known || last.value != value) {
        last.reason = HttpHeaderRule::CheckHeader(name, value);
        last.value = value;
        last.known = true;
    }
    return last.reason;
}

}  // namespace

bool EventHeadersSendable(const EventRecord& event, std::wstring& badKey, std::wstring& reason) {
    static constexpr std::array<const wchar_t*, 4> kValueKeys = {L"sourceid", L"fieldnames", L"storage_code",
                                                                 L"rawversion"};
    thread_local std::array<LastVerdict, kValueKeys.size() + 1> last;
    reason = Check(last[0], L"QEL-EventType", event.GetEventType());
    if (!reason.empty()) {
        badKey = L"QEL-EventType";
        return false;
    }
    for (std::size_t i = 0; i < kValueKeys.size(); ++i) {
        std::wstring value;
        if (!event.GetValue(kValueKeys[i], value)) continue;
        reason = Check(last[i + 1], kValueKeys[i], value);
        if (!reason.empty()) {
            badKey = kValueKeys[i];
            return false;
        }
    }
    return true;
}

}  // namespace Torvan::TVQEL::Analytics

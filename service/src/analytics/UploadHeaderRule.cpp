#include "analytics/UploadHeaderRule.h"

#include "web/HttpHeaderRule.h"

#include <array>
#include <string>

namespace Torvan::TVQEL::Analytics {

const std::wstring& HeaderVerdicts::Check(std::size_t slot, const wchar_t* name, const std::wstring& value) {
    LastVerdict& last = m_last[slot];
    if (!last.known || last.value != value) {
        last.reason = HttpHeaderRule::CheckHeader(name, value);
        last.value = value;
        last.known = true;
    }
    return last.reason;
}

bool EventHeadersSendable(const EventRecord& event, HeaderVerdicts& verdicts, std::wstring& badKey,
                          std::wstring& reason) {
    // Kept as strings: a name made from a literal would take a heap block on every event.
    static const std::array<std::wstring, HeaderVerdicts::kSlots - 1> kValueKeys = {
        L"sourceid", L"fieldnames", L"storage_code", L"rawversion"};
    reason = verdicts.Check(0, L"QEL-EventType", event.GetEventType());
    if (!reason.empty()) {
        badKey = L"QEL-EventType";
        return false;
    }
    for (std::size_t i = 0; i < kValueKeys.size(); ++i) {
        std::wstring value;
        if (!event.GetValue(kValueKeys[i], value)) continue;
        reason = verdicts.Check(i + 1, kValueKeys[i].c_str(), value);
        if (!reason.empty()) {
            badKey = kValueKeys[i];
            return false;
        }
    }
    return true;
}

}  // namespace Torvan::TVQEL::Analytics

#include "analytics/UploadHeaderRule.h"

namespace Torvan::TVQEL::Analytics {

namespace {
constexpr std::size_t kMaxHeaderValueLength = 4096;
}

bool IsSendableHeader(const std::wstring& name, const std::wstring& value) {
    if (name.empty()) return false;
    for (wchar_t c : name) {
        if (c <= 0x20 || c >= 0x7F) return false;
        if (std::wstring(L"()<>@,;:\\\"/[]?={}").find(c) != std::wstring::npos) return false;
    }
    if (value.size() > kMaxHeaderValueLength) return false;
    for (wchar_t c : value) {
        if ((c < 0x20 && c != L'\t') || c == 0x7F) return false;
    }
    return true;
}

bool EventHeadersSendable(const EventRecord& event, std::wstring& badKey) {
    for (const wchar_t* key : {L"sourceid", L"fieldnames", L"storage_code", L"rawversion"}) {
        std::wstring value;
        if (event.GetValue(key, value) && !IsSendableHeader(key, value)) {
            badKey = key;
            return false;
        }
    }
    return true;
}

}  // namespace Torvan::TVQEL::Analytics

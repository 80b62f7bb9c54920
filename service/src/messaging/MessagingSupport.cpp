/*
 * Helpers that the messaging classes call before, during and after their requests. GetServiceUrls
 * and GetDeviceId supply the address and the identity, and report failure by returning false and
 * filling the optional error. EscapeId makes an id fit for a URL or form body, while ForLog,
 * CommandForLog and Track limit what reaches the log.
 */
#include "messaging/MessagingSupport.h"

#include "base/ITvServiceUrlLookup.h"
#include "base/JsonUtils.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "base/TvClock.h"
#include "enrollment/BasicEnroll_client.h"
#include "etwlogging/TvQELLogger.h"


namespace Torvan::TVQEL::Messaging {

bool GetServiceUrls(const std::wstring& serviceName, const TvComponent* parent, std::vector<std::wstring>& urls,
                    CTvErrorInfo* error) {
    urls.clear();
    ModuleConfig& config = ModuleConfigHolder::Instance().Get();
    ITvServiceUrlLookup* lookup = nullptr;
    {
        // The lock covers only the copying of the pointer; the lookup itself runs without it.
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        lookup = config.m_pServiceUrlLookup;
    }
    if (lookup && lookup->GetServersForService(Constants::CoreAppId, false, true, parent, serviceName, urls) &&
        !urls.empty())
        return true;
    // A failed lookup may have left entries behind, so the list is emptied again and false always
    // comes with no URLs.
    urls.clear();
    if (error) {
        *error = CTvErrorInfo();
        error->code = 1;
        error->codeText = L"1";
        error->description = L"No server found for " + serviceName;
        error->category = kErrorCategoryApi;
    }
    return false;
}

bool GetDeviceId(bool cacheOnly, const TvComponent* parent, std::wstring& deviceId, CTvErrorInfo* error) {
    BasicEnrollment::WebClient client(Constants::CoreAppId, cacheOnly, false);
    if (parent) client.SetParent(*parent);
    // An empty id counts as a failure even when the client reports success.
    if (client.GetDeviceId(deviceId) && !deviceId.empty()) return true;
    if (error) client.GetLastError(*error);
    return false;
}

std::wstring ForLog(const std::wstring& text) {
    constexpr std::size_t kShown = 1024;
    if (text.size() <= kShown) return text;
    // A text of 3000 characters becomes its first 1024 followed by "... (3000 characters)".
    return text.substr(0, kShown) + L"... (" + std::to_wstring(text.size()) + L" characters)";
}

std::wstring CommandForLog(const std::wstring& json) {
    stringutils::StringMap members;
    std::wstring text = L"(" + std::to_wstring(json.size()) + L" characters)";
    // Text that does not parse is described by its length alone.
    if (!jsonutils::ParseToMap(json, members)) return text;
    const auto member = [&members](const wchar_t* name) {
        const auto it = members.find(name);
        return it == members.end() ? std::wstring(L"?") : ForLog(it->second);
    };
    return L"command " + member(L"command_unique_id") + L" of type " + member(L"command_type") + L" " + text;
}

void Track(const wchar_t* method, const wchar_t* channel, const std::wstring& referenceId,
           const std::wstring& context, const std::wstring& message) {
    // The message is an argument to "%s", so a percent sign in it is printed and not read as a
    // format.
    CTvQELLogger::Instance().Log(true, true, kLogTrack, method, QEL_WFILE, __LINE__, L"", L"Message Tracking", channel,
                                 ForLog(referenceId).c_str(), ForLog(context).c_str(), L"%s", ForLog(message).c_str());
}

std::wstring EscapeId(const std::wstring& id) {
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring out;
    // Works on UTF-8 bytes, so one character can give several escapes: "é" becomes "%C3%A9". The
    // byte is unsigned, which keeps `c >> 4` within the 16 hex digits for values above 0x7F.
    for (unsigned char c : stringutils::ToUtf8(id)) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<wchar_t>(c);
        } else {
            out += L'%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::int64_t Now() { return TvClock::Now(); }

}  // namespace Torvan::TVQEL::Messaging

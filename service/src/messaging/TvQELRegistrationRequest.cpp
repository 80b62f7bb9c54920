#include "messaging/TvQELRegistrationRequest.h"

#include "base/JsonUtils.h"
#include "base/StringUtils.h"

#include <cmath>

namespace Torvan::TVQEL {

namespace {

void ReadText(const jsonutils::Value& object, const wchar_t* key, std::wstring& out) {
    const auto found = object.FindMember(key);
    if (found == object.MemberEnd() || !found->value.IsString()) return;
    out.assign(found->value.GetString(), found->value.GetStringLength());
    stringutils::Trim(out);
}

// An integer, or a string that holds one; anything else leaves `out` as it is. A number is taken
// when it is an integral value in range, however it is written (30, 30.0, 3e1), and counts as no
// time-out otherwise. False for a string that holds a number outside the 32-bit range.
bool ReadTimeout(const jsonutils::Value& object, std::int32_t& out) {
    const auto found = object.FindMember(L"timeout");
    if (found == object.MemberEnd()) return true;
    const jsonutils::Value& value = found->value;
    if (value.IsInt()) {
        out = value.GetInt();
        return true;
    }
    if (value.IsNumber()) {
        const double number = value.GetDouble();
        if (std::trunc(number) == number && number >= INT32_MIN && number <= INT32_MAX)
            out = static_cast<std::int32_t>(number);
        return true;
    }
    if (!value.IsString()) return true;
    std::wstring text(value.GetString(), value.GetStringLength());
    stringutils::Trim(text);
    const std::size_t digits = !text.empty() && (text[0] == L'-' || text[0] == L'+') ? 1 : 0;
    if (!IsNumeric(text.substr(digits))) return true;
    try {
        const long long number = std::stoll(text);
        if (number < INT32_MIN || number > INT32_MAX) return false;
        out = static_cast<std::int32_t>(number);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace

bool CTvQELRegistrationRequest::Load(const std::wstring& text) {
    jsonutils::Document doc = jsonutils::NewDocument();
    if (!jsonutils::Parse(doc, text) || !doc.IsObject()) return false;
    ReadText(doc, L"appid", appid);
    ReadText(doc, L"eventid", eventid);
    ReadText(doc, L"channels", channels);
    ReadText(doc, L"channeldata", channeldata);
    ReadText(doc, L"methodname", methodname);
    const bool timeoutFits = ReadTimeout(doc, timeout);
    ReadText(doc, L"libpath", libpath);
    // A negative time-out would be stored as a huge unsigned one and never expire.
    return timeoutFits && timeout >= 0 && !appid.empty() && appid.size() <= 64 && !eventid.empty() &&
           eventid.size() <= 50 && !libpath.empty();
}

}  // namespace Torvan::TVQEL

/*
 * Converts enrollment data between its JSON text and two lists, one for the root items and one for
 * the members of the nested "user_info" object.
 */
#include "contextenroll/EnrollmentData.h"

#include "base/JsonUtils.h"

#include <stdexcept>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t kUserInfo[] = L"user_info";

std::wstring Trimmed(std::wstring text) {
    stringutils::Trim(text);
    return text;
}

}  // namespace

// The result is collected in a local and moved out at the end, so a failure leaves the caller's
// data unchanged.
bool EnrollmentData::FromJson(const std::wstring& text, EnrollmentData& out) {
    jsonutils::Document doc = jsonutils::NewDocument();
    if (!jsonutils::Parse(doc, text)) return false;
    try {
        EnrollmentData data;
        if (doc.IsObject()) {
            jsonutils::GetStringMembers(doc, data.rootItems);
            // A "user_info" that is itself a string would be listed among the root items, so it is
            // taken out here.
            std::erase_if(data.rootItems, [](const auto& item) { return item.first == kUserInfo; });
            const auto userInfo = doc.FindMember(kUserInfo);
            if (userInfo != doc.MemberEnd()) jsonutils::GetStringMembers(userInfo->value, data.userInfoItems);
        }
        out = std::move(data);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::wstring EnrollmentData::ToJson(const EnrollmentData& data) {
    try {
        jsonutils::Document doc = jsonutils::NewDocument();
        doc.SetObject();
        for (const auto& [name, value] : data.rootItems) {
            // The name is trimmed before the test, so a root item called " user_info " is dropped
            // too and cannot clash with the object written below.
            const std::wstring key = Trimmed(name);
            if (key != kUserInfo) JsonWriteString(doc, doc.GetAllocator(), key, value);
        }
        jsonutils::Value userInfo(rapidjson::kObjectType);
        jsonutils::AddStringMembers(userInfo, doc.GetAllocator(), data.userInfoItems);
        jsonutils::SetMember(doc, doc.GetAllocator(), kUserInfo, userInfo);
        return jsonutils::WritePretty(doc);
    } catch (const std::runtime_error&) {
        return {};
    }
}

}  // namespace Torvan::TVQEL

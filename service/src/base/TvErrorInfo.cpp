/*
 * Moves, renders and loads the error record of the web layer. A response body comes in through
 * FromJson, which parses it and lets Serialize fill the record; descriptions and server code texts
 * are capped on that way in, so ToLogString and ToClientString join them without a length check.
 * ToClientString also draws on `params`, so the service name and the HTTP status must be set there
 * before it is called.
 */
#include "base/TvErrorInfo.h"

#include "base/LogText.h"

#include <utility>

namespace Torvan::TVQEL {

namespace {
constexpr const wchar_t* kUnexpandedVersion = L"[MAJORVERSION].[MINORVERSION].[BUILDNUMBER].0";
}

CTvErrorInfo::CTvErrorInfo(CTvErrorInfo&& other) noexcept
    : code(other.code),
      description(std::move(other.description)),
      codeText(std::move(other.codeText)),
      httpStatus(other.httpStatus),
      category(other.category),
      seenKeys(std::move(other.seenKeys)),
      params(std::move(other.params)) {
    // A moved-from string or map holds an unspecified value, so these are emptied explicitly. The
    // numbers and the category are only copied and stay in `other`.
    other.description.clear();
    other.codeText.clear();
    other.seenKeys.clear();
    other.params.clear();
}

CTvErrorInfo& CTvErrorInfo::operator=(CTvErrorInfo&& other) noexcept {
    // Without this test a self-move would reach the clear calls below and empty the record.
    if (this != &other) {
        code = other.code;
        description = std::move(other.description);
        codeText = std::move(other.codeText);
        httpStatus = other.httpStatus;
        category = other.category;
        seenKeys = std::move(other.seenKeys);
        params = std::move(other.params);
        other.description.clear();
        other.codeText.clear();
        other.seenKeys.clear();
        other.params.clear();
    }
    return *this;
}

void CTvErrorInfo::SetDescription(const std::wstring& text) { description = CappedText(text); }

void CTvErrorInfo::SetParam(std::wstring name, std::wstring value) { params[std::move(name)] = std::move(value); }

bool CTvErrorInfo::GetParam(std::wstring name, std::wstring& value) const {
    auto it = params.find(name);
    if (it == params.end()) return false;
    // `value` is written only on a hit. ToClientString relies on that: a missing parameter leaves
    // its text empty.
    value = it->second;
    return true;
}

std::wstring CTvErrorInfo::ToLogString() const { return L"ErrorCode=" + codeText + L", ErrorDesc=" + description; }

// Four fields joined by commas: service "svc", network category, code text "12" and description
// "down" give "svc,network,12,down". The description stands last, so a comma in it does not shift
// the fields before it. Without a matching category the result is "svc,unknown,,down".
std::wstring CTvErrorInfo::ToClientString() const {
    std::wstring service, categoryWord = L"unknown", codeWord;
    GetParam(kErrorParamServiceName, service);
    switch (category) {
        case kErrorCategoryApi:
            categoryWord = L"api";
            codeWord = L"-1";
            break;
        case kErrorCategoryNetwork:
            categoryWord = L"network";
            codeWord = codeText;
            break;
        case kErrorCategoryHttp:
            categoryWord = L"http";
            // The status is taken from `params`, not from `httpStatus`; when it was not set there,
            // the code field stays empty.
            GetParam(kErrorParamHttpStatus, codeWord);
            break;
        default:
            break;
    }
    return service + L"," + categoryWord + L"," + codeWord + L"," + description;
}

bool CTvErrorInfo::FromJson(CTvErrorInfo& record, const std::wstring& text) {
    jsonutils::Document doc = jsonutils::NewDocument();
    if (!jsonutils::Parse(doc, text)) return false;
    try {
        record.Serialize(doc, doc.GetAllocator(), jsonutils::Direction::Load);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void CTvErrorInfo::Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator,
                             jsonutils::Direction direction) {
    // Valid JSON that is no object, such as [1], loads nothing and throws nothing, so FromJson
    // still answers true for it.
    if (!object.IsObject()) return;
    if (direction == jsonutils::Direction::Load) {
        JsonReadInt(object, allocator, L"ErrorCode", code);
        // The code text is only what the server sent as a string; a numeric code leaves it.
        auto it = object.FindMember(L"ErrorCode");
        if (it != object.MemberEnd() && it->value.IsString()) {
            std::wstring text(it->value.GetString(), it->value.GetStringLength());
            // Bounded like the description: it reaches the same log lines and client texts.
            codeText = CappedText(stringutils::Trim(text));
        }
        // Starts from the current description, so that a text the read leaves unchanged is not
        // capped a second time.
        std::wstring serverText = description;
        JsonReadString(object, allocator, L"ErrorDesc", serverText);
        if (serverText != description) SetDescription(serverText);
    } else {
        // The code is saved from `codeText`; the number in `code` is not written.
        JsonWriteString(object, allocator, L"ErrorCode", codeText);
        JsonWriteString(object, allocator, L"ErrorDesc", description);
    }
}

std::wstring NormalizeVersionString(const std::wstring& version) {
    return version == kUnexpandedVersion ? L"1.0.0.0" : version;
}

}  // namespace Torvan::TVQEL

// The one error record of the web layer: filled for every request, thrown when the request
// fails and kept as the last error when it succeeds; rendered for the log and for clients.
#pragma once

#include "base/JsonUtils.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

enum ErrorCategory : std::uint32_t {
    kErrorCategoryNone = 0,
    kErrorCategoryApi = 1,
    kErrorCategoryNetwork = 2,
    kErrorCategoryHttp = 3,
    kErrorCategoryPolicy = 4,
};

struct CTvErrorInfo {
    std::int32_t code = 0;
    std::wstring description;
    std::wstring codeText;
    std::int32_t httpStatus = 200;
    ErrorCategory category = kErrorCategoryNone;
    jsonutils::KeyList seenKeys;
    std::map<std::wstring, std::wstring> params;

    CTvErrorInfo() = default;
    CTvErrorInfo(const CTvErrorInfo& other) = default;
    CTvErrorInfo& operator=(const CTvErrorInfo& other) = default;
    CTvErrorInfo(CTvErrorInfo&& other) noexcept;
    CTvErrorInfo& operator=(CTvErrorInfo&& other) noexcept;
    ~CTvErrorInfo() = default;

    // The description as every log line, event and client text shows it: a server's text of any
    // size is kept by its head and its length (CappedText). A server's code text is kept the same way.
    void SetDescription(const std::wstring& text);
    void SetParam(std::wstring name, std::wstring value);
    bool GetParam(std::wstring name, std::wstring& value) const;

    std::wstring ToLogString() const;
    std::wstring ToClientString() const;

    // Loads code, code text and description from a JSON response body; false when the text is
    // no JSON document (the record is then unchanged).
    static bool FromJson(CTvErrorInfo& record, const std::wstring& text);

    void Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator, jsonutils::Direction direction);
};

// Parameter names the web layer and its clients set.
inline constexpr const wchar_t* kErrorParamAppId = L"APPID";
inline constexpr const wchar_t* kErrorParamServiceName = L"SVC_NAME";
inline constexpr const wchar_t* kErrorParamHttpStatus = L"HTTPSTATUSCODE";
inline constexpr const wchar_t* kErrorParamLastSeenDeviceId = L"LASTSEENDEVICEID";

// The product version as sent to servers: an unexpanded build template becomes "1.0.0.0".
std::wstring NormalizeVersionString(const std::wstring& version);

}  // namespace Torvan::TVQEL

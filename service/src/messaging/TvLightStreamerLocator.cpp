/*
 * Fetches a JSON array of streaming server URLs from the name service and returns the https ones
 * in the form the protocol client expects. Execute clears m_servers, lets Serialize fill it from
 * the answer, then filters and completes the URLs and stores the result back.
 */
#include "messaging/TvLightStreamerLocator.h"

#include "base/LogText.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "messaging/MessagingSupport.h"
#include "web/TvQELBaseWebService.h"

namespace Torvan::TVQEL {

namespace {
constexpr const wchar_t kExecute[] = L"Torvan::TVQEL::CTvLightStreamerLocator::Execute";

bool IsHttps(const std::wstring& url) { return ToLower(url.substr(0, 8)) == L"https://"; }
}  // namespace

CTvLightStreamerLocator::CTvLightStreamerLocator() : TvComponent(L"lslocator", L"messaging", 0) {}

// Loading appends to m_servers, so the caller must clear it first. A root that is not an array
// adds nothing; elements that are not strings, or are empty, are skipped one by one.
void CTvLightStreamerLocator::Serialize(jsonutils::Direction direction, jsonutils::Value& value,
                                        jsonutils::Allocator& allocator) {
    if (direction == jsonutils::Direction::Load) {
        if (!value.IsArray()) return;
        for (const auto& element : value.GetArray())
            if (element.IsString() && element.GetStringLength() > 0)
                m_servers.emplace_back(element.GetString(), element.GetStringLength());
        return;
    }
    value.SetArray();
    jsonutils::AppendStrings(value, allocator, m_servers);
}

std::vector<std::wstring> CTvLightStreamerLocator::Execute(const std::wstring& nameServiceBase) {
    if (nameServiceBase.empty()) {
        QELLOG_WARN(kExecute, L"LNS server name provided is empty");
        return {};
    }
    // Plain concatenation, so the base has to bring its own trailing "/".
    const std::wstring url = nameServiceBase + L"streaming/servername";
    QELLOG_INFO(kExecute, L"Connecting to %s to get list of available light streamer servers",
                MaskedUrl(url).c_str());
    m_servers.clear();
    try {
        CTvQELBaseWebService request(Constants::CoreAppId, Messaging::kNameService, L"");
        request.m_module = m_module;
        const std::wstring body = request.Get(url).body;
        jsonutils::Document doc = jsonutils::NewDocument();
        if (!jsonutils::Parse(doc, body)) {
            QELLOG_ERROR(kExecute, L"Deserialization failed.");
            return {};
        }
        Serialize(jsonutils::Direction::Load, doc, doc.GetAllocator());
    } catch (const CTvErrorInfo&) {
        QELLOG_ERROR(kExecute, L"REST call failed");
        return {};
    }
    std::vector<std::wstring> servers;
    for (const std::wstring& server : m_servers) {
        // One refused server does not discard the others; the count logged below covers the
        // accepted ones only.
        if (!IsHttps(server)) {
            QELLOG_ERROR(kExecute, L"Streaming server refused: not https");
            continue;
        }
        servers.push_back(server);
    }
    QELLOG_INFO(kExecute, L"%d streaming server(s) found.", static_cast<int>(servers.size()));
    // Each server is logged as the name service gave it; request paths are appended after a "/".
    for (std::wstring& server : servers) {
        QELLOG_INFO(kExecute, L"Streaming server %s is available", MaskedUrl(server).c_str());
        if (server.back() != L'/') server += L'/';
    }
    m_servers = servers;
    return servers;
}

}  // namespace Torvan::TVQEL

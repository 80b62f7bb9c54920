#include "web/TvQELBaseWebService.h"

#include "web/HttpAsyncClient.h"
#include "web/HttpHeaderRule.h"
#include "base/LogText.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "telemetrysession/SessionWrap.h"
#include "base/VersionText.h"
#include "base/StringUtils.h"
#include "web/TvHttpResponseHandler.h"
#include "policydata/TvPPMeteringInfo.h"
#include "etwlogging/TvQELLogger.h"
#include "security/TvSecurityContext.h"

#include <algorithm>
#include <ctime>

namespace Torvan::TVQEL {

std::atomic<bool> CTvQELBaseWebService::s_stopped{false};

namespace {

constexpr const wchar_t* kLocation = L"Torvan::TVQEL::CTvQELBaseWebService::_Request";
// A failure body is logged up to this many characters, with its length: one huge answer must
// not become one huge log line.
constexpr size_t kLoggedFailureBody = 1024;

// Why a metering pair is not sent, or empty. Beyond the header rule, a pair may not stand in for
// the entity tag an owner sends either.
std::wstring MeteringPairRefusal(const std::wstring& name, const std::wstring& value) {
    if (stringutils::EqualsNoCase(name, L"If-None-Match")) return L"header 'If-None-Match' is the owner's";
    return HttpHeaderRule::CheckHeader(name, value);
}

// A transport failure; the one the stop of the web layer causes says so, so that no owner (and
// no reader of its log) takes it for the network's.
void FillNetworkError(CTvErrorInfo& record, std::uint32_t error) {
    record.code = static_cast<std::int32_t>(error);
    record.codeText = std::to_wstring(error);
    record.description = error == ERROR_WINHTTP_OPERATION_CANCELLED
                             ? L"Request cancelled: the service is stopping"
                             : L"Network Error";
    record.category = kErrorCategoryNetwork;
}

}  // namespace

CTvQELBaseWebService::CTvQELBaseWebService(std::wstring trackAppId, std::wstring serviceName, std::wstring appId)
    : TvComponent(L"", L"unknown", 0),
      m_trackAppId(std::move(trackAppId)),
      m_appId(appId.empty() ? std::wstring(Constants::CoreAppId) : std::move(appId)),
      m_serviceName(std::move(serviceName)) {
    m_name = L"http";
}

CTvQELBaseWebService::~CTvQELBaseWebService() = default;

void CTvQELBaseWebService::AddHeader(const std::wstring& name, const std::wstring& value) {
    m_client.AddHeader(name, value);
}

void CTvQELBaseWebService::PrepareRevalidation(const std::wstring& storedCopy, const std::wstring& storedEtag,
                                               bool copyUsable) {
    if (!copyUsable && !storedEtag.empty())
        QELLOG_INFO(L"Torvan::TVQEL::CTvQELBaseWebService::PrepareRevalidation",
                    L"stored copy for %s cannot be used; asking for it whole without its etag", m_serviceName.c_str());
    const std::wstring tag = copyUsable ? storedEtag : std::wstring();
    AddHeader(L"If-None-Match", tag);
    m_response = WebResponse();
    if (copyUsable) m_response.body = storedCopy;
    m_response.etag = tag;
}

void CTvQELBaseWebService::SetResponseReportCodes(std::vector<std::int32_t> statuses) {
    m_reportStatuses = std::move(statuses);
}

bool CTvQELBaseWebService::StopAll() {
    s_stopped.store(true);
    CTvWinHTTPClient::StopAll();
    // The push session's requests run on the asynchronous client.
    HttpAsyncClient::StopAll();
    return true;
}

WebResponse& CTvQELBaseWebService::Get(const std::wstring& url) {
    _Request(L"GET", url, L"");
    ReadParamsFromResponseHeaders();
    return m_response;
}

WebResponse& CTvQELBaseWebService::Post(const std::wstring& url, const std::wstring& body) {
    _Request(L"POST", url, body);
    ReadParamsFromResponseHeaders();
    return m_response;
}

void CTvQELBaseWebService::AddStandardHeaders(const std::wstring& verb, const std::wstring& body) {
    const ModuleConfig& config = ModuleConfigHolder::Instance().Get();
    // The track id and the locale come from outside (callers, settings): the client checks them
    // with every other header before anything is sent.
    m_client.AddServiceHeader(L"QEL-Version", config.m_osName + L"-" + NormalizeVersionString(kProductVersion));
    m_client.AddServiceHeader(L"QEL-TrackAppId", m_trackAppId.empty() ? std::wstring(L"NA") : m_trackAppId);
    m_client.AddServiceHeader(L"QEL-Locale", config.m_locale);
    m_client.AddServiceHeader(L"QEL-DeviceTime", std::to_wstring(static_cast<std::int64_t>(std::time(nullptr))));

    // Only a text that still passes the metering checks is sent, and none of its pairs may
    // take the place of a header of the service's own. A bad pair is the application's data,
    // not the caller's request: it is left out rather than failing the request.
    CTvPPMeteringRequest metering;
    if (CTvPPMeteringInfo::GetPPMeteringInfo(m_trackAppId, metering)) {
        for (const auto& [name, value] : metering.pairs) {
            if (const std::wstring refusal = MeteringPairRefusal(name, value); !refusal.empty()) {
                QELLOG_WARN(L"Torvan::TVQEL::CTvQELBaseWebService::AddStandardHeaders",
                            L"metering pair not sent: %s", refusal.c_str());
                continue;
            }
            m_client.AddHeader(name, value);
        }
    }

    CTvSecurityContext tokens(false);
    for (const auto& [name, value] : tokens.GenerateTokens(m_appId, verb, body)) m_client.AddServiceHeader(name, value);
}

void CTvQELBaseWebService::_Request(const std::wstring& verb, const std::wstring& url, const std::wstring& body) {
    // A suppressed session is never posted (the telemetry upload does not instrument itself).
    Telemetry::SessionWrap session(m_telemetrySuppressed);
    CTvErrorInfo record;
    const std::wstring appId = m_trackAppId.empty() ? std::wstring(Constants::CoreAppId) : m_trackAppId;
    record.SetParam(kErrorParamAppId, appId);
    record.SetParam(kErrorParamServiceName, m_serviceName);
    if (s_stopped.load()) {
        // Nothing went out, so nothing is instrumented; the owner learns it failed.
        QELLOG_INFO(kLocation, L"Rejecting request to server: %s as service is already stopped.",
                    MaskedUrl(url).c_str());
        FillNetworkError(record, ERROR_WINHTTP_OPERATION_CANCELLED);
        record.description = L"Request not sent: the service is stopping";
        throw record;
    }
    AddStandardHeaders(verb, body);
    // An owner may hang a name override (a std::wstring) on the component's reference slot.
    const auto* nameOverride = static_cast<const std::wstring*>(m_reference);
    const std::wstring component = nameOverride && !nameOverride->empty() ? *nameOverride : m_name;
    session.SetOrigin(appId, m_module, component, kLocation);
    const std::wstring target = m_serviceName.empty() ? url : m_serviceName;
    if (!m_quiet)
        QELLOG_INFO(kLocation, L"appId : %s, Module : %s, Component : %s, Background : %s", appId.c_str(),
                    m_module.c_str(), component.c_str(), m_flag ? L"TRUE" : L"FALSE");

    const std::uint32_t error = m_client.Request(url, body, m_contentType, verb);
    if (error == ERROR_WINHTTP_INVALID_HEADER && !m_client.GetRefusal().empty()) {
        // Nothing was sent: the request itself was at fault, not the network.
        record.code = static_cast<std::int32_t>(error);
        record.codeText = std::to_wstring(error);
        record.SetDescription(L"Request refused: " + m_client.GetRefusal());
        record.category = kErrorCategoryApi;
        throw record;
    }
    if (error != 0) {
        FillNetworkError(record, error);
        session.AddEvent(L"binary", L"Hit." + target, {{L"is_success", L"0"}});
        throw record;
    }

    const std::uint32_t status = m_client.GetStatusCode();
    m_responseText = m_client.GetBody();
    // Wherever the stop met the exchange, it ends as the stop's failure, not as a status or a body.
    if (m_client.EndedByStop()) {
        m_responseText.clear();
        FillNetworkError(record, ERROR_WINHTTP_OPERATION_CANCELLED);
        session.AddEvent(L"binary", L"Hit." + target, {{L"is_success", L"0"}});
        throw record;
    }
    // An answer beyond a response limit is no answer, whatever its status: nothing of it is kept.
    if (const std::uint32_t limitError = m_client.GetLimitError()) {
        m_responseText.clear();
        FillNetworkError(record, limitError);
        session.AddEvent(L"binary", L"Hit." + target, {{L"is_success", L"0"}});
        throw record;
    }
    const auto signedStatus = static_cast<std::int32_t>(status);
    // A success whose body was cut short is no success: the owner would keep half a document.
    if (signedStatus >= 200 && signedStatus <= 299) {
        if (const std::uint32_t bodyError = m_client.GetBodyError()) {
            m_responseText.clear();
            FillNetworkError(record, bodyError);
            session.AddEvent(L"binary", L"Hit." + target, {{L"is_success", L"0"}});
            throw record;
        }
    }
    record.SetParam(kErrorParamHttpStatus, std::to_wstring(status));
    if (!CTvErrorInfo::FromJson(record, m_responseText)) {
        record.code = -1;
        record.SetDescription(m_responseText);
    }
    if ((signedStatus < 200 || signedStatus > 299) && signedStatus != 304) {
        record.category = kErrorCategoryHttp;
        session.AddEvent(L"binary", L"Hit." + target, {{L"is_success", L"0"}});
        QELLOG_ERROR(kLocation,
                     L"REST Failure: service='%s' ,url='%s',appid='%s' , http_code=%d, response='%s', "
                     L"response_length=%s",
                     m_serviceName.c_str(), MaskedUrl(url).c_str(), appId.c_str(), signedStatus,
                     m_responseText.substr(0, kLoggedFailureBody).c_str(), std::to_wstring(m_responseText.size()).c_str());
        if (std::find(m_reportStatuses.begin(), m_reportStatuses.end(), signedStatus) != m_reportStatuses.end()) {
            session.AddEvent(L"error",
                             stringutils::Format(L"REST FAILURE:service:%s|httpstatus:%d", target.c_str(), signedStatus),
                             {{L"response", CappedText(m_responseText)},
                              {L"response_size", std::to_wstring(m_responseText.size())}});
        }
        throw record;
    }
    record.httpStatus = signedStatus;
    record.category = kErrorCategoryNone;
    m_lastError = record;
    session.AddEvent(L"binary", L"Hit." + target, {{L"is_success", L"1"}});
}

void CTvQELBaseWebService::ReadParamsFromResponseHeaders() {
    m_response.rawHeaders = m_client.GetRawHeaders();
    if (!m_quiet)
        QELLOG_INFO(L"Torvan::TVQEL::CTvQELBaseWebService::ReadParamsFromResponseHeaders", L"Response Header: %s",
                    m_response.rawHeaders.c_str());
    if (m_lastError.httpStatus >= 200 && m_lastError.httpStatus <= 299) {
        m_response.body = m_responseText;
        if (m_responseOptions & ExtractETag) CTvHttpResponseHandler::GetETag(m_response.rawHeaders, m_response.etag);
    }
    if (m_responseOptions & ExtractMaxAge) {
        std::int64_t seconds = 0;
        CTvHttpResponseHandler::GetMaxAge(m_response.rawHeaders, seconds);
        m_response.maxAge = std::to_wstring(seconds);
    }
}

}  // namespace Torvan::TVQEL

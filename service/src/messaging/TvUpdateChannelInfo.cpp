/*
 * Posts one channel name and its data, together with this device's identity, to the messaging
 * servers until one post goes through. UpdateChannelInfo drives the work: PrepareUpdateQuery has
 * to fill the request before ToJsonText turns it into the body, and Send then offers that one body
 * to the URLs from RetrieveServerInfo in turn. Nothing is kept between calls; details of a failure
 * travel through the caller's error object.
 */
#include "messaging/TvUpdateChannelInfo.h"

#include "base/LogText.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "enrollment/BasicEnroll_client.h"
#include "etwlogging/TvQELLogger.h"
#include "messaging/MessagingSupport.h"
#include "messaging/TvQELRegistrationStore.h"
#include "runtime/TvComponent.h"
#include "web/TvQELBaseWebService.h"

namespace Torvan::TVQEL {

namespace {
constexpr const wchar_t kUpdate[] = L"Torvan::TVQEL::CTvUpdateChannelInfo::UpdateChannelInfo";
constexpr const wchar_t kPrepare[] = L"Torvan::TVQEL::CTvUpdateChannelInfo::PrepareUpdateQuery";

// Takes its argument by value, so trimming works on a copy and the request's own fields keep their
// text as given.
std::wstring Trimmed(std::wstring text) {
    stringutils::Trim(text);
    return text;
}
}  // namespace

// Writes two sibling objects, "channels" and "channel_request". The pair (" APN ", " abc ")
// becomes "channels": {"APN": "abc"}, since name and data are both trimmed.
void ChannelInfoRequest::Serialize(jsonutils::Direction direction, jsonutils::Value& value,
                                   jsonutils::Allocator& allocator) {
    if (direction == jsonutils::Direction::Load) return;  // only ever written
    if (!value.IsObject()) value.SetObject();
    jsonutils::Value channelObject(rapidjson::kObjectType);
    for (const auto& [name, data] : channels) JsonWriteString(channelObject, allocator, Trimmed(name), Trimmed(data));
    jsonutils::SetMember(value, allocator, L"channels", channelObject);
    jsonutils::Value requestObject(rapidjson::kObjectType);
    // A new text field needs an entry here as well as in the struct, or it is left out of the
    // body.
    const std::pair<const wchar_t*, const std::wstring*> members[] = {
        {L"application_id", &application_id}, {L"client_id", &client_id}, {L"country_code", &country_code},
        {L"os", &os}, {L"dev_type", &dev_type}, {L"nonce", &nonce}, {L"product_key", &product_key}};
    for (const auto& [key, text] : members) JsonWriteString(requestObject, allocator, key, Trimmed(*text));
    jsonutils::SetMember(value, allocator, L"channel_request", requestObject);
}

// A JSON failure comes back as an empty string, so the caller has no JsonError to catch.
std::wstring ChannelInfoRequest::ToJsonText() {
    jsonutils::Document doc = jsonutils::NewDocument();
    doc.SetObject();
    try {
        Serialize(jsonutils::Direction::Save, doc, doc.GetAllocator());
        return jsonutils::WritePretty(doc);
    } catch (const jsonutils::JsonError&) {
        return {};
    }
}

bool CTvUpdateChannelInfo::UpdateChannelInfo(const std::wstring& channels, const std::wstring& channelData,
                                             CTvErrorInfo& error) {
    ChannelInfoRequest request;
    request.channels.emplace_back(channels, channelData);
    if (!PrepareUpdateQuery(request, error)) {
        QELLOG_ERROR(kUpdate, L"PrepareUpdateQuery() failed.");
        return false;
    }
    const std::wstring body = request.ToJsonText();
    // A failed lookup does not end the method by itself: with no URLs the loop is skipped and the
    // result is false.
    for (const std::wstring& url : RetrieveServerInfo(error)) {
        // Each failed post overwrites error. After a success on the second server it can still
        // hold the first server's failure, so go by the return value.
        if (Send(request.application_id, url, body, error)) {
            QELLOG_INFO(kUpdate, L"UpdateChannelInfo: successful.");
            return true;
        }
        QELLOG_ERROR(kUpdate, L"UpdateChannelInfo: %s failed.", MaskedUrl(url).c_str());
    }
    QELLOG_ERROR(kUpdate, L"UpdateChannelInfo: all servers failed.");
    return false;
}

bool CTvUpdateChannelInfo::PrepareUpdateQuery(ChannelInfoRequest& request, CTvErrorInfo& error) {
    const std::vector<std::wstring> apps = CTvQELRegistrationStore::GetAppIds();
    if (apps.empty()) {
        QELLOG_ERROR(kPrepare, L"PrepareUpdateQuery(): 0 apps found in registration store.");
        return false;
    }
    // One update names one application, the first in the store, however many are registered.
    request.application_id = apps.front();
    {
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        // The block copies the three settings in one go and releases the lock before the
        // enrollment client is used, so nobody waits for the lock during that call.
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        request.os = config.m_osName;
        request.country_code = config.m_locale;
        request.dev_type = config.m_deviceType;
    }
    BasicEnrollment::WebClient client(Constants::CoreAppId, true, false);
    DeviceInfo info;
    if (client.GetEnrollInfo(info)) {
        // Client id and nonce are taken from the same enrollment answer, so they belong together.
        request.client_id = info.deviceid;
        request.nonce = info.tempid;
        return true;
    }
    client.GetLastError(error);
    QELLOG_ERROR(kPrepare, L"Failed in device id/nonce lookup for messaging");
    return false;
}

std::vector<std::wstring> CTvUpdateChannelInfo::RetrieveServerInfo(CTvErrorInfo& error) {
    std::vector<std::wstring> urls;
    if (!Messaging::GetServiceUrls(Messaging::kMessagingService, nullptr, urls, &error))
        QELLOG_ERROR(L"Torvan::TVQEL::CTvUpdateChannelInfo::RetrieveServerInfo",
                     L"CTvServiceDiscovery: could not retrieve server info");
    return urls;
}

bool CTvUpdateChannelInfo::Send(const std::wstring& trackAppId, const std::wstring& serverUrl,
                                const std::wstring& body, CTvErrorInfo& error) {
    if (serverUrl.empty()) return false;
    const TvComponent component(L"messaging", L"updatemsg", 0);
    CTvQELBaseWebService request(trackAppId, Messaging::kMessagingService, L"");
    request.m_module = component.m_module;
    request.m_flag = component.m_flag;
    try {
        // The path is appended as it stands, so the server URL has to bring its own trailing
        // slash.
        request.Post(serverUrl + L"updatechannelinfo", body);
        return true;
    } catch (const CTvErrorInfo& failure) {
        // The exception ends here and is copied out, which lets UpdateChannelInfo go on to the
        // next server.
        error = failure;
        QELLOG_ERROR(L"Torvan::TVQEL::CTvUpdateChannelInfo::Send", L"REST call failed, %s",
                     failure.ToLogString().c_str());
        return false;
    }
}

}  // namespace Torvan::TVQEL

/*
 * Validates an application's message, completes it and posts it to the notification service. The
 * public Send loads the JSON into a NewMessageRecord, looks up the service URLs, renders the body
 * once and tries the URLs in turn through the second Send. That overload keeps its failure in
 * m_lastError, from which the first one builds the error it returns. Since m_lastError is shared
 * without a lock, one sender must not be used from several threads at once.
 */
#include "messaging/TvCommandMessageSender.h"

#include "base/LogText.h"
#include "base/QELConstants.h"
#include "etwlogging/TvQELLogger.h"
#include "messaging/MessagingSupport.h"
#include "runtime/TvComponent.h"
#include "web/TvQELBaseWebService.h"

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t kSend[] = L"Torvan::TVQEL::CTvCommandMessageSender::Send";
constexpr std::int32_t kServerAlreadyDelivered = 2017;
// The first ten keys stand in the same order as the `members` array in Serialize, which pairs them
// by index; reordering one list alone would swap values. The last key is an object and is handled
// apart, but it has to be listed so that Load lower-cases it too.
const std::vector<std::wstring> kKeys = {L"command_string", L"reply_to_id",      L"command_source",
                                         L"command_source_type", L"command_type", L"application_id",
                                         L"ack_required",   L"client_id",        L"group_id",
                                         L"command_validity", L"delivery_options"};

void Fail(TvSdkError& error, std::int64_t code, const std::wstring& message) {
    error.code = code;
    error.message = message;
    QELLOG_ERROR(kSend, L"%s", message.c_str());
}

}  // namespace

void NewMessageRecord::Serialize(jsonutils::Direction direction, jsonutils::Value& value,
                                 jsonutils::Allocator& allocator) {
    std::wstring* members[] = {&command_string, &reply_to_id,    &command_source, &command_source_type,
                               &command_type,   &application_id, &ack_required,   &client_id,
                               &group_id,       &command_validity};
    if (direction == jsonutils::Direction::Load) {
        if (!value.IsObject()) return;
        // Stops before delivery_options, the eleventh key. A missing or non-string value keeps
        // what the member held.
        for (std::size_t i = 0; i < 10; ++i) {
            const auto found = value.FindMember(kKeys[i].c_str());
            if (found == value.MemberEnd() || !found->value.IsString()) continue;
            members[i]->assign(found->value.GetString(), found->value.GetStringLength());
            stringutils::Trim(*members[i]);
        }
        const auto options = value.FindMember(L"delivery_options");
        if (options != value.MemberEnd() && options->value.IsObject())
            jsonutils::GetStringMembers(options->value, delivery_options);
        return;
    }
    if (!value.IsObject()) value.SetObject();
    for (std::size_t i = 0; i < 10; ++i) {
        std::wstring text = *members[i];
        stringutils::Trim(text);
        JsonWriteString(value, allocator, kKeys[i], text);
    }
    // Left out altogether when there are no options, unlike the ten texts, which are written even
    // when empty.
    if (!delivery_options.empty()) jsonutils::AddStringMembersAt(value, allocator, L"delivery_options", delivery_options, false);
}

bool NewMessageRecord::Load(const std::wstring& text, const std::wstring& device) {
    std::wstring lowered = text;
    // Serialize looks its keys up by their exact lower-case names, so this has to happen before
    // the parse.
    if (!jsonutils::LowercaseKeysInText(kKeys, lowered)) return false;
    jsonutils::Document doc = jsonutils::NewDocument();
    if (!jsonutils::Parse(doc, lowered)) return false;
    Serialize(jsonutils::Direction::Load, doc, doc.GetAllocator());
    // The values are trimmed by now, so a client_id of blanks alone is refused as well.
    if (client_id.empty() || command_string.empty() || command_type.empty()) return false;
    deviceId = device;
    return true;
}

std::wstring NewMessageRecord::ToJsonText() {
    // Rendering changes the record itself: the application id and the reply address filled in here
    // stay in it afterwards.
    if (application_id.empty()) application_id = Constants::CoreAppId;
    // Replies to a message for another client come back here, whatever the caller said.
    if (client_id != deviceId) reply_to_id = deviceId;
    jsonutils::Document doc = jsonutils::NewDocument();
    doc.SetObject();
    try {
        Serialize(jsonutils::Direction::Save, doc, doc.GetAllocator());
        return jsonutils::WritePretty(doc);
    } catch (const jsonutils::JsonError&) {
        return {};
    }
}

bool CTvCommandMessageSender::Send(const std::wstring& messageJson, TvSdkError& error) {
    if (messageJson.empty()) {
        Fail(error, 1, L"szEvent: empty.");
        return false;
    }
    std::wstring deviceId;
    if (!Messaging::GetDeviceId(false, nullptr, deviceId)) {
        Fail(error, 27, L"Failed to retrieve device Id to send new message to server");
        return false;
    }
    NewMessageRecord record;
    if (!record.Load(messageJson, deviceId)) {
        Fail(error, 2, L"Failed to deserialize the new message json passed");
        return false;
    }
    // Taken before ToJsonText fills in the default, so the request is made under the application
    // id the caller gave, even an empty one.
    const std::wstring trackAppId = record.application_id;
    std::vector<std::wstring> urls;
    CTvErrorInfo lookupError;
    if (!Messaging::GetServiceUrls(Messaging::kNotificationService, nullptr, urls, &lookupError)) {
        Fail(error, 4, lookupError.ToClientString());
        return false;
    }
    const std::wstring body = record.ToJsonText();
    // The first URL that takes the message ends the loop, so the message is not posted to the
    // remaining ones.
    for (const std::wstring& url : urls) {
        if (Send(url, record.client_id, body, trackAppId)) {
            QELLOG_INFO(kSend, L"Uploaded message %s", record.command_string.c_str());
            return true;
        }
    }
    CTvErrorInfo last;
    // Each attempt with a non-empty URL resets the stored error, so with several failures this
    // reports the last one.
    GetLastMsgError(last);
    Fail(error, 21, last.ToClientString());
    return false;
}

bool CTvCommandMessageSender::Send(const std::wstring& serverUrl, const std::wstring& clientId,
                                   const std::wstring& body, const std::wstring& trackAppId) {
    if (serverUrl.empty()) return false;
    // Cleared first, so that after a success GetLastMsgError does not report an earlier attempt's
    // failure.
    m_lastError = CTvErrorInfo();
    // The client id comes from the application: escaped so that it stays one path segment.
    const std::wstring url = serverUrl + L"GlobalNotifyClient/ClientID(" + Messaging::EscapeId(clientId) + L")";
    QELLOG_INFO(kSend, L"Sending message %s", MaskedUrl(url).c_str());
    const TvComponent component(L"messaging", L"commandmessage", 0);
    CTvQELBaseWebService request(trackAppId, Messaging::kNotificationService, L"");
    request.m_module = component.m_module;
    request.m_flag = component.m_flag;
    try {
        request.Post(url, body);
        return true;
    } catch (const CTvErrorInfo& failure) {
        // This failure code counts as sent. Returning false would make the caller post the same
        // message to the next URL.
        if (failure.code == kServerAlreadyDelivered) return true;
        m_lastError = failure;
        QELLOG_ERROR(kSend, L"REST call failed, %s", failure.ToLogString().c_str());
        return false;
    }
}

bool CTvCommandMessageSender::GetLastMsgError(CTvErrorInfo& error) const {
    // The category tells whether a failure is stored; when none is, `error` is left untouched.
    if (m_lastError.category != kErrorCategoryNone) {
        error = m_lastError;
        return true;
    }
    QELLOG_INFO(L"Torvan::TVQEL::CTvCommandMessageSender::GetLastMsgError", L"lasterror has not been set");
    return false;
}

}  // namespace Torvan::TVQEL

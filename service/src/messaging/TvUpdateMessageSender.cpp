/*
 * Reports command statuses to the command tracker, singly or as a batch. Single updates meet in
 * the Send that posts one body to one server and records a failure in m_lastError; its callers try
 * one tracker URL after another until a post succeeds. The acknowledgement Send builds JSON from a
 * command id and passes it to the JSON Send, which parses and checks it before posting.
 * SendQuietly goes straight to the posting step with a device id and URLs from its caller.
 * SendBatch makes its own requests and leaves m_lastError alone.
 */
#include "messaging/TvUpdateMessageSender.h"

#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "messaging/MessagingSupport.h"
#include "runtime/TvComponent.h"
#include "web/TvQELBaseWebService.h"

#include <cwchar>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t kSendJson[] = L"Torvan::TVQEL::CTvUpdateMessageSender::Send";
constexpr const wchar_t kSendBatch[] = L"Torvan::TVQEL::CTvUpdateMessageSender::SendBatch";
// Runs parallel to the members array in CommandStatusRecord::Serialize: entry i names the field
// that members[i] points to. A change to one side alone would put values under the wrong keys or
// index past the array.
const std::vector<std::wstring> kStatusKeys = {L"command_unique_id", L"command_status", L"command_status_blob",
                                               L"key_type",          L"key_value",      L"client_id",
                                               L"application_id",    L"group_id"};

// A missing or non-string member leaves `out` as it was. A numeric "command_status": 3 is
// therefore not read, and Load then refuses the record because the field is still empty.
void ReadTrimmed(const jsonutils::Value& object, const wchar_t* key, std::wstring& out) {
    const auto found = object.FindMember(key);
    if (found == object.MemberEnd() || !found->value.IsString()) return;
    out.assign(found->value.GetString(), found->value.GetStringLength());
    stringutils::Trim(out);
}

void WriteTrimmed(jsonutils::Value& object, jsonutils::Allocator& allocator, const wchar_t* key, std::wstring text) {
    stringutils::Trim(text);
    JsonWriteString(object, allocator, key, text);
}

TvComponent UpdateComponent() { return TvComponent(L"messaging", L"updatemsg", 0); }

// The code tells the caller which stage failed: 4 for the URL lookup, 27 for the device id, 2 for
// the status JSON and 21 for the upload.
void Fail(TvSdkError& error, std::int64_t code, const std::wstring& message) {
    error.code = code;
    error.message = message;
    QELLOG_ERROR(kSendJson, L"%s", message.c_str());
}

}  // namespace

void CommandStatusRecord::Serialize(jsonutils::Direction direction, jsonutils::Value& value,
                                    jsonutils::Allocator& allocator) {
    std::wstring* members[] = {&command_unique_id, &command_status, &command_status_blob, &key_type,
                               &key_value,         &client_id,      &application_id,      &group_id};
    if (direction == jsonutils::Direction::Load) {
        if (!value.IsObject()) return;
        for (std::size_t i = 0; i < kStatusKeys.size(); ++i) ReadTrimmed(value, kStatusKeys[i].c_str(), *members[i]);
        return;
    }
    if (!value.IsObject()) value.SetObject();
    for (std::size_t i = 0; i < kStatusKeys.size(); ++i)
        WriteTrimmed(value, allocator, kStatusKeys[i].c_str(), *members[i]);
}

// The keys are lowercased in the text first because ReadTrimmed looks for the exact lowercase
// spelling. Fields are filled before they are checked, so a record that was refused may already
// hold values.
bool CommandStatusRecord::Load(const std::wstring& text, bool acknowledgement) {
    std::wstring lowered = text;
    if (!jsonutils::LowercaseKeysInText(kStatusKeys, lowered)) return false;
    jsonutils::Document doc = jsonutils::NewDocument();
    if (!jsonutils::Parse(doc, lowered)) return false;
    Serialize(jsonutils::Direction::Load, doc, doc.GetAllocator());
    if (command_unique_id.empty() || command_status.empty()) return false;
    // Compared as a number, not as text: "03" counts as 3 and passes only with `acknowledgement`
    // set, while "4" passes either way.
    const int status = static_cast<int>(std::wcstol(command_status.c_str(), nullptr, 10));
    if (status == 1 || status == 2) return false;
    return acknowledgement || status != CTvUpdateMessageSender::kStatusAcknowledged;
}

// Changes the record as well as writing it: key_type is overwritten and an empty application_id is
// filled in. Callers that use application_id for tracking depend on whether they read it before or
// after this call.
std::wstring CommandStatusRecord::ToJsonText() {
    key_type = L"ClientId";
    if (application_id.empty()) application_id = Constants::CoreAppId;
    jsonutils::Document doc = jsonutils::NewDocument();
    doc.SetObject();
    try {
        Serialize(jsonutils::Direction::Save, doc, doc.GetAllocator());
        return jsonutils::WritePretty(doc);
    } catch (const jsonutils::JsonError&) {
        return {};
    }
}

// Both lookups come before the parse, so bad JSON is reported with code 2 only when the URLs and
// the device id were found.
bool CTvUpdateMessageSender::Send(const std::wstring& statusJson, bool acknowledgement, TvSdkError& error) {
    std::vector<std::wstring> urls;
    CTvErrorInfo lookupError;
    if (!Messaging::GetServiceUrls(Messaging::kCommandTracker, nullptr, urls, &lookupError)) {
        Fail(error, 4, lookupError.ToClientString());
        return false;
    }
    std::wstring deviceId;
    CTvErrorInfo enrollError;
    if (!Messaging::GetDeviceId(false, nullptr, deviceId, &enrollError)) {
        Fail(error, 27, enrollError.ToClientString());
        return false;
    }
    CommandStatusRecord record;
    if (!record.Load(statusJson, acknowledgement)) {
        Fail(error, 2, L"Failed to load update message json passed");
        return false;
    }
    // Taken before ToJsonText fills in a default. When the JSON names no application, the request
    // gets an empty tracking id while the body names the core application.
    const std::wstring trackAppId = record.application_id;
    // Replaces any client_id and key_value in the caller's JSON, so an update is sent for this
    // device only.
    record.client_id = record.key_value = deviceId;
    const std::wstring body = record.ToJsonText();
    for (const std::wstring& url : urls) {
        if (Send(trackAppId, url, body)) {
            QELLOG_INFO(kSendJson, L"Uploaded update message successfully");
            return true;
        }
    }
    // m_lastError is reset by each post, so after several servers the caller gets the details of
    // the last attempt.
    CTvErrorInfo last;
    GetLastMsgError(last);
    Fail(error, 21, last.ToClientString());
    return false;
}

bool CTvUpdateMessageSender::Send(const std::wstring& commandId, std::int32_t status) {
    std::wstring deviceId;
    if (!Messaging::GetDeviceId(false, nullptr, deviceId)) {
        QELLOG_ERROR(kSendJson, L"Failed to get device Id to send update event");
        return false;
    }
    CommandStatusRecord record;
    record.command_unique_id = commandId;
    record.command_status = std::to_wstring(status);
    record.client_id = record.key_value = deviceId;
    TvSdkError error;
    // The acknowledgement flag lets status 3 through Load; 1 and 2 are refused here too.
    // ToJsonText has already set the core application, so that id is also used for tracking.
    const bool sent = Send(record.ToJsonText(), true, error);
    if (sent)
        QELLOG_INFO(kSendJson, L"Successfully updated the status of the command %s to %d", commandId.c_str(), status);
    return sent;
}

bool CTvUpdateMessageSender::Send(const std::wstring& trackAppId, const std::wstring& serverUrl,
                                  const std::wstring& body) {
    if (serverUrl.empty()) return false;
    // Cleared before the post, so that a success leaves no earlier server's failure for
    // GetLastMsgError.
    m_lastError = CTvErrorInfo();
    const TvComponent component = UpdateComponent();
    CTvQELBaseWebService request(trackAppId, Messaging::kCommandTracker, L"");
    request.m_module = component.m_module;
    request.m_flag = component.m_flag;
    request.SetQuiet(m_quiet);
    try {
        request.Post(serverUrl + L"commands/updatecommandstatus", body);
        return true;
    } catch (const CTvErrorInfo& failure) {
        m_lastError = failure;
        QELLOG_ERROR(kSendJson, L"REST call failed, %s", failure.ToLogString().c_str());
        return false;
    }
}

bool CTvUpdateMessageSender::SendQuietly(const std::wstring& commandId, std::int32_t status,
                                         const std::wstring& deviceId, const std::vector<std::wstring>& urls) {
    CommandStatusRecord record;
    record.command_unique_id = commandId;
    record.command_status = std::to_wstring(status);
    record.client_id = record.key_value = deviceId;
    // Has to run before the loop: it puts the core application's id into record.application_id,
    // which the loop passes on as the tracking id.
    const std::wstring body = record.ToJsonText();
    // The posting Send reads this member, so it is set around the loop and cleared afterwards to
    // keep later sends on this object from being quiet.
    m_quiet = true;
    bool sent = false;
    for (const std::wstring& url : urls)
        if (Send(record.application_id, url, body)) {
            sent = true;
            break;
        }
    m_quiet = false;
    return sent;
}

// Looks up the device id and URLs once and gives every item the same status. The result covers the
// batch as a whole, never single ids; an empty id list still posts an empty array.
bool CTvUpdateMessageSender::SendBatch(const std::vector<std::wstring>& commandIds, std::int32_t status) {
    std::wstring deviceId;
    if (!Messaging::GetDeviceId(false, nullptr, deviceId)) {
        QELLOG_ERROR(kSendBatch, L"Failed to get device Id to send update event");
        return false;
    }
    std::vector<std::wstring> urls;
    if (!Messaging::GetServiceUrls(Messaging::kCommandTracker, nullptr, urls)) {
        QELLOG_ERROR(kSendBatch, L"Failed to lookup for CommandTrack url to send new messages");
        return false;
    }
    jsonutils::Document doc = jsonutils::NewDocument();
    doc.SetArray();
    auto& allocator = doc.GetAllocator();
    for (const std::wstring& id : commandIds) {
        // A fresh object for each id, since PushBack moves the item into the array and leaves it
        // null.
        jsonutils::Value item(rapidjson::kObjectType);
        JsonWriteString(item, allocator, L"command_unique_id", id);
        JsonWriteString(item, allocator, L"command_status", std::to_wstring(status));
        JsonWriteString(item, allocator, L"key_type", L"ClientId");
        JsonWriteString(item, allocator, L"key_value", deviceId);
        JsonWriteString(item, allocator, L"application_id", Constants::CoreAppId);
        doc.PushBack(item, allocator);
    }
    const std::wstring body = jsonutils::WritePretty(doc);
    for (const std::wstring& url : urls) {
        if (url.empty()) continue;
        const TvComponent component = UpdateComponent();
        CTvQELBaseWebService request(Constants::CoreAppId, Messaging::kCommandTracker, L"");
        request.m_module = component.m_module;
        request.m_flag = component.m_flag;
        try {
            // An exception or a status such as 202 moves on to the next URL, so the same batch can
            // reach more than one server.
            request.Post(url + L"commands/updatemultiple", body);
            // Another success status does not say the batch was taken.
            if (request.GetLastError().httpStatus == 200) return true;
        } catch (const CTvErrorInfo& failure) {
            QELLOG_ERROR(kSendBatch, L"REST call failed, %s", failure.ToLogString().c_str());
        }
    }
    return false;
}

// The category marks whether a failure is recorded. Without one, `error` is left untouched and the
// result is false.
bool CTvUpdateMessageSender::GetLastMsgError(CTvErrorInfo& error) const {
    if (m_lastError.category != kErrorCategoryNone) {
        error = m_lastError;
        return true;
    }
    QELLOG_INFO(L"Torvan::TVQEL::CTvUpdateMessageSender::GetLastMsgError", L"lasterror has not been set");
    return false;
}

}  // namespace Torvan::TVQEL

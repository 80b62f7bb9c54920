/*
 * Turns the callback records into JSON text and back. Reading goes through ParseObject, which
 * fills a temporary record by Serialize and hands it over only when the whole read succeeded, so a
 * failed Parse leaves the target as it was. A CallbackMessage is the outer layer: for an event its
 * `msgToSend` is itself the JSON text of an EventCallbackArgs, parsed in a second step.
 */
#include "callback/CallbackMessages.h"

namespace Torvan::TVQEL {

namespace {

// Parses into a fresh record, so a failed or partial read never leaves old values behind.
template <typename Record>
bool ParseObject(Record& record, const std::wstring& text) {
    if (text.empty()) return false;
    jsonutils::Document doc = jsonutils::NewDocument();
    // An array or a bare number is valid JSON but is refused here, because Serialize looks up
    // members by name.
    if (!jsonutils::Parse(doc, text) || !doc.IsObject()) return false;
    Record parsed;
    // An exception from reading a member becomes a plain false, which CallbackPP and CallDelegate
    // answer with kCallbackInvalidCommandJson.
    try {
        parsed.Serialize(doc, doc.GetAllocator(), jsonutils::Direction::Load);
    } catch (const std::exception&) {
        return false;
    }
    record = std::move(parsed);
    return true;
}

}  // namespace

void CallbackMessage::Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator,
                                jsonutils::Direction direction) {
    // Both branches must use the same keys: the service writes this text and the callback process
    // reads it, so a key renamed in one branch only would be lost on the way.
    if (direction == jsonutils::Direction::Load) {
        JsonReadInt(object, allocator, L"id", id);
        JsonReadString(object, allocator, L"dllToLoad", dllToLoad);
        JsonReadString(object, allocator, L"functionToCall", functionToCall);
        JsonReadString(object, allocator, L"msgToSend", msgToSend);
    } else {
        JsonWriteInt(object, allocator, L"id", id, true);
        JsonWriteString(object, allocator, L"dllToLoad", dllToLoad);
        JsonWriteString(object, allocator, L"functionToCall", functionToCall);
        JsonWriteString(object, allocator, L"msgToSend", msgToSend);
    }
}

// No member is required here. A message whose `dllToLoad` stays empty still parses, and
// CallDelegate then answers kCallbackLibNotPresent.
bool CallbackMessage::Parse(const std::wstring& text) { return ParseObject(*this, text); }

std::wstring CallbackMessage::ToString() { return jsonutils::SaveRecord(*this); }

void RegistrationInfo::Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator,
                                 jsonutils::Direction direction) {
    if (direction == jsonutils::Direction::Load) {
        JsonReadString(object, allocator, L"eventcategory", eventcategory);
        JsonReadString(object, allocator, L"eventid", eventid);
        JsonReadString(object, allocator, L"libpath", libpath);
        JsonReadString(object, allocator, L"intent", intent);
        JsonReadString(object, allocator, L"eventappid", eventappid);
    } else {
        JsonWriteString(object, allocator, L"eventcategory", eventcategory);
        JsonWriteString(object, allocator, L"eventid", eventid);
        JsonWriteString(object, allocator, L"libpath", libpath);
        JsonWriteString(object, allocator, L"intent", intent);
        JsonWriteString(object, allocator, L"eventappid", eventappid);
    }
}

bool RegistrationInfo::Parse(const std::wstring& text) {
    // ParseObject already overwrites its target when the JSON is well formed, so the required
    // members are checked on a separate record. Text with an "eventcategory" but no "eventid" thus
    // gives false and leaves this object's old values in place.
    RegistrationInfo parsed;
    if (!ParseObject(parsed, text) || parsed.eventcategory.empty() || parsed.eventid.empty()) return false;
    *this = std::move(parsed);
    return true;
}

void EventCallbackArgs::Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator,
                                  jsonutils::Direction direction) {
    if (direction == jsonutils::Direction::Load) {
        JsonReadString(object, allocator, L"eventcategory", eventcategory);
        JsonReadString(object, allocator, L"eventid", eventid);
        JsonReadString(object, allocator, L"eventdata", eventdata);
        JsonReadString(object, allocator, L"contextdata", contextdata);
    } else {
        JsonWriteString(object, allocator, L"eventcategory", eventcategory);
        JsonWriteString(object, allocator, L"eventid", eventid);
        JsonWriteString(object, allocator, L"eventdata", eventdata);
        JsonWriteString(object, allocator, L"contextdata", contextdata);
    }
}

// Only the category and the id are required; `eventdata` and `contextdata` may be empty, and the
// export then receives empty strings, not null pointers.
bool EventCallbackArgs::Parse(const std::wstring& text) {
    EventCallbackArgs parsed;
    if (!ParseObject(parsed, text) || parsed.eventcategory.empty() || parsed.eventid.empty()) return false;
    *this = std::move(parsed);
    return true;
}

std::wstring EventCallbackArgs::ToString() { return jsonutils::SaveRecord(*this); }

}  // namespace Torvan::TVQEL

/*
 * Converts the enrollment request and answer to and from JSON and decides which answers count.
 * Each record has one Serialize for both directions, so a member added to one branch must be added
 * to the other. FromBody parses and then validates; when it fails, the parsed values stay in the
 * record, so IdentityRefusal can still tell whether their form was the reason.
 */
#include "enrollment/EnrollMessages.h"

#include "base/IdentityForm.h"

namespace Torvan::TVQEL {

void EnrollRequest::Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator,
                              jsonutils::Direction direction) {
    if (direction == jsonutils::Direction::Load) {
        JsonReadString(object, allocator, L"client_id", client_id);
        JsonReadString(object, allocator, L"next_nonce", next_nonce);
        JsonReadString(object, allocator, L"prev_nonce", prev_nonce);
    } else {
        JsonWriteString(object, allocator, L"client_id", client_id);
        JsonWriteString(object, allocator, L"next_nonce", next_nonce);
        JsonWriteString(object, allocator, L"prev_nonce", prev_nonce);
    }
}

bool EnrollRequest::ToJsonText(std::wstring& text) {
    // An empty text is the only sign of a failed save.
    text = jsonutils::SaveRecord(*this);
    return !text.empty();
}

void EnrollResponse::Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator,
                               jsonutils::Direction direction) {
    // JSON that is no object, such as an array, leaves the members at their defaults, and IsValid
    // then rejects the answer.
    if (!object.IsObject()) return;
    if (direction == jsonutils::Direction::Load) {
        JsonReadString(object, allocator, L"client_id", client_id);
        JsonReadString(object, allocator, L"nonce", nonce);
        JsonReadInt64(object, L"ttl", ttl);
    } else {
        JsonWriteString(object, allocator, L"client_id", client_id);
        JsonWriteString(object, allocator, L"nonce", nonce);
        JsonWriteInt64AsText(object, allocator, L"ttl", ttl);
    }
}

bool EnrollResponse::ParseJson(const std::wstring& body) {
    // Each URL's answer is judged on its own: nothing of an earlier, rejected answer may fill a
    // member this one lacks.
    *this = EnrollResponse{};
    return jsonutils::LoadRecord(*this, body);
}

bool EnrollResponse::IsValid() const {
    // The emptiness checks are needed here because IdentityRefusal passes over empty values.
    return !client_id.empty() && !nonce.empty() && ttl > 0 && IdentityRefusal().empty();
}

std::wstring EnrollResponse::IdentityRefusal() const {
    if (!client_id.empty() && !IsClientIdForm(client_id))
        return L"client id of " + std::to_wstring(client_id.size()) + L" characters is not of the client-id form";
    if (!nonce.empty() && !IsNonceForm(nonce))
        return L"nonce of " + std::to_wstring(nonce.size()) + L" characters is not of the nonce form";
    return {};
}

bool EnrollResponse::FromBody(const std::wstring& body) { return ParseJson(body) && IsValid(); }

}  // namespace Torvan::TVQEL

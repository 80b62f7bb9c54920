// The two JSON bodies of a basic-enrollment exchange: what the device sends ("client_id",
// "next_nonce", "prev_nonce") and what the server answers ("client_id", "nonce", "ttl").
#pragma once

#include "base/JsonUtils.h"

#include <cstdint>
#include <string>

namespace Torvan::TVQEL {

struct EnrollRequest {
    std::wstring client_id;
    std::wstring prev_nonce;
    std::wstring next_nonce;

    // Pretty-printed, members in wire order, every text trimmed, empty texts written as "".
    bool ToJsonText(std::wstring& text);
    void Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator, jsonutils::Direction direction);
    void Bind(jsonutils::Value& object, jsonutils::Allocator& allocator, jsonutils::Direction direction) {
        Serialize(object, allocator, direction);
    }
};

struct EnrollResponse {
    std::wstring client_id;
    std::wstring nonce;
    std::int64_t ttl = 0;  // absolute expiry, seconds since 1970

    // Reads the body over a fresh record; false when it is no JSON.
    bool ParseJson(const std::wstring& body);
    // An answer counts when it parsed and carries a client id, a nonce and a ttl above 0, and its
    // client id and nonce have their forms.
    bool IsValid() const;
    // Why the client id or nonce of a parsed answer cannot be taken; empty when both have their
    // forms. The texts name the values by length only.
    std::wstring IdentityRefusal() const;
    bool FromBody(const std::wstring& body);
    void Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator, jsonutils::Direction direction);
    void Bind(jsonutils::Value& object, jsonutils::Allocator& allocator, jsonutils::Direction direction) {
        Serialize(object, allocator, direction);
    }
};

}  // namespace Torvan::TVQEL

// The JSON records on the road from the service to an application's callback library: the call
// itself (in the shared-memory section), an application's event registration data, and the
// arguments of an event callback.
#pragma once

#include "base/JsonUtils.h"

#include <cstdint>
#include <string>

namespace Torvan::TVQEL {

struct CallbackMessage {
    std::wstring dllToLoad;
    std::wstring functionToCall;
    std::wstring msgToSend;
    std::int32_t id = 0;  // the callback type

    // False unless the text is a JSON object; members of the wrong type stay empty (type 0).
    bool Parse(const std::wstring& text);
    std::wstring ToString();
    void Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator, jsonutils::Direction direction);
    void Bind(jsonutils::Value& object, jsonutils::Allocator& allocator, jsonutils::Direction direction) {
        Serialize(object, allocator, direction);
    }
};

struct RegistrationInfo {
    std::wstring eventcategory;
    std::wstring eventid;
    std::wstring libpath;
    std::wstring intent;
    std::wstring eventappid;

    // True for a JSON object whose "eventcategory" and "eventid" are non-empty.
    bool Parse(const std::wstring& text);
    void Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator, jsonutils::Direction direction);
    void Bind(jsonutils::Value& object, jsonutils::Allocator& allocator, jsonutils::Direction direction) {
        Serialize(object, allocator, direction);
    }
};

struct EventCallbackArgs {
    std::wstring eventcategory;
    std::wstring eventid;
    std::wstring eventdata;
    std::wstring contextdata;

    // The same rule as RegistrationInfo::Parse.
    bool Parse(const std::wstring& text);
    std::wstring ToString();
    void Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator, jsonutils::Direction direction);
    void Bind(jsonutils::Value& object, jsonutils::Allocator& allocator, jsonutils::Direction direction) {
        Serialize(object, allocator, direction);
    }
};

}  // namespace Torvan::TVQEL

// The parsed form of one application's metering text: the (name, value) pairs of the string
// members of a JSON object, checked before they are stored, since each pair later goes out as
// one request header.
#pragma once

#include "base/JsonUtils.h"
#include "base/StringUtils.h"

#include <string>

namespace Torvan::TVQEL {

class CTvPPMeteringRequest {
public:
    // Parses and checks: at least one pair, every name and value 1 to 256 characters, and each
    // pair usable as a header as it stands. The parsed pairs stay whatever the result.
    bool Load(const std::wstring& text);
    // Parses without the checks.
    bool FromJson(const std::wstring& text);
    void Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator, bool save);

    // A header name of visible token characters only, and a value without control characters:
    // nothing in a pair can end its header line or start another.
    static bool IsSafeHeaderName(const std::wstring& name);
    static bool IsSafeHeaderValue(const std::wstring& value);

    stringutils::PairList pairs;
};

}  // namespace Torvan::TVQEL

// One server command on its way through messaging: filled from a push update or from the pending
// command answer, stored as JSON in tb_messages and handed as JSON to every application callback
// registered for its type. The JSON member names and value forms are what applications read.
#pragma once

#include "base/JsonUtils.h"
#include "base/StringUtils.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

struct CommandMessageRecord {
    // The longest command id and command type taken from the cloud.
    static constexpr std::size_t kMaxIdLength = 256;

    std::int32_t m_status = 2;  // never part of the JSON
    std::int32_t key_type_id = 0;
    std::wstring m_rowid;  // row id in tb_messages once stored; never part of the JSON
    std::wstring command_string;
    std::wstring command_type;
    std::wstring error_code;
    std::wstring key_value;
    std::wstring command_unique_id;
    bool IsRealTimeMsg = true;
    stringutils::PairList params;

    // The one field-binding body: Load reads the members from `value`, Save writes them into it.
    void Serialize(jsonutils::Direction direction, jsonutils::Value& value, jsonutils::Allocator& allocator);

    // False when the text is not JSON (the record is then unchanged).
    bool FromJson(const std::wstring& text);
    // FromJson, and true only when the command type and unique id are both present.
    bool FromJsonChecked(const std::wstring& text);
    bool ToJson(std::wstring& out);
    std::wstring ToJsonText();

    // Whether the id and the type may go on into the store, the acknowledgement, the log and the
    // callbacks: at most kMaxIdLength characters and no control character. Otherwise `problem`
    // says which and how long, never showing the value.
    bool HasAcceptableIds(std::wstring& problem) const;

    // Merges fields 1 to 5 of a decoded push update (item number first); an empty field keeps its
    // member. The caller has checked that there are at least seven fields.
    void MergeUpdateFields(const std::vector<std::wstring>& fields);
    // Field 6 of a decoded update: empty keeps the parameters, "#" or "$" (sent as "##" or "$$")
    // clears them, anything else must be a JSON object with at least one string member, which
    // replaces them; false when it is not.
    bool ApplyUpdateParams(const std::wstring& field);
};

// Every string member of a JSON object as trimmed (name, value) pairs, in document order.
struct NameValueRecord {
    stringutils::PairList pairs;

    // Appends; false only when the text does not parse.
    bool FromJson(const std::wstring& text);
    bool ToJson(std::wstring& out) const;
};

// One field of a push update as the server escaped it: "$" and "#" alone are empty, "$$" and
// "##" are "$" and "#", and each "\uXXXX" is that UTF-16 code unit.
std::wstring UnescapeToken(const std::wstring& field);

}  // namespace Torvan::TVQEL

/*
 * Turns one command into JSON and back, and merges the fields of a push update into it. Loading
 * and saving share Serialize, so both directions use the same keys and the same trimming; FromJson
 * and ToJson put a document around it and turn a thrown runtime_error into false. Loading overlays
 * the record: a key that is absent or of the wrong type leaves its member as it was, so start from
 * a fresh record when old values must not survive. The push path takes fields already decoded by
 * UnescapeToken. HasAcceptableIds is a separate step that loading does not perform.
 */
#include "messaging/CommandMessageRecord.h"

#include <algorithm>
#include <climits>
#include <cwctype>
#include <stdexcept>

namespace Torvan::TVQEL {

namespace {

// The keys that Save writes from the record's own members. A key added to Serialize must be added
// here too; otherwise a parameter of that name would be written after the member under the same
// key.
constexpr const wchar_t* kNamedKeys[] = {L"key_type_id",       L"command_type",   L"error_code", L"key_value",
                                         L"command_unique_id", L"command_string", L"IsRealTimeMsg"};

std::wstring Trimmed(std::wstring text) {
    stringutils::Trim(text);
    return text;
}

// An absent key or a value that is not a string leaves `out` untouched. The length is passed
// along, so a NUL inside the text does not cut it short.
void ReadTrimmedString(const jsonutils::Value& object, const wchar_t* key, std::wstring& out) {
    const auto found = object.FindMember(key);
    if (found == object.MemberEnd() || !found->value.IsString()) return;
    out = Trimmed(std::wstring(found->value.GetString(), found->value.GetStringLength()));
}

// Takes a JSON integer, which may be negative, or a string made of digits alone. "12" gives 12,
// while "-5", " 5" and "" are ignored and keep the old value.
void ReadKeyTypeId(const jsonutils::Value& object, std::int32_t& out) {
    const auto found = object.FindMember(L"key_type_id");
    if (found == object.MemberEnd()) return;
    const jsonutils::Value& value = found->value;
    if (value.IsInt()) {
        out = value.GetInt();
        return;
    }
    if (!value.IsString() || value.GetStringLength() == 0) return;
    const std::wstring text(value.GetString(), value.GetStringLength());
    if (!std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) return;
    // Digits that do not fit leave the member as it was.
    long long number = 0;
    for (wchar_t c : text) {
        number = number * 10 + (c - L'0');
        // The test runs after each digit, so `number` is at most INT32_MAX before the next
        // multiplication and cannot overflow a long long. "2147483648" passes 214748364, then
        // reaches 2147483648 and is dropped.
        if (number > INT32_MAX) return;
    }
    out = static_cast<std::int32_t>(number);
}

void ReadRealTimeFlag(const jsonutils::Value& object, bool& out) {
    const auto found = object.FindMember(L"IsRealTimeMsg");
    if (found == object.MemberEnd()) return;
    if (found->value.IsBool()) {
        out = found->value.GetBool();
    } else if (found->value.IsString()) {
        const std::wstring text(found->value.GetString(), found->value.GetStringLength());
        // Only the exact texts "false" and "0" clear the flag; "False" and an empty string set it.
        // A JSON number reaches neither branch and keeps the old value.
        out = !(text == L"false" || text == L"0");
    }
}

bool IsNamedKey(const std::wstring& name) {
    return std::any_of(std::begin(kNamedKeys), std::end(kNamedKeys), [&](const wchar_t* key) { return name == key; });
}

bool IsHexDigit(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'); }

}  // namespace

void CommandMessageRecord::Serialize(jsonutils::Direction direction, jsonutils::Value& value,
                                     jsonutils::Allocator& allocator) {
    if (direction == jsonutils::Direction::Load) {
        // A value that is not an object is skipped without an error, so FromJson still returns
        // true for such a text.
        if (!value.IsObject()) return;
        ReadKeyTypeId(value, key_type_id);
        ReadTrimmedString(value, L"command_type", command_type);
        ReadTrimmedString(value, L"error_code", error_code);
        ReadTrimmedString(value, L"key_value", key_value);
        ReadTrimmedString(value, L"command_unique_id", command_unique_id);
        ReadTrimmedString(value, L"command_string", command_string);
        ReadRealTimeFlag(value, IsRealTimeMsg);
        jsonutils::GetStringMembers(value, params);
        return;
    }
    if (!value.IsObject()) value.SetObject();
    // The number and the flag are written as strings, for example "5" and "1". The load helpers
    // accept these forms as well as native JSON ones, so a saved record loads back.
    JsonWriteString(value, allocator, L"key_type_id", std::to_wstring(key_type_id));
    JsonWriteString(value, allocator, L"command_type", Trimmed(command_type));
    JsonWriteString(value, allocator, L"error_code", Trimmed(error_code));
    JsonWriteString(value, allocator, L"key_value", Trimmed(key_value));
    JsonWriteString(value, allocator, L"command_unique_id", Trimmed(command_unique_id));
    JsonWriteString(value, allocator, L"command_string", Trimmed(command_string));
    JsonWriteString(value, allocator, L"IsRealTimeMsg", IsRealTimeMsg ? L"1" : L"0");
    // A parameter named like one of the members above never changes what the member says:
    // applications read those keys as the command's own.
    for (const auto& [name, text] : params) {
        // Trimmed before the comparison, so that a name such as " command_type " cannot slip past
        // it as a different key. The comparison is case-sensitive.
        const std::wstring key = Trimmed(name);
        if (key.empty() || IsNamedKey(key)) continue;
        JsonWriteString(value, allocator, key, text);
    }
}

bool CommandMessageRecord::FromJson(const std::wstring& text) {
    jsonutils::Document doc = jsonutils::NewDocument();
    if (!jsonutils::Parse(doc, text)) return false;
    try {
        Serialize(jsonutils::Direction::Load, doc, doc.GetAllocator());
    } catch (const std::runtime_error&) {
        return false;
    }
    return true;
}

bool CommandMessageRecord::FromJsonChecked(const std::wstring& text) {
    // Tests the members after the load, so a type or id the record held before counts as present.
    return FromJson(text) && !command_type.empty() && !command_unique_id.empty();
}

bool CommandMessageRecord::ToJson(std::wstring& out) {
    try {
        jsonutils::Document doc = jsonutils::NewDocument();
        doc.SetObject();
        Serialize(jsonutils::Direction::Save, doc, doc.GetAllocator());
        // Assigned only once everything has been written, so a failure leaves the caller's text
        // alone.
        out = jsonutils::WritePretty(doc);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::wstring CommandMessageRecord::ToJsonText() {
    std::wstring text;
    return ToJson(text) ? text : std::wstring();
}

void CommandMessageRecord::MergeUpdateFields(const std::vector<std::wstring>& fields) {
    // Reads past the end count as empty fields. The empty string is static because the lambda
    // returns a reference.
    auto field = [&](std::size_t i) -> const std::wstring& {
        static const std::wstring empty;
        return i < fields.size() ? fields[i] : empty;
    };
    // Field 0, the item number, is not used here. With fields {"1", "", "abc", "", "", ""} only
    // key_value changes.
    if (!field(1).empty()) key_type_id = ToInt(field(1));
    if (!field(2).empty()) key_value = field(2);
    if (!field(3).empty()) command_unique_id = field(3);
    if (!field(4).empty()) command_type = field(4);
    if (!field(5).empty()) error_code = field(5);
}

bool CommandMessageRecord::ApplyUpdateParams(const std::wstring& field) {
    if (field.empty()) return true;
    // These are decoded forms: the server's "##" arrives here as "#". A lone "#" from the server
    // has already become empty and keeps the parameters.
    if (field == L"#" || field == L"$") {
        params.clear();
        return true;
    }
    NameValueRecord record;
    if (!record.FromJson(field) || record.pairs.empty()) return false;
    // Reached only after a successful parse with at least one pair, so a bad field leaves the old
    // parameters in place.
    params = std::move(record.pairs);
    return true;
}

bool NameValueRecord::FromJson(const std::wstring& text) {
    jsonutils::Document doc = jsonutils::NewDocument();
    if (!jsonutils::Parse(doc, text)) return false;
    jsonutils::GetStringMembers(doc, pairs);
    return true;
}

bool NameValueRecord::ToJson(std::wstring& out) const {
    try {
        jsonutils::Document doc = jsonutils::NewDocument();
        doc.SetObject();
        for (const auto& [name, text] : pairs) {
            const std::wstring key = Trimmed(name);
            if (!key.empty()) JsonWriteString(doc, doc.GetAllocator(), key, text);
        }
        out = jsonutils::WritePretty(doc);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::wstring UnescapeToken(const std::wstring& field) {
    // These four forms count only when they are the whole field; a "$" or "#" inside longer text
    // is copied as it stands.
    if (field == L"$" || field == L"#") return {};
    if (field == L"$$") return L"$";
    if (field == L"##") return L"#";
    std::wstring out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size();) {
        if (field[i] == L'\\' && i + 5 < field.size() && field[i + 1] == L'u' && IsHexDigit(field[i + 2]) &&
            IsHexDigit(field[i + 3]) && IsHexDigit(field[i + 4]) && IsHexDigit(field[i + 5])) {
            out += static_cast<wchar_t>(std::stoul(field.substr(i + 2, 4), nullptr, 16));
            i += 6;
        } else {
            out += field[i++];
        }
    }
    return out;
}

bool CommandMessageRecord::HasAcceptableIds(std::wstring& problem) const {
    const std::pair<const wchar_t*, const std::wstring*> values[] = {{L"command_unique_id", &command_unique_id},
                                                                    {L"command_type", &command_type}};
    for (const auto& [name, value] : values) {
        // Covers the C0 and C1 controls, DEL and the Unicode line and paragraph separators, any of
        // which could break up a log line.
        const bool control = std::any_of(value->begin(), value->end(), [](wchar_t c) {
            return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029;
        });
        // Exactly 256 characters still pass, and so does an empty value: presence has to be
        // checked separately.
        if (value->size() <= kMaxIdLength && !control) continue;
        problem = stringutils::Format(L"%s of %u characters %s", name, static_cast<unsigned>(value->size()),
                                      control ? L"holds a control character" : L"is too long");
        return false;
    }
    return true;
}

}  // namespace Torvan::TVQEL

// JSON over RapidJSON's UTF-16 document model: whole-text parsing and writing, key paths, and the
// typed member readers and writers every JSON record type binds its fields with. RapidJSON is
// included only through this header, so its assertion macro is the same everywhere.
#pragma once

#include "base/StringUtils.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace jsonutils {
// RapidJSON's internal consistency checks raise this instead of aborting; the parsing
// operations catch it and report failure.
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
}  // namespace jsonutils

#ifndef RAPIDJSON_ASSERT
#define RAPIDJSON_ASSERT(x) \
    do { \
        if (!(x)) throw ::jsonutils::JsonError("json: " #x); \
    } while (false)
#endif
#define RAPIDJSON_NOEXCEPT_ASSERT(x) ((void)0)

#include <rapidjson/document.h>

namespace jsonutils {

using Encoding = rapidjson::UTF16<wchar_t>;
using Allocator = rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>;
using Document = rapidjson::GenericDocument<Encoding, Allocator, rapidjson::CrtAllocator>;
using Value = rapidjson::GenericValue<Encoding, Allocator>;
using KeyList = std::vector<std::wstring>;

// Deeper nesting than this is refused as a parse error: nothing the service exchanges comes near
// it, and it keeps the recursive reader and every walk over a document off the stack's limit.
inline constexpr unsigned kMaxNestingDepth = 256;

// A fresh document (64 KiB pool chunks, 1024-byte parse stack).
Document NewDocument();
// Parses standard JSON into `doc`; false on malformed or too deeply nested text.
bool Parse(Document& doc, const std::wstring& text);
std::wstring WritePretty(const Value& value);
std::wstring WriteCompact(const Value& value);

void SetValue(Value& object, Allocator& allocator, const std::wstring& key, Value& value, bool usePath);
void SetMember(Value& object, Allocator& allocator, const std::wstring& key, Value& value);
void GetStringMembers(const Value& object, stringutils::PairList& out);
void GetObjectAsMap(const Value& value, Allocator& allocator, const std::wstring& keyPath,
                    stringutils::StringMap& out, bool lowerKeys);
void GetStringArray(const Value& array, std::vector<std::wstring>& out);
void AddStringMembers(Value& object, Allocator& allocator, const stringutils::PairList& pairs);
void AddStringMembersAt(Value& object, Allocator& allocator, const std::wstring& keyPath,
                        const stringutils::PairList& pairs, bool requireNonEmpty);
void FlattenToStrings(Value& object, Allocator& allocator, const std::wstring& keyPath,
                      const stringutils::StringMap& map, bool requireNonEmpty, bool lowerKeys);
void AppendStrings(Value& array, Allocator& allocator, const std::vector<std::wstring>& texts);
void LowercaseKeys(Value& object, Allocator& allocator);

bool ParseToMap(const std::wstring& text, stringutils::StringMap& out);
bool ParseObjectToPairs(const std::wstring& text, stringutils::PairList& out);
bool ParseStringArray(const std::wstring& text, std::vector<std::wstring>& out);
void FillValues(const std::wstring& text, stringutils::StringMap& map);
bool MapToJson(const stringutils::StringMap& map, std::wstring& out);
bool PairsToJson(const stringutils::PairList& pairs, std::wstring& out);
bool StringsToJsonArray(const std::vector<std::wstring>& texts, std::wstring& out);
bool LowercaseKeysInText(const std::vector<std::wstring>& names, std::wstring& text);
void RemoveMembers(std::wstring& text, const std::vector<std::wstring>& names);

// The record convention: a record type has
//     void Bind(jsonutils::Value& object, jsonutils::Allocator& allocator, jsonutils::Direction direction);
// listing its keys in order, reading them on Load and writing them on Save.
enum class Direction { Load, Save };

template <typename Record>
bool LoadRecord(Record& record, const std::wstring& text) {
    Document doc = NewDocument();
    if (!Parse(doc, text)) return false;
    try {
        record.Bind(doc, doc.GetAllocator(), Direction::Load);
    } catch (const JsonError&) {
        return false;
    }
    return true;
}

template <typename Record>
std::wstring SaveRecord(Record& record) {
    Document doc = NewDocument();
    doc.SetObject();
    try {
        record.Bind(doc, doc.GetAllocator(), Direction::Save);
        return WritePretty(doc);
    } catch (const JsonError&) {
        return {};
    }
}

}  // namespace jsonutils

void JsonReadString(const jsonutils::Value& object, jsonutils::Allocator& allocator, const std::wstring& key,
                    std::wstring& out, bool recordKey = false, jsonutils::KeyList* seenKeys = nullptr);
void JsonReadInt(const jsonutils::Value& object, jsonutils::Allocator& allocator, const std::wstring& key,
                 int& out, bool recordKey = false, jsonutils::KeyList* seenKeys = nullptr);
void JsonReadBool(const jsonutils::Value& object, jsonutils::Allocator& allocator, const std::wstring& key,
                  bool& out);
void JsonWriteString(jsonutils::Value& object, jsonutils::Allocator& allocator, const std::wstring& key,
                     const std::wstring& text, bool skipEmpty = false, bool useFilter = false,
                     const jsonutils::KeyList* keyFilter = nullptr);
void JsonWriteInt(jsonutils::Value& object, jsonutils::Allocator& allocator, const std::wstring& key, int value,
                  bool asText = false, bool useFilter = false, const jsonutils::KeyList* keyFilter = nullptr);
void JsonWriteBool(jsonutils::Value& object, jsonutils::Allocator& allocator, const std::wstring& key, bool value,
                   bool asText = false);
// An integer member: a JSON integer that fits 64 bits, or a text of decimal digits only; anything
// else (a fraction, a negative text, a number out of range) leaves `out` as it was.
void JsonReadInt64(const jsonutils::Value& object, const std::wstring& key, std::int64_t& out);
// The number as a JSON string of its decimal text, replacing a member of that name.
void JsonWriteInt64AsText(jsonutils::Value& object, jsonutils::Allocator& allocator, const std::wstring& key,
                          std::int64_t value);
bool IsNumeric(const std::wstring& text);
int WStringToInt(const std::wstring& text);
std::wstring ToWStringToken(int value);

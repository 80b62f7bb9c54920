/*
 * Turns JSON text into documents, string maps, pairs and lists and back, on top of rapidjson. Text
 * comes in through Parse, which limits nesting, and goes out through WriteCompact or WritePretty.
 * SetValue is the shared way to write a member: it replaces an equal name, else appends, and moves
 * the value out of the caller's variable. The JsonRead functions leave the output as it was when
 * the key is missing or its value has a type they do not accept, so callers set defaults first.
 * Strings are copied into the allocator passed along, which must be that of the document written
 * to.
 */
#include "base/JsonUtils.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cwctype>
#include <sstream>

namespace jsonutils {

namespace {

using Reader = rapidjson::GenericReader<Encoding, Encoding, rapidjson::CrtAllocator>;
using StringBuffer = rapidjson::GenericStringBuffer<Encoding>;
using Ch = Encoding::Ch;

// Starting capacities, not limits: rapidjson enlarges both stacks when a document needs more.
constexpr std::size_t kParseStackBytes = 1024;
constexpr std::size_t kReaderStackBytes = 256;

// Passes SAX events to the document and refuses nesting beyond kMaxNestingDepth, which turns
// hostile input (half a million '[') into an ordinary parse failure instead of a stack overflow.
class DepthLimitedHandler {
public:
    explicit DepthLimitedHandler(Document& doc) : m_doc(doc) {}

    bool Null() { return m_doc.Null(); }
    bool Bool(bool b) { return m_doc.Bool(b); }
    bool Int(int i) { return m_doc.Int(i); }
    bool Uint(unsigned u) { return m_doc.Uint(u); }
    bool Int64(int64_t i) { return m_doc.Int64(i); }
    bool Uint64(uint64_t u) { return m_doc.Uint64(u); }
    bool Double(double d) { return m_doc.Double(d); }
    // The reader calls this only under the flag that keeps numbers as strings, which Parse does
    // not set, but a handler must have it to compile.
    bool RawNumber(const Ch* s, rapidjson::SizeType n, bool copy) { return m_doc.RawNumber(s, n, copy); }
    // The reader sets copy for a stream that is not parsed in place, so the document holds its own
    // characters and may outlive the source text.
    bool String(const Ch* s, rapidjson::SizeType n, bool copy) { return m_doc.String(s, n, copy); }
    bool Key(const Ch* s, rapidjson::SizeType n, bool copy) { return m_doc.Key(s, n, copy); }
    bool StartObject() { return Enter() && m_doc.StartObject(); }
    // Leaving a container gives its level back, so the limit applies to nesting and not to the
    // number of containers: "[[],[]]" reaches depth 2, not 3.
    bool EndObject(rapidjson::SizeType n) { --m_depth; return m_doc.EndObject(n); }
    bool StartArray() { return Enter() && m_doc.StartArray(); }
    bool EndArray(rapidjson::SizeType n) { --m_depth; return m_doc.EndArray(n); }

private:
    // Counts the new level before comparing, so exactly kMaxNestingDepth nested containers pass
    // and the next one returns false, which makes the reader stop with an error.
    bool Enter() { return ++m_depth <= kMaxNestingDepth; }

    Document& m_doc;
    unsigned m_depth = 0;
};

// The temporary name only refers to the characters of the text and copies nothing. The comparison
// is exact, including case; a missing name gives MemberEnd().
Value::MemberIterator FindMember(Value& object, const std::wstring& name) {
    return object.FindMember(Value(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size()))));
}

Value::ConstMemberIterator FindMember(const Value& object, const std::wstring& name) {
    return object.FindMember(Value(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size()))));
}

// Takes its argument by value because stringutils::Trim changes the text in place.
std::wstring Trimmed(std::wstring text) { return stringutils::Trim(text); }

// Copies by length rather than up to a terminator, so the value does not depend on the source text
// staying alive.
Value MakeString(const std::wstring& text, Allocator& allocator) {
    return Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// The object at `path` below `object`, or null when a segment is missing or not an object.
const Value* FindObjectAtPath(const Value& object, const std::wstring& path) {
    const Value* current = &object;
    for (const auto& segment : stringutils::Split(path, L'/')) {
        if (!current->IsObject()) return nullptr;
        auto it = FindMember(*current, segment);
        if (it == current->MemberEnd()) return nullptr;
        current = &it->value;
    }
    return current->IsObject() ? current : nullptr;
}

// Shared frame of the text builders: makes a root of the wanted type, lets fill add the content
// and writes it. The output is assigned only after everything has succeeded, so an exception gives
// false and leaves the caller's text as it was.
template <typename Fill>
bool BuildAndWrite(bool pretty, rapidjson::Type rootType, Fill fill, std::wstring& out) {
    try {
        Document doc = NewDocument();
        if (rootType == rapidjson::kArrayType)
            doc.SetArray();
        else
            doc.SetObject();
        fill(doc, doc.GetAllocator());
        out = pretty ? WritePretty(doc) : WriteCompact(doc);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The names must be given in lower case, since the lowered key is compared with them. Recursion
// follows listed keys only: with "a" listed, {"A":{"B":1},"C":{"A":2}} becomes
// {"a":{"B":1},"C":{"A":2}}, because "C" is not listed and is not entered.
void LowercaseListedKeys(Value& object, Allocator& allocator, const std::vector<std::wstring>& names) {
    for (auto& member : object.GetObject()) {
        const std::wstring name(member.name.GetString(), member.name.GetStringLength());
        const std::wstring lower = ToLower(name);
        if (std::find(names.begin(), names.end(), lower) == names.end()) continue;
        if (member.value.IsObject()) LowercaseListedKeys(member.value, allocator, names);
        if (lower != name) member.name = MakeString(lower, allocator);
    }
}

}  // namespace

// With a null allocator the document creates and owns one, so values built with it must not be
// used after the document is gone.
Document NewDocument() { return Document(nullptr, kParseStackBytes); }

bool Parse(Document& doc, const std::wstring& text) {
    try {
        rapidjson::GenericStringStream<Encoding> stream(text.c_str());
        Reader reader(nullptr, kReaderStackBytes);
        bool parsed = false;
        auto generate = [&](Document& handler) {
            DepthLimitedHandler limited(handler);
            parsed = !reader.Parse<rapidjson::kParseDefaultFlags>(stream, limited).IsError();
            return parsed;
        };
        // Populate returns the document and not the outcome, so the lambda stores that in parsed.
        // When generate returns false, Populate drops the half-built value and the document keeps
        // the one it had.
        doc.Populate(generate);
        return parsed;
    } catch (const std::exception&) {
        return false;
    }
}

std::wstring WritePretty(const Value& value) {
    StringBuffer buffer;
    rapidjson::PrettyWriter<StringBuffer, Encoding, Encoding> writer(buffer);
    writer.SetIndent(L' ', 4);
    value.Accept(writer);
    // GetSize counts bytes, so it is divided by the character size to get the length that the
    // string constructor expects.
    return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(Ch));
}

std::wstring WriteCompact(const Value& value) {
    StringBuffer buffer;
    rapidjson::Writer<StringBuffer, Encoding, Encoding> writer(buffer);
    value.Accept(writer);
    return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(Ch));
}

// With usePath, "a/b/c" walks through "a" and "b", creating missing objects, and sets "c"; without
// it the slash is an ordinary part of the name. Nothing happens for an empty key or when the way
// leads through a non-object. Such a refusal changes nothing, because once one object has been
// created all those below it are new too. After a successful call the caller's value is null.
void SetValue(Value& object, Allocator& allocator, const std::wstring& key, Value& value, bool usePath) {
    if (key.empty()) return;
    Value* current = &object;
    std::wstring last = key;
    if (usePath) {
        std::vector<std::wstring> segments = stringutils::Split(key, L'/');
        last = segments.back();
        segments.pop_back();
        for (const auto& segment : segments) {
            // Only an existing member can be a non-object; what is created below is an object.
            if (!current->IsObject()) return;
            auto it = FindMember(*current, segment);
            if (it == current->MemberEnd()) {
                current->AddMember(MakeString(segment, allocator), Value(rapidjson::kObjectType), allocator);
                // AddMember appends, so the new member is the last one. The pointer is taken only
                // afterwards because adding can move the member storage.
                current = &(current->MemberEnd() - 1)->value;
            } else {
                current = &it->value;
            }
        }
    }
    if (!current->IsObject()) return;
    auto it = FindMember(*current, last);
    if (it != current->MemberEnd())
        it->value = value;  // moves
    else
        current->AddMember(MakeString(last, allocator), value, allocator);
}

void SetMember(Value& object, Allocator& allocator, const std::wstring& key, Value& value) {
    SetValue(object, allocator, key, value, false);
}

// Appends to the output without clearing it, in document order. Non-string members are skipped,
// and a repeated name gives repeated pairs.
void GetStringMembers(const Value& object, stringutils::PairList& out) {
    if (!object.IsObject()) return;
    for (const auto& member : object.GetObject()) {
        if (!member.value.IsString()) continue;
        out.emplace_back(Trimmed(std::wstring(member.name.GetString(), member.name.GetStringLength())),
                         Trimmed(member.value.GetString()));
    }
}

// Adds to the map without clearing it. Names are trimmed first and then lowered if asked, so names
// that become equal share one entry and the later member wins. A key path that leads nowhere adds
// nothing.
void GetObjectAsMap(const Value& value, Allocator&, const std::wstring& keyPath, stringutils::StringMap& out,
                    bool lowerKeys) {
    if (!value.IsObject()) return;
    const Value* object = keyPath.empty() ? &value : FindObjectAtPath(value, keyPath);
    if (!object) return;
    stringutils::PairList pairs;
    GetStringMembers(*object, pairs);
    for (auto& [k, v] : pairs) out[lowerKeys ? ToLower(k) : k] = std::move(v);
}

// Skips empty strings and elements of other types, so positions in the output need not match those
// in the array: ["a","",1,"b"] gives "a" and "b".
void GetStringArray(const Value& array, std::vector<std::wstring>& out) {
    if (!array.IsArray()) return;
    for (const auto& element : array.GetArray())
        if (element.IsString() && element.GetString()[0] != L'\0') out.emplace_back(element.GetString());
}

// Keys are taken as plain names, never as paths. A key that is blank after trimming is dropped by
// SetValue, and a later pair replaces an earlier one with the same name.
void AddStringMembers(Value& object, Allocator& allocator, const stringutils::PairList& pairs) {
    for (const auto& [k, v] : pairs) {
        Value text = MakeString(Trimmed(v), allocator);
        SetValue(object, allocator, Trimmed(k), text, false);
    }
}

// An empty key path merges the pairs into the object itself. With a path the pairs form a new
// object that replaces whatever stood there, so members already under that path are lost. With
// requireNonEmpty, an empty list leaves the existing value alone.
void AddStringMembersAt(Value& object, Allocator& allocator, const std::wstring& keyPath,
                        const stringutils::PairList& pairs, bool requireNonEmpty) {
    if (!object.IsObject() || (requireNonEmpty && pairs.empty())) return;
    if (keyPath.empty()) {
        AddStringMembers(object, allocator, pairs);
        return;
    }
    Value inner(rapidjson::kObjectType);
    AddStringMembers(inner, allocator, pairs);
    SetValue(object, allocator, keyPath, inner, true);
}

void FlattenToStrings(Value& object, Allocator& allocator, const std::wstring& keyPath,
                      const stringutils::StringMap& map, bool requireNonEmpty, bool lowerKeys) {
    if (!object.IsObject() || (requireNonEmpty && map.empty())) return;
    // The members as AddStringMembersAt would write the pairs of the map: keys (lowered when
    // asked) and values trimmed, a later key equal to an earlier one taking its place. A text
    // already in its final form is copied straight into the document: every analytics event's
    // row is written here, and each heap block it took was shared with the reporting threads.
    Value inner(rapidjson::kObjectType);
    // Without a path the members go straight into the object and join those already there; with
    // one they gather in inner, which is attached after the loop.
    Value& target = keyPath.empty() ? object : inner;
    // Declared outside the loop so that their buffers can be reused from one entry to the next.
    std::wstring keyCopy, valueCopy;
    for (const auto& [k, v] : map) {
        // A key made of ASCII without capitals needs no lowering. Characters from 0x80 up are left
        // for ToLower to decide, so "name" skips the copy while "Name" takes it.
        const bool lower = lowerKeys && std::any_of(k.begin(), k.end(), [](wchar_t c) {
                               return c >= 0x80 || (c >= L'A' && c <= L'Z');
                           });
        const std::wstring* key = &k;
        // The key pointer refers either to the map's own text or to keyCopy, which must therefore
        // stay unchanged until the member has been written.
        if (lower || stringutils::NeedsTrim(k)) {
            keyCopy = lower ? ToLower(k) : k;
            key = &stringutils::Trim(keyCopy);
        }
        if (key->empty()) continue;  // as SetValue ignores an empty key
        const std::wstring* value = &v;
        if (stringutils::NeedsTrim(v)) {
            valueCopy = v;
            value = &stringutils::Trim(valueCopy);
        }
        Value text = MakeString(*value, allocator);
        auto it = FindMember(target, *key);
        if (it != target.MemberEnd())
            it->value = text;  // moves
        else
            target.AddMember(MakeString(*key, allocator), text, allocator);
    }
    if (!keyPath.empty()) SetValue(object, allocator, keyPath, inner, true);
}

void AppendStrings(Value& array, Allocator& allocator, const std::vector<std::wstring>& texts) {
    if (!array.IsArray()) return;
    for (const auto& t : texts) array.PushBack(MakeString(t, allocator), allocator);
}

// Descends into nested objects but not into arrays, so objects held in an array keep their keys.
// Renaming does not merge: members that differ only in case both stay, now under one name.
void LowercaseKeys(Value& object, Allocator& allocator) {
    if (!object.IsObject()) return;
    for (auto& member : object.GetObject()) {
        // Children are done before the rename, but the order does not matter, since changing the
        // name leaves the value in place.
        if (member.value.IsObject()) LowercaseKeys(member.value, allocator);
        const std::wstring name(member.name.GetString(), member.name.GetStringLength());
        const std::wstring lower = ToLower(name);
        if (lower != name) member.name = MakeString(lower, allocator);
    }
}

// The result tells whether the text was valid JSON, not whether it held an object: "[1]" returns
// true and adds nothing.
bool ParseToMap(const std::wstring& text, stringutils::StringMap& out) {
    Document doc = NewDocument();
    if (!Parse(doc, text)) return false;
    GetObjectAsMap(doc, doc.GetAllocator(), L"", out, false);
    return true;
}

// The detour through a map means that repeated names come out once and that the pairs follow the
// map's order, not the document's. They are appended to the output.
bool ParseObjectToPairs(const std::wstring& text, stringutils::PairList& out) {
    stringutils::StringMap map;
    if (!ParseToMap(text, map)) return false;
    out.insert(out.end(), map.begin(), map.end());
    return true;
}

// As with ParseToMap, valid JSON of another type, such as "{}", returns true and appends nothing.
bool ParseStringArray(const std::wstring& text, std::vector<std::wstring>& out) {
    Document doc = NewDocument();
    if (!Parse(doc, text)) return false;
    GetStringArray(doc, out);
    return true;
}

// The map's keys say what is wanted, and no key is added. Each takes the first string member whose
// name matches regardless of case; a matching member of another type is passed over. Keys without
// a match, and the whole map on a parse failure, keep their values, which thus serve as defaults.
void FillValues(const std::wstring& text, stringutils::StringMap& map) {
    Document doc = NewDocument();
    if (!Parse(doc, text) || !doc.IsObject()) return;
    for (auto& [key, value] : map) {
        for (const auto& member : doc.GetObject()) {
            if (!member.value.IsString()) continue;
            if (!stringutils::EqualsNoCase(std::wstring(member.name.GetString(), member.name.GetStringLength()), key))
                continue;
            value = member.value.GetString();
            break;
        }
    }
}

// An empty map still succeeds and gives "{}", since requireNonEmpty is off. Keys and values are
// trimmed on the way.
bool MapToJson(const stringutils::StringMap& map, std::wstring& out) {
    return BuildAndWrite(
        true, rapidjson::kObjectType,
        [&](Document& doc, Allocator& allocator) { FlattenToStrings(doc, allocator, L"", map, false, false); }, out);
}

// Collecting into a map first lets the last pair win among equal keys and gives the members the
// map's order.
bool PairsToJson(const stringutils::PairList& pairs, std::wstring& out) {
    stringutils::StringMap map;
    for (const auto& [k, v] : pairs) map[k] = v;
    return MapToJson(map, out);
}

// Writes empty texts too, while ParseStringArray leaves them out when reading, so a list with
// empty entries comes back shorter.
bool StringsToJsonArray(const std::vector<std::wstring>& texts, std::wstring& out) {
    return BuildAndWrite(
        true, rapidjson::kArrayType,
        [&](Document& doc, Allocator& allocator) { AppendStrings(doc, allocator, texts); }, out);
}

// Text that parses is rewritten compactly even when no key changed or the root is not an object.
// On failure it stays as it was.
bool LowercaseKeysInText(const std::vector<std::wstring>& names, std::wstring& text) {
    Document doc = NewDocument();
    if (!Parse(doc, text)) return false;
    try {
        if (doc.IsObject()) LowercaseListedKeys(doc, doc.GetAllocator(), names);
        text = WriteCompact(doc);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Looks at the root object's own members only. Text that does not parse, or whose root is not an
// object, is left alone; otherwise it is rewritten compactly even if nothing was removed.
void RemoveMembers(std::wstring& text, const std::vector<std::wstring>& names) {
    Document doc = NewDocument();
    if (!Parse(doc, text) || !doc.IsObject()) return;
    try {
        for (const auto& name : names) {
            for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
                if (stringutils::EqualsNoCase(std::wstring(it->name.GetString(), it->name.GetStringLength()), name)) {
                    doc.EraseMember(it);
                    // Erasing shifts the later members and invalidates the iterator, so the search
                    // must end here. At most one member goes for each entry in names.
                    break;
                }
            }
        }
        text = WriteCompact(doc);
    } catch (const std::exception&) {
    }
}

}  // namespace jsonutils

using jsonutils::Allocator;
using jsonutils::Value;

namespace {

// Records the key as soon as the member exists, before its type is known, so a key whose value the
// reader then ignores still counts as seen. The returned pointer refers into the object and holds
// only while that object is unchanged.
const Value* FindPresent(const Value& object, const std::wstring& key, bool recordKey, jsonutils::KeyList* seenKeys) {
    if (!object.IsObject()) return nullptr;
    auto it = object.FindMember(
        Value(rapidjson::StringRef(key.data(), static_cast<rapidjson::SizeType>(key.size()))));
    if (it == object.MemberEnd()) return nullptr;
    if (recordKey && seenKeys) seenKeys->push_back(key);
    return &it->value;
}

bool InFilter(const std::wstring& key, bool useFilter, const jsonutils::KeyList* keyFilter) {
    if (!useFilter) return true;
    // With filtering on, a null filter lets nothing through, just as an empty list does. Keys are
    // compared exactly, including case.
    return keyFilter && std::find(keyFilter->begin(), keyFilter->end(), key) != keyFilter->end();
}

// Reads a whole decimal int from a text; false when it does not parse or does not fit.
bool ReadInt(const std::wstring& text, int& out) {
    std::wistringstream in(text);
    int value = 0;
    if (!(in >> value)) return false;
    out = value;
    return true;
}

}  // namespace

// A member that is present but holds an empty or blank string does overwrite the output, with an
// empty text; only a missing or non-string member leaves it.
void JsonReadString(const Value& object, Allocator&, const std::wstring& key, std::wstring& out, bool recordKey,
                    jsonutils::KeyList* seenKeys) {
    const Value* value = FindPresent(object, key, recordKey, seenKeys);
    if (value && value->IsString()) {
        std::wstring text = value->GetString();
        out = stringutils::Trim(text);
    }
}

void JsonReadInt(const Value& object, Allocator&, const std::wstring& key, int& out, bool recordKey,
                 jsonutils::KeyList* seenKeys) {
    const Value* value = FindPresent(object, key, recordKey, seenKeys);
    if (!value) return;
    if (value->IsInt()) {
        out = value->GetInt();
    } else if (value->IsString()) {
        const std::wstring text = value->GetString();
        // Digits alone are accepted from a text: "007" gives 7, while "-7" leaves the output
        // unchanged, though the JSON number -7 is read above. "3000000000" passes IsNumeric but
        // does not fit an int, so ReadInt keeps the old value too.
        if (IsNumeric(text)) ReadInt(text, out);
    }
}

void JsonReadBool(const Value& object, Allocator&, const std::wstring& key, bool& out) {
    const Value* value = FindPresent(object, key, false, nullptr);
    if (!value) return;
    if (value->IsBool()) {
        out = value->GetBool();
    } else if (value->IsString()) {
        const std::wstring text = value->GetString();
        // Only the exact texts "false" and "0" mean false; every other text, even an empty one,
        // means true. A JSON number leaves the output as it was.
        out = !(text == L"false" || text == L"0");
    }
}

void JsonWriteString(Value& object, Allocator& allocator, const std::wstring& key, const std::wstring& text,
                     bool skipEmpty, bool useFilter, const jsonutils::KeyList* keyFilter) {
    // Tested before trimming, so a text of blanks alone is not skipped and is written as an empty
    // string.
    if (skipEmpty && text.empty()) return;
    if (!InFilter(key, useFilter, keyFilter)) return;
    std::wstring trimmed = text;
    stringutils::Trim(trimmed);
    Value value(trimmed.data(), static_cast<rapidjson::SizeType>(trimmed.size()), allocator);
    jsonutils::SetValue(object, allocator, key, value, false);
}

// The filter decides by key alone, so zero is written like other numbers. As text, 5 becomes "5",
// which JsonReadInt also accepts.
void JsonWriteInt(Value& object, Allocator& allocator, const std::wstring& key, int value, bool asText,
                  bool useFilter, const jsonutils::KeyList* keyFilter) {
    if (!InFilter(key, useFilter, keyFilter)) return;
    Value v;
    if (asText) {
        const std::wstring text = ToWStringToken(value);
        v.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
    } else {
        v.SetInt(value);
    }
    jsonutils::SetValue(object, allocator, key, v, false);
}

// The text forms "1" and "0" are ones that JsonReadBool reads back to the same value.
void JsonWriteBool(Value& object, Allocator& allocator, const std::wstring& key, bool value, bool asText) {
    Value v;
    if (asText)
        v.SetString(value ? L"1" : L"0", allocator);
    else
        v.SetBool(value);
    jsonutils::SetValue(object, allocator, key, v, false);
}

void JsonReadInt64(const Value& object, const std::wstring& key, std::int64_t& out) {
    if (!object.IsObject()) return;
    const auto it = object.FindMember(key.c_str());
    if (it == object.MemberEnd()) return;
    const Value& value = it->value;
    if (value.IsInt64()) {
        out = value.GetInt64();
    } else if (value.IsString()) {
        const std::wstring text(value.GetString(), value.GetStringLength());
        // Only digits count in a text, so a sign or a blank leaves the output unchanged. A number
        // too large for 64 bits makes the extraction below fail, with the same effect.
        if (!IsNumeric(text)) return;
        std::wistringstream stream(text);
        std::int64_t number = 0;
        if (stream >> number) out = number;
    }
}

// A JSON reader that holds numbers as doubles is exact only up to 2 to the power of 53; as text,
// 9007199254740993 keeps its last digit.
void JsonWriteInt64AsText(Value& object, Allocator& allocator, const std::wstring& key, std::int64_t value) {
    std::wostringstream stream;
    stream << value;
    const std::wstring text = stream.str();
    Value member(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
    jsonutils::SetValue(object, allocator, key, member, false);
}

// An empty text is refused explicitly, because all_of is true for an empty range. Signs, blanks
// and decimal points are refused as well.
bool IsNumeric(const std::wstring& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](wchar_t c) { return std::iswdigit(c) != 0; });
}

// Has no IsNumeric check, so "-5" gives -5 here. Zero also stands for failure: "", "x" and a
// number too large for an int cannot be told apart from "0".
int WStringToInt(const std::wstring& text) {
    int value = 0;
    return ReadInt(text, value) ? value : 0;
}

std::wstring ToWStringToken(int value) {
    std::wstringstream stream;
    stream << value;
    std::wstring word;
    stream >> word;
    return word;
}

/*
 * Holds one parsed JSON object and answers typed questions about values named by dotted paths.
 * SetData lowercases the keys and Resolve lowercases the path, so lookups ignore case. The public
 * methods take m_mutex and hold it until the value has been copied out, because the helpers return
 * pointers into the document. The lock is not recursive, so a public method must not call another
 * one. The typed getters leave `out` untouched when they return false.
 */
#include "jsonlookup/TvJsonLookup.h"

#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"

#include <sstream>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t kSetData[] = L"Torvan::TVQEL::TvJsonLookup::SetData";
constexpr const wchar_t kGetKeyFromJson[] = L"Torvan::TVQEL::TvJsonLookup::GetKeyFromJson";
constexpr const wchar_t kGetString[] = L"Torvan::TVQEL::TvJsonLookup::GetString";
constexpr const wchar_t kGetNumeric[] = L"Torvan::TVQEL::TvJsonLookup::GetNumeric";
constexpr const wchar_t kGetBoolean[] = L"Torvan::TVQEL::TvJsonLookup::GetBoolean";
constexpr const wchar_t kGetObjectAsString[] = L"Torvan::TVQEL::TvJsonLookup::GetObjectAsString";
constexpr const wchar_t kGetDouble[] = L"Torvan::TVQEL::TvJsonLookup::GetDouble";
constexpr const wchar_t kConvert[] = L"Torvan::TVQEL::TvJsonLookup::GetStringConvertedValue";
constexpr const wchar_t kFromArray[] = L"Torvan::TVQEL::TvJsonLookup::CreateObjectFromArray";

// A JSON string literal of the text, quotes included.
std::wstring Quoted(const std::wstring& text) {
    // The value refers to the text without copying it, so the text must outlive it; here both end
    // with the function.
    jsonutils::Value value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    return jsonutils::WriteCompact(value);
}

}  // namespace

TvJsonLookup::TvJsonLookup() : m_document(jsonutils::NewDocument()) {}

// Replaces the data all or nothing: empty text, invalid JSON or a root that is not an object
// returns false and keeps the previous document, raw text and loaded state.
bool TvJsonLookup::SetData(std::wstring text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (text.empty()) {
        QELLOG_ERROR(kSetData, L"SetDataForLookup failed as data is empty");
        return false;
    }
    jsonutils::Document document = jsonutils::NewDocument();
    if (!jsonutils::Parse(document, text)) {
        QELLOG_ERROR(kSetData, L"The input json is invalid");
        return false;
    }
    // Paths are resolved through object members, so a root such as [1,2] is refused although it is
    // valid JSON.
    if (!document.IsObject()) {
        QELLOG_ERROR(kSetData, L"Input json may be valid but may not be in the expected format.");
        return false;
    }
    // The document's own allocator is passed, so whatever the keys need lives as long as the
    // document.
    jsonutils::LowercaseKeys(document, document.GetAllocator());
    // The former document moves into the local one and is freed on return.
    m_document.Swap(document);
    m_loaded = true;
    QELLOG_INFO(kSetData, L"Success: data = %s for type = json", text.c_str());
    // Moved last, because the log line above still reads the text.
    m_raw = std::move(text);
    return true;
}

// `out` is overwritten even when the answer is false.
bool TvJsonLookup::GetRaw(std::wstring& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    out = m_raw;
    return m_loaded;
}

void TvJsonLookup::GetType(std::wstring& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    out = L"json";
}

// Walks down one object per segment: in {"net":{"ports":[1]}} the path "net.ports" gives the
// array, while "net.ports.0" gives null, since arrays are not entered. The caller holds m_mutex
// and passes a lowercase path. The pointer is good only until SetData swaps the document.
const jsonutils::Value* TvJsonLookup::GetKeyFromJson(const std::wstring& lowerPath) const {
    if (!m_loaded) {
        QELLOG_ERROR(kGetKeyFromJson, L"Data is not loaded. Check if the data is valid");
        return nullptr;
    }
    const jsonutils::Value* current = &m_document;
    for (const std::wstring& segment : stringutils::Split(lowerPath, L'.')) {
        if (!current->IsObject()) return nullptr;
        const auto member =
            current->FindMember(jsonutils::Value(segment.c_str(), static_cast<rapidjson::SizeType>(segment.size())));
        // The end iterator must be ruled out before its value is read.
        if (member == current->MemberEnd()) return nullptr;
        current = &member->value;
    }
    return current;
}

// Null means a missing key or no data loaded. A missingLevel of 0 keeps a missing key out of the
// log, and only then may `method` be null.
const jsonutils::Value* TvJsonLookup::Resolve(const wchar_t* method, const std::wstring& keyPath,
                                              std::int32_t missingLevel) const {
    const jsonutils::Value* value = GetKeyFromJson(ToLower(keyPath));
    if (!value && missingLevel != 0)
        QELLOG(missingLevel, method, L"There is no such key: %s", keyPath.c_str());
    return value;
}

bool TvJsonLookup::GetString(std::wstring keyPath, std::wstring& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A missing string is logged as information, while the other typed getters log a missing key
    // as an error.
    const jsonutils::Value* value = Resolve(kGetString, keyPath, kLogInfo);
    if (!value) return false;
    if (!value->IsString()) {
        QELLOG_ERROR(kGetString, L"The value of key %s is not a string", keyPath.c_str());
        return false;
    }
    // The length is passed along, so a string with an embedded null character is copied whole.
    out.assign(value->GetString(), value->GetStringLength());
    QELLOG_INFO(kGetString, L"value for the key %s is %s", keyPath.c_str(), out.c_str());
    return true;
}

bool TvJsonLookup::GetNumeric(std::wstring keyPath, std::int32_t& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const jsonutils::Value* value = Resolve(kGetNumeric, keyPath, kLogError);
    if (!value) return false;
    // Separates a wrong type, logged as an error, from a number that does not fit, logged as
    // information: "7" stops here, while 2.5 and 2147483648 pass and are refused by the next
    // check.
    if (!value->IsNumber()) {
        QELLOG_ERROR(kGetNumeric, L"The value of key %s is not numeric", keyPath.c_str());
        return false;
    }
    // Integers beyond the 32-bit range are refused like fractions, rather than cut to fit.
    if (!value->IsInt()) {
        QELLOG_INFO(kGetNumeric, L"value of the key %s is not valid", keyPath.c_str());
        return false;
    }
    out = value->GetInt();
    QELLOG_INFO(kGetNumeric, L"value for the key %s is %d", keyPath.c_str(), out);
    return true;
}

bool TvJsonLookup::GetBoolean(std::wstring keyPath, bool& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const jsonutils::Value* value = Resolve(kGetBoolean, keyPath, kLogError);
    if (!value) return false;
    // Only JSON true and false pass; 1 and "true" are refused.
    if (!value->IsBool()) {
        QELLOG_ERROR(kGetBoolean, L"The value of key %s is not a boolean", keyPath.c_str());
        return false;
    }
    out = value->GetBool();
    QELLOG_INFO(kGetBoolean, L"value for the key %s is %d", keyPath.c_str(), out ? 1 : 0);
    return true;
}

// Accepts objects and arrays and refuses plain values. The text is written from the stored
// document, so its keys come out in lower case.
bool TvJsonLookup::GetObjectAsString(std::wstring keyPath, std::wstring& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const jsonutils::Value* value = Resolve(kGetObjectAsString, keyPath, kLogError);
    if (!value) return false;
    if (value->IsArray()) {
        // The result is true even when the array holds another array and the text is therefore
        // just "[]".
        CreateObjectFromArray(*value, out);
        return true;
    }
    if (value->IsObject()) {
        out = jsonutils::WriteCompact(*value);
        return true;
    }
    QELLOG_ERROR(kGetObjectAsString, L"The value of key %s is not an object", keyPath.c_str());
    return false;
}

bool TvJsonLookup::GetDouble(std::wstring keyPath, double& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const jsonutils::Value* value = Resolve(kGetDouble, keyPath, kLogError);
    if (!value) return false;
    // Only a number written with a fraction or an exponent: 5.0 is a double, 5 is not.
    if (!value->IsDouble()) {
        QELLOG_ERROR(kGetDouble, L"The value of key %s is not of type double", keyPath.c_str());
        return false;
    }
    out = value->GetDouble();
    QELLOG_INFO(kGetDouble, L"value for the key %s is %lf", keyPath.c_str(), out);
    return true;
}

bool TvJsonLookup::GetValueAsString(std::wstring keyPath, std::wstring& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The conversion below appends, so old content has to go first. A missing key therefore leaves
    // `out` empty, unlike in the typed getters.
    out.clear();
    const jsonutils::Value* value = Resolve(nullptr, keyPath, 0);
    if (!value) return false;
    GetStringConvertedValue(*value, out);
    return true;
}

// Appends to `out`, which lets CreateObjectFromArray build its text piece by piece. A string is
// added bare, without quotes or escapes, so callers that need JSON must quote it themselves.
void TvJsonLookup::GetStringConvertedValue(const jsonutils::Value& value, std::wstring& out) {
    if (value.IsNull()) {
        out += L"null";
    } else if (value.IsFalse()) {
        out += L"false";
    } else if (value.IsTrue()) {
        out += L"true";
    } else if (value.IsObject()) {
        out += jsonutils::WriteCompact(value);
    } else if (value.IsArray()) {
        // CreateObjectFromArray replaces its output, so a separate string keeps what `out` already
        // holds.
        std::wstring text;
        CreateObjectFromArray(value, text);
        out += text;
    } else if (value.IsString()) {
        out.append(value.GetString(), value.GetStringLength());
    } else if (value.IsDouble()) {
        std::wostringstream stream;
        // The stream's default format gives six significant digits and drops trailing zeros: 5.0
        // becomes 5 and 3.14159265 becomes 3.14159.
        stream << value.GetDouble();
        out += stream.str();
    } else if (value.IsInt()) {
        // The integer tests widen step by step: 7 ends here, 3000000000 goes to the 64-bit branch,
        // and only values above the signed 64-bit maximum reach the unsigned one.
        out += std::to_wstring(value.GetInt());
    } else if (value.IsInt64()) {
        // Beyond 32 bits the full decimal text, not a truncated one.
        out += std::to_wstring(value.GetInt64());
    } else if (value.IsUint64()) {
        out += std::to_wstring(value.GetUint64());
    } else {
        QELLOG_ERROR(kConvert, L"Unknown key type");
    }
}

// Builds the text aside and then replaces `out`: ["a",1,null] gives ["a",1,null], and an empty
// array gives []. Elements that are not strings go through GetStringConvertedValue, which cannot
// call back here because nested arrays are turned away first.
void TvJsonLookup::CreateObjectFromArray(const jsonutils::Value& array, std::wstring& out) {
    std::wstring text = L"[";
    bool first = true;
    for (const auto& element : array.GetArray()) {
        if (element.IsArray()) {
            QELLOG_ERROR(kFromArray, L"Array of arrays is not supported.");
            // One nested array discards the whole result, including elements already written:
            // [1,[2]] gives [].
            out = L"[]";
            return;
        }
        // The comma goes before each element but the first, so none trails at the end.
        if (!first) text += L',';
        first = false;
        // Strings are written as JSON string literals, so a quote or backslash inside one keeps
        // the text readable as JSON.
        if (element.IsString())
            text += Quoted(std::wstring(element.GetString(), element.GetStringLength()));
        else
            GetStringConvertedValue(element, text);
    }
    text += L']';
    out = std::move(text);
}

}  // namespace Torvan::TVQEL

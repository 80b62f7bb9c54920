/*
 * Makes small edits to JSON texts and reads single values from them. Every text is parsed into a
 * document of its own, so the functions share no state. Input of the wrong shape gives a fallback
 * instead of an error: the text stays unchanged, or the number is -1.
 */
#include "cdc/CdcJson.h"

#include <sstream>

namespace Torvan::TVQEL {

void CdcJson::SetStringMember(std::wstring& text, const std::wstring& key, const std::wstring& value) {
    jsonutils::Document doc = jsonutils::NewDocument();
    if (!jsonutils::Parse(doc, text) || !doc.IsObject()) return;
    try {
        // The text is copied into this document's allocator, which must be the one of the document
        // that receives the value.
        jsonutils::Value v(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), doc.GetAllocator());
        jsonutils::SetMember(doc, doc.GetAllocator(), key, v);
        std::wstring written = jsonutils::WriteCompact(doc);
        // The caller's text is replaced only once the whole edited object has been written, so a
        // failure on the way leaves it as it was.
        if (!written.empty()) text = std::move(written);
    } catch (const jsonutils::JsonError&) {
    }
}

std::wstring CdcJson::SetStatus(std::wstring text, const std::wstring& status) {
    SetStringMember(text, L"status", status);
    return text;
}

std::int32_t CdcJson::GetTtl(const std::wstring& text) {
    jsonutils::Document doc = jsonutils::NewDocument();
    if (!jsonutils::Parse(doc, text) || !doc.IsObject()) return -1;
    const auto it = doc.FindMember(L"ttl");
    // The member must be a JSON string: "3600" gives 3600, while the bare number 3600 gives -1.
    if (it == doc.MemberEnd() || !it->value.IsString()) return -1;
    const std::wstring ttl(it->value.GetString(), it->value.GetStringLength());
    return static_cast<std::int32_t>(LeadingInt64(ttl));
}

bool CdcJson::HasNonEmptyTextMembers(const jsonutils::Value& object, const std::vector<std::wstring>& keys) {
    // FindMember may be called only on an object, so other values are answered here: true just
    // when no keys are asked for.
    if (!object.IsObject()) return keys.empty();
    for (const std::wstring& key : keys) {
        const auto it = object.FindMember(key.c_str());
        if (it == object.MemberEnd() || !it->value.IsString() || it->value.GetStringLength() == 0) return false;
    }
    return true;
}

std::int64_t CdcJson::LeadingInt64(const std::wstring& text) {
    if (text.empty()) return -1;
    std::wistringstream in(text);
    std::int64_t value = 0;
    // "42abc" gives 42 and "abc" gives 0. A number too large for 64 bits fails the read as well
    // and gives 0.
    if (!(in >> value)) return 0;
    return value;
}

std::wstring CdcJson::CompactObject(const stringutils::PairList& pairs) {
    jsonutils::Document doc = jsonutils::NewDocument();
    doc.SetObject();
    auto& allocator = doc.GetAllocator();
    for (const auto& [name, text] : pairs) {
        jsonutils::Value key(name.c_str(), static_cast<rapidjson::SizeType>(name.size()), allocator);
        jsonutils::Value value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
        // AddMember does not look for an existing name, so a name that occurs twice in the list is
        // written twice.
        doc.AddMember(key, value, allocator);
    }
    return jsonutils::WriteCompact(doc);
}

}  // namespace Torvan::TVQEL

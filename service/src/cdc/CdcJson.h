// Small edits and reads on the JSON texts of cloud answers: the freshness mark handed to clients,
// the answer's own "ttl" and the check that init params carry the identity members.
#pragma once

#include "base/JsonUtils.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

class CdcJson {
public:
    // On a JSON object: sets the member (exact name) to the text and writes the object back
    // compactly. Any other text stays as it is.
    static void SetStringMember(std::wstring& text, const std::wstring& key, const std::wstring& value);
    static std::wstring SetStatus(std::wstring text, const std::wstring& status);
    // The object's text member "ttl" read as a decimal number; -1 when there is none.
    static std::int32_t GetTtl(const std::wstring& text);
    // Every key names a member holding non-empty text.
    static bool HasNonEmptyTextMembers(const jsonutils::Value& object, const std::vector<std::wstring>& keys);
    // A decimal number read from the start of the text (leading white space and a sign allowed,
    // reading stops at the first other character): -1 for an empty text, 0 without a number.
    static std::int64_t LeadingInt64(const std::wstring& text);
    // A compact object with one string member per pair, in list order.
    static std::wstring CompactObject(const stringutils::PairList& pairs);
};

}  // namespace Torvan::TVQEL

// One rule of an event category's regex filter: header entries matched against an event's header,
// data entries against its data, all of them (isand) or any one. Its JSON form and which rules
// a policy may carry.
#pragma once

#include "base/JsonUtils.h"

#include <map>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

struct RegexFilterRule {
    std::wstring id;
    std::map<std::wstring, std::wstring> header;
    std::map<std::wstring, std::wstring> data;
    bool isand = false;

    void Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator, jsonutils::Direction direction);
    // Binds a list to a JSON array: one rule per element on load (appended), one element per rule on save.
    static void SerializeList(std::vector<RegexFilterRule>& rules, jsonutils::Value& array,
                              jsonutils::Allocator& allocator, jsonutils::Direction direction);
    // Appends the rules of a JSON array text; false, with the list untouched, when it does not parse.
    static bool ParseList(const std::wstring& text, std::vector<RegexFilterRule>& rules);
    // The list becomes the usable rules of the text: an id, at least one header or data entry and
    // no blank value. False when the text does not parse (list untouched) or no rule is usable.
    static bool LoadValidList(const std::wstring& text, std::vector<RegexFilterRule>& rules);
};

// Trims every value in place; true when any value is empty afterwards.
bool MapHasEmptyValue(std::map<std::wstring, std::wstring>& map);

}  // namespace Torvan::TVQEL

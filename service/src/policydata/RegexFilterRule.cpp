/*
 * Converts filter rules between JSON and memory, with one Serialize for both directions, and
 * reduces a policy's list to the rules that can be used. ParseList loads every array element
 * through SerializeList, even a useless one; LoadValidList runs on top of it and does the sifting.
 * Its blank check also trims the values, so the kept rules hold trimmed texts.
 */
#include "policydata/RegexFilterRule.h"

#include "base/StringUtils.h"

namespace Torvan::TVQEL {

void RegexFilterRule::Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator,
                                jsonutils::Direction direction) {
    // An element that is no object leaves the rule empty; LoadValidList later drops it for its
    // missing id.
    if (!object.IsObject()) return;
    if (direction == jsonutils::Direction::Load) {
        JsonReadString(object, allocator, L"id", id);
        jsonutils::GetObjectAsMap(object, allocator, L"header", header, false);
        jsonutils::GetObjectAsMap(object, allocator, L"data", data, false);
        JsonReadBool(object, allocator, L"isand", isand);
        return;
    }
    JsonWriteString(object, allocator, L"id", id, true);
    jsonutils::FlattenToStrings(object, allocator, L"header", header, false, false);
    jsonutils::FlattenToStrings(object, allocator, L"data", data, false, false);
    JsonWriteBool(object, allocator, L"isand", isand, true);
}

void RegexFilterRule::SerializeList(std::vector<RegexFilterRule>& rules, jsonutils::Value& array,
                                    jsonutils::Allocator& allocator, jsonutils::Direction direction) {
    if (direction == jsonutils::Direction::Load) {
        if (!array.IsArray()) return;
        for (auto& element : array.GetArray()) {
            RegexFilterRule rule;
            rule.Serialize(element, allocator, direction);
            rules.push_back(std::move(rule));
        }
        return;
    }
    array.SetArray();
    for (RegexFilterRule& rule : rules) {
        jsonutils::Value element(rapidjson::kObjectType);
        rule.Serialize(element, allocator, direction);
        array.PushBack(element, allocator);
    }
}

bool RegexFilterRule::ParseList(const std::wstring& text, std::vector<RegexFilterRule>& rules) {
    jsonutils::Document doc = jsonutils::NewDocument();
    if (!jsonutils::Parse(doc, text)) return false;
    // Filled apart so that a JsonError halfway leaves `rules` as it was. Valid JSON that is no
    // array adds nothing and still gives true.
    std::vector<RegexFilterRule> read;
    try {
        SerializeList(read, doc, doc.GetAllocator(), jsonutils::Direction::Load);
    } catch (const jsonutils::JsonError&) {
        return false;
    }
    rules.insert(rules.end(), read.begin(), read.end());
    return true;
}

bool RegexFilterRule::LoadValidList(const std::wstring& text, std::vector<RegexFilterRule>& rules) {
    std::vector<RegexFilterRule> parsed;
    if (!ParseList(text, parsed)) return false;
    std::vector<RegexFilterRule> kept;
    for (RegexFilterRule& rule : parsed) {
        if (rule.id.empty() || (rule.header.empty() && rule.data.empty())) continue;
        // Both maps are trimmed, whatever the first one says.
        const bool blankHeader = MapHasEmptyValue(rule.header);
        const bool blankData = MapHasEmptyValue(rule.data);
        // One blank value drops the whole rule, since an isand rule with a condition less would
        // match more events.
        if (blankHeader || blankData) continue;
        kept.push_back(std::move(rule));
    }
    // Assigned even when nothing was kept, so the former rules are gone although the result is
    // false.
    rules = std::move(kept);
    return !rules.empty();
}

bool MapHasEmptyValue(std::map<std::wstring, std::wstring>& map) {
    bool empty = false;
    for (auto& [name, value] : map) {
        stringutils::Trim(value);
        if (value.empty()) empty = true;
    }
    return empty;
}

}  // namespace Torvan::TVQEL

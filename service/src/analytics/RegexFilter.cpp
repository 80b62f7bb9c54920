/*
 * Decides whether a JSON event passes by testing its values against the policy's regular
 * expressions. ShouldBlock tries the rules in order on a working copy until one matches;
 * EvaluateRule combines the header and data patterns of a rule through ANDMatch or ORMatch. Each
 * single test goes through TestLogged and Test to Compiled, which checks the bounds and caches the
 * result. A refused pattern travels back as RegexRuleError up to EvaluateRule, which reports the
 * rule as invalid. The methods change m_cache without a lock, so calls on one instance must not
 * overlap.
 */
#include "analytics/RegexFilter.h"

#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"

#include <cwctype>

namespace Torvan::TVQEL::Analytics {

namespace {

constexpr const wchar_t* kMethod = L"Torvan::TVQEL::Analytics::RegexFilter";
constexpr std::size_t kCacheLimit = 512;
constexpr std::size_t kLoggedValueLength = 256;

// A missing key reads as an empty text, so a pattern such as "^$" matches a value that is not
// there.
std::wstring ValueOf(const stringutils::StringMap& values, const std::wstring& key) {
    auto it = values.find(key);
    return it == values.end() ? std::wstring() : it->second;
}

std::wstring Shown(const std::wstring& value) {
    return value.size() > kLoggedValueLength ? value.substr(0, kLoggedValueLength) + L"..." : value;
}

}  // namespace

std::string RegexBoundsViolation(const std::wstring& pattern) {
    if (pattern.size() > kRegexMaxPatternLength) return "pattern longer than 256 characters";
    std::size_t product = 1;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const wchar_t c = pattern[i];
        if (c == L'\\' && i + 1 < pattern.size()) {
            const wchar_t next = pattern[i + 1];
            // Back-references force the library's backtracking matcher, whose depth follows the text.
            if ((next >= L'1' && next <= L'9') || next == L'k') return "back-references are not allowed";
            // Steps over the escaped character, so that an escaped brace or parenthesis is not
            // taken for syntax.
            ++i;
            continue;
        }
        if (c == L'(' && i + 2 < pattern.size() && pattern[i + 1] == L'?' &&
            (pattern[i + 2] == L'=' || pattern[i + 2] == L'!'))
            return "look-ahead assertions are not allowed";
        if (c == L'{') {
            std::size_t j = i + 1, bound = 0;
            bool digits = false;
            while (j < pattern.size() && (std::iswdigit(pattern[j]) || pattern[j] == L',')) {
                if (pattern[j] == L',') {
                    bound = 0;
                } else {
                    digits = true;
                    bound = bound * 10 + (pattern[j] - L'0');
                    // Checked after each digit, which also keeps a long run of digits from
                    // overflowing bound.
                    if (bound > kRegexMaxRepeatProduct) return "repetition bound above 100";
                }
                ++j;
            }
            // After "{2,5}" bound holds 5, since the comma reset it, so the upper bound counts.
            // Braces without digits or without a closing brace add nothing.
            if (digits && j < pattern.size() && pattern[j] == L'}') {
                // "{n,}" is unbounded above: count its lower bound.
                if (pattern[j - 1] == L',') {
                    bound = 0;
                    for (std::size_t k = i + 1; k < j - 1; ++k) bound = bound * 10 + (pattern[k] - L'0');
                }
                // All bounds are multiplied, nested or not: "(a{10}){10}" gives 100 and is
                // accepted, while "a{20}b{6}" gives 120 and is refused. A bound of 0 counts as 1,
                // or it would cancel the others.
                product *= bound ? bound : 1;
                if (product > kRegexMaxRepeatProduct) return "repetition bounds multiply above 100";
            }
        }
    }
    return {};
}

// The returned reference points into m_cache, which a later call may clear, so it has to be used
// before the next call.
const std::wregex& RegexFilter::Compiled(const std::wstring& pattern) {
    auto it = m_cache.find(pattern);
    if (it == m_cache.end()) {
        // Only a pattern not yet cached gets here, so the cache holds at most 512 entries;
        // clearing it merely costs compiling again.
        if (m_cache.size() >= kCacheLimit) m_cache.clear();
        std::shared_ptr<std::wregex> compiled;
        std::string reason = RegexBoundsViolation(pattern);
        if (reason.empty()) {
            try {
                // The polynomial flag selects the library's breadth-first matcher: its work grows with
                // text times pattern and its recursion with the pattern only, never with the text.
                compiled = std::make_shared<std::wregex>(
                    pattern, std::regex_constants::ECMAScript | std::regex_constants::icase |
                                 std::regex_constants::__polynomial);
            } catch (const std::exception& e) {
                reason = e.what();
            }
        }
        // Refused patterns are stored as well, with a null pointer and the reason, so later tests
        // throw without another compile.
        it = m_cache.emplace(pattern, std::make_pair(compiled, reason)).first;
    }
    if (!it->second.first) throw RegexRuleError(it->second.second);
    return *it->second.first;
}

bool RegexFilter::Test(const std::wstring& pattern, const std::wstring& value) {
    const std::wregex& regex = Compiled(pattern);
    // Only the first 4096 characters are searched. In a longer value a match beyond them is not
    // found, and "$" matches at the cut.
    const std::size_t length = std::min(value.size(), kRegexMaxSubjectLength);
    try {
        return std::regex_search(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(length), regex);
    } catch (const std::exception& e) {
        throw RegexRuleError(e.what());  // e.g. the library's complexity error
    }
}

bool RegexFilter::TestLogged(const std::wstring& pattern, const std::wstring& value) {
    try {
        return Test(pattern, value);
    } catch (const RegexRuleError& e) {
        QELLOG_ERROR(kMethod, L"Regex exception : %s, Rule %s", stringutils::FromUtf8(e.what()).c_str(),
                     pattern.c_str());
        throw;
    }
}

// Stops at the first miss, so the patterns after it are not tried and an invalid one among them
// goes unnoticed. An empty rule matches.
void RegexFilter::ANDMatch(const stringutils::StringMap& values, const std::map<std::wstring, std::wstring>& rule,
                           bool& matched) {
    matched = false;
    for (const auto& [key, pattern] : rule) {
        const std::wstring value = ValueOf(values, key);
        const bool hit = TestLogged(pattern, value);
        if (!hit) {
            QELLOG_INFO(kMethod, L"Match failed for Key:%s value:%s", key.c_str(), Shown(value).c_str());
            return;
        }
    }
    matched = true;
}

// The counterpart of ANDMatch: it stops at the first hit, and an empty rule does not match.
void RegexFilter::ORMatch(const stringutils::StringMap& values, const std::map<std::wstring, std::wstring>& rule,
                          bool& matched) {
    matched = false;
    for (const auto& [key, pattern] : rule) {
        const std::wstring value = ValueOf(values, key);
        const bool hit = TestLogged(pattern, value);
        if (hit) {
            QELLOG_INFO(kMethod, L"Match for Key:%s value:%s", key.c_str(), Shown(value).c_str());
            matched = true;
            return;
        }
    }
}

// The return value tells whether the rule could be judged, matched what it said. An "and" rule
// needs header and data to match, so an empty part does not hinder it; an "or" rule looks at the
// data only when the header gave no hit.
bool RegexFilter::EvaluateRule(const EventRecord& working, const RegexFilterRule& rule, bool& matched) {
    matched = false;
    try {
        if (rule.isAnd) {
            ANDMatch(working.m_event, rule.header, matched);
            if (matched) ANDMatch(working.m_eventData, rule.data, matched);
        } else {
            ORMatch(working.m_event, rule.header, matched);
            if (!matched) ORMatch(working.m_eventData, rule.data, matched);
        }
    } catch (const RegexRuleError&) {
        matched = false;
        return false;
    }
    return true;
}

bool RegexFilter::ShouldBlock(EventRecord& event) {
    if (event.m_format == EventRecord::kFormatRaw || m_settings.regexRules.empty()) return false;
    EventRecord working(event.m_format, event.m_marker);
    working.m_event = event.m_event;
    // Data keys are lower-cased in the copy only, so the event itself stays as it was. Rules have
    // to name data keys in lower case; of two keys that differ only in case, the one visited last
    // remains.
    for (const auto& [key, value] : event.m_eventData) working.m_eventData[ToLower(key)] = value;

    const std::wstring appId = event.GetApplicationId(), eventType = event.GetEventType();
    const std::wstring component = event.GetComponent();
    std::size_t invalid = 0;
    bool matched = false;
    for (const RegexFilterRule& rule : m_settings.regexRules) {
        bool ruleMatched = false;
        if (!EvaluateRule(working, rule, ruleMatched)) {
            QELLOG_ERROR(kMethod, L"Regex rule invalid : %s", rule.id.c_str());
            ++invalid;
            continue;
        }
        if (ruleMatched) {
            QELLOG_INFO(kMethod, L" regex match : appid:%s eventtype:%s module:%s regexrule:%s", appId.c_str(),
                        eventType.c_str(), component.c_str(), rule.id.c_str());
            matched = true;
            break;
        }
    }
    // When no rule could be judged the event passes in both modes. With at least one valid rule
    // the invalid ones are ignored: in an allow list of one invalid and one unmatched rule, the
    // event is blocked.
    if (invalid == m_settings.regexRules.size()) {
        QELLOG_ERROR(kMethod, L"All rules invalid for : appid:%s eventtype:%s module:%s", appId.c_str(),
                     eventType.c_str(), component.c_str());
        return false;
    }
    if (m_settings.filtersAreBlockLists) {
        if (!matched) return false;
        QELLOG_INFO(kMethod, L"blocked event for appid:%s eventtype:%s module:%s, reason:Module in Blacklist",
                    appId.c_str(), eventType.c_str(), component.c_str());
        return true;
    }
    if (matched) return false;
    QELLOG_INFO(kMethod, L"blocked event for appid:%s eventtype:%s module:%s, reason:Module not in whitelist",
                appId.c_str(), eventType.c_str(), component.c_str());
    return true;
}

}  // namespace Torvan::TVQEL::Analytics

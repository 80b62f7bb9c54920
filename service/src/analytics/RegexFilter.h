// The pipe that admits or blocks JSON events by the regular-expression rules of their policy.
// Rules come from the cloud and texts from client applications, so a pattern is accepted only
// within bounds that keep one test short and shallow, and each pattern is compiled once.
#pragma once

#include "analytics/ITvAnaltyicsPipe.h"

#include <map>
#include <memory>
#include <regex>
#include <string>

namespace Torvan::TVQEL::Analytics {

// Bounds of one pattern test.
inline constexpr std::size_t kRegexMaxPatternLength = 256;
inline constexpr std::size_t kRegexMaxSubjectLength = 4096;  // characters of a value that are searched
inline constexpr std::size_t kRegexMaxRepeatProduct = 100;   // product of all {n,m} bounds of a pattern

// Raised for a pattern that does not compile or lies outside the bounds.
class RegexRuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RegexFilter : public TvAnalyticsFilter {
public:
    bool ShouldBlock(EventRecord& event) override;
    std::int32_t GetPipeId() override { return kPipeRegexFilter; }

    // False when a pattern of the rule is invalid.
    bool EvaluateRule(const EventRecord& working, const RegexFilterRule& rule, bool& matched);
    void ANDMatch(const stringutils::StringMap& values, const std::map<std::wstring, std::wstring>& rule,
                  bool& matched);
    void ORMatch(const stringutils::StringMap& values, const std::map<std::wstring, std::wstring>& rule,
                 bool& matched);

    // Whether the pattern finds a match in the value (case-insensitive search); throws
    // RegexRuleError for an invalid pattern.
    bool Test(const std::wstring& pattern, const std::wstring& value);
    // Test, with a refused rule logged before it is passed on.
    bool TestLogged(const std::wstring& pattern, const std::wstring& value);

private:
    const std::wregex& Compiled(const std::wstring& pattern);

    // Pattern text -> compiled form, or null for a pattern known to be invalid (with its reason).
    std::map<std::wstring, std::pair<std::shared_ptr<std::wregex>, std::string>> m_cache;
};

// Why the pattern is refused before compiling, or empty when it lies within the bounds.
std::string RegexBoundsViolation(const std::wstring& pattern);

}  // namespace Torvan::TVQEL::Analytics

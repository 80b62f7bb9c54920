// The nine pipes as tables of cases: the semantics filter and transform, the general, module
// and raw filters, the raw line of the raw transform, the regex filter's modes, key-case fold and
// bounds, and the size limits with the rejected-event report.
#include "analytics/PolicyPipes.h"
#include "analytics/RegexFilter.h"
#include "analytics/SemanticsPipes.h"
#include "analytics/SizeRestrictionPipes.h"
#include "base/ITvAnalyticsModel.h"

#include "service/src/analytics/AnalyticsTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace Torvan::TVQEL;
using namespace Torvan::TVQEL::Analytics;
using namespace analyticstest;

namespace {

// Runs each pipe by itself on hand-built events and settings, with no pipeline around it. Most
// tests take one path: start from enabled settings and a well-formed JSON event, let the case
// change one or both, hand the settings to the pipe with SetPolicy, then check ShouldBlock,
// canTransForm or the event that Transform leaves behind. The semantics pipes are run without a
// policy. The recording model takes the place of the analytics model, so that the size test can
// read back the report a pipe makes; it accepts reports and answers false to the upload calls.
struct RecordingModel : ITvAnalyticsModel {
    bool Report(EventRecord event) override {
        reported.push_back(std::move(event));
        return true;
    }
    bool GetNextAppToUpload(UploadQueueEntry&) override { return false; }
    bool GetAllAppsToUpload(std::vector<UploadQueueEntry>&) override { return false; }
    bool Upload(const UploadQueueEntry&, CTvErrorInfo&) override { return false; }
    bool HasPendingApps(std::vector<std::wstring>) override { return false; }
    bool Reserved() override { return false; }
    std::vector<EventRecord> reported;
};

// GoogleTest builds a new fixture object for each test, so env is constructed before the test body
// runs and destroyed after it. A test may therefore change it, as the raw transform test does when
// it empties the device id.
class AnalyticsPipesTest : public ::testing::Test {
protected:
    AnalyticsEnv env;
};

TEST_F(AnalyticsPipesTest, SemanticsFilterChecksTheShape) {
    struct Case {
        const char* name;
        // Edits an event that would pass. The application id cases pin a check of length and not
        // of GUID syntax: 36 x's pass, while a GUID in braces is two characters longer and is
        // blocked. A timestamp must be a number other than 0, so -5 passes and "soon" does not;
        // only the GenAppEvent case gets by without one.
        std::function<void(EventRecord&)> change;
        bool blocked;
    } cases[] = {
        {"valid", [](EventRecord&) {}, false},
        {"short app id", [](EventRecord& e) { e.SetValue(L"applicationid", L"abc"); }, true},
        {"braced guid", [](EventRecord& e) { e.SetValue(L"applicationid", L"{" + kAppA + L"}"); }, true},
        {"any 36 characters", [](EventRecord& e) { e.SetValue(L"applicationid", std::wstring(36, L'x')); }, false},
        {"no type", [](EventRecord& e) { e.m_event.erase(L"eventtype"); }, true},
        {"no timestamp", [](EventRecord& e) { e.m_event.erase(L"timestamp"); }, true},
        {"genappevent without timestamp",
         [](EventRecord& e) { e.m_event.erase(L"timestamp"); e.SetValue(L"eventtype", L"GenAppEvent"); }, false},
        {"timestamp 0", [](EventRecord& e) { e.SetValue(L"timestamp", L"0"); }, true},
        {"timestamp text", [](EventRecord& e) { e.SetValue(L"timestamp", L"soon"); }, true},
        {"negative timestamp", [](EventRecord& e) { e.SetValue(L"timestamp", L"-5"); }, false},
    };
    for (auto& c : cases) {
        EventRecord e = JsonEvent(kAppA, L"log");
        c.change(e);
        EXPECT_EQ(SemanticsFilter().ShouldBlock(e), c.blocked) << c.name;
    }
    EventRecord raw = RawEventRecord(kAppA, L"log", L"a\x0001");
    raw.m_event.erase(L"rawversion");
    EXPECT_TRUE(SemanticsFilter().ShouldBlock(raw)) << "raw without rawversion, storage_code present";
    // Built again and not reused: the record above already lacks rawversion and would be blocked
    // for that, which would hide whether storage_code is checked too.
    raw = RawEventRecord(kAppA, L"log", L"a\x0001");
    raw.m_event.erase(L"storage_code");
    EXPECT_TRUE(SemanticsFilter().ShouldBlock(raw));
}

TEST_F(AnalyticsPipesTest, SemanticsTransformNormalises) {
    EventRecord e = JsonEvent(kAppA, L"Instrumentation",
                              {{L"Message", L"m"}, {L"callcount", L"3"}, {L"url", L"u"}, {L"Custom", L"c"}});
    e.SetValue(L"extra", L"x");
    SemanticsTransForm().Transform(e);
    // The long type name is rewritten to the short one, and the data keys that survive are those
    // known for that type.
    EXPECT_EQ(e.GetEventType(), L"instru");
    // An unknown header key is removed, while the five keys checked next are added because the
    // event came without them.
    EXPECT_EQ(e.m_event.count(L"extra"), 0u);
    for (const wchar_t* key : {L"sourceid", L"qel_evtcr_time", L"initiator", L"qel_version", L"platform"})
        EXPECT_EQ(e.m_event.count(key), 1u) << stringutils::ToUtf8(key);
    EXPECT_EQ(e.GetSourceId(), L"NULL");
    EXPECT_EQ(e.m_event.at(L"platform"), L"Windows|10.0");
    EXPECT_EQ(e.m_event.at(L"initiator"), L"QEL_SDK");
    // "url" is not an instrumentation key; "Custom" is no known key at all.
    EXPECT_EQ(e.m_eventData, (stringutils::StringMap{{L"callcount", L"3"}, {L"message", L"m"}}));

    // A genappevent keeps data keys that are unknown elsewhere: Custom stays with its spelling,
    // though it is dropped from the instrumentation event above. Known keys are still folded, so
    // MESSAGE becomes message.
    EventRecord own = JsonEvent(kAppA, L"genappevent", {{L"Custom", L"c"}, {L"MESSAGE", L"m"}});
    // All five keys are set beforehand to show that the transform fills in only what is missing
    // and does not overwrite the sender's values.
    for (const wchar_t* key : {L"sourceid", L"initiator", L"qel_version", L"platform", L"qel_evtcr_time"})
        own.SetValue(key, L"mine");
    SemanticsTransForm().Transform(own);
    for (const wchar_t* key : {L"sourceid", L"initiator", L"qel_version", L"platform", L"qel_evtcr_time"})
        EXPECT_EQ(own.m_event.at(key), L"mine");
    EXPECT_EQ(own.m_eventData, (stringutils::StringMap{{L"Custom", L"c"}, {L"message", L"m"}}));
}

TEST_F(AnalyticsPipesTest, GeneralModuleAndRawFilters) {
    struct Case {
        const char* name;
        // Each row starts from enabled settings and a plain log event, so an empty lambda means
        // that this side is left as it is.
        std::function<void(EventCategorySettings&)> settings;
        std::function<void(EventRecord&)> event;
        // The module rows read one list in two ways. With av listed and filtersAreBlockLists set,
        // a component AV is blocked; with the flag left alone the list says what may pass, so fw
        // is blocked, yet an event that names no component goes through.
        int pipe;  // 3 general, 4 module, 8 raw
        bool blocked;
    } cases[] = {
        {"disabled type", [](auto& s) { s.enabled = false; }, [](auto&) {}, 3, true},
        {"enabled type", [](auto&) {}, [](auto&) {}, 3, false},
        {"blocked source any case", [](auto& s) { s.sourceIdBlockList = {L"abc"}; },
         [](auto& e) { e.SetValue(L"sourceid", L"ABC"); }, 3, true},
        {"NULL source blocked only when listed", [](auto& s) { s.sourceIdBlockList = {L"null"}; },
         [](auto& e) { e.SetValue(L"sourceid", L"NULL"); }, 3, true},
        {"other source passes", [](auto& s) { s.sourceIdBlockList = {L"abc"}; },
         [](auto& e) { e.SetValue(L"sourceid", L"def"); }, 3, false},
        {"block list hits AV", [](auto& s) { s.modules = {L"av"}; s.filtersAreBlockLists = true; },
         [](auto& e) { e.SetEventDataValue(L"component", L"AV"); }, 4, true},
        {"allow list misses fw", [](auto& s) { s.modules = {L"av"}; },
         [](auto& e) { e.SetEventDataValue(L"component", L"fw"); }, 4, true},
        {"allow list, no component", [](auto& s) { s.modules = {L"av"}; }, [](auto&) {}, 4, false},
        {"allow list hits", [](auto& s) { s.modules = {L"av"}; },
         [](auto& e) { e.SetValue(L"component", L"Av"); }, 4, false},
        {"raw while raw is off", [](auto&) {}, [](auto& e) { e.m_format = EventRecord::kFormatRaw; }, 8, true},
        {"raw while raw is on", [](auto& s) { s.rawEnabled = true; },
         [](auto& e) { e.m_format = EventRecord::kFormatRaw; }, 8, false},
        {"json while raw is off", [](auto&) {}, [](auto&) {}, 8, false},
    };
    for (auto& c : cases) {
        EventCategorySettings s = EnabledSettings();
        c.settings(s);
        EventRecord e = JsonEvent(kAppA, L"log");
        c.event(e);
        // A row must use 3, 4 or 8. Any other number leaves this pointer null, and the SetPolicy
        // call below would go through it.
        std::unique_ptr<ITvAnaltyicsPipe> pipe;
        if (c.pipe == 3) pipe = std::make_unique<GeneralFilter>();
        if (c.pipe == 4) pipe = std::make_unique<ModuleFilter>();
        if (c.pipe == 8) pipe = std::make_unique<RawFilter>();
        pipe->SetPolicy(s);
        EXPECT_EQ(pipe->ShouldBlock(e), c.blocked) << c.name;
        // Filters only decide and do not rewrite, so the answer must be false for blocked and
        // admitted events alike.
        EXPECT_FALSE(pipe->canTransForm(e)) << c.name;
    }
}

TEST_F(AnalyticsPipesTest, RawTransformBuildsTheLine) {
    struct Case {
        const char* name;
        // The literal with the terminator inside is written in two pieces because a hex escape
        // takes every hex digit that follows; joined together, the b would become part of the
        // escape.
        std::wstring message;
        // U+0001 ends a column, so one inside a value has to become a space or the line would gain
        // a column. A line feed becomes a space as well, and so does an n after a backslash, while
        // the backslash stays. In the last case backslash, line feed, n gives a backslash and two
        // spaces: the n is replaced even though the line feed stood between.
        std::wstring expectedMessage;
    } cases[] = {
        {"plain", L"hello", L"hello"},
        {"line feed", L"a\nb", L"a b"},
        {"terminator inside", L"a\x0001" L"b", L"a b"},
        {"backslash n", L"path\\name", L"path\\ ame"},
        {"backslash then replaced", L"x\\\nn", L"x\\  "},
    };
    for (auto& c : cases) {
        EventCategorySettings s = EnabledSettings();
        s.rawEnabled = s.jsonToRaw = true;
        // A bare name reads the event header and d. reads the event data, where Message finds the
        // key message. s.word comes out as the text #word#. For "hello" the line is the timestamp,
        // hello and #word#, each followed by U+0001, the last one included.
        s.rawColumns = {L"timestamp", L"d.Message", L"s.word"};
        EventRecord e = JsonEvent(kAppA, L"log", {{L"message", c.message}});
        // Taken before Transform changes the event, so the expected line does not depend on what
        // is left in the header.
        const std::wstring ts = e.GetTimestamp();
        RawTransform pipe;
        pipe.SetPolicy(s);
        ASSERT_TRUE(pipe.canTransForm(e)) << c.name;
        pipe.Transform(e);
        EXPECT_EQ(e.m_format, EventRecord::kFormatRaw) << c.name;
        EXPECT_EQ(e.m_data, ts + L"\x0001" + c.expectedMessage + L"\x0001#word#\x0001") << c.name;
        EXPECT_EQ(e.m_event.at(L"fieldnames"), L"timestamp,d.Message,s.word,") << c.name;
        EXPECT_EQ(e.m_event.at(L"storage_code"), L"log");
        EXPECT_EQ(e.m_event.at(L"rawversion"), L"qel_3.3.122.0");
        EXPECT_EQ(e.m_event.at(L"clientid"), L"device-0001");
        EXPECT_TRUE(e.m_eventData.empty());
    }
    // A missing column keeps the event JSON, with the identity keys added.
    EventCategorySettings s = EnabledSettings();
    s.rawEnabled = s.jsonToRaw = true;
    s.rawColumns = {L"d.absent"};
    EventRecord e = JsonEvent(kAppA, L"log");
    RawTransform pipe;
    pipe.SetPolicy(s);
    // canTransForm does not look for missing columns and still answers true. The fallback happens
    // inside Transform, so only m_format tells afterwards whether a raw line was built.
    ASSERT_TRUE(pipe.canTransForm(e));
    pipe.Transform(e);
    EXPECT_EQ(e.m_format, EventRecord::kFormatJson);
    EXPECT_EQ(e.m_event.at(L"hw_id"), L"hw-1");
    EXPECT_EQ(e.m_event.at(L"sw_id"), L"{sw-1}");
    // Without a client id the transform does not apply.
    env.locator.SetDeviceId(L"");
    EventRecord f = JsonEvent(kAppA, L"log");
    // The pipe last got its policy while a device id existed. Setting it again makes the check
    // hold whether the id is read in SetPolicy or in canTransForm.
    pipe.SetPolicy(s);
    EXPECT_FALSE(pipe.canTransForm(f));
}

// Both maps go from an event key to a pattern, the first for the header and the second for the
// event data. They have the same type, so swapping them would still compile and test the wrong
// section.
RegexFilterRule Rule(std::wstring id, std::map<std::wstring, std::wstring> header,
                     std::map<std::wstring, std::wstring> data, bool isAnd = false) {
    return {std::move(id), std::move(header), std::move(data), isAnd};
}

TEST_F(AnalyticsPipesTest, RegexFilterModesAndKeyCase) {
    struct Case {
        const char* name;
        std::vector<RegexFilterRule> rules;
        // Decides what a match means. With false, an event has to match a rule to pass, so ^log$
        // admits log and blocks warning; with true, a match blocks.
        bool blockList;
        std::wstring type;
        stringutils::StringMap data;
        // Rules that do not compile or are refused are left out. If none remains the filter admits
        // everything, even in allow mode: the warning event matches neither "(" nor the
        // back-reference, so it passes only because those rules are gone. In an and-rule an empty
        // header section does not count as a failure, and "hi" is found inside "high", so patterns
        // need not cover the whole value.
        bool blocked;
    } cases[] = {
        {"allow: log passes", {Rule(L"r1", {{L"eventtype", L"^log$"}}, {})}, false, L"log", {}, false},
        {"allow: warning blocked", {Rule(L"r1", {{L"eventtype", L"^log$"}}, {})}, false, L"warning", {}, true},
        {"block: key case folded, value case ignored", {Rule(L"r1", {}, {{L"message", L"secret"}})}, true, L"log",
         {{L"Message", L"A SECRET here"}}, true},
        {"block: no match passes", {Rule(L"r1", {}, {{L"message", L"secret"}})}, true, L"log",
         {{L"message", L"public"}}, false},
        {"and: empty header, severity matches", {Rule(L"r1", {}, {{L"severity", L"hi"}}, true)}, true, L"log",
         {{L"severity", L"high"}}, true},
        {"and: severity differs", {Rule(L"r1", {}, {{L"severity", L"hi"}}, true)}, true, L"log",
         {{L"severity", L"low"}}, false},
        {"or: both fail, next rule hits",
         {Rule(L"r1", {{L"eventtype", L"x"}}, {{L"message", L"y"}}), Rule(L"r2", {}, {{L"message", L"hel"}})}, true,
         L"log", {{L"message", L"hello"}}, true},
        {"invalid rule with a valid one", {Rule(L"bad", {{L"eventtype", L"("}}, {}), Rule(L"r2", {{L"eventtype", L"log"}}, {})},
         false, L"log", {}, false},
        {"only invalid rules admit", {Rule(L"bad", {{L"eventtype", L"("}}, {})}, false, L"warning", {}, false},
        {"back-reference refused", {Rule(L"bad", {{L"eventtype", L"(l)\\1"}}, {})}, false, L"warning", {}, false},
    };
    for (auto& c : cases) {
        EventCategorySettings s = EnabledSettings();
        s.regexRules = c.rules;
        s.filtersAreBlockLists = c.blockList;
        EventRecord e = JsonEvent(kAppA, c.type, c.data);
        RegexFilter filter;
        filter.SetPolicy(s);
        EXPECT_EQ(filter.ShouldBlock(e), c.blocked) << c.name;
    }
    EventCategorySettings s = EnabledSettings();
    s.regexRules = {Rule(L"r1", {{L"eventtype", L"^log$"}}, {})};
    RegexFilter filter;
    filter.SetPolicy(s);
    // The table above shows a JSON warning blocked by this same rule, so passing here comes from
    // the raw format alone.
    EventRecord raw = RawEventRecord(kAppA, L"warning", L"a\x0001");
    EXPECT_FALSE(filter.ShouldBlock(raw)) << "raw events pass";
}

TEST_F(AnalyticsPipesTest, HostileRegexCannotHangOrOverflow) {
    // Over a million a's, with a "!" added below so that patterns ending in $ cannot succeed.
    // Nested or overlapping repeats like these make a backtracking matcher try an exponential
    // number of splits, or recurse once per character.
    const std::wstring huge(1024 * 1024, L'a');
    for (const wchar_t* pattern : {L"(a+)+$", L"(a|a)*b", L"(x*)*y", L"^(a|aa)+$", L"(.*a){12}"}) {
        EventCategorySettings s = EnabledSettings();
        s.regexRules = {Rule(L"evil", {}, {{L"message", pattern}})};
        s.filtersAreBlockLists = true;
        EventRecord e = JsonEvent(kAppA, L"log", {{L"message", huge + L"!"}});
        RegexFilter filter;
        filter.SetPolicy(s);
        const auto start = std::chrono::steady_clock::now();
        // The result is ignored on purpose: refusing the pattern, matching and not matching are
        // all acceptable here, as long as the call returns.
        filter.ShouldBlock(e);
        filter.ShouldBlock(e);  // the compiled pattern is reused
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 60) << stringutils::ToUtf8(pattern);
    }
    // An empty answer means the pattern is within bounds, otherwise the text says what is wrong.
    // In the nested case each repeat is only 20, but together they ask for 20 * 20 = 400 copies.
    EXPECT_FALSE(RegexBoundsViolation(std::wstring(257, L'a')).empty());
    EXPECT_FALSE(RegexBoundsViolation(L"a{101}").empty());
    EXPECT_FALSE(RegexBoundsViolation(L"(a{20}){20}").empty());
    EXPECT_FALSE(RegexBoundsViolation(L"(?=a)").empty());
    EXPECT_TRUE(RegexBoundsViolation(L"^\\d{3}-\\d{4}$").empty());
}

TEST_F(AnalyticsPipesTest, SizeLimitsAndTheRejectedEventReport) {
    RecordingModel model;
    env.Config().m_pAnalyticsModel = &model;
    // An event of exactly n characters: keys and values of both sections.
    auto sized = [](std::uint32_t n) {
        EventRecord e = JsonEvent(kAppA, L"log", {});
        // The size before the extra pair. The one-character key and its value make up the rest:
        // with a base of 100 and n = 2048 the value gets 1947 characters, and 100 + 1 + 1947 =
        // 2048. n must be larger than the base, as the unsigned subtraction would wrap.
        const std::uint32_t base = EventSize(e);
        e.SetEventDataValue(L"m", std::wstring(n - base - 1, L'x'));
        return e;
    };
    struct Case {
        const char* name;
        bool restriction, report;
        std::uint32_t size;
        // Filter and transform share the work, and at most one of them acts. An oversize event is
        // blocked by the filter when no report is wanted; with reporting on, the filter lets it
        // through so that the transform can report it.
        bool filterBlocks, transformApplies;
    } cases[] = {
        {"2048 kept", true, false, 2048, false, false},
        {"2049 oversize, silent", true, false, 2049, true, false},
        {"2049 oversize, reported", true, true, 2049, false, true},
        {"restriction off", false, true, 5000, false, false},
    };
    for (auto& c : cases) {
        model.reported.clear();
        EventCategorySettings s = EnabledSettings();
        s.sizeRestriction = c.restriction;
        s.reportRejected = c.report;
        s.maxEventSize = 2048;
        EventRecord e = sized(c.size);
        ASSERT_EQ(EventSize(e), c.size);
        SizeRestrictionFilter filter;
        filter.SetPolicy(s);
        EXPECT_EQ(filter.ShouldBlock(e), c.filterBlocks) << c.name;
        SizeRestrictionTransform transform;
        transform.SetPolicy(s);
        EXPECT_EQ(transform.canTransForm(e), c.transformApplies) << c.name;
        if (!c.transformApplies) continue;
        transform.Transform(e);
        // Reporting does not rescue the event: after Transform the same pipe asks for it to be
        // blocked.
        EXPECT_TRUE(transform.ShouldBlock(e));
        ASSERT_EQ(model.reported.size(), 1u);
        const EventRecord& r = model.reported[0];
        // The report goes out under the core application. The rejected event's own type and
        // application survive only inside methodname, and its size in averagerequestsize.
        EXPECT_EQ(r.GetApplicationId(), kCoreApp);
        EXPECT_EQ(r.GetEventType(), L"instru");
        EXPECT_EQ(r.m_eventData.at(L"methodname"), L"EV_RJTD:log:" + kAppA);
        EXPECT_EQ(r.m_eventData.at(L"averagerequestsize"), std::to_wstring(c.size));
        // rfind with position 0 can match only at the very start, so this is a prefix test:
        // nothing stands before the version.
        EXPECT_EQ(r.m_eventData.at(L"additionalinfo").rfind(L" qel_version=", 0), 0u) << "no event text attached";
    }
    // A raw event's size is its raw text alone.
    EventRecord raw = RawEventRecord(kAppA, L"log", std::wstring(10, L'r'));
    EXPECT_EQ(EventSize(raw), 10u);
    // Attached text: length 0 or not below the maximum gives 1000 characters.
    for (int length : {0, 4096}) {
        model.reported.clear();
        EventCategorySettings s = EnabledSettings();
        s.reportRejected = s.attachEventText = true;
        s.maxEventSize = 2048;
        s.attachedTextLength = length;
        EventRecord e = sized(3000);
        SizeRestrictionTransform transform;
        transform.SetPolicy(s);
        ASSERT_TRUE(transform.canTransForm(e));
        transform.Transform(e);
        ASSERT_EQ(model.reported.size(), 1u);
        const std::wstring info = model.reported[0].m_eventData.at(L"additionalinfo");
        // The version text follows directly after the attached event text, so its position equals
        // the number of characters attached.
        EXPECT_EQ(info.find(L" qel_version="), 1000u) << length;
    }
    // The model is a local of this test and dies before the fixture's env, so the configuration
    // must not keep pointing to it.
    env.Config().m_pAnalyticsModel = nullptr;
}

}  // namespace

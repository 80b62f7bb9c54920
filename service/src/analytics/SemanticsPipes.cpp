/*
 * Checks and normalises an event before any policy is consulted. SemanticsFilter only reads the
 * event and rejects it at the first check that fails, with Block logging the reason.
 * SemanticsTransForm then fills in the defaults and cuts the event section, and for JSON events
 * the event data, down to the keys in the tables below. The tables hold lower-case names and are
 * compared exactly, so the key case has to be settled before the cut.
 */
#include "analytics/SemanticsPipes.h"

#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "base/TvErrorInfo.h"
#include "base/VersionText.h"
#include "etwlogging/TvQELLogger.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <unordered_set>
#include <utility>

namespace Torvan::TVQEL::Analytics {

namespace {

constexpr const wchar_t* kFilter = L"Torvan::TVQEL::Analytics::SemanticsFilter::ShouldBlock";

// The keys that survive in the event section. A default set in Transform has to be listed here
// too, because the cut comes after the defaults and would remove it again.
const std::vector<std::wstring> kSectionKeys = {
    L"applicationid", L"eventtype", L"timestamp",     L"sourceid",       L"emailid",    L"profileid",
    L"userid",        L"profileuid", L"groupid",      L"category",       L"processid",  L"eventid",
    L"eventseverity", L"eventsource", L"qel_evtcr_time", L"initiator",   L"channelid",  L"qel_version",
    L"platform",      L"rawversion", L"fieldnames",   L"storage_code",   L"ishashed"};

const std::vector<std::wstring> kLogKeys = {
    L"additionalinfo", L"appdomainname", L"callduration",   L"callingapplication", L"component",
    L"createdby",      L"datacenter",    L"errorid",        L"logreferenceid",     L"logtype",
    L"machinename",    L"message",       L"methodname",     L"priority",           L"requestcontext",
    L"responsecontext", L"severity",     L"stacktrace",     L"statedata",          L"url",
    L"vendorid",       L"epochtime",     L"applicationname"};

const std::vector<std::wstring> kInstruKeys = {
    L"additionalinfo", L"datacenter",    L"machinename",   L"component",      L"methodname",
    L"mintime",        L"maxtime",       L"avgtime",       L"percent50time",  L"percent80time",
    L"percent95time",  L"callcount",     L"refreshtimerinterval", L"errorid", L"vendorid",
    L"averagerequestsize", L"message",   L"severity",      L"applicationname"};

// Holds each key of kLogKeys and kInstruKeys, and LowerKnownKeys takes its known names from here.
// A key added only to one of those lists would not be lower-cased, and its mixed-case form would
// then be erased.
const std::vector<std::wstring> kAllKeys = {
    L"datacenter",     L"machinename",   L"component",      L"methodname",     L"mintime",
    L"maxtime",        L"avgtime",       L"percent50time",  L"percent80time",  L"percent95time",
    L"callcount",      L"refreshtimerinterval", L"vendorid", L"additionalinfo", L"appdomainname",
    L"callduration",   L"callingapplication", L"createdby", L"errorid",        L"logreferenceid",
    L"logtype",        L"message",       L"priority",       L"requestcontext", L"responsecontext",
    L"severity",       L"stacktrace",    L"statedata",      L"url",            L"epochtime",
    L"applicationname", L"averagerequestsize"};

const std::vector<std::wstring> kNoKeys;

// The result is always true, so that a check can log and reject in one return statement. The
// reason becomes part of the format string and must not contain a percent sign.
bool Block(const wchar_t* reason, const std::wstring& appId, const std::wstring& eventType) {
    QELLOG_ERROR(kFilter, (L"blocked event for appid:%s eventtype:%s  reason:" + std::wstring(reason)).c_str(),
                 appId.c_str(), eventType.c_str());
    return true;
}

// The number the text begins with (after blanks), 0 when there is none or it does not fit. Read
// without a stream: Report runs this on every caller's thread.
std::int64_t LeadingNumber(const std::wstring& text) {
    // Reset because wcstoll sets errno only on failure; an ERANGE left by an earlier call would
    // make a good number read as 0. "1700abc" gives 1700, "abc" gives 0.
    errno = 0;
    const long long value = std::wcstoll(text.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : value;
}

}  // namespace

// Names are compared as they are: "log" gets the log keys, while "Log" gets the empty list and so
// no restriction. The lists live as long as the process, which allows returning a reference.
const std::vector<std::wstring>& SemanticsKeyList(const std::wstring& eventType) {
    if (eventType == L"log" || eventType == L"exception" || eventType == L"warning" || eventType == L"tracking")
        return kLogKeys;
    if (eventType == L"instru" || eventType == L"instrumentation") return kInstruKeys;
    if (eventType == L"*") return kAllKeys;
    return kNoKeys;
}

void KeepOnlyKeys(stringutils::StringMap& map, const std::vector<std::wstring>& keys) {
    if (keys.empty()) return;
    for (auto it = map.begin(); it != map.end();) {
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
        if (std::find(keys.begin(), keys.end(), it->first) == keys.end())
            it = map.erase(it);
        else
            ++it;
    }
}

void LowerKnownKeys(EventRecord& event) {
    static const std::unordered_set<std::wstring> known(kAllKeys.begin(), kAllKeys.end());
    // Most events name their keys in lower case already; their map stays as it is.
    const bool anyUpper = std::any_of(event.m_eventData.begin(), event.m_eventData.end(), [](const auto& entry) {
        return std::any_of(entry.first.begin(), entry.first.end(), [](wchar_t c) {
            // ASCII is judged here; the runtime's call is for the rest.
            if (c < 0x80) return c >= L'A' && c <= L'Z';
            return static_cast<wchar_t>(std::towlower(c)) != c;
        });
    });
    // A single capital in any key leads to a rebuild, even when that key turns out to be unknown.
    if (!anyUpper) return;
    stringutils::StringMap rebuilt;
    for (const auto& [key, value] : event.m_eventData) {
        const std::wstring lower = ToLower(key);
        // "Url" becomes "url", while an unknown "MyKey" keeps its spelling. If "Url" and "url" are
        // both present, the one visited last supplies the value.
        rebuilt[known.count(lower) ? lower : key] = value;
    }
    event.m_eventData = std::move(rebuilt);
}

bool SemanticsFilter::ShouldBlock(EventRecord& event) {
    // Report runs this on the caller's thread for every event: the values are looked at where
    // the event keeps them.
    static const std::wstring kAppIdKey = L"applicationid", kEventTypeKey = L"eventtype", kTimestampKey = L"timestamp",
                              kNone;
    static const std::size_t kAppIdLength = std::wstring(Constants::CoreAppId).size();
    // The explicit reference return type avoids a copy. The references point into the event's map
    // or to the static kNone, so they hold only while the map is left unchanged, as it is
    // throughout this check.
    auto valueOf = [&](const std::wstring& key) -> const std::wstring& {
        const auto it = event.m_event.find(key);
        return it == event.m_event.end() ? kNone : it->second;
    };
    const std::wstring& appId = valueOf(kAppIdKey);
    const std::wstring& eventType = valueOf(kEventTypeKey);
    // Only the length is compared with that of CoreAppId, not the characters.
    if (appId.size() != kAppIdLength) return Block(L"Invalid appid", appId, eventType);
    if (eventType.empty()) return Block(L"eventtype empty", appId, eventType);
    // The type genappevent, in any case, may come without a timestamp; other types need one that
    // starts with a number other than 0.
    if (ToLower(eventType) != L"genappevent") {
        const std::wstring& timestamp = valueOf(kTimestampKey);
        if (timestamp.empty()) return Block(L"timestamp empty", appId, eventType);
        if (LeadingNumber(timestamp) == 0) return Block(L"timestamp not valid", appId, eventType);
    }
    // Raw events must also bring the description that RawBatch later sends as headers.
    if (event.m_format == EventRecord::kFormatRaw) {
        std::wstring value;
        if (!event.GetValue(L"rawversion", value) || value.empty())
            return Block(L"rawVersion empty", appId, eventType);
        value.clear();
        if (!event.GetValue(L"storage_code", value) || value.empty())
            return Block(L"storagecodes empty", appId, eventType);
    }
    return false;
}

void SemanticsTransForm::Transform(EventRecord& event) { Transform(event, std::time(nullptr)); }

void SemanticsTransForm::Transform(EventRecord& event, std::time_t reportedAt) {
    // The names are made once: this runs for every event, and a name made from a literal would
    // take a heap block each time.
    static const std::wstring kEventType = L"eventtype", kSourceId = L"sourceid", kCreated = L"qel_evtcr_time",
                              kInitiator = L"initiator", kVersion = L"qel_version", kPlatform = L"platform";
    if (ToLower(event.GetEventType()) == L"instrumentation") event.SetValue(kEventType, L"instru");
    event.SetValue(kSourceId, L"NULL", true);
    // A creation time already present is kept, so reportedAt only fills a gap.
    if (!event.m_event.count(kCreated))
        event.SetValue(kCreated, std::to_wstring(stringutils::LocalTimeAsEpoch(reportedAt)), true);
    event.SetValue(kInitiator, L"QEL_SDK", true);
    // The same text for every event of the process.
    static const std::wstring version = NormalizeVersionString(kProductVersion);
    event.SetValue(kVersion, version, true);
    // With a platform already present neither the lock nor the text is needed. The lock covers
    // both reads, so name and version belong together, and it ends before the event is changed.
    if (!event.m_event.count(kPlatform)) {
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        std::wstring platform;
        {
            std::lock_guard<std::mutex> lock(config.m_recordLock);
            platform = config.m_osName + L"|" + config.m_osVersion;
        }
        event.SetValue(kPlatform, std::move(platform), true);
    }
    KeepOnlyKeys(event.m_event, kSectionKeys);
    if (event.m_format == EventRecord::kFormatJson) {
        // Has to come before the cut: "Message" is kept only because it has become "message" by
        // then. Event types without a key list keep all their data.
        LowerKnownKeys(event);
        KeepOnlyKeys(event.m_eventData, SemanticsKeyList(event.GetEventType()));
    }
}

}  // namespace Torvan::TVQEL::Analytics

/*
 * Turns an instrumentation record into an analytics event: identity and times become values of the
 * event itself, while measurements and descriptive texts become its event data. The product
 * version and the platform name are added to the additional information.
 */
#include "telemetry/InstruRecord.h"

#include "base/ModuleConfig.h"
#include "base/TvErrorInfo.h"
#include "base/VersionText.h"

namespace Torvan::TVQEL::Telemetry {

EventRecord InstruRecord::ToEventRecord() const {
    EventRecord out(EventRecord::kFormatJson, 1);
    out.SetValue(L"applicationid", applicationid);
    out.SetValue(L"eventtype", L"instru");
    out.SetValue(L"timestamp", timestamp);
    // An empty source id is left out, whereas the application id and both times are written even
    // when empty.
    if (!sourceid.empty()) out.SetValue(L"sourceid", sourceid);
    out.SetValue(L"qel_evtcr_time", qel_evtcr_time);

    const std::pair<const wchar_t*, const std::wstring*> texts[] = {
        {L"datacenter", &datacenter}, {L"machinename", &machinename},
        {L"component", &component},   {L"methodname", &methodname},
        {L"refreshtimerinterval", &refreshtimerinterval}, {L"message", &message},
    };
    for (const auto& [key, value] : texts)
        if (!value->empty()) out.SetEventDataValue(key, *value);
    const std::pair<const wchar_t*, std::int32_t> numbers[] = {
        {L"mintime", mintime},           {L"maxtime", maxtime},         {L"avgtime", avgtime},
        {L"percent50time", percent50time}, {L"percent80time", percent80time},
        {L"percent95time", percent95time}, {L"callcount", callcount},
        {L"averagerequestsize", averagerequestsize},
    };
    // 0 is a measured value and is written; only a negative number counts as not set.
    for (const auto& [key, value] : numbers)
        if (value >= 0) out.SetEventDataValue(key, std::to_wstring(value));

    std::wstring platform;
    {
        // The name is copied under the configuration's lock, which is released again before the
        // event text is built.
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        platform = config.m_osName;
    }
    out.SetEventDataValue(L"additionalinfo", additionalinfo + L" qel_version=" +
                                                 NormalizeVersionString(kProductVersion) + L" platform=" + platform);
    return out;
}

}  // namespace Torvan::TVQEL::Telemetry

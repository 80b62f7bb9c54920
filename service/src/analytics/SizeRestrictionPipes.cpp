/*
 * Handles events larger than maxEventSize, in one of two ways chosen by reportRejected. With it
 * off, the filter blocks the event; with it on, the filter lets the event pass and the transform
 * sends a report about it to the analytics model. The transform then empties the event and sets
 * kFormatNone, the mark by which its own ShouldBlock stops the rest.
 */
#include "analytics/SizeRestrictionPipes.h"

#include "base/ITvAnalyticsModel.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "etwlogging/TvQELLogger.h"
#include "telemetry/InstruRecord.h"

#include <ctime>

namespace Torvan::TVQEL::Analytics {

std::uint32_t EventSize(const EventRecord& event) {
    if (event.m_format == EventRecord::kFormatRaw) return static_cast<std::uint32_t>(event.m_data.size());
    return stringutils::TotalMapTextLength(event.m_event) + stringutils::TotalMapTextLength(event.m_eventData);
}

bool SizeRestrictionFilter::ShouldBlock(EventRecord& event) {
    if (!m_settings.sizeRestriction || m_settings.reportRejected) return false;
    const std::uint32_t size = EventSize(event);
    // The limit itself still passes: with maxEventSize 1000, a size of 1000 goes through and 1001
    // is blocked.
    if (size <= static_cast<std::uint32_t>(m_settings.maxEventSize)) return false;
    QELLOG_INFO(L"Torvan::TVQEL::Analytics::SizeRestrictionFilter::ShouldBlock",
                L"blocked event for appid:%s eventtype:%s  size:%d reason:size greater than limit",
                event.GetApplicationId().c_str(), event.GetEventType().c_str(), static_cast<int>(size));
    return true;
}

bool SizeRestrictionTransform::canTransForm(EventRecord& event) {
    if (!m_settings.sizeRestriction || !m_settings.reportRejected) return false;
    if (EventSize(event) <= static_cast<std::uint32_t>(m_settings.maxEventSize)) return false;
    QELLOG_ERROR(L"Torvan::TVQEL::Analytics::SizeRestrictionTransform::canTransForm",
                 L"Transforming event for appid:%s eventtype:%s  size:%d reason:report rejected event",
                 event.GetApplicationId().c_str(), event.GetEventType().c_str(), m_settings.maxEventSize);
    return true;
}

void SizeRestrictionTransform::Transform(EventRecord& event) {
    std::wstring attached;
    if (m_settings.attachEventText) {
        std::wstring text;
        event.ToJson(text);
        const int n = m_settings.attachedTextLength;
        // A length from 1 to just below maxEventSize is used, else 1000. With maxEventSize 5000,
        // 200 gives 200, while 0 and 6000 both give 1000. substr stops at the end of a shorter
        // text.
        const std::size_t length = n < 1 ? 1000 : (n < m_settings.maxEventSize ? n : 1000);
        attached = text.substr(0, length);
    }
    Telemetry::InstruRecord report;
    report.applicationid = Constants::CoreAppId;
    report.eventtype = L"instru";
    report.timestamp = std::to_wstring(static_cast<long long>(std::time(nullptr)));
    report.methodname = L"EV_RJTD:" + event.GetEventType() + L":" + event.GetApplicationId();
    report.message = report.methodname;
    // The size has to be taken before the sections are cleared below.
    report.averagerequestsize = static_cast<std::int32_t>(EventSize(event));
    report.additionalinfo = attached;

    ITvAnalyticsModel* model = nullptr;
    {
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        // The lock covers only the read of the pointer, so Report runs without m_recordLock held.
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        model = config.m_pAnalyticsModel;
    }
    if (model) model->Report(report.ToEventRecord());

    // This happens even when there was no model to report to, so the oversize event is stopped
    // either way.
    event.m_event.clear();
    event.m_eventData.clear();
    event.m_format = EventRecord::kFormatNone;
}

}  // namespace Torvan::TVQEL::Analytics

/*
 * Turns a group of stored raw events into upload batches, one line of body text per event. Convert
 * first gathers the usable events and the headers they share, then lets CutIntoBatches split them
 * by size and builds one UploadBatch for each run it hands back. Finished batches are appended to
 * the caller's list.
 */
#include "analytics/RawBatch.h"

#include "analytics/JsonBatch.h"

namespace Torvan::TVQEL::Analytics {

bool RawBatch::Convert(const std::vector<EventRecord>& events, std::vector<UploadBatch>& batches) {
    if (events.empty() || m_appId.empty() || m_eventType.empty()) return false;
    std::wstring deviceId;
    if (!FetchDeviceIdForUpload(deviceId)) return false;

    std::map<std::wstring, std::wstring> headers = CommonBatchHeaders(m_settings, m_eventType, m_sourceId);
    headers[L"policy_id"] = m_settings.policyId;
    std::vector<const EventRecord*> rawEvents;
    for (const EventRecord& event : events) {
        if (event.m_format != EventRecord::kFormatRaw || event.m_data.empty()) continue;
        for (const wchar_t* key : {L"fieldnames", L"storage_code", L"rawversion"}) {
            std::wstring value;
            // The first non-empty value wins and goes into each batch of the group. Looking a key
            // up with [] also creates an empty entry, which the loop below erases again.
            if (headers[key].empty() && event.GetValue(key, value) && !value.empty()) headers[key] = value;
        }
        rawEvents.push_back(&event);
    }
    // A description header no event carried is not sent.
    for (const wchar_t* key : {L"fieldnames", L"storage_code", L"rawversion"})
        if (headers[key].empty()) headers.erase(key);

    bool any = false;
    CutIntoBatches(
        rawEvents, static_cast<std::uint64_t>(std::max(0, m_settings.maxBatchSize)),
        [](const EventRecord& e) { return static_cast<std::uint64_t>(e.m_data.size()); },
        [&](const std::vector<const EventRecord*>& run) {
            UploadBatch batch;
            for (const EventRecord* event : run) {
                batch.body += event->m_data + L"\n";
                // Row ids follow the order of the lines, and their number gives the event-count
                // header.
                batch.rowIds.push_back(event->m_rowId);
            }
            batch.appId = m_appId;
            batch.eventType = m_eventType;
            batch.headers = headers;
            batch.headers[L"event-count"] = std::to_wstring(batch.rowIds.size());
            batch.headers[L"qel-eventformat"] = L"raw";
            batch.contentType = L"application/text";
            batches.push_back(std::move(batch));
            any = true;
        });
    return any;
}

}  // namespace Torvan::TVQEL::Analytics

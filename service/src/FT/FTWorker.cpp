#include "FT/FTWorker.h"

#include "FT/FTCache.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"

namespace DAClient {

namespace {
constexpr wchar_t kRun[] = L"DAClient::FTWorker::Run";
constexpr wchar_t kEnrollmentItems[] = L"oem_manufacturer,oem_model,pc_system_type,mac_types";
}  // namespace

FTWorker::~FTWorker() { Stop(); }

void FTWorker::Run() {
    // A cache of its own: every start collects afresh, and the service's cache is left as it is.
    // Its collection ends with the worker's stop, whatever a provider does.
    FTCache cache(StopEvent());
    std::map<std::wstring, std::wstring> items;
    cache.Get(stringutils::Split(kEnrollmentItems, L','), items);
    if (IsStopSignalled()) return;
    if (m_sink) {
        QELLOG_INFO(kRun, L"FTWorker::Run:sending clalback to registered app");
        // What the items make is stored once per start: a refusal (a lock on the file, say) is
        // handed over again until it is stored or the service stops.
        while (!m_sink->OnDeviceDataCollected(items)) {
            QELLOG_ERROR(kRun, L"FTWorker::Run:device data not stored; trying again in %u ms", m_retryMs);
            if (WaitForSingleObject(StopEvent(), m_retryMs) != WAIT_TIMEOUT) return;
        }
    } else {
        QELLOG_INFO(kRun, L"FTWorker::Run:Callback is empty");
    }
    QELLOG_INFO(kRun, L"FTWorker::Run:FT worker is ending");
}

}  // namespace DAClient

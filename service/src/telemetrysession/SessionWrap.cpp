/*
 * Times an operation from construction to destruction, gathers its events in one packet and posts
 * that packet from the destructor. SetOrigin belongs before AddEvent, whose log line prints the
 * origin, and SetFunctionName before SetSuccess, which is ignored while the name is empty. A
 * session with neither a function name nor an event posts nothing. The members have no lock, so
 * one session must not be used from several threads at once.
 */
#include "telemetrysession/SessionWrap.h"

#include "base/ITvTelemetrySdk.h"
#include "base/ModuleConfig.h"
#include "etwlogging/TvQELLogger.h"

#include <windows.h>

namespace Torvan::TVQEL::Telemetry {

namespace {

// System time counts 100 ns ticks from 1601; this is the distance to 1970, 11644473600 seconds
// times 10000000.
constexpr std::int64_t kTicksFrom1601To1970 = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10000000LL;
constexpr std::int64_t kTicksPerMillisecond = 10000LL;

std::int64_t NowTicks() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return ticks - kTicksFrom1601To1970;
}

// Whole seconds since 1970, the fraction dropped: 17000000001234567 ticks give "1700000000".
std::wstring NowSecondsText() {
    try {
        return std::to_wstring(NowTicks() / kTicksPerSecond);
    } catch (const std::exception&) {
        return {};  // the timestamp stays empty
    }
}

}  // namespace

SessionWrap::SessionWrap(bool detached) : m_startTicks(NowTicks()), m_detached(detached) {}

SessionWrap::~SessionWrap() {
    if (m_detached) return;
    FunctionCallRecord& call = m_packet.functionCall;
    if (!call.name.empty()) {
        // 25000000 ticks between start and end become 2500 ms.
        call.timeTakenMs = static_cast<std::int32_t>((NowTicks() - m_startTicks) / kTicksPerMillisecond);
        // Stamped with the end of the call, while an event carries the moment it was added.
        call.timestamp = NowSecondsText();
    }
    if (m_packet.events.empty() && call.name.empty()) return;
    // Destructors are noexcept by default, so an exception leaving this one would end the process.
    try {
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        TVQEL::ITvTelemetrySdk* sdk = nullptr;
        {
            // The lock covers only the reading of the pointer; posting happens after its release
            // and does not hold up other users of the lock.
            std::lock_guard<std::mutex> lock(config.m_recordLock);
            sdk = config.m_pTelemetrySdk;
        }
        if (sdk) sdk->PostEvent(m_packet);  // the SDK keeps the copy; a refused packet is simply lost
    } catch (const std::exception&) {
        // A session never throws out of the scope it closes.
    }
}

void SessionWrap::SetOrigin(const std::wstring& appId, const std::wstring& module, const std::wstring& component,
                            const std::wstring& location) {
    m_packet.origin.appId = appId;
    m_packet.origin.module = module;
    m_packet.origin.component = component;
    m_packet.origin.location = location;
}

void SessionWrap::SetFunctionName(const std::wstring& name, std::int32_t size) {
    m_packet.functionCall.name = name;
    m_packet.functionCall.size = size;
}

// An outcome given before the name is dropped, not remembered. A named call that never reports one
// goes out with success false.
void SessionWrap::SetSuccess(bool success) {
    if (!m_packet.functionCall.name.empty()) m_packet.functionCall.success = success;
}

void SessionWrap::AddEvent(std::wstring type, std::wstring name, DataList data) {
    if (type.empty() || name.empty()) return;
    RawEvent event;
    event.timestamp = NowSecondsText();
    event.type = std::move(type);
    event.name = std::move(name);
    const Origin& origin = m_packet.origin;
    // Logs from the event, since type and name have already been moved out of the parameters.
    CTvQELLogger::Instance().Log(true, false, kLogTrack, L"Torvan::TVQEL::Telemetry::SessionWrap::AddEvent",
                                 QEL_WFILE, __LINE__, L"", L"", L"", L"", L"",
                                 L"TELEMETRY Event: Location:%s type:%s name:%s component:%s module:%s ",
                                 origin.location.c_str(), event.type.c_str(), event.name.c_str(),
                                 origin.component.c_str(), origin.module.c_str());
    for (auto& [key, value] : data) {
        CTvQELLogger::Instance().Log(true, false, kLogTrack, L"Torvan::TVQEL::Telemetry::SessionWrap::AddEvent",
                                     QEL_WFILE, __LINE__, L"", L"", L"", L"", L"", L"TELEMETRY data:%s=%s",
                                     key.c_str(), value.c_str());
        // Moves the value away, so the log line that prints it has to come first.
        event.data[key] = std::move(value);
    }
    m_packet.events.push_back(std::move(event));
}

}  // namespace Torvan::TVQEL::Telemetry

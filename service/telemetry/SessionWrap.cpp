/*
 * Gathers an origin, one function call record and a list of events into a packet, and posts it
 * when the object is destroyed. The constructor takes the start time, SetOrigin and AddEvent fill
 * the packet, and the destructor completes the call record and hands the packet to the SDK of the
 * active configuration. SetOrigin has to come before AddEvent if the tracked log lines are to show
 * the origin.
 */
#include "SessionWrap.h"

#include "ITvTelemetrySdk.h"
#include "ModuleConfig.h"
#include "TvQELLogger.h"

#include <windows.h>

#include <utility>

namespace Torvan {
namespace TVQEL {
namespace Telemetry {

namespace {

// 100-nanosecond ticks since 1970-01-01 UTC.
std::int64_t NowTicks() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER t;
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    constexpr std::uint64_t kEpochDifference = 116444736000000000ULL;
    return static_cast<std::int64_t>(t.QuadPart - kEpochDifference);
}

std::wstring NowSecondsText() { return std::to_wstring(NowTicks() / 10000000); }

constexpr const wchar_t* kAddEvent = L"Torvan::TVQEL::Telemetry::SessionWrap::AddEvent";

}  // namespace

SessionWrap::SessionWrap() : m_startTicks(NowTicks()) {}

SessionWrap::~SessionWrap() {
    if (m_suppressed) return;
    if (!m_packet.functionCall.name.empty()) {
        // Ticks are 100 ns long, so 10,000 make a millisecond: 25,000,000 ticks give 2500.
        m_packet.functionCall.timeTakenMs = static_cast<std::int32_t>((NowTicks() - m_startTicks) / 10000);
        m_packet.functionCall.timestamp = NowSecondsText();
    }
    // An origin alone is not worth a packet: there must be an event or a named function call.
    if (m_packet.events.empty() && m_packet.functionCall.name.empty()) return;
    ITvTelemetrySdk* sdk = ModuleConfigHolder::Instance().Get().m_pTelemetrySdk;
    if (sdk) sdk->PostEvent(m_packet);
}

void SessionWrap::SetOrigin(std::wstring appId, std::wstring module, std::wstring component, std::wstring location) {
    m_packet.origin.appId = std::move(appId);
    m_packet.origin.module = std::move(module);
    m_packet.origin.component = std::move(component);
    m_packet.origin.location = std::move(location);
}

void SessionWrap::AddEvent(std::wstring type, std::wstring name, stringutils::PairList data) {
    if (type.empty() || name.empty()) return;
    RawEvent event;
    event.timestamp = NowSecondsText();
    event.type = std::move(type);
    event.name = std::move(name);
    QELLOG_TRACK(kAddEvent, L"TELEMETRY Event: Location:%s type:%s name:%s component:%s module:%s ",
                 m_packet.origin.location.c_str(), event.type.c_str(), event.name.c_str(),
                 m_packet.origin.component.c_str(), m_packet.origin.module.c_str());
    for (auto& [key, value] : data) {
        QELLOG_TRACK(kAddEvent, L"TELEMETRY data:%s=%s", key.c_str(), value.c_str());
        // With a repeated key the last value wins, although each pair has been logged.
        event.data[key] = value;
    }
    m_packet.events.push_back(std::move(event));
}

}  // namespace Telemetry
}  // namespace TVQEL
}  // namespace Torvan

// The scope object an instrumented operation records itself in: its origin, the raw events it
// adds while it runs, posted as one packet to the telemetry SDK when the scope ends.
#pragma once

#include "StringUtils.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Torvan {
namespace TVQEL {
namespace Telemetry {

struct Origin {
    std::wstring module;
    std::wstring component;
    std::wstring location;
    std::wstring appId;
};

struct FunctionCallRecord {
    std::wstring timestamp;
    std::wstring type = L"fc";
    std::wstring name;
    bool success = false;
    std::int32_t timeTakenMs = 0;
    std::int32_t size = 0;
    std::map<std::wstring, std::wstring> data;
};

struct RawEvent {
    std::wstring timestamp;
    std::wstring type;
    std::wstring name;
    std::map<std::wstring, std::wstring> data;
};

// What travels to the telemetry SDK; a value type.
struct SessionPacket {
    Origin origin;
    FunctionCallRecord functionCall;
    std::vector<RawEvent> events;
};

class SessionWrap {
public:
    SessionWrap();
    ~SessionWrap();
    SessionWrap(const SessionWrap&) = delete;
    SessionWrap& operator=(const SessionWrap&) = delete;

    void SetOrigin(std::wstring appId, std::wstring module, std::wstring component, std::wstring location);
    // Ignored when type or name is empty.
    void AddEvent(std::wstring type, std::wstring name, stringutils::PairList data);

    const SessionPacket& Packet() const { return m_packet; }

    // A suppressed session is not posted when the scope ends (the owner's choice, for instance
    // while instrumentation itself is being uploaded).
    void Suppress(bool suppressed) { m_suppressed = suppressed; }

private:
    SessionPacket m_packet;
    std::int64_t m_startTicks;
    bool m_suppressed = false;
};

}  // namespace Telemetry
}  // namespace TVQEL
}  // namespace Torvan

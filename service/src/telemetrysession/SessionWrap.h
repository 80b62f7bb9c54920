// The scope object with which an instrumented operation records itself: its origin, an optional
// function call with its outcome and the raw events it adds; when the scope ends the recorded
// session is posted to the telemetry SDK of the active module configuration.
#pragma once

#include "base/StringUtils.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Torvan::TVQEL::Telemetry {

// Ordered by UTF-16 code units.
using DataMap = std::map<std::wstring, std::wstring>;
using DataList = stringutils::PairList;

struct Origin {
    std::wstring module;
    std::wstring component;
    std::wstring location;
    std::wstring appId;
};

// The "fc" event; a session records a function call only once it has a name.
struct FunctionCallRecord {
    std::wstring timestamp;
    std::wstring type = L"fc";
    std::wstring name;
    bool success = false;
    std::int32_t timeTakenMs = 0;
    std::int32_t size = 0;
    DataMap data;
};

struct RawEvent {
    std::wstring timestamp;
    std::wstring type;
    std::wstring name;
    DataMap data;
};

// What travels to the telemetry SDK: a plain value, copied deeply.
struct SessionPacket {
    Origin origin;
    FunctionCallRecord functionCall;
    std::vector<RawEvent> events;
};

class SessionWrap {
public:
    // A detached session is never stamped or posted: its owner copies the packet out.
    explicit SessionWrap(bool detached = false);
    ~SessionWrap();
    SessionWrap(const SessionWrap&) = delete;
    SessionWrap& operator=(const SessionWrap&) = delete;

    void SetOrigin(const std::wstring& appId, const std::wstring& module, const std::wstring& component,
                   const std::wstring& location);
    void SetFunctionName(const std::wstring& name, std::int32_t size);
    // Takes effect only once a function name is set.
    void SetSuccess(bool success);
    // An empty type or name adds nothing; a key given twice keeps its later value.
    void AddEvent(std::wstring type, std::wstring name, DataList data);

    const SessionPacket& Packet() const { return m_packet; }

private:
    SessionPacket m_packet;
    std::int64_t m_startTicks;
    bool m_detached;
};

}  // namespace Torvan::TVQEL::Telemetry

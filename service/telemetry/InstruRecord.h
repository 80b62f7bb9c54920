// The instrumentation record that aggregated telemetry and the size-restriction report become,
// and its conversion into an "instru" analytics event.
#pragma once

#include "base/EventRecord.h"

#include <cstdint>
#include <string>

namespace Torvan::TVQEL::Telemetry {

struct InstruRecord {
    std::wstring applicationid;
    std::wstring eventtype;
    std::wstring sourceid;
    std::wstring timestamp;
    std::wstring qel_evtcr_time;
    std::wstring datacenter;
    std::wstring machinename;
    std::wstring component;
    std::wstring methodname;
    // -1: not set, and then not written.
    std::int32_t mintime = -1;
    std::int32_t maxtime = -1;
    std::int32_t avgtime = -1;
    std::int32_t percent50time = -1;
    std::int32_t percent80time = -1;
    std::int32_t percent95time = -1;
    std::int32_t callcount = -1;
    std::int32_t averagerequestsize = -1;
    std::wstring refreshtimerinterval;
    std::wstring additionalinfo;
    std::wstring message;

    // A JSON event of type "instru" with the service-origin mark.
    EventRecord ToEventRecord() const;
};

}  // namespace Torvan::TVQEL::Telemetry

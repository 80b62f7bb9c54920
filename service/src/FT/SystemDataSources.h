// What the system data provider reads from the machine behind seams of its own: WMI answers (and
// whether WMI may be asked), the CPUID instruction, the Windows genuine state and the OS version numbers. The machine's sources
// call the real facilities; tests hand in scripted ones.
#pragma once

#include "FT/WmiQuery.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <functional>

namespace DAClient {

// Reads one property of the current WMI object into the variant; false when Get fails.
using WmiPropertyReader = std::function<bool(const wchar_t* name, CCUtil::CVariant& value)>;
// Called once per object; answers false to stop the walk.
using WmiObjectVisitor = std::function<bool(const WmiPropertyReader& property)>;
// The shared WMI query pattern: 0 when the query ran, 1 when it could not (already logged).
using WmiQueryRunner = std::function<std::uint32_t(const wchar_t* nameSpace, const wchar_t* query,
                                                   const CCUtil::WmiQueryText& text, const WmiObjectVisitor& visit)>;
// The registers EAX, EBX, ECX, EDX that CPUID answers for the leaf.
using CpuidRegisters = std::array<std::uint32_t, 4>;
using CpuidFunction = std::function<CpuidRegisters(std::uint32_t leaf)>;
// The licensing service's genuine state of the application; a failed HRESULT when it cannot be had.
using GenuineStateReader = std::function<HRESULT(const GUID& applicationId, std::int32_t& state)>;
// The Windows major, minor and build numbers; false when they cannot be read (logged by the reader).
using OsBuildInfoReader = std::function<bool(std::int32_t& major, std::int32_t& minor, std::int32_t& build)>;

struct SystemDataSources {
    // Whether the service holds the WMI support library loaded; no WMI query is tried without it.
    std::function<bool()> wmiLoaded;
    WmiQueryRunner wmi;
    CpuidFunction cpuid;
    GenuineStateReader genuineState;
    OsBuildInfoReader osBuildInfo;
};

// The real facilities of the machine the service runs on.
SystemDataSources MachineSystemDataSources();

}  // namespace DAClient

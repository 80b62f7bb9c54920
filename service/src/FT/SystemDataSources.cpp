#include "FT/SystemDataSources.h"

#include "FT/OSBuildInfo.h"

#include "Logging/PathUtils.h"
#include "Logging/UniqueHandle.h"
#include "util/TvWbemMgr.h"

#include <intrin.h>

namespace DAClient {

namespace {

std::uint32_t RunMachineWmiQuery(const wchar_t* nameSpace, const wchar_t* query, const CCUtil::WmiQueryText& text,
                                 const WmiObjectVisitor& visit) {
    return CCUtil::RunWmiQuery(nameSpace, query, text, [&visit](IWbemClassObject& object) {
        const WmiPropertyReader property = [&object](const wchar_t* name, CCUtil::CVariant& value) {
            return CCUtil::GetProperty(object, name, value);
        };
        return visit(property);
    });
}

CpuidRegisters RunCpuid(std::uint32_t leaf) {
    int registers[4] = {};
    __cpuid(registers, static_cast<int>(leaf));
    return {static_cast<std::uint32_t>(registers[0]), static_cast<std::uint32_t>(registers[1]),
            static_cast<std::uint32_t>(registers[2]), static_cast<std::uint32_t>(registers[3])};
}

// slc.dll is not on every system (nor on every emulation of one), so it is bound at run time from
// the system folder; its absence is reported like any failure of the call.
HRESULT ReadGenuineState(const GUID& applicationId, std::int32_t& state) {
    using IsGenuineLocal = HRESULT(WINAPI*)(const GUID*, std::int32_t*, void*);
    Ostrel::UniqueLibrary library(Ostrel::LoadSystemLibrary(L"slc.dll"));
    if (!library) {
        const DWORD error = GetLastError();
        return error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    const auto isGenuine = reinterpret_cast<IsGenuineLocal>(
        reinterpret_cast<void*>(GetProcAddress(library.Get(), "SLIsGenuineLocal")));
    if (!isGenuine) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    std::int32_t answer = 0;
    const HRESULT hr = isGenuine(&applicationId, &answer, nullptr);
    if (SUCCEEDED(hr)) state = answer;
    return hr;
}

// The OS numbers belong to the OS build information helper; this library reports none until it
// is linked in here.
bool ReadOsBuildInfo(std::int32_t& major, std::int32_t& minor, std::int32_t& build) {
    std::uint32_t readMajor = 0, readMinor = 0, readBuild = 0;
    if (!OSUtil::OSInfo::GetOSBuildInfo(readMajor, readMinor, readBuild)) return false;
    major = static_cast<std::int32_t>(readMajor);
    minor = static_cast<std::int32_t>(readMinor);
    build = static_cast<std::int32_t>(readBuild);
    return true;
}

}  // namespace

SystemDataSources MachineSystemDataSources() {
    return {&Torvan::TVQEL::CTvWbemMgr::IsWmiLoaded, RunMachineWmiQuery, RunCpuid, ReadGenuineState, ReadOsBuildInfo};
}

}  // namespace DAClient

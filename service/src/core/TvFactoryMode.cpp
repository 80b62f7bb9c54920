/*
 * Decides whether Windows is still being set up, from one of two sources. Where kernel32 exports
 * OOBEComplete its answer is final; the image state in the registry is read only when that export
 * is missing. The two treat failure differently: a failed call counts as setup still running, an
 * unreadable image state as setup finished.
 */
#include "core/TvFactoryMode.h"

#include "base/RegUtils.h"
#include "etwlogging/TvQELLogger.h"

#include <windows.h>

namespace Torvan::TVQEL {

namespace {

bool ReadImageState(std::wstring& state) {
    return regutils::ReadString(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State", L"ImageState",
                                state, KEY_QUERY_VALUE);
}

}  // namespace

TvSetupStateSource SystemSetupStateSource() {
    TvSetupStateSource source;
    // The handle is borrowed: GetModuleHandleW adds no reference, so nothing is freed.
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    source.oobeComplete = kernel32 ? reinterpret_cast<TvSetupStateSource::OobeCompleteFn>(
                                         reinterpret_cast<void*>(GetProcAddress(kernel32, "OOBEComplete")))
                                   : nullptr;
    source.readImageState = &ReadImageState;
    return source;
}

bool IsInOOBEOrFactoryMode(const TvSetupStateSource& source) {
    QELLOG_INFO(L"Torvan::TVQEL::CTvOOBEMode::IsOOBECompleteAvailable", L"returning '%s'",
                source.oobeComplete ? L"true" : L"false");
    if (source.oobeComplete) {
        int complete = 0;
        const int result = source.oobeComplete(&complete);
        QELLOG_INFO(L"Torvan::TVQEL::CTvOOBEMode::IsSystemInOobeOnWin10", L"OOBEComplete() retval=%d, bOOBEComplete=%d",
                    result, complete);
        // Only a result of 1 together with a completion flag of 1 means finished; a result of 0
        // gives true whatever the flag holds.
        return !(result == 1 && complete == 1);
    }
    std::wstring state;
    if (!source.readImageState || !source.readImageState(state)) return false;
    QELLOG_INFO(L"Torvan::TVQEL::CTvFactoryMode::IsFactoryModeImageState", L"ImageState is %s", state.c_str());
    // The comparison is exact, so any other text, an empty one included, counts as factory mode.
    return state != L"IMAGE_STATE_COMPLETE";
}

bool IsInOOBEOrFactoryMode() { return IsInOOBEOrFactoryMode(SystemSetupStateSource()); }

}  // namespace Torvan::TVQEL

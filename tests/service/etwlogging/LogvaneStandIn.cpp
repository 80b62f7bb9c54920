// A stand-in for the log-controller library: the four exports and the two optional reference
// calls. Each call is recorded in the process environment ("QEL_STANDIN_CALLS"), so a test still
// sees what the loader did after the library has been freed; "QEL_STANDIN_START_RESULT" sets
// what Start returns.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

void Record(const std::wstring& call) {
    wchar_t previous[8192] = {};
    const DWORD n = GetEnvironmentVariableW(L"QEL_STANDIN_CALLS", previous, 8192);
    std::wstring calls = n > 0 && n < 8192 ? std::wstring(previous, n) : std::wstring();
    calls += call + L";";
    SetEnvironmentVariableW(L"QEL_STANDIN_CALLS", calls.c_str());
}

std::wstring Id(LPCWSTR appId) { return appId ? appId : L"(null)"; }

}  // namespace

extern "C" {

__declspec(dllexport) DWORD WINAPI Start(LPCWSTR appId) {
    Record(L"Start(" + Id(appId) + L")");
    wchar_t value[32] = {};
    if (GetEnvironmentVariableW(L"QEL_STANDIN_START_RESULT", value, 32) == 0) return 0;
    return static_cast<DWORD>(wcstoul(value, nullptr, 10));
}

__declspec(dllexport) DWORD WINAPI Stop(BOOL stopSession, LPCWSTR appId) {
    Record(std::wstring(L"Stop(") + (stopSession ? L"1" : L"0") + L"," + Id(appId) + L")");
    return 0;
}

__declspec(dllexport) DWORD WINAPI RestartSession(LPCWSTR appId) {
    Record(L"RestartSession(" + Id(appId) + L")");
    return 0;
}

#ifndef STANDIN_WITHOUT_FLUSH
__declspec(dllexport) DWORD WINAPI FlushBuffers(LPCWSTR appId) {
    Record(L"FlushBuffers(" + Id(appId) + L")");
    return 0;
}
#endif

__declspec(dllexport) void WINAPI DllAddRef() { Record(L"DllAddRef"); }
__declspec(dllexport) void WINAPI DllRelease() { Record(L"DllRelease"); }

}  // extern "C"

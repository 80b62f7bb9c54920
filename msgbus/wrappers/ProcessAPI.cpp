/*
 * Passes process, token and snapshot calls straight to Windows and keeps no state of its own.
 * Handles it returns belong to the caller, who releases them with closeHandle. After a failed
 * call, getLastError has to be asked on the same thread before another Windows call replaces the
 * code.
 */
#include "msgbus/wrappers/ProcessAPI.h"

namespace Kelto {

DWORD ProcessAPI::getCurrentProcessId() { return ::GetCurrentProcessId(); }
DWORD ProcessAPI::getProcessId(HANDLE process) { return ::GetProcessId(process); }
// The session id is written only when the call succeeds, so check the result before using it.
BOOL ProcessAPI::processIdToSessionId(DWORD processId, DWORD* sessionId) {
    return ::ProcessIdToSessionId(processId, sessionId);
}
// Gives 0xFFFFFFFF while no session is attached to the console, for instance during a session
// switch.
DWORD ProcessAPI::getActiveConsoleSessionId() { return ::WTSGetActiveConsoleSessionId(); }
// This is a pseudo handle: it means the calling process wherever it is used and needs no closing.
HANDLE ProcessAPI::getCurrentProcess() { return ::GetCurrentProcess(); }
// With no application name, Windows takes the program from the first token of the command line, so
// a path with spaces needs quotes. With no directory, the child starts in the caller's. The
// command line must be a writable buffer, as the wide function may modify it.
BOOL ProcessAPI::createProcessAsUser(HANDLE token, wchar_t* commandLine, SECURITY_ATTRIBUTES* processAttributes,
                                     SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD flags,
                                     void* environment, STARTUPINFOW* startup, PROCESS_INFORMATION* information) {
    return ::CreateProcessAsUserW(token, nullptr, commandLine, processAttributes, threadAttributes, inheritHandles,
                                  flags, environment, nullptr, startup, information);
}
BOOL ProcessAPI::createProcessAsUser(HANDLE token, const wchar_t* applicationName, wchar_t* commandLine,
                                     SECURITY_ATTRIBUTES* processAttributes, SECURITY_ATTRIBUTES* threadAttributes,
                                     BOOL inheritHandles, DWORD flags, void* environment,
                                     const wchar_t* currentDirectory, STARTUPINFOW* startup,
                                     PROCESS_INFORMATION* information) {
    return ::CreateProcessAsUserW(token, applicationName, commandLine, processAttributes, threadAttributes,
                                  inheritHandles, flags, environment, currentDirectory, startup, information);
}
BOOL ProcessAPI::openProcessToken(HANDLE process, DWORD access, HANDLE* token) {
    return ::OpenProcessToken(process, access, token);
}
// TRUE does not prove that the privileges were granted: getLastError then tells ERROR_SUCCESS from
// ERROR_NOT_ALL_ASSIGNED.
BOOL ProcessAPI::adjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* state, DWORD length,
                                       TOKEN_PRIVILEGES* previous, DWORD* returnLength) {
    return ::AdjustTokenPrivileges(token, disableAll, state, length, previous, returnLength);
}
BOOL ProcessAPI::lookupPrivilegeValue(const wchar_t* system, const wchar_t* name, LUID* luid) {
    return ::LookupPrivilegeValueW(system, name, luid);
}
// A process that is still running reports 259 (STILL_ACTIVE).
BOOL ProcessAPI::getExitCodeProcess(HANDLE process, DWORD* exitCode) { return ::GetExitCodeProcess(process, exitCode); }
// Termination is only started here; wait on the process handle to know that it has ended.
BOOL ProcessAPI::terminateProcess(HANDLE process, UINT exitCode) { return ::TerminateProcess(process, exitCode); }
BOOL ProcessAPI::closeHandle(HANDLE handle) { return ::CloseHandle(handle); }
DWORD ProcessAPI::getLastError() { return ::GetLastError(); }
DWORD ProcessAPI::waitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return ::WaitForSingleObject(handle, milliseconds);
}
// Failure is null here, but INVALID_HANDLE_VALUE for the snapshot call below, so the two need
// different tests.
HANDLE ProcessAPI::openProcess(DWORD access, BOOL inherit, DWORD processId) {
    return ::OpenProcess(access, inherit, processId);
}
HANDLE ProcessAPI::createToolhelp32Snapshot(DWORD flags, DWORD processId) {
    return ::CreateToolhelp32Snapshot(flags, processId);
}
// The caller sets entry->dwSize before this call, or it fails.
BOOL ProcessAPI::process32First(HANDLE snapshot, PROCESSENTRY32W* entry) { return ::Process32FirstW(snapshot, entry); }
BOOL ProcessAPI::process32Next(HANDLE snapshot, PROCESSENTRY32W* entry) { return ::Process32NextW(snapshot, entry); }

}  // namespace Kelto

// Process and token calls of the message-bus library behind one replaceable object; each
// operation forwards to the Windows function of the same role and returns its result unchanged.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

namespace Kelto {

// Gives callers an overridable set of calls for starting a process under a user token, adjusting
// privileges and walking the process list. Results of one call feed the next: a process handle
// leads to its token, and the token to a privilege change or a new process. The object stores none
// of these handles, so they stay valid after it is destroyed and must be closed by the caller.
class ProcessAPI {
public:
    virtual ~ProcessAPI() = default;
    virtual DWORD getCurrentProcessId();
    virtual DWORD getProcessId(HANDLE process);
    virtual BOOL processIdToSessionId(DWORD processId, DWORD* sessionId);
    virtual DWORD getActiveConsoleSessionId();
    virtual HANDLE getCurrentProcess();
    // A derived class that overrides just one of the two overloads hides the other from calls made
    // through the derived type, unless it adds a using-declaration.
    virtual BOOL createProcessAsUser(HANDLE token, wchar_t* commandLine, SECURITY_ATTRIBUTES* processAttributes,
                                     SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD flags,
                                     void* environment, STARTUPINFOW* startup, PROCESS_INFORMATION* information);
    virtual BOOL createProcessAsUser(HANDLE token, const wchar_t* applicationName, wchar_t* commandLine,
                                     SECURITY_ATTRIBUTES* processAttributes, SECURITY_ATTRIBUTES* threadAttributes,
                                     BOOL inheritHandles, DWORD flags, void* environment,
                                     const wchar_t* currentDirectory, STARTUPINFOW* startup,
                                     PROCESS_INFORMATION* information);
    virtual BOOL openProcessToken(HANDLE process, DWORD access, HANDLE* token);
    virtual BOOL adjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* state, DWORD length,
                                       TOKEN_PRIVILEGES* previous, DWORD* returnLength);
    // The LUID holds only until the system restarts, so look it up at run time and do not store
    // it.
    virtual BOOL lookupPrivilegeValue(const wchar_t* system, const wchar_t* name, LUID* luid);
    virtual BOOL getExitCodeProcess(HANDLE process, DWORD* exitCode);
    virtual BOOL terminateProcess(HANDLE process, UINT exitCode);
    virtual BOOL closeHandle(HANDLE handle);
    // Virtual like the rest, so a replacement that fakes a failure can also supply the matching
    // error code.
    virtual DWORD getLastError();
    virtual DWORD waitForSingleObject(HANDLE handle, DWORD milliseconds);
    virtual HANDLE openProcess(DWORD access, BOOL inherit, DWORD processId);
    virtual HANDLE createToolhelp32Snapshot(DWORD flags, DWORD processId);
    virtual BOOL process32First(HANDLE snapshot, PROCESSENTRY32W* entry);
    virtual BOOL process32Next(HANDLE snapshot, PROCESSENTRY32W* entry);
};

}  // namespace Kelto

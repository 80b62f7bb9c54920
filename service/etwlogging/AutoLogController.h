// Loads the log-controller library of an application for the length of one call: finds it,
// checks its signer, loads it by full path, binds its exports and asks it to start the
// application's trace session. Destroying the object stops the controller (the session keeps
// running) and frees the library.
#pragma once

#include "etwlogging/LogControllerExports.h"
#include "etwlogging/LogControllerHelper.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

namespace ETWLogging {

class AutoLogController {
public:
    // The application id must outlive the object.
    explicit AutoLogController(const wchar_t* appId);
    virtual ~AutoLogController();
    AutoLogController(const AutoLogController&) = delete;
    AutoLogController& operator=(const AutoLogController&) = delete;

    // 0 or the value returned by Start; 14, 5, or the system error of the step that failed.
    std::uint32_t Result() const { return m_result; }
    const std::wstring& LibraryPath() const { return m_path; }

    // The signer check a log-controller library must pass.
    static bool IsSignedByTrustedSigner(const std::wstring& path);

protected:
    // Asked before the library is loaded; a non-zero answer is the result.
    virtual std::uint32_t PreLoad() { return 0; }

private:
    std::uint32_t Load();
    std::uint32_t Bind();

    HMODULE m_module = nullptr;
    LogControllerStartFn m_start = nullptr;
    LogControllerStopFn m_stop = nullptr;
    LogControllerRestartSessionFn m_restartSession = nullptr;
    LogControllerFlushBuffersFn m_flushBuffers = nullptr;
    std::uint32_t m_result = 0;
    const wchar_t* m_appId;
    std::unique_ptr<LogControllerHelper> m_helper;
    std::wstring m_path;
};

}  // namespace ETWLogging

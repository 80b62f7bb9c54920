/*
 * Runs the whole start sequence in the constructor: locate the library, load it, bind its exports,
 * call Start. Each step leaves its error in m_result and ends the sequence, so Start is reached
 * only with every export bound. The destructor undoes whatever was reached, since a failed step
 * still leaves a constructed object.
 */
#include "etwlogging/AutoLogController.h"

#include "etwlogging/ControllerSignerCheck.h"

#include "Logging/RegKey.h"
#include "Logging/PathUtils.h"
#include "Logging/SystemApiAdapters.h"

#include "qel/BuildConfig.h"

#include <new>

namespace ETWLogging {

bool AutoLogController::IsSignedByTrustedSigner(const std::wstring& path) {
    // Parsed once, on the first call, and shared by later ones; initialisation of a local static
    // is thread-safe.
    static const std::vector<Thumbprint> pinned = ParseThumbprints(Torvan::TVQEL::BuildConfig::kTrustedRootThumbprints);
    return IsSignedBy(path, LogControllerHelper::TrustedPublishers(), pinned);
}

AutoLogController::AutoLogController(const wchar_t* appId) : m_appId(appId) {
    try {
        m_helper = std::make_unique<LogControllerHelper>(std::make_unique<Ostrel::ShlObjAPI>(),
                                                         std::make_unique<Ostrel::CRegKey>(),
                                                         std::make_unique<internal::ETWAppProperties>());
    } catch (const std::bad_alloc&) {
        m_result = ERROR_OUTOFMEMORY;
        return;
    }
    if (!m_helper->Locate(m_appId, m_path)) {
        m_result = ERROR_ACCESS_DENIED;
        return;
    }
    m_result = Load();
    if (m_result != 0) return;
    m_result = Bind();
    if (m_result != 0) return;
    m_result = m_start(m_appId);
}

AutoLogController::~AutoLogController() {
    // The trace session keeps running; only this process's controller goes away.
    if (m_stop) m_stop(FALSE, m_appId);
    m_helper.reset();
    if (m_module) {
        if (auto release = reinterpret_cast<LogControllerRefFn>(GetProcAddress(m_module, "DllRelease"))) release();
        FreeLibrary(m_module);
    }
}

std::uint32_t AutoLogController::Load() {
    const std::uint32_t refused = PreLoad();
    if (refused != 0) return refused;
    if (!m_module) {
        HMODULE module = Ostrel::LoadLibraryFullPath(m_path.c_str());
        if (!module) {
            const DWORD error = GetLastError();
            // A zero here would read as success to the constructor, so a missing error code is
            // replaced.
            return error != 0 ? error : ERROR_MOD_NOT_FOUND;
        }
        m_module = module;
    }
    // DllAddRef is optional, and looking up an absent export changes the thread's last error; the
    // earlier value is put back.
    const DWORD error = GetLastError();
    if (auto addRef = reinterpret_cast<LogControllerRefFn>(GetProcAddress(m_module, "DllAddRef"))) addRef();
    SetLastError(error);
    return 0;
}

// All four exports are required. GetLastError is read straight after the failed lookup, before
// another call can overwrite it.
std::uint32_t AutoLogController::Bind() {
    auto bind = [this](const char* name) -> FARPROC { return GetProcAddress(m_module, name); };
    if (!(m_start = reinterpret_cast<LogControllerStartFn>(bind("Start")))) return GetLastError();
    if (!(m_stop = reinterpret_cast<LogControllerStopFn>(bind("Stop")))) return GetLastError();
    if (!(m_restartSession = reinterpret_cast<LogControllerRestartSessionFn>(bind("RestartSession"))))
        return GetLastError();
    if (!(m_flushBuffers = reinterpret_cast<LogControllerFlushBuffersFn>(bind("FlushBuffers")))) return GetLastError();
    return 0;
}

}  // namespace ETWLogging

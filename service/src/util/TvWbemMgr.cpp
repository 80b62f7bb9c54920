/*
 * Holds one reference to wbemcomn.dll for the process: LoadWmiLibrary takes it, UnLoadWmiLibrary
 * gives it back, both under one mutex, and IsWmiLoaded reports whether it is held.
 */
#include "util/TvWbemMgr.h"

#include "Logging/PathUtils.h"
#include "etwlogging/TvQELLogger.h"

#include <atomic>
#include <mutex>

namespace Torvan::TVQEL {

namespace {
std::mutex g_wbemLock;
HMODULE g_wbem = nullptr;
// Changed together with g_wbem under the lock; atomic so that IsWmiLoaded can read it without
// waiting for a load.
std::atomic<bool> g_loaded{false};
}  // namespace

void CTvWbemMgr::LoadWmiLibrary() {
    static constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvWbemMgr::LoadWmiLibrary";
    QELLOG_INFO(kMethod, L"LoadWmiLibrary() entered");
    std::lock_guard<std::mutex> lock(g_wbemLock);
    HMODULE module = Ostrel::LoadSystemLibrary(L"wbemcomn.dll");
    QELLOG_INFO(kMethod, L"LoadWmiLibrary() called");
    // A failed load leaves an earlier module and the flag as they were.
    if (module) {
        QELLOG_INFO(kMethod, L"Preloading of wbem com dll success and handle");
        if (g_wbem) FreeLibrary(g_wbem);  // a second load keeps one reference
        g_wbem = module;
        g_loaded = true;
    }
}

void CTvWbemMgr::UnLoadWmiLibrary() {
    static constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvWbemMgr::UnLoadWmiLibrary";
    QELLOG_INFO(kMethod, L"unloading the wmi com dll");
    std::lock_guard<std::mutex> lock(g_wbemLock);
    if (g_wbem) {
        QELLOG_INFO(kMethod, L"m_hWbem exists");
        FreeLibrary(g_wbem);
        g_wbem = nullptr;
        g_loaded = false;
    }
}

bool CTvWbemMgr::IsWmiLoaded() { return g_loaded; }

}  // namespace Torvan::TVQEL

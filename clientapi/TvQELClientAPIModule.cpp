/*
 * Backs the one module object the library shares: an atomic counter tracks its users, and a
 * critical section guards the first creation of the interface table. The constructor cannot return
 * an error, so it records one in m_initFailed, which DllMain reads before letting the library
 * load.
 */
#include "clientapi/TvQELClientAPIModule.h"

#include <objbase.h>

namespace Torvan::TVQEL::ClientApi {

CTvQELClientAPIModule::CTvQELClientAPIModule()
{
    m_initFailed = !InitializeCriticalSectionAndSpinCount(&m_lock, 0);
}

CTvQELClientAPIModule::~CTvQELClientAPIModule()
{
    // The table belongs to COM, which may already be gone at unload: it is not released here.
    if (!m_initFailed)
        DeleteCriticalSection(&m_lock);
}

LONG CTvQELClientAPIModule::Lock()
{
    return ++m_lockCount;
}

LONG CTvQELClientAPIModule::Unlock()
{
    return --m_lockCount;
}

LONG CTvQELClientAPIModule::GetLockCount() const
{
    return m_lockCount.load();
}

// The lock keeps two threads from each creating a table. After a failure m_git is null again, so
// the next call tries afresh.
HRESULT CTvQELClientAPIModule::GetGITPtr(IGlobalInterfaceTable** git)
{
    if (!git)
        return E_POINTER;
    *git = nullptr;
    CriticalSectionLock lock(m_lock);
    if (!m_git) {
        const HRESULT hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&m_git));
        if (FAILED(hr)) {
            m_git = nullptr;
            return hr;
        }
    }
    *git = m_git;
    return S_OK;
}

void CTvQELClientAPIModule::AddCommonRGSReplacements(std::map<std::wstring, std::wstring>& replacements) const
{
    wchar_t text[40] = {};
    // A GUID in braces takes 38 characters plus the terminator, so 39 of the 40 are used.
    StringFromGUID2(kClientApiAppId, text, 40);
    replacements[L"APPID"] = text;
}

std::wstring CTvQELClientAPIModule::ModulePath() const
{
    wchar_t path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameW(m_instance, path, MAX_PATH);
    // A path that does not fit comes back as MAX_PATH and yields an empty string, not a cut-off
    // path.
    if (length == 0 || length >= MAX_PATH)
        return {};
    return path;
}

CTvQELClientAPIModule& Module()
{
    static CTvQELClientAPIModule module;
    return module;
}

}  // namespace Torvan::TVQEL::ClientApi

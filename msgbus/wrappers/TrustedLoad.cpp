#include "msgbus/wrappers/TrustedLoad.h"

#include "Logging/PathUtils.h"
#include "Logging/RegKey.h"
#include "moduletrust/BuiltInSigners.h"
#include "moduletrust/SignerCheck.h"

#include <string>

namespace ModuleTrust {

namespace {

using ValidateModuleFn = DWORD(__cdecl*)(const wchar_t* path);

// Process-wide and never released: once the trust loader is in, it stays for the process.
class TrustLoader {
public:
    TrustLoader() { InitializeCriticalSection(&m_lock); }
    TrustLoader(const TrustLoader&) = delete;
    TrustLoader& operator=(const TrustLoader&) = delete;

    ValidateModuleFn validator() {
        EnterCriticalSection(&m_lock);
        if (!m_validate) setUp();
        const ValidateModuleFn validate = m_validate;
        LeaveCriticalSection(&m_lock);
        return validate;
    }

private:
    void setUp() {
        if (!m_module) {
            Ostrel::CRegKey key;
            if (key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Torvan\\Platform", KEY_READ) != ERROR_SUCCESS) return;
            wchar_t folder[MAX_PATH] = {};
            ULONG length = MAX_PATH;
            DWORD type = REG_NONE;
            DWORD bytes = sizeof(folder);
            // REG_SZ only, and terminated within the buffer.
            if (key.QueryValue(L"Install Dir", &type, folder, &bytes) != ERROR_SUCCESS || type != REG_SZ) return;
            length = bytes / sizeof(wchar_t);
            if (length == 0 || folder[length - 1] != L'\0') return;
            const std::wstring path = std::wstring(folder) + L"\\core\\zkrloader.dll";
            if (!CheckMessageBusSigner(path.c_str())) return;
            m_module = Ostrel::LoadLibraryFullPath(path.c_str());
            if (!m_module) return;
        }
        m_validate = reinterpret_cast<ValidateModuleFn>(GetProcAddress(m_module, "ValidateModule"));
    }

    CRITICAL_SECTION m_lock;
    HMODULE m_module = nullptr;
    ValidateModuleFn m_validate = nullptr;
};

TrustLoader& trustLoader() {
    static TrustLoader* loader = new TrustLoader;  // outlives every caller, including static teardown
    return *loader;
}

}  // namespace

bool CheckMessageBusSigner(const wchar_t* path) {
    const BuiltInLists& lists = GetBuiltInLists();
    // A build that pins no root trusts nothing: an empty root list would accept any root.
    if (lists.rootCount == 0) return false;
    return CheckSignerList(path, kMessageBusListVersion, lists.names, lists.roots, lists.rootCount, lists.serials);
}

DWORD ValidateThroughLoader(const wchar_t* path) {
    const ValidateModuleFn validate = trustLoader().validator();
    if (!validate) return ERROR_ACCESS_DENIED;
    // Called outside the lock: the loader may take its time, and other checks need not wait.
    return validate(path);
}

DWORD IsLibraryFileTrusted(const wchar_t* path) {
    if (!path || !*path) return ERROR_INVALID_PARAMETER;
    if (ValidateThroughLoader(path) == ERROR_SUCCESS) return ERROR_SUCCESS;
    return CheckMessageBusSigner(path) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

HMODULE LoadLibraryIfTrusted(const wchar_t* path, DWORD flags) {
    const DWORD trust = IsLibraryFileTrusted(path);
    if (trust != ERROR_SUCCESS) {
        SetLastError(trust);
        return nullptr;
    }
    return Ostrel::LoadLibraryFullPath(path, flags);
}

}  // namespace ModuleTrust

// Loads a component library of the system-core product, found by file name in the product's
// install folder (or beside the loading module), only when its signature verifies and its signer
// is trusted, and asks it for an interface by name.
#pragma once

#include <windows.h>
#include <wintrust.h>

#include <string>

// The export every such library offers: a narrow interface name and the interface out pointer;
// a Win32 code, 0 on success.
using NotComDllGetInterfaceFn = DWORD(__cdecl*)(const char* interfaceName, void** iface);

// Reads the product's install folder ("szInstallDir32" or "szInstallDir64" of HKLM
// Software\Torvan\Mirrow, 32-bit view) into `buffer` followed by "\" and `fileName`, each cut to
// the room left. False when the key or value cannot be read.
BOOL NotComDllGetInstallDir(BOOL is32Bit, const wchar_t* fileName, wchar_t* buffer, DWORD capacity);

class NotComDllLoader {
public:
    // `loadingModule` null stands for the process executable.
    NotComDllLoader(const wchar_t* fileName, HMODULE loadingModule);
    ~NotComDllLoader();
    NotComDllLoader(const NotComDllLoader&) = delete;
    NotComDllLoader& operator=(const NotComDllLoader&) = delete;

    // 0 with the library loaded, or the reason it was not: 87 for a name of 260 characters or
    // more, 8 for exhausted memory, the signature's verdict, TRUST_E_SUBJECT_NOT_TRUSTED for a
    // signer outside the trusted lists, or the loader's error.
    DWORD Load();
    // The WinVerifyTrust verdict for the current path, computed once per path.
    LONG VerifyTrust();

    HMODULE Module() const { return m_module; }
    const std::wstring& Path() const { return m_path; }

private:
    struct TrustRecord {
        bool verified = false;
        LONG result = 0;
        WINTRUST_FILE_INFO file{};
        WINTRUST_DATA data{};
    };

    LONG VerifyPath(const std::wstring& path);
    void CloseCandidate();

    std::wstring m_fileName;
    bool m_nameTooLong = false;
    HMODULE m_loadingModule = nullptr;
    std::wstring m_path;
    HMODULE m_module = nullptr;
    TrustRecord m_trust;
    // Open from the check until the load, so the file checked is the file loaded.
    HANDLE m_candidate = INVALID_HANDLE_VALUE;
};

// Loads `fileName` with NotComDllLoader, asks its NotComDllGetInterface export for
// `interfaceName` and frees the library again (the interface keeps it loaded).
DWORD NotComDllGetInterfaceFromFile(const wchar_t* fileName, const char* interfaceName, void** iface,
                                    HMODULE loadingModule);

// The same for a list of names asked in order until one is handed out, with the library found,
// verified and loaded once for all of them: 0 with the interface, the load's code, or the last
// name's code.
DWORD NotComDllGetFirstInterfaceFromFile(const wchar_t* fileName, const char* const* interfaceNames,
                                         size_t nameCount, void** iface, HMODULE loadingModule);

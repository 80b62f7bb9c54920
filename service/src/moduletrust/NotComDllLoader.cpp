/*
 * Finds a product library, verifies it and loads it while the verified file is still held open,
 * then asks its export for an interface. A bare name is tried in the install folder and, if not
 * found there, beside the loading module; a full path is tried alone. Each attempt goes through
 * VerifyPath, which drops the previous attempt's handle and provider state before opening the next
 * file. The loader object owns the handle, the provider state and the loaded module, so an
 * interface must be obtained before the loader is destroyed.
 */
#include "moduletrust/NotComDllLoader.h"

#include "moduletrust/BuiltInSigners.h"
#include "moduletrust/FileTrust.h"
#include "moduletrust/TrustHandles.h"

#include "Logging/PathUtils.h"

#include <softpub.h>

#include <cstdarg>
#include <cstdio>
#include <new>
#include <vector>

namespace {

using ModuleTrust::UniqueRegKey;

constexpr DWORD kMaxFileName = 259;
constexpr DWORD kInstallPathCapacity = 262;
constexpr const wchar_t* kProductKey = L"Software\\Torvan\\Mirrow";

// Verdicts that still let a library load: the signature itself is sound.
bool IsAcceptedVerdict(LONG result)
{
    // An accepted verdict is not yet permission to load, since Load also checks the signer. A
    // revoked certificate or a missing signature is not in this list.
    return result == 0 || result == static_cast<LONG>(CRYPT_E_SECURITY_SETTINGS) ||
           result == static_cast<LONG>(CERT_E_EXPIRED) || result == static_cast<LONG>(CERT_E_REVOCATION_FAILURE);
}

// Decides whether Load may go on to the second folder. Other open errors, such as a sharing
// violation, do not count as not found.
bool IsNotFound(LONG result)
{
    return result == ERROR_FILE_NOT_FOUND || result == static_cast<LONG>(CRYPT_E_FILE_ERROR);
}

void DebugOutput(const wchar_t* format, ...)
{
    wchar_t text[2048];
    va_list args;
    va_start(args, format);
    const int written = _vsnwprintf(text, _countof(text) - 1, format, args);
    va_end(args);
    // A negative count means the text was cut, possibly without a terminator, so the last element
    // is set to end it.
    text[written < 0 ? _countof(text) - 1 : written] = L'\0';
    OutputDebugStringW(text);
}

std::wstring ModulePath(HMODULE module)
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        // A length equal to the buffer size means the path was cut. The buffer then doubles from
        // 260, and at 33280, past the longest path Windows allows, the search gives up with an
        // empty string.
        if (length < buffer.size()) return std::wstring(buffer.data(), length);
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

BOOL NotComDllGetInstallDir(BOOL is32Bit, const wchar_t* fileName, wchar_t* buffer, DWORD capacity)
{
    if (!buffer || capacity == 0) return FALSE;
    UniqueRegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ | KEY_WOW64_32KEY, key.Put()) != ERROR_SUCCESS)
        return FALSE;
    // Keeps one character back for the terminator: a capacity of 262 allows 522 bytes, or 261
    // characters, and leaves index 261 free.
    DWORD bytes = (capacity - 1) * sizeof(wchar_t);
    if (RegQueryValueExW(key.Get(), is32Bit ? L"szInstallDir32" : L"szInstallDir64", nullptr, nullptr,
                         reinterpret_cast<BYTE*>(buffer), &bytes) != ERROR_SUCCESS)
        return FALSE;
    DWORD length = bytes / sizeof(wchar_t);
    buffer[length] = L'\0';
    // The byte count usually includes the stored terminator, so the length is measured again.
    // Otherwise the backslash would land behind a null and the file name would be lost.
    length = static_cast<DWORD>(wcslen(buffer));
    auto append = [&](const wchar_t* text) {
        for (; *text && length + 1 < capacity; ++text) buffer[length++] = *text;
        buffer[length] = L'\0';
    };
    if (length + 1 < capacity) {
        append(L"\\");
        if (fileName) append(fileName);
    }
    return TRUE;
}

NotComDllLoader::NotComDllLoader(const wchar_t* fileName, HMODULE loadingModule)
    : m_loadingModule(loadingModule)
{
    // An over-long name is refused by Load; it is not kept.
    if (!fileName) return;
    if (wcslen(fileName) <= kMaxFileName) m_fileName = fileName;
    else m_nameTooLong = true;
}

NotComDllLoader::~NotComDllLoader()
{
    // The provider state and file handle go first, then the module. The caller's last error is
    // preserved across FreeLibrary.
    CloseCandidate();
    if (m_module) {
        const DWORD error = GetLastError();
        FreeLibrary(m_module);
        SetLastError(error);
    }
}

// Can be called repeatedly, as each part is cleared once it is released. The recorded verdict
// stays, so VerifyTrust still answers for the path afterwards.
void NotComDllLoader::CloseCandidate()
{
    if (m_trust.verified && m_trust.data.hWVTStateData) {
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        // The provider's state must be closed with the same structure that opened it, and before
        // the file handle that structure refers to.
        m_trust.data.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(nullptr, &action, &m_trust.data);
        m_trust.data.hWVTStateData = nullptr;
    }
    if (m_candidate != INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        CloseHandle(m_candidate);
        SetLastError(error);
        m_candidate = INVALID_HANDLE_VALUE;
    }
}

LONG NotComDllLoader::VerifyTrust()
{
    if (m_trust.verified) return m_trust.result;
    // Neither writing nor deleting is shared, so nobody can change the file until it is loaded.
    m_candidate = CreateFileW(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_candidate == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        m_trust.verified = true;
        // A missing folder is reported as a missing file, so IsNotFound has one open error to
        // recognise.
        m_trust.result = (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                             ? static_cast<LONG>(ERROR_FILE_NOT_FOUND)
                             : static_cast<LONG>(error);
        return m_trust.result;
    }
    m_trust.file.cbStruct = sizeof(m_trust.file);
    // Points into m_path, so m_path must not change while this record is in use. VerifyPath
    // therefore resets the record before assigning a new path.
    m_trust.file.pcwszFilePath = m_path.c_str();
    m_trust.file.hFile = m_candidate;
    m_trust.data.cbStruct = sizeof(m_trust.data);
    m_trust.data.dwUIChoice = WTD_UI_NONE;
    m_trust.data.fdwRevocationChecks = WTD_REVOKE_NONE;
    m_trust.data.dwUnionChoice = WTD_CHOICE_FILE;
    m_trust.data.pFile = &m_trust.file;
    m_trust.data.dwStateAction = WTD_STATEACTION_VERIFY;
    // The provider may use cached data but fetches nothing from the network, and checks no
    // revocation.
    m_trust.data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_NONE;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // A refusal before the provider leaves no state to close.
    m_trust.result = ModuleTrust::VerifyOpenFileTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), action, m_trust.data);
    m_trust.verified = true;
    return m_trust.result;
}

LONG NotComDllLoader::VerifyPath(const std::wstring& path)
{
    // The order matters: closing needs the old record, and clearing that record is what makes
    // VerifyTrust open and judge the new path instead of returning the old verdict.
    CloseCandidate();
    m_trust = TrustRecord{};
    m_path = path;
    return VerifyTrust();
}

DWORD NotComDllLoader::Load()
{
    if (m_nameTooLong || m_fileName.empty()) return ERROR_INVALID_PARAMETER;
    try {
        const std::wstring& name = m_fileName;
        // The length test comes first so that the index tests stay in range. "a.dll" is searched
        // for in the folders, while "C:\x\a.dll" and "\\server\share\a.dll" go to the full-path
        // check, as do names under three characters.
        const bool fullPath = name.size() < 3 || name[0] == L'\\' || name[1] == L':';
        LONG result = static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        bool installDirFound = false;
        if (fullPath) {
            // Only a complete path is taken as it stands; nothing is resolved against the
            // current directory.
            if (!Ostrel::IsFullLibraryPath(name.c_str())) return ERROR_INVALID_PARAMETER;
            result = VerifyPath(name);
        } else {
            std::vector<wchar_t> candidate(name.size() + kInstallPathCapacity, L'\0');
            installDirFound = NotComDllGetInstallDir(
#ifdef _WIN64
                FALSE,
#else
                TRUE,
#endif
                name.c_str(), candidate.data(), kInstallPathCapacity) != FALSE;
            if (installDirFound) result = VerifyPath(candidate.data());
        }

        // The second folder is tried when the first has no such file or no install folder is
        // known. A file that is present there but fails verification ends the search with its
        // verdict.
        if (!fullPath && (!installDirFound || IsNotFound(result))) {
            DebugOutput(L"NotComDllGetInterface: DLL not found in install location, looking beside the loading module\n");
            std::wstring beside = ModulePath(m_loadingModule);
            const std::size_t slash = beside.find_last_of(L'\\');
            if (slash == std::wstring::npos) {
                result = static_cast<LONG>(ERROR_FILE_NOT_FOUND);
                m_path.clear();
            } else {
                // Keeps the backslash: "C:\App\host.exe" is cut to "C:\App\" before the name is
                // added.
                beside.resize(slash + 1);
                beside += name;
                result = VerifyPath(beside);
            }
        }

        // A sound signature is not enough: the signer must be one the trust check allows.
        if (IsAcceptedVerdict(result) && !ModuleTrust::CheckBuiltInSigner(m_path.c_str()))
            result = static_cast<LONG>(TRUST_E_SUBJECT_NOT_TRUSTED);

        if (IsAcceptedVerdict(result)) {
            // Cleared so that an error read after the load belongs to the load. If the load fails
            // without setting one, ERROR_MOD_NOT_FOUND is returned, because 0 would mean success.
            SetLastError(ERROR_SUCCESS);
            // The altered search path makes Windows look for the library's own dependencies in its
            // folder first. The candidate handle is closed after this call, so the file cannot be
            // rewritten between check and load.
            m_module = Ostrel::LoadLibraryFullPath(m_path.c_str(), LOAD_WITH_ALTERED_SEARCH_PATH);
            const DWORD error = m_module ? ERROR_SUCCESS : GetLastError();
            CloseCandidate();
            if (!m_module) return error ? error : static_cast<DWORD>(ERROR_MOD_NOT_FOUND);
            return ERROR_SUCCESS;
        }
        CloseCandidate();
        // Limits the program path to 1024 characters so that it leaves room in the 2048-character
        // message for the library path and the verdict.
        const std::wstring program = ModulePath(nullptr).substr(0, 1024);
        DebugOutput(L"NotComDllGetInterface: %s loading %s, WinVerifyTrust failed with %08x\n", program.c_str(),
                    m_path.empty() ? name.c_str() : m_path.c_str(), static_cast<unsigned>(result));
        return static_cast<DWORD>(result);
    } catch (const std::bad_alloc&) {
        CloseCandidate();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD NotComDllGetInterfaceFromFile(const wchar_t* fileName, const char* interfaceName, void** iface,
                                    HMODULE loadingModule)
{
    // Passes the single name as an array of one.
    return NotComDllGetFirstInterfaceFromFile(fileName, &interfaceName, 1, iface, loadingModule);
}

DWORD NotComDllGetFirstInterfaceFromFile(const wchar_t* fileName, const char* const* interfaceNames,
                                         size_t nameCount, void** iface, HMODULE loadingModule)
{
    if (iface) *iface = nullptr;
    if (!interfaceNames || nameCount == 0) return ERROR_INVALID_PARAMETER;
    NotComDllLoader loader(fileName, loadingModule);
    const DWORD result = loader.Load();
    if (result != ERROR_SUCCESS) return result;
    if (!loader.Module()) {
        const DWORD error = GetLastError();
        return error ? error : static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
    }
    const auto getInterface =
        reinterpret_cast<NotComDllGetInterfaceFn>(GetProcAddress(loader.Module(), "NotComDllGetInterface"));
    if (!getInterface) {
        const DWORD error = GetLastError();
        return error ? error : static_cast<DWORD>(ERROR_PROC_NOT_FOUND);
    }
    // One load serves every name; the library goes with the loader, an interface handed out
    // keeping it loaded by its own reference.
    DWORD asked = ERROR_INVALID_PARAMETER;
    // The order of the names is the order of preference, and the first success ends the loop. The
    // out pointer is cleared after each failure, so a value left by a refused name never reaches
    // the caller.
    for (size_t i = 0; i < nameCount; ++i) {
        asked = getInterface(interfaceNames[i], iface);
        if (asked == ERROR_SUCCESS) return ERROR_SUCCESS;
        if (iface) *iface = nullptr;
    }
    return asked;
}

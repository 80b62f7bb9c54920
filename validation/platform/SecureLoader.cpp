/*
 * Loads system libraries by one of two routes, chosen once. SetUpOnce finds out whether the loader
 * knows the search flags and whether the API log key exists. SecureLoadSystemDLL then passes
 * either the system-folder flag or a name joined to the system folder, after logging it.
 * Entry-point lookups and the load itself go through the seams when these are set, and
 * SetLoaderSeams makes the set-up run again.
 */
#include "validation/platform/SecureLoader.h"

#include <atomic>

#include "validation/core/BoundedText.h"
#include "validation/core/TextFormatter.h"
#include "validation/core/ValidationTrace.h"

namespace validation {
namespace {

constexpr wchar_t kApiLogKey[] = L"SOFTWARE\\TORVAN\\MIRROW\\APILOGCALLBACK";
constexpr size_t kOperationUnits = 260;

// Plain once-flags: two threads running the set-up together write the same values.
std::atomic<bool> g_setUpDone{false};
// Zero means the search flags are not supported and the folder must be part of the name.
std::atomic<DWORD> g_searchFlags{LOAD_LIBRARY_SEARCH_SYSTEM32};
std::atomic<bool> g_apiLog{false};
std::atomic<const LoaderSeams*> g_seams{nullptr};
// Seams are copied here, so the caller's struct may go away after SetLoaderSeams returns.
LoaderSeams g_seamCopy;

void SetUpOnce()
{
    // Pairs with the release store at the end: a thread that sees the flag set also sees the
    // finished log and search settings.
    if (g_setUpDone.load(std::memory_order_acquire))
        return;
    HKEY key = nullptr;
    // Only the key's existence matters. It is looked for during set-up, so a key created later has
    // no effect until set-up runs again.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApiLogKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        g_apiLog.store(true);
        RegCloseKey(key);
    }
    DWORD flags = LOAD_LIBRARY_SEARCH_SYSTEM32;
    if (HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll")) {
        if (!BindEntryPoint(kernel32, "SetDefaultDllDirectories")) {
            // Without it LoadLibraryExW knows no search flags: the system folder goes in the name.
            flags = 0;
            Trace(TraceLevel::Info, L"loader: SetDefaultDllDirectories is missing, loading by system folder path");
        }
    }
    g_searchFlags.store(flags);
    g_setUpDone.store(true, std::memory_order_release);
}

}  // namespace

FARPROC BindEntryPoint(HMODULE module, const char* name)
{
    if (const LoaderSeams* seams = g_seams.load(); seams && seams->bind)
        return seams->bind(module, name);
    return GetProcAddress(module, name);
}

void SetLoaderSeams(const LoaderSeams* seams)
{
    if (seams) {
        g_seamCopy = *seams;
        g_seams.store(&g_seamCopy);
    } else {
        g_seams.store(nullptr);
    }
    g_apiLog.store(false);
    g_searchFlags.store(LOAD_LIBRARY_SEARCH_SYSTEM32);
    g_setUpDone.store(false);
}

HMODULE SecureLoadSystemDLL(const wchar_t* fileName)
{
    SetUpOnce();
    if (!fileName)
        return nullptr;
    DWORD flags = g_searchFlags.load();
    wchar_t joined[MAX_PATH];
    const wchar_t* name = fileName;
    size_t length = TextLength(fileName);
    // Names starting with a backslash or carrying a drive colon already state a place and are
    // passed on unchanged.
    if (flags == 0 && length > 2 && fileName[0] != L'\\' && fileName[1] != L':') {
        UINT folder = GetSystemDirectoryW(joined, MAX_PATH);
        if (folder != 0 && folder < MAX_PATH) {
            // A name that does not fit whole is not loaded: a shortened name is another file.
            size_t total = AppendBounded(joined, MAX_PATH, L"\\");
            // With a 19-character system folder the backslash makes total 20, so an 11-character
            // file name must bring the length to exactly 31; anything less means it was cut.
            if (AppendBounded(joined, MAX_PATH, fileName) != total + length) {
                SetLastError(ERROR_FILENAME_EXCED_RANGE);
                return nullptr;
            }
            name = joined;
        }
    }
    // Written before the load, so a failed load is recorded too, under the name actually passed
    // on.
    WriteApiLogEntry(L"SecureLoadSystemDLL", L"FileName", name);
    if (const LoaderSeams* seams = g_seams.load(); seams && seams->load)
        return seams->load(name, nullptr, flags);
    return LoadLibraryExW(name, nullptr, flags);
}

DWORD WriteApiLogEntry(const wchar_t* operation, const wchar_t* valueName, const wchar_t* text)
{
    if (!g_apiLog.load())
        return ERROR_SUCCESS;
    // Saved because the registry calls below may change it.
    DWORD lastError = GetLastError();
    wchar_t operationPart[kOperationUnits + 1];
    CopyBounded(operationPart, kOperationUnits + 1, operation);
    wchar_t* path = FormatAlloc(L"%s\\%s", kApiLogKey, operationPart);
    if (!path)
        return ERROR_OUTOFMEMORY;
    // Deleting the key first clears the previous call's values. A missing key is normal on the
    // first call; other failures stop the entry from being written.
    DWORD result = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path);
    if (result == ERROR_FILE_NOT_FOUND)
        result = ERROR_SUCCESS;
    HKEY key = nullptr;
    if (result == ERROR_SUCCESS)
        result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (result == ERROR_SUCCESS) {
        const wchar_t* value = SafeText(text);
        // REG_SZ sizes are in bytes and include the terminator: three characters give 8.
        result = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                static_cast<DWORD>((TextLength(value) + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
    FreeMemory(path);
    // The log never changes what the load reports.
    SetLastError(lastError);
    return result;
}

}  // namespace validation

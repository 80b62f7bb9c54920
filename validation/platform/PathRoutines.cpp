/*
 * Turns Win32 paths into NT form, tests whether they exist, splits and joins them, and builds file
 * names under an install folder read from the registry. The routines work on caller-owned text;
 * ToNtPath alone returns a new allocation. GetPathAttributes relies on JoinPath for its last
 * attempt at recognising a folder, and PathExists is a thin layer over it. Shared state is limited
 * to the device lookup override, a one-time error mode flag and two cached install folders guarded
 * by their state values.
 */
#include "validation/platform/PathRoutines.h"

#include <atomic>

#include "validation/core/BoundedText.h"
#include "validation/core/TextFormatter.h"
#include "validation/core/ValidationTrace.h"
#include "validation/platform/RegistryHelpers.h"

namespace validation {
namespace {

std::atomic<DosDeviceLookupFn> g_deviceLookup{nullptr};
std::atomic<bool> g_errorModeSet{false};

bool IsSeparator(wchar_t unit)
{
    return unit == L'\\' || unit == L'/';
}

wchar_t* Concatenate(const wchar_t* first, const wchar_t* second)
{
    return FormatAlloc(L"%s%s", first, second);
}

// One cached install folder per value, filled once by whichever thread wins the flag.
struct InstallDirCache {
    std::atomic<int> state{0};  // 0 empty, 1 being filled, 2 set
    wchar_t text[kInstallDirUnits] = {};
};
// Index 1 belongs to flag 1; every other flag value shares index 0.
InstallDirCache g_installDirs[2];

}  // namespace

void SetDosDeviceLookup(DosDeviceLookupFn lookup)
{
    g_deviceLookup.store(lookup);
}

void ForgetInstallDirs()
{
    for (InstallDirCache& cache : g_installDirs)
        cache.state.store(0);
}

wchar_t* ToNtPath(const wchar_t* path)
{
    size_t length = TextLength(path);
    // With "C:\a.txt" and a drive mapped to "\Device\HarddiskVolume3", the result is
    // "\Device\HarddiskVolume3\a.txt". A bare "C:" has nothing behind the colon and takes the
    // prefix route below, as does a drive whose device lookup fails.
    if (length > 2 && path[1] == L':') {
        wchar_t device[3] = {path[0], L':', 0};
        wchar_t target[MAX_PATH];
        DosDeviceLookupFn lookup = g_deviceLookup.load();
        DWORD found = lookup ? lookup(device, target, MAX_PATH) : QueryDosDeviceW(device, target, MAX_PATH);
        if (found != 0 && found <= MAX_PATH) {
            target[MAX_PATH - 1] = 0;
            return Concatenate(target, path + 2);
        }
        Trace(TraceLevel::Info, L"NT path: no device for %s (%u)", device, GetLastError());
    }
    const wchar_t* rest = SafeText(path);
    if (rest[0] == L'\\' && rest[1] == L'\\' && (rest[2] == L'?' || rest[2] == L'.') && rest[3] == L'\\')
        rest += 4;
    // Measured after the prefix is gone, so "\\?\C" is refused just like "C".
    if (BoundedLength(rest, 2) <= 1)
        return nullptr;
    if (rest[0] == L'\\' && rest[1] == L'\\')
        return Concatenate(L"\\??\\UNC\\", rest + 2);
    // One leading backslash is taken as a path already in NT form, and it is only copied.
    if (rest[0] == L'\\')
        return DuplicateText(rest);
    return Concatenate(L"\\??\\", rest);
}

bool GetPathAttributes(const wchar_t* path, DWORD* attributes)
{
    // The error mode is process-wide, so the exchange lets just one caller set it. Without it, a
    // drive with no medium could raise a system dialog instead of returning an error.
    if (!g_errorModeSet.exchange(true))
        SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    wchar_t adjusted[4];
    if (TextLength(path) == 0) {
        path = L".";
    } else if (TextLength(path) == 2 && path[1] == L':') {
        adjusted[0] = path[0];
        adjusted[1] = L':';
        adjusted[2] = L'.';
        adjusted[3] = 0;
        path = adjusted;
    }
    DWORD found = GetFileAttributesW(path);
    if (found == INVALID_FILE_ATTRIBUTES) {
        WIN32_FIND_DATAW data;
        // A file held open exclusively can refuse the attribute query while its folder still lists
        // it, so the directory entry is the second source.
        HANDLE find = FindFirstFileW(path, &data);
        if (find != INVALID_HANDLE_VALUE) {
            FindClose(find);
            found = data.dwFileAttributes;
        } else {
            // A root such as "C:\" has no entry in a parent folder, so its contents are listed
            // instead. A listing that opens, or one that ends with no more files, proves that the
            // folder exists.
            wchar_t pattern[kJoinUnits];
            if (!JoinPath(path, L"*", pattern, kJoinUnits))
                return false;
            find = FindFirstFileW(pattern, &data);
            if (find != INVALID_HANDLE_VALUE)
                FindClose(find);
            else if (GetLastError() != ERROR_NO_MORE_FILES)
                return false;
            found = FILE_ATTRIBUTE_DIRECTORY;
        }
    }
    if (attributes)
        *attributes = found;
    return true;
}

bool PathExists(const wchar_t* path, bool* isFolder)
{
    DWORD attributes = 0;
    if (!GetPathAttributes(path, &attributes))
        return false;
    if (isFolder)
        *isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
}

// Splits without copying: both returned pointers point into `path`. "C:\dir\a.txt" gives root
// length 2, absolute, "a.txt" and ".txt"; "C:a.txt" has the same root length but is relative. A
// missing extension is returned as a pointer to the terminator, not as null. All four outputs are
// optional and stay untouched on failure.
bool SplitPath(const wchar_t* path, size_t* rootLength, bool* absolute, const wchar_t** lastComponent,
               const wchar_t** extension)
{
    if (!path)
        return false;
    size_t root = 0;
    bool isAbsolute = false;
    if (IsSeparator(path[0]) && IsSeparator(path[1])) {
        // \\server\share: neither may be empty.
        size_t at = 2;
        size_t server = at;
        while (path[at] && !IsSeparator(path[at]))
            ++at;
        if (at == server || !path[at])
            return false;
        size_t share = ++at;
        while (path[at] && !IsSeparator(path[at]))
            ++at;
        if (at == share)
            return false;
        // The root ends before the separator that follows the share: 11 units for
        // "\\srv\share\a.txt". The scan below then finds "a.txt" behind that separator.
        root = at;
        isAbsolute = true;
    } else if (IsSeparator(path[0])) {
        isAbsolute = true;
    } else if (path[0] == L':') {
        return false;
    } else if (UpperAscii(path[0]) >= L'A' && UpperAscii(path[0]) <= L'Z' && path[1] == L':') {
        if (path[2] == L':')
            return false;
        root = 2;
        isAbsolute = IsSeparator(path[2]);
    }
    const wchar_t* last = path + root;
    for (const wchar_t* at = path + root; *at; ++at) {
        if (IsSeparator(*at))
            last = at + 1;
    }
    const wchar_t* end = last + TextLength(last);
    const wchar_t* dot = FindLastUnit(last, kNoBound, L'.');
    if (rootLength)
        *rootLength = root;
    if (absolute)
        *absolute = isAbsolute;
    if (lastComponent)
        *lastComponent = last;
    // A dot that opens the name starts no extension, so ".profile" has none, while "a.b.txt"
    // yields ".txt".
    if (extension)
        *extension = dot && dot != last ? dot : end;
    return true;
}

// The output is emptied before the inputs are read, so `folder` and `name` must not point to its
// start.
bool JoinPath(const wchar_t* folder, const wchar_t* name, wchar_t* out, size_t capacity)
{
    if (!out || capacity == 0)
        return false;
    out[0] = 0;
    folder = SafeText(folder);
    name = SafeText(name);
    // Leading separators of the name are dropped, so "C:\a" and "\b" join as "C:\a\b" with a
    // single separator.
    while (IsSeparator(*name))
        ++name;
    size_t folderLength = TextLength(folder);
    bool separator = folderLength != 0 && !IsSeparator(folder[folderLength - 1]);
    size_t total = folderLength + (separator ? 1 : 0) + TextLength(name);
    // The total leaves out the terminator, hence >= and not >. "a" with "b" makes 3 units and
    // needs a capacity of 4.
    if (total >= kJoinUnits || total >= capacity) {
        Trace(TraceLevel::Warning, L"path: %s joined with %s does not fit", folder, name);
        return false;
    }
    CopyBounded(out, capacity, folder);
    if (separator)
        AppendBounded(out, capacity, L"\\");
    AppendBounded(out, capacity, name);
    return true;
}

bool GetMirrowInstallDir(int flag, const wchar_t* fileName, wchar_t* buffer, size_t capacity)
{
    if (!buffer || capacity == 0)
        return false;
    buffer[0] = 0;
    // Readers that find state 0 or 1 go to the registry themselves instead of waiting, and work
    // from their local copy.
    InstallDirCache& cache = g_installDirs[flag == 1 ? 1 : 0];
    wchar_t folder[kInstallDirUnits];
    if (cache.state.load(std::memory_order_acquire) == 2) {
        CopyBounded(folder, kInstallDirUnits, cache.text);
    } else {
        HKEY key = OpenKeyForRead32(HKEY_LOCAL_MACHINE, L"Software\\Torvan\\Mirrow");
        bool read = key && ReadRegistryString(key, flag == 1 ? L"szInstallDir32" : L"szInstallDir64", folder,
                                              kInstallDirUnits);
        CloseRegistryKey(key);
        if (!read)
            return false;
        int empty = 0;
        // Just one thread moves the state from 0 to 1 and writes the shared text; the release
        // store of 2 publishes it complete. A failed registry read leaves the state as it was, so
        // a later call tries again.
        if (cache.state.compare_exchange_strong(empty, 1)) {
            CopyBounded(cache.text, kInstallDirUnits, folder);
            cache.state.store(2, std::memory_order_release);
        }
    }
    size_t folderLength = TextLength(folder);
    size_t nameLength = TextLength(fileName);
    // The 1 is the backslash between folder and name; >= keeps room for the terminator.
    if (folderLength + 1 + nameLength >= capacity) {
        Trace(TraceLevel::Warning, L"install folder: %s with %s does not fit %u units", folder, SafeText(fileName),
              static_cast<unsigned>(capacity));
        return false;
    }
    CopyBounded(buffer, capacity, folder);
    AppendBounded(buffer, capacity, L"\\");
    AppendBounded(buffer, capacity, fileName);
    return true;
}

}  // namespace validation

#include "validation/platform/FileValidation.h"

#include <new>

#include "validation/core/BoundedText.h"
#include "validation/core/ValidationTrace.h"
#include "validation/platform/CatalogVerification.h"
#include "validation/platform/EmbeddedSignature.h"
#include "validation/platform/LocalEngine.h"

namespace validation {
namespace {

// The driver's answer that it cannot reach the file.
constexpr DWORD kDriverUnreachable = 1808;
// A path that cannot be used: a broken quote, or no memory to copy it.
constexpr DWORD kPathNotUsable = ERROR_NOT_ENOUGH_MEMORY;
constexpr DWORD kDigestFromSharedCacheUnverified = 0x4000;
constexpr DWORD kLogicalDriveUnits = 1023;
constexpr uint32_t kMaxResolvedPath = MAX_PATH;
constexpr uint32_t kDriverModesOff = kOptionNoDriverOrSharedCache | kOptionDriverSigningPolicy;

struct FileHandle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~FileHandle()
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
    FileHandle() = default;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    bool Open() const { return handle != INVALID_HANDLE_VALUE; }
};

// What the validation driver and the shared trust cache told about the file. Without a device
// handle they tell nothing, and the steps that ask them do nothing.
struct AssistedAnswer {
    uint32_t digestFlags = 0;
    bool driverVerifyAttempted = false;
};

// The driver-assisted steps. They are only reached with a device handle of the validation driver,
// which no host of this system passes; until the driver link is built they change nothing.
// Steps A1 and A2: the driver's verdict, asked before anything is read.
void AskDriver(const wchar_t*, ValidationEntry*, uint32_t, AssistedAnswer*) {}
// Step A3: the shared trust cache's verdict and digest.
void AskSharedCache(const wchar_t*, ValidationEntry*, uint32_t, AssistedAnswer*) {}
// Step A4: the driver's check of the open file against a digest it supplied.
void VerifyWithDriver(HANDLE, ValidationEntry*, uint32_t, AssistedAnswer*) {}
// Request A5: the driver's translation of a device path; 0 and no path when it has none.
DWORD TranslateWithDriver(const wchar_t*, size_t, std::unique_ptr<wchar_t[]>*)
{
    return 0;
}

std::unique_ptr<wchar_t[]> CopyUnits(const wchar_t* first, size_t firstLength, const wchar_t* rest, size_t restLength)
{
    std::unique_ptr<wchar_t[]> text(new (std::nothrow) wchar_t[firstLength + restLength + 1]);
    if (!text)
        return nullptr;
    MoveUnits(text.get(), first, firstLength);
    MoveUnits(text.get() + firstLength, rest, restLength);
    text[firstLength + restLength] = 0;
    return text;
}

// The drive path of a device path, through the device names of the logical drives; null when no
// drive's device starts the path.
std::unique_ptr<wchar_t[]> MapDevicePath(const wchar_t* path, size_t length, bool* noMemory)
{
    wchar_t drives[kLogicalDriveUnits + 1] = {};
    DWORD units = GetLogicalDriveStringsW(kLogicalDriveUnits, drives);
    if (units == 0 || units > kLogicalDriveUnits) {
        Trace(TraceLevel::Info, L"path: logical drives not listed (%u)", GetLastError());
        return nullptr;
    }
    for (const wchar_t* drive = drives; *drive; drive += TextLength(drive) + 1) {
        wchar_t letter[3] = {drive[0], drive[1], 0};
        wchar_t device[MAX_PATH + 1] = {};
        if (letter[1] != L':' || QueryDosDeviceW(letter, device, MAX_PATH) == 0)
            continue;
        device[MAX_PATH] = 0;
        size_t deviceLength = TextLength(device);
        if (deviceLength == 0 || deviceLength >= length || path[deviceLength] != L'\\' ||
            CompareNoCase(path, deviceLength, device, deviceLength) != 0)
            continue;
        std::unique_ptr<wchar_t[]> mapped = CopyUnits(letter, 2, path + deviceLength, length - deviceLength);
        *noMemory = !mapped;
        return mapped;
    }
    return nullptr;
}

}  // namespace

DWORD ResolveFilePath(const wchar_t* path, size_t length, std::unique_ptr<wchar_t[]>* resolved)
{
    resolved->reset();
    bool quoted = length > 0 && path[0] == L'"';
    if (quoted) {
        if (length < 2 || path[length - 1] != L'"')
            return kPathNotUsable;
        ++path;
        length -= 2;
    }
    if (length > 2 && path[1] == L':') {
        *resolved = CopyUnits(path, length, nullptr, 0);
        return *resolved ? 0 : kPathNotUsable;
    }
    if (Engine().device)
        return TranslateWithDriver(path, length, resolved);
    bool noMemory = false;
    *resolved = MapDevicePath(path, length, &noMemory);
    if (noMemory)
        return kPathNotUsable;
    // The caller keeps the path as given, which must then lose its quotes too.
    if (!*resolved && quoted) {
        *resolved = CopyUnits(path, length, nullptr, 0);
        if (!*resolved)
            return kPathNotUsable;
    }
    return 0;
}

namespace {

// The steps of ValidateFile; the caller's file key only matters to the driver's steps.
BOOL JudgeFile(const wchar_t* path, uint32_t pathLength, ValidationEntry* entry, uint32_t options)
{
    entry->fileKey = 0;
    entry->privilegeMask = 0;
    entry->statusFlags = 0;
    const LocalEngine& engine = Engine();
    if (!engine.trust)
        return FALSE;
    std::unique_ptr<wchar_t[]> copy = CopyUnits(path, pathLength, nullptr, 0);
    if (!copy) {
        entry->statusFlags = kStatusUndetermined;
        return FALSE;
    }
    const TrustApiTable& api = *engine.trust;
    AssistedAnswer assisted;
    bool assistedMode = engine.device && !(options & kDriverModesOff);
    if (assistedMode)
        AskDriver(copy.get(), entry, options, &assisted);

    std::unique_ptr<wchar_t[]> resolved;
    DWORD code = ResolveFilePath(copy.get(), pathLength, &resolved);
    if (code == kDriverUnreachable) {
        entry->statusFlags = kStatusNotTrusted;
        entry->trustResult = static_cast<int32_t>(code);
        return FALSE;
    }
    if (code != 0) {
        entry->statusFlags = kStatusUndetermined;
        return FALSE;
    }
    const wchar_t* filePath = resolved ? resolved.get() : copy.get();
    CopyBounded(entry->path, kTextUnits, filePath);
    if (TextLength(filePath) > kMaxResolvedPath) {
        Trace(TraceLevel::Info, L"validate: path over %u characters", kMaxResolvedPath);
        return FALSE;
    }
    if (assistedMode)
        AskSharedCache(filePath, entry, options, &assisted);

    // Read and delete sharing only: no writer can change the file between the steps that judge
    // it, and a file some process is writing is not judged at all.
    FileHandle file;
    if (!(options & kOptionSuppliedDigestOnly)) {
        file.handle = CreateFileW(filePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!file.Open()) {
            Trace(TraceLevel::Info, L"validate: %s not opened (%u)", filePath, GetLastError());
            return FALSE;
        }
        if ((options & kOptionGiveUpOnDigestFlag4000) && (assisted.digestFlags & kDigestFromSharedCacheUnverified))
            return FALSE;
    }
    HANDLE handle = file.Open() ? file.handle : nullptr;
    if (engine.device)
        VerifyWithDriver(handle, entry, options, &assisted);
    if ((assisted.digestFlags & kDigestFromSharedCacheUnverified) && (options & kOptionSuppliedDigestOnly))
        return FALSE;
    if (!assisted.driverVerifyAttempted && !(options & kOptionDriverSigningPolicy) &&
        VerifyEmbeddedSignature(api, handle, filePath, entry, options, engine.cache)) {
        MarkVerified(entry->statusFlags);
        return TRUE;
    }

    // The catalog hash is only computed here, once the embedded signature has not settled the
    // file, so that a signed file is read once. Without the file there is no hash to ask with.
    if (!file.Open())
        return FALSE;
    std::unique_ptr<uint8_t[]> hash;
    DWORD hashLength = 0;
    if (!CalcCatalogHash(api, file.handle, &hash, &hashLength)) {
        DWORD error = GetLastError();
        Trace(TraceLevel::Info, L"validate: no catalog hash (%u)", error);
        if ((error & 0xFFFF) == ERROR_BAD_EXE_FORMAT) {
            entry->privilegeMask = 0;
            entry->statusFlags = kStatusNotTrusted;
        }
        return FALSE;
    }
    if (!VerifyCatalogSignature(filePath, hash.get(), hashLength, entry, options)) {
        if ((options & kOptionDriverSigningPolicy) || entry->statusFlags == 0)
            entry->statusFlags = kStatusNotTrusted;
        return FALSE;
    }
    MarkVerified(entry->statusFlags);
    return TRUE;
}

}  // namespace

BOOL ValidateFile(const wchar_t* path, uint32_t pathLength, uint64_t requestTag, uint64_t fileKey,
                  ValidationEntry* entry, uint32_t options)
{
    (void)fileKey;
    BOOL result = JudgeFile(path, pathLength, entry, options);
    Trace(TraceLevel::Verbose, L"validate: request %llu: result %d, status 0x%X, privileges 0x%X, trust 0x%08X",
          static_cast<unsigned long long>(requestTag), result, entry->statusFlags, entry->privilegeMask,
          static_cast<unsigned>(entry->trustResult));
    return result;
}

}  // namespace validation

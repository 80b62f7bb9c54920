#include "validation/platform/FileValidation.h"

#include <cstring>
#include <new>

#include "validation/core/BoundedText.h"
#include "validation/core/ValidationTrace.h"
#include "validation/platform/CatalogVerification.h"
#include "validation/platform/DriverRequests.h"
#include "validation/platform/EmbeddedSignature.h"
#include "validation/platform/EmbeddedSigner.h"
#include "validation/platform/FileHashing.h"
#include "validation/platform/LocalEngine.h"
#include "validation/platform/OwnedHandle.h"
#include "validation/platform/SharedCacheClient.h"
#include "validation/platform/SharedCacheOperations.h"

namespace validation {
namespace {

// The driver's answer that it cannot reach the file.
// A path that cannot be used: a broken quote, or no memory to copy it.
constexpr DWORD kPathNotUsable = ERROR_NOT_ENOUGH_MEMORY;
constexpr DWORD kLogicalDriveUnits = 1023;
constexpr uint32_t kMaxResolvedPath = MAX_PATH;
constexpr uint32_t kTorvanPrivilege = 0x1;
constexpr uint32_t kSha1DigestBytes = 20;
constexpr uint32_t kDriverModesOff = kOptionNoDriverOrSharedCache | kOptionDriverSigningPolicy;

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

}  // namespace

bool SharedCacheInUse()
{
    return IsSharedCacheInUse() != FALSE;
}

bool RequestDriverAnswer(std::unique_ptr<wchar_t[]>* path, uint32_t* pathLength, uint64_t fileKey,
                         ValidationEntry* entry, uint32_t options, bool cacheInUse, bool followPath,
                         AssistedAnswer* assisted, bool* pathFollowed)
{
    if (pathFollowed)
        *pathFollowed = false;
    DriverTrustAnswer answer;
    if (!QueryDriverTrust(path->get(), *pathLength, fileKey, options | (cacheInUse ? kOptionSharedCacheInUse : 0),
                          &answer))
        return false;
    assisted->driverAnswered = true;
    assisted->answeredWhileCacheInUse = cacheInUse;
    if (!TakeDriverAnswer(answer, entry))
        return true;
    if (followPath && answer.pathGiven) {
        size_t units = TextLength(answer.path);
        std::unique_ptr<wchar_t[]> given = CopyUnits(answer.path, units, nullptr, 0);
        if (given) {
            *path = std::move(given);
            *pathLength = static_cast<uint32_t>(units);
            if (pathFollowed)
                *pathFollowed = true;
        }
    }
    if (answer.digestFlags) {
        assisted->digestFlags = answer.digestFlags;
        std::memcpy(assisted->digest, answer.digest, sizeof assisted->digest);
    }
    return true;
}

namespace {

// The driver's verdict, asked before anything is read. Its resolved path
// replaces `path`. True when the verdict ends ValidateFile, with the result in *result.
bool AskDriver(std::unique_ptr<wchar_t[]>* path, uint32_t* pathLength, uint64_t fileKey, ValidationEntry* entry,
               uint32_t options, AssistedAnswer* assisted, BOOL* result)
{
    if (!RequestDriverAnswer(path, pathLength, fileKey, entry, options, SharedCacheInUse(), true, assisted))
        return false;
    if (!(entry->statusFlags & (kStatusNotTrusted | kStatusVerified)))
        return false;
    assisted->driverDefinite = true;
    CopyBounded(entry->path, kTextUnits, path->get());
    bool verified = (entry->statusFlags & kStatusVerified) != 0;
    if (verified)
        *result = TRUE;
    // With option 0x1 a verified file is judged again by the steps that follow.
    return !verified || !(options & kOptionRecheckDriverVerdict);
}

}  // namespace

bool SharedCacheEndsRequest(const wchar_t* path, uint64_t callerKey, ValidationEntry* entry, uint32_t options,
                            AssistedAnswer* assisted)
{
    uint32_t flags = 0;
    uint8_t digest[kCacheDigestSize] = {};
    int code = 0;
    if (QuerySharedCacheEntry(path, entry->fileKey, &flags, digest, &code)) {
        assisted->digestFlags = flags;
        std::memset(assisted->digest, 0, sizeof assisted->digest);
        std::memcpy(assisted->digest, digest, sizeof digest);
        assisted->digestFromCache = true;
        return false;
    }
    if (code == kSharedCacheStop)
        return true;
    // The cache could not read the file the driver named while it counted on the cache: the
    // driver is asked once more on its own.
    if (code == ERROR_SHARING_VIOLATION && assisted->driverAnswered && assisted->answeredWhileCacheInUse) {
        uint32_t length = static_cast<uint32_t>(TextLength(path));
        std::unique_ptr<wchar_t[]> again = CopyUnits(path, length, nullptr, 0);
        if (again)
            RequestDriverAnswer(&again, &length, callerKey, entry, options, false, false, assisted);
    }
    return false;
}

namespace {

// The signer of the signature blob the driver hands out, judged here. Only an accepted
// signer makes the result TRUE; a rejected one leaves the file to the catalog step. True when
// the step ends ValidateFile.
bool VerifyWithDriver(const TrustApiTable& api, HANDLE file, const wchar_t* path, uint64_t requestTag,
                      ValidationEntry* entry, uint32_t options, AssistedAnswer* assisted, BOOL* result)
{
    assisted->driverVerifyAttempted = true;
    SignatureBlob blob;
    if (!GetSignatureBlob(file, path, TextLength(path), requestTag, entry->fileKey, false, &blob))
        return false;
    ParsedSignedData parsed;
    uint32_t code = ParseCertificateTable(blob.bytes.get(), blob.size, false, &parsed);
    uint32_t maskBefore = entry->privilegeMask;
    // The judgement rewrites the flags; whether the driver found the file is read before it.
    bool driverFound = (entry->statusFlags & kStatusFromDriver) != 0;
    bool accepted = code == 0 && VerifyEmbeddedSigner(api, &parsed, entry, options, Engine().cache) &&
                    (entry->statusFlags & kStatusVerified);
    FreeParsedSignedData(&parsed);
    if (!accepted) {
        Trace(TraceLevel::Info, L"validate: the driver's signature of %s not accepted (%u)", path, code);
        return false;
    }
    *result = TRUE;
    bool driverVouched = !(maskBefore & kTorvanPrivilege) && driverFound;
    if (!HoldsAnyPrivilege(entry->privilegeMask) && !driverVouched)
        return false;
    StoreChainInSharedCache(path, entry);
    return true;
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

bool SuppliedDigestIsCatalogHash(uint32_t digestFlags, bool cacheInUse)
{
    bool given = (digestFlags & kDigestSupplied) || ((digestFlags & kDigestWithoutValidCacheDigest) && cacheInUse);
    return given && (digestFlags & kHashAlgorithmMask) == kDigestSha1;
}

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
    // A driver that cannot translate the path leaves it to the drives, as without a driver.
    if (Engine().device) {
        DWORD code = TranslateDevicePath(path, length, resolved);
        if (code != 0 || *resolved)
            return code;
    }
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

// The steps of ValidateFile. `result` becomes TRUE when a step verifies the file, and ending
// means returning it.
BOOL JudgeFile(OwnedHandle& file, const wchar_t* path, uint32_t pathLength, uint64_t requestTag, uint64_t fileKey,
               ValidationEntry* entry, uint32_t options)
{
    BOOL result = FALSE;
    entry->fileKey = 0;
    entry->privilegeMask = 0;
    entry->statusFlags = 0;
    const LocalEngine& engine = Engine();
    if (!engine.trust)
        return result;
    std::unique_ptr<wchar_t[]> copy = CopyUnits(path, pathLength, nullptr, 0);
    if (!copy) {
        entry->statusFlags = kStatusUndetermined;
        return result;
    }
    const TrustApiTable& api = *engine.trust;
    AssistedAnswer assisted;
    bool assistedMode = engine.device && !(options & kDriverModesOff);
    if (assistedMode && AskDriver(&copy, &pathLength, fileKey, entry, options, &assisted, &result))
        return result;

    std::unique_ptr<wchar_t[]> resolved;
    DWORD code = ResolveFilePath(copy.get(), pathLength, &resolved);
    if (code == kDriverRefusesFile) {
        entry->statusFlags = kStatusNotTrusted;
        entry->trustResult = static_cast<int32_t>(code);
        return result;
    }
    if (code != 0) {
        entry->statusFlags = kStatusUndetermined;
        return result;
    }
    const wchar_t* filePath = resolved ? resolved.get() : copy.get();
    CopyBounded(entry->path, kTextUnits, filePath);
    if (TextLength(filePath) > kMaxResolvedPath) {
        Trace(TraceLevel::Info, L"validate: path over %u characters", kMaxResolvedPath);
        return result;
    }
    if (assistedMode && SharedCacheEndsRequest(filePath, fileKey, entry, options, &assisted))
        return result;

    // A SHA-1 digest the driver or the shared cache supplied stands for the catalog hash; one the
    // cache gave, or the driver while the cache was not in use, spares reading the file.
    bool cacheInUse = SharedCacheInUse();
    bool digestUsable = SuppliedDigestIsCatalogHash(assisted.digestFlags, cacheInUse);
    bool digestSparesFile =
        digestUsable && (assisted.digestFromCache || (assisted.driverAnswered && !assisted.answeredWhileCacheInUse));

    // A caller that reads the file after the judgement keeps the handle, and so reads the version
    // that was judged.
    if (!(options & kOptionSuppliedDigestOnly) && !digestSparesFile) {
        if (!file)
            file = OpenForCheck(filePath);
        if (!file)
            return result;
        if ((options & kOptionGiveUpWithoutValidCacheDigest) && (assisted.digestFlags & kDigestWithoutValidCacheDigest))
            return result;
    }
    const HANDLE handle = file.Get();
    if (assisted.driverAnswered && !(assisted.digestFlags & (kDigestCacheRecordMarked | kDigestWithoutValidCacheDigest)) &&
        !(options & kOptionDriverSigningPolicy)) {
        // The driver's definite answer with the cache in use comes with the cache's signer names.
        if (assisted.driverDefinite && cacheInUse && ReadSharedCacheSigner(filePath, entry) != 0)
            return result;
        if (VerifyWithDriver(api, handle, filePath, requestTag, entry, options, &assisted, &result))
            return result;
    }
    if ((assisted.digestFlags & kDigestWithoutValidCacheDigest) && (options & kOptionSuppliedDigestOnly))
        return result;
    if (!assisted.driverVerifyAttempted && !(options & kOptionDriverSigningPolicy) &&
        VerifyEmbeddedSignature(api, handle, filePath, entry, options, engine.cache)) {
        MarkVerified(entry->statusFlags);
        return TRUE;
    }
    if (cacheInUse && (assisted.digestFlags & kDigestWithoutValidCacheDigest)) {
        MarkNotTrusted(entry->statusFlags);
        entry->trustResult = static_cast<int32_t>(TRUST_E_SUBJECT_FORM_UNKNOWN);
    }

    // The catalog hash is only computed here, once the embedded signature has not settled the
    // file, so that a signed file is read once. Without the file or a digest there is no hash.
    std::unique_ptr<uint8_t[]> hash;
    DWORD hashLength = 0;
    if (digestUsable) {
        hash.reset(new (std::nothrow) uint8_t[kSha1DigestBytes]);
        if (!hash)
            return result;
        std::memcpy(hash.get(), assisted.digest, kSha1DigestBytes);
        hashLength = kSha1DigestBytes;
    } else if (!file) {
        return result;
    } else if (!CalcCatalogHash(api, handle, &hash, &hashLength)) {
        DWORD error = GetLastError();
        Trace(TraceLevel::Info, L"validate: no catalog hash (%u)", error);
        if ((error & 0xFFFF) == ERROR_BAD_EXE_FORMAT) {
            entry->privilegeMask = 0;
            entry->statusFlags = kStatusNotTrusted;
        }
        return result;
    }
    if (!VerifyCatalogSignature(filePath, hash.get(), hashLength, entry, options)) {
        if ((options & kOptionDriverSigningPolicy) || entry->statusFlags == 0)
            entry->statusFlags = kStatusNotTrusted;
        return result;
    }
    MarkVerified(entry->statusFlags);
    return TRUE;
}

}  // namespace

OwnedHandle OpenForCheck(const wchar_t* path)
{
    OwnedHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        Trace(TraceLevel::Info, L"validate: \"%s\" cannot be opened for judging (%u)", path, GetLastError());
    return file;
}

BOOL ValidateFile(const wchar_t* path, uint32_t pathLength, uint64_t requestTag, uint64_t fileKey,
                  ValidationEntry* entry, uint32_t options)
{
    OwnedHandle file;
    return ValidateFileThrough(&file, path, pathLength, requestTag, fileKey, entry, options);
}

BOOL ValidateFileThrough(OwnedHandle* file, const wchar_t* path, uint32_t pathLength, uint64_t requestTag,
                         uint64_t fileKey, ValidationEntry* entry, uint32_t options)
{
    BOOL result = JudgeFile(*file, path, pathLength, requestTag, fileKey, entry, options);
    Trace(TraceLevel::Verbose, L"validate: request %llu: result %d, status 0x%X, privileges 0x%X, trust 0x%08X",
          static_cast<unsigned long long>(requestTag), result, entry->statusFlags, entry->privilegeMask,
          static_cast<unsigned>(entry->trustResult));
    return result;
}

}  // namespace validation

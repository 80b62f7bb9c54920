/*
 * Settles a file's trust through the catalogs that list its hash. VerifyCatalogSignature turns the
 * hash into a member tag, tries the cache, then walks the subsystems with CatalogSearch. For each
 * catalog found, CatalogMemberCheck calls WinVerifyTrust and JudgeCatalog turns the result into
 * flags and privileges in the shared ValidationEntry, which later steps read and may overwrite.
 * File protection is asked after the search, and the answer is cached last.
 */
#include "validation/platform/CatalogVerification.h"

#include <mscat.h>
#include <softpub.h>

#include <cstring>
#include <new>

#include "validation/core/BoundedText.h"
#include "validation/core/ValidationTrace.h"
#include "validation/platform/ApiTables.h"
#include "validation/platform/LocalEngine.h"
#include "validation/platform/SignerExamination.h"

namespace validation {
namespace {

constexpr wchar_t kCatalogErrorLog[] = L"\\System32\\CatRoot2\\dberr.txt";

// On failure the path is left empty, which ErrorLogSnapshot takes as no log to look at.
void ErrorLogPath(wchar_t* path, size_t capacity)
{
    path[0] = 0;
    UINT length = GetWindowsDirectoryW(path, static_cast<UINT>(capacity));
    // A return value of at least the capacity is the size needed, not a length written, so the
    // buffer holds no usable path.
    if (length == 0 || length >= capacity) {
        path[0] = 0;
        return;
    }
    AppendBounded(path, capacity, kCatalogErrorLog);
}

// An empty path or an unreadable log gives an all-zero snapshot. A log that first appears during a
// search therefore differs from its earlier snapshot.
WIN32_FILE_ATTRIBUTE_DATA ErrorLogSnapshot(const wchar_t* path)
{
    WIN32_FILE_ATTRIBUTE_DATA snapshot{};
    if (path[0] && !GetFileAttributesExW(path, GetFileExInfoStandard, &snapshot))
        snapshot = WIN32_FILE_ATTRIBUTE_DATA{};
    return snapshot;
}

bool UnderSystemFolder(const wchar_t* path)
{
    wchar_t system[MAX_PATH];
    UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    // The length test comes first so that a path shorter than the system folder is turned down
    // without comparing past its end. With "C:\Windows\System32" the first 19 characters are
    // compared, ignoring case.
    return BoundedLength(path, length) == length && CompareNoCase(path, length, system, length) == 0;
}

// One catalog's answer, by the outcome table; true when it verified the file.
bool JudgeCatalog(const TrustApiTable& api, LONG result, HANDLE state, ValidationEntry* entry, uint32_t options)
{
    // Cases that break go on to the signer examination and count as verified; cases that return
    // false let the search try the next catalog.
    switch (static_cast<HRESULT>(result)) {
    case S_OK:
        entry->statusFlags = kStatusChainTrusted;
        break;
    // These results leave the chain unvouched for but do not reject the catalog: the flags start
    // from 0 and the signer's privileges can still add kStatusChainTrusted below.
    case CERT_E_EXPIRED:
    case CRYPT_E_SECURITY_SETTINGS:
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case CERT_E_REVOKED:
    case CERT_E_REVOCATION_FAILURE:
        entry->statusFlags = 0;
        break;
    case TRUST_E_EXPLICIT_DISTRUST:
    case TRUST_E_SUBJECT_NOT_TRUSTED:
        MarkNotTrusted(entry->statusFlags);
        return false;
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_PROVIDER_UNKNOWN:
        Trace(TraceLevel::Info, L"catalog: not signed or no provider (last error 0x%08X)",
              static_cast<unsigned>(GetLastError()));
        MarkNotTrusted(entry->statusFlags);
        return false;
    case TRUST_E_SYSTEM_ERROR:
        // A strict caller gets a rejection. Otherwise the all-ones mask, if it still stands at the
        // end, makes VerifyCatalogSignature return TRUE.
        if (options & kOptionStrict) {
            MarkNotTrusted(entry->statusFlags);
        } else {
            entry->statusFlags |= kStatusSystemError;
            entry->privilegeMask = kPrivilegeUndetermined;
        }
        return false;
    // The flags and privileges stay as they were; the caller has already stored the raw result in
    // trustResult.
    default:
        Trace(TraceLevel::Info, L"catalog: not settled (0x%08X)", static_cast<unsigned>(result));
        return false;
    }
    // This needs the trust state still open, which holds because the CatalogMemberCheck in
    // VerifyInCatalog outlives this call.
    ExamineCertificates(api, state, entry, options, Engine().cache);
    // A recognised signer stands in for a trusted chain: after CERT_E_UNTRUSTEDROOT the flags
    // begin at 0, yet a privilege found here sets kStatusChainTrusted.
    if (HoldsAnyPrivilege(entry->privilegeMask))
        entry->statusFlags |= kStatusChainTrusted;
    entry->statusFlags |= kStatusVerified;
    return true;
}

// Asks WinVerifyTrust about the file's member in one catalog and closes the trust state again.
bool VerifyInCatalog(const TrustApiTable& api, const wchar_t* catalogPath, const wchar_t* tag, const uint8_t* hash,
                     uint32_t hashLength, ValidationEntry* entry, uint32_t options)
{
    const GUID action = (options & kOptionDriverSigningPolicy) ? GUID(DRIVER_ACTION_VERIFY)
                                                                : GUID(WINTRUST_ACTION_GENERIC_VERIFY_V2);
    // The constructor does the verification and the destructor closes the state, so the object
    // must live until JudgeCatalog has returned.
    CatalogMemberCheck check(api, action, catalogPath, tag, hash, hashLength, options);
    entry->trustResult = check.Result();
    return JudgeCatalog(api, check.Result(), check.State(), entry, options);
}

// Every catalog of one subsystem that holds the hash, until one verifies the file.
bool SearchSubsystem(const TrustApiTable& api, const GUID& subsystem, const wchar_t* tag, const uint8_t* hash,
                     uint32_t hashLength, ValidationEntry* entry, uint32_t options, bool* catalogSeen)
{
    CatalogSearch search(api, subsystem, hash, hashLength);
    if (!search.Opened()) {
        Trace(TraceLevel::Info, L"catalog: no admin context (%u)", GetLastError());
        return false;
    }
    bool verified = false;
    HCATINFO catalog = nullptr;
    // Testing verified before calling Next stops the search at the catalog that verified the file,
    // without fetching another.
    while (!verified && (catalog = search.Next()) != nullptr) {
        *catalogSeen = true;
        CATALOG_INFO info{};
        info.cbStruct = sizeof info;
        if (!api.CryptCATCatalogInfoFromContext(catalog, &info, 0)) {
            // The catalog has already been counted as seen, so skipping it here still turns off
            // the error log comparison in VerifyCatalogSignature.
            Trace(TraceLevel::Info, L"catalog: no catalog information (%u)", GetLastError());
            continue;
        }
        verified = VerifyInCatalog(api, info.wszCatalogFile, tag, hash, hashLength, entry, options);
    }
    return verified;
}

// Windows File Protection vouches for the files it guards; a missing entry point vouches for none.
void AskFileProtection(const wchar_t* path, ValidationEntry* entry, uint32_t options)
{
    SfcIsFileProtectedFn isProtected = Sfc().SfcIsFileProtected;
    if (!isProtected || !isProtected(nullptr, path) || (options & kOptionStrict))
        return;
    // The assignment replaces what the catalogs left. The file stays marked not trusted, but the
    // undetermined mask makes the final answer TRUE.
    entry->statusFlags = kStatusProtectedFile | kStatusNotTrusted;
    entry->privilegeMask = kPrivilegeUndetermined;
}

// Stores the answer under the member tag, tied to the signer's certificate record. Without such a
// record nothing is stored and the next call searches again.
void CacheAnswer(CatalogCache* cache, const wchar_t* path, const wchar_t* tag, uint32_t tagLength,
                 const ValidationEntry* entry)
{
    bool verified = (entry->statusFlags & kStatusVerified) != 0;
    // The system folder changes under updates: its rejections are asked again every time.
    if (!verified && UnderSystemFolder(path))
        return;
    // A member keeps only whether it was verified; an answer whose chain nobody vouches for would
    // come back from it as plainly verified, so it is asked again every time.
    if (verified && VouchedForByNobody(*entry))
        return;
    CertificateRecord* record = FindCachedCertificate(cache, entry->signerKey);
    if (!record)
        return;
    if (!AddCachedMember(cache, tag, tagLength, verified ? 1 : 0, record))
        Trace(TraceLevel::Info, L"catalog: answer not cached");
    // FindCachedCertificate handed out a reference, which is given back whether or not the member
    // was added.
    ReleaseRecord(record);
}

}  // namespace

// The order matters: the driver signing policy searches index 0 alone.
const GUID kCatalogSubsystems[2] = {
    DRIVER_ACTION_VERIFY,
    {0x127D0A1D, 0x4EF2, 0x11D1, {0x86, 0x08, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}},
};

// Writes the high half of each byte first, so the bytes 3F A0 become "3FA0": four characters plus
// the terminator, five in all.
std::unique_ptr<wchar_t[]> CatalogMemberTag(const uint8_t* hash, uint32_t length)
{
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    std::unique_ptr<wchar_t[]> tag(new (std::nothrow) wchar_t[size_t{length} * 2 + 1]);
    if (!tag)
        return nullptr;
    for (uint32_t i = 0; i < length; ++i) {
        tag[2 * i] = kDigits[hash[i] >> 4];
        tag[2 * i + 1] = kDigits[hash[i] & 0xF];
    }
    tag[size_t{length} * 2] = 0;
    return tag;
}

// The structure keeps the pointers to path, tag and hash without copying them, so the caller's
// buffers must outlive the object.
CatalogMemberCheck::CatalogMemberCheck(const TrustApiTable& api, const GUID& action, const wchar_t* catalogPath,
                                       const wchar_t* tag, const uint8_t* hash, uint32_t hashLength,
                                       uint32_t options)
    : api_(api), action_(action)
{
    member_.cbStruct = sizeof member_;
    member_.pcwszCatalogFilePath = catalogPath;
    member_.pcwszMemberTag = tag;
    member_.pbCalculatedFileHash = const_cast<BYTE*>(hash);
    member_.cbCalculatedFileHash = hashLength;
    // data_ has no initializer of its own, so the general setup comes before the catalog choice
    // and the revocation settings.
    InitTrustData(&data_);
    data_.dwUnionChoice = WTD_CHOICE_CATALOG;
    data_.pCatalog = &member_;
    SetRevocationChecks(&data_, options);
    // INVALID_HANDLE_VALUE as the window tells WinVerifyTrust that no user is present, so it shows
    // no dialogs.
    result_ = api_.WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
}

CatalogMemberCheck::~CatalogMemberCheck()
{
    CloseTrustState(api_, &action_, &data_);
}

CatalogSearch::CatalogSearch(const TrustApiTable& api, const GUID& subsystem, const uint8_t* hash,
                             uint32_t hashLength)
    : api_(api), hash_(const_cast<BYTE*>(hash)), hashLength_(hashLength)
{
    if (!api_.CryptCATAdminAcquireContext(&admin_, &subsystem, 0))
        admin_ = nullptr;
}

// The catalog goes first because releasing it needs the admin context it came from.
CatalogSearch::~CatalogSearch()
{
    if (catalog_)
        api_.CryptCATAdminReleaseCatalogContext(admin_, catalog_, 0);
    if (admin_)
        api_.CryptCATAdminReleaseContext(admin_, 0);
}

HCATINFO CatalogSearch::Next()
{
    if (!admin_)
        return nullptr;
    // Each call releases the catalog before it, so only the one the search stops at is left.
    HCATINFO next = api_.CryptCATAdminEnumCatalogFromHash(admin_, hash_, hashLength_, 0, catalog_ ? &catalog_ : nullptr);
    // Null is stored at the end as well. The enumeration has released the previous catalog by
    // then, and keeping its handle would make the destructor release it twice.
    catalog_ = next;
    return next;
}

// A cached answer and a search both end in the same check of the privilege mask. Without a tag or
// a trust table the result is FALSE and the entry is untouched.
BOOL VerifyCatalogSignature(const wchar_t* path, const uint8_t* hash, uint32_t hashLength, ValidationEntry* entry,
                            uint32_t options)
{
    LocalEngine& engine = Engine();
    std::unique_ptr<wchar_t[]> tag = CatalogMemberTag(hash, hashLength);
    if (!tag || !engine.trust)
        return FALSE;
    const TrustApiTable& api = *engine.trust;
    // Two digits stand for one byte, so a 20-byte hash has a 40-character tag; the terminator is
    // not counted.
    uint32_t tagLength = hashLength * 2;
    // The driver policy uses another action and a single subsystem, so its answers are neither
    // read from the cache nor written to it.
    bool useCache = !(options & kOptionDriverSigningPolicy) && engine.cache;

    BOOL result = FALSE;
    CachedMember cached{};
    if (useCache && FindCachedMember(engine.cache, tag.get(), tagLength, &cached)) {
        entry->privilegeMask = cached.record->privilegeFlags;
        CopyBounded(entry->signerSubject, kTextUnits, cached.subject);
        CopyBounded(entry->signerIssuer, kTextUnits, cached.issuer);
        std::memcpy(entry->signerKey, cached.record->key, sizeof entry->signerKey);
        entry->statusFlags |= cached.record->chainFlags;
        result = cached.verified != 0;
        // The record is released only after its key, flags and privileges have been copied into
        // the entry.
        ReleaseRecord(cached.record);
    } else {
        bool catalogSeen = false;
        bool verified = false;
        {
            // The inner block ends the lock before file protection and the cache are asked.
            CatalogLockScope locked;
            wchar_t errorLog[MAX_PATH];
            ErrorLogPath(errorLog, MAX_PATH);
            unsigned subsystems = (options & kOptionDriverSigningPolicy) ? 1 : 2;
            for (unsigned index = 0; index < subsystems && !verified; ++index) {
                // Taken anew for each subsystem, so a log change during the first search is not
                // blamed on the second.
                WIN32_FILE_ATTRIBUTE_DATA before = ErrorLogSnapshot(errorLog);
                verified = SearchSubsystem(api, kCatalogSubsystems[index], tag.get(), hash, hashLength, entry, options,
                                           &catalogSeen);
                // catalogSeen is not reset between subsystems: a catalog found in the first also
                // skips this comparison for the second.
                if (catalogSeen)
                    continue;
                // A catalog database that logged an error may have hidden the file's catalog.
                WIN32_FILE_ATTRIBUTE_DATA after = ErrorLogSnapshot(errorLog);
                // The structure is made of DWORD-sized fields without padding, so comparing bytes
                // is exact. A log growing from 1200 to 1260 bytes differs in its size field, for
                // example.
                if (std::memcmp(&before, &after, sizeof before) != 0) {
                    if (options & kOptionStrict) {
                        MarkNotTrusted(entry->statusFlags);
                    } else {
                        entry->statusFlags |= kStatusCatalogChanged;
                        entry->privilegeMask = kPrivilegeUndetermined;
                    }
                }
            }
        }
        // Asked when the file was rejected or nothing set a flag; a verified file has
        // kStatusVerified and, unless also marked not trusted, skips this.
        if ((entry->statusFlags & kStatusNotTrusted) || entry->statusFlags == 0)
            AskFileProtection(path, entry, options);
        // A file found in no catalog is not cached, so a catalog installed later is noticed on the
        // next call. Undetermined answers are left out too.
        if (catalogSeen && useCache && entry->privilegeMask != kPrivilegeUndetermined && entry->statusFlags != 0)
            CacheAnswer(engine.cache, path, tag.get(), tagLength, entry);
        result = verified;
    }
    // The mask may come from a cached record, a system error, a changed log or file protection;
    // whichever it was, the caller gets TRUE with kStatusUndetermined.
    if (entry->privilegeMask == kPrivilegeUndetermined) {
        entry->statusFlags |= kStatusUndetermined;
        result = TRUE;
    }
    return result;
}

// Asks for the hash size with a null buffer, then calls again for the bytes. The outputs are
// assigned only once both calls have succeeded.
bool CalcCatalogHash(const TrustApiTable& api, HANDLE file, std::unique_ptr<uint8_t[]>* hash, DWORD* length)
{
    // The hash covers the whole file wherever an earlier step left the handle's position.
    LARGE_INTEGER start{};
    SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    DWORD size = 0;
    // The sizing call may succeed or report ERROR_INSUFFICIENT_BUFFER; either way the size is what
    // the next step checks.
    if (!api.CryptCATAdminCalcHashFromFileHandle(file, &size, nullptr, 0) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return false;
    // The sizing call may have succeeded without setting an error, so one is set here for the
    // caller to read.
    if (size == 0) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
    if (!bytes) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (!api.CryptCATAdminCalcHashFromFileHandle(file, &size, bytes.get(), 0))
        return false;
    *hash = std::move(bytes);
    *length = size;
    return true;
}

}  // namespace validation

#include "validation/platform/EmbeddedSignature.h"

#include <wintrust.h>
#include <softpub.h>

#include <memory>
#include <new>

#include "validation/core/ByteSource.h"
#include "validation/core/DerReader.h"
#include "validation/core/PeReader.h"
#include "validation/core/SignedDataReader.h"
#include "validation/core/ValidationTrace.h"
#include "validation/platform/FileHashing.h"
#include "validation/platform/OsVersion.h"
#include "validation/platform/OwnedHandle.h"
#include "validation/platform/PeFileReader.h"
#include "validation/platform/SharedCacheOperations.h"
#include "validation/platform/SignerExamination.h"

namespace validation {
namespace {

constexpr DWORD kFileInfoSize = 32;
constexpr uint32_t kFirstVersionWithSha2 = 6000;
// A certificate table larger than this is not read for its digest algorithm.
constexpr uint32_t kMaxCertificateTable = 16 * 1024 * 1024;

bool Accept(const TrustApiTable& api, HANDLE state, ValidationEntry* entry, CatalogCache* cache)
{
    ExamineCertificates(api, state, entry, 0, cache);
    if (HoldsAnyPrivilege(entry->privilegeMask))
        entry->statusFlags |= kStatusChainTrusted;
    MarkVerified(entry->statusFlags);
    return true;
}

// The file's certificate table as its security directory gives it, at most `limit` bytes of it;
// null when the file has none or it cannot be read.
std::unique_ptr<uint8_t[]> ReadCertificateTable(HANDLE file, uint32_t limit, uint32_t* size)
{
    *size = 0;
    PeReader reader;
    InitPeReaderForFile(&reader, file);
    DataDirectory directory;
    if (!GetDataDirectory(&reader, kCertificateDirectory, &directory, 0) || directory.size == 0)
        return nullptr;
    const uint32_t wanted = directory.size < limit ? directory.size : limit;
    std::unique_ptr<uint8_t[]> table(new (std::nothrow) uint8_t[wanted]);
    uint32_t got = 0;
    if (!table || !StatusOk(ReadChecked(&reader, table.get(), wanted, directory.address, &got)) || got != wanted)
        return nullptr;
    *size = wanted;
    return table;
}

// Whether the file's signature has a digest older trust providers cannot verify; false when the
// certificate table or the signature cannot be read, so that the provider decides.
bool SignedWithUnverifiableDigest(HANDLE file)
{
    PeReader reader;
    InitPeReaderForFile(&reader, file);
    DataDirectory directory;
    if (!GetDataDirectory(&reader, kCertificateDirectory, &directory, 0) || directory.size > kMaxCertificateTable)
        return false;
    uint32_t size = 0;
    std::unique_ptr<uint8_t[]> table = ReadCertificateTable(file, kMaxCertificateTable, &size);
    uint8_t digest[64];
    uint64_t length = 0;
    uint32_t flags = 0;
    if (!table || !GetAuthenticodeDigest(table.get(), size, digest, sizeof digest, &length, &flags))
        return false;
    uint32_t algorithm = flags & kHashAlgorithmMask;
    return algorithm != kDigestMd5 && algorithm != kDigestSha1;
}

// Whether the file's certificate table announces an entry other than PKCS #7 signed data of a
// known revision. Such a file holds no signature this library accepts, and the trust provider
// must never see it: some fall over it and take the host down. A table that cannot be read is
// left to the provider, which cannot read it either.
bool CarriesOtherThanSignedData(HANDLE file, const wchar_t* path)
{
    OwnedHandle opened;
    if (!file) {
        opened = OwnedHandle(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        file = opened.Get();
        if (!file)
            return false;
    }
    uint32_t size = 0;
    std::unique_ptr<uint8_t[]> table = ReadCertificateTable(file, kMaxCertificateTable, &size);
    return table && !AnnouncesOnlySignedData(table.get(), size);
}

}  // namespace

bool VerifyEmbeddedSignature(const TrustApiTable& api, HANDLE file, const wchar_t* path, ValidationEntry* entry,
                             uint32_t options, CatalogCache* cache)
{
    // An unknown version (0) is left to the trust provider.
    uint32_t version = GetOsVersionCode(nullptr, nullptr, nullptr);
    if (version != 0 && version < kFirstVersionWithSha2 && SignedWithUnverifiableDigest(file)) {
        Trace(TraceLevel::Info, L"embedded signature: digest not verifiable on this Windows version");
        entry->statusFlags = kStatusNotTrusted;
        return false;
    }
    if (CarriesOtherThanSignedData(file, path)) {
        Trace(TraceLevel::Info, L"embedded signature: the certificate table holds other than PKCS #7 signed data");
        entry->trustResult = static_cast<int32_t>(TRUST_E_NOSIGNATURE);
        MarkNotTrusted(entry->statusFlags);
        return false;
    }
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = kFileInfoSize;
    fileInfo.pcwszFilePath = path;
    fileInfo.hFile = file;
    WINTRUST_DATA data;
    InitTrustData(&data);
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    SetRevocationChecks(&data, options);
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    HWND noWindow = static_cast<HWND>(INVALID_HANDLE_VALUE);
    LONG result = api.WinVerifyTrust(noWindow, &action, &data);
    DWORD lastError = GetLastError();
    entry->trustResult = result;

    bool settled = false;
    switch (static_cast<HRESULT>(result)) {
    case S_OK:
        entry->statusFlags |= kStatusChainTrusted;
        settled = Accept(api, data.hWVTStateData, entry, cache);
        break;
    case CRYPT_E_SECURITY_SETTINGS:
    case CERT_E_EXPIRED:
    case CERT_E_REVOKED:
    case CERT_E_REVOCATION_FAILURE:
        settled = Accept(api, data.hWVTStateData, entry, cache);
        break;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
        Trace(TraceLevel::Info, L"embedded signature: chain not trusted by Windows (0x%08X)",
              static_cast<unsigned>(result));
        settled = Accept(api, data.hWVTStateData, entry, cache);
        break;
    case TRUST_E_SYSTEM_ERROR:
        if (options & kOptionStrict) {
            MarkNotTrusted(entry->statusFlags);
        } else {
            entry->statusFlags |= kStatusSystemError;
            MarkPrivilegeUndetermined(*entry);
            settled = true;
        }
        break;
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_NOSIGNATURE:
        if (lastError == static_cast<DWORD>(TRUST_E_PROVIDER_UNKNOWN) ||
            lastError == static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN) ||
            lastError == static_cast<DWORD>(TRUST_E_NOSIGNATURE)) {
            Trace(TraceLevel::Verbose, L"embedded signature: none (0x%08X)", static_cast<unsigned>(lastError));
        }
        MarkNotTrusted(entry->statusFlags);
        break;
    case TRUST_E_SUBJECT_NOT_TRUSTED:
    case TRUST_E_EXPLICIT_DISTRUST:
        entry->statusFlags = kStatusNotTrusted;
        break;
    default:
        Trace(TraceLevel::Info, L"embedded signature: not settled (0x%08X)", static_cast<unsigned>(result));
        break;
    }

    CloseTrustState(api, &action, &data);
    if (settled && (entry->statusFlags & kStatusVerified))
        StoreChainInSharedCache(path, entry);
    return settled;
}

}  // namespace validation

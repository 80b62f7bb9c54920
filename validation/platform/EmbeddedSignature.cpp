#include "validation/platform/EmbeddedSignature.h"

#include <wintrust.h>
#include <softpub.h>

#include "validation/core/ValidationTrace.h"
#include "validation/platform/SignerExamination.h"

namespace validation {
namespace {

constexpr DWORD kFileInfoSize = 32;
constexpr DWORD kCacheOnlyRetrieval = WTD_CACHE_ONLY_URL_RETRIEVAL;
constexpr DWORD kNoRevocationCheck = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_NONE;

bool Accept(const TrustApiTable& api, HANDLE state, ValidationEntry* entry, CatalogCache* cache)
{
    ExamineCertificates(api, state, entry, 0, cache);
    if (entry->privilegeMask != 0)
        entry->statusFlags |= kStatusChainTrusted;
    MarkVerified(entry->statusFlags);
    return true;
}

}  // namespace

bool VerifyEmbeddedSignature(const TrustApiTable& api, HANDLE file, const wchar_t* path, ValidationEntry* entry,
                             uint32_t options, CatalogCache* cache)
{
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = kFileInfoSize;
    fileInfo.pcwszFilePath = path;
    fileInfo.hFile = file;
    WINTRUST_DATA data;
    InitTrustData(&data);
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    if (options & kOptionRevocationWholeChain) {
        data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
        data.dwProvFlags = kCacheOnlyRetrieval;
    } else {
        data.dwProvFlags = kNoRevocationCheck;
    }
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

    if (data.hWVTStateData) {
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        api.WinVerifyTrust(noWindow, &action, &data);
    }
    return settled;
}

}  // namespace validation

// The WinTrust, CryptCATAdmin and CRYPT32 entry points through which the library reaches
// CryptoAPI, bound all or nothing from libraries of the system folder. Tests may fill a table with
// functions of their own; the library binds the real ones.
#pragma once

#include <windows.h>

#include <wincrypt.h>
#include <wintrust.h>
#include <mscat.h>
#include <ncrypt.h>

namespace validation {

struct TrustApiTable {
    decltype(&::CryptCATAdminAcquireContext) CryptCATAdminAcquireContext;
    decltype(&::CryptCATAdminReleaseContext) CryptCATAdminReleaseContext;
    decltype(&::CryptCATAdminReleaseCatalogContext) CryptCATAdminReleaseCatalogContext;
    decltype(&::CryptCATCatalogInfoFromContext) CryptCATCatalogInfoFromContext;
    decltype(&::CryptCATAdminEnumCatalogFromHash) CryptCATAdminEnumCatalogFromHash;
    decltype(&::CryptCATAdminCalcHashFromFileHandle) CryptCATAdminCalcHashFromFileHandle;
    decltype(&::WinVerifyTrust) WinVerifyTrust;
    decltype(&::WTHelperGetProvCertFromChain) WTHelperGetProvCertFromChain;
    decltype(&::WTHelperGetProvSignerFromChain) WTHelperGetProvSignerFromChain;
    decltype(&::WTHelperProvDataFromStateData) WTHelperProvDataFromStateData;
    decltype(&::CryptCATAdminAddCatalog) CryptCATAdminAddCatalog;
    decltype(&::CryptCATOpen) CryptCATOpen;
    decltype(&::CryptCATEnumerateMember) CryptCATEnumerateMember;
    decltype(&::CryptCATClose) CryptCATClose;
    decltype(&::CryptCATGetMemberInfo) CryptCATGetMemberInfo;
    decltype(&::CryptCATEnumerateCatAttr) CryptCATEnumerateCatAttr;
    decltype(&::CryptCATEnumerateAttr) CryptCATEnumerateAttr;
    decltype(&::CryptCATAdminRemoveCatalog) CryptCATAdminRemoveCatalog;

    decltype(&::CertCloseStore) CertCloseStore;
    decltype(&::CertOpenStore) CertOpenStore;
    decltype(&::CertDeleteCertificateFromStore) CertDeleteCertificateFromStore;
    decltype(&::CertCompareCertificate) CertCompareCertificate;
    decltype(&::CertEnumCertificatesInStore) CertEnumCertificatesInStore;
    decltype(&::CertAddSerializedElementToStore) CertAddSerializedElementToStore;
    decltype(&::CertNameToStrW) CertNameToStrW;
    decltype(&::CertGetNameStringW) CertGetNameStringW;
    decltype(&::CertFreeCertificateContext) CertFreeCertificateContext;

    // Null when ncrypt.dll is not there.
    decltype(&::NCryptFreeObject) NCryptFreeObject;

    // wintrust, crypt32 and the nine preloaded libraries, in load order.
    HMODULE modules[11];
};

constexpr unsigned kTrustTableEntryPoints = 28;
constexpr unsigned kTrustTablePreloads = 9;
extern const char* const kTrustTableNames[kTrustTableEntryPoints];
extern const wchar_t* const kTrustTablePreloadNames[kTrustTablePreloads];

// Null when a library or an entry point is missing; then nothing stays loaded.
TrustApiTable* CreateTrustApiTable();
void FreeTrustApiTable(TrustApiTable* table);

}  // namespace validation

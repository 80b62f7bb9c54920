// The engine's catalog step: the file's catalog hash looked up in both catalog subsystems, each
// catalog that holds it verified, with the catalog cache in front and Windows File Protection
// behind; and the catalog lookup pieces the certificate-chain export shares with it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

#include "validation/core/ValidationRecords.h"
#include "validation/platform/TrustApiTable.h"

namespace validation {

// The two catalog subsystems, in the order they are asked: the driver-signing database, then the
// system's other catalogs.
extern const GUID kCatalogSubsystems[2];

// The hash as upper-case hexadecimal: the member tag catalogs list the file by, and the catalog
// cache's key. Null without memory.
std::unique_ptr<wchar_t[]> CatalogMemberTag(const uint8_t* hash, uint32_t length);

// One WinVerifyTrust call on the file's member of a catalog; the trust state it leaves is closed
// with the object.
class CatalogMemberCheck {
public:
    CatalogMemberCheck(const TrustApiTable& api, const GUID& action, const wchar_t* catalogPath, const wchar_t* tag,
                       const uint8_t* hash, uint32_t hashLength, uint32_t options);
    ~CatalogMemberCheck();
    CatalogMemberCheck(const CatalogMemberCheck&) = delete;
    CatalogMemberCheck& operator=(const CatalogMemberCheck&) = delete;

    LONG Result() const { return result_; }
    HANDLE State() const { return data_.hWVTStateData; }

private:
    const TrustApiTable& api_;
    GUID action_;
    WINTRUST_CATALOG_INFO member_{};
    WINTRUST_DATA data_;
    LONG result_;
};

// The catalogs of one subsystem that hold a hash, one after the other. The admin context and the
// catalog last handed out are released with the object, on every way out of the search.
class CatalogSearch {
public:
    CatalogSearch(const TrustApiTable& api, const GUID& subsystem, const uint8_t* hash, uint32_t hashLength);
    ~CatalogSearch();
    CatalogSearch(const CatalogSearch&) = delete;
    CatalogSearch& operator=(const CatalogSearch&) = delete;

    // False (with the thread's last error) when the subsystem's admin context was not acquired.
    bool Opened() const { return admin_ != nullptr; }
    // The next catalog that holds the hash, the one before it released; null at the end.
    HCATINFO Next();

private:
    const TrustApiTable& api_;
    HCATADMIN admin_ = nullptr;
    HCATINFO catalog_ = nullptr;
    BYTE* hash_;
    uint32_t hashLength_;
};

// TRUE when a catalog verified the file or the answer is undetermined (all-ones privileges).
BOOL VerifyCatalogSignature(const wchar_t* path, const uint8_t* hash, uint32_t hashLength, ValidationEntry* entry,
                            uint32_t options);

// The catalog hash of an open file; false with the thread's last error set.
bool CalcCatalogHash(const TrustApiTable& api, HANDLE file, std::unique_ptr<uint8_t[]>* hash, DWORD* length);

}  // namespace validation

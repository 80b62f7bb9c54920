// The signed certificate list "TorvanCerts.xml": further certificates, each with a privilege, that
// the vendor hands the validation driver. A list is read from a folder or from text, its
// "Certificates" digest and its detached PKCS #7 signature over "SignedInfo" are checked, and every
// certificate goes to the driver-link engine as a serialized store element with its mask.
#pragma once

#include <windows.h>

#include <cstdint>

#include "validation/core/XmlTree.h"

namespace validation {

constexpr uint32_t kListPrivilegeIoctl = 0x1;
constexpr uint32_t kListPrivilegeZov = 0x8;
constexpr DWORD kListDigestMismatch = 0xFFFFFFFF;
constexpr DWORD kSearchPathWriteFailed = 0xFFFFFFFF;
constexpr size_t kListElementBytes = 2048;
constexpr size_t kListPathUnits = 300;

// What the driver-link engine offers the list.
class CertificateListEngine {
public:
    // The engine's code for one serialized certificate store element and its privilege mask.
    virtual DWORD AddCertificateElement(DWORD elementSize, const BYTE* element, DWORD privilegeMask) = 0;
    // The driver's verdict on a detached signature over the parts: 0 when its signer holds the
    // 0x1 privilege, ERROR_NO_SYSTEM_RESOURCES (1450) when the driver cannot answer and the
    // local check must decide, or any other code, which is final.
    virtual DWORD VerifyDetachedThroughDriver(DWORD partCount, const BYTE* const* parts, const DWORD* partSizes,
                                              DWORD signatureSize, const BYTE* signature) = 0;

protected:
    ~CertificateListEngine() = default;
};

// The local check of a detached signature: VerifyDetachedSignature's code, status and privileges.
using LocalDetachedCheckFn = DWORD (*)(DWORD partCount, const BYTE* const* parts, const DWORD* partSizes,
                                       DWORD signatureSize, const BYTE* signature, uint32_t* status,
                                       uint32_t* privileges);

// The local engine's check, made while the engine is held.
DWORD LocalEngineDetachedCheck(DWORD partCount, const BYTE* const* parts, const DWORD* partSizes, DWORD signatureSize,
                               const BYTE* signature, uint32_t* status, uint32_t* privileges);

struct CertificateListContext {
    CertificateListEngine* engine = nullptr;  // null: the local check alone decides
    LocalDetachedCheckFn localCheck = LocalEngineDetachedCheck;
};

struct ListedCertificate {
    wchar_t* name;
    uint8_t* der;
    uint32_t derSize;
    uint32_t privilegeMask;
};

struct ListedCertificates {
    ListedCertificate* items = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
};

void FreeListedCertificates(ListedCertificates* list);

// The list in "TorvanCerts.xml" of the folder (null: the search path, then the current
// directory), verified and uploaded: 0, or the code of the first step that failed.
DWORD LoadCertificateListFile(const CertificateListContext& context, const wchar_t* folder);
// The same for a list given as text.
DWORD LoadCertificateListText(const CertificateListContext& context, const char* text);

// HKLM "Software\Torvan\Certs" "SearchPath".
DWORD SetCertificateSearchPath(const wchar_t* path);
DWORD GetCertificateSearchPath(wchar_t* buffer, DWORD capacity);

// The inner steps.
// The list of the folder's file, as LoadCertificateListFile finds it, verified and parsed.
DWORD LoadCertificateList(const CertificateListContext& context, const wchar_t* folder, ListedCertificates* list);
// A list given as text, verified and parsed.
DWORD ParseCertificateListText(const CertificateListContext& context, const char* text, size_t length,
                               ListedCertificates* list);
DWORD VerifyListSignature(const CertificateListContext& context, const XmlTree& document);
DWORD VerifyListDigest(const char* printedCertificates, const char* hexDigest);
DWORD VerifySignedInfo(const CertificateListContext& context, const char* base64Signature,
                       const char* printedSignedInfo);
DWORD ParseCertificateList(const XmlTree& document, ListedCertificates* list);
DWORD UploadCertificateList(const CertificateListContext& context, const ListedCertificates& list);

// Test seam: called with every key the search path reader opened, before it is closed.
using CertificateKeyObserverFn = void (*)(HKEY key);
void SetCertificateKeyObserver(CertificateKeyObserverFn observer);

}  // namespace validation

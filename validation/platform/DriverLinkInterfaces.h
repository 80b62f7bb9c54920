// The tables of operations that cross between the library, its callers and the validation
// driver's link library: the link loader and the link, the sink the link calls back, the driver-link
// engines and the objects that present their replies. Each is a C++ interface with the platform's
// COM calling convention, so its virtual table is the slot table the other side calls.
#pragma once

#include <windows.h>

#include <cstdint>

namespace validation {

// Request codes of the link.
constexpr DWORD kLinkRequestInformation = 0;
constexpr DWORD kLinkRequestQuery = 1;
constexpr DWORD kLinkRequestAddCertificate = 2;
constexpr DWORD kLinkRequestCertificateQuery = 3;
constexpr DWORD kLinkRequestEmpty = 4;
constexpr DWORD kLinkRequestHash = 5;
constexpr DWORD kLinkRequestVersion = 6;

// The only notification kind the engine presents: one results record.
constexpr DWORD kLinkNotificationResults = 1;

// What the link calls back on its own thread: [0] answers 0, [1] does nothing, [2] one notification.
struct ILinkSink {
    virtual ULONG STDMETHODCALLTYPE SinkAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE SinkRelease() = 0;
    virtual DWORD STDMETHODCALLTYPE OnNotification(DWORD kind, const void* record, DWORD size) = 0;

protected:
    ~ILinkSink() = default;
};

// One open link to the validation driver. Code 234 from Request means the output was too small
// and `returned` holds the size needed.
struct IDriverLink {
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual DWORD STDMETHODCALLTYPE RegisterSink(ILinkSink* sink, DWORD flags) = 0;
    virtual DWORD STDMETHODCALLTYPE Request(DWORD code, const void* input, DWORD inputSize, void* output,
                                            DWORD outputSize, DWORD* returned) = 0;

protected:
    ~IDriverLink() = default;
};

// "VesmarLinkLoad2" of the link library: opens links by name.
struct ILinkLoader {
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual DWORD STDMETHODCALLTYPE Reserved2() = 0;
    virtual DWORD STDMETHODCALLTYPE Open(const wchar_t* linkName, IDriverLink** link) = 0;

protected:
    ~ILinkLoader() = default;
};

// What ValidationResultList::GetEntry fills: `index` is the entry wanted on the way in and the
// next index on the way out. The texts point into the list's record.
struct ValidationEntryView {
    uint32_t version;
    uint32_t index;
    const wchar_t* path;
    uint8_t isMainImage;
    uint32_t statusFlags;
    uint32_t privilegeMask;
    const wchar_t* subject;
    const uint8_t* signerKey;
    const wchar_t* issuer;
    uint32_t trustResult;
};

// A ValidationResults record of the driver (record kind 3 or 4) and its entries.
struct IValidationResultList {
    virtual DWORD STDMETHODCALLTYPE GetCount() = 0;
    virtual BOOL STDMETHODCALLTYPE NextVerified(DWORD* index, const wchar_t** path, BYTE* isMainImage, BOOL* verified,
                                                DWORD* privilegeMask, const wchar_t** subject,
                                                const uint8_t** signerKey) = 0;
    virtual BOOL STDMETHODCALLTYPE NextVerifiedShort(DWORD* index, const wchar_t** path, BYTE* isMainImage,
                                                     BOOL* verified, DWORD* privilegeMask) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual BOOL STDMETHODCALLTYPE NextWithoutIssuer(DWORD* index, const wchar_t** path, BYTE* isMainImage,
                                                     DWORD* statusFlags, DWORD* privilegeMask, const wchar_t** subject,
                                                     const uint8_t** signerKey) = 0;
    virtual BOOL STDMETHODCALLTYPE Next(DWORD* index, const wchar_t** path, BYTE* isMainImage, DWORD* statusFlags,
                                        DWORD* privilegeMask, const wchar_t** subject, const uint8_t** signerKey,
                                        const wchar_t** issuer) = 0;
    virtual BOOL STDMETHODCALLTYPE GetEntry(ValidationEntryView* view) = 0;

protected:
    ~IValidationResultList() = default;
};

// One element of a certificate chain record.
struct IChainElement {
    virtual BOOL STDMETHODCALLTYPE GetData(DWORD kind, DWORD* size, void* buffer) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual DWORD STDMETHODCALLTYPE GetFirstWord() = 0;

protected:
    ~IChainElement() = default;
};

// One chain of a file's chain reply.
struct IChainRecord {
    virtual DWORD STDMETHODCALLTYPE GetFirstWord() = 0;
    virtual IChainElement* STDMETHODCALLTYPE NextElement(IChainElement* previous) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual DWORD STDMETHODCALLTYPE GetFlags() = 0;
    virtual BOOL STDMETHODCALLTYPE GetData(DWORD kind, DWORD* size, void* buffer) = 0;

protected:
    ~IChainRecord() = default;
};

// The chains of one file; freed through the engine's FreeChainResult.
struct IChainResult {
    virtual DWORD STDMETHODCALLTYPE GetCount() = 0;
    virtual IChainRecord* STDMETHODCALLTYPE NextChain(IChainRecord* previous) = 0;
    virtual DWORD STDMETHODCALLTYPE GetSecondWord() = 0;

protected:
    ~IChainResult() = default;
};

// A reply payload the caller keeps.
struct IResultBlob {
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual const BYTE* STDMETHODCALLTYPE GetData(DWORD* length) = 0;

protected:
    ~IResultBlob() = default;
};

// Receives the engine's notifications, one results list each; the list lives for the call.
struct INotificationSink {
    virtual DWORD STDMETHODCALLTYPE Deliver(IValidationResultList* list) = 0;

protected:
    ~INotificationSink() = default;
};

// "VldTrustQuery": the link's information text only.
struct IVldTrustQuery {
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual const wchar_t* STDMETHODCALLTYPE GetLinkInfoText() = 0;

protected:
    ~IVldTrustQuery() = default;
};

// "VldTrustControl" and "VldTrustControl2": every query the driver answers.
struct IVldTrustControl {
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual const wchar_t* STDMETHODCALLTYPE GetLinkInfoText() = 0;
    virtual DWORD STDMETHODCALLTYPE SetNotificationSink(INotificationSink* sink, DWORD flags) = 0;
    virtual DWORD STDMETHODCALLTYPE QueryProcessByName(const wchar_t* name, IValidationResultList** out) = 0;
    virtual DWORD STDMETHODCALLTYPE QueryProcess(DWORD processId, IValidationResultList** out) = 0;
    virtual DWORD STDMETHODCALLTYPE QueryFileDefault(const wchar_t* path, IValidationResultList** out) = 0;
    virtual DWORD STDMETHODCALLTYPE AddCertificateElement(DWORD length, const BYTE* data, DWORD privilegeMask) = 0;
    virtual BOOL STDMETHODCALLTYPE GetVersionString(const wchar_t* path, DWORD kind, DWORD queryLength,
                                                    const BYTE* query, IResultBlob** out, DWORD reserved) = 0;
    virtual BOOL STDMETHODCALLTYPE HashFile(const wchar_t* path, DWORD hashKind, DWORD bufferSize, BYTE* buffer,
                                            DWORD flags) = 0;
    virtual DWORD STDMETHODCALLTYPE QueryCertificate(DWORD encodingType, const BYTE* data, DWORD length,
                                                     DWORD outputSize, BYTE* output) = 0;
    virtual DWORD STDMETHODCALLTYPE QueryFile(const wchar_t* path, IValidationResultList** out, DWORD flags) = 0;
    virtual DWORD STDMETHODCALLTYPE SendEmptyRequest() = 0;
    virtual DWORD STDMETHODCALLTYPE QueryFileChains(const wchar_t* path, DWORD flags, IChainResult** out) = 0;
    virtual void STDMETHODCALLTYPE FreeChainResult(IChainResult* result) = 0;

protected:
    ~IVldTrustControl() = default;
};

}  // namespace validation

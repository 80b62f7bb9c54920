// The objects that present the validation driver's replies: a results list over one
// ValidationResults record, the certificate chains of a file, and a reply payload. Every offset
// and count a reply carries is checked against the bytes the link returned before it is used.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "validation/core/LinkReplyReader.h"
#include "validation/platform/DriverLinkInterfaces.h"
#include "validation/platform/RefCounted.h"

namespace validation {

class ValidationResultList final : public RefCounted<ValidationResultList, IValidationResultList> {
public:
    // Over a record that ResultsRecordFits accepted; the texts of every entry are ended within
    // their fields. An owned record is freed with FreeMemory when the list goes. Null without memory
    // (an owned record is then freed).
    static ValidationResultList* Create(void* record, uint64_t size, bool owned);

    DWORD STDMETHODCALLTYPE GetCount() override;
    BOOL STDMETHODCALLTYPE NextVerified(DWORD* index, const wchar_t** path, BYTE* isMainImage, BOOL* verified,
                                        DWORD* privilegeMask, const wchar_t** subject,
                                        const uint8_t** signerKey) override;
    BOOL STDMETHODCALLTYPE NextVerifiedShort(DWORD* index, const wchar_t** path, BYTE* isMainImage, BOOL* verified,
                                             DWORD* privilegeMask) override;
    BOOL STDMETHODCALLTYPE NextWithoutIssuer(DWORD* index, const wchar_t** path, BYTE* isMainImage,
                                             DWORD* statusFlags, DWORD* privilegeMask, const wchar_t** subject,
                                             const uint8_t** signerKey) override;
    BOOL STDMETHODCALLTYPE Next(DWORD* index, const wchar_t** path, BYTE* isMainImage, DWORD* statusFlags,
                                DWORD* privilegeMask, const wchar_t** subject, const uint8_t** signerKey,
                                const wchar_t** issuer) override;
    BOOL STDMETHODCALLTYPE GetEntry(ValidationEntryView* view) override;

    // The record itself, for the engine's own use (the file query upper-cases the first path).
    uint8_t* Record() { return record_; }

private:
    friend RefCounted;
    ValidationResultList(uint8_t* record, uint64_t size, bool owned);
    ~ValidationResultList();
    uint8_t* record_;
    uint64_t size_;
    bool owned_;
};

class ChainResult;

class ChainElement final : public RefCounted<ChainElement, IChainElement> {
public:
    ChainElement(const uint8_t* element, uint32_t size) : element_(element), size_(size) {}
    BOOL STDMETHODCALLTYPE GetData(DWORD kind, DWORD* size, void* buffer) override;
    DWORD STDMETHODCALLTYPE GetFirstWord() override;

private:
    friend RefCounted;
    ~ChainElement() = default;
    const uint8_t* element_;
    uint32_t size_;
};

class ChainRecord final : public RefCounted<ChainRecord, IChainRecord> {
public:
    ChainRecord(const uint8_t* record, uint32_t size) : record_(record), size_(size) {}
    DWORD STDMETHODCALLTYPE GetFirstWord() override;
    IChainElement* STDMETHODCALLTYPE NextElement(IChainElement* previous) override;
    DWORD STDMETHODCALLTYPE GetFlags() override;
    BOOL STDMETHODCALLTYPE GetData(DWORD kind, DWORD* size, void* buffer) override;

private:
    friend RefCounted;
    ~ChainRecord() = default;
    const uint8_t* record_;
    uint32_t size_;
    uint32_t nextElement_ = kChainRecordHeaderSize;
};

class ChainResult final : public IChainResult {
public:
    // Over the chain data that follows the entries of a chain reply: `available` bytes from
    // `data`. False when the data claims more than is there; the result then is null.
    static bool Create(const uint8_t* data, size_t available, ChainResult** out);
    static void Destroy(ChainResult* result);

    DWORD STDMETHODCALLTYPE GetCount() override;
    IChainRecord* STDMETHODCALLTYPE NextChain(IChainRecord* previous) override;
    DWORD STDMETHODCALLTYPE GetSecondWord() override;

private:
    ChainResult() = default;
    ~ChainResult();
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t nextChain_ = kChainDataHeaderSize;
};

class ResultBlob final : public RefCounted<ResultBlob, IResultBlob> {
public:
    // Takes over `data` (FreeMemory).
    ResultBlob(uint8_t* data, DWORD length) : data_(data), length_(length) {}
    const BYTE* STDMETHODCALLTYPE GetData(DWORD* length) override;

private:
    friend RefCounted;
    ~ResultBlob();
    uint8_t* data_;
    DWORD length_;
};

}  // namespace validation

/*
 * Turns a list of validation entries into reference-counted results and reduces them to one
 * verdict. NextResult steps a cursor through the list and builds a result for each entry, raising
 * it when the process's main image holds the ZOV privilege. GetVerdict makes the same walk on its
 * first call, so it sees the raised values, and keeps the answer. Both use one cursor, so a
 * caller's own walk must be started again after that first call. Detached verdicts stand apart,
 * holding neither list nor engine.
 */
#include "validation/platform/ResultSet.h"

#include <new>

#include "validation/core/BoundedText.h"
#include "validation/core/ValidationRecords.h"
#include "validation/platform/LinkReplies.h"
#include "validation/platform/ZovPrivilege.h"

namespace validation {
namespace {

constexpr uint32_t kZovPrivilege = 0x8;
constexpr uint32_t kBasePrivilege = 0x1;

class FileResult final : public RefCounted<FileResult, FileResultFields> {
public:
    // Read stores the entry's pointers without copying what they point to, and the list reference
    // taken here is held until the destructor.
    FileResult(IVldTrustControl* engine, IValidationResultList* list) : list_(list), engine_(engine)
    {
        list_->AddRef();
        engine_->AddRef();
    }

    bool Read(DWORD index)
    {
        ValidationEntryView view{};
        view.index = index;
        if (!list_->GetEntry(&view))
            return false;
        path = view.path;
        isMainImage = view.isMainImage;
        subject = view.subject;
        signerKey = view.signerKey;
        statusFlags = view.statusFlags;
        privilegeMask = view.privilegeMask;
        issuer = view.issuer;
        trustResult_ = view.trustResult;
        return true;
    }

    DWORD STDMETHODCALLTYPE GetChainCount() override
    {
        EnsureChains();
        return chains_ ? chains_->GetCount() : 0;
    }
    IChainRecord* STDMETHODCALLTYPE NextChain(IChainRecord* previous) override
    {
        // Chains are fetched only when a walk starts; a non-null previous means that has already
        // happened.
        if (!previous)
            EnsureChains();
        if (!chains_) {
            // The caller gives up its reference to previous even when there is no chain result to
            // continue with.
            if (previous)
                previous->Release();
            return nullptr;
        }
        return chains_->NextChain(previous);
    }
    DWORD STDMETHODCALLTYPE GetTrustResult() override { return trustResult_; }

private:
    friend RefCounted;
    ~FileResult()
    {
        // The chain result is freed through the engine, so this must come before the engine's own
        // release.
        if (chains_)
            engine_->FreeChainResult(chains_);
        list_->Release();
        engine_->Release();
    }
    void EnsureChains()
    {
        if (!chains_ && !chainsAsked_) {
            // Set before the query, so a query that yields nothing is not repeated and the count
            // stays 0.
            chainsAsked_ = true;
            engine_->QueryFileChains(path, 0, &chains_);
        }
    }

    IValidationResultList* list_;
    IChainResult* chains_ = nullptr;
    bool chainsAsked_ = false;
    IVldTrustControl* engine_;
    uint32_t trustResult_ = 0;
};

class FileVerdict final : public RefCounted<FileVerdict, FileResultFields> {
public:
    explicit FileVerdict(uint32_t trustResult) : trustResult_(trustResult) {}
    bool CopyPath(const wchar_t* text)
    {
        // The shared path field points at this private copy, which the destructor frees, so the
        // caller's text need not outlive the call.
        ownPath_ = DuplicateBounded(text, kTextUnits);
        path = ownPath_;
        return ownPath_ != nullptr;
    }

    DWORD STDMETHODCALLTYPE GetChainCount() override { return 0; }
    IChainRecord* STDMETHODCALLTYPE NextChain(IChainRecord*) override { return nullptr; }
    DWORD STDMETHODCALLTYPE GetTrustResult() override { return trustResult_; }

private:
    friend RefCounted;
    ~FileVerdict() { FreeMemory(ownPath_); }

    wchar_t* ownPath_ = nullptr;
    uint32_t trustResult_;
};

class ResultSet final : public RefCounted<ResultSet, IResultSet> {
public:
    ResultSet(IVldTrustControl* engine, IValidationResultList* list) : engine_(engine), list_(list)
    {
        engine_->AddRef();
        list_->AddRef();
    }

    DWORD STDMETHODCALLTYPE Reserved2() override { return 0; }
    DWORD STDMETHODCALLTYPE GetCount() override { return list_->GetCount(); }
    IFileResult* STDMETHODCALLTYPE NextResult(IFileResult* previous) override;
    const DWORD* STDMETHODCALLTYPE GetVerdict() override;

private:
    friend RefCounted;
    ~ResultSet()
    {
        list_->Release();
        engine_->Release();
    }
    // The first entry marked as the process's own image, searched once.
    bool FindMainImage();

    IVldTrustControl* engine_;
    IValidationResultList* list_;
    // Index of the next entry to build; it advances only after a result was created.
    DWORD cursor_ = 0;
    struct {
        DWORD words[2] = {};  // {statusFlags, privilegeMask}, what GetVerdict hands out
        bool computed = false;
    } verdict_;
    struct {
        DWORD statusFlags = 0;
        DWORD privilegeMask = 0;
        bool searched = false;
        bool found = false;
    } mainImage_;
};

bool ResultSet::FindMainImage()
{
    if (!mainImage_.searched) {
        // Marked before the search, so a list without a main image is not walked again. Only the
        // first main image counts.
        mainImage_.searched = true;
        DWORD index = 0;
        BYTE isMain = 0;
        DWORD statusFlags = 0;
        DWORD privilegeMask = 0;
        while (list_->Next(&index, nullptr, &isMain, &statusFlags, &privilegeMask, nullptr, nullptr, nullptr)) {
            if (isMain) {
                mainImage_.found = true;
                mainImage_.statusFlags = statusFlags;
                mainImage_.privilegeMask = privilegeMask;
                break;
            }
        }
    }
    return mainImage_.found;
}

IFileResult* ResultSet::NextResult(IFileResult* previous)
{
    // Consumes the caller's reference: passing null gives entry 0, and passing that result back
    // releases it and gives entry 1. The old pointer must not be used afterwards.
    if (previous)
        previous->Release();
    else
        cursor_ = 0;
    FileResultFields* result = nullptr;
    if (CreateFileResult(engine_, list_, cursor_, &result) != ERROR_SUCCESS)
        return nullptr;
    ++cursor_;
    // A main image with the ZOV privilege lends its trust to every module of its process.
    if (HonourZovPrivilege() && FindMainImage() && (mainImage_.statusFlags & kStatusVerified) &&
        HoldsPrivilege(mainImage_.privilegeMask, kZovPrivilege)) {
        // Only the chain-trusted bit survives from the module's own status, and verified is added.
        // The base privilege joins the mask, so 0x4 becomes 0x5. The change is made to this result
        // object, not to the list.
        result->statusFlags = (result->statusFlags & kStatusChainTrusted) | kStatusVerified;
        result->privilegeMask |= kBasePrivilege;
    }
    return result;
}

// The returned pointer refers to a member of the set, so it is valid only while the set lives. A
// set without entries gives verified with a mask of 0.
const DWORD* ResultSet::GetVerdict()
{
    if (verdict_.computed)
        return verdict_.words;
    verdict_.computed = true;
    DWORD statusFlags = kStatusVerified;
    DWORD privilegeMask = 0;
    bool seen = false;
    // A module whose privileges are undetermined leaves the verdict's undetermined too: it is not
    // taken for every privilege, which the modules after it would narrow into a grant.
    bool undetermined = false;
    const bool honour = HonourZovPrivilege();
    for (IFileResult* item = NextResult(nullptr); item; item = NextResult(item)) {
        const auto* result = static_cast<FileResultFields*>(item);
        // Such a main image settles the status alone, whatever came before it. The break skips the
        // NextResult call that would have released the item, hence the explicit Release.
        if (honour && result->isMainImage && HoldsPrivilege(result->privilegeMask, kZovPrivilege)) {
            statusFlags = result->statusFlags;
            privilegeMask = result->privilegeMask;
            item->Release();
            break;
        }
        // After a failed module the status is fixed, but the walk goes on because a main image
        // that overrides it may still follow.
        if (statusFlags != kStatusVerified)
            continue;
        if ((result->statusFlags & kStatusVerified) == 0) {
            privilegeMask = 0;
            statusFlags = (result->statusFlags & kStatusUndetermined) ? kStatusUndetermined : kStatusNotTrusted;
        } else if (result->privilegeMask == kPrivilegeUndetermined) {
            undetermined = true;
            if (!seen)
                privilegeMask = kPrivilegeUndetermined;
            seen = true;
        } else {
            // A verified module without privileges does not narrow the verdict.
            privilegeMask = seen ? (privilegeMask & result->privilegeMask) : result->privilegeMask;
            // Leading zero masks leave seen false, so for 0, 0x5, 0x3 the 0x5 is taken whole and
            // the 0x3 then cuts it to 0x1.
            if (privilegeMask != 0)
                seen = true;
        }
    }
    verdict_.words[0] = statusFlags;
    // Applied after the walk so that order does not matter: 0x5 followed by an undetermined module
    // gives undetermined, not 0x5. A mask of 0, as after a failed module, stays 0.
    verdict_.words[1] = undetermined && privilegeMask != 0 ? kPrivilegeUndetermined : privilegeMask;
    return verdict_.words;
}

}  // namespace

DWORD CreateFileResult(IVldTrustControl* engine, IValidationResultList* list, DWORD index, FileResultFields** out)
{
    *out = nullptr;
    auto* result = new (std::nothrow) FileResult(engine, list);
    if (!result)
        return ERROR_OUTOFMEMORY;
    if (!result->Read(index)) {
        // The destructor is private, so Release ends the half-built object and drops its list and
        // engine references.
        result->Release();
        return ERROR_INTERNAL_ERROR;
    }
    *out = result;
    return ERROR_SUCCESS;
}

DWORD CreateFileVerdict(const wchar_t* path, uint32_t statusFlags, uint32_t privilegeMask, uint32_t trustResult,
                        FileResultFields** out)
{
    *out = nullptr;
    auto* verdict = new (std::nothrow) FileVerdict(trustResult);
    if (!verdict)
        return ERROR_OUTOFMEMORY;
    if (!verdict->CopyPath(path)) {
        verdict->Release();
        return ERROR_INTERNAL_ERROR;
    }
    // The remaining shared fields keep their defaults: no subject, signer key or issuer, and not a
    // main image.
    verdict->statusFlags = statusFlags;
    verdict->privilegeMask = privilegeMask;
    *out = verdict;
    return ERROR_SUCCESS;
}

IResultSet* CreateResultSet(IVldTrustControl* engine, IValidationResultList* list)
{
    return new (std::nothrow) ResultSet(engine, list);
}

}  // namespace validation

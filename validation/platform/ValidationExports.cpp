/*
 * Answers questions about files, modules and processes through the shared engine and hands the
 * detailed answers back as process-heap records that FreeValidationResults releases. Calls driven
 * by a request record, and the building of the stores, take a hold that accepts only an engine
 * already initialised, so initialisation has to come before them. For certificate chains the
 * request is parsed, the driver asked unless the options forbid it, and the file judged locally
 * when the driver left no status. Catalog chains and then embedded ones are gathered in one
 * CollectedChains, which is measured first and then serialised by a writer that must fill the
 * record exactly.
 */
#include "validation/platform/ValidationExports.h"

#include <softpub.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "validation/core/ValidationTrace.h"
#include "validation/platform/CatalogVerification.h"
#include "validation/platform/DriverRequests.h"
#include "validation/platform/EmbeddedSignature.h"
#include "validation/platform/EmbeddedSigner.h"
#include "validation/platform/EmbeddedStores.h"
#include "validation/platform/FileValidation.h"
#include "validation/platform/LocalEngine.h"
#include "validation/platform/MemoryStores.h"
#include "validation/platform/OwnedHandle.h"
#include "validation/platform/ProcessModules.h"
#include "validation/platform/SharedCacheClient.h"
#include "validation/platform/SharedCacheOperations.h"
#include "validation/platform/SignerExamination.h"

namespace validation {
namespace {

// One unit stays reserved for the terminating null, so a path of exactly kTextUnits characters is
// already refused.
constexpr uint32_t kMaxRequestPath = kTextUnits - 1;

// Copies the bytes out instead of casting the pointer, because a caller's record need not be
// aligned for T. Nothing is bounds-checked here: the caller must know that offset + sizeof(T)
// bytes can be read.
template <typename T>
T LoadField(const void* record, size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
    return value;
}

// Returns null on failure and does not throw. The memory must come from the process heap, since
// FreeValidationResults gives it back there, and callers that fill in only some fields rely on the
// rest being zero.
void* AllocateRecord(size_t size)
{
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}

// One certificate chain of the record: its kind, the DER of each certificate from the signer
// upwards, and the catalog it came from (empty for none).
struct CollectedChain {
    uint32_t kind = 0;
    std::vector<std::vector<uint8_t>> certificates;
    std::wstring catalogPath;
};

// Gathered over the catalog pass and the embedded pass. The flags are only ever added to, and they
// can be set while `chains` is empty, because a refused catalog leaves a flag and no chain.
struct CollectedChains {
    std::vector<CollectedChain> chains;
    uint32_t listFlags = 0;
};

// The catalog results whose signers' chains the record reports; every other result but a provider
// system error means a catalog holding the file was not accepted. Distrust and an untrusted
// subject are both: their chains tell the caller whom it was not to trust.
enum class CatalogVerdict { Collect, CollectRefused, Refused, Ignored };

// An expired certificate still gives Collect, so its chain is reported without a flag.
// TRUST_E_EXPLICIT_DISTRUST gives the chain and the flag, while a code not listed, such as
// TRUST_E_BAD_DIGEST, gives the flag alone.
CatalogVerdict JudgeCatalogResult(LONG result)
{
    switch (static_cast<HRESULT>(result)) {
    case 0:
    case CERT_E_EXPIRED:
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case CERT_E_REVOKED:
    case CERT_E_REVOCATION_FAILURE:
    case CRYPT_E_SECURITY_SETTINGS:
        return CatalogVerdict::Collect;
    case TRUST_E_EXPLICIT_DISTRUST:
    case TRUST_E_SUBJECT_NOT_TRUSTED:
        return CatalogVerdict::CollectRefused;
    case TRUST_E_SYSTEM_ERROR:
        return CatalogVerdict::Ignored;
    default:
        return CatalogVerdict::Refused;
    }
}

// Every signer's chain of a finished catalog verification, one kind-2 chain each.
bool CollectSignerChains(const TrustApiTable& api, HANDLE state, const wchar_t* catalogPath,
                         CollectedChains* collected)
{
    // The provider data belongs to the verification state, so the check that owns `state` must
    // stay alive throughout this call. Whatever the record needs is copied out of it below.
    CRYPT_PROVIDER_DATA* provider = api.WTHelperProvDataFromStateData(state);
    if (!provider) {
        Trace(TraceLevel::Warning, L"exports: catalog \"%s\" left no provider data", catalogPath);
        return false;
    }
    for (DWORD s = 0; s < provider->csSigners; ++s) {
        // FALSE and 0 ask for the signer itself and not for one of its countersigners.
        CRYPT_PROVIDER_SGNR* signer = api.WTHelperGetProvSignerFromChain(provider, s, FALSE, 0);
        if (!signer) {
            Trace(TraceLevel::Warning, L"exports: catalog \"%s\" has no signer %u", catalogPath, s);
            return false;
        }
        CollectedChain chain;
        chain.kind = kChainKindCatalog;
        chain.catalogPath.assign(catalogPath, wcsnlen(catalogPath, kChainPathCharacters));
        for (DWORD c = 0; c < signer->csCertChain; ++c) {
            CRYPT_PROVIDER_CERT* certificate = api.WTHelperGetProvCertFromChain(signer, c);
            // A gap in the chain ends it but keeps the certificates found so far, whereas a
            // missing signer fails the whole collection.
            if (!certificate || !certificate->pCert)
                break;
            const BYTE* der = certificate->pCert->pbCertEncoded;
            chain.certificates.emplace_back(der, der + certificate->pCert->cbCertEncoded);
        }
        // Pushed even when no certificate was found, so each signer reached has one chain in the
        // record.
        collected->chains.push_back(std::move(chain));
    }
    return true;
}

// Verifies every catalog of both subsystems that holds the hash and collects the signer chains of
// those it reaches a verdict on. False when a catalog's information or a signer is missing.
bool CollectCatalogChains(const TrustApiTable& api, const uint8_t* hash, DWORD hashLength, uint32_t options,
                          CollectedChains* collected)
{
    std::unique_ptr<wchar_t[]> tag = CatalogMemberTag(hash, hashLength);
    if (!tag)
        return false;
    // Held until the return, across the searches and verifications of both subsystems.
    CatalogLockScope lock;
    for (const GUID& subsystem : kCatalogSubsystems) {
        // Released on every way out, a failure to get memory among them.
        CatalogSearch search(api, subsystem, hash, hashLength);
        // A subsystem that cannot be opened is skipped, not treated as a failure, so the function
        // can return true without having searched any catalog.
        if (!search.Opened()) {
            Trace(TraceLevel::Info, L"exports: no catalog admin context (%u)", GetLastError());
            continue;
        }
        bool ok = true;
        while (HCATINFO catalog = search.Next()) {
            CATALOG_INFO info{};
            // The structure size has to be set before the call, as the API uses it to recognise
            // the structure.
            info.cbStruct = sizeof info;
            if (!api.CryptCATCatalogInfoFromContext(catalog, &info, 0)) {
                Trace(TraceLevel::Warning, L"exports: catalog information unreadable (%u)", GetLastError());
                ok = false;
                break;
            }
            // Built anew for each catalog and kept to the end of the iteration, because
            // CollectSignerChains reads its state.
            CatalogMemberCheck check(api, WINTRUST_ACTION_GENERIC_VERIFY_V2, info.wszCatalogFile, tag.get(), hash,
                                     hashLength, options);
            CatalogVerdict verdict = JudgeCatalogResult(check.Result());
            if (verdict == CatalogVerdict::Collect || verdict == CatalogVerdict::CollectRefused)
                ok = CollectSignerChains(api, check.State(), info.wszCatalogFile, collected);
            // CollectRefused passes both this test and the one above, so it adds chains and the
            // flag; Ignored passes neither and leaves no trace in the record.
            if (verdict == CatalogVerdict::Refused || verdict == CatalogVerdict::CollectRefused)
                collected->listFlags |= kChainListCatalogNotAccepted;
            if (!ok)
                break;
        }
        if (!ok)
            return false;
    }
    return true;
}

// The chain the catalog cache holds for a signer, as a chain of the given kind; false when the
// cache holds none.
bool AddCachedChain(const uint8_t* signerKey, uint32_t kind, CollectedChains* collected)
{
    CertificateList list;
    // A missing engine cache counts the same as a signer that is not in it.
    if (!Engine().cache || !GetCachedCertChain(Engine().cache, signerKey, &list))
        return false;
    CollectedChain chain;
    chain.kind = kind;
    // Each node's bytes are copied, so the chain does not depend on the list once that is freed.
    for (CertificateNode* node = list.first; node; node = node->next)
        chain.certificates.emplace_back(node->der, node->der + node->size);
    FreeCertificateList(&list);
    collected->chains.push_back(std::move(chain));
    return true;
}

// Judges one signature's signer on a fresh entry: its cached chain joins the record when it
// is verified, and `refusedFlag` the list flags when it was judged and not verified.
void CollectJudgedChain(ParsedSignedData* signature, uint32_t kind, uint32_t refusedFlag, uint32_t options,
                        CollectedChains* collected)
{
    // A separate entry keeps this judgement from altering the verdict the caller already has for
    // the file.
    auto judged = std::make_unique<ValidationEntry>();
    // A signer that could not be judged leaves neither a chain nor a flag, which differs from one
    // judged and not verified.
    if (!VerifyEmbeddedSigner(*Engine().trust, signature, judged.get(), options, Engine().cache))
        return;
    if (!(judged->statusFlags & kStatusVerified)) {
        collected->listFlags |= refusedFlag;
        return;
    }
    // The chain comes from the cache and not from the signature, so a verified signer the cache
    // does not hold is only traced: the record gets no chain and no flag for it.
    if (!AddCachedChain(judged->signerKey, kind, collected))
        Trace(TraceLevel::Info, L"exports: no cached chain for a verified signer of kind %u", kind);
}

// The file's embedded signer and its nested signature, from the signature blob the driver hands
// out (or the file's own table when the driver does not give it); without a device handle there
// is no blob, and no kind-1 or kind-4 chain.
void CollectEmbeddedChains(HANDLE file, const wchar_t* path, const ValidationRequest& request,
                           const ValidationEntry& entry, CollectedChains* collected)
{
    SignatureBlob blob;
    if (!GetSignatureBlob(file, path, wcslen(path), request.requestTag, entry.fileKey, false, &blob))
        return;
    ParsedSignedData parsed;
    if (ParseCertificateTable(blob.bytes.get(), blob.size, false, &parsed) == 0) {
        // The entry's earlier verdict is reused only when no catalog chain was collected, the
        // entry is verified and the cache has its chain. With even one catalog chain present, the
        // embedded signer is judged afresh, and that can set the not-verified flag.
        bool localChainTaken = collected->chains.empty() && (entry.statusFlags & kStatusVerified) &&
                               AddCachedChain(entry.signerKey, kChainKindEmbedded, collected);
        if (!localChainTaken)
            CollectJudgedChain(&parsed, kChainKindEmbedded, kChainListEmbeddedNotVerified, request.options,
                               collected);
        // The nested signature is reached through `parsed`, so it has to be judged before `parsed`
        // is freed.
        ParsedSignedData* nested = nullptr;
        if (GetNestedSignedData(&parsed, &nested) == 0 && nested)
            CollectJudgedChain(nested, kChainKindNested, kChainListNestedNotVerified, request.options, collected);
    }
    // Reached after a failed parse as well, not only after a successful one.
    FreeParsedSignedData(&parsed);
}

// Writes a record front to back and refuses any write that would leave it.
class RecordWriter {
public:
    // Borrows the buffer: `base` must point to `size` writable bytes that outlive the writer.
    RecordWriter(uint8_t* base, size_t size) : m_base(base), m_size(size) {}

    void Put32(uint32_t value) { Put(&value, sizeof value); }
    void Put64(uint64_t value) { Put(&value, sizeof value); }
    void Put(const void* bytes, size_t count)
    {
        // The subtraction cannot wrap, because m_at never passes m_size. A refusal is final: with
        // 4 bytes left, a Put64 fails, and a Put32 after it is refused too although it would fit,
        // so no later field can land in the wrong place.
        if (!m_ok || count > m_size - m_at) {
            m_ok = false;
            return;
        }
        std::memcpy(m_base + m_at, bytes, count);
        m_at += count;
    }
    size_t Offset() const { return m_at; }
    // Demands an exact fill, so a record that came out too short is caught as well as one that
    // would have run over.
    bool Complete() const { return m_ok && m_at == m_size; }

private:
    uint8_t* m_base;
    size_t m_size;
    size_t m_at = 0;
    bool m_ok = true;
};

size_t PathBytes(const CollectedChain& chain)
{
    // Counts the terminating null: a path of 3 characters takes (3 + 1) * 2 = 8 bytes. Zero means
    // no path, and the record builder tests for that.
    return chain.catalogPath.empty() ? 0 : (chain.catalogPath.size() + 1) * sizeof(wchar_t);
}

size_t CertificateBytes(const CollectedChain& chain)
{
    size_t bytes = 0;
    for (const auto& der : chain.certificates)
        bytes += kChainCertificateHeaderSize + der.size();
    return bytes;
}

size_t ChainBytes(const CollectedChain& chain)
{
    // The path is counted last because it is written behind the certificates.
    return kChainHeaderSize + CertificateBytes(chain) + PathBytes(chain);
}

// The record of kind 4; null when it would not fit its size fields or memory is short.
void* BuildCertChainRecord(uint64_t requestTag, const ValidationEntry* entry, const CollectedChains& collected)
{
    // Added up in 64 bits, so that a total too large for the record's 32-bit size fields is
    // noticed below and not cut short.
    uint64_t listBytes = kChainListHeaderSize;
    for (const CollectedChain& chain : collected.chains)
        listBytes += ChainBytes(chain);
    // These sums must match the writes below byte for byte. A field added to one side only makes
    // Complete() fail and no record is returned.
    uint64_t total = kCertChainHeaderSize + (entry ? sizeof(ValidationEntry) : 0) + listBytes;
    if (total > UINT32_MAX) {
        Trace(TraceLevel::Warning, L"exports: certificate chains of %llu bytes",
              static_cast<unsigned long long>(total));
        return nullptr;
    }
    auto* record = static_cast<uint8_t*>(AllocateRecord(static_cast<size_t>(total)));
    if (!record)
        return nullptr;
    RecordWriter out(record, static_cast<size_t>(total));
    // The order of the writes is the layout. Up to the entry flag they come to 4 + 4 + 8 + 8 + 4 +
    // 8 + 4 = 40 bytes, which the header size constant has to equal.
    out.Put32(kCertChainRecordKind);
    out.Put32(static_cast<uint32_t>(total));
    out.Put64(requestTag);
    out.Put64(0);
    out.Put32(1);
    out.Put64(0);
    // Tells the reader whether a ValidationEntry stands between this header and the chain list.
    out.Put32(entry ? 1 : 0);
    if (entry)
        out.Put(entry, sizeof *entry);
    out.Put32(kCertChainElementKind);
    out.Put32(static_cast<uint32_t>(listBytes));
    out.Put32(static_cast<uint32_t>(collected.chains.size()));
    out.Put32(collected.listFlags);
    for (const CollectedChain& chain : collected.chains) {
        size_t pathBytes = PathBytes(chain);
        out.Put32(kCertChainElementKind);
        out.Put32(static_cast<uint32_t>(ChainBytes(chain)));
        out.Put32(static_cast<uint32_t>(chain.certificates.size()));
        out.Put32(chain.kind);
        // The path's offset counts from the start of its own chain. The chain's header writes take
        // 32 bytes and each certificate's 12, so with one certificate of 1000 bytes the path
        // begins at 32 + 12 + 1000 = 1044. Offset and length are both 0 when there is no path.
        out.Put32(pathBytes ? static_cast<uint32_t>(kChainHeaderSize + CertificateBytes(chain)) : 0);
        out.Put32(static_cast<uint32_t>(pathBytes));
        out.Put64(0);
        for (const auto& der : chain.certificates) {
            out.Put32(kCertChainElementKind);
            out.Put32(static_cast<uint32_t>(kChainCertificateHeaderSize + der.size()));
            out.Put32(0);
            out.Put(der.data(), der.size());
        }
        if (pathBytes)
            out.Put(chain.catalogPath.c_str(), pathBytes);
    }
    // A record whose sizes and contents disagree is released here, so callers get a complete
    // record or null.
    if (!out.Complete()) {
        Trace(TraceLevel::Error, L"exports: certificate chain record inconsistent at %llu",
              static_cast<unsigned long long>(out.Offset()));
        FreeValidationResults(record);
        return nullptr;
    }
    return record;
}

// The driver's answer for the file: its verdict words into the entry, its digest, and the path
// it resolved the file to (null when it gave none). Without a device handle it says nothing, and
// the engine decides locally.
std::unique_ptr<wchar_t[]> AskDriverForFile(const ValidationRequest& request, ValidationEntry* entry,
                                            AssistedAnswer* assisted)
{
    uint32_t length = request.pathLength;
    // The request's path is copied because RequestDriverAnswer takes the address of the buffer and
    // of its length, and so needs one it can replace. A failed allocation returns null, which
    // sends the caller to local resolution.
    std::unique_ptr<wchar_t[]> path(new (std::nothrow) wchar_t[length + 1]);
    if (!path)
        return nullptr;
    std::memcpy(path.get(), request.path, length * sizeof(wchar_t));
    path[length] = L'\0';
    bool followed = false;
    // Success alone is not enough: unless `followed` is set too, the path is dropped and the
    // caller resolves it again. The entry and the digest answer are not reset in that case.
    if (!RequestDriverAnswer(&path, &length, 0, entry, request.options, SharedCacheInUse(), true, assisted,
                             &followed) ||
        !followed)
        return nullptr;
    return path;
}

BOOL CertChainsOfVerifiedFile(const ValidationRequest& request, void** outRecord)
{
    // Needs an initialised engine, which the caller's hold has to keep for the whole call.
    const TrustApiTable& api = *Engine().trust;
    auto entry = std::make_unique<ValidationEntry>();
    std::unique_ptr<wchar_t[]> resolved;
    AssistedAnswer assisted;
    if (!(request.options & kOptionNoDriverOrSharedCache))
        resolved = AskDriverForFile(request, entry.get(), &assisted);
    // Local resolution runs when the driver was not asked as well as when it gave no path.
    DWORD code = resolved ? 0 : ResolveFilePath(request.path, request.pathLength, &resolved);
    if (code != 0) {
        Trace(TraceLevel::Warning, L"exports: path of request %llu not resolved (%u)", request.requestTag, code);
        return FALSE;
    }
    // The file the entry was judged on is the one hashed and read for its chains: one handle,
    // held from the judgement to the record, so a file swapped in between cannot mix two versions.
    OwnedHandle file;
    // Taken before the local validation, which is handed the same entry to fill in. A status
    // already set by the driver skips that validation and keeps the entry out of the record.
    const bool entryIncluded = entry->statusFlags == 0;
    if (entryIncluded && !ValidateFileThrough(&file, request.path, request.pathLength, request.requestTag, 0,
                                              entry.get(), request.options))
        return FALSE;
    const wchar_t* path = resolved ? resolved.get() : request.path;
    if (!(request.options & kOptionNoDriverOrSharedCache) &&
        SharedCacheEndsRequest(path, 0, entry.get(), request.options, &assisted))
        return FALSE;

    std::unique_ptr<uint8_t[]> hash;
    DWORD hashLength = 0;
    // A digest that came with the driver's answer spares opening and hashing the file, so `file`
    // can still be empty when the embedded chains are collected.
    if (SuppliedDigestIsCatalogHash(assisted.digestFlags, SharedCacheInUse())) {
        hash = std::make_unique<uint8_t[]>(kCacheDigestSize);
        std::memcpy(hash.get(), assisted.digest, kCacheDigestSize);
        hashLength = kCacheDigestSize;
    } else {
        // A handle left by the local validation is used again; the file is opened here only when
        // there is none.
        if (!file)
            file = OpenForCheck(path);
        if (!file)
            return FALSE;
        if (!CalcCatalogHash(api, file.Get(), &hash, &hashLength)) {
            Trace(TraceLevel::Warning, L"exports: no catalog hash of request %llu (%u)", request.requestTag,
                  GetLastError());
            return FALSE;
        }
    }
    CollectedChains collected;
    // The catalogs must come before the embedded signature, because CollectEmbeddedChains looks at
    // whether any chain was collected to decide if the entry's verdict can be reused.
    if (!CollectCatalogChains(api, hash.get(), hashLength, request.options, &collected))
        return FALSE;
    // Either of these digest flags leaves the embedded signature unread, and the record then
    // carries catalog chains only.
    if (!(assisted.digestFlags & (kDigestCacheRecordMarked | kDigestWithoutValidCacheDigest)))
        CollectEmbeddedChains(file.Get(), path, request, *entry, &collected);
    void* record = BuildCertChainRecord(request.requestTag, entryIncluded ? entry.get() : nullptr, collected);
    if (!record)
        return FALSE;
    *outRecord = record;
    return TRUE;
}

BOOL CheckModule(const wchar_t* path)
{
    // Looks at no more than MAX_PATH + 1 = 261 units, so a string without an end is not read
    // further. A path of 260 characters passes and one of 261 is refused.
    if (wcsnlen(path, MAX_PATH + 1) > MAX_PATH) {
        Trace(TraceLevel::Warning, L"exports: module path longer than %u characters", MAX_PATH);
        return FALSE;
    }
    OwnedHandle file = OpenForCheck(path);
    if (!file)
        return FALSE;
    const TrustApiTable& api = *Engine().trust;
    auto entry = std::make_unique<ValidationEntry>();
    // The embedded signature is tried first, and hashing for the catalogs is paid for only when it
    // does not verify. Both attempts use the same handle and the same entry.
    BOOL verified = VerifyEmbeddedSignature(api, file.Get(), path, entry.get(), 0, Engine().cache);
    if (!verified) {
        std::unique_ptr<uint8_t[]> hash;
        DWORD hashLength = 0;
        if (!CalcCatalogHash(api, file.Get(), &hash, &hashLength))
            return FALSE;
        verified = VerifyCatalogSignature(path, hash.get(), hashLength, entry.get(), 0);
    }
    // This check asks for no privilege, so an untrusted root or a broken chain that the library's
    // stores do not vouch for is no trust at all: a self-made certificate would pass otherwise.
    if (verified && VouchedForByNobody(*entry)) {
        Trace(TraceLevel::Info, L"exports: \"%s\" has no trusted root (0x%08X)", path,
              static_cast<unsigned>(entry->trustResult));
        return FALSE;
    }
    return verified;
}

// Whether a call that does not initialise the engine holds one; traced when not.
bool HoldsInitialisedEngine(const EngineHold& hold, const wchar_t* call)
{
    if (!hold.Ready())
        Trace(TraceLevel::Warning, L"exports: %s without an initialised engine", call);
    return hold.Ready();
}

}  // namespace

// Writes to `fields` only after every check has passed, so a refused request leaves them as they
// were.
bool ReadValidationRequest(const void* request, ValidationRequest* fields)
{
    if (!request)
        return false;
    uint32_t version = LoadField<uint32_t>(request, kRequestVersionOffset);
    uint32_t length = LoadField<uint32_t>(request, kRequestPathLengthOffset);
    // The length has to be bounded before it is used below to find the terminator.
    if (version != kRequestVersion || length == 0 || length > kMaxRequestPath) {
        Trace(TraceLevel::Warning, L"exports: request of version %u with a path of %u characters refused", version,
              length);
        return false;
    }
    auto* path = reinterpret_cast<const wchar_t*>(static_cast<const uint8_t*>(request) + kRequestPathOffset);
    // The stated length must end on a null: for 5 characters, the unit at byte 10 of the path is
    // tested. LoadField is used because the path may lie at an odd address.
    if (LoadField<wchar_t>(path, 0) == L'\0' || LoadField<wchar_t>(path, length * sizeof(wchar_t)) != L'\0') {
        Trace(TraceLevel::Warning, L"exports: request path empty or not ended at %u characters", length);
        return false;
    }
    fields->requestTag = LoadField<uint64_t>(request, kRequestTagOffset);
    fields->options = LoadField<uint32_t>(request, kRequestOptionsOffset);
    fields->pathLength = length;
    fields->fileKey = LoadField<uint64_t>(request, kRequestFileKeyOffset);
    // Points into the caller's request and is not a copy, so the request must outlive `fields`.
    fields->path = path;
    return true;
}

BOOL ValidateModuleUserApp(const wchar_t* path)
{
    if (!path)
        return FALSE;
    // Running out of memory becomes a plain FALSE, so that this exception does not reach the
    // caller.
    try {
        EngineHold hold;
        return hold.Ready() ? CheckModule(path) : FALSE;
    } catch (const std::bad_alloc&) {
        Trace(TraceLevel::Error, L"exports: no memory for the module check");
        return FALSE;
    }
}

BOOL ValidateOneFile(const void* request, uint32_t* outPrivileges, uint32_t* outStatus,
                     ValidationResultsHeader** outRecord, uint32_t options)
{
    // The status pointer is optional, the other two are not. They are cleared before the request
    // is read, so a refused request leaves zero and null behind.
    if (!outPrivileges || !outRecord)
        return FALSE;
    *outPrivileges = 0;
    *outRecord = nullptr;
    ValidationRequest fields;
    if (!ReadValidationRequest(request, &fields))
        return FALSE;
    const EngineHold hold(EngineHold::Mode::kInitialisedOnly);
    if (!HoldsInitialisedEngine(hold, L"file check"))
        return FALSE;
    constexpr size_t size = ValidationResultsSize(1);
    auto* header = static_cast<ValidationResultsHeader*>(AllocateRecord(size));
    if (!header)
        return FALSE;
    // Only the size and the count are set by hand; the zeroed allocation gives the other header
    // fields and the entry their starting value.
    header->totalSize = static_cast<uint32_t>(size);
    header->entryCount = 1;
    *outRecord = header;
    ValidationEntry* entry = ResultsEntries(header);
    // The options come from the parameter, and those in the request are not used here. The record
    // is already handed out at this point, so the caller has to free it even when the result is
    // FALSE.
    BOOL verified = ValidateFile(fields.path, fields.pathLength, fields.requestTag, fields.fileKey, entry, options);
    header->privilegeMask = entry->privilegeMask;
    header->statusFlags = entry->statusFlags;
    *outPrivileges = entry->privilegeMask;
    // Not written when the call fails before this point, so the caller's variable then keeps its
    // old value.
    if (outStatus)
        *outStatus = entry->statusFlags;
    return verified;
}

BOOL ValidateAndGetCertChains(const void* request, void** outRecord)
{
    if (!outRecord)
        return FALSE;
    *outRecord = nullptr;
    ValidationRequest fields;
    if (!ReadValidationRequest(request, &fields))
        return FALSE;
    const EngineHold hold(EngineHold::Mode::kInitialisedOnly);
    if (!HoldsInitialisedEngine(hold, L"certificate chains"))
        return FALSE;
    try {
        // The record is handed out only on success, so unlike in the file check there is nothing
        // to free after FALSE.
        return CertChainsOfVerifiedFile(fields, outRecord);
    } catch (const std::bad_alloc&) {
        Trace(TraceLevel::Error, L"exports: no memory for the certificate chains of request %llu", fields.requestTag);
        return FALSE;
    }
}

BOOL ValidateProcessUserApp(DWORD processId)
{
    try {
        EngineHold hold;
        if (!hold.Ready())
            return FALSE;
        // Starting at zero means that a check which reports no privileges ends in FALSE below,
        // whatever the status says.
        uint32_t privileges = 0;
        uint32_t status = kStatusVerified;
        ValidationResultsHeader* record = nullptr;
        BOOL verified = ValidateProcessModules(processId, &privileges, &status, &record, 0);
        // Only the two words matter to this call, so the record is dropped at once; it may be null
        // after a failure.
        FreeValidationResults(record);
        // A verified result is still turned down when the not-trusted flag is set or no privilege
        // was granted.
        if ((status & kStatusNotTrusted) || privileges == 0)
            return FALSE;
        return verified;
    } catch (const std::bad_alloc&) {
        Trace(TraceLevel::Error, L"exports: no memory for the process check");
        return FALSE;
    }
}

void FreeValidationResults(void* record)
{
    // Takes both kinds of record, as both come from AllocateRecord. Null is accepted, and a
    // pointer from another allocator must not be passed.
    if (record)
        HeapFree(GetProcessHeap(), 0, record);
}

BOOL InitializeEmbeddedMemoryStores()
{
    // Repeated calls end here with TRUE and need no engine, so only the first build depends on
    // initialisation.
    if (MemoryStoresExist())
        return TRUE;
    const EngineHold hold(EngineHold::Mode::kInitialisedOnly);
    if (!hold.Ready()) {
        Trace(TraceLevel::Warning, L"exports: the stores are built through the engine's trust table");
        return FALSE;
    }
    size_t size = 0;
    const uint8_t* table = EmbeddedStoreTable(&size);
    return InitializeMemoryStores(*Engine().trust, table, size);
}

}  // namespace validation

/*
 * Answers certificate list, trust, version string and file hash requests for a reference-counted
 * object. A null engine_ decides the path: version strings and hashes are then read from the file
 * in this process, while adding a certificate or sending an empty request fails with
 * ERROR_INVALID_DATA. List loading wraps the engine in an adapter for the length of one call, and
 * the search path and link text come from free functions that use no state of the object.
 * CreateZkrUtils runs Init before handing the object out; CreateZkrUtilsWithoutEngine skips it.
 */
#include "validation/platform/ZkrUtils.h"

#include <cstring>
#include <new>

#include "validation/core/BoundedText.h"
#include "validation/core/ByteSource.h"
#include "validation/core/PeReader.h"
#include "validation/core/VersionResource.h"
#include "validation/platform/FileHashing.h"
#include "validation/platform/LinkCertificateList.h"
#include "validation/platform/LinkReplies.h"
#include "validation/platform/OwnedHandle.h"
#include "validation/platform/PeFileReader.h"
#include "validation/platform/RefCounted.h"
#include "validation/platform/SignedCertificateList.h"
#include "validation/platform/ValidationControl.h"

namespace validation {
namespace {

constexpr DWORD kVersionKind = 16;
// The name offset plus one UTF-16 unit; the check against it also keeps the unsigned subtraction
// of the offset from wrapping.
constexpr DWORD kVersionQueryMinimum = 12;
constexpr DWORD kVersionQueryMark = 1;
constexpr DWORD kVersionNameOffset = 10;
constexpr uint16_t kEnglishUs = 1033;

// The local fall-backs' read-only open.
OwnedHandle OpenReadOnly(const wchar_t* path)
{
    return OwnedHandle(path ? CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr)
                            : nullptr);
}

// Without an engine: the named string of the file's version resource, the query giving the
// language (second word) and the name (from byte 10); the given language, then the neutral one
// (or, when the neutral one was given, US English).
bool ReadVersionStringLocally(const wchar_t* path, DWORD queryLength, const BYTE* query, DWORD kind,
                              IResultBlob** out)
{
    if (kind != kVersionKind || !query || queryLength < kVersionQueryMinimum)
        return false;
    if (Load32(query) != kVersionQueryMark)
        return false;
    const uint32_t language = Load32(query + 4);
    // The name, ended within the query.
    const size_t nameUnits = (queryLength - kVersionNameOffset) / sizeof(wchar_t);
    // The caller's name need not end in NUL, so it is copied with one unit to spare. An odd last
    // byte is dropped: a query of 15 bytes gives (15 - 10) / 2 = 2 units.
    wchar_t* name = nullptr;
    if (!AllocText(&name, nameUnits + 1))
        return false;
    std::memcpy(name, query + kVersionNameOffset, nameUnits * sizeof(wchar_t));
    name[nameUnits] = L'\0';

    bool found = false;
    uint8_t* block = nullptr;
    uint32_t blockSize = 0;
    const OwnedHandle file = OpenReadOnly(path);
    PeReader reader;
    InitPeReaderForFile(&reader, file.Get());
    if (file && ReadVersionResource(&reader, &block, &blockSize)) {
        // Sized like the whole version block, which is also the capacity given to each lookup. A
        // failed allocation is caught in the loop condition, so the block is still released below.
        auto* value = static_cast<uint8_t*>(AllocMemory(blockSize));
        // Language 1031 is tried as 1031, then 0; language 0 is tried as 0, then 1033.
        const uint16_t languages[] = {static_cast<uint16_t>(language),
                                      static_cast<uint16_t>(language != 0 ? 0 : kEnglishUs)};
        for (uint16_t tried : languages) {
            // Set again for each language, because the lookup takes the capacity in and gives the
            // length back through the same variable.
            uint32_t length = blockSize;
            if (value && QueryVersionString(blockSize, block, tried, name, &length, reinterpret_cast<Utf16Unit*>(value))) {
                auto* blob = new (std::nothrow) ResultBlob(value, length);
                if (!blob)
                    break;
                // The blob owns the buffer from here, so the FreeMemory after the loop must see
                // null. When the blob cannot be allocated, value is kept and freed there.
                value = nullptr;
                // Without an out pointer the call still reports whether the string exists, and the
                // blob's reference is dropped at once.
                if (out)
                    *out = blob;
                else
                    blob->Release();
                found = true;
                break;
            }
        }
        FreeMemory(value);
        // Needs the reader, and is reached only when ReadVersionResource succeeded.
        FreeVersionResource(&reader, block);
    }
    FreeMemory(name);
    return found;
}

// Without an engine: the file's digest by the flags' algorithm, computed here.
bool HashFileLocally(const wchar_t* path, DWORD bufferSize, BYTE* buffer, DWORD flags)
{
    // Flags without a digest size are refused. A larger buffer is accepted, but only digestSize is
    // passed on as its size.
    const uint32_t digestSize = DigestSizeOf(flags);
    if (digestSize == 0 || !buffer || bufferSize < digestSize)
        return false;
    const OwnedHandle file = OpenReadOnly(path);
    return file && validation::HashFile(flags, file.Get(), buffer, digestSize) != FALSE;
}

class ZkrUtils final : public EngineHolder, public RefCounted<ZkrUtils, IZkrUtils> {
public:
    const wchar_t* STDMETHODCALLTYPE GetLinkInfoText() override { return EngineLinkInfoText(); }
    DWORD STDMETHODCALLTYPE SetCertificateSearchPath(const wchar_t* path) override
    {
        // The namespace is spelled out because the bare name would find this method and recurse
        // without end.
        return validation::SetCertificateSearchPath(path);
    }
    DWORD STDMETHODCALLTYPE GetCertificateSearchPath(wchar_t* buffer, DWORD capacity) override
    {
        return validation::GetCertificateSearchPath(buffer, capacity);
    }
    DWORD STDMETHODCALLTYPE LoadCertificateListFile(const wchar_t* folder) override
    {
        // A named local, since the context keeps its address and it must live until the load
        // returns.
        LinkCertificateListEngine listEngine(engine_);
        return validation::LoadCertificateListFile(LinkCertificateListContext(&listEngine, engine_), folder);
    }
    DWORD STDMETHODCALLTYPE AddTrustedCertificate(DWORD length, const BYTE* element, DWORD privilegeMask) override
    {
        if (!engine_)
            return ERROR_INVALID_DATA;
        return engine_->AddCertificateElement(length, element, privilegeMask);
    }
    DWORD STDMETHODCALLTYPE GetVersionString(const wchar_t* path, DWORD queryLength, const BYTE* query,
                                             IResultBlob** out, DWORD kind) override
    {
        // Cleared first, so a caller never finds a stale pointer after a failure.
        if (out)
            *out = nullptr;
        // The engine takes kind as its second argument, the local function as its fourth.
        const bool done = engine_ ? engine_->GetVersionString(path, kind, queryLength, query, out, 0) != FALSE
                                  : ReadVersionStringLocally(path, queryLength, query, kind, out);
        return done ? ERROR_SUCCESS : ERROR_INTERNAL_ERROR;
    }
    DWORD STDMETHODCALLTYPE HashFile(const wchar_t* path, DWORD hashKind, DWORD bufferSize, BYTE* buffer,
                                     DWORD flags) override
    {
        // The local path ignores hashKind; flags alone choose the algorithm there.
        const bool done = engine_ ? engine_->HashFile(path, hashKind, bufferSize, buffer, flags) != FALSE
                                  : HashFileLocally(path, bufferSize, buffer, flags);
        return done ? ERROR_SUCCESS : ERROR_INTERNAL_ERROR;
    }
    DWORD STDMETHODCALLTYPE SendEmptyRequest() override
    {
        if (!engine_)
            return ERROR_INVALID_DATA;
        return engine_->SendEmptyRequest();
    }
    DWORD STDMETHODCALLTYPE LoadCertificateListText(const char* xml) override
    {
        LinkCertificateListEngine listEngine(engine_);
        return validation::LoadCertificateListText(LinkCertificateListContext(&listEngine, engine_), xml);
    }

private:
    // Lets the base destroy the object through its private destructor, which keeps other code from
    // deleting it past the reference count.
    friend RefCounted;
    ~ZkrUtils() override = default;
};

}  // namespace

IZkrUtils* CreateZkrUtilsWithoutEngine()
{
    return new (std::nothrow) ZkrUtils;
}

IZkrUtils* CreateZkrUtils(DWORD* code)
{
    // Preset for the one early return below, the failed allocation; after that FinishFactory
    // settles the code from Init's result.
    if (code)
        *code = ERROR_OUTOFMEMORY;
    auto* utils = new (std::nothrow) ZkrUtils;
    if (!utils)
        return nullptr;
    return FinishFactory<IZkrUtils>(utils, utils->Init(0), code);
}

}  // namespace validation

/*
 * Computes digests of files and buffers through CNG, and reads files by handle through ntdll.
 * HashFile and HashBuffer share one sequence: CreateHashState, then UpdateHashState as often as
 * needed, then FinishHashState, which also frees the state. For a file, HashSourceByFlags is given
 * ReadFileSource to fetch bytes, Sink to hash them and Restart to begin again. Both API tables are
 * bound on first use.
 */
#include "validation/platform/FileHashing.h"

#include <cstring>

#include "validation/core/BoundedText.h"
#include "validation/core/PeImageHash.h"
#include "validation/core/ValidationTrace.h"
#include "validation/platform/ApiTables.h"

namespace validation {

struct HashState {
    BCRYPT_ALG_HANDLE algorithm;
    BCRYPT_HASH_HANDLE hash;
    uint32_t digestSize;
};

namespace {

constexpr ULONG kFileStandardInformation = 5;
constexpr ULONG kFilePositionInformation = 14;

struct Algorithm {
    const wchar_t* name;
    uint32_t digestSize;
};

constexpr Algorithm kAlgorithms[] = {
    {BCRYPT_MD5_ALGORITHM, 16},    {BCRYPT_SHA1_ALGORITHM, 20},   {BCRYPT_SHA256_ALGORITHM, 32},
    {BCRYPT_SHA384_ALGORITHM, 48}, {BCRYPT_SHA512_ALGORITHM, 64},
};

const Algorithm* AlgorithmOf(uint32_t flags)
{
    // The algorithm number starts at bit 16 and is the index into kAlgorithms, so the table's
    // order must not change. Masked bits of 0x20000 give 2, which is SHA-256 with 32 bytes; 5 and
    // above give null.
    uint32_t index = (flags & kHashAlgorithmMask) >> 16;
    return index < 5 ? &kAlgorithms[index] : nullptr;
}

// A null slot means the table is not bound yet. A failed load is not remembered here, so the next
// call tries again.
NtdllApi* BoundNtdll()
{
    NtdllApi& api = FileNtdll();
    if (!api.NtReadFile && !api.Load())
        return nullptr;
    return &api;
}

BcryptApi* BoundBcrypt()
{
    BcryptApi& api = Bcrypt();
    if (!api.BCryptHashData && !api.Load())
        return nullptr;
    return &api;
}

// The hash state behind a sink, which the whole-file fall-back replaces.
struct SinkState {
    uint32_t flags;
    HashState* state;
};

void Sink(void* context, const uint8_t* data, uint64_t length)
{
    UpdateHashState(0, static_cast<SinkState*>(context)->state, data, length);
}

// Discards what was hashed so far and starts an empty hash. If no new state can be made the sink
// holds null, which UpdateHashState and FinishHashState both accept.
bool Restart(void* context)
{
    auto* sink = static_cast<SinkState*>(context);
    FinishHashState(sink->flags, nullptr, sink->state);
    sink->state = CreateHashState(sink->flags);
    return sink->state != nullptr;
}

// Reads at explicit offsets still move a synchronous handle's position: it is put back.
class FilePositionKeeper {
public:
    explicit FilePositionKeeper(HANDLE file) : file_(file)
    {
        NtdllApi* api = BoundNtdll();
        IO_STATUS_BLOCK status{};
        // Stays false when a needed function is missing or the query fails, so the destructor does
        // not write back a position that was never read.
        saved_ = api && api->NtQueryInformationFile && api->NtSetInformationFile &&
                 NT_SUCCESS(api->NtQueryInformationFile(file_, &status, &position_, sizeof position_,
                                                        kFilePositionInformation));
    }

    ~FilePositionKeeper()
    {
        if (!saved_)
            return;
        IO_STATUS_BLOCK status{};
        FileNtdll().NtSetInformationFile(file_, &status, &position_, sizeof position_, kFilePositionInformation);
    }

    FilePositionKeeper(const FilePositionKeeper&) = delete;
    FilePositionKeeper& operator=(const FilePositionKeeper&) = delete;

private:
    HANDLE file_;
    LARGE_INTEGER position_{};
    bool saved_ = false;
};

}  // namespace

uint32_t DigestSizeOf(uint32_t flags)
{
    const Algorithm* algorithm = AlgorithmOf(flags);
    return algorithm ? algorithm->digestSize : 0;
}

// The caller owns the result and must pass it to FinishHashState, even when no digest is wanted.
HashState* CreateHashState(uint32_t flags)
{
    const Algorithm* algorithm = AlgorithmOf(flags);
    BcryptApi* api = BoundBcrypt();
    if (!algorithm || !api)
        return nullptr;
    auto* state = static_cast<HashState*>(AllocMemory(sizeof(HashState)));
    if (!state)
        return nullptr;
    *state = HashState{nullptr, nullptr, algorithm->digestSize};
    NTSTATUS status = api->BCryptOpenAlgorithmProvider(&state->algorithm, algorithm->name, nullptr, 0);
    if (NT_SUCCESS(status))
        status = api->BCryptCreateHash(state->algorithm, &state->hash, nullptr, 0, nullptr, 0, 0);
    if (!NT_SUCCESS(status)) {
        Trace(TraceLevel::Error, L"hash: %s not available (0x%08x)", algorithm->name, status);
        // Both handles start as null, so this can release a half-built state, such as an open
        // provider without a hash.
        FinishHashState(0, nullptr, state);
        return nullptr;
    }
    return state;
}

void UpdateHashState(uint32_t, HashState* state, const void* data, uint64_t length)
{
    if (!state || !state->hash)
        return;
    auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
    // CNG takes 32-bit lengths.
    while (length != 0) {
        // A length of 0xA0000000 goes in as two pieces of 0x40000000 and one of 0x20000000.
        ULONG piece = length > 0x40000000 ? 0x40000000 : static_cast<ULONG>(length);
        Bcrypt().BCryptHashData(state->hash, bytes, piece, 0);
        bytes += piece;
        length -= piece;
    }
}

// A null digest just discards the hash; otherwise it needs room for the state's digestSize bytes,
// and a failed finish leaves zeros there. The hash is destroyed before the provider it was created
// from is closed.
void FinishHashState(uint32_t, uint8_t* digest, HashState* state)
{
    if (!state)
        return;
    BcryptApi& api = Bcrypt();
    if (state->hash) {
        if (digest && !NT_SUCCESS(api.BCryptFinishHash(state->hash, digest, state->digestSize, 0)))
            std::memset(digest, 0, state->digestSize);
        api.BCryptDestroyHash(state->hash);
    }
    if (state->algorithm)
        api.BCryptCloseAlgorithmProvider(state->algorithm, 0);
    FreeMemory(state);
}

// The digest size must match exactly, 32 for SHA-256. A mismatch returns before the digest is
// touched, while a failed hashing run leaves it zeroed.
BOOL HashFile(uint32_t flags, HANDLE file, uint8_t* digest, uint32_t digestSize)
{
    uint32_t expected = DigestSizeOf(flags);
    if (!digest || expected == 0 || digestSize != expected)
        return FALSE;
    SinkState sink{flags, CreateHashState(flags)};
    if (!sink.state)
        return FALSE;
    FilePositionKeeper position(file);
    // Without a size the PE rule fails, and the fall-back may still take the whole file.
    uint64_t fileSize = 0;
    if ((flags & kHashPeImage) && !NT_SUCCESS(GetFileSizeByHandle(file, &fileSize)))
        fileSize = 0;
    PeHashInput input{ReadFileSource, file, fileSize, Sink, &sink, Restart};
    bool ok = HashSourceByFlags(flags, input);
    // The state is taken from the sink only now, because Restart may have freed the one created
    // above and put another in its place.
    FinishHashState(flags, digest, sink.state);
    // The digest of a partial input must not pass for a file's digest.
    if (!ok)
        std::memset(digest, 0, digestSize);
    return ok ? TRUE : FALSE;
}

BOOL HashBuffer(uint32_t flags, const void* data, uint64_t length, uint8_t* digest, uint32_t digestSize)
{
    uint32_t expected = DigestSizeOf(flags);
    if (!digest || expected == 0 || digestSize != expected || (!data && length != 0))
        return FALSE;
    HashState* state = CreateHashState(flags);
    if (!state)
        return FALSE;
    // This mode reads the data as zero-terminated wide text; the length does not bound it.
    if (flags & kHashWithoutWhiteSpace) {
        const auto* text = static_cast<const wchar_t*>(data);
        wchar_t* copy = DuplicateText(text);
        if (!copy) {
            FinishHashState(flags, nullptr, state);
            return FALSE;
        }
        size_t kept = 0;
        // Compacts the copy in place: kept never passes i, so no unread character is overwritten.
        // If the space counts as white space, L"a b" keeps 2 characters and 4 bytes are hashed,
        // without the terminator.
        for (size_t i = 0; copy[i] != 0; ++i) {
            wchar_t c = copy[i];
            if (!IsHashedWhiteSpace(c))
                copy[kept++] = c;
        }
        UpdateHashState(flags, state, copy, kept * sizeof(wchar_t));
        FreeMemory(copy);
    } else {
        UpdateHashState(flags, state, data, length);
    }
    FinishHashState(flags, digest, state);
    return TRUE;
}

// A short read still succeeds, so a caller that needs the full length must compare *bytesRead with
// it. On failure *bytesRead is 0.
NTSTATUS ReadAtOffset(HANDLE file, void* buffer, uint32_t length, uint64_t offset, uint32_t* bytesRead)
{
    if (bytesRead)
        *bytesRead = 0;
    NtdllApi* api = BoundNtdll();
    if (!api || !api->NtReadFile)
        return kStatusNotImplemented;
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    NTSTATUS status = api->NtReadFile(file, nullptr, nullptr, nullptr, &io, buffer, length, &position, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    // Success without any bytes becomes a failure, so a caller that reads on in a loop cannot
    // stall.
    if (io.Information == 0)
        return kStatusUnsuccessful;
    if (bytesRead)
        *bytesRead = static_cast<uint32_t>(io.Information);
    return status;
}

int32_t ReadFileSource(void* file, void* buffer, uint32_t length, uint64_t offset, uint32_t* bytesRead)
{
    return ReadAtOffset(static_cast<HANDLE>(file), buffer, length, offset, bytesRead);
}

NTSTATUS GetFileSizeByHandle(HANDLE file, uint64_t* size)
{
    if (!size || !file || file == INVALID_HANDLE_VALUE)
        return kStatusInvalidParameter;
    NtdllApi& api = FileNtdll();
    if (!api.NtReadFile && !api.Load())
        return kStatusUnsuccessful;
    if (!api.NtQueryInformationFile)
        return kStatusNotImplemented;
    // FILE_STANDARD_INFORMATION: allocation size, end of file, links, two flags.
    uint8_t information[24] = {};
    IO_STATUS_BLOCK io{};
    NTSTATUS status = api.NtQueryInformationFile(file, &io, information, sizeof information, kFileStandardInformation);
    // The end of file is the second 8-byte field: with 4096 bytes allocated and 1000 in use, this
    // loads 1000. On failure *size keeps the caller's value.
    if (NT_SUCCESS(status))
        *size = Load64(information + 8);
    return status;
}

}  // namespace validation

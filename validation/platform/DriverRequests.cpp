/*
 * Sends requests to the validation driver and turns its replies into trust answers, translated
 * paths, certificate tables and file keys. Requests pass through SendDriverRequest, which needs
 * the engine's open device and uses an installed handler in place of DeviceIoControl. Replies of
 * unknown length go through SendGrowing, which reallocates a ReplyBuffer until the reply fits,
 * while the trust query uses a fixed buffer. Certificate tables can also be read from the file
 * itself.
 */
#include "validation/platform/DriverRequests.h"

#include <atomic>
#include <cstring>
#include <new>

#include "validation/core/BoundedText.h"
#include "validation/core/PeReader.h"
#include "validation/core/ValidationTrace.h"
#include "validation/platform/FileHashing.h"
#include "validation/platform/LocalEngine.h"
#include "validation/platform/PeFileReader.h"

namespace validation {
namespace {

constexpr DWORD kBlobFirstTry = 30720;
constexpr uint64_t kBlobCeiling = 64u * 1024 * 1024;
constexpr DWORD kModuleKeyFirstTry = 2048;
constexpr uint64_t kModuleKeyCeiling = 64u * 1024;
// A translated path is an NT path: at most 32767 units and its terminator.
constexpr uint64_t kTranslationCeiling = 64u * 1024;
constexpr int kGrowthTries = 8;
constexpr int kResourceRetries = 3;

DWORD DeviceRequest(HANDLE device, DWORD code, const void* input, DWORD inputBytes, void* output, DWORD outputBytes,
                    DWORD* returned)
{
    *returned = 0;
    if (DeviceIoControl(device, code, const_cast<void*>(input), inputBytes, output, outputBytes, returned, nullptr))
        return ERROR_SUCCESS;
    DWORD error = GetLastError();
    // A failed call that set no error must not look like success to the callers.
    return error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error;
}

std::atomic<DriverRequestFn> g_handler{nullptr};

// The bytes start uninitialised, so no more than the first `returned` of them may be read, and
// those after a successful request.
struct ReplyBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    DWORD size = 0;
    DWORD returned = 0;

    bool Allocate(DWORD bytesWanted)
    {
        bytes.reset(new (std::nothrow) uint8_t[bytesWanted]);
        size = bytes ? bytesWanted : 0;
        returned = 0;
        return bytes != nullptr;
    }
};

// Sends a request whose reply grows to the size the driver reports, within the ceiling and a
// bounded number of tries; ERROR_NOT_ENOUGH_MEMORY and ERROR_NO_SYSTEM_RESOURCES are tried again
// up to `retries` times. A reply never counts more bytes than the buffer holds.
DWORD SendGrowing(DWORD code, const void* input, DWORD inputBytes, DWORD firstTry, uint64_t ceiling, int retries,
                  ReplyBuffer* reply)
{
    // Each attempt gets a fresh buffer, so nothing carries over from a shorter one. The third
    // field of ReplyAttempt sets outcomes decided here, a failed allocation or an impossible byte
    // count, apart from the driver's own answers.
    const DWORD result = SendGrowingReply(
        firstTry, ceiling, kGrowthTries,
        [&](uint32_t size) {
            if (!reply->Allocate(size))
                return ReplyAttempt{ERROR_NOT_ENOUGH_MEMORY, 0, true};
            DWORD returned = 0;
            const DWORD sent = SendDriverRequest(code, input, inputBytes, reply->bytes.get(), size, &returned);
            if (sent == ERROR_SUCCESS) {
                if (returned > size)
                    return ReplyAttempt{ERROR_INVALID_DATA, returned, true};
                reply->returned = returned;
            }
            return ReplyAttempt{sent, returned, false};
        },
        [&](uint32_t sent) {
            // `retries` is this call's own copy, counted down across all buffer sizes: with 3, the
            // fourth resource failure is not retried, and with 0 the first one is not.
            if ((sent != ERROR_NOT_ENOUGH_MEMORY && sent != ERROR_NO_SYSTEM_RESOURCES) || retries <= 0)
                return false;
            --retries;
            return true;
        });
    if (result == ERROR_SUCCESS)
        return result;
    Trace(TraceLevel::Info, L"driver: request 0x%X failed (%u)", static_cast<unsigned>(code),
          static_cast<unsigned>(result));
    reply->bytes.reset();
    reply->size = 0;
    return result;
}

// The request record that names a file: its path in 1024 units, the file key at 2048 and one
// more word at 2056 or 2064.
void PutPathRecord(uint8_t (&record)[kDriverTrustRequestBytes], const wchar_t* path, size_t length, uint64_t fileKey)
{
    // Clearing the whole record terminates the path and keeps stray stack bytes from going to the
    // driver. The path field is 2048 bytes, so `length` must stay below 1024: 1023 units fill 2046
    // bytes and leave room for the terminator.
    std::memset(record, 0, sizeof record);
    std::memcpy(record, path, length * sizeof(wchar_t));
    std::memcpy(record + 2048, &fileKey, sizeof fileKey);
}

// The certificate table of the open file, read from its security directory.
bool ReadCertificateTable(HANDLE file, SignatureBlob* blob)
{
    if (!file || file == INVALID_HANDLE_VALUE)
        return false;
    PeReader reader;
    InitPeReaderForFile(&reader, file);
    DataDirectory directory;
    if (!GetDataDirectory(&reader, kCertificateDirectory, &directory, 0) || directory.size == 0 ||
        directory.size > kMaxCertificateTableBytes)
        return false;
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[directory.size]);
    uint32_t read = 0;
    // In the security directory the address is a file offset, unlike in the other directories, so
    // it is used without section mapping. A short read is refused rather than returned as a
    // partial table.
    if (!bytes || !StatusOk(ReadAtOffset(file, bytes.get(), directory.size, directory.address, &read)) ||
        read != directory.size)
        return false;
    blob->bytes = std::move(bytes);
    blob->size = read;
    return true;
}

}  // namespace

void SetDriverRequestHandler(DriverRequestFn handler)
{
    g_handler.store(handler);
}

DWORD SendDriverRequest(DWORD code, const void* input, DWORD inputBytes, void* output, DWORD outputBytes,
                        DWORD* returned)
{
    *returned = 0;
    HANDLE device = Engine().device;
    if (!device)
        return ERROR_INVALID_HANDLE;
    // Loaded once, so the null test and the call see the same pointer even if the handler is
    // swapped meanwhile.
    DriverRequestFn handler = g_handler.load();
    return (handler ? handler : DeviceRequest)(device, code, input, inputBytes, output, outputBytes, returned);
}

bool QueryDriverTrust(const wchar_t* path, size_t length, uint64_t fileKey, uint32_t options,
                      DriverTrustAnswer* answer)
{
    if (length >= kDriverPathUnits) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    uint8_t record[kDriverTrustRequestBytes];
    PutPathRecord(record, path, length, fileKey);
    std::memcpy(record + 2064, &options, sizeof options);
    alignas(8) uint8_t reply[kDriverTrustReplyBytes];
    DWORD returned = 0;
    DWORD result = SendDriverRequest(kDriverQueryTrust, record, sizeof record, reply, sizeof reply, &returned);
    // A count above the buffer is passed on as 0, so the reader is not led past the end of
    // `reply`.
    if (result == ERROR_SUCCESS && !ReadDriverTrustReply(reply, returned > sizeof reply ? 0 : returned, answer))
        result = ERROR_INVALID_DATA;
    if (result != ERROR_SUCCESS) {
        Trace(TraceLevel::Info, L"driver: no trust answer (%u)", static_cast<unsigned>(result));
        // Set after the trace, which could overwrite it.
        SetLastError(result);
        return false;
    }
    return true;
}

bool TakeDriverAnswer(const DriverTrustAnswer& answer, ValidationEntry* entry)
{
    static const uint8_t kNoSignerKey[sizeof entry->signerKey] = {};
    // Not found is an answer too: the verdict fields are cleared and the result is true. Other
    // nonzero statuses clear them as well but give false. The file key is copied in each case.
    bool found = answer.status == 0;
    entry->privilegeMask = found ? answer.privilegeMask : 0;
    entry->statusFlags = found ? answer.statusFlags | kStatusFromDriver : 0;
    std::memcpy(entry->signerKey, found ? answer.signerKey : kNoSignerKey, sizeof entry->signerKey);
    entry->trustResult = found ? answer.trustResult : 0;
    entry->fileKey = answer.fileKey;
    return found || answer.status == kDriverFileNotFound;
}

// A result of 0 does not mean a translation exists: too long a path, a failed request or an
// unreadable reply also give 0, with `translated` null. Nonzero is kept for a file the driver
// refuses and for lack of memory.
DWORD TranslateDevicePath(const wchar_t* path, size_t length, std::unique_ptr<wchar_t[]>* translated)
{
    translated->reset();
    // 64 KiB holds 32768 units, so the longest path let through is 32767 units, which with its
    // terminator fills the ceiling exactly.
    if (length >= kTranslationCeiling / sizeof(wchar_t))
        return 0;
    std::unique_ptr<wchar_t[]> request(new (std::nothrow) wchar_t[length + 1]);
    if (!request)
        return ERROR_NOT_ENOUGH_MEMORY;
    MoveUnits(request.get(), path, length);
    request[length] = 0;
    DWORD requestBytes = static_cast<DWORD>((length + 1) * sizeof(wchar_t));
    ReplyBuffer reply;
    // The first reply buffer is as large as the request: a path of 10 units starts with 22 bytes
    // and grows if the driver wants more.
    DWORD result = SendGrowing(kDriverTranslatePath, request.get(), requestBytes, requestBytes, kTranslationCeiling,
                               kResourceRetries, &reply);
    if (result == kDriverRefusesFile)
        return kDriverRefusesFile;
    uint64_t units = 0;
    if (result != ERROR_SUCCESS || !ReadTranslatedPath(reply.bytes.get(), reply.returned, &units))
        return 0;
    translated->reset(new (std::nothrow) wchar_t[units + 1]);
    if (!*translated)
        return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(translated->get(), reply.bytes.get(), units * sizeof(wchar_t));
    (*translated)[units] = 0;
    return 0;
}

bool GetSignatureBlob(HANDLE file, const wchar_t* path, size_t length, uint64_t requestTag, uint64_t fileKey,
                      bool fileMode, SignatureBlob* blob)
{
    *blob = SignatureBlob{};
    if (!Engine().device || length >= kDriverPathUnits)
        return false;
    if (!fileMode) {
        uint8_t record[kDriverTrustRequestBytes];
        PutPathRecord(record, path, length, fileKey);
        std::memcpy(record + 2056, &requestTag, sizeof requestTag);
        ReplyBuffer reply;
        if (SendGrowing(kDriverSignatureBlob, record, sizeof record, kBlobFirstTry, kBlobCeiling, 0, &reply) ==
            ERROR_SUCCESS) {
            // The driver did answer, so an empty or oversized table ends the search here; a failed
            // request instead falls through to reading the file.
            if (reply.returned == 0 || reply.returned > kMaxCertificateTableBytes) {
                Trace(TraceLevel::Warning, L"driver: certificate table of %u bytes refused",
                      static_cast<unsigned>(reply.returned));
                return false;
            }
            blob->bytes = std::move(reply.bytes);
            blob->size = reply.returned;
            return true;
        }
    }
    return ReadCertificateTable(file, blob);
}

uint64_t GetModuleFileKey(DWORD processId, uint64_t address)
{
    if (!Engine().device)
        return 0;
    uint8_t record[16] = {};
    std::memcpy(record, &processId, sizeof processId);
    std::memcpy(record + 8, &address, sizeof address);
    DWORD size = kModuleKeyFirstTry;
    while (size <= kModuleKeyCeiling) {
        ReplyBuffer reply;
        if (SendGrowing(kDriverModuleFileKey, record, sizeof record, size, kModuleKeyCeiling, 0, &reply) !=
            ERROR_SUCCESS)
            return 0;
        uint64_t fileKey = 0;
        ModuleKeyReply read = ReadModuleFileKeyReply(reply.bytes.get(), reply.returned, &fileKey);
        if (read == ModuleKeyReply::Read)
            return fileKey;
        // A reply that left room in the buffer would gain nothing from a larger one, so another
        // round is worth it when the buffer was filled. Doubling starts from `reply.size`, which
        // SendGrowing may already have raised: 2048 leads to 4096, and after 65536 the loop ends
        // and the key is 0.
        if (read == ModuleKeyReply::Malformed || reply.returned < reply.size)
            break;
        size = reply.size * 2;
    }
    Trace(TraceLevel::Warning, L"driver: module key reply at 0x%llx does not fit",
          static_cast<unsigned long long>(address));
    return 0;
}

}  // namespace validation

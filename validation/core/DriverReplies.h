// The validation driver's replies as the engine reads them: the trust answer, the device-path
// translation, the module's file key, a certificate table it hands out, and the rule by which a
// reply buffer grows. Every field is read within the bytes the driver returned and every text
// within its own field; nothing here allocates except the parse of a certificate table.
#pragma once

#include <cstdint>

#include "validation/core/SignedDataReader.h"
#include "validation/core/ValidationRecords.h"

namespace validation {

constexpr uint32_t kDriverPathUnits = 1024;
constexpr uint32_t kDriverTrustRequestBytes = 2072;
constexpr uint32_t kDriverTrustReplyBytes = 2160;
constexpr uint32_t kDriverDigestBytes = 64;
// The driver's status for a file it cannot find; its path still counts.
constexpr uint32_t kDriverFileNotFound = 0xC0000034;
// A module key reply: two text descriptors (offset, bytes), then three 64-bit values from 24.
constexpr uint32_t kModuleKeyHeaderBytes = 48;
// No certificate table above this size is read, from the driver or from the file.
constexpr uint64_t kMaxCertificateTableBytes = 16u * 1024 * 1024;

struct DriverTrustAnswer {
    uint32_t status = 0;
    // False when the reply's path is empty or not terminated within its field.
    bool pathGiven = false;
    Utf16Unit path[kDriverPathUnits] = {};
    uint64_t fileKey = 0;
    uint32_t statusFlags = 0;
    uint32_t privilegeMask = 0;
    uint8_t signerKey[16] = {};
    uint32_t digestFlags = 0;
    uint8_t digest[kDriverDigestBytes] = {};
    int32_t trustResult = 0;
};

// False when fewer bytes came back than the reply record holds.
bool ReadDriverTrustReply(const uint8_t* reply, uint64_t returned, DriverTrustAnswer* answer);

// The translated path's length in units, its terminator found within the returned bytes; false
// when there is none or the path is empty.
bool ReadTranslatedPath(const uint8_t* reply, uint64_t returned, uint64_t* units);

enum class ModuleKeyReply { Read, TooShort, Malformed };
// The file key (the second value) of a module key reply. TooShort when its texts run past the
// returned bytes (a larger buffer may hold them); Malformed when no buffer could.
ModuleKeyReply ReadModuleFileKeyReply(const uint8_t* reply, uint64_t returned, uint64_t* fileKey);

// The next buffer size a growing request may offer after `offered` bytes: the size the driver
// reported, when it is larger and within the ceiling; false otherwise.
bool NextReplySize(uint64_t offered, uint64_t reported, uint64_t ceiling, uint32_t* next);

// The code with which the driver and its link ask for a larger reply (ERROR_MORE_DATA).
constexpr uint32_t kReplyMoreData = 234;

// One offer of a reply buffer: the code the request answered, the size it reported, and whether
// the code ends the request whatever it is (no memory for the buffer, a reply that overran it).
struct ReplyAttempt {
    uint32_t code;
    uint64_t reported;
    bool final;
};

// The loop of every request whose reply grows: `attempt(size)` offers `size` bytes, from
// `firstTry` on; kReplyMoreData with a larger reported size within `ceiling` offers that size next,
// a code `retry` accepts is tried again as it was, and at most `tries` offers are made. The last
// code is the result: kReplyMoreData when the reply never fit.
template <typename Attempt, typename Retry>
uint32_t SendGrowingReply(uint32_t firstTry, uint64_t ceiling, int tries, Attempt attempt, Retry retry)
{
    uint32_t size = firstTry;
    uint32_t code = kReplyMoreData;
    for (int offer = 0; offer < tries; ++offer) {
        const ReplyAttempt answer = attempt(size);
        code = answer.code;
        if (answer.final)
            return code;
        if (code == kReplyMoreData) {
            uint32_t next = 0;
            if (!NextReplySize(size, answer.reported, ceiling, &next))
                return code;
            size = next;
        } else if (!retry(code)) {
            return code;
        }
    }
    return code;
}

// The first signature of a certificate table, as the engine judges it: the table walked and
// its signed data parsed. 0 on success, else a DER reader code (or 1 for a table that does not
// tile or is too large); `parsed` is to be freed with FreeParsedSignedData either way.
uint32_t ParseCertificateTable(const uint8_t* table, uint64_t size, bool strict, ParsedSignedData* parsed);

}  // namespace validation

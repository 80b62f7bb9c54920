/*
 * Decodes the driver's raw replies into checked values, loading each integer from a fixed offset
 * rather than casting the buffer to a struct. The reply readers clear their output first and
 * compare the returned byte count with what they need before loading a field, so a refusal leaves
 * zeros behind. NextReplySize is the step SendGrowingReply takes between two offers. No state is
 * kept between calls.
 */
#include "validation/core/DriverReplies.h"

#include "validation/core/ByteSource.h"
#include "validation/core/DerReader.h"

namespace validation {
namespace {

constexpr uint64_t kTrustPathAt = 4;
constexpr uint64_t kTrustFileKeyAt = 2056;
constexpr uint64_t kTrustStatusFlagsAt = 2064;
constexpr uint64_t kTrustPrivilegesAt = 2068;
constexpr uint64_t kTrustSignerKeyAt = 2072;
constexpr uint64_t kTrustDigestFlagsAt = 2088;
constexpr uint64_t kTrustDigestAt = 2092;
constexpr uint64_t kTrustResultAt = 2156;
constexpr uint64_t kModuleFileKeyAt = 32;
constexpr uint32_t kTableNotUsable = 1;

// The length of a UTF-16 text of at most `units` units at `at`; `units` when it has no terminator.
uint64_t UnitsBeforeNul(const uint8_t* at, uint64_t units)
{
    for (uint64_t i = 0; i < units; ++i) {
        if (Load16(at + 2 * i) == 0)
            return i;
    }
    // Callers recognise a missing terminator by this result being equal to the limit they passed.
    return units;
}

// A text descriptor of a module key reply: inside the returned bytes, behind the header and of
// whole units. False with *past set when only the returned bytes are too few.
bool TextFits(uint64_t offset, uint64_t bytes, uint64_t returned, bool* past)
{
    // An empty text passes whatever its offset says, since nothing will be read there.
    if (bytes == 0)
        return true;
    if (offset < kModuleKeyHeaderBytes || bytes % 2 != 0)
        return false;
    // Both values come from 32-bit loads, so the 64-bit sum cannot wrap. Offset 48 with 20 bytes
    // ends at 68: 60 returned bytes set *past, 68 are enough.
    if (offset + bytes > returned)
        *past = true;
    return offset + bytes <= returned;
}

}  // namespace

bool ReadDriverTrustReply(const uint8_t* reply, uint64_t returned, DriverTrustAnswer* answer)
{
    *answer = DriverTrustAnswer{};
    // The last field starts at 2156 and takes 4 bytes, so this one test against 2160 covers every
    // load below.
    if (!reply || returned < kDriverTrustReplyBytes)
        return false;
    answer->status = Load32(reply);
    uint64_t units = UnitsBeforeNul(reply + kTrustPathAt, kDriverPathUnits);
    // At most 1023 units are copied, so the zero-filled path array keeps a terminator.
    answer->pathGiven = units > 0 && units < kDriverPathUnits;
    if (answer->pathGiven) {
        for (uint64_t i = 0; i < units; ++i)
            answer->path[i] = static_cast<Utf16Unit>(Load16(reply + kTrustPathAt + 2 * i));
    }
    answer->fileKey = Load64(reply + kTrustFileKeyAt);
    answer->statusFlags = Load32(reply + kTrustStatusFlagsAt);
    answer->privilegeMask = Load32(reply + kTrustPrivilegesAt);
    for (uint64_t i = 0; i < sizeof answer->signerKey; ++i)
        answer->signerKey[i] = reply[kTrustSignerKeyAt + i];
    answer->digestFlags = Load32(reply + kTrustDigestFlagsAt);
    for (uint64_t i = 0; i < kDriverDigestBytes; ++i)
        answer->digest[i] = reply[kTrustDigestAt + i];
    answer->trustResult = static_cast<int32_t>(Load32(reply + kTrustResultAt));
    return true;
}

bool ReadTranslatedPath(const uint8_t* reply, uint64_t returned, uint64_t* units)
{
    *units = 0;
    if (!reply)
        return false;
    uint64_t whole = returned / 2;
    uint64_t length = UnitsBeforeNul(reply, whole);
    // An odd last byte was dropped by the division: 7 returned bytes are searched as 3 units.
    if (length == whole || length == 0)
        return false;
    *units = length;
    return true;
}

ModuleKeyReply ReadModuleFileKeyReply(const uint8_t* reply, uint64_t returned, uint64_t* fileKey)
{
    *fileKey = 0;
    if (!reply || returned < kModuleKeyHeaderBytes)
        return ModuleKeyReply::TooShort;
    bool past = false;
    for (uint64_t at = 0; at < 16; at += 8) {
        // The first descriptor that fails decides the result; the second is not looked at then.
        if (!TextFits(Load32(reply + at), Load32(reply + at + 4), returned, &past))
            return past ? ModuleKeyReply::TooShort : ModuleKeyReply::Malformed;
    }
    *fileKey = Load64(reply + kModuleFileKeyAt);
    return ModuleKeyReply::Read;
}

bool NextReplySize(uint64_t offered, uint64_t reported, uint64_t ceiling, uint32_t* next)
{
    // An equal size is refused as well, so each new offer is strictly larger than the one before.
    if (reported <= offered || reported > ceiling || reported > UINT32_MAX)
        return false;
    *next = static_cast<uint32_t>(reported);
    return true;
}

uint32_t ParseCertificateTable(const uint8_t* table, uint64_t size, bool strict, ParsedSignedData* parsed)
{
    const uint8_t* content = nullptr;
    uint64_t length = 0;
    // On this path parsed is not touched, so it keeps whatever the caller put there.
    if (size > kMaxCertificateTableBytes || !WalkWinCertificates(table, size, &content, &length))
        return kTableNotUsable;
    return ParseSignedData(content, length, strict, parsed);
}

}  // namespace validation

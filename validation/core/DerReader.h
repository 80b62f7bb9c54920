// The strict reader of DER tag-length-value headers that every signature parser of the library
// stands on, and the walk over a PE certificate table. Nothing here allocates or recurses: every
// length is computed in 64 bits and compared with the data that encloses it before use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace validation {

// Result codes of the readers.
constexpr uint32_t kDerOk = 0;
constexpr uint32_t kDerNoMemory = 8;
constexpr uint32_t kDerInvalidData = 13;
constexpr uint32_t kDerBadArguments = 87;
constexpr uint32_t kDerTruncated = 2048;
constexpr uint32_t kDerUnexpected = 2049;
constexpr uint32_t kDerNotSignedData = 0x80090001;

struct DerHeader {
    uint8_t tag = 0;             // the first identifier byte
    uint64_t headerLength = 0;
    const uint8_t* value = nullptr;
    uint64_t valueLength = 0;    // 0 for an indefinite length
    uint64_t totalLength = 0;    // header and value; 0 for an indefinite length
    bool indefinite = false;
};

uint32_t ReadDerHeader(const uint8_t* data, uint64_t length, DerHeader* header);

// 0 when the header reads and carries `expectedTag`. An indefinite-length element gives 2049
// with the value pointer set and a value length of 0; its value runs to the end of what encloses
// it.
uint32_t ReadDerElement(uint8_t expectedTag, const uint8_t* data, uint64_t length, const uint8_t** value,
                        uint64_t* valueLength);

// True when ReadDerElement's answer means an indefinite-length element.
inline bool IsIndefinite(uint32_t code, const uint8_t* value, uint64_t valueLength)
{
    return code == kDerUnexpected && value != nullptr && valueLength == 0;
}

// For an indefinite-length element at `element`: its total length, end-of-contents included,
// found by counting nested indefinite elements. False when the data runs out first.
bool FindEndOfContents(const uint8_t* element, uint64_t length, uint64_t* totalLength);

// The size of a WIN_CERTIFICATE header: length, revision and certificate type.
constexpr uint64_t kWinCertificateHeaderSize = 8;

// Whether the WIN_CERTIFICATE header at `entry` announces PKCS #7 signed data in a revision the
// library knows (1.0 or 2.0): the only certificate entry a signature is read from, and the only
// one ever handed to the platform's trust provider, which may fall over any other.
bool IsSignedDataEntry(const uint8_t* entry);

// Whether every entry of a certificate table, as far as their lengths lead from one to the next
// inside the table, is PKCS #7 signed data of a known revision. A table that does not tile is
// not judged here; only the entries it does announce are.
bool AnnouncesOnlySignedData(const uint8_t* table, uint64_t size);

// The first entry's content of a PE certificate table whose WIN_CERTIFICATE entries tile it
// exactly and are all PKCS #7 signed data of a known revision (from offset 8, with the table's
// size less 8: the DER reader bounds it).
bool WalkWinCertificates(const uint8_t* table, uint64_t size, const uint8_t** content, uint64_t* contentLength);

}  // namespace validation

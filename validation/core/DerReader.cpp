/*
 * Decodes tag-length-value headers and checks the entries of a certificate table. ReadDerHeader
 * does the parsing; ReadDerElement adds a tag comparison, and FindEndOfContents calls it element
 * by element to learn where an indefinite one closes. The table functions decode their own
 * little-endian headers and differ in strictness: AnnouncesOnlySignedData stops quietly where the
 * lengths no longer fit, while WalkWinCertificates refuses such a table. No state is kept between
 * calls, and returned pointers lead into the caller's buffer, which must outlive them.
 */
#include "validation/core/DerReader.h"

#include "validation/core/ValidationTrace.h"

namespace validation {

uint32_t ReadDerHeader(const uint8_t* data, uint64_t length, DerHeader* header)
{
    if (!data || !header)
        return kDerBadArguments;
    *header = DerHeader{};
    uint64_t at = 0;
    if (length < 2)
        return kDerTruncated;
    uint8_t tag = data[at++];
    // High tag numbers continue while the high bit is set.
    if ((tag & 0x1F) == 0x1F) {
        // The tag number's bytes are skipped, not stored, so tags in this form are told apart only
        // by their first byte.
        while (true) {
            if (at >= length)
                return kDerTruncated;
            if ((data[at++] & 0x80) == 0)
                break;
        }
    }
    if (at >= length)
        return kDerTruncated;
    uint8_t first = data[at++];
    uint64_t valueLength = 0;
    bool constructed = (tag & 0x20) != 0;
    // A primitive element has no nested elements whose end marker could close it, so only a
    // constructed one may leave its length open.
    if (first == 0x80) {
        if (!constructed)
            return kDerUnexpected;
        header->tag = tag;
        header->headerLength = at;
        header->value = data + at;
        header->indefinite = true;
        return kDerOk;
    }
    // At most four length bytes are accepted, so the value length fits in 32 bits. For 30 82 01 0A
    // the length is 0x010A = 266, the header 4 bytes and the total 270.
    if (first > 0x84)
        return kDerUnexpected;
    if (first & 0x80) {
        unsigned count = first & 0x7F;
        if (length - at < count)
            return kDerTruncated;
        for (unsigned i = 0; i < count; ++i)
            valueLength = (valueLength << 8) | data[at++];
    } else {
        valueLength = first;
    }
    // Comparing with what remains, instead of adding to the offset, cannot wrap.
    if (valueLength > length - at)
        return kDerTruncated;
    header->tag = tag;
    header->headerLength = at;
    header->value = data + at;
    header->valueLength = valueLength;
    header->totalLength = at + valueLength;
    return kDerOk;
}

uint32_t ReadDerElement(uint8_t expectedTag, const uint8_t* data, uint64_t length, const uint8_t** value,
                        uint64_t* valueLength)
{
    if (!value || !valueLength)
        return kDerBadArguments;
    *value = nullptr;
    *valueLength = 0;
    DerHeader header;
    uint32_t code = ReadDerHeader(data, length, &header);
    if (code != kDerOk)
        return code;
    if (header.tag != expectedTag)
        return kDerUnexpected;
    *value = header.value;
    *valueLength = header.valueLength;
    // A wrong tag returns the same code but leaves the value pointer null, which is how
    // IsIndefinite tells the two apart.
    return header.indefinite ? kDerUnexpected : kDerOk;
}

bool FindEndOfContents(const uint8_t* element, uint64_t length, uint64_t* totalLength)
{
    DerHeader header;
    if (!totalLength || ReadDerHeader(element, length, &header) != kDerOk || !header.indefinite)
        return false;
    // Open indefinite elements are counted, not recursed into, so the input's depth costs nothing.
    uint64_t at = header.headerLength;
    uint64_t open = 1;
    // For 30 80 30 80 00 00 00 00 the count goes 1, 2, 1, 0 and the total is 8.
    while (at < length) {
        if (length - at >= 2 && element[at] == 0 && element[at + 1] == 0) {
            at += 2;
            if (--open == 0) {
                *totalLength = at;
                return true;
            }
            continue;
        }
        if (ReadDerHeader(element + at, length - at, &header) != kDerOk)
            return false;
        if (header.indefinite) {
            ++open;
            at += header.headerLength;
        } else {
            // A definite element is stepped over whole, so zero bytes inside its value are not
            // mistaken for an end marker.
            at += header.totalLength;
        }
    }
    Trace(TraceLevel::Warning, L"DER: indefinite element of %llu bytes has no end of contents", length);
    return false;
}

namespace {

constexpr uint16_t kWinCertRevision1 = 0x0100;
constexpr uint16_t kWinCertRevision2 = 0x0200;
constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;

uint64_t EntryLength(const uint8_t* entry)
{
    return uint64_t{entry[0]} | uint64_t{entry[1]} << 8 | uint64_t{entry[2]} << 16 | uint64_t{entry[3]} << 24;
}

uint64_t RoundedEntryLength(const uint8_t* entry)
{
    // The sum is made in 64 bits, so even the largest 32-bit length does not wrap; 13 becomes 16
    // and 0 stays 0.
    return (EntryLength(entry) + 7) & ~uint64_t{7};
}

}  // namespace

// Reads bytes 4 to 7, so the caller must have made sure that eight bytes are there.
bool IsSignedDataEntry(const uint8_t* entry)
{
    const auto revision = static_cast<uint16_t>(entry[4] | entry[5] << 8);
    const auto type = static_cast<uint16_t>(entry[6] | entry[7] << 8);
    return type == kWinCertTypePkcsSignedData && (revision == kWinCertRevision1 || revision == kWinCertRevision2);
}

bool AnnouncesOnlySignedData(const uint8_t* table, uint64_t size)
{
    for (uint64_t at = 0; size - at >= kWinCertificateHeaderSize;) {
        if (!IsSignedDataEntry(table + at)) {
            Trace(TraceLevel::Warning, L"certificate table entry at %llu is not PKCS #7 signed data", at);
            return false;
        }
        const uint64_t rounded = RoundedEntryLength(table + at);
        // A zero length would keep the loop in place, and one past the end would make size - at
        // wrap.
        if (rounded == 0 || rounded > size - at)
            break;
        at += rounded;
    }
    return true;
}

bool WalkWinCertificates(const uint8_t* table, uint64_t size, const uint8_t** content, uint64_t* contentLength)
{
    if (!table || !content || !contentLength)
        return false;
    *content = nullptr;
    *contentLength = 0;
    if (size <= 8 || size % 8 != 0) {
        Trace(TraceLevel::Warning, L"certificate table of %llu bytes is not a multiple of 8 above 8", size);
        return false;
    }
    // The size and every step are multiples of 8, so a full header is left on each pass. In a
    // table of 40, a first entry of 21 rounds to 24 and leaves 16, which is accepted; one of 27
    // rounds to 32 and leaves 8, which is refused.
    for (uint64_t at = 0; at < size;) {
        uint64_t left = size - at;
        uint64_t entry = EntryLength(table + at);
        uint64_t rounded = RoundedEntryLength(table + at);
        // Whatever an entry leaves must be empty or hold another entry with content.
        if (entry == 0 || rounded > left || (left - rounded != 0 && left - rounded < 9)) {
            Trace(TraceLevel::Warning, L"certificate table entry at %llu of length %llu does not tile the table", at,
                  entry);
            return false;
        }
        if (!IsSignedDataEntry(table + at)) {
            Trace(TraceLevel::Warning, L"certificate table entry at %llu is not PKCS #7 signed data", at);
            return false;
        }
        at += rounded;
    }
    *content = table + 8;
    *contentLength = size - 8;
    return true;
}

}  // namespace validation

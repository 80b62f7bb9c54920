/*
 * Feeds a file's bytes to a sink for digesting, either as a PE image without its checksum,
 * certificate-table entry and certificate table, or as a whole. HashPeHeaders checks and feeds the
 * headers up to that entry, and HashPeImage continues from the offset it reports.
 * HashSourceByFlags chooses the way and may fall back to the whole file. The sink receives data
 * while checks are still running, so after a false result what it has gathered is only partial and
 * must not be used as a digest.
 */
#include "validation/core/PeImageHash.h"

#include "validation/core/BoundedText.h"
#include "validation/core/HeapArray.h"
#include "validation/core/ValidationTrace.h"

namespace validation {
namespace {

constexpr uint32_t kDosHeaderSize = 64;
constexpr uint32_t kFileHeaderSize = 24;
constexpr uint32_t kMaxStubSize = 65536;

bool IsPowerOfTwoOrOne(uint32_t value)
{
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, 4097 & 4096 is not.
    // Zero needs its own test because it would pass the second one.
    return value != 0 && (value & (value - 1)) == 0;
}

// Every read of the rule must return exactly what it asked for.
bool ReadExactly(const PeHashInput& input, void* buffer, uint32_t length, uint64_t offset)
{
    return validation::ReadExactly(input.read, input.source, buffer, length, offset);
}

}  // namespace

bool HashPeHeaders(const PeHashInput& input, uint64_t* hashedOffset, uint64_t* certificateTableSize)
{
    uint8_t dos[kDosHeaderSize];
    if (!ReadExactly(input, dos, kDosHeaderSize, 0) || dos[0] != 'M' || dos[1] != 'Z')
        return false;
    uint32_t peOffset = Load32(dos + 60);
    if (peOffset < kDosHeaderSize) {
        Trace(TraceLevel::Warning, L"PE digest: e_lfanew %u lies inside the DOS header", peOffset);
        return false;
    }
    input.sink(input.sinkContext, dos, kDosHeaderSize);
    if (peOffset != kDosHeaderSize) {
        // Everything between the DOS header and the PE signature is hashed too: an e_lfanew of 248
        // gives 184 stub bytes. The limit keeps a header value from dictating a huge allocation.
        uint32_t stubSize = peOffset - kDosHeaderSize;
        if (stubSize > kMaxStubSize) {
            Trace(TraceLevel::Warning, L"PE digest: e_lfanew %u leaves a stub above 64 KiB", peOffset);
            return false;
        }
        HeapBlock<uint8_t> stub(stubSize);
        if (!stub.Get() || !ReadExactly(input, stub.Get(), stubSize, kDosHeaderSize))
            return false;
        input.sink(input.sinkContext, stub.Get(), stubSize);
    }
    uint8_t file[kFileHeaderSize];
    if (!ReadExactly(input, file, kFileHeaderSize, peOffset))
        return false;
    uint16_t machine = Load16(file + 4);
    uint16_t optionalSize = Load16(file + 20);
    uint16_t characteristics = Load16(file + 22);
    // Accepts the PE signature, x64 or x86, and the executable-image flag. The minimum of 224
    // bytes also covers every fixed offset read from the optional header below, the furthest
    // ending at 152.
    if (Load32(file) != 0x00004550 || (machine != 0x8664 && machine != 0x14C) || !(characteristics & 0x2) ||
        optionalSize < 224 || optionalSize % 8 != 0) {
        Trace(TraceLevel::Warning, L"PE digest: file header refused (machine %x, optional header %u)", machine,
              optionalSize);
        return false;
    }
    input.sink(input.sinkContext, file, kFileHeaderSize);

    HeapBlock<uint8_t> optional(optionalSize);
    uint8_t* opt = optional.Get();
    if (!opt || !ReadExactly(input, opt, optionalSize, uint64_t{peOffset} + kFileHeaderSize))
        return false;
    uint16_t magic = Load16(opt);
    uint8_t linkerMajor = opt[2];
    uint8_t linkerMinor = opt[3];
    // Refused only when both numbers are low: linker 2.4 fails, while 2.5 and 3.0 pass.
    if ((magic != 0x10B && magic != 0x20B) || (linkerMajor < 3 && linkerMinor < 5)) {
        Trace(TraceLevel::Warning, L"PE digest: optional header refused (magic %x)", magic);
        return false;
    }
    uint32_t sectionAlignment = Load32(opt + 32);
    uint32_t fileAlignment = Load32(opt + 36);
    // Equal alignments need only be powers of two. Different ones must also meet the size limits:
    // 4096 with 512 passes, 2048 with 512 does not.
    if (fileAlignment > sectionAlignment || !IsPowerOfTwoOrOne(fileAlignment) ||
        !IsPowerOfTwoOrOne(sectionAlignment) ||
        (fileAlignment != sectionAlignment &&
         !(sectionAlignment >= 4096 && fileAlignment >= 512 && fileAlignment <= 65536))) {
        Trace(TraceLevel::Warning, L"PE digest: alignments %u and %u break the rule", sectionAlignment,
              fileAlignment);
        return false;
    }
    // Up to the checksum, then up to the certificate-table entry, which is skipped too.
    uint32_t toEntry = magic == 0x10B ? 60 : 76;
    // The checksum fills bytes 64 to 67. The certificate-table entry then starts at 128 in PE32
    // and at 144 in PE32+.
    input.sink(input.sinkContext, opt, 64);
    input.sink(input.sinkContext, opt + 68, toEntry);
    const uint8_t* entry = opt + 68 + toEntry;
    uint32_t address = Load32(entry);
    uint32_t size = Load32(entry + 4);
    *certificateTableSize = 0;
    // An entry with either half zero means there is no table, and the size stays 0.
    if (address != 0 && size != 0) {
        if (address % 4 != 0) {
            Trace(TraceLevel::Warning, L"PE digest: certificate table at %u is not 4-aligned", address);
            return false;
        }
        *certificateTableSize = size;
    }
    *hashedOffset = uint64_t{peOffset} + kFileHeaderSize + 68 + toEntry + 8;
    return true;
}

bool HashPeImage(const PeHashInput& input)
{
    uint64_t offset = 0;
    uint64_t tableSize = 0;
    if (!HashPeHeaders(input, &offset, &tableSize))
        return false;
    // The offset is the first byte after the certificate-table entry, for example 248 + 24 + 68 +
    // 76 + 8 = 424 in PE32+. Testing it first keeps the subtraction from wrapping.
    if (offset > input.fileSize || tableSize > input.fileSize - offset) {
        Trace(TraceLevel::Warning, L"PE digest: certificate table of %llu bytes is larger than the file allows",
              tableSize);
        return false;
    }
    uint64_t end = input.fileSize - tableSize;
    HeapBlock<uint8_t> buffer(kHashReadSize);
    if (!buffer.Get())
        return false;
    while (offset < end) {
        uint64_t left = end - offset;
        uint32_t want = left < kHashReadSize ? static_cast<uint32_t>(left) : kHashReadSize;
        uint32_t got = 0;
        // A short read is fine, as the loop goes on from where it ended. Zero bytes must fail, or
        // the loop would never finish.
        if (!StatusOk(input.read(input.source, buffer.Get(), want, offset, &got)) || got == 0 || got > want) {
            Trace(TraceLevel::Warning, L"PE digest: read at %llu returned nothing", offset);
            return false;
        }
        input.sink(input.sinkContext, buffer.Get(), got);
        offset += got;
    }
    // The hashed data is padded with zeros to a multiple of 8: an end of 8500 leaves a remainder
    // of 4, so 4 zeros follow.
    if (end % 8 != 0) {
        static constexpr uint8_t kZeros[8] = {};
        input.sink(input.sinkContext, kZeros, 8 - end % 8);
    }
    return true;
}

bool HashWholeSource(const PeHashInput& input, bool limited)
{
    HeapBlock<uint8_t> buffer(kHashReadSize);
    if (!buffer.Get())
        return false;
    uint64_t offset = 0;
    while (true) {
        uint32_t got = 0;
        const int32_t status = input.read(input.source, buffer.Get(), kHashReadSize, offset, &got);
        // Only the end of the file ends the digest: after any other failure it covers a part.
        if (status == kStatusEndOfFile)
            return true;
        // A successful read of zero bytes is a failure here, since it neither advances nor signals
        // the end.
        if (!StatusOk(status) || got == 0 || got > kHashReadSize) {
            Trace(TraceLevel::Warning, L"file digest: read at %llu failed (0x%08X)", offset,
                  static_cast<unsigned>(status));
            return false;
        }
        offset += got;
        // Tested before the sink sees the block, so at most the limit is ever hashed; a file of
        // exactly that size passes.
        if (limited && offset > kWholeFileFallbackLimit) {
            Trace(TraceLevel::Warning, L"file digest: whole file above %llu bytes refused", kWholeFileFallbackLimit);
            return false;
        }
        input.sink(input.sinkContext, buffer.Get(), got);
    }
}

bool HashSourceByFlags(uint32_t flags, const PeHashInput& input)
{
    // The fallback flag also limits the size when no image digest was asked for.
    bool limited = (flags & kHashWholeFileFallback) != 0;
    if (!(flags & kHashPeImage))
        return HashWholeSource(input, limited);
    if (HashPeImage(input))
        return true;
    // The restart has to succeed before the second pass, because HashPeImage may have fed the sink
    // before it failed. Without a restart callback there is no fallback.
    return limited && input.restart && input.restart(input.sinkContext) && HashWholeSource(input, true);
}

}  // namespace validation

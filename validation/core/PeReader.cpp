/*
 * Answers questions about a PE image from small positioned reads: where its headers, directories
 * and sections lie, and what a resource holds. Header lookups start at ReadDosHeader, which yields
 * the PE header offset; ReadOptionalHeader and FirstSectionHeader build on it, and RvaToFileOffset
 * walks the sections anew on each call. FindResourceData joins these, and ReadVersionResource
 * calls it twice, once for the size and once for the bytes. The reader keeps no parsed state
 * except the file size, so lookups may come in any order after InitPeReader.
 */
#include "validation/core/PeReader.h"

#include <cstring>

#include "validation/core/ValidationTrace.h"

namespace validation {
namespace {

constexpr uint32_t kTag = 0x72506B5A;  // "ZkPr"
constexpr uint32_t kPoolPaged = 1;
constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kFileHeaderSize = 24;
constexpr uint32_t kSectionHeaderSize = 40;

// A block of the reader's memory, freed when it goes.
class ReaderBuffer {
public:
    ReaderBuffer(PeReader* reader, uint64_t size) : reader_(reader)
    {
        if (reader->allocate)
            data_ = static_cast<uint8_t*>(reader->allocate(kPoolPaged, size, kTag));
    }
    ~ReaderBuffer()
    {
        if (data_)
            reader_->free(data_, kTag);
    }
    ReaderBuffer(const ReaderBuffer&) = delete;
    ReaderBuffer& operator=(const ReaderBuffer&) = delete;
    uint8_t* Get() const { return data_; }

private:
    PeReader* reader_;
    uint8_t* data_ = nullptr;
};

bool ReadAll(PeReader* reader, void* buffer, uint32_t length, uint64_t offset)
{
    return ReadExactly(reader->read, reader->source, buffer, length, offset);
}

bool ReadFileHeader(PeReader* reader, uint32_t peOffset, uint8_t* header)
{
    return ReadAll(reader, header, kFileHeaderSize, peOffset);
}

}  // namespace

void InitPeReader(PeReader* reader, void* source, ReadAtFn read, PeAllocateFn allocate, PeFreeFn free,
                  PeSizeFn size)
{
    *reader = PeReader{read, allocate, free, size, source, false, 0};
}

int64_t GetPeFileSize(PeReader* reader)
{
    // Only a success is kept; after a failed query the next call asks the size callback again.
    if (reader->sizeKnown)
        return static_cast<int64_t>(reader->fileSize);
    uint64_t size = 0;
    // Sizes above INT64_MAX are refused because the result is signed and -1 already means unknown.
    if (!reader->size || !StatusOk(reader->size(reader->source, &size)) || size > INT64_MAX) {
        Trace(TraceLevel::Warning, L"PE reader: file size unknown");
        return -1;
    }
    reader->fileSize = size;
    reader->sizeKnown = true;
    return static_cast<int64_t>(size);
}

int32_t ReadChecked(PeReader* reader, void* buffer, uint64_t length, int64_t offset, uint32_t* bytesRead)
{
    if (bytesRead)
        *bytesRead = 0;
    // The length is cast to 32 bits below: 0x100000000 would turn into 0, so it is refused.
    // Comparing the offset with INT64_MAX - length tests the end without an addition that could
    // overflow.
    if (!reader->read || !buffer || !bytesRead || offset < 0 || length >= 0x100000000ULL ||
        static_cast<uint64_t>(offset) > static_cast<uint64_t>(INT64_MAX) - length)
        return kStatusInvalidParameter;
    return reader->read(reader->source, buffer, static_cast<uint32_t>(length), static_cast<uint64_t>(offset),
                        bytesRead);
}

bool ReadDosHeader(PeReader* reader, uint32_t flags, uint32_t* peOffset)
{
    uint8_t dos[64];
    if (!ReadAll(reader, dos, sizeof dos, 0) || dos[0] != 'M' || dos[1] != 'Z')
        return false;
    *peOffset = Load32(dos + 60);
    // An offset under 64 makes the PE header overlap the DOS header. Only kPeStrict refuses that;
    // otherwise it is traced and accepted.
    if (*peOffset < 64) {
        Trace(TraceLevel::Warning, L"PE reader: e_lfanew %u inside the DOS header", *peOffset);
        if (flags & kPeStrict)
            return false;
    }
    return true;
}

bool ReadOptionalHeader(PeReader* reader, uint32_t flags, OptionalHeaderWindow* window)
{
    *window = OptionalHeaderWindow{};
    uint32_t peOffset = 0;
    if (!ReadDosHeader(reader, flags, &peOffset))
        return false;
    uint8_t header[kFileHeaderSize + 2];
    if (!ReadAll(reader, header, sizeof header, peOffset))
        return false;
    uint16_t declared = Load16(header + 20);
    uint16_t magic = Load16(header + kFileHeaderSize);
    // The size with all sixteen directories: 96 + 16 * 8 = 224 for PE32, 112 + 16 * 8 = 240 for
    // PE32+. Strict mode wants exactly this; otherwise a larger declared size passes too.
    uint32_t standard = magic == 0x10B ? 224 : magic == 0x20B ? 240 : 0;
    bool strict = (flags & kPeStrict) != 0;
    if (standard == 0 || (strict ? declared != standard : declared < standard)) {
        Trace(TraceLevel::Warning, L"PE reader: optional header magic %x of %u bytes refused", magic, declared);
        return false;
    }
    // declared % 4096 is at most 4095, so there is room for at least standard + 1 bytes, enough
    // for every directory. With declared and standard both 240 it is 4096 - 240 + 240 = 4096. Use
    // window.length as the bound, not the declared size.
    uint32_t length = kBlockSize - declared % kBlockSize + standard;
    auto* data = static_cast<uint8_t*>(reader->allocate ? reader->allocate(kPoolPaged, length, kTag) : nullptr);
    if (!data)
        return false;
    uint32_t got = 0;
    // The magic must match the first read, since the source could have changed in between and the
    // directory offsets depend on it. A short read is accepted, and got becomes the window's
    // length.
    if (!StatusOk(ReadChecked(reader, data, length, int64_t{peOffset} + kFileHeaderSize, &got)) || got < 2 ||
        Load16(data) != magic) {
        reader->free(data, kTag);
        return false;
    }
    *window = OptionalHeaderWindow{data, got, magic, declared};
    return true;
}

void FreeOptionalHeaderWindow(PeReader* reader, OptionalHeaderWindow* window)
{
    if (window->data)
        reader->free(window->data, kTag);
    *window = OptionalHeaderWindow{};
}

bool GetDataDirectory(PeReader* reader, uint32_t index, DataDirectory* entry, uint32_t flags)
{
    *entry = DataDirectory{};
    if (index >= 16)
        return false;
    OptionalHeaderWindow window;
    if (!ReadOptionalHeader(reader, flags, &window))
        return false;
    // Directories start at 96 in PE32 and 112 in PE32+, 8 bytes each: the certificate entry (index
    // 4) of a PE32+ image is at 112 + 32 = 144.
    uint32_t offset = (window.magic == 0x10B ? 96 : 112) + 8 * index;
    bool ok = uint64_t{offset} + 8 <= window.length;
    if (ok) {
        entry->address = Load32(window.data + offset);
        entry->size = Load32(window.data + offset + 4);
    }
    FreeOptionalHeaderWindow(reader, &window);
    if (!ok || index != kCertificateDirectory)
        return ok;
    // The certificate table must end exactly where the file ends: nothing may follow it.
    int64_t fileSize = GetPeFileSize(reader);
    if (uint64_t{entry->address} + entry->size > 0xFFFFFFFFu)
        Trace(TraceLevel::Warning, L"PE reader: certificate table %u + %u overflows", entry->address, entry->size);
    // The address is tested first so that the subtraction cannot wrap. A table at 1000 of 24 bytes
    // needs a file of exactly 1024. An entry of 0 and 0 in a non-empty file fails too, so false
    // also covers an image without a table.
    if (fileSize < 0 || entry->address > static_cast<uint64_t>(fileSize) ||
        static_cast<uint64_t>(fileSize) - entry->address != entry->size || entry->address % 4 != 0) {
        Trace(TraceLevel::Warning, L"PE reader: certificate table at %u of %u bytes does not end the file",
              entry->address, entry->size);
        return false;
    }
    return true;
}

bool FirstSectionHeader(PeReader* reader, SectionIterator* iterator)
{
    *iterator = SectionIterator{};
    uint32_t peOffset = 0;
    uint8_t header[kFileHeaderSize];
    if (!ReadDosHeader(reader, 0, &peOffset) || !ReadFileHeader(reader, peOffset, header))
        return false;
    uint16_t count = Load16(header + 6);
    if (count == 0)
        return false;
    iterator->count = count;
    // The section table follows the optional header at its declared size: with the PE header at
    // 128 and a declared size of 240, the first section header is at 128 + 24 + 240 = 392.
    iterator->nextHeaderOffset = uint64_t{peOffset} + kFileHeaderSize + Load16(header + 20);
    return NextSectionHeader(reader, iterator);
}

bool NextSectionHeader(PeReader* reader, SectionIterator* iterator)
{
    // index counts the headers delivered so far; it and the offset move only after a successful
    // read.
    if (iterator->index >= iterator->count)
        return false;
    if (!ReadAll(reader, iterator->header, kSectionHeaderSize, iterator->nextHeaderOffset))
        return false;
    ++iterator->index;
    iterator->nextHeaderOffset += kSectionHeaderSize;
    return true;
}

// The first section whose virtual range holds the address wins. With a section at 0x1000 and raw
// data at 0x400, RVA 0x1234 gives 0x634. A header that cannot be read ends the walk with 0 as
// well. The result is not compared with the file size; callers must bound it.
uint64_t RvaToFileOffset(PeReader* reader, uint32_t rva)
{
    SectionIterator it;
    for (bool more = FirstSectionHeader(reader, &it); more; more = NextSectionHeader(reader, &it)) {
        uint64_t virtualSize = Load32(it.header + 8);
        uint64_t virtualAddress = Load32(it.header + 12);
        uint64_t raw = Load32(it.header + 20);
        if (virtualAddress <= rva && rva < virtualAddress + virtualSize)
            return rva - virtualAddress + raw;
    }
    return 0;
}

// A capacity of 0 with a null buffer asks for the size: the answer is then kStatusBufferTooSmall
// with *inOutSize set. Offsets inside the tree count from the region's start, but a data entry
// holds an RVA, which needs its own translation.
int32_t FindResourceData(PeReader* reader, DataDirectory directory, uint32_t typeId, uint32_t* inOutSize,
                         void* buffer)
{
    uint32_t capacity = *inOutSize;
    *inOutSize = 0;
    int32_t result = kStatusNotFound;
    uint64_t regionOffset = RvaToFileOffset(reader, directory.address);
    uint32_t regionSize = directory.size;
    int64_t fileSize = GetPeFileSize(reader);
    if (regionOffset == 0 || regionSize < 16 || regionSize > kMaxResourceRegion || fileSize < 0 ||
        regionOffset > static_cast<uint64_t>(fileSize) || regionSize > static_cast<uint64_t>(fileSize) - regionOffset) {
        Trace(TraceLevel::Warning, L"PE reader: resource region of %u bytes refused", regionSize);
        return result;
    }
    // Rounded up to whole 4096-byte blocks: 5000 becomes 8192. Only regionSize bytes are filled,
    // so the checks below use regionSize.
    ReaderBuffer region(reader, (uint64_t{regionSize} + kBlockSize - 1) / kBlockSize * kBlockSize);
    if (!region.Get())
        return kStatusInsufficientResources;
    if (!ReadAll(reader, region.Get(), regionSize, regionOffset))
        return result;
    const uint8_t* base = region.Get();

    // A resource tree has three levels (type, name, language); the walk keeps its place in each.
    struct Level {
        uint32_t entries;     // offset of the first entry
        uint32_t idFirst;     // index of the first ID entry
        uint32_t total;       // named and ID entries
        uint32_t next;        // index of the next entry to look at
    };
    Level levels[3];
    int depth = 0;
    // In a tree every entry is met once; meeting more means shared subdirectories.
    uint64_t budget = regionSize / 8;
    // Opens the directory at `at` in levels[depth], so depth must be set first. The entry table
    // must fit the region. A directory with 1 named and 2 ID entries gives total 3 and next 1: the
    // walk passes over named entries.
    auto enter = [&](uint32_t at) {
        if (uint64_t{at} + 16 > regionSize)
            return false;
        uint32_t named = Load16(base + at + 12);
        uint32_t ids = Load16(base + at + 14);
        if (uint64_t{at} + 16 + 8ull * (named + ids) > regionSize)
            return false;
        levels[depth] = Level{at + 16, named, named + ids, named};
        return true;
    };
    if (!enter(0))
        return result;
    bool found = false;
    uint32_t dataRva = 0;
    uint32_t dataSize = 0;
    while (depth >= 0) {
        Level& level = levels[depth];
        if (level.next >= level.total) {
            --depth;
            continue;
        }
        if (budget-- == 0)
            break;
        // next advances before any descent, so the walk resumes with the following entry when it
        // comes back up.
        uint32_t entryAt = level.entries + 8 * level.next++;
        uint32_t name = Load32(base + entryAt);
        uint32_t target = Load32(base + entryAt + 4);
        if (name & 0x80000000u)
            break;
        if (level.total - level.idFirst > 1 && name != typeId)
            continue;
        if (target & 0x80000000u) {
            uint32_t sub = target & 0x7FFFFFFFu;
            // A subdirectory must lie behind its entry, so offsets only grow on the way down and
            // no loop can form. Depth 2 is the last level and must lead to data.
            if (sub <= entryAt || depth == 2)
                break;
            ++depth;
            if (!enter(sub))
                break;
            continue;
        }
        if (uint64_t{target} + 16 > regionSize)
            break;
        // A later matching entry replaces the data, so only the last one is translated and read:
        // a crafted tree of many entries costs one read, not one per entry.
        found = true;
        dataRva = Load32(base + target);
        dataSize = Load32(base + target + 4);
    }
    if (!found)
        return result;
    *inOutSize = dataSize;
    if (dataSize > capacity)
        return kStatusBufferTooSmall;
    uint64_t dataOffset = RvaToFileOffset(reader, dataRva);
    if (dataOffset == 0)
        return kStatusNotFound;
    uint32_t got = 0;
    result = ReadChecked(reader, buffer, dataSize, static_cast<int64_t>(dataOffset), &got);
    if (!StatusOk(result))
        return result;
    // Data the file ends inside of is not the resource: the rest of the buffer is not its bytes.
    if (got != dataSize) {
        Trace(TraceLevel::Warning, L"PE reader: resource data of %u bytes, %u in the file", dataSize, got);
        return kStatusUnsuccessful;
    }
    return kStatusSuccess;
}

bool ReadVersionResource(PeReader* reader, uint8_t** block, uint32_t* size)
{
    *block = nullptr;
    *size = 0;
    DataDirectory resources;
    uint32_t needed = 0;
    // kStatusBufferTooSmall is the wanted answer of this first pass: capacity 0 makes a resource
    // with data report its size.
    if (!reader->allocate || !GetDataDirectory(reader, kResourceDirectory, &resources, 0) ||
        FindResourceData(reader, resources, kVersionResourceType, &needed, nullptr) != kStatusBufferTooSmall ||
        needed == 0 || needed > kMaxResourceRegion)
        return false;
    auto* data = static_cast<uint8_t*>(reader->allocate(kPoolPaged, needed, kTag));
    if (!data)
        return false;
    // Cleared, so that nothing but the file's bytes can ever be read out of it.
    std::memset(data, 0, needed);
    uint32_t got = needed;
    // The second pass walks the tree again, and a size that differs from the first no longer
    // matches the block, which is then dropped. On success the caller owns it.
    if (FindResourceData(reader, resources, kVersionResourceType, &got, data) != kStatusSuccess || got != needed) {
        reader->free(data, kTag);
        return false;
    }
    *block = data;
    *size = needed;
    return true;
}

void FreeVersionResource(PeReader* reader, uint8_t* block)
{
    if (block)
        reader->free(block, kTag);
}

bool HasResourceData(PeReader* reader, DataDirectory directory, uint32_t typeId, uint32_t* inOutSize, void* buffer)
{
    return FindResourceData(reader, directory, typeId, inOutSize, buffer) == kStatusSuccess;
}

}  // namespace validation

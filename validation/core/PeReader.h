// Reads PE files without mapping them, through four callbacks (read at an offset, allocate,
// free, size), so the same code serves files by handle and memory in the fuzz tree: headers,
// data directories, sections, address translation and the resource tree.
#pragma once

#include <cstdint>

#include "validation/core/ByteSource.h"

namespace validation {

using PeAllocateFn = void* (*)(uint32_t poolKind, uint64_t size, uint32_t tag);
using PeFreeFn = void (*)(void* memory, uint32_t tag);
using PeSizeFn = int32_t (*)(void* source, uint64_t* fileSize);

struct PeReader {
    ReadAtFn read = nullptr;
    PeAllocateFn allocate = nullptr;
    PeFreeFn free = nullptr;
    PeSizeFn size = nullptr;
    void* source = nullptr;
    bool sizeKnown = false;
    uint64_t fileSize = 0;
};

struct DataDirectory {
    uint32_t address = 0;  // a file offset for the certificate table, an RVA otherwise
    uint32_t size = 0;
};

// The optional header as read: a window from its start, with what the read delivered.
struct OptionalHeaderWindow {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint16_t magic = 0;
    uint16_t declaredSize = 0;
};

struct SectionIterator {
    uint64_t nextHeaderOffset = 0;
    uint32_t count = 0;
    uint32_t index = 0;
    uint8_t header[40] = {};
};

constexpr uint32_t kPeStrict = 0x100;
constexpr uint32_t kCertificateDirectory = 4;
constexpr uint32_t kResourceDirectory = 2;
constexpr uint32_t kVersionResourceType = 16;
// The largest resource region the reader takes in one piece.
constexpr uint32_t kMaxResourceRegion = 64 * 1024 * 1024;

void InitPeReader(PeReader* reader, void* source, ReadAtFn read, PeAllocateFn allocate, PeFreeFn free,
                  PeSizeFn size);

// The file size, asked once; -1 when unknown.
int64_t GetPeFileSize(PeReader* reader);

// Refuses a negative offset, a length of 4 GiB or more and an overflowing end.
int32_t ReadChecked(PeReader* reader, void* buffer, uint64_t length, int64_t offset, uint32_t* bytesRead);

bool ReadDosHeader(PeReader* reader, uint32_t flags, uint32_t* peOffset);
bool ReadOptionalHeader(PeReader* reader, uint32_t flags, OptionalHeaderWindow* window);
void FreeOptionalHeaderWindow(PeReader* reader, OptionalHeaderWindow* window);

// For the certificate table the directory must end exactly at the end of the file, 4-aligned.
bool GetDataDirectory(PeReader* reader, uint32_t index, DataDirectory* entry, uint32_t flags);

bool FirstSectionHeader(PeReader* reader, SectionIterator* iterator);
bool NextSectionHeader(PeReader* reader, SectionIterator* iterator);

// The file offset of an RVA, or 0 when no section holds it.
uint64_t RvaToFileOffset(PeReader* reader, uint32_t rva);

// The data of the resource of `typeId` (the version resource: 16) into `buffer`, whose size in
// bytes *inOutSize gives; *inOutSize receives the data's size. Data the file does not hold
// whole is a failure.
int32_t FindResourceData(PeReader* reader, DataDirectory resourceDirectory, uint32_t typeId, uint32_t* inOutSize,
                         void* buffer);
// The version resource of the image, whole, in a cleared block of the reader's memory that
// FreeVersionResource gives back; false when there is none or it cannot be read whole.
bool ReadVersionResource(PeReader* reader, uint8_t** block, uint32_t* size);
void FreeVersionResource(PeReader* reader, uint8_t* block);
bool HasResourceData(PeReader* reader, DataDirectory resourceDirectory, uint32_t typeId, uint32_t* inOutSize,
                     void* buffer);

}  // namespace validation

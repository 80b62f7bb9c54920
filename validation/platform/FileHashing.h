// Digests of files, PE images and buffers over CNG, with the algorithm chosen by the 0xF0000
// field of a flags word. Files are read at explicit offsets with the native file API, never
// mapped, and the caller's file position is left as it was.
#pragma once

#include <windows.h>

#include <winternl.h>

#include <cstdint>

#include "validation/core/PeImageHash.h"

namespace validation {

constexpr uint32_t kHashAlgorithmMask = 0xF0000;
constexpr uint32_t kHashWithoutWhiteSpace = 0x40;

// The white space a text hash with kHashWithoutWhiteSpace leaves out.
constexpr bool IsHashedWhiteSpace(uint32_t c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// 16, 20, 32, 48 or 64 for the five algorithms; 0 for any other algorithm value.
uint32_t DigestSizeOf(uint32_t flags);

struct HashState;
HashState* CreateHashState(uint32_t flags);
void UpdateHashState(uint32_t flags, HashState* state, const void* data, uint64_t length);
// Writes the digest (for the algorithm's size) and frees the state.
void FinishHashState(uint32_t flags, uint8_t* digest, HashState* state);

// `digestSize` must be the algorithm's size. A failure leaves the digest zeroed.
BOOL HashFile(uint32_t flags, HANDLE file, uint8_t* digest, uint32_t digestSize);
BOOL HashBuffer(uint32_t flags, const void* data, uint64_t length, uint8_t* digest, uint32_t digestSize);

// NtReadFile at `offset`: STATUS_NOT_IMPLEMENTED without the entry point, STATUS_UNSUCCESSFUL
// when nothing was read.
NTSTATUS ReadAtOffset(HANDLE file, void* buffer, uint32_t length, uint64_t offset, uint32_t* bytesRead);
// ReadAtOffset as the readers' callback (ReadAtFn): the source is the file's handle.
int32_t ReadFileSource(void* file, void* buffer, uint32_t length, uint64_t offset, uint32_t* bytesRead);
NTSTATUS GetFileSizeByHandle(HANDLE file, uint64_t* size);

}  // namespace validation

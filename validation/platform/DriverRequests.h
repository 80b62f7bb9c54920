// The requests the engine sends to the vendor's validation driver, all through one seam: in
// production a DeviceIoControl on the device handle the host gave to initialisation; in tests a
// scripted driver. Without a device handle every request fails and the engine works alone.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "validation/core/DriverReplies.h"

namespace validation {

constexpr DWORD kDriverQueryTrust = 0x422810;
constexpr DWORD kDriverSignatureBlob = 0x422818;
constexpr DWORD kDriverTranslatePath = 0x42280C;
constexpr DWORD kDriverModuleFileKey = 0x422040;
// The driver's answer for a file it will not say anything about.
constexpr DWORD kDriverRefusesFile = 1808;

// One request: 0 on success with the returned byte count in *returned, otherwise the Win32 error.
// With ERROR_MORE_DATA, *returned is the size the reply needs.
using DriverRequestFn = DWORD (*)(HANDLE device, DWORD code, const void* input, DWORD inputBytes, void* output,
                                  DWORD outputBytes, DWORD* returned);

// Test-only: the scripted driver behind the seam; null restores DeviceIoControl. The DLL never
// exports it.
void SetDriverRequestHandler(DriverRequestFn handler);

// Sends one request to the engine's device; ERROR_INVALID_HANDLE without one.
DWORD SendDriverRequest(DWORD code, const void* input, DWORD inputBytes, void* output, DWORD outputBytes,
                        DWORD* returned);

// The driver's trust answer for a path of fewer than 1024 characters; false when the request or
// its reply failed (the last error tells which).
bool QueryDriverTrust(const wchar_t* path, size_t length, uint64_t fileKey, uint32_t options,
                      DriverTrustAnswer* answer);

// A trust answer taken into an entry: the driver's verdict words (with 0x20) when it found the
// file, zeros otherwise, and its file key always. True when the answer's path and digest count
// (the file was found, or is not there).
bool TakeDriverAnswer(const DriverTrustAnswer& answer, ValidationEntry* entry);

// The driver's drive path for a device path. 0 with the path or with none; 1808 when the driver
// refuses the file; 8 without memory.
DWORD TranslateDevicePath(const wchar_t* path, size_t length, std::unique_ptr<wchar_t[]>* translated);

struct SignatureBlob {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t size = 0;
};

// The file's certificate table: from the driver, or with `fileMode` (or when the driver does
// not give it) read from the open file's security directory. False without a device handle.
bool GetSignatureBlob(HANDLE file, const wchar_t* path, size_t length, uint64_t requestTag, uint64_t fileKey,
                      bool fileMode, SignatureBlob* blob);

// The driver's file key of the module loaded at `address` in the process; 0 when it names none.
uint64_t GetModuleFileKey(DWORD processId, uint64_t address);

}  // namespace validation

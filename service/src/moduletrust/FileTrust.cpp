#include "moduletrust/FileTrust.h"

#include "moduletrust/TrustHandles.h"

#include <softpub.h>

#include <cstddef>
#include <cstdint>

namespace ModuleTrust {

namespace {

constexpr WORD kRevision1 = 0x0100;
constexpr WORD kRevision2 = 0x0200;
constexpr WORD kTypePkcsSignedData = 0x0002;
// A WIN_CERTIFICATE header: length, revision, certificate type.
constexpr std::uint64_t kHeaderSize = 8;
// Where the file header's fields are found from the start of the NT headers, and where the
// certificate table's slot lies in each optional header layout.
constexpr std::uint64_t kOptionalHeaderOffset = 4 + sizeof(IMAGE_FILE_HEADER);
constexpr std::uint64_t kSlot32 = offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory) +
                                  IMAGE_DIRECTORY_ENTRY_SECURITY * sizeof(IMAGE_DATA_DIRECTORY);
constexpr std::uint64_t kSlot64 = offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) +
                                  IMAGE_DIRECTORY_ENTRY_SECURITY * sizeof(IMAGE_DATA_DIRECTORY);
// Entry headers are read a block at a time, so a table of many small entries costs reads in
// proportion to its size, never one read per entry.
constexpr DWORD kBlockSize = 4096;

WORD Word(const BYTE* p)
{
    return static_cast<WORD>(p[0] | p[1] << 8);
}

DWORD Dword(const BYTE* p)
{
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}

// Up to `size` bytes at `offset`; the count read, 0 on any failure.
DWORD ReadAt(HANDLE file, std::uint64_t offset, BYTE* buffer, DWORD size)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    if (!ReadFile(file, buffer, size, &read, &at)) return 0;
    return read;
}

bool ReadExactly(HANDLE file, std::uint64_t offset, BYTE* buffer, DWORD size)
{
    return ReadAt(file, offset, buffer, size) == size;
}

// The certificate table's file offset and size from the security slot of the optional header,
// found by its magic alone, as the provider finds it. False when the file is no PE image.
bool FindCertificateTable(HANDLE file, std::uint64_t& address, std::uint64_t& size)
{
    BYTE dos[sizeof(IMAGE_DOS_HEADER)];
    if (!ReadExactly(file, 0, dos, sizeof dos) || Word(dos) != IMAGE_DOS_SIGNATURE) return false;
    const DWORD nt = Dword(dos + offsetof(IMAGE_DOS_HEADER, e_lfanew));
    // A negative e_lfanew leads nowhere for the provider either.
    if (nt > 0x7FFFFFFF) return false;
    BYTE head[kOptionalHeaderOffset + sizeof(WORD)];
    if (!ReadExactly(file, nt, head, sizeof head) || Dword(head) != IMAGE_NT_SIGNATURE) return false;
    const WORD magic = Word(head + kOptionalHeaderOffset);
    std::uint64_t slot = 0;
    if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) slot = kSlot32;
    else if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) slot = kSlot64;
    else return false;
    BYTE directory[sizeof(IMAGE_DATA_DIRECTORY)];
    if (!ReadExactly(file, std::uint64_t{nt} + kOptionalHeaderOffset + slot, directory, sizeof directory))
        return false;
    address = Dword(directory);
    size = Dword(directory + 4);
    return true;
}

bool IsSignedDataEntry(const BYTE* header)
{
    const WORD revision = Word(header + 4);
    return Word(header + 6) == kTypePkcsSignedData && (revision == kRevision1 || revision == kRevision2);
}

}  // namespace

bool HoldsOnlySignedData(HANDLE file)
{
    if (!file || file == INVALID_HANDLE_VALUE) return true;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    if (!FindCertificateTable(file, address, size)) return true;
    BYTE block[kBlockSize];
    std::uint64_t blockStart = 0;
    DWORD blockLength = 0;
    for (std::uint64_t at = 0; size - at >= kHeaderSize;) {
        if (at < blockStart || at - blockStart + kHeaderSize > blockLength) {
            const std::uint64_t left = size - at;
            blockStart = at;
            blockLength = ReadAt(file, address + at, block, left < kBlockSize ? static_cast<DWORD>(left) : kBlockSize);
            // Past the end of the file: nothing there for the provider to read.
            if (blockLength < kHeaderSize) return true;
        }
        const BYTE* header = block + (at - blockStart);
        if (!IsSignedDataEntry(header)) return false;
        const std::uint64_t rounded = (std::uint64_t{Dword(header)} + 7) & ~std::uint64_t{7};
        if (rounded == 0 || rounded > size - at) break;
        at += rounded;
    }
    return true;
}

LONG VerifyOpenFileTrust(HWND window, GUID& action, WINTRUST_DATA& data)
{
    if (data.dwUnionChoice != WTD_CHOICE_FILE || !data.pFile || !data.pFile->hFile ||
        data.pFile->hFile == INVALID_HANDLE_VALUE)
        return E_INVALIDARG;
    if (!HoldsOnlySignedData(data.pFile->hFile)) return static_cast<LONG>(TRUST_E_NOSIGNATURE);
    return WinVerifyTrust(window, &action, &data);
}

LONG VerifyFileTrust(const wchar_t* path, DWORD providerFlags)
{
    const UniqueFile file(
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return HRESULT_FROM_WIN32(GetLastError());
    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof(info);
    info.pcwszFilePath = path;
    info.hFile = file.Get();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    data.dwStateAction = WTD_STATEACTION_IGNORE;
    data.dwProvFlags = providerFlags;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    return VerifyOpenFileTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), action, data);
}

}  // namespace ModuleTrust

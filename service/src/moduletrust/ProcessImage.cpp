#include "moduletrust/ProcessImage.h"

#include "moduletrust/ModuleTrust.h"
#include "moduletrust/TrustHandles.h"

#include "Logging/LocalPath.h"

#include <winternl.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace ModuleTrust {

namespace {

// More than any header block of ours or of a client needs; a larger one is compared this far.
constexpr std::size_t kHeaderLimit = 4096;

// Where the image of `process` starts in its memory, from its process environment block.
const void* ImageBase(HANDLE process)
{
    PROCESS_BASIC_INFORMATION basic{};
    ULONG length = 0;
    if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof(basic), &length) != 0 ||
        !basic.PebBaseAddress)
        return nullptr;
    void* base = nullptr;
    SIZE_T read = 0;
    const auto* field = reinterpret_cast<const BYTE*>(basic.PebBaseAddress) + offsetof(PEB, Reserved3[1]);
    if (!ReadProcessMemory(process, field, &base, sizeof(base), &read) || read != sizeof(base))
        return nullptr;
    return base;
}

// The length of the headers up to the end of the section table, with the one field the loader
// rewrites (the image base, when it placed the image elsewhere) cleared; 0 when `headers` holds
// no whole PE header.
std::size_t NormaliseHeaders(std::vector<BYTE>& headers)
{
    if (headers.size() < sizeof(IMAGE_DOS_HEADER))
        return 0;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(headers.data());
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0)
        return 0;
    const std::size_t nt = static_cast<std::size_t>(dos->e_lfanew);
    const std::size_t optional = nt + sizeof(DWORD) + sizeof(IMAGE_FILE_HEADER);
    if (optional + sizeof(WORD) > headers.size())
        return 0;
    const auto* file = reinterpret_cast<const IMAGE_FILE_HEADER*>(headers.data() + nt + sizeof(DWORD));
    const std::size_t end = optional + file->SizeOfOptionalHeader +
                            static_cast<std::size_t>(file->NumberOfSections) * sizeof(IMAGE_SECTION_HEADER);
    if (*reinterpret_cast<const DWORD*>(headers.data() + nt) != IMAGE_NT_SIGNATURE || end > headers.size())
        return 0;
    WORD magic = 0;
    std::memcpy(&magic, headers.data() + optional, sizeof(magic));
    if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC &&
        file->SizeOfOptionalHeader >= offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase) + sizeof(ULONGLONG))
        std::memset(headers.data() + optional + offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase), 0, sizeof(ULONGLONG));
    else if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC &&
             file->SizeOfOptionalHeader >= offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase) + sizeof(DWORD))
        std::memset(headers.data() + optional + offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase), 0, sizeof(DWORD));
    else
        return 0;
    return end;
}

}  // namespace

DWORD IsProcessImageTrusted(HANDLE process)
{
    wchar_t path[1024] = {};
    DWORD size = ARRAYSIZE(path);
    if (!process || !QueryFullProcessImageNameW(process, 0, path, &size))
        return ERROR_ACCESS_DENIED;
    // The client chose where its program lives: a program on a share is not opened to be compared.
    std::wstring local;
    if (Ostrel::ResolveLocalDrivePath(path, local) != ERROR_SUCCESS)
        return ERROR_ACCESS_DENIED;
    // Held without write or delete sharing until the verdict: the file judged is the one compared.
    const UniqueFile file(
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return ERROR_ACCESS_DENIED;
    std::vector<BYTE> onDisk(kHeaderLimit);
    DWORD read = 0;
    if (!ReadFile(file.Get(), onDisk.data(), static_cast<DWORD>(onDisk.size()), &read, nullptr))
        return ERROR_ACCESS_DENIED;
    onDisk.resize(read);
    const void* base = ImageBase(process);
    std::vector<BYTE> inMemory(onDisk.size());
    SIZE_T copied = 0;
    if (!base || !ReadProcessMemory(process, base, inMemory.data(), inMemory.size(), &copied))
        return ERROR_ACCESS_DENIED;
    inMemory.resize(copied);
    const std::size_t length = NormaliseHeaders(onDisk);
    if (length == 0 || NormaliseHeaders(inMemory) != length ||
        std::memcmp(onDisk.data(), inMemory.data(), length) != 0)
        return ERROR_ACCESS_DENIED;
    return IsFileTrusted(path);
}

}  // namespace ModuleTrust

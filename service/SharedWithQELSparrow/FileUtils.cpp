/*
 * Wraps the Win32 calls that read, delete and rename a file so that each reports plain success or
 * failure and logs what went wrong with the path. Reading and the same-file test open their
 * handles through one sharing helper, while deletion and renaming work on path names. Nothing is
 * kept between calls.
 */
#include "SharedWithQELSparrow/FileUtils.h"

#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "Logging/UniqueHandle.h"

#include <windows.h>


namespace fileutils {

namespace {

constexpr const wchar_t* kReadFromFile = L"fileutils::ReadFromFile";
constexpr const wchar_t* kFileDelete = L"fileutils::FileDelete";
constexpr const wchar_t* kRename = L"fileutils::Rename";
// Compared with twice the byte count, since each byte becomes a two-byte wchar_t: 524288 bytes
// still pass, 524289 give 1048578 and are refused.
constexpr long long kReadLimitBytes = 1048576;

using Ostrel::UniqueFile;

// Sharing read, write and delete lets other processes go on using, renaming or deleting the file
// while it is open here. OPEN_EXISTING means a missing file is never created.
UniqueFile OpenShared(const std::wstring& path, DWORD access, DWORD flags) {
    return UniqueFile(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, flags, nullptr));
}

// The system allocates the message buffer, hence the cast of the pointer's address and the
// LocalFree. A code without a message gives text such as "error 5".
std::wstring ErrorText(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length && buffer ? std::wstring(buffer, length) : L"error " + std::to_wstring(code);
    if (buffer) LocalFree(buffer);
    return stringutils::Trim(text);
}

// Compares volume serial and file index, so two spellings or hard links of one file match. Both
// handles stay open during the comparison because an index may be reused after deletion. A missing
// destination gives false, which lets Rename go on to the move.
bool SameFile(const std::wstring& a, const std::wstring& b) {
    // Access 0 is enough to query metadata, and the backup flag is what allows directories to be
    // opened.
    UniqueFile fa = OpenShared(a, 0, FILE_FLAG_BACKUP_SEMANTICS);
    UniqueFile fb = OpenShared(b, 0, FILE_FLAG_BACKUP_SEMANTICS);
    if (!fa || !fb) return false;
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    if (!GetFileInformationByHandle(fa.Get(), &ia) || !GetFileInformationByHandle(fb.Get(), &ib)) return false;
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
}

}  // namespace

bool ReadFromFile(const std::wstring& path, std::wstring& text) {
    UniqueFile file = OpenShared(path, GENERIC_READ, FILE_ATTRIBUTE_NORMAL);
    if (!file) {
        QELLOG_INFO(kReadFromFile, L"fileStream.is_open() Failed,file name is %s", path.c_str());
        return false;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.Get(), &size)) {
        QELLOG_INFO(kReadFromFile, L"fileStream.is_open() Failed,file name is %s", path.c_str());
        return false;
    }
    if (2 * size.QuadPart > kReadLimitBytes) {
        QELLOG_ERROR(kReadFromFile, L"Size of file %s is %lld ,exceeds 1MB", path.c_str(),
                     static_cast<long long>(size.QuadPart));
        return false;
    }
    std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
    std::size_t done = 0;
    // ReadFile may deliver less than asked, so it continues at the offset reached; success with
    // zero bytes means end of file.
    while (done < bytes.size()) {
        DWORD read = 0;
        if (!ReadFile(file.Get(), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &read, nullptr) ||
            read == 0)
            break;
        done += read;
    }
    // A file cut short while it was read yields what was there.
    bytes.resize(done);
    text.resize(bytes.size());
    // Without the unsigned cast a byte such as 0xE9 could be sign-extended to 0xFFE9 instead of
    // becoming 0x00E9.
    for (std::size_t i = 0; i < bytes.size(); ++i) text[i] = static_cast<unsigned char>(bytes[i]);
    return true;
}

bool FileDelete(const std::wstring& path) {
    if (DeleteFileW(path.c_str())) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    QELLOG_ERROR(kFileDelete, L"Failed to delete file %s, exception - %s", path.c_str(), ErrorText(error).c_str());
    return false;
}

bool Rename(const std::wstring& from, const std::wstring& to) {
    const DWORD attributes = GetFileAttributesW(from.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        QELLOG_ERROR(kRename, L"Failed to rename %s to %s,exception - %s", from.c_str(), to.c_str(),
                     ErrorText(error).c_str());
        return false;
    }
    if (SameFile(from, to)) return true;
    // COPY_ALLOWED lets a file move to another volume by copying and then deleting it.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) return true;
    const DWORD error = GetLastError();
    QELLOG_ERROR(kRename, L"Failed to rename %s to %s,exception - %s", from.c_str(), to.c_str(),
                 ErrorText(error).c_str());
    return false;
}

}  // namespace fileutils

/*
 * Wraps the Win32 calls that test, unlock, delete and copy single files; the functions share no
 * state. Failures come back as false, and Remove and Copy also log them. Copy checks its two paths
 * first, opens the source before the destination, then moves the bytes through a buffer and
 * flushes them to disk before it reports success.
 */
#include "storage/FileSystem.h"

#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "Logging/UniqueHandle.h"

#include <windows.h>

#include <vector>

namespace Torvan {
namespace TVQEL {

namespace {

constexpr const wchar_t* kMakeFileWritable = L"Torvan::TVQEL::FileSystem::MakeFileWritable";
constexpr const wchar_t* kRemove = L"Torvan::TVQEL::FileSystem::Remove";
constexpr const wchar_t* kCopy = L"Torvan::TVQEL::FileSystem::Copy";

using Ostrel::UniqueFile;

UniqueFile OpenFile(const std::wstring& path, DWORD access, DWORD share, DWORD disposition) {
    return UniqueFile(CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

bool FileSystem::FileExists(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool FileSystem::MakeFileWritable(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    if (!(attributes & FILE_ATTRIBUTE_READONLY)) return true;
    QELLOG_INFO(kMakeFileWritable, L"File %s is marked readonly.So reverting it.", path.c_str());
    // Just the read-only bit is taken out, so attributes such as hidden or system stay as they
    // were.
    return SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) != FALSE;
}

bool FileSystem::Remove(const std::wstring& path) {
    if (DeleteFileW(path.c_str())) return true;
    QELLOG_ERROR(kRemove, L"Failed  to Delete file %s", path.c_str());
    return false;
}

bool FileSystem::Copy(const std::wstring& source, const std::wstring& destination) {
    if (source.empty() || destination.empty()) {
        QELLOG_ERROR(kCopy, L"srcfile=%s| destfile=%s empty", source.c_str(), destination.c_str());
        return false;
    }
    if (!FileExists(source)) {
        QELLOG_ERROR(kCopy, L"srcfile=%s does not exist", source.c_str());
        return false;
    }
    // Without this test a copy onto itself would fail, because the destination is opened with no
    // sharing while the source handle is still open.
    if (stringutils::EqualsNoCase(source, destination)) {
        QELLOG_INFO(kCopy, L"srcfile destFile same %s", source.c_str());
        return true;
    }
    UniqueFile in = OpenFile(source, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    // The destination is touched only once the source is open, since CREATE_ALWAYS empties an
    // existing file and an unreadable source would otherwise cost the old copy.
    UniqueFile out = in ? OpenFile(destination, GENERIC_WRITE, 0, CREATE_ALWAYS) : UniqueFile();
    if (!in || !out) {
        QELLOG_ERROR(kCopy, L"srcfile destFile failed to open");
        return false;
    }
    // A short write or a read error makes the copy a failure: a partial copy must never pass
    // for a backup.
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(in.Get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
            QELLOG_ERROR(kCopy, L"reading %s failed, error %u", source.c_str(), GetLastError());
            return false;
        }
        // A successful read of zero bytes marks the end of the file. A file of 150000 bytes
        // arrives as 65536, 65536 and 18928 bytes, then 0.
        if (read == 0) break;
        DWORD written = 0;
        if (!WriteFile(out.Get(), buffer.data(), read, &written, nullptr) || written != read) {
            QELLOG_ERROR(kCopy, L"writing %s failed, error %u", destination.c_str(), GetLastError());
            return false;
        }
    }
    // The flush pushes cached data to the disk, so a write error that shows up late still turns
    // the copy into a failure.
    if (!FlushFileBuffers(out.Get())) {
        QELLOG_ERROR(kCopy, L"writing %s failed, error %u", destination.c_str(), GetLastError());
        return false;
    }
    return true;
}

}  // namespace TVQEL
}  // namespace Torvan

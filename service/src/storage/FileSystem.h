// The few file operations the database maintenance needs: existence, the read-only attribute,
// removal and a byte-for-byte copy.
#pragma once

#include <string>

namespace Torvan {
namespace TVQEL {

class FileSystem {
public:
    // True when the path exists and is not a folder.
    static bool FileExists(const std::wstring& path);
    // False for a missing path or a folder; clears a read-only attribute.
    static bool MakeFileWritable(const std::wstring& path);
    static bool Remove(const std::wstring& path);
    // Copies every byte; the destination is created or truncated. Copying a file onto itself
    // (same path in any letter case) succeeds without copying.
    static bool Copy(const std::wstring& source, const std::wstring& destination);
};

}  // namespace TVQEL
}  // namespace Torvan

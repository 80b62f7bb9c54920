// File helpers of the client-info file: whole-file reading as single-byte text, deletion and
// renaming that log their file-system errors instead of raising them.
#pragma once

#include <string>

namespace fileutils {

// Each byte becomes one wide character; files whose doubled size exceeds 1 MiB are refused.
bool ReadFromFile(const std::wstring& path, std::wstring& text);
// A missing file counts as deleted.
bool FileDelete(const std::wstring& path);
// Replaces an existing destination unless both names denote the same file (then nothing happens).
bool Rename(const std::wstring& from, const std::wstring& to);

}  // namespace fileutils

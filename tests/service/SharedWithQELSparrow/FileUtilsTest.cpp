// The client-info file helpers: whole-file reading with its size limit, deletion and renaming.
#include "SharedWithQELSparrow/FileUtils.h"

#include "service/src/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

using storagetest::TempFolder;

// Runs the file helpers on real files in a temporary folder. The tests write raw bytes, call a
// helper and then compare its result with what is left on disk. Where a message matters, a
// LogCapture is created before the call so that it can see it.
TEST(FileUtils, ReadsEveryByteAsOneCharacter) {
    TempFolder folder(L"fu");
    std::string bytes = "{\"a\":\"b\"}";
    // Appended as a single character, because a string literal would end at the zero. The text is
    // now 9 characters of JSON, the zero at index 9, and two bytes at 10 and 11.
    bytes += '\0';
    bytes += "\xE9\xFF";
    storagetest::WriteBytes(folder.File(L"f.txt"), bytes);
    std::wstring text;
    ASSERT_TRUE(fileutils::ReadFromFile(folder.File(L"f.txt"), text));
    ASSERT_EQ(text.size(), bytes.size());
    EXPECT_EQ(text.substr(0, 9), L"{\"a\":\"b\"}");
    EXPECT_EQ(text[9], L'\0');
    // E9 FF is not valid UTF-8, so these two checks fail if the reader decodes the bytes instead
    // of widening them one by one.
    EXPECT_EQ(text[10], L'\u00e9');
    EXPECT_EQ(text[11], L'\u00ff');

    // The text still holds the 12 characters from before, so this also shows that reading an empty
    // file clears it.
    storagetest::WriteBytes(folder.File(L"empty.txt"), "");
    EXPECT_TRUE(fileutils::ReadFromFile(folder.File(L"empty.txt"), text));
    EXPECT_TRUE(text.empty());
}

TEST(FileUtils, SizeLimitIsHalfAMebibyte) {
    TempFolder folder(L"fu");
    storagetest::LogCapture log;
    struct Case { std::size_t size; bool ok; };
    // The limit is inclusive: 512 * 1024 = 524288 bytes are read, and one byte more is refused.
    for (const Case& c : {Case{524288, true}, Case{524289, false}}) {
        storagetest::WriteBytes(folder.File(L"big.txt"), std::string(c.size, 'x'));
        std::wstring text;
        EXPECT_EQ(fileutils::ReadFromFile(folder.File(L"big.txt"), text), c.ok) << c.size;
        if (c.ok) {
            EXPECT_EQ(text.size(), c.size);
        }
    }
    EXPECT_TRUE(log.Contains("is 524289 ,exceeds 1MB"));
}

TEST(FileUtils, MissingFile) {
    TempFolder folder(L"fu");
    storagetest::LogCapture log;
    std::wstring text = L"kept";
    EXPECT_FALSE(fileutils::ReadFromFile(folder.File(L"none.txt"), text));
    // A failed open leaves the caller's text untouched.
    EXPECT_EQ(text, L"kept");
    EXPECT_TRUE(log.Contains("fileStream.is_open() Failed,file name is "));
    // Deleting succeeds when the file is already gone, even if its folder is missing too. Renaming
    // needs its source and fails.
    EXPECT_TRUE(fileutils::FileDelete(folder.File(L"none.txt")));
    EXPECT_TRUE(fileutils::FileDelete(folder.File(L"nofolder\\none.txt")));
    EXPECT_FALSE(fileutils::Rename(folder.File(L"none.txt"), folder.File(L"other.txt")));
    EXPECT_TRUE(log.Contains("Failed to rename "));
}

TEST(FileUtils, DeleteAndRename) {
    TempFolder folder(L"fu");
    storagetest::LogCapture log;
    const std::wstring a = folder.File(L"a.txt"), b = folder.File(L"b.txt");
    storagetest::WriteBytes(a, "A");
    storagetest::WriteBytes(b, "B");
    EXPECT_TRUE(fileutils::Rename(a, b)) << "an existing destination is replaced";
    EXPECT_FALSE(folder.Exists(L"a.txt"));
    EXPECT_EQ(storagetest::ReadBytes(b), "A");

    // Windows file names ignore case, so both paths mean one file. Deleting the destination before
    // the move would lose the only copy, which is why the content is checked again afterwards.
    std::wstring upper = b;
    for (auto& c : upper) c = static_cast<wchar_t>(towupper(c));
    EXPECT_TRUE(fileutils::Rename(b, upper)) << "the same file: nothing happens";
    EXPECT_EQ(storagetest::ReadBytes(b), "A");

    EXPECT_TRUE(fileutils::FileDelete(b));
    EXPECT_FALSE(folder.Exists(L"b.txt"));
    EXPECT_FALSE(fileutils::FileDelete(folder.Path())) << "a folder is not a file";
    EXPECT_TRUE(log.Contains("Failed to delete file "));
}

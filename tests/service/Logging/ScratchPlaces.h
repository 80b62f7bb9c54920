// Registry keys and folders that a test creates for itself and removes when it ends.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <string>

namespace ostrel_test {

// Gives tests registry keys and folders whose names contain a new GUID, so tests that run side by
// side do not share one. ScratchKey and ScratchFolder create their place in the constructor and
// remove it in the destructor. Neither can be copied, because two owners would delete the same
// place.
inline std::wstring UniqueName() {
    GUID guid{};
    CoCreateGuid(&guid);
    wchar_t text[40] = {};
    // The braced form takes 38 characters and a terminator, so 40 is enough.
    StringFromGUID2(guid, text, 40);
    return text;
}

// HKCU (or HKLM) \Software\QELTest\{guid}, created empty and deleted with its tree.
class ScratchKey {
public:
    explicit ScratchKey(HKEY root = HKEY_CURRENT_USER) : root_(root), path_(L"Software\\QELTest\\" + UniqueName()) {
        HKEY key = nullptr;
        // Missing parent keys are created on the way, so Software\QELTest need not exist. Failure,
        // for instance under HKLM without the rights, does not throw; a test asks created().
        created_ = RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
                   ERROR_SUCCESS;
        // Only the path is kept, and later calls open the key again by name.
        if (created_) RegCloseKey(key);
    }
    ~ScratchKey() {
        // RegDeleteKeyW refuses a key that still has subkeys, so the tree has to go first.
        RegDeleteTreeW(root_, path_.c_str());
        RegDeleteKeyW(root_, path_.c_str());
        RegDeleteKeyW(root_, L"Software\\QELTest");  // only succeeds once no other test uses it
    }
    ScratchKey(const ScratchKey&) = delete;
    ScratchKey& operator=(const ScratchKey&) = delete;

    bool created() const { return created_; }
    HKEY root() const { return root_; }
    const std::wstring& path() const { return path_; }
    std::wstring Sub(const std::wstring& relative) const { return path_ + L"\\" + relative; }
    // An empty name asks about the scratch key itself. A key that cannot be opened for reading
    // counts as absent.
    bool Exists(const std::wstring& relative = L"") const {
        HKEY key = nullptr;
        const std::wstring full = relative.empty() ? path_ : Sub(relative);
        if (RegOpenKeyExW(root_, full.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        RegCloseKey(key);
        return true;
    }
    // Creates the levels in between as well and leaves an existing key in place. Failure is not
    // reported, so a test that depends on the key can ask Exists().
    void CreateSub(const std::wstring& relative) const {
        HKEY key = nullptr;
        if (RegCreateKeyExW(root_, Sub(relative).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
            ERROR_SUCCESS) {
            RegCloseKey(key);
        }
    }

private:
    HKEY root_;
    std::wstring path_;
    bool created_ = false;
};

// A new folder under the temporary-files folder, deleted with its files.
class ScratchFolder {
public:
    ScratchFolder() {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        // GetTempPathW ends its result with a backslash, so the name follows directly.
        path_ = std::wstring(temp) + L"QELTest-" + UniqueName();
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~ScratchFolder() {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((path_ + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = data.cFileName;
                // In a do-while loop, continue goes to the condition, so FindNextFileW still moves
                // on to the next entry.
                if (name == L"." || name == L"..") continue;
                const std::wstring full = path_ + L"\\" + name;
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    // RemoveDirectoryW takes only an empty folder, so a test that fills a
                    // subfolder has to empty it first.
                    RemoveDirectoryW(full.c_str());
                } else {
                    DeleteFileW(full.c_str());
                }
            } while (FindNextFileW(find, &data));
            // The search handle must be closed before the folder is removed, since it keeps the
            // folder in use.
            FindClose(find);
        }
        RemoveDirectoryW(path_.c_str());
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::wstring& path() const { return path_; }
    std::wstring File(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

}  // namespace ostrel_test

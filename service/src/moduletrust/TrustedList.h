// The signed list file trusted.js that may replace the built-in signer lists: parsing, loading,
// reloading after another process replaced it, and installing a newer list.
#pragma once

#include <windows.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace ModuleTrust {

// Added by any process that replaced the list file and never deleted: its presence tells every
// process that the list it loaded may be stale.
inline constexpr const wchar_t* kListChangeAtom = L"67136527-5D6B-4AC9-865B-3E392E982420";

// Locks a whole existing file (shared or exclusive) for as long as it lives; nothing is locked
// when the file cannot be opened.
class FileLock {
public:
    FileLock(const wchar_t* path, bool exclusive);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool IsLocked() const { return m_locked; }
    // Unlocks and closes before the destructor would.
    void Release();

private:
    HANDLE m_file = INVALID_HANDLE_VALUE;
    bool m_locked = false;
};

class TrustedList {
public:
    // The list at `path`; null stands for the default location under Common Files.
    explicit TrustedList(const wchar_t* path = nullptr);
    ~TrustedList();
    TrustedList(const TrustedList&) = delete;
    TrustedList& operator=(const TrustedList&) = delete;

    // The process-wide list at the default location, built empty on first use.
    static TrustedList& ProcessList();
    // <drive of the Windows folder>\Program Files\Common Files\Torvan\Platform\Core\trusted.js
    static std::wstring DefaultPath();

    bool Load();
    bool IsLoaded() const;
    bool Reload();
    // Copies `candidate` over the list file (through trusted.tmp beside it), announces the change
    // and loads the new file.
    bool Replace(const wchar_t* candidate);

    DWORD Version() const;
    // The loaded flag, with the version read under the same lock.
    bool GetLoadedVersion(DWORD& version) const;
    const std::wstring& Path() const { return m_path; }

    // VerifyAuthenticodeSigner with this list's lists, under the shared lock for the whole check.
    // False when the list is not loaded, or when `onlyAboveVersion` is given and the list's
    // version is not above it.
    bool VerifySigner(const wchar_t* file, const DWORD* onlyAboveVersion = nullptr) const;

    // Checks the list file's own signature before it is read. Windows verifies the embedded script
    // signature; Wine has no script signature provider, so tests put their own check here.
    using SignatureCheck = bool (*)(const wchar_t* path);
    static void SetSignatureCheck(SignatureCheck check);

    // Parses list text (one character per byte of the file) into sections; false when a section
    // header names nothing.
    static bool Parse(const std::string& text, std::map<std::wstring, std::vector<std::wstring>>& sections);

private:
    bool LoadNoLock();
    void ClearNoLock();
    bool BuildLists();

    DWORD m_version = 0;
    std::vector<const wchar_t*> m_names;
    std::vector<const BYTE*> m_thumbprints;
    std::vector<const wchar_t*> m_serials;
    std::vector<std::array<BYTE, 20>> m_thumbprintBytes;
    mutable SRWLOCK m_lock = SRWLOCK_INIT;
    std::map<std::wstring, std::vector<std::wstring>> m_sections;
    bool m_loaded = false;
    std::wstring m_path;
};

// Loads the candidate list (which verifies its signature) and installs it as the process-wide
// list when it is version 8 or above and newer than the loaded one.
bool InstallTrustedListIfNewer(const wchar_t* candidate);

}  // namespace ModuleTrust

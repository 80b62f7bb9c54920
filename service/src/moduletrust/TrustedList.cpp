/*
 * Keeps the signed list of publishers, roots and denied serials in memory and replaces its file
 * when a newer one arrives. Loading checks the file's signature, splits the text into sections and
 * builds the pointer arrays that the signer check takes. Those arrays point into the list's own
 * storage, so a reader-writer lock covers each use of them, and methods ending in NoLock expect
 * the caller to hold it exclusively. A file lock coordinates with other processes, and a global
 * atom tells them to reload after a replacement.
 */
#include "moduletrust/TrustedList.h"

#include "moduletrust/BuiltInSigners.h"
#include "moduletrust/SignerCheck.h"
#include "moduletrust/TrustHandles.h"

#include <shlobj.h>
#include <shlwapi.h>

#include <atomic>
#include <new>

namespace ModuleTrust {

namespace {

// A candidate of version 7 or lower is not installed, even when no list is loaded to compare it
// with.
constexpr DWORD kFirstInstallableVersion = 8;

// Atomic because one thread may exchange the check while another is loading a list. It runs with
// the list's lock held exclusively, so it must not call back into the same list: SRW locks are not
// recursive.
std::atomic<TrustedList::SignatureCheck> g_signatureCheck{&VerifyListSignature};

class SharedLock {
public:
    explicit SharedLock(SRWLOCK& lock) : m_lock(lock) { AcquireSRWLockShared(&m_lock); }
    ~SharedLock() { ReleaseSRWLockShared(&m_lock); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    SRWLOCK& m_lock;
};

class ExclusiveLock {
public:
    explicit ExclusiveLock(SRWLOCK& lock) : m_lock(lock) { AcquireSRWLockExclusive(&m_lock); }
    ~ExclusiveLock() { ReleaseSRWLockExclusive(&m_lock); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    SRWLOCK& m_lock;
};

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring TrimBlanks(const std::wstring& text)
{
    std::size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix)
{
    return text.compare(0, wcslen(prefix), prefix) == 0;
}

bool ParseVersion(const std::wstring& text, DWORD& version)
{
    // Ten digits cannot overflow the 64-bit sum, so the range test after the loop is reliable:
    // "4294967295" is accepted and "4294967296" is refused. `version` is written on success only.
    if (text.empty() || text.size() > 10) return false;
    unsigned long long value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + static_cast<unsigned>(c - L'0');
    }
    if (value > 0xFFFFFFFFull) return false;
    version = static_cast<DWORD>(value);
    return true;
}

bool ReadWholeFile(const std::wstring& path, std::string& text)
{
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    LARGE_INTEGER size{};
    // Sizes above 2 GB are refused, which also keeps each read length within a DWORD. If the file
    // ends earlier than its size promised, the text is cut to what was read.
    if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart > 0x7FFFFFFF) return false;
    text.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD done = 0;
    std::size_t total = 0;
    while (total < text.size()) {
        if (!ReadFile(file.Get(), text.data() + total, static_cast<DWORD>(text.size() - total), &done, nullptr))
            return false;
        if (done == 0) break;
        total += done;
    }
    text.resize(total);
    return true;
}

bool FileExists(const std::wstring& path)
{
    return PathFileExistsW(path.c_str()) != FALSE;
}

}  // namespace

// A file that cannot be opened leaves the object without a lock, and the constructor does not
// report it. LockFileEx waits here until conflicting locks are gone. Offset 0 with the largest
// length covers the whole file, and Release must name the same range.
FileLock::FileLock(const wchar_t* path, bool exclusive)
{
    m_file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_file == INVALID_HANDLE_VALUE) return;
    OVERLAPPED whole{};
    m_locked = LockFileEx(m_file, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, MAXDWORD, MAXDWORD, &whole) != FALSE;
}

FileLock::~FileLock()
{
    Release();
}

void FileLock::Release()
{
    if (m_file == INVALID_HANDLE_VALUE) return;
    // Unlocking and closing may change the thread's last error, so it is put back for the caller.
    // The handle is marked invalid as well, which makes the destructor harmless after an early
    // Release.
    const DWORD error = GetLastError();
    if (m_locked) {
        OVERLAPPED whole{};
        UnlockFileEx(m_file, 0, MAXDWORD, MAXDWORD, &whole);
        m_locked = false;
    }
    CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
    SetLastError(error);
}

// Takes the drive from the Windows directory: "C:\Windows" is cut to "C:\" and the fixed path is
// appended. A failure gives an empty string, which LoadNoLock treats as no list.
std::wstring TrustedList::DefaultPath()
{
    wchar_t path[MAX_PATH] = {};
    const UINT length = GetWindowsDirectoryW(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    PathStripToRootW(path);
    if (!PathAppendW(path, L"Program Files\\Common Files\\Torvan\\Platform\\Core\\trusted.js")) return {};
    return path;
}

TrustedList::TrustedList(const wchar_t* path) : m_path(path ? path : DefaultPath()) {}

TrustedList::~TrustedList() = default;

TrustedList& TrustedList::ProcessList()
{
    static TrustedList list;
    return list;
}

void TrustedList::SetSignatureCheck(SignatureCheck check)
{
    g_signatureCheck.store(check ? check : &VerifyListSignature);
}

bool TrustedList::Parse(const std::string& text, std::map<std::wstring, std::vector<std::wstring>>& sections)
{
    sections.clear();
    // Stays valid while further sections are added, because a std::map does not move its elements.
    // Lines before the first heading have no section and are dropped.
    std::vector<std::wstring>* current = nullptr;
    std::size_t start = 0;
    // Using <= lets a last line without a line break be handled; `start` then becomes size + 1 and
    // the loop ends. Bytes are widened one by one, without decoding UTF-8.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::size_t lineEnd = end;
        // The file is read as text: a line break may be CR LF.
        if (lineEnd > start && text[lineEnd - 1] == '\r') --lineEnd;
        std::wstring line;
        line.reserve(lineEnd - start);
        for (std::size_t i = start; i < lineEnd; ++i)
            line += static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
        start = end + 1;

        line = TrimBlanks(line);
        if (line.empty() || StartsWith(line, L"/*") || StartsWith(line, L"//") || StartsWith(line, L"*/")) continue;
        // The size test keeps a lone "[" from serving as both brackets. A heading that occurs
        // twice continues the same section, while one with an empty name rejects the whole text.
        if (line.size() >= 2 && line.front() == L'[' && line.back() == L']') {
            const std::wstring name = TrimBlanks(line.substr(1, line.size() - 2));
            if (name.empty()) {
                sections.clear();
                return false;
            }
            current = &sections[name];
            continue;
        }
        if (current) current->push_back(line);
    }
    return true;
}

// Expects empty arrays and fills them with pointers into `m_sections` and `m_thumbprintBytes`,
// which must then stay unchanged until ClearNoLock. A false return can leave them half filled, so
// the caller has to clear.
bool TrustedList::BuildLists()
{
    const auto ver = m_sections.find(L"VER");
    if (ver == m_sections.end() || ver->second.size() != 1 || !ParseVersion(ver->second[0], m_version)) return false;

    if (const auto sha = m_sections.find(L"SHA"); sha != m_sections.end()) {
        // Sized once before pointers are taken; growing the vector later would move the bytes and
        // leave the pointers dangling.
        m_thumbprintBytes.resize(sha->second.size());
        for (std::size_t i = 0; i < sha->second.size(); ++i)
            if (!ParseThumbprint(sha->second[i], m_thumbprintBytes[i].data())) return false;
        for (const auto& bytes : m_thumbprintBytes) m_thumbprints.push_back(bytes.data());
    }
    // A missing section leaves its list absent: every name allowed, nothing denied.
    if (const auto org = m_sections.find(L"ORG"); org != m_sections.end()) {
        for (const auto& name : org->second) m_names.push_back(name.c_str());
        // The null ends the array for InList. It also keeps an ORG section without entries
        // distinct from a missing one: the array is not empty, so it is passed on and no name
        // matches.
        m_names.push_back(nullptr);
    }
    if (const auto ser = m_sections.find(L"SER"); ser != m_sections.end()) {
        for (const auto& serial : ser->second) m_serials.push_back(serial.c_str());
        m_serials.push_back(nullptr);
    }
    return true;
}

void TrustedList::ClearNoLock()
{
    m_version = 0;
    m_names.clear();
    m_thumbprints.clear();
    m_thumbprintBytes.clear();
    m_serials.clear();
    m_sections.clear();
    m_loaded = false;
}

bool TrustedList::LoadNoLock()
{
    if (m_loaded) return true;
    if (m_path.empty() || !FileExists(m_path)) return false;
    try {
        // The shared lock spans both the signature check and the read, so a Replace in another
        // process that holds or wants the exclusive lock cannot run in between. The text is parsed
        // only after the check has accepted the file.
        FileLock lock(m_path.c_str(), false);
        if (!g_signatureCheck.load()(m_path.c_str())) return false;
        std::string text;
        if (!ReadWholeFile(m_path, text) || !Parse(text, m_sections) || !BuildLists()) {
            ClearNoLock();
            return false;
        }
        m_loaded = true;
        return true;
    } catch (const std::bad_alloc&) {
        ClearNoLock();
        return false;
    }
}

bool TrustedList::Load()
{
    ExclusiveLock lock(m_lock);
    return LoadNoLock();
}

bool TrustedList::IsLoaded() const
{
    SharedLock lock(m_lock);
    return m_loaded;
}

DWORD TrustedList::Version() const
{
    SharedLock lock(m_lock);
    return m_version;
}

// Both values are read under one lock and so describe the same state. Separate calls to IsLoaded
// and Version could have a Reload between them.
bool TrustedList::GetLoadedVersion(DWORD& version) const
{
    SharedLock lock(m_lock);
    version = m_version;
    return m_loaded;
}

// The lock is held across clearing and loading, so readers never meet the empty state in between.
// If loading fails, the old list is gone and the object stays unloaded.
bool TrustedList::Reload()
{
    ExclusiveLock lock(m_lock);
    ClearNoLock();
    return LoadNoLock();
}

bool TrustedList::VerifySigner(const wchar_t* file, const DWORD* onlyAboveVersion) const
{
    // Held during the whole signer check, because the arrays passed on belong to this object and a
    // Reload would free them.
    SharedLock lock(m_lock);
    if (!m_loaded) return false;
    if (onlyAboveVersion && !(*onlyAboveVersion < m_version)) return false;
    return VerifyAuthenticodeSigner(file, m_names.empty() ? nullptr : m_names.data(),
                                    m_thumbprints.empty() ? nullptr : m_thumbprints.data(),
                                    static_cast<DWORD>(m_thumbprints.size()),
                                    m_serials.empty() ? nullptr : m_serials.data());
}

bool TrustedList::Replace(const wchar_t* candidate)
{
    if (!candidate || !*candidate) return false;
    ExclusiveLock lock(m_lock);
    try {
        FileLock fileLock(m_path.c_str(), true);

        wchar_t folder[MAX_PATH] = {};
        if (m_path.size() >= MAX_PATH) return false;
        wcscpy(folder, m_path.c_str());
        PathRemoveFileSpecW(folder);
        if (!PathIsDirectoryW(folder)) {
            const int created = SHCreateDirectoryExW(nullptr, folder, nullptr);
            if (created != ERROR_SUCCESS && created != ERROR_ALREADY_EXISTS) return false;
        }
        wchar_t temporary[MAX_PATH] = {};
        wcscpy(temporary, folder);
        if (!PathAppendW(temporary, L"trusted.tmp")) return false;

        // The copy is made in the list's own folder, so the step that follows exchanges files
        // within one volume.
        if (!CopyFileW(candidate, temporary, FALSE)) return false;
        const bool replaced =
            FileExists(m_path)
                ? ReplaceFileW(m_path.c_str(), temporary, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                : MoveFileW(temporary, m_path.c_str());
        if (!replaced) {
            // Whatever holds the list now, the new one takes its place at the next start.
            MoveFileExW(temporary, m_path.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT);
            return false;
        }
        // Must come before LoadNoLock, which locks the file through a new handle. Locks conflict
        // between handles even within one process, so that call could otherwise wait forever. The
        // atom is added once the new file is in place, so a process that sees it finds the new
        // list.
        fileLock.Release();
        GlobalAddAtomW(kListChangeAtom);
        ClearNoLock();
        return LoadNoLock();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool InstallTrustedListIfNewer(const wchar_t* candidate)
{
    if (!candidate || !*candidate) return false;
    TrustedList newList(candidate);
    // Loading the candidate as a list of its own puts it through the same signature check and
    // parsing before its version is believed. With version 9 loaded, a candidate of version 9 is
    // refused and one of version 10 goes on to Replace.
    if (!newList.Load()) return false;
    const DWORD newVersion = newList.Version();
    TrustedList& current = TrustedList::ProcessList();
    DWORD currentVersion = 0;
    if (current.GetLoadedVersion(currentVersion) && currentVersion >= newVersion) return false;
    if (newVersion < kFirstInstallableVersion) return false;
    return current.Replace(candidate);
}

}  // namespace ModuleTrust

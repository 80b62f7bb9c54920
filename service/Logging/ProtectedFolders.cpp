/*
 * Walks a folder path down from an existing root and checks each folder's type, owner and real
 * location on one open handle, then sets a fixed owner and access list through that same handle.
 * The place a folder must have is built from the root's final path and the names passed so far. A
 * second check covers one file in such a folder; it looks at the folder's place but not its owner,
 * so it belongs after the walk. Failures are described in the caller's refusal record.
 */
#include "Logging/ProtectedFolders.h"

#include "Logging/UniqueHandle.h"

#include <aclapi.h>
#include <sddl.h>

#include <cwchar>
#include <vector>

namespace Ostrel {

namespace {

// Owned by the Administrators; the system and administrators write, users read. Protected, so
// nothing of the parent's (under which users may create folders) is inherited.
constexpr const wchar_t* kFolderSddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";

bool IsProcessAccount(PSID sid) {
    UniqueKernelHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Put())) return false;
    DWORD size = 0;
    // The first call only asks for the size. The SID lies in the same buffer as the structure, so
    // the buffer has to live until the comparison.
    GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return false;
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size)) return false;
    return EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid) == TRUE;
}

class SystemFolderQueries final : public IFolderQueries {
public:
    DWORD Attributes(const std::wstring& path) override { return GetFileAttributesW(path.c_str()); }

    bool HasTrustedOwner(HANDLE object) override {
        PSID owner = nullptr;
        // The owner pointer leads into this descriptor, which therefore has to stay alive until
        // the last SID test.
        UniqueLocalMemory descriptor;
        if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                            descriptor.Put()) != ERROR_SUCCESS ||
            !owner)
            return false;
        return IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
               IsProcessAccount(owner);
    }

    std::wstring FinalPath(HANDLE object) override {
        std::wstring path(MAX_PATH, L'\0');
        for (;;) {
            const DWORD length = GetFinalPathNameByHandleW(object, path.data(), static_cast<DWORD>(path.size()),
                                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
            if (length == 0) return {};
            if (length < path.size()) {
                path.resize(length);
                return path;
            }
            path.resize(length);  // the size it asked for, terminator included
        }
    }

    DWORD Protect(HANDLE folder, PSECURITY_DESCRIPTOR descriptor) override {
        // On the handle, which names the checked folder itself: a name swapped meanwhile changes
        // nothing. (Wine applies a DACL set this way; its SetSecurityInfo and SetNamedSecurityInfo
        // return success on a file and change nothing.) The descriptor's DACL is marked protected.
        return SetKernelObjectSecurity(folder, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, descriptor)
                   ? ERROR_SUCCESS
                   : GetLastError();
    }
};

SystemFolderQueries g_systemQueries;
// Never null: it starts at the real queries, and passing null to ReplaceFolderQueries brings them
// back. The object is not owned here, so a replacement must stay alive for as long as it is in
// use.
IFolderQueries* g_queries = &g_systemQueries;

IFolderQueries& Queries() { return *g_queries; }

// An empty first path, which is what a failed FinalPath gives, equals nothing, not even another
// empty one. The comparison ignores case and does not depend on the user's locale.
bool SamePath(const std::wstring& a, const std::wstring& b) {
    return !a.empty() && CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The object itself, a link at its name not followed, with `access` besides reading its owner.
UniqueFile OpenObject(const std::wstring& path, DWORD access = 0) {
    // Backup semantics are what lets CreateFileW open a folder at all, and the reparse flag makes
    // it open a link itself. Sharing everything, deletion included, keeps the check from
    // disturbing others that use the object.
    return UniqueFile(CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES | access,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool IsLinkOrFolder(DWORD attributes) {
    return (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0;
}

bool IsPlainFolder(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool Refuse(FolderRefusal* refusal, FolderRefusal::Reason reason, const std::wstring& path, DWORD error = 0,
            DWORD attributes = INVALID_FILE_ATTRIBUTES, const std::wstring& finalPath = {}) {
    if (refusal) {
        refusal->reason = reason;
        refusal->path = path;
        refusal->error = error;
        refusal->attributes = attributes;
        refusal->finalPath = finalPath;
    }
    return false;
}

// A folder of the tree is a plain folder of a trusted owner at the place its parent's final path
// says (`expected`); it then gets the protected access, whoever made it.
bool CheckAndProtect(const std::wstring& path, const std::wstring& expected, PSECURITY_DESCRIPTOR descriptor,
                     FolderRefusal* refusal) {
    using Reason = FolderRefusal::Reason;
    const DWORD attributes = Queries().Attributes(path);
    if (!IsPlainFolder(attributes)) return Refuse(refusal, Reason::NotPlainFolder, path, 0, attributes);
    // Protect needs both rights later, as it replaces the access list and the owner on this
    // handle.
    const UniqueFile folder = OpenObject(path, WRITE_DAC | WRITE_OWNER);
    if (!folder) return Refuse(refusal, Reason::CannotOpen, path, GetLastError());
    // What the handle holds, not what the name held a moment ago.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder.Get(), &info) || !IsPlainFolder(info.dwFileAttributes))
        return Refuse(refusal, Reason::NotPlainFolder, path, GetLastError(), info.dwFileAttributes);
    // Comes before Protect, so a folder of another account is refused and left as it was.
    if (!Queries().HasTrustedOwner(folder.Get())) return Refuse(refusal, Reason::ForeignOwner, path);
    const std::wstring final = Queries().FinalPath(folder.Get());
    // If part of the way is a link, the handle's final path differs from the expected one: where
    // \\?\C:\Data\Logs is expected, a folder that really lies in D:\Other yields \\?\D:\Other and
    // is refused.
    if (!SamePath(final, expected)) return Refuse(refusal, Reason::LeadsElsewhere, path, 0, attributes, final);
    const DWORD error = Queries().Protect(folder.Get(), descriptor);
    if (error != ERROR_SUCCESS) return Refuse(refusal, Reason::NotProtected, path, error);
    return true;
}

class FolderDescriptor {
public:
    // The constructor reports nothing; the caller tests Get() for null right after it, before
    // another call can change the last error.
    FolderDescriptor() {
        ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, m_descriptor.Put(),
                                                             nullptr);
    }
    PSECURITY_DESCRIPTOR Get() const { return m_descriptor.Get(); }

private:
    UniqueLocalMemory m_descriptor;
};

std::wstring Hex(DWORD value) {
    wchar_t text[16];
    // Sixteen characters are enough for 0x, eight digits and the terminator. A folder that is a
    // reparse point shows as 0x410: 0x10 for the folder and 0x400 for the reparse point.
    swprintf(text, 16, L"0x%lx", static_cast<unsigned long>(value));
    return text;
}

}  // namespace

IFolderQueries* ReplaceFolderQueries(IFolderQueries* queries) {
    IFolderQueries* previous = g_queries;
    g_queries = queries ? queries : &g_systemQueries;
    return previous;
}

std::wstring FolderRefusal::Describe() const {
    const std::wstring code = L" (" + std::to_wstring(error) + L")";
    switch (reason) {
    case Reason::None: return path + L" is usable";
    case Reason::RootUnusable: return path + L" cannot be opened" + code;
    case Reason::NoDescriptor: return L"no security descriptor" + code;
    case Reason::CannotMake: return path + L" cannot be made" + code;
    case Reason::NotPlainFolder: return path + L" is not a plain folder (attributes " + Hex(attributes) + L"); refused";
    case Reason::CannotOpen: return path + L" cannot be opened" + code + L"; refused";
    case Reason::ForeignOwner: return path + L" belongs to another account; refused";
    case Reason::LeadsElsewhere: return path + L" leads to " + finalPath + L"; refused";
    case Reason::NotProtected: return path + L" cannot be given the protected access" + code + L"; refused";
    case Reason::NotOrdinaryFile:
        return path + L" is not an ordinary file (attributes " + Hex(attributes) + L")" + code + L"; refused";
    }
    return path + L" refused";
}

bool MakeProtectedFolders(const std::wstring& root, const std::wstring& relative, FolderRefusal* refusal) {
    using Reason = FolderRefusal::Reason;
    std::wstring path = root;
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    const UniqueFile base = OpenObject(path);
    // Starts from the real path of the root, so links above the root are already resolved and only
    // the parts below it have to match name by name.
    std::wstring expected = base ? Queries().FinalPath(base.Get()) : std::wstring();
    if (expected.empty()) return Refuse(refusal, Reason::RootUnusable, path, GetLastError());
    const FolderDescriptor descriptor;
    if (!descriptor.Get()) return Refuse(refusal, Reason::NoDescriptor, path, GetLastError());
    std::size_t start = 0;
    while (start < relative.size()) {
        std::size_t end = relative.find(L'\\', start);
        if (end == std::wstring::npos) end = relative.size();
        if (end > start) {
            const std::wstring name = relative.substr(start, end - start);
            path += L"\\" + name;
            expected += L"\\" + name;
            if (Queries().Attributes(path) == INVALID_FILE_ATTRIBUTES) {
                // The descriptor is given at creation, so a new folder has no moment with access
                // inherited from its parent.
                SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.Get(), FALSE};
                // Made meanwhile by someone else: checked below like any folder that was there.
                if (!CreateDirectoryW(path.c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS)
                    return Refuse(refusal, Reason::CannotMake, path, GetLastError());
            }
            // A new folder is checked like an old one, and before the next part is touched, so
            // that nothing is created below a refused folder.
            if (!CheckAndProtect(path, expected, descriptor.Get(), refusal)) return false;
        }
        start = end + 1;
    }
    if (refusal) *refusal = FolderRefusal{};
    return true;
}

bool IsOwnFileInFolder(const std::wstring& folder, const std::wstring& name, FolderRefusal* refusal) {
    using Reason = FolderRefusal::Reason;
    const UniqueFile parent = OpenObject(folder);
    const std::wstring folderPath = parent ? Queries().FinalPath(parent.Get()) : std::wstring();
    const std::wstring path = folder + L"\\" + name;
    const DWORD attributes = Queries().Attributes(path);
    // A missing file is accepted, as the open below creates it. The invalid marker is excluded
    // first because its bits would count as both link and folder.
    if (folderPath.empty() || (attributes != INVALID_FILE_ATTRIBUTES && IsLinkOrFolder(attributes)))
        return Refuse(refusal, Reason::NotOrdinaryFile, path, GetLastError(), attributes);
    const UniqueFile file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    // A link count other than 1 means the same file also has another name, perhaps in another
    // folder, which the final path would not reveal. The attributes are read again from the handle
    // because the name may have been replaced since the first test.
    if (!file || !GetFileInformationByHandle(file.Get(), &info) || IsLinkOrFolder(info.dwFileAttributes) ||
        info.nNumberOfLinks != 1)
        return Refuse(refusal, Reason::NotOrdinaryFile, path, GetLastError(), info.dwFileAttributes);
    const std::wstring final = Queries().FinalPath(file.Get());
    if (!SamePath(final, folderPath + L"\\" + name))
        return Refuse(refusal, Reason::LeadsElsewhere, path, 0, info.dwFileAttributes, final);
    if (refusal) *refusal = FolderRefusal{};
    return true;
}

}  // namespace Ostrel

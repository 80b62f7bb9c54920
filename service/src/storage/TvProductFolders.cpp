#include "storage/TvProductFolders.h"

#include "Logging/UniqueHandle.h"
#include "etwlogging/TvQELLogger.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kMake = L"Torvan::TVQEL::CTvProductFolders::Make";
constexpr const wchar_t* kProtect = L"Torvan::TVQEL::CTvProductFolders::Protect";
constexpr const wchar_t* kFileInFolder = L"Torvan::TVQEL::CTvProductFolders::IsFileInFolder";
// Owned by the Administrators; the system and administrators write, users read. Protected, so
// nothing of the parent's (under which users may create folders) is inherited.
constexpr const wchar_t* kFolderSddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";

bool IsProcessAccount(PSID sid) {
    Ostrel::UniqueKernelHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Put())) return false;
    DWORD size = 0;
    GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return false;
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size)) return false;
    return EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid) == TRUE;
}

class SystemFolderQueries final : public ITvFolderQueries {
public:
    DWORD Attributes(const std::wstring& path) override { return GetFileAttributesW(path.c_str()); }

    bool HasTrustedOwner(HANDLE object) override {
        PSID owner = nullptr;
        Ostrel::UniqueLocalMemory descriptor;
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
};

SystemFolderQueries g_systemQueries;
ITvFolderQueries* g_queries = &g_systemQueries;

ITvFolderQueries& Queries() { return *g_queries; }

bool SamePath(const std::wstring& a, const std::wstring& b) {
    return !a.empty() && CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The object itself, a link at its name not followed; enough access to read its owner.
Ostrel::UniqueFile OpenObject(const std::wstring& path, DWORD disposition = OPEN_EXISTING) {
    return Ostrel::UniqueFile(CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool IsLinkOrFolder(DWORD attributes) {
    return (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0;
}

// A folder of the tree is a plain folder of a trusted owner at the place its parent's final path
// says; `expected` is that place.
bool IsSafeFolder(const std::wstring& path, const std::wstring& expected) {
    const DWORD attributes = Queries().Attributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        QELLOG_ERROR(kMake, L"%s is not a plain folder (attributes 0x%x); refused", path.c_str(),
                     static_cast<unsigned>(attributes));
        return false;
    }
    const Ostrel::UniqueFile folder = OpenObject(path);
    if (!folder) {
        QELLOG_ERROR(kMake, L"%s cannot be opened (%u); refused", path.c_str(), static_cast<unsigned>(GetLastError()));
        return false;
    }
    if (!Queries().HasTrustedOwner(folder.Get())) {
        QELLOG_ERROR(kMake, L"%s belongs to another account; refused", path.c_str());
        return false;
    }
    const std::wstring final = Queries().FinalPath(folder.Get());
    if (!SamePath(final, expected)) {
        QELLOG_ERROR(kMake, L"%s leads to %s; refused", path.c_str(), final.c_str());
        return false;
    }
    return true;
}

class FolderDescriptor {
public:
    FolderDescriptor() {
        ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, m_descriptor.Put(),
                                                             nullptr);
    }
    PSECURITY_DESCRIPTOR Get() const { return m_descriptor.Get(); }

private:
    Ostrel::UniqueLocalMemory m_descriptor;
};

}  // namespace

ITvFolderQueries* ReplaceFolderQueries(ITvFolderQueries* queries) {
    ITvFolderQueries* previous = g_queries;
    g_queries = queries ? queries : &g_systemQueries;
    return previous;
}

bool CTvProductFolders::Make(const std::wstring& root, const std::wstring& relative) {
    std::wstring path = root;
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    const Ostrel::UniqueFile base = OpenObject(path);
    std::wstring expected = base ? Queries().FinalPath(base.Get()) : std::wstring();
    if (expected.empty()) {
        QELLOG_ERROR(kMake, L"%s cannot be opened (%u)", path.c_str(), static_cast<unsigned>(GetLastError()));
        return false;
    }
    const FolderDescriptor descriptor;
    if (!descriptor.Get()) {
        QELLOG_ERROR(kMake, L"no security descriptor (%u)", static_cast<unsigned>(GetLastError()));
        return false;
    }
    std::size_t start = 0;
    while (start < relative.size()) {
        std::size_t end = relative.find(L'\\', start);
        if (end == std::wstring::npos) end = relative.size();
        if (end > start) {
            const std::wstring name = relative.substr(start, end - start);
            path += L"\\" + name;
            expected += L"\\" + name;
            if (Queries().Attributes(path) == INVALID_FILE_ATTRIBUTES) {
                SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.Get(), FALSE};
                // Made meanwhile by someone else: checked below like any folder that was there.
                if (!CreateDirectoryW(path.c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS) {
                    QELLOG_ERROR(kMake, L"%s cannot be made (%u)", path.c_str(),
                                 static_cast<unsigned>(GetLastError()));
                    return false;
                }
            }
            if (!IsSafeFolder(path, expected)) return false;
        }
        start = end + 1;
    }
    return true;
}

bool CTvProductFolders::Protect(const std::wstring& folder) {
    const FolderDescriptor descriptor;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!descriptor.Get() || !GetSecurityDescriptorDacl(descriptor.Get(), &present, &dacl, &defaulted)) return false;
    const DWORD error = SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                              nullptr, nullptr, dacl, nullptr);
    if (error != ERROR_SUCCESS) {
        QELLOG_ERROR(kProtect, L"%s keeps its DACL (%u)", folder.c_str(), static_cast<unsigned>(error));
        return false;
    }
    return true;
}

bool CTvProductFolders::IsFileInFolder(const std::wstring& folder, const std::wstring& name) {
    const Ostrel::UniqueFile parent = OpenObject(folder);
    const std::wstring folderPath = parent ? Queries().FinalPath(parent.Get()) : std::wstring();
    const std::wstring path = folder + L"\\" + name;
    const DWORD attributes = Queries().Attributes(path);
    if (folderPath.empty() || (attributes != INVALID_FILE_ATTRIBUTES && IsLinkOrFolder(attributes))) {
        QELLOG_ERROR(kFileInFolder, L"%s is not an ordinary file (attributes 0x%x); refused", path.c_str(),
                     static_cast<unsigned>(attributes));
        return false;
    }
    const Ostrel::UniqueFile file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || !GetFileInformationByHandle(file.Get(), &info) || IsLinkOrFolder(info.dwFileAttributes) ||
        info.nNumberOfLinks != 1) {
        QELLOG_ERROR(kFileInFolder, L"%s cannot be opened as an ordinary file (%u); refused", path.c_str(),
                     static_cast<unsigned>(GetLastError()));
        return false;
    }
    const std::wstring final = Queries().FinalPath(file.Get());
    if (!SamePath(final, folderPath + L"\\" + name)) {
        QELLOG_ERROR(kFileInFolder, L"%s leads to %s; refused", path.c_str(), final.c_str());
        return false;
    }
    return true;
}

}  // namespace Torvan::TVQEL

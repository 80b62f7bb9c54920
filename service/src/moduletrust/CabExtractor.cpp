/*
 * Unpacks trusted.js from a cabinet into a temporary file, offers that file to
 * InstallTrustedListIfNewer and deletes it. The constructor resolves the Cabinet.dll entry points,
 * without which ExtractTrustedList returns false. During FDICopy the library calls back into
 * CabNotify, and an ExtractContext passed along as user data carries the file's path and state
 * back to ExtractTrustedList.
 */
#include "moduletrust/CabExtractor.h"

#include "moduletrust/TrustedList.h"

#include "Logging/PathUtils.h"

#include <fcntl.h>
#include <fdi.h>
#include <io.h>
#include <share.h>
#include <shlwapi.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace ModuleTrust {

namespace {

using FdiCreateFn = HFDI(DIAMONDAPI*)(PFNALLOC, PFNFREE, PFNOPEN, PFNREAD, PFNWRITE, PFNCLOSE, PFNSEEK, int, PERF);
using FdiCopyFn = BOOL(DIAMONDAPI*)(HFDI, char*, char*, int, PFNFDINOTIFY, PFNFDIDECRYPT, void*);
using FdiDestroyFn = BOOL(DIAMONDAPI*)(HFDI);

// The file attributes an extracted file keeps: read-only, hidden, system, archive.
constexpr USHORT kKeptAttributes = 0x27;

// `path` is set once a target name has been chosen, `closed` once the written file was closed
// without error; the list is offered only when both hold.
struct ExtractContext {
    std::string path;
    bool closed = false;
};

// The parameter names cb, pv, hf and so on come from the FN macros of fdi.h. A failed _read or
// _write gives -1, which the cast to UINT turns into the error value the library expects.
FNALLOC(CabAlloc) { return std::malloc(cb); }
FNFREE(CabFree) { std::free(pv); }
FNOPEN(CabOpen) { return _sopen(pszFile, oflag, _SH_DENYNO, pmode); }
FNREAD(CabRead) { return static_cast<UINT>(_read(static_cast<int>(hf), pv, cb)); }
FNWRITE(CabWrite) { return static_cast<UINT>(_write(static_cast<int>(hf), pv, cb)); }
FNCLOSE(CabClose) { return _close(static_cast<int>(hf)); }
FNSEEK(CabSeek) { return _lseek(static_cast<int>(hf), dist, seektype); }

INT_PTR OpenExtractTarget(ExtractContext& context)
{
    char folder[MAX_PATH] = {};
    char name[MAX_PATH] = {};
    // A result of 0 is a failure, and one of MAX_PATH or more means the folder did not fit the
    // buffer.
    const DWORD length = GetTempPathA(MAX_PATH, folder);
    if (length == 0 || length >= MAX_PATH || GetTempFileNameA(folder, "trustedjs", 0, name) == 0) return -1;
    // GetTempFileName made an empty placeholder; the list is written beside it under a .js name.
    DeleteFileA(name);
    // Only three characters of the prefix are used, so a placeholder such as tru1A2B.tmp leads to
    // tru1A2B.js.
    if (!PathRenameExtensionA(name, ".js")) return -1;
    context.path = name;
    // Never write through a file that somebody placed there first.
    return _open(name, _O_BINARY | _O_CREAT | _O_EXCL | _O_WRONLY, _S_IREAD | _S_IWRITE);
}

FNFDINOTIFY(CabNotify)
{
    auto& context = *static_cast<ExtractContext*>(pfdin->pv);
    switch (fdint) {
    case fdintCOPY_FILE:
        // Returning 0 skips the entry. The name is matched in any letter case, and a second
        // trusted.js is skipped because the path is already set.
        if (!pfdin->psz1 || _stricmp(pfdin->psz1, "trusted.js") != 0 || !context.path.empty()) return 0;
        try {
            return OpenExtractTarget(context);
        } catch (const std::bad_alloc&) {
            // The exception must not pass through the library's own frames; -1 makes FDICopy stop
            // instead.
            return -1;
        }
    case fdintCLOSE_FILE_INFO:
        // The library leaves closing to this callback. Attributes are set after it and masked, so
        // 0x61 becomes 0x21.
        context.closed = _close(static_cast<int>(pfdin->hf)) == 0;
        SetFileAttributesA(context.path.c_str(), pfdin->attribs & kKeptAttributes);
        return TRUE;
    default:
        return 0;
    }
}

bool ToAnsi(const wchar_t* text, std::string& out)
{
    // With length -1 the size includes the terminator: "abc" gives 4, and the final resize brings
    // the string back to 3.
    const int size = WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return false;
    out.assign(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, out.data(), size, nullptr, nullptr) <= 0) return false;
    out.resize(static_cast<std::size_t>(size - 1));
    return true;
}

bool FromAnsi(const std::string& text, std::wstring& out)
{
    const int size = MultiByteToWideChar(CP_THREAD_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 0) return false;
    out.assign(static_cast<std::size_t>(size), L'\0');
    if (MultiByteToWideChar(CP_THREAD_ACP, 0, text.c_str(), -1, out.data(), size) <= 0) return false;
    out.resize(static_cast<std::size_t>(size - 1));
    return true;
}

// The path is empty when no entry was extracted, and then there is nothing to do.
void DeleteExtracted(const std::string& path)
{
    if (path.empty() || GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    // A read-only entry attribute would otherwise keep the copy in the temporary folder.
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
}

}  // namespace

CabExtractor::CabExtractor()
{
    m_library = Ostrel::LoadSystemLibrary(L"Cabinet.dll");
    if (!m_library) return;
    m_create = GetProcAddress(m_library, "FDICreate");
    m_copy = GetProcAddress(m_library, "FDICopy");
    m_destroy = GetProcAddress(m_library, "FDIDestroy");
}

CabExtractor::~CabExtractor()
{
    if (m_library) {
        // FreeLibrary may change the thread's last error, so the value is saved and put back for
        // the caller.
        const DWORD error = GetLastError();
        FreeLibrary(m_library);
        SetLastError(error);
    }
}

bool CabExtractor::ExtractTrustedList(const wchar_t* cabinetPath)
{
    if (!IsReady() || !cabinetPath || !*cabinetPath) return false;
    // Declared outside the try block, so the handler can still delete a file extracted before
    // memory ran out.
    ExtractContext context;
    try {
        std::string path;
        if (!ToAnsi(cabinetPath, path)) return false;
        const std::size_t slash = path.find_last_of('\\');
        std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

        ERF error{};
        const auto create = reinterpret_cast<FdiCreateFn>(m_create);
        const auto copy = reinterpret_cast<FdiCopyFn>(m_copy);
        const auto destroy = reinterpret_cast<FdiDestroyFn>(m_destroy);
        HFDI fdi = create(CabAlloc, CabFree, CabOpen, CabRead, CabWrite, CabClose, CabSeek, cpuUNKNOWN, &error);
        if (!fdi) return false;
        copy(fdi, name.data(), folder.data(), 0, CabNotify, nullptr, &context);
        destroy(fdi);

        bool installed = false;
        std::wstring extracted;
        if (!context.path.empty() && context.closed &&
            GetFileAttributesA(context.path.c_str()) != INVALID_FILE_ATTRIBUTES && FromAnsi(context.path, extracted))
            installed = InstallTrustedListIfNewer(extracted.c_str());
        // Comes after the install attempt, which still needs the file, and runs whether or not the
        // list was taken.
        DeleteExtracted(context.path);
        return installed;
    } catch (const std::bad_alloc&) {
        DeleteExtracted(context.path);
        return false;
    }
}

}  // namespace ModuleTrust

/*
 * Carries out one application callback and reports how it went as a CallbackResult code.
 * RunCallbackCommand checks the arguments, CallbackPP copies the message out of the shared section
 * and parses it, and CallDelegate checks the library, loads it and calls the export; the first
 * failure ends the run. The order inside CallDelegate matters: the path is judged before the file
 * is touched, the file is held before its trust is checked, and trust is settled before loading,
 * since loading already runs the library's code.
 */
#include "callback/TvCallbackProcess.h"

#include "base/StringUtils.h"
#include "callback/CallbackMessages.h"
#include "callback/CallbackResult.h"
#include "callback/TvSharedMemory.h"
#include "etwlogging/TvQELLogger.h"
#include "moduletrust/ModuleTrust.h"

#include "Logging/LocalPath.h"
#include "Logging/PathUtils.h"
#include "Logging/UniqueHandle.h"

#include <windows.h>

#include <climits>
#include <cwchar>
#include <new>

namespace Torvan::TVQEL::CallbackProcess {

namespace {

constexpr const wchar_t* kCommandLocation = L"Torvan::TVQEL::CTvCallbackCommand::Execute";
constexpr const wchar_t* kCallbackPPLocation = L"CTvQELServiceImpl::CallbackPP";
constexpr const wchar_t* kDelegateLocation = L"CTvQELServiceImpl::CallDelegate";

using TextCallback = void (*)(const wchar_t*);
using EventCallback = void (*)(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*);

// An empty text counts as -1 and a text that is no number as 0, as the service's verb parser reads it.
long long ReadSize(const wchar_t* text) {
    if (!text || !*text) return -1;
    wchar_t* end = nullptr;
    const long long value = std::wcstoll(text, &end, 10);
    // Trailing characters are ignored: "12abc" reads as 12 and "abc" as 0. A number too large for
    // the type is returned as its largest value, which the caller's upper limit refuses.
    return end == text ? 0 : value;
}

// Separates a file that is not there (kCallbackLibNotPresent) from one that exists but cannot be
// opened, such as on a sharing violation (kCallbackLibLoadFailed).
bool IsMissing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
           error == ERROR_BAD_NETPATH;
}

}  // namespace

std::int32_t RunCallbackCommand(int argc, const wchar_t* const* argv) {
    // Arguments 2 and 3 are read below, so at least four entries are needed, the program name
    // included.
    if (argc < 4 || !argv) {
        QELLOG_ERROR(kCommandLocation, L"CmdSendCallBack::Execute:insufficient command line arguments");
        return kCallbackInvalidCommandline;
    }
    const long long size = ReadSize(argv[3]);
    // Accepts 1 to 51200 bytes. The range also makes the later cast to 32 bits lossless.
    if (size < 1 || size > kMaxCallbackMessageBytes) {
        // The format takes an int, so the 64-bit size is clamped first: 3000000000 is logged as
        // 2147483647.
        QELLOG_ERROR(kCommandLocation, L"Invalid buffer size passed as argument %d",
                     static_cast<int>(size < INT_MIN ? INT_MIN : size > INT_MAX ? INT_MAX : size));
        return kCallbackInvalidCommandline;
    }
    return CallbackPP(argv[2], static_cast<std::uint32_t>(size));
}

std::int32_t CallbackPP(const wchar_t* name, std::uint32_t size) {
    // Name and size are tested here as well, because the service object's CallbackPP comes here
    // without passing RunCallbackCommand.
    if (!name) {
        QELLOG_ERROR(kCallbackPPLocation, L"Invalid shared memory name");
        return kCallbackInvalidCommandline;
    }
    if (size == 0) {
        QELLOG_ERROR(kCallbackPPLocation, L"buffersize is zero.so invalid");
        return kCallbackInvalidCommandline;
    }
    // The writer must have created the section under this same suffixed name: "abc" is opened as
    // "abc_map".
    const std::wstring section = std::wstring(name) + L"_map";
    std::string bytes;
    // A buffer that cannot be allocated counts as a shared memory error instead of leaving this
    // function as an exception.
    try {
        if (!ReadSharedMemory(section, size, bytes)) {
            QELLOG_ERROR(kCallbackPPLocation, L"CmdSendCallBack::Execute:Failed to open shared memory %s",
                         section.c_str());
            return kCallbackSharedMemoryError;
        }
    } catch (const std::bad_alloc&) {
        QELLOG_ERROR(kCallbackPPLocation, L"CmdSendCallBack::Execute:Failed to read shared memory %s", section.c_str());
        return kCallbackSharedMemoryError;
    }
    // The text ends at the first zero byte, as a C string read of the buffer would.
    const std::size_t end = bytes.find('\0');
    // With a size of 10 and the text {} followed by eight zero bytes, 2 bytes remain. Without a
    // zero byte the whole buffer is the text, so the writer need not terminate it.
    if (end != std::string::npos) bytes.resize(end);
    const std::wstring text = stringutils::FromUtf8(bytes);
    CallbackMessage call;
    if (!call.Parse(text)) {
        // The text may carry an application's data: its size says enough.
        QELLOG_ERROR(kCallbackPPLocation, L"CmdSendCallBack::Execute:Failed to load json written in map (%u characters)",
                     static_cast<unsigned>(text.size()));
        return kCallbackInvalidCommandJson;
    }
    QELLOG_INFO(kCallbackPPLocation, L"CmdSendCallBack::Execute:going to call delegate");
    return CallDelegate(call.dllToLoad, call.functionToCall, call.msgToSend, call.id);
}

std::int32_t CallDelegate(const std::wstring& library, const std::wstring& function, const std::wstring& message,
                          std::int32_t type) {
    // The library is the one an application registered: one that is not on a local fixed drive
    // is never looked at, so that this process does not reach a share the application named.
    std::wstring local;
    // An empty path skips this test, so that it is reported below as a missing library and not as
    // an unsigned one.
    if (!library.empty() && Ostrel::ResolveLocalDrivePath(library, local) != ERROR_SUCCESS) {
        QELLOG_ERROR(kDelegateLocation, L"The callback library %s is not on a local drive. So skipping.",
                     library.c_str());
        return kCallbackUnsignedLib;
    }
    const DWORD attributes = GetFileAttributesW(library.c_str());
    // A directory has valid attributes too, so it is excluded separately.
    if (library.empty() || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        QELLOG_ERROR(kDelegateLocation, L"The callback dll path %s does not exists. So skipping.", library.c_str());
        return kCallbackLibNotPresent;
    }
    // Held open without write or delete sharing until the call is over, so the file that passes
    // the check is the file that gets loaded.
    Ostrel::UniqueFile pinned(CreateFileW(library.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
    // The file can vanish after the attribute check, so a failed open is sorted into missing or
    // not loadable once more. Read sharing still lets the loader open the file, while a file that
    // another process has open for writing fails here.
    if (!pinned) {
        // Taken before any logging, which could change the thread's last error.
        const DWORD error = GetLastError();
        if (IsMissing(error)) {
            QELLOG_ERROR(kDelegateLocation, L"The callback dll path %s does not exists. So skipping.", library.c_str());
            return kCallbackLibNotPresent;
        }
        QELLOG_ERROR(kDelegateLocation, L"CallDelegate:Failed to load library %s Error %u", library.c_str(),
                     static_cast<unsigned>(error));
        return kCallbackLibLoadFailed;
    }
    // Zero means trusted; any other answer refuses the library. This has to come before the load,
    // because a library's entry point runs while it is being loaded.
    if (ModuleTrust::IsFileTrusted(library.c_str()) != 0) {
        QELLOG_ERROR(kDelegateLocation, L"The callback library %s is not Torvan signed. So skipping.", library.c_str());
        return kCallbackUnsignedLib;
    }
    QELLOG_INFO(kDelegateLocation, L"CallDelegate: dll %s function %s arguments (%u characters)", library.c_str(),
                function.c_str(), static_cast<unsigned>(message.size()));

    // Declared after `pinned`, so it is destroyed first: the file stays held until the module has
    // been released.
    Ostrel::UniqueLibrary module(Ostrel::LoadLibraryFullPath(library.c_str()));
    if (!module) {
        QELLOG_ERROR(kDelegateLocation, L"CallDelegate:Failed to load library %s Error %u", library.c_str(),
                     static_cast<unsigned>(GetLastError()));
        return kCallbackLibLoadFailed;
    }
    const std::string exportName = stringutils::ToUtf8(function);
    FARPROC entry = GetProcAddress(module.Get(), exportName.c_str());
    if (!entry) {
        QELLOG_ERROR(kDelegateLocation, L"CallDelegate:Failed to get proc address of method %s in dll %s Error %u",
                     function.c_str(), library.c_str(), static_cast<unsigned>(GetLastError()));
        return kCallbackLibMethodNotExported;
    }
    // The code about to run must be the code that was checked.
    if (ModuleTrust::IsModuleAtAddressTrusted(reinterpret_cast<const void*>(entry)) != 0) {
        QELLOG_ERROR(kDelegateLocation, L"The callback library %s is not Torvan signed. So skipping.", library.c_str());
        return kCallbackUnsignedLib;
    }

    // The type alone decides which signature the export is called with, and nothing can verify
    // that the export has it. Type 2 passes four texts; every other value, known or not, passes
    // the message as one text.
    if (type == kCallbackTypeEvent) {
        QELLOG_INFO(kDelegateLocation, L"executing new qel event handler ");
        EventCallbackArgs args;
        // The export is not called when this fails. The result 3 lies outside 4..7, so
        // IsLibraryUnusable does not count the library's registration as useless.
        if (!args.Parse(message)) {
            QELLOG_ERROR(kDelegateLocation, L"unable to parse arguments (%u characters)",
                         static_cast<unsigned>(message.size()));
            return kCallbackInvalidCommandJson;
        }
        // The id comes before the category here, the reverse of their order in the record. The
        // pointers belong to `args` and end with this block, so an export that needs the texts
        // later must copy them.
        reinterpret_cast<EventCallback>(entry)(args.eventid.c_str(), args.eventcategory.c_str(),
                                               args.eventdata.c_str(), args.contextdata.c_str());
    } else {
        QELLOG_INFO(kDelegateLocation, L"executing old event handler");
        reinterpret_cast<TextCallback>(entry)(message.c_str());
    }
    // The exports return nothing, so this says that the call came back, not that the application
    // handled it.
    return kCallbackSucceeded;
}

}  // namespace Torvan::TVQEL::CallbackProcess

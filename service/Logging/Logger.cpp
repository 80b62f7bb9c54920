/*
 * Formats messages and passes them to the handler held in one process-wide pointer, which starts
 * null and receives the debugger-output handler when Log finds it empty. Registering and
 * unregistering change that pointer and report their refusals through Log, so they depend on the
 * same state they manage. The pointer is loaded and stored in separate steps, so a check and the
 * store after it are not one atomic action.
 */
#include "Logging/Logger.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <new>

namespace Ostrel {

namespace {

// The handler pointer is deliberately unlocked (see CLogger); atomic only so that a read never
// sees half a pointer.
std::atomic<ILoggingHandler*> g_handler{nullptr};

constexpr const wchar_t kInternalSource[] = L"internal_logging";
constexpr const wchar_t kRegisterFunction[] = L"Ostrel::CLogger::RegisterHandler";
constexpr const wchar_t kUnregisterFunction[] = L"Ostrel::CLogger::UnregisterHandler";

// Handlers are shown as the low 32 bits of their address.
unsigned int Low32(const ILoggingHandler* handler) {
    // Keeps the argument at the 32 bits "%08X" reads. In a 64-bit process two handlers whose
    // addresses differ only in the upper half print alike.
    return static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(handler) & 0xFFFFFFFFu);
}

std::wstring FormatV(const wchar_t* format, va_list args) {
    // Measuring uses up an argument list, so it works on a copy and leaves `args` for the writing
    // pass.
    va_list counting;
    va_copy(counting, args);
    const int count = _vscwprintf(format, counting);
    va_end(counting);
    // Covers both a formatting failure (-1) and an empty result (0).
    if (count <= 0) return {};
    // The extra element holds the terminator and is cut off again by the last resize.
    std::wstring text(static_cast<std::size_t>(count) + 1, L'\0');
    _vsnwprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(count));
    return text;
}

std::wstring Format(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring text = FormatV(format, args);
    va_end(args);
    return text;
}

}  // namespace

int CDefaultLoggingHandler::Log(int type, const wchar_t* sourceFile, const wchar_t* function, unsigned int line,
                                const wchar_t* message) {
    const wchar_t* form = nullptr;
    switch (type) {
    case kLogNone:
        return 0;
    case kLogInfo:
        form = L"%s(%d): [INFO]: [%s]: %s\n";
        break;
    case kLogError:
        form = L"%s(%d): [ERROR]: [%s]: %s\n";
        break;
    default:
        form = L"%s(%d): [UNKNOWN]: [%s]: %s\n";
        break;
    }
    // Null pointers become empty texts because "%s" needs a string. Type 1, "a.cpp", "Run", 12 and
    // "ok" give "a.cpp(12): [INFO]: [Run]: ok".
    const std::wstring text = Format(form, sourceFile ? sourceFile : L"", static_cast<int>(line),
                                     function ? function : L"", message ? message : L"");
    OutputDebugStringW(text.c_str());
    return 0;
}

CDefaultLoggingHandler& CDefaultLoggingHandler::Instance() {
    static CDefaultLoggingHandler instance;
    return instance;
}

int CLogger::Log(int type, const wchar_t* sourceFile, const wchar_t* function, unsigned int line,
                 const wchar_t* format, ...) {
    // This cannot recurse: with no handler set, RegisterHandler stores the non-null default
    // without logging anything.
    if (!g_handler.load()) {
        const DWORD result = RegisterHandler(&CDefaultLoggingHandler::Instance());
        if (!g_handler.load()) return static_cast<int>(result);
    }
    ILoggingHandler* handler = g_handler.load();

    // Stays -1 for a null format, which then delivers an empty message, as a failed measurement
    // does.
    int count = -1;
    if (format) {
        va_list args;
        va_start(args, format);
        count = _vscwprintf(format, args);
        va_end(args);
    }
    // "%d" with 42 measures 2 characters and needs 3 elements; an empty or failed format still
    // gets one for the terminator.
    const std::size_t size = count > 0 ? static_cast<std::size_t>(count) + 1 : 1;
    wchar_t* message = new (std::nothrow) wchar_t[size];
    if (!message) {
        return handler->Log(kLogError, sourceFile, function, line,
                            L"General memory-allocation failure in Ostrel logger.");
    }
    message[0] = L'\0';
    if (count > 0) {
        va_list args;
        // The list is started afresh because the measuring pass consumed the first one.
        va_start(args, format);
        _vsnwprintf(message, size, format, args);
        va_end(args);
        // _vsnwprintf writes no terminator when the text fills the buffer, so the last element is
        // set here.
        message[size - 1] = L'\0';
    }
    // The handler gets a pointer valid only during this call, since the buffer is freed right
    // after; a handler that needs the text later must copy it.
    handler->Log(type, sourceFile, function, line, message);
    delete[] message;
    return 0;
}

DWORD CLogger::RegisterHandler(ILoggingHandler* handler) {
    if (!handler) {
        // With no handler registered, this Log call installs the default one, so even a refused
        // registration can change the pointer.
        Log(kLogError, kInternalSource, kRegisterFunction, 62, L"%s: Cannot Register (NULL) handler",
            GetSystemErrorText(ERROR_INVALID_PARAMETER).c_str());
        return ERROR_INVALID_PARAMETER;
    }
    ILoggingHandler* registered = g_handler.load();
    // Registering the current handler again succeeds and changes nothing; the default gives way to
    // any other handler.
    if (!registered || registered == handler || registered == &CDefaultLoggingHandler::Instance()) {
        g_handler.store(handler);
        return ERROR_SUCCESS;
    }
    Log(kLogError, kInternalSource, kRegisterFunction, 72,
        L"%s: Registered Logging Handler 0x%08X cannot be replaced with 0x%08X",
        GetSystemErrorText(ERROR_INVALID_STATE).c_str(), Low32(registered), Low32(handler));
    return ERROR_INVALID_STATE;
}

DWORD CLogger::UnregisterHandler(ILoggingHandler* handler) {
    if (!handler) {
        Log(kLogError, kInternalSource, kUnregisterFunction, 97, L"%s: Cannot Unregister (NULL) handler",
            GetSystemErrorText(ERROR_INVALID_PARAMETER).c_str());
        return ERROR_INVALID_PARAMETER;
    }
    ILoggingHandler* registered = g_handler.load();
    if (registered == handler) {
        // Leaves no handler at all; the next Log call installs the default again.
        g_handler.store(nullptr);
        return ERROR_SUCCESS;
    }
    // Fetched once, as both refusals below use it. After an earlier Log call the default handler
    // counts as registered, so an unknown handler then takes the mismatch path.
    const std::wstring reason = GetSystemErrorText(ERROR_INVALID_STATE);
    if (!registered) {
        // Lend the asking handler the hook so that it hears why.
        g_handler.store(handler);
        Log(kLogError, kInternalSource, kUnregisterFunction, 107,
            L"%s: Request to Unregister Logging handler 0x%08X, but none are registered", reason.c_str(),
            Low32(handler));
        g_handler.store(nullptr);
        return ERROR_INVALID_STATE;
    }
    const wchar_t* mismatch =
        L"%s: Failed to Unregister Logging handler (requested handler 0x%08X != registered handler 0x%08X)";
    Log(kLogError, kInternalSource, kUnregisterFunction, 115, mismatch, reason.c_str(), Low32(handler),
        Low32(registered));
    // The first report went to the registered handler. The pointer is swapped so the asking
    // handler gets the same text, and must be put back afterwards or the refusal would replace the
    // registration.
    g_handler.store(handler);
    Log(kLogError, kInternalSource, kUnregisterFunction, 120, mismatch, reason.c_str(), Low32(handler),
        Low32(registered));
    g_handler.store(registered);
    return ERROR_INVALID_STATE;
}

std::wstring GetSystemErrorText(DWORD code) {
    wchar_t buffer[1024] = {};
    // A message too long for the buffer makes the call fail, which gives the same empty result as
    // an unknown code.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, buffer, 1024, nullptr);
    if (length == 0) return {};
    return std::wstring(buffer, wcsnlen(buffer, 1024));
}

}  // namespace Ostrel

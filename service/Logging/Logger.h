// The library's logging hook: Ostrel reports its own problems through one process-wide handler
// (the ETW logging library registers its own at start-up); without one, messages go to the
// debugger output.
#pragma once

#include <windows.h>

#include <string>

namespace Ostrel {

enum LogType : int {
    kLogNone = 0,  // the default handler prints nothing
    kLogInfo = 1,
    kLogError = 2,
};

class ILoggingHandler {
public:
    // `type` is one of LogType or any other value. The result reaches the caller of
    // CLogger::Log only when the logger could not allocate the message.
    virtual int Log(int type, const wchar_t* sourceFile, const wchar_t* function, unsigned int line,
                    const wchar_t* message) = 0;

protected:
    ~ILoggingHandler() = default;
};

// Writes one line per message with OutputDebugStringW.
class CDefaultLoggingHandler : public ILoggingHandler {
public:
    int Log(int type, const wchar_t* sourceFile, const wchar_t* function, unsigned int line,
            const wchar_t* message) override;

    // The one instance of the process.
    static CDefaultLoggingHandler& Instance();
};

// Registration and removal must not overlap with logging on other threads: the handler is
// set during start-up and removed during shut-down.
class CLogger {
public:
    CLogger() = delete;

    // Formats with the C runtime's wide printf ("%s" takes a wide string) and hands the text
    // to the registered handler, registering the default one when there is none. 0 once
    // delivered.
    static int Log(int type, const wchar_t* sourceFile, const wchar_t* function, unsigned int line,
                   const wchar_t* format, ...);

    // 0 when `handler` is now the registered one (it may replace the default handler);
    // 87 for null; 5023 when another handler is registered, which stays.
    static DWORD RegisterHandler(ILoggingHandler* handler);
    static DWORD RegisterHandler(ILoggingHandler& handler) { return RegisterHandler(&handler); }
    // 0 when `handler` was the registered one and none is registered now; 87 for null; 5023
    // when it was not registered, after telling it (and the registered handler) why.
    static DWORD UnregisterHandler(ILoggingHandler* handler);
    static DWORD UnregisterHandler(ILoggingHandler& handler) { return UnregisterHandler(&handler); }
};

// The system's message text for a Win32 error code, as the system wrote it (with its line
// break); empty when the system has none.
std::wstring GetSystemErrorText(DWORD code);

}  // namespace Ostrel

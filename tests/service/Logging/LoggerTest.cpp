// The library's logging hook: registration rules and their messages, delivery and formatting,
// and the default handler's debugger output.
#include "Logging/Logger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

using Ostrel::CDefaultLoggingHandler;
using Ostrel::CLogger;

namespace {

// The tests register handlers with CLogger, log through it and look at what each handler recorded.
// The registration is shared by the whole process, so the fixture empties it before and after each
// test. The handlers are mostly local objects, so a test must unregister its own before it
// returns, or the logger would be left pointing at a destroyed object. Output of the default
// handler goes to the debugger instead and is caught by DebugOutputCapture.
struct Message {
    int type;
    std::wstring sourceFile;
    std::wstring function;
    unsigned int line;
    std::wstring text;
};

class RecordingHandler : public Ostrel::ILoggingHandler {
public:
    int Log(int type, const wchar_t* sourceFile, const wchar_t* function, unsigned int line,
            const wchar_t* message) override {
        // The strings are copied into the Message, so the record stays valid after the caller's
        // buffers are gone.
        messages.push_back({type, sourceFile, function, line, message});
        return 0;
    }
    std::vector<Message> messages;
};

// Formats a handler's address as the logger's messages show it: the low 32 bits as eight uppercase
// digits. In a 64-bit process the upper half is dropped.
std::wstring Hex32(const void* handler) {
    wchar_t text[16] = {};
    _snwprintf(text, 16, L"0x%08X", static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(handler)));
    return text;
}

// Collects what OutputDebugString sends while it lives: the system raises the text as a
// first-chance exception, which a vectored handler sees before the system's own handler.
class DebugOutputCapture {
public:
    DebugOutputCapture() {
        // The text and the flag are shared by all captures, so they are reset before the handler
        // is installed and can start to add to them. Only one capture may be alive at a time.
        Text().clear();
        m_wide = false;
        m_handler = AddVectoredExceptionHandler(1, &DebugOutputCapture::OnException);
    }
    ~DebugOutputCapture() { RemoveVectoredExceptionHandler(m_handler); }

    std::wstring Captured() const {
        std::lock_guard<std::mutex> lock(Mutex());
        return Text();
    }

private:
    // The system calls this as a plain function without an object, which is why the text, the
    // mutex and the flag are static.
    static LONG CALLBACK OnException(EXCEPTION_POINTERS* pointers) {
        const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
        std::lock_guard<std::mutex> lock(Mutex());
        if (record->ExceptionCode == 0x4001000A /* DBG_PRINTEXCEPTION_WIDE_C */ && record->NumberParameters >= 2) {
            // The second parameter of the exception is the address of the text; the first is its
            // length.
            Text() += reinterpret_cast<const wchar_t*>(record->ExceptionInformation[1]);
            // From here on the narrow form is skipped for the rest of this capture; otherwise each
            // message would appear twice.
            m_wide = true;
        } else if (record->ExceptionCode == DBG_PRINTEXCEPTION_C && record->NumberParameters >= 2 && !m_wide) {
            // Systems that raise both forms send the narrow one after the wide one.
            for (const char* c = reinterpret_cast<const char*>(record->ExceptionInformation[1]); *c; ++c)
                Text() += static_cast<wchar_t>(static_cast<unsigned char>(*c));
        }
        // The exception is only observed; passing it on lets the system finish the debug output as
        // usual.
        return EXCEPTION_CONTINUE_SEARCH;
    }
    static std::wstring& Text() {
        static std::wstring text;
        return text;
    }
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }

    static inline bool m_wide = false;
    PVOID m_handler = nullptr;
};

// Leaves the hook with no handler registered (a registered default handler is replaced and
// then removed).
void ResetHook() {
    static RecordingHandler probe;
    // Works as a check too: registering succeeds when there is no handler or only the default one,
    // and fails when a test left its own behind.
    ASSERT_EQ(CLogger::RegisterHandler(&probe), 0u) << "a test left its handler registered";
    ASSERT_EQ(CLogger::UnregisterHandler(&probe), 0u);
    probe.messages.clear();
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { ResetHook(); }
    void TearDown() override { ResetHook(); }
};

}  // namespace

TEST_F(LoggerTest, WithoutAHandlerTheDefaultOneWritesToTheDebugger) {
    {
        DebugOutputCapture debug;
        // Logging with no handler registered also registers the default one, which the rest of
        // this test builds on.
        EXPECT_EQ(CLogger::Log(Ostrel::kLogInfo, L"file.cpp", L"Fn", 12, L"value %d of %s", 7, L"seven"), 0);
        // The capture must end up with one line: file and line, type, function, then the formatted
        // text and a line break.
        EXPECT_EQ(debug.Captured(), L"file.cpp(12): [INFO]: [Fn]: value 7 of seven\n");
    }
    // The default handler is registered now: a second handler asking to be removed hears that
    // it was not the registered one, which is the default handler.
    RecordingHandler other;
    EXPECT_EQ(CLogger::UnregisterHandler(&other), 5023u);
    ASSERT_EQ(other.messages.size(), 1u);
    // The logger's own messages carry fixed line values, and the tests tell the messages apart by
    // them. 120 marks the one sent to the handler that asked.
    EXPECT_EQ(other.messages[0].line, 120u);
    EXPECT_NE(other.messages[0].text.find(L"registered handler " + Hex32(&CDefaultLoggingHandler::Instance())),
              std::wstring::npos)
        << other.messages[0].text;
    // and a real handler replaces the default one without complaint.
    RecordingHandler mine;
    EXPECT_EQ(CLogger::RegisterHandler(&mine), 0u);
    // Replacing the default handler is the normal case, so no message is sent, unlike replacing
    // another real handler.
    EXPECT_TRUE(mine.messages.empty());
    CLogger::Log(Ostrel::kLogError, L"a.cpp", L"F", 1, L"to mine");
    ASSERT_EQ(mine.messages.size(), 1u);
    EXPECT_EQ(mine.messages[0].text, L"to mine");
    EXPECT_EQ(CLogger::UnregisterHandler(mine), 0u);
}

TEST_F(LoggerTest, DefaultHandlerLineForms) {
    struct Case {
        int type;
        const wchar_t* line;
    };
    // Type 0 writes nothing at all, 1 and 2 have names, and any other number, including a negative
    // one, is written as UNKNOWN.
    const Case cases[] = {
        {0, L""},
        {1, L"src.cpp(7): [INFO]: [Func]: text\n"},
        {2, L"src.cpp(7): [ERROR]: [Func]: text\n"},
        {3, L"src.cpp(7): [UNKNOWN]: [Func]: text\n"},
        {-1, L"src.cpp(7): [UNKNOWN]: [Func]: text\n"},
    };
    for (const Case& c : cases) {
        DebugOutputCapture debug;
        // Calls the handler directly, so nothing gets registered and only the line format is
        // tested.
        EXPECT_EQ(CDefaultLoggingHandler::Instance().Log(c.type, L"src.cpp", L"Func", 7, L"text"), 0);
        EXPECT_EQ(debug.Captured(), c.line) << c.type;
    }
}

TEST_F(LoggerTest, MessagesReachTheRegisteredHandlerFormatted) {
    RecordingHandler handler;
    ASSERT_EQ(CLogger::RegisterHandler(handler), 0u);
    // Registering twice is not counted: the single UnregisterHandler at the end is enough.
    EXPECT_EQ(CLogger::RegisterHandler(&handler), 0u);  // the same handler again is fine
    // Long enough to show that the formatted message is not cut to a small fixed buffer.
    const std::wstring longText(5000, L'x');
    EXPECT_EQ(CLogger::Log(Ostrel::kLogError, L"f.cpp", L"Fn", 42, L"%s|%d|0x%08X|%s", L"wide", -3, 0xBEEFu,
                           longText.c_str()),
              0);
    // A type the library has no name for is handed on unchanged; it is up to the handler what to
    // make of it.
    EXPECT_EQ(CLogger::Log(5, L"g.cpp", L"Gn", 1, L"plain"), 0);
    EXPECT_EQ(CLogger::Log(Ostrel::kLogInfo, L"h.cpp", L"Hn", 2, L""), 0);
    // Three calls, three messages: registering the same handler again added none, and an empty
    // text is still delivered.
    ASSERT_EQ(handler.messages.size(), 3u);
    EXPECT_EQ(handler.messages[0].type, Ostrel::kLogError);
    EXPECT_EQ(handler.messages[0].sourceFile, L"f.cpp");
    EXPECT_EQ(handler.messages[0].function, L"Fn");
    EXPECT_EQ(handler.messages[0].line, 42u);
    EXPECT_EQ(handler.messages[0].text, L"wide|-3|0x0000BEEF|" + longText);
    EXPECT_EQ(handler.messages[1].type, 5);
    EXPECT_EQ(handler.messages[1].text, L"plain");
    EXPECT_EQ(handler.messages[2].text, L"");
    EXPECT_EQ(CLogger::UnregisterHandler(&handler), 0u);
}

TEST_F(LoggerTest, ASecondHandlerCannotReplaceTheFirst) {
    RecordingHandler first;
    RecordingHandler second;
    ASSERT_EQ(CLogger::RegisterHandler(&first), 0u);
    EXPECT_EQ(CLogger::RegisterHandler(&second), 5023u);
    // The complaint goes to the handler that is registered, and the refused one hears nothing.
    ASSERT_EQ(first.messages.size(), 1u);
    EXPECT_TRUE(second.messages.empty());
    // A reference into the vector: the next message may move its elements, so it must not be used
    // after the Log call below.
    const Message& m = first.messages[0];
    EXPECT_EQ(m.type, Ostrel::kLogError);
    EXPECT_EQ(m.sourceFile, L"internal_logging");
    EXPECT_EQ(m.function, L"Ostrel::CLogger::RegisterHandler");
    EXPECT_EQ(m.line, 72u);
    // The system's text comes first and brings its own line break, so the part from the colon on
    // starts a new line.
    EXPECT_EQ(m.text, Ostrel::GetSystemErrorText(5023) + L": Registered Logging Handler " + Hex32(&first) +
                          L" cannot be replaced with " + Hex32(&second));
    // The first stays registered.
    CLogger::Log(Ostrel::kLogInfo, L"x.cpp", L"X", 3, L"still first");
    ASSERT_EQ(first.messages.size(), 2u);
    EXPECT_EQ(first.messages[1].text, L"still first");
    EXPECT_EQ(CLogger::UnregisterHandler(&first), 0u);
}

TEST_F(LoggerTest, NullHandlersAreRefused) {
    RecordingHandler handler;
    // A null handler cannot be told anything, so the messages about it need a registered handler
    // to go to.
    ASSERT_EQ(CLogger::RegisterHandler(&handler), 0u);
    EXPECT_EQ(CLogger::RegisterHandler(nullptr), 87u);
    EXPECT_EQ(CLogger::UnregisterHandler(nullptr), 87u);
    ASSERT_EQ(handler.messages.size(), 2u);
    const std::wstring reason = Ostrel::GetSystemErrorText(87);
    EXPECT_EQ(handler.messages[0].line, 62u);
    EXPECT_EQ(handler.messages[0].function, L"Ostrel::CLogger::RegisterHandler");
    EXPECT_EQ(handler.messages[0].text, reason + L": Cannot Register (NULL) handler");
    EXPECT_EQ(handler.messages[1].line, 97u);
    EXPECT_EQ(handler.messages[1].function, L"Ostrel::CLogger::UnregisterHandler");
    EXPECT_EQ(handler.messages[1].text, reason + L": Cannot Unregister (NULL) handler");
    // The two refused calls did not disturb the registration, so this one still succeeds.
    EXPECT_EQ(CLogger::UnregisterHandler(&handler), 0u);
}

TEST_F(LoggerTest, UnregisteringWhenNoneIsRegisteredTellsTheAskingHandler) {
    RecordingHandler handler;
    // With nobody registered, the asking handler itself receives the message.
    EXPECT_EQ(CLogger::UnregisterHandler(&handler), 5023u);
    ASSERT_EQ(handler.messages.size(), 1u);
    EXPECT_EQ(handler.messages[0].line, 107u);
    EXPECT_EQ(handler.messages[0].text, Ostrel::GetSystemErrorText(5023) +
                                            L": Request to Unregister Logging handler " + Hex32(&handler) +
                                            L", but none are registered");
    // Nothing is left registered: the same request is answered the same way.
    EXPECT_EQ(CLogger::UnregisterHandler(&handler), 5023u);
    ASSERT_EQ(handler.messages.size(), 2u);
    EXPECT_EQ(handler.messages[1].line, 107u);
}

TEST_F(LoggerTest, UnregisteringAnotherHandlerTellsBothAndKeepsTheRegisteredOne) {
    RecordingHandler registered;
    RecordingHandler asking;
    ASSERT_EQ(CLogger::RegisterHandler(&registered), 0u);
    EXPECT_EQ(CLogger::UnregisterHandler(&asking), 5023u);
    const std::wstring expected = Ostrel::GetSystemErrorText(5023) +
                                  L": Failed to Unregister Logging handler (requested handler " + Hex32(&asking) +
                                  L" != registered handler " + Hex32(&registered) + L")";
    // Both handlers get the same text, and only the line value differs: 115 for the registered
    // one, 120 for the asking one.
    ASSERT_EQ(registered.messages.size(), 1u);
    EXPECT_EQ(registered.messages[0].line, 115u);
    EXPECT_EQ(registered.messages[0].text, expected);
    ASSERT_EQ(asking.messages.size(), 1u);
    EXPECT_EQ(asking.messages[0].line, 120u);
    EXPECT_EQ(asking.messages[0].text, expected);

    CLogger::Log(Ostrel::kLogInfo, L"y.cpp", L"Y", 4, L"after");
    ASSERT_EQ(registered.messages.size(), 2u);
    // The asking handler got its one message and nothing that was logged later.
    EXPECT_EQ(asking.messages.size(), 1u);
    EXPECT_EQ(CLogger::UnregisterHandler(&registered), 0u);
}

TEST(SystemErrorText, TheSystemsMessageWithItsLineBreak) {
    const std::wstring text = Ostrel::GetSystemErrorText(ERROR_INVALID_PARAMETER);
    // Stops the test on an empty text, because calling back() on an empty string is undefined.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), L'\n');
    // The terminator must not be counted into the string, or text appended after it would be
    // hidden from C functions.
    EXPECT_EQ(text.find(L'\0'), std::wstring::npos);
    // A code the system has no message for gives an empty string, not an error.
    EXPECT_EQ(Ostrel::GetSystemErrorText(0x2FFFFFFu), L"");
}

// The ETW event provider: registration on the first message, the enable and disable
// notifications played through the trace seam, the severity filter, and the bytes of each event.
#include "etwlogging/ETWLogging.h"

#include "etwlogging/EtwEvent.h"
#include "EtwTestSupport.h"
#include "etwlogging/ModuleInfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace ETWLogging;

namespace {

// One event as the provider handed it over. The payload and message are copied because the record
// holds only pointers to them, and those need not stay valid after TraceEvent returns.
struct SentEvent {
    TRACEHANDLE session = 0;
    TraceEventRecord record{};
    std::vector<std::uint8_t> payload;
    std::string message;
};

// Plays the system's part: keeps the control callback, hands out sessions and levels, and
// copies every event it is given.
class FakeTraceApi : public ITraceApi {
public:
    ULONG RegisterGuids(WMIDPREQUEST cb, void* ctx, const GUID& control, TRACE_GUID_REGISTRATION& eventClass,
                        TRACEHANDLE& registration) override {
        ++registrations;
        // Callback and context are kept so that Control can later call the provider as the system
        // would. The handle is given out even when registerResult is an error, which
        // RegistrationFailureIsReportedOnce relies on.
        callback = cb;
        context = ctx;
        controlGuid = control;
        eventClassGuid = *eventClass.Guid;
        registration = 0x5150;
        return registerResult;
    }
    ULONG UnregisterTraceGuids(TRACEHANDLE registration) override {
        unregistered.push_back(registration);
        return 0;
    }
    ULONG TraceEvent(TRACEHANDLE session, EVENT_TRACE_HEADER* header) override {
        SentEvent event;
        event.session = session;
        // The header is the first part of a larger record, so this copy reads on past it into the
        // two data fields. It holds only if the provider passes a complete TraceEventRecord.
        std::memcpy(&event.record, header, sizeof event.record);
        const MOF_FIELD* fields = reinterpret_cast<const TraceEventRecord*>(header)->fields;
        const auto* payload = reinterpret_cast<const std::uint8_t*>(fields[0].DataPtr);
        event.payload.assign(payload, payload + fields[0].Length);
        const auto* message = reinterpret_cast<const char*>(fields[1].DataPtr);
        // Assigned by length, not up to a zero, so a terminator sent with the text shows up in the
        // comparison. With length 0 the pointer is not used.
        if (fields[1].Length) event.message.assign(message, fields[1].Length);
        events.push_back(event);
        return ERROR_CALL_NOT_IMPLEMENTED;  // what Wine says; the provider never looks
    }
    TRACEHANDLE GetTraceLoggerHandle(void* buffer) override {
        // Follows the system's convention for failure: an invalid handle value, with the reason in
        // the last error. Control with a null session takes this path.
        if (!buffer) {
            SetLastError(ERROR_INVALID_HANDLE);
            return static_cast<TRACEHANDLE>(reinterpret_cast<ULONG_PTR>(INVALID_HANDLE_VALUE));
        }
        return *static_cast<TRACEHANDLE*>(buffer);
    }
    UCHAR GetTraceEnableLevel(TRACEHANDLE) override {
        // Set on every call, even when the level is valid. The provider may therefore consult the
        // last error only when the level is 0.
        SetLastError(ERROR_INVALID_HANDLE);
        return level;
    }
    ULONG GetTraceEnableFlags(TRACEHANDLE) override { return 0x33; }

    // What the system does when a session enables or disables the provider.
    ULONG Control(ULONG code, TRACEHANDLE* session) {
        ULONG size = sizeof(TRACEHANDLE);
        // Needs a registration first, since callback is null until RegisterGuids has run.
        return callback(static_cast<WMIDPREQUESTCODE>(code), context, &size, session);
    }

    int registrations = 0;
    ULONG registerResult = 0;
    WMIDPREQUEST callback = nullptr;
    void* context = nullptr;
    GUID controlGuid{};
    GUID eventClassGuid{};
    std::vector<TRACEHANDLE> unregistered;
    std::vector<SentEvent> events;
    UCHAR level = 4;
};

// Counted strings of the payload, in order, after the two leading ids.
struct DecodedPayload {
    std::uint32_t processId = 0, threadId = 0;
    std::wstring image, file, function, moduleFile, moduleVersion, component;
    std::int32_t line = 0;
    // Only the length travels in the payload; the text itself is the second field of the event.
    std::uint64_t messageLength = 0;
};

// Reads the payload in the order in which the provider writes it. The fields are packed without
// padding, so they are copied byte by byte instead of through a struct, and one wrong length
// shifts everything after it.
DecodedPayload Decode(const std::vector<std::uint8_t>& bytes) {
    DecodedPayload out;
    std::size_t at = 0;
    auto take = [&](void* to, std::size_t n) {
        std::memcpy(to, bytes.data() + at, n);
        at += n;
    };
    // A 16-bit count of characters, then the characters at two bytes each and no terminator.
    // "QELTest" takes 2 + 14 = 16 bytes.
    auto counted = [&]() {
        std::uint16_t n = 0;
        take(&n, 2);
        std::wstring text(n, L'\0');
        take(text.data(), n * 2u);
        return text;
    };
    take(&out.processId, 4);
    take(&out.threadId, 4);
    out.image = counted();
    out.file = counted();
    out.function = counted();
    take(&out.line, 4);
    out.moduleFile = counted();
    out.moduleVersion = counted();
    out.component = counted();
    take(&out.messageLength, 8);
    // Leftover bytes would mean a field that this decoder does not know.
    EXPECT_EQ(at, bytes.size());
    return out;
}

class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_logger.Initialize(L"QELTest", nullptr, nullptr, nullptr), 0u); }

    // Turns a variable argument list into the va_list that LogV takes. File, function and line are
    // fixed, so the payload checks can compare them with constants.
    std::uint32_t Send(std::uint32_t severity, const wchar_t* format, ...) {
        va_list args;
        va_start(args, format);
        const std::uint32_t result = m_logger.LogV(severity, L"src\\File.cpp", L"A::B::C", 42, format, args);
        va_end(args);
        return result;
    }

    // Must stay declared before m_logger: it is constructed first and destroyed last, so it
    // outlives the logger that is built on it.
    FakeTraceApi m_api;
    CETWLogging m_logger{m_api};
};

}  // namespace

TEST_F(ProviderTest, EventCarriesHeaderPayloadAndMessage) {
    TRACEHANDLE session = 0x7777;
    ASSERT_EQ(m_logger.Register(), 0u);
    ASSERT_EQ(m_api.Control(WMI_ENABLE_EVENTS, &session), 0u);
    ASSERT_EQ(Send(5, L"disk %s at %d%%", L"full", 97), 0u);
    ASSERT_EQ(m_api.events.size(), 1u);
    const SentEvent& e = m_api.events[0];
    EXPECT_EQ(e.session, 0x7777u);
    // On 64-bit Windows this is a 48-byte header plus two MOF fields of 16 bytes each; the data
    // they point to is not counted.
    EXPECT_EQ(e.record.header.Size, 80);
    EXPECT_EQ(e.record.header.Class.Type, 1);
    EXPECT_EQ(e.record.header.Class.Level, 5);
    EXPECT_EQ(e.record.header.Class.Version, 2);
    EXPECT_EQ(e.record.header.Flags, 0x120000u);
    EXPECT_TRUE(IsEqualGUID(e.record.header.Guid, kEventClassGuid));
    EXPECT_EQ(e.message, "disk full at 97%");

    const DecodedPayload p = Decode(e.payload);
    EXPECT_EQ(p.processId, GetCurrentProcessId());
    EXPECT_EQ(p.threadId, GetCurrentThreadId());
    EXPECT_EQ(p.image, L"etwlogging_tests.exe");
    EXPECT_EQ(p.file, L"src\\File.cpp");
    EXPECT_EQ(p.function, L"A::B::C");
    EXPECT_EQ(p.line, 42);
    EXPECT_EQ(p.moduleFile, L"etwlogging_tests.exe");
    EXPECT_EQ(p.moduleVersion, L"3.3.122.7");  // the test program's version resource
    EXPECT_EQ(p.component, L"QELTest");
    // The length counts bytes without a terminator: 16 for this text.
    EXPECT_EQ(p.messageLength, e.message.size());

    // The provider registers for the application's provider GUID and the event class.
    EXPECT_TRUE(IsEqualGUID(m_api.controlGuid, m_logger.Properties().providerGuid));
    EXPECT_TRUE(IsEqualGUID(m_api.eventClassGuid, kEventClassGuid));
    std::wstring name;
    m_logger.GetQualifiedName(name);
    // The component, a backslash and the module's file name without its extension. The
    // configuration listener uses a name of this form to find the overrides of one module.
    EXPECT_EQ(name, L"QELTest\\etwlogging_tests");
}

TEST_F(ProviderTest, LongAndEmptyTexts) {
    const std::wstring text3000(3000, L'a');
    Send(4, L"%s", text3000.c_str());
    Send(4, L"%s", L"");
    // The longest text that goes out whole, which pins the boundary from below.
    const std::wstring exact(2079, L'b');
    Send(4, L"%s", exact.c_str());
    ASSERT_EQ(m_api.events.size(), 3u);
    // A cut text keeps 2079 characters and its terminating zero.
    EXPECT_EQ(m_api.events[0].message.size(), 2080u);
    EXPECT_EQ(m_api.events[0].message, std::string(2079, 'a') + '\0');
    EXPECT_EQ(Decode(m_api.events[0].payload).messageLength, 2080u);
    // An empty message still makes an event, only with an empty second field.
    EXPECT_EQ(m_api.events[1].record.fields[1].Length, 0u);
    EXPECT_EQ(Decode(m_api.events[1].payload).messageLength, 0u);
    EXPECT_EQ(m_api.events[2].message, std::string(2079, 'b'));  // fits: no terminator sent

    // Non-ASCII text is sent as UTF-8; one that no longer fits the buffer's tail still goes out.
    const std::wstring wide(1500, L'\u20ac');
    Send(4, L"%s", wide.c_str());
    ASSERT_EQ(m_api.events.size(), 4u);
    // 1500 characters at three bytes each. This is well above 2080 bytes yet nothing is cut, so
    // the limit applies to characters before the conversion and not to the UTF-8 bytes.
    EXPECT_EQ(m_api.events[3].message.size(), 4500u);
    EXPECT_EQ(m_api.events[3].message.substr(0, 3), "\xE2\x82\xAC");
}

TEST_F(ProviderTest, SeverityFilterAndClassLevels) {
    m_logger.SetSeverity(4);
    struct Case { std::uint32_t severity; bool sent; UCHAR level; };
    // With the threshold at 4, severities 1 and 2 are dropped, but 3 passes although it is lower.
    // Severities 3 to 5 become the event's level unchanged, while 6 and 9 are sent as level 3.
    for (const Case& c : {Case{1, false, 0}, Case{2, false, 0}, Case{3, true, 3}, Case{4, true, 4}, Case{5, true, 5},
                          Case{6, true, 3}, Case{9, true, 3}}) {
        // IsLevelEnabled must agree with what Send really does, since callers may use it to skip
        // building a message.
        EXPECT_EQ(m_logger.IsLevelEnabled(c.severity), c.sent) << c.severity;
        const std::size_t before = m_api.events.size();
        Send(c.severity, L"x");
        ASSERT_EQ(m_api.events.size(), before + (c.sent ? 1 : 0)) << c.severity;
        if (c.sent) {
            EXPECT_EQ(m_api.events.back().record.header.Class.Level, c.level) << c.severity;
        }
    }
    m_logger.SetSeverity(6);
    EXPECT_TRUE(m_logger.IsLevelEnabled(3));  // severity 3 passes any threshold
    EXPECT_FALSE(m_logger.IsLevelEnabled(5));
    m_logger.SetSeverity(0);
    // The threshold is held within 1 to 6: 0 is raised to 1, and 9 below is lowered to 6.
    EXPECT_EQ(m_logger.GetSeverity(), 1u);
    m_logger.SetSeverity(9);
    EXPECT_EQ(m_logger.GetSeverity(), 6u);

    m_logger.SetEnabled(0);
    const std::size_t before = m_api.events.size();
    // Severity 6 meets the threshold of 6, so only the disabled state holds it back. A dropped
    // message counts as success, not as an error.
    EXPECT_EQ(Send(6, L"x"), 0u);
    EXPECT_EQ(m_api.events.size(), before);
    // The logger is still disabled here, so the null format must be checked before the filter, or
    // the result would be 0.
    EXPECT_EQ(m_logger.LogV(4, L"f", L"g", 1, nullptr, nullptr), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
}

TEST_F(ProviderTest, RegistrationFailureIsReportedOnce) {
    m_api.registerResult = ERROR_ACCESS_DENIED;
    EXPECT_EQ(m_logger.Register(), static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
    // The attempt is what counts, not its result: the second call returns 0 without trying again,
    // and IsRegistered reports true. A failing system call is thus not repeated for every message.
    EXPECT_EQ(m_logger.Register(), 0u);
    EXPECT_EQ(m_api.registrations, 1);
    EXPECT_TRUE(m_logger.IsRegistered());
    // Once registered the logger cannot be set up again.
    EXPECT_EQ(m_logger.InitializeEx(nullptr, L"Other", nullptr, nullptr, nullptr), kErrorAlreadyInitialized);
    m_logger.Uninitialize();
    EXPECT_FALSE(m_logger.IsRegistered());
    EXPECT_FALSE(m_logger.IsEnabled());
    // The handle received with the failed registration is still given back, and exactly once.
    EXPECT_EQ(m_api.unregistered, (std::vector<TRACEHANDLE>{0x5150}));
}

TEST_F(ProviderTest, EnableAndDisableNotifications) {
    ASSERT_EQ(m_logger.Register(), 0u);
    EXPECT_EQ(m_logger.GetSeverity(), 3u);  // the listener's first notification
    TRACEHANDLE session = 0x1234;
    // The severity after an enable notification comes from the session's level, which the fake
    // reports from this member.
    m_api.level = 5;
    EXPECT_EQ(m_api.Control(WMI_ENABLE_EVENTS, &session), 0u);
    EXPECT_EQ(m_logger.SessionHandle(), 0x1234u);
    EXPECT_EQ(m_logger.GetSeverity(), 5u);
    EXPECT_TRUE(m_logger.IsEnabled());
    EXPECT_EQ(m_api.Control(WMI_DISABLE_EVENTS, &session), 0u);
    EXPECT_EQ(m_logger.SessionHandle(), 0u);
    EXPECT_FALSE(m_logger.IsEnabled());
    // Disabling clears the session handle and the enabled state but leaves the severity at its
    // last value.
    EXPECT_EQ(m_logger.GetSeverity(), 5u);

    // A level of 0 is refused with the system's error; the session handle was taken already.
    m_api.level = 0;
    EXPECT_EQ(m_api.Control(WMI_ENABLE_EVENTS, &session), static_cast<ULONG>(ERROR_INVALID_HANDLE));
    // The handle is stored before the level is checked, so a refused enable still replaces the 0
    // left by the disable above.
    EXPECT_EQ(m_logger.SessionHandle(), 0x1234u);
    EXPECT_EQ(m_api.Control(WMI_ENABLE_EVENTS, nullptr), static_cast<ULONG>(ERROR_INVALID_HANDLE));
    // Only enabling and disabling are handled; another request code is refused, even with a valid
    // session.
    EXPECT_EQ(m_api.Control(WMI_GET_ALL_DATA, &session), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    ULONG size = 0;
    // Without a context the static callback has no logger to pass the request to, so it must
    // refuse before touching one.
    EXPECT_EQ(CETWLogging::ControlCallback(WMI_ENABLE_EVENTS, nullptr, &size, &session),
              static_cast<ULONG>(ERROR_INVALID_PARAMETER));
}

TEST(ETWLoggingProvider, InitializationChecks) {
    FakeTraceApi api;
    CETWLogging empty(api);
    EXPECT_EQ(empty.Initialize(L"", nullptr, nullptr, nullptr), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
    CETWLogging emptySuffix(api);
    EXPECT_EQ(emptySuffix.Initialize(L"C", nullptr, L"", nullptr), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
    CETWLogging unknownApp(api);
    // An application without settings in the registry is reported as a bad parameter and does not
    // fall back to the default one.
    EXPECT_EQ(unknownApp.InitializeEx((L"QELTestNone" + etwtest::UniqueName()).c_str(), L"C", nullptr, nullptr,
                                      nullptr),
              static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));

    CETWLogging logger(api);
    // The given module shapes only the qualified name. The event context filled below still names
    // the test program as its module file.
    ASSERT_EQ(logger.InitializeEx(nullptr, L"Comp", GetModuleHandleW(L"kernel32.dll"), nullptr, nullptr), 0u);
    std::wstring name;
    logger.GetQualifiedName(name);
    EXPECT_EQ(name, L"Comp\\kernel32");
    EventContext context;
    logger.FillEventContext(L"f.cpp", L"F", 9, context);
    EXPECT_EQ(context.processId, GetCurrentProcessId());
    EXPECT_EQ(context.component, L"Comp");
    EXPECT_EQ(context.moduleFileName, L"etwlogging_tests.exe");
    EXPECT_EQ(context.line, 9);
    context.moduleFileName = L"kept";
    logger.FillEventContext(L"f.cpp", L"F", 9, context);
    // FillEventContext leaves a module name that is already set, so a caller can supply its own or
    // reuse a context.
    EXPECT_EQ(context.moduleFileName, L"kept");
}

TEST(ModuleInfo, VersionTextOfTheCarryingModule) {
    EXPECT_EQ(ModuleInfo::Get().fileName, L"etwlogging_tests.exe");
    EXPECT_EQ(ModuleInfo::Get().path, etwtest::ExeFolder() + L"etwlogging_tests.exe");
    EXPECT_EQ(ModuleInfo::Get().version, L"3.3.122.7");  // "3,3,122,7" in the resource
    // A version that is not four numbers is kept as the resource has it; no resource, no text.
    EXPECT_EQ(internal::ReadFileVersionText(etwtest::ExeFolder() + L"LogvaneStandIn.dll"), L"7.1 (stand-in)");
    // A library without a version resource gives an empty text, and so does the empty path below;
    // neither is an error.
    EXPECT_EQ(internal::ReadFileVersionText(etwtest::ExeFolder() + L"LogvaneNoFlush.dll"), L"");
    EXPECT_EQ(internal::ReadFileVersionText(L""), L"");
}

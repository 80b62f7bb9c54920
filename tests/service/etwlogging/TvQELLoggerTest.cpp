// The service logger: its two gates, the line format, the size limit and the analytics record.
#include "etwlogging/TvQELLogger.h"

#include "base/QELConstants.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

using namespace Torvan::TVQEL;

namespace {

// These tests drive the singleton logger against a temporary file, then read the file back as raw
// bytes to count lines or match their text. The logger keeps its file open and its settings
// outlast a test, so SetUp resets the enabled state, the size limit and the path, and TearDown
// takes the path away before deleting the file. The tests without the fixture check the analytics
// record and the forwarding rules, which need no file.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        // The process id keeps two test runs at the same time from writing to one file.
        m_path = std::wstring(temp) + L"qel-logger-" + std::to_wstring(GetCurrentProcessId()) + L".log";
        DeleteFileW(m_path.c_str());
        logger().Enable();
        logger().SetMaxFileSize(10485760);
        logger().SetConfig(4, m_path);
    }
    void TearDown() override {
        // Undoes a Disable or EnableETW left by the test, so the next user of the singleton finds
        // it in file mode.
        logger().Enable();
        logger().SetConfig(4, L"");
        DeleteFileW(m_path.c_str());
    }
    static CTvQELLogger& logger() { return CTvQELLogger::Instance(); }

    // Binary mode keeps CR LF and NUL bytes as they were stored. A file that does not exist gives
    // an empty string, so a test can expect zero lines without checking for the file first.
    std::string Contents() const {
        std::ifstream in(std::filesystem::path(m_path), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Counts LF bytes, so a message with a line break inside it adds more than one.
    int Lines() const {
        const std::string c = Contents();
        return static_cast<int>(std::count(c.begin(), c.end(), '\n'));
    }
    void LogAt(std::int32_t level, bool forward = false) {
        logger().Log(true, forward, level, L"Torvan::TVQEL::Test::Method", L"src\\Test.cpp", 7, L"", L"", L"", L"",
                     L"", L"n=%d", 1);
    }

    // The same for every test in the process, which is why the file is deleted both before and
    // after each one.
    std::wstring m_path;
};

}  // namespace

TEST_F(LoggerTest, LevelMaskAndEnableGates) {
    struct Case { std::uint32_t mask; bool disabled; std::int32_t level; bool forward; bool written; };
    // A level passes when its bit is in the mask: error is 4 and passes mask 4, info is 1 and does
    // not, and level 16 passes 0xFF. Mask 0x14 is 0x10 plus 4, so the error is both let through
    // and kept alive while disabled.
    const Case cases[] = {
        {4, false, kLogError, false, true},   {4, false, kLogInfo, false, false},
        {4, false, kLogInfo, true, true},     // a forwarded message is written whatever the mask says
        {0x14, true, kLogError, false, true},  // 0x10 keeps file logging alive while disabled
        {4, true, kLogError, false, false},   {0xFF, false, 16, false, true},
    };
    for (const Case& c : cases) {
        logger().SetConfig(c.mask, L"");  // lets go of the file so it can be removed
        DeleteFileW(m_path.c_str());
        logger().Enable();
        logger().SetConfig(c.mask, m_path);
        // Has to follow Enable, which would undo it.
        if (c.disabled) logger().Disable();
        EXPECT_EQ(logger().WouldLog(c.level, c.forward), c.written) << "mask " << c.mask << " level " << c.level;
        LogAt(c.level, c.forward);
        EXPECT_EQ(Lines(), c.written ? 1 : 0) << "mask " << c.mask << " level " << c.level;
    }
}

// The call-site gate answers what Log's own gates decide, in every mode: in file mode the line is
// there exactly when the gate said so; in ETW mode every level passes unless the logger is off.
TEST_F(LoggerTest, CallSiteGateMatchesTheLogger) {
    // Runs all 160 combinations, 80 for each mode. Each starts with the file released and deleted,
    // so a line found afterwards can only come from that combination.
    for (const bool etw : {false, true}) {
        for (const bool disabled : {false, true}) {
            for (const std::uint32_t mask : {0u, 4u, 0x10u, 0x14u, 0xFFu}) {
                for (const std::int32_t level : {1, 4, 8, 16}) {
                    for (const bool forward : {false, true}) {
                        SCOPED_TRACE(testing::Message() << "etw " << etw << " disabled " << disabled << " mask " << mask
                                                        << " level " << level << " forward " << forward);
                        logger().SetConfig(mask, L"");
                        DeleteFileW(m_path.c_str());
                        etw ? logger().EnableETW() : logger().Enable();
                        logger().SetConfig(mask, m_path);
                        if (disabled) logger().Disable();
                        const bool gate = logger().WouldLog(level, forward);
                        // ETW mode ignores mask and forward flag, and bit 0x10 does not help
                        // there: an error with mask 0x14 on a disabled logger passes in file mode
                        // but not in ETW mode. The file cannot confirm the gate in this mode, so
                        // only the answer is checked.
                        if (etw) {
                            EXPECT_EQ(gate, !disabled);
                            continue;
                        }
                        LogAt(level, forward);
                        EXPECT_EQ(Lines(), gate ? 1 : 0);
                    }
                }
            }
        }
    }
    logger().Enable();
}

TEST_F(LoggerTest, FilteredCallSiteEvaluatesNothing) {
    logger().SetConfig(4, m_path);
    int evaluated = 0;
    // Counts its own calls, which shows whether the macro checks the gate before it evaluates its
    // arguments. Call sites may thus pass costly arguments, but must not rely on their side
    // effects.
    auto argument = [&evaluated] {
        ++evaluated;
        return L"x";
    };
    QELLOG_INFO(L"Torvan::TVQEL::Test::Filtered", L"%s", argument());
    EXPECT_EQ(evaluated, 0);
    QELLOG_ERROR(L"Torvan::TVQEL::Test::Written", L"%s", argument());
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(Lines(), 1);
}

// The log is text: a line break inside a message is written as CR LF, like the one ending the line.
TEST_F(LoggerTest, LineBreaksInsideAMessageAreCrLf) {
    struct Case { const wchar_t* text; const char* written; };
    // Only an LF without a CR before it gains one. A lone CR stays as it is, and "a\r\r\nb" is
    // unchanged because its LF already follows a CR. The last case also shows that the file is
    // UTF-8: U+00E9 becomes the bytes C3 A9.
    const Case cases[] = {
        {L"a\nb", "a\r\nb"},         {L"a\r\nb", "a\r\nb"},   {L"a\n\nb", "a\r\n\r\nb"},
        {L"\nlead", "\r\nlead"},     {L"trail\n", "trail\r\n"}, {L"a\rb", "a\rb"},
        {L"a\r\r\nb", "a\r\r\nb"},  {L"\u00e9\nb", "\xc3\xa9\r\nb"},
    };
    for (const Case& c : cases) {
        logger().SetConfig(4, L"");
        DeleteFileW(m_path.c_str());
        logger().SetConfig(4, m_path);
        logger().Log(true, false, kLogError, L"M", L"src\\S.cpp", 3, L"", L"", L"", L"", L"", L"%s", c.text);
        const std::string text = Contents();
        // The message lies between the method name and the source position. Searching for the
        // position from the end keeps breaks inside the message from being taken for the end of
        // the line.
        const std::size_t begin = text.find("M: "), end = text.rfind(" src\\S.cpp:3\r\n");
        ASSERT_NE(begin, std::string::npos) << text;
        ASSERT_NE(end, std::string::npos) << text;
        EXPECT_EQ(text.substr(begin + 3, end - begin - 3), c.written);
        EXPECT_EQ(text.size() - end, std::string(" src\\S.cpp:3\r\n").size()) << "one line break at the end";
    }
}

// The file stays open between lines, yet other writers keep their part: each line goes to the
// file's end as it is then, the size limit counts what they wrote, and an emptied file gets no hole.
TEST_F(LoggerTest, KeptFileFollowsOtherWriters) {
    // Two log lines of about 90 bytes and the 15 bytes of the other writer stay below 300, so the
    // file is not emptied until the 402 bytes further down are added.
    logger().SetMaxFileSize(300);
    LogAt(kLogError);
    auto other = [this](DWORD disposition, const std::string& bytes) {
        // TRUNCATE_EXISTING needs GENERIC_WRITE. That access writes at the handle's own position,
        // which starts at 0, so the move to the end below is what keeps the earlier lines from
        // being overwritten.
        HANDLE h = CreateFileW(m_path.c_str(), FILE_APPEND_DATA | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << "the kept file is shared for writing";
        LARGE_INTEGER zero{};
        SetFilePointerEx(h, zero, nullptr, FILE_END);
        DWORD done = 0;
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
        CloseHandle(h);
    };
    other(OPEN_EXISTING, "other process\r\n");
    LogAt(kLogError);
    EXPECT_EQ(Lines(), 3);
    EXPECT_NE(Contents().find("\r\nother process\r\n"), std::string::npos);

    // Shortens the file while the logger still has it open. A write at a remembered offset would
    // leave a gap of NUL bytes, which the checks below would find.
    other(TRUNCATE_EXISTING, "after truncation\r\n");
    LogAt(kLogError);
    std::string text = Contents();
    // With position 0, rfind tests only whether the text starts with this string.
    EXPECT_EQ(text.rfind("after truncation\r\n", 0), 0u) << "no hole where the old lines were";
    EXPECT_EQ(Lines(), 2);
    EXPECT_EQ(text.find('\0'), std::string::npos);

    // The logger wrote none of these bytes itself, so a limit based on its own count would miss
    // them; it has to look at the size of the file.
    other(OPEN_EXISTING, std::string(400, 'o') + "\r\n");  // past the limit through someone else
    LogAt(kLogError);
    text = Contents();
    EXPECT_EQ(Lines(), 1);
    EXPECT_EQ(text.find("oooo"), std::string::npos);
}

TEST_F(LoggerTest, NewPathIsOpenedAndTheOldFileLetGo) {
    LogAt(kLogError);
    const std::wstring second = m_path + L".second";
    DeleteFileW(second.c_str());
    logger().SetConfig(4, second);
    // Checked before anything is logged to the second path, so it is SetConfig that closes the old
    // file and not the next write.
    EXPECT_TRUE(DeleteFileW(m_path.c_str())) << "the old file is no longer held";
    LogAt(kLogError);
    LogAt(kLogError);
    EXPECT_EQ(GetFileAttributesW(m_path.c_str()), INVALID_FILE_ATTRIBUTES);
    std::ifstream in(std::filesystem::path(second), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    // Makes the logger release the second file so that it can be deleted.
    logger().SetConfig(4, m_path);
    DeleteFileW(second.c_str());
}

TEST_F(LoggerTest, DisabledEtwModeIsSilent) {
    logger().EnableETW();
    logger().SetConfig(0xFF, m_path);
    logger().Disable();
    // Every mask bit and the forward flag are set, each of which would get the line written in
    // file mode; a disabled logger in ETW mode must still leave the file alone.
    LogAt(kLogError, true);
    EXPECT_EQ(Lines(), 0);
}

TEST_F(LoggerTest, LineFormat) {
    logger().Log(true, false, kLogError, L"Torvan::TVQEL::CTvX::Run", QEL_WFILE, 42, L"", L"", L"", L"", L"",
                 L"failed %s %d", L"open", 5);
    const std::string text = Contents();
    // The whole text must match, so there is exactly one line. Milliseconds follow a colon, and
    // the source path comes out as its last folder and file name.
    const std::regex line(R"(^\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2}:\d{3} ErrrLog \d+ \d+ Torvan::TVQEL::CTvX::Run: )"
                          R"(failed open 5 etwlogging\\TvQELLoggerTest\.cpp:42\r\n$)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(LoggerTest, LevelNamesAndEventTypes) {
    struct Case { std::int32_t level; const wchar_t* name; const wchar_t* type; std::uint32_t severity; };
    // Levels are compared as whole values, not bit by bit: 3 is 1 and 2 together, yet it gets
    // neither name and falls to the same defaults as 16.
    for (const Case& c : {Case{1, L"InfoLog", L"log", 6}, Case{2, L"WarnLog", L"warning", 1},
                          Case{4, L"ErrrLog", L"exception", 5}, Case{8, L"TrackLog", L"tracking", 1},
                          Case{3, L"NormalLog", L"genappevent", 1}, Case{16, L"NormalLog", L"genappevent", 1}}) {
        EXPECT_STREQ(CTvQELLogger::LevelName(c.level), c.name);
        EXPECT_STREQ(CTvQELLogger::EventType(c.level), c.type);
        EXPECT_EQ(CTvQELLogger::EtwSeverity(c.level), c.severity);
    }
}

TEST_F(LoggerTest, FileIsEmptiedOnlyWhenPastTheLimit) {
    logger().SetMaxFileSize(100);
    {
        // The inner block closes the stream, so all 100 bytes are in the file before the logger
        // looks at its size.
        std::ofstream out(std::filesystem::path(m_path), std::ios::binary);
        out << std::string(100, 'x');
    }
    LogAt(kLogError);
    // The size is compared before the new line is added: 100 is not above 100, so the line is
    // appended. A file can therefore exceed the limit by the last line written.
    EXPECT_EQ(Contents().substr(0, 100), std::string(100, 'x'));  // exactly at the limit: appended
    LogAt(kLogError);                                              // now past it: emptied first
    EXPECT_EQ(Lines(), 1);
    EXPECT_EQ(Contents().find('x'), std::string::npos);
}

TEST_F(LoggerTest, ALongMessageIsCutToItsHeadAndItsLength) {
    // The file's limit is well above one bounded line, so a message of any size leaves the lines
    // before it in place.
    logger().SetMaxFileSize(64 * 1024);
    LogAt(kLogError);
    // With "got " in front: a text exactly at the bound, one past it, and one of a MiB.
    const std::size_t sizes[] = {CTvQELLogger::kMaxLineText - 4, CTvQELLogger::kMaxLineText - 3, 1024 * 1024};
    for (const std::size_t size : sizes) {
        const std::wstring message(size, L'm');
        logger().Log(true, false, kLogError, L"Torvan::TVQEL::Test::Method", L"src\\Test.cpp", 9, L"", L"", L"", L"",
                     L"", L"got %s", message.c_str());
    }
    const std::string text = Contents();
    EXPECT_NE(text.find("n=1 src\\Test.cpp:7\r\n"), std::string::npos) << "the earlier line stays";
    // At the bound the text goes whole; past it, its head and the length of the whole.
    const std::string head = "got " + std::string(CTvQELLogger::kMaxLineText - 4, 'm');
    EXPECT_NE(text.find(head + " src\\Test.cpp:9\r\n"), std::string::npos);
    EXPECT_NE(text.find(head + "...(" + std::to_string(CTvQELLogger::kMaxLineText + 1) + " characters) src"),
              std::string::npos);
    EXPECT_NE(text.find(head + "...(" + std::to_string(1024 * 1024 + 4) + " characters) src"), std::string::npos);
    EXPECT_EQ(Lines(), 4);
    // Three cut lines and a short one leave nearly one kMaxLineText for prefixes and length notes;
    // a message written whole would break this bound.
    EXPECT_LT(text.size(), 4 * CTvQELLogger::kMaxLineText);
}

TEST_F(LoggerTest, EmptyPathWritesNothing) {
    logger().SetConfig(4, L"");
    LogAt(kLogError);
    // SetUp had already set this path, so this also shows that setting a path creates no file;
    // that happens with the first line written.
    EXPECT_EQ(GetFileAttributesW(m_path.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(LoggerAppEvent, TrackingAndOtherLevels) {
    // A tracking event takes component, channel, reference and response from the call. The error
    // below has the method as its component and drops channel and reference. The source id is the
    // text NULL, not an empty value.
    const AppEventRecord track = CTvQELLogger::BuildAppEvent(kLogTrack, L"M", L"bare", L"e1", L"comp", L"chan",
                                                             L"ref", L"resp");
    EXPECT_EQ(track.applicationid, Constants::CoreAppId);
    EXPECT_EQ(track.eventtype, L"tracking");
    EXPECT_EQ(track.sourceid, L"NULL");
    EXPECT_EQ(track.message, L"bare");
    EXPECT_EQ(track.component, L"comp");
    EXPECT_EQ(track.additionalinfo, L"&Channel=chan");
    EXPECT_EQ(track.logreferenceid, L"ref");
    EXPECT_EQ(track.responsecontext, L"resp");
    EXPECT_EQ(track.severity, L"critical");
    EXPECT_FALSE(track.timestamp.empty());

    const AppEventRecord error = CTvQELLogger::BuildAppEvent(kLogError, L"M", L"line", L"e1", L"comp", L"chan",
                                                             L"ref", L"resp");
    EXPECT_EQ(error.eventtype, L"exception");
    EXPECT_EQ(error.component, L"M");
    EXPECT_EQ(error.additionalinfo, L"");
    EXPECT_EQ(error.logreferenceid, L"");
    EXPECT_EQ(error.errorid, L"e1");
}

TEST(LoggerForwarding, TelemetryThreadAndMessageText) {
    CTvQELLogger& logger = CTvQELLogger::Instance();
    EXPECT_FALSE(logger.ForwardsFromThisThread(false, false));
    // Has to run before SetTelemetryThread, as the same arguments give the opposite answer on the
    // marked thread.
    EXPECT_TRUE(logger.ForwardsFromThisThread(true, true));  // not the telemetry thread
    logger.SetTelemetryThread();
    EXPECT_FALSE(logger.ForwardsFromThisThread(true, true));  // skipped there
    EXPECT_TRUE(logger.ForwardsFromThisThread(true, false));
    bool other = false;
    // The mark belongs to one thread, so a new one still forwards. The join ensures the result is
    // written before it is read.
    std::thread([&] { other = logger.ForwardsFromThisThread(true, true); }).join();
    EXPECT_TRUE(other);

    const std::wstring text = L"bare", line = L"01/01/2025 ... bare src\\x.cpp:1";
    // Only tracking sends the bare text; the other levels send the formatted line with time and
    // source position.
    EXPECT_EQ(CTvQELLogger::ForwardedMessage(kLogTrack, text, line), text);
    for (std::int32_t level : {1, 2, 4, 16}) EXPECT_EQ(CTvQELLogger::ForwardedMessage(level, text, line), line);
}

TEST_F(LoggerTest, ManyThreadsWriteWholeLines) {
    // The limit is small, so the file is emptied again and again while the others write.
    logger().SetMaxFileSize(4096);
    // Makes 2400 lines of well over 100 bytes each against a limit of 4096, so the file has to be
    // emptied many times.
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                CTvQELLogger::Instance().Log(true, false, kLogError, L"Torvan::TVQEL::Test::Threads", L"src\\T.cpp", t,
                                             L"", L"", L"", L"", L"", L"thread %d line %d %s", t, i,
                                             L"..............................");
        });
    }
    for (std::thread& th : threads) th.join();
    const std::string text = Contents();
    ASSERT_FALSE(text.empty());
    // The limit is checked before a line is added, so the file may run over by one line; 200 bytes
    // is more than one line takes here.
    EXPECT_LE(text.size(), 4096u + 200u);
    // getline removes the LF but leaves the CR, which the pattern therefore expects at the end.
    const std::regex whole(R"(^\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2}:\d{3} ErrrLog \d+ \d+ Torvan::TVQEL::Test::Threads: )"
                           R"(thread (\d) line (\d+) \.{30} src\\T\.cpp:(\d)\r$)");
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        // Different numbers here would mean that the start of one thread's line was joined to the
        // end of another's.
        EXPECT_EQ(m[1].str(), m[3].str());
        ++count;
    }
    EXPECT_GT(count, 0);
    EXPECT_EQ(text.back(), '\n');
}

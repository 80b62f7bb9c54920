// The rotating file logger: its paths, the line format, the ring of files with "LastLogIdx" and
// "MaxEntries", the limits read from the two scrambled INI files, two processes writing one log
// under the named mutex, and its folders protected and checked like the product's data tree.
#include "etwlogging/Logging.h"

#include "RotatingLogSupport.h"
#include "support/FolderAccess.h"
#include "support/PlantedFolderQueries.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

using namespace ETWLogging;
using namespace etwtest;

namespace {

// Drives CLogging against real files and folders: a test writes settings into the log's own or the
// shared log.ini, initializes the logger, logs, and reads files and INI values back. Initialize
// succeeds without touching the log folders; creating, protecting and checking them comes with the
// first write, so a bad folder shows up as a failing Log. The ring's position lives in the INI
// file as LastLogIdx, which is how a test places the logger at a chosen file. The last test leaves
// the fixture's logger unused and has two processes write one log.
constexpr const wchar_t* kLogName = L"etwlogging_file_tests";

// Every test gets a fresh fixture, hence its own component and logger. m_logger is declared last,
// so it is destroyed before the two helpers whose files it uses.
class RotatingLogTest : public ::testing::Test {
protected:
    // No module is passed, so the log takes its name from the running executable; kLogName has to
    // match that name.
    void Start(const wchar_t* suffix = nullptr) {
        ASSERT_EQ(m_logger.Initialize(m_component.name.c_str(), nullptr, suffix, nullptr), 0u);
    }
    // Put together by hand rather than asked of the logger, because tests write this file before
    // Initialize.
    std::wstring OwnIni() const { return m_component.folder + L"\\" + kLogName + L"\\log.ini"; }
    // The index is padded to three digits: 12 gives etwlogging_file_tests012.log. _snwprintf
    // writes no terminator when the text fills the 63 characters, so one is set by hand.
    std::wstring File(int index) const {
        wchar_t name[64];
        _snwprintf(name, 63, L"%s%03d.log", kLogName, index);
        name[63] = L'\0';
        return m_component.folder + L"\\" + kLogName + L"\\" + name;
    }
    // Makes the folder itself, since the logger creates none before its first write. The bytes
    // carry no byte-order mark, which lets a test tell an old file from one the logger started.
    void Fill(int index, std::size_t bytes, char with = 'x') {
        std::filesystem::create_directories(std::filesystem::path(File(index)).parent_path());
        std::ofstream out(std::filesystem::path(File(index)), std::ios::binary);
        out << std::string(bytes, with);
    }

    SharedIni m_shared;
    LogComponent m_component;
    CLogging m_logger;
};

}  // namespace

TEST_F(RotatingLogTest, PathsAndDefaults) {
    Start();
    const std::wstring base = ProgramDataLogs();
    EXPECT_EQ(m_logger.LogFolder(), base + m_component.name + L"\\" + kLogName);
    EXPECT_EQ(m_logger.OwnIniPath(), OwnIni());
    EXPECT_EQ(m_logger.SharedIniPath(), base + L"log.ini");
    EXPECT_EQ(m_logger.LogFilePath(0), File(0));
    EXPECT_EQ(m_logger.LogFilePath(12), File(12));
    // The mutex name contains the log name but not the component.
    EXPECT_EQ(m_logger.MutexName(), std::wstring(kLogName) + L"_CAD0E02E86CD4436B6318C111B9092AC");
    EXPECT_EQ(m_logger.GetMaxSize(), 262144u);
    EXPECT_EQ(m_logger.GetMaxEntries(), 3u);
    EXPECT_EQ(m_logger.GetSeverity(), 3u);
    EXPECT_EQ(m_logger.Options(), 16u);
    EXPECT_TRUE(m_logger.IsEnabled());
    // A second Initialize is refused while the first is in force, and a second Uninitialize finds
    // nothing to undo.
    EXPECT_EQ(m_logger.Initialize(m_component.name.c_str(), nullptr, nullptr, nullptr), kErrorAlreadyInitialized);
    EXPECT_EQ(m_logger.Uninitialize(), 0u);
    EXPECT_EQ(m_logger.Uninitialize(), kErrorNotInitialized);

    CLogging withSuffix;
    // A given module replaces the executable as the source of the name. The suffix goes into the
    // file name but not into the folder.
    ASSERT_EQ(withSuffix.Initialize(m_component.name.c_str(), GetModuleHandleW(L"kernel32.dll"), L"sfx", nullptr), 0u);
    EXPECT_EQ(withSuffix.LogFilePath(1), base + m_component.name + L"\\kernel32\\kernel32_sfx001.log");
    CLogging noComponent;
    // A null component merely drops one folder level, whereas an empty component or suffix is an
    // error, as the loop below checks.
    ASSERT_EQ(noComponent.Initialize(nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(noComponent.LogFolder(), base + kLogName);
    for (const auto& [component, suffix] : {std::pair<const wchar_t*, const wchar_t*>{L"", nullptr}, {L"c", L""}}) {
        CLogging bad;
        EXPECT_EQ(bad.Initialize(component, nullptr, suffix, nullptr), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
    }
}

TEST_F(RotatingLogTest, FirstLineStartsFileWithByteOrderMark) {
    Start();
    ASSERT_EQ(m_logger.Log(L"src\\a.cpp", L"N::F", 3, kSeverityError, L"first line"), 0u);
    ASSERT_EQ(m_logger.Log(L"src\\a.cpp", L"N::F", 4, kSeverityCritical, L"ends itself\n"), 0u);
    bool mark = false;
    const std::wstring text = ReadLog(File(0), &mark);
    EXPECT_TRUE(mark);
    // The tag in brackets is the log name cut to 15 characters: etwlogging_file_tests becomes
    // etwlogging_file.
    const std::wregex first(LR"(^\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2} (AM|PM)\$ -- \(Error\)\$\[etwlogging_file\]\$ first line\r\n)");
    EXPECT_TRUE(std::regex_search(text, first)) << Narrow(text);
    // A text that ends with a line feed gets no second line break.
    EXPECT_NE(text.find(L"(Critical)$[etwlogging_file]$ ends itself\n"), std::wstring::npos);
    // The f directly before the line feed shows that no carriage return was slipped in.
    EXPECT_EQ(text.substr(text.size() - 2), L"f\n");
    EXPECT_EQ(ReadIniInt(OwnIni(), L"LastLogIdx"), -1);  // a missing file 000 is started in place

    // Null or empty text and severities outside 1 to 6 are refused. The count of two lines at the
    // end proves that the refused calls wrote nothing.
    EXPECT_EQ(m_logger.Log(nullptr, nullptr, 0, kSeverityError, L""), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(m_logger.Log(nullptr, nullptr, 0, kSeverityError, nullptr), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(m_logger.Log(nullptr, nullptr, 0, 7, L"x"), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(m_logger.Log(nullptr, nullptr, 0, 0, L"x"), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(SplitLines(ReadLog(File(0))).size(), 2u);
}

TEST_F(RotatingLogTest, LineParts) {
    // With the default of 16 a line has no process, file or function parts; this value brings them
    // in.
    WriteIniInt(OwnIni(), L"Options", 0x3D);
    Start();
    ASSERT_EQ(m_logger.Options(), 0x3Du);
    SYSTEMTIME t{};
    // BuildLine takes the time as an argument, so a whole line can be compared. Hour 0 must print
    // as 12 AM, 13 as 01 PM and 12 as 12 PM.
    t.wYear = 2024; t.wMonth = 3; t.wDay = 9; t.wHour = 0; t.wMinute = 5; t.wSecond = 7;
    const std::wstring line = m_logger.BuildLine(kSeverityWarning, L"C:\\src\\deep\\averyveryverylongfilename.cpp",
                                                 L"Torvan::TVQEL::Something::MethodWithALongName", 77, L"text", t);
    wchar_t ids[64];
    _snwprintf(ids, 63, L"[PID:%5lu TID:%5lu]$", GetCurrentProcessId(), GetCurrentThreadId());
    ids[63] = L'\0';
    // The source file loses its folders and is cut to 20 characters, the function is cut to 40
    // before its parentheses are added, and the line number is padded to five places.
    const std::wstring expected = std::wstring(L"03/09/2024 12:05:07 AM$ -- (Warning)$[etwlogging_file]$") + ids +
                                  L"[averyveryverylongfil:   77]$" +
                                  L"[Torvan::TVQEL::Something::MethodWithALon()]$ text\r\n";
    EXPECT_EQ(line, expected);
    t.wHour = 13;
    // The first 28 characters are the 22 of date and time plus the six up to the opening
    // parenthesis of the severity.
    EXPECT_EQ(m_logger.BuildLine(kSeverityNormal, L"a.cpp", nullptr, 1, L"t", t).substr(0, 28),
              L"03/09/2024 01:05:07 PM$ -- (");
    t.wHour = 12;
    // The verbose severity is printed as Information.
    EXPECT_NE(m_logger.BuildLine(kSeverityVerbose, nullptr, nullptr, 1, L"t", t).find(L"12:05:07 PM$ -- (Information)$"),
              std::wstring::npos);
    // Short names are right-aligned in their fields.
    EXPECT_NE(m_logger.BuildLine(kSeverityNormal, L"a.cpp", L"F", 5, L"t", t).find(L"[               a.cpp:    5]$"),
              std::wstring::npos);
}

TEST_F(RotatingLogTest, FullLastFileWrapsToTheFirst) {
    WriteIniInt(OwnIni(), L"MaxEntries", 3);
    // The ring stands at its last file. That file is full, so the next index, 2 + 1 = 3, reaches
    // MaxEntries and becomes 0.
    WriteIniInt(OwnIni(), L"LastLogIdx", 2);
    Fill(0, 100, 'o');
    // Exactly the default MaxSize: a file that has just reached the limit already counts as full.
    Fill(2, 262144);
    Start();
    ASSERT_EQ(m_logger.Log(nullptr, nullptr, 0, kSeverityError, L"after wrap"), 0u);
    EXPECT_EQ(ReadIniInt(OwnIni(), L"LastLogIdx"), 0);
    bool mark = false;
    const std::wstring text = ReadLog(File(0), &mark);
    EXPECT_TRUE(mark);
    // One line means that the 100 old bytes were discarded: a file the ring moves on to is started
    // afresh, not appended to.
    EXPECT_EQ(SplitLines(text).size(), 1u);
    EXPECT_NE(text.find(L"after wrap"), std::wstring::npos);
    EXPECT_EQ(ReadBytes(File(2)).size(), 262144u);  // the full file is left as it was
}

TEST_F(RotatingLogTest, RingMovesOnAndStartsOverPastItsSize) {
    // existing is the size of the file at lastIndex, with 0 for no file; written is the file that
    // must receive the line, and storedAfter the LastLogIdx expected afterwards. With {5, 4,
    // 300000, 0, 0}, file 004 is over the limit and 4 + 1 reaches 5, so the line goes to file 000
    // and 0 is stored.
    struct Case { int maxEntries; int lastIndex; std::size_t existing; int written; int storedAfter; };
    for (const Case& c : {
             Case{3, 7, 0, 0, 0},             // index beyond the ring: file 000, stored
             Case{3, 1, 262144, 2, 2},        // full file: the next one
             Case{3, 1, 1000, 1, 1},          // room left: appended, index kept
             Case{5, 4, 300000, 0, 0},        // the last of five is full: wraps
         }) {
        // A component for each case keeps files and stored indexes from leaking into the next one.
        LogComponent component;
        std::wstring own = component.folder + L"\\" + kLogName + L"\\log.ini";
        WriteIniInt(own, L"MaxEntries", c.maxEntries);
        WriteIniInt(own, L"LastLogIdx", c.lastIndex);
        CLogging logger;
        ASSERT_EQ(logger.Initialize(component.name.c_str(), nullptr, nullptr, nullptr), 0u);
        if (c.existing) {
            std::filesystem::create_directories(std::filesystem::path(logger.LogFilePath(0)).parent_path());
            std::ofstream(std::filesystem::path(logger.LogFilePath(c.lastIndex)), std::ios::binary)
                << std::string(c.existing, 'x');
        }
        ASSERT_EQ(logger.Log(nullptr, nullptr, 0, kSeverityError, L"line"), 0u);
        const std::wstring text = ReadLog(logger.LogFilePath(c.written));
        EXPECT_NE(text.find(L"line"), std::wstring::npos) << c.lastIndex;
        EXPECT_EQ(ReadIniInt(own, L"LastLogIdx"), c.storedAfter) << c.lastIndex;
        if (c.existing && c.written == c.lastIndex) {
            // Appended behind the old bytes, without a second byte-order mark.
            const std::vector<unsigned char> bytes = ReadBytes(logger.LogFilePath(c.written));
            // An x in first place shows that the file was not started over; the size check then
            // shows that the line was added.
            EXPECT_EQ(bytes[0], 'x');
            EXPECT_GT(bytes.size(), c.existing);
        }
    }
}

TEST_F(RotatingLogTest, ValuesOutsideTheirRangeAreReplacedByDefaults) {
    // Each setting is looked up in the own INI, then in the shared one, then falls to its default.
    // Here the own 100 is overwritten with 262144, yet the value in force is the shared 500000.
    WriteIniInt(OwnIni(), L"MaxSize", 100);          // not accepted: own INI gets the default back
    WriteIniInt(m_shared.path, L"MaxSize", 500000);  // then the shared INI is consulted
    WriteIniInt(m_shared.path, L"MaxEntries", 1);    // not accepted there: replaced, default taken
    WriteIniInt(OwnIni(), L"Severity", 0);
    WriteIniInt(m_shared.path, L"Enable", 0);
    Start();
    EXPECT_EQ(ReadIniInt(OwnIni(), L"MaxSize"), 262144);
    EXPECT_EQ(m_logger.GetMaxSize(), 500000u);
    EXPECT_EQ(ReadIniInt(m_shared.path, L"MaxEntries"), 3);
    EXPECT_EQ(m_logger.GetMaxEntries(), 3u);
    EXPECT_EQ(m_logger.GetSeverity(), 0u);  // stored as read: every severity passes
    for (std::uint32_t s = 0; s <= 6; ++s) EXPECT_TRUE(m_logger.IsLevelEnabled(s));
    EXPECT_FALSE(m_logger.IsEnabled());
    // A disabled logger reports success, so a return of 0 does not prove that a line was written.
    // The next check shows that not even the file was created.
    EXPECT_EQ(m_logger.LogF(kSeverityCritical, nullptr, nullptr, 0, L"%s", L"off"), 0u);
    EXPECT_EQ(GetFileAttributesW(File(0).c_str()), INVALID_FILE_ATTRIBUTES);

    // Unlike a severity read from the INI, where 0 is kept, one set by call is raised to at least
    // 1.
    m_logger.SetSeverity(0);
    EXPECT_EQ(m_logger.GetSeverity(), 1u);
    m_logger.SetMaxSize(1);
    EXPECT_EQ(m_logger.GetMaxSize(), 262144u);
    // The setters limit a value instead of refusing it: too large a size becomes 10485760 and 1000
    // entries become 100.
    m_logger.SetMaxSize(20000000);
    EXPECT_EQ(m_logger.GetMaxSize(), 10485760u);
    m_logger.SetMaxEntries(1000);
    EXPECT_EQ(m_logger.GetMaxEntries(), 100u);
}

TEST_F(RotatingLogTest, LogFFiltersAndCutsLongTexts) {
    Start();
    // A warning has severity 2 and an error 4, so this threshold drops the first message and
    // passes the second. Dropping also returns 0.
    m_logger.SetSeverity(4);
    EXPECT_EQ(m_logger.LogF(kSeverityWarning, nullptr, nullptr, 0, L"%s", L"dropped"), 0u);
    const std::wstring longText(5000, L'z');
    // The formatted text has 5001 characters and is cut rather than refused, so the closing
    // exclamation mark is lost.
    EXPECT_EQ(m_logger.LogF(kSeverityError, nullptr, nullptr, 0, L"%s!", longText.c_str()), 0u);
    EXPECT_EQ(m_logger.LogError(nullptr, nullptr, 0, L"fixed %d", 4), 0u);  // fixed severities skip the test
    // Severity 1 lies below the threshold of 4, so this line reaches the file because LogNormal
    // makes no severity test.
    EXPECT_EQ(m_logger.LogNormal(nullptr, nullptr, 0, L"fixed %d", 1), 0u);
    const std::vector<std::wstring> lines = SplitLines(ReadLog(File(0)));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].find(L"dropped"), std::wstring::npos);
    // Adding 3 skips the end of the line's prefix, leaving the length of the message text.
    EXPECT_EQ(lines[0].size() - (lines[0].find(L"]$ ") + 3), 4159u);  // 4159 characters kept
    EXPECT_NE(lines[1].find(L"(Error)$[etwlogging_file]$ fixed 4"), std::wstring::npos);
    EXPECT_NE(lines[2].find(L"(Normal)$"), std::wstring::npos);
}

TEST_F(RotatingLogTest, UncreatableFolderTurnsTheLoggerOff) {
    Start();
    // A file where the component's folder should be.
    std::ofstream(std::filesystem::path(m_component.folder), std::ios::binary) << "in the way";
    // The first write has to create the folder and fails on the file in its place, which switches
    // the logger off for every severity.
    EXPECT_EQ(m_logger.Log(nullptr, nullptr, 0, kSeverityCritical, L"x"), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
    for (std::uint32_t s = 1; s <= 6; ++s) EXPECT_FALSE(m_logger.IsLevelEnabled(s));
    EXPECT_FALSE(m_logger.IsEnabled());
    // Clearing the obstacle does not bring the logger back: once off, it stays off for later
    // calls.
    DeleteFileW(m_component.folder.c_str());
    EXPECT_EQ(m_logger.Log(nullptr, nullptr, 0, kSeverityCritical, L"x"), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
}

// The folders down to the log's own, left with the access ProgramData hands down by an earlier
// version, are protected when the logger first writes.
TEST_F(RotatingLogTest, EveryFolderItWritesIsProtected) {
    const std::filesystem::path own = std::filesystem::path(m_component.folder) / kLogName;
    std::filesystem::create_directories(own);
    ASSERT_TRUE(qeltest::OpenToEveryone(ProgramDataLogs()));
    // Confirms that the open access was handed down to the log's own folder; without that, the
    // checks after logging could pass with nothing having been protected.
    ASSERT_TRUE(qeltest::GrantsEveryone(own));
    Start();
    ASSERT_EQ(m_logger.Log(nullptr, nullptr, 0, kSeverityCritical, L"x"), 0u);
    // This path ends in a backslash, so its parent_path is the logs folder itself, and the
    // parent_path of that is the folder above it.
    const std::filesystem::path logs = ProgramDataLogs();
    for (const std::filesystem::path& folder : {logs.parent_path().parent_path(), logs.parent_path(),
                                                std::filesystem::path(m_component.folder), own})
        EXPECT_FALSE(qeltest::GrantsEveryone(folder)) << folder.string();
}

// A folder of its path that is a reparse point, belongs to another account or cannot be protected
// turns the logger off with nothing written behind it; a log file with a second name is not
// written through.
TEST_F(RotatingLogTest, APlantedFolderOrFileIsNotWrittenThrough) {
    using Kind = qeltest::PlantedFolderQueries::Kind;
    for (const Kind kind : {Kind::Junction, Kind::ForeignOwner, Kind::Unprotectable}) {
        SCOPED_TRACE(static_cast<int>(kind));
        std::filesystem::create_directories(std::filesystem::path(m_component.folder));
        qeltest::PlantedFolderQueries planted(m_component.folder, kind);
        CLogging logger;
        // Initialize still succeeds on a planted folder, because the folders are examined at the
        // first write.
        ASSERT_EQ(logger.Initialize(m_component.name.c_str(), nullptr, nullptr, nullptr), 0u);
        EXPECT_NE(logger.Log(nullptr, nullptr, 0, kSeverityCritical, L"x"), 0u);
        EXPECT_FALSE(logger.IsEnabled());
        // The component's folder is checked before anything is created beneath it, so the log's
        // own folder must not have appeared.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(m_component.folder) / kLogName));
    }

    Start();
    // A normal first write, so that the refusal below comes from the link and not from the
    // folders.
    ASSERT_EQ(m_logger.Log(nullptr, nullptr, 0, kSeverityCritical, L"first"), 0u);
    const std::wstring other = m_component.folder + L"\\other.txt";
    std::ofstream(std::filesystem::path(other), std::ios::binary) << "someone else's";
    ASSERT_TRUE(DeleteFileW(File(0).c_str()));
    // File 000 is now a second name of other.txt, and a line appended to it would land in that
    // file.
    ASSERT_TRUE(CreateHardLinkW(File(0).c_str(), other.c_str(), nullptr));
    // The logger has already written once, so this shows that the file is examined again on later
    // writes.
    EXPECT_NE(m_logger.Log(nullptr, nullptr, 0, kSeverityCritical, L"second"), 0u);
    // Any appended line would make the file longer, so its size is enough to compare.
    EXPECT_EQ(ReadBytes(other).size(), std::string("someone else's").size()) << "the other name is untouched";
}

TEST_F(RotatingLogTest, ReferenceCountDestroysAtZero) {
    // The count starts at zero, so whoever creates the logger must call AddRef. It has to come
    // from new, because the last Release deletes it, and the pointer must not be used after that.
    auto* logger = new CLogging();
    EXPECT_EQ(logger->AddRef(), 1);
    EXPECT_EQ(logger->AddRef(), 2);
    EXPECT_EQ(logger->Release(), 1);
    EXPECT_EQ(logger->Release(), 0);  // deleted here
}

TEST_F(RotatingLogTest, TwoProcessesShareOneLog) {
    // Two writer processes with the same image name: one log name, one mutex, one file.
    constexpr int kLines = 250;
    const std::wstring writer = ExeFolder() + L"rotating_log_writer.exe";
    // Set before the writers start, so that their lines carry the process and thread ids which the
    // pattern below demands. The folder bears the name of the writers' executable.
    WriteIniInt(ProgramDataLogs() + m_component.name + L"\\rotating_log_writer\\log.ini", L"Options", 0x14);
    std::vector<PROCESS_INFORMATION> processes;
    for (const wchar_t* tag : {L"A", L"B"}) {
        // CreateProcessW may modify its command line, hence a writable string of our own passed
        // through data().
        std::wstring command = L"\"" + writer + L"\" " + m_component.name + L" " + tag + L" " + std::to_wstring(kLines);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // Both processes are started before either is waited for, so that their writes can
        // overlap.
        ASSERT_TRUE(CreateProcessW(writer.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
        processes.push_back(pi);
    }
    for (PROCESS_INFORMATION& pi : processes) {
        ASSERT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);
        // Starts at 1 so that a failed query of the exit code counts as a failed writer.
        DWORD code = 1;
        GetExitCodeProcess(pi.hProcess, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    // The test relies on all 500 lines fitting into file 000; at the default limit of 262144 bytes
    // that leaves about 524 bytes a line.
    const std::wstring file = ProgramDataLogs() + m_component.name + L"\\rotating_log_writer\\rotating_log_writer000.log";
    bool mark = false;
    const std::wstring text = ReadLog(file, &mark);
    ASSERT_TRUE(mark);
    EXPECT_EQ(text.find(L'\uFEFF'), std::wstring::npos);  // one byte-order mark, at the start only
    const std::vector<std::wstring> lines = SplitLines(text);
    ASSERT_EQ(lines.size(), 2u * kLines);
    // The whole line must match, so a line torn or mixed by the other process fails. The last two
    // groups capture the writer's tag and its line number.
    const std::wregex whole(LR"(^\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2} (AM|PM)\$ -- \(Error\)\$\[rotating_log_wr\]\$\[PID:[ \d]{5,} TID:[ \d]{5,}\]\$ (A|B) (\d+) \.+$)");
    std::map<std::wstring, int> next;
    for (const std::wstring& line : lines) {
        std::wsmatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << Narrow(line);
        // The map starts each tag at 0 and counts up, so A and B may alternate freely, but a lost,
        // doubled or reordered line within one writer fails.
        EXPECT_EQ(std::stoi(m[3].str()), next[m[2].str()]++);  // each writer's lines in its order
    }
    // Both writers must have reached their full count, so that neither makes up for the other in
    // the total.
    EXPECT_EQ(next[L"A"], kLines);
    EXPECT_EQ(next[L"B"], kLines);
}

// Crash safety: a writer process killed at random moments leaves files that open, pass the
// integrity check and hold every record whose write had returned success.
#include "storage/DbRepair.h"
#include "storage/TvDatabase.h"

#include "service/src/storage/StorageTestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <thread>

using namespace Torvan::TVQEL;
using storagetest::TempFolder;

namespace {

// Repeatedly starts a separate writer process, kills it after a random pause and compares its
// reports with what the databases hold. Launch connects the child's output to a pipe, and ReadAll
// drains that pipe on its own thread while the main thread waits for "ready", sleeps and
// terminates the child. The reported indexes are then parsed, the folder is validated as at a
// service start, and the records are looked up. Folder and index lists are shared by the runs, so
// later runs also recheck the records of earlier ones.
std::wstring HelperPath() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path = self;
    // Keeps the trailing backslash: C:\t\tests.exe becomes C:\t\db_crash_writer.exe, so the helper
    // must lie beside the test program.
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"db_crash_writer.exe";
}

// Has no destructor: after a successful Launch the caller must close the process, thread and pipe
// handles itself.
struct Child {
    PROCESS_INFORMATION process{};
    HANDLE output = nullptr;
};

bool Launch(const std::wstring& folder, long long start, Child& child) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return false;
    // Both pipe ends were created inheritable; the child needs just the write end, so the read end
    // is taken out of inheritance.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    // The quotes keep paths with spaces together as one argument. The string is not const because
    // CreateProcessW may write into the command line buffer.
    std::wstring command = L"\"" + HelperPath() + L"\" \"" + folder + L"\" " + std::to_wstring(start);
    const BOOL ok = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                                   &child.process);
    // The parent must give up its own write end. While it stayed open, ReadFile would never see
    // the pipe close after the child's death, and joining the reader would hang.
    CloseHandle(writeEnd);
    if (!ok) {
        CloseHandle(readEnd);
        return false;
    }
    child.output = readEnd;
    return true;
}

// Reads the child's report lines until the pipe closes.
void ReadAll(HANDLE pipe, std::string& text, HANDLE readyEvent) {
    char buffer[4096];
    DWORD read = 0;
    bool signalled = false;
    while (ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
        text.append(buffer, read);
        // Searches the whole collected text, not just the last block, so a "ready" split over two
        // reads is still found.
        if (!signalled && text.find("ready\n") != std::string::npos) {
            SetEvent(readyEvent);
            signalled = true;
        }
    }
    // Releases the waiting test also when the child ended without reporting ready, instead of
    // letting it sit out the 60-second limit.
    SetEvent(readyEvent);
}

}  // namespace

TEST(DbCrash, KilledWriterLosesNoCommittedRecord) {
    TempFolder folder(L"crash");
    std::random_device device;
    const unsigned seed = device();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pause(20, 700);
    // Prints the seed with a failure so that the same sequence of pauses can be used again.
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::vector<long long> core, report;
    int kills = 0;
    for (int run = 0; run < 24; ++run) {
        Child child;
        // Gives each run its own index range: run 3 starts at 3000000. A repeated index would
        // insert a second event with the same appId and break the count of 1 below.
        ASSERT_TRUE(Launch(folder.Path(), run * 1000000LL, child)) << GetLastError();
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::string text;
        std::thread reader(ReadAll, child.output, std::ref(text), ready);
        WaitForSingleObject(ready, 60000);
        Sleep(static_cast<DWORD>(pause(random)));
        if (TerminateProcess(child.process.hProcess, 9)) ++kills;
        // Termination is only requested by the call above; the files may still be held until the
        // process object is signalled.
        WaitForSingleObject(child.process.hProcess, INFINITE);
        // The text is shared without a lock, so it may be read only after the join. The event also
        // has to outlive the thread, which sets it once more at its end.
        reader.join();
        CloseHandle(ready);
        CloseHandle(child.output);
        CloseHandle(child.process.hThread);
        CloseHandle(child.process.hProcess);

        std::istringstream lines(text);
        std::string kind;
        long long index = 0;
        std::string first;
        std::getline(lines, first);
        ASSERT_EQ(first, "ready") << text;
        while (lines >> kind >> index) (kind == "core" ? core : report).push_back(index);

        // What the service runs first after a crash: the check must roll back what the killed
        // writer left half done, not take it for damage and rebuild the file.
        EXPECT_TRUE(DbRepair::Validate(nullptr, folder.Path())) << "run " << run;
        for (const wchar_t* copy : {L"corecorrupt.db", L"ppcorrupt.db", L"reportcorrupt.db"})
            ASSERT_FALSE(folder.Exists(copy)) << "run " << run << " " << copy;
        for (const wchar_t* name : {L"core.db", L"report.db"}) {
            // An early kill can come before the writer has created this file.
            if (!folder.Exists(name)) continue;
            CTvDatabase db;
            ASSERT_TRUE(db.Open(folder.File(name), false, false)) << "run " << run;
            EXPECT_FALSE(db.IsCorrupted()) << "run " << run << " " << db.GetLastErrorText().c_str();
        }
        CTvDatabase coreDb, reportDb;
        if (!core.empty()) {
            ASSERT_TRUE(coreDb.Open(folder.File(L"core.db"), false, false));
            for (long long i : core)
                ASSERT_EQ(storagetest::ReadOne(coreDb, L"SELECT value FROM tb_cdcproperties WHERE name=?",
                                               {L"k" + std::to_wstring(i)}),
                          L"v" + std::to_wstring(i))
                    << "run " << run << " record " << i;
        }
        // A count of exactly 1 shows that the event was neither lost nor stored twice. A record
        // committed just before the kill but not yet reported is in no list, so nothing is claimed
        // about it.
        if (!report.empty()) {
            ASSERT_TRUE(reportDb.Open(folder.File(L"report.db"), false, false));
            for (long long i : report)
                ASSERT_EQ(storagetest::ReadOne(reportDb, L"SELECT COUNT(*) FROM tb_events WHERE appId=?",
                                               {L"e" + std::to_wstring(i)}),
                          L"1")
                    << "run " << run << " record " << i;
        }
    }
    // Up to four of the 24 terminations may fail, for instance because the writer had already
    // exited; fewer than 20 kills would prove too little.
    EXPECT_GE(kills, 20);
    EXPECT_GT(core.size(), 0u);
    EXPECT_GT(report.size(), 0u);
    std::cout << "kills " << kills << ", committed records " << core.size() << " + " << report.size() << std::endl;
}

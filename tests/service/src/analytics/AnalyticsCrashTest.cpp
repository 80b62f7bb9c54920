// Crash safety of the staging -> upload road: a process that reports and uploads is killed at
// random moments; every event whose row was committed (tb_staging or tb_events) is later either
// still in the file or received by an analytics service; duplicates only come from a batch that
// was in flight. Under a flood of reports, a kill loses at most what the bounded queue and one
// drain chunk hold of the events whose Report succeeded.
#include "base/EventRecord.h"
#include "qel/BuildConfig.h"
#include "storage/TvDatabase.h"

#include "CloudSim.h"
#include "service/src/storage/StorageTestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

using namespace Torvan::TVQEL;

namespace {

std::wstring ChildPath() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path = self;
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"analytics_crash_child.exe";
}

struct Child {
    PROCESS_INFORMATION process{};
    HANDLE output = nullptr;
};

bool Launch(const std::wstring& arguments, Child& child) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return false;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring command = L"\"" + ChildPath() + L"\" " + arguments;
    const BOOL ok = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                                   &child.process);
    CloseHandle(writeEnd);
    if (!ok) {
        CloseHandle(readEnd);
        return false;
    }
    child.output = readEnd;
    return true;
}

void ReadAll(HANDLE pipe, std::string& text, HANDLE readyEvent) {
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
        text.append(buffer, read);
        if (text.find("ready") != std::string::npos) SetEvent(readyEvent);
    }
    SetEvent(readyEvent);
}

void Close(Child& child) {
    CloseHandle(child.output);
    CloseHandle(child.process.hThread);
    CloseHandle(child.process.hProcess);
}

// The sequence numbers of the events in both event tables, with the table that holds each.
std::map<long long, std::string> CommittedRows(const std::wstring& file) {
    std::map<long long, std::string> seqs;
    // Read-write, so that a transaction the kill left open is rolled back first, as the next
    // start of the service would do; a read-only handle cannot and sees a locked file.
    CTvDatabase db;
    if (!db.Open(file, false, false)) return seqs;
    for (const wchar_t* sql : {L"SELECT data FROM tb_staging", L"SELECT data FROM tb_events"}) {
        CTvDbStatement statement(db);
        if (!statement.Prepare(sql)) continue;
        while (statement.Step()) {
            std::wstring data;
            statement.GetText(0, data);
            EventRecord e(EventRecord::kFormatJson);
            if (!e.FromJson(data)) continue;
            auto it = e.m_eventData.find(L"statedata");
            if (it != e.m_eventData.end()) seqs[std::stoll(it->second)] += stringutils::ToUtf8(sql).substr(19) + " ";
        }
    }
    return seqs;
}

// How often each sequence number reached each analytics service (every service accepts).
void CountReceived(cloudsim::Simulator& sim, std::map<std::string, std::map<long long, int>>& received) {
    static const std::regex seq("\"statedata\": \"([0-9]+)\"");
    for (const auto& r : sim.Requests()) {
        if (r.path.find("PostAnalyticsData") == std::string::npos) continue;
        for (std::sregex_iterator it(r.body.begin(), r.body.end(), seq), end; it != end; ++it)
            ++received[r.path][std::stoll((*it)[1].str())];
    }
    sim.Clear();
}

bool Received(std::map<std::string, std::map<long long, int>>& received, long long s) {
    for (auto& [path, seqs] : received)
        if (seqs.count(s)) return true;
    return false;
}

// Starts the child, kills it `pauseMs` after it is ready and returns what it printed; false when
// it could not be started.
bool RunUntilKilled(const std::wstring& arguments, DWORD pauseMs, std::string& text, bool& killed) {
    Child child;
    if (!Launch(arguments, child)) return false;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread reader(ReadAll, child.output, std::ref(text), ready);
    WaitForSingleObject(ready, 60000);
    Sleep(pauseMs);
    killed = TerminateProcess(child.process.hProcess, 9) != FALSE;
    WaitForSingleObject(child.process.hProcess, INFINITE);
    reader.join();
    CloseHandle(ready);
    Close(child);
    return true;
}

// The simulator that takes the uploads, and the random moments of the kills.
class AnalyticsCrash : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
        port = std::to_wstring(sim.Port("https"));
    }
    DWORD NextPause() { return static_cast<DWORD>(pause(random)); }

    cloudsim::Simulator sim;
    std::wstring port;
    const unsigned seed = std::random_device()();
    std::mt19937 random{seed};
    std::uniform_int_distribution<int> pause{300, 1500};
};

}  // namespace

TEST_F(AnalyticsCrash, KilledReporterLosesNoCommittedEvent) {
    storagetest::TempFolder folder(L"acrash");
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::map<std::string, std::map<long long, int>> received;
    std::set<long long> everCommitted;
    std::map<long long, std::string> previous;
    int kills = 0;
    const int runs = 22;
    for (int run = 0; run < runs; ++run) {
        std::string text;
        bool killed = false;
        ASSERT_TRUE(RunUntilKilled(L"\"" + folder.Path() + L"\" " + port + L" " + std::to_wstring(run),
                                   NextPause(), text, killed));
        kills += killed;
        ASSERT_NE(text.find("ready"), std::string::npos) << text;

        CountReceived(sim, received);
        const auto now = CommittedRows(folder.File(L"report.db"));
        for (const auto& [s, table] : previous)
            ASSERT_TRUE(now.count(s) || Received(received, s))
                << "run " << run << ": event " << s << " (in " << table << ") was lost; child said: " << text;
        for (const auto& [s, table] : now) everCommitted.insert(s);
        previous = now;
    }

    // A last run with every policy in place drains staging and uploads everything.
    Child last;
    ASSERT_TRUE(Launch(L"\"" + folder.Path() + L"\" " + port + L" " + std::to_wstring(runs) + L" final", last));
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::string text;
    std::thread reader(ReadAll, last.output, std::ref(text), ready);
    const DWORD waited = WaitForSingleObject(last.process.hProcess, 300000);
    if (waited != WAIT_OBJECT_0) TerminateProcess(last.process.hProcess, 9);
    reader.join();
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "the draining run did not finish";
    CloseHandle(ready);
    Close(last);
    ASSERT_NE(text.find("done"), std::string::npos) << text;
    CountReceived(sim, received);
    EXPECT_TRUE(CommittedRows(folder.File(L"report.db")).empty());
    for (long long s : everCommitted) EXPECT_TRUE(Received(received, s)) << "committed event " << s << " never arrived";

    // Counted at one service: each batch goes to both.
    int duplicates = 0;
    for (const auto& [s, n] : received["/dataanalytics/PostAnalyticsData"]) duplicates += n > 1;
    EXPECT_GE(kills, 20);
    EXPECT_GT(everCommitted.size(), 100u);
    std::cout << "kills " << kills << ", committed events seen " << everCommitted.size() << ", received "
              << received["/dataanalytics/PostAnalyticsData"].size() << ", received twice (batch in flight at a kill) " << duplicates << std::endl;
    // One batch (at most 4000 characters, events of 250 or more) can be in flight at a kill.
    EXPECT_LE(duplicates, kills * 16) << "duplicates beyond the batches in flight";
}

TEST_F(AnalyticsCrash, AKilledFloodLosesOnlyWhatWaitedInMemory) {
    storagetest::TempFolder folder(L"aflood");
    SCOPED_TRACE("seed " + std::to_string(seed));
    // What a kill may lose: the queue and the chunk being handled.
    const long long bound = static_cast<long long>(Torvan::TVQEL::BuildConfig::kAnalyticsQueueLimit +
                                                   Torvan::TVQEL::BuildConfig::kAnalyticsDrainEvents);

    const std::wstring mappingName = L"Local\\qel-aflood-" + std::to_wstring(GetCurrentProcessId());
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(long long),
                                        mappingName.c_str());
    ASSERT_NE(mapping, nullptr);
    auto* acknowledged = static_cast<volatile long long*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(acknowledged, nullptr);

    std::map<std::string, std::map<long long, int>> received;
    long long totalAcknowledged = 0, totalLost = 0, worst = 0;
    const int runs = 10;
    for (int run = 0; run < runs; ++run) {
        *acknowledged = -1;
        std::string text;
        bool killed = false;
        ASSERT_TRUE(RunUntilKilled(L"\"" + folder.Path() + L"\" " + port + L" " + std::to_wstring(run) +
                                       L" flood " + mappingName,
                                   NextPause(), text, killed));
        ASSERT_TRUE(killed);
        ASSERT_NE(text.find("ready"), std::string::npos) << text;

        CountReceived(sim, received);
        const auto rows = CommittedRows(folder.File(L"report.db"));
        const long long first = run * 1000000LL, last = *acknowledged;
        long long lost = 0;
        for (long long s = first; s <= last; ++s) lost += !rows.count(s) && !Received(received, s);
        totalAcknowledged += last < first ? 0 : last - first + 1;
        totalLost += lost;
        worst = std::max(worst, lost);
        EXPECT_LE(lost, bound) << "run " << run << ": " << lost << " of " << (last - first + 1)
                               << " acknowledged events lost at one kill";
    }
    UnmapViewOfFile(const_cast<long long*>(acknowledged));
    CloseHandle(mapping);
    EXPECT_GT(totalAcknowledged, 1000) << "the flood reported too little to show anything";
    std::cout << "kills " << runs << ", acknowledged " << totalAcknowledged << ", lost " << totalLost
              << ", most at one kill " << worst << " (bound " << bound << ")" << std::endl;
}

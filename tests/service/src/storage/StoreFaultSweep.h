// The loop that fails every statement step of a store road in turn: it runs the road once to count
// its steps on the chosen file, then for each step and each failure kind runs it with that step
// failing, checks what the refused run claimed, logged and left stored, and runs it once more to see
// it get there.
#pragma once

#include "service/src/storage/StorageTestSupport.h"
#include "base/StringUtils.h"
#include "storage/DbFaults.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace storagetest {

// What a road left stored, read back with plain connections.
enum class Stored { Before, After, Broken };

inline const char* StoredName(Stored s) {
    return s == Stored::Before ? "before" : s == Stored::After ? "after" : "broken";
}
inline void PrintTo(Stored s, std::ostream* out) { *out << StoredName(s); }

struct SweepRoad {
    // The file whose steps are counted and failed; empty for every file.
    std::wstring file;
    // Puts back the state before the road, with nothing failing.
    std::function<void()> arrange;
    // One run of the road: whether it reported success.
    std::function<bool()> run;
    // What is stored now: the state before, the road's result, or anything else.
    std::function<Stored()> stored;
    // Log texts that say the road's write happened; none may appear unless it did.
    std::vector<std::string> successLines;
    // A run after a refused one may need more than one pass (a retry the road keeps); at most this many.
    int passesToGetThere = 1;
};

struct SweepFigures {
    std::uint64_t steps = 0;
    int kinds = 0;
    int runs = 0;
};

inline const std::vector<int>& SweepKinds() {
    static const std::vector<int> kinds = {SQLITE_BUSY, SQLITE_LOCKED, SQLITE_IOERR_WRITE, SQLITE_FULL};
    return kinds;
}

inline std::size_t CountOf(const std::string& text, const std::string& fragment) {
    std::size_t count = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

// The checks after one refused run: a success claimed (in the result or the log) only for a write
// that happened, nothing half-written, each refusal logged once; then the road gets there.
inline void CheckRefusedRun(const SweepRoad& road, bool claimed, const std::string& log, std::uint64_t failed) {
    const Stored after = road.stored();
    EXPECT_NE(after, Stored::Broken) << "a refused run left a partial record";
    if (claimed) {
        EXPECT_EQ(after, Stored::After) << "success reported for a write that did not happen";
    }
    if (after != Stored::After) {
        for (const std::string& line : road.successLines) {
            EXPECT_EQ(log.find(line), std::string::npos) << "logged \"" << line << "\" for a write that did not happen";
        }
    }
    EXPECT_LE(CountOf(log, "Write to "), failed) << "a refusal logged more than once:\n" << log;
    bool there = after == Stored::After && claimed;
    for (int pass = 0; pass < road.passesToGetThere && !there; ++pass) {
        const bool again = road.run();
        there = again && road.stored() == Stored::After;
    }
    EXPECT_TRUE(there) << "the next run did not get there; stored " << StoredName(road.stored());
}

// Counts the road's steps, then fails each one with each kind in turn.
inline SweepFigures SweepSteps(const SweepRoad& road) {
    SweepFigures figures;
    road.arrange();
    Torvan::TVQEL::DbFaults::Count(road.file);
    const bool clean = road.run();
    figures.steps = Torvan::TVQEL::DbFaults::Steps();
    Torvan::TVQEL::DbFaults::Disarm();
    EXPECT_TRUE(clean) << "the road fails with nothing failing";
    EXPECT_EQ(road.stored(), Stored::After);
    EXPECT_GT(figures.steps, 0u);
    figures.kinds = static_cast<int>(SweepKinds().size());
    for (std::uint64_t n = 1; n <= figures.steps; ++n) {
        for (const int kind : SweepKinds()) {
            SCOPED_TRACE(::testing::Message() << "step " << n << " of " << figures.steps << ", code " << kind);
            road.arrange();
            bool claimed = false;
            std::string log;
            std::uint64_t failed = 0;
            {
                LogCapture capture;
                Torvan::TVQEL::DbFaults::Fail(road.file, n, kind);
                claimed = road.run();
                failed = Torvan::TVQEL::DbFaults::Failed();
                Torvan::TVQEL::DbFaults::Disarm();
                log = capture.Text();
            }
            ++figures.runs;
            CheckRefusedRun(road, claimed, log, failed);
            // The first broken rule is enough to read; the rest of the loop would repeat it.
            if (::testing::Test::HasFailure()) return figures;
        }
    }
    return figures;
}

// The same checks with the road's `n`-th web request failing instead, for n in 1..`requests`:
// `failNth(n)` arms the failure (the simulator answers that request as a failed server would).
inline int SweepRequests(const SweepRoad& road, int requests, const std::function<bool(int)>& failNth) {
    int runs = 0;
    for (int n = 1; n <= requests; ++n) {
        SCOPED_TRACE(::testing::Message() << "request " << n << " of " << requests);
        road.arrange();
        bool claimed = false;
        std::string log;
        {
            LogCapture capture;
            EXPECT_TRUE(failNth(n));
            claimed = road.run();
            log = capture.Text();
        }
        ++runs;
        CheckRefusedRun(road, claimed, log, 0);
        if (::testing::Test::HasFailure()) break;
    }
    return runs;
}

// The rows a query reads from one file through a plain connection, each as its texts.
inline std::vector<std::vector<std::wstring>> Rows(const std::wstring& path, const std::wstring& sql,
                                                   const std::vector<std::wstring>& parameters = {}) {
    std::vector<std::vector<std::wstring>> rows;
    Torvan::TVQEL::CTvDatabase db;
    if (!OpenPlain(db, path)) return {{L"<no file>"}};
    Torvan::TVQEL::CTvDbStatement statement(db);
    if (!statement.PrepareBound(sql, parameters)) return {{L"<no table>"}};
    while (statement.Step()) {
        std::vector<std::wstring> row(statement.GetColumnCount());
        for (std::size_t i = 0; i < row.size(); ++i) statement.GetText(static_cast<int>(i), row[i]);
        rows.push_back(std::move(row));
    }
    return rows;
}

using RowSet = std::vector<std::vector<std::wstring>>;

// A record kept in several files, the file read from first: each file holds it as before or as
// after; the record is after only when every file is, and before while the file read from is.
inline Stored Classify(const std::vector<RowSet>& files, const RowSet& before, const RowSet& after) {
    bool allAfter = true;
    for (const RowSet& rows : files) {
        if (rows != before && rows != after) {
            std::string text;
            for (const auto& row : rows) {
                text += "[";
                for (const auto& value : row) text += ::stringutils::ToUtf8(value) + "|";
                text += "]";
            }
            std::printf("a file holds neither the record before nor after: %s\n", text.c_str());
            return Stored::Broken;
        }
        allAfter = allAfter && rows == after;
    }
    if (allAfter) return Stored::After;
    return files.front() == before ? Stored::Before : Stored::Broken;
}

// Prints a road's figures where the test log keeps them.
inline void RecordSweep(const char* road, const SweepFigures& figures) {
    ::testing::Test::RecordProperty(std::string(road) + "_steps", static_cast<int>(figures.steps));
    ::testing::Test::RecordProperty(std::string(road) + "_runs", figures.runs);
    std::printf("sweep %s: steps %llu, kinds %d, runs %d\n", road, static_cast<unsigned long long>(figures.steps),
                figures.kinds, figures.runs);
}

}  // namespace storagetest

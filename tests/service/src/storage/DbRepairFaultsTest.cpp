// The open, check and create paths of the files under a failure at every statement step: a sound
// file that could not be read or checked (locked, a failed read, a full disk) is never deleted,
// rebuilt or copied aside, and the next run opens it as it stands.
#include "storage/DbIntegrityVerdict.h"
#include "storage/DbModel.h"
#include "storage/DbRepair.h"
#include "storage/TvQELDatabase.h"

#include "service/src/storage/StoreFaultSweep.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Torvan::TVQEL;
using namespace storagetest;

namespace {

class DbRepairFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        DbModel model;
        ASSERT_TRUE(model.Init(folder.Path(), {L"core.db", L"pp.db", L"report.db"}));
        ASSERT_TRUE(model.Copy({}, true));
        ASSERT_TRUE(model.Close());
        // Rows of tables a rebuild never carries over: a rebuild would show.
        CTvDatabase db;
        ASSERT_TRUE(OpenPlain(db, folder.File(L"core.db")));
        ASSERT_TRUE(db.Execute(L"INSERT INTO tb_messages VALUES('stored command');"
                               L"INSERT INTO tb_cdcdiscoverycache(nwid,json) VALUES('net','{}')"));
    }

    // The path as the next run meets it: no verdict of this process to trust.
    SweepRoad Road(std::function<bool()> run) {
        SweepRoad road;
        road.file = L"core.db";
        road.arrange = [this] { DbIntegrityVerdict::ForgetPath(folder.File(L"core.db")); };
        road.run = std::move(run);
        road.stored = [this] {
            const RowSet kept = Rows(folder.File(L"core.db"), L"SELECT message FROM tb_messages UNION ALL "
                                                              L"SELECT nwid FROM tb_cdcdiscoverycache");
            const bool whole = kept == RowSet{{L"stored command"}, {L"net"}};
            return whole && !folder.Exists(L"corecorrupt.db") ? Stored::After : Stored::Broken;
        };
        return road;
    }

    TempFolder folder{L"repfault"};
    ActiveConfig config{folder.Path()};
};

}  // namespace

TEST_F(DbRepairFaultsTest, TheStartCheckLeavesAFileItCouldNotCheck) {
    RecordSweep("start check", SweepSteps(Road([this] {
                    Telemetry::SessionWrap session;
                    return DbRepair::Validate(&session, folder.Path());
                })));
}

TEST_F(DbRepairFaultsTest, AStoreOpenLeavesAFileItCouldNotCheck) {
    RecordSweep("store open", SweepSteps(Road([] {
                    CTvQELDatabase db;
                    return db.OpenV2(L"core.db", false, true, L"", false, true);
                })));
}

// The create a maintenance run makes when its first create opened nothing: the existing file is
// opened in place and its tables listed; a listing that failed is no invalid file.
TEST_F(DbRepairFaultsTest, ACreateInPlaceLeavesAFileItCouldNotList) {
    RecordSweep("create in place", SweepSteps(Road([this] {
                    DbModel model;
                    model.Init(folder.Path(), {L"core.db"});
                    const bool created = model.Create(folder.Path(), {L"core.db"}, false);
                    return model.Close() && created;
                })));
}

// The same create meeting another connection's exclusive lock for real: not even the table list
// can be read (the busy wait runs out), and the file is left whole, neither deleted nor rebuilt.
TEST_F(DbRepairFaultsTest, ACreateInPlaceMeetingALockLeavesTheFile) {
    const SweepRoad road = Road({});
    CTvDatabase holder;
    ASSERT_TRUE(OpenPlain(holder, folder.File(L"core.db")));
    ASSERT_TRUE(holder.Execute(L"BEGIN EXCLUSIVE"));
    LogCapture log;
    {
        DbModel model;
        model.Init(folder.Path(), {L"core.db"});
        EXPECT_FALSE(model.Create(folder.Path(), {L"core.db"}, false));
        model.Close();
    }
    ASSERT_TRUE(holder.Execute(L"COMMIT"));
    holder.Close();
    EXPECT_FALSE(log.Contains("deleting file")) << log.Text();
    EXPECT_TRUE(log.Contains("could not be read, left as it is: 5,5,")) << log.Text();
    EXPECT_EQ(road.stored(), Stored::After) << "the file holds its rows";
    CTvQELDatabase db;
    EXPECT_TRUE(db.OpenV2(L"core.db", false, true, L"", false, true));
}

// The discovery rows and the environment under a failure at every statement step: an answer
// stored or expired over an earlier one reports success only when both files took it, leaves no
// second row and no file read from behind its copy, and the next run stores it whole.
#include "discovery/EnvironmentStore.h"
#include "discovery/TvServiceDiscoveryStore.h"

#include "service/src/discovery/DiscoveryTestSupport.h"
#include "service/src/storage/StoreFaultSweep.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using namespace discoverytest;
using namespace storagetest;

namespace {

class DiscoveryStoreFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        request.application_id = W(kSecondApp);
        request.op = L"get";
        oldText = W(Answer(kSecondApp, "100", {{"QEL_Policy", "https://old.test/"}}));
        newText = W(Answer(kSecondApp, "200", {{"QEL_Policy", "https://new.test/"}}));
        ASSERT_TRUE(CTvServiceDiscoveryStore::Store(request, {}, oldText, L"100", L"\"e1\""));
    }
    void Arrange() {
        env.Forget(kSecondApp);
        for (const wchar_t* file : {L"core.db", L"pp.db"})
            ASSERT_TRUE(env.Execute(file,
                                    L"INSERT INTO tb_servicediscovery(routing_params,sdjson,ttl,etag,appid) "
                                    L"VALUES('{}',?,'100','\"e1\"',?)",
                                    {oldText, W(kSecondApp)}));
    }
    std::vector<RowSet> Read() {
        const std::wstring sql = L"SELECT routing_params, sdjson, ttl, etag FROM tb_servicediscovery WHERE appid=?";
        return {Rows(env.Folder().File(L"core.db"), sql, {W(kSecondApp)}),
                Rows(env.Folder().File(L"pp.db"), sql, {W(kSecondApp)})};
    }

    DiscoveryEnvironment env;
    SDRequest request;
    std::wstring oldText, newText;
};

}  // namespace

TEST_F(DiscoveryStoreFaultsTest, EveryStepOfAnAnswerStoredFailingInTurn) {
    const RowSet before = {{L"{}", oldText, L"100", L"\"e1\""}};
    SweepRoad road;
    road.arrange = [&] { Arrange(); };
    road.run = [&] { return CTvServiceDiscoveryStore::Store(request, {{L"a", L"1"}}, newText, L"200", L"\"e2\""); };
    // The row as the store writes it, parameters in its own JSON form.
    road.arrange();
    ASSERT_TRUE(road.run());
    const RowSet after = Read().front();
    ASSERT_EQ(after.size(), 1u);
    ASSERT_EQ(after[0][1], newText);
    road.stored = [&] { return Classify(Read(), before, after); };
    RecordSweep("discovery store", SweepSteps(road));
    // What the store answers after all this is what the files hold.
    SDInfo answer;
    ASSERT_TRUE(CTvServiceDiscoveryStore::Read(request, answer));
    EXPECT_EQ(answer.FirstAppEntry().ttl, L"200");
}

TEST_F(DiscoveryStoreFaultsTest, EveryStepOfAnExpiryFailingInTurn) {
    const RowSet before = {{L"{}", oldText, L"100", L"\"e1\""}};
    const RowSet after = {{L"{}", oldText, L"0", L"\"e1\""}};
    SweepRoad road;
    road.arrange = [&] { Arrange(); };
    road.run = [&] { return CTvServiceDiscoveryStore::ExpireTtl(request); };
    road.stored = [&] { return Classify(Read(), before, after); };
    RecordSweep("discovery expiry", SweepSteps(road));
}

TEST_F(DiscoveryStoreFaultsTest, EveryStepOfTheEnvironmentSetFailingInTurn) {
    SweepRoad road;
    road.arrange = [&] {
        ASSERT_TRUE(env.Execute(L"core.db", L"DELETE FROM tb_environment", {}));
    };
    road.run = [&] { return EnvironmentStore::Set(L"stage.test"); };
    road.stored = [&] {
        const RowSet rows = Rows(env.Folder().File(L"core.db"), L"SELECT env FROM tb_environment");
        if (rows.empty()) return Stored::Before;
        return rows == RowSet{{L"stage.test"}} ? Stored::After : Stored::Broken;
    };
    RecordSweep("environment", SweepSteps(road));
}

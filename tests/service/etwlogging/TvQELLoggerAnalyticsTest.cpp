// The logger's forwarding of log calls to the analytics model of the active configuration.
#include "etwlogging/TvQELLogger.h"

#include "base/EventRecord.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "base/ITvAnalyticsModel.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

using namespace Torvan::TVQEL;

namespace {

// A fake analytics model keeps what Report is given and returns an answer the test can set. The
// fixture puts it into a ModuleConfig and makes that the active one in ModuleConfigHolder, so
// calls on the singleton logger end in m_model.reported, where the tests read them back. Logger
// and holder outlive each test, so SetUp puts both into a known state and TearDown clears the
// holder while the fixture's members still exist.
class RecordingModel : public ITvAnalyticsModel {
public:
    bool Report(EventRecord event) override {
        reported.push_back(event);
        return answer;
    }
    bool GetNextAppToUpload(UploadQueueEntry&) override { return false; }
    bool GetAllAppsToUpload(std::vector<UploadQueueEntry>&) override { return false; }
    bool Upload(const UploadQueueEntry&, CTvErrorInfo&) override { return false; }
    bool HasPendingApps(std::vector<std::wstring>) override { return false; }
    bool Reserved() override { return false; }

    std::vector<EventRecord> reported;
    bool answer = true;
};

class LoggerAnalyticsForwarding : public ::testing::Test {
protected:
    void SetUp() override {
        m_config.m_pAnalyticsModel = &m_model;
        m_config.m_computerName = L"PC-7";
        m_config.m_osName = L"Windows";
        ModuleConfigHolder::Instance().Set(&m_config, true);
        CTvQELLogger::Instance().Enable();
        CTvQELLogger::Instance().SetConfig(0, L"");  // nothing written to a file
    }
    void TearDown() override { ModuleConfigHolder::Instance().Clear(); }

    RecordingModel m_model;
    ModuleConfig m_config;
};

}  // namespace

TEST_F(LoggerAnalyticsForwarding, ForwardedTrackCallReachesTheModelAsAJsonEvent) {
    CTvQELLogger::Instance().Log(true, true, kLogTrack, L"Torvan::TVQEL::X::Y", L"src\\X.cpp", 3, L"E1", L"comp",
                                 L"chan", L"ref", L"resp", L"tracked %d", 5);
    ASSERT_EQ(m_model.reported.size(), 1u);
    const EventRecord& e = m_model.reported[0];
    EXPECT_EQ(e.m_format, EventRecord::kFormatJson);
    EXPECT_EQ(e.m_marker, 1);
    EXPECT_EQ(e.GetApplicationId(), Constants::CoreAppId);
    EXPECT_EQ(e.GetEventType(), L"tracking");
    EXPECT_EQ(e.GetSourceId(), L"NULL");
    EXPECT_EQ(e.m_eventData.at(L"message"), L"tracked 5");
    EXPECT_EQ(e.m_eventData.at(L"machinename"), L"PC-7");
    EXPECT_EQ(e.m_eventData.at(L"component"), L"comp");
    // The channel comes from the call and the platform from m_osName as set in SetUp, so a change
    // to either changes this string.
    EXPECT_EQ(e.m_eventData.at(L"additionalinfo"), L"&Channel=chan qel_version=3.3.122.0 platform=Windows");
}

TEST_F(LoggerAnalyticsForwarding, OnlyForwardedCallsReachTheModelAndItsAnswerIsReturned) {
    // The second argument is the forward flag; without it the model must not be asked, whatever
    // the level.
    CTvQELLogger::Instance().Log(true, false, kLogError, L"M", L"f", 1, L"", L"", L"", L"", L"", L"plain");
    EXPECT_TRUE(m_model.reported.empty());
    m_model.answer = false;
    EXPECT_FALSE(CTvQELLogger::Instance().SendToTelemetry(kLogError, L"M", L"line", L"", L"", L"", L"", L""));
    m_model.answer = true;
    EXPECT_TRUE(CTvQELLogger::Instance().SendToTelemetry(kLogError, L"M", L"line", L"", L"", L"", L"", L""));
    // Both calls count although the first was answered with false, because the model stores an
    // event before it answers.
    ASSERT_EQ(m_model.reported.size(), 2u);
    EXPECT_EQ(m_model.reported[1].GetEventType(), L"exception");
    // An event that is not tracking carries the method name as its component; the component
    // argument was empty here.
    EXPECT_EQ(m_model.reported[1].m_eventData.at(L"component"), L"M");

    // The configuration is already active, so this checks that the logger looks the model up at
    // the time of the call and returns false when there is none.
    m_config.m_pAnalyticsModel = nullptr;
    EXPECT_FALSE(CTvQELLogger::Instance().SendToTelemetry(kLogError, L"M", L"line", L"", L"", L"", L"", L""));
    EXPECT_EQ(m_model.reported.size(), 2u);
}

// The logger's application events as analytics event records: which field goes to which section,
// and the version and platform the additional info carries.
#include "etwlogging/TvQELLogger.h"

#include "base/EventRecord.h"
#include "base/ModuleConfig.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;

// Converts application event records and compares whole sections of the result, so an unexpected
// key fails as surely as a missing one. The active configuration is shared by the process, so both
// tests clear it first and set it only where the platform text is wanted.
TEST(AppEventRecordConversion, EmptyRecordWithAndWithoutActiveConfiguration) {
    auto& holder = ModuleConfigHolder::Instance();
    holder.Clear();
    const AppEventRecord empty;
    // The target starts with another format, another marker and a leftover value, which shows that
    // the conversion replaces what it is given instead of adding to it.
    EventRecord out(EventRecord::kFormatRaw, 9);
    out.SetValue(L"stale", L"x");
    empty.ToEventRecord(out);
    EXPECT_EQ(out.m_format, EventRecord::kFormatJson);
    EXPECT_EQ(out.m_marker, 1);
    // These four keys are written even when empty. The source id and the other data fields are
    // left out until they have a value.
    EXPECT_EQ(out.m_event, (stringutils::StringMap{
                               {L"applicationid", L""}, {L"eventtype", L""}, {L"qel_evtcr_time", L""}, {L"timestamp", L""}}));
    EXPECT_EQ(out.m_eventData, (stringutils::StringMap{{L"additionalinfo", L" qel_version=3.3.122.0"}}));

    ModuleConfig config;
    config.m_osName = L"Windows";
    holder.Set(&config, true);
    empty.ToEventRecord(out);
    EXPECT_EQ(out.m_eventData.at(L"additionalinfo"), L" qel_version=3.3.122.0 platform=Windows");
    // The configuration is a local object, so the holder lets go of it before it disappears.
    holder.Clear();
}

TEST(AppEventRecordConversion, FilledRecordGoesToItsSections) {
    ModuleConfigHolder::Instance().Clear();
    AppEventRecord r;
    r.applicationid = L"app";
    r.eventtype = L"exception";
    // "NULL" is ordinary text here and is carried over unchanged.
    r.sourceid = L"NULL";
    r.timestamp = L"100";
    r.qel_evtcr_time = L"200";
    r.machinename = L"PC";
    r.component = L"comp";
    r.message = L"msg";
    r.url = L"u";
    r.additionalinfo = L"&Channel=c";
    EventRecord out;
    r.ToEventRecord(out);
    EXPECT_EQ(out.m_event, (stringutils::StringMap{{L"applicationid", L"app"},
                                                   {L"eventtype", L"exception"},
                                                   {L"qel_evtcr_time", L"200"},
                                                   {L"sourceid", L"NULL"},
                                                   {L"timestamp", L"100"}}));
    EXPECT_EQ(out.m_eventData, (stringutils::StringMap{{L"additionalinfo", L"&Channel=c qel_version=3.3.122.0"},
                                                       {L"component", L"comp"},
                                                       {L"machinename", L"PC"},
                                                       {L"message", L"msg"},
                                                       {L"url", L"u"}}));
    std::wstring text;
    // A round trip through JSON has to give back the same event data, including the "&" and "=" in
    // the additional info.
    ASSERT_TRUE(out.ToJson(text));
    EventRecord back(EventRecord::kFormatJson);
    ASSERT_TRUE(back.FromJson(text));
    EXPECT_EQ(back.m_eventData, out.m_eventData);
}

// The message-bus publisher with stand-ins of the message-bus library: the topic, the setting
// that keeps the bus off, a signed library publishing, an unsigned copy that is never loaded,
// a library without instance or without its export, one load attempt per process, the
// dispatcher's events reaching the bus, and the message-bus library itself publishing onto the
// stand-in of the outside bus library.
#include "runtime/QelMsgBusImpl.h"

#include "service/etwlogging/EtwTestSupport.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "runtime/QelEventDispatcher.h"
#include "service/src/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

using namespace Torvan::TVQEL;

namespace {

// Every setting the publisher reads in these tests is written under this key, which the fixture's
// RedirectedMachineKey must already have redirected.
constexpr const wchar_t* kProductKey = L"SOFTWARE\\Torvan\\QEL";

std::wstring Env(const wchar_t* name) {
    wchar_t buffer[32767] = {};
    const DWORD length = GetEnvironmentVariableW(name, buffer, 32767);
    // When the buffer is too small the call returns the needed size instead of the copied length,
    // so a length of 32767 or more is treated as no value.
    return std::wstring(buffer, length < 32767 ? length : 0);
}

// A missing counter means no load happened. It is mapped to 0 first because std::stoi throws on an
// empty string.
int Loads() {
    const std::wstring loads = Env(L"QEL_MSGBUS_STANDIN_LOADS");
    return loads.empty() ? 0 : std::stoi(loads);
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

QELEvent::Packet MakePacket(std::wstring category, std::wstring id, std::wstring eventApp, std::wstring data) {
    QELEvent::Packet p;
    // eventApp has to be copied here before the next line moves it away; in the other order
    // ppAppid would receive a moved-from string.
    p.ppAppid = eventApp;
    p.eventAppid = std::move(eventApp);
    p.category = std::move(category);
    p.eventid = std::move(id);
    p.eventdata = std::move(data);
    p.version = L"v1";
    return p;
}

// One telemetry event reduced to what the tests compare. The packet's origin is left out because
// Events() checks it separately.
struct Event {
    std::wstring type, name;
    stringutils::StringMap data;
    bool operator==(const Event& o) const { return type == o.type && name == o.name && data == o.data; }
};

class MsgBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_machine.active());
        // Environment variables belong to the whole process, so records of an earlier test would
        // otherwise be counted in this one. Passing nullptr deletes the variable.
        for (const wchar_t* name : {L"QEL_MSGBUS_STANDIN_LOADS", L"QEL_MSGBUS_STANDIN_PUBLISHED",
                                    L"QEL_MSGBUS_STANDIN_DESTROYED", L"QEL_MSGBUS_STANDIN_ANSWER"})
            SetEnvironmentVariableW(name, nullptr);
        m_config.m_pTelemetrySdk = &m_telemetry;
        ModuleConfigHolder::Instance().Set(&m_config, true);
    }
    // The holder was given the address of m_config, a member of this fixture, so it is cleared
    // before the fixture is destroyed.
    void TearDown() override { ModuleConfigHolder::Instance().Clear(); }

    // Points the install folder at one of the stand-ins ("signed", "unsigned", "noinstance",
    // "nocreate") and sets MessageBusEnabled.
    void Configure(const std::wstring& variant, DWORD enabled = 1) {
        const std::wstring folder = etwtest::ExeFolder() + L"msgbus-fixtures\\" + variant;
        // The byte count includes the terminating null, as REG_SZ data requires. A failed ASSERT
        // leaves only this helper, and the test body carries on.
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, L"InstallDir", REG_SZ, folder.c_str(),
                                  static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        SetEnabled(enabled);
    }
    // Kept apart from Configure so that a test can flip the setting while a publisher is alive.
    void SetEnabled(DWORD enabled) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, L"MessageBusEnabled", REG_DWORD, &enabled,
                                  sizeof(enabled)),
                  ERROR_SUCCESS);
    }
    // The events of the publisher's sessions, in order.
    std::vector<Event> Events() {
        // Flattens the packets into one list, so tests compare the order of events without caring
        // how they were grouped. The origin checks are EXPECTs, so a wrong origin is reported and
        // the list is still returned.
        std::vector<Event> events;
        for (const auto& packet : m_telemetry.Packets()) {
            EXPECT_EQ(packet.origin.appId, Constants::CoreAppId);
            EXPECT_EQ(packet.origin.module, L"messagebus");
            EXPECT_EQ(packet.origin.component, L"messagebus");
            EXPECT_EQ(packet.origin.location, L"Torvan::TVQEL::QelMsgBusImpl::Publish");
            for (const auto& e : packet.events) events.push_back({e.type, e.name, e.data});
        }
        return events;
    }

    etwtest::RedirectedMachineKey m_machine;
    storagetest::FakeTelemetrySdk m_telemetry;
    ModuleConfig m_config;
    storagetest::LogCapture m_log;
};

// The same event is expected for an unsigned library, a missing export and a missing file. Only
// the log text tells these cases apart.
const Event kLoadFailed{L"error", L"QEL MessageBus DLL Load", {{L"MessageBus DLL Status:", L"Load Failed"}}};

}  // namespace

TEST(MsgBusTopic, CategoryEventAndEventApplication) {
    struct Case { QELEvent::Packet packet; const wchar_t* topic; };
    // An empty event application drops its separator as well: the topic ends in "update", not in
    // "update.".
    for (const Case& c : {Case{MakePacket(L"policy", L"update", L"app1", L""), L"QEL.policy.update.app1"},
                          Case{MakePacket(L"policy", L"update", L"", L""), L"QEL.policy.update"}})
        EXPECT_EQ(QelMsgBusImpl::Topic(c.packet), c.topic);
}

TEST_F(MsgBusTest, SignedLibraryPublishesUnderTheTopic) {
    Configure(L"signed");
    {
        // The inner scope ends the publisher before the record of destroyed instances is read.
        QelMsgBusImpl bus;
        EXPECT_TRUE(bus.Publish(MakePacket(L"policy", L"update", L"app1", L"{\"v\":1}")));
        SetEnvironmentVariableW(L"QEL_MSGBUS_STANDIN_ANSWER", L"0");
        EXPECT_FALSE(bus.Publish(MakePacket(L"policy", L"update", L"", L"refused")));
        EXPECT_EQ(Loads(), 1);
        EXPECT_EQ(Env(L"QEL_MSGBUS_STANDIN_DESTROYED"), L"");
    }
    // Each record is sender, topic and data separated by "|" and closed by a newline, in
    // publication order.
    EXPECT_EQ(Env(L"QEL_MSGBUS_STANDIN_PUBLISHED"),
              L"QEL_Core|QEL.policy.update.app1|{\"v\":1}\nQEL_Core|QEL.policy.update|refused\n");
    EXPECT_EQ(Env(L"QEL_MSGBUS_STANDIN_DESTROYED"), L"instance\n") << "the instance ends with the publisher";
    EXPECT_EQ(Events(), (std::vector<Event>{
                            {L"log", L"Message Publish Succeeded", {{L"QEL.policy.update.app1", L"{\"v\":1}"}}},
                            {L"log", L"Message Publish Failed", {{L"QEL.policy.update", L"refused"}}}}));
    EXPECT_TRUE(m_log.Contains("Publishing the message, msgID = QEL.policy.update.app1, data = {\"v\":1}"));
}

TEST_F(MsgBusTest, MessageBusLibraryPublishesOntoTheOutsideBus) {
    Configure(L"real");
    // The module-core install folder, in this process's own machine key, holds the stand-in bus.
    const std::wstring busFolder = etwtest::ExeFolder() + L"msgbus-postway\\signed";
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TORVAN\\PIVOTBAY", L"Install Dir", REG_SZ,
                              busFolder.c_str(), static_cast<DWORD>((busFolder.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    HMODULE bus = nullptr;
    {
        QelMsgBusImpl publisher;
        EXPECT_TRUE(publisher.Publish(MakePacket(L"policy", L"update", L"app1", L"{\"v\":1}")));
        // Kept past the publisher, so that the stand-in's record can be read afterwards.
        ASSERT_TRUE(GetModuleHandleExW(0, (busFolder + L"\\Postway.dll").c_str(), &bus));
        EXPECT_TRUE(publisher.Publish(MakePacket(L"policy", L"update", L"", L"second")));
    }
    auto log = reinterpret_cast<const wchar_t*(__cdecl*)()>(GetProcAddress(bus, "FakePostway_Log"));
    ASSERT_NE(log, nullptr);
    // Copied into a string before FreeLibrary, because the returned pointer may refer to memory of
    // the library being released.
    std::wstring calls = log();
    FreeLibrary(bus);
    // One bus connection from open to close, both messages under the sender "QEL_Core".
    const std::size_t open = calls.find(L"open|");
    // Must stop the test on failure, since the next line computes positions from this offset.
    ASSERT_NE(open, std::wstring::npos) << calls;
    // Takes the text between "open|" (5 characters) and the line end. For "open|7\n" at offset 0
    // the newline is at 6, so the length is 6 - 0 - 5 = 1 and the handle is "7". Searching for
    // this handle below ties both publications and the close to the same connection.
    const std::wstring handle = calls.substr(open + 5, calls.find(L'\n', open) - open - 5);
    EXPECT_NE(calls.find(L"publish|" + handle + L"|QEL.policy.update.app1|QEL_Core|{\"v\":1}\n"), std::wstring::npos)
        << calls;
    EXPECT_NE(calls.find(L"publish|" + handle + L"|QEL.policy.update|QEL_Core|second\n"), std::wstring::npos) << calls;
    EXPECT_NE(calls.find(L"close|" + handle + L"\n"), std::wstring::npos) << calls;
    EXPECT_EQ(Events(), (std::vector<Event>{
                            {L"log", L"Message Publish Succeeded", {{L"QEL.policy.update.app1", L"{\"v\":1}"}}},
                            {L"log", L"Message Publish Succeeded", {{L"QEL.policy.update", L"second"}}}}));
}

TEST_F(MsgBusTest, SwitchedOffLoadsNothingUntilSwitchedOn) {
    Configure(L"signed", 0);
    QelMsgBusImpl bus;
    EXPECT_FALSE(bus.Publish(MakePacket(L"policy", L"update", L"", L"off")));
    EXPECT_FALSE(bus.Publish(MakePacket(L"policy", L"update", L"", L"off")));
    EXPECT_EQ(Loads(), 0);
    EXPECT_TRUE(m_telemetry.Packets().empty()) << "no scope event while the bus is off";
    SetEnabled(1);  // read at every publication
    EXPECT_TRUE(bus.Publish(MakePacket(L"policy", L"update", L"", L"on")));
    // The two refused publications did not use up the publisher's single load attempt.
    EXPECT_EQ(Loads(), 1);
    EXPECT_EQ(Env(L"QEL_MSGBUS_STANDIN_PUBLISHED"), L"QEL_Core|QEL.policy.update|on\n");
}

TEST_F(MsgBusTest, UnsignedLibraryIsNeverLoadedNorTriedAgain) {
    Configure(L"unsigned");
    {
        QelMsgBusImpl bus;
        EXPECT_FALSE(bus.Publish(MakePacket(L"policy", L"update", L"", L"x")));
        EXPECT_FALSE(bus.Publish(MakePacket(L"policy", L"update", L"", L"y")));
    }
    EXPECT_EQ(Loads(), 0);
    // Not even "null" is recorded, unlike in the tests where the library was loaded: no function
    // of the unsigned file ran.
    EXPECT_EQ(Env(L"QEL_MSGBUS_STANDIN_DESTROYED"), L"");
    // The signature message is logged once for two publications, so the second one relies on the
    // remembered failure, while the telemetry event below is still sent both times.
    EXPECT_EQ(Count(m_log.Text(), "TvQELMsgBusDLL.dll is not Torvan signed. So skipping..."), 1u);
    EXPECT_EQ(Events(), (std::vector<Event>{kLoadFailed, kLoadFailed}));
}

TEST_F(MsgBusTest, LibraryWithoutAnInstanceReportsItAtEveryPublication) {
    Configure(L"noinstance");
    {
        QelMsgBusImpl bus;
        EXPECT_FALSE(bus.Publish(MakePacket(L"policy", L"update", L"", L"x")));
        EXPECT_FALSE(bus.Publish(MakePacket(L"policy", L"update", L"", L"y")));
        EXPECT_EQ(Loads(), 1);
    }
    EXPECT_EQ(Env(L"QEL_MSGBUS_STANDIN_DESTROYED"), L"null\n") << "DestroyInstance is called even without one";
    const Event loaded{L"log", L"QEL MessageBus DLL Load", {{L"MessageBus DLL Status:", L"Load Succeeded"}}};
    const Event noInstance{
        L"error", L"Pivotbay MessageBus DLL", {{L"Pivotbay MessageBus DLL Status:", L"Instance Creation Failed"}}};
    // One load yields four events: each publication reports the load state again and then the
    // missing instance.
    EXPECT_EQ(Events(), (std::vector<Event>{loaded, noInstance, loaded, noInstance}));
}

TEST_F(MsgBusTest, LibraryWithoutCreateInstanceStaysLoadedButUnused) {
    Configure(L"nocreate");
    {
        QelMsgBusImpl bus;
        EXPECT_FALSE(bus.Publish(MakePacket(L"policy", L"update", L"", L"x")));
        EXPECT_FALSE(bus.Publish(MakePacket(L"policy", L"update", L"", L"y")));
        EXPECT_EQ(Loads(), 1);
    }
    // DestroyInstance is still called, with null, although CreateInstance could not be found.
    EXPECT_EQ(Env(L"QEL_MSGBUS_STANDIN_DESTROYED"), L"null\n");
    EXPECT_EQ(Count(m_log.Text(),
                    "TvQELMsgBusDLL.dll has some problems, function address could not be obtained."),
              1u);
    // The event says the load failed even though Loads() is 1: a library lacking the export counts
    // as not loaded.
    EXPECT_EQ(Events(), (std::vector<Event>{kLoadFailed, kLoadFailed}));
}

TEST_F(MsgBusTest, NoInstallFolderOrNoFileLoadsNothing) {
    // The first pass has no InstallDir value and the second names a folder that does not exist.
    // Configure, which sets MessageBusEnabled, runs only in the second pass, yet a load-failed
    // event is expected from both.
    for (const bool folderSet : {false, true}) {
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, L"InstallDir");
        if (folderSet) Configure(L"missing-folder");
        // A new publisher for each pass, so the second makes its own load attempt.
        QelMsgBusImpl bus;
        EXPECT_FALSE(bus.Publish(MakePacket(L"policy", L"update", L"", L"x")));
    }
    EXPECT_EQ(Loads(), 0);
    EXPECT_TRUE(m_log.Contains("TvQELMsgBusDLL.dll could not be loaded."));
    EXPECT_EQ(Events(), (std::vector<Event>{kLoadFailed, kLoadFailed}));
}

TEST_F(MsgBusTest, DispatcherPublishesItsEventsThroughTheLibrary) {
    Configure(L"signed");
    storagetest::TempFolder data;
    m_config.m_dataFolder = data.Path();
    QelMsgBusImpl bus;
    // The dispatcher finds the publisher through this pointer. It lives in the inner scope so that
    // it ends before the pointer is cleared and before bus and the data folder go away.
    m_config.m_pMsgBus = &bus;
    {
        QelEventDispatcher dispatcher;
        ASSERT_TRUE(dispatcher.Init([](QELEvent::Packet, QELEvent::Context) { return true; }));
        ASSERT_TRUE(dispatcher.Post(MakePacket(L"internal", L"kept", L"", L"in-process only")));
        ASSERT_TRUE(dispatcher.Post(MakePacket(L"Policy", L"Update", L"App1", L"{}")));
        const std::wstring expected = L"QEL_Core|QEL.policy.update.app1|{}\n";
        // Post returns before the message is necessarily published, so the record is polled, for
        // up to 60000 sleeps of at least 1 ms. The exact comparison also fails if the "internal"
        // event, posted first, reaches the bus.
        for (int i = 0; i < 60000 && Env(L"QEL_MSGBUS_STANDIN_PUBLISHED") != expected; ++i) Sleep(1);
        EXPECT_EQ(Env(L"QEL_MSGBUS_STANDIN_PUBLISHED"), expected) << "only the second event, lower-cased";
    }
    m_config.m_pMsgBus = nullptr;
}

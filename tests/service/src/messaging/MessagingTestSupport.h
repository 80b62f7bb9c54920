// What the messaging tests share: an active configuration whose install folder holds the callback
// host stand-in, a stored device identity, discovery answered from a table of service URLs (the
// simulator's by default), the simulator's Lightstreamer control commands, and a waiting helper.
#pragma once

#include "base/ITvServiceUrlLookup.h"
#include "base/ModuleConfig.h"
#include "cloudsim/CloudSim.h"
#include "security/DeviceEnrollmentStore.h"
#include "service/src/callback/CallbackTestSupport.h"
#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace messagingtest {

// UpdateLine below writes the same id out as a literal, so the two must be changed together.
inline constexpr const wchar_t* kDeviceId = L"DEVICE-1";

// Answers by service name alone and ignores the other arguments. The lock lets a test change the
// table while a service thread reads it.
class FakeUrlLookup : public Torvan::TVQEL::ITvServiceUrlLookup {
public:
    // An unknown service and one set to an empty list look the same to the caller: urls is emptied
    // and the result is false. The last argument is left untouched.
    bool GetServersForService(const std::wstring&, bool, bool, const Torvan::TVQEL::TvComponent*,
                              const std::wstring& serviceName, std::vector<std::wstring>& urls,
                              std::wstring*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_urls.find(serviceName);
        urls = found == m_urls.end() ? std::vector<std::wstring>{} : found->second;
        return !urls.empty();
    }
    void Set(const std::wstring& service, std::vector<std::wstring> urls) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_urls[service] = std::move(urls);
    }

private:
    std::mutex m_mutex;
    std::map<std::wstring, std::vector<std::wstring>> m_urls;
};

// The condition is tested before the deadline, so one that already holds returns without sleeping
// and even a timeout of 0 gets one test. The time spent inside the condition is not cut short, so
// a slow one can run past the timeout.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A stored, valid identity, so that nothing asks the enrollment service.
inline void StoreDevice(const std::wstring& deviceId = kDeviceId) {
    Torvan::TVQEL::DeviceInfo info;
    info.deviceid = deviceId;
    info.tempid = L"NONCE-1";
    info.ttl = L"4102444800";  // 2100
    info.lastEnrollmentTime = L"1700000000";
    info.enrollstatus = L"enrolled";
    // A failed ASSERT returns from this function only; the caller goes on with the failure
    // recorded.
    ASSERT_TRUE(info.Save());
}

// Runs SQL on the database that holds the table.
inline bool RunSql(const wchar_t* table, const std::wstring& sql) {
    Torvan::TVQEL::CTvQELDatabase db;
    // The statement runs only if the database opened, so false can mean either step failed.
    return db.OpenV2(Torvan::TVQEL::GetDatabaseForTable(table), false, true, L"", false, true) && db.Execute(sql);
}

// The environment of one test: configuration, identity, discovery over the simulator.
class MessagingEnvironment {
public:
    // With startSimulator false the configuration and the identity are still set up, but the URL
    // table stays empty, so lookups fail until the test calls Set.
    explicit MessagingEnvironment(bool startSimulator = true) {
        // The configuration now points into this object, so whatever looks up URLs must have ended
        // before the environment is destroyed. A fixture gets this by declaring its service after
        // the environment, as members are destroyed in reverse order.
        Config().m_pServiceUrlLookup = &lookup;
        Config().m_messagingType = 0;
        Config().m_retryInterval = 1;
        Config().m_osName = L"Windows";
        Config().m_deviceType = L"pc";
        Config().m_locale = L"en-us";
        StoreDevice();
        if (!startSimulator) return;
        std::string error;
        started = sim.Start(&error);
        // ASSERT macros return from the function and cannot be used in a constructor, so setup
        // goes on after a failed start; tests check started themselves.
        EXPECT_TRUE(started) << error;
        lookup.Set(L"QEL_Basic_Enroll", {sim.HttpsUrl(L"")});
        lookup.Set(L"QEL_CommandTracker", {sim.HttpsUrl(L"/ct/")});
        lookup.Set(L"QEL_LNS", {sim.HttpsUrl(L"/lns/")});
        lookup.Set(L"QEL_GNS", {sim.HttpsUrl(L"/gns/")});
        lookup.Set(L"QEL_MSG", {sim.HttpsUrl(L"/msg/")});
        // The Lightstreamer address does not come from the lookup table: it is simulator state, a
        // JSON array with one quoted URL.
        State("ls_servers", "[" + cloudsim::JsonQuote(Utf8(sim.HttpsUrl(L"/ls/"))) + "]");
    }

    Torvan::TVQEL::ModuleConfig& Config() { return callbacks.Config(); }

    static std::string Utf8(const std::wstring& text) { return stringutils::ToUtf8(text); }

    void State(const std::string& key, const std::string& json) { ASSERT_TRUE(sim.State(key, json)); }
    // Compares text, not parsed JSON: the single space after the colon has to be there, or a good
    // reply counts as failed.
    bool Ok(const std::string& reply) { return reply.find("\"ok\": true") != std::string::npos; }
    // Builds the command by hand: the lines PROBE and LOOP 0 give "lines":["PROBE","LOOP 0"]. Each
    // line is quoted because update lines carry JSON with quotes of their own.
    bool Push(const std::vector<std::string>& lines) {
        std::string json = "{\"cmd\":\"ls_push\",\"lines\":[";
        for (std::size_t i = 0; i < lines.size(); ++i) json += (i ? "," : "") + cloudsim::JsonQuote(lines[i]);
        return Ok(sim.Command(json + "]}"));
    }
    bool Drop() { return Ok(sim.Command("{\"cmd\":\"ls_drop\"}")); }
    // Both numbers are totals since the simulator started, not what is open now. A LOOP rebind
    // adds a stream but no subscription, so 1,1 becomes 1,2; a new session after END adds one of
    // each and gives 2,3.
    bool WaitLs(int subscriptions, int streams, int timeoutMs = 30000) {
        return Ok(sim.Command("{\"cmd\":\"ls_wait\",\"subscriptions\":" + std::to_string(subscriptions) +
                              ",\"streams\":" + std::to_string(streams) +
                              ",\"timeout_ms\":" + std::to_string(timeoutMs) + "}"));
    }
    std::string LsInfo() { return sim.Command("{\"cmd\":\"ls_info\"}"); }

    // Requests whose path starts with the prefix, in arrival order.
    std::vector<cloudsim::Request> RequestsTo(const std::string& prefix) {
        std::vector<cloudsim::Request> found;
        // rfind with position 0 can match only at the start of the path, so a prefix found further
        // in does not count.
        for (auto& request : sim.Requests())
            if (request.path.rfind(prefix, 0) == 0) found.push_back(request);
        return found;
    }

    callbacktest::CallbackEnvironment callbacks;
    FakeUrlLookup lookup;
    cloudsim::Simulator sim;
    bool started = false;
};

// One update line of table 1: item 1 and the six subscribed fields.
inline std::string UpdateLine(const std::string& id, const std::string& type, const std::string& params) {
    // The id app-7 with type scan and parameters {} gives 1,1|0|DEVICE-1|app-7|scan|0|{}. Nothing
    // is escaped, so a | in an argument would start another field. Empty params leave the last
    // field empty, which stands for the value of the previous update.
    return "1,1|0|DEVICE-1|" + id + "|" + type + "|0|" + params;
}

}  // namespace messagingtest

// Shared pieces of the policy tests: a recording event dispatcher, a discovery stand-in that
// points every service at the cloud simulator, policy texts, and the simulator's policy state.
#pragma once

#include "CloudSim.h"
#include "base/ITvEventDispatcher.h"
#include "base/ITvServiceUrlLookup.h"
#include "base/ModuleConfig.h"
#include "base/StringUtils.h"
#include "runtime/TvComponent.h"
#include "service/src/storage/StorageTestSupport.h"
#include "web/TvWinProxyRetriever.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace policytest {

using Torvan::TVQEL::QELEvent::Packet;

class FakeDispatcher : public Torvan::TVQEL::ITvEventDispatcher {
public:
    bool Register(const Torvan::TVQEL::QELEvent::Registration&) override { return true; }
    bool Unregister(const Torvan::TVQEL::QELEvent::Registration&) override { return true; }
    bool Post(const Packet& packet) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_packets.push_back(packet);
        return true;
    }
    bool InternalRegister(const Torvan::TVQEL::QELEvent::InternalListener&, std::wstring&) override { return true; }
    bool InternalUnregister(const std::wstring&) override { return true; }

    std::vector<Packet> Packets() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packets;
    }
    // "eventid/category/eventAppid" of every packet, in order.
    std::vector<std::wstring> Summary() {
        std::vector<std::wstring> out;
        for (const Packet& p : Packets()) out.push_back(p.eventid + L"/" + p.category + L"/" + p.eventAppid);
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_packets.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<Packet> m_packets;
};

// Answers every lookup with the URLs set for the service name and records what was asked.
class FakeUrlLookup : public Torvan::TVQEL::ITvServiceUrlLookup {
public:
    struct Call {
        std::wstring appId, serviceName, module;
        bool fallBackToCore, staleAllowed;
    };

    bool GetServersForService(const std::wstring& appId, bool fallBackToCore, bool staleAllowed,
                              const Torvan::TVQEL::TvComponent* parent, const std::wstring& serviceName,
                              std::vector<std::wstring>& urls, std::wstring* newServiceName) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back({appId, serviceName, parent ? parent->m_module : L"<none>", fallBackToCore, staleAllowed});
        urls.clear();
        const auto it = m_urls.find(serviceName);
        if (it != m_urls.end()) urls = it->second;
        if (newServiceName && !m_rename.empty()) *newServiceName = m_rename;
        return !urls.empty();
    }

    void Set(const std::wstring& serviceName, std::vector<std::wstring> urls) { m_urls[serviceName] = std::move(urls); }
    void RenameTo(const std::wstring& name) { m_rename = name; }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::map<std::wstring, std::vector<std::wstring>> m_urls;
    std::wstring m_rename;
    std::vector<Call> m_calls;
};

inline long long Now() { return static_cast<long long>(std::time(nullptr)); }
inline std::wstring NowText(long long offset = 0) { return std::to_wstring(Now() + offset); }

// A policy document; `settings` is the inside of "policy_general_settings" (JSON members or empty).
inline std::wstring PolicyText(const std::wstring& id, const std::wstring& settings = L"\"policy_expiry\":\"3600\"") {
    return L"{\"policy_id\":\"" + id + L"\",\"policy_version\":\"1\",\"policy_general_settings\":{" + settings + L"}}";
}

inline std::string Utf8(const std::wstring& text) { return stringutils::ToUtf8(text); }

// A fresh data folder, an active configuration with the fakes wired in, and a running simulator
// whose https origin serves every policy service.
class PolicyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
        auto& c = config.Config();
        c.m_osName = L"Windows";
        c.m_osVersion = L"10.0";
        c.m_locale = L"en-US";
        c.m_deviceType = L"pc";
        c.m_pEventDispatcher = &dispatcher;
        c.m_pServiceUrlLookup = &lookup;
        Torvan::TVQEL::TvWinProxyRetriever::GetProxyRecord().Publish(Torvan::TVQEL::ProxySettings{});
        lookup.Set(L"QEL_Policy", {sim.HttpsUrl(L"/")});
        lookup.Set(L"QEL_Policy_Orch", {sim.HttpsUrl(L"/orch/")});
        lookup.Set(L"QEL_Custom_Policy", {sim.HttpsUrl(L"/")});
    }

    // Replaces the simulator's state `key` ("policies" or "custompolicies") with the JSON object text.
    void SetState(const std::string& key, const std::string& json) {
        const std::string reply = sim.Command("{\"cmd\":\"state\",\"key\":\"" + key + "\",\"value\":" + json + "}");
        ASSERT_NE(reply.find("\"ok\": true"), std::string::npos) << reply;
    }

    // Requests that reached a policy service.
    std::vector<cloudsim::Request> PolicyRequests(const std::string& path = "Policy/GetConfig") {
        std::vector<cloudsim::Request> out;
        for (const auto& r : sim.Requests())
            if (r.path.size() >= path.size() && r.path.compare(r.path.size() - path.size(), path.size(), path) == 0)
                out.push_back(r);
        return out;
    }

    static std::wstring NewAppId() { return stringutils::NewGuidString(); }

    cloudsim::Simulator sim;
    storagetest::TempFolder folder{L"policy"};
    storagetest::ActiveConfig config{folder.Path()};
    FakeDispatcher dispatcher;
    FakeUrlLookup lookup;
};

}  // namespace policytest

// Shared pieces of the discovery tests: an active configuration over a fresh data folder, answer
// texts in the discovery service's format, direct looks at tb_servicediscovery, and the simulator
// scripted as the discovery service.
#pragma once

#include "CloudSim.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "security/DeviceEnrollmentStore.h"
#include "service/src/storage/StorageTestSupport.h"
#include "storage/TvDatabase.h"
#include "storage/TvDbRowCache.h"
#include "storage/TvQELDatabase.h"
#include "web/TvWinProxyRetriever.h"

#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace discoverytest {

using Services = std::vector<std::pair<std::string, std::string>>;  // service name, primary URL

inline constexpr const char* kCoreApp = "e4924ad0-c513-11e3-be43-ef8523d0c858";
inline constexpr const char* kSecondApp = "19d9d9d8-49be-4624-9925-78b60551327c";
inline constexpr const char* kKrvApp = "d2a94b5c-2ddd-4917-b9ab-c4c01fcc4a43";

inline std::wstring W(const std::string& text) { return stringutils::FromUtf8(text); }
inline std::string U(const std::wstring& text) { return stringutils::ToUtf8(text); }

inline long long Now() { return static_cast<long long>(std::time(nullptr)); }

// One application entry in the answer format, as JSON text (UTF-8).
inline std::string Entry(const std::string& appId, const std::string& ttl, const Services& services,
                         const std::string& extraMembers = "") {
    std::string urls;
    for (const auto& [name, url] : services) {
        if (!urls.empty()) urls += ",";
        urls += "{\"service_name\":" + cloudsim::JsonQuote(name) + ",\"primary_url\":" + cloudsim::JsonQuote(url) +
                ",\"secondary_url\":null,\"refresh_type\":\"\",\"additional_params\":{\"retry_type\":\"\","
                "\"http_method\":\"POST\",\"randomize\":\"false\"}}";
    }
    return "{\"application_id\":" + cloudsim::JsonQuote(appId) + ",\"ttl\":" + cloudsim::JsonQuote(ttl) +
           ",\"profile_status\":\"active\"" + extraMembers + ",\"urls\":[" + urls + "]}";
}

inline std::string Answer(const std::string& appId, const std::string& ttl, const Services& services) {
    return "[" + Entry(appId, ttl, services) + "]";
}

// The discovery data of one test: a data folder of its own, made the active configuration.
class DiscoveryEnvironment {
public:
    DiscoveryEnvironment() {
        m_config.Config().m_osName = L"Windows";
        m_config.Config().m_locale = L"en-US";
        Torvan::TVQEL::TvWinProxyRetriever::GetProxyRecord().Publish(Torvan::TVQEL::ProxySettings{});
    }

    storagetest::ActiveConfig& Config() { return m_config; }
    const storagetest::TempFolder& Folder() const { return m_folder; }

    // A look at one file behind the stores' back (the file is made from its script when missing).
    std::vector<std::wstring> Row(const std::wstring& file, const std::string& appId) {
        Torvan::TVQEL::CTvQELDatabase db;
        std::vector<std::wstring> row;
        if (!Open(db, file)) return row;
        db.QueryRow(L"SELECT routing_params, sdjson, ttl, etag FROM tb_servicediscovery WHERE appid=?", {W(appId)},
                    row);
        return row;
    }
    long long RowCount(const std::wstring& file, const std::string& appId) {
        Torvan::TVQEL::CTvQELDatabase db;
        if (!Open(db, file)) return -1;
        return std::stoll(storagetest::ReadOne(db, L"SELECT COUNT(*) FROM tb_servicediscovery WHERE appid=?",
                                               {W(appId)}));
    }
    bool Execute(const std::wstring& file, const std::wstring& sql, const std::vector<std::wstring>& parameters) {
        Torvan::TVQEL::CTvQELDatabase db;
        return Open(db, file) && db.ExecuteBound(sql, parameters);
    }

    // The application as if discovery had never seen it: no rows, nothing cached.
    void Forget(const std::string& appId) {
        Torvan::TVQEL::CTvDbRowCache::ServiceDiscoveryCache().Remove(Torvan::TVQEL::Constants::TB_SERVICEDISCOVERY,
                                                                     W(appId));
        for (const wchar_t* file : {L"core.db", L"pp.db"})
            Execute(file, L"DELETE FROM tb_servicediscovery WHERE appid=?", {W(appId)});
    }

    static void StoreIdentity(const std::wstring& deviceId, const std::wstring& nonce) {
        Torvan::TVQEL::DeviceInfo device;
        device.deviceid = deviceId;
        device.tempid = nonce;
        device.ttl = std::to_wstring(Now() + 86400);
        device.lastEnrollmentTime = std::to_wstring(Now());
        device.enrollstatus = L"enrolled";
        device.Save();
    }

private:
    static bool Open(Torvan::TVQEL::CTvQELDatabase& db, const std::wstring& file) {
        return db.OpenV2(file, false, true, L"", false, true);
    }

    storagetest::TempFolder m_folder{L"sd"};
    storagetest::ActiveConfig m_config{m_folder.Path()};
};

// The simulator's discovery script (see tests/cloudsim/endpoints/applicationurls.py).
struct Script {
    std::string answer;   // JSON text of the answer; ignored when `body` is set
    std::string answers;  // JSON object text: an answer per application id, before `answer`
    std::string body;    // raw body text
    bool rawBody = false;
    std::string etag;
    int maxAge = -1;
    int status = 200;
    int mismatch = 0;

    std::string ToJson() const {
        std::string json = "{\"status\":" + std::to_string(status);
        if (rawBody) json += ",\"body\":" + cloudsim::JsonQuote(body);
        if (!rawBody && !answer.empty()) json += ",\"answer\":" + answer;
        if (!answers.empty()) json += ",\"answers\":" + answers;
        if (!etag.empty()) json += ",\"etag\":" + cloudsim::JsonQuote(etag);
        if (maxAge >= 0) json += ",\"max_age\":" + std::to_string(maxAge);
        if (mismatch) json += ",\"mismatch\":" + std::to_string(mismatch);
        return json + "}";
    }
};

inline std::vector<cloudsim::Request> DiscoveryRequests(cloudsim::Simulator& sim) {
    std::vector<cloudsim::Request> out;
    for (auto& r : sim.Requests("named"))
        if (r.path == "/applicationurls") out.push_back(std::move(r));
    return out;
}

}  // namespace discoverytest

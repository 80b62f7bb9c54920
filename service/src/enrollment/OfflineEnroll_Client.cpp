/*
 * Decides whether an installation may make its own client id, and builds that id. The decision
 * narrows step by step: the application must be on the allowed list, the installation must have a
 * software id, and that id's hash bucket must fall within the rollout percentage. Generate runs on
 * its own and does not repeat the decision, so callers ask ShouldGenerateOfflineId first if the
 * limits are to hold.
 */
#include "enrollment/OfflineEnroll_Client.h"

#include "base/Crypto.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "enrollment/EnrollLogText.h"
#include "etwlogging/TvQELLogger.h"
#include "security/TvTokenKeyStore.h"

#include <cwctype>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kShouldLocation = L"Torvan::TVQEL::OfflineEnrollment::Client::ShouldGenerateOfflineId";
constexpr const wchar_t* kGenerateLocation = L"Torvan::TVQEL::OfflineEnrollment::Client::Generate";
constexpr std::int32_t kDefaultThrottlePercent = 20;

std::wstring ToUpperCase(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

bool IsOfflineEnrollmentApp(const std::wstring& appId) {
    for (const wchar_t* allowed : Constants::kOfflineEnrollmentAppIds)
        if (stringutils::EqualsNoCase(appId, allowed)) return true;
    return false;
}

}  // namespace

// The texts are joined without a separator, so ("ab", "c") and ("a", "bc") share a bucket.
// Multiplying before the XOR is what makes this FNV-1; swapping the two steps would move
// installations to other buckets.
std::uint32_t OfflineRolloutBucket(const std::wstring& a, const std::wstring& b) {
    std::uint32_t hash = 2166136261u;
    // The bytes must be unsigned: a sign-extended byte from 0x80 up would also flip the upper 24
    // bits of the hash.
    for (const unsigned char byte : stringutils::ToUtf8(a + b)) {
        hash *= 16777619u;
        hash ^= byte;
    }
    return hash % 100u + 1u;
}

namespace OfflineEnrollment {

bool Client::ShouldGenerateOfflineId(const std::wstring& appId, std::int32_t throttlePercent) {
    if (!IsOfflineEnrollmentApp(appId)) {
        QELLOG_INFO(kShouldLocation, L"Offline enrollment is not enabled for appid %s", appId.c_str());
        return false;
    }
    std::wstring softwareId;
    {
        // The id is copied under the lock, so the hashing and logging below run without holding
        // it.
        const ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        softwareId = config.m_softwareId;
    }
    // Without this check, installations lacking an id would all hash to one bucket and be let in
    // or kept out together.
    if (softwareId.empty()) {
        QELLOG_ERROR(kShouldLocation, L"Software Id is empty, returning offline enrollment feature as not enabled");
        return false;
    }
    const std::uint32_t bucket = OfflineRolloutBucket(softwareId, L"offline_enrollment");
    const std::int32_t threshold =
        throttlePercent >= 1 && throttlePercent <= 100 ? throttlePercent : kDefaultThrottlePercent;
    // A threshold of 20 admits buckets 1 to 20, about a fifth of installations, and 100 admits
    // all. Raising the percentage keeps those already admitted, since a bucket never moves.
    return bucket <= static_cast<std::uint32_t>(threshold);
}

Client::Client(std::function<std::wstring()> newGuid)
    : m_newGuid(newGuid ? std::move(newGuid) : [] { return stringutils::NewGuidString(); }) {}

bool Client::Generate(std::wstring& deviceId, std::wstring& tempId) {
    CTvTokenKeyStore keys;
    keys.Load(Constants::CoreAppId);
    if (keys.m_sharedKey.empty()) {
        QELLOG_ERROR(kGenerateLocation, L"m_SharedKey empty.so failed ");
        return false;
    }
    // Upper case comes before hashing because the digest covers the exact characters that end up
    // in the id.
    const std::wstring upper = ToUpperCase(m_newGuid());
    if (upper.empty()) {
        QELLOG_ERROR(kGenerateLocation, L"main guid generation empty.so failed ");
        return false;
    }
    const std::wstring guid = stringutils::ReplaceAll(upper, L"-", L"");

    std::wstring digest;
    try {
        const std::string input = stringutils::ToUtf8(guid + keys.m_sharedKey);
        Crypto::Hash hash;
        const Crypto::Bytes hex = hash.ComputeHex(Crypto::Bytes(input.begin(), input.end()));
        digest.assign(hex.begin(), hex.end());
    } catch (const Crypto::Error& error) {
        QELLOG_ERROR(kGenerateLocation, L"digest of the offline clientid failed: %s", error.Message().c_str());
        return false;
    }
    // substr would quietly return fewer characters from a short digest and so produce an id of the
    // wrong length.
    if (digest.size() < 10) {
        QELLOG_ERROR(kGenerateLocation, L"digest of the offline clientid is too short");
        return false;
    }
    deviceId = guid + L"-" + digest.substr(0, 10) + guid.substr(0, 2);
    // The tempid is only the first nonce the server sees with the id; it is taken as it comes.
    tempId = ToUpperCase(m_newGuid());
    QELLOG_INFO(kGenerateLocation, L"Offline clientid has been generated %s", MaskedId(deviceId).c_str());
    return true;
}

}  // namespace OfflineEnrollment
}  // namespace Torvan::TVQEL

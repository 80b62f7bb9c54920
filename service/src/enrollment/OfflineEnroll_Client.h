// The client id a device may make for itself when the server cannot give one: allowed only for a
// few applications and a configurable share of installations, and checkable by the server through
// a short digest of the core application's shared key.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Torvan::TVQEL {

// 1..100, stable for a given pair of texts: the 32-bit FNV-1 hash of the UTF-8 bytes of a + b,
// modulo 100, plus 1.
std::uint32_t OfflineRolloutBucket(const std::wstring& a, const std::wstring& b);

namespace OfflineEnrollment {

class Client {
public:
    // `newGuid` makes the GUID texts of the id and the tempid (a new random one each call by default).
    explicit Client(std::function<std::wstring()> newGuid = {});

    // `throttlePercent` outside 1..100 counts as 20.
    bool ShouldGenerateOfflineId(const std::wstring& appId, std::int32_t throttlePercent);
    // A 45-character id (32 hex digits, "-", 10 digest characters, the id's first two characters)
    // and an upper-case GUID tempid; the outputs change only on success.
    bool Generate(std::wstring& deviceId, std::wstring& tempId);

private:
    std::function<std::wstring()> m_newGuid;
};

}  // namespace OfflineEnrollment
}  // namespace Torvan::TVQEL

// The client that gives the device its client id and keeps it valid: it returns the stored
// identity, or, under the process-wide enrollment mutex, obtains, renews or registers it with the
// basic-enrollment service ("QEL_Basic_Enroll") and, where allowed, makes an offline one.
#pragma once

#include "base/TvErrorInfo.h"
#include "enrollment/EnrollMessages.h"
#include "runtime/TvComponent.h"
#include "security/DeviceEnrollmentStore.h"

#include <cstdint>
#include <string>
#include <vector>

#ifndef QEL_ENROLLMENT_MAX_NONCE_COUNT
#define QEL_ENROLLMENT_MAX_NONCE_COUNT 100
#endif

namespace Torvan::TVQEL::BasicEnrollment {

inline constexpr const wchar_t* kServiceName = L"QEL_Basic_Enroll";
inline constexpr const wchar_t* kSyncPath = L"/SyncClientId";
inline constexpr const wchar_t* kRegisterOfflinePath = L"/RegisterOffline";
inline constexpr std::int32_t kDefaultMaxNonceCount = 10;
// The most nonce proposals kept and sent, whatever the policy's "maxnonce_count" asks: every
// unanswered renewal adds one, and each one lengthens every later request body.
inline constexpr std::int32_t kMaxNonceCountLimit = QEL_ENROLLMENT_MAX_NONCE_COUNT;
static_assert(kMaxNonceCountLimit >= kDefaultMaxNonceCount, "the nonce limit is below the default count");

class WebClient : public TvComponent {
public:
    // An empty application id means the core application. Cache-only clients never talk to the
    // server; only offline-allowed clients may end with an offline id.
    WebClient(std::wstring appId, bool cacheOnly, bool offlineAllowed);
    WebClient(const WebClient&) = delete;
    WebClient& operator=(const WebClient&) = delete;

    // True when the record holds a client id and a nonce afterwards (a failed renewal keeps the
    // stored identity and still answers true).
    bool GetEnrollInfo(DeviceInfo& info);
    bool GetDeviceId(std::wstring& deviceId);
    bool GetLastError(CTvErrorInfo& error) const;
    bool IsOfflineEnabled() const { return m_offlineAllowed; }

    // The steps of GetEnrollInfo, open for tests; each leaves the record unchanged on failure.
    bool HandleBasicSync(DeviceInfo& info);
    bool HandleOfflineSync(DeviceInfo& info);
    bool GenerateOffline(DeviceInfo& info);
    // Stores the server's answer kept from a refused store; `info` becomes the server's identity.
    bool StorePendingIdentity(DeviceInfo& info);
    // False when the stored proposals could not be read or a new one could not be kept: a request
    // then would present a list the server may not accept, or propose a nonce the device forgets.
    bool FillNonceInfo(const DeviceInfo& info, EnrollRequest& request);
    bool SyncWithServer(const std::wstring& path, EnrollRequest request, EnrollResponse& answer);
    void StoreClientId(std::wstring clientId);
    // Queues the device-id callbacks and counts the change.
    void HandleDeviceIdFlip(std::wstring oldId, std::wstring newId);
    void updateFlipCount();

    // Takes over the caller's module text and background flag.
    void SetParent(const TvComponent& parent);

    // What GetEnrollInfo set up, for tests.
    const std::vector<std::wstring>& ServerUrls() const { return m_serverUrls; }
    std::int32_t MaxNonceCount() const { return m_maxNonceCount; }
    void SetServerUrls(std::vector<std::wstring> urls) { m_serverUrls = std::move(urls); }
    void SetMaxNonceCount(std::int32_t count) { m_maxNonceCount = count; }

private:
    // Stores the answer as the new identity; false (record unchanged) when it cannot be saved.
    bool StoreIdentity(DeviceInfo& info, const EnrollResponse& answer, EnrollStatus status);

    CTvErrorInfo m_lastError;
    std::wstring m_appId;
    std::vector<std::wstring> m_serverUrls;
    std::int32_t m_maxNonceCount = kDefaultMaxNonceCount;
    bool m_offlineAllowed;
    bool m_cacheOnly;
};

}  // namespace Torvan::TVQEL::BasicEnrollment

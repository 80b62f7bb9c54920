/*
 * Builds a WebClient behind the ITvBasicEnrollmentClient interface, so callers depend on the
 * interface alone. The parent is read during construction and may be null; the pointer itself is
 * not kept.
 */
#include "enrollment/BasicEnrollClientAdapter.h"

namespace Torvan::TVQEL::BasicEnrollment {

ClientAdapter::ClientAdapter(std::wstring appId, bool cacheOnly, bool offlineAllowed, const TvComponent* parent)
    : m_client(std::move(appId), cacheOnly, offlineAllowed) {
    if (parent) m_client.SetParent(*parent);
}

std::unique_ptr<ITvBasicEnrollmentClient> ClientAdapter::Create(const std::wstring& appId, bool cacheOnly,
                                                                bool offlineAllowed, const TvComponent* parent) {
    return std::make_unique<ClientAdapter>(appId, cacheOnly, offlineAllowed, parent);
}

}  // namespace Torvan::TVQEL::BasicEnrollment

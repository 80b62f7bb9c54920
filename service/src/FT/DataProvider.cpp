/*
 * Holds a provider's policy and runs its collection functions, copying the pairs of each delivered
 * item into the caller's list. Without a policy nothing runs and the answer is 1.
 */
#include "FT/DataProvider.h"

#include "FT/DataItem.h"
#include "etwlogging/TvQELLogger.h"

namespace DAClient {

namespace {
constexpr wchar_t kMethod[] = L"DAClient::CDataProvider::GetSerializedData";
}

bool CDataProvider::SetPolicy(TSafePtr<IPolicy> policy) {
    m_policy = policy;
    return !m_policy;
}

void CDataProvider::ReleasePolicy() { m_policy.Reset(); }

std::uint32_t CDataProvider::RunCollection(const wchar_t* startMessage, std::initializer_list<CollectFunction> functions,
                                           ItemList& out) {
    QELLOG_INFO(kMethod, L"%ls", startMessage);
    if (!m_policy) {
        QELLOG_INFO(kMethod, L"policy is empty.so dont go further");
        return 1;
    }
    m_functions.insert(m_functions.end(), functions.begin(), functions.end());
    std::uint32_t status = 1;
    for (const auto& function : m_functions) {
        TSafePtr<IDataItem> item;
        // A failed function is skipped and the rest still run; one success is enough for status 0.
        if (function(item) != 0) continue;
        // IDataItem offers no way to read pairs back, hence the cast. An empty item gives null and
        // adds nothing.
        if (auto* data = dynamic_cast<CDataItem*>(item.Get())) {
            out.insert(out.end(), data->Items().begin(), data->Items().end());
            status = 0;
        }
    }
    return status;
}

}  // namespace DAClient

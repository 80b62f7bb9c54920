// One context upload: finds the context-enrollment service, gathers the device data items the core
// policy asks for, the model's context map, the partner values, the applications' feature states,
// enrollment data and states, posts them to "/SyncContext" and announces the document as the event
// "contextdata". Built on the stack for one upload.
#pragma once

#include "base/TvErrorInfo.h"
#include "runtime/TvComponent.h"

#include <map>
#include <string>
#include <vector>

namespace Torvan::TVQEL::ContextEnrollment {

class WebClient : public TvComponent {
public:
    // An empty application id works for the core application.
    explicit WebClient(std::wstring appId);

    void SetParent(const TvComponent& parent);
    void SetContext(std::map<std::wstring, std::wstring> context) { m_context = std::move(context); }
    // True when one URL accepted the request.
    bool DoEnroll();
    bool GetLastError(CTvErrorInfo& error);
    bool GetDeviceId(std::wstring& deviceId);
    // The request document; empty when no item could be gathered.
    std::wstring PrepareJson(const std::wstring& clientId);
    void PopulateFeatureStatusMapFromPolicyTable();
    std::wstring GetFeatureStatus(const std::wstring& appId);
    void PostDataForCallback(const std::wstring& text);

    // The item names of the last DoEnroll, for tests.
    const std::vector<std::wstring>& ItemNames() const { return m_itemNames; }
    void SetItemNames(std::vector<std::wstring> names) { m_itemNames = std::move(names); }

private:
    void ResetLastError();

    std::wstring m_appId;
    CTvErrorInfo m_lastError;
    std::map<std::wstring, std::wstring> m_context;
    std::vector<std::wstring> m_itemNames;
    std::map<std::wstring, std::wstring> m_featureStatus;
};

}  // namespace Torvan::TVQEL::ContextEnrollment

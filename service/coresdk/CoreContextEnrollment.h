// The core SDK objects' calls into the context-enrollment model, and the property store that the
// layers below policy reach through the module configuration.
#pragma once

#include "base/ITvPropertyStore.h"
#include "coresdk/CoreSdkServices.h"

namespace Torvan::TVQEL {

class CoreContextEnrollment : public ITvCoreContextEnrollment {
public:
    static CoreContextEnrollment& Instance();

    void UpdatePartner(const std::wstring& appId) override;
    bool UpdateAppStatus(const std::wstring& appId, const std::wstring& state) override;
    bool UpdateEnrollmentParams(const std::wstring& appId, const std::wstring& dataJson, bool replace) override;
    bool GetEnrollmentData(const std::wstring& appId, std::wstring& dataJson) override;
    bool UpdateNetwork(const ActiveNetwork& network) override;
    bool ForceSync(CTvErrorInfo& error, const std::wstring& trigger) override;
};

class CorePropertyStore : public ITvPropertyStore {
public:
    static CorePropertyStore& Instance();

    bool Get(const std::wstring& name, std::wstring& value) override;
    bool Set(const std::wstring& name, const std::wstring& value) override;
};

}  // namespace Torvan::TVQEL

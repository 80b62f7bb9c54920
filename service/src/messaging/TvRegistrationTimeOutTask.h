// Removes the registrations of the application whose timed registration runs out first; the
// scheduler asks it when that is due. It takes itself off the scheduler once no timed
// registration is left.
#pragma once

#include "runtime/TvScheduledTask.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Torvan::TVQEL {

class CTvRegistrationTimeOutTask : public CTvScheduledTask {
public:
    // `now` gives seconds since 1970; the calendar clock unless a test gives its own.
    explicit CTvRegistrationTimeOutTask(std::function<std::int64_t()> now = {});

    std::int64_t GetFrequency() override;
    std::int32_t Execute() override;
    std::wstring GetName() override { return L"RegTimeoutTask"; }
    bool UsesPersistedLastExecution() override { return false; }
    bool IsRefCounted() override { return true; }

    // The application chosen by the last GetFrequency.
    std::wstring AppId() const { return m_appId; }

private:
    std::function<std::int64_t()> m_now;
    std::wstring m_appId;
};

}  // namespace Torvan::TVQEL

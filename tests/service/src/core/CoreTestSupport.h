// Test helpers of the service core: a module root whose SDK objects can be made to fail or block,
// a power status of our choosing, and product-key values restored after the test.
#pragma once

#include "base/QELConstants.h"
#include "core/TvPowerPlatform.h"
#include "core/TvServiceModule.h"

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace coretest {

using namespace Torvan::TVQEL;

// What the fake module was asked to do, in order.
// The process's multithreaded COM apartment for the scope, as the host program sets it up before
// the service starts (the service registers its class objects there).
struct ComApartment {
    ComApartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    ~ComApartment() { CoUninitialize(); }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
};

struct ModuleJournal {
    std::vector<std::string> calls;
    bool Has(const std::string& call) const {
        for (const auto& c : calls)
            if (c == call) return true;
        return false;
    }
    int Count(const std::string& call) const {
        int n = 0;
        for (const auto& c : calls) n += c == call;
        return n;
    }
};

class FakeModule : public ITvServiceModule {
public:
    bool coreSetupAvailable = true;
    bool integrityOk = true;
    bool coreSdkAvailable = true;
    bool controlAvailable = true;
    bool startServicesOk = true;
    bool messageService = true;
    bool setupResult = true;
    // Runs inside the integrity check, so a test can hold a Start there.
    std::function<void()> duringIntegrityCheck;
    ModuleJournal journal;
    std::atomic<int> pausedSeconds{0};
    // What the cloud data SDK answers: whether discovery is in use, and the SDK itself (none when null).
    bool discoveryEnabled = false;
    ITvCdcSdk* cdcSdk = nullptr;

    bool Init(const ModuleConfig&) override {
        journal.calls.push_back("Init");
        return true;
    }
    void Deinit() override { journal.calls.push_back("Deinit"); }

    std::shared_ptr<ITvCoreSetupOps> GetCoreSetup() override {
        if (!coreSetupAvailable) return nullptr;
        return std::make_shared<Setup>(*this);
    }
    std::shared_ptr<ITvCoreSdkOps> GetCoreSdk() override {
        if (!coreSdkAvailable) return nullptr;
        return std::make_shared<CoreSdk>(*this);
    }
    std::shared_ptr<ITvSdkReference> GetMsgSdk() override { return std::make_shared<ITvSdkReference>(); }
    std::shared_ptr<ITvCdcSdkOps> GetCdcSdk() override { return std::make_shared<Cdc>(*this); }
    std::shared_ptr<ITvSdkReference> GetCacheSdk() override { return std::make_shared<ITvSdkReference>(); }
    std::shared_ptr<ITvServiceControlOps> GetServiceControl() override {
        if (!controlAvailable) return nullptr;
        return std::make_shared<Control>(*this);
    }

private:
    struct Setup : ITvCoreSetupOps {
        explicit Setup(FakeModule& m) : m(m) {}
        bool PerformDBIntegrityCheck() override {
            m.journal.calls.push_back("IntegrityCheck");
            if (m.duringIntegrityCheck) m.duringIntegrityCheck();
            return m.integrityOk;
        }
        bool SyncClientIdFromSparrowSDK() override { return Note("SyncClientId"); }
        bool UpdateAppState(const std::wstring& appId) override {
            return Note("UpdateAppState " + std::string(appId.begin(), appId.end()));
        }
        bool ForceContextSync(const std::wstring&) override { return Note("ForceContextSync"); }
        bool UploadInstruData() override { return Note("UploadInstruData"); }
        bool UploadUninstallData() override { return Note("UploadUninstallData"); }
        bool SetEnvironment(const std::wstring&) override { return Note("SetEnvironment"); }
        bool BackupDB(const std::wstring&) override { return Note("BackupDB"); }
        bool RestoreDB(const std::wstring&) override { return Note("RestoreDB"); }
        bool ReportCriticalError(const std::wstring& message, const std::wstring& module, std::int64_t time) override {
            return Note("Report " + std::string(message.begin(), message.end()) + "|" +
                        std::string(module.begin(), module.end()) + "|" + std::to_string(time));
        }
        bool Note(const std::string& call) {
            m.journal.calls.push_back(call);
            return m.setupResult;
        }
        FakeModule& m;
    };
    struct CoreSdk : ITvCoreSdkOps {
        explicit CoreSdk(FakeModule& m) : m(m) {}
        bool EnrollSelf(ActiveNetwork) override {
            m.journal.calls.push_back("EnrollSelf");
            return true;
        }
        FakeModule& m;
    };
    struct Cdc : ITvCdcSdkOps {
        explicit Cdc(FakeModule& m) : m(m) {}
        bool IsDiscoveryEnabled() override { return m.discoveryEnabled; }
        TSafePtr<ITvCdcSdk> Sdk() override { return m.cdcSdk; }
        FakeModule& m;
    };
    struct Control : ITvServiceControlOps {
        explicit Control(FakeModule& m) : m(m) {}
        bool StartServices() override {
            m.journal.calls.push_back("StartServices");
            return m.startServicesOk;
        }
        void StopServices() override { m.journal.calls.push_back("StopServices"); }
        void PauseScheduler(std::int32_t seconds) override {
            m.journal.calls.push_back("PauseScheduler");
            m.pausedSeconds = seconds;
        }
        bool SetMessageServiceEnabled(bool enabled) override {
            m.journal.calls.push_back(enabled ? "EnableMessaging" : "DisableMessaging");
            return m.messageService;
        }
        FakeModule& m;
    };
};

// A power status of the test's choosing for as long as the object lives.
class FakePower : public ITvPowerStatusSource {
public:
    FakePower(BYTE acLine, BYTE percent, BYTE batteryFlag = 1) {
        status.ACLineStatus = acLine;
        status.BatteryLifePercent = percent;
        status.BatteryFlag = batteryFlag;
        m_previous = ReplacePowerStatusSource(this);
    }
    ~FakePower() { ReplacePowerStatusSource(m_previous); }
    BOOL GetSystemPowerStatus(SYSTEM_POWER_STATUS& out) override {
        if (duringRead) duringRead();
        out = status;
        return TRUE;
    }
    SYSTEM_POWER_STATUS status{};
    // Runs inside each read, so a test can deliver a second power event while the first is handled.
    std::function<void()> duringRead;

private:
    ITvPowerStatusSource* m_previous = nullptr;
};

// A DWORD or string value of the product key, put back as it was when the object goes.
class ProductValue {
public:
    explicit ProductValue(std::wstring name) : m_name(std::move(name)) {
        DWORD size = sizeof(m_saved);
        m_had = RegGetValueW(HKEY_LOCAL_MACHINE, Constants::kProductRegPath, m_name.c_str(), RRF_RT_ANY, &m_type,
                             m_saved, &size) == ERROR_SUCCESS;
        m_size = size;
    }
    ~ProductValue() {
        if (m_had)
            RegSetKeyValueW(HKEY_LOCAL_MACHINE, Constants::kProductRegPath, m_name.c_str(), m_type, m_saved, m_size);
        else
            RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, Constants::kProductRegPath, m_name.c_str());
    }
    void SetDword(DWORD value) {
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, Constants::kProductRegPath, m_name.c_str(), REG_DWORD, &value,
                        sizeof(value));
    }
    void SetString(const std::wstring& value) {
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, Constants::kProductRegPath, m_name.c_str(), REG_SZ, value.c_str(),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    void Delete() { RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, Constants::kProductRegPath, m_name.c_str()); }

private:
    std::wstring m_name;
    bool m_had = false;
    DWORD m_type = 0;
    BYTE m_saved[1024] = {};
    DWORD m_size = 0;
};

}  // namespace coretest

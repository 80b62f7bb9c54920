// A cloud-data object wired to the simulator through a fake discovery of the KRV application, with
// its own data folder, clock, policy, properties and scheduler.
#pragma once

#include "CdcTestSupport.h"
#include "CloudSim.h"
#include "base/QELConstants.h"
#include "cdc/TvCDCObjectImpl.h"
#include "service/src/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace cdctest {

// Builds a CTvCDCObjectImpl whose services are all fakes and whose web addresses point at a local
// simulator. SetUp starts the simulator, registers three services for the KRV application and only
// then creates the object, so tests can call it at once. The fakes stay reachable as members,
// which lets a test change policy, time or discovery between calls and then inspect the requests
// the simulator saw.
inline constexpr const wchar_t* kDataService = L"CDC_DeepSecurity";
inline constexpr const wchar_t* kInitJson =
    L"{\"AppId\":\"app1\",\"accountid\":\"acc\",\"subrefid\":\"sub\",\"ClientId\":\"client1\"}";

class CdcObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A failed ASSERT leaves SetUp here, before the object exists; that is why TearDown checks
        // the pointer.
        ASSERT_TRUE(sim.Start(&error)) << error;
        config.Config().m_pTaskScheduler = &scheduler;
        discovery.AddService(Constants::KRVAppId, kDataService, sim.HttpsUrl(L"/cdc/deepsecurity"));
        discovery.AddService(Constants::KRVAppId, kCdcDiscoveredDeviceService, sim.HttpsUrl(L"/cdc/discovereddevice"));
        discovery.AddService(Constants::KRVAppId, kCdcUpdateDeviceService, sim.HttpsUrl(L"/cdc/updatedevice"));
        services.discovery = &discovery;
        services.policy = &policy;
        services.properties = &properties;
        services.clock = clock.Function();
        object = new CTvCDCObjectImpl(services);
        // This is the fixture's own reference. TearDown gives it back while the fakes, which are
        // members, are still alive.
        object->AddRef();
    }
    void TearDown() override {
        if (object) object->Release();
    }

    std::wstring Get(const std::wstring& appId, const std::wstring& service = kDataService) {
        // The starting text is a marker: a test that gets "unchanged" back knows that GetData did
        // not write its output.
        std::wstring data = L"unchanged";
        object->GetData(appId, service, data);
        return data;
    }

    // The message of the CTvCDCException the call throws, or "<none>".
    template <typename Call>
    static std::wstring Thrown(Call call) {
        try {
            call();
        } catch (const CTvCDCException& e) {
            // Only CTvCDCException is caught, so an exception of another type escapes and fails
            // the test.
            return e.WhatWide();
        }
        return L"<none>";
    }

    std::vector<cloudsim::Request> RequestsTo(const std::string& path) {
        std::vector<cloudsim::Request> out;
        for (auto& r : sim.Requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

    cloudsim::Simulator sim;
    // The folder is declared before the configuration that takes its path; members are built in
    // this order and destroyed in reverse, so the folder outlasts its user.
    storagetest::TempFolder folder{L"cdc"};
    storagetest::ActiveConfig config{folder.Path()};
    FakeDiscovery discovery;
    FakePolicy policy;
    FakeProperties properties;
    FakeScheduler scheduler;
    Clock clock;
    CdcServices services;
    CTvCDCObjectImpl* object = nullptr;
};

}  // namespace cdctest

// The worker that connects the service to the vendor's home-network product: it waits until the
// product is installed and ready, registers the event sink, asks for what the product knows and
// then for the Bluetooth surroundings every 8 hours, until the service stops it.
#pragma once

#include "base/ILumoListener.h"
#include "runtime/TvThread.h"

#include <windows.h>

#include <functional>

namespace Torvan::TVQEL {

class ShimCoreImp;

class LumoWorker final : public TvThread {
public:
    // Fills `object` with the product's automation object (a new reference) or fails.
    using ObjectFactory = std::function<HRESULT(void** object)>;

    // The listener (not owned) must outlive the worker's thread.
    explicit LumoWorker(ILumoListener* listener);
    ~LumoWorker();

    static bool IsLumoInstalled();
    bool IsLumoReady();
    // Returns once the product is ready, the stop event is set or the key cannot be watched.
    void waitTillLumoReady();

    // Test seams: the product's object in place of the secure creation, and shorter waits.
    void SetObjectFactoryForTest(ObjectFactory factory) { m_factory = std::move(factory); }
    void SetWaitsForTest(DWORD readyRoundMs, DWORD bluetoothIntervalMs) {
        m_readyRoundMs = readyRoundMs;
        m_bluetoothIntervalMs = bluetoothIntervalMs;
    }
    // The bound of one call into the product, and of the farewell call once a stop is asked.
    void SetCallBoundsForTest(DWORD callBoundMs, DWORD farewellBoundMs) {
        m_callBoundMs = callBoundMs;
        m_farewellBoundMs = farewellBoundMs;
    }

protected:
    void Run() override;

private:
    // Connected to the product inside the thread's apartment; false when it ended early.
    bool RunConnected();
    // The product's object into the shim, within the call bound and the stop.
    HRESULT CreateProduct(ShimCoreImp& shim);
    void PostInitialRequests(ShimCoreImp& shim);

    ILumoListener* m_listener;
    ObjectFactory m_factory;
    DWORD m_readyRoundMs = 600000;
    DWORD m_bluetoothIntervalMs = 28800000;
    DWORD m_callBoundMs = 60000;
    // A stop waits this long for the product to take the unregistration, and no longer.
    DWORD m_farewellBoundMs = 5000;
};

}  // namespace Torvan::TVQEL

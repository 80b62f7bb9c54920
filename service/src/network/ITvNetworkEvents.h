// What the network-list monitor tells its listener: the connectivity of the networks changed.
#pragma once

#include <cstdint>

class ITvNetworkEvents {
public:
    // Network List Manager connectivity flags; 0x40 is IPv4 internet connectivity. Called on
    // COM threads of the multithreaded apartment and on the monitor's thread.
    virtual void onRefresh(std::uint32_t flags) = 0;

protected:
    ~ITvNetworkEvents() = default;
};

// Looks up a neighbour's hardware address (the gateway's) in the system's ARP cache.
#pragma once

#include <cstdint>
#include <string>

class ARPTable {
public:
    // The anonymised hardware address of the entry for `address` on the interface; false when
    // there is none or its address is invalid.
    static bool getMACAddress(const std::wstring& address, std::uint32_t interfaceIndex, std::wstring& mac);
};

/*
 * Reads the IPv4 ARP table through the current platform in two calls, one for the size and one for
 * the rows, then scans for a row that matches both the interface index and the address text. The
 * hardware address in that row leaves here only as a digest.
 */
#include "network/ARPTable.h"

#include "network/MacHashGuard.h"
#include "network/NetworkPlatform.h"
#include "util/NetworkText.h"

#include <memory>

namespace {
constexpr wchar_t kMethod[] = L"ARPTable::getMACAddress";
}

bool ARPTable::getMACAddress(const std::wstring& address, std::uint32_t interfaceIndex, std::wstring& mac)
{
    network::ITvNetworkPlatform& platform = network::CurrentNetworkPlatform();
    ULONG size = 0;
    // With no buffer, the call is expected to fail with this code and set the size; any other
    // result, even success, ends the lookup.
    if (platform.GetIpNetTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) {
        QELLOG_ERROR(kMethod, L"GetIpNetTable failed");
        return false;
    }
    if (size == 0) {
        QELLOG_ERROR(kMethod, L"unable to get arp table size");
        return false;
    }
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]());
    auto* table = reinterpret_cast<PMIB_IPNETTABLE>(buffer.get());
    if (platform.GetIpNetTable(table, &size, FALSE) != NO_ERROR) {
        QELLOG_ERROR(kMethod, L"GetIpNetTable failed after allocation");
        return false;
    }

    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_IPNETROW& row = table->table[i];
        if (row.dwIndex != interfaceIndex)
            continue;
        const std::wstring rowAddress = InetAddressToString(row.dwAddr);
        QELLOG_INFO(kMethod, L"ipaddress in cache = %s", rowAddress.c_str());
        if (rowAddress != address)
            continue;
        // A matching row of another length, such as 0, is skipped and the scan goes on. A six-byte
        // row ends the search even when its digest comes back empty.
        if (row.dwPhysAddrLen != 6) {
            QELLOG_ERROR(kMethod, L"invalid mac address size");
            continue;
        }
        mac = network::HashMacBytesOrEmpty(row.bPhysAddr, kMethod);
        const bool found = !mac.empty();
        if (!found)
            QELLOG_ERROR(kMethod, L"Looks like invalid mac address");
        QELLOG_INFO(kMethod, L"gateway mac = %s ip=%s", mac.c_str(), address.c_str());
        return found;
    }
    return false;
}

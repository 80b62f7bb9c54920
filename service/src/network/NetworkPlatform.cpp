/*
 * Forwards each platform call to the Windows function of the same purpose and holds the one
 * pointer that decides which platform the network code uses. The pointer starts at a static system
 * object, callers read it through CurrentNetworkPlatform, and ReplaceNetworkPlatform swaps it
 * atomically.
 */
#include "network/NetworkPlatform.h"

#include <atomic>

namespace network {

namespace {

// The base class has a protected destructor, so a static object needs this derived class.
class ProcessNetworkPlatform final : public SystemNetworkPlatform {};

ProcessNetworkPlatform g_system;
std::atomic<ITvNetworkPlatform*> g_current{&g_system};

}  // namespace

DWORD SystemNetworkPlatform::GetIpForwardTable(PMIB_IPFORWARDTABLE table, PULONG size, BOOL sort)
{
    // The leading :: is needed: without it the name would find this member function instead of the
    // Windows one.
    return ::GetIpForwardTable(table, size, sort);
}

ULONG SystemNetworkPlatform::GetAdaptersInfo(PIP_ADAPTER_INFO info, PULONG size)
{
    return ::GetAdaptersInfo(info, size);
}

DWORD SystemNetworkPlatform::GetIfEntry2(PMIB_IF_ROW2 row) { return ::GetIfEntry2(row); }

DWORD SystemNetworkPlatform::GetIpNetTable(PMIB_IPNETTABLE table, PULONG size, BOOL sort)
{
    return ::GetIpNetTable(table, size, sort);
}

DWORD SystemNetworkPlatform::WlanOpenHandle(DWORD clientVersion, PDWORD negotiatedVersion, PHANDLE handle)
{
    return ::WlanOpenHandle(clientVersion, nullptr, negotiatedVersion, handle);
}

DWORD SystemNetworkPlatform::WlanQueryInterface(HANDLE handle, const GUID* interfaceGuid, WLAN_INTF_OPCODE opCode,
                                                PDWORD dataSize, PVOID* data)
{
    return ::WlanQueryInterface(handle, interfaceGuid, opCode, nullptr, dataSize, data, nullptr);
}

void SystemNetworkPlatform::WlanFreeMemory(PVOID memory) { ::WlanFreeMemory(memory); }

DWORD SystemNetworkPlatform::WlanCloseHandle(HANDLE handle) { return ::WlanCloseHandle(handle, nullptr); }

HRESULT SystemNetworkPlatform::CreateNetworkListManager(INetworkListManager** manager)
{
    return CoCreateInstance(kClsidNetworkListManager, nullptr, CLSCTX_ALL, __uuidof(INetworkListManager),
                            reinterpret_cast<void**>(manager));
}

ITvNetworkPlatform& CurrentNetworkPlatform() { return *g_current.load(); }

ITvNetworkPlatform* ReplaceNetworkPlatform(ITvNetworkPlatform* platform)
{
    // Null stands for the system platform both going in and coming out, so passing the returned
    // value back in restores the earlier state.
    ITvNetworkPlatform* previous = g_current.exchange(platform ? platform : &g_system);
    return previous == &g_system ? nullptr : previous;
}

}  // namespace network

// The machine's hardware id: the MD5 digest of hardware properties read through WMI, SetupAPI and
// the network adapters, so that the same machine always gives the same id; and a fresh software id.
#pragma once

#include <windows.h>
#include <wbemidl.h>
#include <wincrypt.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/TvBase.h"

namespace Torvan::TVQEL {

// Where the hardware properties come from. Every getter has the same form so that one table can
// list them; the query and property mean something only to GetExecWQL.
class ITvHardwareIdSources {
public:
    virtual ~ITvHardwareIdSources() = default;

    // False when WMI cannot be used at all; the id then falls back to the computer name.
    virtual bool InitializeWMI() = 0;
    virtual bool GetExecWQL(const std::wstring& query, const std::wstring& property, std::wstring& value) = 0;
    virtual bool GetBootDiskSignature(const std::wstring& query, const std::wstring& property, std::wstring& value) = 0;
    virtual bool GetMACAddresses(const std::wstring& query, const std::wstring& property, std::wstring& value) = 0;
    virtual bool GetCPUID(const std::wstring& query, const std::wstring& property, std::wstring& value) = 0;
    virtual bool GetSystemMemory(const std::wstring& query, const std::wstring& property, std::wstring& value) = 0;
    virtual std::wstring ComputerName() = 0;
};

// The machine itself. COM must be initialised on the calling thread.
class CTvSystemHardwareIdSources : public ITvHardwareIdSources {
public:
    CTvSystemHardwareIdSources() = default;
    CTvSystemHardwareIdSources(const CTvSystemHardwareIdSources&) = delete;
    CTvSystemHardwareIdSources& operator=(const CTvSystemHardwareIdSources&) = delete;

    // Refuses unless the service has preloaded the WMI support library, then ConnectWMI.
    bool InitializeWMI() override;
    // Locator, ROOT\CIMV2 and the proxy blanket.
    bool ConnectWMI();
    // The first object's property, as text.
    bool GetExecWQL(const std::wstring& query, const std::wstring& property, std::wstring& value) override;
    bool GetBootDiskSignature(const std::wstring& query, const std::wstring& property, std::wstring& value) override;
    // Every physical NDIS adapter's current address, "XX-XX-XX-XX-XX-XX;" each, in enumeration order.
    bool GetMACAddresses(const std::wstring& query, const std::wstring& property, std::wstring& value) override;
    bool GetCPUID(const std::wstring& query, const std::wstring& property, std::wstring& value) override;
    bool GetSystemMemory(const std::wstring& query, const std::wstring& property, std::wstring& value) override;
    std::wstring ComputerName() override;

    static bool GetDeviceMACAddress(const std::wstring& devicePath, std::wstring& value);
    // Adapters on the PCI, USB or PCMCIA bus; virtual adapters have other enumerators.
    static bool IsPhysicalAdapter(const std::wstring& devicePath);

private:
    TSafePtr<IWbemServices> m_services;
    TSafePtr<IWbemLocator> m_locator;
};

class CTvHardwareId {
public:
    CTvHardwareId();
    // The sources must outlive the object.
    explicit CTvHardwareId(ITvHardwareIdSources& sources);
    ~CTvHardwareId();
    CTvHardwareId(const CTvHardwareId&) = delete;
    CTvHardwareId& operator=(const CTvHardwareId&) = delete;

    // Appends the hardware id (32 lower-case hex digits, "hw_" in front when the computer name had
    // to stand in for the hardware) and assigns the software id (a new braced upper-case GUID).
    // One call per object: the digest finishes the hash.
    bool GetMachineId(std::wstring& hardwareId, std::wstring& softwareId);

    bool InitCrypto();
    // The sources' values joined by U+001E; a failing source adds neither value nor separator.
    // False only when WMI cannot be initialised.
    bool GetHardwareIdFromWMI(std::wstring& text);

    // floor(log2(total + 1)): the size class of the machine's memory.
    static std::uint32_t MemoryClass(std::uint64_t totalPhysicalBytes);

private:
    std::unique_ptr<CTvSystemHardwareIdSources> m_ownSources;
    ITvHardwareIdSources& m_sources;
    HCRYPTPROV m_provider = 0;
    HCRYPTHASH m_hash = 0;
};

// VT_I4 as signed decimal, VT_BSTR as its text, VT_UI4 as unsigned decimal; any other type fails.
bool VariantToText(const VARIANT& value, std::wstring& text);

}  // namespace Torvan::TVQEL

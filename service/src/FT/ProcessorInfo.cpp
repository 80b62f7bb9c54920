// The processor items of the system data provider: the system information, then the CPUID
// instruction, then the first WMI processor object, gathered into one ordered map.
#include "FT/SystemDataProvider.h"

#include "FT/ObjectFactory.h"
#include "FT/VariantNumbers.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"

#include <cstring>
#include <cwctype>

namespace DAClient {

namespace {

// The order is the order of the words in the processor name, and the length of the list sets how
// many words are kept. The same list is used to ask the policy about the model items.
const NameList kModelKeys = {L"proc_model_1", L"proc_model_2", L"proc_model_3",
                             L"proc_model_4", L"proc_model_5", L"proc_model_6"};

// Lengths are compared first, so the loop stays inside both strings and a mere prefix does not
// match. Trailing spaces count as characters.
bool EqualsIgnoringCase(const std::wstring& a, const wchar_t* b) {
    const std::size_t length = std::wcslen(b);
    if (a.size() != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    }
    return true;
}

}  // namespace

// The architecture number is the index into the table, so the order of the names must not change:
// 0 gives the INTEL name, 9 the AMD64 name, and 12 or more gives "UNKNOWN". As no name is empty,
// the result is true for every input.
bool CSystemDataProvider::GetProcessorArchitectureString(std::uint32_t architecture, std::wstring& text) {
    static const wchar_t* const kNames[] = {
        L"PROCESSOR_ARCHITECTURE_INTEL",   L"PROCESSOR_ARCHITECTURE_MIPS",    L"PROCESSOR_ARCHITECTURE_ALPHA",
        L"PROCESSOR_ARCHITECTURE_PPC",     L"PROCESSOR_ARCHITECTURE_SHX",     L"PROCESSOR_ARCHITECTURE_ARM",
        L"PROCESSOR_ARCHITECTURE_IA64",    L"PROCESSOR_ARCHITECTURE_ALPHA64", L"PROCESSOR_ARCHITECTURE_MSIL",
        L"PROCESSOR_ARCHITECTURE_AMD64",   L"PROCESSOR_ARCHITECTURE_IA32_ON_WIN64",
        L"PROCESSOR_ARCHITECTURE_NEUTRAL",
    };
    text = architecture < std::size(kNames) ? kNames[architecture] : L"UNKNOWN";
    return !text.empty();
}

// Looks the vendor text up without regard to case and returns the short name of the first match. A
// text that is not in the table comes back unchanged, and so does an empty one, which
// GetProcInfoFromCPUID relies on to see that no vendor was named. The spaces inside some entries
// are part of the twelve-character vendor text and must stay.
std::wstring CSystemDataProvider::GetProcessorManufacturer(const std::wstring& vendor) {
    static const struct {
        const wchar_t* vendor;
        const wchar_t* name;
    } kVendors[] = {
        {L"GenuineIntel", L"INTEL"},         {L"AuthenticAMD", L"AMD"},
        {L"AMDisbetter!", L"AMD"},           {L"CentaurHauls", L"CENTAUR"},
        {L"CyrixInstead", L"CYRIX"},         {L"TransmetaCPU", L"TRANSMETA"},
        {L"GenuineTMx86", L"TRANSMETA"},     {L"Geode by NSC", L"NATIONALSEMCONDUCTOR"},
        {L"NexGenDriven", L"NEXGEN"},        {L"RiseRiseRise", L"RISE"},
        {L"SiS SiS SiS ", L"SIS"},           {L"UMC UMC UMC ", L"UMC"},
        {L"VIA VIA VIA ", L"VIA"},           {L"Vortex86 SoC", L"VORTEX"},
        {L"Microsoft Hv", L"HYPERV"},        {L"VMwareVMware", L"VMWARE"},
        {L"XenVMMXenVMM", L"XEN"},           {L"bhyve bhyve ", L"bhyve"},
        {L" lrpepyh vr", L"Parallels"},      {L"prl hyperv ", L"Parallels"},
        {L"KVMKVMKVM", L"KVM"},
    };
    for (const auto& known : kVendors) {
        if (EqualsIgnoringCase(vendor, known.vendor)) return known.name;
    }
    return vendor;
}

// Spreads the words of the processor name over the model keys. Runs of spaces yield empty words,
// which are skipped and use up no key: "Alpha  X1 CPU" fills the first three keys with "Alpha",
// "X1" and "CPU". Words after the sixth are dropped.
void CSystemDataProvider::FillProcModels(const std::wstring& name, ItemMap& map) {
    std::size_t filled = 0;
    for (const auto& word : stringutils::Split(name, L' ')) {
        if (word.empty()) continue;
        if (filled == kModelKeys.size()) break;
        map[kModelKeys[filled++]] = word;
    }
    // The remaining keys are written as empty text, so all six are present after the call however
    // short the name is.
    for (; filled < kModelKeys.size(); ++filled) map[kModelKeys[filled]] = L"";
}

// Tells whether this is a 32-bit process on 64-bit Windows. The function is looked up at run time,
// and a missing function or a failed call answers false, which makes GetProcInfoFromSystemInfo
// choose the plain GetSystemInfo.
bool CSystemDataProvider::IsWoW64() {
    static constexpr wchar_t kMethod[] = L"DAClient::CSystemDataProvider::IsWoW64";
    using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, PBOOL);
    const HMODULE kernel = GetModuleHandleW(L"kernel32");
    const auto isWow64Process = kernel ? reinterpret_cast<IsWow64ProcessFunction>(
                                             reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")))
                                       : nullptr;
    if (!isWow64Process) return false;
    BOOL wow64 = FALSE;
    if (!isWow64Process(GetCurrentProcess(), &wow64)) {
        QELLOG_WARN(kMethod, L"Failed in IsWow64Process :- %ld", static_cast<long>(GetLastError()));
        return false;
    }
    return wow64 != FALSE;
}

std::wstring CSystemDataProvider::GetManufacturerFromCPUID() const {
    if (!m_sources.cpuid) return {};
    const CpuidRegisters registers = m_sources.cpuid(0);
    // Twelve characters plus one byte that stays zero and ends the text. A vendor padded with zero
    // bytes ends earlier, which is why the table can hold a nine-character entry.
    char vendor[13] = {};
    // The registers are stored as EAX, EBX, ECX, EDX, but the vendor text runs EBX, EDX, ECX,
    // hence the indexes 1, 3, 2. "Genu", "ineI" and "ntel" join to "GenuineIntel".
    std::memcpy(vendor, &registers[1], 4);      // EBX
    std::memcpy(vendor + 4, &registers[3], 4);  // EDX
    std::memcpy(vendor + 8, &registers[2], 4);  // ECX
    return GetProcessorManufacturer(stringutils::FromUtf8(vendor));
}

// Gathers the items of all three sources into one map and copies them into a new data item. It
// returns 0 even when the item cannot be created; item is then left as it was.
std::uint32_t CSystemDataProvider::CollectProcessorInfo(TSafePtr<IDataItem>& item) {
    static constexpr wchar_t kMethod[] = L"DAClient::CSystemDataProvider::CollectProcessorInfo";
    TSafePtr<IDataItem> data;
    if (CObjectFactory::Instance().CreateDataItem(data) != 0 || !data) {
        QELLOG_WARN(kMethod, L"Failed to create processor info from data items");
        return 0;
    }
    // Each source leaves out what it cannot read; none of them fails the collector.
    ItemMap map;
    // The order matters: the WMI step fills the manufacturer and the architecture only where the
    // earlier steps left no entry. The results of the three calls are ignored on purpose of
    // keeping whatever was gathered.
    GetProcInfoFromSystemInfo(map);
    GetProcInfoFromCPUID(map);
    GetProcInfoFromWMI(map);
    for (const auto& [key, value] : map) data->Set(key.c_str(), value.c_str());
    item = data;
    return 0;
}

std::uint32_t CSystemDataProvider::GetProcInfoFromSystemInfo(ItemMap& map) {
    static constexpr wchar_t kMethod[] = L"DAClient::CSystemDataProvider::GetProcInfoFromSystemInfo";
    // These four items are gathered as a group. When the group is skipped, proc_arch has no entry
    // yet and the WMI step may still supply it.
    if (!ShouldCollectAll({L"proc_arch", L"proc_nums", L"proc_type", L"proc_level"})) {
        QELLOG_INFO(kMethod, L"proc_arch, proc_nums,proc_type,proc_level should not be collected ");
        return 0;
    }
    using SystemInfoFunction = void(WINAPI*)(LPSYSTEM_INFO);
    SYSTEM_INFO info = {};
    // A 32-bit process on 64-bit Windows must ask for the native record to see the real machine.
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const char* const name = IsWoW64() ? "GetNativeSystemInfo" : "GetSystemInfo";
    const auto function =
        kernel ? reinterpret_cast<SystemInfoFunction>(reinterpret_cast<void*>(GetProcAddress(kernel, name))) : nullptr;
    if (function) {
        function(&info);
    } else {
        // Reached when the lookup by name fails, so the record is filled either way.
        GetSystemInfo(&info);
    }
    // Indexing the map creates the entry, and the function writes the name straight into it.
    GetProcessorArchitectureString(info.wProcessorArchitecture, map[L"proc_arch"]);
    map[L"proc_nums"] = std::to_wstring(info.dwNumberOfProcessors);
    map[L"proc_type"] = std::to_wstring(info.dwProcessorType);
    map[L"proc_level"] = std::to_wstring(info.wProcessorLevel);
    return 0;
}

std::uint32_t CSystemDataProvider::GetProcInfoFromCPUID(ItemMap& map) {
    static constexpr wchar_t kMethod[] = L"DAClient::CSystemDataProvider::GetProcInfoFromCPUID";
    if (!ShouldCollectAny({L"proc_manufacturer", L"proc_family"})) {
        QELLOG_INFO(kMethod, L"proc_manufacturer, proc_family should not be collected ");
        return 0;
    }
    if (ShouldCollect(L"proc_manufacturer")) {
        // A processor that names no vendor leaves the item to the WMI source.
        const std::wstring manufacturer = GetManufacturerFromCPUID();
        if (!manufacturer.empty()) map[L"proc_manufacturer"] = manufacturer;
    }
    if (ShouldCollect(L"proc_family") && m_sources.cpuid) {
        // Leaf 1 returns the processor signature in EAX. Bits 8 to 11 hold the base family, and
        // bits 20 to 27 an extended family that is added only when the base is 15. For 0x00870F10
        // the base is 15 and the extension 8, giving 23; for 0x000906EA the base is 6 and is used
        // alone.
        const std::uint32_t eax = m_sources.cpuid(1)[0];
        std::int32_t family = static_cast<std::int32_t>((eax >> 8) & 0xF);
        if (family == 15) family += static_cast<std::int32_t>((eax >> 20) & 0xFF);
        map[L"proc_family"] = std::to_wstring(family);
    }
    return 0;
}

std::uint32_t CSystemDataProvider::GetProcInfoFromWMI(ItemMap& map) {
    static constexpr wchar_t kMethod[] = L"DAClient::CSystemDataProvider::GetProcInfoFromWMI";
    // Only these keys cause a query. Manufacturer and architecture are filled in along the way
    // once the query runs, but do not start it themselves.
    NameList keys = {L"proc_name", L"proc_max_clk_spd"};
    keys.insert(keys.end(), kModelKeys.begin(), kModelKeys.end());
    if (!ShouldCollectAny(keys)) {
        QELLOG_INFO(kMethod, L"proc_name, proc_max_clk_spd, proc_model_1, proc_model_2, proc_model_3, proc_model_4, "
                             L"proc_model_5, proc_model_6 should not be collected ");
        return 0;
    }
    if (!m_sources.wmiLoaded || !m_sources.wmiLoaded()) {
        QELLOG_ERROR(kMethod, L"GetProcInfoFromWMI::WMI is not preloaded");
        return 1;
    }
    const CCUtil::WmiQueryText text{kMethod, L"GetProcInfoFromWMI::WMI is not preloaded", L"Failed to initialize wmi",
                                    L"Failed to query Win32_Processor"};
    // Only the first processor object is read; the processor count comes from the system information.
    return m_sources.wmi(L"ROOT\\CIMV2", L"SELECT * FROM Win32_Processor", text, [&](const WmiPropertyReader& property) {
        if (ShouldCollect(L"proc_name")) {
            CCUtil::CVariant name;
            if (property(L"Name", name)) {
                QELLOG_INFO(kMethod, L"proc_name vartype %d", static_cast<int>(name.Type()));
                // A null or non-string value leaves both the name and the model items out of the
                // map.
                if (name.Type() == VT_BSTR && name.Value().bstrVal) {
                    const std::wstring value(name.Value().bstrVal, SysStringLen(name.Value().bstrVal));
                    map[L"proc_name"] = value;
                    // The models are cut from the name, so they are filled only when proc_name is
                    // collected too.
                    if (ShouldCollectAny(kModelKeys)) FillProcModels(value, map);
                }
            }
        }
        if (ShouldCollect(L"proc_max_clk_spd")) {
            CCUtil::CVariant speed;
            if (property(L"MaxClockSpeed", speed)) {
                QELLOG_INFO(kMethod, L"proc_max_clk_spd vartype %d", static_cast<int>(speed.Type()));
                map[L"proc_max_clk_spd"] = std::to_wstring(VariantLowBits(speed.Value())) + L" MHz";
            }
        }
        // An entry made from CPUID takes precedence. Otherwise the WMI text goes through the same
        // vendor table, so both sources yield the same short names.
        if (ShouldCollect(L"proc_manufacturer") && map.find(L"proc_manufacturer") == map.end()) {
            CCUtil::CVariant manufacturer;
            if (property(L"Manufacturer", manufacturer)) {
                QELLOG_INFO(kMethod, L"proc_manufacturer vartype %d", static_cast<int>(manufacturer.Type()));
                if (manufacturer.Type() == VT_BSTR && manufacturer.Value().bstrVal) {
                    map[L"proc_manufacturer"] = GetProcessorManufacturer(
                        std::wstring(manufacturer.Value().bstrVal, SysStringLen(manufacturer.Value().bstrVal)));
                }
            }
        }
        if (ShouldCollect(L"proc_arch") && map.find(L"proc_arch") == map.end()) {
            CCUtil::CVariant architecture;
            if (property(L"Architecture", architecture)) {
                QELLOG_INFO(kMethod, L"proc_arch vartype %d", static_cast<int>(architecture.Type()));
                GetProcessorArchitectureString(static_cast<std::uint32_t>(VariantLowBits(architecture.Value())),
                                               map[L"proc_arch"]);
            }
        }
        return false;
    });
}

}  // namespace DAClient

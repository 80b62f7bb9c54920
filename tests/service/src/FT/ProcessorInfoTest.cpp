// The processor items: the architecture and manufacturer tables, the model words, and how the
// system information, CPUID and the first WMI processor object add up under a policy.
#include "FT/SystemDataProvider.h"
#include "service/src/FT/SystemDataTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace DAClient {
namespace {

using namespace systemtest;

// Policy naming the full set of processor items. The order here has no effect on the result: the
// provider's output is compared below in key order, so proc_family comes out ahead of proc_level
// and proc_nums.
const NameList kProcessorNames = {L"proc_arch",         L"proc_nums",    L"proc_type",    L"proc_level",
                                  L"proc_manufacturer", L"proc_family",  L"proc_name",    L"proc_max_clk_spd",
                                  L"proc_model_1",      L"proc_model_2", L"proc_model_3", L"proc_model_4",
                                  L"proc_model_5",      L"proc_model_6"};

// A family/model signature for CPUID leaf 1: family in bits 8-11, extended family in bits 20-27.
CpuidRegisters Signature(std::uint32_t family, std::uint32_t extendedFamily) {
    // Neither argument is masked, so a family above 15 would spill into the bits above 11.
    // Signature(15, 10) gives 0xA00F00, which the provider must read as family 15 + 10 = 25.
    return {(family << 8) | (extendedFamily << 20), 0, 0, 0};
}

TEST(ProcessorInfo, ArchitectureAndManufacturerTables) {
    const std::pair<std::uint32_t, const wchar_t*> architectures[] = {
        {0, L"PROCESSOR_ARCHITECTURE_INTEL"},  {5, L"PROCESSOR_ARCHITECTURE_ARM"},
        {9, L"PROCESSOR_ARCHITECTURE_AMD64"},  {10, L"PROCESSOR_ARCHITECTURE_IA32_ON_WIN64"},
        {11, L"PROCESSOR_ARCHITECTURE_NEUTRAL"}, {12, L"UNKNOWN"}, {0xFFFF, L"UNKNOWN"},
    };
    // The lookup reports success for numbers outside the table too: 12 and 0xFFFF return true and
    // yield UNKNOWN.
    for (const auto& [number, name] : architectures) {
        std::wstring text;
        EXPECT_TRUE(CSystemDataProvider::GetProcessorArchitectureString(number, text));
        EXPECT_EQ(text, name);
    }
    const std::pair<const wchar_t*, const wchar_t*> vendors[] = {
        {L"GenuineIntel", L"INTEL"},   {L"authenticamd", L"AMD"},     {L"AMDisbetter!", L"AMD"},
        {L"KVMKVMKVM", L"KVM"},        {L" lrpepyh vr", L"Parallels"}, {L"SiS SiS SiS ", L"SIS"},
        {L"SiS SiS SiS", L"SiS SiS SiS"}, {L"Some Vendor!", L"Some Vendor!"}, {L"", L""},
    };
    // Matching ignores case, as "authenticamd" shows, but takes the whole vendor text: "SiS SiS
    // SiS " maps to SIS only with its trailing blank. Text that matches no entry, the empty one
    // included, comes back unchanged.
    for (const auto& [vendor, name] : vendors) EXPECT_EQ(CSystemDataProvider::GetProcessorManufacturer(vendor), name);
}

TEST(ProcessorInfo, ModelWords) {
    const struct {
        const wchar_t* name;
        std::vector<std::wstring> models;
    } cases[] = {
        {L"Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz", {L"Intel(R)", L"Core(TM)", L"i7-8650U", L"CPU", L"@", L"1.90GHz"}},
        {L"a b c d e f g h", {L"a", L"b", L"c", L"d", L"e", L"f"}},
        {L"AMD Ryzen 7", {L"AMD", L"Ryzen", L"7", L"", L"", L""}},
        {L"   Intel  Xeon ", {L"Intel", L"Xeon", L"", L"", L"", L""}},
        {L"", {L"", L"", L"", L"", L"", L""}},
    };
    for (const auto& c : cases) {
        // The case number is the distance from the start of the array, so c has to stay a
        // reference; a copy would have an unrelated address.
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        // The stale entry shows that a short name overwrites slots it has no word for, instead of
        // leaving an older model word behind.
        ItemMap map{{L"proc_model_6", L"stale"}};
        CSystemDataProvider::FillProcModels(c.name, map);
        // The size is checked first because operator[] below inserts an empty string for a missing
        // key, which would pass for an expected empty slot.
        ASSERT_EQ(map.size(), 6u);
        for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(map[L"proc_model_" + std::to_wstring(i + 1)], c.models[i]);
    }
}

TEST(ProcessorInfo, AllSourcesInKeyOrder) {
    ScriptedMachine machine;
    machine.cpuid[0] = VendorRegisters("AuthenticAMD");
    machine.cpuid[1] = Signature(15, 10);
    // Two answers here must lose: Manufacturer, because CPUID already named AMD, and Architecture
    // 5, which would read as ARM. The second object, with its 9999 MHz, must leave no trace, since
    // the first processor alone is used.
    machine.wmi->answers[L"SELECT * FROM Win32_Processor"] = {
        {{L"Name", Text(L"AMD Ryzen 7 PRO 4750U")}, {L"MaxClockSpeed", Int(1700)},
         {L"Manufacturer", Text(L"GenuineIntel")}, {L"Architecture", Int(5)}},
        {{L"Name", Text(L"second processor")}, {L"MaxClockSpeed", Int(9999)}},
    };
    SYSTEM_INFO info = {};
    // Level, count and type are read from the running machine the same way, so their expected
    // values follow the host. The architecture is a literal, which ties the test to an AMD64
    // system.
    GetNativeSystemInfo(&info);

    const ItemList items = Collect(machine.Sources(), kProcessorNames);
    const ItemList expected = {
        {L"proc_arch", L"PROCESSOR_ARCHITECTURE_AMD64"},
        {L"proc_family", L"25"},
        {L"proc_level", std::to_wstring(info.wProcessorLevel)},
        {L"proc_manufacturer", L"AMD"},  // CPUID answers before WMI is asked
        {L"proc_max_clk_spd", L"1700 MHz"},
        {L"proc_model_1", L"AMD"},
        {L"proc_model_2", L"Ryzen"},
        {L"proc_model_3", L"7"},
        {L"proc_model_4", L"PRO"},
        {L"proc_model_5", L"4750U"},
        {L"proc_model_6", L""},
        {L"proc_name", L"AMD Ryzen 7 PRO 4750U"},
        {L"proc_nums", std::to_wstring(info.dwNumberOfProcessors)},
        {L"proc_type", std::to_wstring(info.dwProcessorType)},
    };
    EXPECT_EQ(items, expected);
}

TEST(ProcessorInfo, PolicyDecidesTheSources) {
    const struct {
        const char* name;
        NameList names;
        std::uint32_t vendorless;  // 1: CPUID names no vendor
        ItemList expected;
        bool wmiAsked;
    } cases[] = {
        {"proc_arch alone needs the whole system-information group", {L"proc_arch"}, 0, {}, false},
        {"the WMI architecture stands in", {L"proc_arch", L"proc_name"}, 0,
         {{L"proc_arch", L"PROCESSOR_ARCHITECTURE_IA64"}, {L"proc_name", L"Intel Xeon"}}, true},
        {"models need the name", {L"proc_model_1", L"proc_max_clk_spd"}, 0, {{L"proc_max_clk_spd", L"2600 MHz"}}, true},
        {"family alone", {L"proc_family"}, 0, {{L"proc_family", L"6"}}, false},
        {"a processor without vendor text leaves the manufacturer to WMI", {L"proc_manufacturer", L"proc_name"}, 1,
         {{L"proc_manufacturer", L"INTEL"}, {L"proc_name", L"Intel Xeon"}}, true},
    };
    // Items depend on their neighbours in the policy. proc_arch alone yields nothing and WMI stays
    // unasked; with proc_name beside it WMI is queried anyway, and its Architecture 6 supplies
    // IA64. proc_model_1 without proc_name is dropped, while the clock speed still arrives.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMachine machine;
        machine.cpuid[0] = c.vendorless ? CpuidRegisters{} : VendorRegisters("GenuineIntel");
        machine.cpuid[1] = Signature(6, 3);  // the extended family counts only for family 15
        machine.wmi->answers[L"SELECT * FROM Win32_Processor"] = {
            {{L"Name", Text(L"Intel Xeon")}, {L"MaxClockSpeed", Int(2600)}, {L"Manufacturer", Text(L"GenuineIntel")},
             {L"Architecture", Int(6)}}};
        EXPECT_EQ(Collect(machine.Sources(), c.names), c.expected);
        // One query serves the whole group of WMI items, and a policy that CPUID can satisfy, such
        // as proc_family alone, must cause none.
        EXPECT_EQ(machine.wmi->asked.size(), c.wmiAsked ? 1u : 0u);
    }
}

TEST(ProcessorInfo, WithoutWmiTheOtherSourcesStillAnswer) {
    qeltest::LogCapture log;
    ScriptedMachine machine;
    machine.wmiLoaded = false;
    machine.cpuid[0] = VendorRegisters("GenuineIntel");
    machine.cpuid[1] = Signature(6, 0);
    // The name, which has WMI as its source, is left out of the list entirely rather than
    // delivered empty, while the CPUID family is unaffected.
    const ItemList items = Collect(machine.Sources(), {L"proc_family", L"proc_name"});
    EXPECT_EQ(items, (ItemList{{L"proc_family", L"6"}}));
    EXPECT_TRUE(log.Contains("GetProcInfoFromWMI::WMI is not preloaded"));
}

}  // namespace
}  // namespace DAClient

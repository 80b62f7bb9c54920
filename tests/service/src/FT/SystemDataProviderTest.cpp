// The system data provider's own items: the policy groups, the WMI collectors over scripted
// answers, time zone, activation and machine GUID, and a run against the machine itself.
#include "FT/ProviderTable.h"
#include "FT/SystemDataProvider.h"
#include "FT/SystemDataText.h"
#include "service/src/FT/SystemDataTestSupport.h"
#include "storage/TvQELSettings.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace DAClient {
namespace {

using namespace systemtest;

// Runs the system data provider over scripted sources and compares the exact items, the queries
// asked and the log lines. Most tests build a ScriptedMachine, set its answers and switches first,
// then pass its Sources() to Collect, which runs one provider under a policy of the wanted names.
// The text, chassis and time helpers are called directly with raw values, without a provider. The
// last test uses the machine's real sources and compares the items with what Windows itself
// reports.
const NameList kWmiGroups = {L"bios_serial_num", L"bios_ver",      L"chassis_type", L"screen_size",
                             L"total_hd_space",  L"free_hd_space", L"service_pack", L"svc_pack_ver"};

TEST(SystemDataText, TrimAndDouble) {
    // Blanks, carriage returns and line feeds go from both ends while inner blanks stay. A tab is
    // not trimmed, so "\ta\t" comes back unchanged.
    const std::pair<const wchar_t*, const wchar_t*> trims[] = {
        {L" ", L""}, {L"\r\n a b \n", L"a b"}, {L"", L""}, {L" \n\r \r", L""}, {L"x", L"x"}, {L"\ta\t", L"\ta\t"},
    };
    for (const auto& [text, trimmed] : trims) {
        std::wstring value = text;
        TrimWString(value);
        EXPECT_EQ(value, trimmed);
    }
    // Six decimals are kept even for round values, which is why the screen_size items further down
    // end in zeros.
    EXPECT_EQ(DoubleToWString(15.5), L"15.500000");
    EXPECT_EQ(DoubleToWString(-0.25), L"-0.250000");
}

// Both converters take a raw VARIANT and return false when it yields no text. Parts are joined
// with " , ", and a chassis number outside the table still takes its place as Unknown, so three
// numbers give three parts.
TEST(SystemDataProvider, BiosVersionAndChassisTexts) {
    const struct {
        const char* name;
        Value value;
        bool chassis;
        const wchar_t* text;  // null: no text
    } cases[] = {
        {"texts joined, the last blank trimmed", Texts({L"LENOVO - 1", L"1.2", L"EC 3 "}), false, L"LENOVO - 1 , 1.2 , EC 3"},
        {"one empty text", Texts({L""}), false, nullptr},
        {"only blanks", Texts({L"   "}), false, nullptr},
        {"no elements", Texts({}), false, nullptr},
        {"numbers are not texts", Ints({1}), false, nullptr},
        {"not an array", Text(L"BIOS"), false, nullptr},
        {"one chassis", Ints({10}), true, L"Notebook"},
        {"unknown numbers", Ints({3, 2, 99}), true, L"Desktop , Unknown , Unknown"},
        {"table ends", Ints({0, 1, 19, 24, 25}), true, L"Unknown , Other , SubChassis , Sealed-Case PC , Unknown"},
        {"texts are not chassis numbers", Texts({L"3"}), true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // After a false return the text is not compared, so these cases demand nothing about what
        // a failing converter leaves in it.
        std::wstring text = L"before";
        const bool found = c.chassis ? CSystemDataProvider::GetChassisTypeString(c.value.Raw(), text)
                                     : CSystemDataProvider::GetBIOSVersionString(c.value.Raw(), text);
        EXPECT_EQ(found, c.text != nullptr);
        if (c.text) {
            EXPECT_EQ(text, c.text);
        }
    }
}

TEST(SystemDataProvider, TimeDifferenceIsTruncatedTowardZero) {
    // The third argument is milliseconds, not seconds; the seconds stay zero.
    const auto at = [](WORD hour, WORD minute, WORD milliseconds) {
        SYSTEMTIME time = {};
        time.wYear = 2026;
        time.wMonth = 12;
        time.wDay = 26;
        time.wHour = hour;
        time.wMinute = minute;
        time.wMilliseconds = milliseconds;
        return time;
    };
    const struct {
        SYSTEMTIME local;
        SYSTEMTIME utc;
        const wchar_t* seconds;
    } cases[] = {
        {at(17, 30, 0), at(12, 0, 0), L"19800"},
        {at(17, 30, 0), at(12, 0, 1), L"19799"},  // the clock moved between the two reads
        {at(7, 0, 0), at(12, 0, 0), L"-18000"},
        {at(7, 0, 0), at(12, 0, 1), L"-18000"},
    };
    // 17:30:00.000 minus 12:00:00.001 is 19799.999 seconds and is cut to 19799. 07:00:00.000 minus
    // 12:00:00.001 is -18000.001 and is cut to -18000, where rounding down would give -18001.
    for (const auto& c : cases) EXPECT_EQ(CSystemDataProvider::GetTimeDiffInSeconds(c.local, c.utc), c.seconds);
}

TEST(SystemDataProvider, WmiCollectorsReadEveryObject) {
    ScriptedMachine machine;
    auto& answers = machine.wmi->answers;
    // Serial number and version are read from the same object, so one Win32_BIOS query serves both
    // items.
    answers[L"SELECT * FROM Win32_BIOS"] = {
        {{L"SerialNumber", Text(L"SN-1")}, {L"BIOSVersion", Texts({L"LENOVO - 1", L"EC 3 "})}}};
    // The blank at the end belongs to the key. ScriptedWmi looks up the exact query text, so
    // without it the collector would get no objects.
    answers[L"SELECT * FROM Win32_SystemEnclosure "] = {{{L"ChassisTypes", Ints({3, 2, 99})}}};
    // Read as centimetres, 34 by 19 has a diagonal of about 38.95, or 15.33 inches, and is
    // expected as 15.5. 60 by 34 gives about 68.96, or 27.15 inches, and is expected as 27. Both
    // are the nearest half inch.
    answers[L"SELECT * FROM WmiMonitorBasicDisplayParams"] = {
        {{L"MaxHorizontalImageSize", Byte(34)}, {L"MaxVerticalImageSize", Byte(19)}},
        {{L"MaxHorizontalImageSize", Byte(60)}, {L"MaxVerticalImageSize", Byte(34)}},
        {{L"MaxHorizontalImageSize", Byte(60)}},  // without both sizes a monitor is left out
    };
    // Only the first two volumes count: the third has another DriveType and the fourth has no
    // numbers. 536870912000 bytes are 512000 MB and 104857600 are 100 MB, together 512100 MB. The
    // free space is 102400 plus 50, or 102450 MB. The sizes are texts because WMI hands 64-bit
    // integers to automation clients as strings.
    answers[L"SELECT * FROM Win32_Volume"] = {
        {{L"DriveType", Int(3)}, {L"Capacity", Text(L"536870912000")}, {L"FreeSpace", Text(L"107374182400")}},
        {{L"DriveType", Int(3)}, {L"Capacity", Text(L"104857600")}, {L"FreeSpace", Text(L"52428800")}},
        {{L"DriveType", Int(5)}, {L"Capacity", Text(L"700000000")}, {L"FreeSpace", Text(L"0")}},
        {{L"DriveType", Int(3)}, {L"Capacity", Null()}, {L"FreeSpace", Null()}},
    };
    // A null CSDVersion is accepted and does not suppress the items: the zero version numbers
    // still go out as "0" and "0.0".
    answers[L"SELECT * FROM Win32_OperatingSystem"] = {
        {{L"CSDVersion", Null()}, {L"ServicePackMajorVersion", Int(0)}, {L"ServicePackMinorVersion", Int(0)}}};

    // Starts at 1 so that the check for 0 passes only if Collect really stored the provider's
    // result.
    std::uint32_t status = 1;
    const ItemList items = Collect(machine.Sources(), kWmiGroups, &status);
    EXPECT_EQ(status, 0u);
    // The order matters in this comparison. Names may repeat: screen_size appears once per usable
    // monitor, while the volumes are summed into a single pair of items.
    const ItemList expected = {
        {L"bios_serial_num", L"SN-1"},        {L"bios_ver", L"LENOVO - 1 , EC 3"},
        {L"chassis_type", L"Desktop , Unknown , Unknown"},
        {L"screen_size", L"15.500000"},       {L"screen_size", L"27.000000"},
        {L"total_hd_space", L"512100 MB"},    {L"free_hd_space", L"102450 MB"},
        {L"service_pack", L"0"},              {L"svc_pack_ver", L"0.0"},
    };
    EXPECT_EQ(items, expected);
    // Eight names need only five queries, one per collector. The monitor class is asked in
    // ROOT\WMI, the others in ROOT\CIMV2.
    const std::vector<std::wstring> asked = {
        L"ROOT\\CIMV2|SELECT * FROM Win32_BIOS",
        L"ROOT\\CIMV2|SELECT * FROM Win32_SystemEnclosure ",
        L"ROOT\\WMI|SELECT * FROM WmiMonitorBasicDisplayParams",
        L"ROOT\\CIMV2|SELECT * FROM Win32_Volume",
        L"ROOT\\CIMV2|SELECT * FROM Win32_OperatingSystem",
    };
    EXPECT_EQ(machine.wmi->asked, asked);
}

// The CSDVersion text does not go out as it stands: "Service Pack 1" with the numbers 1 and 0
// gives "1" and "1.0". Properties of the wrong type drop both items with a warning, whereas
// missing ones drop them silently.
TEST(SystemDataProvider, ServicePackTypes) {
    const struct {
        const char* name;
        WmiObject object;
        std::vector<std::wstring> servicePack;
        std::vector<std::wstring> version;
        bool warned;
    } cases[] = {
        {"a service pack text",
         {{L"CSDVersion", Text(L"Service Pack 1")}, {L"ServicePackMajorVersion", Int(1)}, {L"ServicePackMinorVersion", Int(0)}},
         {L"1"}, {L"1.0"}, false},
        {"other types are left out",
         {{L"CSDVersion", Int(1)}, {L"ServicePackMajorVersion", Text(L"1")}, {L"ServicePackMinorVersion", Int(0)}},
         {}, {}, true},
        {"missing properties", {}, {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qeltest::LogCapture log;
        ScriptedMachine machine;
        // The answer is always one object. In the last case it is empty, so the collector still
        // visits it, but each property read returns false.
        machine.wmi->answers[L"SELECT * FROM Win32_OperatingSystem"] = {c.object};
        const ItemList items = Collect(machine.Sources(), {L"service_pack", L"svc_pack_ver"});
        EXPECT_EQ(ValuesOf(items, L"service_pack"), c.servicePack);
        EXPECT_EQ(ValuesOf(items, L"svc_pack_ver"), c.version);
        EXPECT_EQ(log.Contains("Failed to collect service_packs"), c.warned);
        // The success line is expected in all three cases, even when no item came out, so it does
        // not show that values were delivered.
        EXPECT_TRUE(log.Contains("Successfully collected Service Pack Info"));
    }
}

TEST(SystemDataProvider, BothKeysOfAGroupAreNeeded) {
    qeltest::LogCapture log;
    ScriptedMachine machine;
    // The query has a serial number to offer, so empty items below come from the policy check and
    // not from missing data.
    machine.wmi->answers[L"SELECT * FROM Win32_BIOS"] = {{{L"SerialNumber", Text(L"SN-1")}}};
    std::uint32_t status = 0;
    const ItemList items = Collect(machine.Sources(), {L"bios_ver", L"total_hd_space"}, &status);
    // The OS, processor and time-zone collectors hand over empty items, so the provider succeeds.
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(items.empty());
    // Nothing was asked at all: half a pair stops the collector before its query instead of
    // filtering the results afterwards.
    EXPECT_TRUE(machine.wmi->asked.empty());
    EXPECT_TRUE(log.Contains("bios_serial_num,bios_ver should not be collected "));
    EXPECT_TRUE(log.Contains("total_hd_space and free_hd_space should not be collected "));
}

// The name os opens the whole version group, and without it the three numbers are skipped even
// though they were asked for. dev_type does not depend on that group.
TEST(SystemDataProvider, OsItems) {
    const struct {
        const char* name;
        NameList names;
        bool osKnown;
        ItemList expected;
        bool skipped;
    } cases[] = {
        {"the version group needs os", {L"os_major_ver", L"os_minor_ver", L"os_build_num", L"dev_type"}, true,
         {{L"dev_type", L"pc"}}, true},
        {"the whole group", {L"os", L"os_major_ver", L"os_minor_ver", L"os_build_num"}, true,
         {{L"os", L"windows"}, {L"os_major_ver", L"10"}, {L"os_minor_ver", L"0"}, {L"os_build_num", L"19045"}}, false},
        {"unknown numbers leave only os", {L"os", L"os_major_ver", L"os_minor_ver", L"os_build_num"}, false,
         {{L"os", L"windows"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qeltest::LogCapture log;
        ScriptedMachine machine;
        // When false, the scripted source reports failure and leaves the three output numbers
        // untouched.
        machine.osKnown = c.osKnown;
        EXPECT_EQ(Collect(machine.Sources(), c.names), c.expected);
        // The skip line must also be absent when the numbers are unknown: there the group was
        // collected and simply had nothing but os to give.
        EXPECT_EQ(log.Contains("os info should not be collected"), c.skipped);
    }
}

TEST(SystemDataProvider, ActivatedState) {
    const struct {
        const char* name;
        NameList names;
        HRESULT result;
        std::vector<std::wstring> values;
        // Failures are logged as the HRESULT in hexadecimal: ERROR_MOD_NOT_FOUND is 126, or 0x7e,
        // which HRESULT_FROM_WIN32 turns into 8007007e.
        const char* line;
    } cases[] = {
        {"offline state", {L"activated"}, S_OK, {L"3"}, "Successfully collected activated status"},
        {"licensing library missing", {L"activated"}, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), {},
         "SLIsGenuineLocal() failed with error code 8007007e"},
        {"not asked", {L"timezone"}, S_OK, {}, "Activated info should not be collected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qeltest::LogCapture log;
        ScriptedMachine machine;
        machine.genuineResult = c.result;
        // Set for the failing case too, but the scripted source stores it only when the result is
        // a success, so a failed call must produce no item.
        machine.genuineState = 3;
        EXPECT_EQ(ValuesOf(Collect(machine.Sources(), c.names), L"activated"), c.values);
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    }
}

TEST(SystemDataProvider, FailedCollectorsLeaveTheOthers) {
    qeltest::LogCapture log;
    ScriptedMachine machine;
    // With WMI reported as not loaded, the BIOS collector gives up before its query, while the
    // machine GUID does not need WMI and still arrives.
    machine.wmiLoaded = false;
    std::uint32_t status = 1;
    ItemList items = Collect(machine.Sources(), {L"bios_serial_num", L"bios_ver", L"machineguid"}, &status);
    EXPECT_EQ(status, 0u);
    // Must stop the test on a mismatch, because the next line indexes the first element.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first, L"machineguid");
    EXPECT_TRUE(log.Contains("CollectBIOSInfo WMI is not preloaded"));
    EXPECT_TRUE(machine.wmi->asked.empty());

    // A second machine covers the other kind of failure: WMI is loaded, but the volume query
    // itself returns an error. The time difference is still delivered.
    ScriptedMachine refused;
    refused.wmi->failing[L"SELECT * FROM Win32_Volume"] = 1;
    items = Collect(refused.Sources(), {L"total_hd_space", L"free_hd_space", L"utcdiff_seconds"}, &status);
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first, L"utcdiff_seconds");
}

TEST(SystemDataProvider, WithoutPolicyNothingRuns) {
    qeltest::LogCapture log;
    ScriptedMachine machine;
    // The provider is built by hand because Collect always sets a policy.
    TSafePtr<IDataProvider> provider(new CSystemDataProvider(machine.Sources()));
    ItemList out;
    EXPECT_EQ(provider->GetSerializedData(out), 1u);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.Contains("Started collecting System Data"));
    EXPECT_TRUE(log.Contains("policy is empty.so dont go further"));
    // The start line above is logged, but this one is not: the run ends between them, before the
    // activation collector begins.
    EXPECT_FALSE(log.Contains("Started collecting Activated Info"));
}

TEST(SystemDataProvider, RegisteredAsProviderTwo) {
    TSafePtr<IDataProvider> provider(CreateProvider(2));
    // A null provider has to end the test here, since the next line calls through it.
    ASSERT_TRUE(provider);
    EXPECT_STREQ(provider->GetName(), L"_providerSystemDataInfo");
}

// The real sources under the test platform: no WMI support library is preloaded in a test
// process, so the WMI collectors fail with their Error lines and the others still answer.
TEST(SystemDataProvider, MachineRun) {
    qeltest::LogCapture log;
    std::uint32_t status = 1;
    const ItemList items = Collect(
        MachineSystemDataSources(),
        {L"machine_name", L"locale", L"dev_type", L"proc_arch", L"proc_nums", L"proc_type", L"proc_level",
         L"proc_manufacturer", L"proc_family", L"bios_serial_num", L"bios_ver", L"resolution", L"utcdiff_seconds",
         L"timezone", L"machineguid", L"activated"},
        &status);
    EXPECT_EQ(status, 0u);
    // Indexing a missing name yields an empty text and adds the entry, so the comparisons below
    // fail cleanly on a missing item. Presence checks use count and must come before any indexing
    // of the same name.
    ItemMap values(items.begin(), items.end());

    EXPECT_EQ(values[L"machine_name"], Torvan::TVQEL::CTvQELSettings::GetComputerName());
    EXPECT_EQ(values[L"locale"], Torvan::TVQEL::CTvQELSettings::GetLocaleName());
    EXPECT_EQ(values[L"dev_type"], L"pc");

    // The native call reports the real processor even to a 32-bit process under WOW64. The
    // architecture text below is fixed, so the test expects an x64 machine.
    SYSTEM_INFO info = {};
    GetNativeSystemInfo(&info);
    EXPECT_EQ(values[L"proc_arch"], L"PROCESSOR_ARCHITECTURE_AMD64");
    EXPECT_EQ(values[L"proc_nums"], std::to_wstring(info.dwNumberOfProcessors));
    EXPECT_EQ(values[L"proc_level"], std::to_wstring(info.wProcessorLevel));
    EXPECT_FALSE(values[L"proc_manufacturer"].empty());
    EXPECT_GT(WStringToInt64(values[L"proc_family"]), 0);

    DYNAMIC_TIME_ZONE_INFORMATION zone = {};
    GetDynamicTimeZoneInformation(&zone);
    // The standard name is expected all year, also while daylight saving time is in force.
    EXPECT_EQ(values[L"timezone"], zone.StandardName);
    // Only its presence is checked, since the value depends on the machine's zone and on the
    // moment of the two clock reads.
    EXPECT_EQ(values.count(L"utcdiff_seconds"), 1u);

    wchar_t guid[64] = {};
    // RegGetValueW takes and returns this size in bytes, not in characters.
    DWORD size = sizeof(guid);
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid", RRF_RT_REG_SZ,
                           nullptr, guid, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(values[L"machineguid"], guid);

    EXPECT_EQ(values.count(L"bios_ver"), 0u);
    EXPECT_EQ(values.count(L"resolution"), 0u);
    EXPECT_TRUE(log.Contains("CollectBIOSInfo WMI is not preloaded"));
    EXPECT_TRUE(log.Contains("CollectVideoCardInfo::WMI is not preloaded"));
    // Wine's slc.dll has no SLIsGenuineLocal: the missing export is the collector's failure path.
    if (values.count(L"activated")) {
        EXPECT_LE(WStringToInt64(values[L"activated"]), 3);
    } else {
        // 0x7f is ERROR_PROC_NOT_FOUND: the library loaded but lacks the function, unlike the 7e
        // of a missing library in ActivatedState.
        EXPECT_TRUE(log.Contains("SLIsGenuineLocal() failed with error code 8007007f")) << log.Text();
    }
}

}  // namespace
}  // namespace DAClient

// The OEM data provider: how the computer-system object's properties become items, what the
// policy and a missing WMI change, what Wine's WMI answers, and the collector serving the
// silent enrollment's device items.
#include "FT/BasicPolicy.h"
#include "FT/CCUtilWmi.h"
#include "FT/OEMDataProvider.h"
#include "FT/ObjectFactory.h"
#include "support/LogCapture.h"
#include "util/TvWbemMgr.h"

#include <gtest/gtest.h>

#include <oleauto.h>

#include <map>

namespace DAClient {
namespace {

using Torvan::TVQEL::CTvWbemMgr;

// One returned object: each property fills a variant; an absent one cannot be read.
using ScriptedObject = std::map<std::wstring, std::function<void(VARIANT&)>>;

// The setter makes a 32-bit integer, which the provider logs as vartype 3.
std::function<void(VARIANT&)> I4(std::int32_t value) {
    return [value](VARIANT& v) {
        v.vt = VT_I4;
        v.lVal = value;
    };
}
// Each call of the setter allocates a fresh BSTR and leaves it to the variant it fills, so one
// scripted object can be read several times. Only the pointer is captured, so the text must
// outlive the setter, as the literals used here do.
std::function<void(VARIANT&)> Text(const wchar_t* value) {
    return [value](VARIANT& v) {
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(value);
    };
}
// A property that exists but has no value. Reading it succeeds with VT_NULL, logged as vartype 1,
// while reading an absent property fails.
std::function<void(VARIANT&)> Null() {
    return [](VARIANT& v) { v.vt = VT_NULL; };
}

// Stands in for WMI: it plays back the objects and records what was asked, so a test can check
// both the items and whether a query was made at all.
struct ScriptedWmi {
    std::vector<ScriptedObject> objects;
    bool loaded = true;
    // Any value but 0 makes the query fail before an object is visited.
    std::uint32_t result = 0;
    int queries = 0;
    std::wstring nameSpace, query;

    // Both callbacks point back to this object, so it has to outlive the provider built from them.
    WmiSource Source() { return {[this] { return loaded; }, Query()}; }

    WmiObjectQuery Query() {
        return [this](const wchar_t* ns, const wchar_t* wql, const CCUtil::WmiQueryText&,
                      const std::function<bool(const WmiPropertyReader&)>& visit) -> std::uint32_t {
            // Counted and recorded before the scripted failure, so a failing query still shows as
            // one that was asked.
            ++queries;
            nameSpace = ns;
            query = wql;
            if (result != 0) return result;
            for (const auto& object : objects) {
                // The reader refers to the object of the current round, so it is valid only during
                // this visit.
                const bool more = visit([&object](const wchar_t* name, CCUtil::CVariant& value) {
                    const auto found = object.find(name);
                    // An absent property reports false and leaves the variant as it was.
                    if (found == object.end()) return false;
                    found->second(*&value);
                    return true;
                });
                // The visitor ends the enumeration by returning false, which is not an error.
                if (!more) break;
            }
            return 0;
        };
    }
};

// The order matters to a reader of the log: the line about items that should not be collected
// lists the names in the same sequence.
const NameList kAllNames = {L"pc_system_type", L"oem_manufacturer", L"oem_model",
                            L"is_cdma",        L"is_tablet",        L"proc_phy_num"};

// Returns the list as delivered. Unlike a map it keeps the order and repeated names, which
// EveryObjectAddsItsPairs relies on.
ItemList Collect(TSafePtr<IDataProvider> provider, NameList names, std::uint32_t& status) {
    provider->SetPolicy(TSafePtr<IPolicy>(new CBasicPolicy(std::move(names))));
    ItemList out;
    status = provider->GetSerializedData(out);
    return out;
}

// Of several pairs with the same name only the first survives, so a test that cares about repeats
// must also look at the list.
std::map<std::wstring, std::wstring> AsMap(const ItemList& items) {
    return {items.begin(), items.end()};
}

// Wine's WMI asked directly, without the service's WMI support library (Wine ships none).
WmiObjectQuery DirectWmiQuery() {
    // Has the same signature as ScriptedWmi::Query, so the provider applies the same rules to real
    // answers as to scripted ones.
    return [](const wchar_t* nameSpace, const wchar_t* wql, const CCUtil::WmiQueryText&,
              const std::function<bool(const WmiPropertyReader&)>& visit) -> std::uint32_t {
        // Declared first and therefore destroyed last, after the interface pointers obtained
        // through it have been released.
        CCUtil::CWmi wmi;
        network::ComPtr<IWbemServices> services;
        if (FAILED(wmi.Initialize(nameSpace, services)) || !services) return 1;
        // ExecQuery expects real BSTRs, and they stay the caller's. They are freed before the
        // result is checked, so the failure path does not leak them.
        BSTR language = SysAllocString(L"WQL");
        BSTR query = SysAllocString(wql);
        network::ComPtr<IEnumWbemClassObject> objects;
        // With these flags the call returns before the results are ready and each object can be
        // fetched only once, so the waiting happens in Next.
        const HRESULT hr = services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                               nullptr, objects.Put());
        SysFreeString(language);
        SysFreeString(query);
        if (FAILED(hr) || !objects) return 1;
        for (;;) {
            network::ComPtr<IWbemClassObject> object;
            ULONG returned = 0;
            // The end of the results is reported with a success code and a count of 0, so FAILED
            // alone would not stop the loop.
            if (FAILED(objects->Next(WBEM_INFINITE, 1, object.Put(), &returned)) || returned == 0) break;
            visit([&object](const wchar_t* name, CCUtil::CVariant& value) {
                return CCUtil::GetProperty(*object.Get(), name, value);
            });
        }
        return 0;
    };
}

class OEMDataProvider : public ::testing::Test {
protected:
    // The flag lives outside the fixture and would carry over from one test to the next, so each
    // test starts with WMI marked usable.
    void SetUp() override { CCUtil::SetWmiUsable(true); }
};

TEST_F(OEMDataProvider, SystemTypeTexts) {
    const std::pair<std::int32_t, const wchar_t*> cases[] = {
        {0, L"pc"},
        {1, L"Desktop"},
        {2, L"Laptop"},
        {3, L"Workstation"},
        {4, L"Enterprise Server"},
        {5, L"Small Office and Home Office (SOHO) Server"},
        {6, L"Appliance PC"},
        {7, L"Performance Server"},
        {8, L"pc"},
        {-1, L"pc"},
    };
    // Only 1 to 7 have texts of their own. 0, 8 and -1 fall back to "pc", and the conversion still
    // returns true for them.
    for (const auto& [value, expected] : cases) {
        std::wstring text;
        EXPECT_TRUE(COEMDataProvider::PCSystemTypeToString(value, text));
        EXPECT_EQ(text, expected) << value;
    }
}

TEST_F(OEMDataProvider, PropertiesBecomeItems) {
    struct Case {
        const char* name;
        ScriptedObject object;
        std::map<std::wstring, std::wstring> items;
        std::vector<const char*> logged;
    };
    // The second case separates the two type properties: 8 in PCSystemType is just "pc", while 8
    // in PCSystemTypeEx sets is_tablet to 1. Its maker is VT_NULL and its model an integer; both
    // types are logged, but neither makes an item, as only a string does. In the third case absent
    // properties are left out, while is_cdma is NA without any property behind it.
    const Case cases[] = {
        {"a laptop",
         {{L"PCSystemType", I4(2)},
          {L"PCSystemTypeEx", I4(2)},
          {L"Manufacturer", Text(L"Maker")},
          {L"Model", Text(L"Model 7")},
          {L"NumberOfProcessors", I4(2)}},
         {{L"pc_system_type", L"Laptop"},
          {L"is_tablet", L"0"},
          {L"oem_manufacturer", L"Maker"},
          {L"oem_model", L"Model 7"},
          {L"proc_phy_num", L"2"},
          {L"is_cdma", L"NA"}},
         {"OEMManufacturer vartype 8", "OEMModel vartype 8", "NumberOfProcessors vartype 3"}},
        {"a slate whose maker and model are null",
         {{L"PCSystemType", I4(8)},
          {L"PCSystemTypeEx", I4(8)},
          {L"Manufacturer", Null()},
          {L"Model", I4(5)},
          {L"NumberOfProcessors", I4(1)}},
         {{L"pc_system_type", L"pc"}, {L"is_tablet", L"1"}, {L"proc_phy_num", L"1"}, {L"is_cdma", L"NA"}},
         {"OEMManufacturer vartype 1", "OEMModel vartype 3"}},
        {"an object without the properties (as Wine's has no system type)",
         {{L"Manufacturer", Text(L"The Wine Project")}, {L"Model", Text(L"Wine")}},
         {{L"oem_manufacturer", L"The Wine Project"}, {L"oem_model", L"Wine"}, {L"is_cdma", L"NA"}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedWmi wmi;
        wmi.objects = {c.object};
        qeltest::LogCapture log;
        std::uint32_t status = 9;
        const ItemList items = Collect(TSafePtr<IDataProvider>(new COEMDataProvider(wmi.Source())), kAllNames, status);
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(AsMap(items), c.items);
        // The map comparison would miss a pair delivered twice; the size of the list shows it.
        EXPECT_EQ(items.size(), c.items.size());
        EXPECT_EQ(wmi.nameSpace, L"ROOT\\CIMV2");
        EXPECT_EQ(wmi.query, L"SELECT * FROM Win32_ComputerSystem");
        EXPECT_TRUE(log.Contains("Started collecting OEM Data"));
        for (const char* line : c.logged) EXPECT_TRUE(log.Contains(line)) << line;
    }
}

// The query count tells the cases with status 1 apart: 0 means the provider stopped before asking,
// 1 means WMI was asked and failed.
TEST_F(OEMDataProvider, PolicyAndWmiStateDecideWhetherWmiIsAsked) {
    const ScriptedObject laptop = {{L"PCSystemType", I4(2)}, {L"Model", Text(L"M")}};
    struct Case {
        const char* name;
        NameList names;
        bool wmiLoaded;
        std::uint32_t queryResult;
        std::uint32_t status;
        int queries;
        ItemList items;
        const char* logged;
    };
    // is_cdma has a fixed value, yet it needs WMI loaded and still costs one query. The first case
    // gives the model only, although the object also has a system type, so the policy is applied
    // to each property.
    const Case cases[] = {
        {"only the model", {L"oem_model"}, true, 0, 0, 1, {{L"oem_model", L"M"}}, "OEMModel vartype 8"},
        {"nothing of the provider",
         {L"mac_types"},
         true,
         0,
         1,
         0,
         {},
         "pc_system_type,oem_manufacturer,oem_model,is_cdma,is_tablet,proc_phy_num should not be collected "},
        {"is_cdma needs WMI loaded", {L"is_cdma"}, false, 0, 1, 0, {}, "CollectOEMData::WMI is not preloaded"},
        {"is_cdma with WMI", {L"is_cdma"}, true, 0, 0, 1, {{L"is_cdma", L"NA"}}, "Started collecting OEM Data"},
        {"the query fails", {L"oem_model"}, true, 1, 1, 1, {}, "Started collecting OEM Data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedWmi wmi;
        wmi.loaded = c.wmiLoaded;
        // The object is there in every case, so an empty result comes from the policy, the load
        // state or the query result and not from missing data.
        wmi.objects = {laptop};
        wmi.result = c.queryResult;
        qeltest::LogCapture log;
        std::uint32_t status = 9;
        const ItemList items = Collect(TSafePtr<IDataProvider>(new COEMDataProvider(wmi.Source())), c.names, status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(wmi.queries, c.queries);
        EXPECT_EQ(items, c.items);
        EXPECT_TRUE(log.Contains(c.logged));
    }
}

// Two objects give two pairs under the same name, in the order of the objects. The comparison uses
// the list because AsMap would drop "second".
TEST_F(OEMDataProvider, EveryObjectAddsItsPairs) {
    ScriptedWmi wmi;
    wmi.objects = {{{L"Model", Text(L"first")}}, {{L"Model", Text(L"second")}}};
    TSafePtr<IDataProvider> provider(new COEMDataProvider(wmi.Source()));
    EXPECT_STREQ(provider->GetName(), L"_providerOEMInfo");
    std::uint32_t status = 9;
    const ItemList items = Collect(provider, {L"oem_model"}, status);
    EXPECT_EQ(items, (ItemList{{L"oem_model", L"first"}, {L"oem_model", L"second"}}));
}

// What Wine's WMI answers for the computer-system object, through the provider's rules.
TEST_F(OEMDataProvider, WinesComputerSystem) {
    std::uint32_t status = 9;
    // The load check is answered with true because DirectWmiQuery does not go through the support
    // library.
    const auto items = AsMap(Collect(
        TSafePtr<IDataProvider>(new COEMDataProvider({[] { return true; }, DirectWmiQuery()})), kAllNames, status));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(items.at(L"oem_manufacturer"), L"The Wine Project");
    EXPECT_EQ(items.at(L"oem_model"), L"Wine");
    EXPECT_EQ(items.at(L"is_cdma"), L"NA");
    // The count comes as text and depends on the machine, so only a lower bound can be checked;
    // stoi throws if it is not a number.
    EXPECT_GE(std::stoi(items.at(L"proc_phy_num")), 1);
    // Wine 8's object has neither PCSystemType nor PCSystemTypeEx, so these two are left out.
    EXPECT_EQ(items.count(L"pc_system_type"), 0u);
    EXPECT_EQ(items.count(L"is_tablet"), 0u);
    // A real query must not leave WMI marked as unusable.
    EXPECT_TRUE(CCUtil::IsWmiUsable());
}

// The provider as the collector builds it asks WMI only while the service holds the WMI support
// library; a prefix without one gets the Error line and no item.
TEST_F(OEMDataProvider, ServiceWmiNeedsTheSupportLibrary) {
    CTvWbemMgr::LoadWmiLibrary();
    qeltest::LogCapture log;
    std::uint32_t status = 9;
    const auto items = AsMap(Collect(TSafePtr<IDataProvider>(new COEMDataProvider()), {L"oem_model"}, status));
    // Whether the library loads depends on the machine, so both outcomes are accepted, each with
    // its own status, items and log line.
    if (CTvWbemMgr::IsWmiLoaded()) {
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(items.at(L"oem_model"), L"Wine");
    } else {
        EXPECT_EQ(status, 1u);
        EXPECT_TRUE(items.empty());
        EXPECT_TRUE(log.Contains("CollectOEMData::WMI is not preloaded"));
    }
    CTvWbemMgr::UnLoadWmiLibrary();
}

// The collector's provider table serves the items that the silent enrollment asks for.
TEST_F(OEMDataProvider, CollectorServesTheEnrollmentItems) {
    CTvWbemMgr::LoadWmiLibrary();
    // The factory instance is shared by the whole process. Releasing the collector before and
    // after keeps one made with another policy out of this test, and this one out of later tests.
    CObjectFactory::Instance().ReleaseDataCollector();
    TSafePtr<IDataCollector> collector;
    ASSERT_EQ(CObjectFactory::Instance().GetDataCollector(
                  collector, TSafePtr<IPolicy>(new CBasicPolicy(
                                 {L"oem_manufacturer", L"oem_model", L"pc_system_type", L"mac_types"}))),
              0u);
    ItemMap items;
    collector->CollectDataToMap(items, [] { return false; });
    CObjectFactory::Instance().ReleaseDataCollector();
    ASSERT_EQ(items.count(L"mac_types"), 1u);
    // The content depends on the machine's adapters, so only the opening brace of the JSON object
    // is checked.
    EXPECT_EQ(items[L"mac_types"].front(), L'{');
    // mac_types comes without WMI, but the model needs it. The load state has to be read before
    // the library is unloaded below.
    EXPECT_EQ(items.count(L"oem_model"), CTvWbemMgr::IsWmiLoaded() ? 1u : 0u);
    CTvWbemMgr::UnLoadWmiLibrary();
}

}  // namespace
}  // namespace DAClient

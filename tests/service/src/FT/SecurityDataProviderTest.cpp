// The security provider: the state texts of both antivirus sources, what the WMI and Security
// Center walks make of their products and failures, the protection state from the registry, and
// which source the Windows version picks.
#include "FT/BasicPolicy.h"
#include "FT/DataItem.h"
#include "FT/ProviderTable.h"
#include "FT/SecurityDataProvider.h"
#include "base/RegUtils.h"

#include "support/LogCapture.h"
#include "support/RedirectedMachineKey.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>

namespace DAClient {
namespace {

TEST(SecurityStateText, WmiProductStateWord) {
    const std::pair<std::uint32_t, const wchar_t*> cases[] = {
        {266240, L"enabled"},     // 41000
        {0x0A1000, L"enabled"},   // a1000
        {0x062100, L"disabled"},  // 62100: the digit is 2
        {0x060100, L"disabled"},  // 60100: the digit is 0
        {0x065000, L"Unknown"},   // 65000: the digit is 5
        {0xFFFFFFFF, L"Unknown"},
        // Fewer than four digits have no such digit: unknown, and the run goes on.
        {0x100, L"Unknown"},
        {0, L"Unknown"},
        {0x1000, L"enabled"},
    };
    // The deciding digit is the fourth hexadecimal one from the right. 266240 is 0x41000, whose
    // fourth digit is 1, so it reads as enabled; 0 and 2 read as disabled and other digits as
    // Unknown.
    for (const auto& [state, text] : cases) EXPECT_EQ(CSecurityDataProvider::ProductStateToStringWin7(state), text) << state;
}

TEST(SecurityStateText, SecurityCenterProductState) {
    const std::pair<LONG, const wchar_t*> cases[] = {
        {0, L"on"}, {1, L"off"}, {2, L"snoozed"}, {3, L"expired"}, {7, L"Unknown"}, {-1, L"Unknown"}};
    // The state is a signed LONG, so values on both sides of the known range 0 to 3 are tried; 7
    // and -1 must both fall through to Unknown.
    for (const auto& [state, text] : cases)
        EXPECT_EQ(CSecurityDataProvider::ProductStateToStringWin8AndAbove(state), text) << state;
}

// A WMI object holding the properties a test gives it; Get of any other name fails.
class FakeWbemObject final : public IWbemClassObject {
public:
    // Takes over the VARIANT by plain copy, including the string it points to, which the
    // destructor later frees. Put a name once per object: a second value would replace the first
    // without clearing it.
    void Put(const wchar_t* name, VARIANT value) { m_values[name] = value; }
    // Clearing here frees the BSTRs handed to Put. A copied object would hold the same string
    // pointers and free them again, so filled objects must not be copied.
    ~FakeWbemObject() {
        for (auto& [name, value] : m_values) VariantClear(&value);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The reference count is a constant because the test's vector owns the object; Release never
    // deletes it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // VariantCopy duplicates the string, so the caller clears its own copy and the stored one
    // stays valid for further reads. It also clears the destination first, which means the caller
    // must pass an initialised VARIANT. The lookup is case-sensitive, so properties must be put
    // under the exact spelling the provider asks for.
    HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE*, LONG*) override {
        const auto found = m_values.find(name);
        if (found == m_values.end()) return WBEM_E_NOT_FOUND;
        return VariantCopy(value, &found->second);
    }
    // From here on the methods exist because the interface is abstract; each answers E_NOTIMPL, so
    // a provider that began to rely on one would get a failure.
    HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Put(LPCWSTR, LONG, VARIANT*, CIMTYPE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Delete(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR, LONG, VARIANT*, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Next(LONG, BSTR*, VARIANT*, CIMTYPE*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EndEnumeration() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetObjectText(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SpawnDerivedClass(LONG, IWbemClassObject**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SpawnInstance(LONG, IWbemClassObject**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CompareTo(LONG, IWbemClassObject*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR, LONG, IWbemClassObject**, IWbemClassObject**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR, LONG, IWbemClassObject*, IWbemClassObject*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE NextMethod(LONG, BSTR*, IWbemClassObject**, IWbemClassObject**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE EndMethodEnumeration() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR, BSTR*) override { return E_NOTIMPL; }

private:
    std::map<std::wstring, VARIANT> m_values;
};

// The returned VARIANT owns a newly allocated string. Whoever receives it last must clear it,
// which in these tests is the FakeWbemObject it is put into.
VARIANT Text(const wchar_t* text) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(text);
    return value;
}

// Stores the number through lVal whatever the type says. VT_I4 and VT_UI4 share that storage in
// the union, so the same bits can be offered under either type; for VT_NULL the number has no
// meaning.
VARIANT Number(VARTYPE type, LONG number) {
    VARIANT value;
    VariantInit(&value);
    value.vt = type;
    value.lVal = number;
    return value;
}

// The AntiVirusProduct instances a scripted query returns; a missing optional is a property
// whose Get fails.
struct WmiProduct {
    // Copying a product copies the raw string pointer, not the text, so the copies in a case table
    // still stand for a single owner.
    std::optional<VARIANT> name;
    std::optional<VARIANT> state;
};

// Runs one provider from policy to output; the policy has to be set before the data is asked for.
// The status goes out through result because the return value is the item list, kept in delivery
// order so that tests can check the order too.
ItemList Collect(CSecurityDataProvider::Platform platform, NameList names, std::uint32_t& result) {
    TSafePtr<IDataProvider> provider(new CSecurityDataProvider(std::move(platform)));
    provider->SetPolicy(TSafePtr<IPolicy>(new CBasicPolicy(std::move(names))));
    ItemList out;
    result = provider->GetSerializedData(out);
    return out;
}

const NameList kBoth{L"anti_malware_provider", L"protection_status"};

// Every source scripted; a source a case does not expect to be asked fails the test.
CSecurityDataProvider::Platform Scripted(bool windows8) {
    // Tests start from this platform and replace the source they expect to be used. The one left
    // in place then reports a failure if the provider picks the wrong branch for the Windows
    // version.
    CSecurityDataProvider::Platform platform;
    platform.isWindows8OrGreater = [windows8] { return windows8; };
    platform.isWmiLoaded = [] { return true; };
    platform.runWmiQuery = [](const wchar_t*, const wchar_t*, const CCUtil::WmiQueryText&,
                              const std::function<bool(IWbemClassObject&)>&) {
        // ADD_FAILURE records the failure without leaving the function, so the lambda can still
        // return an error value and the provider finishes its run.
        ADD_FAILURE() << "WMI asked";
        return 1u;
    };
    platform.createProductList = [](IWSCProductList**) {
        ADD_FAILURE() << "Security Center asked";
        return E_FAIL;
    };
    // The protection state is always readable here and equals 1, which is where the "1" in the
    // expected protection_status pairs comes from.
    platform.readWscState = [](int& value) {
        value = 1;
        return true;
    };
    return platform;
}

TEST(SecurityProvider, WmiProductsBeforeWindows8) {
    struct Case {
        const char* name;
        std::vector<WmiProduct> products;
        std::uint32_t queryResult;
        std::optional<std::wstring> value;  // none: no anti_malware_provider pair
        const char* line;
    };
    const Case cases[] = {
        {"two products in enumeration order",
         {{Text(L"Alpha AV"), Number(VT_I4, 0x041000)}, {Text(L"Beta AV"), Number(VT_I4, 0x060100)}},
         0, L"Alpha AV - enabled , Beta AV - disabled", "DisplayName vartype 8 and ProductState vartype 3"},
        {"no product", {}, 0, L"No AV", "Successfully collected Anti Malware Details Info on Win7"},
        {"a state of another type is skipped but its types are logged",
         {{Text(L"Alpha AV"), Number(VT_UI4, 0x041000)}, {Text(L"Beta AV"), Number(VT_I4, 0x041000)}},
         0, L"Beta AV - enabled", "DisplayName vartype 8 and ProductState vartype 19"},
        {"a product whose state cannot be read is skipped",
         {{Text(L"Alpha AV"), std::nullopt}, {Number(VT_NULL, 0), Number(VT_I4, 0x041000)}},
         0, L"No AV", "DisplayName vartype 1 and ProductState vartype 3"},
        {"a short state word reads as unknown", {{Text(L"Alpha AV"), Number(VT_I4, 0x10)}}, 0,
         L"Alpha AV - Unknown", nullptr},
        {"the query fails", {}, 1, std::nullopt, nullptr},
    };
    // A product counts only if both properties can be read and have the expected types, VT_BSTR
    // (8) and VT_I4 (3). The same state 0x041000 offered as VT_UI4 (19) drops Alpha AV but leaves
    // Beta AV. When no product survives, the value is "No AV"; a failed query gives no pair at
    // all.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The vector is created at its final size and never grows, so the filled objects are not
        // copied and their strings keep one owner.
        std::vector<FakeWbemObject> objects(c.products.size());
        for (std::size_t i = 0; i < c.products.size(); ++i) {
            // Ownership of the strings passes from the case row to the object, which frees them at
            // the end of this pass. A row can therefore fill objects only once.
            if (c.products[i].name) objects[i].Put(L"DisplayName", *c.products[i].name);
            if (c.products[i].state) objects[i].Put(L"ProductState", *c.products[i].state);
        }
        auto platform = Scripted(false);
        // The lambda captures by reference, which holds because Collect destroys its provider
        // before objects and c go out of scope. Both return statements must have the same unsigned
        // type for the return type to be deduced.
        platform.runWmiQuery = [&](const wchar_t* nameSpace, const wchar_t* query, const CCUtil::WmiQueryText& text,
                                   const std::function<bool(IWbemClassObject&)>& visit) {
            EXPECT_STREQ(nameSpace, L"ROOT\\SecurityCenter2");
            EXPECT_STREQ(query, L"SELECT * FROM Antivirusproduct");
            EXPECT_STREQ(text.initFailed, L"Failed to initialize wmi");
            EXPECT_STREQ(text.queryFailed, L"Failed to query Antivirusproduct");
            if (c.queryResult) return c.queryResult;
            // A false from the visitor ends the enumeration, so a provider that stopped at a
            // skipped product would lose the ones after it and fail the comparison.
            for (auto& object : objects)
                if (!visit(object)) break;
            return 0u;
        };
        qeltest::LogCapture log;
        // 9 is neither the success value 0 nor the failure value 1, so a status the provider
        // forgot to write would show.
        std::uint32_t result = 9;
        const ItemList out = Collect(platform, kBoth, result);
        ItemList expected;
        if (c.value) expected.emplace_back(L"anti_malware_provider", *c.value);
        expected.emplace_back(L"protection_status", L"1");  // collected whatever the antivirus walk did
        EXPECT_EQ(out, expected);
        EXPECT_EQ(result, 0u);
        if (c.line) {
            EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        }
    }
}

// This program never preloads the WMI support library, so the machine's own answer is the refusal.
TEST(SecurityProvider, WmiNotPreloaded) {
    qeltest::LogCapture log;
    auto platform = CSecurityDataProvider::SystemPlatform();
    platform.isWindows8OrGreater = [] { return false; };
    platform.readWscState = [](int&) { return false; };
    std::uint32_t result = 9;
    // An unreadable protection state is still delivered, as "-1", whereas the antivirus item is
    // left out. The status stays 0 although both sources failed.
    EXPECT_EQ(Collect(platform, kBoth, result), (ItemList{{L"protection_status", L"-1"}}));
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(log.Contains("CollectAntiMalwareProviderWin7::WMI is not preloaded")) << log.Text();
    EXPECT_TRUE(log.Contains("Failed to get protection status")) << log.Text();
}

// A Security Center product and list scripted by the test; both count their references so the
// test sees that the walk releases everything it took.
template <class I>
class CountedDispatch : public I {
public:
    // Starts at 1 for the reference the test itself holds. A count back at 1 after the walk means
    // each AddRef was matched by a Release; a higher one is a leak and a lower one a release too
    // many.
    LONG references = 1;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    // Reaching zero deletes nothing, because the objects live in the test's own variables. The
    // counter is a plain LONG, so a fake must be used by one thread at a time.
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
};

class FakeProduct final : public CountedDispatch<IWscProduct> {
public:
    // The name pointer is kept, not copied, so it must outlive the product; the cases pass string
    // literals. A null name is different from a failing nameResult: the getter succeeds and
    // delivers a null BSTR.
    FakeProduct(const wchar_t* name, LONG state, HRESULT nameResult = S_OK, HRESULT stateResult = S_OK)
        : m_name(name), m_state(state), m_nameResult(nameResult), m_stateResult(stateResult) {}

    HRESULT STDMETHODCALLTYPE get_ProductName(BSTR* name) override {
        // On failure the output is left untouched, so a caller has to go by the HRESULT. On
        // success the caller receives its own BSTR and must free it.
        if (FAILED(m_nameResult)) return m_nameResult;
        *name = m_name ? SysAllocString(m_name) : nullptr;
        return S_OK;
    }
    // The state is held as a LONG and cast here, which lets a case deliver a value such as 7 that
    // has no name in the enumeration.
    HRESULT STDMETHODCALLTYPE get_ProductState(WscProductState* state) override {
        if (FAILED(m_stateResult)) return m_stateResult;
        *state = static_cast<WscProductState>(m_state);
        return S_OK;
    }

private:
    const wchar_t* m_name;
    LONG m_state;
    HRESULT m_nameResult;
    HRESULT m_stateResult;
};

class FakeList final : public CountedDispatch<IWSCProductList> {
public:
    // The list does not own these products; they must stay at the same address for as long as the
    // list is in use.
    std::vector<FakeProduct*> products;
    HRESULT initializeResult = S_OK;
    HRESULT countResult = S_OK;
    // Zero-based index of the item whose get_Item fails; -1 matches no real index and turns the
    // failure off.
    LONG failItemAt = -1;
    ULONG initializedFor = 0;

    HRESULT STDMETHODCALLTYPE Initialize(ULONG provider) override {
        initializedFor = provider;
        return initializeResult;
    }
    HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
        *count = static_cast<LONG>(products.size());
        // The real count is written even when countResult is a failure, so a walk that ignored the
        // HRESULT would find products and fail the test.
        return countResult;
    }
    HRESULT STDMETHODCALLTYPE get_Item(ULONG index, IWscProduct** product) override {
        if (static_cast<LONG>(index) == failItemAt || index >= products.size()) return E_INVALIDARG;
        // The reference is added before the pointer is handed out, as COM requires of an output
        // interface; the caller owes one Release for each item it took.
        products[index]->AddRef();
        *product = products[index];
        return S_OK;
    }
};

TEST(SecurityProvider, SecurityCenterFromWindows8) {
    struct Case {
        const char* name;
        std::vector<FakeProduct> products;
        HRESULT createResult, initializeResult, countResult;
        LONG failItemAt;
        std::optional<std::wstring> value;
        const char* line;
    };
    const Case cases[] = {
        {"no product", {}, S_OK, S_OK, S_OK, -1, L"No AV",
         "Successfully collected Anti Malware Details Info on Win8 And above"},
        {"a null name is skipped and the walk goes on",
         {{L"Alpha AV", 0}, {nullptr, 1}, {L"Beta AV", 2}, {L"Gamma AV", 7}}, S_OK, S_OK, S_OK, -1,
         L"Alpha AV - on , Beta AV - snoozed , Gamma AV - Unknown", nullptr},
        {"the second product's state fails: nothing is kept",
         {{L"Alpha AV", 0}, {L"Beta AV", 0, S_OK, E_FAIL}, {L"Gamma AV", 3}}, S_OK, S_OK, S_OK, -1, std::nullopt,
         "get_ProductState failed"},
        {"a name that fails", {{L"Alpha AV", 0, E_FAIL}}, S_OK, S_OK, S_OK, -1, std::nullopt, "get_ProductName failed"},
        {"an item that fails", {{L"Alpha AV", 0}, {L"Beta AV", 0}}, S_OK, S_OK, S_OK, 1, std::nullopt,
         "get_Item failed"},
        {"the count fails", {{L"Alpha AV", 0}}, S_OK, S_OK, E_FAIL, -1, std::nullopt, "get_Count failed"},
        {"the list refuses the product kind", {}, S_OK, E_FAIL, S_OK, -1, std::nullopt, "Initialize failed"},
        {"no Security Center", {}, REGDB_E_CLASSNOTREG, S_OK, S_OK, -1, std::nullopt,
         "CoCreateInstance returned error"},
    };
    // A null name skips one product, but a failing call discards the whole item. With Alpha AV
    // already read and the state of Beta AV failing, no anti_malware_provider pair appears, not
    // even a partial one. The protection state is still delivered with status 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case is const and the fakes count references, so the pass works on its own copy. The
        // pointers below go into this vector, which must not grow or be reassigned once they are
        // taken.
        std::vector<FakeProduct> products = c.products;
        FakeList list;
        for (auto& product : products) list.products.push_back(&product);
        list.initializeResult = c.initializeResult;
        list.countResult = c.countResult;
        list.failItemAt = c.failItemAt;
        auto platform = Scripted(true);
        platform.createProductList = [&](IWSCProductList** out) {
            if (FAILED(c.createResult)) return c.createResult;
            // The list goes out with a reference of its own, as CoCreateInstance would give it,
            // and the provider has to release it on each way out of the walk.
            list.AddRef();
            *out = &list;
            return S_OK;
        };
        qeltest::LogCapture log;
        std::uint32_t result = 9;
        const ItemList out = Collect(platform, kBoth, result);
        ItemList expected;
        if (c.value) expected.emplace_back(L"anti_malware_provider", *c.value);
        expected.emplace_back(L"protection_status", L"1");
        EXPECT_EQ(out, expected);
        EXPECT_EQ(result, 0u);
        // When creation fails there is no list to initialise and initializedFor keeps its 0.
        // Otherwise the provider must have asked for antivirus products, even where Initialize
        // then refused.
        if (SUCCEEDED(c.createResult)) {
            EXPECT_EQ(list.initializedFor, kWscProviderAntivirus);
        }
        // Checked for the failing cases too, which shows that an early exit releases the list and
        // the products taken so far. With failItemAt 1, for example, Alpha AV was taken before the
        // second item failed.
        EXPECT_EQ(list.references, 1);
        for (const auto& product : products) EXPECT_EQ(product.references, 1);
        if (c.line) {
            EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        }
    }
}

// The walk joins the single-threaded apartment for the call and leaves it; a thread already in
// the multithreaded apartment keeps it.
TEST(SecurityProvider, SecurityCenterLeavesTheThreadsApartmentAsItWas) {
    for (const bool alreadyMultithreaded : {false, true}) {
        SCOPED_TRACE(alreadyMultithreaded ? "multithreaded thread" : "fresh thread");
        // Apartment membership belongs to a thread, so each pass gets a new one with no COM state.
        // Joining before the next pass keeps the two apart and lets the lambda's failures be
        // reported under this trace.
        std::thread([alreadyMultithreaded] {
            if (alreadyMultithreaded) {
                ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
            }
            // APTTYPE_CURRENT is never an expected answer, so it marks both a failed query and a
            // product list that was not requested.
            APTTYPE during = APTTYPE_CURRENT;
            auto platform = Scripted(true);
            // Runs in the middle of the walk, so it sees the apartment the provider set up. The
            // error it returns then ends the walk before any product is read.
            platform.createProductList = [&during](IWSCProductList**) {
                APTTYPEQUALIFIER qualifier{};
                if (FAILED(CoGetApartmentType(&during, &qualifier))) during = APTTYPE_CURRENT;
                return REGDB_E_CLASSNOTREG;
            };
            std::uint32_t result = 9;
            Collect(platform, {L"anti_malware_provider"}, result);
            if (alreadyMultithreaded) {
                // A thread cannot change its apartment while it is initialised, so the provider
                // has to carry on in the multithreaded one instead of giving up.
                EXPECT_EQ(during, APTTYPE_MTA);
            } else {
                // The first single-threaded apartment in a process is reported as the main one, so
                // either answer is right depending on what ran earlier.
                EXPECT_TRUE(during == APTTYPE_STA || during == APTTYPE_MAINSTA) << during;
            }
            APTTYPE after = APTTYPE_CURRENT;
            APTTYPEQUALIFIER qualifier{};
            if (alreadyMultithreaded) {
                EXPECT_EQ(CoGetApartmentType(&after, &qualifier), S_OK);
                // If the provider had uninitialised COM without having joined, this thread's
                // membership would be gone by now. The CoUninitialize below balances the
                // CoInitializeEx at the top of the lambda.
                EXPECT_EQ(after, APTTYPE_MTA);
                CoUninitialize();
            } else {
                // CoGetApartmentType reports an implicit multithreaded apartment to an
                // uninitialised thread when another thread in the process holds one, so this
                // expectation needs a process without any.
                EXPECT_EQ(CoGetApartmentType(&after, &qualifier), CO_E_NOTINITIALIZED);
            }
        }).join();
    }
}

TEST(SecurityProvider, PolicyAndWindowsVersionPickTheCollectors) {
    struct Case {
        const char* name;
        NameList names;
        bool windows8;
        std::uint32_t result;
        ItemList out;
        const char* line;
    };
    const Case cases[] = {
        {"only the protection state", {L"protection_status"}, true, 0, {{L"protection_status", L"1"}},
         "anti_malware_provider should not be collected "},
        {"only the products, before Windows 8", {L"anti_malware_provider"}, false, 0,
         {{L"anti_malware_provider", L"No AV"}}, "protection_status info should not be collected"},
        {"only the products, from Windows 8", {L"anti_malware_provider"}, true, 0,
         {{L"anti_malware_provider", L"No AV"}}, "Started collecting Security Provider Data"},
        {"neither", {L"oem_model"}, true, 1, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto platform = Scripted(c.windows8);
        FakeList list;
        // The source that matches the version is replaced by one that succeeds and finds nothing,
        // giving "No AV"; the other keeps the failing script. A policy with neither item yields an
        // empty list and status 1.
        if (c.windows8) {
            platform.createProductList = [&list](IWSCProductList** out) {
                list.AddRef();
                *out = &list;
                return S_OK;
            };
        } else {
            platform.runWmiQuery = [](const wchar_t*, const wchar_t*, const CCUtil::WmiQueryText&,
                                      const std::function<bool(IWbemClassObject&)>&) { return 0u; };
        }
        qeltest::LogCapture log;
        std::uint32_t result = 9;
        EXPECT_EQ(Collect(platform, c.names, result), c.out);
        EXPECT_EQ(result, c.result);
        if (c.line) {
            EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        }
    }
}

// The machine's own Security Center (Wine has none) and the registry value as it is stored, in a
// machine key of the case's own: the value's path is fixed, and other tests run beside this one.
TEST(SecurityProvider, TheMachinesSourcesAndTheStoredProtectionState) {
    qeltest::RedirectedMachineKey machine;
    // Must hold before the first registry call: without the redirection the deletes and writes
    // below would reach the real machine key.
    ASSERT_TRUE(machine.active());
    const std::wstring key = L"Software\\Torvan\\RVD\\Settings\\TvProMgr";
    struct Case {
        const char* name;
        std::optional<DWORD> dword;
        const wchar_t* text;  // stored as REG_SZ when set
        const wchar_t* value;
    };
    const Case cases[] = {
        {"missing", std::nullopt, nullptr, L"-1"},
        {"zero", 0u, nullptr, L"0"},
        {"all bits", 0xFFFFFFFFu, nullptr, L"4294967295"},
        {"stored as text", std::nullopt, L"1", L"-1"},
    };
    // A REG_SZ "1" counts as unreadable, the same as a missing value, and gives "-1". A stored
    // 0xFFFFFFFF is formatted unsigned as 4294967295, so it cannot be mistaken for that failure
    // mark.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case stored, so that "stored as text" does not meet the older
        // DWORD. The result is ignored because on the first pass there may be nothing to delete.
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"WSCState");
        if (c.dword) {
            ASSERT_TRUE(regutils::WriteDword(key, L"WSCState", static_cast<int>(*c.dword)));
        }
        if (c.text) {
            ASSERT_TRUE(regutils::WriteString(key, L"WSCState", c.text));
        }
        qeltest::LogCapture log;
        // Checks only that number 5 in the provider table leads to the security provider. The data
        // below comes from a second instance, whose Windows version is fixed.
        TSafePtr<IDataProvider> registered(CreateProvider(5));
        ASSERT_TRUE(registered);
        EXPECT_STREQ(registered->GetName(), L"_providerSecurityInfo");
        // The version Wine reports depends on the program; the Security Center path is taken here.
        auto platform = CSecurityDataProvider::SystemPlatform();
        platform.isWindows8OrGreater = [] { return true; };
        TSafePtr<IDataProvider> provider(new CSecurityDataProvider(platform));
        provider->SetPolicy(TSafePtr<IPolicy>(new CBasicPolicy(kBoth)));
        ItemList out;
        EXPECT_EQ(provider->GetSerializedData(out), 0u);
        // The protection state stands alone because creating the product list fails, so this needs
        // a system without the Security Center class.
        EXPECT_EQ(out, (ItemList{{L"protection_status", c.value}}));
        EXPECT_TRUE(log.Contains("CoCreateInstance returned error")) << log.Text();
        // The log line must appear exactly when the value is "-1", so the two readable cases also
        // prove that nothing is reported for them.
        EXPECT_EQ(log.Contains("Failed to get protection status"), std::wstring(c.value) == L"-1");
    }
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"WSCState");
}

}  // namespace
}  // namespace DAClient

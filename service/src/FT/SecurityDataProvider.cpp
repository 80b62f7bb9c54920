/*
 * Reports on the machine's protection as text: the antivirus products with their states, and a
 * protection number kept in the registry. GetSerializedData chooses between two antivirus
 * collectors by Windows version, a WMI query before Windows 8 and the Security Center's COM list
 * from there on, and runs the choice together with the protection status collector. Both antivirus
 * paths append "name - state , " for a product and finish through ProductsText, so the value has
 * the same shape on either system. Each collector asks the policy first and assigns the caller's
 * item only as its last step, so a failure leaves that pointer as it was.
 */
#include "FT/SecurityDataProvider.h"

#include "FT/ObjectFactory.h"
#include "base/ComValues.h"
#include "base/RegUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "network/NetworkHandles.h"
#include "util/TvWbemMgr.h"

#include <objbase.h>
#include <oleauto.h>
#include <versionhelpers.h>

#include <sstream>

namespace DAClient {

namespace {

constexpr wchar_t kWin7[] = L"DAClient::CSecurityDataProvider::CollectAntiMalwareProviderWin7";
constexpr wchar_t kWin8[] = L"DAClient::CSecurityDataProvider::CollectAntiMalwareProviderWin8AndAbove";
constexpr wchar_t kProtection[] = L"DAClient::CSecurityDataProvider::CollectProtectionStatus";
constexpr wchar_t kAntiMalware[] = L"anti_malware_provider";
constexpr wchar_t kNotAsked[] = L"anti_malware_provider should not be collected ";
constexpr wchar_t kItemFailed[] = L"Failed to create Anti Malware Details data items";

// "name - state , name - state": the accumulated entries without the last separator.
std::wstring ProductsText(const std::wstring& accumulated) {
    // The three characters cut off are the " , " that closes each entry: "A - on , B - off , "
    // becomes "A - on , B - off". A shorter text means that no entry was added.
    return accumulated.size() >= 3 ? accumulated.substr(0, accumulated.size() - 3) : std::wstring(L"No AV");
}

// The thread's single-threaded apartment for one call. A thread already in the multithreaded
// apartment keeps it and is not uninitialised.
class SingleThreadedApartment {
public:
    SingleThreadedApartment() : m_result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~SingleThreadedApartment() {
        // S_FALSE, for a thread already in a single-threaded apartment, is a success too and has
        // to be balanced. RPC_E_CHANGED_MODE took no reference, so uninitialising then would drop
        // one that belongs to other code on the thread.
        if (SUCCEEDED(m_result)) CoUninitialize();
    }
    // A copy would call CoUninitialize a second time for one CoInitializeEx.
    SingleThreadedApartment(const SingleThreadedApartment&) = delete;
    SingleThreadedApartment& operator=(const SingleThreadedApartment&) = delete;

private:
    HRESULT m_result;
};

}  // namespace

CSecurityDataProvider::Platform CSecurityDataProvider::SystemPlatform() {
    Platform platform;
    // Version 6.2 is Windows 8.
    platform.isWindows8OrGreater = [] { return IsWindowsVersionOrGreater(6, 2, 0) != FALSE; };
    platform.isWmiLoaded = [] { return Torvan::TVQEL::CTvWbemMgr::IsWmiLoaded(); };
    platform.runWmiQuery = &CCUtil::RunWmiQuery;
    platform.createProductList = [](IWSCProductList** list) {
        return CoCreateInstance(kClsidWscProductList, nullptr, CLSCTX_INPROC_SERVER, kIidWscProductList,
                                reinterpret_cast<void**>(list));
    };
    platform.readWscState = [](int& value) {
        return regutils::ReadDword(L"Software\\Torvan\\RVD\\Settings\\TvProMgr", L"WSCState", value);
    };
    return platform;
}

CSecurityDataProvider::CSecurityDataProvider() : CSecurityDataProvider(SystemPlatform()) {}

CSecurityDataProvider::CSecurityDataProvider(Platform platform)
    : CDataProvider(L"_providerSecurityInfo"), m_platform(std::move(platform)) {}

std::uint32_t CSecurityDataProvider::GetSerializedData(ItemList& out) {
    // Both lambdas capture this, so they must not be used after the provider is gone.
    CollectFunction antiMalware;
    if (m_platform.isWindows8OrGreater())
        antiMalware = [this](TSafePtr<IDataItem>& item) { return CollectAntiMalwareProviderWin8AndAbove(item); };
    else
        antiMalware = [this](TSafePtr<IDataItem>& item) { return CollectAntiMalwareProviderWin7(item); };
    return RunCollection(L"Started collecting Security Provider Data",
                         {antiMalware, [this](TSafePtr<IDataItem>& item) { return CollectProtectionStatus(item); }},
                         out);
}

std::uint32_t CSecurityDataProvider::CollectAntiMalwareProviderWin7(TSafePtr<IDataItem>& item) {
    if (!ShouldCollect(kAntiMalware)) {
        QELLOG_INFO(kWin7, L"%ls", kNotAsked);
        return 0;
    }
    if (!m_platform.isWmiLoaded()) {
        QELLOG_ERROR(kWin7, L"CollectAntiMalwareProviderWin7::WMI is not preloaded");
        return 1;
    }
    TSafePtr<IDataItem> created;
    if (CObjectFactory::Instance().CreateDataItem(created) != 0 || !created) {
        QELLOG_WARN(kWin7, L"%ls", kItemFailed);
        return 1;
    }
    std::wstring accumulated;
    const CCUtil::WmiQueryText text{kWin7, L"CollectAntiMalwareProviderWin7::WMI is not preloaded",
                                    L"Failed to initialize wmi", L"Failed to query Antivirusproduct"};
    // The query text goes with a visitor that fills accumulated by reference, so accumulated has
    // to stay alive until runWmiQuery returns.
    const std::uint32_t result = m_platform.runWmiQuery(
        L"ROOT\\SecurityCenter2", L"SELECT * FROM Antivirusproduct", text, [&accumulated](IWbemClassObject& product) {
            CCUtil::CVariant name;
            CCUtil::CVariant state;
            // A product without one of the two properties is passed over and does not fail the
            // collection. If this happens to all of them, the value is "No AV".
            if (!CCUtil::GetProperty(product, L"DisplayName", name) ||
                !CCUtil::GetProperty(product, L"ProductState", state))
                return true;
            QELLOG_INFO(kWin7, L"DisplayName vartype %u and ProductState vartype %u",
                        static_cast<unsigned>(name.Type()), static_cast<unsigned>(state.Type()));
            // WMI delivers an unsigned 32-bit property as VT_I4, hence the signed type here and
            // the cast back to unsigned below, which keeps the bits.
            if (name.Type() == VT_BSTR && state.Type() == VT_I4) {
                const BSTR displayName = name.Value().bstrVal;
                // A null BSTR is a valid empty string. Such a product still gets an entry with an
                // empty name here, whereas the Windows 8 path leaves it out.
                accumulated.append(displayName ? displayName : L"", displayName ? SysStringLen(displayName) : 0);
                accumulated += L" - " + ProductStateToStringWin7(static_cast<std::uint32_t>(state.Value().lVal)) + L" , ";
            }
            return true;
        });
    // Entries gathered before a failed query are dropped with the local item, so a partial list is
    // not reported.
    if (result != 0) return 1;
    QELLOG_INFO(kWin7, L"Successfully collected Anti Malware Details Info on Win7");
    created->Set(kAntiMalware, ProductsText(accumulated).c_str());
    item = created;
    return 0;
}

std::uint32_t CSecurityDataProvider::CollectAntiMalwareProviderWin8AndAbove(TSafePtr<IDataItem>& item) {
    if (!ShouldCollect(kAntiMalware)) {
        QELLOG_INFO(kWin8, L"%ls", kNotAsked);
        return 0;
    }
    TSafePtr<IDataItem> created;
    if (CObjectFactory::Instance().CreateDataItem(created) != 0 || !created) {
        QELLOG_WARN(kWin8, L"%ls", kItemFailed);
        return 1;
    }
    // Declared before the interface pointers, so they are released inside the apartment.
    const SingleThreadedApartment apartment;
    network::ComPtr<IWSCProductList> list;
    // The pointer is tested besides the result, because the calls below use it without another
    // check.
    if (FAILED(m_platform.createProductList(list.Put())) || !list) {
        QELLOG_INFO(kWin8, L"CoCreateInstance returned error");
        return 1;
    }
    // The list has to be told which kind of provider it covers before its count and items can be
    // read.
    if (FAILED(list->Initialize(kWscProviderAntivirus))) {
        QELLOG_INFO(kWin8, L"Initialize failed");
        return 1;
    }
    LONG count = 0;
    if (FAILED(list->get_Count(&count))) {
        QELLOG_INFO(kWin8, L"get_Count failed");
        return 1;
    }
    std::wstring accumulated;
    // A count of zero skips the loop and yields "No AV". A failure on one product gives up the
    // whole list, including the products already read.
    for (LONG index = 0; index < count; ++index) {
        network::ComPtr<IWscProduct> product;
        if (FAILED(list->get_Item(static_cast<ULONG>(index), product.Put())) || !product) {
            QELLOG_INFO(kWin8, L"get_Item failed");
            return 1;
        }
        Torvan::TVQEL::UniqueBstr name;
        if (FAILED(product->get_ProductName(name.Put()))) {
            QELLOG_INFO(kWin8, L"get_ProductName failed");
            return 1;
        }
        // The starting value is not a default for failures: if the state cannot be read, the
        // function returns before using it.
        WscProductState state = kWscStateOn;
        if (FAILED(product->get_ProductState(&state))) {
            QELLOG_INFO(kWin8, L"get_ProductState failed");
            return 1;
        }
        // A product without a name is left out. The test comes after the state is read, so a
        // nameless product with an unreadable state still fails the collection.
        if (!name.Get()) continue;
        accumulated.append(name.Get(), SysStringLen(name.Get()));
        accumulated += L" - " + ProductStateToStringWin8AndAbove(state) + L" , ";
    }
    QELLOG_INFO(kWin8, L"Successfully collected Anti Malware Details Info on Win8 And above");
    created->Set(kAntiMalware, ProductsText(accumulated).c_str());
    item = created;
    return 0;
}

std::uint32_t CSecurityDataProvider::CollectProtectionStatus(TSafePtr<IDataItem>& item) {
    if (!ShouldCollect(L"protection_status")) {
        QELLOG_INFO(kProtection, L"protection_status info should not be collected");
        return 0;
    }
    TSafePtr<IDataItem> created;
    if (CObjectFactory::Instance().CreateDataItem(created) != 0 || !created) {
        QELLOG_WARN(kProtection, L"Failed to allocate protection_status data items");
        return 1;
    }
    int value = 0;
    if (m_platform.readWscState(value)) {
        // The cast keeps a large stored value apart from the failure mark: 0xFFFFFFFF goes out as
        // "4294967295", not as "-1".
        created->Set(L"protection_status", std::to_wstring(static_cast<std::uint32_t>(value)).c_str());
    } else {
        QELLOG_WARN(kProtection, L"Failed to get protection status");
        // An unreadable value is itself a result: the item carries "-1" and the collector still
        // returns 0.
        created->Set(L"protection_status", L"-1");
    }
    item = created;
    return 0;
}

// Works on the hexadecimal text, which has no leading zeros. 397312 is "61000", whose fourth digit
// from the right is 1, so "enabled"; 393216 is "60000" and gives "disabled"; 256 is "100", too
// short, and gives "Unknown".
std::wstring CSecurityDataProvider::ProductStateToStringWin7(std::uint32_t state) {
    std::wostringstream hex;
    hex << std::hex << state;
    const std::wstring digits = hex.str();
    // A word of fewer than four digits has no enabled digit; it reads as unknown rather than
    // failing the whole provider.
    if (digits.size() < 4) return L"Unknown";
    switch (digits[digits.size() - 4]) {
    case L'0': return L"disabled";
    case L'1': return L"enabled";
    case L'2': return L"disabled";
    default: return L"Unknown";
    }
}

std::wstring CSecurityDataProvider::ProductStateToStringWin8AndAbove(LONG state) {
    switch (state) {
    case kWscStateOn: return L"on";
    case kWscStateOff: return L"off";
    case kWscStateSnoozed: return L"snoozed";
    case kWscStateExpired: return L"expired";
    default: return L"Unknown";
    }
}

}  // namespace DAClient

/*
 * Derives a stable id for the machine by hashing a set of hardware properties, and returns a
 * freshly made GUID beside it. GetMachineId drives the work: InitCrypto prepares an MD5 hash,
 * GetHardwareIdFromWMI collects the properties through ITvHardwareIdSources, and the joined text
 * is hashed and written as hex. The system sources must connect to WMI before their queries can
 * run. If WMI cannot be initialised, the computer name is hashed instead and the id gets a prefix.
 * Source order, separators and number formats feed the digest, so changing one of them changes the
 * ids of existing machines.
 */
#include "security/TvHardwareId.h"

#include "base/ComValues.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "Logging/UniqueHandle.h"
#include "storage/TvQELSettings.h"
#include "util/TvWbemMgr.h"
#include "util/WmiEnumeration.h"

#include <objbase.h>
#include <oleauto.h>
#include <setupapi.h>

#include <cmath>
#include <vector>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kGetMachineId = L"Torvan::TVQEL::CTvHardwareId::GetMachineId";
constexpr const wchar_t* kInitCrypto = L"Torvan::TVQEL::CTvHardwareId::InitCrypto";
constexpr const wchar_t* kInitializeWMI = L"Torvan::TVQEL::CTvHardwareId::InitializeWMI";
constexpr const wchar_t* kGetHardwareIdFromWMI = L"Torvan::TVQEL::CTvHardwareId::GetHardwareIdFromWMI";
constexpr const wchar_t* kGetExecWQL = L"Torvan::TVQEL::CTvHardwareId::GetExecWQL";
constexpr const wchar_t* kGetDeviceMACAddress = L"Torvan::TVQEL::CTvHardwareId::GetDeviceMACAddress";
constexpr const wchar_t* kGetCPUID = L"Torvan::TVQEL::CTvHardwareId::GetCPUID";
constexpr const wchar_t* kGetSystemMemory = L"Torvan::TVQEL::CTvHardwareId::GetSystemMemory";

// {AD498944-762F-11D0-8DCB-00C04FC3358C}: the interface class of NDIS LAN adapters.
constexpr GUID kNdisLanClass = {0xad498944, 0x762f, 0x11d0, {0x8d, 0xcb, 0x00, 0xc0, 0x4f, 0xc3, 0x35, 0x8c}};
// {4590F811-1D3A-11D0-891F-00AA004B2E24}
constexpr CLSID kWbemLocator = {0x4590f811, 0x1d3a, 0x11d0, {0x89, 0x1f, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
constexpr DWORD kIoctlNdisQueryGlobalStats = 0x00170002;
constexpr DWORD kOid8023CurrentAddress = 0x01010102;
// Keeps neighbouring values apart in the hashed text: "AB" followed by "C" must not hash like "A"
// followed by "BC".
constexpr wchar_t kRecordSeparator = L'\x1E';

// Handles and strings of this file; closing keeps the thread's last error.
class LastErrorKeeper {
public:
    // The error code is taken on construction and put back on destruction, so cleanup calls made
    // in between cannot replace the code that a caller is about to log.
    LastErrorKeeper() : m_error(GetLastError()) {}
    ~LastErrorKeeper() { SetLastError(m_error); }

private:
    DWORD m_error;
};

// Owns a SetupAPI device list and destroys it on scope exit. Copying is disabled because two
// owners would destroy the same list twice.
class DeviceInfoSet {
public:
    explicit DeviceInfoSet(HDEVINFO set) : m_set(set) {}
    ~DeviceInfoSet() {
        if (valid()) {
            LastErrorKeeper keep;
            SetupDiDestroyDeviceInfoList(m_set);
        }
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    // SetupAPI reports a failed list with INVALID_HANDLE_VALUE, not with null.
    bool valid() const { return m_set != INVALID_HANDLE_VALUE; }
    HDEVINFO get() const { return m_set; }

private:
    HDEVINFO m_set;
};

// An out-parameter that lands in a holder when the call's full expression ends.
template <class I>
class ComOut {
public:
    explicit ComOut(TSafePtr<I>& holder) : m_holder(holder) {}
    // Runs when the temporary dies at the end of the full expression, so the holder is filled only
    // after the COM call has returned. The same expression must not read the holder.
    ~ComOut() { m_holder.Attach(m_raw); }
    operator I**() { return &m_raw; }

private:
    TSafePtr<I>& m_holder;
    I* m_raw = nullptr;
};

}  // namespace

bool VariantToText(const VARIANT& value, std::wstring& text) {
    switch (value.vt) {
    case VT_I4:
        text = stringutils::Format(L"%d", value.lVal);
        return true;
    // A null BSTR counts as an empty string. SysStringLen gives the stored length, so text with
    // embedded nulls is kept whole.
    case VT_BSTR:
        text.assign(value.bstrVal ? value.bstrVal : L"", value.bstrVal ? SysStringLen(value.bstrVal) : 0);
        return true;
    case VT_UI4:
        text = stringutils::Format(L"%u", value.ulVal);
        return true;
    // VT_NULL, which WMI returns for a property without a value, ends here too; GetExecWQL then
    // fails and the property is left out of the id.
    default:
        return false;
    }
}

// ---- the machine as source ----

bool CTvSystemHardwareIdSources::InitializeWMI() {
    if (!CTvWbemMgr::IsWmiLoaded()) {
        QELLOG_ERROR(kInitializeWMI, L"InitializeWMI::WMI is not preloaded");
        return false;
    }
    QELLOG_INFO(kInitializeWMI, L"InitializeWMI::WMI is preloaded successfully");
    return ConnectWMI();
}

// Builds the connection in three steps, each needing the one before: the locator, the namespace
// connection, then the security settings on the resulting proxy. The old interfaces are released
// first, so a repeated call starts afresh.
bool CTvSystemHardwareIdSources::ConnectWMI() {
    m_services.Reset();
    m_locator.Reset();
    IWbemLocator* locator = nullptr;
    HRESULT hr = CoCreateInstance(kWbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void**>(&locator));
    m_locator.Attach(locator);
    if (FAILED(hr)) {
        QELLOG_ERROR(kInitializeWMI, L"Failed to create WMI locator object. HRESULT %x", static_cast<unsigned>(hr));
        return false;
    }
    const std::wstring space = L"ROOT\\CIMV2";
    const UniqueBstr nameSpace(space);
    // No user or password is given, so the connection uses the caller's own identity. The max-wait
    // flag bounds the attempt, so a broken WMI service cannot block the caller forever.
    hr = m_locator->ConnectServer(nameSpace.Get(), nullptr, nullptr, nullptr, WBEM_FLAG_CONNECT_USE_MAX_WAIT, nullptr,
                                  nullptr, ComOut<IWbemServices>(m_services));
    if (FAILED(hr)) {
        QELLOG_ERROR(kInitializeWMI, L"Failed to connect to WMI server to namespace %s. HRESULT %x", space.c_str(),
                     static_cast<unsigned>(hr));
        return false;
    }
    // The impersonation level lets WMI act as the calling account when it reads data. It applies
    // to this proxy and has to be set before GetExecWQL uses it.
    hr = CoSetProxyBlanket(m_services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) {
        QELLOG_ERROR(kInitializeWMI, L"Failed to setProxyBlanket for WMI service object. HRESULT %x",
                     static_cast<unsigned>(hr));
        return false;
    }
    return true;
}

// Reads one property of the first object the query returns and ignores later ones, so with several
// matches the result depends on WMI's enumeration order. On failure value is left unchanged.
bool CTvSystemHardwareIdSources::GetExecWQL(const std::wstring& query, const std::wstring& property,
                                            std::wstring& value) {
    TSafePtr<IEnumWbemClassObject> enumerator;
    // Reported as the error when there is no WMI connection and the query is not sent.
    HRESULT hr = E_POINTER;
    if (m_services) {
        const UniqueBstr language(L"WQL");
        const UniqueBstr text(query);
        // The call returns before the results are ready, so a bad query may show its error only at
        // the fetch below. The enumerator is read once, which is all that forward-only allows.
        hr = m_services->ExecQuery(language.Get(), text.Get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                   nullptr, ComOut<IEnumWbemClassObject>(enumerator));
    }
    if (FAILED(hr) || !enumerator) {
        QELLOG_ERROR(kGetExecWQL, L"Failed to execute WMI query %s.HRESULT %x", query.c_str(), static_cast<unsigned>(hr));
        return false;
    }
    TSafePtr<IWbemClassObject> object;
    hr = NextWmiObject(*enumerator.Get(), ComOut<IWbemClassObject>(object));
    // An empty result gives a success code other than S_OK, which FAILED would miss, so the test
    // is for exactly S_OK.
    if (hr != S_OK || !object) {
        QELLOG_ERROR(kGetExecWQL, L"There are no records for WMI query %s. HRESULT %x", query.c_str(),
                     static_cast<unsigned>(hr));
        return false;
    }
    UniqueVariant result;
    hr = object->Get(property.c_str(), 0, result.Ptr(), nullptr, nullptr);
    if (FAILED(hr)) {
        QELLOG_ERROR(kGetExecWQL, L"The property cannot be fetched for WMI query %s. HRESULT %x", query.c_str(),
                     static_cast<unsigned>(hr));
        return false;
    }
    if (!VariantToText(result.Get(), value)) {
        QELLOG_ERROR(kGetExecWQL, L"Failed to convert the WMI query %s result to string", query.c_str());
        return false;
    }
    return true;
}

// Goes from the boot partition to its disk in two queries. A partition such as "Disk #0, Partition
// #0" is put into the ASSOCIATORS OF query, which yields the drive holding it, and that drive's
// Signature becomes the value. WMI delivers this 32-bit number as VT_I4, so one with its top bit
// set comes out negative: 0xFFFFFFFE reads "-2".
bool CTvSystemHardwareIdSources::GetBootDiskSignature(const std::wstring&, const std::wstring&, std::wstring& value) {
    std::wstring partition;
    if (!GetExecWQL(L"SELECT DeviceID FROM Win32_DiskPartition WHERE BootPartition = True", L"DeviceID", partition))
        return false;
    const std::wstring query = L"ASSOCIATORS OF {Win32_DiskPartition.DeviceID=\"" + partition +
                               L"\"} WHERE AssocClass = Win32_DiskDriveToDiskPartition";
    return GetExecWQL(query, L"Signature", value);
}

// Returns true even when no adapter contributes, and the empty value then still counts as a
// success. False means only that the device list could not be opened. DIGCF_PRESENT is not
// requested, so absent devices may be listed as well.
bool CTvSystemHardwareIdSources::GetMACAddresses(const std::wstring&, const std::wstring&, std::wstring& value) {
    const DeviceInfoSet set(SetupDiGetClassDevsW(&kNdisLanClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE));
    if (!set.valid()) return false;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        // Fails once index passes the last interface, which is the normal end of the loop.
        if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &kNdisLanClass, index, &data)) break;
        DWORD size = 0;
        // This call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER; it
        // serves to learn the size. Another error skips this interface only.
        if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &data, nullptr, 0, &size, nullptr) &&
            GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            continue;
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        std::vector<unsigned char> buffer(size);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        // cbSize must hold the size of the fixed structure, not of the whole buffer, or SetupAPI
        // rejects the call.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &data, detail, size, nullptr, nullptr)) continue;
        const std::wstring path = detail->DevicePath;
        // A physical adapter that cannot be read appends nothing, and the loop goes on with the
        // next one.
        if (IsPhysicalAdapter(path)) GetDeviceMACAddress(path, value);
    }
    return true;
}

// Every failure counts as "not physical", so an adapter whose bus cannot be determined stays out
// of the id.
bool CTvSystemHardwareIdSources::IsPhysicalAdapter(const std::wstring& devicePath) {
    const DeviceInfoSet set(SetupDiCreateDeviceInfoList(nullptr, nullptr));
    if (!set.valid()) return false;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    if (!SetupDiOpenDeviceInterfaceW(set.get(), devicePath.c_str(), 0, &data)) return false;
    // Opening the interface put its device into the otherwise empty set.
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (!SetupDiEnumDeviceInfo(set.get(), 0, &device)) return false;
    wchar_t enumerator[260 + 1] = {};  // 520 bytes, plus room for a terminator the property may lack
    // The size is given in bytes: 520 bytes are 260 characters, so the zeroed last element always
    // ends the string.
    if (!SetupDiGetDeviceRegistryPropertyW(set.get(), &device, SPDRP_ENUMERATOR_NAME, nullptr,
                                           reinterpret_cast<PBYTE>(enumerator), 520, nullptr))
        return false;
    const std::wstring name = enumerator;
    return name == L"PCI" || name == L"USB" || name == L"PCMCIA";
}

// Asks the adapter's driver for its address and appends it, so repeated calls build up a list; on
// failure value is left as it was. The bytes 00 1A 2B 3C 4D 5E add "00-1A-2B-3C-4D-5E;".
bool CTvSystemHardwareIdSources::GetDeviceMACAddress(const std::wstring& devicePath, std::wstring& value) {
    const Ostrel::UniqueFile device(CreateFileW(devicePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    if (!device) {
        QELLOG_ERROR(kGetDeviceMACAddress, L"Failed to open device %s to get MACAddress : Error %u", devicePath.c_str(),
                     static_cast<unsigned>(GetLastError()));
        return false;
    }
    DWORD oid = kOid8023CurrentAddress;
    unsigned char address[6] = {};
    DWORD returned = 0;
    if (!DeviceIoControl(device.Get(), kIoctlNdisQueryGlobalStats, &oid, sizeof(oid), address, sizeof(address),
                         &returned, nullptr)) {
        QELLOG_ERROR(kGetDeviceMACAddress, L"Failed in deviceIoControl Error %u", static_cast<unsigned>(GetLastError()));
        return false;
    }
    // A short answer would leave zero bytes in the address and give a wrong value that still looks
    // valid.
    if (returned != sizeof(address)) {
        QELLOG_ERROR(kGetDeviceMACAddress, L"The size read from deviceIoControl is not 6 but %u",
                     static_cast<unsigned>(returned));
        return false;
    }
    value += stringutils::Format(L"%02X-%02X-%02X-%02X-%02X-%02X;", address[0], address[1], address[2], address[3],
                                 address[4], address[5]);
    return true;
}

// Takes the processor description from the environment, not from the CPUID instruction. The first
// call returns the size with the terminator and the second the length without it, so length < size
// means that the text fitted.
bool CTvSystemHardwareIdSources::GetCPUID(const std::wstring&, const std::wstring&, std::wstring& value) {
    static constexpr const wchar_t* kVariable = L"PROCESSOR_IDENTIFIER";
    const DWORD size = GetEnvironmentVariableW(kVariable, nullptr, 0);
    if (size != 0) {
        std::wstring text(size, L'\0');
        const DWORD length = GetEnvironmentVariableW(kVariable, text.data(), size);
        if (length != 0 && length < size) {
            text.resize(length);
            value = text;
            return true;
        }
    }
    QELLOG_ERROR(kGetCPUID, L"Failed to retrieve env variable %s. Error %u", kVariable,
                 static_cast<unsigned>(GetLastError()));
    return false;
}

// Reports a size class, not a byte count, so small changes in the memory available to Windows
// rarely alter the id.
bool CTvSystemHardwareIdSources::GetSystemMemory(const std::wstring&, const std::wstring&, std::wstring& value) {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) {
        QELLOG_ERROR(kGetSystemMemory, L"Failed to retrieve global memory status Error %u",
                     static_cast<unsigned>(GetLastError()));
        return false;
    }
    value = stringutils::Format(L"%u", CTvHardwareId::MemoryClass(status.ullTotalPhys));
    return true;
}

std::wstring CTvSystemHardwareIdSources::ComputerName() { return CTvQELSettings::GetComputerName(); }

// ---- the id ----

CTvHardwareId::CTvHardwareId()
    : m_ownSources(std::make_unique<CTvSystemHardwareIdSources>()), m_sources(*m_ownSources) {}

// Uses sources owned by the caller, and m_ownSources stays null. The default constructor creates
// and owns the system sources instead.
CTvHardwareId::CTvHardwareId(ITvHardwareIdSources& sources) : m_sources(sources) {}

CTvHardwareId::~CTvHardwareId() {
    LastErrorKeeper keep;
    // The hash belongs to the provider, so it has to be destroyed before the context is released.
    if (m_hash) CryptDestroyHash(m_hash);
    if (m_provider) CryptReleaseContext(m_provider, 0);
}

// Adding 1 keeps the logarithm defined for zero, which gives class 0. For 16,000,000,000 bytes the
// logarithm is about 33.9, so the class is 33, as it is for 10,000,000,000 bytes.
std::uint32_t CTvHardwareId::MemoryClass(std::uint64_t totalPhysicalBytes) {
    return static_cast<std::uint32_t>(std::floor(std::log(static_cast<double>(totalPhysicalBytes) + 1.0) / std::log(2.0)));
}

bool CTvHardwareId::InitCrypto() {
    if (m_hash) CryptDestroyHash(m_hash);
    if (m_provider) CryptReleaseContext(m_provider, 0);
    // Zeroed at once, so that a failure below cannot make the destructor release the old handles a
    // second time.
    m_hash = 0;
    m_provider = 0;
    // CRYPT_VERIFYCONTEXT suits hashing, which needs no stored key container. The second attempt
    // is made only after NTE_BAD_KEYSET; other errors go straight to the failure branch.
    if (!CryptAcquireContextW(&m_provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
        !(static_cast<HRESULT>(GetLastError()) == NTE_BAD_KEYSET &&
          CryptAcquireContextW(&m_provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET))) {
        m_provider = 0;
        QELLOG_ERROR(kInitCrypto, L"Failed to acquire crypt context. Error %u", static_cast<unsigned>(GetLastError()));
        return false;
    }
    if (!CryptCreateHash(m_provider, CALG_MD5, 0, 0, &m_hash)) {
        m_hash = 0;
        QELLOG_ERROR(kInitCrypto, L"Failed to create crypto hash for SHA1. Error %u",
                     static_cast<unsigned>(GetLastError()));
        return false;
    }
    return true;
}

bool CTvHardwareId::GetHardwareIdFromWMI(std::wstring& text) {
    if (!m_sources.InitializeWMI()) {
        QELLOG_ERROR(kGetHardwareIdFromWMI, L"wmi initilization failed");
        return false;
    }
    using Getter = bool (ITvHardwareIdSources::*)(const std::wstring&, const std::wstring&, std::wstring&);
    struct HardwareIdSource {
        Getter getter;
        const wchar_t* query;
        const wchar_t* property;
    };
    // Each row pairs a member function pointer with its arguments. Calls through the pointer still
    // dispatch virtually, so sources passed to the constructor are used too. The row order is the
    // order of values in the hashed text.
    const HardwareIdSource sources[] = {
        {&ITvHardwareIdSources::GetBootDiskSignature, L"", L""},
        {&ITvHardwareIdSources::GetMACAddresses, L"", L""},
        {&ITvHardwareIdSources::GetExecWQL, L"SELECT SerialNumber FROM Win32_BaseBoard", L"SerialNumber"},
        {&ITvHardwareIdSources::GetCPUID, L"", L""},
        {&ITvHardwareIdSources::GetExecWQL, L"SELECT SerialNumber FROM Win32_BIOS", L"SerialNumber"},
        {&ITvHardwareIdSources::GetSystemMemory, L"", L""},
        {&ITvHardwareIdSources::GetExecWQL, L"SELECT DeviceID FROM Win32_IDEController", L"DeviceID"},
        {&ITvHardwareIdSources::GetExecWQL, L"SELECT DeviceID FROM Win32_SCSIController", L"DeviceID"},
    };
    std::wstring joined;
    for (const HardwareIdSource& source : sources) {
        // A new string for each source keeps partial output of a failed getter out of the next
        // value.
        std::wstring value;
        if (!(m_sources.*source.getter)(source.query, source.property, value)) continue;
        // If the boot disk query fails, the adapters give "00-1A-2B-3C-4D-5E;" and the board gives
        // "B7", the text starts with the address, U+001E and "B7"; nothing marks the missing disk.
        if (!joined.empty()) joined += kRecordSeparator;
        joined += value;
    }
    text = joined;
    return true;
}

bool CTvHardwareId::GetMachineId(std::wstring& hardwareId, std::wstring& softwareId) {
    // Needed at the start of each call, because reading the digest further down closes the hash to
    // more data.
    if (!InitCrypto()) {
        QELLOG_ERROR(kGetMachineId, L"crypto initilization failed");
        return false;
    }
    std::wstring text;
    bool prefixed = false;
    if (!GetHardwareIdFromWMI(text)) {
        QELLOG_INFO(kGetMachineId, L"GetHardwareIdFromWMI failed.so generate it from machine name.");
        text = m_sources.ComputerName();
        prefixed = true;
    }

    std::string ansi;
    if (!text.empty()) {
        // The hash runs over bytes in the thread's ANSI code page, so for text beyond ASCII the
        // code page influences the id. The first call measures and the second converts; with an
        // explicit length no terminator is included.
        const int length = WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                               0, nullptr, nullptr);
        if (length > 0) {
            ansi.resize(static_cast<std::size_t>(length));
            WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), ansi.data(), length,
                                nullptr, nullptr);
        }
    }
    if (!CryptHashData(m_hash, reinterpret_cast<const BYTE*>(ansi.data()), static_cast<DWORD>(ansi.size()), 0)) {
        QELLOG_ERROR(kGetMachineId, L"Failed to hash plain text machineid Error %u",
                     static_cast<unsigned>(GetLastError()));
        return false;
    }
    DWORD digestLength = 0;
    DWORD lengthSize = sizeof(digestLength);
    if (!CryptGetHashParam(m_hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&digestLength), &lengthSize, 0)) {
        QELLOG_ERROR(kGetMachineId, L"Failed in getting hash param length Error %u",
                     static_cast<unsigned>(GetLastError()));
        return false;
    }
    std::vector<BYTE> digest(digestLength);
    if (!CryptGetHashParam(m_hash, HP_HASHVAL, digest.data(), &digestLength, 0)) {
        QELLOG_ERROR(kGetMachineId, L"Failed in getting has param with buffer Error %u",
                     static_cast<unsigned>(GetLastError()));
        return false;
    }
    std::wstring hex;
    // MD5 gives 16 bytes and so 32 digits. The zero fill matters: byte 0x0A must become "0a", not
    // "a".
    for (DWORD i = 0; i < digestLength; ++i) hex += stringutils::Format(L"%02x", digest[i]);
    // Keeps ids made from the computer name distinguishable from ids made from hardware.
    if (prefixed) hardwareId += L"hw_";
    hardwareId += hex;

    // Made anew on each call and unrelated to the hardware, so a caller that needs a lasting
    // software id has to store it.
    GUID guid{};
    const HRESULT hr = CoCreateGuid(&guid);
    if (FAILED(hr)) {
        QELLOG_ERROR(kGetMachineId, L"Failed to CoCreateGuid: HRESULT %x", static_cast<unsigned>(hr));
        return false;
    }
    wchar_t guidText[64] = {};
    // A GUID in braces takes 38 characters and a terminator, which fits in 64; zero would mean
    // that the buffer was too small.
    if (StringFromGUID2(guid, guidText, 64) == 0) {
        QELLOG_ERROR(kGetMachineId, L"Failed to Convert GUID to string ");
        return false;
    }
    softwareId = guidText;
    return true;
}

}  // namespace Torvan::TVQEL

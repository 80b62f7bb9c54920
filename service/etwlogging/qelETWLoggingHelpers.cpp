/*
 * Decides whether logging goes through ETW and, if so, prepares the registry and brings the ETW
 * library up. InitializeETWLogging drives the rest: it asks UseEtwLogging first, then has
 * WriteETWConfiguration fill in absent registry values, then constructs the log controller and
 * initialises the library only if the controller's result is acceptable. A false return means the
 * caller has no ETW logging. The registry is the state these functions share, and the names, paths
 * and defaults come from the CSharedConstants singleton. Values that can already be read are left
 * alone, so running the set-up again keeps local changes.
 */
#include "etwlogging/qelETWLoggingHelpers.h"

#include "etwlogging/AutoLogController.h"
#include "etwlogging/LogControllerExports.h"

#include "Logging/ObfuscatedRegKey.h"
#include "Logging/RegKey.h"
#include "Logging/SharedConstants.h"

#include <objbase.h>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kSourceFile = L"qelETWLoggingHelpers";
constexpr std::uint32_t kSeverityCritical = ETWLogging::kSeverityCritical;
// The start result that means another process owns the session; ETW logging is on all the same.
constexpr std::uint32_t kSessionOwnedElsewhere = ERROR_NOT_OWNER;  // 288
// Query is needed to test whether a value is there, set to write it, and create-subkey for keys
// below: 0x20000 + 1 + 2 + 4 = 0x20007.
constexpr REGSAM kConfigAccess = READ_CONTROL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;  // 0x20007

// Takes GUID text without braces and adds them, because CLSIDFromString expects the braced form.
// Null or malformed text gives false, and callers must then not use the output.
bool ParseGuid(const wchar_t* text, GUID& out) {
    if (!text) return false;
    std::wstring braced = std::wstring(L"{") + text + L"}";
    return SUCCEEDED(CLSIDFromString(braced.c_str(), &out));
}

// A read that fails for whatever reason counts as missing. The result of the write is ignored, so
// a failed write leaves the value absent for the next run to try again.
void SetDwordIfMissing(Ostrel::CRegKey& key, const wchar_t* name, DWORD value) {
    DWORD current = 0;
    if (key.QueryDWORDValue(name, current) != ERROR_SUCCESS) key.SetDWORDValue(name, value);
}

// The path is taken relative to HKEY_LOCAL_MACHINE, and the key is non-volatile, so the
// configuration survives a restart.
bool CreateKey(Ostrel::CRegKey& key, const std::wstring& path) {
    return key.Create(HKEY_LOCAL_MACHINE, path.c_str(), nullptr, REG_OPTION_NON_VOLATILE, kConfigAccess, nullptr,
                      nullptr) == ERROR_SUCCESS;
}

}  // namespace

bool UseEtwLogging() {
    const CSharedConstants& constants = *CSharedConstants::Instance();
    Ostrel::CRegKey product;
    if (product.Open(constants.RootKey, constants.ProductKeyPath.c_str(), KEY_QUERY_VALUE) != ERROR_SUCCESS)
        return false;
    DWORD mechanism = 0;
    // ETW is the default once the product key opens: an unreadable value, 0 or 2 all give true,
    // and only a value read as exactly 1 gives false.
    return !(product.QueryDWORDValue(L"LoggingMechanism", mechanism) == ERROR_SUCCESS && mechanism == 1);
}

// Reads the install folder from the product key. The output is assigned only after both the open
// and the read succeed, so a failed call leaves the caller's string as it was.
bool GetInstallDirectory(std::wstring& out) {
    const CSharedConstants& constants = *CSharedConstants::Instance();
    Ostrel::CRegKey product;
    // KEY_WOW64_64KEY selects the 64-bit registry view even in a 32-bit process. The cast to LONG
    // makes the code match the %ld in the message below.
    const LONG opened = static_cast<LONG>(
        product.Open(constants.RootKey, constants.ProductKeyPath.c_str(), KEY_QUERY_VALUE | KEY_WOW64_64KEY));
    if (opened != ERROR_SUCCESS) {
        if (ETWLogging::IsLevelEnabled(kSeverityCritical)) {
            EtwWriteLog2(kSeverityCritical, kSourceFile, L"Torvan::TVQEL::GetInstallDirectory", __LINE__,
                         L"Failed to open the registry key: '%s', due to error: '%ld'.",
                         constants.ProductKeyPath.c_str(), opened);
        }
        return false;
    }
    std::wstring folder;
    const LONG read = static_cast<LONG>(product.QueryStringValue(constants.InstallDirValueName.c_str(), folder));
    if (read != ERROR_SUCCESS) {
        if (ETWLogging::IsLevelEnabled(kSeverityCritical)) {
            EtwWriteLog2(kSeverityCritical, kSourceFile, L"Torvan::TVQEL::GetInstallDirectory", __LINE__,
                         L"Failed to Query for the string: '%s', due to error: '%ld'.",
                         constants.InstallDirValueName.c_str(), read);
        }
        return false;
    }
    out = folder;
    return true;
}

// Text that does not parse as a GUID writes nothing, so the value stays missing rather than
// becoming an all-zero GUID.
void SetGuidIfMissing(Ostrel::CRegKey& key, const wchar_t* name, const wchar_t* text) {
    GUID current{};
    if (key.QueryGUIDValue(name, current) == ERROR_SUCCESS) return;
    GUID value{};
    if (ParseGuid(text, value)) key.SetGUIDValue(name, value);
}

void SetStringIfMissing(Ostrel::CRegKey& key, const wchar_t* name, const wchar_t* value) {
    std::wstring current;
    if (key.QueryStringValue(name, current) != ERROR_SUCCESS) key.SetStringValue(name, value, REG_SZ);
}

void WriteETWConfiguration() {
    const CSharedConstants& constants = *CSharedConstants::Instance();

    // The four keys are handled independently: one that cannot be created skips its own values
    // only, and nothing is reported to the caller.
    Ostrel::CObfuscatedRegKey app;
    if (CreateKey(app, constants.LoggingKeyPath)) {
        SetStringIfMissing(app, constants.LogPathValueName.c_str(), constants.DefaultLogPath.c_str());
        SetStringIfMissing(app, constants.EtlPathValueName.c_str(), constants.DefaultEtlPath.c_str());
    }

    Ostrel::CObfuscatedRegKey controller;
    if (CreateKey(controller, constants.ControllerKeyPath)) {
        std::wstring installFolder;
        // Without an install folder the controller path is left unwritten, so a later run can
        // still supply it; the other controller values do not depend on it.
        if (GetInstallDirectory(installFolder)) {
            while (!installFolder.empty() && installFolder.back() == L'\\') installFolder.pop_back();
            // Trailing backslashes are gone by now, so both "C:\Apps" and "C:\Apps\" give
            // "C:\Apps\TvQEL\" followed by the controller's file name.
            const std::wstring path = installFolder + L"\\TvQEL\\" + constants.ControllerFileName;
            SetStringIfMissing(controller, constants.ControllerPathValueName.c_str(), path.c_str());
        }
        SetGuidIfMissing(controller, constants.OwnerMutexNameValueName.c_str(), constants.OwnerMutexName.c_str());
        SetDwordIfMissing(controller, L"Buffer Size", constants.EtwBufferSize);
        SetDwordIfMissing(controller, L"Max Buffers", constants.EtwMaxBuffers);
        SetDwordIfMissing(controller, L"Min Buffers", constants.EtwMinBuffers);
        SetDwordIfMissing(controller, L"Flush Timer", constants.EtwFlushTimer);
        SetDwordIfMissing(controller, L"File Size", constants.EtwFileSize);
    }

    Ostrel::CObfuscatedRegKey session;
    if (CreateKey(session, constants.SessionKeyPath)) {
        SetGuidIfMissing(session, constants.SessionIdGuidValueName.c_str(), constants.SessionIdGuid.c_str());
        SetStringIfMissing(session, constants.SessionNameValueName.c_str(), constants.SessionName.c_str());
    }

    Ostrel::CObfuscatedRegKey provider;
    if (CreateKey(provider, constants.ProviderKeyPath))
        SetGuidIfMissing(provider, constants.ProviderGuidValueName.c_str(), constants.ProviderGuid.c_str());
}

bool InitializeETWLogging() {
    if (!UseEtwLogging()) return false;
    WriteETWConfiguration();
    const CSharedConstants& constants = *CSharedConstants::Instance();
    // Declared outside the block because the failure message below still needs it after the
    // controller has been destroyed.
    std::uint32_t result = 0;
    {
        // The controller lives only in this block: on success the library is initialised while it
        // still exists, and on failure it is destroyed before the message is written.
        ETWLogging::AutoLogController controller(constants.ApplicationName.c_str());
        result = controller.Result();
        // Both 0 and 288 lead to initialisation and true; a result of 5, for example, falls
        // through to the message and false.
        if (result == 0 || result == kSessionOwnedElsewhere) {
            ETWLogging::Initialize(constants.ApplicationName.c_str(), constants.ApplicationName.c_str(), nullptr,
                                   nullptr, 0);
            return true;
        }
    }
    // EtwWriteLog does nothing when the library has no logger, so the false return, not this
    // message, is what tells the caller that ETW is off.
    if (ETWLogging::IsLevelEnabled(kSeverityCritical)) {
        EtwWriteLog(kSeverityCritical, kSourceFile, L"Torvan::TVQEL::InitializeETWLogging", __LINE__,
                    L"Failed to initialize ETW Logging: '%lu', reverting to legacy.", static_cast<unsigned long>(result));
    }
    return false;
}

}  // namespace Torvan::TVQEL

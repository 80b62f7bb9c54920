/*
 * Loads a device identity from the configured JSON file and releases it to the caller only after
 * its form and checksum have been verified. Any failure clears the caller's record and asks for
 * the file to be deleted, so a rejected file is not normally met again. One mutex serialises whole
 * loads; a second guards the replaceable checksum function.
 */
#include "SharedWithQELSparrow/TvDeviceIdFileStore.h"

#include "SharedWithQELSparrow/ClientInfoChecksum.h"
#include "SharedWithQELSparrow/FileUtils.h"
#include "base/IdentityForm.h"
#include "base/ModuleConfig.h"
#include "etwlogging/TvQELLogger.h"

#include <mutex>

namespace Torvan {
namespace TVQEL {

namespace {

constexpr const wchar_t* kGetClientInfo = L"Torvan::TVQEL::CTvDeviceIdFileStore::GetClientInfo";

// Held for the whole load, including the checksum call that briefly takes g_checksumMutex. The
// order is therefore store first, checksum second, and a replacement checksum function must not
// call GetClientInfo, which would lock this mutex again.
std::mutex g_storeMutex;
std::mutex g_checksumMutex;
CTvDeviceIdFileStore::ChecksumFunction g_checksumOverride;

}  // namespace

// The key names must stay the same in both branches, or a written record could not be read back.
void ClientInfo::Bind(jsonutils::Value& object, jsonutils::Allocator& allocator, jsonutils::Direction direction) {
    if (direction == jsonutils::Direction::Load) {
        JsonReadString(object, allocator, L"DeviceId", DeviceId);
        JsonReadString(object, allocator, L"Nonce", Nonce);
        JsonReadString(object, allocator, L"CheckSum", CheckSum);
        JsonReadString(object, allocator, L"EnrollStatus", EnrollStatus);
    } else {
        JsonWriteString(object, allocator, L"DeviceId", DeviceId);
        JsonWriteString(object, allocator, L"Nonce", Nonce);
        JsonWriteString(object, allocator, L"CheckSum", CheckSum);
        JsonWriteString(object, allocator, L"EnrollStatus", EnrollStatus);
    }
}

void CTvDeviceIdFileStore::SetChecksumFunction(ChecksumFunction function) {
    std::lock_guard<std::mutex> lock(g_checksumMutex);
    g_checksumOverride = std::move(function);
}

std::wstring CTvDeviceIdFileStore::ComputeChecksum(const ClientInfo& info) {
    // Copied under the lock and called outside it, so a running function does not block
    // SetChecksumFunction. EnrollStatus is not part of the input and can change without a new
    // checksum.
    ChecksumFunction override;
    {
        std::lock_guard<std::mutex> lock(g_checksumMutex);
        override = g_checksumOverride;
    }
    return override ? override(info.DeviceId, info.Nonce) : ComputeClientInfoChecksum(info.DeviceId, info.Nonce);
}

bool CTvDeviceIdFileStore::GetClientInfo(ClientInfo& info) {
    std::lock_guard<std::mutex> lock(g_storeMutex);
    const std::wstring path = ModuleConfigHolder::Instance().Get().m_deviceIdFilePath;
    QELLOG_INFO(kGetClientInfo, L"Trying to read Client info from file");

    std::wstring text;
    if (!fileutils::ReadFromFile(path, text)) {
        QELLOG_INFO(kGetClientInfo, L"Failed to read client info from file");
        info.Clear();
        fileutils::FileDelete(path);
        return false;
    }
    // Parsed into a local record so that the caller never receives fields that have not passed the
    // checks.
    ClientInfo parsed;
    // The id and nonce become the device's identity, sent in headers and URLs: they must have
    // the forms the server gives them.
    if (!jsonutils::LoadRecord(parsed, text) || !IsClientIdForm(parsed.DeviceId) || parsed.CheckSum.empty() ||
        !IsNonceForm(parsed.Nonce)) {
        QELLOG_ERROR(kGetClientInfo, L"Client info JSON is invalid");
        info.Clear();
        fileutils::FileDelete(path);
        return false;
    }
    // ComputeClientInfoChecksum returns an empty string when no token is available; that cannot
    // match here because an empty CheckSum was already refused above.
    if (ComputeChecksum(parsed) != parsed.CheckSum) {
        QELLOG_ERROR(kGetClientInfo, L"CheckSum does not match");
        info.Clear();
        fileutils::FileDelete(path);
        return false;
    }
    // The id, nonce and checksum are credentials: the log says only that the file was adopted.
    QELLOG_INFO(kGetClientInfo, L"Client Id successfully read from file, enroll status is %s",
                parsed.EnrollStatus.c_str());
    info = parsed;
    return true;
}

}  // namespace TVQEL
}  // namespace Torvan

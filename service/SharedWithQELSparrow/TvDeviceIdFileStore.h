// The client-info file that a companion SDK of the product writes: the device's client id, its
// nonce and a checksum. The service adopts the identity from it when its own database has none,
// and deletes a file that is unreadable, incomplete or not genuine.
#pragma once

#include "base/JsonUtils.h"

#include <functional>
#include <string>

namespace Torvan {
namespace TVQEL {

struct ClientInfo {
    std::wstring DeviceId;
    std::wstring Nonce;
    std::wstring CheckSum;
    std::wstring EnrollStatus;

    // One field list for reading and writing the file's JSON object.
    void Bind(jsonutils::Value& object, jsonutils::Allocator& allocator, jsonutils::Direction direction);
    void Clear() { *this = ClientInfo(); }
};

class CTvDeviceIdFileStore {
public:
    using ChecksumFunction = std::function<std::wstring(const std::wstring& deviceId, const std::wstring& nonce)>;

    // True with `info` filled when the file of the active module configuration was read, is
    // complete and carries the right checksum; otherwise `info` is cleared and the file deleted.
    static bool GetClientInfo(ClientInfo& info);
    static std::wstring ComputeChecksum(const ClientInfo& info);

    // Tests only: computes checksums with `function` instead of the request-token code; an empty
    // function restores the real computation.
    static void SetChecksumFunction(ChecksumFunction function);
};

}  // namespace TVQEL
}  // namespace Torvan

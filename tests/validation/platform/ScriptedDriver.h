// A scripted validation driver behind the engine's request seam: replies per control code, every
// request recorded as it came, and the record helpers the tests build replies with. While a
// ScriptedDriverScope lives, the engine holds a device handle of no real device and every request
// goes to the script.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/validation/ValidationTestSupport.h"
#include "validation/platform/DriverRequests.h"
#include "validation/platform/LocalEngine.h"

namespace validation::testing {

inline const HANDLE kScriptedDevice = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5150));

struct DriverRequest {
    DWORD code;
    Bytes input;
    DWORD offered;
};

// One reply of the scripted driver: the bytes it writes (cut to the buffer) and its code. With
// ERROR_MORE_DATA, `reported` is the size it asks for.
struct DriverReply {
    DWORD code = ERROR_SUCCESS;
    Bytes bytes;
    uint64_t reported = 0;
};

struct ScriptedDriver {
    // Per control code; a code without a script fails with ERROR_INVALID_FUNCTION.
    std::map<DWORD, std::function<DriverReply(const DriverRequest&)>> replies;
    std::vector<DriverRequest> requests;

    size_t Count(DWORD code) const
    {
        size_t n = 0;
        for (const DriverRequest& r : requests)
            n += r.code == code;
        return n;
    }
};

inline ScriptedDriver*& Driver()
{
    static ScriptedDriver* driver = nullptr;
    return driver;
}

inline DWORD ScriptedRequest(HANDLE device, DWORD code, const void* input, DWORD inputBytes, void* output,
                             DWORD outputBytes, DWORD* returned)
{
    EXPECT_EQ(device, kScriptedDevice);
    ScriptedDriver& driver = *Driver();
    const uint8_t* in = static_cast<const uint8_t*>(input);
    driver.requests.push_back({code, Bytes(in, in + inputBytes), outputBytes});
    auto found = driver.replies.find(code);
    if (found == driver.replies.end())
        return ERROR_INVALID_FUNCTION;
    DriverReply reply = found->second(driver.requests.back());
    if (reply.code == ERROR_MORE_DATA) {
        *returned = static_cast<DWORD>(reply.reported > 0xFFFFFFFFu ? 0xFFFFFFFFu : reply.reported);
        return reply.code;
    }
    size_t n = reply.bytes.size() < outputBytes ? reply.bytes.size() : outputBytes;
    std::memcpy(output, reply.bytes.data(), n);
    *returned = static_cast<DWORD>(n);
    return reply.code;
}

inline void PutUnits(Bytes& bytes, size_t at, const std::wstring& text)
{
    std::memcpy(bytes.data() + at, text.c_str(), text.size() * sizeof(wchar_t));
}

template <typename T>
void Put(Bytes& bytes, size_t at, T value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

template <typename T>
T Get(const Bytes& bytes, size_t at)
{
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// The driver's trust reply record.
inline Bytes TrustReply(uint32_t status, const std::wstring& path, uint32_t statusFlags, uint32_t privileges,
                        uint64_t fileKey = 0x77)
{
    Bytes reply(kDriverTrustReplyBytes, 0);
    Put<uint32_t>(reply, 0, status);
    PutUnits(reply, 4, path);
    Put<uint64_t>(reply, 2056, fileKey);
    Put<uint32_t>(reply, 2064, statusFlags);
    Put<uint32_t>(reply, 2068, privileges);
    for (int i = 0; i < 16; ++i)
        reply[2072 + i] = static_cast<uint8_t>(0xB0 + i);
    Put<int32_t>(reply, 2156, 0x1234);
    return reply;
}

inline std::function<DriverReply(const DriverRequest&)> Always(DriverReply reply)
{
    return [reply](const DriverRequest&) { return reply; };
}

inline Bytes PathReply(const std::wstring& path)
{
    Bytes bytes((path.size() + 1) * sizeof(wchar_t), 0);
    PutUnits(bytes, 0, path);
    return bytes;
}

// A reply the driver gives whole, asking for more room when the buffer is too small.
inline std::function<DriverReply(const DriverRequest&)> Fitting(Bytes bytes)
{
    return [bytes](const DriverRequest& r) {
        return r.offered < bytes.size() ? DriverReply{ERROR_MORE_DATA, {}, bytes.size()}
                                        : DriverReply{ERROR_SUCCESS, bytes};
    };
}

// Installs the script and a device handle into the initialised engine for its lifetime.
class ScriptedDriverScope {
public:
    explicit ScriptedDriverScope(ScriptedDriver* driver)
    {
        Driver() = driver;
        SetDriverRequestHandler(ScriptedRequest);
        Engine().device = kScriptedDevice;
    }
    ~ScriptedDriverScope()
    {
        Engine().device = nullptr;
        SetDriverRequestHandler(nullptr);
        Driver() = nullptr;
    }
    ScriptedDriverScope(const ScriptedDriverScope&) = delete;
    ScriptedDriverScope& operator=(const ScriptedDriverScope&) = delete;
};

}  // namespace validation::testing

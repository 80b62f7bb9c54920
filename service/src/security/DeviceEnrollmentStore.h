// The device's client identity (one row of tb_deviceinfo), the next nonces already sent for its
// current nonce (tb_devicenonceinfo), and the applications to call back when the identity changes
// (tb_devicecallback).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Torvan::TVQEL {

enum EnrollStatus : int {
    kEnrollOffline = 0,     // generated on the device, not yet known to the server
    kEnrollRegistered = 1,  // an offline id the server has accepted
    kEnrollEnrolled = 2,    // obtained from the server's client-id sync
};

struct DeviceInfo {
    std::wstring deviceid;
    std::wstring tempid;
    std::wstring ttl;                 // absolute expiry, seconds since 1970; "0" for an offline id
    std::wstring lastEnrollmentTime;  // seconds since 1970
    std::wstring enrollstatus;        // "offline", "registered" or "enrolled"

    void Clear();
    // True when a row was found; the record stays empty otherwise.
    bool Load();
    // Writes the record as the table's only row; nothing is written for an empty device id, and a
    // failed write leaves the previous row in place.
    bool Save();

    EnrollStatus GetEnrollStatus() const;
    // A number outside the three states leaves the text as it is.
    void SetEnrollStatus(int status);
    // -1 for an empty text.
    std::int64_t GetTtl() const;
    std::int64_t GetLastEnrollmentTime() const;
    // An empty ttl and "0" are always expired.
    bool IsExpired() const;
};

namespace DeviceNonceStore {
bool Add(const std::wstring& tempid1, const std::wstring& tempid2);
// Appends every matching tempid2 in insertion order; true when any matched.
bool GetByTempId(const std::wstring& tempid1, std::vector<std::wstring>& tempids);
// The same, true when the list was read to its end (whether or not any matched).
bool Read(const std::wstring& tempid1, std::vector<std::wstring>& tempids);
bool DeleteAll();
}  // namespace DeviceNonceStore

namespace DeviceCallbackStore {
using Registration = std::pair<std::wstring, std::wstring>;  // app id, library path
// One row per application: a second registration replaces the library path.
bool Store(const std::wstring& appId, const std::wstring& libraryPath);
// Appends every registration; true when the list holds any afterwards.
bool GetAll(std::vector<Registration>& registrations);
// True when a row was removed.
bool Delete(const std::wstring& appId);
}  // namespace DeviceCallbackStore

}  // namespace Torvan::TVQEL

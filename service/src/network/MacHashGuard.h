// The network helpers' boundary for the anonymising digest: a digest that cannot be computed
// makes the address unavailable (an empty text) instead of ending the calling thread.
#pragma once

#include "base/Crypto.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "util/MACAddress.h"

#include <string>

namespace network {

inline std::wstring HashMacBytesOrEmpty(const unsigned char* bytes, const wchar_t* method)
{
    try {
        return MACAddress::hashMacBytes(bytes);
    } catch (const Crypto::Error& error) {
        QELLOG_ERROR(method, L"unable to anonymise mac address: %s", error.Message().c_str());
        return L"";
    }
}

inline std::wstring Sha256HexOrEmpty(const std::wstring& text, const wchar_t* method)
{
    try {
        return stringutils::Sha256Hex(text);
    } catch (const Crypto::Error& error) {
        QELLOG_ERROR(method, L"unable to anonymise ssid: %s", error.Message().c_str());
        return L"";
    }
}

}  // namespace network

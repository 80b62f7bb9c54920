/*
 * Formats MAC addresses as text, screens out empty, all-zero and all-FF ones, and derives an
 * identifier that keeps the first three bytes readable and hashes the whole address.
 */
#include "util/MACAddress.h"

#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "util/NetworkText.h"

// Reads six bytes, so the buffer must hold at least that many.
std::wstring MACAddress::toString(const unsigned char* bytes)
{
    return stringutils::Format(L"%.2X-%.2X-%.2X-%.2X-%.2X-%.2X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                               bytes[5]);
}

bool MACAddress::isInvalidMac(const std::wstring& mac)
{
    if (mac.empty()) {
        QELLOG_ERROR(L"MACAddress::isInvalidMac", L"mac address is empty Invalid");
        return true;
    }
    if (mac == L"00-00-00-00-00-00") {
        QELLOG_ERROR(L"MACAddress::isInvalidMac", L"mac address is 00-00-00-00-00-00 Invalid");
        return true;
    }
    if (stringutils::EqualsNoCase(mac, L"FF-FF-FF-FF-FF-FF")) {
        QELLOG_ERROR(L"MACAddress::isInvalidMac", L"mac address is FF-FF-FF-FF-FF-FF Invalid");
        return true;
    }
    return false;
}

std::wstring MACAddress::hashMac(const std::wstring& mac)
{
    if (isInvalidMac(mac))
        return L"";
    // Upper-casing first gives both spellings of an address the same hash.
    const std::wstring upper = ToUpperCase(mac);
    // Nine characters are three bytes with their dashes: 00-1a-2b-3c-4d-5e yields "00-1A-2B-"
    // followed by the digest.
    if (upper.size() > 9)
        return upper.substr(0, 9) + stringutils::Sha256Hex(upper);
    return upper;
}

std::wstring MACAddress::hashMacBytes(const unsigned char* bytes) { return hashMac(toString(bytes)); }

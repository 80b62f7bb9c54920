// Hardware addresses as text: formatting, rejection of the addresses that name no device, and
// the anonymised form in which the service stores and uploads them.
#pragma once

#include <string>

class MACAddress {
public:
    // "AA-BB-CC-DD-EE-FF": each of the 6 bytes as two upper-case hexadecimal digits.
    static std::wstring toString(const unsigned char* bytes);
    // True for an empty text, "00-00-00-00-00-00" and the broadcast address in any letter
    // case; the form of other texts is not checked.
    static bool isInvalidMac(const std::wstring& mac);
    // The first 9 characters of the upper-cased address followed by the 64 upper-case
    // hexadecimal digits of the SHA-256 of the whole upper-cased text (UTF-8); a text of at
    // most 9 characters comes back upper-cased only; an invalid address gives "". This form is
    // stored and uploaded: it must never change. Throws Crypto::Error when the digest cannot
    // be computed.
    static std::wstring hashMac(const std::wstring& mac);
    // hashMac of toString of the 6 bytes.
    static std::wstring hashMacBytes(const unsigned char* bytes);
};

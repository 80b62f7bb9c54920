/*
 * Turns IPv4 addresses, letter case and connection-type numbers into text; the functions keep no
 * state of their own.
 */
#include "util/NetworkText.h"

#include <ws2tcpip.h>

#include <locale>

void InetAddressToString(const IN_ADDR& address, std::wstring& text)
{
    wchar_t buffer[32] = {};
    text = InetNtopW(AF_INET, &address, buffer, 32) ? buffer : L"";
}

std::wstring InetAddressToString(DWORD address)
{
    IN_ADDR in = {};
    in.S_un.S_addr = address;
    std::wstring text;
    InetAddressToString(in, text);
    return text;
}

std::wstring ToUpperCase(const std::wstring& text)
{
    std::wstring upper(text);
    const auto& facet = std::use_facet<std::ctype<wchar_t>>(std::locale());
    // Works in place, unit by unit, so the length stays the same.
    facet.toupper(upper.data(), upper.data() + upper.size());
    return upper;
}

std::wstring NetworkTypeToString(int type)
{
    switch (type) {
    case 1: return L"wifi";
    case 2: return L"lan";
    case 3: return L"bluetooth";
    case 4: return L"direct";
    case 5: return L"virtuallan";
    case 6: return L"virtualwifi";
    case 7: return L"firewire";
    default: return L"";
    }
}

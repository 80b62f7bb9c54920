// Texts of network values shared across the service: an IPv4 address as dotted decimal, a text
// upper-cased the way the anonymised identifiers need it, and the connection-type names.
#pragma once

#include <winsock2.h>

#include <string>

// The address as the platform's address-to-text conversion writes it; empty when that fails.
void InetAddressToString(const IN_ADDR& address, std::wstring& text);
std::wstring InetAddressToString(DWORD address);

// Each UTF-16 unit upper-cased by the wide character-type facet of the current global locale.
std::wstring ToUpperCase(const std::wstring& text);

// 1 "wifi", 2 "lan", 3 "bluetooth", 4 "direct", 5 "virtuallan", 6 "virtualwifi", 7 "firewire";
// any other number an empty text.
std::wstring NetworkTypeToString(int type);

// The platform trust provider's verdict on one file, asked only about a file whose certificate
// table holds nothing but PKCS #7 signed data of a known revision: the provider falls over any
// other entry and takes the process with it. Every check that hands a file to WinVerifyTrust
// asks through here.
#pragma once

#include <windows.h>
#include <wintrust.h>

namespace ModuleTrust {

// Whether every entry of the certificate table of the PE file open as `file`, as far as their
// lengths lead from one to the next inside the table, is PKCS #7 signed data of revision 1.0 or
// 2.0. True for a file that is not a PE image, has no table, or whose table cannot be read there:
// the provider reads the same handle and finds no entry to fall over either. Reads through
// `file` only, in bounded pieces, and trusts no size the file gives.
bool HoldsOnlySignedData(HANDLE file);

// WinVerifyTrust of a file choice whose handle is open (`data.pFile->hFile`), or
// TRUST_E_NOSIGNATURE without asking the provider when that file's certificate table holds
// other than signed data. E_INVALIDARG for any other choice.
LONG VerifyOpenFileTrust(HWND window, GUID& action, WINTRUST_DATA& data);

// The generic verify action on the file at `path`, with no interface, no revocation check, no
// state kept and `providerFlags`, through one handle that shares no writing: the table checked is
// the one the provider reads. The error of the open when the file cannot be opened.
LONG VerifyFileTrust(const wchar_t* path, DWORD providerFlags);

}  // namespace ModuleTrust

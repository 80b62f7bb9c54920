// Stand-in for the WMI support library that Windows ships and Wine does not. The service only
// keeps that library loaded as its sign that WMI may be asked; Wine's WMI itself works. Placed in
// the test prefix's system folder by ./qel, never shipped.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

// Blocks a thread until the Network List Manager reports IPv4 internet access, or until the
// caller's event is set by someone else (the owner asking the thread to stop).
#pragma once

#include <windows.h>

class TvPing {
public:
    // Waits at most `timeoutMs` (INFINITE for no limit) on `event`, which a subscribed sink sets
    // when internet access comes; returns at once when the machine is already connected. False
    // when the event is null or the subscription cannot be made.
    static bool blockTillInternet(HANDLE event, DWORD timeoutMs);
};

// A call into something the service does not control (a WMI provider, another process's COM
// object) that may never return: it runs on a thread of its own, and its caller waits for it only
// up to a bound or a stop, so a hung peer can never hold a stop or a caller for ever.
#pragma once

#include <windows.h>
#include <winerror.h>

#include <functional>

namespace Torvan::TVQEL {

enum class BoundedEnd {
    Done,        // the work returned within the bound
    TimedOut,    // the bound passed first; the work is left to end on its own
    Stopped,     // the stop was set first; likewise
    NotStarted,  // no thread could be made; the work never ran
};

enum class BoundedApartment { None, Multithreaded };

// Runs work on a new thread and waits for it at most boundMs (INFINITE is refused as a bound: it
// is cut to the longest finite wait), or until stop (may be null) is set. A work that is left
// behind keeps running on its thread: it must own everything it touches (capture by value or by
// shared pointer), never its caller's stack. With Multithreaded the thread is in the process's
// multithreaded apartment while the work and everything it captured exist, so COM pointers it
// holds are released inside an apartment whichever side lets go last.
BoundedEnd RunBounded(std::function<void()> work, DWORD boundMs, HANDLE stop,
                      BoundedApartment apartment = BoundedApartment::None);

// On the thread of a bounded work: true once its caller stopped waiting for it. Loops that can
// wait in slices (a WMI enumeration) end when it turns true. False on any other thread.
bool BoundedCallAbandoned();

// The HRESULT a COM call reports when its bounded wait ended without an answer.
HRESULT BoundedEndResult(BoundedEnd end);

}  // namespace Torvan::TVQEL

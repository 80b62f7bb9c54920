// Gives back the memory of the calling thread's stack below its current frame. Wine writes zeros
// over nearly a megabyte of every new thread's stack before the thread's start routine runs, so
// each thread would otherwise hold that much resident for its whole life, however little of its
// stack it uses; on Windows only the pages a thread has touched are committed and this finds
// little or nothing to give back.
#pragma once

#include <cstddef>

namespace Torvan::TVQEL {

// Tells the system that the stack pages between the thread's stack limit and a margin below the
// caller's frame hold nothing of interest: what they hold when the thread reaches them again is
// undefined (zeros or their old contents), which the stack below the frame never depends on.
// Returns the number of bytes released, 0 when there was nothing below the margin.
std::size_t ReleaseUnusedStack();

// For a thread-attach notification: the new thread releases its stack once its start-up is
// through, just before its start routine runs. Wine writes over the stack only after the
// notifications (at the very end of the thread's start-up), so a release inside the notification
// itself would be undone; a user APC queued here runs after that write, when the thread's start-up
// enters its start routine alertably (on Windows as under Wine).
void ReleaseStackWhenThreadStarts();

}  // namespace Torvan::TVQEL

#include "runtime/ThreadStack.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace Torvan::TVQEL {

namespace {

constexpr std::uintptr_t kPage = 0x1000;
// The release call itself runs on the stack below the caller's frame, down to the system call,
// so those pages must keep what the call writes there.
constexpr std::uintptr_t kCallMargin = 16 * 1024;

// The lowest committed address of the calling thread's stack (NT_TIB::StackLimit, read straight
// from the thread block: NtCurrentTeb's intrinsic trips GCC's array-bounds check).
static_assert(offsetof(NT_TIB, StackLimit) == 0x10);
std::uintptr_t StackLimit() {
    std::uintptr_t limit;
    asm("movq %%gs:0x10, %0" : "=r"(limit));
    return limit;
}

void CALLBACK ReleaseStackApc(ULONG_PTR) { ReleaseUnusedStack(); }

}  // namespace

__attribute__((noinline)) std::size_t ReleaseUnusedStack() {
    const std::uintptr_t limit = (StackLimit() + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uintptr_t end = (frame & ~(kPage - 1)) - kCallMargin;
    if (end <= limit || end > frame) return 0;
    // MEM_RESET keeps the pages committed, so the stack stays usable without a guard-page fault.
    if (!VirtualAlloc(reinterpret_cast<void*>(limit), end - limit, MEM_RESET, PAGE_READWRITE)) return 0;
    return static_cast<std::size_t>(end - limit);
}

void ReleaseStackWhenThreadStarts() { QueueUserAPC(&ReleaseStackApc, GetCurrentThread(), 0); }

}  // namespace Torvan::TVQEL

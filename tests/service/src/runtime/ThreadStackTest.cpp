// Giving back the stack below the current frame: the released pages leave the thread's working
// set, the thread can still use that part of its stack afterwards, and a release asked for in the
// thread-attach notification holds when the start routine runs.
#include "runtime/ThreadStack.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

constexpr std::uintptr_t kPage = 0x1000;

// The next thread created while this is set asks for its release in its thread-attach callback,
// as the service library does for every thread.
std::atomic<bool> g_releaseNextThreadAtAttach{false};

void NTAPI ReleaseAtAttach(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_ATTACH && g_releaseNextThreadAtAttach.exchange(false))
        Torvan::TVQEL::ReleaseStackWhenThreadStarts();
}

extern "C" __attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK kReleaseAtAttach = ReleaseAtAttach;

struct StackRange {
    std::uintptr_t limit = 0;
    std::uintptr_t frame = 0;
};

// The range ReleaseUnusedStack may have given back, seen from its caller.
__attribute__((noinline)) StackRange CurrentStack() {
    std::uintptr_t limit;
    asm("movq %%gs:0x10, %0" : "=r"(limit));  // NT_TIB::StackLimit
    return {limit, reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))};
}

// How many pages of [begin, end) are in the process's working set.
std::size_t ResidentPages(std::uintptr_t begin, std::uintptr_t end) {
    std::vector<PSAPI_WORKING_SET_EX_INFORMATION> pages;
    for (std::uintptr_t page = begin & ~(kPage - 1); page < end; page += kPage) {
        PSAPI_WORKING_SET_EX_INFORMATION info{};
        info.VirtualAddress = reinterpret_cast<void*>(page);
        pages.push_back(info);
    }
    if (pages.empty()) return 0;
    EXPECT_TRUE(K32QueryWorkingSetEx(GetCurrentProcess(), pages.data(),
                                     static_cast<DWORD>(pages.size() * sizeof(pages[0]))));
    std::size_t resident = 0;
    for (const auto& info : pages) resident += info.VirtualAttributes.Valid ? 1 : 0;
    return resident;
}

// The pages of [stack limit, 64 KB below the caller's frame) that are resident: none once the
// release has run at this depth or above it (it keeps a smaller margin under its own frame).
std::size_t ResidentBelowStartRoutine() {
    const StackRange stack = CurrentStack();
    const std::uintptr_t end = (stack.frame & ~(kPage - 1)) - 64 * 1024;
    return end > stack.limit ? ResidentPages(stack.limit, end) : 0;
}

// Writes every frame's page of a descent of `depth` pages and reads it back on the way up; with
// `releaseAtBottom` the deepest frame gives the stack below it back first.
__attribute__((noinline)) std::uint64_t Descend(int depth, bool releaseAtBottom = false) {
    volatile unsigned char frame[4096];
    for (std::size_t i = 0; i < sizeof(frame); i += 64) frame[i] = static_cast<unsigned char>(depth + i);
    if (depth == 1 && releaseAtBottom) Torvan::TVQEL::ReleaseUnusedStack();
    const std::uint64_t below = depth > 1 ? Descend(depth - 1, releaseAtBottom) : 0;
    std::uint64_t sum = below;
    for (std::size_t i = 0; i < sizeof(frame); i += 64) sum += frame[i];
    return sum;
}

std::uint64_t ExpectedDescent(int depth) {
    std::uint64_t sum = 0;
    for (int d = 1; d <= depth; ++d)
        for (std::size_t i = 0; i < 4096; i += 64) sum += static_cast<unsigned char>(d + i);
    return sum;
}

}  // namespace

TEST(ThreadStack, ReleasedPagesLeaveTheWorkingSet) {
    std::thread([] {
        const std::size_t released = Torvan::TVQEL::ReleaseUnusedStack();
        const StackRange stack = CurrentStack();
        if ((stack.frame & ~(kPage - 1)) - 64 * 1024 > stack.limit) {
            EXPECT_GT(released, 0u);
        }
        EXPECT_EQ(ResidentBelowStartRoutine(), 0u);
    }).join();
}

TEST(ThreadStack, ReleaseAskedForAtThreadAttachHoldsInTheStartRoutine) {
    g_releaseNextThreadAtAttach = true;
    std::size_t resident = 1;
    std::thread([&] { resident = ResidentBelowStartRoutine(); }).join();
    g_releaseNextThreadAtAttach = false;
    EXPECT_EQ(resident, 0u);
}

TEST(ThreadStack, ReleasedStackStaysUsable) {
    std::thread([] {
        Torvan::TVQEL::ReleaseUnusedStack();
        EXPECT_EQ(Descend(128), ExpectedDescent(128));
        // A second release after the descent gives the same pages back again.
        Torvan::TVQEL::ReleaseUnusedStack();
        EXPECT_EQ(Descend(128), ExpectedDescent(128));
    }).join();
}

TEST(ThreadStack, FramesAboveTheCallerKeepTheirContents) {
    std::thread([] { EXPECT_EQ(Descend(128, true), ExpectedDescent(128)); }).join();
}

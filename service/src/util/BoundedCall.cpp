#include "util/BoundedCall.h"

#include <objbase.h>

#include <atomic>
#include <memory>
#include <new>
#include <utility>

namespace Torvan::TVQEL {

namespace {

struct CallState {
    std::function<void()> work;
    BoundedApartment apartment = BoundedApartment::None;
    HANDLE done = nullptr;  // manual-reset; closed by the last owner
    std::atomic<bool> abandoned{false};
    ~CallState() {
        if (done) CloseHandle(done);
    }
};

thread_local const std::atomic<bool>* t_abandoned = nullptr;

DWORD WINAPI CallThread(void* parameter) {
    std::shared_ptr<CallState> state(std::move(*static_cast<std::shared_ptr<CallState>*>(parameter)));
    delete static_cast<std::shared_ptr<CallState>*>(parameter);
    const bool com = state->apartment == BoundedApartment::Multithreaded;
    const HRESULT entered = com ? CoInitializeEx(nullptr, COINIT_MULTITHREADED) : E_FAIL;
    t_abandoned = &state->abandoned;
    try {
        state->work();
    } catch (...) {
        // A work's failure is its own affair; it must never end the process from here.
    }
    // What the work captured goes inside the apartment, before the caller is told it is done.
    state->work = nullptr;
    t_abandoned = nullptr;
    SetEvent(state->done);
    state.reset();
    if (com && SUCCEEDED(entered)) CoUninitialize();
    return 0;
}

}  // namespace

BoundedEnd RunBounded(std::function<void()> work, DWORD boundMs, HANDLE stop, BoundedApartment apartment) {
    auto state = std::make_shared<CallState>();
    state->work = std::move(work);
    state->apartment = apartment;
    state->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!state->done) return BoundedEnd::NotStarted;
    auto* handOver = new (std::nothrow) std::shared_ptr<CallState>(state);
    if (!handOver) return BoundedEnd::NotStarted;
    HANDLE thread = CreateThread(nullptr, 0, CallThread, handOver, 0, nullptr);
    if (!thread) {
        delete handOver;
        return BoundedEnd::NotStarted;
    }
    // Nobody joins the thread: it ends on its own once the work returns.
    CloseHandle(thread);
    const HANDLE events[2] = {state->done, stop};
    const DWORD bound = boundMs == INFINITE ? INFINITE - 1 : boundMs;
    const DWORD wait = WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, bound);
    if (wait == WAIT_OBJECT_0) return BoundedEnd::Done;
    state->abandoned = true;
    return wait == WAIT_OBJECT_0 + 1 ? BoundedEnd::Stopped : BoundedEnd::TimedOut;
}

bool BoundedCallAbandoned() { return t_abandoned && t_abandoned->load(); }

HRESULT BoundedEndResult(BoundedEnd end) {
    switch (end) {
    case BoundedEnd::Done:
        return S_OK;
    case BoundedEnd::TimedOut:
        return RPC_E_TIMEOUT;
    case BoundedEnd::Stopped:
        return E_ABORT;
    case BoundedEnd::NotStarted:
        break;
    }
    return E_OUTOFMEMORY;
}

}  // namespace Torvan::TVQEL

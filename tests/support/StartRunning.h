// Starting a worker thread in a test without testing the machine: a worker's Start gives up
// waiting for its new thread after a second, which a loaded machine can exceed although the
// thread runs. A later Start waits for the same thread again, so starting until it reports the
// thread running is a bounded wait for the state the worker promises.
#pragma once

#include <chrono>

namespace qeltest {

template <class Worker>
bool StartRunning(Worker& worker, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!worker.Start()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return true;
}

}  // namespace qeltest

// Test helper: stops the web layer while a client's request waits for a slow server, the way the
// service's stop meets a request under way. Stopping is for good, so callers run in a child process.
#pragma once

#include "CloudSim.h"
#include "web/TvQELBaseWebService.h"

#include <string>
#include <thread>

namespace webtest {

// Serves `path` with `answerJson` one byte a second, runs `call`, and stops the web layer once the
// request `call` makes to `path` has arrived; `arrived` tells whether it did. Returns `call`'s result.
template <class Call>
auto StopWhilePending(cloudsim::Simulator& sim, const std::string& path, const std::string& answerJson, Call call,
                      bool& arrived) {
    size_t before = 0;
    for (const cloudsim::Request& request : sim.Requests())
        if (request.path == path) ++before;
    sim.Route(path, cloudsim::OneByteASecond(answerJson));
    arrived = false;
    std::thread stopper([&sim, &path, &arrived, before] {
        arrived = sim.WaitForRequests(before + 1, 60000, path);
        Torvan::TVQEL::CTvQELBaseWebService::StopAll();
    });
    auto result = call();
    stopper.join();
    return result;
}

}  // namespace webtest

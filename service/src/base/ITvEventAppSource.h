// The applications that have analytics events kept locally, as the policy refresh lists them:
// the analytics stores sit above policy, so they register themselves here at start.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace Torvan {
namespace TVQEL {

class ITvEventAppSource {
public:
    // Appends the distinct application ids the store holds; true when any were found.
    virtual bool GetApps(std::vector<std::wstring>& appIds) = 0;

protected:
    ~ITvEventAppSource() = default;
};

// The registered sources; each registrant keeps its source alive until it unregisters it.
class EventAppSources {
public:
    static void Register(ITvEventAppSource* source) {
        if (!source) return;
        std::lock_guard<std::mutex> lock(Mutex());
        auto& list = List();
        if (std::find(list.begin(), list.end(), source) == list.end()) list.push_back(source);
    }
    static void Unregister(ITvEventAppSource* source) {
        std::lock_guard<std::mutex> lock(Mutex());
        auto& list = List();
        list.erase(std::remove(list.begin(), list.end(), source), list.end());
    }
    // Appends what every source holds; true when any source gave an id.
    static bool GetApps(std::vector<std::wstring>& appIds) {
        std::lock_guard<std::mutex> lock(Mutex());
        bool any = false;
        for (ITvEventAppSource* source : List()) any = source->GetApps(appIds) || any;
        return any;
    }

private:
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<ITvEventAppSource*>& List() {
        static std::vector<ITvEventAppSource*> list;
        return list;
    }
};

}  // namespace TVQEL
}  // namespace Torvan

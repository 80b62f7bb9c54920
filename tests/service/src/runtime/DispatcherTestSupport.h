// What the event dispatcher tests share: packets and registrations, a recorder of what each
// channel received, a recording message bus, and a fixture with its own data folder.
#pragma once

#include "base/ITvMsgBus.h"
#include "runtime/QelEventDispatcher.h"
#include "service/src/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace dispatchertest {

using namespace Torvan::TVQEL;
using storagetest::ActiveConfig;
using storagetest::TempFolder;

inline QELEvent::Packet MakePacket(std::wstring eventApp, std::wstring id, std::wstring category, std::wstring data = L"") {
    QELEvent::Packet p;
    p.ppAppid = eventApp;
    p.eventAppid = std::move(eventApp);
    p.eventid = std::move(id);
    p.category = std::move(category);
    p.eventdata = std::move(data);
    p.version = L"v1";
    return p;
}

inline QELEvent::Registration MakeRegistration(std::wstring app, std::wstring id, std::wstring category,
                                        std::wstring eventApp, std::wstring passthru = L"") {
    QELEvent::Registration r;
    r.ppAppid = std::move(app);
    r.eventid = std::move(id);
    r.category = std::move(category);
    r.eventAppid = std::move(eventApp);
    r.registrationdata = L"{\"dll\":\"x.dll\"}";
    r.passthrudata = std::move(passthru);
    return r;
}

struct Delivery {
    QELEvent::Packet packet;
    QELEvent::Context context;
};

// Everything one channel (routing procedure, listener or bus) received, in order.
class Recorder {
public:
    void Add(const QELEvent::Packet& packet, const QELEvent::Context& context) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_deliveries.push_back({packet, context});
        }
        m_changed.notify_all();
    }
    std::vector<Delivery> Get() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deliveries;
    }
    std::vector<std::wstring> Data() {
        std::vector<std::wstring> out;
        for (const auto& d : Get()) out.push_back(d.packet.eventdata);
        return out;
    }
    // Waits (bounded) until a delivery with this event data has arrived.
    bool WaitFor(const std::wstring& data) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::minutes(2), [&] {
            for (const auto& d : m_deliveries)
                if (d.packet.eventdata == data) return true;
            return false;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Delivery> m_deliveries;
};

class RecordingBus : public ITvMsgBus {
public:
    bool Publish(const QELEvent::Packet& packet) override {
        recorder.Add(packet, {});
        return true;
    }
    Recorder recorder;
};

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override { m_config.Config().m_pMsgBus = &m_bus; }

    QELEvent::RoutingProc Router(bool answer = true) {
        return [this, answer](QELEvent::Packet p, QELEvent::Context c) {
            m_routed.Add(p, c);
            return answer;
        };
    }

    // An in-process listener for one event; everything before it has been delivered once it
    // has seen `data` (events are delivered in post order).
    std::wstring Listen(QelEventDispatcher& d, Recorder& into, std::wstring id, std::wstring category) {
        QELEvent::InternalListener listener;
        static_cast<QELEvent::Identity&>(listener) = {L"core", std::move(id), std::move(category), L"core"};
        listener.callback = [&into](QELEvent::Packet p, QELEvent::Context c) {
            into.Add(p, c);
            return true;
        };
        std::wstring token;
        EXPECT_TRUE(d.InternalRegister(listener, token));
        return token;
    }
    // Posts a marker event and waits for it, so that every earlier event has had its pass.
    void Drain(QelEventDispatcher& d) {
        static std::atomic<int> serial{0};
        const std::wstring data = L"drain-" + std::to_wstring(++serial);
        if (m_drainToken.empty()) m_drainToken = Listen(d, m_drained, L"drain", L"test");
        ASSERT_TRUE(d.Post(MakePacket(L"", L"drain", L"test", data)));
        ASSERT_TRUE(m_drained.WaitFor(data));
    }

    TempFolder m_folder;
    ActiveConfig m_config{m_folder.Path()};
    RecordingBus m_bus;
    Recorder m_routed;
    Recorder m_drained;
    std::wstring m_drainToken;
};

}  // namespace dispatchertest

// A registry key that runs a callback on a thread of its own whenever the key (optionally with
// its subtree) changes. The log controller follows its application's logging key with one.
#pragma once

#include "Logging/RegKey.h"
#include "Logging/UniqueHandle.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <thread>

namespace Ostrel {

class monitored_reg_key {
public:
    monitored_reg_key();
    monitored_reg_key(const monitored_reg_key&) = delete;
    monitored_reg_key& operator=(const monitored_reg_key&) = delete;
    // Waits for a callback in progress and for the watcher thread to end.
    virtual ~monitored_reg_key();

    // Both stop any monitoring and close the key first.
    virtual LONG create(HKEY parent, const wchar_t* path, wchar_t* keyClass, DWORD options, REGSAM access,
                        SECURITY_ATTRIBUTES* attributes, DWORD* disposition);
    virtual LONG open(HKEY parent, const wchar_t* path, REGSAM access);
    virtual LONG close();
    // False when the key is not open, the callback is empty or a watcher thread is left over.
    // Returns once the watcher thread runs.
    virtual bool start_monitoring(std::function<void()> callback, bool watchSubtree, DWORD notifyFilter);
    // Refused (false, ERROR_POSSIBLE_DEADLOCK) on the watcher thread, which cannot wait for itself.
    virtual bool stop_monitoring();
    virtual DWORD registry_callback_thread(bool watchSubtree, DWORD notifyFilter);
    virtual LONG stop_and_close();

    CRegKey& key() { return *m_key; }

private:
    std::unique_ptr<CRegKey> m_key;
    std::function<void()> m_callback;
    std::thread m_thread;
    UniqueKernelHandle m_stopEvent;
    UniqueKernelHandle m_changeEvent;
};

}  // namespace Ostrel

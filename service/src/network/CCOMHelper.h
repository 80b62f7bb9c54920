// Reference counting for the network code's COM event sinks: the count starts at 1 for the
// creator, and the last release deletes the object through its virtual destructor.
#pragma once

#include <windows.h>

#include <atomic>

class CCOMHelper {
public:
    virtual ~CCOMHelper() = default;
    virtual ULONG AddRefImpl() { return static_cast<ULONG>(m_refCount.fetch_add(1) + 1); }
    virtual ULONG ReleaseImpl()
    {
        const long remaining = m_refCount.fetch_sub(1) - 1;
        if (remaining == 0)
            delete this;
        return static_cast<ULONG>(remaining);
    }

protected:
    CCOMHelper() = default;
    CCOMHelper(const CCOMHelper&) = delete;
    CCOMHelper& operator=(const CCOMHelper&) = delete;

private:
    std::atomic<long> m_refCount{1};
};

// Reference counting shared by the SDK interfaces: the root interface ITvBase, the counting
// implementation TBase and the releasing holder TSafePtr.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace Torvan {
namespace TVQEL {

// Slot 0 AddRef, slot 1 Release. The deleting destructor must stay the last slot of every
// derived interface, so it is declared there rather than here; deleting through ITvBase is
// not allowed, Release is the way out.
class ITvBase {
public:
    virtual std::int32_t AddRef() = 0;
    virtual std::int32_t Release() = 0;

protected:
    ~ITvBase() = default;
};

// Counting implementation for an interface I. When I derives from ITvBase these override its
// slots; for an interface without them (the event dispatcher) they are only carried along.
// The count starts at 0: a factory adds the first reference, and an object nobody ever added
// to is deleted by its first Release.
template <class I>
class TBase : public I {
public:
    virtual std::int32_t AddRef() { return m_refCount.fetch_add(1) + 1; }

    // Decrements only while the count is positive; the value the one atomic step produced
    // decides, so two threads dropping the last two references delete the object once.
    virtual std::int32_t Release()
    {
        std::int32_t current = m_refCount.load();
        while (current > 0 && !m_refCount.compare_exchange_weak(current, current - 1)) {
        }
        const std::int32_t remaining = current > 0 ? current - 1 : 0;
        if (remaining == 0)
            delete this;
        return remaining;
    }

protected:
    TBase() = default;
    TBase(const TBase&) = delete;
    TBase& operator=(const TBase&) = delete;
    virtual ~TBase() { m_refCount.store(0); }

private:
    std::atomic<std::int32_t> m_refCount{0};
};

// Holds one reference to an interface (or nothing). Copies add a reference; destruction and
// Reset take the pointer out first and release it afterwards, so the holder never points at
// an object that is being destroyed.
template <class I>
class TSafePtr {
public:
    TSafePtr() noexcept = default;
    TSafePtr(std::nullptr_t) noexcept {}
    TSafePtr(I* object) : m_object(object)
    {
        if (m_object)
            m_object->AddRef();
    }
    TSafePtr(const TSafePtr& other) : TSafePtr(other.m_object) {}
    TSafePtr(TSafePtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    ~TSafePtr() { Reset(); }

    TSafePtr& operator=(const TSafePtr& other)
    {
        Assign(other.m_object);
        return *this;
    }
    TSafePtr& operator=(TSafePtr&& other) noexcept
    {
        if (this != &other) {
            Reset();
            m_object = std::exchange(other.m_object, nullptr);
        }
        return *this;
    }
    TSafePtr& operator=(I* object)
    {
        Assign(object);
        return *this;
    }

    void Reset()
    {
        if (I* old = std::exchange(m_object, nullptr))
            old->Release();
    }

    // Takes over a reference the caller already owns (no AddRef).
    void Attach(I* object)
    {
        Reset();
        m_object = object;
    }
    // Hands the held reference to the caller, who must release it.
    I* Detach() noexcept { return std::exchange(m_object, nullptr); }

    I* Get() const noexcept { return m_object; }
    I* operator->() const noexcept { return m_object; }
    I& operator*() const noexcept { return *m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }

private:
    // The new object is added to before the old one is released, so assigning an object to
    // the holder that already keeps it alive is safe.
    void Assign(I* object)
    {
        if (object)
            object->AddRef();
        if (I* old = std::exchange(m_object, nullptr))
            old->Release();
        m_object = object;
    }

    I* m_object = nullptr;
};

}  // namespace TVQEL
}  // namespace Torvan

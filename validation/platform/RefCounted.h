// The reference counting of every object the library hands out: an atomic count that starts at
// 1, add-reference and release filling the interface's own slots, and the object deleted by the
// release that brings the count to 0. Factories end with FinishFactory.
#pragma once

#include <windows.h>

namespace validation {

// `Object` derives from this and names it a friend when its destructor is private.
template <typename Object, typename Interface>
class RefCounted : public Interface {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0)
            delete static_cast<Object*>(this);
        return static_cast<ULONG>(left);
    }

    // A reference for a caller that reached the object other than through one of its references
    // (a callback of a link): none once the count has reached 0, since the object is then going.
    bool TryAddRef()
    {
        for (LONG seen = refs_; seen != 0;) {
            const LONG before = InterlockedCompareExchange(&refs_, seen + 1, seen);
            if (before == seen)
                return true;
            seen = before;
        }
        return false;
    }

protected:
    RefCounted() = default;
    ~RefCounted() = default;

private:
    volatile LONG refs_ = 1;
};

// A factory's last step: the object with `result` in `code`, or, when `result` is not 0, the
// object released (which destroys what it built) and null.
template <typename Object>
Object* FinishFactory(Object* object, DWORD result, DWORD* code)
{
    if (code)
        *code = result;
    if (result == ERROR_SUCCESS)
        return object;
    object->Release();
    return nullptr;
}

}  // namespace validation

/*
 * Creates one of the library's objects from its name. NotComDllGetInterface looks the name up in a
 * fixed table by exact, case-sensitive comparison and runs the matching factory, which reports its
 * outcome through a code.
 */
#include "validation/platform/NamedInterfaces.h"

#include <cstring>

#include "validation/platform/LinkEngine.h"
#include "validation/platform/ValidationControl.h"
#include "validation/platform/ZkrUtils.h"

namespace validation {
namespace {

// Every factory stores 14 first, then its outcome, and returns the object or null.
using InterfaceFactory = void* (*)(DWORD* code);

// Converts each factory's own pointer type to void* inside a real call, so all of them fit one
// function pointer type without a cast.
template <auto Create>
void* Make(DWORD* code)
{
    return Create(code);
}

struct NamedInterface {
    const char* name;
    InterfaceFactory factory;
};

const NamedInterface kInterfaces[] = {
    {"VldTrustControl2", &Make<&CreateVldTrustControl2>},
    {"VldTrustControl", &Make<&CreateVldTrustControl>},
    {"VldTrustQuery", &Make<&CreateVldTrustQuery>},
    {"ZkrUtils", &Make<&CreateZkrUtils>},
    {"ZkrValidationControl2", &Make<&CreateZkrValidationControl2>},
    {"ZkrValidationControl", &Make<&CreateZkrValidationControl>},
};

}  // namespace
}  // namespace validation

extern "C" DWORD __cdecl NotComDllGetInterface(const char* name, void** out)
{
    if (!out)
        return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    // A null name is looked up as an empty one, which matches no entry and ends in
    // ERROR_INVALID_NAME.
    const char* wanted = name ? name : "";
    for (const auto& entry : validation::kInterfaces) {
        if (std::strcmp(entry.name, wanted) != 0)
            continue;
        DWORD code = ERROR_OUTOFMEMORY;
        void* object = entry.factory(&code);
        *out = code == ERROR_SUCCESS ? object : nullptr;
        return code;
    }
    return ERROR_INVALID_NAME;
}

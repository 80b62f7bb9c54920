// Small named values that the SDKs keep across restarts (the client id among them); the
// service object keeps them in the registry.
#pragma once

#include <string>

namespace Torvan {
namespace TVQEL {

// Implemented by the service object, which lives longer than every holder of this interface.
class ITvQELStore {
public:
    // The texts are taken by value so that the store can wipe its copies before returning.
    // False for an empty name.
    virtual bool Set(std::wstring name, std::wstring value) = 0;
    // True when the value was found.
    virtual bool Get(std::wstring name, std::wstring& value) = 0;

protected:
    ~ITvQELStore() = default;
};

}  // namespace TVQEL
}  // namespace Torvan

// Linked into a test program by qel_add_gtest(... PRIVATE_MACHINE_KEY): for the whole run of the
// program HKEY_LOCAL_MACHINE is a scratch key of its own. ctest runs each case as a process of its
// own, so the fixed machine keys a case writes are seen by that case alone and by no other test
// process running beside it. Child processes see the prefix's own keys.
#include "support/RedirectedMachineKey.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class PrivateMachineKey : public ::testing::Environment {
public:
    void SetUp() override {
        m_key = std::make_unique<qeltest::RedirectedMachineKey>();
        ASSERT_TRUE(m_key->active()) << "HKEY_LOCAL_MACHINE could not be redirected";
    }
    void TearDown() override { m_key.reset(); }

private:
    std::unique_ptr<qeltest::RedirectedMachineKey> m_key;
};

// Registered before main: every case of the program runs inside it.
::testing::Environment* const g_privateMachineKey = ::testing::AddGlobalTestEnvironment(new PrivateMachineKey);

}  // namespace

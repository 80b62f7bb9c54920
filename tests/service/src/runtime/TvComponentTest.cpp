// The component base: the texts a component is named by and the flag it carries.
#include "runtime/TvComponent.h"

#include <gtest/gtest.h>

using Torvan::TVQEL::TvComponent;

namespace {

struct Unnamed : TvComponent {
    Unnamed() : TvComponent(L"", L"unknown", 0) {}
};

// The texts are assigned after the base constructor has run, so they replace the "" and "unknown"
// passed to it.
struct Scheduler : TvComponent {
    Scheduler() : TvComponent(L"", L"unknown", 0) {
        m_name = L"scheduleapi";
        m_module = L"scheduler";
    }
};

}  // namespace

TEST(TvComponent, KeepsTheTextsItIsGiven) {
    const Unnamed unnamed;
    EXPECT_EQ(unnamed.m_name, L"");
    EXPECT_EQ(unnamed.m_module, L"unknown");
    EXPECT_EQ(unnamed.m_flag, 0);
    EXPECT_EQ(unnamed.m_reference, nullptr);

    const Scheduler scheduler;
    EXPECT_EQ(scheduler.m_name, L"scheduleapi");
    EXPECT_EQ(scheduler.m_module, L"scheduler");
}

TEST(TvComponent, FlagIsTheLowByte) {
    // 0x101 is 257, which does not fit in one byte. Dropping the high byte leaves 0x01, so the
    // flag reads 1; a wider field would keep 257.
    const TvComponent component(L"n", L"m", 0x101);
    EXPECT_EQ(component.m_flag, 1);
}

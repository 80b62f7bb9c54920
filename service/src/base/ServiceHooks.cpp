/*
 * Keeps the two plug-in pointers in atomics, so one thread may set while another reads; a getter
 * answers null until its setter has stored something, so callers must check.
 */
#include "base/ServiceHooks.h"

#include <atomic>

namespace Torvan::TVQEL {

namespace {
std::atomic<Analytics::ITvAnalyticsPolicy*> g_policy{nullptr};
std::atomic<ITvServiceLocator*> g_locator{nullptr};
}  // namespace

Analytics::ITvAnalyticsPolicy* ServiceHooks::Policy() { return g_policy.load(); }
void ServiceHooks::SetPolicy(Analytics::ITvAnalyticsPolicy* policy) { g_policy.store(policy); }
ITvServiceLocator* ServiceHooks::Locator() { return g_locator.load(); }
void ServiceHooks::SetLocator(ITvServiceLocator* locator) { g_locator.store(locator); }

}  // namespace Torvan::TVQEL

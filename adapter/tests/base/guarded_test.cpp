/*
 * Checks when a Guarded lock becomes poisoned. An exception that leaves while a guard is held
 * poisons the lock, and from then on read and lock throw Panic with the message given at
 * construction. A guard released normally leaves the lock usable, even one taken inside a catch
 * block while another exception is in flight.
 */
#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <shared_mutex>
#include <stdexcept>

namespace corvane {
namespace guarded_test {

TEST(Guarded, FailureWhileHoldingPoisonsTheLock) {
  Guarded<int, std::shared_mutex> value("pairing token lock poisoned", 1);
  try {
    // The guard is destroyed while the runtime_error unwinds, and that is what marks the lock
    // poisoned; the value 2 is never checked afterwards.
    auto g = value.lock();
    *g = 2;
    throw std::runtime_error("failed mid-update");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.is_poisoned());
  try {
    (void)value.read();
    FAIL() << "a poisoned lock must stop the next user";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message, "pairing token lock poisoned");
  }
  EXPECT_THROW((void)value.lock(), Panic);
}

TEST(Guarded, ReleasedNormallyStaysUsable) {
  Guarded<std::string> value("transfer log lock poisoned", "a");
  {
    auto g = value.lock();
    *g += "b";
  }
  try {
    throw std::runtime_error("failure outside the lock");
  } catch (...) {
    // A guard taken while another exception is already in flight must not count that one.
    auto g = value.lock();
    *g += "c";
  }
  EXPECT_FALSE(value.is_poisoned());
  EXPECT_EQ(*value.lock(), "abc");
}

}  // namespace guarded_test
}  // namespace corvane

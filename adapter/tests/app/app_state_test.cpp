/*
 * Checks the shared application state built by the test helper. It checks the starting values with
 * the two update-related environment variables cleared, and that the notification broadcast
 * reaches only subscribers present at send time. It also checks that a registry lock left poisoned
 * by a holder that threw makes later reads throw Panic.
 */
#include "app/app_state.hpp"

#include <gtest/gtest.h>

#include "test_state.hpp"

#include "env_guard.hpp"
#include "core/env_profile.hpp"

namespace corvane {
namespace app_state_test {

std::shared_ptr<AppState> make_state() {
  return testing::make_test_state();
}

TEST(AppState, InitialValues) {
  // Both variables are cleared so the expected manifest URL is the default install base URL with
  // "/version" appended; with either set, the comparison on the manifest URL would depend on the
  // machine running the test.
  testing::EnvGuard env;
  env.unset("CORVANE_UPDATE_MANIFEST_URL");
  env.unset("CORVANE_INSTALL_BASE_URL");
  auto state = make_state();
  EXPECT_FALSE(state->verbose_logging.load());
  EXPECT_TRUE(state->relay_enabled.load());
  EXPECT_FALSE(state->relay_connected.load());
  EXPECT_EQ(*state->update_manifest_url.lock(), std::string(env::kDefaultInstallBaseUrl) + "/version");
  EXPECT_EQ(*state->discovery.lock(), nullptr);
  EXPECT_TRUE(state->remotes.read()->empty());
  EXPECT_TRUE(state->scoped_tokens.read()->empty());
  EXPECT_TRUE(state->transfer_log.lock()->empty());
  EXPECT_FALSE(state->account_verifier.lock()->has_value());
  EXPECT_EQ(*state->pending_update.lock(), nullptr);
  EXPECT_EQ(state->tls_port, 7778);
  EXPECT_EQ(state->pairing.token(), "ABCD-EFGH");
  EXPECT_FALSE(state->relay_ticket->get().has_value());
}

TEST(AppState, NotificationsBeforeAnySessionGoNowhere) {
  auto state = make_state();
  // send returns how many receivers took the message: 0 before anyone subscribes, 1 once the
  // receiver below exists, so the early message is not kept for later subscribers.
  EXPECT_EQ(state->notifications->send(std::make_shared<const std::string>("{\"early\":true}")), 0u);
  auto receiver = state->notifications->subscribe();
  EXPECT_EQ(state->notifications->send(std::make_shared<const std::string>("{\"late\":true}")), 1u);
}

TEST(AppState, PoisonedRegistryLockStopsLaterReaders) {
  auto state = make_state();
  // A holder that fails mid-update leaves the lock poisoned for every later reader.
  struct Failure {};
  try {
    // The guard is destroyed while the Failure exception unwinds, which is the moment the lock
    // must record as poisoned.
    auto hold = state->remotes.lock();
    throw Failure{};
  } catch (const Failure&) {
  }
  try {
    (void)state->remotes.read();
    // Reaching FAIL means read() returned normally although the previous holder exited by
    // throwing.
    FAIL();
  } catch (const Panic& p) {
    EXPECT_EQ(p.message, "remote registry lock poisoned");
  }
}

}  // namespace app_state_test
}  // namespace corvane

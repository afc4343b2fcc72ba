// The test programs' main: the network namespace first, before Google Test or any test has started a thread,
// opened a socket or started a peer.

#include <gtest/gtest.h>

#include "kit/netns.hpp"

int main(int argc, char** argv) {
  corvane::testing::enter_private_network(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

/*
 * Checks walk_folders on a made-up tree built by tree_of. It checks three things: each folder
 * comes out exactly once and after its parent for 1, 2 and 8 workers; one failing folder makes the
 * whole walk fail with that folder's error; and a cancel callback that turns true ends the walk
 * with the error the caller passed in.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

#include "async/folder_queue.hpp"

namespace corvane {
namespace folder_queue_test {

// A made-up tree: folder "r" has `fanout` children "r/0".."r/<fanout-1>", and so on down to `depth` levels.
struct Node {
  std::string path;
  // The all-ones value marks the root as having no parent, since every real parent index is far
  // smaller.
  std::size_t parent = static_cast<std::size_t>(-1);
  int level = 0;
};

// The returned visit fails with EACCES at the folder whose path equals fail_at, adds no children
// at level depth, and otherwise pushes fanout children, each recording the index the visit was
// given as its parent.
FolderQueue<Node>::Visit tree_of(int fanout, int depth, std::string fail_at = "") {
  return [=](std::size_t index, Node& node, FolderQueue<Node>::Below& below) -> Result<void> {
    if (node.path == fail_at) return std::unexpected(IoError::from_errno(EACCES));
    if (node.level == depth) return {};
    for (int i = 0; i < fanout; ++i)
      below.push_back(std::make_unique<Node>(Node{node.path + "/" + std::to_string(i), index, node.level + 1}));
    return {};
  };
}

TEST(FolderQueue, EveryFolderOnceAndEachAfterItsParent) {
  for (std::size_t workers : {1u, 2u, 8u}) {
    SCOPED_TRACE(workers);
    auto folders = walk_folders<Node>(Node{"r"}, tree_of(6, 4), workers);
    ASSERT_TRUE(folders);
    // With fanout 6 and depth 4, levels 0 to 4 hold 6^0 through 6^4 folders, which gives 1555 in
    // all.
    ASSERT_EQ(folders->size(), 1u + 6 + 36 + 216 + 1296);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < folders->size(); ++i) {
      const auto& node = (*folders)[i];
      EXPECT_TRUE(seen.insert(node.path).second) << node.path;
      if (i == 0) continue;
      // The parent's index must be smaller than the child's, so the result lists every parent
      // before its children.
      ASSERT_LT(node.parent, i);
      const auto& parent = (*folders)[node.parent].path;
      EXPECT_EQ(node.path.substr(0, parent.size() + 1), parent + "/");
    }
  }
}

TEST(FolderQueue, AFailureAnywhereEndsTheWalkWithIt) {
  auto folders = walk_folders<Node>(Node{"r"}, tree_of(5, 4, "r/3/1/4"), 8);
  ASSERT_FALSE(folders);
  EXPECT_EQ(folders.error().message, "Permission denied");
}

TEST(FolderQueue, CancelledWalkEndsWithTheCancelError) {
  std::atomic<int> asked{0};
  // The counter rises on each call, so the callback answers true from its 41st call on, well
  // before the 5^5-wide bottom level is reached.
  auto folders = walk_folders<Node>(
      Node{"r"}, tree_of(5, 5), 8, [&asked] { return ++asked > 40; },
      IoError{ErrorKind::Interrupted, "walk cancelled"});
  ASSERT_FALSE(folders);
  EXPECT_EQ(folders.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(folders.error().message, "walk cancelled");
}

}  // namespace folder_queue_test
}  // namespace corvane

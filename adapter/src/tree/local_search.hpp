#pragma once
// A name search over the machine's own disk as jobs of the blocking pool. A search of a large tree goes
// through tens of thousands of folders that hold no match; as a task and a pool round trip each, the hops
// cost more than reading the folders. Here pool threads take folders from one shared queue instead, and the
// event loop sees the search only at its start and its end.
//
// What needs the provider's own logic is left to the caller, in the walk's `deferred`: a folder whose own name
// matches (its whole subtree belongs to the answer, scanned as an index scan does) and a matching file whose
// name may make it a portal (probed). Neither is common, and both keep the exact semantics of the generic walk.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tree/file_node.hpp"
#include "volumes/provider.hpp"

namespace corvane {

// Lists a folder with the status of the entries `keep` wants (`local_fs::list_with_metadata_where`).
using SearchKeep = std::function<bool(std::string_view name, unsigned char type)>;
using SearchLister = std::function<Result<std::vector<DirEntry>>(const std::string& path, const SearchKeep& keep)>;

struct SearchedFolder {
  static constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);
  std::size_t parent = kNoParent;
  std::string path;  // the provider's path
  std::string name;
  std::optional<std::string> modified;
  std::vector<FileNode> found;  // its matching entries, and once assembled its folders holding matches
  bool listed = false;          // a folder whose listing failed is left out of the answer
};

// An entry for the caller to settle; `result` is what it turned out to be, nullopt leaves it out.
struct SearchDeferred {
  std::size_t folder = 0;  // index of the folder it was found in
  std::string path;
  Metadata metadata;
  std::optional<FileNode> result;
};

struct LocalSearchWalk {
  std::vector<SearchedFolder> folders;  // [0] is the root; every folder comes after its parent
  std::vector<SearchDeferred> deferred;
};

struct LocalSearchRequest {
  ProviderPtr provider;  // the plain local provider: portal names are judged by it
  std::string root;      // a folder whose own name doesn't match the query
  Metadata root_metadata;
  std::string prefix;  // prepended to every path in the answer
  std::string query;
  std::function<bool()> cancelled;  // polled before each folder
  SearchLister lister;
  std::size_t workers = 1;  // pool jobs working on the queue at most, the calling one included
};

// Blocking: runs on a pool thread and shares the folders out with helper jobs it posts to the blocking pool,
// each owning the walk's state, so a walk its caller gave up on still ends cleanly. The root's listing failing
// fails the walk with its error, a cancelled walk fails with Interrupted; a failing listing below the root only
// leaves that folder out.
Result<LocalSearchWalk> walk_local_search(LocalSearchRequest request);

// The answer's tree once the deferred entries are settled: each folder with its matches and the folders below it
// that hold any, sorted by name, sized by the sum of its children. nullopt when nothing was found.
std::optional<FileNode> assemble_local_search(LocalSearchWalk walk, const std::string& prefix, std::string root_name);

}  // namespace corvane

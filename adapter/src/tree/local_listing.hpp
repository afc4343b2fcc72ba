#pragma once
// The answer of a one-folder listing on the machine's own disk, written straight from the system calls.
//
// The same text as `list_children` followed by `write_file_node_sorted` of each child (a JSON array of leaf
// FileNodes, keys in name order, entries in byte order of their names, entries that vanish before their status is
// taken left out), without a DirEntry or FileNode per entry: for a folder of a hundred thousand entries those
// records, their strings and a text grown piece by piece cost more than the system calls themselves.
//
// How: names are read with getdents64 into one arena and sorted by a key of their first eight bytes; the statuses
// are taken and each entry's exact text length counted in chunks; then one buffer of the exact size is written,
// chunk by chunk, every chunk at its known place. Past kParallelMin entries, both passes share their chunks with
// pool threads that happen to be free, in the manner of the local provider's statuses: the calling thread claims
// chunks too and only waits for chunks already claimed, so a busy pool simply leaves it all to the caller.

#include <cstddef>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace corvane {

// Blocks (a pool job). `path` is the provider path of the folder, `prefix` the display prefix put before each
// child path. Errors are those of opening and reading the folder, as the local provider gives them. Empty when an
// entry can only be judged by reading it (a ".fsvolume" file that may be a portal), or when a child's path is not
// UTF-8 (it goes out in its bytes-path form, base/path_text.hpp): the caller lists such a folder the plain way.
Result<std::optional<std::string>> local_listing_text(const std::string& path, const std::string& prefix);

// Below this many entries a listing stays on its own thread.
inline constexpr std::size_t kLocalListingParallelMin = 4096;

}  // namespace corvane

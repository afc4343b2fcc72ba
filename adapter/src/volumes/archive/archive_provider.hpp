#pragma once
// A ZIP file seen as a read-only folder. Paths are absolute inside the archive ("/" is its root, entry dir/file is
// /dir/file). All work on the file runs on the blocking pool.
//
// The archive's index (the folder tree its entry names make) is built once per version of the file, not once per
// call: a listing of every folder and a stat of every child would otherwise read the whole central directory each
// time. Indexes are shared by every provider of the same file and kept in a small cache keyed by the file's device,
// inode, size and modification time, so a rewritten archive is indexed afresh. Callers that ask while an index is
// being built wait for that build rather than starting their own; a build that every caller gave up on (a listing
// raced against a deadline) stops. A build that fails (an archive too large to browse, a damaged one) is remembered
// for that version of the file too: the next caller gets the same error at once, without reading the archive again.
//
// Entries are read as streams, inflated as they are read, whatever their size.

#include <cstddef>
#include <cstdint>
#include <string>

#include "volumes/provider.hpp"

namespace corvane {

inline constexpr const char* kArchiveReadOnly =
    "this is a read-only view of an archive's contents — extract a file first to edit it";

// An entry name longer than this, or nested deeper, makes the archive's listing fail with a sentence that says so.
inline constexpr std::size_t kMaxArchiveNameBytes = 4096;
inline constexpr std::size_t kMaxArchiveNesting = 256;

// What one archive's index may hold in total, whatever the archive claims. Past any of these the archive is refused
// as a whole ("zip archive too large to browse: ..."), checked while its directory is read and its folder tree
// built, so a build never grows beyond them (a node costs about 130 bytes while building, plus its name): entries
// of the central directory, names of the tree (entries and the folders their paths imply; 256 folders deep, one
// entry adds up to 256), and the bytes of all those names together.
inline constexpr std::uint64_t kMaxArchiveEntries = 1'000'000;
inline constexpr std::uint64_t kMaxArchiveIndexNodes = 1'000'000;
inline constexpr std::uint64_t kMaxArchiveNameText = 64ull << 20;

struct ArchiveIndexLimits {
  std::uint64_t entries = kMaxArchiveEntries;
  std::uint64_t nodes = kMaxArchiveIndexNodes;
  std::uint64_t name_bytes = kMaxArchiveNameText;
};
// The limits in force: the constants above, unless a test lowered them to reach them with small archives.
ArchiveIndexLimits archive_index_limits();
void set_archive_index_limits(ArchiveIndexLimits limits);

// How many archive indexes this process has built so far (tests watch it to see the cache work), and how many tree
// nodes those builds made, finished or not (tests watch it to see a build stop at the budget).
std::uint64_t archive_index_builds();
std::uint64_t archive_index_nodes_built();

class ArchiveProvider final : public Provider {
 public:
  explicit ArchiveProvider(std::string archive_path);

  const std::string& archive_path() const { return archive_path_; }

  boost::asio::awaitable<Result<Metadata>> stat(std::string path) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> list(std::string path) override;
  boost::asio::awaitable<Result<std::vector<DirEntry>>> list_with_metadata(std::string path) override;
  boost::asio::awaitable<Result<void>> create_dir(std::string path) override;
  boost::asio::awaitable<Result<void>> remove_file(std::string path) override;
  boost::asio::awaitable<Result<void>> remove_dir(std::string path) override;
  boost::asio::awaitable<Result<void>> rename(std::string from, std::string to) override;
  boost::asio::awaitable<Result<std::unique_ptr<ByteReader>>> open_read(std::string path,
                                                                        std::uint64_t offset) override;
  boost::asio::awaitable<Result<std::unique_ptr<ByteWriter>>> open_write(std::string path) override;
  boost::asio::awaitable<Result<std::string>> volume_id(std::string path) override;
  bool is_local() const override { return false; }

 private:
  std::string archive_path_;
};

}  // namespace corvane

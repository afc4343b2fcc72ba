#pragma once
// Paths resolved beneath a directory that is already open, never by their text from the machine's root: a session
// limited to one folder reaches only what lies under that folder's descriptor, whatever is renamed or swapped for a
// link while it works.
//
// The kernel does the resolution (openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS). Where it has no openat2,
// a walk of one O_NOFOLLOW open per component does the same: relative links are followed while they stay beneath
// the directory; an absolute link, a ".." above it or a /proc magic link fails with EXDEV or ELOOP.
//
// `BeneathProvider` is the local provider over such a pinned place: the path it was made for, and every path below
// that text, is resolved beneath the pinned descriptor on each call.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "volumes/local/local_provider.hpp"

namespace corvane {

enum class BeneathWay { openat2, walk };

// The way `open_beneath` takes: openat2 when the kernel has it, else the walk. Tests force the walk to keep it
// exercised on kernels that have openat2.
BeneathWay beneath_way();
void set_beneath_way_for_tests(std::optional<BeneathWay> forced);

// Where an absolute link's target lies below the root, relative to it; nothing when it names a place outside.
// Absolute links are common (a folder linked by its full name): with this, one that leads back under the root is
// followed from the root's descriptor, never from the machine's root.
using RebaseAbsolute = std::function<std::optional<std::string>(std::string_view target)>;

// Opens `rest` (relative; empty or "." names `root` itself) beneath the directory `root` with `flags` (O_CLOEXEC
// added). O_NOFOLLOW applies to the last component only, as with open(2). A path that would leave `root` fails with
// kind permission denied and `kLeavesScope`. With `rebase`, a resolution the kernel refuses for leaving is walked
// again, absolute links taken through `rebase`. Blocking.
Result<UniqueFd> open_beneath(int root, std::string_view rest, int flags, const RebaseAbsolute& rebase = {});
Result<UniqueFd> open_beneath_openat2(int root, std::string_view rest, int flags);
Result<UniqueFd> open_beneath_walk(int root, std::string_view rest, int flags, const RebaseAbsolute& rebase = {});
// Whether `error` is the refusal of a path that leaves its root.
bool leaves_root(const IoError& error);

// "/proc/self/fd/N": the place a descriptor holds, for calls that take a path. Opening it reaches the pinned file
// itself, not whatever now has its name.
std::string fd_path(int fd);
// What a descriptor's place is called now (its /proc link read); empty when it can't be read.
std::string current_path(int fd);

using SharedFd = std::shared_ptr<const UniqueFd>;

// The kind of refusal for a path that would leave the pinned place.
inline constexpr const char* kLeavesScope = "path leads outside this session's scope";
// The refusal of every change: a session limited to a folder only reads.
inline constexpr const char* kScopeReadOnly = "this session may only read inside its scope";

class BeneathProvider final : public LocalProvider {
 public:
  // `base` is the pinned place, links followed; `base_entry` the same entry with its last link not followed (what a
  // status reports). `base_text` is the path text callers use for it: paths equal to it or below it (by text) are
  // served, anything else is refused. Without `base` (a place that doesn't exist), every path is missing.
  BeneathProvider(SharedFd base, SharedFd base_entry, std::string base_text);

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
  boost::asio::awaitable<Result<std::string>> read_link(std::string path) override;
  boost::asio::awaitable<Result<void>> symlink(std::string target, std::string link) override;

  const std::string& base_text() const { return base_text_; }

 private:
  SharedFd base_;
  SharedFd base_entry_;
  std::string base_text_;
};

// Another provider whose storage is reached through a held descriptor's path (an archive view over a held ZIP
// file): every call goes to `inner`, and the descriptor stays open as long as this provider lives.
class HeldProvider final : public Provider {
 public:
  HeldProvider(ProviderPtr inner, SharedFd held) : inner_(std::move(inner)), held_(std::move(held)) {}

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
  boost::asio::awaitable<Result<std::string>> read_link(std::string path) override;
  boost::asio::awaitable<Result<void>> symlink(std::string target, std::string link) override;
  bool is_local() const override { return inner_->is_local(); }

 private:
  ProviderPtr inner_;
  SharedFd held_;
};

}  // namespace corvane

#pragma once
// A read-only view of one branch of a local git repository: the tree of the branch's commit as stored, without
// a checkout. Every change is refused with one message that points the user to the working-directory view.

#include <memory>
#include <string>

#include "volumes/provider.hpp"

namespace corvane {

inline constexpr const char* kGitReadOnly =
    "this is a read-only view of a git branch — switch to the working-directory view to make changes";

class GitProvider final : public Provider {
 public:
  // `repo_root` is the working-tree root as discovery found it; `branch` is resolved as a revision on every call.
  GitProvider(std::string repo_root, std::string branch);
  // The same repository opened at `open_path` (a held git folder's descriptor path) instead of by its text;
  // `pin` keeps what that path names open as long as the provider lives.
  GitProvider(std::string repo_root, std::string branch, std::string open_path, std::shared_ptr<const void> pin);

  const std::string& repo_root() const { return repo_root_; }
  const std::string& branch() const { return branch_; }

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
  std::string repo_root_;
  std::string branch_;
  std::string open_path_;
  std::shared_ptr<const void> pin_;
};

}  // namespace corvane

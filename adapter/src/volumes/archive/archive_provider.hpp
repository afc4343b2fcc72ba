#pragma once
// A ZIP file seen as a read-only folder. Paths are absolute inside the archive ("/" is its root, entry dir/file is
// /dir/file). Nothing is cached: every operation reads the archive anew, on the blocking pool.

#include <string>

#include "volumes/provider.hpp"

namespace corvane {

inline constexpr const char* kArchiveReadOnly =
    "this is a read-only view of an archive's contents — extract a file first to edit it";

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

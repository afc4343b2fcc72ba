#pragma once
// The one interface through which every file operation reaches a volume. Paths are provider-relative byte
// strings; names are raw bytes too (a file name need not be UTF-8): the conversion to text happens only where
// JSON is written.
//
// Every operation is a coroutine taking its arguments by value; the caller keeps the provider alive (it holds
// the shared pointer) while it awaits.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace corvane {

struct Metadata {
  std::optional<std::uint64_t> dev;     // only the local provider fills it
  std::optional<std::string> modified;  // decimal Unix seconds where the provider has a time
  std::uint64_t size = 0;
  bool is_dir = false;
  bool is_symlink = false;  // the link itself; a link to a directory has is_dir false
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

struct DirEntry {
  std::string name;  // one component, raw bytes, never "", "." or ".." and never containing "/"
  std::optional<std::uint64_t> dev;
  std::optional<std::string> modified;
  std::uint64_t size = 0;
  bool is_dir = false;
  bool is_symlink = false;

  Metadata metadata() const { return {dev, modified, size, is_dir, is_symlink}; }
  static DirEntry from(std::string name, const Metadata& m) {
    return {std::move(name), m.dev, m.modified, m.size, m.is_dir, m.is_symlink};
  }
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// A file's bytes from some offset to the end. Closes the file when destroyed.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to `max` bytes (max > 0); an empty chunk means the end was reached.
  virtual boost::asio::awaitable<Result<std::string>> read_chunk(std::size_t max) = 0;
};

// The whole new content of a file. Only a successful `shutdown` guarantees the content is stored. A writer dropped
// without it abandons the new content: a provider that can keeps the old file whole (the local one does).
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual boost::asio::awaitable<Result<void>> write(std::string data) = 0;
  virtual boost::asio::awaitable<Result<void>> shutdown() = 0;
  // How many bytes the caller is about to write, when it knows before the first: a writer that must announce the
  // length ahead of the content (one S3 upload request) can then send as it is given instead of holding it all.
  // Writing more or fewer than announced then fails the file and stores nothing.
  virtual void expect_size(std::uint64_t) {}
  // The file the content goes to, when the caller may write it there itself, in order and from the blocking pool,
  // instead of through write() (the writer need not see the bytes); -1 otherwise. Valid until shutdown().
  virtual int descriptor() const { return -1; }
};

// A reader over bytes already in memory (the git and archive views load a whole object).
class MemoryReader final : public ByteReader {
 public:
  MemoryReader(std::string bytes, std::uint64_t offset);
  boost::asio::awaitable<Result<std::string>> read_chunk(std::size_t max) override;

 private:
  std::string bytes_;
  std::size_t pos_;
};

inline constexpr const char* kNoSymlinkConcept = "this provider has no real symlink concept";

class Provider {
 public:
  virtual ~Provider() = default;

  virtual boost::asio::awaitable<Result<Metadata>> stat(std::string path) = 0;
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> list(std::string path) = 0;
  // Default: `list`, sort by bytes, then `stat` each child in turn; children whose stat fails are left out.
  virtual boost::asio::awaitable<Result<std::vector<DirEntry>>> list_with_metadata(std::string path);
  virtual boost::asio::awaitable<Result<void>> create_dir(std::string path) = 0;
  virtual boost::asio::awaitable<Result<void>> remove_file(std::string path) = 0;
  virtual boost::asio::awaitable<Result<void>> remove_dir(std::string path) = 0;
  virtual boost::asio::awaitable<Result<void>> rename(std::string from, std::string to) = 0;
  virtual boost::asio::awaitable<Result<std::unique_ptr<ByteReader>>> open_read(std::string path,
                                                                                std::uint64_t offset) = 0;
  virtual boost::asio::awaitable<Result<std::unique_ptr<ByteWriter>>> open_write(std::string path) = 0;
  virtual boost::asio::awaitable<Result<std::string>> volume_id(std::string path) = 0;
  // Defaults: kind Unsupported, kNoSymlinkConcept.
  virtual boost::asio::awaitable<Result<std::string>> read_link(std::string path);
  virtual boost::asio::awaitable<Result<void>> symlink(std::string target, std::string link);
  virtual bool is_local() const = 0;
  // Whether `path` is a thing this provider can remove at all, from the path alone and before a removal begins: a
  // tree removal empties a folder before it removes the folder itself. Default: yes.
  virtual Result<void> removable(std::string_view path) const;
};

using ProviderPtr = std::shared_ptr<Provider>;

// base + "/" + name, without doubling a trailing "/" of base.
std::string join_path(std::string_view base, std::string_view name);
// The path without its last component: "/a/b" -> "/a", "/a" -> "/", "/", "a" and "" -> "".
std::string parent_path(std::string_view path);
// Whether a name a provider got from an untrusted source (an archive, a git tree) may appear as one component.
bool is_safe_entry_name(std::string_view name);

}  // namespace corvane

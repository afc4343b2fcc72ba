#pragma once
// The machine's own file system. Paths are used exactly as sent (no root, no normalisation); every call that
// touches the disk runs on the blocking pool.

#include <sys/stat.h>

#include "volumes/provider.hpp"
#include "base/fd.hpp"

namespace corvane {

// The refusal of a FIFO, socket or device where a regular file was expected.
inline constexpr const char* kNotRegularFile = "not a regular file";

class LocalProvider : public Provider {
 public:
  boost::asio::awaitable<Result<Metadata>> stat(std::string path) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> list(std::string path) override;
  // One pass over the directory with a status of each entry taken relative to the open directory: the same
  // entries and order as listing, sorting and stat-ing each child, without a pool round trip per child, and
  // names that are not UTF-8 are stat-ed by their real bytes.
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
  bool is_local() const override { return true; }
};

namespace file_replace {
class FileReplacement;
}

// A local writer over a replacement its caller opened (where the file goes was resolved by the caller, beneath a
// held folder): the content goes in place at its shutdown, synced first; a writer dropped before leaves the old
// file as it was.
std::unique_ptr<ByteWriter> local_replacement_writer(file_replace::FileReplacement file);

// Exactly the local provider: a subclass may change what listing, opening, reading or writing does, so code that
// takes the machine's own disk directly for speed keeps going through the methods of anything else.
bool is_plain_local(const Provider& provider);

// The blocking halves, for code that already runs on the pool.
namespace local_fs {
Result<Metadata> stat(const std::string& path);
// `create_dir_all` step for step in the calling pool job: succeeds when the path exists afterwards, also when it
// is a file or another writer made it meanwhile.
Result<void> create_dir_all(const std::string& path);
Result<std::vector<DirEntry>> list_with_metadata(const std::string& path);
// The same for only the entries `keep` wants, asked with the name and the directory's own type hint (a d_type
// value; DT_UNKNOWN where the file system gives none): the others cost no status call. For walks that need the
// status of a few entries of a large folder.
Result<std::vector<DirEntry>> list_with_metadata_where(
    const std::string& path, const std::function<bool(std::string_view, unsigned char)>& keep);
// A folder's entry with its type as the directory gives it (a DT_* value), in name order. Only entries the
// directory gives no type for get a status call (and are left out when it fails, as in `list_with_metadata`);
// for walks that need to know folders and links from other entries and nothing else.
struct TypedName {
  std::string name;
  unsigned char type = 0;  // never DT_UNKNOWN
};
Result<std::vector<TypedName>> list_types(const std::string& path);
// Opens a regular file for reading without ever blocking on a FIFO or device: anything else is refused.
Result<UniqueFd> open_regular_for_read(const std::string& path);
// Copies from the position of `in` to the position of `out` until `max` bytes are copied or `in` ends, and
// advances both positions. Inside the kernel where the file systems allow it (copy_file_range, then
// sendfile), through a buffer where they don't. Fewer than `max` bytes means the end of `in` was reached.
Result<std::uint64_t> copy_range(int in, int out, std::uint64_t max);
std::string volume_id(const std::string& path);
Metadata metadata_of(const struct ::stat& st);
}  // namespace local_fs

}  // namespace corvane

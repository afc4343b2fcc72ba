#include "volumes/remote/s3_provider.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <unordered_set>
#include <variant>

#include "async/blocking.hpp"
#include "async/channel.hpp"
#include "async/runtime.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "volumes/volume_state.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

IoError s3_invalid(std::string message) {
  return {ErrorKind::InvalidInput, std::move(message)};
}

IoError s3_listing_too_large(const std::string& path, const std::string& limit) {
  return IoError::other("listing of " + path + " stopped: the S3 service sent more than " + limit);
}

IoError s3_bad_listing(const std::string& path, const std::string& what) {
  return IoError::other("listing of " + path + " stopped: the S3 service " + what);
}

Metadata s3_dir_metadata() {
  Metadata m;
  m.is_dir = true;
  return m;
}

std::string s3_after_last_slash(std::string_view text) {
  auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// A temporary file without a name in the temporary folder; where the file system has no O_TMPFILE, one made with a
// name that is removed at once.
Result<UniqueFd> open_spill_file() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  std::string name = (dir / "corvane-s3-upload-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "creating a temporary file for an S3 upload"));
  ::unlink(name.c_str());
  return UniqueFd(fd);
}

Result<void> append_to_spill(int fd, std::uint64_t offset, const std::vector<std::string>& parts) {
  for (const auto& bytes : parts) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(IoError::from_errno(errno, "writing the temporary file of an S3 upload"));
      done += static_cast<std::size_t>(n);
    }
    offset += bytes.size();
  }
  return {};
}

constexpr const char* kBucketNotRemovable =
    "cannot remove a bucket \xE2\x80\x94 only the files and folders in it can be removed";

// An object operation on a path that names only a bucket would be a bucket operation in S3's API (PUT /b makes a
// bucket, DELETE /b removes one): refused before any request.
Result<S3BucketPath> s3_object_path_of(std::string_view path) {
  auto start = path.find_first_not_of('/');
  if (start == std::string_view::npos) return std::unexpected(s3_invalid("S3 path is missing a bucket"));
  auto rest = path.substr(start);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 == rest.size())
    return std::unexpected(s3_invalid("S3 path names a bucket, not an object in it"));
  return S3BucketPath{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

// S3 object names are UTF-8 text: a name that is not would be stored under another name, or refused by the store
// part-way. Refused before any request, naming the file in its bytes-path form (base/path_text.hpp), which keeps
// its bytes.
Result<void> s3_utf8_name(std::string_view path) {
  if (utf8::is_valid(path)) return {};
  return std::unexpected(s3_invalid("cannot store \"" + bytes_path_text(path) +
                                    "\" on S3: its name is not valid UTF-8, and S3 object names must be"));
}

}  // namespace

Result<S3BucketPath> split_bucket_path(std::string_view path) {
  auto start = path.find_first_not_of('/');
  if (start == std::string_view::npos) return std::unexpected(s3_invalid("S3 path is missing a bucket"));
  auto rest = path.substr(start);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return S3BucketPath{std::string(rest), {}};
  return S3BucketPath{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

namespace {

// An empty region would make every signature wrong; it counts as none.
std::string s3_mount_region(const RemoteMount& mount) {
  return mount.region && !mount.region->empty() ? *mount.region : std::string("us-east-1");
}

}  // namespace

Result<S3ClientConfig> s3_client_config(const RemoteMount& mount) {
  if (!mount.password) return std::unexpected(s3_invalid("S3 requires a secret access key"));
  S3ClientConfig config;
  config.endpoint = s3_endpoint_url(mount.host, mount.port);
  config.host = mount.host;
  config.port = mount.port;
  config.region = s3_mount_region(mount);
  config.access_key_id = mount.username;
  config.secret_access_key = *mount.password;
  return config;
}

// Pieces of a streamed upload waiting for the socket: enough to keep it busy, little to hold.
constexpr std::size_t kStreamedPieces = 4;

asio::awaitable<void> s3_streamed_put(std::shared_ptr<S3Client> client, std::string bucket, std::string key,
                                      s3::RequestBody body, Sender<Result<void>> done) {
  auto put = co_await client->put_object(std::move(bucket), std::move(key), std::move(body));
  done.send(std::move(put));
}

// Bytes written so far: in memory until the spill threshold (the parts as written, never copied into one buffer),
// then in a temporary file. A file whose size is announced beyond the threshold is instead sent as it is written,
// in the same single request, since its length is known before the first byte.
class S3Writer final : public ByteWriter {
 public:
  S3Writer(std::shared_ptr<S3Client> client, std::string bucket, std::string key)
      : client_(std::move(client)), bucket_(std::move(bucket)), key_(std::move(key)) {}

  void expect_size(std::uint64_t size) override {
    if (state_ != State::Buffering || size_ > 0 || expected_) return;
    if (size > client_->config().single_put_limit) {
      fail(too_large());
      return;
    }
    if (size > client_->config().spill_threshold) expected_ = size;
  }

  asio::awaitable<Result<void>> write(std::string data) override {
    if (state_ == State::Failed) co_return std::unexpected(*failure_);
    if (state_ != State::Buffering) co_return std::unexpected(IoError::other("S3Writer: write() called after flush()"));
    if (data.empty()) co_return Result<void>{};
    if (expected_) co_return co_await send_piece(std::move(data));
    const auto added_size = data.size();
    if (size_ + data.size() > client_->config().single_put_limit) {
      fail(too_large());
      co_return std::unexpected(*failure_);
    }
    if (!spill_ && size_ + data.size() <= client_->config().spill_threshold) {
      size_ += data.size();
      parts_.push_back(std::move(data));
      co_return Result<void>{};
    }
    // To the temporary file, made by the first write past the threshold; what was in memory goes first.
    std::vector<std::string> bytes = std::move(parts_);
    parts_ = {};
    bytes.push_back(std::move(data));
    auto file = spill_;
    const auto offset = spill_ ? size_ : 0;
    auto work = [file, offset, bytes = std::move(bytes)]() mutable -> Result<std::shared_ptr<const UniqueFd>> {
      if (!file) {
        auto opened = open_spill_file();
        if (!opened) return std::unexpected(opened.error());
        file = std::make_shared<const UniqueFd>(std::move(*opened));
      }
      auto written = append_to_spill(file->get(), offset, bytes);
      if (!written) return std::unexpected(written.error());
      return file;
    };
    auto added = co_await run_blocking(blocking_pool(), std::move(work));
    if (!added) {
      fail(added.error());
      co_return std::unexpected(*failure_);
    }
    spill_ = std::move(*added);
    size_ += added_size;
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> shutdown() override {
    switch (state_) {
      case State::Done: co_return Result<void>{};
      case State::Failed: co_return std::unexpected(*failure_);
      case State::Uploading:
        // An earlier flush was given up while its upload ran: what the service holds now is unknown.
        co_return std::unexpected(IoError::other("S3Writer: an earlier upload of this file was interrupted"));
      case State::Buffering: break;
    }
    if (expected_) co_return co_await finish_stream();
    state_ = State::Uploading;
    s3::RequestBody body;
    if (spill_) {
      body.file = std::move(spill_);
      body.length = size_;
    } else if (size_ > 0) {
      body.parts = std::make_shared<const std::vector<std::string>>(std::move(parts_));
    }
    parts_ = {};
    auto put = co_await client_->put_object(bucket_, key_, std::move(body));
    if (!put) {
      fail(put.error());
      co_return std::unexpected(*failure_);
    }
    state_ = State::Done;
    co_return Result<void>{};
  }

 private:
  enum class State { Buffering, Uploading, Done, Failed };

  static IoError too_large() {
    return IoError{ErrorKind::Unsupported,
                   "the file is larger than 5 GiB, the most one S3 upload request may carry; nothing was stored"};
  }
  static IoError size_changed() {
    return IoError::other("the file changed size while it was being sent to S3; nothing was stored");
  }

  void fail(IoError error) {
    state_ = State::Failed;
    failure_ = std::move(error);
    parts_ = {};
    spill_.reset();
    // An upload under way ends without its last bytes: the service stores nothing of it.
    stream_.reset();
  }

  // The request goes out with the first piece; each piece waits for room behind the few still unsent.
  asio::awaitable<Result<void>> send_piece(std::string data) {
    if (size_ + data.size() > *expected_) {
      co_return co_await abort_stream(size_changed());
    }
    if (!stream_) {
      auto [body_tx, body_rx] = make_channel<std::string>();
      auto [done_tx, done_rx] = make_channel<Result<void>>();
      s3::RequestBody body;
      body.stream = std::make_shared<Receiver<std::string>>(std::move(body_rx));
      body.length = *expected_;
      stream_.emplace(std::move(body_tx));
      done_.emplace(std::move(done_rx));
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, s3_streamed_put(client_, bucket_, key_, std::move(body), std::move(done_tx)),
                     asio::detached);
    }
    if (!co_await stream_->room(kStreamedPieces)) {
      // The request ended before taking everything: its own failure says why.
      co_return co_await abort_stream(std::nullopt);
    }
    size_ += data.size();
    stream_->send(std::move(data));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> finish_stream() {
    if (size_ != *expected_) co_return co_await abort_stream(size_changed());
    state_ = State::Uploading;
    stream_.reset();
    auto put = co_await done_->recv();
    if (!put || !*put) {
      fail(put ? put->error() : IoError::other("the S3 upload request ended before the file was sent"));
      co_return std::unexpected(*failure_);
    }
    state_ = State::Done;
    co_return Result<void>{};
  }

  // Ends the request early and waits for it, so nothing of it is left running. Without a reason of ours, the
  // request's own failure is the file's.
  asio::awaitable<Result<void>> abort_stream(std::optional<IoError> reason) {
    stream_.reset();
    std::optional<IoError> theirs;
    if (done_) {
      auto put = co_await done_->recv();
      if (put && !*put) theirs = put->error();
      done_.reset();
    }
    if (!reason) reason = theirs ? std::move(*theirs) : IoError::other("the S3 upload request ended early");
    fail(std::move(*reason));
    co_return std::unexpected(*failure_);
  }

  std::shared_ptr<S3Client> client_;
  std::string bucket_;
  std::string key_;
  State state_ = State::Buffering;
  std::vector<std::string> parts_;  // as written, until the spill threshold
  std::shared_ptr<const UniqueFd> spill_;
  std::optional<std::uint64_t> expected_;        // announced beyond the threshold: the file is streamed
  std::optional<Sender<std::string>> stream_;    // the streamed request's body, once it has started
  std::optional<Receiver<Result<void>>> done_;   // its outcome
  std::uint64_t size_ = 0;
  std::optional<IoError> failure_;
};

class S3Provider final : public Provider {
 public:
  S3Provider(std::string endpoint_key, std::shared_ptr<S3Client> client)
      : endpoint_key_(std::move(endpoint_key)), client_(std::move(client)) {}

  asio::awaitable<Result<Metadata>> stat(std::string path) override {
    auto split = split_bucket_path(path);
    if (!split) co_return std::unexpected(split.error());
    if (split->key.empty()) {
      auto head = co_await client_->head_bucket(split->bucket);
      if (!head) co_return std::unexpected(head.error());
      co_return s3_dir_metadata();
    }
    auto head = co_await client_->head_object(split->bucket, split->key);
    if (!head) co_return std::unexpected(head.error());
    // A key ending in "/" is a directory's marker: it stands for the directory, not for a file.
    if (*head && split->key.back() == '/') co_return s3_dir_metadata();
    if (*head) {
      Metadata m;
      m.size = (*head)->size;
      if ((*head)->modified) m.modified = std::to_string(*(*head)->modified);
      co_return m;
    }
    auto page = co_await client_->list_objects_v2(split->bucket, split->key + "/", "/", std::nullopt, 1);
    if (!page) co_return std::unexpected(page.error());
    if (!page->objects.empty() || !page->common_prefixes.empty()) co_return s3_dir_metadata();
    co_return std::unexpected(IoError{ErrorKind::NotFound, "no such object or prefix: " + path});
  }

  asio::awaitable<Result<std::vector<std::string>>> list(std::string path) override {
    auto entries = co_await list_with_metadata(std::move(path));
    if (!entries) co_return std::unexpected(entries.error());
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (auto& e : *entries) names.push_back(std::move(e.name));
    co_return names;
  }

  asio::awaitable<Result<std::vector<DirEntry>>> list_with_metadata(std::string path) override {
    auto split = split_bucket_path(path);
    if (!split) co_return std::unexpected(split.error());
    const std::string prefix = split->key.empty() ? std::string() : split->key + "/";
    const RemoteListLimits& limits = client_->config().list_limits;
    std::vector<DirEntry> entries;
    std::optional<std::string> token;
    // The tokens seen so far, by hash: a token given twice would have the listing go round forever.
    std::unordered_set<std::size_t> seen_tokens;
    std::uint64_t bytes = 0;
    for (std::size_t pages = 0;; ++pages) {
      if (pages >= limits.pages)
        co_return std::unexpected(s3_listing_too_large(path, std::to_string(limits.pages) + " pages"));
      auto page =
          co_await client_->list_objects_v2(split->bucket, prefix, "/", token, client_->config().list_page_size);
      if (!page) co_return std::unexpected(page.error());
      bytes += page->body_bytes;
      if (bytes > limits.bytes)
        co_return std::unexpected(s3_listing_too_large(path, std::to_string(limits.bytes >> 20) + " MiB"));
      for (auto& common : page->common_prefixes) {
        std::string_view trimmed = common;
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
        auto name = s3_after_last_slash(trimmed);
        // A key with "//" or a "." segment names nothing this tree can show.
        if (!is_safe_entry_name(name)) continue;
        DirEntry e;
        e.name = std::move(name);
        e.is_dir = true;
        entries.push_back(std::move(e));
      }
      for (auto& object : page->objects) {
        if (object.key == prefix) continue;  // the directory's own marker
        auto name = s3_after_last_slash(object.key);
        if (!is_safe_entry_name(name)) continue;
        DirEntry e;
        e.name = std::move(name);
        e.size = object.size;
        if (object.modified) e.modified = std::to_string(*object.modified);
        entries.push_back(std::move(e));
      }
      if (entries.size() > limits.entries)
        co_return std::unexpected(s3_listing_too_large(path, std::to_string(limits.entries) + " entries"));
      if (!page->truncated) break;
      if (!page->next_token || page->next_token->empty())
        co_return std::unexpected(s3_bad_listing(path, "marked truncated without a continuation token"));
      if (!seen_tokens.insert(std::hash<std::string>{}(*page->next_token)).second)
        co_return std::unexpected(s3_bad_listing(path, "repeated a continuation token"));
      token = std::move(page->next_token);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    co_return entries;
  }

  asio::awaitable<Result<void>> create_dir(std::string path) override {
    if (auto named = s3_utf8_name(path); !named) co_return std::unexpected(std::move(named.error()));
    auto split = split_bucket_path(path);
    if (!split) co_return std::unexpected(split.error());
    if (split->key.empty())
      co_return std::unexpected(s3_invalid("cannot create a bucket — register an existing bucket as a volume"));
    // A file of that name would stand beside a folder of the same name.
    if (split->key.back() != '/') {
      auto file = co_await client_->head_object(split->bucket, split->key);
      if (!file) co_return std::unexpected(file.error());
      if (*file) co_return std::unexpected(IoError{ErrorKind::AlreadyExists, "a file of that name exists: " + path});
    }
    co_return co_await client_->put_object(split->bucket, split->key + "/", s3::RequestBody{});
  }

  asio::awaitable<Result<void>> remove_file(std::string path) override {
    auto split = s3_object_path_of(path);
    if (!split) co_return std::unexpected(split.error());
    co_return co_await client_->delete_object(split->bucket, split->key);
  }

  // A removal of a bucket's own path would empty it object by object and only then meet the bucket: refused
  // before the first object goes.
  Result<void> removable(std::string_view path) const override {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto split = split_bucket_path(path);
    if (!split) return std::unexpected(split.error());
    if (split->key.empty()) return std::unexpected(s3_invalid(kBucketNotRemovable));
    return {};
  }

  asio::awaitable<Result<void>> remove_dir(std::string path) override {
    auto split = split_bucket_path(path);
    if (!split) co_return std::unexpected(split.error());
    if (split->key.empty()) co_return std::unexpected(s3_invalid("cannot remove a bucket"));
    co_return co_await client_->delete_object(split->bucket, split->key + "/");
  }

  asio::awaitable<Result<void>> rename(std::string from, std::string to) override {
    if (auto named = s3_utf8_name(to); !named) co_return std::unexpected(std::move(named.error()));
    auto target = s3_object_path_of(to);
    if (!target) co_return std::unexpected(target.error());
    auto source = s3_object_path_of(from);
    if (!source) co_return std::unexpected(source.error());
    auto meta = co_await stat(from);
    if (!meta) co_return std::unexpected(meta.error());
    if (meta->is_dir)
      co_return std::unexpected(
          IoError{ErrorKind::Unsupported, "S3 has no native rename for a prefix; falls back to copy+delete"});
    auto copied = co_await client_->copy_object(source->bucket, source->key, target->bucket, target->key);
    if (!copied) co_return std::unexpected(copied.error());
    co_return co_await client_->delete_object(source->bucket, source->key);
  }

  asio::awaitable<Result<std::unique_ptr<ByteReader>>> open_read(std::string path, std::uint64_t offset) override {
    auto split = s3_object_path_of(path);
    if (!split) co_return std::unexpected(split.error());
    co_return co_await client_->get_object(split->bucket, split->key, offset);
  }

  asio::awaitable<Result<std::unique_ptr<ByteWriter>>> open_write(std::string path) override {
    if (auto named = s3_utf8_name(path); !named) co_return std::unexpected(std::move(named.error()));
    auto split = s3_object_path_of(path);
    if (!split) co_return std::unexpected(split.error());
    co_return std::make_unique<S3Writer>(client_, std::move(split->bucket), std::move(split->key));
  }

  asio::awaitable<Result<std::string>> volume_id(std::string path) override {
    auto split = split_bucket_path(path);
    if (!split) co_return std::unexpected(split.error());
    co_return endpoint_key_ + "/" + split->bucket;
  }

  bool is_local() const override { return false; }

 private:
  std::string endpoint_key_;
  std::shared_ptr<S3Client> client_;
};

ProviderPtr make_s3_provider(std::string endpoint_key, std::shared_ptr<S3Client> client) {
  return std::make_shared<S3Provider>(std::move(endpoint_key), std::move(client));
}

asio::awaitable<Result<std::shared_ptr<S3Client>>> build_s3_client(std::shared_ptr<VolumeState> state,
                                                                   RemoteMount mount) {
  const auto key = remote_endpoint_key(mount);
  {
    auto lock = co_await state->s3_clients.mutex->lock();
    auto it = state->s3_clients.entries.find(key);
    // Same endpoint key, same access key id: a different secret or region still needs a client of its own. The
    // secret is compared with the client's own copy; no other is kept.
    if (mount.password && it != state->s3_clients.entries.end() &&
        it->second->signs_with(*mount.password, s3_mount_region(mount)))
      co_return it->second;
  }
  auto config = s3_client_config(mount);
  if (!config) co_return std::unexpected(config.error());
  auto client = std::make_shared<S3Client>(std::move(*config));
  {
    auto lock = co_await state->s3_clients.mutex->lock();
    state->s3_clients.entries[key] = client;
  }
  co_return client;
}

asio::awaitable<Result<void>> s3_probe_bucket(std::shared_ptr<S3Client> client, std::string root) {
  std::string_view rest = root;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string bucket(rest.substr(0, rest.find('/')));
  co_return co_await client->head_bucket(std::move(bucket));
}

}  // namespace corvane

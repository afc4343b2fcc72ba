#include "transfers/file_routes.hpp"
#include "base/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/blocking.hpp"
#include "http/http_file.hpp"
#include "volumes/path_resolution.hpp"
#include "volumes/local/local_provider.hpp"
#include "async/runtime.hpp"
#include "base/path_text.hpp"
#include "transfers/transfer_log.hpp"
#include "tree/tree_ops.hpp"
#include "http/access.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kLocalChunk = 65536;
constexpr std::size_t kProviderChunk = 4096;
// Uploads reach the disk in large writes: one pool job per MiB rather than one per network read.
constexpr std::size_t kUploadBatch = 1 << 20;

// The origin rule, then the token: 403 and 401 with empty bodies.
std::optional<HttpResponse> refuse_unadmitted(AccessState& state, const HttpRequest& req) {
  if (!origin_allowed(req.header("Origin"), state.allowed_origins)) return empty_response(403);
  if (!request_authorized(state.pairing, req.query())) return empty_response(401);
  return std::nullopt;
}

std::optional<std::string> path_param(const HttpRequest& req) {
  return query_param(req.query(), "path");
}

HttpResponse missing_path() {
  return text_response(400, "missing `path` query parameter");
}

// Served files may be HTML or SVG; the Adapter's own origin (whose URLs carry the token) must not run them.
void add_sandbox_headers(HttpResponse& r) {
  r.set_header("X-Content-Type-Options", "nosniff");
  r.set_header("Content-Security-Policy", "sandbox");
}

class LocalFileBody final : public BodySource {
 public:
  LocalFileBody(std::shared_ptr<UniqueFd> fd, std::uint64_t offset, std::uint64_t length)
      : fd_(std::move(fd)), offset_(offset), remaining_(length) {}

  asio::awaitable<Result<std::string>> next() override {
    started_ = true;
    if (remaining_ == 0) co_return std::string();
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kLocalChunk));
    auto work = [fd = fd_, offset = offset_, want]() -> Result<std::string> {
      std::string buf(want, '\0');
      for (;;) {
        ssize_t n = ::pread(fd->get(), buf.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(IoError::from_errno(errno));
        // The file shrank under us: the promised length can't be kept.
        if (n == 0) return std::unexpected(IoError::other("file ended early"));
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      }
    };
    auto chunk = co_await run_blocking(blocking_pool(), std::move(work));
    if (chunk) {
      offset_ += chunk->size();
      remaining_ -= chunk->size();
    }
    co_return chunk;
  }

  // Only while nothing has gone out through next(): the two ways of sending never mix.
  std::optional<FileRegion> file_region() override {
    if (started_) return std::nullopt;
    return FileRegion{fd_->get(), offset_, remaining_};
  }

 private:
  std::shared_ptr<UniqueFd> fd_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
  bool started_ = false;
};

class ProviderBody final : public BodySource {
 public:
  ProviderBody(ProviderPtr provider, std::unique_ptr<ByteReader> reader, std::uint64_t length)
      : provider_(std::move(provider)), reader_(std::move(reader)), remaining_(length) {}

  asio::awaitable<Result<std::string>> next() override {
    if (remaining_ == 0) co_return std::string();
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kProviderChunk));
    auto chunk = co_await reader_->read_chunk(want);
    if (!chunk) co_return chunk;
    if (chunk->empty()) co_return std::unexpected(IoError::other("file ended early"));
    if (chunk->size() > remaining_) chunk->resize(static_cast<std::size_t>(remaining_));
    remaining_ -= chunk->size();
    co_return chunk;
  }

 private:
  ProviderPtr provider_;  // the reader may depend on it
  std::unique_ptr<ByteReader> reader_;
  std::uint64_t remaining_;
};

bool takes_provider_branch(std::string_view path) {
  return is_remote_path(path) || path.find("://") != std::string_view::npos;
}

struct LocalOpen {
  std::shared_ptr<UniqueFd> fd;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

Result<LocalOpen> open_local(const std::string& path) {
  auto fd = local_fs::open_regular_for_read(path);
  if (!fd) return std::unexpected(fd.error());
  auto owned = std::make_shared<UniqueFd>(std::move(*fd));
  struct ::stat st {};
  if (::fstat(owned->get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return LocalOpen{std::move(owned), static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime)};
}

asio::awaitable<HttpResponse> serve_local_file(FileRouteContext state, HttpRequest req, std::string path) {
  auto work = [path] { return open_local(path); };
  auto opened = co_await run_blocking(blocking_pool(), std::move(work));
  if (!opened) co_return text_response(404, "no such file");
  LocalRequest lr;
  lr.method = req.method;
  lr.range = req.header("Range");
  lr.if_range = req.header("If-Range");
  lr.if_modified_since = req.header("If-Modified-Since");
  lr.if_unmodified_since = req.header("If-Unmodified-Since");
  lr.if_none_match = req.header("If-None-Match");
  auto decision = local_decision(lr, opened->size, opened->mtime);
  HttpResponse r;
  r.status = static_cast<unsigned>(decision.status);
  r.set_header("Content-Type", std::string(media_type_for_path(path)));
  r.set_header("Accept-Ranges", "bytes");
  r.set_header("Last-Modified", http_date(opened->mtime));
  if (decision.content_range) r.set_header("Content-Range", *decision.content_range);
  add_sandbox_headers(r);
  if (decision.send_file_bytes) {
    r.stream = std::make_shared<LocalFileBody>(opened->fd, decision.start, decision.length);
    r.stream_length = decision.length;
  } else {
    r.body = std::move(decision.body);
  }
  record_transfer(*state.transfers, TransferKind::Served, path, req.remote, opened->size);
  co_return r;
}

asio::awaitable<HttpResponse> serve_provider_file(FileRouteContext state, HttpRequest req, std::string path) {
  std::optional<std::string_view> range = req.header("Range");
  if (range && !is_visible_ascii(*range)) range.reset();
  auto resolved = co_await resolve_provider(state.volumes, path);
  if (!resolved) co_return text_response(502, "failed to connect: " + resolved.error().message);
  auto meta = co_await resolved->provider->stat(resolved->relative_path);
  if (!meta) co_return text_response(404, "no such file");
  if (meta->is_dir) co_return text_response(400, "cannot stream a directory");
  auto pr = provider_range(range, meta->size);
  auto reader = co_await resolved->provider->open_read(resolved->relative_path, pr.start);
  if (!reader) co_return text_response(500, reader.error().message);
  record_transfer(*state.transfers, TransferKind::Served, path, req.remote, pr.length);
  HttpResponse r;
  r.status = static_cast<unsigned>(pr.status);
  r.set_header("Content-Type", std::string(media_type_for_path(resolved->relative_path)));
  r.set_header("Accept-Ranges", "bytes");
  if (pr.status == 206)
    r.set_header("Content-Range",
                 "bytes " + std::to_string(pr.start) + "-" + std::to_string(pr.end) + "/" + std::to_string(meta->size));
  add_sandbox_headers(r);
  r.stream = std::make_shared<ProviderBody>(resolved->provider, std::move(*reader), pr.length);
  r.stream_length = pr.length;
  co_return r;
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  auto v = rng();
  for (int i = 0; i < 16; ++i) out += kHex[(v >> (i * 4)) & 0xF];
  return out;
}

// How an upload reaches its destination on the local disk: into a temporary file beside it, renamed into place
// once the whole body is stored, so a failed or dropped upload never leaves a half-written file behind, and an
// existing file keeps its old content until then.
struct LocalTarget {
  std::string write_path;
  bool via_temp = false;
  std::optional<mode_t> keep_mode;
};

Result<LocalTarget> plan_local_target(const std::string& dest) {
  struct ::stat st {};
  LocalTarget t;
  if (::lstat(dest.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    // A link (or anything but a regular file) is written through, as before: replacing it would cut the link.
    if (!S_ISREG(st.st_mode)) return LocalTarget{dest, false, std::nullopt};
    t.keep_mode = st.st_mode & 07777;
  }
  auto parent = parent_path(dest);
  std::string name = ".corvane-upload-" + random_suffix();
  t.write_path = parent.empty() ? name : join_path(parent, name);
  t.via_temp = true;
  return t;
}

Result<void> finish_local_target(const LocalTarget& t, const std::string& dest) {
  if (t.keep_mode && ::chmod(t.write_path.c_str(), *t.keep_mode) != 0)
    return std::unexpected(IoError::from_errno(errno));
  if (::rename(t.write_path.c_str(), dest.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

struct Batch {
  std::string bytes;
  bool end = false;  // the body is over: nothing follows these bytes
};

// The body's next batch: reads until it holds kUploadBatch bytes or the body ends.
asio::awaitable<Result<Batch>> read_batch(std::shared_ptr<RequestBody> body) {
  Batch batch;
  while (batch.bytes.size() < kUploadBatch) {
    auto chunk = co_await body->read_some(kUploadBatch - batch.bytes.size());
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (chunk->empty()) {
      batch.end = true;
      break;
    }
    if (batch.bytes.empty())
      batch.bytes = std::move(*chunk);
    else
      batch.bytes += *chunk;
  }
  co_return batch;
}

// Writes the body to `writer` in batches, reading the next batch from the connection while the last one is being
// written, so the network and the disk work at once; the byte count or the first failure.
asio::awaitable<Result<std::uint64_t>> copy_body(std::shared_ptr<RequestBody> body, ByteWriter& writer) {
  using asio::experimental::awaitable_operators::operator&&;
  std::uint64_t total = 0;
  auto first = co_await read_batch(body);
  if (!first) co_return std::unexpected(std::move(first.error()));
  Batch batch = std::move(*first);
  while (!batch.end) {
    total += batch.bytes.size();
    auto [written, next] = co_await (writer.write(std::move(batch.bytes)) && read_batch(body));
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (!next) co_return std::unexpected(std::move(next.error()));
    batch = std::move(*next);
  }
  if (!batch.bytes.empty()) {
    total += batch.bytes.size();
    auto written = co_await writer.write(std::move(batch.bytes));
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  auto closed = co_await writer.shutdown();
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  co_return total;
}

}  // namespace

void add_file_routes(RouteTable& routes, FileRouteContext state) {
  routes.add_streaming("/file", "GET", [state](HttpRequest request, std::shared_ptr<RequestBody>) {
    return serve_file(state, std::move(request));
  });
  routes.add_streaming_body("/upload", "PUT", [state](HttpRequest request, std::shared_ptr<RequestBody> body) {
    return serve_upload(state, std::move(request), std::move(body));
  });
  routes.add_streaming("/mkdir", "PUT", [state](HttpRequest request, std::shared_ptr<RequestBody>) {
    return serve_mkdir(state, std::move(request));
  });
  routes.add_streaming("/archive", "GET", [state](HttpRequest request, std::shared_ptr<RequestBody>) {
    return serve_archive(state, std::move(request));
  });
}

std::optional<HttpResponse> refuse_path_text(std::string_view path) {
  if (!has_nul_byte(path)) return std::nullopt;
  return text_response(400, kNulInPath);
}

bool request_authorized(PairingState& pairing, std::string_view query) {
  auto token = query_param(query, "token");
  return token && pairing.check(*token);
}

asio::awaitable<HttpResponse> serve_file(FileRouteContext state, HttpRequest req) {
  if (auto refused = refuse_unadmitted(*state.access, req)) co_return std::move(*refused);
  auto path = path_param(req);
  if (!path) co_return missing_path();
  if (auto refused = refuse_path_text(*path)) co_return std::move(*refused);
  if (is_webdav_or_smb_path(*path))
    co_return text_response(
        501, "Streaming from WebDAV/SMB isn't implemented in this build yet \xE2\x80\x94 see adapter/src/drives");
  if (takes_provider_branch(*path)) co_return co_await serve_provider_file(state, std::move(req), std::move(*path));
  co_return co_await serve_local_file(state, std::move(req), std::move(*path));
}

asio::awaitable<HttpResponse> serve_mkdir(FileRouteContext state, HttpRequest req) {
  if (auto refused = refuse_unadmitted(*state.access, req)) co_return std::move(*refused);
  auto path = path_param(req);
  if (!path) co_return missing_path();
  if (auto refused = refuse_path_text(*path)) co_return std::move(*refused);
  if (is_webdav_or_smb_path(*path))
    co_return text_response(
        501,
        "Creating directories on WebDAV/SMB isn't implemented in this build yet \xE2\x80\x94 see adapter/src/drives");
  auto resolved = co_await resolve_provider(state.volumes, *path);
  if (!resolved) co_return text_response(502, "failed to connect: " + resolved.error().message);
  auto made = co_await create_dir_all(resolved->provider, resolved->relative_path);
  if (!made) co_return text_response(500, "mkdir failed: " + made.error().message);
  co_return empty_response(200);
}

asio::awaitable<HttpResponse> serve_upload(FileRouteContext state, HttpRequest req,
                                           std::shared_ptr<RequestBody> body) {
  if (auto refused = refuse_unadmitted(*state.access, req)) co_return std::move(*refused);
  auto path = path_param(req);
  if (!path) co_return missing_path();
  if (auto refused = refuse_path_text(*path)) co_return std::move(*refused);
  if (is_webdav_or_smb_path(*path))
    co_return text_response(
        501, "Uploading to WebDAV/SMB isn't implemented in this build yet \xE2\x80\x94 see adapter/src/drives");
  auto resolved = co_await resolve_provider(state.volumes, *path);
  if (!resolved) co_return text_response(502, "failed to connect: " + resolved.error().message);
  auto provider = resolved->provider;
  const std::string dest = resolved->relative_path;
  auto parent = co_await create_dir_all(provider, parent_path(dest));
  if (!parent) co_return text_response(500, "couldn't create destination folder: " + parent.error().message);

  LocalTarget target{dest, false, std::nullopt};
  if (provider->is_local()) {
    auto plan = [dest] { return plan_local_target(dest); };
    auto planned = co_await run_blocking(blocking_pool(), std::move(plan));
    if (!planned) co_return text_response(500, "couldn't open destination for writing: " + planned.error().message);
    target = std::move(*planned);
  }
  auto writer = co_await provider->open_write(target.write_path);
  if (!writer) co_return text_response(500, "couldn't open destination for writing: " + writer.error().message);
  auto copied = co_await copy_body(body, **writer);
  writer->reset();
  if (copied && target.via_temp) {
    auto finish = [target, dest] { return finish_local_target(target, dest); };
    auto finished = co_await run_blocking(blocking_pool(), std::move(finish));
    if (!finished) copied = std::unexpected(std::move(finished.error()));
  }
  if (!copied) {
    if (target.via_temp) co_await provider->remove_file(target.write_path);
    co_return text_response(500, "upload failed: " + copied.error().message);
  }
  co_return text_response(200, std::to_string(*copied));
}

}  // namespace corvane

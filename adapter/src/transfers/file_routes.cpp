#include "transfers/file_routes.hpp"
#include "base/fd.hpp"
#include "base/ascii.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/blocking.hpp"
#include "transfers/body_pump.hpp"
#include "transfers/plan_executor.hpp"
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
// A file of another provider goes out in pieces of up to this much, one at a time: each piece is one write to the
// socket (and for the archive view one decompressed block of its reader), so a response holds about two of them.
constexpr std::size_t kProviderChunk = 256 * 1024;
// Uploads reach the disk in large writes: one pool job per MiB rather than one per network read.
constexpr std::size_t kUploadBatch = 1 << 20;

// The origin rule, then the token: 403 and 401 with empty bodies. Development mode checks no token, so any site's
// page could have the browser load files by an `<img>` or `<script>` (which sends no Origin): there a request the
// browser marks cross-site is served only to an allowed origin.
std::optional<HttpResponse> refuse_unadmitted(AccessState& state, const HttpRequest& req) {
  if (!origin_allowed(req.header("Origin"), state.allowed_origins)) return empty_response(403);
  if (state.pairing.dev_mode() &&
      !cross_site_allowed(req.header("Sec-Fetch-Site"), req.header("Origin"), state.allowed_origins))
    return empty_response(403);
  if (!request_authorized(state.pairing, req.query())) return empty_response(401);
  return std::nullopt;
}

// The parser knows a request body's end only from Content-Length or a final "chunked" coding. Any other
// Transfer-Encoding leaves the end unknown (the parser takes the body as empty and the bytes that follow as the next
// request), so such a request is refused before anything is created: 400 when "chunked" is not the last coding
// (or is applied twice), 501 for a coding the Adapter cannot undo under it.
// A shared volume's team grant holds for every write, not for plans alone: one that doesn't allow files to be moved
// in refuses an upload and a new folder there alike.
std::optional<HttpResponse> refuse_ungranted(const std::optional<CapabilityGrant>& grant) {
  auto allowed = require_capability(grant, "executeMove");
  if (allowed) return std::nullopt;
  return text_response(403, allowed.error().message);
}

// The grant of the registered volume the path names, before anything connects to it.
std::optional<HttpResponse> refuse_ungranted_path(VolumeState& volumes, std::string_view path) {
  auto mount = find_remote_mount(volumes, path);
  if (!mount) return std::nullopt;
  return refuse_ungranted(mount->capability);
}

std::optional<HttpResponse> refuse_unframed_body(const HttpRequest& req) {
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : req.headers) {
    if (!ascii_iequals(name, "Transfer-Encoding")) continue;
    std::string_view rest = value;
    while (true) {
      auto comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (codings.empty()) return std::nullopt;
  const auto chunked = [](std::string_view c) { return ascii_iequals(c, "chunked"); };
  if (!chunked(codings.back()) || std::count_if(codings.begin(), codings.end(), chunked) > 1)
    return text_response(400, "the request body's length is unknown: its Transfer-Encoding must end in chunked");
  if (codings.size() > 1) return text_response(501, "transfer codings other than chunked are not supported");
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

// The answer of a status that carries no content (304) while its Content-Length still states the length of the
// file, as its 200 would: HTTP allows that value or none there, never another, and a zero would tell a cache that
// the file it holds is now empty. A HEAD answer is the same headers. Nothing of it is ever sent.
class StatedLengthOnly final : public BodySource {
 public:
  asio::awaitable<Result<std::string>> next() override { co_return std::string(); }
};

FileRequest file_request(const HttpRequest& req) {
  return FileRequest{.method = req.method,
                     .range = req.header("Range"),
                     .if_range = req.header("If-Range"),
                     .if_modified_since = req.header("If-Modified-Since"),
                     .if_unmodified_since = req.header("If-Unmodified-Since"),
                     .if_none_match = req.header("If-None-Match"),
                     .if_match = req.header("If-Match")};
}

// The headers and body of a /file answer from its decision, for both branches alike. `file_bytes` is the body
// when the decision sends the file's bytes.
HttpResponse file_answer(FileDecision decision, std::uint64_t size, std::optional<std::int64_t> mtime,
                         std::string_view media_type, std::shared_ptr<BodySource> file_bytes) {
  HttpResponse r;
  r.status = static_cast<unsigned>(decision.status);
  r.set_header("Accept-Ranges", "bytes");
  if (mtime) r.set_header("Last-Modified", http_date(*mtime));
  if (decision.content_range) r.set_header("Content-Range", *decision.content_range);
  add_sandbox_headers(r);
  if (decision.send_file_bytes) {
    r.set_header("Content-Type", std::string(media_type));
    r.stream = std::move(file_bytes);
    r.stream_length = decision.length;
  } else if (decision.status == 304) {
    r.set_header("Content-Type", std::string(media_type));
    r.stream = std::make_shared<StatedLengthOnly>();
    r.stream_length = size;
  } else if (!decision.body.empty()) {
    // The refusal's own words, not a piece of the file.
    r.set_header("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(decision.body);
  }
  return r;
}

// A file the Adapter may not read is refused as such, as a web server does, rather than reported missing.
HttpResponse unreadable_or_missing(const IoError& error) {
  if (error.kind == ErrorKind::PermissionDenied) return text_response(403, error.message);
  return text_response(404, "no such file");
}

asio::awaitable<HttpResponse> serve_local_file(FileRouteContext state, HttpRequest req, std::string path) {
  auto work = [path] { return open_local(path); };
  auto opened = co_await run_blocking(blocking_pool(), std::move(work));
  if (!opened) co_return unreadable_or_missing(opened.error());
  auto decision = file_decision(file_request(req), opened->size, opened->mtime);
  std::shared_ptr<BodySource> body;
  if (decision.send_file_bytes) body = std::make_shared<LocalFileBody>(opened->fd, decision.start, decision.length);
  auto r = file_answer(std::move(decision), opened->size, opened->mtime, media_type_for_path(path), std::move(body));
  record_transfer(*state.transfers, TransferKind::Served, path, req.remote, opened->size);
  co_return r;
}

// Modification times of volumes are whole seconds in decimal; anything else is no time at all.
std::optional<std::int64_t> provider_mtime(const Metadata& meta) {
  if (!meta.modified || meta.modified->empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(meta.modified->data(), meta.modified->data() + meta.modified->size(), value);
  if (ec != std::errc() || end != meta.modified->data() + meta.modified->size()) return std::nullopt;
  return value;
}

asio::awaitable<HttpResponse> serve_provider_file(FileRouteContext state, HttpRequest req, std::string path) {
  auto resolved = co_await resolve_provider(state.volumes, path);
  if (!resolved) co_return text_response(502, "failed to connect: " + resolved.error().message);
  auto meta = co_await resolved->provider->stat(resolved->relative_path);
  if (!meta) co_return unreadable_or_missing(meta.error());
  if (meta->is_dir) co_return text_response(400, "cannot stream a directory");
  const auto mtime = provider_mtime(*meta);
  auto decision = file_decision(file_request(req), meta->size, mtime);
  std::shared_ptr<BodySource> body;
  if (decision.send_file_bytes) {
    auto reader = co_await resolved->provider->open_read(resolved->relative_path, decision.start);
    if (!reader) {
      if (reader.error().kind == ErrorKind::PermissionDenied) co_return text_response(403, reader.error().message);
      co_return text_response(500, reader.error().message);
    }
    body = std::make_shared<ProviderBody>(resolved->provider, std::move(*reader), decision.length);
  }
  const std::uint64_t sent = decision.send_file_bytes ? decision.length : 0;
  auto r = file_answer(std::move(decision), meta->size, mtime, media_type_for_path(resolved->relative_path),
                       std::move(body));
  record_transfer(*state.transfers, TransferKind::Served, path, req.remote, sent);
  co_return r;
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
  auto refused = path_text_refusal(path);
  if (!refused) return std::nullopt;
  return text_response(400, *refused);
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
  co_return co_await serve_local_file(state, std::move(req), normalise_path_text(*path));
}

asio::awaitable<HttpResponse> serve_mkdir(FileRouteContext state, HttpRequest req) {
  if (auto unframed = refuse_unframed_body(req)) co_return std::move(*unframed);
  if (auto refused = refuse_unadmitted(*state.access, req)) co_return std::move(*refused);
  auto path = path_param(req);
  if (!path) co_return missing_path();
  if (auto refused = refuse_path_text(*path)) co_return std::move(*refused);
  if (is_webdav_or_smb_path(*path))
    co_return text_response(
        501,
        "Creating directories on WebDAV/SMB isn't implemented in this build yet \xE2\x80\x94 see adapter/src/drives");
  if (auto refused = refuse_ungranted_path(*state.volumes, *path)) co_return std::move(*refused);
  auto resolved = co_await resolve_provider(state.volumes, *path);
  if (!resolved) co_return text_response(502, "failed to connect: " + resolved.error().message);
  if (auto refused = refuse_ungranted(resolved->grant)) co_return std::move(*refused);
  auto made = co_await create_dir_all(resolved->provider, resolved->relative_path);
  if (!made) co_return text_response(500, "mkdir failed: " + made.error().message);
  co_return empty_response(200);
}

asio::awaitable<HttpResponse> serve_upload(FileRouteContext state, HttpRequest req,
                                           std::shared_ptr<RequestBody> body) {
  if (auto unframed = refuse_unframed_body(req)) co_return std::move(*unframed);
  if (auto refused = refuse_unadmitted(*state.access, req)) co_return std::move(*refused);
  auto path = path_param(req);
  if (!path) co_return missing_path();
  if (auto refused = refuse_path_text(*path)) co_return std::move(*refused);
  if (is_webdav_or_smb_path(*path))
    co_return text_response(
        501, "Uploading to WebDAV/SMB isn't implemented in this build yet \xE2\x80\x94 see adapter/src/drives");
  if (auto refused = refuse_ungranted_path(*state.volumes, *path)) co_return std::move(*refused);
  auto resolved = co_await resolve_provider(state.volumes, *path);
  if (!resolved) co_return text_response(502, "failed to connect: " + resolved.error().message);
  if (auto refused = refuse_ungranted(resolved->grant)) co_return std::move(*refused);
  auto provider = resolved->provider;
  const std::string dest = resolved->relative_path;
  auto parent = co_await create_dir_all(provider, parent_path(dest));
  if (!parent) co_return text_response(500, "couldn't create destination folder: " + parent.error().message);

  // On the local disk the writer replaces the file beside itself and renames it into place only when the whole body
  // is stored, or writes it in place where the file's folder or links ask for that (base/file_replace.hpp); a
  // file the user may not write is refused here, as the open's failure.
  auto writer = co_await provider->open_write(dest);
  if (!writer) co_return text_response(500, "couldn't open destination for writing: " + writer.error().message);
  // A body of stated length lets a writer that must announce the length first (S3) send it as it arrives.
  if (!req.header("Transfer-Encoding"))
    if (auto length = req.header("Content-Length")) {
      std::uint64_t n = 0;
      const char* end = length->data() + length->size();
      if (auto [at, ec] = std::from_chars(length->data(), end, n); ec == std::errc() && at == end)
        (*writer)->expect_size(n);
    }
  Result<std::uint64_t> copied;
  if (can_pump(*body, **writer))
    copied = co_await pump_body(body, **writer);
  else
    copied = co_await copy_body(body, **writer);
  // Without a completed shutdown this abandons the new content.
  writer->reset();
  if (!copied) co_return text_response(500, "upload failed: " + copied.error().message);
  co_return text_response(200, std::to_string(*copied));
}

}  // namespace corvane

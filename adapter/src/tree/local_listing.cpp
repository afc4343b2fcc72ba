#include "tree/local_listing.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/runtime.hpp"
#include "base/fd.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "json/json_strict.hpp"
#include "tree/file_node.hpp"
#include "volumes/portal.hpp"

namespace corvane {

namespace {

constexpr std::size_t kChunk = 256;
constexpr std::size_t kDentsBuffer = 1 << 17;

struct linux_dirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// A name where getdents64 put it, with its first eight bytes as a big-endian number: most comparisons of a sort
// end there, without following the pointer. Names hold no NUL, so a short name's zero padding sorts it before every
// longer name it begins.
struct Name {
  std::uint64_t key;
  const char* text;  // NUL-terminated, inside one of the listing's record blocks
  std::size_t length;
};

enum class Kind : unsigned char { file, directory, symlink, gone };

struct Status {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::uint32_t escaped = 0;  // length of the name inside its quotes
  Kind kind = Kind::gone;
  bool has_mtime = false;
  bool plain = false;  // the name goes out byte for byte
};

constexpr std::string_view kKindOpen = "{\"kind\":\"";
constexpr std::string_view kModifiedOpen = "\",\"modifiedAt\":\"";
constexpr std::string_view kNameOpen = "\",\"name\":\"";
constexpr std::string_view kPathOpen = "\",\"path\":\"";
constexpr std::string_view kSizeOpen = "\",\"sizeBytes\":";

std::string_view kind_text(Kind kind) {
  switch (kind) {
    case Kind::directory: return file_kind_name(FileKind::directory);
    case Kind::symlink: return file_kind_name(FileKind::symlink);
    default: return file_kind_name(FileKind::file);
  }
}

std::uint64_t name_key(const char* name, std::size_t length) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, name, std::min<std::size_t>(length, 8));
  std::uint64_t key = 0;
  for (unsigned char b : bytes) key = (key << 8) | b;
  return key;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether some byte of the word is below n (n <= 128).
constexpr std::uint64_t has_less(std::uint64_t w, std::uint64_t n) {
  return (w - kOnes * n) & ~w & kHighs;
}
constexpr std::uint64_t has_byte(std::uint64_t w, unsigned char b) {
  return has_less(w ^ (kOnes * b), 1);
}

// Whether the JSON writer would send the name exactly as it is: valid UTF-8 without a control byte, quote or
// backslash. Names are mostly short ASCII, so eight bytes are looked at a time.
bool goes_out_plain(std::string_view s) {
  bool high = false;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (has_less(w, 0x20) | has_byte(w, '"') | has_byte(w, '\\')) return false;
    high |= (w & kHighs) != 0;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return false;
    high |= c >= 0x80;
  }
  return !high || utf8::is_valid(s);
}

// Any other name as the JSON writer sends it, inside its quotes.
std::string written_body(std::string_view s) {
  std::string text;
  json::write_string(s, text);
  return text.substr(1, text.size() - 2);
}

std::size_t decimal_digits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Runs `work` once for each chunk, on the calling thread and on up to `helpers` pool threads that claim chunks
// as they get to it. Returns when every chunk is done. A helper that starts after the last chunk was claimed finds
// nothing to do and touches neither `work` nor what it refers to, so both may live on the caller's stack; the
// run's counters are shared with the helpers, which may start arbitrarily late.
class ChunkRun : public std::enable_shared_from_this<ChunkRun> {
 public:
  ChunkRun(std::size_t chunks, const std::function<void(std::size_t)>& work) : chunks_(chunks), work_(&work) {}

  void run(std::size_t helpers) {
    for (std::size_t i = 0; i < helpers; ++i)
      boost::asio::post(blocking_pool(), [self = shared_from_this()] { self->claim(); });
    claim();
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [this] { return done_ == chunks_; });
  }

 private:
  // Nothing a chunk does may fail half-way: a claimed chunk left unfinished would leave the caller waiting, so
  // an allocation failure inside one ends the process instead.
  void claim() noexcept {
    for (;;) {
      const std::size_t chunk = next_.fetch_add(1);
      if (chunk >= chunks_) return;
      (*work_)(chunk);
      std::lock_guard lock(mutex_);
      if (++done_ == chunks_) done_cv_.notify_all();
    }
  }

  const std::size_t chunks_;
  const std::function<void(std::size_t)>* work_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable done_cv_;
  std::size_t done_ = 0;
};

void run_chunks(std::size_t entries, const std::function<void(std::size_t)>& work) {
  const std::size_t chunks = (entries + kChunk - 1) / kChunk;
  if (chunks == 0) return;
  std::size_t helpers = 0;
  if (entries >= kLocalListingParallelMin) helpers = std::min(chunks, usable_cores()) - 1;
  if (helpers == 0) {
    for (std::size_t c = 0; c < chunks; ++c) work(c);
    return;
  }
  std::make_shared<ChunkRun>(chunks, work)->run(helpers);
}

IoError last_error() {
  return IoError::from_errno(errno);
}

}  // namespace

Result<std::optional<std::string>> local_listing_text(const std::string& path, const std::string& prefix) {
  if (has_nul_byte(path)) return std::unexpected(nul_in_path());
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(last_error());
  const int dfd = dir.get();

  // The records stay in the blocks the kernel wrote them to and the names are used where they lie: copying them
  // out, and growing the copies, touched as much fresh memory again. Counting first sizes the name list once.
  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<std::size_t> block_sizes;
  std::size_t listed = 0;
  auto for_each_record = [](const char* block, std::size_t size, auto each) {
    for (std::size_t at = 0; at < size;) {
      const auto* d = reinterpret_cast<const linux_dirent64*>(block + at);
      at += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      each(name);
    }
  };
  for (;;) {
    auto block = std::make_unique_for_overwrite<char[]>(kDentsBuffer);
    const long n = ::syscall(SYS_getdents64, dfd, block.get(), kDentsBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    for_each_record(block.get(), static_cast<std::size_t>(n), [&listed](const char*) { ++listed; });
    blocks.push_back(std::move(block));
    block_sizes.push_back(static_cast<std::size_t>(n));
  }
  std::vector<Name> names;
  names.reserve(listed);
  for (std::size_t b = 0; b < blocks.size(); ++b)
    for_each_record(blocks[b].get(), block_sizes[b], [&names](const char* name) {
      const std::size_t length = std::strlen(name);
      names.push_back(Name{name_key(name, length), name, length});
    });
  auto view = [](const Name& n) { return std::string_view(n.text, n.length); };
  std::sort(names.begin(), names.end(), [view](const Name& a, const Name& b) {
    if (a.key != b.key) return a.key < b.key;
    return view(a) < view(b);
  });

  // The part of every child's path before its name: the prefix, the folder, and a slash unless the folder ends
  // with one. It ends with that ASCII slash, so writing it apart from the names repairs and escapes the same bytes
  // as writing each whole path would.
  std::string folder = prefix + path;
  if (path.empty() || path.back() != '/') folder += '/';
  // A path that is not UTF-8 goes out in its bytes-path form, whole: the records' writer does that.
  if (!utf8::is_valid(folder)) return std::optional<std::string>();
  const std::string folder_text = written_body(folder);

  const std::size_t count = names.size();
  const std::size_t chunks = (count + kChunk - 1) / kChunk;
  std::vector<Status> statuses(count);
  std::vector<std::size_t> chunk_bytes(chunks, 0);
  std::atomic<bool> needs_probe{false};

  const std::function<void(std::size_t)> take_statuses = [&](std::size_t chunk) {
    const std::size_t end = std::min(count, (chunk + 1) * kChunk);
    std::size_t bytes = 0;
    for (std::size_t i = chunk * kChunk; i < end; ++i) {
      Status& s = statuses[i];
      const std::string_view name = view(names[i]);
      struct ::stat st {};
      // Gone since it was listed: left out, as the provider's listing leaves it out.
      if (::fstatat(dfd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      switch (st.st_mode & S_IFMT) {
        case S_IFLNK: s.kind = Kind::symlink; break;
        case S_IFDIR: s.kind = Kind::directory; break;
        default:
          s.kind = Kind::file;
          // A ".fsvolume" file is a folder only when its content says so; a local ".zip" that is no folder or link
          // always opens as its archive.
          if (ends_with_fsvolume(name))
            needs_probe.store(true, std::memory_order_relaxed);
          else if (ends_with_zip_any_case(name))
            s.kind = Kind::directory;
      }
      s.size = static_cast<std::uint64_t>(st.st_size);
      s.has_mtime = st.st_mtim.tv_sec >= 0 && st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000;
      s.mtime = st.st_mtim.tv_sec;
      s.plain = goes_out_plain(name);
      if (!s.plain && !utf8::is_valid(name)) needs_probe.store(true, std::memory_order_relaxed);
      s.escaped = static_cast<std::uint32_t>(s.plain ? name.size() : written_body(name).size());
      bytes += kKindOpen.size() + kind_text(s.kind).size() + kNameOpen.size() + 2 * s.escaped + kPathOpen.size() +
               folder_text.size() + kSizeOpen.size() + decimal_digits(s.size) + 2;  // "}" and ","
      if (s.has_mtime) bytes += kModifiedOpen.size() + decimal_digits(static_cast<std::uint64_t>(s.mtime));
    }
    chunk_bytes[chunk] = bytes;
  };
  run_chunks(count, take_statuses);
  // A portal to look into, or a name that is not UTF-8: the records' writer answers.
  if (needs_probe.load()) return std::optional<std::string>();

  // Where each chunk's text begins: after the "[" and every earlier chunk. Each entry is followed by a comma; the
  // last one's becomes the "]".
  std::vector<std::size_t> chunk_at(chunks, 0);
  std::size_t total = 1;
  for (std::size_t c = 0; c < chunks; ++c) {
    chunk_at[c] = total;
    total += chunk_bytes[c];
  }
  const bool empty = total == 1;
  if (empty) total = 2;

  std::string out;
  auto write_all = [&](char* text, std::size_t size) {
    text[0] = '[';
    // No failure may leave the text half-written (inside resize_and_overwrite): one ends the process instead.
    const std::function<void(std::size_t)> write_chunk = [&](std::size_t chunk) noexcept {
      const std::size_t end = std::min(count, (chunk + 1) * kChunk);
      char* o = text + chunk_at[chunk];
      for (std::size_t i = chunk * kChunk; i < end; ++i) {
        const Status& s = statuses[i];
        if (s.kind == Kind::gone) continue;
        const std::string_view name = view(names[i]);
        const std::string odd = s.plain ? std::string() : written_body(name);
        const std::string_view body = s.plain ? name : std::string_view(odd);
        char digits[24];
        o = put(o, kKindOpen);
        o = put(o, kind_text(s.kind));
        if (s.has_mtime) {
          o = put(o, kModifiedOpen);
          o = put(o, std::string_view(digits, std::to_chars(digits, digits + sizeof digits, s.mtime).ptr));
        }
        o = put(o, kNameOpen);
        o = put(o, body);
        o = put(o, kPathOpen);
        o = put(o, folder_text);
        o = put(o, body);
        o = put(o, kSizeOpen);
        o = put(o, std::string_view(digits, std::to_chars(digits, digits + sizeof digits, s.size).ptr));
        *o++ = '}';
        *o++ = ',';
      }
      // Counting and writing disagreeing is a bug that has already written over a neighbour's place.
      if (o != text + chunk_at[chunk] + chunk_bytes[chunk]) std::abort();
    };
    run_chunks(count, write_chunk);
    text[size - 1] = ']';
    return size;
  };
  out.resize_and_overwrite(total, write_all);
  return std::optional<std::string>(std::move(out));
}

}  // namespace corvane

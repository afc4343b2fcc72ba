// File transfer figures of the real executable over loopback, each beside a well-known tool doing the same job on
// the same data and the same machine:
// - GET /file of a 2 GiB file, one stream and 64 concurrent ranges, beside nginx serving that file with sendfile;
// - GET /archive of a ~1 GiB tree of mixed files beside `zip -r -6` writing to a pipe, with the Adapter's peak
//   resident memory on that tree and on a tree ten times smaller (streaming should keep it flat);
// - PUT /upload of 2 GiB, with Content-Length and chunked, beside nginx taking the same PUTs (its dav module) and
//   beside plain write(2) calls of the same bytes into the same folder: throughput and the server's CPU per GB.
//
// Both servers are driven by the same blocking client (one socket per connection, 1 MiB reads, discarded), so the
// client's cost is the same on both sides. The data set is made once per run under /tmp and removed at the end;
// CORVANE_BENCH_KEEP_DATA=1 keeps it for the next run, which then reuses it. CORVANE_BENCH_RUNS sets how many
// timed runs each figure's median is taken over (5 by default); CORVANE_BENCH_ONLY=file,archive,upload runs only
// some parts; CORVANE_BENCH_UPLOAD_DIR puts the uploads elsewhere than the temporary directory.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/adapter_process.hpp"
#include "kit/figures.hpp"
#include "kit/netns.hpp"
#include "kit/ports.hpp"
#include "summary.hpp"

using corvane::testing::AdapterOptions;
using corvane::testing::AdapterProcess;
using corvane::testing::can_connect;
using corvane::testing::free_port;
using corvane::testing::load_average;
using corvane::testing::median;
using corvane::testing::percentile;
using corvane::testing::proc_kb;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kBigFileSize = 2 * kGiB;
constexpr std::uint64_t kUploadSize = 2 * kGiB;
constexpr int kRangeClients = 64;
constexpr std::uint64_t kRangeLength = 32 * kMiB;
constexpr std::size_t kClientBuffer = 1 << 20;
// What the data set may take at its largest (big file, both trees, one upload), plus room to spare.
constexpr std::uint64_t kDiskNeeded = 6 * kGiB;
// A hung peer must not hang the bench: past this the children are killed and the run counts as failed.
constexpr auto kWatchdog = std::chrono::minutes(30);
// Bumped whenever the data set's recipe changes, so a kept data set of an older recipe is made again.
constexpr std::string_view kDataVersion = "corvane file-routes bench data v1\n";

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int timed_runs() {
  const char* v = std::getenv("CORVANE_BENCH_RUNS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 5;
}

// CORVANE_BENCH_ONLY=file,archive,upload (any of them) runs only those parts; all of them by default.
bool wanted(std::string_view part) {
  const char* v = std::getenv("CORVANE_BENCH_ONLY");
  if (!v || !*v) return true;
  std::string_view list(v);
  while (!list.empty()) {
    auto comma = list.find(',');
    if (list.substr(0, comma) == part) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool keep_data() {
  const char* v = std::getenv("CORVANE_BENCH_KEEP_DATA");
  return v && *v && std::string_view(v) != "0";
}

// ---------------------------------------------------------------------------------------------------------
// The data set. Content comes from a fixed-seed generator so every run (and every machine) archives the same bytes.

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // Log-uniform between lo and hi: many small values, a few large ones, as in real folders.
  std::uint64_t log_uniform(std::uint64_t lo, std::uint64_t hi) {
    double u = static_cast<double>(next() >> 11) / static_cast<double>(1ull << 53);
    return static_cast<std::uint64_t>(
        std::exp(std::log(double(lo)) + u * (std::log(double(hi)) - std::log(double(lo)))));
  }
};

void fill_random(Rng& rng, std::string& out, std::size_t n) {
  out.resize(n);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = rng.next();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(rng.next());
}

// Text that compresses about as well as logs and prose do: lines of words from a fixed vocabulary, numbers that
// vary, and the occasional repeated line.
class TextMaker {
 public:
  explicit TextMaker(std::uint64_t seed) : rng_{seed} {
    Rng words{0xC0FFEE};
    static constexpr char kLetters[] = "etaoinshrdlcumwfgypbvkjxqz";
    for (int i = 0; i < 600; ++i) {
      std::string w;
      auto len = 2 + words.below(9);
      for (std::uint64_t k = 0; k < len; ++k) w += kLetters[std::min<std::uint64_t>(words.below(26), words.below(26))];
      vocab_.push_back(std::move(w));
    }
  }

  void fill(std::string& out, std::size_t n) {
    out.clear();
    out.reserve(n + 256);
    while (out.size() < n) line(out);
    out.resize(n);
  }

 private:
  void line(std::string& out) {
    if (!last_.empty() && rng_.below(8) == 0) {
      out += last_;
      return;
    }
    std::string l;
    char num[48];
    int len = std::snprintf(
        num, sizeof num, "%06llu %02llu:%02llu:%02llu.%03llu ", static_cast<unsigned long long>(++line_no_),
        static_cast<unsigned long long>(rng_.below(24)), static_cast<unsigned long long>(rng_.below(60)),
        static_cast<unsigned long long>(rng_.below(60)), static_cast<unsigned long long>(rng_.below(1000)));
    l.append(num, static_cast<std::size_t>(len));
    auto words = 4 + rng_.below(12);
    for (std::uint64_t i = 0; i < words; ++i) {
      // Squaring the pick favours the first words, as word frequencies in real text do.
      auto a = rng_.below(vocab_.size()), b = rng_.below(vocab_.size());
      l += vocab_[a * b / vocab_.size()];
      if (rng_.below(6) == 0) {
        len = std::snprintf(num, sizeof num, "=%llu", static_cast<unsigned long long>(rng_.below(100000)));
        l.append(num, static_cast<std::size_t>(len));
      }
      l += ' ';
    }
    l.back() = '\n';
    out += l;
    last_ = std::move(l);
  }

  Rng rng_;
  std::vector<std::string> vocab_;
  std::string last_;
  std::uint64_t line_no_ = 0;
};

bool write_whole(const fs::path& p, const std::string& data) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && done == data.size();
}

// A file written in 4 MiB pieces, each made by `make`.
bool write_pieces(const fs::path& p, std::uint64_t size, const std::function<void(std::string&, std::size_t)>& make) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string piece;
  std::uint64_t left = size;
  bool ok = true;
  while (ok && left > 0) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, 4 * kMiB));
    make(piece, n);
    std::size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(fd, piece.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    left -= n;
  }
  return ::close(fd) == 0 && ok;
}

struct TreeStats {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Many small text files in a few dozen folders, medium files (mostly text, some incompressible), a few large ones.
// `scale` 1 gives about 1 GiB, 10 about a tenth of it.
bool make_tree(const fs::path& root, std::uint64_t seed, std::uint64_t scale, TreeStats& st) {
  Rng rng{seed};
  TextMaker text(seed ^ 0x5EED);
  std::string buf;
  std::error_code ec;
  auto add = [&](const fs::path& p, std::uint64_t size, bool random) {
    if (random)
      fill_random(rng, buf, static_cast<std::size_t>(size));
    else
      text.fill(buf, static_cast<std::size_t>(size));
    ++st.files;
    st.bytes += size;
    return write_whole(p, buf);
  };

  const std::uint64_t small_budget = 100 * kMiB / scale;
  for (std::uint64_t total = 0, i = 0; total < small_budget; ++i) {
    auto dir = root / "docs" / ("d" + std::to_string(i % 32));
    if (i < 32) fs::create_directories(dir, ec);
    auto size = rng.log_uniform(200, 24 * 1024);
    if (!add(dir / ("note-" + std::to_string(i) + ".txt"), size, false)) return false;
    total += size;
  }
  const std::uint64_t medium_budget = 600 * kMiB / scale;
  fs::create_directories(root / "media", ec);
  for (std::uint64_t total = 0, i = 0; total < medium_budget; ++i) {
    auto size = std::min(rng.log_uniform(256 * 1024, 8 * kMiB), medium_budget - total);
    bool random = rng.below(10) < 3;
    if (!add(root / "media" / ("item-" + std::to_string(i) + (random ? ".bin" : ".log")), size, random)) return false;
    total += size;
  }
  fs::create_directories(root / "big", ec);
  struct Large {
    const char* name;
    std::uint64_t size;
    bool random;
  };
  const Large large[] = {
      {"server.log", 160 * kMiB, false}, {"blob.bin", 96 * kMiB, true}, {"dump.txt", 64 * kMiB, false}};
  for (const auto& l : large) {
    auto size = l.size / scale;
    auto make = [&](std::string& piece, std::size_t n) {
      if (l.random)
        fill_random(rng, piece, n);
      else
        text.fill(piece, n);
    };
    if (!write_pieces(root / "big" / l.name, size, make)) return false;
    ++st.files;
    st.bytes += size;
  }
  return true;
}

TreeStats tree_stats(const fs::path& root) {
  TreeStats st;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      ++st.files;
      st.bytes += it->file_size(ec);
    }
  }
  return st;
}

struct Dataset {
  fs::path root;
  fs::path big_file;
  fs::path tree;
  fs::path small_tree;
  TreeStats tree_st, small_st;
  bool reused = false;
};

std::optional<Dataset> prepare_dataset(std::string& why) {
  Dataset d;
  d.root = fs::temp_directory_path() / "corvane-bench-file-routes";
  d.big_file = d.root / "big.bin";
  d.tree = d.root / "tree";
  d.small_tree = d.root / "small-tree";
  auto marker = d.root / ".complete";
  std::error_code ec;
  // The 2 GiB file serves only the /file figures; the archive and upload figures run without it.
  const bool need_big = wanted("file");
  {
    std::ifstream in(marker);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text == kDataVersion && (!need_big || fs::file_size(d.big_file, ec) == kBigFileSize)) {
      d.reused = true;
      d.tree_st = tree_stats(d.tree);
      d.small_st = tree_stats(d.small_tree);
      return d;
    }
  }
  fs::remove_all(d.root, ec);
  struct statvfs vfs {};
  if (::statvfs(fs::temp_directory_path().c_str(), &vfs) == 0) {
    auto free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    const std::uint64_t needed = need_big ? kDiskNeeded : kDiskNeeded - kBigFileSize;
    if (free_bytes < needed) {
      why = "not enough room under " + fs::temp_directory_path().string() + ": " + std::to_string(free_bytes / kMiB) +
            " MiB free, " + std::to_string(needed / kMiB) + " MiB needed";
      return std::nullopt;
    }
  }
  // Readable by everyone: nginx's workers may run as another user.
  if (::mkdir(d.root.c_str(), 0755) != 0) {
    why = "cannot make " + d.root.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::fprintf(stderr, "making the data set under %s ...\n", d.root.c_str());
  Rng rng{0xB16F11E};
  auto make_random = [&rng](std::string& piece, std::size_t n) { fill_random(rng, piece, n); };
  if ((need_big && !write_pieces(d.big_file, kBigFileSize, make_random)) || !make_tree(d.tree, 1, 1, d.tree_st) ||
      !make_tree(d.small_tree, 2, 10, d.small_st)) {
    why = "cannot write the data set under " + d.root.string();
    fs::remove_all(d.root, ec);
    return std::nullopt;
  }
  // Written back now, so the write-back of the data set does not run during the timed transfers.
  ::sync();
  std::ofstream(marker) << kDataVersion;
  return d;
}

// Reads a file once so its pages are cached before the timed reads, whichever server comes first.
void warm_cache(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buf(kClientBuffer);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

// ---------------------------------------------------------------------------------------------------------
// Child processes.

pid_t spawn(const std::vector<std::string>& argv_s, const std::vector<std::string>& env_s, int stdout_fd,
            const std::string& cwd = {}) {
  std::vector<char*> argv, envp;
  auto args = argv_s;
  auto envs = env_s;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the target, so only the given end reaches the child, as its stdout.
  if (stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::vector<std::string> inherited_path() {
  const char* p = std::getenv("PATH");
  return {std::string("PATH=") + (p ? p : "/usr/sbin:/usr/bin:/sbin:/bin")};
}

// User plus system CPU time of a live process so far.
double proc_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::size_t at = close_paren + 2;
  while (at < text.size()) {
    auto sp = text.find(' ', at);
    fields.push_back(text.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  // utime and stime are fields 14 and 15; fields here start at field 3.
  if (fields.size() < 13) return 0;
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The same for a process and its children (nginx's master and its workers).
double tree_cpu_seconds(pid_t pid) {
  double total = proc_cpu_seconds(pid);
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  long child = 0;
  while (children >> child) total += proc_cpu_seconds(static_cast<pid_t>(child));
  return total;
}

// Resets VmHWM to the current VmRSS, so the next peak read belongs to what happens from now on.
bool reset_peak_rss(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// nginx in the foreground with a configuration of our own: every path it writes lies under `prefix`.
struct Nginx {
  pid_t pid = -1;
  std::uint16_t port = 0;
  int workers = 1;

  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

// Where nginx keeps the bodies it is receiving: beside the uploads, so storing one is a rename.
fs::path nginx_body_dir(const fs::path& upload_dir, int workers) {
  return upload_dir / ("corvane-bench-nginx-w" + std::to_string(workers) + "-" + std::to_string(::getpid()) + ".body");
}

// `root` is served under /; `/upload/` takes PUTs into `upload_dir` (the dav module, bodies buffered in 1 MiB).
bool start_nginx(Nginx& n, const fs::path& prefix, const fs::path& root, const fs::path& upload_dir, int workers,
                 std::string& why) {
  n.port = free_port();
  n.workers = workers;
  const std::string stem = "nginx-w" + std::to_string(workers);
  fs::path conf = prefix / (stem + ".conf");
  fs::path log_path = prefix / (stem + ".error.log");
  {
    std::ofstream out(conf);
    // Its workers write the uploads: as root they would otherwise run as nobody, who may not.
    if (::geteuid() == 0) out << "user root;\n";
    out << "worker_processes " << workers << ";\n"
        << "pid " << (prefix / (stem + ".pid")).string() << ";\n"
        << "error_log " << log_path.string() << ";\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n"
        << "  access_log off;\n"
        << "  sendfile on;\n"
        << "  tcp_nopush on;\n"
        << "  default_type application/octet-stream;\n"
        << "  client_body_temp_path " << (prefix / (stem + ".body")).string() << ";\n"
        << "  proxy_temp_path " << (prefix / (stem + ".proxy")).string() << ";\n"
        << "  fastcgi_temp_path " << (prefix / (stem + ".fastcgi")).string() << ";\n"
        << "  uwsgi_temp_path " << (prefix / (stem + ".uwsgi")).string() << ";\n"
        << "  scgi_temp_path " << (prefix / (stem + ".scgi")).string() << ";\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << n.port << ";\n"
        << "    root " << root.string() << ";\n"
        << "    location / { }\n"
        << "    location /upload/ {\n"
        << "      alias " << upload_dir.string() << "/;\n"
        << "      dav_methods PUT;\n"
        << "      client_max_body_size 0;\n"
        << "      client_body_buffer_size 1m;\n"
        << "      client_body_temp_path " << nginx_body_dir(upload_dir, workers).string() << ";\n"
        << "    }\n"
        << "  }\n"
        << "}\n";
  }
  n.pid =
      spawn({"nginx", "-p", prefix.string() + "/", "-c", conf.string(), "-e", log_path.string(), "-g", "daemon off;"},
            inherited_path(), -1);
  if (n.pid < 0) {
    why = "cannot start nginx";
    return false;
  }
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!can_connect(n.port)) {
    int status = 0;
    if (::waitpid(n.pid, &status, WNOHANG) == n.pid || Clock::now() > deadline) {
      n.pid = -1;
      std::ifstream log(log_path);
      std::string text((std::istreambuf_iterator<char>(log)), {});
      why = "nginx did not start: " + text;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// The client: one blocking socket per request, `Connection: close`, bodies read in 1 MiB pieces.

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `more`: further bytes follow at once, so the kernel should not send a short segment on its own.
bool send_all(int fd, const char* data, std::size_t n, bool more = false) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Decodes a chunked body as it arrives; only sizes are parsed, the data itself is handed on or dropped.
class ChunkedDecoder {
 public:
  // Consumes what it can of [p, p+n); false on malformed framing.
  bool feed(const char* p, std::size_t n, const std::function<void(const char*, std::size_t)>& sink) {
    const char* end = p + n;
    while (p < end && state_ != State::Done) {
      switch (state_) {
        case State::Size: {
          char c = *p++;
          if (c == '\n') {
            if (!have_digit_) return false;
            state_ = left_ == 0 ? State::Trailer : State::Data;
            have_digit_ = false;
          } else if (c == ';' || in_ext_) {
            in_ext_ = c != '\n';
          } else if (c != '\r') {
            int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                : -1;
            if (v < 0) return false;
            left_ = left_ * 16 + static_cast<std::uint64_t>(v);
            have_digit_ = true;
          }
          break;
        }
        case State::Data: {
          auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, static_cast<std::uint64_t>(end - p)));
          if (sink) sink(p, take);
          payload_ += take;
          p += take;
          left_ -= take;
          if (left_ == 0) state_ = State::DataEnd;
          break;
        }
        case State::DataEnd:
          if (*p++ == '\n') {
            state_ = State::Size;
            in_ext_ = false;
          }
          break;
        case State::Trailer: {
          char c = *p++;
          if (c == '\n') {
            if (line_len_ == 0) state_ = State::Done;
            line_len_ = 0;
          } else if (c != '\r') {
            ++line_len_;
          }
          break;
        }
        case State::Done: break;
      }
    }
    return true;
  }
  bool done() const { return state_ == State::Done; }
  std::uint64_t payload() const { return payload_; }

 private:
  enum class State { Size, Data, DataEnd, Trailer, Done };
  State state_ = State::Size;
  std::uint64_t left_ = 0;
  std::uint64_t payload_ = 0;
  std::size_t line_len_ = 0;
  bool have_digit_ = false;
  bool in_ext_ = false;
};

struct Reply {
  int status = 0;
  std::uint64_t body_bytes = 0;
  bool complete = false;   // the whole promised body arrived (its length, or the last chunk)
  std::string body_start;  // the first bytes of the body, for short answers
  std::string why;
};

std::string header_value(std::string_view head, std::string_view name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    if (head.size() - at > name.size() && head[at + name.size()] == ':' &&
        std::equal(name.begin(), name.end(), head.begin() + static_cast<std::ptrdiff_t>(at),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      auto v = head.substr(at + name.size() + 1);
      v = v.substr(0, v.find("\r\n"));
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
  }
  return {};
}

// Reads one answer from `fd` into a 1 MiB buffer; `sink` (when set) sees the body's bytes.
Reply read_reply(int fd, const std::function<void(const char*, std::size_t)>& sink = {}) {
  Reply r;
  std::vector<char> buf(kClientBuffer);
  std::string head;
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.why = "connection closed before the answer's head";
      return r;
    }
    head.append(buf.data(), static_cast<std::size_t>(n));
    head_end = head.find("\r\n\r\n");
  }
  r.status = std::atoi(head.c_str() + head.find(' ') + 1);
  std::string rest = head.substr(head_end + 4);
  head.resize(head_end + 2);
  const bool chunked = header_value(head, "Transfer-Encoding").find("chunked") != std::string::npos;
  const std::string length_text = header_value(head, "Content-Length");
  const bool has_length = !length_text.empty();
  const std::uint64_t length = has_length ? std::strtoull(length_text.c_str(), nullptr, 10) : 0;
  ChunkedDecoder dechunk;
  auto body = [&](const char* p, std::size_t n) {
    if (r.body_start.size() < 256) r.body_start.append(p, std::min<std::size_t>(n, 256 - r.body_start.size()));
    if (sink) sink(p, n);
  };
  auto take = [&](const char* p, std::size_t n) -> bool {
    if (chunked) {
      if (!dechunk.feed(p, n, body)) return false;
      r.body_bytes = dechunk.payload();
      return true;
    }
    body(p, n);
    r.body_bytes += n;
    return true;
  };
  auto finished = [&] { return chunked ? dechunk.done() : (has_length && r.body_bytes >= length); };
  if (!take(rest.data(), rest.size())) {
    r.why = "malformed chunked body";
    return r;
  }
  while (!finished()) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.why = std::string("read failed: ") + std::strerror(errno);
      return r;
    }
    if (n == 0) break;
    if (!take(buf.data(), static_cast<std::size_t>(n))) {
      r.why = "malformed chunked body";
      return r;
    }
  }
  r.complete = finished();
  if (!r.complete && r.why.empty()) r.why = "the body ended early";
  return r;
}

Reply http_get(std::uint16_t port, const std::string& target,
               std::optional<std::pair<std::uint64_t, std::uint64_t>> range,
               const std::function<void(const char*, std::size_t)>& sink = {}) {
  int fd = connect_loopback(port);
  if (fd < 0) return Reply{.why = "cannot connect"};
  std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  if (range)
    req += "Range: bytes=" + std::to_string(range->first) + "-" + std::to_string(range->first + range->second - 1) +
           "\r\n";
  req += "\r\n";
  Reply r = send_all(fd, req.data(), req.size()) ? read_reply(fd, sink) : Reply{.why = "cannot send the request"};
  ::close(fd);
  return r;
}

// ---------------------------------------------------------------------------------------------------------
// The figures.

struct Sample {
  double value = 0;
  std::string why;  // set when the measurement is not to be trusted
};

// The figures of one contender over the runs; the first failure is kept.
struct Series {
  std::vector<double> values;
  std::string why;
  void add(const Sample& s) {
    if (!s.why.empty() && why.empty()) why = s.why;
    if (s.why.empty()) values.push_back(s.value);
  }
  double med() const { return median(values); }
  double lowest() const { return percentile(values, 0); }
  double highest() const { return percentile(values, 1); }
  double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
  double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

double gb_per_s(std::uint64_t bytes, double secs) {
  return secs > 0 ? static_cast<double>(bytes) / 1e9 / secs : 0;
}

Sample one_stream(std::uint16_t port, const std::string& target) {
  auto t0 = Clock::now();
  auto r = http_get(port, target, std::nullopt);
  double secs = seconds_since(t0);
  if (r.status != 200 || !r.complete || r.body_bytes != kBigFileSize)
    return {0, "whole-file GET: status " + std::to_string(r.status) + ", " + std::to_string(r.body_bytes) + " bytes; " +
                   r.why};
  return {gb_per_s(r.body_bytes, secs), {}};
}

Sample many_ranges(std::uint16_t port, const std::string& target) {
  std::vector<Reply> replies(kRangeClients);
  std::vector<std::thread> clients;
  auto t0 = Clock::now();
  for (int c = 0; c < kRangeClients; ++c)
    clients.emplace_back([&, c] {
      // Distinct stretches that together cover the file.
      std::uint64_t offset = static_cast<std::uint64_t>(c) * (kBigFileSize / kRangeClients);
      replies[static_cast<std::size_t>(c)] = http_get(port, target, std::pair{offset, kRangeLength});
    });
  for (auto& t : clients) t.join();
  double secs = seconds_since(t0);
  std::uint64_t total = 0;
  for (auto& r : replies) {
    if (r.status != 206 || !r.complete || r.body_bytes != kRangeLength)
      return {0, "range GET: status " + std::to_string(r.status) + ", " + std::to_string(r.body_bytes) + " bytes; " +
                     r.why};
    total += r.body_bytes;
  }
  return {gb_per_s(total, secs), {}};
}

struct ArchiveRun {
  double secs = 0;
  double cpu_secs = 0;
  std::uint64_t bytes = 0;
  std::string why;
};

ArchiveRun adapter_archive(const AdapterProcess& a, const fs::path& tree) {
  ArchiveRun run;
  std::string target = "/archive?path=" + percent_encode(tree.string()) + "&token=" + a.token();
  double cpu0 = proc_cpu_seconds(a.pid());
  auto t0 = Clock::now();
  auto r = http_get(a.port(), target, std::nullopt);
  run.secs = seconds_since(t0);
  run.cpu_secs = proc_cpu_seconds(a.pid()) - cpu0;
  run.bytes = r.body_bytes;
  if (r.status != 200 || !r.complete) run.why = "archive GET: status " + std::to_string(r.status) + "; " + r.why;
  return run;
}

ArchiveRun zip_archive(const fs::path& tree) {
  ArchiveRun run;
  std::vector<char> buf(kClientBuffer);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.why = "pipe failed";
    return run;
  }
  auto t0 = Clock::now();
  // To a pipe, as the Adapter streams: zip then writes data descriptors, as the Adapter does.
  pid_t pid = spawn({"zip", "-r", "-6", "-q", "-", tree.filename().string()}, inherited_path(), fds[1],
                    tree.parent_path().string());
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    run.why = "cannot start zip";
    return run;
  }
  for (;;) {
    ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.bytes += static_cast<std::uint64_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  run.secs = seconds_since(t0);
  run.cpu_secs = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.why = "zip failed";
  return run;
}

struct ArchiveFigures {
  Series secs, cpu_secs;
  std::uint64_t bytes = 0;
  void add(const ArchiveRun& r) {
    secs.add({r.secs, r.why});
    cpu_secs.add({r.cpu_secs, r.why});
    bytes = r.bytes;
  }
};

// The archive of the small tree, saved and tested with unzip, so the timed archives are known to be real ZIPs.
std::string check_archive(const AdapterProcess& a, const fs::path& tree, const fs::path& scratch) {
  fs::path out = scratch / "check.zip";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot write " + out.string();
  bool write_ok = true;
  auto sink = [&](const char* p, std::size_t n) {
    if (write_ok && ::write(fd, p, n) != static_cast<ssize_t>(n)) write_ok = false;
  };
  auto r = http_get(a.port(), "/archive?path=" + percent_encode(tree.string()) + "&token=" + a.token(), std::nullopt, sink);
  ::close(fd);
  std::string verdict;
  if (r.status != 200 || !r.complete || !write_ok) {
    verdict = "could not fetch it: status " + std::to_string(r.status) + "; " + r.why;
  } else {
    pid_t pid = spawn({"unzip", "-tqq", out.string()}, inherited_path(), -1);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    verdict = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok (unzip -t)" : "unzip -t found errors";
  }
  std::error_code ec;
  fs::remove(out, ec);
  return verdict;
}

// The same bytes, from the same memory, written into a file beside the destination with write(2) calls of 960 KiB:
// what the disk path alone allows. Not 1 MiB: on a machine whose memory is cut up, a write of a whole MiB at a MiB
// boundary has the kernel look for a 1 MiB folio, and such a floor ran at a fraction of what the disk takes.
constexpr std::size_t kFloorPiece = kClientBuffer - (64 << 10);

Sample write_floor(const fs::path& dest, const std::string& source) {
  auto t0 = Clock::now();
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return {0, "cannot write " + dest.string()};
  std::uint64_t done = 0;
  while (done < kUploadSize) {
    std::size_t at = static_cast<std::size_t>(done % source.size());
    std::size_t n = std::min<std::size_t>(kFloorPiece, source.size() - at);
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, kUploadSize - done));
    ssize_t w = ::write(fd, source.data() + at, n);
    if (w <= 0) break;
    done += static_cast<std::uint64_t>(w);
  }
  ::close(fd);
  double secs = seconds_since(t0);
  std::error_code ec;
  fs::remove(dest, ec);
  ::sync();
  if (done != kUploadSize) return {0, "cannot write " + dest.string()};
  return {gb_per_s(done, secs), {}};
}

std::string make_upload_source() {
  std::string source;
  Rng rng{0x5EEDull};
  fill_random(rng, source, 16 * kMiB);
  return source;
}

struct UploadRun {
  Sample sample;
  double cpu_per_gb = 0;   // the server's CPU seconds per GB taken
  int refused_status = 0;  // the answer's status when the Adapter would not take the upload at all
  std::string refusal;
};

// 2 GiB from `source` (repeated), announced with Content-Length or sent in 1 MiB chunks, to a server that
// stores it at `dest`. `expect` says whether the answer is the server's success.
UploadRun upload(pid_t server, std::uint16_t port, const std::string& target, const fs::path& dest,
                 const std::string& source, bool chunked, const std::function<bool(const Reply&)>& expect) {
  UploadRun run;
  std::error_code ec;
  const double cpu0 = tree_cpu_seconds(server);
  auto t0 = Clock::now();
  int fd = connect_loopback(port);
  if (fd < 0) {
    run.sample.why = "cannot connect";
    return run;
  }
  std::string head =
      "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n" +
      (chunked ? std::string("Transfer-Encoding: chunked") : "Content-Length: " + std::to_string(kUploadSize)) +
      "\r\n\r\n";
  bool sent = send_all(fd, head.data(), head.size());
  for (std::uint64_t done = 0; sent && done < kUploadSize;) {
    std::size_t at = static_cast<std::size_t>(done % source.size());
    std::size_t n = std::min<std::size_t>(kClientBuffer, source.size() - at);
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, kUploadSize - done));
    if (chunked) {
      char size_line[32];
      int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      sent = send_all(fd, size_line, static_cast<std::size_t>(len), true) &&
             send_all(fd, source.data() + at, n, true) && send_all(fd, "\r\n", 2, true);
    } else {
      sent = send_all(fd, source.data() + at, n);
    }
    done += n;
  }
  if (sent && chunked) sent = send_all(fd, "0\r\n\r\n", 5);
  // A refusal may come before the body is taken; the answer is read either way.
  Reply r = read_reply(fd);
  ::close(fd);
  double secs = seconds_since(t0);
  run.cpu_per_gb = (tree_cpu_seconds(server) - cpu0) / (static_cast<double>(kUploadSize) / 1e9);
  auto size = fs::file_size(dest, ec);
  if (ec) size = 0;
  fs::remove(dest, ec);
  // Not timed: leaves no write-back of this run's bytes running into the next.
  ::sync();
  if (r.status >= 400) {
    run.refused_status = r.status;
    run.refusal = std::to_string(r.status) + " " + r.body_start.substr(0, 40);
    return run;
  }
  if (!sent && r.status == 0) {
    // A server that refuses early and closes may reset the connection before its answer is read.
    run.refused_status = -1;
    run.refusal = "connection closed mid-body";
    return run;
  }
  if (!sent || !expect(r) || size != kUploadSize) {
    run.sample.why = "upload: status " + std::to_string(r.status) + ", answer '" + r.body_start.substr(0, 40) +
                     "', file size " + std::to_string(size) + "; " + r.why;
    return run;
  }
  run.sample.value = gb_per_s(kUploadSize, secs);
  return run;
}

// The archive figures again from an Adapter held to one core, so it has one deflate thread as zip has: what the
// parallel deflate adds on this machine, and whether one thread of ours keeps up with zip. Set
// CORVANE_BENCH_ARCHIVE_ONE_CORE=0 to leave it out.
bool archive_one_core_wanted() {
  const char* v = std::getenv("CORVANE_BENCH_ARCHIVE_ONE_CORE");
  return !v || std::string_view(v) != "0";
}

// Starts `adapter` with this thread (and so the child) allowed only the last core it may use now; this thread's
// cores are given back afterwards.
bool start_on_one_core(AdapterProcess& adapter, const AdapterOptions& options, std::string& why) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  if (::sched_getaffinity(0, sizeof saved, &saved) != 0) {
    why = "cannot read this bench's cores";
    return false;
  }
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &saved)) last = c;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(last, &one);
  if (last < 0 || ::sched_setaffinity(0, sizeof one, &one) != 0) {
    why = "cannot hold the Adapter to one core";
    return false;
  }
  const bool started = adapter.start(options, why);
  ::sched_setaffinity(0, sizeof saved, &saved);
  return started;
}

const char* verdict(bool met) {
  return met ? "goal met" : "goal missed";
}

pid_t g_adapter_pid = -1;
std::vector<pid_t> g_nginx_pids;

}  // namespace

int main(int, char** argv) {
  // First: the Adapter, nginx and the clients share a loopback of their own, and nothing may reach beyond it.
  corvane::testing::enter_private_network(argv);
  const int runs = timed_runs();
  std::string why;
  std::atomic<bool> finished{false};
  std::thread watchdog([&finished] {
    auto until = Clock::now() + kWatchdog;
    while (!finished.load()) {
      if (Clock::now() > until) {
        std::fprintf(stderr, "the bench did not finish in time; stopping\n");
        if (g_adapter_pid > 0) ::kill(g_adapter_pid, SIGKILL);
        for (pid_t p : g_nginx_pids) ::kill(p, SIGKILL);
        std::_Exit(2);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto data = prepare_dataset(why);
  if (!data) {
    std::fprintf(stderr, "%s\n", why.c_str());
    finished = true;
    watchdog.join();
    return 1;
  }

  std::string scratch = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
  if (!::mkdtemp(scratch.data())) {
    std::fprintf(stderr, "cannot make a temporary directory\n");
    finished = true;
    watchdog.join();
    return 1;
  }
  fs::path home = fs::path(scratch) / "home";
  fs::path nginx_prefix = fs::path(scratch) / "nginx";
  std::error_code ec;
  fs::create_directories(home, ec);
  fs::create_directories(nginx_prefix, ec);

  AdapterProcess adapter{AdapterProcess::NotStarted{}};
  const int nginx_workers[] = {1, 2};
  std::vector<Nginx> nginxes(std::size(nginx_workers));
  int exit_code = 0;
  auto fail = [&](const std::string& w) {
    if (exit_code == 0) std::fprintf(stderr, "%s\n", w.c_str());
    exit_code = 1;
  };

  // The contenders of each part run in turn within every run, so a moment when the machine is busy weighs on
  // all of them alike. Run 0 of the file figures only warms up.
  std::vector<Series> one(1 + nginxes.size()), many(1 + nginxes.size());
  ArchiveFigures a_small, a_tree, z_tree, a_one;
  Series tree_peaks;  // MB, each run's own
  long rss_before_kb = 0, small_peak_kb = 0, tree_peak_kb = 0, one_peak_kb = 0, rss_after_kb = 0;
  bool peak_reset = true;
  std::string archive_check;
  UploadRun refused_length;
  // [framing: 0 Content-Length, 1 chunked][contender: 0 the Adapter, then each nginx]
  std::vector<Series> up_speed[2], up_cpu[2];
  for (int f = 0; f < 2; ++f) {
    up_speed[f].resize(1 + nginxes.size());
    up_cpu[f].resize(1 + nginxes.size());
  }
  Series up_floor;
  double upload_load_before = 0, upload_load_after = 0;
  fs::path upload_dir;

  AdapterOptions adapter_options = AdapterOptions::for_bench();
  adapter_options.home = home;
  const bool started = adapter.start(adapter_options, why);
  g_adapter_pid = adapter.pid();
  if (!started) {
    fail(why);
  } else {
    // For attaching a profiler while the figures run.
    std::fprintf(stderr, "the Adapter runs as pid %d on port %u\n", static_cast<int>(adapter.pid()), adapter.port());
    // CORVANE_BENCH_UPLOAD_DIR (e.g. /dev/shm) takes the disk out of the upload figures.
    const char* upload_env = std::getenv("CORVANE_BENCH_UPLOAD_DIR");
    upload_dir = upload_env && *upload_env ? fs::path(upload_env) : fs::path(scratch);
    if (wanted("file") || wanted("upload")) {
      for (std::size_t i = 0; i < nginxes.size() && exit_code == 0; ++i) {
        if (!start_nginx(nginxes[i], nginx_prefix, data->root, upload_dir, nginx_workers[i], why))
          fail(why);
        else
          g_nginx_pids.push_back(nginxes[i].pid);
      }
    }
    if (exit_code == 0 && wanted("file")) {
      warm_cache(data->big_file);
      std::vector<std::pair<std::uint16_t, std::string>> targets = {
          {adapter.port(), "/file?path=" + percent_encode(data->big_file.string()) + "&token=" + adapter.token()}};
      for (auto& n : nginxes) targets.emplace_back(n.port, "/" + data->big_file.filename().string());
      for (int run = 0; run <= runs; ++run)
        for (std::size_t k = 0; k < targets.size(); ++k) {
          auto s = one_stream(targets[k].first, targets[k].second);
          if (run > 0 || !s.why.empty()) one[k].add(s);
        }
      for (int run = 0; run <= runs; ++run)
        for (std::size_t k = 0; k < targets.size(); ++k) {
          auto s = many_ranges(targets[k].first, targets[k].second);
          if (run > 0 || !s.why.empty()) many[k].add(s);
        }
      for (std::size_t k = 0; k < targets.size(); ++k)
        for (const auto* w : {&one[k].why, &many[k].why})
          if (!w->empty()) fail((k == 0 ? "the Adapter: " : "nginx: ") + *w);
    }

    if (exit_code == 0 && wanted("archive")) {
      archive_check = check_archive(adapter, data->small_tree, scratch);
      // Every file read once before timing, so no contender pays for a cold page cache.
      for (const auto* tree : {&data->small_tree, &data->tree})
        for (auto it = fs::recursive_directory_iterator(*tree, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
          if (it->is_regular_file(ec)) warm_cache(it->path());
      rss_before_kb = proc_kb(adapter.pid(), "VmRSS:");
      // The small tree first: its peak then cannot be the large tree's left-over heap.
      peak_reset = reset_peak_rss(adapter.pid());
      for (int run = 0; run < runs; ++run) a_small.add(adapter_archive(adapter, data->small_tree));
      small_peak_kb = proc_kb(adapter.pid(), "VmHWM:");
      for (int run = 0; run < runs; ++run) {
        // Each run's peak on its own, for their spread; what an earlier run kept counts in the next one's.
        peak_reset = reset_peak_rss(adapter.pid()) && peak_reset;
        a_tree.add(adapter_archive(adapter, data->tree));
        const long peak_kb = proc_kb(adapter.pid(), "VmHWM:");
        tree_peaks.add({static_cast<double>(peak_kb) / 1024, ""});
        tree_peak_kb = std::max(tree_peak_kb, peak_kb);
        z_tree.add(zip_archive(data->tree));
      }
      // What the archives leave behind once they are over: memory given back or kept for nothing.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      rss_after_kb = proc_kb(adapter.pid(), "VmRSS:");
      for (const auto* w : {&a_small.secs.why, &a_tree.secs.why, &z_tree.secs.why})
        if (!w->empty()) fail(*w);
    }

    if (exit_code == 0 && wanted("archive") && archive_one_core_wanted()) {
      AdapterProcess one{AdapterProcess::NotStarted{}};
      AdapterOptions one_options = AdapterOptions::for_bench();
      const fs::path one_home = home / "one-core";
      fs::create_directories(one_home, ec);
      one_options.home = one_home;
      if (!start_on_one_core(one, one_options, why)) {
        fail(why);
      } else {
        g_adapter_pid = one.pid();
        reset_peak_rss(one.pid());
        for (int run = 0; run < runs; ++run) a_one.add(adapter_archive(one, data->tree));
        one_peak_kb = proc_kb(one.pid(), "VmHWM:");
        one.stop();
        g_adapter_pid = adapter.pid();
        if (!a_one.secs.why.empty()) fail(a_one.secs.why);
      }
    }

    if (exit_code == 0 && wanted("upload")) {
      auto source = make_upload_source();
      const std::string file_name = "corvane-bench-upload-" + std::to_string(::getpid()) + ".bin";
      const fs::path dest = upload_dir / file_name;
      const std::string adapter_target = "/upload?path=" + percent_encode(dest.string()) + "&token=" + adapter.token();
      auto adapter_ok = [](const Reply& r) { return r.status == 200 && r.body_start == std::to_string(kUploadSize); };
      auto nginx_ok = [](const Reply& r) { return r.status == 201 || r.status == 204; };
      upload_load_before = load_average();
      for (int run = 0; run < runs; ++run) {
        for (int f = 0; f < 2; ++f) {
          const bool chunked = f == 1;
          // Who goes first turns with each run, so that whatever the upload after the floor's 2 GiB write and sync
          // meets (the page cache and write-back still settling) falls on every contender alike.
          const std::size_t contenders = nginxes.size() + 1;
          for (std::size_t turn = 0; turn < contenders; ++turn) {
            const std::size_t k = (turn + static_cast<std::size_t>(run)) % contenders;
            if (k == 0) {
              if (!chunked && refused_length.refused_status != 0) continue;
              auto r = upload(adapter.pid(), adapter.port(), adapter_target, dest, source, chunked, adapter_ok);
              if (!chunked && r.refused_status != 0) {
                refused_length = r;
                continue;
              }
              if (r.refused_status != 0) r.sample.why = "chunked upload refused: " + r.refusal;
              up_speed[f][0].add(r.sample);
              up_cpu[f][0].add({r.cpu_per_gb, r.sample.why});
              continue;
            }
            auto n = upload(nginxes[k - 1].pid, nginxes[k - 1].port, "/upload/" + file_name, dest, source, chunked,
                            nginx_ok);
            if (n.refused_status != 0) n.sample.why = "nginx refused the upload: " + n.refusal;
            up_speed[f][k].add(n.sample);
            up_cpu[f][k].add({n.cpu_per_gb, n.sample.why});
          }
        }
        up_floor.add(write_floor(dest, source));
      }
      upload_load_after = load_average();
      // A refusal of the announced length is a figure of its own (printed below); anything else means the run is
      // not to be trusted.
      if (!up_floor.why.empty()) fail(up_floor.why);
      for (const auto& framing : up_speed)
        for (const auto& c : framing)
          if (!c.why.empty()) fail(c.why);
    }
    for (auto& n : nginxes) n.stop();
    g_nginx_pids.clear();
  }
  adapter.stop();
  g_adapter_pid = -1;
  for (auto& n : nginxes) n.stop();
  if (!upload_dir.empty())
    for (int w : nginx_workers) fs::remove_all(nginx_body_dir(upload_dir, w), ec);
  fs::remove_all(scratch, ec);
  if (!keep_data()) fs::remove_all(data->root, ec);
  finished = true;
  watchdog.join();
  if (exit_code != 0) return exit_code;

  std::printf(
      "corvane-adapter file routes over loopback (%u cores; median of %d runs, the contenders taking turns within\n"
      "each run; GB = 10^9 bytes; client: one blocking socket per connection, 1 MiB reads, discarded; data set %s)\n\n",
      std::thread::hardware_concurrency(), runs, data->reused ? "kept from an earlier run" : "made for this run");

  if (wanted("file")) {
    std::printf(
        "GET /file of a 2 GiB file in the page cache (64 ranges: 32 MiB each at distinct offsets, all at once)\n\n");
    std::printf("%-22s %10s", "figure", "Adapter");
    for (int w : nginx_workers) std::printf("   nginx w=%d", w);
    std::printf(" %9s  %-16s\n", "ratio", "goal");
    auto file_row = [&](const char* name, const std::vector<Series>& figs) {
      std::printf("%-22s %5.2f GB/s", name, figs[0].med());
      double best = 0;
      for (std::size_t k = 1; k < figs.size(); ++k) {
        best = std::max(best, figs[k].med());
        std::printf(" %6.2f GB/s", figs[k].med());
      }
      double ratio = best > 0 ? figs[0].med() / best : 0;
      std::printf(" %8.2fx  %-16s %s\n", ratio, ">= 0.9x nginx", verdict(ratio >= 0.9));
      std::size_t fastest = 1;
      for (std::size_t k = 1; k < figs.size(); ++k)
        if (figs[k].med() > figs[fastest].med()) fastest = k;
      std::printf("%-22s %4.2f-%4.2f", "  lowest-highest", figs[0].min(), figs[0].max());
      for (std::size_t k = 1; k < figs.size(); ++k) std::printf("  %4.2f-%4.2f", figs[k].min(), figs[k].max());
      std::printf("\n");
      corvane::bench::SummaryRow("file_routes", std::string("GET /file of 2 GiB, ") + name, "GB/s")
          .adapter(figs[0].values)
          .reference("nginx sendfile w=" + std::to_string(nginx_workers[fastest - 1]), figs[fastest].values)
          .ratio(ratio)
          .goal(">= 0.9x nginx", ratio >= 0.9)
          .emit();
    };
    file_row("1 stream", one);
    file_row("64 concurrent ranges", many);
    std::printf(
        "\n(nginx: sendfile on, tcp_nopush on, access_log off, worker_processes 1 and 2; the ratio is against the\n"
        " faster of the two)\n\n");
  }
  if (wanted("archive")) {
    std::printf("GET /archive (streamed ZIP, deflate level 6) beside `zip -r -6 -q - tree` into a pipe\n");
    std::printf("tree: %llu files, %.0f MiB; small tree: %llu files, %.0f MiB\n\n",
                static_cast<unsigned long long>(data->tree_st.files), static_cast<double>(data->tree_st.bytes) / kMiB,
                static_cast<unsigned long long>(data->small_st.files),
                static_cast<double>(data->small_st.bytes) / kMiB);
    double zip_ratio = z_tree.secs.med() > 0 ? a_tree.secs.med() / z_tree.secs.med() : 0;
    std::printf("%-34s %12s %12s %9s  %-14s\n", "figure", "Adapter", "zip", "ratio", "goal");
    // Deflate runs on every core the Adapter may use; zip on one. On n cores the ratio cannot go below about 1/n.
    std::printf("%-34s %10.2f s %10.2f s %8.2fx  %-14s %s\n", "wall time, tree", a_tree.secs.med(), z_tree.secs.med(),
                zip_ratio, "<= 0.5x zip", verdict(zip_ratio > 0 && zip_ratio <= 0.5));
    std::printf("%-34s %4.2f-%4.2f s %4.2f-%4.2f s   (min-max of %zu runs)\n", "  spread", a_tree.secs.min(),
                a_tree.secs.max(), z_tree.secs.min(), z_tree.secs.max(), a_tree.secs.values.size());
    std::printf("%-34s %10.2f s %10.2f s %8.2fx\n", "CPU time (user+sys), tree", a_tree.cpu_secs.med(),
                z_tree.cpu_secs.med(), z_tree.cpu_secs.med() > 0 ? a_tree.cpu_secs.med() / z_tree.cpu_secs.med() : 0);
    std::printf("%-34s %9.0f MiB %9.0f MiB\n", "archive size, tree", static_cast<double>(a_tree.bytes) / kMiB,
                static_cast<double>(z_tree.bytes) / kMiB);
    std::printf("%-34s %10.2f s\n", "wall time, small tree", a_small.secs.med());
    std::printf("%-34s %9.1f MB\n", "Adapter VmRSS before the archives", static_cast<double>(rss_before_kb) / 1024);
    std::printf("%-34s %9.1f MB\n", "Adapter peak RSS, small tree", static_cast<double>(small_peak_kb) / 1024);
    bool rss_met = peak_reset && tree_peak_kb > 0 && tree_peak_kb <= 100 * 1024;
    std::printf("%-34s %9.1f MB %25s  %-14s %s\n", "Adapter peak RSS, tree", static_cast<double>(tree_peak_kb) / 1024,
                "", "<= 100 MB", verdict(rss_met));
    std::printf("%-34s %6.1f-%.1f MB  (each run's peak, min-max of %zu runs; the highest above)\n", "  spread",
                tree_peaks.min(), tree_peaks.max(), tree_peaks.values.size());
    std::printf("%-34s %9.1f MB\n", "Adapter VmRSS after the archives", static_cast<double>(rss_after_kb) / 1024);
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int ncores = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
    std::string load;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
      char line[128] = {};
      if (std::fgets(line, sizeof line, f)) load = line;
      std::fclose(f);
      if (!load.empty() && load.back() == '\n') load.pop_back();
    }
    std::printf("%-34s %d (the Adapter inherits them); load average %s\n", "cores", ncores, load.c_str());
    std::printf("%-34s %s\n", "small-tree archive check", archive_check.c_str());
    double one_ratio = 0;
    if (!a_one.secs.values.empty()) {
      one_ratio = z_tree.secs.med() > 0 ? a_one.secs.med() / z_tree.secs.med() : 0;
      std::printf("%-34s %10.2f s %10.2f s %8.2fx  (one deflate thread)\n", "wall time, tree, Adapter on 1 core",
                  a_one.secs.med(), z_tree.secs.med(), one_ratio);
      std::printf("%-34s %4.2f-%4.2f s\n", "  spread", a_one.secs.min(), a_one.secs.max());
      std::printf("%-34s %10.2f s %10.2f s %8.2fx\n", "CPU time, tree, Adapter on 1 core", a_one.cpu_secs.med(),
                  z_tree.cpu_secs.med(), z_tree.cpu_secs.med() > 0 ? a_one.cpu_secs.med() / z_tree.cpu_secs.med() : 0);
      std::printf("%-34s %9.1f MB\n", "Adapter peak RSS, tree, 1 core", static_cast<double>(one_peak_kb) / 1024);
      std::printf("%-34s %10.2fx  (wall time on %d cores over wall time on 1)\n", "parallel deflate speed-up",
                  a_tree.secs.med() > 0 ? a_one.secs.med() / a_tree.secs.med() : 0, ncores);
    }
    using corvane::bench::SummaryRow;
    const std::string tree_name = "GET /archive of a " + std::to_string(data->tree_st.bytes / kMiB) + " MiB mixed tree";
    SummaryRow("file_routes", tree_name + ", " + std::to_string(ncores) + " cores", "s")
        .adapter(a_tree.secs.values)
        .reference("zip -r -6", z_tree.secs.values)
        .goal("<= 0.5x zip", zip_ratio > 0 && zip_ratio <= 0.5)
        .peak_mb(static_cast<double>(tree_peak_kb) / 1024)
        .emit();
    SummaryRow("file_routes", tree_name + ", peak memory", "MB")
        .adapter(tree_peaks.values)
        .goal("<= 100 MB", rss_met)
        .emit();
    if (!a_one.secs.values.empty())
      SummaryRow("file_routes", tree_name + ", Adapter on 1 core", "s")
          .adapter(a_one.secs.values)
          .reference("zip -r -6", z_tree.secs.values)
          .peak_mb(static_cast<double>(one_peak_kb) / 1024)
          .emit();
    std::printf(
        "\n(peak RSS: VmHWM, reset through clear_refs before the small tree's runs and before each run of the tree%s;\n"
        " MB = 2^20 bytes; the ZIP's central directory, about 100 bytes per entry, is the part of the archive that stays\n"
        " in memory until the end)\n\n",
        peak_reset ? "" : " -- THE RESET FAILED, so the peaks include earlier work");
  }
  if (wanted("upload")) {
    std::printf(
        "PUT /upload of 2 GiB (the client sends from memory; who goes first turns with each run) into %s; load average "
        "%.1f before, %.1f after\n",
        upload_dir.c_str(), upload_load_before, upload_load_after);
    std::printf("each cell: median [lowest - highest] of the runs\n\n");
    std::printf("%-24s %-22s", "figure", "Adapter");
    for (int w : nginx_workers) std::printf(" nginx w=%-14d", w);
    std::printf(" %8s  %-22s\n", "ratio", "goal");
    auto cell = [](const Series& v, const char* format) {
      char text[64];
      std::snprintf(text, sizeof text, format, v.med(), v.lowest(), v.highest());
      std::printf(" %-22s", text);
    };
    const char* names[2] = {"Content-Length", "chunked (1 MiB chunks)"};
    for (int f = 0; f < 2; ++f) {
      if (f == 0 && refused_length.refused_status != 0) {
        std::printf("%-24s refused: %s\n", names[f], refused_length.refusal.c_str());
        continue;
      }
      std::printf("%-24s", names[f]);
      double best = 0;
      for (std::size_t k = 0; k < up_speed[f].size(); ++k) {
        cell(up_speed[f][k], "%.2f [%.2f-%.2f] GB/s");
        if (k > 0) best = std::max(best, up_speed[f][k].med());
      }
      const double speed_ratio = best > 0 ? up_speed[f][0].med() / best : 0;
      std::printf(" %7.2fx  %-22s %s\n", speed_ratio, ">= 1.0x nginx", verdict(speed_ratio >= 1.0));
      std::printf("%-24s", "  server CPU per GB");
      double least = 0;
      for (std::size_t k = 0; k < up_cpu[f].size(); ++k) {
        cell(up_cpu[f][k], "%.2f [%.2f-%.2f] s");
        if (k > 0 && (least == 0 || up_cpu[f][k].med() < least)) least = up_cpu[f][k].med();
      }
      const double cpu_ratio = least > 0 ? up_cpu[f][0].med() / least : 0;
      std::printf(" %7.2fx  %-22s %s\n", cpu_ratio, "<= 1.5x nginx", verdict(cpu_ratio > 0 && cpu_ratio <= 1.5));
    }
    std::printf("%-24s", "write(2) of the bytes");
    cell(up_floor, "%.2f [%.2f-%.2f] GB/s");
    std::printf("\n");
    std::printf(
        "\n(nginx: dav_methods PUT, client_body_buffer_size 1m, the same bodies; ratios against the faster nginx and\n"
        " the one with less CPU; CPU: user+sys of the server and its children over the upload; write(2): the same\n"
        " bytes written from memory into a file there, 960 KiB per call -- what the disk path alone allows)\n");
    for (int f = 0; f < 2; ++f) {
      if (f == 0 && refused_length.refused_status != 0) continue;
      std::size_t fastest = 1;
      for (std::size_t k = 1; k < up_speed[f].size(); ++k)
        if (up_speed[f][k].med() > up_speed[f][fastest].med()) fastest = k;
      const double ratio = up_speed[f][fastest].med() > 0 ? up_speed[f][0].med() / up_speed[f][fastest].med() : 0;
      corvane::bench::SummaryRow("file_routes", std::string("PUT /upload of 2 GiB, ") + names[f], "GB/s")
          .adapter(up_speed[f][0].values)
          .reference("nginx dav w=" + std::to_string(nginx_workers[fastest - 1]), up_speed[f][fastest].values)
          .goal(">= 1.0x nginx", ratio >= 1.0)
          .emit();
    }
  }
  return 0;
}

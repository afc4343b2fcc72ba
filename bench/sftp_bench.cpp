// An SFTP volume through the real executable, beside OpenSSH's `sftp` client on the same sshd:
//
// 1. 1 GiB uploaded and downloaded: one `execution.dispatch` copy between the local disk and the volume, timed
//    from the request to its "done" report, beside `sftp`'s put and get of the same file.
// 2. The same through a relay of our own that holds every chunk 5 ms in each direction (a distant server; the
//    kernel here has no netem).
// 3. A folder of 10,000 entries: `fs.list` beside `sftp`'s `ls -l`.
//
// The peak resident memory of each side is printed beside its figure: the Adapter's VmHWM (reset before each run),
// and the `sftp` client's maxrss.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "kit/adapter_process.hpp"
#include "kit/delay_proxy.hpp"
#include "kit/figures.hpp"
#include "kit/files.hpp"
#include "kit/netns.hpp"
#include "kit/rpc_client.hpp"
#include "kit/sshd.hpp"
#include "summary.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using corvane::testing::AdapterOptions;
using corvane::testing::AdapterProcess;
using corvane::testing::median;
using corvane::testing::proc_kb;
using corvane::testing::RpcClient;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr std::uint64_t kFileBytes = 1ull << 30;
constexpr int kListEntries = 10000;
// The relay's hold per direction; the row labels below say "+5 ms each way" as fixed text, so a
// new value here needs them changed too.
constexpr auto kDelay = std::chrono::milliseconds(5);

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Serializes the string as a JSON string literal, quotes and escapes included, so a path with a
// quote or backslash stays valid inside the hand-built request texts below.
std::string json_text(const std::string& s) { return bj::serialize(bj::value(s)); }

// Fills the file with 1 MiB blocks whose first eight bytes hold the block index in native byte
// order, so no two blocks are alike.
bool make_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block = corvane::testing::distinct_bytes(1 << 20);
  for (std::uint64_t done = 0, i = 0; done < size; done += block.size(), ++i) {
    std::memcpy(block.data(), &i, sizeof i);
    // The last block is cut to what is left: for a 2.5 MiB size the writes are 1, 1 and 0.5 MiB.
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
  }
  // False when the file could not be opened or any write failed, since either leaves the stream
  // failed.
  return static_cast<bool>(out);
}

// `sftp` in batch mode; seconds and its maxrss (KiB), or none when it failed.
struct Measured {
  // Wall seconds; for sftp from spawn to reap, for the Adapter from the request to the reply or
  // the "done" note.
  double seconds = 0;
  // KiB: sftp's ru_maxrss from wait4, or the Adapter's VmHWM read from /proc.
  long peak_kb = 0;
};
std::optional<Measured> run_sftp(const corvane::testing::SshServer& sshd, std::uint16_t port, const fs::path& known_hosts,
                                 const std::string& batch) {
  // Each call overwrites the same batch file in the sshd's folder, so calls must not overlap.
  const fs::path batch_file = sshd.dir() / "batch";
  std::ofstream(batch_file) << batch;
  // accept-new records the host key on first connect and checks it on later ones; BatchMode=yes
  // turns any prompt into a failure rather than a hang.
  std::vector<std::string> args = {"/usr/bin/sftp", "-q", "-b", batch_file.string(), "-i", sshd.client_key().string(),
                                   "-P", std::to_string(port), "-o", "UserKnownHostsFile=" + known_hosts.string(),
                                   "-o", "StrictHostKeyChecking=accept-new", "-o", "BatchMode=yes",
                                   "root@127.0.0.1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only stdout goes to /dev/null, so listings and progress stay out of the table while sftp's
  // errors still reach stderr.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Taken before the spawn, so sftp's time includes its start, connect and authentication.
  const auto t0 = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double seconds = seconds_since(t0);
  // A signal or any non-zero exit counts as failure and drops the measurement.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return Measured{seconds, usage.ru_maxrss};
}

// One RPC connection to the Adapter; requests go through call(), and the notifications it keeps
// are searched by method in next_note, leaving others queued for later waits.
class Session {
 public:
  // The pid is kept for the /proc reads of clear_refs and VmHWM; keep_notifications holds
  // notifications aside in notifications(), where next_note looks first.
  bool open(AdapterProcess& adapter, std::string& why) {
    adapter_pid_ = adapter.pid();
    return client_.open(adapter.port(), adapter.token(), why,
                        {.read_timeout = std::chrono::minutes(10), .keep_notifications = true});
  }

  // Registers the volume and waits for its probe; false when it does not become ready.
  bool add(const std::string& params, const std::string& volume_id) {
    auto answer = client_.call("remote.add", params);
    if (!answer.ok) return false;
    // Consumes drives.update notes until one lists this volume as ready; notes without it, or with
    // it in another status, are dropped, and false comes only when no message arrives.
    for (;;) {
      auto note = next_note("drives.update");
      if (!note) return false;
      for (const auto& d : note->at("params").as_array())
        if (d.as_object().at("volumeId") == bj::string_view(volume_id) && d.as_object().at("status") == "ready") return true;
    }
  }

  // One copy operation, timed to its "done"; the Adapter's VmHWM (KiB) reset first.
  std::optional<Measured> copy(const std::string& from, const std::string& to) {
    // Reset before the request so the VmHWM read at "done" covers this copy alone.
    reset_peak();
    const auto t0 = Clock::now();
    auto answer = client_.call("execution.dispatch", R"({"ops":[{"id":"c","type":"copy","source":)" + json_text(from) +
                                                          R"(,"dest":)" + json_text(to) + "}]}");
    if (!answer.ok) return std::nullopt;
    for (;;) {
      // "running" notes are skipped; the first note with any other status ends the wait, a success
      // only when that status is "done".
      auto note = next_note("execution.progress");
      if (!note) return std::nullopt;
      const auto& p = note->at("params").as_object();
      if (p.at("status") == "running") continue;
      if (p.at("status") != "done") {
        std::fprintf(stderr, "copy failed: %s\n", bj::serialize(p).c_str());
        return std::nullopt;
      }
      // The time stops when the "done" note is read, so it includes the notification's delivery.
      return Measured{seconds_since(t0), proc_kb(adapter_pid_, "VmHWM:")};
    }
  }

  // Times the single fs.list call; `entries` is set to the length of the result array only when
  // the call succeeded, so the caller's value stays as it was on failure.
  std::optional<Measured> list(const std::string& path, std::size_t* entries) {
    reset_peak();
    const auto t0 = Clock::now();
    auto answer = client_.call("fs.list", R"({"path":)" + json_text(path) + "}");
    const double seconds = seconds_since(t0);
    if (!answer.ok) return std::nullopt;
    *entries = bj::parse(answer.text).at("result").as_array().size();
    return Measured{seconds, proc_kb(adapter_pid_, "VmHWM:")};
  }

 private:
  // Writing "5" to clear_refs resets the process's VmHWM to its current resident size.
  void reset_peak() { std::ofstream("/proc/" + std::to_string(adapter_pid_) + "/clear_refs") << "5"; }

  // Scans the kept notifications oldest first and removes and returns the first of this method;
  // otherwise reads one more message, appends it and scans again, so each wait re-parses the whole
  // queue.
  std::optional<bj::object> next_note(const std::string& method) {
    for (;;) {
      auto& kept = client_.notifications();
      for (auto it = kept.begin(); it != kept.end(); ++it) {
        auto v = bj::parse(*it).as_object();
        if (v.at("method") == bj::string_view(method)) {
          // Erasing invalidates `it`, which is why the function returns straight after.
          kept.erase(it);
          return v;
        }
      }
      auto message = client_.next();
      if (!message) return std::nullopt;
      kept.push_back(*message);
    }
  }

  RpcClient client_;
  pid_t adapter_pid_ = -1;
};

void row(const char* what, const std::vector<double>& ours, long our_kb, const std::vector<double>& theirs,
         long their_kb) {
  if (ours.empty() || theirs.empty()) {
    std::printf("%-28s  failed\n", what);
    return;
  }
  const double a = median(ours), b = median(theirs);
  // sftp's median over ours: 4 s against sftp's 5 s gives 1.25x, goal met; 5 s against 4 s gives
  // 0.80x, missed.
  const double ratio = b / a;  // speed relative to sftp: above 1 is faster
  std::printf("%-28s %9.2f s %7.1f MiB %9.2f s %7.1f MiB %8.2fx  %s\n", what, a, our_kb / 1024.0, b,
              their_kb / 1024.0, ratio, ratio >= 1.0 ? ">= 1.0x sftp  goal met" : ">= 1.0x sftp  goal missed");
  const auto o = corvane::bench::Spread::of(ours), t = corvane::bench::Spread::of(theirs);
  std::printf("%-28s %4.2f-%4.2f s %11s %4.2f-%4.2f s   (lowest-highest)\n", "  spread", o.min, o.max, "", t.min, t.max);
  corvane::bench::SummaryRow("sftp", std::string("SFTP volume, ") + what, "s")
      .adapter(o)
      .reference("OpenSSH sftp", t)
      .ratio(ratio)
      .goal(">= 1.0x sftp's speed", ratio >= 1.0)
      .peak_mb(our_kb / 1024.0)
      .emit();
}

}  // namespace

int main(int, char** argv) {
  corvane::testing::enter_private_network(argv);
  // mkdtemp replaces the XXXXXX in place, which is why the template lives in a writable string.
  std::string root_s = (fs::temp_directory_path() / "corvane-bench-sftp-XXXXXX").string();
  if (!::mkdtemp(root_s.data())) return 1;
  const fs::path root = root_s;
  // `local` holds the upload source, `remote` is where sshd stores what is sent, `back` receives
  // downloads; all three are on this machine.
  const fs::path local = root / "local", remote = root / "remote", back = root / "back";
  fs::create_directories(local);
  fs::create_directories(remote / "many");
  if (!make_file(local / "big.bin", kFileBytes)) {
    std::fprintf(stderr, "cannot write the 1 GiB file under %s\n", root.c_str());
    return 1;
  }
  // 10,000 small files, each holding its own index, written straight to disk so the listing does
  // not depend on any upload.
  for (int i = 0; i < kListEntries; ++i) std::ofstream(remote / "many" / ("entry-" + std::to_string(i) + ".txt")) << i;

  corvane::testing::SshServer sshd;
  // Relays to the sshd's port; the loop below runs every transfer once on the direct port and once
  // through this relay.
  corvane::testing::DelayProxy delayed(sshd.port(), kDelay);
  AdapterProcess adapter(AdapterProcess::NotStarted{});
  std::string why;
  if (!adapter.start(AdapterOptions::for_bench(), why)) {
    std::fprintf(stderr, "the Adapter did not start: %s\n", why.c_str());
    return 1;
  }
  Session s;
  if (!s.open(adapter, why)) {
    std::fprintf(stderr, "no session: %s\n", why.c_str());
    return 1;
  }
  const fs::path known_hosts = root / "known_hosts";
  std::printf("SFTP volume against OpenSSH's sftp on one sshd (loopback), median of %d runs (load %.2f)\n", kRuns,
              corvane::testing::load_average());
  std::printf("%-28s %11s %11s %11s %11s %9s\n", "figure", "Adapter", "peak", "sftp", "peak", "speed");

  for (std::uint16_t port : {sshd.port(), delayed.port()}) {
    const bool far = port == delayed.port();
    // Volume paths are the absolute local paths after the authority, e.g. base +
    // "/tmp/corvane-bench-sftp-…/remote/big.bin".
    const std::string base = "sftp://root@127.0.0.1:" + std::to_string(port);
    // Each pass registers a volume of its own, whose id is its base with a trailing slash.
    if (!s.add(R"({"protocol":"sftp","host":"127.0.0.1","port":)" + std::to_string(port) +
                   R"(,"username":"root","privateKeyPath":)" + json_text(sshd.client_key().string()) + "}",
               base + "/")) {
      std::fprintf(stderr, "the volume did not become ready\n");
      return 1;
    }
    std::vector<double> up, down, sftp_up, sftp_down;
    long up_kb = 0, down_kb = 0, sftp_up_kb = 0, sftp_down_kb = 0;
    // Six passes with kRuns at 5, the first one's figures discarded.
    for (int run = 0; run <= kRuns; ++run) {  // run 0 warms up
      // The target is removed before each upload so every copy creates the file; the download then
      // reads what that upload wrote.
      fs::remove(remote / "big.bin");
      auto a = s.copy((local / "big.bin").string(), base + (remote / "big.bin").string());
      fs::remove_all(back);
      fs::create_directories(back);
      auto b = s.copy(base + (remote / "big.bin").string(), (back / "big.bin").string());
      fs::remove(remote / "big.bin");
      // sftp uploads to the same path and downloads its own upload, so both sides move the same
      // file each run.
      auto c = run_sftp(sshd, port, known_hosts, "put " + (local / "big.bin").string() + " " + (remote / "big.bin").string() + "\n");
      fs::remove(back / "big.bin");
      auto d = run_sftp(sshd, port, known_hosts, "get " + (remote / "big.bin").string() + " " + (back / "big.bin").string() + "\n");
      // All four are checked only after all have run, and any failure ends the bench with status
      // 1.
      if (!a || !b || !c || !d) {
        std::fprintf(stderr, "a transfer failed\n");
        return 1;
      }
      if (run == 0) continue;
      up.push_back(a->seconds);
      down.push_back(b->seconds);
      sftp_up.push_back(c->seconds);
      sftp_down.push_back(d->seconds);
      // Peaks are the largest over the timed runs; the warm-up's are left out.
      up_kb = std::max(up_kb, a->peak_kb);
      down_kb = std::max(down_kb, b->peak_kb);
      sftp_up_kb = std::max(sftp_up_kb, c->peak_kb);
      sftp_down_kb = std::max(sftp_down_kb, d->peak_kb);
    }
    row(far ? "upload 1 GiB, +5 ms each way" : "upload 1 GiB", up, up_kb, sftp_up, sftp_up_kb);
    row(far ? "download 1 GiB, +5 ms each way" : "download 1 GiB", down, down_kb, sftp_down, sftp_down_kb);
    // The listing is measured on the direct port only.
    if (!far) {
      std::vector<double> ours, theirs;
      long our_kb = 0, their_kb = 0;
      for (int run = 0; run <= kRuns; ++run) {
        std::size_t entries = 0;
        auto a = s.list(base + (remote / "many").string(), &entries);
        auto b = run_sftp(sshd, port, known_hosts, "ls -l " + (remote / "many").string() + "\n");
        // The count must match exactly; a short or failed listing ends the bench.
        if (!a || !b || entries != kListEntries) {
          std::fprintf(stderr, "a listing failed (%zu entries)\n", entries);
          return 1;
        }
        if (run == 0) continue;
        ours.push_back(a->seconds);
        theirs.push_back(b->seconds);
        our_kb = std::max(our_kb, a->peak_kb);
        their_kb = std::max(their_kb, b->peak_kb);
      }
      row("list 10,000 entries", ours, our_kb, theirs, their_kb);
    }
  }
  std::printf("(sftp's time includes its own connect and authentication, a few ms on the loopback; the Adapter's\n"
              " connection is pooled. Peaks: the Adapter's VmHWM reset before each run, sftp's maxrss.)\n");
  // The Adapter is stopped before the folder it used is removed; a failed removal is ignored
  // through `ec`.
  adapter.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

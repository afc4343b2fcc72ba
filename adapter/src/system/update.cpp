/*
 * Checks a signed manifest for a newer build of this executable, installs it in place of the
 * running file and restarts into it. check_and_remember fetches the manifest for this processor's
 * build key and stores it in the shared service state, and apply_pending_update reads that copy
 * back and hands it to apply_update. The apply verifies the Ed25519 signature over the manifest's
 * SHA-256 digest, then downloads and hashes the body and matches its ELF target against the
 * running file. It stages the body beside the running file, asks it its version, and swaps it in
 * while keeping the old file under a second hard link. The listeners close before the new process
 * starts; if that process ends or doesn't answer its health check in time, the old file is renamed
 * back and the listeners reopen. Blocking steps run on the blocking pool, and a process-wide flag
 * lets only one apply run at a time.
 */
#include "system/update.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "async/use_nothrow.hpp"
#include "base/fd.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "core/builtin_keys.hpp"
#include "core/env_profile.hpp"
#include "core/log_tally.hpp"
#include "core/logging.hpp"
#include "crypto/ossl.hpp"
#include "json/json_rpc.hpp"
#include "json/json_strict.hpp"
#include "system/service_state.hpp"

// Passed unchanged to posix_spawn, so the restarted process inherits this process's environment.
extern char** environ;

namespace corvane::update {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Log target for the apply's info and warning lines.
constexpr const char* kUpdateLog = "corvane_adapter::update";

// One apply at a time in this process, whoever asks (a session or the tray).
std::atomic<bool> g_apply_running{false};

// Guards g_control, which set_listener_control writes and listener_control reads from different
// threads.
std::mutex g_control_mutex;
// Null until set_listener_control runs; apply_update refuses while it is null.
std::shared_ptr<const ListenerControl> g_control;

// Returns a copy of the shared pointer taken under the mutex, so a concurrent set_listener_control
// can't free the control while an apply is using it.
std::shared_ptr<const ListenerControl> listener_control() {
  std::lock_guard lock(g_control_mutex);
  return g_control;
}

// Takes errno values and also the error numbers that posix_spawn returns directly.
std::string errno_message(int err) {
  return std::strerror(err);
}

// A part counts as 0 unless it is entirely decimal digits that fit in 64 bits: "12" gives 12,
// while "3a", "" and an overflowing run of digits give 0.
std::uint64_t version_part(std::string_view part) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

// Splits on every dot and keeps empty pieces, so "1.2." gives [1, 2, 0] and an empty string gives
// [0]; the result always has at least one part.
std::vector<std::uint64_t> version_parts(std::string_view version) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = version.find('.', start);
    parts.push_back(version_part(version.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                                       : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Used only in error text; any value without a name prints as its number.
std::string machine_name(std::uint16_t machine) {
  switch (machine) {
    case 3: return "x86";
    case 40: return "arm";
    case 62: return "x86-64";
    case 183: return "arm64";
    case 243: return "riscv";
    default: return "machine " + std::to_string(machine);
  }
}

// problem is set only when the key can't be loaded, and valid is then false; otherwise valid tells
// whether the signature matched.
struct Ed25519Check {
  std::optional<std::string> problem;  // the key's, with its text
  bool valid = false;
};

// Ed25519 verifies the whole message in one EVP_DigestVerify call with no digest type, so the init
// passes nullptr for it. A mismatch leaves an error on OpenSSL's thread-local queue, which is
// cleared so it can't turn up in a later, unrelated error report.
Ed25519Check verify_ed25519(const std::array<std::uint8_t, 32>& key, const std::vector<std::uint8_t>& message,
                            const std::vector<std::uint8_t>& signature) {
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return {std::string("bad public key: ") + text, false};
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return {std::nullopt, ok};
}

// Hashes the whole string in one call; the length output isn't read because SHA-256 always yields
// 32 bytes.
std::array<std::uint8_t, 32> sha256_of(const std::string& bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// What the apply learns about the running process before anything changes.
struct RunningBinary {
  // The path the kernel reports for /proc/self/exe, with a " (deleted)" suffix removed when the
  // same file is back under that name.
  fs::path path;
  ElfTarget target;
  std::vector<std::string> arguments;  // without the first
};

// Whether `path` names the very file this process runs (same device and inode).
bool is_running_file(const fs::path& path) {
  // Device and inode, not path text, decide whether the restored name holds the very same file; a
  // failed stat on either side answers false.
  struct stat own{}, named{};
  if (::stat("/proc/self/exe", &own) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return own.st_dev == named.st_dev && own.st_ino == named.st_ino;
}

// Gathers what a later restart needs before anything is renamed: the real path, the ELF target and
// the arguments. The header is read through /proc/self/exe rather than the path, so it describes
// the running file even if the path now names another one.
std::expected<RunningBinary, std::string> inspect_running_binary() {
  std::error_code ec;
  // The kernel resolves this link to the path the process was started from.
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("couldn't locate the running binary: " + ec.message());
  if (constexpr std::string_view kDeleted = " (deleted)"; path.native().ends_with(kDeleted)) {
    // A rolled-back apply renamed the kept link back over the path: the kernel still calls the name this process
    // started from removed, yet the same file is there again under it.
    fs::path restored = path.native().substr(0, path.native().size() - kDeleted.size());
    if (!is_running_file(restored))
      return std::unexpected(std::string("couldn't locate the running binary: it was removed since it started"));
    path = std::move(restored);
  }
  RunningBinary running;
  running.path = path;
  UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected("couldn't locate the running binary: " + errno_message(errno));
  // 64 bytes cover the identification, type and machine fields that elf_target reads; a short read
  // only makes n smaller, and elf_target rejects anything under 20 bytes.
  char head[64] = {};
  ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
  if (n < 0) return std::unexpected("couldn't locate the running binary: " + errno_message(errno));
  auto target = elf_target(std::string_view(head, static_cast<std::size_t>(n)));
  if (!target) return std::unexpected("couldn't locate the running binary: " + target.error());
  running.target = *target;
  // cmdline holds each argument followed by a NUL byte; the read is capped at 1 MiB.
  auto cmdline = file_io::read_file("/proc/self/cmdline", 1 << 20);
  if (!cmdline) return std::unexpected("couldn't read the running binary's arguments: " + cmdline.error().message);
  // Splits on NUL and drops the first piece, the program name, because start_process puts the
  // resolved path there instead. A NUL-ended "adapter", "--port", "8" gives ["--port", "8"] with
  // no trailing empty argument, while an empty argument in the middle is kept.
  std::size_t start = 0;
  bool first = true;
  while (start < cmdline->size()) {
    auto end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    if (!first) running.arguments.emplace_back(cmdline->substr(start, end - start));
    first = false;
    start = end + 1;
  }
  return running;
}

// The new executable written to "update-tmp" beside the running one, executable and synced; nothing else changes.
// On a failure no temporary is left.
std::expected<void, std::string> stage_binary(const fs::path& exe, const std::string& body) {
  // The temporary sits in the same directory as exe, so the later rename stays within one
  // filesystem and replaces the file atomically.
  const fs::path dir = exe.parent_path();
  const fs::path temp = dir / kTempFileName;
  // A leftover of an earlier failed apply, or something planted: removed, never written through.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
    return std::unexpected("couldn't write the new binary: " + errno_message(errno));
  // O_EXCL with O_NOFOLLOW makes the open fail instead of following a symlink or reusing a file
  // that appeared after the unlink; mode 0700 keeps others out until the file is complete.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (fd.get() < 0) return std::unexpected("couldn't write the new binary: " + errno_message(errno));
  // Every failure after the open removes the half-written temporary; the descriptor itself closes
  // when fd leaves scope.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(text));
  };
  if (auto written = file_io::write_all(fd.get(), body); !written)
    return fail("couldn't write the new binary: " + written.error().message);
  // fchmod is not narrowed by the umask, so the final mode is exactly 0755.
  if (::fchmod(fd.get(), 0755) != 0) return fail("couldn't make the new binary executable: " + errno_message(errno));
  // Synced before returning, so the rename in switch_binary can never publish a name whose
  // contents aren't on disk.
  if (::fsync(fd.get()) != 0) return fail("couldn't write the new binary: " + errno_message(errno));
  return {};
}

// The staged executable in place, the running one kept as "update-old". On a failure nothing is left changed but a
// temporary that could not be removed.
std::expected<void, std::string> switch_binary(const fs::path& exe) {
  // The order keeps exe present at every moment. A second hard link to the running file is made
  // first, then the rename replaces exe atomically, so an interruption leaves either the old
  // binary or the new one under that name.
  const fs::path dir = exe.parent_path();
  const fs::path temp = dir / kTempFileName;
  const fs::path kept = dir / kKeptFileName;
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(text));
  };
  // A kept link left by an earlier apply is removed first, because link refuses to overwrite an
  // existing name.
  if (::unlink(kept.c_str()) != 0 && errno != ENOENT)
    return fail("couldn't keep the running binary: " + errno_message(errno));
  if (::link(exe.c_str(), kept.c_str()) != 0) return fail("couldn't keep the running binary: " + errno_message(errno));
  // The kept link is made durable before exe is replaced, so the old binary can't be lost if power
  // fails mid-swap.
  file_io::sync_dir(dir);
  if (::rename(temp.c_str(), exe.c_str()) != 0) {
    // errno is saved before unlink can overwrite it; the kept link is then removed, so a failed
    // rename leaves the directory as it was.
    int err = errno;
    ::unlink(kept.c_str());
    return fail("couldn't replace the running binary: " + errno_message(err));
  }
  file_io::sync_dir(dir);
  return {};
}

// The new process starts as a fresh one would: no signal blocked, none ignored that this one chose to ignore.
void start_fresh(posix_spawnattr_t& attributes) {
  // Only SIGPIPE is reset to its default and the mask is emptied, because blocked and ignored
  // signals carry across exec; the caller must destroy the attributes after spawning.
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Puts the kept executable back over the new one.
std::optional<std::string> restore_binary(const fs::path& exe) {
  // Returns nullopt on success or the system's text on failure. The rename consumes the kept name,
  // so nothing needs cleaning afterwards; if it fails, the new binary stays in place.
  const fs::path kept = exe.parent_path() / kKeptFileName;
  if (::rename(kept.c_str(), exe.c_str()) != 0) return errno_message(errno);
  file_io::sync_dir(exe.parent_path());
  return std::nullopt;
}

// Runs exe with the saved arguments, the resolved path as argv[0], and returns the pid without
// waiting, so the caller must reap the child; argv points into args, which outlives the spawn.
std::expected<pid_t, std::string> start_process(const fs::path& exe, const std::vector<std::string>& arguments) {
  std::string program = exe.string();
  std::vector<std::string> args;
  args.push_back(program);
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The standard streams pass; nothing else of this process does, even a descriptor someone forgot to mark.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  start_fresh(attributes);
  pid_t pid = -1;
  // The child gets this process's environment and only descriptors 0 to 2.
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, so rc goes straight to
  // errno_message.
  if (rc != 0) return std::unexpected(errno_message(rc));
  return pid;
}

// Blocking. What the executable at `program` says its version is when run with "--version": an empty environment
// (nothing in it can make the program start a service or find a configuration), standard input and error on
// /dev/null, no other descriptor, at most `limit` to end and kVersionAnswerCap bytes of answer. The answer's first
// line reads "corvane-adapter X.Y.Z"; its last word is the version.
std::expected<std::string, std::string> ask_version(const fs::path& program, std::chrono::milliseconds limit) {
  int pipe_fds[2];
  // O_CLOEXEC on both ends means only the copy duplicated onto descriptor 1 reaches the child.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_message(errno));
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  std::string path = program.string();
  std::string flag = "--version";
  char* argv[] = {path.data(), flag.data(), nullptr};
  // envp holds only the terminator, so the child gets an empty environment.
  char* envp[] = {nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 yields a descriptor without close-on-exec, so the pipe survives in the child only as its
  // standard output.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  start_fresh(attributes);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp);
  // A process started elsewhere at the moment the file was still open for writing holds a copy of that descriptor
  // until its own exec; the file is busy only that long.
  for (int retry = 0; rc == ETXTBSY && retry < 20; ++retry) {
    ::usleep(50'000);
    rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(errno_message(rc));
  // The parent's write end is closed here; otherwise read would never see end of file and every
  // call would wait out the whole limit.
  write_end.reset();

  std::string answer;
  bool in_time = true;
  // One deadline covers both reading the answer and waiting for the exit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      in_time = false;
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    // The timeout is recomputed on each pass, so an EINTR restart can't stretch the limit.
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      in_time = false;
      break;
    }
    char buffer[1024];
    ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file; any other read error also stops reading, and the exit status decides
    // the outcome.
    if (n <= 0) break;
    // Only bytes up to kVersionAnswerCap are kept; the excess of a larger read is dropped.
    answer.append(buffer, static_cast<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(n),
                                                                          kVersionAnswerCap - answer.size())));
    if (answer.size() >= kVersionAnswerCap) break;
  }
  // It closed its output or filled the cap: it has what is left of the limit to end, then it is ended.
  int status = 0;
  // Checks for exit every 5 ms until the deadline, then kills and reaps the child, so one that
  // closed its output but keeps running can neither outlast the limit nor be left a zombie.
  while (true) {
    if (!in_time || std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    ::usleep(5'000);
  }
  // A timeout is reported even when the child had already written a valid line.
  if (!in_time)
    return std::unexpected("it didn't answer within " + std::to_string(limit.count()) + " ms");
  if (WIFSIGNALED(status)) return std::unexpected("it ended by signal " + std::to_string(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return std::unexpected("it ended with status " + std::to_string(WEXITSTATUS(status)));
  // Only the first line counts. Trailing carriage returns and spaces are trimmed and the last
  // space-separated word is taken, so the expected prefix followed by "2.4.1\r\n" gives "2.4.1".
  std::string_view line(answer);
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  const auto space = line.rfind(' ');
  const std::string_view word = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  // The word must start with a digit and contain only digits and dots, so "2.4.1" passes while
  // "v2.4" and "2.4-rc1" fail.
  if (!line.starts_with("corvane-adapter ") || word.empty() || word.front() < '0' || word.front() > '9' ||
      word.find_first_not_of("0123456789.") != std::string_view::npos)
    return std::unexpected(std::string("its answer isn't a version"));
  return std::string(word);
}

// What became of the new process: it answered (no failure), or why not, and whether it ended (and was reaped).
struct ChildAnswer {
  std::optional<std::string> failure;
  bool ended = false;
};

// Until the new process's /healthz answers "ok", it ends, or the time is up.
asio::awaitable<ChildAnswer> await_answer(pid_t child, std::uint16_t port, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Probes the health port from the listener control over plain HTTP on loopback.
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  FetchOptions probe;
  // Both limits of each probe are two seconds, so a hung connection can't run far past the overall
  // deadline.
  probe.limits = {std::chrono::milliseconds(2'000), std::chrono::milliseconds(2'000)};
  while (true) {
    int status = 0;
    // Exit is checked before each probe. A reaped child comes back with ended set, so the caller
    // won't kill or wait for it again.
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) {
      if (WIFEXITED(status)) co_return ChildAnswer{"it ended with status " + std::to_string(WEXITSTATUS(status)), true};
      co_return ChildAnswer{"it ended by signal " + std::to_string(WTERMSIG(status)), true};
    }
    // A 64-byte cap is ample for "ok"; a failed request or any other answer simply leads to
    // another try.
    auto answer = co_await http_get(url, probe, 64);
    if (answer && answer->status == 200 && answer->body == "ok") co_return ChildAnswer{};
    // The deadline is checked only after a probe, so the last probe may finish up to its own
    // limits past it.
    if (std::chrono::steady_clock::now() >= deadline) co_return ChildAnswer{"it didn't answer in time", false};
    // Waits 100 ms between tries on the coroutine's own executor.
    asio::steady_timer pause(ex, std::chrono::milliseconds(100));
    co_await pause.async_wait(use_nothrow);
  }
}

// exchange sets the flag and returns its old value, so only the first of several concurrent
// callers sees false and holds the ticket. The destructor clears the flag only for the holder,
// which also covers every early co_return.
struct ApplyTicket {
  ApplyTicket() : held(!g_apply_running.exchange(true)) {}
  ~ApplyTicket() {
    if (held) g_apply_running.store(false);
  }
  ApplyTicket(const ApplyTicket&) = delete;
  ApplyTicket& operator=(const ApplyTicket&) = delete;
  bool held;
};

}  // namespace

// Chosen at compile time: only x86-64 and arm64 Linux builds get a key, and others get none, which
// check_for_update turns into a refusal.
std::optional<std::string> build_key() {
#if defined(__linux__) && (defined(__x86_64__) || defined(__amd64__))
  return std::string("linux-x64");
#elif defined(__linux__) && defined(__aarch64__)
  return std::string("linux-arm64");
#else
  return std::nullopt;
#endif
}

// Compares numerically part by part and pads the shorter version with zeros. For example, 1.10 is
// newer than 1.9, 1.2 isn't newer than 1.2.0, and a part that doesn't parse counts as 0.
bool is_newer(std::string_view candidate, std::string_view current) {
  auto a = version_parts(candidate);
  auto b = version_parts(current);
  std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = i < a.size() ? a[i] : 0;
    std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool is_newer_than_current(std::string_view candidate) {
  return is_newer(candidate, kCurrentVersion);
}

// Each of the four fields is read as required; parse and field errors come back as the reader's
// text.
std::expected<UpdateManifest, std::string> parse_manifest(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(node.error().text());
  UpdateManifest m;
  if (auto error = json::read_struct(*node, "UpdateManifest", "struct UpdateManifest with 4 elements",
                                     json::req("version", m.version), json::req("downloadUrl", m.download_url),
                                     json::req("sha256", m.sha256), json::req("signature", m.signature)))
    return std::unexpected(error->text());
  return m;
}

// Trailing slashes are stripped, so "base/" and "base" both give "base/linux-x64".
std::string manifest_request_url(std::string_view manifest_url, std::string_view key) {
  while (!manifest_url.empty() && manifest_url.back() == '/') manifest_url.remove_suffix(1);
  return std::string(manifest_url) + "/" + std::string(key);
}

// Reads the class at byte 4, the byte order at 5, the type at 16 and the machine at 18, each of
// the last two being two bytes in the file's own order. With order 1, bytes 0x12 0x34 give 0x3412.
std::expected<ElfTarget, std::string> elf_target(std::string_view head) {
  if (head.size() < 20 || head.substr(0, 4) != "\x7f" "ELF") return std::unexpected(std::string("not an ELF executable"));
  ElfTarget t;
  t.elf_class = static_cast<std::uint8_t>(head[4]);
  t.byte_order = static_cast<std::uint8_t>(head[5]);
  if ((t.elf_class != 1 && t.elf_class != 2) || (t.byte_order != 1 && t.byte_order != 2))
    return std::unexpected(std::string("not an ELF executable"));
  auto b0 = static_cast<std::uint8_t>(head[18]), b1 = static_cast<std::uint8_t>(head[19]);
  t.machine = t.byte_order == 1 ? static_cast<std::uint16_t>(b0 | b1 << 8) : static_cast<std::uint16_t>(b1 | b0 << 8);
  auto e0 = static_cast<std::uint8_t>(head[16]), e1 = static_cast<std::uint8_t>(head[17]);
  std::uint16_t type = t.byte_order == 1 ? static_cast<std::uint16_t>(e0 | e1 << 8) : static_cast<std::uint16_t>(e1 | e0 << 8);
  if (type != 2 && type != 3) return std::unexpected(std::string("not an ELF executable"));  // ET_EXEC, ET_DYN
  return t;
}

// Class 2, machine 183 and order 1 give "64-bit arm64"; only order 2 adds a suffix.
std::string describe(const ElfTarget& target) {
  return std::string(target.elf_class == 2 ? "64-bit " : "32-bit ") + machine_name(target.machine) +
         (target.byte_order == 2 ? " (big-endian)" : "");
}

// Only a non-empty CA file variable changes the defaults; an empty value is ignored.
FetchOptions fetch_options_from_env() {
  FetchOptions options;
  if (auto ca = env::var(kCaFileVariable); ca && !ca->empty()) options.ca_file = *ca;
  return options;
}

// apply_update closes and reopens the listeners through this control, and refuses until it is set.
void set_listener_control(std::shared_ptr<const ListenerControl> control) {
  std::lock_guard lock(g_control_mutex);
  g_control = std::move(control);
}

// Signatures are checked against the built-in manifest key; the remaining limits keep
// ApplyOptions' defaults.
ApplyOptions default_apply_options() {
  ApplyOptions options;
  options.key = builtin_keys::kUpdateManifestKey;
  options.fetch = fetch_options_from_env();
  return options;
}

// Appends the build key to the manifest URL and reads at most kManifestCap bytes. Fetch failures,
// a 404 (nothing published for this key) and other non-2xx statuses each get their own message,
// and only a 2xx body is parsed.
asio::awaitable<std::expected<UpdateManifest, std::string>> check_for_update(std::string manifest_url,
                                                                            FetchOptions options) {
  auto key = build_key();
  if (!key) co_return std::unexpected(std::string("no updates are published for this processor"));
  auto response = co_await http_get(manifest_request_url(manifest_url, *key), std::move(options), kManifestCap);
  if (!response) {
    switch (response.error().stage) {
      case FetchStage::TooLarge:
        co_return std::unexpected("update manifest is too large: " + response.error().text);
      case FetchStage::Redirect:
        co_return std::unexpected("update manifest redirect refused: " + response.error().text);
      case FetchStage::Request:
      case FetchStage::Body:
        break;
    }
    co_return std::unexpected("couldn't reach the update manifest: " + response.error().text);
  }
  if (response->status == 404) co_return std::unexpected("no build published for \"" + *key + "\" yet");
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected("update manifest returned " + response->status_text);
  auto entry = parse_manifest(response->body);
  if (!entry) co_return std::unexpected("malformed update manifest: " + entry.error());
  co_return std::move(*entry);
}

// Returns only a reason for failure, because success never returns: the process exits once the new
// one answers. Nothing on disk changes until the signature, checksum and target all pass, and the
// listeners close only after the binary has been swapped.
asio::awaitable<std::string> apply_update(UpdateManifest entry, ApplyOptions options) {
  ApplyTicket ticket;
  if (!ticket.held) co_return std::string("an update is already being applied");

  // What is trusted, before anything is fetched.
  auto sha = hex::decode(entry.sha256);
  if (!sha) co_return sha.error();
  // The lengths are checked so verification always gets a 32-byte message and a 64-byte signature.
  if (sha->size() != 32) co_return std::string("sha256 field isn't 32 bytes");
  auto signature = hex::decode(entry.signature);
  if (!signature) co_return signature.error();
  if (signature->size() != 64) co_return std::string("signature field isn't 64 bytes");
  auto key = options.key;
  auto digest = *sha;
  auto sig = *signature;
  // The lambda captures copies, so the pool thread touches nothing in the coroutine frame.
  auto verify = [key, digest, sig] { return verify_ed25519(key, digest, sig); };
  auto verdict = co_await run_blocking(blocking_pool(), std::move(verify));
  if (verdict.problem) co_return *verdict.problem;
  if (!verdict.valid) co_return std::string("signature verification failed — refusing to trust this update");

  // The running executable, its target and arguments, before anything is renamed.
  auto inspect = [] { return inspect_running_binary(); };
  auto running = co_await run_blocking(blocking_pool(), std::move(inspect));
  if (!running) co_return running.error();
  auto control = listener_control();
  // Without a control the listeners couldn't be handed over, so the apply stops before
  // downloading.
  if (!control) co_return std::string("couldn't hand over the listeners: the service isn't serving yet");

  // The download, checked before anything is written.
  auto download = co_await http_get(entry.download_url, options.fetch, options.max_download);
  if (!download) co_return "download failed: " + download.error().text;
  if (download->status < 200 || download->status > 299) co_return "download returned " + download->status_text;
  // Shared ownership lets the pool lambdas use the binary without copying it.
  auto body = std::make_shared<const std::string>(std::move(download->body));
  auto hash = [body] { return sha256_of(*body); };
  auto actual = co_await run_blocking(blocking_pool(), std::move(hash));
  // Comparing against the signed digest is what ties the downloaded bytes to the signature.
  if (!std::equal(actual.begin(), actual.end(), sha->begin(), sha->end()))
    co_return std::string("downloaded binary's checksum doesn't match the signed manifest — refusing to install");
  auto target = elf_target(*body);
  if (!target) co_return std::string("the downloaded binary isn't an executable for Linux — refusing to install");
  // The download's target must equal the running file's, so a build for another processor is
  // refused before anything is written.
  if (!(*target == running->target))
    co_return "the downloaded binary is built for " + describe(*target) + " but this Adapter runs on " +
              describe(running->target) + " — refusing to install";

  // Written beside the running one, then asked its version: the signature covers the bytes, not the manifest's
  // version, so an older signed build under a newer label is told apart only by what it says itself.
  auto exe = running->path;
  auto stage = [exe, body] { return stage_binary(exe, *body); };
  auto staged = co_await run_blocking(blocking_pool(), std::move(stage));
  if (!staged) co_return staged.error();
  const auto version_limit = options.version_limit;
  // A version that can't be read removes the temporary before returning, so the failure leaves
  // nothing behind.
  auto ask = [exe, version_limit] {
    auto version = ask_version(exe.parent_path() / kTempFileName, version_limit);
    if (!version) ::unlink((exe.parent_path() / kTempFileName).c_str());
    return version;
  };
  auto version = co_await run_blocking(blocking_pool(), std::move(ask));
  if (!version)
    co_return "couldn't ask the downloaded binary its version: " + version.error() + " — refusing to install";
  // An equal version is refused too, because is_newer requires a strict increase.
  if (!is_newer_than_current(*version)) {
    auto discard = [exe] { ::unlink((exe.parent_path() / kTempFileName).c_str()); };
    co_await run_blocking(blocking_pool(), std::move(discard));
    co_return "the downloaded binary is version " + *version + ", which is not newer than this Adapter's " +
              std::string(kCurrentVersion) + " — refusing to install";
  }

  // In place, the running one kept.
  auto install = [exe] { return switch_binary(exe); };
  auto installed = co_await run_blocking(blocking_pool(), std::move(install));
  if (!installed) co_return installed.error();
  LOG_INFO(kUpdateLog, "update applied (" + std::to_string(body->size()) + " bytes), restarting",
           log::field("version", *version));

  // The listeners go, the new process comes, and this one ends once it answers.
  co_await control->close();
  auto arguments = running->arguments;
  auto spawn = [exe, arguments] { return start_process(exe, arguments); };
  // The child runs from the replaced path with the arguments this process started with.
  auto child = co_await run_blocking(blocking_pool(), std::move(spawn));
  std::string why;
  if (child) {
    auto answered = co_await await_answer(*child, control->health_port, options.answer_limit);
    if (!answered.failure) {
      // Once the child has answered, the kept link is removed and the directory synced; the result
      // isn't checked because this process is about to end.
      auto cleanup = [exe] {
        ::unlink((exe.parent_path() / kKeptFileName).c_str());
        file_io::sync_dir(exe.parent_path());
      };
      co_await run_blocking(blocking_pool(), std::move(cleanup));
      LOG_INFO(kUpdateLog, "the new version answered; this process ends",
               log::field("pid", static_cast<long>(*child)));
      // Flushed by hand because _exit skips destructors and atexit handlers.
      log::flush_tallies();
      std::fflush(nullptr);
      ::_exit(0);
    }
    why = "the new version didn't start: " + *answered.failure;
    // A child that is still running is killed and reaped before the listeners reopen.
    if (!answered.ended) {
      pid_t pid = *child;
      auto reap = [pid] {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
      };
      co_await run_blocking(blocking_pool(), std::move(reap));
    }
  } else {
    why = "couldn't start the new version: " + child.error();
  }
  // Reached on every failure after the swap, whether the spawn failed or the child didn't answer.
  auto restore = [exe] { return restore_binary(exe); };
  auto restored = co_await run_blocking(blocking_pool(), std::move(restore));
  // The listeners reopen even if the restore failed, so this process goes on serving.
  auto reopened = co_await control->reopen();
  LOG_WARN(kUpdateLog, "update rolled back", log::field("error", why));
  // The caller gets one message: the cause, then how the restore and the reopen went.
  if (restored) why += "; the previous version couldn't be put back (" + *restored + ") — please reinstall the Adapter";
  else why += " — the previous version was kept";
  if (!reopened) why += "; the listeners couldn't be opened again (" + reopened.error() + ") — please restart the Adapter";
  co_return why;
}

asio::awaitable<std::expected<VersionCheckResult, UpdateFailure>> check_and_remember(
    std::shared_ptr<ServiceState> state) {
  // The URL is copied and the lock released before the network call.
  std::optional<std::string> url = *state->update_manifest_url.lock();
  if (!url) co_return std::unexpected(UpdateFailure{rpc::kNoManifestUrl,
                                                    "No update manifest URL configured — see Settings."});
  auto entry = co_await check_for_update(*url, fetch_options_from_env());
  if (!entry) co_return std::unexpected(UpdateFailure{rpc::kOperationFailed, entry.error()});
  // Reports the current version, the manifest's version and whether the latter is newer.
  VersionCheckResult result{std::string(kCurrentVersion), entry->version, is_newer_than_current(entry->version)};
  *state->pending_update.lock() = std::make_shared<const UpdateEntry>(UpdateEntry{std::move(*entry)});
  // The listener is copied out and called after its lock is released, so it can lock the state
  // itself.
  std::function<void()> changed = *state->pending_update_changed.lock();
  if (changed) changed();
  co_return result;
}

std::optional<UpdateManifest> pending_update(ServiceState& state) {
  // Copies the manifest, so a later check replacing the entry doesn't change what the caller
  // holds.
  std::shared_ptr<const UpdateEntry> entry = *state.pending_update.lock();
  if (!entry) return std::nullopt;
  return entry->manifest;
}

// Returns only a failure, since a successful apply ends the process; the default options bring the
// built-in key and the environment's CA file.
asio::awaitable<UpdateFailure> apply_pending_update(std::shared_ptr<ServiceState> state) {
  auto entry = pending_update(*state);
  if (!entry) co_return UpdateFailure{rpc::kNoPendingUpdate, "Call update.check first."};
  // Judged on this copy: a later check may have stored an entry that is no newer.
  if (!is_newer_than_current(entry->version))
    co_return UpdateFailure{rpc::kAlreadyUpToDate, "Already up to date — nothing to apply."};
  auto why = co_await apply_update(std::move(*entry), default_apply_options());
  co_return UpdateFailure{rpc::kOperationFailed, std::move(why)};
}

}  // namespace corvane::update

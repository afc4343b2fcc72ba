// Remote install's decisions (base URL rules, loopback hosts, the banner, the failure texts, the kept output) as
// tables, and its commands over a real sshd whose commands never end or whose install never finishes.

#include "volumes/remote/remote_install.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.hpp"
#include "kit/files.hpp"
#include "kit/sshd.hpp"
#include "temp_dir.hpp"
#include "test_state.hpp"
#include "volumes/remote/remote_registry.hpp"
#include "volumes/remote/ssh_connection.hpp"
#include "async/channel.hpp"

namespace corvane {
namespace remote_install_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RemoteInstallRules, LoopbackHostsAreRecognisedByParsingTheHost) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},          {"127.8.9.10", true},          {"localhost", true},
      {"LocalHost", true},          {"localhost.", true},          {"::1", true},
      {"[::1]", true},              {"0:0:0:0:0:0:0:1", true},     {"::ffff:127.0.0.1", true},
      {"::1%lo", true},             {"example.com", false},        {"127.0.0.1.example.com", false},
      {"localhost.example.com", false}, {"evil::1.example", false}, {"fe80::1", false},
      {"::", false},                {"10.0.0.1", false},           {"128.0.0.1", false},
      {"", false},                  {"2001:db8::1", false},        {"::ffff:10.0.0.1", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

TEST(RemoteInstallRules, HostOfAUrl) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://get.example/adapter", "get.example"},
      {"http://127.0.0.1:8080/a", "127.0.0.1"},
      {"https://[::1]:443/x", "::1"},
      {"https://user:pw@host.example:1/x", "host.example"},
      {"https://a.example?x=@evil", "a.example"},
      {"https://a.example#@evil", "a.example"},
      {"no-scheme", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://[::1/x", std::nullopt},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
}

TEST(RemoteInstallRules, BaseUrlMustBeHttpsUnlessLoopbackToLoopback) {
  struct Case {
    std::string_view base;
    const char* host;
    const char* problem;  // a text the refusal holds; null when the URL may be used
  };
  const Case cases[] = {
      {"https://get.example/adapter", "sftp.example", nullptr},
      {"HTTPS://get.example/adapter", "10.0.0.5", nullptr},
      {"https://get.example/adapter/", "::1", nullptr},
      {"http://127.0.0.1:5173/adapter", "localhost", nullptr},
      {"http://127.0.0.1:5173/adapter", "127.0.0.1", nullptr},
      {"http://[::1]:8000/a", "::1", nullptr},
      {"http://localhost:8000/a", "127.0.0.2", nullptr},
      {"http://get.example/adapter", "sftp.example", "must be an https:// URL"},
      {"http://get.example/adapter", "127.0.0.1", "must be an https:// URL"},
      {"http://localhost.example.com/a", "localhost", "must be an https:// URL"},
      {"ftp://127.0.0.1/a", "localhost", "must be an https:// URL"},
      {"file:///etc/passwd", "localhost", "not a URL with a host"},
      {"http://127.0.0.1:5173/adapter", "10.1.2.3", "the volume's host 10.1.2.3 is a different machine"},
      {"https://localhost/adapter", "sftp.example", "CORVANE_INSTALL_BASE_URL is unset or still the loopback default"},
      {"http://[::1]:8000/a", "sftp::1.example", "is a different machine"},
      {"https://get.example/a'; rm -rf ~; echo '", "sftp.example", "only printable ASCII"},
      {"https://get.example/a b", "sftp.example", "only printable ASCII"},
      {"https://get.example/a\"b", "sftp.example", "only printable ASCII"},
      {"https://get.example/a`id`", "sftp.example", "only printable ASCII"},
      {"https://get.example/a\\b", "sftp.example", "only printable ASCII"},
      {"https://get.example/a\nb", "sftp.example", "only printable ASCII"},
      {"https://get.example/\xc3\xa4", "sftp.example", "only printable ASCII"},
      // What cmd, PowerShell or a shell would act on inside the quotes the commands use.
      {"https://get.example/a$(calc)", "sftp.example", "only printable ASCII"},
      {"https://get.example/$env:TEMP", "sftp.example", "only printable ASCII"},
      {"https://get.example/a(b)", "sftp.example", "only printable ASCII"},
      {"https://get.example/a)b", "sftp.example", "only printable ASCII"},
      {"https://get.example/%PATH%", "sftp.example", "only printable ASCII"},
      {"https://get.example/a%20b", "sftp.example", "only printable ASCII"},
      {"https://get.example/!x!", "sftp.example", "only printable ASCII"},
      {"https://get.example/a;b", "sftp.example", "only printable ASCII"},
      {"https://get.example/a&b", "sftp.example", "only printable ASCII"},
      {"https://get.example/a|b", "sftp.example", "only printable ASCII"},
      {"https://get.example/a^b", "sftp.example", "only printable ASCII"},
      {"https://get.example/a<b>", "sftp.example", "only printable ASCII"},
      {"https://get.example/a?b#c", "sftp.example", "only printable ASCII"},
      {"https://get.example/a*", "sftp.example", "only printable ASCII"},
      {std::string_view("https://get.example/a\0b", 23), "sftp.example", "only printable ASCII"},
      // Everything the safe set allows, in one URL.
      {"https://user@get-1.example:8443/a_b/c~d/v1.2+x,y=z/", "sftp.example", nullptr},
      {"https://[2001:db8::7]:8443/Adapter", "sftp.example", nullptr},
  };
  for (const auto& c : cases) {
    auto problem = install_base_url_problem(c.base, c.host);
    if (!c.problem) {
      EXPECT_FALSE(problem) << c.base << " for " << c.host << ": " << *problem;
    } else {
      ASSERT_TRUE(problem) << c.base << " for " << c.host;
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
  // What the refusals show of a URL never includes its user information.
  const std::pair<const char*, const char*> shown[] = {
      {"http://u:s3cret-pw@get.example/a", "http://get.example/a"},
      {"https://u:s3cret-pw@127.0.0.1/a", "https://127.0.0.1/a"},
      {"https://u:s3cret-pw@get.example/a b", "https://get.example/a b"},
  };
  for (const auto& [base, display] : shown) {
    auto problem = install_base_url_problem(base, "sftp.example");
    ASSERT_TRUE(problem) << base;
    EXPECT_EQ(problem->find("s3cret-pw"), std::string::npos) << *problem;
    EXPECT_NE(problem->find(display), std::string::npos) << *problem;
  }
  EXPECT_EQ(url_for_display("https://u:pw@h.example:8/a?b"), "https://h.example:8/a?b");
  EXPECT_EQ(url_for_display("https://h.example/a@b"), "https://h.example/a@b");
}

TEST(RemoteInstallRules, InstallCommandsQuoteTheScriptUrl) {
  EXPECT_EQ(install_command(RemoteOs::posix, "https://get.example/adapter"),
            "curl -fsSL 'https://get.example/adapter/install.sh' | sh");
  EXPECT_EQ(install_command(RemoteOs::windows, "https://get.example/adapter/"),
            "powershell -NoProfile -Command \"iwr 'https://get.example/adapter//install.ps1' -UseBasicParsing | iex\"");
  EXPECT_EQ(install_command(RemoteOs::unknown, "https://get.example/adapter"), std::nullopt);
  // A URL with shell syntax is a single word that does nothing in the shell: it never gets this far unquoted.
  EXPECT_EQ(install_command(RemoteOs::posix, "https://get.example/a;$(id)&b|c"),
            "curl -fsSL 'https://get.example/a;$(id)&b|c/install.sh' | sh");
}

TEST(RemoteInstallRules, AnswerUrlBracketsIpv6Hosts) {
  const std::tuple<const char*, std::uint16_t, const char*> cases[] = {
      {"sftp.example", 8443, "wss://sftp.example:8443/ws"},
      {"10.0.0.2", 1, "wss://10.0.0.2:1/ws"},
      {"::1", 65535, "wss://[::1]:65535/ws"},
      {"2001:db8::7", 8443, "wss://[2001:db8::7]:8443/ws"},
      {"fe80::1%eth0", 2, "wss://[fe80::1%25eth0]:2/ws"},
      {"[::1]", 3, "wss://[::1]:3/ws"},
  };
  for (const auto& [host, port, url] : cases) EXPECT_EQ(remote_adapter_url(host, port), url) << host;
}

TEST(RemoteInstallRules, BannerScanner) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::optional<std::string> token;
    std::optional<std::uint16_t> port;
    bool complete_before_finish;
  };
  const std::string banner =
      "Corvane Local Adapter starting\n"
      "Adapter listening on ws://127.0.0.1:4100/ws (plain, loopback-only) and wss://0.0.0.0:8443/ws (TLS, "
      "LAN-reachable)\n"
      "Identity fingerprint: ab:cd\n"
      "Pairing token: K7QX-M2PD\n"
      "Loopback authorization link: http://127.0.0.1:4100/pair?token=K7QX-M2PD\n";
  const Case cases[] = {
      {"a whole banner", {banner}, "K7QX-M2PD", 8443, true},
      {"a reused token", {"Pairing token: AB-CD (reused from previous run)\nwss://0.0.0.0:9/ws\n"}, "AB-CD", 9, true},
      {"cut in the middle of the token and the port",
       {"Pairing token: AB", "CD\nAdapter … wss://0.0.0.0:84", "43/ws\n"}, "ABCD", 8443, true},
      {"one byte at a time", {}, "K7QX-M2PD", 8443, true},
      {"the last line without its end", {"wss://0.0.0.0:8443/ws\nPairing token: T1"}, "T1", 8443, false},
      {"a port above 65535", {"wss://0.0.0.0:70000/ws\nPairing token: T\n"}, "T", std::nullopt, false},
      {"a port of zero", {"wss://0.0.0.0:0/ws\nPairing token: T\n"}, "T", std::nullopt, false},
      {"a port of twenty digits", {"wss://0.0.0.0:99999999999999999999/ws\n"}, std::nullopt, std::nullopt, false},
      {"no port digits", {"wss://0.0.0.0:/ws\n"}, std::nullopt, std::nullopt, false},
      {"no word on the token's line", {"Pairing token: \nnext-line\nwss://0.0.0.0:1/ws\n"}, std::nullopt, 1, false},
      {"the first banner counts", {"Pairing token: FIRST\nwss://0.0.0.0:1/ws\nPairing token: SECOND\n"}, "FIRST", 1,
       true},
      {"nothing", {"curl: (7) Failed to connect\n"}, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> chunks = c.chunks;
    if (chunks.empty())
      for (char ch : banner) chunks.emplace_back(1, ch);
    BannerScanner scanner;
    bool complete_early = false;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      scanner.feed(chunks[i]);
      // Never complete on half a token or half a port.
      if (i + 1 < chunks.size() && scanner.complete()) {
        EXPECT_EQ(scanner.token(), c.token);
        EXPECT_EQ(scanner.port(), c.port);
      }
      complete_early = scanner.complete();
    }
    EXPECT_EQ(complete_early, c.complete_before_finish);
    scanner.finish();
    EXPECT_EQ(scanner.token(), c.token);
    EXPECT_EQ(scanner.port(), c.port);
  }
}

TEST(RemoteInstallRules, FailuresAreClassifiedInOrder) {
  struct Case {
    std::uint32_t exit;
    std::string output;
    std::string expected;
  };
  const std::string out = "OUT\n";
  const Case cases[] = {
      {0, "Installing\n",
       "the install script finished but the Adapter's startup banner never showed up — it may have started and "
       "crashed right away, or its port may be blocked — install may have failed:\nInstalling\n"},
      // Exit status 0 goes first, whatever the output says.
      {0, "Permission denied\n",
       "the install script finished but the Adapter's startup banner never showed up — it may have started and "
       "crashed right away, or its port may be blocked — install may have failed:\nPermission denied\n"},
      {1, "mkdir: cannot create directory '/opt/x'\n",
       "No permission to install into the target directory on the remote machine (exit 1):\nmkdir: cannot create "
       "directory '/opt/x'\n"},
      {1, "Permission denied\ncurl: (7) Failed\n",
       "No permission to install into the target directory on the remote machine (exit 1):\nPermission "
       "denied\ncurl: (7) Failed\n"},
      {6, "curl: (6) Could not resolve host: dl.example\n",
       "The remote machine couldn't reach the download URL (this is a network/DNS problem on *that* machine, not this "
       "one) (exit 6):\ncurl: (6) Could not resolve host: dl.example\n"},
      {2, "ssh: Name or service not known\n",
       "The remote machine couldn't reach the download URL (this is a network/DNS problem on *that* machine, not this "
       "one) (exit 2):\nssh: Name or service not known\n"},
      {127, "sh: 1: curl: command not found\n",
       "`curl` isn't available on the remote machine, so the install script couldn't even start downloading (exit "
       "127):\nsh: 1: curl: command not found\n"},
      {127, "sh: 1: tar: command not found\n", "The install script exited with an error (exit 127):\nsh: 1: tar: command not found\n"},
      {3, "Unsupported OS: Plan9\n",
       "The remote machine's OS/architecture isn't one Corvane has a build for yet (exit 3):\nUnsupported OS: Plan9\n"},
      {3, "Unsupported architecture: sparc64\n",
       "The remote machine's OS/architecture isn't one Corvane has a build for yet (exit 3):\nUnsupported "
       "architecture: sparc64\n"},
      {9, out, "The install script exited with an error (exit 9):\nOUT\n"},
      {9, "", "The install script exited with an error (exit 9):\n"},
  };
  for (const auto& c : cases) {
    auto error = classify_install_failure(c.exit, c.output, false, 600s);
    EXPECT_EQ(error.message, c.expected);
  }
  // A time-out has no exit status to go by.
  EXPECT_EQ(classify_install_failure(0, "Downloading\n", true, 600s).message,
            "the install was still running after 600s and the Adapter's startup banner never showed up — install may "
            "have failed:\nDownloading\n");
  EXPECT_EQ(install_failure_message("why", "out").message, "why — install may have failed:\nout");
}

TEST(RemoteInstallRules, ShownOutputHidesTokensAndRepairsUtf8) {
  EXPECT_EQ(output_for_display("Pairing token: K7QX-M2PD (reused from previous run)\n"
                               "link: http://127.0.0.1:1/pair?token=K7QX-M2PD&x=1\n"
                               "bad \xff byte\n"),
            "Pairing token: [hidden] (reused from previous run)\n"
            "link: http://127.0.0.1:1/pair?token=[hidden]&x=1\n"
            "bad \xef\xbf\xbd byte\n");
  EXPECT_EQ(output_for_display("Pairing token:"), "Pairing token:");
}

TEST(RemoteInstallRules, KeptOutputIsCappedToItsHeadAndTail) {
  KeptOutput small;
  small.append("abc");
  small.append("def");
  EXPECT_EQ(small.text(), "abcdef");

  // 3 MiB in uneven chunks: the first and the last 512 KiB stay, byte for byte, with the count of what went between.
  std::string stream;
  for (std::size_t i = 0; stream.size() < 3 * 1024 * 1024; ++i) stream += std::to_string(i) + ",";
  KeptOutput big;
  for (std::size_t at = 0; at < stream.size(); at += 7919) big.append(std::string_view(stream).substr(at, 7919));
  const std::size_t half = kKeptOutputLimit / 2;
  const std::string marker =
      "\n[… " + std::to_string(stream.size() - 2 * half) + " bytes of output left out …]\n";
  EXPECT_EQ(big.text(), stream.substr(0, half) + marker + stream.substr(stream.size() - half));
}

// ---- Over a real sshd.

// One event loop for a whole test: the pooled connection and its SFTP session belong to the loop that made them.
class InstallLoop {
 public:
  InstallLoop() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~InstallLoop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> coro) {
    return asio::co_spawn(asio::make_strand(io_), std::move(coro), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// An sshd whose commands are run by a script: the SFTP subsystem is served, `uname` and `curl` do what the test wants.
class RemoteCommands : public ::testing::Test {
 protected:
  void start(const std::string& body) {
    env_.set("HOME", home_.path().string());
    script_ = (scratch_ / "force.sh").string();
    testing::write_file(script_,
                        "#!/bin/sh\n"
                        "case \"$SSH_ORIGINAL_COMMAND\" in\n"
                        "  /usr/lib/openssh/sftp-server) exec /usr/lib/openssh/sftp-server ;;\n"
                        "esac\n" + body);
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    // SHLVL keeps bash from reading the account's ~/.bashrc, as it does for every command sshd runs: the test
    // machine's takes seconds.
    sshd_ = std::make_unique<testing::SshServer>(
        testing::SshServerOptions{.extra_config = {"ForceCommand " + script_, "SetEnv SHLVL=1"}});
    RemoteMount mount;
    mount.host = "127.0.0.1";
    mount.port = sshd_->port();
    mount.username = sshd_->user();
    mount.private_key_path = sshd_->client_key().string();
    complete_remote_mount(mount, std::nullopt);
    register_remote_mount(*state_, mount);
    mount_ = mount;
  }
  // Once the state is gone, so is every SSH connection it made (a command cut off at its limit included).
  void expect_connections_end() {
    state_.reset();
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (ssh_driver_threads() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ssh_driver_threads(), 0u);
  }

  // Shell text that keeps the command running, noting its process for TearDown (the sshd does not end it).
  std::string hold() const { return "echo $$ >> " + (scratch_ / "pids").string() + "; exec sleep 600"; }

  void TearDown() override {
    expect_connections_end();
    sshd_.reset();
    // Commands the test left running on the server (its sshd does not end them).
    if (std::filesystem::exists(scratch_ / "pids"))
      for (std::istringstream in(testing::read_file(scratch_ / "pids")); in;) {
        int pid = 0;
        if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
      }
  }

  InstallLoop loop_;  // first: it outlives what runs on it
  testing::TempDir home_;
  testing::TempDir scratch_;
  testing::EnvGuard env_;
  std::string script_;
  std::unique_ptr<testing::SshServer> sshd_;
  std::shared_ptr<AppState> state_ = testing::make_test_state();
  RemoteMount mount_;
};

asio::awaitable<Result<RemoteCommandOutcome>> run_command(std::shared_ptr<VolumeState> state, RemoteMount mount,
                                                          std::string command, std::chrono::seconds limit) {
  co_return co_await run_remote_command(std::move(state), std::move(mount), std::move(command), limit);
}

asio::awaitable<Result<RemoteAdapterStatus>> detect(std::shared_ptr<VolumeState> state, std::string id,
                                                    std::chrono::seconds limit) {
  co_return co_await detect_remote_adapter(std::move(state), std::move(id), limit);
}

struct InstallRun {
  Result<RemoteInstallResult> result = std::unexpected(IoError::other("not run"));
  std::vector<InstallProgress> progress;
};

asio::awaitable<InstallRun> install(std::shared_ptr<VolumeState> state, std::string id, std::string base,
                                    InstallLimits limits) {
  auto [tx, rx] = make_channel<InstallProgress>();
  InstallRun run;
  auto installing = install_remote_adapter(std::move(state), std::move(id), std::move(base), std::move(tx), limits);
  run.result = co_await std::move(installing);
  for (;;) {
    auto receiving = rx.recv();
    auto event = co_await std::move(receiving);
    if (!event) break;
    run.progress.push_back(std::move(*event));
  }
  co_return run;
}

std::vector<std::string> steps(const std::vector<InstallProgress>& progress) {
  std::vector<std::string> out;
  for (const auto& p : progress) out.emplace_back(install_step_name(p.step));
  return out;
}

TEST_F(RemoteCommands, OutputErrorsAndExitStatusOfACommand) {
  start("exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n");
  struct Case {
    std::string command;
    std::string output;
    std::uint32_t exit;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; sleep 0.2; echo out2; exit 3", "out\nerr\nout2\n", 3},
      {"printf 'no end'", "no end", 0},
      {"true", "", 0},
  };
  for (const auto& c : cases) {
    auto outcome = loop_.run(run_command(state_, mount_, c.command, 30s));
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->output, c.output) << c.command;
    EXPECT_EQ(outcome->exit_status, c.exit) << c.command;
  }
  // Killed by a signal: the server reports no exit status.
  auto killed = loop_.run(run_command(state_, mount_, "kill -KILL $$", 30s));
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_EQ(killed->exit_status, 0u);

  auto status = loop_.run(detect(state_, "sftp://root@nowhere:22/", 30s));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "no such volume");
}

TEST_F(RemoteCommands, ACommandThatNeverAnswersTimesOut) {
  start(hold() + "\n");
  auto outcome = loop_.run(run_command(state_, mount_, "uname -s 2>/dev/null", 2s));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::TimedOut);
  EXPECT_EQ(outcome.error().message, "remote command timed out after 2s");

  auto status = loop_.run(detect(state_, mount_.id, 2s));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "remote command timed out after 2s");

  // The install's OS probe: its error as it stands, with no `failed` progress.
  auto run = loop_.run(install(state_, mount_.id, "http://127.0.0.1:1/adapter", {.command = 2s}));
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message, "remote command timed out after 2s");
  EXPECT_EQ(steps(run.progress), std::vector<std::string>{"probing_os"});
}

TEST_F(RemoteCommands, AnInstallThatNeverFinishesEndsAtItsLimit) {
  start("case \"$SSH_ORIGINAL_COMMAND\" in\n"
        "  uname*) echo Linux ;;\n"
        "  *) echo 'Downloading Pairing token: SECRET-TOK'; " + hold() + " ;;\n"
        "esac\n");
  // Connected first: the limit is the whole install's, and a connect on a busy machine may take a while.
  auto warm = loop_.run(run_command(state_, mount_, "uname", 60s));
  ASSERT_TRUE(warm) << warm.error().message;
  auto run = loop_.run(install(state_, mount_.id, "http://127.0.0.1:1/adapter", {.install = 10s}));
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message,
            "the install was still running after 10s and the Adapter's startup banner never showed up — install may "
            "have failed:\nDownloading Pairing token: [hidden]\n");
  EXPECT_EQ(steps(run.progress), (std::vector<std::string>{"probing_os", "downloading", "starting", "failed"}));
  EXPECT_EQ(run.progress.back().message, run.result.error().message);
}

}  // namespace remote_install_test
}  // namespace corvane

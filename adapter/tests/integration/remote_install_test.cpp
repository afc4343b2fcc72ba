// Detecting and installing the Adapter on the machine behind an SFTP volume, through the real binary. The "remote
// machine" is an sshd on the loopback whose commands run through a script: it logs each command, puts a folder of
// fake programs (uname, powershell, pgrep) first on the PATH to play a POSIX, Windows or unknown machine, and the
// install script comes from a loopback HTTP server. A successful install starts a second real `corvane-adapter`
// with a HOME and ports of its own, which the test then pairs with.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/adapter_process.hpp"
#include "kit/child.hpp"
#include "kit/files.hpp"
#include "kit/ports.hpp"
#include "kit/rpc_client.hpp"
#include "kit/sshd.hpp"
#include "kit/ws_client.hpp"

namespace corvane::testing {
namespace remote_install_it {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kUnknownOs =
    "Couldn't determine the remote machine's OS — it didn't respond like a recognized POSIX or Windows shell.";

void make_program(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 || read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos; }

class RemoteInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("corvane-rinst-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "site/adapter");
    make_program(root_ / "force.sh",
                 "case \"$SSH_ORIGINAL_COMMAND\" in\n"
                 "  /usr/lib/openssh/sftp-server) exec /usr/lib/openssh/sftp-server ;;\n"
                 "esac\n"
                 "R=" + root_.string() + "\n"
                 "printf '%s\\n' \"$SSH_ORIGINAL_COMMAND\" >> \"$R/commands.log\"\n"
                 "export PATH=\"$R/bin:$PATH\" HOME=\"$R\"\n"
                 // The connection drops under the install command: its server process is this script's parent.
                 "case \"$SSH_ORIGINAL_COMMAND\" in curl*) [ -e \"$R/drop\" ] && kill -KILL $PPID ;; esac\n"
                 "exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n");
    // Whether the Adapter runs there is the test's to say: the local one, in the same namespace, always would.
    make_program(root_ / "bin/pgrep", "[ -e \"" + (root_ / "running").string() + "\" ]\n");
    // SHLVL keeps bash from reading the account's ~/.bashrc, as it does for every command sshd runs: the test
    // machine's takes seconds, and detection has 8 s for each command.
    sshd_ = std::make_unique<SshServer>(
        SshServerOptions{.extra_config = {"ForceCommand " + (root_ / "force.sh").string(), "SetEnv SHLVL=1"}});

    http_port_ = free_port();
    std::string port = std::to_string(http_port_);
    std::string dir = (root_ / "site").string();
    http_pid_ = spawn_tied({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir, port},
                           {.output = "/dev/null"});
    ASSERT_EQ(wait_listening(http_pid_, http_port_, 20s), Listening::yes) << "the HTTP server did not start";
    base_url_ = "http://127.0.0.1:" + port + "/adapter";
    adapter_ = std::make_unique<AdapterProcess>(AdapterOptions{.env = {{"CORVANE_INSTALL_BASE_URL", base_url_}}});
    connect(*adapter_);
    volume_id_ = add_volume("127.0.0.1", sshd_->port());
  }

  void TearDown() override {
    if (HasFailure() && adapter_) {
      std::string out = adapter_->stdout_text() + adapter_->stderr_text();
      if (out.size() > 6000) out = out.substr(out.size() - 6000);
      std::fprintf(stderr, "--- the Adapter's output ---\n%s\n", out.c_str());
    }
    client_.reset();
    adapter_.reset();
    sshd_.reset();
    // What the install scripts left running: the remote Adapter is asked to stop, the rest is killed.
    if (fs::exists(root_ / "pids")) {
      std::istringstream in(read_file(root_ / "pids"));
      for (std::string kind; in >> kind;) {
        pid_t pid = 0;
        in >> pid;
        if (pid <= 0) continue;
        if (kind == "adapter") {
          ::kill(pid, SIGTERM);
          const auto deadline = std::chrono::steady_clock::now() + 20s;
          while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        }
        ::kill(pid, SIGKILL);
      }
    }
    if (http_pid_ > 0) {
      ::kill(http_pid_, SIGKILL);
      ::waitpid(http_pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void connect(AdapterProcess& adapter) {
    client_ = std::make_unique<WsClient>(adapter.port(), WsClient::Options{.target = "/ws?token=" + adapter.token()});
    ASSERT_TRUE(client_->connected());
    ASSERT_TRUE(client_->recv());  // drives.update of the session's start
  }

  std::string add_volume(const std::string& host, std::uint16_t port) {
    auto added = call("remote.add", R"({"protocol":"sftp","host":")" + host + R"(","port":)" + std::to_string(port) +
                                        R"(,"username":"root","privateKeyPath":")" + sshd_->client_key().string() +
                                        R"("})");
    EXPECT_TRUE(added.contains("result")) << bj::serialize(added);
    return "sftp://root@" + host + ":" + std::to_string(port) + "/";
  }

  // Sends a request; the notifications that arrive before its answer go to `notes`.
  bj::object call(const std::string& method, const std::string& params, std::vector<bj::object>* notes = nullptr) {
    EXPECT_TRUE(client_->send_text(rpc_request(++id_, method, params)));
    for (;;) {
      auto text = client_->recv(120s);
      if (!text) {
        ADD_FAILURE() << "no answer to " << method;
        return {};
      }
      auto value = bj::parse(*text).as_object();
      if (value.contains("id")) return value;
      if (notes) notes->push_back(std::move(value));
    }
  }

  struct Install {
    bj::object answer;
    std::vector<std::string> steps;     // of the progress notes before the answer, in order
    std::vector<std::string> messages;  // their messages
  };
  Install install(const std::string& volume_id) {
    Install run;
    std::vector<bj::object> notes;
    run.answer = call("remote.install_adapter", R"({"volumeId":")" + volume_id + R"("})", &notes);
    for (const auto& n : notes) {
      if (n.at("method") != "remote.install_progress") continue;
      const auto& p = n.at("params").as_object();
      EXPECT_EQ(p.at("volumeId"), bj::string_view(volume_id));
      EXPECT_EQ(p.size(), 3u);
      run.steps.emplace_back(p.at("step").as_string());
      run.messages.emplace_back(p.at("message").as_string());
    }
    return run;
  }
  static std::string error_of(const bj::object& answer) {
    if (!answer.contains("error")) return "(no error: " + bj::serialize(answer) + ")";
    EXPECT_EQ(answer.at("error").as_object().at("code"), -32001);
    return std::string(answer.at("error").as_object().at("message").as_string());
  }

  std::vector<std::string> commands() const {
    std::vector<std::string> lines;
    if (!fs::exists(root_ / "commands.log")) return lines;
    std::istringstream in(read_file(root_ / "commands.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void forget_commands() const { fs::remove(root_ / "commands.log"); }

  void play_windows() const {
    make_program(root_ / "bin/uname", "exit 1\n");
    make_program(root_ / "bin/powershell",
                 "case \"$3\" in\n"
                 "  'Write-Output WINDOWS_PROBE_OK') echo WINDOWS_PROBE_OK ;;\n"
                 "  'if (Get-Command corvane-adapter'*) echo INSTALLED=1; echo RUNNING=0 ;;\n"
                 "  iwr*) printf 'Corvane Local Adapter starting\\r\\nAdapter on ws://127.0.0.1:4100/ws and "
                 "wss://0.0.0.0:4443/ws (TLS)\\r\\nPairing token: WIN-TOKEN\\r\\n'; echo \"script $$\" >> \"" +
                     (root_ / "pids").string() + "\"; exec sleep 600 ;;\n"
                 "  *) exit 1 ;;\n"
                 "esac\n");
  }
  void play_unknown() const {
    make_program(root_ / "bin/uname", "exit 1\n");
    fs::remove(root_ / "bin/powershell");
  }
  void play_posix() const {
    fs::remove(root_ / "bin/uname");
    fs::remove(root_ / "bin/powershell");
  }
  void serve_script(const std::string& body) const { write_file(root_ / "site/adapter/install.sh", body); }

  fs::path root_;
  std::unique_ptr<SshServer> sshd_;
  pid_t http_pid_ = -1;
  std::uint16_t http_port_ = 0;
  std::string base_url_;
  std::unique_ptr<AdapterProcess> adapter_;
  std::unique_ptr<WsClient> client_;
  std::string volume_id_;
  long id_ = 0;
};

const std::string kDetectInstalled = "command -v corvane-adapter >/dev/null 2>&1 && echo INSTALLED=1 || echo INSTALLED=0";
const std::string kDetectRunning = "pgrep -f \"[c]orvane-adapter\" >/dev/null 2>&1 && echo RUNNING=1 || echo RUNNING=0";
const std::string kUname = "uname -s 2>/dev/null";
const std::string kWindowsProbe = "powershell -NoProfile -Command \"Write-Output WINDOWS_PROBE_OK\"";
const std::string kWindowsDetect =
    "powershell -NoProfile -Command \"if (Get-Command corvane-adapter -ErrorAction SilentlyContinue) {Write-Output "
    "'INSTALLED=1'} else {Write-Output 'INSTALLED=0'}; if (Get-Process corvane-adapter -ErrorAction SilentlyContinue) "
    "{Write-Output 'RUNNING=1'} else {Write-Output 'RUNNING=0'}\"";

TEST_F(RemoteInstall, DetectsTheOsAndTheAdapterWithTheExactProbes) {
  struct Case {
    std::string what;
    std::function<void()> setup;
    std::string status;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"posix, nothing there", [&] { play_posix(); }, R"({"installed":false,"os":"posix","running":false})",
       {kUname, kDetectInstalled, kDetectRunning}},
      {"posix, installed and running",
       [&] {
         make_program(root_ / "bin/corvane-adapter", "exit 0\n");
         write_file(root_ / "running", "");
       },
       R"({"installed":true,"os":"posix","running":true})", {kUname, kDetectInstalled, kDetectRunning}},
      {"a uname that prints any word", [&] { make_program(root_ / "bin/uname", "echo Plan9\n"); },
       R"({"installed":true,"os":"posix","running":true})", {kUname, kDetectInstalled, kDetectRunning}},
      {"windows", [&] { play_windows(); }, R"({"installed":true,"os":"windows","running":false})",
       {kUname, kWindowsProbe, kWindowsDetect}},
      {"neither", [&] { play_unknown(); }, R"({"installed":false,"os":"unknown","running":false})",
       {kUname, kWindowsProbe}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    forget_commands();
    auto answer = call("remote.detect_adapter", R"({"volumeId":")" + volume_id_ + R"("})");
    ASSERT_TRUE(answer.contains("result")) << bj::serialize(answer);
    EXPECT_EQ(answer.at("result"), bj::parse(c.status));
    EXPECT_EQ(commands(), c.commands);
  }

  auto missing = call("remote.detect_adapter", R"({"volumeId":"sftp://root@127.0.0.1:1/"})");
  EXPECT_EQ(error_of(missing), "no such volume");
  auto undecodable = call("remote.detect_adapter", R"({"volume":"x"})");
  ASSERT_TRUE(undecodable.contains("error"));
  EXPECT_EQ(undecodable.at("error").as_object().at("code"), -32602);
}

TEST_F(RemoteInstall, InstallStartsARemoteAdapterAndAnswersItsUrlAndToken) {
  const std::uint16_t remote_port = free_port();
  std::uint16_t remote_tls_port = free_port();
  while (remote_tls_port == remote_port) remote_tls_port = free_port();
  const std::string r = root_.string();
  // The new Adapter's output goes to a file that `tail` passes on: the command's output stays open as long as the
  // install's runs, as a real installer's would while its Adapter runs.
  serve_script("set -e\n"
               "echo \"script $$\" >> " + r + "/pids\n"
               "echo 'Fetching the Adapter…'\n"
               "ln -sf '" + bench_adapter_bin() + "' " + r + "/bin/corvane-adapter\n"
               "mkdir -p " + r + "/remote-home\n"
               "HOME=" + r + "/remote-home CORVANE_ADAPTER_PORT=" + std::to_string(remote_port) +
               " CORVANE_ADAPTER_TLS_PORT=" + std::to_string(remote_tls_port) +
               " NO_COLOR=1 setsid corvane-adapter > " + r + "/remote.log 2>&1 < /dev/null &\n"
               "echo \"adapter $!\" >> " + r + "/pids\n"
               "tail -n +1 -f " + r + "/remote.log &\n"
               "echo \"tail $!\" >> " + r + "/pids\n"
               "wait\n");
  forget_commands();
  auto run = install(volume_id_);
  ASSERT_TRUE(run.answer.contains("result")) << bj::serialize(run.answer);
  const std::string remote_token = banner_token(read_file(root_ / "remote.log"));
  ASSERT_FALSE(remote_token.empty());
  EXPECT_EQ(run.answer.at("result"),
            bj::parse(R"({"token":")" + remote_token + R"(","url":"wss://127.0.0.1:)" +
                      std::to_string(remote_tls_port) + R"(/ws"})"));
  EXPECT_EQ(run.steps, (std::vector<std::string>{"probing_os", "downloading", "starting", "done"}));
  EXPECT_EQ(run.messages, (std::vector<std::string>{"Checking the remote machine's OS…",
                                                    "Downloading the Adapter onto the remote machine…",
                                                    "Starting the Adapter and waiting for it to report ready…",
                                                    "Adapter installed and reachable."}));
  EXPECT_EQ(commands(), (std::vector<std::string>{kUname, "curl -fsSL '" + base_url_ + "/install.sh' | sh"}));
  // The token of the answer pairs with the Adapter that now runs there (its banner comes before its listeners).
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!can_connect(remote_port) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  WsClient remote(remote_port, WsClient::Options{.target = "/ws?token=" + remote_token});
  ASSERT_TRUE(remote.connected());
  auto first = remote.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(bj::parse(*first).as_object().at("method"), "drives.update");
  // The token never reached the local Adapter's log.
  EXPECT_EQ((adapter_->stdout_text() + adapter_->stderr_text()).find(remote_token), std::string::npos);

  forget_commands();
  auto detected = call("remote.detect_adapter", R"({"volumeId":")" + volume_id_ + R"("})");
  EXPECT_EQ(detected.at("result").as_object().at("installed"), true);
}

TEST_F(RemoteInstall, EachFailureOfTheScriptIsNamed) {
  struct Case {
    std::string script;
    std::string message;
  };
  const Case cases[] = {
      {"echo 'Installed, starting'\necho 'Pairing token: SECRET-TOK-1'\nexit 0\n",
       "the install script finished but the Adapter's startup banner never showed up — it may have started and "
       "crashed right away, or its port may be blocked — install may have failed:\nInstalled, starting\nPairing "
       "token: [hidden]\n"},
      {"echo 'Creating /opt/corvane'\necho \"mkdir: cannot create directory '/opt/corvane': Permission denied\" >&2\n"
       "exit 1\n",
       "No permission to install into the target directory on the remote machine (exit 1):\nCreating "
       "/opt/corvane\nmkdir: cannot create directory '/opt/corvane': Permission denied\n"},
      {"echo 'curl: (6) Could not resolve host: dl.example' >&2\nexit 6\n",
       "The remote machine couldn't reach the download URL (this is a network/DNS problem on *that* machine, not this "
       "one) (exit 6):\ncurl: (6) Could not resolve host: dl.example\n"},
      {"echo 'sh: 3: curl: command not found' >&2\nexit 127\n",
       "`curl` isn't available on the remote machine, so the install script couldn't even start downloading (exit "
       "127):\nsh: 3: curl: command not found\n"},
      {"echo 'Unsupported architecture: sparc64'\nexit 3\n",
       "The remote machine's OS/architecture isn't one Corvane has a build for yet (exit 3):\nUnsupported "
       "architecture: sparc64\n"},
      {"echo 'checksum mismatch'\nexit 9\n", "The install script exited with an error (exit 9):\nchecksum mismatch\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    serve_script(c.script);
    auto run = install(volume_id_);
    EXPECT_EQ(error_of(run.answer), c.message);
    ASSERT_FALSE(run.steps.empty());
    EXPECT_EQ(run.steps.back(), "failed");
    EXPECT_EQ(run.messages.back(), c.message);
    const bool starting = c.script.find("Pairing token:") != std::string::npos;
    EXPECT_EQ(run.steps, starting ? (std::vector<std::string>{"probing_os", "downloading", "starting", "failed"})
                                  : (std::vector<std::string>{"probing_os", "downloading", "failed"}));
  }
  const std::string log = adapter_->stdout_text() + adapter_->stderr_text();
  EXPECT_EQ(log.find("SECRET-TOK-1"), std::string::npos);
}

TEST_F(RemoteInstall, WindowsInstallRunsThePowershellCommand) {
  play_windows();
  forget_commands();
  auto run = install(volume_id_);
  ASSERT_TRUE(run.answer.contains("result")) << bj::serialize(run.answer);
  EXPECT_EQ(run.answer.at("result"), bj::parse(R"({"token":"WIN-TOKEN","url":"wss://127.0.0.1:4443/ws"})"));
  EXPECT_EQ(run.steps, (std::vector<std::string>{"probing_os", "downloading", "starting", "done"}));
  EXPECT_EQ(commands(),
            (std::vector<std::string>{kUname, kWindowsProbe,
                                      "powershell -NoProfile -Command \"iwr '" + base_url_ +
                                          "/install.ps1' -UseBasicParsing | iex\""}));
}

TEST_F(RemoteInstall, RefusalsBeforeTheScriptRuns) {
  // An unknown machine: the probes ran, the install did not.
  play_unknown();
  forget_commands();
  auto unknown = install(volume_id_);
  EXPECT_EQ(error_of(unknown.answer), kUnknownOs);
  EXPECT_EQ(unknown.steps, (std::vector<std::string>{"probing_os", "failed"}));
  EXPECT_EQ(unknown.messages.back(), kUnknownOs);
  EXPECT_EQ(commands(), (std::vector<std::string>{kUname, kWindowsProbe}));

  // A loopback base URL for a volume on another machine: the help, and not one command (the host is never reached).
  play_posix();
  forget_commands();
  const std::string elsewhere = add_volume("10.255.255.1", 22);
  auto far = install(elsewhere);
  const std::string help = error_of(far.answer);
  EXPECT_NE(help.find("CORVANE_INSTALL_BASE_URL"), std::string::npos) << help;
  EXPECT_NE(help.find(base_url_), std::string::npos) << help;
  EXPECT_NE(help.find("10.255.255.1"), std::string::npos) << help;
  EXPECT_EQ(far.steps, (std::vector<std::string>{"probing_os", "failed"}));
  EXPECT_EQ(far.messages.back(), help);
  EXPECT_TRUE(commands().empty());

  auto missing = install("sftp://root@127.0.0.1:1/");
  EXPECT_EQ(error_of(missing.answer), "no such volume");
  EXPECT_TRUE(missing.steps.empty());

  // The SSH connection drops under the install command.
  write_file(root_ / "drop", "");
  serve_script("echo never\n");
  auto dropped = install(volume_id_);
  const std::string dropped_text = error_of(dropped.answer);
  // Killing the server's session process may close the command's channel a moment before the connection itself is
  // seen to end; either way the install fails and says so, never "done".
  EXPECT_TRUE(dropped_text.starts_with("Couldn't reach or run commands on the remote machine over SSH: ") ||
              dropped_text.starts_with("the install script finished but the Adapter's startup banner never showed up"))
      << dropped_text;
  ASSERT_FALSE(dropped.steps.empty());
  EXPECT_EQ(dropped.steps.back(), "failed");
  EXPECT_EQ(dropped.messages.back(), dropped_text);
}

TEST_F(RemoteInstall, APlainHttpBaseUrlElsewhereIsRefused) {
  client_.reset();
  adapter_.reset();
  adapter_ = std::make_unique<AdapterProcess>(
      AdapterOptions{.env = {{"CORVANE_INSTALL_BASE_URL", "http://user:s3cret-pw@get.example/adapter"}}});
  connect(*adapter_);
  add_volume("127.0.0.1", sshd_->port());
  forget_commands();
  auto run = install(volume_id_);
  const std::string text = error_of(run.answer);
  EXPECT_NE(text.find("must be an https:// URL"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
  EXPECT_EQ(run.steps, (std::vector<std::string>{"probing_os", "failed"}));
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ((adapter_->stdout_text() + adapter_->stderr_text()).find("s3cret-pw"), std::string::npos);
}

}  // namespace remote_install_it
}  // namespace corvane::testing

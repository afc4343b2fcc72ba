// The browser terminal through the real Adapter: a local shell on a pseudo-terminal and a remote shell on a real
// sshd, admission, sizes, the end of a shell, and what a closed socket or a slow client leaves behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/adapter_process.hpp"
#include "kit/http_client.hpp"
#include "kit/sshd.hpp"
#include "kit/url_text.hpp"
#include "kit/ws_client.hpp"
#include "volume_session.hpp"

namespace corvane::testing {
namespace terminal_it {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kForeignOrigin = "http://evil.example";

// One terminal: everything it printed, the text frames it sent, whether it said it exited.
class Term {
 public:
  Term(std::uint16_t port, const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
       bool tls = false)
      : ws_(port, WsClient::Options{.target = target, .headers = std::move(headers), .tls = tls}) {}

  bool connected() const { return ws_.connected(); }
  int refused_status() const { return ws_.refused_status(); }
  bool closed() const { return ws_.closed(); }
  const std::string& output() const { return output_; }
  const std::vector<std::string>& texts() const { return texts_; }
  bool exited() const {
    for (const auto& t : texts_)
      if (t == R"({"exited":true})") return true;
    return false;
  }

  void type(const std::string& keys) { ASSERT_TRUE(ws_.send_binary(keys)); }
  void send_text(const std::string& text) { ASSERT_TRUE(ws_.send_text(text)); }
  void resize(int cols, int rows) {
    send_text(R"({"resize":{"cols":)" + std::to_string(cols) + R"(,"rows":)" + std::to_string(rows) + "}}");
  }
  // Takes messages until `done` holds or the socket ends; false when the deadline passed first.
  template <class Done>
  bool until(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
      if (ws_.closed() || Clock::now() > deadline) return done();
      auto m = ws_.recv_message(std::chrono::milliseconds(200));
      if (!m) continue;
      if (m->text)
        texts_.push_back(m->data);
      else
        output_ += m->data;
    }
    return true;
  }
  bool wait_output(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return until([&] { return output_.find(needle) != std::string::npos; }, limit);
  }
  bool wait_end(std::chrono::seconds limit = std::chrono::seconds(30)) {
    return until([&] { return ws_.closed(); }, limit);
  }
  // The value printed after "{key}=" (digits), once it has come.
  std::optional<long> wait_value(const std::string& key) {
    std::regex re(key + "=([0-9]+)");
    std::smatch m;
    if (!until([&] { return std::regex_search(output_, m, re); })) return std::nullopt;
    return std::stol(m[1].str());
  }
  void close() { ws_.close(); }
  WsClient& ws() { return ws_; }

 private:
  WsClient ws_;
  std::string output_;
  std::vector<std::string> texts_;
};

// What /proc says about a process.
std::set<std::string> fds_of(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    out.insert(fs::read_symlink(e.path(), lec).string());
  }
  return out;
}
std::size_t fd_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}
long status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}
// The children of every thread of the process.
std::string children_of(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "children");
    std::string s;
    std::getline(in, s);
    out += s;
  }
  return out;
}
// Gone, or a zombie left for whoever adopted it.
bool process_ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return true;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X');
}
long long write_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value)
    if (key == "wchar:") return value;
  return -1;
}

template <class Cond>
bool eventually(Cond cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The count once it has held still for a second: a terminal's socket and pseudo-terminal close a little after its
// shell has gone, later still on a busy machine.
std::size_t settled_fd_count(pid_t pid) {
  auto count = fd_count(pid);
  for (auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto now = fd_count(pid);
    if (now == count) break;
    count = now;
  }
  return count;
}

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    AdapterOptions options;
    options.env["SHELL"] = "/bin/bash";
    adapter_ = std::make_unique<AdapterProcess>(options);
  }
  void TearDown() override {
    if (HasFailure() && adapter_) {
      const std::string out = adapter_->stdout_text() + adapter_->stderr_text();
      std::size_t from = out.find("ERROR: AddressSanitizer");
      if (from == std::string::npos) from = out.size() > 6000 ? out.size() - 6000 : 0;
      std::fprintf(stderr, "--- the Adapter's output ---\n%s\n", out.substr(from, 12000).c_str());
    }
  }
  std::string target(const std::optional<std::string>& path = std::nullopt) const {
    std::string t = "/terminal?token=" + adapter_->token();
    if (path) t += "&path=" + query_value(*path);
    return t;
  }
  std::unique_ptr<AdapterProcess> adapter_;
};

TEST_F(Terminal, AdmissionRefusesAForeignOriginFirstThenAMissingOrWrongToken) {
  struct Case {
    const char* name;
    std::string target;
    std::optional<std::string> origin;
    int status;
  };
  const std::string good = "/terminal?token=" + adapter_->token();
  for (const auto& c : std::vector<Case>{
           {"foreign origin, right token", good, kForeignOrigin, 403},
           {"foreign origin, no token", "/terminal", kForeignOrigin, 403},
           {"no token", "/terminal", std::nullopt, 401},
           {"wrong token", "/terminal?token=wrong", std::nullopt, 401},
           {"empty token", "/terminal?token=", std::nullopt, 401},
           {"wrong token, allowed origin", "/terminal?token=wrong", "http://localhost:5173", 401},
       }) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    Term term(adapter_->port(), c.target, headers);
    EXPECT_FALSE(term.connected()) << c.name;
    EXPECT_EQ(term.refused_status(), c.status) << c.name;
    // Without the upgrade the same order holds.
    auto plain = http(adapter_->port(), HttpCall{.target = c.target, .headers = headers});
    EXPECT_EQ(plain.status, c.status) << c.name;
    EXPECT_EQ(plain.body, "") << c.name;
  }
  // Nothing was started for any of them.
  EXPECT_EQ(children_of(adapter_->pid()), "");
  Term ok(adapter_->port(), good, {{"Origin", "http://localhost:5173"}});
  EXPECT_TRUE(ok.connected());
}

TEST_F(Terminal, StartsAt80By24AndFollowsResizeMessages) {
  Term term(adapter_->port(), target());
  ASSERT_TRUE(term.connected());
  term.type("stty size; echo size-$((40+2))\n");
  ASSERT_TRUE(term.wait_output("size-42")) << term.output();
  EXPECT_NE(term.output().find("24 80"), std::string::npos) << term.output();

  term.resize(120, 40);
  // Keystrokes in a text frame are not input; a size past 16 bits is no size.
  term.send_text("echo typed-as-text-$((1+1))\n");
  term.send_text(R"({"resize":{"cols":70000,"rows":10}})");
  term.send_text(R"({"resize":{"cols":30}})");
  term.type("stty size; echo after-$((40+3))\n");
  ASSERT_TRUE(term.wait_output("after-43")) << term.output();
  EXPECT_NE(term.output().find("40 120"), std::string::npos) << term.output();
  EXPECT_EQ(term.output().find("typed-as-text-2"), std::string::npos);
  EXPECT_EQ(term.output().find("10 70000"), std::string::npos);
}

TEST_F(Terminal, ExitSaysExitedEndsTheSocketAndReapsTheShell) {
  Term term(adapter_->port(), target());
  ASSERT_TRUE(term.connected());
  term.type("echo pid=$$\n");
  auto shell = term.wait_value("pid");
  ASSERT_TRUE(shell);
  term.type("exit 3\n");
  ASSERT_TRUE(term.wait_end()) << term.output();
  ASSERT_FALSE(term.texts().empty());
  EXPECT_EQ(term.texts().back(), R"({"exited":true})");
  EXPECT_TRUE(eventually([&] { return children_of(adapter_->pid()).empty(); })) << children_of(adapter_->pid());
  EXPECT_TRUE(process_ended(static_cast<pid_t>(*shell)));
}

// A shell whose background job keeps the terminal's slave open: the shell's exit still ends the terminal.
TEST_F(Terminal, ExitEndsTheTerminalWhileABackgroundJobHoldsTheTerminal) {
  Term term(adapter_->port(), target());
  ASSERT_TRUE(term.connected());
  term.type("set +m; trap '' HUP; sleep 1000 & echo job=$!\n");
  auto job = term.wait_value("job");
  ASSERT_TRUE(job);
  term.type("exit\n");
  ASSERT_TRUE(term.wait_end()) << term.output();
  EXPECT_TRUE(term.exited());
  // The job ignores SIGHUP and stays in the shell's process group: it is killed after the grace period.
  EXPECT_TRUE(eventually([&] { return process_ended(static_cast<pid_t>(*job)); }));
  EXPECT_TRUE(eventually([&] { return children_of(adapter_->pid()).empty(); }));
}

TEST_F(Terminal, ClosingTheSocketEndsShellAndJobsAndLeavesNothingBehind) {
  const pid_t adapter = adapter_->pid();
  // One terminal first, so that the pools the service starts lazily are up before the baseline is taken.
  {
    Term warm(adapter_->port(), target());
    warm.type("exit\n");
    ASSERT_TRUE(warm.wait_end());
  }
  ASSERT_TRUE(eventually([&] { return children_of(adapter).empty(); }));
  const auto fds_before = settled_fd_count(adapter);
  const auto threads_before = status_field(adapter, "Threads");

  struct Case {
    const char* name;
    const char* setup;  // prints job=<pid>
  };
  for (const auto& c : std::vector<Case>{
           {"job under job control", "sleep 1000 & echo job=$!\n"},
           {"shell and job ignore SIGHUP", "set +m; trap '' HUP; sleep 1000 & echo job=$!\n"},
           {"job holds the slave in its own session", "setsid sleep 1000 </dev/null & echo job=$!\n"},
       }) {
    SCOPED_TRACE(c.name);
    auto term = std::make_unique<Term>(adapter_->port(), target());
    ASSERT_TRUE(term->connected());
    term->type("echo shell=$$\n");
    auto shell = term->wait_value("shell");
    ASSERT_TRUE(shell);
    term->type(c.setup);
    auto job = term->wait_value("job");
    ASSERT_TRUE(job);
    EXPECT_NE(children_of(adapter), "");
    const std::string term_output = term->output();
    term->close();
    term.reset();

    EXPECT_TRUE(eventually([&] { return process_ended(static_cast<pid_t>(*shell)); }));
    EXPECT_TRUE(eventually([&] { return children_of(adapter).empty(); })) << children_of(adapter);
    EXPECT_TRUE(eventually([&] { return fd_count(adapter) == fds_before; }))
        << fd_count(adapter) << " descriptors, " << fds_before << " before";
    EXPECT_TRUE(eventually([&] { return status_field(adapter, "Threads") == threads_before; }));
    for (const auto& fd : fds_of(adapter)) EXPECT_EQ(fd.find("/dev/pts/"), std::string::npos) << fd;
    EXPECT_EQ(fds_of(adapter).count("/dev/ptmx"), 0u);
    if (std::string(c.name) != "job holds the slave in its own session") {
      EXPECT_TRUE(eventually([&] { return process_ended(static_cast<pid_t>(*job)); })) << term_output;
    } else {
      ::kill(static_cast<pid_t>(*job), SIGKILL);
    }
  }
}

// Closing a terminal hangs it up: a job that asked to survive the hangup (`nohup`, SIGHUP ignored in a group of its
// own) goes on, a plain background job is gone, and nothing of the terminal stays in the Adapter.
TEST_F(Terminal, ClosingTheSocketLeavesANohupJobRunningAndEndsAPlainOne) {
  const pid_t adapter = adapter_->pid();
  {
    Term warm(adapter_->port(), target());
    warm.type("exit\n");
    ASSERT_TRUE(warm.wait_end());
  }
  ASSERT_TRUE(eventually([&] { return children_of(adapter).empty(); }));
  const auto fds_before = settled_fd_count(adapter);
  const auto threads_before = status_field(adapter, "Threads");

  // nohup writes "nohup.out" where it runs: a folder of the test's own.
  const fs::path folder = adapter_->home() / "nohup-folder";
  fs::create_directories(folder);
  std::optional<pid_t> survivor;
  struct Cleanup {
    std::optional<pid_t>& pid;
    ~Cleanup() {
      if (pid) ::kill(*pid, SIGKILL);
    }
  } cleanup{survivor};

  auto term = std::make_unique<Term>(adapter_->port(), target(folder.string()));
  ASSERT_TRUE(term->connected());
  term->type("echo shell=$$\n");
  auto shell = term->wait_value("shell");
  ASSERT_TRUE(shell);
  term->type("nohup sleep 1000 & echo kept=$!\n");
  auto kept = term->wait_value("kept");
  ASSERT_TRUE(kept);
  survivor = static_cast<pid_t>(*kept);
  term->type("sleep 1000 & echo plain=$!\n");
  auto plain = term->wait_value("plain");
  ASSERT_TRUE(plain);
  // nohup has set SIGHUP to ignored once the job runs sleep.
  ASSERT_TRUE(eventually([&] {
    std::ifstream in("/proc/" + std::to_string(*kept) + "/comm");
    std::string comm;
    std::getline(in, comm);
    return comm == "sleep";
  }));
  term->close();
  term.reset();

  EXPECT_TRUE(eventually([&] { return process_ended(static_cast<pid_t>(*shell)); }));
  EXPECT_TRUE(eventually([&] { return process_ended(static_cast<pid_t>(*plain)); }));
  EXPECT_TRUE(eventually([&] { return children_of(adapter).empty(); })) << children_of(adapter);
  EXPECT_TRUE(eventually([&] { return fd_count(adapter) == fds_before; }))
      << fd_count(adapter) << " descriptors, " << fds_before << " before";
  EXPECT_TRUE(eventually([&] { return status_field(adapter, "Threads") == threads_before; }));
  for (const auto& fd : fds_of(adapter)) EXPECT_EQ(fd.find("/dev/pts/"), std::string::npos) << fd;
  // The shell is reaped last, after the SIGKILL of what did not ask to survive: with no child left, the terminal's
  // end is over, and the nohup job still runs.
  EXPECT_FALSE(process_ended(static_cast<pid_t>(*kept)));
}

TEST_F(Terminal, FloodToAClientThatStopsReadingHoldsTheShellBack) {
  Term term(adapter_->port(), target());
  ASSERT_TRUE(term.connected());
  term.type("echo shell=$$\n");
  auto shell = term.wait_value("shell");
  ASSERT_TRUE(shell);
  const long rss_before = status_field(adapter_->pid(), "VmRSS");
  term.type("exec yes flood-flood-flood-flood-flood-flood-flood-flood\n");
  // Some output flows, then the client stops reading.
  ASSERT_TRUE(term.until([&] { return term.output().size() > (1u << 20); }));
  const auto taken = term.output().size();

  // `yes` comes to a standstill: its writes stop growing (not for a moment but for a good many looks in a row).
  const pid_t yes = static_cast<pid_t>(*shell);
  long long last = -1;
  int still = 0;
  auto held = eventually(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto now = write_count(yes);
        still = now == last ? still + 1 : 0;
        last = now;
        return still >= 20;
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(held) << "yes kept writing: " << last << " bytes";
  // What is on the way is the sockets' buffers, the terminal's and a few chunks: far less than a free-running yes.
  EXPECT_LT(last - static_cast<long long>(taken), 48ll << 20);
  const long rss_after = status_field(adapter_->pid(), "VmRSS");
  EXPECT_LT(rss_after - rss_before, 32 * 1024) << rss_before << " kB before, " << rss_after << " kB after";

  // Reading again lets it go on.
  ASSERT_TRUE(term.until([&] { return term.output().size() > taken + (8u << 20); }, std::chrono::seconds(60)));
  term.close();
  EXPECT_TRUE(eventually([&] { return children_of(adapter_->pid()).empty(); }));
}

TEST_F(Terminal, WorkingDirectoryWithQuotesSpacesAndDollarSigns) {
  auto dir = adapter_->home() / "it's a \"dir\" $HOME `x`";
  fs::create_directories(dir);
  Term term(adapter_->port(), target(dir.string()));
  ASSERT_TRUE(term.connected());
  term.type("pwd; echo done-$((1+1))\n");
  ASSERT_TRUE(term.wait_output("done-2")) << term.output();
  EXPECT_NE(term.output().find(dir.string() + "\r\n"), std::string::npos) << term.output();
  term.close();
}

// A terminal over a plain connection runs on a loop of its own, over TLS on the connection's strand: both behave the
// same, from the first size to the end message.
TEST_F(Terminal, PlainAndTlsConnectionsGiveTheSameTerminal) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Term term(tls ? adapter_->tls_port() : adapter_->port(), target(), {}, tls);
    ASSERT_TRUE(term.connected());
    term.type("stty size; echo first-$((1+1))\n");
    ASSERT_TRUE(term.wait_output("first-2")) << term.output();
    EXPECT_NE(term.output().find("24 80"), std::string::npos) << term.output();
    term.resize(100, 30);
    term.type("stty size; printf 'x%.0s' $(seq 1 100000); echo; echo second-$((2+1))\n");
    ASSERT_TRUE(term.wait_output("second-3")) << term.output().size();
    EXPECT_NE(term.output().find("30 100"), std::string::npos);
    EXPECT_NE(term.output().find(std::string(100000, 'x')), std::string::npos);
    term.type("exit\n");
    ASSERT_TRUE(term.wait_end());
    EXPECT_EQ(term.texts(), std::vector<std::string>{R"({"exited":true})"});
  }
  EXPECT_TRUE(eventually([&] { return children_of(adapter_->pid()).empty(); }));
}

// Each terminal is served apart from the others: input reaches only its own shell, output comes back only on its own
// socket, and one ending leaves the other as it was.
TEST_F(Terminal, TerminalsSideBySideKeepToThemselvesAndOneEndingLeavesTheOther) {
  std::vector<std::unique_ptr<Term>> terms;
  std::vector<long> shells;
  for (int i = 0; i < 3; ++i) {
    terms.push_back(std::make_unique<Term>(adapter_->port(), target()));
    ASSERT_TRUE(terms.back()->connected());
  }
  // Typed in turns, so that each one's keystrokes are in flight while the others' are.
  for (int i = 0; i < 3; ++i) terms[i]->type("echo shell=$$; echo mark-" + std::to_string(i) + "-$((6*7))\n");
  for (int i = 0; i < 3; ++i) {
    auto shell = terms[i]->wait_value("shell");
    ASSERT_TRUE(shell);
    shells.push_back(*shell);
    ASSERT_TRUE(terms[i]->wait_output("mark-" + std::to_string(i) + "-42")) << terms[i]->output();
  }
  EXPECT_EQ(std::set<long>(shells.begin(), shells.end()).size(), 3u);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      if (i != j) {
        EXPECT_EQ(terms[i]->output().find("mark-" + std::to_string(j) + "-42"), std::string::npos);
      }
    }

  terms[0]->type("exit\n");
  ASSERT_TRUE(terms[0]->wait_end());
  EXPECT_TRUE(terms[0]->exited());
  terms[1]->close();
  EXPECT_TRUE(eventually([&] { return process_ended(static_cast<pid_t>(shells[1])); }));
  EXPECT_FALSE(process_ended(static_cast<pid_t>(shells[2])));
  terms[2]->type("echo still-$((20+1))\n");
  ASSERT_TRUE(terms[2]->wait_output("still-21")) << terms[2]->output();
  EXPECT_FALSE(terms[2]->closed());
  terms[2]->type("exit\n");
  ASSERT_TRUE(terms[2]->wait_end());
  EXPECT_TRUE(terms[2]->exited());
  EXPECT_TRUE(eventually([&] { return children_of(adapter_->pid()).empty(); }));
}

// A stop of the service with terminals open ends them, their shells with them, and the service still ends cleanly.
TEST_F(Terminal, StoppingTheServiceEndsOpenTerminalsAndTheirShells) {
  struct Case {
    const char* name;
    const char* setup;  // prints ready
  };
  const std::vector<Case> cases{
      {"idle shell", "echo re''ady\n"},
      {"shell ignoring SIGHUP", "trap '' HUP; echo re''ady\n"},
      {"shell busy printing", "echo re''ady; exec yes busy-busy-busy\n"},
  };
  std::vector<std::unique_ptr<Term>> terms;
  std::vector<long> shells;
  for (const auto& c : cases) {
    terms.push_back(std::make_unique<Term>(adapter_->port(), target()));
    ASSERT_TRUE(terms.back()->connected()) << c.name;
    terms.back()->type("echo shell=$$\n");
    auto shell = terms.back()->wait_value("shell");
    ASSERT_TRUE(shell) << c.name;
    shells.push_back(*shell);
    terms.back()->type(c.setup);
    ASSERT_TRUE(terms.back()->wait_output("ready")) << c.name;
  }
  adapter_->send_signal(SIGTERM);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(terms[i]->wait_end()) << cases[i].name;
    EXPECT_TRUE(eventually([&] { return process_ended(static_cast<pid_t>(shells[i])); })) << cases[i].name;
  }
  auto status = adapter_->wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

TEST_F(Terminal, StartFailuresAreToldInBand) {
  auto file = adapter_->home() / "plain-file";
  std::ofstream(file) << "x";
  struct Case {
    std::string path;
    std::string notice;
  };
  for (const auto& c : std::vector<Case>{
           {(adapter_->home() / "missing").string(),
            "\r\n[failed to start a shell: cannot enter the folder: No such file or directory]\r\n"},
           {file.string(), "\r\n[failed to start a shell: cannot enter the folder: Not a directory]\r\n"},
           {"git-ref://main@/repo", "\r\n[Can't open a terminal in a virtual git branch view.]\r\n"},
           {"s3://key@127.0.0.1:9/bucket", "\r\n[no connection registered for this endpoint]\r\n"},
       }) {
    Term term(adapter_->port(), target(c.path));
    ASSERT_TRUE(term.connected()) << c.path;
    ASSERT_TRUE(term.wait_end()) << c.path;
    EXPECT_EQ(term.texts(), std::vector<std::string>{c.notice}) << c.path;
    EXPECT_EQ(term.output(), "") << c.path;
  }
  EXPECT_TRUE(eventually([&] { return children_of(adapter_->pid()).empty(); }));
}

TEST(TerminalShell, AShellThatCannotBeExecutedIsToldInBand) {
  AdapterOptions options;
  options.env["SHELL"] = "/nonexistent/shell";
  AdapterProcess adapter(options);
  Term term(adapter.port(), "/terminal?token=" + adapter.token());
  ASSERT_TRUE(term.connected());
  ASSERT_TRUE(term.wait_end());
  EXPECT_EQ(term.texts(),
            std::vector<std::string>{"\r\n[failed to start a shell: /nonexistent/shell: No such file or directory]\r\n"});
}

// ---- remote shells on a real sshd

class RemoteTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd_ = std::make_unique<SshServer>();
    adapter_ = std::make_unique<AdapterProcess>();
    session_.open(*adapter_);
    base_ = "sftp://root@127.0.0.1:" + std::to_string(sshd_->port());
    auto added = session_.call("remote.add", R"({"protocol":"sftp","host":"127.0.0.1","port":)" +
                                                 std::to_string(sshd_->port()) + R"(,"username":"root","privateKeyPath":)" +
                                                 json_string(sshd_->client_key().string()) + "}");
    ASSERT_TRUE(added.contains("result")) << boost::json::serialize(added);
  }
  void TearDown() override {
    if (HasFailure() && adapter_) {
      const std::string out = adapter_->stdout_text() + adapter_->stderr_text();
      std::size_t from = out.size() > 6000 ? out.size() - 6000 : 0;
      std::fprintf(stderr, "--- the Adapter's output ---\n%s\n", out.substr(from).c_str());
    }
    adapter_.reset();
    sshd_.reset();
  }
  std::string target(const std::string& url) const {
    return "/terminal?token=" + adapter_->token() + "&path=" + query_value(url);
  }

  std::unique_ptr<SshServer> sshd_;
  std::unique_ptr<AdapterProcess> adapter_;
  VolumeSession session_;
  std::string base_;
};

TEST_F(RemoteTerminal, ShellStartsInTheFolderFollowsResizeAndSaysExited) {
  auto dir = sshd_->dir() / "files" / "it's here";
  fs::create_directories(dir);
  Term term(adapter_->port(), target(base_ + dir.string()));
  ASSERT_TRUE(term.connected());
  term.type("pwd; stty size; echo mark-$((40+2))\n");
  ASSERT_TRUE(term.wait_output("mark-42")) << term.output();
  EXPECT_NE(term.output().find(dir.string() + "\r\n"), std::string::npos) << term.output();
  EXPECT_NE(term.output().find("24 80"), std::string::npos) << term.output();
  term.resize(100, 30);
  // The window change and the next line travel separately: look until the shell has seen it.
  bool resized = false;
  for (int i = 0; i < 50 && !resized; ++i) {
    term.type("stty size; echo look-$((" + std::to_string(i) + "+1000))\n");
    ASSERT_TRUE(term.wait_output("look-" + std::to_string(i + 1000)));
    resized = term.output().find("30 100") != std::string::npos;
  }
  EXPECT_TRUE(resized) << term.output();

  // A second terminal on the same volume shares the connection; ending one leaves the other running.
  Term second(adapter_->port(), target(base_ + "/"));
  ASSERT_TRUE(second.connected());
  term.type("exit\n");
  ASSERT_TRUE(term.wait_end());
  EXPECT_TRUE(term.exited());
  second.type("echo second-$((2+2))\n");
  EXPECT_TRUE(second.wait_output("second-4")) << second.output();
}

TEST_F(RemoteTerminal, RefusesFolderNamesWithControlBytesBeforeConnecting) {
  auto marker = sshd_->dir() / "ran";
  for (const std::string& name : {std::string("a\x03touch ") + marker.string(), std::string("b\x15touch ") + marker.string(),
                                  std::string("c\ntouch ") + marker.string(), std::string("d\x7f")}) {
    Term term(adapter_->port(), target(base_ + "/tmp/" + name));
    ASSERT_TRUE(term.connected());
    ASSERT_TRUE(term.wait_end());
    EXPECT_EQ(term.texts(), std::vector<std::string>{"\r\n[invalid remote path]\r\n"});
    EXPECT_EQ(term.output(), "");
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RemoteTerminal, UnregisteredEndpointIsToldInBand) {
  Term term(adapter_->port(), target("sftp://root@127.0.0.1:1/"));
  ASSERT_TRUE(term.connected());
  ASSERT_TRUE(term.wait_end());
  EXPECT_EQ(term.texts(), std::vector<std::string>{"\r\n[no connection registered for this endpoint]\r\n"});
}

}  // namespace terminal_it
}  // namespace corvane::testing

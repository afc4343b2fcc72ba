// SSH connections against real OpenSSH servers. Each sshd runs in a mount and PID namespace of its own: a test
// account (with a known password) is bind-mounted over /etc/passwd and /etc/shadow there only, and killing the
// namespace's first process ends every process of the server with it.

#include "volumes/remote/ssh_connection.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "async/use_nothrow.hpp"
#include "kit/child.hpp"
#include "kit/hostile_peers.hpp"
#include "kit/ports.hpp"
#include "run_coro.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace corvane {
namespace ssh_connection_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr const char* kUser = "corvtest";
constexpr const char* kPassword = "Corr3ct-H0rse-pw";
constexpr const char* kPassphrase = "Phr4se-for-the-keys";

// Runs a program to its end; its standard output when asked.
int run_program(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  ::close(out[0]);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A peer started quiet, killed when the test process ends.
pid_t spawn_quiet(const std::vector<std::string>& args) {
  return testing::spawn_tied(args, {.output = "/dev/null"});
}

// Every process below `root` (children, their children, ...), from /proc.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::string stat = read_text("/proc/" + std::string(entry->d_name) + "/stat");
      auto close_paren = stat.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(stat.substr(close_paren + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parent_of.emplace_back(pid, ppid);
    }
    ::closedir(proc);
  }
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i)
    for (auto [pid, ppid] : parent_of)
      if (ppid == found[i]) found.push_back(pid);
  found.erase(found.begin());
  return found;
}

// Keys and the account every server of the suite shares.
struct Material {
  TempDir dir;
  std::string password_hash;
  std::string authorized_keys;  // every key but the "stranger"
  std::map<std::string, std::string> key_file;  // name -> private key file

  Material() {
    EXPECT_EQ(run_program({"openssl", "passwd", "-6", "-salt", "corvanetest", kPassword}, &password_hash), 0);
    while (!password_hash.empty() && password_hash.back() == '\n') password_hash.pop_back();
    auto keygen = [this](const std::string& name, std::vector<std::string> extra, const std::string& passphrase) {
      std::string file = (dir / name).string();
      std::vector<std::string> args{"ssh-keygen", "-q", "-f", file, "-N", passphrase, "-C", name};
      args.insert(args.end(), extra.begin(), extra.end());
      EXPECT_EQ(run_program(args), 0) << name;
      key_file[name] = file;
    };
    keygen("openssh", {"-t", "ed25519"}, "");
    keygen("openssh_enc", {"-t", "ed25519"}, kPassphrase);
    keygen("pem", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, "");
    keygen("pem_enc", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, kPassphrase);
    keygen("pkcs8", {"-t", "rsa", "-b", "2048", "-m", "PKCS8"}, "");
    keygen("ecdsa", {"-t", "ecdsa"}, "");
    keygen("stranger", {"-t", "ed25519"}, "");
    // PKCS#8 encrypted with AES-256-CBC by OpenSSL, from the plain PEM key.
    std::string p8 = (dir / "pkcs8_enc").string();
    EXPECT_EQ(run_program({"openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", key_file["pem"], "-out", p8,
                           "-passout", std::string("pass:") + kPassphrase}),
              0);
    std::filesystem::copy_file(key_file["pem"] + ".pub", p8 + ".pub");
    key_file["pkcs8_enc"] = p8;
    for (const auto& [name, file] : key_file)
      if (name != "stranger") authorized_keys += read_text(file + ".pub");
  }
};

Material& material() {
  static Material* shared = new Material();
  return *shared;
}

// One sshd on a free loopback port.
class Sshd {
 public:
  explicit Sshd(std::vector<std::string> extra_config = {}, std::vector<std::string> host_key_types = {"ed25519"}) {
    Material& m = material();
    home_ = dir_ / "home";
    std::filesystem::create_directories(home_);
    std::ofstream(dir_ / "authorized_keys") << m.authorized_keys;
    std::ofstream(dir_ / "passwd") << read_text("/etc/passwd") << kUser << ":x:0:0:test:" << home_.string()
                                   << ":/bin/sh\n";
    std::ofstream(dir_ / "shadow") << read_text("/etc/shadow") << kUser << ":" << m.password_hash
                                   << ":19000:0:99999:7:::\n";
    port_ = testing::free_port();
    std::ostringstream config;
    config << "Port " << port_ << "\nListenAddress 127.0.0.1\nPidFile none\nUsePAM no\nStrictModes no\n"
           << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
           << "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
           << "PermitRootLogin yes\nLogLevel VERBOSE\nSubsystem sftp /usr/lib/openssh/sftp-server\n";
    for (const auto& type : host_key_types) {
      std::string file = (dir_ / ("host_" + type)).string();
      EXPECT_EQ(run_program({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", file}), 0);
      config << "HostKey " << file << "\n";
      host_public_[type] = read_text(file + ".pub");
    }
    for (const auto& line : extra_config) config << line << "\n";
    std::ofstream(dir_ / "sshd_config") << config.str();
    std::string script = "mount --bind " + (dir_ / "passwd").string() + " /etc/passwd && mount --bind " +
                         (dir_ / "shadow").string() + " /etc/shadow && mkdir -p /run/sshd && exec /usr/sbin/sshd -D -e -f " +
                         (dir_ / "sshd_config").string() + " 2>>" + log_path().string();
    pid_ = spawn_quiet({"unshare", "--mount", "--pid", "--fork", "--kill-child", "sh", "-c", script});
    EXPECT_GT(pid_, 0);
    EXPECT_TRUE(wait_until([this] { return testing::can_connect(port_); })) << read_text(log_path());
  }
  ~Sshd() { kill(); }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Freezes every process of the server: connections stay up, nothing answers.
  void stop_all() {
    for (pid_t pid : descendants(pid_)) ::kill(pid, SIGSTOP);
  }

  std::uint16_t port() const { return port_; }
  std::filesystem::path log_path() const { return dir_ / "sshd.log"; }
  std::string log() const { return read_text(log_path()); }
  const std::string& host_public(const std::string& type) { return host_public_[type]; }
  // "ssh-ed25519 AAAA..." without the comment.
  std::string host_key_entry(const std::string& type) {
    std::istringstream in(host_public_[type]);
    std::string kind, blob;
    in >> kind >> blob;
    return kind + " " + blob;
  }

 private:
  TempDir dir_;
  std::filesystem::path home_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::map<std::string, std::string> host_public_;
};

RemoteMount mount_for(std::uint16_t port) {
  RemoteMount mount;
  mount.host = "127.0.0.1";
  mount.port = port;
  mount.username = kUser;
  mount.root = "/";
  complete_remote_mount(mount, std::nullopt);
  return mount;
}

// The user's side: a home with no keys and its own known-hosts file.
struct Client {
  Client() { std::filesystem::create_directories(dir / "home"); }
  TempDir dir;
  SshOptions options() const {
    SshOptions o;
    o.home = (dir / "home").string();
    return o;
  }
  std::filesystem::path known_hosts() const { return dir / "home" / ".ssh" / "known_hosts"; }
};

asio::awaitable<Result<std::shared_ptr<SshConnection>>> connect_within(RemoteMount mount, SshOptions options,
                                                                        std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto connecting = ssh_connect(std::move(mount), std::move(options));
  auto waiting = timer.async_wait(use_nothrow);
  auto outcome = co_await (std::move(connecting) || std::move(waiting));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::unexpected(IoError{ErrorKind::TimedOut, "the test's limit passed"});
}

Result<std::shared_ptr<SshConnection>> connect(RemoteMount mount, SshOptions options,
                                               std::chrono::milliseconds limit = 30s) {
  return testing::run_coro(connect_within(std::move(mount), std::move(options), limit));
}

Result<std::shared_ptr<sftp::Transport>> open_sftp(const std::shared_ptr<SshConnection>& connection) {
  auto opening = [](std::shared_ptr<SshConnection> c) -> asio::awaitable<Result<std::shared_ptr<sftp::Transport>>> {
    co_return co_await c->open_sftp_channel();
  };
  return testing::run_coro(opening(connection));
}

// What a transport has delivered, for waits from the test's thread.
struct Received {
  std::mutex mutex;
  std::string bytes;
  std::optional<std::string> closed;

  sftp::Transport::Handlers handlers() {
    return {[this](std::string_view data) {
              std::lock_guard lock(mutex);
              bytes.append(data);
            },
            [this](std::string reason) {
              std::lock_guard lock(mutex);
              closed = std::move(reason);
            }};
  }
  std::string snapshot() {
    std::lock_guard lock(mutex);
    return bytes;
  }
  std::optional<std::string> closed_reason() {
    std::lock_guard lock(mutex);
    return closed;
  }
};

// SSH_FXP_INIT with version 3, and the server's SSH_FXP_VERSION back.
void expect_sftp_version(const std::shared_ptr<sftp::Transport>& transport) {
  Received received;
  transport->start(received.handlers());
  transport->send(std::string("\0\0\0\x05\x01\0\0\0\x03", 9));
  ASSERT_TRUE(wait_until([&] {
    auto b = received.snapshot();
    return b.size() >= 9;
  }));
  std::string reply = received.snapshot();
  std::uint32_t length = (std::uint8_t(reply[0]) << 24) | (std::uint8_t(reply[1]) << 16) |
                         (std::uint8_t(reply[2]) << 8) | std::uint8_t(reply[3]);
  EXPECT_GE(length, 5u);
  EXPECT_EQ(reply[4], '\x02');  // SSH_FXP_VERSION
  EXPECT_EQ(reply.substr(5, 4), std::string("\0\0\0\x03", 4));
  transport->close();
  EXPECT_TRUE(wait_until([&] { return received.closed_reason().has_value(); }));
  EXPECT_FALSE(transport->is_open());
}

void expect_no_secret(const std::string& text) {
  for (const std::string& secret : {std::string(kPassword), std::string(kPassphrase)})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  for (const auto& [name, file] : material().key_file) {
    std::string key = read_text(file);
    auto body = key.find('\n');
    // The first line of base64 of any key.
    if (body != std::string::npos && key.size() > body + 40) {
      EXPECT_EQ(text.find(key.substr(body + 1, 40)), std::string::npos) << name;
    }
  }
}

class SshConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    material();
    server_ = new Sshd();
  }
  static void TearDownTestSuite() {
    // Connections end on their own threads after their last handle; none outlives the suite.
    EXPECT_TRUE(wait_until([] { return ssh_driver_threads() == 0; }));
    delete server_;
    server_ = nullptr;
  }
  static Sshd& server() { return *server_; }
  static Sshd* server_;
};
Sshd* SshConnectionTest::server_ = nullptr;

TEST_F(SshConnectionTest, AuthenticationByPasswordAndEveryKeyForm) {
  struct Case {
    std::string what;
    std::optional<std::string> password;
    std::optional<std::string> key;  // a key file of the material; its text goes in private_key
    std::optional<std::string> passphrase;
    bool by_path = false;  // the key goes as private_key_path instead
    ErrorKind kind = ErrorKind::Other;
    std::string error;  // after "{label}: "; empty for success
  };
  const Case cases[] = {
      {"password", kPassword, {}, {}, false, {}, ""},
      {"wrong password", "not-the-password", {}, {}, false, ErrorKind::PermissionDenied, "authentication rejected"},
      {"OpenSSH key", {}, "openssh", {}, false, {}, ""},
      {"OpenSSH key by path", {}, "openssh", {}, true, {}, ""},
      {"encrypted OpenSSH key", {}, "openssh_enc", kPassphrase, false, {}, ""},
      {"encrypted OpenSSH key, wrong pass phrase", {}, "openssh_enc", "wrong", false, ErrorKind::InvalidInput,
       "invalid private key: "},
      {"encrypted OpenSSH key, no pass phrase", {}, "openssh_enc", {}, false, ErrorKind::InvalidInput,
       "invalid private key: "},
      {"PKCS#1 PEM key", {}, "pem", {}, false, {}, ""},
      {"legacy encrypted PEM key", {}, "pem_enc", kPassphrase, false, {}, ""},
      {"legacy encrypted PEM key, wrong pass phrase", {}, "pem_enc", "wrong", false, ErrorKind::InvalidInput,
       "invalid private key: "},
      {"PKCS#8 key", {}, "pkcs8", {}, false, {}, ""},
      {"encrypted PKCS#8 key", {}, "pkcs8_enc", kPassphrase, true, {}, ""},
      {"encrypted PKCS#8 key, wrong pass phrase", {}, "pkcs8_enc", "wrong", false, ErrorKind::InvalidInput,
       "invalid private key: "},
      {"ECDSA key", {}, "ecdsa", {}, false, {}, ""},
      {"refused key with a good password", kPassword, "stranger", {}, false, ErrorKind::PermissionDenied,
       "authentication rejected"},
      {"not a key", kPassword, "garbage", {}, false, ErrorKind::InvalidInput, "invalid private key: "},
      {"nothing", {}, {}, {}, false, ErrorKind::InvalidInput, "no password or private key provided"},
  };
  Client client;
  const std::string label = "127.0.0.1:" + std::to_string(server().port());
  // Whatever the process writes meanwhile (log lines, libssh's own messages) is kept to look for secrets in.
  TempDir captured;
  const auto stderr_file = captured / "stderr";
  int saved_stderr = ::dup(2);
  int capture = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(capture, 0);
  ::dup2(capture, 2);
  ::close(capture);
  struct Restore {
    int fd;
    ~Restore() {
      ::dup2(fd, 2);
      ::close(fd);
    }
  } restore{saved_stderr};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t log_before = server().log().size();
    RemoteMount mount = mount_for(server().port());
    mount.password = c.password;
    mount.private_key_passphrase = c.passphrase;
    if (c.key == "garbage") {
      mount.private_key = "-----BEGIN OPENSSH PRIVATE KEY-----\nbm90IGEga2V5\n-----END OPENSSH PRIVATE KEY-----\n";
    } else if (c.key && c.by_path) {
      mount.private_key_path = material().key_file.at(*c.key);
    } else if (c.key) {
      mount.private_key = read_text(material().key_file.at(*c.key));
    }
    auto connected = connect(mount, client.options());
    if (c.error.empty()) {
      ASSERT_TRUE(connected) << connected.error().message;
      EXPECT_TRUE((*connected)->is_open());
      continue;
    }
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().kind, c.kind) << connected.error().message;
    EXPECT_EQ(connected.error().message.rfind(label + ": " + c.error, 0), 0u) << connected.error().message;
    expect_no_secret(connected.error().message);
    if (c.what == "refused key with a good password") {
      // The key was offered; the password was never tried.
      std::string log = server().log().substr(log_before);
      EXPECT_EQ(log.find("password"), std::string::npos) << log;
    }
  }
  expect_no_secret(read_text(stderr_file));
}

TEST_F(SshConnectionTest, KeyFilesThatAreNotPlainFilesAreRefusedClearly) {
  TempDir dir;
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = (dir / "big").string();
  std::ofstream(big) << std::string(2 << 20, 'k');
  Client client;
  for (const std::string& path : {std::string("/dev/zero"), fifo, big}) {
    RemoteMount mount = mount_for(server().port());
    mount.private_key_path = path;
    mount.password = kPassword;  // a key path wins over the password, so its failure shows
    auto connected = connect(mount, client.options());
    ASSERT_FALSE(connected) << path;
    EXPECT_EQ(connected.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(connected.error().message.rfind("reading private key " + path + ": ", 0), 0u)
        << connected.error().message;
    expect_no_secret(connected.error().message);
  }
}

TEST_F(SshConnectionTest, DefaultKeyFilesServeAMountWithoutCredentials) {
  Client client;
  auto ssh_dir = client.dir / "home" / ".ssh";
  std::filesystem::create_directories(ssh_dir);
  // An unreadable first candidate is skipped; the second one serves.
  std::filesystem::create_directory(ssh_dir / "id_ed25519");
  std::filesystem::copy_file(material().key_file.at("pem"), ssh_dir / "id_rsa");
  auto connected = connect(mount_for(server().port()), client.options());
  ASSERT_TRUE(connected) << connected.error().message;

  // With a password, the default keys stay out of it.
  RemoteMount with_password = mount_for(server().port());
  with_password.password = "not-the-password";
  auto refused = connect(with_password, client.options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::PermissionDenied);
}

TEST_F(SshConnectionTest, KnownHostsTrustOnFirstUseThenTheSameKeyOnly) {
  Client client;
  RemoteMount mount = mount_for(server().port());
  mount.password = kPassword;
  ASSERT_FALSE(std::filesystem::exists(client.known_hosts()));
  auto first = connect(mount, client.options());
  ASSERT_TRUE(first) << "[" << error_kind_name(first.error().kind) << "] " << first.error().message << server().log();

  struct stat st{};
  ASSERT_EQ(::stat(client.known_hosts().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(client.known_hosts().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string recorded = read_text(client.known_hosts());
  const std::string entry = "[127.0.0.1]:" + std::to_string(server().port()) + " " + server().host_key_entry("ed25519");
  EXPECT_EQ(recorded, entry + "\n");

  auto again = connect(mount, client.options());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(read_text(client.known_hosts()), recorded);  // nothing appended

  // Hashed by ssh-keygen -H: still recognised, still nothing appended.
  ASSERT_EQ(run_program({"ssh-keygen", "-q", "-H", "-f", client.known_hosts().string()}), 0);
  const std::string hashed = read_text(client.known_hosts());
  ASSERT_EQ(hashed.rfind("|1|", 0), 0u) << hashed;
  auto hashed_ok = connect(mount, client.options());
  ASSERT_TRUE(hashed_ok) << hashed_ok.error().message;
  EXPECT_EQ(read_text(client.known_hosts()), hashed);
}

TEST_F(SshConnectionTest, AChangedHostKeyIsRefused) {
  Sshd other;  // another server's key stands in for the changed one
  const std::string host = "[127.0.0.1]:" + std::to_string(server().port());
  struct Case {
    std::string what;
    std::string file;
  };
  Client plain, hashed;
  const std::string wrong = host + " " + other.host_key_entry("ed25519") + "\n";
  std::filesystem::create_directories(plain.known_hosts().parent_path());
  std::ofstream(plain.known_hosts()) << "# earlier entries\n" << wrong;
  std::filesystem::create_directories(hashed.known_hosts().parent_path());
  std::ofstream(hashed.known_hosts()) << wrong;
  ASSERT_EQ(run_program({"ssh-keygen", "-q", "-H", "-f", hashed.known_hosts().string()}), 0);
  for (Client* client : {&plain, &hashed}) {
    const std::string before = read_text(client->known_hosts());
    RemoteMount mount = mount_for(server().port());
    mount.password = kPassword;
    std::size_t log_before = server().log().size();
    auto refused = connect(mount, client->options());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Other);
    EXPECT_NE(refused.error().message.find("127.0.0.1:" + std::to_string(server().port())), std::string::npos)
        << refused.error().message;
    EXPECT_NE(refused.error().message.find("host key has changed"), std::string::npos) << refused.error().message;
    EXPECT_EQ(read_text(client->known_hosts()), before);
    // Refused before any credential went out.
    EXPECT_EQ(server().log().substr(log_before).find("password"), std::string::npos);
  }
}

TEST_F(SshConnectionTest, KnownHostsWithSeveralKeyTypes) {
  Sshd two_keys({}, {"ed25519", "ecdsa"});
  Client client;
  const std::string host = "[127.0.0.1]:" + std::to_string(two_keys.port());
  std::filesystem::create_directories(client.known_hosts().parent_path());
  // Only the server's ECDSA key is known, next to entries for other hosts.
  const std::string file = "[127.0.0.1]:1 " + server().host_key_entry("ed25519") + "\n" + host + " " +
                           two_keys.host_key_entry("ecdsa") + "\nfiles.example " + server().host_key_entry("ed25519") +
                           "\n";
  std::ofstream(client.known_hosts()) << file;
  RemoteMount mount = mount_for(two_keys.port());
  mount.password = kPassword;
  auto connected = connect(mount, client.options());
  ASSERT_TRUE(connected) << connected.error().message;
  EXPECT_EQ(read_text(client.known_hosts()), file);
}

TEST_F(SshConnectionTest, SftpSubsystemAnswersInit) {
  Client client;
  RemoteMount mount = mount_for(server().port());
  mount.password = kPassword;
  auto connected = connect(mount, client.options());
  ASSERT_TRUE(connected) << connected.error().message;
  auto transport = open_sftp(*connected);
  ASSERT_TRUE(transport) << transport.error().message;
  EXPECT_TRUE((*transport)->is_open());
  expect_sftp_version(*transport);
  // A second channel on the same connection.
  auto second = open_sftp(*connected);
  ASSERT_TRUE(second) << second.error().message;
  expect_sftp_version(*second);
}

TEST_F(SshConnectionTest, CommandAndTerminalChannels) {
  Client client;
  RemoteMount mount = mount_for(server().port());
  mount.password = kPassword;
  auto connected = connect(mount, client.options());
  ASSERT_TRUE(connected) << connected.error().message;
  struct Case {
    std::string what;
    SshChannelRequest request;
    std::string input;
    std::string expected;  // somewhere in the output
  };
  const Case cases[] = {
      {"command", SshExec{"echo from-exec; cat"}, "typed-in\n", "from-exec\ntyped-in\n"},
      {"terminal", SshShell{"vt100", 100, 30}, "stty size; exit\n", "30 100"},
      {"subsystem", SshSubsystem{"sftp"}, std::string("\0\0\0\x05\x01\0\0\0\x03", 9), std::string("\x02\0\0\0\x03", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opening = [](std::shared_ptr<SshConnection> connection,
                      SshChannelRequest request) -> asio::awaitable<Result<std::shared_ptr<SshChannel>>> {
      co_return co_await connection->open_channel(std::move(request));
    };
    auto channel = testing::run_coro(opening(*connected, c.request));
    ASSERT_TRUE(channel) << channel.error().message;
    Received received;
    (*channel)->start(received.handlers());
    (*channel)->send(c.input);
    EXPECT_TRUE(wait_until([&] { return received.snapshot().find(c.expected) != std::string::npos; }))
        << received.snapshot();
    (*channel)->close();
    EXPECT_TRUE(wait_until([&] { return received.closed_reason().has_value(); }));
  }
  // A subsystem the server does not have is refused with libssh's text.
  auto opening = [](std::shared_ptr<SshConnection> connection) -> asio::awaitable<Result<std::shared_ptr<SshChannel>>> {
    SshChannelRequest request = SshSubsystem{"no-such-subsystem"};
    co_return co_await connection->open_channel(std::move(request));
  };
  auto refused = testing::run_coro(opening(*connected));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Other);
  EXPECT_FALSE(refused.error().message.empty());
  EXPECT_TRUE((*connected)->is_open());
}

TEST_F(SshConnectionTest, ThroughASocks5Proxy) {
  std::uint16_t proxy_port = testing::free_port();
  std::string port_text = std::to_string(proxy_port);
  pid_t proxy = spawn_quiet({"microsocks", "-i", "127.0.0.1", "-p", port_text});
  ASSERT_GT(proxy, 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{proxy};
  ASSERT_TRUE(wait_until([&] { return testing::can_connect(proxy_port); }));

  Client client;
  RemoteMount mount = mount_for(server().port());
  mount.password = kPassword;
  mount.proxy = rpc::SshProxyConfig{rpc::Socks5Proxy{"127.0.0.1", proxy_port}};
  auto connected = connect(mount, client.options());
  ASSERT_TRUE(connected) << connected.error().message;
  auto transport = open_sftp(*connected);
  ASSERT_TRUE(transport) << transport.error().message;
  expect_sftp_version(*transport);

  // The proxy cannot reach the target: its refusal, kind other.
  RemoteMount nowhere = mount_for(testing::free_port());
  nowhere.password = kPassword;
  nowhere.proxy = mount.proxy;
  auto refused = connect(nowhere, client.options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Other);
  EXPECT_EQ(refused.error().message.rfind("SOCKS5 proxy 127.0.0.1:" + port_text + ": ", 0), 0u)
      << refused.error().message;

  // No proxy there at all.
  std::uint16_t dead_port = testing::free_port();
  mount.proxy = rpc::SshProxyConfig{rpc::Socks5Proxy{"127.0.0.1", dead_port}};
  auto unreachable = connect(mount, client.options());
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message,
            "SOCKS5 proxy 127.0.0.1:" + std::to_string(dead_port) + ": Connection refused");
}

TEST_F(SshConnectionTest, ThroughAJumpHost) {
  Sshd jump;
  Client client;
  RemoteMount mount = mount_for(server().port());
  mount.private_key = read_text(material().key_file.at("openssh"));
  mount.proxy = rpc::SshProxyConfig{rpc::JumpHostProxy{"127.0.0.1", jump.port(), kUser, kPassword, {}, {}}};
  auto connected = connect(mount, client.options());
  ASSERT_TRUE(connected) << connected.error().message;
  auto transport = open_sftp(*connected);
  ASSERT_TRUE(transport) << transport.error().message;
  expect_sftp_version(*transport);
  // Both hosts were recorded.
  const std::string known = read_text(client.known_hosts());
  EXPECT_NE(known.find("[127.0.0.1]:" + std::to_string(jump.port()) + " "), std::string::npos) << known;
  EXPECT_NE(known.find("[127.0.0.1]:" + std::to_string(server().port()) + " "), std::string::npos) << known;

  // The jump host's own key material, with its pass phrase.
  mount.proxy = rpc::SshProxyConfig{rpc::JumpHostProxy{"127.0.0.1", jump.port(), kUser, {},
                                                       read_text(material().key_file.at("openssh_enc")), kPassphrase}};
  auto by_key = connect(mount, client.options());
  ASSERT_TRUE(by_key) << by_key.error().message;

  // Refused credentials name the jump host; the target's password is not the jump host's.
  mount.password = kPassword;
  mount.private_key.reset();
  mount.proxy =
      rpc::SshProxyConfig{rpc::JumpHostProxy{"127.0.0.1", jump.port(), kUser, "not-the-password", {}, {}}};
  auto refused = connect(mount, client.options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(refused.error().message, "jump host 127.0.0.1:" + std::to_string(jump.port()) + ": authentication rejected");
  mount.proxy = rpc::SshProxyConfig{rpc::JumpHostProxy{"127.0.0.1", jump.port(), kUser, {}, {}, {}}};
  auto nothing = connect(mount, client.options());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message,
            "jump host 127.0.0.1:" + std::to_string(jump.port()) + ": no password or private key provided");
}

TEST_F(SshConnectionTest, BulkBytesThroughAJumpHostArriveWholeAndInOrder) {
  Sshd jump;
  Client client;
  RemoteMount mount = mount_for(server().port());
  mount.password = kPassword;
  mount.proxy = rpc::SshProxyConfig{rpc::JumpHostProxy{"127.0.0.1", jump.port(), kUser, kPassword, {}, {}}};
  auto connected = connect(mount, client.options());
  ASSERT_TRUE(connected) << connected.error().message;
  auto opening = [](std::shared_ptr<SshConnection> connection) -> asio::awaitable<Result<std::shared_ptr<SshChannel>>> {
    SshChannelRequest request = SshExec{"cat"};
    co_return co_await connection->open_channel(std::move(request));
  };
  auto channel = testing::run_coro(opening(*connected));
  ASSERT_TRUE(channel) << channel.error().message;
  // Far more than any window or buffer on the way, from several threads at once: each thread's chunks carry its
  // own byte, so the order within a thread can be checked at the other end.
  Received received;
  (*channel)->start(received.handlers());
  constexpr std::size_t kChunk = 32 * 1024;
  constexpr int kChunksPerThread = 48;
  std::vector<std::thread> senders;
  for (char tag : {'a', 'b', 'c'})
    senders.emplace_back([&, tag] {
      for (int i = 0; i < kChunksPerThread; ++i) (*channel)->send(std::string(kChunk, tag));
    });
  for (auto& t : senders) t.join();
  const std::size_t total = 3 * kChunk * kChunksPerThread;
  EXPECT_TRUE(wait_until([&] { return received.snapshot().size() >= total; }, 60s)) << received.snapshot().size();
  std::string got = received.snapshot();
  EXPECT_EQ(got.size(), total);
  for (char tag : {'a', 'b', 'c'}) EXPECT_EQ(std::count(got.begin(), got.end(), tag), std::ptrdiff_t(total / 3));
  (*channel)->close();
  EXPECT_TRUE(wait_until([&] { return received.closed_reason().has_value(); }));
  EXPECT_TRUE((*connected)->is_open());
}

TEST_F(SshConnectionTest, AnAbandonedConnectEndsItsThread) {
  ASSERT_TRUE(wait_until([] { return ssh_driver_threads() == 0; }));
  // Accepts (the kernel completes the handshake) and never says a word.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Client client;
  RemoteMount mount = mount_for(ntohs(addr.sin_port));
  mount.password = kPassword;
  auto gave_up = connect(mount, client.options(), 300ms);
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().kind, ErrorKind::TimedOut);
  EXPECT_TRUE(wait_until([] { return ssh_driver_threads() == 0; }));
  ::close(listener);
}

TEST_F(SshConnectionTest, ServerGoneEndsTheConnectionAndItsChannels) {
  Sshd doomed;
  Client client;
  RemoteMount mount = mount_for(doomed.port());
  mount.password = kPassword;
  auto connected = connect(mount, client.options());
  ASSERT_TRUE(connected) << connected.error().message;
  auto transport = open_sftp(*connected);
  ASSERT_TRUE(transport) << transport.error().message;
  Received received;
  (*transport)->start(received.handlers());
  doomed.kill();
  EXPECT_TRUE(wait_until([&] { return !(*connected)->is_open(); }));
  EXPECT_TRUE(wait_until([&] { return received.closed_reason().has_value(); }));
  EXPECT_FALSE((*transport)->is_open());
  (*transport)->send("dropped");  // after the end: dropped, no harm

  // A channel asked for afterwards fails at once.
  auto late = open_sftp(*connected);
  EXPECT_FALSE(late);
}

TEST_F(SshConnectionTest, ACommandThatNeverEndsKeepsTheChannelUntilTheServerGoes) {
  Sshd forced({"ForceCommand sleep 1000"});
  Client client;
  RemoteMount mount = mount_for(forced.port());
  mount.password = kPassword;
  auto connected = connect(mount, client.options());
  ASSERT_TRUE(connected) << connected.error().message;
  auto transport = open_sftp(*connected);
  ASSERT_TRUE(transport) << transport.error().message;
  Received received;
  (*transport)->start(received.handlers());
  (*transport)->send(std::string("\0\0\0\x05\x01\0\0\0\x03", 9));
  EXPECT_TRUE((*connected)->is_open());
  forced.kill();
  EXPECT_TRUE(wait_until([&] { return received.closed_reason().has_value(); }));
  EXPECT_TRUE(wait_until([&] { return !(*connected)->is_open(); }));
  EXPECT_TRUE(received.snapshot().empty());
}

TEST_F(SshConnectionTest, KeepAliveEndsASilentConnection) {
  Sshd frozen;
  Client client;
  RemoteMount mount = mount_for(frozen.port());
  mount.password = kPassword;
  SshOptions options = client.options();
  options.keepalive_interval = 100ms;
  options.keepalive_limit = 3;
  auto connected = connect(mount, options);
  ASSERT_TRUE(connected) << connected.error().message;
  auto transport = open_sftp(*connected);
  ASSERT_TRUE(transport) << transport.error().message;
  // Answers keep a live server's connection up across many intervals.
  expect_sftp_version(*transport);
  auto second = open_sftp(*connected);
  ASSERT_TRUE(second) << second.error().message;
  Received received;
  (*second)->start(received.handlers());
  frozen.stop_all();
  EXPECT_TRUE(wait_until([&] { return !(*connected)->is_open(); }));
  EXPECT_TRUE(wait_until([&] { return received.closed_reason().has_value(); }));
  EXPECT_NE(received.closed_reason().value_or("").find("no data from the server"), std::string::npos)
      << received.closed_reason().value_or("");
}

TEST_F(SshConnectionTest, DroppingTheLastHandleEndsTheDriver) {
  ASSERT_TRUE(wait_until([] { return ssh_driver_threads() == 0; }));
  Client client;
  RemoteMount mount = mount_for(server().port());
  mount.password = kPassword;
  auto connected = connect(mount, client.options());
  ASSERT_TRUE(connected) << connected.error().message;
  auto transport = open_sftp(*connected);
  ASSERT_TRUE(transport) << transport.error().message;
  EXPECT_EQ(ssh_driver_threads(), 1u);
  connected->reset();
  // The channel keeps its connection.
  expect_sftp_version(*transport);
  transport->reset();
  EXPECT_TRUE(wait_until([] { return ssh_driver_threads() == 0; }));
}

// The end of the process: every driver is told to stop and waited for, a live connection and a connect still under
// way alike, so none is inside libssh or OpenSSL when their exit handlers run.
TEST_F(SshConnectionTest, StoppingAllDriversEndsConnectionsAndConnects) {
  ASSERT_TRUE(wait_until([] { return ssh_driver_threads() == 0; }));
  Client client;
  RemoteMount live = mount_for(server().port());
  live.password = kPassword;
  auto connected = connect(live, client.options());
  ASSERT_TRUE(connected) << connected.error().message;

  testing::SilentPeer silent;
  RemoteMount hung = mount_for(silent.port());
  hung.password = kPassword;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  auto outcome = std::make_shared<std::optional<Result<std::shared_ptr<SshConnection>>>>();
  auto connecting = [](RemoteMount mount, SshOptions options,
                       std::shared_ptr<std::optional<Result<std::shared_ptr<SshConnection>>>> outcome)
      -> asio::awaitable<void> { outcome->emplace(co_await ssh_connect(std::move(mount), std::move(options))); };
  asio::co_spawn(io, connecting(hung, client.options(), outcome), asio::detached);
  ASSERT_TRUE(wait_until([&] { return silent.open_connections() == 1 && ssh_driver_threads() == 2; }));

  EXPECT_TRUE(ssh_stop_all_drivers(std::chrono::seconds(10)));
  EXPECT_EQ(ssh_driver_threads(), 0u);
  EXPECT_FALSE((*connected)->is_open());
  EXPECT_TRUE(wait_until([&] { return silent.open_connections() == 0; }));
  guard.reset();
  runner.join();
  ASSERT_TRUE(outcome->has_value());
  EXPECT_FALSE(**outcome);
  if (!**outcome) {
    EXPECT_NE((**outcome).error().message, "");
  }
}

}  // namespace ssh_connection_test
}  // namespace corvane

#include "kit/sshd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kit/child.hpp"
#include "kit/files.hpp"
#include "kit/ports.hpp"

namespace corvane::testing {

namespace sshd_kit {

pid_t spawn(const std::vector<std::string>& argv, bool quiet) {
  ChildOptions options;
  // Quiet runs send the child's output to /dev/null.
  if (quiet) options.output = "/dev/null";
  return spawn_tied(argv, options);
}

void run(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, true);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal fails as well as a nonzero exit; the message names the program.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

}  // namespace sshd_kit

SshServer::SshServer(SshServerOptions options) {
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() / ("corvane-sshd-" + std::to_string(::getpid()) + "-" +
                                                   std::to_string(rd()));
  std::filesystem::create_directories(dir_);
  // Sets exactly read, write and search for the owner, so no other user can enter the folder
  // holding the private keys.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  std::filesystem::create_directories("/run/sshd");
  // An empty -N makes a key with no passphrase, so nothing has to be typed when it is used.
  sshd_kit::run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "host_key").string()});
  sshd_kit::run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "client_key").string()});
  // authorized_keys is a copy of the client's public key, so the generated client key is the one
  // key it lists.
  std::filesystem::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys");
  port_ = free_port();
  std::ostringstream config;
  config << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (dir_ / "host_key").string()
         << "\nAuthorizedKeysFile " << (dir_ / "authorized_keys").string()
         << "\nPidFile none\nUsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
            "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUseDNS no\nMaxStartups 100\n"
            "MaxSessions 100\nLogLevel ERROR\n";
  if (options.sftp) config << "Subsystem sftp /usr/lib/openssh/sftp-server\n";
  // Extra lines come after the defaults.
  for (const auto& line : options.extra_config) config << line << "\n";
  write_file(dir_ / "sshd_config", config.str());
  launch();
}

void SshServer::launch() {
  // -D keeps sshd in the foreground, so pid_ is sshd itself; -e sends its log to stderr.
  pid_ = sshd_kit::spawn({"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()}, true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!can_connect(port_)) {
    int status = 0;
    // WNOHANG reaps an sshd that already exited, so a bad config fails at once rather than after
    // the 20 seconds.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("sshd exited at start");
    }
    // Polls every 20 ms for at most 20 seconds.
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("sshd did not start listening");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SshServer::~SshServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

namespace sshd_kit {

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only entries with all-digit names are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

void kill_tree(pid_t root) {
  // Stopped first, so none of them forks or reaps while the tree is read.
  ::kill(root, SIGSTOP);
  // Breadth first: all grows while it is walked, so an index is used, as push_back can invalidate
  // iterators.
  std::vector<pid_t> all{root};
  for (std::size_t i = 0; i < all.size(); ++i)
    for (pid_t child : children_of(all[i])) {
      ::kill(child, SIGSTOP);
      all.push_back(child);
    }
  // Only after the whole tree is stopped and known is everything killed.
  for (pid_t p : all) ::kill(p, SIGKILL);
}

}  // namespace sshd_kit

void SshServer::kill_all() {
  if (pid_ <= 0) return;
  sshd_kit::kill_tree(pid_);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void SshServer::restart() {
  kill_all();
  // The same config, keys and port serve again, so clients can reconnect to the address they had.
  launch();
}

std::string SshServer::client_key_text() const { return read_file(client_key()); }

std::string SshServer::known_hosts_line() const {
  std::string pub = read_file(dir_ / "host_key.pub");
  // "ssh-ed25519 AAAA… comment": the type and the key.
  std::istringstream in(pub);
  std::string type, key;
  in >> type >> key;
  return "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + key;
}

}  // namespace corvane::testing

#include "kit/s3rver.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "kit/ports.hpp"

namespace corvane::testing {

S3rver::S3rver(std::vector<std::string> buckets, std::optional<S3TlsFiles> tls) {
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() /
         ("corvane-s3rver-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir_);
  port_ = tls ? 443 : free_port();
  std::string script = CORVANE_TOOLS_DIR "/node_modules/s3rver/bin/s3rver.js";
  // s3rver's continuation tokens are DES-encrypted, which Node's OpenSSL 3 offers only with its legacy provider:
  // without it every truncated listing is an InternalError.
  std::vector<std::string> args = {"node", "--openssl-legacy-provider", script, "-d", dir_.string(), "-a",
                                   "127.0.0.1", "-p", std::to_string(port_), "--silent"};
  if (tls) args.insert(args.end(), {"--key", tls->key, "--cert", tls->cert});
  for (auto& b : buckets) {
    args.push_back("--configure-bucket");
    args.push_back(b);
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test killed mid-run must not leave its peer behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("node", argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (can_connect(port_)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

S3rver::~S3rver() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void S3rver::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool S3rver::running() const { return pid_ > 0 && can_connect(port_); }

}  // namespace corvane::testing

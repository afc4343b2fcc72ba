/*
 * Starts s3rver under Node as a tied child in a fresh temporary folder, waits for its port, and on
 * destruction kills it and removes the folder. stop sets pid_ to -1, so a second stop, including
 * the destructor's, does nothing.
 */
#include "kit/s3rver.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "kit/child.hpp"
#include "kit/ports.hpp"

namespace corvane::testing {

S3rver::S3rver(std::vector<std::string> buckets, std::optional<S3TlsFiles> tls) {
  std::random_device rd;
  // The process id plus a random number keeps the folders of parallel test processes, and of
  // several servers in one process, apart.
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
  // Each bucket gets its own flag: {"a","b"} becomes --configure-bucket a --configure-bucket b.
  for (auto& b : buckets) {
    args.push_back("--configure-bucket");
    args.push_back(b);
  }
  pid_ = spawn_tied(args);
  wait_listening(pid_, port_, std::chrono::seconds(60));
}

S3rver::~S3rver() {
  stop();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

void S3rver::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Needs a live process and an accepting port; after stop the connection is never tried.
bool S3rver::running() const { return pid_ > 0 && can_connect(port_); }

}  // namespace corvane::testing

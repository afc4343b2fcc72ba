/*
 * Starts update_peer.py on a temporary folder of its own, reads back its port, and lets tests
 * publish files into that folder for it to serve. The constructor names the folder by process id
 * and a random number, so parallel tests do not share one, and creates manifests and bin inside
 * it. When TLS is asked for it makes certificates first, then spawns the script and polls for the
 * port file the script writes. Every publish goes through a temporary file and a rename, so no
 * half-written file appears under its final name.
 */
#pragma once
// The publisher of self-updates for a test: update_peer.py serving manifests and executables from a folder of its
// own on a free loopback port, over https with a CA the test makes with `openssl`, or over plain http. Stopped and
// its folder removed when the object goes away.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "kit/adapter_process.hpp"
#include "kit/child.hpp"

namespace corvane::testing {

class UpdatePeer {
 public:
  explicit UpdatePeer(bool tls) : tls_(tls) {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane-update-peer-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_ / "manifests");
    std::filesystem::create_directories(dir_ / "bin");
    std::vector<std::string> args = {"python3", CORVANE_UPDATE_PEER_SCRIPT, dir_.string()};
    if (tls) {
      make_certificates();
      args.push_back((dir_ / "server.pem").string());
      args.push_back((dir_ / "server.key").string());
    }
    pid_ = spawn_tied(args);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The script writes the port file once it listens. Until then this polls every 20 ms, and
    // stops at 60 s or as soon as the child is found to have exited.
    while (!std::filesystem::exists(dir_ / "port")) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("update_peer.py ended before it listened");
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("update_peer.py did not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream(dir_ / "port") >> port_;
  }
  ~UpdatePeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  UpdatePeer(const UpdatePeer&) = delete;
  UpdatePeer& operator=(const UpdatePeer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The test CA's certificate (https only).
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  void publish_manifest(const std::string& key, const std::string& text) const { write(dir_ / "manifests" / key, text); }
  void publish_bin(const std::string& name, const std::string& bytes) const { write(dir_ / "bin" / name, bytes); }
  // held only checks for a held-<name> marker file in the folder, and release only creates an
  // empty release marker.
  bool held(const std::string& name) const { return std::filesystem::exists(dir_ / ("held-" + name)); }
  void release() const { write(dir_ / "release", ""); }

 private:
  static void write(const std::filesystem::path& path, const std::string& bytes) {
    // Writing name.part first and renaming it over the target replaces the file in one step on the
    // same file system, so a reader sees either the old bytes or the new.
    auto temp = path.string() + ".part";
    std::ofstream(temp, std::ios::binary) << bytes;
    std::filesystem::rename(temp, path);
  }

  void make_certificates() {
    const std::string d = dir_.string();
    write(dir_ / "server.ext", "subjectAltName=IP:127.0.0.1\n");
    const std::string commands =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=corvane-update-test-ca && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
        "-subj /CN=127.0.0.1 && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile server.ext";
    int status = 0;
    // Both certificates use P-256 keys valid for two days, and the server's is signed by the CA
    // made in the same shell run. Output is merged, and a non-zero status from the chain ends the
    // constructor with an error.
    run_command("(" + commands + ") 2>&1", &status);
    if (status != 0) throw std::runtime_error("openssl could not make the test certificates");
  }

  bool tls_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace corvane::testing

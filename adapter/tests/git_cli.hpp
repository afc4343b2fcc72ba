#pragma once
// Builds small repositories for tests with the git command line. Git runs with its own empty home and no system
// configuration, so the machine's settings (hooks, signing, default branch) can't change what a test sees.

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kit/files.hpp"

extern char** environ;

namespace corvane::testing {

class GitCli {
 public:
  explicit GitCli(std::filesystem::path home) : home_(std::move(home)) {}

  // Runs `git -C cwd args...` and returns its standard output; throws when git fails. `input` is its standard
  // input (small: it is written whole before the output is read).
  std::string operator()(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                         std::string_view input = {}) const {
    std::vector<std::string> argv_s = {"git",
                                       "-C",
                                       cwd.string(),
                                       "-c",
                                       "user.name=Corvane Test",
                                       "-c",
                                       "user.email=test@example.invalid",
                                       "-c",
                                       "init.defaultBranch=main",
                                       "-c",
                                       "commit.gpgsign=false",
                                       "-c",
                                       "core.autocrlf=false",
                                       "-c",
                                       "core.symlinks=true"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());

    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string_view kv = *e;
      if (kv.starts_with("GIT_") || kv.starts_with("HOME=") || kv.starts_with("XDG_CONFIG_HOME=")) continue;
      env_s.emplace_back(kv);
    }
    env_s.push_back("HOME=" + home_.string());
    env_s.push_back("GIT_CONFIG_NOSYSTEM=1");

    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The input from a memory file rather than a pipe: git may end before reading it, and a write to a pipe
    // nobody reads would end the test with SIGPIPE.
    int in = ::memfd_create("git-input", MFD_CLOEXEC);
    if (in < 0) throw std::runtime_error("memfd_create failed");
    for (std::string_view rest = input; !rest.empty();) {
      ssize_t n = ::write(in, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("cannot write git's input");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::lseek(in, 0, SEEK_SET);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error(std::string("cannot start git: ") + std::strerror(rc));
    }
    std::string output;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::string cmd;
      for (auto& a : args) cmd += " " + a;
      throw std::runtime_error("git" + cmd + " failed");
    }
    return output;
  }

  // Like operator(), without the trailing newline (object ids, ref names).
  std::string line(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                   std::string_view input = {}) const {
    std::string out = (*this)(cwd, args, input);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

 private:
  std::filesystem::path home_;
};

}  // namespace corvane::testing

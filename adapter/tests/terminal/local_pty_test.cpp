// The pseudo-terminal spawner on its own: what the child gets (session, controlling terminal, descriptors, signal
// mask and dispositions, folder) and how failures read.

#include "terminal/local_pty.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/fd.hpp"

namespace corvane {
namespace local_pty_test {

namespace fs = std::filesystem;

// Everything the terminal shows until the child has ended and the slave is gone (EIO).
std::string read_until_end(int master) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // Gives up after 30 s without output and returns what was read. A read of 0, or any error
    // other than EAGAIN or EINTR, also ends the loop.
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    break;
  }
  return out;
}

// Blocks until the child ends; if waitpid fails, the status stays 0.
int reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// A script as the "shell": the spawner runs the program with no arguments, so the test writes one.
fs::path script(const std::string& name, const std::string& body) {
  // The directory is per test process, so concurrent runs of the binary don't share scripts; a
  // second call with the same name overwrites the file.
  auto dir = fs::temp_directory_path() / ("local_pty_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto path = dir / name;
  {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(("#!/bin/sh\n" + body).c_str(), f);
    std::fclose(f);
  }
  // owner_all replaces the mode with 0700, which makes the script executable for the spawner.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(LocalPty, ChildOwnsItsTerminalInItsOwnSessionWithNothingElseOfOurs) {
  // A descriptor of ours without close-on-exec, and SIGPIPE ignored and a blocked signal as a service may have.
  UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_GE(leaked.get(), 0);
  // These are set before the spawn and restored right after, so only the spawned child could
  // inherit them; the zero SigBlk and SigIgn expectations show that the spawner resets both.
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  auto shell = script("probe", R"SH(echo "sid=$(ps -o sid= -p $$ | tr -d ' ') pid=$$"
echo "tty=$(tty)"
for f in /proc/$$/fd/*; do [ -e "$f" ] && { printf "fd "; readlink $f; }; done
echo "sigblk=$(grep SigBlk /proc/$$/status | cut -f2)"
echo "sigign=$(grep SigIgn /proc/$$/status | cut -f2)"
echo "term=$TERM"
echo "pwd=$(pwd)"
stty size
)SH");
  auto spawned = spawn_pty_shell(shell.string(), "/tmp", PtySize{100, 30});
  ::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(spawned) << spawned.error().text;
  auto out = read_until_end(spawned->master.get());
  reap(spawned->pid);

  const auto pid = std::to_string(spawned->pid);
  // The child's session id equals its pid, so the child leads a new session.
  EXPECT_NE(out.find("sid=" + pid + " pid=" + pid), std::string::npos) << out;
  EXPECT_NE(out.find("tty=/dev/pts/"), std::string::npos) << out;
  // The terminal and the script the shell reads itself; nothing of ours (the /dev/null left open above).
  std::size_t fds = 0, on_terminal = 0;
  for (auto at = out.find("fd "); at != std::string::npos; at = out.find("fd ", at + 1)) {
    // Lines end in "\r" because the terminal turns each "\n" into "\r\n", so the path is cut
    // there.
    auto line = out.substr(at + 3, out.find('\r', at) - at - 3);
    ++fds;
    if (line.rfind("/dev/pts/", 0) == 0) ++on_terminal;
    else EXPECT_EQ(line, shell.string()) << out;
  }
  // Three descriptors are on the terminal (standard input, output and error), and at most one more
  // may be open: the script file the shell reads.
  EXPECT_EQ(on_terminal, 3u) << out;
  EXPECT_LE(fds, 4u) << out;
  EXPECT_NE(out.find("sigblk=0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("sigign=0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("term=xterm-256color"), std::string::npos) << out;
  EXPECT_NE(out.find("pwd=/tmp"), std::string::npos) << out;
  // stty size prints rows then columns, so PtySize{100, 30} shows as "30 100".
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
}

TEST(LocalPty, ResizeReachesTheChild) {
  // The script blocks on read, so the resize lands before stty size runs; the newline written
  // afterwards releases it.
  auto shell = script("resize", "read line\nstty size\n");
  auto spawned = spawn_pty_shell(shell.string(), std::nullopt, PtySize{80, 24});
  ASSERT_TRUE(spawned) << spawned.error().text;
  ASSERT_TRUE(resize_pty(spawned->master.get(), PtySize{132, 50}));
  ASSERT_EQ(::write(spawned->master.get(), "\n", 1), 1);
  auto out = read_until_end(spawned->master.get());
  reap(spawned->pid);
  EXPECT_NE(out.find("50 132"), std::string::npos) << out;
}

TEST(LocalPty, PidfdTurnsReadableWhenTheShellEnds) {
  auto shell = script("quick", "exit 7\n");
  auto spawned = spawn_pty_shell(shell.string(), std::nullopt, PtySize{80, 24});
  ASSERT_TRUE(spawned) << spawned.error().text;
  // The pidfd becomes readable once the child exits, before it is reaped; waitpid afterwards still
  // gets exit status 7.
  pollfd p{spawned->pidfd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  int status = reap(spawned->pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(LocalPty, FailuresNameTheStepAndLeaveNoChild) {
  struct Case {
    std::string shell;
    std::optional<std::string> folder;
    std::string text;
  };
  auto file = script("not-a-folder", "");
  // The folder with a NUL needs the explicit length 6, because a plain literal would stop at the
  // NUL. "/tmp" as the shell fails at exec because a directory can't be run. Every case reports
  // Step::Start.
  for (const auto& c : std::vector<Case>{
           {"/bin/sh", "/nonexistent/folder", "cannot enter the folder: No such file or directory"},
           {"/bin/sh", file.string(), "cannot enter the folder: Not a directory"},
           {"/nonexistent/shell", std::nullopt, "/nonexistent/shell: No such file or directory"},
           {"/tmp", std::nullopt, "/tmp: Permission denied"},
           {"/bin/sh", std::string("/tmp\0x", 6), "path contains a NUL byte"},
           {"/bin/sh", "tmp", "path is relative: give an absolute path or a volume URL"},
       }) {
    auto spawned = spawn_pty_shell(c.shell, c.folder, PtySize{80, 24});
    ASSERT_FALSE(spawned) << c.shell;
    EXPECT_EQ(spawned.error().step, PtySpawnError::Step::Start);
    EXPECT_EQ(spawned.error().text, c.text);
  }
  // Every child that failed was reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // waitpid(-1) failing with ECHILD means this process has no children left at all, so the check
  // also depends on earlier tests having reaped theirs.
  EXPECT_EQ(errno, ECHILD);
}

TEST(LocalPty, SigIgnMaskTellsWhetherSigHupIsIgnored) {
  struct Case {
    const char* mask;
    bool holds;
  };
  // In /proc status the lowest bit of SigIgn stands for SIGHUP: "f" has it set and "E" has it
  // clear. An empty mask, non-hex text or trailing words read as not ignored.
  for (const auto& c : std::vector<Case>{
           {"0000000000000001", true},   // nohup
           {"0000000000001001", true},   // and SIGPIPE
           {"\t0000000000380004\n", false},
           {"000000000000000f", true},
           {"000000000000000E", false},
           {"0000000000000000", false},
           {"", false},
           {"zz01", false},
           {"0000000000000001 trailing", false},
       }) {
    EXPECT_EQ(sigign_holds_hangup(c.mask), c.holds) << c.mask;
  }
}

// What the end of a terminal goes by: a group whose members all ignore SIGHUP asked to outlive the hangup.
TEST(LocalPty, SessionGroupsSayWhetherTheyIgnoreSigHup) {
  for (bool ignoring : {true, false}) {
    SCOPED_TRACE(ignoring ? "ignoring SIGHUP" : "default SIGHUP");
    auto shell = script(ignoring ? "ignores" : "default",
                        std::string(ignoring ? "trap '' HUP\n" : "") + "echo re''ady\nread line\n");
    auto spawned = spawn_pty_shell(shell.string(), std::nullopt, PtySize{80, 24});
    ASSERT_TRUE(spawned) << spawned.error().text;
    std::string out;
    char buf[256];
    // Waiting for "ready" makes sure the trap line has run before the groups are read.
    while (out.find("ready") == std::string::npos) {
      pollfd p{spawned->master.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 30000), 1) << out;
      ssize_t n = ::read(spawned->master.get(), buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    auto groups = session_process_groups(spawned->pid);
    // The child leads its session, so its single group has the child's pid as its id.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].group, spawned->pid);
    EXPECT_EQ(groups[0].survives_hangup, ignoring);
    // The newline ends read and the script exits, so read_until_end and reap both return.
    ASSERT_EQ(::write(spawned->master.get(), "\n", 1), 1);
    read_until_end(spawned->master.get());
    reap(spawned->pid);
  }
}

}  // namespace local_pty_test
}  // namespace corvane

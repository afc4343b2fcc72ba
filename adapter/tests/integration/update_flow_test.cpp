// Self-update through the real executable: a copy of `corvane-adapter` in a folder of the test's own checks a
// publisher on the loopback and applies what it offers. Good updates replace the copy and start the new version
// with the same arguments; every refusal leaves the copy as it was and the Adapter serving.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "kit/adapter_process.hpp"
#include "kit/rpc_client.hpp"
#include "kit/update_peer.hpp"
#include "kit/update_signing.hpp"

namespace corvane::testing {
namespace update_flow_test {

namespace fs = std::filesystem;
namespace signing = update_signing;
using namespace std::chrono_literals;

#if defined(__x86_64__)
constexpr const char* kBuildKey = "linux-x64";
#else
constexpr const char* kBuildKey = "linux-arm64";
#endif

// Reads the whole file in binary mode, so the bytes come back unaltered for comparison or for
// publishing.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stand-in's bytes with another version written after its marker (update_stand_in.cpp): what it then answers to
// "--version", whatever a manifest calls it.
std::string claiming(std::string bytes, const std::string& version) {
  // The marker must occur exactly once, which the two EXPECTs check. If it is absent, the failure
  // is recorded and the bytes are returned unchanged.
  const std::string marker = "@@CORVANE-STAND-IN-VERSION@@";
  const auto at = bytes.find(marker);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(bytes.find(marker, at + 1), std::string::npos);
  if (at == std::string::npos) return bytes;
  std::string field(64 - marker.size(), '\0');
  field.replace(0, version.size(), version);
  // The replacement has exactly the field's length, so the executable keeps its size and every
  // other byte in place.
  bytes.replace(at + marker.size(), field.size(), field);
  return bytes;
}

// Polls every 20 ms. It returns true as soon as the condition holds, and false only when the
// condition still fails after the deadline has passed.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The error member of a JSON-RPC answer; `code` and `message` are compared against the exact texts
// the Adapter sends.
struct ErrorAnswer {
  std::int64_t code = 0;
  std::string message;
};

// Gives nullopt when nothing was answered or when the answer has no "error" member, that is, when
// it is a result.
std::optional<ErrorAnswer> error_of(const RpcAnswer& answer) {
  if (!answer.answered) return std::nullopt;
  auto v = boost::json::parse(answer.text);
  const auto* error = v.as_object().if_contains("error");
  if (!error) return std::nullopt;
  return ErrorAnswer{error->at("code").as_int64(), std::string(error->at("message").as_string())};
}

// Ends the published stand-in (it keeps the Adapter's output pipes open) before the Adapter's launcher goes.
struct StandInGuard {
  fs::path record;
  void stop() {
    std::ifstream in(record);
    pid_t pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
  }
  ~StandInGuard() { stop(); }
};

class UpdateFlow : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder with a copy of the Adapter at bin/corvane-adapter.
  // Updates replace this copy, never the built binary. The copy's identity is taken before
  // anything runs it.
  void SetUp() override {
#ifndef CORVANE_TEST_KEYS
    // GTEST_SKIP ends SetUp here, so none of the steps below run.
    GTEST_SKIP() << "the Adapter under test trusts the tests' update key only when configured with "
                    "-DCORVANE_TEST_KEYS=ON (make test does)";
#endif
    // mkdtemp replaces the XXXXXX in `tmpl` in place, so `dir_` takes the unique name.
    char tmpl[] = "/tmp/corvane-update-flow-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
    exe_ = dir_ / "bin" / "corvane-adapter";
    fs::copy_file(bench_adapter_bin(), exe_);
    original_ = identity_of(exe_);
    stand_in_ = read_bytes(CORVANE_UPDATE_STAND_IN_BIN);
    record_.record = dir_ / "record";
  }
  void TearDown() override {
    record_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The copy, started with the publisher's URL and CA and two arguments to pass on.
  void start(UpdatePeer& peer, std::map<std::string, std::optional<std::string>> env = {}) {
    // Two arguments, one containing a space, so the good-update test can see them reach the new
    // version whole and in order.
    AdapterOptions options;
    options.binary = exe_.string();
    options.args = {"--first", "second arg"};
    options.env = std::move(env);
    // A caller may supply its own manifest URL, as the redirect test does; the CA file and record
    // path are always set.
    if (!options.env.count("CORVANE_UPDATE_MANIFEST_URL"))
      options.env["CORVANE_UPDATE_MANIFEST_URL"] = peer.url("/manifests/");
    options.env["CORVANE_UPDATE_CA_FILE"] = peer.ca_file();
    options.env["CORVANE_STAND_IN_RECORD"] = record_.record.string();
    adapter_ = std::make_unique<AdapterProcess>(std::move(options));
    std::string why;
    // The shared client talks to the plain port with the pairing token; every test below uses it
    // for check and apply.
    ASSERT_TRUE(rpc_.open(adapter_->port(), adapter_->token(), why)) << why;
  }

  void publish(UpdatePeer& peer, const std::string& version, const std::string& bytes, const std::string& signature,
               const std::string& download = "/bin/new") {
    // The manifest names the sha256 of exactly these bytes. `download` may point at the peer's
    // redirect, hold or huge paths instead of /bin/new.
    peer.publish_bin("new", bytes);
    peer.publish_manifest(kBuildKey, signing::manifest_json(version, peer.url(download), signing::sha256_hex(bytes),
                                                            signature));
  }

  // The file at the path: a replacement is a rename (a new inode), and writing into a running executable is refused,
  // so the same inode, size and modification time mean the same bytes. (The sanitizer build's executable is too
  // large to compare whole for every case.)
  static std::tuple<ino_t, off_t, std::int64_t, std::int64_t> identity_of(const fs::path& path) {
    struct stat st{};
    // A missing file yields a value-initialised tuple instead of a stat error.
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }

  // The state every refused apply must leave: same file at the path, no update-tmp or update-old
  // left in bin, and the process alive.
  void expect_untouched() {
    EXPECT_TRUE(identity_of(exe_) == original_) << "the running executable changed";
    EXPECT_FALSE(fs::exists(dir_ / "bin" / "update-tmp"));
    EXPECT_FALSE(fs::exists(dir_ / "bin" / "update-old"));
    EXPECT_TRUE(adapter_->running());
    // Still serving, on a new connection too.
    RpcClient fresh;
    // A fresh connection proves the listeners still accept, not only that the old connection
    // survived.
    std::string why;
    ASSERT_TRUE(fresh.open(adapter_->port(), adapter_->token(), why)) << why;
    EXPECT_TRUE(fresh.call("ping").ok);
  }

  fs::path dir_;
  fs::path exe_;
  // Taken in SetUp before the Adapter starts, so any later replacement or write shows as a
  // difference.
  std::tuple<ino_t, off_t, std::int64_t, std::int64_t> original_;
  std::string stand_in_;
  std::unique_ptr<AdapterProcess> adapter_;
  StandInGuard record_;  // destroyed before `adapter_`
  RpcClient rpc_;
};

// What an apply asks of the executable it downloaded: the Adapter answers at once, with an empty environment, and
// starts no service (it would keep the pipe open and never end).
TEST(UpdateVersionFlag, TheAdapterTellsItsVersionAndStartsNothing) {
  // `env -i` clears the environment. The path is single-quoted because popen runs the command
  // through the shell.
  const std::string command = "env -i '" + bench_adapter_bin() + "' --version";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(out.starts_with("corvane-adapter ") && out.ends_with("\n")) << out;
  // 16 is the length of "corvane-adapter ", and 17 also drops the newline. "corvane-adapter
  // 0.1.0\n" (22 characters) gives substr(16, 5) = "0.1.0".
  const std::string version = out.substr(16, out.size() - 17);
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
}

TEST_F(UpdateFlow, GoodUpdateReplacesTheExecutableAndStartsItWithTheSameArguments) {
  UpdatePeer peer(true);
  publish(peer, "0.2.0", stand_in_, signing::sign_executable_hex(stand_in_));
  start(peer);
  auto checked = rpc_.call("update.check");
  ASSERT_TRUE(checked.ok) << checked.text;
  auto result = boost::json::parse(checked.text).at("result");
  // The whole result is compared as serialized text, so member order and values must match
  // exactly.
  EXPECT_EQ(boost::json::serialize(result), R"({"currentVersion":"0.1.0","latestVersion":"0.2.0","updateAvailable":true})");

  auto applied = rpc_.call("update.apply");
  // A successful apply replaces the process, so the connection closes without an answer.
  EXPECT_FALSE(applied.answered) << "a successful apply never answers: " << applied.text;
  auto status = adapter_->wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << adapter_->stdout_text();
  EXPECT_EQ(*status, 0);
  ASSERT_TRUE(wait_until([&] { return fs::exists(record_.record); })) << adapter_->stdout_text();

  std::ifstream record(record_.record);
  std::string pid_line, first, second, extra;
  // The record's first line is the pid, then one line per argument passed on.
  std::getline(record, pid_line);
  std::getline(record, first);
  std::getline(record, second);
  EXPECT_EQ(first, "--first");
  EXPECT_EQ(second, "second arg");
  EXPECT_FALSE(std::getline(record, extra)) << "more arguments than given: " << extra;

  EXPECT_EQ(read_bytes(exe_), stand_in_);
  struct stat st{};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // Only the permission bits are compared; the installed copy must be exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "update-tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "update-old"));
  EXPECT_NE(adapter_->stdout_text().find("update applied (" + std::to_string(stand_in_.size()) + " bytes), restarting"),
            std::string::npos);
  // The new version holds the port the old one gave up.
  EXPECT_TRUE(can_connect(adapter_->port()));
}

TEST_F(UpdateFlow, RefusedUpdatesLeaveTheExecutableAndTheServiceAsTheyWere) {
  UpdatePeer peer(true);
  start(peer);
  std::string foreign = stand_in_;
  // Flips byte 18 of a copy between 62 and 183. The expected message below derives both processor
  // names from the same byte, with 62 read as x86-64.
  foreign[18] = static_cast<char>(foreign[18] == 62 ? 183 : 62);  // built for the other 64-bit machine
  // Built only to be signed in the first case; that signature covers this manifest text instead of
  // the executable.
  std::string manifest_text = signing::manifest_json("0.2.0", peer.url("/bin/new"), signing::sha256_hex(stand_in_),
                                                     std::string(128, '0'));
  // `served` and `signed_as` differ only in the digest-mismatch case. `label` differs only in the
  // "older build" case, where 99.0.0 passes the manifest's check and the binary's own --version
  // answer refuses it.
  struct Case {
    const char* name;
    std::string served;     // the bytes downloaded
    std::string signed_as;  // what the manifest's sha256 names
    std::string signature;
    std::string download;
    std::string error;
    std::string label = "0.2.0";  // the manifest's version
  };
  const std::string older = claiming(stand_in_, "0.0.5");
  const std::string same = claiming(stand_in_, "0.1.0");
  const std::string silent = claiming(stand_in_, "");
  const Case cases[] = {
      {"signature over the manifest text", stand_in_, stand_in_, signing::sign_hex(manifest_text), "/bin/new",
       "signature verification failed — refusing to trust this update"},
      {"signature by another key", stand_in_, stand_in_,
       signing::sign_executable_hex(stand_in_, "another-key-of-thirty-two-bytes!"), "/bin/new",
       "signature verification failed — refusing to trust this update"},
      {"bytes that differ from the signed digest", stand_in_ + "x", stand_in_, signing::sign_executable_hex(stand_in_),
       "/bin/new", "downloaded binary's checksum doesn't match the signed manifest — refusing to install"},
      {"a build for another processor", foreign, foreign, signing::sign_executable_hex(foreign), "/bin/new",
       "the downloaded binary is built for 64-bit " + std::string(foreign[18] == 62 ? "x86-64" : "arm64") +
           " but this Adapter runs on 64-bit " + std::string(foreign[18] == 62 ? "arm64" : "x86-64") +
           " — refusing to install"},
      {"a body larger than any executable", stand_in_, stand_in_, signing::sign_executable_hex(stand_in_), "/huge",
       "download failed: the body of 629145600 bytes is larger than the 536870912-byte limit"},
      {"a download that is not there", stand_in_, stand_in_, signing::sign_executable_hex(stand_in_), "/status/404",
       "download returned 404 Not Found"},
      {"an older signed build under a newer label", older, older, signing::sign_executable_hex(older), "/bin/new",
       "the downloaded binary is version 0.0.5, which is not newer than this Adapter's 0.1.0 — refusing to install",
       "99.0.0"},
      {"a signed build of this very version", same, same, signing::sign_executable_hex(same), "/bin/new",
       "the downloaded binary is version 0.1.0, which is not newer than this Adapter's 0.1.0 — refusing to install"},
      {"a signed build that tells no version", silent, silent, signing::sign_executable_hex(silent), "/bin/new",
       "couldn't ask the downloaded binary its version: its answer isn't a version — refusing to install"},
      {"a download behind too many redirects", stand_in_, stand_in_, signing::sign_executable_hex(stand_in_),
       "/redirect/6/bin/new", "download failed: too many redirects (more than 5)"},
  };
  // All cases share one Adapter. Each one republishes the binary and manifest and checks again,
  // and because every case leaves the copy untouched, the next starts from the same state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.publish_bin("new", c.served);
    peer.publish_manifest(kBuildKey, signing::manifest_json(c.label, peer.url(c.download),
                                                            signing::sha256_hex(c.signed_as), c.signature));
    // Apply judges what the latest check found. Without any check it is refused with -32004, as
    // the plain-HTTP test shows.
    ASSERT_TRUE(rpc_.call("update.check").ok);
    auto error = error_of(rpc_.call("update.apply"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, -32001);
    EXPECT_EQ(error->message, c.error);
    expect_untouched();
  }
}

TEST_F(UpdateFlow, NewVersionThatDoesNotStartIsRolledBack) {
  UpdatePeer peer(true);
  publish(peer, "0.2.0", stand_in_, signing::sign_executable_hex(stand_in_));
  // The environment reaches the new version, which then returns 3 at once. The Adapter must
  // restore the old file and reopen its listeners.
  start(peer, {{"CORVANE_STAND_IN_MODE", "exit"}});
  ASSERT_TRUE(rpc_.call("update.check").ok);
  auto error = error_of(rpc_.call("update.apply"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -32001);
  EXPECT_EQ(error->message, "the new version didn't start: it ended with status 3 — the previous version was kept");
  // The listeners are open again, and the executable is the one that runs.
  expect_untouched();
}

TEST_F(UpdateFlow, ApplyAfterARollbackWorksAndRedirectsAreFollowed) {
  UpdatePeer peer(true);
  // Both the manifest and the download have moved; the publisher says where.
  publish(peer, "0.2.0", stand_in_, signing::sign_executable_hex(stand_in_), "/redirect/2/bin/new");
  const fs::path fail = dir_ / "stand-in-fails";
  std::ofstream(fail) << "x";
  // The manifest sits behind three redirects and the download behind two, both within the five the
  // Adapter follows; six fails in the refused cases.
  start(peer, {{"CORVANE_STAND_IN_FAIL_FILE", fail.string()},
               {"CORVANE_UPDATE_MANIFEST_URL", peer.url("/redirect/3/manifests/")}});
  auto checked = rpc_.call("update.check");
  ASSERT_TRUE(checked.ok) << checked.text;
  // Rolled back twice: the second apply finds the running executable again and gets as far as the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto error = error_of(rpc_.call("update.apply"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "the new version didn't start: it ended with status 3 — the previous version was kept");
    expect_untouched();
  }
  fs::remove(fail);
  auto applied = rpc_.call("update.apply");
  EXPECT_FALSE(applied.answered) << "a successful apply never answers: " << applied.text;
  auto status = adapter_->wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << adapter_->stdout_text();
  EXPECT_EQ(*status, 0);
  ASSERT_TRUE(wait_until([&] { return fs::exists(record_.record); })) << adapter_->stdout_text();
  EXPECT_EQ(read_bytes(exe_), stand_in_);
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "update-tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "update-old"));
}

TEST_F(UpdateFlow, CheckAndApplyErrorsOverPlainLoopbackHttp) {
  // The peer serves plain HTTP on loopback, and the manifest version equals the current 0.1.0.
  UpdatePeer peer(false);
  publish(peer, "0.1.0", stand_in_, signing::sign_executable_hex(stand_in_));
  start(peer);
  // An apply before any check is refused with -32004.
  auto apply_first = error_of(rpc_.call("update.apply"));
  ASSERT_TRUE(apply_first);
  EXPECT_EQ(apply_first->code, -32004);
  EXPECT_EQ(apply_first->message, "Call update.check first.");

  auto same = rpc_.call("update.check");
  ASSERT_TRUE(same.ok) << same.text;
  EXPECT_EQ(boost::json::serialize(boost::json::parse(same.text).at("result")),
            R"({"currentVersion":"0.1.0","latestVersion":"0.1.0","updateAvailable":false})");
  // A check that found the same version leaves nothing pending, so apply gives -32005.
  auto up_to_date = error_of(rpc_.call("update.apply"));
  ASSERT_TRUE(up_to_date);
  EXPECT_EQ(up_to_date->code, -32005);
  EXPECT_EQ(up_to_date->message, "Already up to date — nothing to apply.");

  // A newer entry, then a later check that finds an older one: the apply judges what is pending now.
  publish(peer, "0.3.0", stand_in_, signing::sign_executable_hex(stand_in_));
  ASSERT_TRUE(rpc_.call("update.check").ok);
  // The second check replaces what the first one found, so the 0.0.9 entry is what apply judges,
  // and it is refused as not newer.
  publish(peer, "0.0.9", stand_in_, signing::sign_executable_hex(stand_in_));
  ASSERT_TRUE(rpc_.call("update.check").ok);
  auto older = error_of(rpc_.call("update.apply"));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->code, -32005);

  // Changes the manifest URL through settings, then returns the check's error, or nullopt if the
  // check succeeded.
  auto missing = [&](const std::string& url) {
    auto set = rpc_.call("settings.update", R"({"updateManifestUrl":")" + url + R"("})");
    EXPECT_TRUE(set.ok) << set.text;
    return error_of(rpc_.call("update.check"));
  };
  // Nothing is published under this path for kBuildKey, so the check reports -32001 with the build
  // key in the text.
  auto not_published = missing(peer.url("/elsewhere"));
  ASSERT_TRUE(not_published);
  EXPECT_EQ(not_published->code, -32001);
  EXPECT_EQ(not_published->message, std::string("no build published for \"") + kBuildKey + "\" yet");

  // A null URL clears the setting; the check then fails with -32003 before any request is made.
  ASSERT_TRUE(rpc_.call("settings.update", R"({"updateManifestUrl":null})").ok);
  auto no_url = error_of(rpc_.call("update.check"));
  ASSERT_TRUE(no_url);
  EXPECT_EQ(no_url->code, -32003);
  EXPECT_EQ(no_url->message, "No update manifest URL configured — see Settings.");
  expect_untouched();
}

TEST_F(UpdateFlow, SecondApplyWhileOneRunsIsRefused) {
  UpdatePeer peer(true);
  // The first apply's download waits for the test, then brings bytes that fail the digest: the process stays.
  publish(peer, "0.2.0", stand_in_ + "x", signing::sign_executable_hex(stand_in_), "/hold/new");
  // This overwrites it so the digest names `stand_in_`, which makes the held download fail the
  // digest check once released.
  peer.publish_manifest(kBuildKey, signing::manifest_json("0.2.0", peer.url("/hold/new"),
                                                          signing::sha256_hex(stand_in_),
                                                          signing::sign_executable_hex(stand_in_)));
  start(peer);
  ASSERT_TRUE(rpc_.call("update.check").ok);
  // Only sends the request, without reading the answer, so the test can act while this apply waits
  // on the download.
  ASSERT_TRUE(rpc_.send_text(rpc_.next_request("update.apply")));
  // held("new") turns true once the Adapter's download request is parked at the peer.
  ASSERT_TRUE(wait_until([&] { return peer.held("new"); }));

  RpcClient second;
  std::string why;
  ASSERT_TRUE(second.open(adapter_->port(), adapter_->token(), why)) << why;
  auto refused = error_of(second.call("update.apply"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, -32001);
  EXPECT_EQ(refused->message, "an update is already being applied");

  peer.release();
  // The delayed answer to the first apply is read by hand, then wrapped in an RpcAnswer so
  // error_of can take it.
  auto first = rpc_.next();
  ASSERT_TRUE(first);
  RpcAnswer answer;
  answer.answered = true;
  answer.text = *first;
  auto first_error = error_of(answer);
  ASSERT_TRUE(first_error) << *first;
  EXPECT_EQ(first_error->message, "downloaded binary's checksum doesn't match the signed manifest — refusing to install");
  // Once it ended, an apply may run again.
  auto again = error_of(second.call("update.apply"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message, "downloaded binary's checksum doesn't match the signed manifest — refusing to install");
  expect_untouched();
}

}  // namespace update_flow_test
}  // namespace corvane::testing

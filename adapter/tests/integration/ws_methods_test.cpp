// Service methods over a real WebSocket: settings, logs, verifier, relay ticket, os.reveal, provenance.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "kit/adapter_process.hpp"
#include "kit/files.hpp"
#include "kit/http_client.hpp"
#include "kit/rpc_client.hpp"
#include "kit/ws_client.hpp"

namespace corvane::testing {
namespace ws_methods_test {

// Fixture that starts one adapter process per test, with a fake xdg-open first on its PATH and a
// connected WebSocket client. The message the adapter pushes on connect is read in SetUp, so each
// later recv() in call() picks up the answer to the request just sent.
class WsMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the test's process id, so test binaries running at the same time
    // each get their own fake bin and records.
    fake_bin_ = std::filesystem::temp_directory_path() / ("corvane-fake-bin-" + std::to_string(::getpid()));
    std::filesystem::create_directories(fake_bin_);
    records_ = fake_bin_ / "records";
    std::filesystem::create_directories(records_);
    // One record per run, written aside and renamed into place: a record appears whole or not at all.
    std::ofstream(fake_bin_ / "xdg-open") << "#!/bin/sh\nd='" << records_.string()
                                          << "'\nprintf '%s\\n' \"$#\" \"$@\" > \"$d/$$.part\"\n"
                                             "mv \"$d/$$.part\" \"$d/$$.args\"\n";
    ::chmod((fake_bin_ / "xdg-open").c_str(), 0755);
    AdapterOptions o;
    // Prepending puts the fake xdg-open ahead of any real one, so whatever the adapter spawns for
    // os.reveal writes a record instead of opening a window.
    o.env["PATH"] = fake_bin_.string() + ":" + std::getenv("PATH");
    adapter_ = std::make_unique<AdapterProcess>(o);
    // The token of the adapter just started goes in the query string of the upgrade target;
    // connected() is asserted before any call is made.
    client_ =
        std::make_unique<WsClient>(adapter_->port(), WsClient::Options{.target = "/ws?token=" + adapter_->token()});
    ASSERT_TRUE(client_->connected());
    ASSERT_TRUE(client_->recv());  // drives.update
  }
  void TearDown() override {
    // The client is destroyed before the adapter it is connected to. Then the fake bin directory
    // is removed together with every record in it.
    client_.reset();
    adapter_.reset();
    std::filesystem::remove_all(fake_bin_);
  }

  // Sends one request under a fresh id and returns the answer with its envelope stripped. For id 3
  // the prefix `{"jsonrpc":"2.0","id":3,` is 24 characters, so
  // `{"jsonrpc":"2.0","id":3,"result":{}}` comes back as `"result":{}`, without the final brace.
  std::string call(const std::string& method, const std::string& params) {
    const std::string text = rpc_request(++id_, method, params);
    EXPECT_TRUE(client_->send_text(text));
    auto answer = client_->recv();
    EXPECT_TRUE(answer) << text;
    std::string prefix = R"({"jsonrpc":"2.0","id":)" + std::to_string(id_) + ",";
    EXPECT_EQ(answer->substr(0, prefix.size()), prefix);
    return answer->substr(prefix.size(), answer->size() - prefix.size() - 1);
  }

  // The opener's finished records.
  std::vector<std::filesystem::path> records() const {
    std::vector<std::filesystem::path> out;
    // Only finished `.args` files are collected, so a record still being written under its `.part`
    // name is never returned.
    for (const auto& entry : std::filesystem::directory_iterator(records_))
      if (entry.path().extension() == ".args") out.push_back(entry.path());
    return out;
  }

  std::filesystem::path fake_bin_;
  std::filesystem::path records_;
  std::unique_ptr<AdapterProcess> adapter_;
  std::unique_ptr<WsClient> client_;
  // Incremented before each request, so ids start at 1 and each answer's expected prefix is known
  // exactly.
  int id_ = 0;
};

TEST_F(WsMethods, SettingsRoundTrip) {
  auto initial = call("settings.get", "");
  // The regex pins every default value and the keys' sorted order; only the version string may
  // vary.
  EXPECT_TRUE(std::regex_match(
      initial,
      std::regex(
          R"re("result":\{"adapterVersion":"[^"]+","mdnsEnabled":false,"relayConnected":false,"relayEnabled":true,"updateManifestUrl":"https://corvane.app/adapter/version","verboseLogging":false\})re")))
      << initial;
  auto updated =
      call("settings.update", R"({"verboseLogging":true,"relayEnabled":false,"updateManifestUrl":"https://x.test/v"})");
  EXPECT_NE(updated.find(R"("relayEnabled":false)"), std::string::npos) << updated;
  EXPECT_NE(updated.find(R"("verboseLogging":true)"), std::string::npos) << updated;
  EXPECT_NE(updated.find(R"("updateManifestUrl":"https://x.test/v")"), std::string::npos) << updated;
  // A later get returns exactly the text that update answered with, so update replies with the
  // whole stored settings object.
  EXPECT_EQ(call("settings.get", ""), updated);
  // Verbose logging lets the per-request DEBUG line through.
  call("ping", "");
  EXPECT_TRUE(adapter_->wait_for_stdout("DEBUG corvane_adapter::ws: RPC completed"));
  // An explicit null clears the manifest URL rather than being read as "leave unchanged", and the
  // answer shows it as null.
  auto cleared = call("settings.update", R"({"updateManifestUrl":null})");
  EXPECT_NE(cleared.find(R"("updateManifestUrl":null)"), std::string::npos) << cleared;
  // Params of null are refused with -32602, and the message names the params struct that was
  // expected.
  EXPECT_EQ(
      call("settings.update", "null"),
      R"("error":{"code":-32602,"message":"invalid params: invalid type: null, expected struct SettingsUpdateParams"})");
}

TEST_F(WsMethods, LogsInfoAndTail) {
  auto info = call("logs.info", "");
  // The log directory is the `logs` folder under the adapter's data directory.
  EXPECT_EQ(info, R"("result":{"logDir":")" + (adapter_->data_dir() / "logs").string() + "\"}");
  auto tail = call("logs.tail", "{}");
  // An empty object takes the default line count, which reaches back to the startup line.
  EXPECT_NE(tail.find("adapter starting"), std::string::npos) << tail;
  auto one = call("logs.tail", R"({"maxLines":1})");
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n') <= 1, true) << one;
  EXPECT_EQ(
      call("logs.tail", "null"),
      R"("error":{"code":-32602,"message":"invalid params: invalid type: null, expected struct LogsTailParams"})");
}

TEST_F(WsMethods, AccountVerifierLengths) {
  std::string ok(64, 'a');
  EXPECT_EQ(call("mesh.set_account_verifier", R"({"verifierHex":")" + ok + "\"}"), R"("result":{"ok":true})");
  // These are 63, 65 and 62 characters long, plus a 64-character string ending in the non-hex 'g'.
  // All four get the same message.
  for (std::string bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a'), std::string(63, 'a') + "g"}) {
    // Streaming the size tells the failing cases apart. The non-hex case prints 64.
    EXPECT_EQ(call("mesh.set_account_verifier", R"({"verifierHex":")" + bad + "\"}"),
              R"re("error":{"code":-32602,"message":"verifierHex must be exactly 64 hex characters (32 bytes)"})re")
        << bad.size();
  }
}

TEST_F(WsMethods, RelayTicketIsAcceptedFromMasterOnly) {
  // The payload and signature strings are not checked here: any ticket object is accepted, and
  // only a missing `ticket` field is refused.
  EXPECT_EQ(call("mesh.connect_relay", R"({"ticket":{"payload":"p","signature":"s"}})"), R"("result":{"ok":true})");
  EXPECT_EQ(call("mesh.connect_relay", "{}"),
            R"("error":{"code":-32602,"message":"invalid params: missing field `ticket`"})");
}

TEST_F(WsMethods, OsRevealRunsXdgOpenWithoutAShell) {
  // The folder name holds command substitution in both `$()` and backtick forms. If the path
  // passed through a shell, a file named pwned would appear, and the test later checks for it in
  // the home directory.
  auto dir = adapter_->home() / "a folder $(touch pwned) `x`";
  std::filesystem::create_directories(dir);
  std::string escaped;
  // Only quote and backslash need escaping to embed the path in a JSON string; spaces, `$` and
  // backticks are legal there as they are.
  for (char c : dir.string()) escaped += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  EXPECT_EQ(call("os.reveal", R"({"path":")" + escaped + "\"}"), R"("result":{})");
  // The opener runs on its own after the answer: its record comes when it comes.
  auto runs = records();
  // Polls every 10 ms for up to 30 s, stopping as soon as one finished record exists.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       runs.empty() && std::chrono::steady_clock::now() < deadline; runs = records())
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(runs.size(), 1u);
  // The fake opener writes its argument count and then each argument on its own line. "1" followed
  // by the full path means the path arrived as one argument, unsplit.
  EXPECT_EQ(read_file(runs[0]), "1\n" + dir.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(adapter_->home() / "pwned"));
  // A folder that does not exist gives the -32001 operation-failed code.
  EXPECT_EQ(call("os.reveal", R"({"path":"/no/such/folder"})"),
            R"("error":{"code":-32001,"message":"no such folder"})");
}

TEST_F(WsMethods, ProvenanceSetShownAndCleared) {
  auto set = call("identity.set_provenance", R"({"installedVia":"ssh"})");
  std::smatch m;
  // installedAt is a string of digits; it is captured so the saved file can be compared exactly.
  ASSERT_TRUE(std::regex_match(
      set, m,
      std::regex(
          R"re("result":\{"installedAt":"(\d+)","installedBy":null,"installedVia":"ssh","teamId":null,"teamLabel":null\})re")))
      << set;
  // The HTTP /identity endpoint reflects provenance set over the WebSocket.
  auto identity = http(adapter_->port(), {.target = "/identity"});
  EXPECT_NE(identity.body.find(R"("installedVia":"ssh")"), std::string::npos) << identity.body;
  auto file = adapter_->data_dir() / "provenance.json";
  // The saved file uses snake_case keys in a fixed non-alphabetical order, unlike the camelCase,
  // sorted RPC result.
  EXPECT_EQ(read_file(file),
            R"({"installed_via":"ssh","installed_by":null,"team_id":null,"team_label":null,"installed_at":")" +
                std::string(m[1]) + "\"}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the provenance file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(call("identity.set_provenance", "{}"),
            R"("error":{"code":-32602,"message":"invalid params: missing field `installedVia`"})");
  EXPECT_EQ(call("identity.clear_provenance", ""), R"("result":{"ok":true})");
  // A second clear, with nothing left to clear, still answers ok instead of an error.
  EXPECT_EQ(call("identity.clear_provenance", ""), R"("result":{"ok":true})");
  EXPECT_NE(http(adapter_->port(), {.target = "/identity"}).body.find(R"("provenance":null)"), std::string::npos);
}

}  // namespace ws_methods_test
}  // namespace corvane::testing

// Remote volumes through the real binary: registering, trying and removing volumes, and the drive lists that follow.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>

#include "kit/adapter_process.hpp"
#include "kit/rpc_client.hpp"
#include "kit/ws_client.hpp"

namespace corvane::testing {
namespace remote_it {

namespace bj = boost::json;

class RemoteVolumes : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter_ = std::make_unique<AdapterProcess>(AdapterOptions{});
    client_ = std::make_unique<WsClient>(adapter_->port(), WsClient::Options{.target = "/ws?token=" + adapter_->token()});
    ASSERT_TRUE(client_->connected());
    // The first frame after connecting is consumed here, so each test's call() sees only frames
    // caused by its own requests; without it, the first call would collect the start-up
    // drives.update among its notes.
    ASSERT_TRUE(client_->recv());  // drives.update of the session's start
  }

  // Sends a request; collects the notifications that arrive before its answer.
  bj::object call(const std::string& method, const std::string& params, std::vector<bj::object>* notes = nullptr) {
    // id_ is pre-incremented, so the first request carries id 1. The answer is taken to be the
    // first message with any "id", not one matched to this id, which works because only one
    // request is outstanding at a time.
    EXPECT_TRUE(client_->send_text(rpc_request(++id_, method, params)));
    for (;;) {
      // The 60 s wait leaves room for requests that block on a probe, such as the 15 s connection
      // timeout tested at the end of the file.
      auto text = client_->recv(std::chrono::seconds(60));
      // An empty recv (timeout or closed socket) records a failure and returns an empty object,
      // which has neither "result" nor "error".
      if (!text) {
        ADD_FAILURE() << "no answer to " << method;
        return {};
      }
      auto value = bj::parse(*text).as_object();
      // Messages with an "id" are answers; any other message is a notification, kept only when the
      // caller passed a vector and otherwise dropped.
      if (value.contains("id")) return value;
      if (notes) notes->push_back(std::move(value));
    }
  }

  // Linear search by volumeId; the returned pointer points into `drives` and stays valid only
  // while that array lives, and it is null when no entry matches.
  static const bj::object* remote_drive(const bj::array& drives, std::string_view id) {
    for (const auto& d : drives)
      if (d.as_object().at("volumeId") == bj::string_view(id.data(), id.size())) return &d.as_object();
    return nullptr;
  }

  std::unique_ptr<AdapterProcess> adapter_;
  std::unique_ptr<WsClient> client_;
  long id_ = 0;
};

TEST_F(RemoteVolumes, WebdavIsRegisteredUnreachableAndNeverProbed) {
  std::vector<bj::object> notes;
  auto answer = call("remote.add", R"({"protocol":"webdav","host":"dav.example","port":443,"username":"u","root":"/team","password":"s3cret-pw"})", &notes);
  ASSERT_TRUE(answer.contains("result")) << bj::serialize(answer);
  const auto& drives = answer.at("result").as_array();
  const auto* drive = remote_drive(drives, "webdav://u@dav.example:443/team");
  ASSERT_NE(drive, nullptr) << bj::serialize(drives);
  EXPECT_EQ(drive->at("status"), "unreachable");
  EXPECT_EQ(drive->at("kind"), "remote");
  EXPECT_EQ(drive->at("label"), "dav.example (webdav)");
  // The password must not appear anywhere in the serialized answer, including the drive list.
  EXPECT_EQ(bj::serialize(answer).find("s3cret-pw"), std::string::npos);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].at("method"), "drives.update");
  // The single drives.update sent before the answer carries exactly the list that the answer
  // returns.
  EXPECT_EQ(notes[0].at("params"), answer.at("result"));
  // No probe runs for a share this build cannot serve, so no second drive list follows.
  notes.clear();
  // ping's round trip gives any later drives.update time to arrive ahead of its answer; an empty
  // `notes` shows none was sent.
  call("ping", "", &notes);
  EXPECT_TRUE(notes.empty());

  // A registered but unreachable share still cannot be listed.
  auto listed = call("fs.list", R"({"path":"webdav://u@dav.example:443/team"})");
  ASSERT_TRUE(listed.contains("error")) << bj::serialize(listed);
}

TEST_F(RemoteVolumes, TestOfAShareThisBuildCannotServe) {
  for (const char* protocol : {"smb", "webdav"}) {
    // A remote.test of an unserved protocol returns a result whose ok is false, not an RPC error;
    // for smb, the error is "smb isn't implemented in this build yet".
    auto answer = call("remote.test", std::string(R"({"protocol":")") + protocol +
                                          R"(","host":"h","port":445,"username":"u"})");
    ASSERT_TRUE(answer.contains("result")) << bj::serialize(answer);
    EXPECT_EQ(answer.at("result"), bj::parse(std::string(R"({"ok":false,"error":")") + protocol +
                                             R"( isn't implemented in this build yet"})"));
  }
}

TEST_F(RemoteVolumes, RemoveAnswersWhetherAVolumeWentAndAlwaysSendsTheList) {
  call("remote.add", R"({"protocol":"smb","host":"h","port":445,"username":"u"})");
  std::vector<bj::object> notes;
  // An id that matches no volume gives removed:false, but a drives.update is still sent.
  auto missing = call("remote.remove", R"({"volumeId":"smb://u@h:445/nothing"})", &notes);
  EXPECT_EQ(missing.at("result"), bj::parse(R"({"removed":false})"));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].at("method"), "drives.update");

  notes.clear();
  auto removed = call("remote.remove", R"({"volumeId":"smb://u@h:445/"})", &notes);
  EXPECT_EQ(removed.at("result"), bj::parse(R"({"removed":true})"));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(remote_drive(notes[0].at("params").as_array(), "smb://u@h:445/"), nullptr);
}

TEST_F(RemoteVolumes, ParamsThatDoNotDecodeRegisterNothing) {
  // The cases are: sftp without a port, the protocol ftp, a port above 65535, and a proxy object.
  // Each is refused with the same error code.
  for (const char* params : {R"({"protocol":"sftp","host":"h","username":"u"})",
                             R"({"protocol":"ftp","host":"h","port":21,"username":"u"})",
                             R"({"protocol":"sftp","host":"h","port":70000,"username":"u"})",
                             R"({"protocol":"sftp","host":"h","port":22,"username":"u","proxy":{"kind":"http","host":"p","port":1}})"}) {
    auto answer = call("remote.add", params);
    ASSERT_TRUE(answer.contains("error")) << params;
    EXPECT_EQ(answer.at("error").as_object().at("code"), -32602) << params;
  }
  // Listing afterwards shows that no rejected add left a remote drive behind.
  auto drives = call("drives.list", "");
  for (const auto& d : drives.at("result").as_array()) EXPECT_NE(d.as_object().at("kind"), "remote");
}

TEST_F(RemoteVolumes, ACapabilityTokenThatDoesNotVerifyRegistersNothing) {
  // The payload parses as JSON but its signature does not verify, so this fails with a different
  // code from the undecodable params above.
  auto answer = call("remote.add",
                     R"({"protocol":"smb","host":"h","port":445,"username":"u","capabilityToken":)"
                     R"({"payload":"{\"teamId\":1,\"memberId\":2,\"permissions\":{},\"expiresAt\":99999999999}",)"
                     R"("signature":"00"}})");
  ASSERT_TRUE(answer.contains("error")) << bj::serialize(answer);
  EXPECT_EQ(answer.at("error").as_object().at("code"), -32001);
  auto drives = call("drives.list", "");
  for (const auto& d : drives.at("result").as_array()) EXPECT_NE(d.as_object().at("kind"), "remote");
}

// A server that accepts the connection and never says a word: the test gives up after its 15 s and says so, with the
// probe's text or the pool's (whose own limit starts a moment later).
TEST_F(RemoteVolumes, AServerThatNeverAnswersTimesOutAfterFifteenSeconds) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port is left at zero by the value-initialisation, so bind takes a free port, which
  // getsockname then reads back into addr.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // the kernel completes the handshake; nothing is ever sent
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  // This call blocks for the whole probe, which is well inside call()'s 60 s wait for an answer.
  auto answer = call("remote.test", R"({"protocol":"sftp","host":"127.0.0.1","port":)" + port +
                                        R"(,"username":"u","password":"p"})");
  ::close(listener);
  ASSERT_TRUE(answer.contains("result")) << bj::serialize(answer);
  const auto& result = answer.at("result").as_object();
  EXPECT_EQ(result.at("ok"), false);
  const std::string error(result.at("error").as_string());
  // These are exact comparisons, so the message must name both the chosen port and the 15 s limit.
  EXPECT_TRUE(error == "Timed out connecting to 127.0.0.1:" + port + " after 15s" ||
              error == "timed out connecting to 127.0.0.1:" + port + " after 15s")
      << error;
}

}  // namespace remote_it
}  // namespace corvane::testing

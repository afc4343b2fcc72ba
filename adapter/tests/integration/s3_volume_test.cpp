// An S3 volume through the real binary, against s3rver on the loopback: registration and its probe, listing, reads
// with ranges, plans that copy between the bucket and the local disk, rename and delete, and a refused secret.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "kit/adapter_process.hpp"
#include "kit/files.hpp"
#include "kit/http_client.hpp"
#include "kit/rpc_client.hpp"
#include "kit/url_text.hpp"
#include "volume_session.hpp"
#include "kit/s3rver.hpp"

namespace corvane::testing {
namespace s3_volume_it {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Local names for the kit's quoting helpers: json_text gives a string as a quoted JSON literal to
// splice into the hand-built parameter texts below, and url_encode quotes a value for the query of
// the /file target.
std::string json_text(std::string_view s) { return json_string(s); }
std::string url_encode(std::string_view s) { return query_value(s); }

class S3Volume : public ::testing::Test {
 protected:
  void SetUp() override {
    // s3rver is started with the one bucket "bkt", so every volume path below lives under /bkt.
    s3_ = std::make_unique<S3rver>(std::vector<std::string>{"bkt"});
    // An ASSERT in SetUp ends this test before any test body runs, and the message names where
    // s3rver is expected to be installed.
    ASSERT_TRUE(s3_->running()) << "s3rver did not start (tools/node_modules/s3rver)";
    adapter_ = std::make_unique<AdapterProcess>();
    // The session must be opened on the Adapter before call, next_note, next_note_of or run_plan,
    // which all go through it.
    session_.open(*adapter_);
    base_ = std::string("s3://") + kS3rverKey + "@127.0.0.1:" + std::to_string(s3_->port());
  }

  bj::object call(const std::string& method, const std::string& params = "") { return session_.call(method, params); }
  bj::object next_note(std::string_view method) { return session_.next_note(method); }
  bj::object next_note_of(std::initializer_list<std::string_view> methods) { return session_.next_note_of(methods); }
  std::vector<std::string> run_plan(const std::string& ops) { return session_.run_plan(ops); }

  // The secret defaults to kS3rverKey, the same value given as the username. Only the secret goes
  // through json_text; the port and key are spliced in as they are. The "root" of /bkt roots the
  // volume at the bucket.
  std::string add_params(const std::string& secret = kS3rverKey) const {
    return R"({"protocol":"s3","host":"127.0.0.1","port":)" + std::to_string(s3_->port()) + R"(,"username":")" +
           kS3rverKey + R"(","password":)" + json_text(secret) + R"(,"root":"/bkt"})";
  }

  // Registers the volume and waits for its probe's drive list; gives the volume's status there.
  std::string add_volume() {
    auto added = call("remote.add", add_params());
    EXPECT_TRUE(added.contains("result")) << bj::serialize(added);
    // The first drives.update is the list sent with the answer, before the probe. Only the second
    // carries the probe's result, so both must be read in this order.
    next_note("drives.update");
    auto probed = next_note("drives.update");
    // The volume's id is base_ + "/bkt", which is the prefix plus the root given in add_params.
    for (const auto& d : probed.at("params").as_array())
      if (d.as_object().at("volumeId") == bj::string_view(base_ + "/bkt"))
        return std::string(d.as_object().at("status").as_string());
    // Giving "absent" rather than failing here lets ASSERT_EQ(add_volume(), "ready") show what was
    // found.
    return "absent";
  }

  // Reads through the Adapter's HTTP /file route, with the volume path URL-encoded and the pairing
  // token in the query. Extra headers such as Range are passed on unchanged.
  HttpResult get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return http(adapter_->port(), HttpCall{.target = "/file?path=" + url_encode(path) + "&token=" + adapter_->token(),
                                           .headers = std::move(headers)});
  }

  std::unique_ptr<S3rver> s3_;
  std::unique_ptr<AdapterProcess> adapter_;
  VolumeSession session_;
  std::string base_;
};

TEST_F(S3Volume, PlansCopyBothWaysListReadRenameAndDelete) {
  ASSERT_EQ(add_volume(), "ready");
  const fs::path local = adapter_->home() / "local";
  // 5 MiB + 3 bytes, a size that is not a whole number of MiB.
  const std::string big = distinct_bytes(5 * 1024 * 1024 + 3);
  write_file(local / "src" / "big.bin", big);
  write_file(local / "src" / "sub" / "small.txt", "small");
  // The order matters. Op 1 uploads src as bkt/dir. Op 2 renames sub/small.txt inside the bucket.
  // Op 3 then downloads the folder as it is after the rename, so back holds renamed.txt.
  auto finals = run_plan(R"([{"id":"1","type":"copy","source":)" + json_text((local / "src").string()) +
                         R"(,"dest":)" + json_text(base_ + "/bkt/dir") + R"(},{"id":"2","type":"move","source":)" +
                         json_text(base_ + "/bkt/dir/sub/small.txt") + R"(,"dest":)" +
                         json_text(base_ + "/bkt/dir/renamed.txt") + R"(},{"id":"3","type":"copy","source":)" +
                         json_text(base_ + "/bkt/dir") + R"(,"dest":)" + json_text((local / "back").string()) + "}]");
  // run_plan gives one "id:state" text per operation, in plan order.
  EXPECT_EQ(finals, (std::vector<std::string>{"1:done", "2:done", "3:done"}));
  // EXPECT_TRUE on == keeps a failing comparison from printing 5 MiB of bytes, which EXPECT_EQ
  // would do.
  EXPECT_TRUE(read_file(local / "back" / "big.bin") == big);
  EXPECT_EQ(read_file(local / "back" / "renamed.txt"), "small");

  auto listed = call("fs.list", R"({"path":)" + json_text(base_ + "/bkt/dir") + "}");
  ASSERT_TRUE(listed.contains("result")) << bj::serialize(listed);
  std::map<std::string, std::string> kinds;
  // Maps each entry's name to its kind from the fs.list result.
  for (const auto& n : listed.at("result").as_array())
    kinds[std::string(n.as_object().at("name").as_string())] = std::string(n.as_object().at("kind").as_string());
  EXPECT_EQ(kinds.at("big.bin"), "file");
  EXPECT_EQ(kinds.at("renamed.txt"), "file");

  // "small" has 5 bytes, so bytes=2- asks for offsets 2 to 4, which is "all", and the answer is
  // 206 Partial Content.
  auto tail = get(base_ + "/bkt/dir/renamed.txt", {{"Range", "bytes=2-"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "all");
  auto whole = get(base_ + "/bkt/dir/big.bin");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == big);

  auto deleted = run_plan(R"([{"id":"4","type":"delete","source":)" + json_text(base_ + "/bkt/dir/big.bin") + "}]");
  EXPECT_EQ(deleted, (std::vector<std::string>{"4:done"}));
  // Dividing the status by 100 accepts any 4xx answer for the deleted object.
  EXPECT_EQ(get(base_ + "/bkt/dir/big.bin").status / 100, 4);
}

TEST_F(S3Volume, AFileBeyondTheMemoryThresholdIsCopiedWhole) {
  // Past 64 MiB the copy announces the source's size and the one upload request is sent as the file is read.
  ASSERT_EQ(add_volume(), "ready");
  const fs::path local = adapter_->home() / "local";
  // (65 << 20) + 7 = 68,157,447 bytes, which is 1 MiB + 7 past the 64 MiB threshold of 67,108,864.
  const std::string large = distinct_bytes((65u << 20) + 7);
  write_file(local / "large.bin", large);
  // The same plan uploads the file and then downloads it to back.bin, so the round trip is checked
  // byte for byte.
  auto finals = run_plan(R"([{"id":"1","type":"copy","source":)" + json_text((local / "large.bin").string()) +
                         R"(,"dest":)" + json_text(base_ + "/bkt/large.bin") + R"(},{"id":"2","type":"copy","source":)" +
                         json_text(base_ + "/bkt/large.bin") + R"(,"dest":)" + json_text((local / "back.bin").string()) +
                         "}]");
  EXPECT_EQ(finals, (std::vector<std::string>{"1:done", "2:done"}));
  EXPECT_TRUE(read_file(local / "back.bin") == large);
}

// A delete of the bucket's own path would empty it object by object before it met the bucket: refused before the
// first object goes, and so is a move of it, before anything is copied.
TEST_F(S3Volume, DeleteOrMoveOfTheBucketItselfIsRefusedWithEveryObjectKept) {
  ASSERT_EQ(add_volume(), "ready");
  const fs::path local = adapter_->home() / "local";
  // These writes make top.txt at the bucket's top and deep.txt under dir.
  auto put = run_plan(R"([{"id":"1","type":"write","dest":)" + json_text(base_ + "/bkt/top.txt") +
                      R"(,"content":"top"},{"id":"2","type":"write","dest":)" + json_text(base_ + "/bkt/dir/deep.txt") +
                      R"(,"content":"deep"}])");
  ASSERT_EQ(put, (std::vector<std::string>{"1:done", "2:done"}));
  const std::string refusal = "cannot remove a bucket \xE2\x80\x94 only the files and folders in it can be removed";
  // The bucket path is checked both without and with a trailing slash.
  for (const std::string& path : {base_ + "/bkt", base_ + "/bkt/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(run_plan(R"([{"id":"d","type":"delete","source":)" + json_text(path) + "}]"),
              (std::vector<std::string>{"d:failed:" + refusal}));
    EXPECT_EQ(run_plan(R"([{"id":"m","type":"move","source":)" + json_text(path) + R"(,"dest":)" +
                       json_text((local / "moved").string()) + "}]"),
              (std::vector<std::string>{"m:failed:" + refusal}));
    // After each refusal both objects are still readable, so nothing was removed.
    EXPECT_EQ(get(base_ + "/bkt/top.txt").body, "top");
    EXPECT_EQ(get(base_ + "/bkt/dir/deep.txt").body, "deep");
    // The refused move did not copy anything to the local destination either.
    EXPECT_FALSE(fs::exists(local / "moved"));
  }
  // What is in the bucket still goes.
  EXPECT_EQ(run_plan(R"([{"id":"d","type":"delete","source":)" + json_text(base_ + "/bkt/dir") + "}]"),
            (std::vector<std::string>{"d:done"}));
  // Deleting dir removed deep.txt, while top.txt outside it stays.
  EXPECT_EQ(get(base_ + "/bkt/dir/deep.txt").status / 100, 4);
  EXPECT_EQ(get(base_ + "/bkt/top.txt").body, "top");
}

TEST_F(S3Volume, AWrongSecretIsUnreachableAndNeverShown) {
  // s3rver knows one access key id: an unknown one is refused the way a wrong secret is.
  auto answer = call("remote.test", R"({"protocol":"s3","host":"127.0.0.1","port":)" + std::to_string(s3_->port()) +
                                        R"(,"username":"NOT-A-KEY","password":"s3cret-never-shown","root":"/bkt"})");
  ASSERT_TRUE(answer.contains("result")) << bj::serialize(answer);
  // A wrong key is an ordinary result with ok false, not an RPC error.
  EXPECT_EQ(answer.at("result").at("ok"), false);
  const std::string text = bj::serialize(answer);
  // The serialized answer must not contain the secret that was sent.
  EXPECT_EQ(text.find("s3cret-never-shown"), std::string::npos) << text;
  // No password field is given here, so the check for a missing secret is reached.
  auto missing = call("remote.test", R"({"protocol":"s3","host":"127.0.0.1","port":)" + std::to_string(s3_->port()) +
                                         R"(,"username":"AK","root":"/bkt"})");
  EXPECT_EQ(missing.at("result"), bj::parse(R"({"ok":false,"error":"S3 requires a secret access key"})"));
  // The secret appears in neither of the Adapter's output streams.
  EXPECT_EQ(adapter_->stdout_text().find("s3cret-never-shown"), std::string::npos);
  EXPECT_EQ(adapter_->stderr_text().find("s3cret-never-shown"), std::string::npos);
}

}  // namespace s3_volume_it
}  // namespace corvane::testing

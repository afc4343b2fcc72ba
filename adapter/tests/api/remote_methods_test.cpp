// The remote volume registry: the record the params describe, registration order and replacement, the look-ups by
// URL and by id, the drive entries (never a secret), and what resolution and the probe make of a share this build
// cannot serve.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "api/remote_methods.hpp"
#include "json/json_strict.hpp"
#include "run_coro.hpp"
#include "test_state.hpp"
#include "volumes/drives.hpp"
#include "volumes/path_resolution.hpp"
#include "volumes/remote/remote_connect.hpp"
#include "volumes/remote/remote_registry.hpp"

namespace corvane {
namespace remote_methods_test {

using testing::run_coro;

// Records a test failure with the text or the decode error instead of aborting. If parsing or
// decoding fails it returns default params, so the calling test continues and fails on its own
// checks.
rpc::RemoteAddParams params_of(std::string text) {
  auto node = json::parse(text);
  EXPECT_TRUE(node) << text;
  auto decoded = rpc::RemoteAddParams::decode(*node);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error());
  return decoded ? *decoded : rpc::RemoteAddParams{};
}

// The implicit shared_ptr conversion relies on AppState deriving from VolumeState; list_drives,
// resolve_provider and probe_remote_endpoint take the state in this form.
std::shared_ptr<VolumeState> volumes_of(const std::shared_ptr<AppState>& app) { return app; }

TEST(RemoteMountRecord, IdsLabelsAndEndpointKeys) {
  struct Case {
    const char* params;
    const char* id;
    const char* label;
    const char* endpoint;
  };
  const Case cases[] = {
      {R"({"protocol":"sftp","host":"h","port":22,"username":"u","root":"/data"})", "sftp://u@h:22/data",
       "h (sftp)", "sftp://u@h:22"},
      {R"({"protocol":"sftp","host":"h","port":22,"username":"u"})", "sftp://u@h:22/", "h (sftp)", "sftp://u@h:22"},
      {R"({"protocol":"s3","host":"minio.lan","port":9000,"username":"AK","root":"/bucket/x","label":"Media"})",
       "s3://AK@minio.lan:9000/bucket/x", "Media", "s3://AK@minio.lan:9000"},
      {R"({"protocol":"webdav","host":"d","port":80,"username":"","label":""})", "webdav://@d:80/", "",
       "webdav://@d:80"},
  };
  for (const auto& c : cases) {
    RemoteMount m = remote_mount_from_params(params_of(c.params));
    EXPECT_EQ(m.id, c.id) << c.params;
    EXPECT_EQ(m.label, c.label) << c.params;
    EXPECT_EQ(remote_endpoint_key(m), c.endpoint) << c.params;
    // A freshly built record is unreachable and has no capability until a probe says otherwise.
    EXPECT_TRUE(m.unreachable);
    EXPECT_FALSE(m.capability);
  }
}

TEST(RemoteMountRecord, RequiredKeysRefused) {
  // Each text leaves out one of protocol, host, port and username, in that order, and decoding
  // must refuse every one.
  for (const char* text : {R"({"host":"h","port":22,"username":"u"})", R"({"protocol":"sftp","port":22,"username":"u"})",
                           R"({"protocol":"sftp","host":"h","username":"u"})",
                           R"({"protocol":"sftp","host":"h","port":22})"}) {
    auto node = json::parse(text);
    ASSERT_TRUE(node);
    EXPECT_FALSE(rpc::RemoteAddParams::decode(*node)) << text;
  }
}

TEST(RemoteRegistry, ReAddingReplacesAndMovesLast) {
  auto app = testing::make_test_state();
  VolumeState& state = *app;
  auto a = remote_mount_from_params(params_of(R"({"protocol":"sftp","host":"h","port":22,"username":"u","root":"/a"})"));
  auto b = remote_mount_from_params(params_of(R"({"protocol":"sftp","host":"h","port":22,"username":"u","root":"/b"})"));
  register_remote_mount(state, a);
  register_remote_mount(state, b);
  // Passing false clears the unreachable flag, as the assertion shows, so the re-add below can
  // prove that it sets the flag again.
  set_remote_reachability(state, a.id, false);
  ASSERT_FALSE(find_remote_mount_by_id(state, a.id)->unreachable);

  a.label = "again";
  // Registering an id that is already present replaces that record, moves it to the end of the
  // registry order and resets it to unreachable.
  register_remote_mount(state, a);
  auto mounts = *state.remotes.read();
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0]->id, b.id);
  EXPECT_EQ(mounts[1]->id, a.id);
  EXPECT_EQ(mounts[1]->label, "again");
  EXPECT_TRUE(mounts[1]->unreachable) << "a re-added volume is unreachable until its new probe ends";

  // Removing an unknown id answers false. A reachability update for an id that is no longer
  // registered changes nothing and adds no record.
  EXPECT_FALSE(remove_remote_mount(state, "sftp://u@h:22/none"));
  EXPECT_TRUE(remove_remote_mount(state, b.id));
  EXPECT_FALSE(find_remote_mount_by_id(state, b.id));
  set_remote_reachability(state, b.id, false);  // removed meanwhile: left alone
  EXPECT_EQ(state.remotes.read()->size(), 1u);
}

TEST(RemoteRegistry, UrlLookUpMatchesProtocolHostPortAndUser) {
  auto app = testing::make_test_state();
  VolumeState& state = *app;
  register_remote_mount(state, remote_mount_from_params(params_of(
                                   R"({"protocol":"sftp","host":"h","port":22,"username":"u","root":"/a"})")));
  register_remote_mount(state, remote_mount_from_params(params_of(
                                   R"({"protocol":"sftp","host":"h","port":22,"username":"u","root":"/b"})")));
  struct Case {
    const char* url;
    const char* id;  // nullptr: no mount
  };
  // URL look-up compares protocol, user, host and port exactly, case included, and ignores the
  // path. Two mounts on one endpoint therefore resolve to the one registered first. A URL without
  // an explicit port, or a plain path, matches nothing.
  const Case cases[] = {
      {"sftp://u@h:22/anything", "sftp://u@h:22/a"},  // the first in registry order, whatever the root
      {"sftp://u@h:22/", "sftp://u@h:22/a"},
      {"sftp://v@h:22/a", nullptr},
      {"sftp://u@h:2222/a", nullptr},
      {"sftp://u@H:22/a", nullptr},
      {"s3://u@h:22/a", nullptr},
      {"sftp://u@h/a", nullptr},  // no port
      {"/home/u", nullptr},
  };
  for (const auto& c : cases) {
    auto found = find_remote_mount(state, c.url);
    if (c.id) {
      ASSERT_TRUE(found) << c.url;
      EXPECT_EQ(found->id, c.id) << c.url;
    } else {
      EXPECT_FALSE(found) << c.url;
    }
  }
}

TEST(RemoteRegistry, DriveEntriesShowNoSecret) {
  auto app = testing::make_test_state();
  auto state = volumes_of(app);
  register_remote_mount(
      *state, remote_mount_from_params(params_of(
                  R"({"protocol":"sftp","host":"h","port":22,"username":"u","password":"pw-secret-1",)"
                  R"("privateKey":"-----BEGIN key-secret-2","privateKeyPassphrase":"pp-secret-3",)"
                  R"("privateKeyPath":"/home/u/.ssh/id","proxy":{"kind":"jumpHost","host":"j","port":22,)"
                  R"("username":"ju","password":"jump-secret-4"}})")));
  register_remote_mount(*state, remote_mount_from_params(params_of(
                                    R"({"protocol":"webdav","host":"d","port":80,"username":"w","root":"/x"})")));
  register_remote_mount(*state, remote_mount_from_params(params_of(
                                    R"({"protocol":"s3","host":"s","port":9000,"username":"AK","password":"sk-secret-5","region":"eu-west-1"})")));
  // The whole drive list is serialised and searched for every secret given in the params, so a
  // secret in any field of any entry fails the test; the key path is shown on purpose.
  auto drives = run_coro(list_drives(state));
  const std::string text = boost::json::serialize(drives);
  for (const char* secret : {"pw-secret-1", "key-secret-2", "pp-secret-3", "jump-secret-4", "sk-secret-5"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // Only the remote entries are kept. They come in registration order, and a new mount reports
  // "unreachable" with zero byte counts.
  boost::json::array remote;
  for (const auto& d : drives.as_array())
    if (d.as_object().at("kind") == "remote") remote.push_back(d);
  ASSERT_EQ(remote.size(), 3u);
  const auto& sftp = remote[0].as_object();
  EXPECT_EQ(sftp.at("volumeId"), "sftp://u@h:22/");
  EXPECT_EQ(sftp.at("mountPoint"), "sftp://u@h:22/");
  EXPECT_EQ(sftp.at("label"), "h (sftp)");
  EXPECT_EQ(sftp.at("remoteProtocol"), "sftp");
  EXPECT_EQ(sftp.at("status"), "unreachable");
  EXPECT_EQ(sftp.at("totalBytes"), 0);
  EXPECT_EQ(sftp.at("usedBytes"), 0);
  EXPECT_EQ(sftp.at("privateKeyPath"), "/home/u/.ssh/id");
  // privateKeyPath appears only on the sftp entry and region only on the s3 one.
  EXPECT_FALSE(sftp.contains("region"));
  const auto& webdav = remote[1].as_object();
  EXPECT_EQ(webdav.at("remoteProtocol"), "webdav");
  EXPECT_FALSE(webdav.contains("privateKeyPath"));
  EXPECT_FALSE(webdav.contains("region"));
  EXPECT_EQ(remote[2].as_object().at("region"), "eu-west-1");

  // After it is marked reachable, the s3 entry, which was registered last, reports "ready".
  set_remote_reachability(*state, "s3://AK@s:9000/", false);
  auto again = run_coro(list_drives(state));
  EXPECT_EQ(again.as_array().back().as_object().at("status"), "ready");
}

TEST(RemoteRegistry, SharesThisBuildCannotServe) {
  auto app = testing::make_test_state();
  auto state = volumes_of(app);
  auto webdav = remote_mount_from_params(params_of(R"({"protocol":"webdav","host":"d","port":80,"username":"w"})"));
  register_remote_mount(*state, webdav);
  // The webdav mount is registered and matches this path, yet resolution answers Unsupported, and
  // the probe returns the same message as its text. A path that matches no registered mount
  // answers NotFound instead.
  auto resolved = run_coro(resolve_provider(state, "webdav://w@d:80/x"));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind, ErrorKind::Unsupported);
  EXPECT_EQ(resolved.error().message, "protocol not implemented");
  EXPECT_EQ(run_coro(probe_remote_endpoint(state, webdav)), std::optional<std::string>("protocol not implemented"));

  auto unregistered = run_coro(resolve_provider(state, "smb://w@d:445/x"));
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(unregistered.error().message, "no registered remote mount matches this path");
}

}  // namespace remote_methods_test
}  // namespace corvane

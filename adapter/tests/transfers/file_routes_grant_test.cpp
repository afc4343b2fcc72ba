// The team grant of a shared volume holds for the write routes as it holds for plans: an upload or a new folder on
// a volume whose grant doesn't allow moving files in is refused before anything connects to it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "run_coro.hpp"
#include "test_state.hpp"
#include "transfers/file_routes.hpp"
#include "volumes/remote/remote_mount.hpp"

namespace corvane {
namespace file_routes_grant_test {

namespace asio = boost::asio;

// A body of a few bytes, handed over at once.
class SmallBody final : public RequestBody {
 public:
  explicit SmallBody(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<Result<std::string>> read_some(std::size_t) override { co_return std::exchange(bytes_, {}); }
  bool complete() const override { return bytes_.empty(); }

 private:
  std::string bytes_;
};

// A registered SFTP volume on a port where nothing listens, shared with `permissions`.
std::shared_ptr<AppState> state_with_volume(rpc::CapabilityPermissions permissions) {
  auto state = testing::make_test_state();
  RemoteMount mount;
  mount.id = "sftp://member@127.0.0.1:1/";
  mount.label = "shared";
  mount.protocol = rpc::RemoteProtocol::sftp;
  mount.host = "127.0.0.1";
  mount.port = 1;
  mount.username = "member";
  mount.host_port = "127.0.0.1:1";
  mount.capability = CapabilityGrant{7, 3, permissions};
  state->remotes.lock()->push_back(std::make_shared<const RemoteMount>(std::move(mount)));
  return state;
}

HttpRequest put(const std::string& route, const std::string& path) {
  HttpRequest req;
  req.method = "PUT";
  req.target = route + "?path=" + path + "&token=ABCD-EFGH";
  req.headers = {{"Content-Length", "5"}};
  req.remote = "127.0.0.1:40000";
  return req;
}

HttpResponse call(std::shared_ptr<AppState> state, const std::string& route, const std::string& path) {
  FileRouteContext context(state);
  if (route == "/upload")
    return testing::run_coro(serve_upload(context, put(route, path), std::make_shared<SmallBody>("hello")));
  return testing::run_coro(serve_mkdir(context, put(route, path)));
}

TEST(FileRoutesGrant, WritesToABrowseOnlyGrantAreRefusedOnEveryRoute) {
  const std::string refused = "Your team permissions on this shared connection don't allow this action (executeMove).";
  rpc::CapabilityPermissions browse_only;
  browse_only.browse = true;
  browse_only.view = true;
  rpc::CapabilityPermissions writer = browse_only;
  writer.execute_move = true;
  for (const std::string route : {"/upload", "/mkdir"}) {
    for (const std::string path : {"sftp://member@127.0.0.1:1/inbox/file.txt", "sftp://member@127.0.0.1:1/"}) {
      auto answer = call(state_with_volume(browse_only), route, path);
      EXPECT_EQ(answer.status, 403u) << route << " " << path;
      EXPECT_EQ(answer.body, refused) << route << " " << path;
      // A grant that allows it passes this check: the route goes on to the volume (where nothing listens here).
      auto granted = call(state_with_volume(writer), route, path);
      EXPECT_EQ(granted.status, 502u) << route << " " << path << ": " << granted.body;
    }
  }
}

}  // namespace file_routes_grant_test
}  // namespace corvane

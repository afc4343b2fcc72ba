/*
 * Checks that a session's path scope limits which local paths, remote URLs, archive and git views
 * and portal files a request may name. The first tests call path_scope_allows directly on a tree
 * that PathScopeTree builds in a fresh temporary directory for each test. PathScopeDispatch adds
 * an app state and a respond/call pair that sends real JSON-RPC requests through a session, so the
 * gate is tested as each method meets it. GitViewScope adds two repositories, plus a link and a
 * working tree that lead from one to the other. A refused path is answered exactly like an unknown
 * method, so most expectations compare against kNotFound.
 */
#include "rpc/path_scope.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app_state.hpp"
#include "async/channel.hpp"
#include "env_guard.hpp"
#include "base/percent.hpp"
#include "git_cli.hpp"
#include "volumes/local/beneath.hpp"
#include "volumes/portal.hpp"
#include "kit/files.hpp"
#include "kit/path_scope_tree.hpp"
#include "temp_dir.hpp"
#include "test_state.hpp"
#include "app/methods.hpp"
#include "rpc/ws_session.hpp"

namespace corvane {
namespace path_scope_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::write_file;

// Passed as this Adapter's fingerprint to path_scope_allows, so the tree's portals naming
// "sha256:own" count as this Adapter in the direct tests.
constexpr const char* kOwn = "sha256:own";
// The refusal as call() formats it, error code then message; a path outside the scope and a method
// the session may not use both yield this text.
const std::string kNotFound = "-32601 Method not found";

using testing::path_scope_cases::archive_ref;
using testing::path_scope_cases::portal;

// The tree of kit/path_scope_tree.hpp, with "sha256:own" as this Adapter.
class PathScopeTree : public ::testing::Test {
 protected:
  // Canonical so that the temporary directory's own path holds no link; at() then builds the same
  // text that resolved places compare against, as repo_root's check against root_ relies on.
  void SetUp() override {
    root_ = fs::canonical(tmp_.path()).string();
    testing::path_scope_cases::build_tree(root_, kOwn);
  }

  // Joins with a single slash; rel is expected without a leading slash, and scheme URLs are not
  // passed through here.
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }

  testing::TempDir tmp_;
  std::string root_;
};

// One row per path, with the answer expected from each kind of scope on the same root; why is
// printed when a row fails.
struct PathCase {
  std::string path;  // relative to the test's root unless it begins with a scheme
  bool subtree;      // allowed with scope {root/scope, subtree}
  bool exact;        // allowed with scope {root/scope, exact}
  const char* why;
};

// Every row is checked against a subtree scope and an exact scope on root/scope: exact admits only
// the root itself, with or without trailing slashes, while subtree also admits what lies and
// resolves below it.
TEST_F(PathScopeTree, LocalPathsLinksAndPortals) {
  const std::vector<PathCase> cases = {
      {"scope", true, true, "the root"},
      {"scope/", true, true, "trailing slash"},
      {"scope//", true, true, "trailing slashes"},
      {"scope/sub", true, false, "a child"},
      {"scope//sub///file.txt", true, false, "repeated slashes"},
      {"scope/sub/file.txt/", true, false, "trailing slash on a file"},
      {"scope/new/deeper", true, false, "a place that doesn't exist yet (mkdir, copy destination)"},
      {"scope/sub/%2E%2E", true, false, "percent signs are bytes of a local name"},
      {"scope/sub/%2E%2E/x", true, false, "below that name"},
      {"scope/./sub", false, false, "a \".\" segment"},
      {"scope/sub/..", false, false, "a \"..\" segment"},
      {"scope/sub/../../outside", false, false, "\"..\" escape"},
      {"scope/sub\\..\\..\\outside", false, false, "\"..\" escape with backslashes"},
      {"scope\\sub", false, false, "a backslash is a byte of a name here: root/\"scope\\sub\" lies outside"},
      {"scopeb", false, false, "sibling sharing the prefix"},
      {"outside", false, false, "outside"},
      {"scope/inner-link", true, false, "a link that stays inside"},
      {"scope/inner-link/file.txt", true, false, "through a link that stays inside"},
      {"scope/out-link", false, false, "a link out"},
      {"scope/out-link/secret.txt", false, false, "through a link out"},
      {"scope/out-link/not-yet", false, false, "a new name through a link out"},
      {"scope/out-file-link", false, false, "a file link out"},
      {"scope/dangling", false, false, "a dangling link: a create would follow it"},
      {"scope/dangling/x", false, false, "below a dangling link"},
      {"scope/loop", false, false, "a link loop"},
      {"scope/in.zip", true, false, "a zip portal inside"},
      {"scope/out-link.zip", false, false, "a link to an archive outside"},
      {"scope/in.fsvolume", true, false, "a portal to a place inside"},
      {"scope/chain-in.fsvolume", true, false, "two portals, both inside"},
      {"scope/out.fsvolume", false, false, "a portal out"},
      {"scope/out-through-link.fsvolume", false, false, "a portal to a link out"},
      {"scope/dotdot.fsvolume", false, false, "a portal whose target climbs out with \"..\""},
      {"scope/dotdot-in.fsvolume", true, false, "a target's \"..\" is resolved as the system resolves it"},
      {"scope/relative.fsvolume", false, false, "a relative target (resolved against the service's directory)"},
      {"scope/chain.fsvolume", false, false, "the second portal of a chain leads out"},
      {"scope/zip-in.fsvolume", true, false, "a portal to the view of an archive inside"},
      {"scope/zip-out.fsvolume", false, false, "a portal to the view of an archive outside"},
      {"scope/git-out.fsvolume", false, false, "a portal to a git view outside"},
      {"scope/remote.fsvolume", false, false, "a portal to a remote volume"},
      {"scope/own-in.fsvolume", true, false, "a portal naming this Adapter, to a place inside"},
      {"scope/own-out.fsvolume", false, false, "a portal naming this Adapter, to a place outside"},
      {"scope/other-adapter.fsvolume", false, false, "a portal to another Adapter"},
      {"scope/linked.fsvolume", false, false, "a link to a portal outside"},
      {"scope/not-json.fsvolume", true, false, "no portal: an ordinary file"},
      {"scope/big.fsvolume", true, false, "too large to be a portal: an ordinary file"},
  };
  // The second field chooses the kind: true for subtree, false for exact, matching the two table
  // columns.
  const PathScope subtree{at("scope"), true};
  const PathScope exact{at("scope"), false};
  for (const auto& c : cases) {
    auto path = at(c.path);
    EXPECT_EQ(path_scope_allows(subtree, path, kOwn), c.subtree) << c.path << ": " << c.why;
    EXPECT_EQ(path_scope_allows(exact, path, kOwn), c.exact) << c.path << ": " << c.why;
  }
}

// The scope's root is given with a trailing slash. A path must first name the scope by its text,
// which is why scope/sub is refused, and its resolved place is then checked against the resolved
// root.
TEST_F(PathScopeTree, ScopeRootThroughALinkOrWithSlashes) {
  const PathScope alias{at("scope-alias/"), true};
  EXPECT_TRUE(path_scope_allows(alias, at("scope-alias"), kOwn));
  EXPECT_TRUE(path_scope_allows(alias, at("scope-alias/sub/file.txt"), kOwn));
  EXPECT_TRUE(path_scope_allows(alias, at("scope-alias/in.fsvolume"), kOwn)) << "the target is the real place";
  EXPECT_FALSE(path_scope_allows(alias, at("scope-alias/out-link"), kOwn));
  EXPECT_FALSE(path_scope_allows(alias, at("scope/sub"), kOwn)) << "the text must still name the scope";

  // An exact scope on a file admits that file and nothing else, not even its parent folder.
  const PathScope exact_file{at("scope/sub/file.txt"), false};
  EXPECT_TRUE(path_scope_allows(exact_file, at("scope/sub/file.txt"), kOwn));
  EXPECT_FALSE(path_scope_allows(exact_file, at("scope/sub"), kOwn));

  // An exact scope on a portal: its target is another place, so following it is refused.
  const PathScope exact_portal{at("scope/in.fsvolume"), false};
  // Even the portal's own path is refused under an exact scope, because reaching it means
  // following it to its target; a zip, by contrast, is its own view.
  EXPECT_FALSE(path_scope_allows(exact_portal, at("scope/in.fsvolume"), kOwn));
  const PathScope exact_zip{at("scope/in.zip"), false};
  EXPECT_TRUE(path_scope_allows(exact_zip, at("scope/in.zip"), kOwn)) << "an archive's view is the archive";

  // A root that is a dangling link admits nothing, not even its own text.
  const PathScope dangling_root{at("scope/dangling"), true};
  EXPECT_FALSE(path_scope_allows(dangling_root, at("scope/dangling"), kOwn));
  // With "/" as a subtree root every local place lies inside, so links and portals leading out
  // pass; the dangling link and another Adapter's portal are still refused, so those two refusals
  // do not depend on where the root is.
  const PathScope everything{"/", true};
  EXPECT_TRUE(path_scope_allows(everything, at("scope/out-link"), kOwn));
  EXPECT_TRUE(path_scope_allows(everything, at("scope/out.fsvolume"), kOwn));
  EXPECT_FALSE(path_scope_allows(everything, at("scope/dangling"), kOwn));
  EXPECT_FALSE(path_scope_allows(everything, at("scope/other-adapter.fsvolume"), kOwn));
}

// A remote scope is matched by text alone: ".." is refused, a sibling sharing the prefix
// ("database") is refused, a different port is refused, a portal file is refused, and a zip is
// just a file there.
TEST(PathScope, RemoteUrlsAreComparedByTextViewsAreNot) {
  const PathScope remote{"sftp://u@h:22/data", true};
  struct Case {
    const char* path;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {"sftp://u@h:22/data", true},
           {"sftp://u@h:22/data/", true},
           {"sftp://u@h:22/data/a/b", true},
           {"sftp://u@h:22/data/../etc", false},
           {"sftp://u@h:22/database", false},
           {"sftp://u@h:23/data/a", false},
           {"sftp://u@h:22/data/p.fsvolume", false},  // a portal there can't be followed here
           {"sftp://u@h:22/data/a.zip", true},        // archives are portals on local volumes only
       })
    EXPECT_EQ(path_scope_allows(remote, c.path, kOwn), c.allowed) << c.path;

  // A local scope admits no view URL, even of a place inside it: the text names no place under the root.
  const PathScope local{"/srv/share", true};
  // archive_ref builds an archive view URL; even with the archive under /srv/share, the URL's text
  // does not begin with the scope root.
  EXPECT_FALSE(path_scope_allows(local, archive_ref("/srv/share/a.zip"), kOwn));
  EXPECT_FALSE(path_scope_allows(local, "git-ref://main@/srv/share", kOwn));
  // An empty path and a relative one both fail the text test against an absolute root.
  EXPECT_FALSE(path_scope_allows(local, "", kOwn));
  EXPECT_FALSE(path_scope_allows(local, "srv/share", kOwn)) << "relative";

  // A git view is resolved too (see GitViewScope): a repository that isn't there is no place inside.
  const PathScope git{"git-ref://main@/repo", true};
  // The repository /repo is absent, so nothing under this git scope resolves; the percent-encoded
  // branch name is compared as written, without being decoded first.
  EXPECT_FALSE(path_scope_allows(git, "git-ref://main@/repo/src", kOwn));
  EXPECT_FALSE(path_scope_allows(git, "git-ref://main@/repo/src/p.fsvolume", kOwn));
  EXPECT_FALSE(path_scope_allows(git, "git-ref://ma%69n@/repo/src", kOwn)) << "no decoding before the text test";
}

// The gate as a session meets it: every path-bearing method, each kind of rights.
class PathScopeDispatch : public PathScopeTree {
 protected:
  // Points XDG_DATA_HOME into data_ before make_test_state runs, so the state made on the next
  // line uses the test's own directory.
  void SetUp() override {
    PathScopeTree::SetUp();
    env_.set("XDG_DATA_HOME", (data_.path() / "data").string());
    // The own-in portal that build_tree wrote is rewritten below, because the fingerprint that
    // makes it this Adapter's is known only once the state exists.
    state_ = testing::make_test_state();
    // Portals to this Adapter name the state's own fingerprint.
    write_file(at("scope/own-in.fsvolume"),
               portal("corvane-fingerprint://" + state_->identity.fingerprint + at("scope/sub")));
  }

  // Each call builds a fresh channel, method registry, session and io_context, so no state from
  // one request carries over into the next.
  rpc::JsonRpcResponse respond(ConnectionAuth auth, const std::string& method, boost::json::object params) {
    // A scan's root counts as watched already, so the scan starts no watcher that would outlive the call: the
    // walk of a small tree and its forwarders end on their own.
    if (method == "index.scan")
      if (const auto* root = params.if_contains("root"); root && root->is_string())
        state_->watches.roots.lock()->insert(std::string(root->as_string()));
    // The request is serialized and parsed again, so it passes through the same parser that wire
    // text does.
    auto request = rpc::parse_rpc_request(boost::json::serialize(
        boost::json::object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}}));
    EXPECT_TRUE(request);
    auto [tx, rx] = make_channel<WsMessage>();
    auto ctx = make_session(state_, build_method_registry(state_), tx, std::move(auth), "test");
    asio::io_context io;
    // io.run() returns once dispatch_rpc and any work it spawned have finished; fut.get() then
    // yields the response or rethrows what the coroutine threw.
    auto fut = asio::co_spawn(io, dispatch_rpc(std::move(*request), ctx), asio::use_future);
    io.run();
    return fut.get();
  }

  // "ok", or the error as "code message".
  std::string call(ConnectionAuth auth, const std::string& method, boost::json::object params) {
    // Turns a response into a single string such as "ok" or "-32601 Method not found", so that
    // expectations are plain comparisons.
    auto response = respond(std::move(auth), method, std::move(params));
    if (!response.error) return "ok";
    return std::to_string(response.error->code) + " " + response.error->message;
  }

  testing::TempDir data_;
  testing::EnvGuard env_;
  std::shared_ptr<AppState> state_;
};

// Grants the browse, view, index and executeMove rights, so a refusal in these tests comes from
// the path scope and not from a missing right; std::nullopt gives a relayed session with no path
// scope.
ConnectionAuth relayed(std::optional<PathScope> scope) {
  return RelayedAuth{{{"browse", true}, {"view", true}, {"index", true}, {"executeMove", true}}, std::move(scope)};
}

using testing::path_scope_cases::Method;
using testing::path_scope_cases::params_for;
using testing::path_scope_cases::path_methods;

// For each path-bearing method and each case, the subtree and exact scopes must give either the
// method's allowed_answer or kNotFound. rfind(kNotFound, 0) tests whether the answer begins with
// kNotFound, so master and unscoped relayed sessions may get other errors but never that refusal.
TEST_F(PathScopeDispatch, EveryPathBearingMethodFollowsLinksAndPortals) {
  const auto cases = testing::path_scope_cases::dispatch_cases(root_);
  for (const auto& m : path_methods()) {
    for (const auto& c : cases) {
      auto subtree = call(relayed(PathScope{at("scope"), true}), m.name, params_for(m, c.path));
      EXPECT_EQ(subtree, c.subtree ? m.allowed_answer : kNotFound) << m.name << " subtree " << c.path;
      auto exact = call(relayed(PathScope{at("scope"), false}), m.name, params_for(m, c.path));
      EXPECT_EQ(exact, c.exact ? m.allowed_answer : kNotFound) << m.name << " exact " << c.path;
      // Master sessions, and relayed ones without a path scope, are not limited to any place.
      EXPECT_EQ(call(MasterAuth{}, m.name, params_for(m, c.path)).rfind(kNotFound, 0), std::string::npos)
          << m.name << " master " << c.path;
      EXPECT_EQ(call(relayed(std::nullopt), m.name, params_for(m, c.path)).rfind(kNotFound, 0), std::string::npos)
          << m.name << " unscoped relayed " << c.path;
    }
  }
}

// A batch is judged as a whole: one path leading out refuses all of it. A batch whose paths all
// lie inside passes, even one holding a portal.
TEST_F(PathScopeDispatch, StatBatchIsRefusedWhenAnyPathLeadsOut) {
  auto scope = relayed(PathScope{at("scope"), true});
  boost::json::object mixed{{"paths", boost::json::array{at("scope/sub"), at("scope/out-link")}}};
  EXPECT_EQ(call(scope, "fs.statBatch", mixed), kNotFound);
  boost::json::object inside{{"paths", boost::json::array{at("scope/sub"), at("scope/in.fsvolume")}}};
  EXPECT_EQ(call(scope, "fs.statBatch", inside), "ok");
  // An empty batch holds no path to refuse, so it passes.
  EXPECT_EQ(call(scope, "fs.statBatch", boost::json::object{{"paths", boost::json::array{}}}), "ok");
  // Undecodable params pass the gate; the arm answers them.
  EXPECT_EQ(call(scope, "fs.statBatch", boost::json::object{{"paths", 5}}),
            "-32602 invalid params: invalid type: integer `5`, expected a sequence");
}

// Plans are refused under a path scope, even a plan whose only destination lies inside it. The
// listed methods are called with empty params, so the refusal comes before any parameter checks.
TEST_F(PathScopeDispatch, PathScopedSessionsRunNoPlans) {
  // Plans carry source and destination paths of their own; a path-scoped session can't start one, even inside.
  boost::json::object plan{
      {"ops", boost::json::array{boost::json::object{{"id", "1"}, {"type", "mkdir"}, {"dest", at("scope/new")}}}}};
  EXPECT_EQ(call(relayed(PathScope{at("scope"), true}), "execution.dispatch", plan), kNotFound);
  for (const char* m : {"plan.resume", "plan.discard", "transfer.push_to_peer", "transfer.mkdir_on_peer", "os.reveal",
                        "cache.delete", "drives.list", "cache.list"})
    EXPECT_EQ(call(relayed(PathScope{at("scope"), true}), m, {}), kNotFound) << m;
}

TEST_F(PathScopeDispatch, GitStatusHidesARepositoryAboveTheScope) {
  // Two nested repositories: one at the tree's root, above the scope, and one inside it at
  // scope/sub.
  ASSERT_EQ(std::system(("git init -q '" + root_ + "'").c_str()), 0);
  ASSERT_EQ(std::system(("git init -q '" + at("scope/sub") + "'").c_str()), 0);
  // Returns "error" on any failed call, "null" when no repository is reported, or the reported
  // repoRoot.
  auto repo_root = [&](ConnectionAuth auth, const std::string& path) -> std::string {
    auto response = respond(std::move(auth), "git.status", boost::json::object{{"path", path}});
    if (response.error || !response.result) return "error";
    const auto& repo = response.result->as_object().at("repo");
    if (repo.is_null()) return "null";
    return std::string(repo.as_object().at("repoRoot").as_string());
  };
  auto scope = relayed(PathScope{at("scope"), true});
  // The scope holds no repository of its own, but a master session sees the one at root_, so the
  // scoped answer of null is the scope hiding it.
  EXPECT_EQ(repo_root(scope, at("scope")), "null") << "the repository's root lies above the scope";
  EXPECT_EQ(repo_root(MasterAuth{}, at("scope")), root_);
  EXPECT_EQ(repo_root(scope, at("scope/sub")), at("scope/sub"));
  // An exact scope on the repository's own root still reports it, since the root it finds is the
  // scope's root.
  EXPECT_EQ(repo_root(relayed(PathScope{at("scope/sub"), false}), at("scope/sub")), at("scope/sub"));
}

// A token limits only which methods may be called. Inside that set it reaches links and portals
// that lead out, and paths outside the tree.
TEST_F(PathScopeDispatch, ScopedTokensLimitMethodsNotPaths) {
  // Minted tokens carry a method set only: any path their methods accept is theirs, a link out included.
  ConnectionAuth token = ScopedAuth{{"fs.list", "fs.statBatch"}};
  EXPECT_EQ(call(token, "fs.list", boost::json::object{{"path", at("scope/out-link")}}), "ok");
  EXPECT_EQ(call(token, "fs.list", boost::json::object{{"path", at("scope/out.fsvolume")}}), "ok");
  // A ".." component is refused as any session's is (the text alone can't tell where it leads).
  EXPECT_EQ(call(token, "fs.list", boost::json::object{{"path", at("scope/sub/../../outside")}}),
            "-32602 invalid params: path contains a \"..\" component");
  EXPECT_EQ(call(token, "fs.statBatch", boost::json::object{{"paths", boost::json::array{at("outside")}}}), "ok");
  // Every method outside the token's set is refused, including "FS.list", so method names are
  // matched exactly, case included. The params carry path, root and query so each method gets the
  // argument it reads.
  for (const char* m : {"fs.search", "git.status", "index.scan", "ping", "drives.list", "FS.list"})
    EXPECT_EQ(call(token, m, boost::json::object{{"path", at("scope")}, {"root", at("scope")}, {"query", "x"}}),
              kNotFound)
        << m;
}


// Under a scope the listing of scope/sub must hold exactly two entries, with the second being its
// file.txt.
TEST_F(PathScopeDispatch, ScopedSessionsSeeOnlyTheirPlace) {
  auto scope = relayed(PathScope{at("scope"), true});
  auto listing = respond(scope, "fs.list", boost::json::object{{"path", at("scope/sub")}});
  ASSERT_FALSE(listing.error);
  ASSERT_TRUE(listing.raw_result);
  auto nodes = boost::json::parse(*listing.raw_result).as_array();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].as_object().at("path").as_string(), at("scope/sub/file.txt"));

  // Through a link that stays inside: the client's own path is what the nodes carry.
  listing = respond(scope, "fs.list", boost::json::object{{"path", at("scope/inner-link")}});
  ASSERT_FALSE(listing.error);
  // Through inner-link, the nodes carry the client's own path text, not the link's target.
  EXPECT_NE(listing.raw_result->find(at("scope/inner-link/file.txt")), std::string::npos) << *listing.raw_result;

  auto found = respond(scope, "fs.search", boost::json::object{{"root", at("scope")}, {"query", "secret"}});
  ASSERT_FALSE(found.error);
  // The search walks the whole scope, but out-link leads to secret.txt outside, so no result may
  // mention "secret".
  EXPECT_EQ(found.raw_result->find("secret"), std::string::npos) << "links out are not walked: " << *found.raw_result;

  // A missing path inside the scope is not refused; it comes back with exists false.
  auto stats = respond(scope, "fs.statBatch",
                       boost::json::object{{"paths", boost::json::array{at("scope/sub/file.txt"), at("scope/nope")}}});
  ASSERT_FALSE(stats.error);
  const auto& entries = stats.result->as_array();
  EXPECT_TRUE(entries[0].as_object().at("exists").as_bool());
  EXPECT_FALSE(entries[1].as_object().at("exists").as_bool());
}

// Methods that carry no path are refused under either kind of path scope. Without a scope, only
// execution.cancel passes among these, and a master session passes it too; ping is still allowed
// under a scope.
TEST_F(PathScopeDispatch, InformationalMethodsAreRefusedUnderAPathScope) {
  struct Case {
    const char* method;
    boost::json::object params;
    bool unscoped_relayed_passes;  // the deny-list and the owner's methods refuse some to every relayed session
  };
  const std::vector<Case> cases = {
      {"logs.tail", {{"maxLines", 5}}, false},
      {"logs.info", {}, false},
      {"transfers.list", {}, false},
      {"plan.pending", {}, false},
      {"settings.get", {}, false},
      {"execution.cancel", {}, true},
      {"settings.update", {{"verboseLogging", true}}, false},
      {"plan.resume", {{"planId", "p"}}, false},
      {"plan.discard", {{"planId", "p"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(relayed(PathScope{at("scope"), true}), c.method, c.params), kNotFound) << c.method;
    EXPECT_EQ(call(relayed(PathScope{at("scope"), false}), c.method, c.params), kNotFound) << c.method;
    const bool passed = call(relayed(std::nullopt), c.method, c.params) != kNotFound;
    EXPECT_EQ(passed, c.unscoped_relayed_passes) << c.method << " without a path scope";
    if (c.unscoped_relayed_passes) {
      EXPECT_NE(call(MasterAuth{}, c.method, c.params), kNotFound) << c.method;
    }
  }
  EXPECT_EQ(call(relayed(PathScope{at("scope"), true}), "ping", {}), "ok");
}

// A git view limited to one repository's working tree: what it finds there must lie there too.
class GitViewScope : public PathScopeDispatch {
 protected:
  // Builds scope/repo and secret-repo, each holding one committed file whose content is its own
  // name. Git runs with its home under data_, and that directory is created before the first git
  // command.
  void SetUp() override {
    PathScopeDispatch::SetUp();
    testing::GitCli git(data_.path() / "git-home");
    fs::create_directories(data_.path() / "git-home");
    auto make_repo = [&](const std::string& dir, const std::string& file) {
      fs::create_directories(at(dir));
      git(at(dir), {"init", "-q"});
      write_file(at(dir + "/" + file), file);
      git(at(dir), {"add", file});
      git(at(dir), {"commit", "-q", "-m", "one"});
    };
    make_repo("scope/repo", "visible.txt");
    make_repo("secret-repo", "secret.txt");
    // The target is relative to the link's folder, scope/repo, so it resolves to root/secret-repo.
    fs::create_directory_symlink("../../secret-repo", at("scope/repo/link"));
    // A working tree whose ".git" file names a git folder outside.
    fs::create_directories(at("scope/repo/worktree"));
    write_file(at("scope/repo/worktree/.git"), "gitdir: " + at("secret-repo/.git") + "\n");
  }

  // A git-ref view of branch main at a path under the tree.
  std::string view(const std::string& rel) const { return "git-ref://main@" + at(rel); }
};

// A git view scope admits its own repository's files. The loop skips index.cancel and git.status;
// git.status is checked under a local scope at the end of this test.
TEST_F(GitViewScope, LinksAndGitFoldersOutOfTheScopeAreRefused) {
  const auto scope = relayed(PathScope{view("scope/repo"), true});
  auto inside = respond(scope, "fs.list", boost::json::object{{"path", view("scope/repo")}});
  ASSERT_FALSE(inside.error) << inside.error->message;
  EXPECT_NE(inside.raw_result->find("visible.txt"), std::string::npos) << *inside.raw_result;
  EXPECT_EQ(inside.raw_result->find("secret"), std::string::npos);

  for (const auto& m : path_methods()) {
    if (std::string_view(m.name) == "index.cancel" || std::string_view(m.name) == "git.status") continue;
    // A link inside the working tree leading to the other repository, a file through that link,
    // and a working tree whose git folder lies outside are all refused.
    for (const char* rel : {"scope/repo/link", "scope/repo/link/secret.txt", "scope/repo/worktree"})
      EXPECT_EQ(call(scope, m.name, params_for(m, view(rel))), kNotFound) << m.name << " " << rel;
  }
  // The repository found must not lie above the scope's root either.
  EXPECT_EQ(call(relayed(PathScope{view("scope/repo/worktree"), true}), "fs.list",
                 boost::json::object{{"path", view("scope/repo/worktree")}}),
            kNotFound);
  // Another branch, or the scope's text cut inside the branch name, names no place inside.
  EXPECT_EQ(call(scope, "fs.list", boost::json::object{{"path", "git-ref://other@" + at("scope/repo")}}), kNotFound);
  EXPECT_EQ(call(relayed(PathScope{"git-ref://ma", true}), "fs.list",
                 boost::json::object{{"path", "git-ref://ma/x@" + at("secret-repo")}}),
            kNotFound);
  // The unscoped view of the same link does reach the other repository: the refusal is the scope's.
  auto master = respond(MasterAuth{}, "fs.list", boost::json::object{{"path", view("scope/repo/link")}});
  ASSERT_FALSE(master.error);
  EXPECT_NE(master.raw_result->find("secret.txt"), std::string::npos);

  // git.status hides a repository whose git folder lies outside, even with its working tree inside.
  auto status = respond(relayed(PathScope{at("scope"), true}), "git.status",
                        boost::json::object{{"path", at("scope/repo/worktree")}});
  ASSERT_FALSE(status.error);
  EXPECT_TRUE(status.result->as_object().at("repo").is_null());
}

// A folder swapped for a link out, and back, as fast as the machine allows, while a scoped session lists and
// searches it: the gate and the method see one resolution, so nothing from outside may ever appear.
TEST_F(PathScopeDispatch, SwappingAFolderForALinkOutNeverLeaks) {
  fs::create_directories(at("scope/flip"));
  write_file(at("scope/flip/inside.txt"), "in");
  write_file(at("scope/flip/deeper/inside-too.txt"), "in");
  fs::create_directory_symlink(at("outside"), at("scope/flop"));
  write_file(at("outside/deeper/secret-too.txt"), "secret");
  const auto scope = relayed(PathScope{at("scope"), true});

  // Runs once with each beneath way; the openat2 round is skipped when beneath_way() reports
  // another way, and the walk round always runs.
  for (auto way : {BeneathWay::openat2, BeneathWay::walk}) {
    if (way == BeneathWay::openat2 && beneath_way() != BeneathWay::openat2) continue;
    set_beneath_way_for_tests(way);
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      while (!stop.load()) {
        // The swapper loops until stop is set and counts only the exchanges that succeed.
        if (::renameat2(AT_FDCWD, at("scope/flip").c_str(), AT_FDCWD, at("scope/flop").c_str(), RENAME_EXCHANGE) == 0)
          ++swaps;
      }
    });
    long listed = 0;
    long refused = 0;
    long calls = 0;
    std::string leaked;
    // Races for two seconds, or stops at the first leak.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until && leaked.empty()) {
      ++calls;
      // Every fourth call searches the whole scope (calls 4, 8, 12, …); the rest list scope/flip.
      const bool search = calls % 4 == 0;
      auto response = search ? respond(scope, "fs.search", boost::json::object{{"root", at("scope")}, {"query", "t"}})
                             : respond(scope, "fs.list", boost::json::object{{"path", at("scope/flip")}});
      // An error means the gate met scope/flip while it was the link; such refusals are counted
      // and must happen at least once.
      if (response.error) {
        ++refused;
        continue;
      }
      // Uses raw_result when the method returns one, and otherwise serializes result, so that both
      // kinds of answer are searched for "secret".
      const std::string text = response.raw_result ? *response.raw_result : boost::json::serialize(*response.result);
      if (text.find("secret") != std::string::npos) leaked = text;
      if (!search) ++listed;
    }
    stop = true;
    swapper.join();
    // Clears the forced way so the next round and later tests use the default.
    set_beneath_way_for_tests(std::nullopt);
    // Leave the folder where it started for the next round.
    if (fs::is_symlink(at("scope/flip")))
      ::renameat2(AT_FDCWD, at("scope/flip").c_str(), AT_FDCWD, at("scope/flop").c_str(), RENAME_EXCHANGE);
    EXPECT_EQ(leaked, "") << "way " << static_cast<int>(way) << " after " << calls << " calls";
    // Swaps, successful listings and refusals must all be non-zero, which shows the race really
    // met both states of scope/flip.
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(listed, 0) << "the folder was never listed";
    EXPECT_GT(refused, 0) << "the link was never met";
  }
}

}  // namespace path_scope_test
}  // namespace corvane

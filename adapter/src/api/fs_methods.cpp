/*
 * Serves the read-only browsing methods. Each one resolves its path text through resolve_followed,
 * which uses the session's pinned places when there are any, and runs disk or tree work on the
 * blocking pool. fs.list races each attempt against a timer and tries once more after dropping a
 * remote mount's pooled SFTP session. fs.search walks the tree on a separate executor through one
 * shared context. fs.statBatch runs every path as its own coroutine and joins them with a
 * mutex-guarded counter. A git.status answer is filtered for path-scoped relayed sessions before
 * it leaves, and register_fs_methods binds all five methods, their permissions and the paths each
 * names.
 */
#include "api/fs_methods.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "api/method_replies.hpp"
#include "volumes/volume_state.hpp"
#include "async/blocking.hpp"
#include "volumes/git/git_repo.hpp"
#include "json/json_strict.hpp"
#include "volumes/path_resolution.hpp"
#include "base/path_text.hpp"
#include "base/percent.hpp"
#include "volumes/portal.hpp"
#include "async/runtime.hpp"
#include "tree/local_listing.hpp"
#include "tree/tree_walk.hpp"
#include "volumes/local/local_provider.hpp"
#include "rpc/method_registry.hpp"
#include "rpc/path_scope.hpp"
#include "rpc/ws_session.hpp"
#include "volumes/drives.hpp"
#include "volumes/remote/sftp_pool.hpp"

namespace corvane::methods {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Every failure reported this way carries kOperationFailed; the callers prefix the message with
// what failed, e.g. "list failed: ".
rpc::JsonRpcError failed(std::string message) {
  return {rpc::kOperationFailed, std::move(message)};
}

// The answer that hands a portal to another Adapter over to the browser.
std::string cross_adapter_text(const CrossAdapterPortal& portal) {
  // The answer is {"crossAdapterPortal":{"fingerprint":…,"path":…}}. It goes back as a successful
  // result, not as an error, so the browser receives it as an ordinary answer.
  boost::json::object inner;
  inner.emplace("fingerprint", portal.fingerprint);
  inner.emplace("path", portal.path);
  boost::json::object o;
  o.emplace("crossAdapterPortal", std::move(inner));
  std::string out;
  json::write(o, out);
  return out;
}

// The answer's text straight from the records: for a large folder, a tree of values beside them would cost as much
// time again and several times the memory.
std::string write_listing(const std::vector<FileNode>& children) {
  // The estimate is 2 bytes for the brackets plus each child's size plus one for a comma. For
  // children of 40, 50 and 60 bytes that gives 2+41+51+61 = 155, one byte over the 154 needed, so
  // the text never reallocates as it grows.
  std::size_t estimate = 2;
  for (const auto& child : children) estimate += file_node_text_size(child) + 1;
  std::string out;
  out.reserve(estimate);
  out += '[';
  bool first = true;
  // The comma goes before every child except the first, so an empty folder comes out as "[]".
  for (const auto& child : children) {
    if (!first) out += ',';
    first = false;
    write_file_node_sorted(child, out);
  }
  out += ']';
  return out;
}

// Runs one listing attempt with no deadline of its own; list_dir_for_rpc puts the time limit
// around it.
asio::awaitable<Result<std::string>> list_dir_unit(std::shared_ptr<VolumeState> state, std::string path,
                                                  std::shared_ptr<const PinnedPaths> pinned) {
  // A portal to another Adapter comes back here as an error, which is passed up unchanged so that
  // fs_list can recognise it.
  auto followed = co_await resolve_followed(state, path, std::move(pinned));
  if (!followed) co_return std::unexpected(std::move(followed.error()));
  auto& res = followed->resolution;
  // The prefix comes from the path after portals were followed, so the children's paths are shown
  // under the place actually listed.
  auto prefix = display_prefix(followed->path);
  // The pool job's result has two layers: an outer error is a failure, and an empty inner value
  // means the fast path gave no text. In that case control falls through to the provider listing
  // below.
  if (is_plain_local(*res.provider)) {
    // The machine's own disk: the answer's text straight from the system calls, in one pool job.
    auto direct = [path = res.relative_path, prefix] { return local_listing_text(path, prefix); };
    auto text = co_await run_blocking(blocking_pool(), std::move(direct));
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (*text) co_return std::move(**text);
  }
  // This is the general path for every other provider, and for a local listing that produced no
  // text.
  auto children = co_await list_children(res.provider, res.relative_path, std::move(prefix));
  if (!children) co_return std::unexpected(std::move(children.error()));
  co_return write_listing(*children);
}

}  // namespace

// The listing and the timer are combined with ||, so whichever finishes first wins and the other
// is cancelled.
asio::awaitable<Result<std::string>> list_dir_for_rpc(std::shared_ptr<VolumeState> state, std::string path,
                                                     std::chrono::milliseconds deadline,
                                                     std::shared_ptr<const PinnedPaths> pinned) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto raced = co_await (list_dir_unit(std::move(state), std::move(path), std::move(pinned)) ||
                         timer.async_wait(asio::use_awaitable));
  // Index 0 means the listing finished before the deadline, whether it succeeded or failed; its
  // own result is returned as is.
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  // The seconds are truncated by duration_cast: kListDeadline gives "timed out after 8s", while a
  // 1500 ms deadline would read "1s".
  co_return std::unexpected(IoError{
      ErrorKind::TimedOut,
      "timed out after " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) + "s"});
}

// Each attempt has its own kListDeadline, so a call can take about twice that, plus the session
// invalidation in between.
asio::awaitable<RawMethodResult> fs_list(std::shared_ptr<VolumeState> state, rpc::ListDirParams params,
                                         std::shared_ptr<const PinnedPaths> pinned) {
  // WebDAV and SMB paths are refused before any resolution is attempted.
  if (is_webdav_or_smb_path(params.path))
    co_return std::unexpected(rpc::JsonRpcError{
        rpc::kNotAvailableHere, "Remote browsing for WebDAV/SMB isn't implemented in this build yet"});
  auto first = co_await list_dir_for_rpc(state, params.path, kListDeadline, pinned);
  if (first) co_return std::move(*first);
  // A portal found on the first attempt is answered at once, without a retry.
  if (const auto* portal = as_cross_adapter_portal(first.error())) co_return cross_adapter_text(*portal);
  // A second attempt with a fresh deadline; a registered remote mount's pooled session is dropped first, as it
  // may have gone stale.
  if (auto mount = find_remote_mount(*state, params.path))
    co_await sftp_pool_invalidate(state, remote_endpoint_key(*mount));
  // Only the second attempt's error reaches the client; the first attempt's message is dropped.
  auto second = co_await list_dir_for_rpc(state, params.path, kListDeadline, pinned);
  if (second) co_return std::move(*second);
  co_return std::unexpected(failed("list failed: " + second.error().message));
}

// Like fs_list, but with no deadline and no retry. A portal is answered as a result, and any other
// resolution error fails the call.
asio::awaitable<RawMethodResult> fs_search(std::shared_ptr<VolumeState> state, rpc::FsSearchParams params,
                                           std::shared_ptr<const PinnedPaths> pinned) {
  if (is_webdav_or_smb_path(params.root))
    co_return std::unexpected(rpc::JsonRpcError{
        rpc::kNotAvailableHere, "Remote search for WebDAV/SMB isn't implemented in this build yet"});
  auto followed = co_await resolve_followed(state, params.root, std::move(pinned));
  if (!followed) {
    if (const auto* portal = as_cross_adapter_portal(followed.error())) co_return cross_adapter_text(*portal);
    co_return std::unexpected(failed(followed.error().message));
  }
  auto& res = followed->resolution;
  // Every walk task shares this one context: the provider, the display prefix, the query and one
  // semaphore of kWalkPermits permits.
  auto ctx = std::make_shared<SearchContext>();
  ctx->provider = res.provider;
  ctx->prefix = display_prefix(followed->path);
  ctx->query = std::move(params.query);
  ctx->semaphore = std::make_shared<AsyncSemaphore>(kWalkPermits);
  // The walk runs off the connection's strand: its tasks share only the context, whose semaphore and joins
  // lock for themselves, and on the strand each directory's bookkeeping would wait behind every other's. The
  // answer comes back on the strand.
  auto workers = walk_executor(co_await asio::this_coro::executor);
  auto walk = search_tree(ctx, res.relative_path, std::nullopt);
  // The walk is spawned on the worker executor and awaited here.
  auto found = co_await asio::co_spawn(workers, std::move(walk), asio::use_awaitable);
  if (!found) co_return std::unexpected(failed("search failed: " + found.error().message));
  // An empty result means the walk found nothing, and the answer is the JSON text null.
  if (!*found) co_return std::string("null");
  // A search may find a large part of a big tree: its text is written on the pool, not on the connection's strand.
  auto tree = std::make_shared<FileNode>(std::move(**found));
  auto write = [tree] {
    std::string out;
    out.reserve(file_node_text_size(*tree));
    write_file_node_sorted(*tree, out);
    return out;
  };
  co_return co_await run_blocking(blocking_pool(), std::move(write));
}

// Never fails. A resolution or stat error leaves only the requested path set on the entry, and the
// flags stay as StatEntry's defaults. The entry's path is always the requested text, not the
// resolved location.
asio::awaitable<StatEntry> stat_for_rpc(std::shared_ptr<VolumeState> state, std::string path,
                                        std::shared_ptr<const PinnedPaths> pinned) {
  StatEntry entry;
  entry.path = path;
  auto followed = co_await resolve_followed(state, path, std::move(pinned));
  if (!followed) co_return entry;
  auto meta = co_await followed->resolution.provider->stat(followed->resolution.relative_path);
  if (!meta) co_return entry;
  entry.exists = true;
  entry.is_dir = meta->is_dir;
  entry.size = meta->size;
  entry.modified = std::move(meta->modified);
  co_return entry;
}

namespace {
// Each stat as a task of its own, so that one slow path does not hold up the others.
class StatJoin : public std::enable_shared_from_this<StatJoin> {
 public:
  // pending starts at the number of tasks and falls by one as each task finishes. resume holds the
  // waiting coroutine's continuation once it is suspended. mutex guards entries, pending and
  // resume together.
  explicit StatJoin(std::size_t n) : entries(n), pending(n) {}
  std::vector<StatEntry> entries;
  std::size_t pending;
  std::mutex mutex;
  std::move_only_function<void()> resume;
};
}  // namespace

// Answers a JSON array with one entry per requested path, in request order, whatever order the
// tasks finish in.
asio::awaitable<MethodResult> fs_stat_batch(std::shared_ptr<VolumeState> state, rpc::FsStatBatchParams params,
                                            std::shared_ptr<const PinnedPaths> pinned) {
  const std::size_t n = params.paths.size();
  boost::json::array out;
  // With no paths, no task or join is made and the answer is [].
  if (n == 0) co_return boost::json::value(std::move(out));
  auto join = std::make_shared<StatJoin>(n);
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < n; ++i) {
    // Runs when a task completes. It receives an exception_ptr if stat_for_rpc threw, and then
    // that slot keeps its default entry.
    auto done = [join, i](std::exception_ptr error, StatEntry entry) {
      std::move_only_function<void()> resume;
      {
        std::lock_guard lock(join->mutex);
        if (!error) join->entries[i] = std::move(entry);
        // Only the task that brings pending to zero takes the continuation out. It is called after
        // the lock is released, so the post never happens while the mutex is held.
        if (--join->pending == 0) resume = std::move(join->resume);
      }
      if (resume) resume();
    };
    asio::co_spawn(ex, stat_for_rpc(state, params.paths[i], pinned), std::move(done));
  }
  // The handler is wrapped so that it is posted to its own associated executor, with outstanding
  // work tracked. The coroutine therefore resumes on its executor rather than inside the last
  // task's completion, and that executor keeps running while the coroutine waits.
  auto initiate = [join](auto handler) {
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    std::move_only_function<void()> resume = [handler = std::move(handler), work = std::move(work)]() mutable {
      asio::post(work, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    };
    std::unique_lock lock(join->mutex);
    // If every task already finished before the wait was set up, no task will ever call resume.
    // The coroutine resumes here instead, since otherwise it would wait forever.
    if (join->pending == 0) {
      lock.unlock();
      resume();
      return;
    }
    // The last task to finish calls this continuation.
    join->resume = std::move(resume);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
  out.reserve(n);
  // The lock is taken to pair with the tasks' writes under the same mutex, although every task has
  // finished by now.
  std::lock_guard lock(join->mutex);
  for (std::size_t i = 0; i < n; ++i) {
    // A task that failed abnormally still answers for its path, as not existing.
    if (join->entries[i].path.empty()) join->entries[i].path = params.paths[i];
    out.push_back(stat_entry_to_value(join->entries[i]));
  }
  co_return boost::json::value(std::move(out));
}

namespace {

boost::json::value repo_to_value(const GitRepoInfo& repo) {
  boost::json::array branches;
  for (const auto& name : repo.branches) {
    boost::json::object b;
    b.emplace("name", name);
    b.emplace("path", "git-ref://" + percent::encode(name) + "@" + repo.repo_root);
    branches.push_back(std::move(b));
  }
  boost::json::object info;
  info.emplace("branches", std::move(branches));
  // currentBranch is always present in the answer, and is null when the repository reports none.
  if (repo.current_branch)
    info.emplace("currentBranch", *repo.current_branch);
  else
    info.emplace("currentBranch", nullptr);
  info.emplace("repoRoot", repo.repo_root);
  return info;
}

}  // namespace

asio::awaitable<MethodResult> git_status(std::shared_ptr<VolumeState> state, rpc::GitStatusParams params) {
  (void)state;
  boost::json::object result;
  // Only a path on this machine has a repository around it: a view or remote URL names none (its text, looked up as
  // a local path, would be relative to the Adapter's working folder). A bytes-path names the local bytes it holds.
  auto plain = plain_path_text(params.path);
  // Only an absolute local path is searched. A remote path, one with no plain text, or a relative
  // one answers {"repo":null} rather than an error.
  if (is_remote_path(params.path) || !plain || !plain->starts_with('/')) {
    result.emplace("repo", nullptr);
    co_return boost::json::value(std::move(result));
  }
  auto find = [path = std::move(*plain)] { return find_git_repo(path); };
  // find_git_repo runs on the blocking pool because it reads the file system.
  auto repo = co_await run_blocking(blocking_pool(), std::move(find));
  // No repository found is a normal answer, {"repo":null}, not an error.
  if (!repo) {
    result.emplace("repo", nullptr);
    co_return boost::json::value(std::move(result));
  }
  result.emplace("repo", repo_to_value(*repo));
  co_return boost::json::value(std::move(result));
}

namespace {

// A successful result is already compact JSON text, so it goes into a raw reply without being
// parsed again.
rpc::JsonRpcResponse from_raw(RawMethodResult result) {
  if (result) return reply_raw(std::move(*result));
  return reply_error(result.error().code, std::move(result.error().message));
}

// git.status looks for a repository at the path and then in every directory above it: for a path-scoped session a
// repository whose root or git folder lies outside the scope is none it may see (its root and branches would
// leak). What it may see is read again from the git folder held inside the scope, not from wherever the text led
// the first look.
asio::awaitable<rpc::JsonRpcResponse> hide_repo_outside_scope(std::shared_ptr<SessionContext> session,
                                                              rpc::JsonRpcResponse response) {
  const auto* relayed = std::get_if<RelayedAuth>(&session->auth);
  // Only a relayed session with a path scope is filtered. Other sessions, errors and non-object
  // results pass through unchanged.
  if (!relayed || !relayed->path_scope || !response.result || !response.result->is_object()) co_return response;
  auto& result = response.result->as_object();
  const auto* repo = result.if_contains("repo");
  if (!repo || !repo->is_object()) co_return response;
  const auto* root = repo->as_object().if_contains("repoRoot");
  if (!root || !root->is_string()) co_return response;
  // The scope and the root are copied into the pool job, so the job does not refer to the response
  // this coroutine still owns.
  auto check = [scope = *relayed->path_scope, repo_root = std::string(root->as_string())] {
    return scoped_git_repo(scope, repo_root);
  };
  auto held = co_await run_blocking(blocking_pool(), std::move(check));
  // The first look's repository is replaced by what scoped_git_repo reads inside the scope, or by
  // null when it finds none there.
  if (held)
    result["repo"] = repo_to_value(*held);
  else
    result["repo"] = nullptr;
  co_return response;
}

asio::awaitable<rpc::JsonRpcResponse> fs_list_call(std::shared_ptr<VolumeState> volumes, rpc::ListDirParams p,
                                                   std::shared_ptr<SessionContext> session) {
  auto listed = co_await fs_list(std::move(volumes), std::move(p), session->pinned);
  co_return from_raw(std::move(listed));
}

asio::awaitable<rpc::JsonRpcResponse> fs_search_call(std::shared_ptr<VolumeState> volumes, rpc::FsSearchParams p,
                                                     std::shared_ptr<SessionContext> session) {
  auto found = co_await fs_search(std::move(volumes), std::move(p), session->pinned);
  co_return from_raw(std::move(found));
}

asio::awaitable<rpc::JsonRpcResponse> fs_stat_batch_call(std::shared_ptr<VolumeState> volumes,
                                                         rpc::FsStatBatchParams p,
                                                         std::shared_ptr<SessionContext> session) {
  auto stats = co_await fs_stat_batch(std::move(volumes), std::move(p), session->pinned);
  co_return from_result(std::move(stats));
}

asio::awaitable<rpc::JsonRpcResponse> drives_list_call(std::shared_ptr<VolumeState> volumes,
                                                       std::shared_ptr<SessionContext> session) {
  auto drives = co_await list_drives(std::move(volumes));
  // The same drive list is also pushed to this session as a drives.update notification, sent
  // before the reply.
  send_notification(session->outbound, rpc::JsonRpcNotification{"drives.update", drives});
  co_return reply(std::move(drives));
}

asio::awaitable<rpc::JsonRpcResponse> git_status_call(std::shared_ptr<VolumeState> volumes, rpc::GitStatusParams p,
                                                      std::shared_ptr<SessionContext> session) {
  auto status = co_await git_status(std::move(volumes), std::move(p));
  auto response = from_result(std::move(status));
  // The scope filter applies to the finished JSON response, after git_status has answered.
  co_return co_await hide_repo_outside_scope(std::move(session), std::move(response));
}

}  // namespace

// Each entry gives the method name, its options, the handler and a function naming the paths a
// call touches. fs.statBatch names every path in the batch. drives.list names none and is
// whole_adapter. git.status needs "view" rather than "browse".
void register_fs_methods(MethodRegistry& registry, std::shared_ptr<VolumeState> volumes) {
  using Session = std::shared_ptr<SessionContext>;
  registry.add<rpc::ListDirParams>(
      "fs.list", {.permission = "browse"},
      [volumes](rpc::ListDirParams p, Session session) {
        return fs_list_call(volumes, std::move(p), std::move(session));
      },
      [](const rpc::ListDirParams& p) { return one_path(p.path); });
  registry.add<rpc::FsSearchParams>(
      "fs.search", {.permission = "browse"},
      [volumes](rpc::FsSearchParams p, Session session) {
        return fs_search_call(volumes, std::move(p), std::move(session));
      },
      [](const rpc::FsSearchParams& p) { return one_path(p.root); });
  registry.add<rpc::FsStatBatchParams>(
      "fs.statBatch", {.permission = "browse"},
      [volumes](rpc::FsStatBatchParams p, Session session) {
        return fs_stat_batch_call(volumes, std::move(p), std::move(session));
      },
      [](const rpc::FsStatBatchParams& p) { return p.paths; });
  registry.add_plain("drives.list", {.permission = "browse", .whole_adapter = true},
                     [volumes](Session session) { return drives_list_call(volumes, std::move(session)); });
  registry.add<rpc::GitStatusParams>(
      "git.status", {.permission = "view"},
      [volumes](rpc::GitStatusParams p, Session session) {
        return git_status_call(volumes, std::move(p), std::move(session));
      },
      [](const rpc::GitStatusParams& p) { return one_path(p.path); });
}

}  // namespace corvane::methods

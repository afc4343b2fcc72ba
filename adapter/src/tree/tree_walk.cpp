/*
 * Walks a volume through its provider into a FileNode tree, and searches it by name. scan_node
 * takes a stat or the metadata it is handed, finishes files and links from the parent's listing
 * inline, and starts each subfolder or possible portal as a task of its own through Join. Join
 * returns results in completion order, so each folder sorts its children by name before summing
 * their sizes. All tasks share one ScanContext: its semaphore bounds provider calls, its throttle
 * reports progress under a mutex, and its optional WrittenNodes store and node sender are fed by
 * scan_child from the blocking pool. search_tree walks in the same way, switches to a full
 * scan_tree below a folder whose name matches, and hands plain local folders to the pooled local
 * search.
 */
#include "tree/tree_walk.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include "async/blocking.hpp"
#include "tree/local_search.hpp"
#include "volumes/portal.hpp"
#include "volumes/local/local_provider.hpp"
#include "base/query_match.hpp"
#include "async/runtime.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Children of one directory run concurrently as tasks of their own on the walk's executor; the parent
// waits for all of them. Results arrive in completion order.
template <class T>
class Join : public std::enable_shared_from_this<Join<T>> {
 public:
  // The pending count goes up before the child starts. So wait() must come only after the last
  // spawn: a child that finishes early only brings the count back down, and wait() finds zero only
  // once every child is done.
  void spawn(const asio::any_io_executor& ex, asio::awaitable<T> child) {
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    // The completion holds the Join through shared_from_this. A parent that returns before waiting
    // (a cancelled scan) therefore leaves running children writing into live state.
    auto done = [self = this->shared_from_this()](std::exception_ptr error, T value) {
      self->complete(error, std::move(value));
    };
    asio::co_spawn(ex, std::move(child), std::move(done));
  }

  asio::awaitable<std::vector<T>> wait() {
    // The handler always resumes through a post to its own associated executor, never inline on
    // the thread of the child that finished last. The tracked work keeps that executor from
    // running out of work while the parent is suspended.
    auto initiate = [self = this->shared_from_this()](auto handler) {
      auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
      std::move_only_function<void()> resume = [handler = std::move(handler), work = std::move(work)]() mutable {
        asio::post(work, [handler = std::move(handler)]() mutable { std::move(handler)(); });
      };
      // This check takes the mutex that complete() takes. A last child finishing at this moment
      // therefore either finds resume_ already stored or leaves pending_ at zero for this check,
      // and the wake-up cannot be lost.
      std::unique_lock lock(self->mutex_);
      if (self->pending_ == 0) {
        lock.unlock();
        resume();
        return;
      }
      self->resume_ = std::move(resume);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
    // Only the first exception is rethrown, and the results of the children that did finish are
    // dropped with it.
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    co_return std::move(results_);
  }

 private:
  // A child that threw adds no result and is kept as the error only if it is the first. The
  // completion that brings pending_ to zero takes the stored resume and runs it outside the lock.
  void complete(std::exception_ptr error, T value) {
    std::move_only_function<void()> resume;
    {
      std::lock_guard lock(mutex_);
      if (error) {
        if (!error_) error_ = error;
      } else {
        results_.push_back(std::move(value));
      }
      if (--pending_ == 0) resume = std::move(resume_);
    }
    if (resume) resume();
  }

  std::mutex mutex_;
  std::size_t pending_ = 0;
  std::vector<T> results_;
  std::exception_ptr error_;
  // Empty until wait() suspends; it is moved out once, so a Join wakes its waiter at most once.
  std::move_only_function<void()> resume_;
};

IoError interrupted(const char* message) {
  return IoError{ErrorKind::Interrupted, message};
}

bool cancelled(const std::optional<CancelToken>& token) {
  return token && token->is_cancelled();
}

// Children come back from Join in completion order, so each folder puts them in byte-wise name
// order; entries with equal names keep their relative order.
void sort_by_name(std::vector<FileNode>& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const FileNode& a, const FileNode& b) { return a.name < b.name; });
}

// Directory children add their own sums, so a folder's size covers every level scanned below it.
// Portals and folders cut at a device boundary add 0.
std::uint64_t sum_sizes(const std::vector<FileNode>& nodes) {
  std::uint64_t total = 0;
  for (const auto& n : nodes) total += n.size;
  return total;
}

// The path a client sees; local volumes have no prefix, and then the provider path is used without a copy.
std::string display_path(const std::string& prefix, std::string path) {
  return prefix.empty() ? path : prefix + path;
}

// The permit is made only after acquire returns, and it frees the slot when the coroutine ends,
// also on failure. This bounds the stats and listings made through these two helpers across all
// tasks of a walk.
asio::awaitable<Result<Metadata>> stat_with_permit(Provider& provider, AsyncSemaphore& semaphore, std::string path) {
  co_await semaphore.acquire();
  SemaphorePermit permit(semaphore);
  co_return co_await provider.stat(std::move(path));
}

asio::awaitable<Result<std::vector<DirEntry>>> list_with_permit(Provider& provider, AsyncSemaphore& semaphore,
                                                                std::string path) {
  co_await semaphore.acquire();
  SemaphorePermit permit(semaphore);
  co_return co_await provider.list_with_metadata(std::move(path));
}

// Folders are walked by concurrent tasks, so the counters and the throttle's last-sent time change
// only under throttle_mutex.
void count_file(ScanContext& ctx, const std::string& display_path, std::uint64_t size) {
  std::lock_guard lock(*ctx.throttle_mutex);
  ctx.throttle->files_scanned += 1;
  ctx.throttle->bytes_scanned += size;
  ctx.throttle->send(display_path, false);
}

// A walked node and how many nodes it holds that are not yet written (itself included).
struct Scanned {
  FileNode node;
  // Example: a folder listed with three files holds 4. Once scan_child keeps it as text, it counts
  // as 1 towards its parent.
  std::size_t held = 1;
};

asio::awaitable<Result<Scanned>> scan_node(std::shared_ptr<ScanContext> ctx, ScanStep step);

// A child scan that hands each finished top-level directory to the node sender at once, and writes every directory
// the walk keeps as text.
asio::awaitable<Result<Scanned>> scan_child(std::shared_ptr<ScanContext> ctx, ScanStep step, bool top_level) {
  auto scanned = co_await scan_node(ctx, std::move(step));
  // Only folders that still hold children are written. Files, links, portals and folders cut at a
  // device boundary pass through unchanged.
  if (!scanned || scanned->node.kind != FileKind::directory || !scanned->node.children) co_return scanned;
  const bool send = top_level && ctx->node_sender;
  // When a store exists, top-level folders are always kept; deeper folders are kept once they hold
  // at least write_at unwritten nodes. Example: with write_at 1000, a folder holding 1200 nodes is
  // written and then counts as 1.
  const bool keep = ctx->written && (top_level || scanned->held >= ctx->write_at);
  if (!send && !keep) co_return scanned;
  // Written on the pool: a large subtree takes a while, and an event-loop thread must not wait on it. The job
  // owns the node while it runs (a cancelled walk may leave it behind); a kept node comes back without its children,
  // which are freed there too.
  auto shared = std::make_shared<FileNode>(std::move(scanned->node));
  auto work = [shared, known = ctx->written, keep] {
    auto written = std::make_shared<WrittenNode>();
    written->path = shared->path;
    // A child folder's scan finishes before its parent's does, so subfolders already kept give
    // their stored text instead of being written again.
    const ChildText child_text = [&known](const FileNode& node) { return known ? known->find(node) : nullptr; };
    written->text = write_file_node_sorted(*shared, child_text);
    if (keep) shared->children.reset();
    return WrittenNodePtr(std::move(written));
  };
  WrittenNodePtr written = co_await run_blocking(blocking_pool(), std::move(work));
  if (keep) ctx->written->add(written);
  if (send) ctx->node_sender->send(std::move(written));
  // The node comes back out of the shared copy. A kept node has lost its children, so it counts as
  // 1.
  Scanned out{std::move(*shared), keep ? 1 : scanned->held};
  co_return out;
}

}  // namespace

// Removes every layer of strand around the executor, so children spawned on the result can run on
// several threads instead of one after another on the caller's strand.
asio::any_io_executor walk_executor(asio::any_io_executor ex) {
  while (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) ex = strand->get_inner_executor();
  return ex;
}

// The path is copied before the node is moved into the call. try_emplace keeps the first node
// stored for a path and drops any later one with the same path.
void WrittenNodes::add(WrittenNodePtr node) {
  std::lock_guard lock(mutex_);
  auto path = node->path;
  nodes_.try_emplace(std::move(path), std::move(node));
}

NodeTextPtr WrittenNodes::find(const FileNode& node) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(node.path);
  if (it == nodes_.end()) return nullptr;
  // Shares the node's ownership: the text lives as long as whoever holds it.
  return NodeTextPtr(it->second, &it->second->text);
}

// A report that is not final is dropped unless kInterval has passed since the last one sent. A
// final report is always sent, and it restarts the interval.
void ProgressThrottle::send(std::string current_path, bool done, Clock::time_point now) {
  if (!sender_) return;
  if (!done && now - last_sent_ < kInterval) return;
  last_sent_ = now;
  sender_->send(IndexProgress{root_, std::move(current_path), files_scanned, bytes_scanned, done});
}

// Trailing separators and a final "." are skipped: "/a/b/" and "/a/b/." both give "b". An end that
// is empty or ".." gives back the path as it was, so "/", "." and "a/.." stay unchanged.
std::string walk_node_name(std::string_view path) {
  std::string_view p = path;
  for (;;) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    auto slash = p.rfind('/');
    auto last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    // Only the dot is removed here; the next pass strips the separator before it.
    if (last == ".") {
      p.remove_suffix(1);
      continue;
    }
    if (last.empty() || last == "..") return std::string(path);
    return std::string(last);
  }
}

// Lists one folder as leaves, without going deeper and without taking the walk's semaphore.
// is_symlink is tested first, so a link to a folder stays a link. A non-folder entry that may be a
// portal is probed, and becomes a directory leaf if it is one.
asio::awaitable<Result<std::vector<FileNode>>> list_children(ProviderPtr provider, std::string path,
                                                             std::string prefix) {
  auto entries = co_await provider->list_with_metadata(path);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  std::vector<FileNode> out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    auto child = join_path(path, e.name);
    FileKind kind = FileKind::file;
    if (e.is_symlink)
      kind = FileKind::symlink;
    else if (e.is_dir)
      kind = FileKind::directory;
    else if (may_be_portal(*provider, child) && co_await probe_portal(provider, child))
      kind = FileKind::directory;
    out.push_back(
        leaf_node(display_path(prefix, std::move(child)), std::move(e.name), kind, e.size, std::move(e.modified)));
  }
  co_return out;
}

// The held count is dropped here; only scan_child uses it.
asio::awaitable<Result<FileNode>> scan_tree(std::shared_ptr<ScanContext> ctx, ScanStep step) {
  auto scanned = co_await scan_node(std::move(ctx), std::move(step));
  if (!scanned) co_return std::unexpected(std::move(scanned.error()));
  co_return std::move(scanned->node);
}

namespace {

asio::awaitable<Result<Scanned>> scan_node(std::shared_ptr<ScanContext> ctx, ScanStep step) {
  if (cancelled(ctx->cancel)) co_return std::unexpected(interrupted("scan cancelled"));
  Metadata meta;
  if (step.metadata) {
    meta = std::move(*step.metadata);
  } else {
    auto stat = co_await stat_with_permit(*ctx->provider, *ctx->semaphore, step.path);
    if (!stat) co_return std::unexpected(std::move(stat.error()));
    meta = std::move(*stat);
  }
  std::string display = ctx->prefix + step.path;
  std::string name = walk_node_name(step.path);
  // The root's step carries no device, so the root uses its own. Every descendant inherits that
  // device as root_dev.
  auto root_dev = step.root_dev ? step.root_dev : meta.dev;

  if (meta.is_symlink)
    co_return Scanned{leaf_node(std::move(display), std::move(name), FileKind::symlink, meta.size, meta.modified)};
  // A portal is returned as a directory of size 0 without children, and it is not counted as a
  // scanned file.
  if (!meta.is_dir) {
    if (may_be_portal(*ctx->provider, step.path) && co_await probe_portal(ctx->provider, step.path))
      co_return Scanned{leaf_node(std::move(display), std::move(name), FileKind::directory, 0, meta.modified)};
    count_file(*ctx, display, meta.size);
    co_return Scanned{leaf_node(std::move(display), std::move(name), FileKind::file, meta.size, meta.modified)};
  }
  FileNode node = leaf_node(std::move(display), std::move(name), FileKind::directory, 0, meta.modified);
  // A folder on another device is kept as an empty directory of size 0. The root (depth 0) is
  // never cut, and neither is any folder whose provider reports no device.
  if (step.depth > 0 && meta.dev && root_dev && *meta.dev != *root_dev) co_return Scanned{std::move(node)};

  // At the depth limit, the entries are listed as leaves. Example: a root with remaining_depth 1
  // gives its subfolders 0, so each shows its entries, which are neither walked further nor
  // counted towards progress.
  if (step.remaining_depth == 0) {
    auto children = co_await list_children(ctx->provider, step.path, ctx->prefix);
    // A listing that fails here only leaves the directory without children.
    std::size_t held = 1;
    if (children) {
      node.size = sum_sizes(*children);
      held += children->size();
      node.children = std::move(*children);
    }
    co_return Scanned{std::move(node), held};
  }

  auto entries = co_await list_with_permit(*ctx->provider, *ctx->semaphore, step.path);
  // Unlike the listing at the depth limit, a failed listing here fails this node. The parent then
  // leaves this folder out, unless the error is an interruption.
  if (!entries) co_return std::unexpected(std::move(entries.error()));

  std::vector<FileNode> children;
  children.reserve(entries->size());
  auto join = std::make_shared<Join<Result<Scanned>>>();
  auto ex = co_await asio::this_coro::executor;
  const bool top_level = step.depth == 0;
  for (auto& e : *entries) {
    std::string child_path = join_path(step.path, e.name);
    // Plain files and links need no provider call: finished here rather than as tasks of their own.
    if (!e.is_dir && !may_be_portal(*ctx->provider, child_path)) {
      // Returning here drops this reference to the Join while spawned siblings still run. They
      // keep the Join alive themselves, and their results are thrown away.
      if (cancelled(ctx->cancel)) co_return std::unexpected(interrupted("scan cancelled"));
      std::string child_display = display_path(ctx->prefix, std::move(child_path));
      if (e.is_symlink) {
        children.push_back(
            leaf_node(std::move(child_display), std::move(e.name), FileKind::symlink, e.size, e.modified));
      } else {
        count_file(*ctx, child_display, e.size);
        children.push_back(leaf_node(std::move(child_display), std::move(e.name), FileKind::file, e.size, e.modified));
      }
      continue;
    }
    // The listing's metadata goes with the step, so the child makes no stat of its own. Depth
    // grows by one, and the remaining depth shrinks unless it is unlimited.
    ScanStep child{std::move(child_path), step.depth + 1,
                   step.remaining_depth == kUnlimitedDepth ? kUnlimitedDepth : step.remaining_depth - 1, root_dev,
                   e.metadata()};
    // Children of the root are the top-level ones, which scan_child sends and always keeps.
    join->spawn(ex, scan_child(ctx, std::move(child), top_level));
  }
  // The listing's own records are no longer needed while the children are walked.
  std::vector<DirEntry>().swap(*entries);
  // The count starts with this folder and its inline files and links; each child task adds its own
  // count.
  std::size_t held = 1 + children.size();
  auto finished = co_await join->wait();
  // A child that failed for any reason other than interruption is left out of the tree and out of
  // its folder's size. An exception thrown by a child comes out of wait() instead.
  for (auto& r : finished) {
    if (r) {
      held += r->held;
      children.push_back(std::move(r->node));
    } else if (r.error().kind == ErrorKind::Interrupted) {
      co_return std::unexpected(std::move(r.error()));
    }
  }
  sort_by_name(children);
  node.size = sum_sizes(children);
  node.children = std::move(children);
  co_return Scanned{std::move(node), held};
}

using Found = Result<std::optional<FileNode>>;

// Join answers in completion order, so the index travels with each result to name the deferred
// slot it belongs to.
asio::awaitable<std::pair<std::size_t, Found>> settle_deferred(std::shared_ptr<SearchContext> ctx, std::size_t index,
                                                               std::string path, Metadata metadata) {
  auto found = co_await search_tree(std::move(ctx), std::move(path), std::move(metadata));
  co_return std::pair<std::size_t, Found>(index, std::move(found));
}

// A folder on the machine's own disk whose name doesn't match: searched as pool jobs, the few entries that need
// the provider's logic (matching folders, possible portals) settled here as the generic walk settles them.
asio::awaitable<Found> search_local_folder(std::shared_ptr<SearchContext> ctx, std::string path, Metadata metadata,
                                           std::string name) {
  LocalSearchRequest request;
  request.provider = ctx->provider;
  request.root = path;
  request.root_metadata = std::move(metadata);
  request.prefix = ctx->prefix;
  request.query = ctx->query;
  // The token is copied into the callback, which the pool threads call while they walk.
  if (ctx->cancel) request.cancelled = [cancel = *ctx->cancel] { return cancel.is_cancelled(); };
  request.lister = [](const std::string& folder, const SearchKeep& keep) {
    return local_fs::list_with_metadata_where(folder, keep);
  };
  request.workers = folder_walk_workers();
  auto run = [request = std::move(request)]() mutable { return walk_local_search(std::move(request)); };
  auto walk = co_await run_blocking(blocking_pool(), std::move(run));
  if (!walk) co_return std::unexpected(std::move(walk.error()));

  // Deferred entries are settled concurrently as search_tree tasks. One that fails for a reason
  // other than interruption stays unsettled.
  if (!walk->deferred.empty()) {
    auto join = std::make_shared<Join<std::pair<std::size_t, Found>>>();
    auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < walk->deferred.size(); ++i) {
      const auto& d = walk->deferred[i];
      join->spawn(ex, settle_deferred(ctx, i, d.path, d.metadata));
    }
    auto settled = co_await join->wait();
    for (auto& [i, found] : settled) {
      if (found) {
        walk->deferred[i].result = std::move(*found);
      } else if (found.error().kind == ErrorKind::Interrupted) {
        co_return std::unexpected(std::move(found.error()));
      }
    }
  }
  // Sorting and moving a tree of many matches is pool work too.
  auto assemble = [walk = std::move(*walk), prefix = ctx->prefix, name = std::move(name)]() mutable {
    return assemble_local_search(std::move(walk), prefix, std::move(name));
  };
  auto tree = co_await run_blocking(blocking_pool(), std::move(assemble));
  co_return Found(std::move(tree));
}

}  // namespace

asio::awaitable<Result<std::optional<FileNode>>> search_tree(std::shared_ptr<SearchContext> ctx, std::string path,
                                                             std::optional<Metadata> metadata) {
  if (cancelled(ctx->cancel)) co_return std::unexpected(interrupted("search cancelled"));
  Metadata meta;
  if (metadata) {
    meta = std::move(*metadata);
  } else {
    auto stat = co_await stat_with_permit(*ctx->provider, *ctx->semaphore, path);
    if (!stat) co_return std::unexpected(std::move(stat.error()));
    meta = std::move(*stat);
  }
  std::string name = walk_node_name(path);
  // Compiled again on each call, so once for every folder or entry that reaches this function.
  const CompiledQuery query(ctx->query);
  const bool matched = query.matches(name);

  if (meta.is_dir && !meta.is_symlink) {
    // A matching folder is returned whole. scan_tree walks it with no depth limit, with a throttle
    // that has no sender and with no written store, and it shares the search's semaphore, token
    // and prefix.
    if (matched) {
      auto scan = std::make_shared<ScanContext>();
      scan->throttle = std::make_shared<ProgressThrottle>(ctx->prefix + path, std::nullopt);
      scan->semaphore = ctx->semaphore;
      scan->cancel = ctx->cancel;
      scan->provider = ctx->provider;
      scan->prefix = ctx->prefix;
      // Named first: an aggregate temporary inside a co_await expression is destroyed twice by g++ 12.
      ScanStep whole{path, 0, kUnlimitedDepth, std::nullopt, std::move(meta)};
      auto tree = co_await scan_tree(scan, std::move(whole));
      if (!tree) co_return std::unexpected(std::move(tree.error()));
      co_return Found(std::move(*tree));
    }
    if (is_plain_local(*ctx->provider))
      co_return co_await search_local_folder(ctx, std::move(path), std::move(meta), std::move(name));
    auto entries = co_await list_with_permit(*ctx->provider, *ctx->semaphore, path);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    std::vector<FileNode> children;
    auto join = std::make_shared<Join<Found>>();
    auto ex = co_await asio::this_coro::executor;
    for (auto& e : *entries) {
      // Portal suffixes hold no "/", so the name alone tells whether its path may be one: most entries of a
      // search are files that don't match, and their paths are never built.
      if (!e.is_dir && !may_be_portal(*ctx->provider, e.name)) {
        if (cancelled(ctx->cancel)) co_return std::unexpected(interrupted("search cancelled"));
        if (!query.matches(e.name)) continue;
        // Named first: the order in which arguments are evaluated is unspecified, and the name is moved.
        std::string child_path = display_path(ctx->prefix, join_path(path, e.name));
        children.push_back(leaf_node(std::move(child_path), std::move(e.name),
                                     e.is_symlink ? FileKind::symlink : FileKind::file, e.size, e.modified));
        continue;
      }
      // Folders and possible portals are searched as tasks of their own. Each one answers a node
      // only if something in it matched.
      join->spawn(ex, search_tree(ctx, join_path(path, e.name), e.metadata()));
    }
    auto finished = co_await join->wait();
    // A failure other than interruption drops only that branch.
    for (auto& r : finished) {
      if (r) {
        if (*r) children.push_back(std::move(**r));
      } else if (r.error().kind == ErrorKind::Interrupted) {
        co_return std::unexpected(std::move(r.error()));
      }
    }
    // A folder with no match anywhere below it is left out, so the result holds only the paths
    // that lead to matches.
    if (children.empty()) co_return Found(std::nullopt);
    sort_by_name(children);
    FileNode node =
        leaf_node(ctx->prefix + path, std::move(name), FileKind::directory, sum_sizes(children), meta.modified);
    node.children = std::move(children);
    co_return Found(std::move(node));
  }
  // Below here the path is not a folder, or it is a link, which is never followed. An entry that
  // does not match is never probed as a portal.
  if (!matched) co_return Found(std::nullopt);
  if (meta.is_symlink)
    co_return Found(leaf_node(ctx->prefix + path, std::move(name), FileKind::symlink, meta.size, meta.modified));
  // A matched portal comes back as a directory of size 0 without children.
  if (may_be_portal(*ctx->provider, path) && co_await probe_portal(ctx->provider, path))
    co_return Found(leaf_node(ctx->prefix + path, std::move(name), FileKind::directory, 0, meta.modified));
  co_return Found(leaf_node(ctx->prefix + path, std::move(name), FileKind::file, meta.size, meta.modified));
}

}  // namespace corvane

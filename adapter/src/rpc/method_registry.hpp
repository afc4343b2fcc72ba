#pragma once
// The methods of the JSON-RPC API, one entry each: its name, its params record, the permission a relayed session
// needs, the paths the gate checks against a path scope, where its handler runs, and the handler. Each subsystem
// adds its own methods from its own folder; the dispatcher knows no method by name.
//
// The dispatcher decodes a method's params once; the record then goes to the gate's path check and to the
// handler. A handler answers through `reply`, `reply_raw` or `reply_error`; the dispatcher puts the request's id
// on the answer.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "json/json_rpc.hpp"
#include "json/json_strict.hpp"
#include "json/shared_records.hpp"

namespace corvane {

struct SessionContext;

// Where a handler runs: on the session's executor, or as one job of the blocking pool (handlers that touch the
// disk, start processes or reload the log filter and have no asynchronous form).
enum class RunsOn { event_loop, blocking_pool };

struct MethodSpec {
  // The permission a relayed session must hold to call the method; none when no permission guards it (a plan's
  // operations are checked one by one by its handler).
  std::optional<std::string_view> permission = std::nullopt;
  // Reaches beyond any one folder (every drive, every peer, every cache, plans and transfers, the service's
  // settings and logs): refused to a relayed session whose ticket limits it to a path scope.
  bool whole_adapter = false;
  // Reads what is the owner's alone (the service's logs and settings, the transfer log, the plans): a relayed
  // session reaches it only through `permission`, when one is set and its ticket grants it; without one, only
  // the owner (`Master`, or a scoped token that names it) calls it.
  bool owner_only = false;
  RunsOn runs_on = RunsOn::event_loop;
};

inline rpc::JsonRpcResponse reply(boost::json::value result) {
  return rpc::rpc_result_response(0, std::move(result));
}
// A result already written as compact JSON (see JsonRpcResponse::raw_result).
inline rpc::JsonRpcResponse reply_raw(std::string text) {
  return rpc::rpc_raw_result_response(0, std::move(text));
}
inline rpc::JsonRpcResponse reply_error(std::int32_t code, std::string message) {
  return rpc::rpc_error_response(0, code, std::move(message));
}

class MethodRegistry {
 public:
  // A decoded params record, of the type its entry was added with.
  using Record = std::shared_ptr<void>;
  using Session = std::shared_ptr<SessionContext>;

  struct Entry {
    std::string name;
    MethodSpec spec;
    std::function<rpc::Decoded<Record>(const json::Node&)> decode;  // empty: the method takes no params record
    std::function<std::vector<std::string>(const void*)> paths;      // empty: the call names no path
    std::function<boost::asio::awaitable<rpc::JsonRpcResponse>(Record, Session)> run;
  };

  // A method with the params record `Params`. `handler(Params, Session)` answers a JsonRpcResponse, or an
  // awaitable of one (which always runs on the event loop). `paths(const Params&)` gives the paths the call
  // names, for path-bearing methods: the dispatcher refuses any with a NUL byte, and the gate checks them against
  // a path scope.
  template <class Params, class Handler>
  void add(std::string name, MethodSpec spec, Handler handler) {
    add_entry<Params>(std::move(name), spec, std::move(handler), {});
  }
  template <class Params, class Handler, class Paths>
  void add(std::string name, MethodSpec spec, Handler handler, Paths paths) {
    std::function<std::vector<std::string>(const void*)> erased = [paths = std::move(paths)](const void* record) {
      return paths(*static_cast<const Params*>(record));
    };
    add_entry<Params>(std::move(name), spec, std::move(handler), std::move(erased));
  }
  // A method without a params record: `handler(Session)`.
  template <class Handler>
  void add_plain(std::string name, MethodSpec spec, Handler handler) {
    auto adapted = [handler = std::move(handler)](NoParams, Session session) { return handler(std::move(session)); };
    add_entry<NoParams>(std::move(name), spec, std::move(adapted), {});
  }

  // The entry of exactly this name (case-sensitive); none for a name no subsystem added.
  const Entry* find(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  // In the order the methods were added.
  std::vector<std::string_view> names() const;

 private:
  struct NoParams {};

  template <class Params, class Handler>
  void add_entry(std::string name, MethodSpec spec, Handler handler,
                 std::function<std::vector<std::string>(const void*)> paths) {
    Entry entry{std::move(name), spec, {}, std::move(paths), {}};
    if constexpr (!std::is_same_v<Params, NoParams>) {
      entry.decode = [](const json::Node& params) -> rpc::Decoded<Record> {
        auto decoded = Params::decode(params);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        return std::make_shared<Params>(std::move(*decoded));
      };
    }
    using Answer = std::invoke_result_t<Handler&, Params, Session>;
    // No capturing lambda is itself a coroutine here: g++ 12 mishandles their frames. The closures only pick
    // the coroutine function that runs the handler, which owns what it uses.
    auto shared = std::make_shared<const Handler>(std::move(handler));
    if constexpr (std::is_same_v<Answer, boost::asio::awaitable<rpc::JsonRpcResponse>>) {
      entry.run = [shared](Record record, Session session) {
        return (*shared)(take<Params>(record), std::move(session));
      };
    } else {
      static_assert(std::is_same_v<Answer, rpc::JsonRpcResponse>, "a handler answers a JsonRpcResponse");
      if (spec.runs_on == RunsOn::blocking_pool) {
        entry.run = [shared](Record record, Session session) {
          return run_on_pool<Params, Handler>(shared, take<Params>(record), std::move(session));
        };
      } else {
        entry.run = [shared](Record record, Session session) {
          return run_inline<Params, Handler>(shared, take<Params>(record), std::move(session));
        };
      }
    }
    entries_.push_back(std::move(entry));
  }

  template <class Params, class Handler>
  static boost::asio::awaitable<rpc::JsonRpcResponse> run_inline(std::shared_ptr<const Handler> handler, Params params,
                                                                 Session session) {
    co_return (*handler)(std::move(params), std::move(session));
  }

  template <class Params, class Handler>
  static boost::asio::awaitable<rpc::JsonRpcResponse> run_on_pool(std::shared_ptr<const Handler> handler, Params params,
                                                                  Session session) {
    // The job owns what it uses: the caller may stop waiting before it ends.
    auto job = [handler, params = std::move(params), session = std::move(session)]() mutable {
      return (*handler)(std::move(params), std::move(session));
    };
    co_return co_await run_blocking(blocking_pool(), std::move(job));
  }

  template <class Params>
  static Params take(const Record& record) {
    if constexpr (std::is_same_v<Params, NoParams>) {
      return NoParams{};
    } else {
      return std::move(*static_cast<Params*>(record.get()));
    }
  }

  std::vector<Entry> entries_;
};

}  // namespace corvane

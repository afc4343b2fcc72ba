#pragma once
// What the method groups share between a method's outcome and the registry: the answer it makes, the path it names.

#include <string>
#include <vector>

#include "api/service_methods.hpp"
#include "rpc/method_registry.hpp"

namespace corvane::methods {

// The method's result, or its JSON-RPC error as the method gave it.
inline rpc::JsonRpcResponse from_result(MethodResult result) {
  if (result) return reply(std::move(*result));
  return reply_error(result.error().code, std::move(result.error().message));
}

// The paths a call names, for a method whose params name exactly one.
inline std::vector<std::string> one_path(std::string path) {
  return {std::move(path)};
}

}  // namespace corvane::methods

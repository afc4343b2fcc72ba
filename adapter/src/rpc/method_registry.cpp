/*
 * Lookups over the registered method entries, which are kept in the order they were added.
 */
#include "rpc/method_registry.hpp"

namespace corvane {

const MethodRegistry::Entry* MethodRegistry::find(std::string_view name) const {
  // A linear scan; if a name was added twice, the first entry wins.
  for (const auto& entry : entries_)
    if (entry.name == name) return &entry;
  return nullptr;
}

std::vector<std::string_view> MethodRegistry::names() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.name);
  return out;
}

}  // namespace corvane

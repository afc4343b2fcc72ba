/*
 * The value each variable had before the guard first touched it is saved once in a map. The
 * destructor writes every saved value back, or unsets names that had no value.
 */
#pragma once
// Sets environment variables for one test and puts the previous values back afterwards.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace corvane::testing {

class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Saving only on the first change keeps the true original when one name is set twice.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  void unset(const std::string& name) { set(name, std::nullopt); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace corvane::testing

#pragma once
// Unrecoverable failures. `panic` logs "PANIC: {}" with where it happened, reports on standard error,
// then throws `Panic`: a task ends on it, and at start-up it ends the process.

#include <exception>
#include <source_location>
#include <string>

namespace corvane {

struct Panic : std::exception {
  explicit Panic(std::string m) : message(std::move(m)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

}  // namespace corvane

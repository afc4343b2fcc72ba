#pragma once
// The test's side of the preloaded hold library (preload/hold_io.cpp): the Adapter stops inside chosen file
// operations until the test lets it go on, so that a cancel or a kill lands in the middle of a copy or a walk
// by construction rather than by a race against its speed.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "kit/adapter_process.hpp"

namespace corvane::testing {

class HeldIo {
 public:
  HeldIo();
  // Lets every held call go on and removes the control folder.
  ~HeldIo();
  HeldIo(const HeldIo&) = delete;
  HeldIo& operator=(const HeldIo&) = delete;

  // Preloads the library into the Adapter these options start, with this object's control folder.
  void add_to(AdapterOptions& options) const;

  // From now on the Adapter stops at every copy step past the first byte of a file named `name`, and at every
  // listing of a folder named `name`.
  void hold(const std::string& name) const;
  // How many calls have stopped at `name` so far.
  std::size_t reached(const std::string& name) const;
  // Waits, up to `timeout`, until at least `count` calls have stopped at `name`.
  bool wait_reached(const std::string& name, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Lets `count` more stopped calls at `name` go on (one that arrives later counts too).
  void release(const std::string& name, std::size_t count = 1) const;
  // Lets every call at `name` go on, now and later.
  void release_all(const std::string& name) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace corvane::testing

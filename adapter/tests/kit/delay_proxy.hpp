#pragma once
// A TCP relay on the loopback that holds every chunk for a fixed time before passing it on, in each direction:
// the round trip of a distant server without limiting the bandwidth (the kernel here has no netem). Started
// on a free port, stopped by its destructor.

#include <chrono>
#include <cstdint>
#include <memory>

namespace corvane::testing {

class DelayProxy {
 public:
  DelayProxy(std::uint16_t target_port, std::chrono::microseconds delay_each_way);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  std::uint16_t port() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::testing

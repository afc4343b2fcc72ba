// Sealing and opening relay frames (AES-256-GCM with the frame's header as associated data) beside OpenSSL's own
// `openssl speed -evp aes-256-gcm` at the same message size, one core each. A frame costs one IV set-up on a
// context keyed once, the AEAD itself and the 24 bytes around it; the goal is at least 0.7 of the bare primitive.
//
// Run it on the cores kept for benchmarks: `taskset -c 6,7 corvane_bench_relay_crypto`.

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/relay_crypto.hpp"
#include "kit/netns.hpp"
#include "summary.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace corvane;

// Each figure is the median of kRuns runs of kSeconds, ours and openssl's taking turns, so a busy moment of a shared
// machine weighs on both alike; the spread is printed beside it.
constexpr double kSeconds = 1.0;
constexpr int kRuns = 5;

relay::SessionKeys bench_keys() {
  relay::SessionKeys keys;
  for (std::size_t i = 0; i < 32; ++i) keys.c2a[i] = keys.a2c[i] = static_cast<std::uint8_t>(i * 7);
  return keys;
}

// Bytes of plaintext per second.
double seal_rate(std::size_t size) {
  auto sealer = relay::frame_cipher_c2a(bench_keys());
  const relay::Bytes plaintext(size, 0x5a);
  relay::Bytes frame;
  std::size_t bytes = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < kSeconds) {
    for (int i = 0; i < 64; ++i) {
      if (!relay::seal_frame_into(sealer, plaintext, frame)) std::abort();
      bytes += size;
    }
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return static_cast<double>(bytes) / elapsed;
}

double open_rate(std::size_t size) {
  // Frames sealed ahead, opened in order by a cipher that follows them.
  constexpr std::size_t kFrames = 256;
  auto sealer = relay::frame_cipher_c2a(bench_keys());
  const relay::Bytes plaintext(size, 0x5a);
  std::vector<relay::Bytes> frames(kFrames);
  for (auto& f : frames)
    if (!relay::seal_frame_into(sealer, plaintext, f)) std::abort();
  relay::Bytes out;
  std::size_t bytes = 0;
  double elapsed = 0;
  const auto start = Clock::now();
  while (elapsed < kSeconds) {
    auto opener = relay::frame_cipher_c2a(bench_keys());
    for (const auto& f : frames) {
      if (!relay::open_frame_into(opener, f, out)) std::abort();
      bytes += size;
    }
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return static_cast<double>(bytes) / elapsed;
}

// `openssl speed`'s bytes per second at `size` ("+F:…:AES-256-GCM:<rate>" in its machine-readable output).
double openssl_rate(std::size_t size, bool decrypt) {
  const std::string command = std::string("openssl speed -evp aes-256-gcm ") + (decrypt ? "-decrypt " : "") +
                              "-bytes " + std::to_string(size) + " -seconds " + std::to_string(static_cast<int>(kSeconds)) +
                              " -mr 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  char line[512];
  double rate = 0;
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (text.rfind("+F:", 0) != 0) continue;
    rate = std::strtod(text.substr(text.rfind(':') + 1).c_str(), nullptr);
  }
  ::pclose(pipe);
  return rate;
}

}  // namespace

int main(int, char** argv) {
  corvane::testing::enter_private_network(argv);
  using corvane::bench::Spread;
  using corvane::bench::SummaryRow;
  std::printf("relay frames, AES-256-GCM, one core: MB/s of plaintext (openssl speed -evp aes-256-gcm beside);\n"
              "median of %d runs of %.0f s, lowest-highest below each\n",
              kRuns, kSeconds);
  std::printf("%10s %12s %12s %7s %12s %12s %7s\n", "size", "seal", "openssl enc", "ratio", "open", "openssl dec",
              "ratio");
  bool met = true;
  auto mb = [](std::vector<double> v) {
    for (double& x : v) x /= 1e6;
    return Spread::of(std::move(v));
  };
  for (std::size_t size : {std::size_t{1024}, std::size_t{16384}, std::size_t{262144}}) {
    std::vector<double> seal, open, enc, dec;
    for (int run = 0; run < kRuns; ++run) {
      seal.push_back(seal_rate(size));
      enc.push_back(openssl_rate(size, false));
      open.push_back(open_rate(size));
      dec.push_back(openssl_rate(size, true));
    }
    const Spread s = mb(seal), o = mb(open), e = mb(enc), d = mb(dec);
    const double seal_ratio = e.median > 0 ? s.median / e.median : 0, open_ratio = d.median > 0 ? o.median / d.median : 0;
    std::printf("%10zu %12.0f %12.0f %7.2f %12.0f %12.0f %7.2f\n", size, s.median, e.median, seal_ratio, o.median,
                d.median, open_ratio);
    std::printf("%10s %5.0f-%-6.0f %5.0f-%-6.0f %7s %5.0f-%-6.0f %5.0f-%-6.0f\n", "", s.min, s.max, e.min, e.max, "",
                o.min, o.max, d.min, d.max);
    const bool goal = size >= 16384;
    if (goal) met = met && seal_ratio >= 0.7 && open_ratio >= 0.7;
    const std::string at = std::to_string(size / 1024) + " KiB frames";
    SummaryRow seal_row("relay_crypto", "seal " + at + ", one core", "MB/s");
    seal_row.adapter(s).reference("openssl speed aes-256-gcm", e).ratio(seal_ratio);
    if (goal) seal_row.goal(">= 0.7x openssl", seal_ratio >= 0.7);
    seal_row.emit();
    SummaryRow open_row("relay_crypto", "open " + at + ", one core", "MB/s");
    open_row.adapter(o).reference("openssl speed -decrypt", d).ratio(open_ratio);
    if (goal) open_row.goal(">= 0.7x openssl", open_ratio >= 0.7);
    open_row.emit();
  }
  std::printf("goal (>= 0.7 of openssl at 16 KiB and 256 KiB): %s\n", met ? "met" : "NOT met");
  return 0;
}

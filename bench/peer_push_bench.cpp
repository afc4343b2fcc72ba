// A direct push of 1 GiB from one Adapter to another, each in a namespace of its own joined by a virtual cable
// (kit/netns_link.hpp): `transfer.push_to_peer` on A, timed from the call to its answer, beside curl sending the same
// file with `--upload-file` over TLS to the same route of B (`/upload`, the same token, B's certificate pinned with
// --pinnedpubkey). Median of five runs each, their spread, and the peak memory of the sending Adapter.

#include <unistd.h>

#include <cctype>
#include <csignal>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/adapter_process.hpp"
#include "kit/figures.hpp"
#include "kit/files.hpp"
#include "kit/netns.hpp"
#include "kit/netns_link.hpp"
#include "kit/rpc_client.hpp"
#include "summary.hpp"

using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// Each side is timed this many times; a failed run stops the loop after that run, and then no
// figures are printed at all.
constexpr int kRuns = 5;
// 1 GiB is exactly 16 of the 64 MiB blocks written below, so the source file ends on a whole block
// with no partial write.
constexpr std::size_t kFileBytes = std::size_t{1} << 30;
// The goal is met when curl's median divided by the Adapter's median is at least 0.9, so the
// Adapter may take up to about 11% longer than curl.
constexpr double kGoal = 0.9;

std::string quoted(const std::string& text) {
  std::string out;
  append_json_string(text, out);
  return out;
}

// Percent-encodes every byte except letters, digits and - . _ *, using upper-case hex; for example
// '/' (0x2F) becomes %2F and a space becomes %20.
std::string form(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Throughput comes from the median alone: bytes / 1e6 / seconds, so a median of 2000 ms prints
// about 537 MB/s.
void print_row(const char* name, const std::vector<double>& ms) {
  const double mid = median(ms);
  std::printf("  %-34s median %8.0f ms  (%6.0f MB/s)  spread %.0f–%.0f ms\n", name, mid,
              static_cast<double>(kFileBytes) / 1e6 / (mid / 1e3), percentile(ms, 0), percentile(ms, 1));
}

}  // namespace

int main(int, char** argv) {
  enter_private_network(argv);
  NetnsLink link;
  std::unique_ptr<AdapterProcess> a;
  std::unique_ptr<AdapterProcess> b;
  {
    InNamespace inside(link.name(0));
    a = std::make_unique<AdapterProcess>(AdapterOptions::for_bench());
  }
  {
    InNamespace inside(link.name(1));
    b = std::make_unique<AdapterProcess>(AdapterOptions::for_bench());
  }
  // After 600 s both Adapters are killed with SIGKILL.
  Watchdog watchdog(600s, [&] {
    a->send_signal(SIGKILL);
    b->send_signal(SIGKILL);
  });

  // The process id in the name keeps two runs of the bench from sharing a folder.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("corvane-peer-push-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "dst");
  const auto source = dir / "source.bin";
  {
    // The same 64 MiB block is written 16 times; if fopen fails, no file is made and the first
    // push fails its size check.
    const std::string block = distinct_bytes(64u << 20);
    FILE* f = std::fopen(source.c_str(), "wb");
    for (std::size_t done = 0; f && done < kFileBytes; done += block.size()) std::fwrite(block.data(), 1, block.size(), f);
    if (f) std::fclose(f);
  }
  // Both the push and curl aim at B's address on the link and its TLS port.
  const std::string where = NetnsLink::address(1) + ":" + std::to_string(b->tls_port());
  // B's key as curl pins it: base64 of the SHA-256 of its SubjectPublicKeyInfo.
  std::string pin;
  {
    // The pin is fetched from A's namespace, the same side that curl later runs from.
    InNamespace inside(link.name(0));
    pin = run_command("echo | openssl s_client -connect " + where + " 2>/dev/null | openssl x509 -pubkey -noout"
                                      " | openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary | base64 | tr -d '\\n'");
  }

  RpcClient client;
  {
    InNamespace inside(link.name(0));
    std::string why;
    RpcClient::Options options;
    // A call returns only when the whole push is answered, so the read timeout must cover sending
    // the full 1 GiB.
    options.read_timeout = 300s;
    if (!client.open(a->port(), a->token(), why, options)) {
      std::fprintf(stderr, "no session: %s\n", why.c_str());
      return 1;
    }
  }
  std::vector<double> adapter_ms, curl_ms;
  bool failed = false;
  for (int run = 0; run < kRuns && !failed; ++run) {
    const auto dest = dir / "dst" / ("pushed-" + std::to_string(run));
    const std::string params = "{\"sourcePath\":" + quoted(source.string()) + ",\"destUrl\":" +
                               quoted("wss://" + where + "/ws") + ",\"destToken\":" + quoted(b->token()) +
                               ",\"destFingerprint\":" + quoted(b->fingerprint()) + ",\"destPath\":" + quoted(dest.string()) + "}";
    const auto t0 = Clock::now();
    auto answer = client.call("transfer.push_to_peer", params);
    adapter_ms.push_back(ms_since(t0));
    // A run succeeds only if the call is answered ok and the pushed file is exactly 1 GiB.
    if (!answer.ok || std::filesystem::file_size(dest) != kFileBytes) {
      std::fprintf(stderr, "push failed: %s %s\n", answer.why.c_str(), answer.text.c_str());
      failed = true;
    }
    // Each copy is removed after its run, so the next run writes a new file and at most one copy
    // is on disk.
    std::filesystem::remove(dest);

    const auto curl_dest = dir / "dst" / ("curl-" + std::to_string(run));
    int status = 0;
    std::string code;
    // The clock starts before entering the namespace, so curl's time includes the namespace switch
    // and the shell startup.
    const auto t1 = Clock::now();
    {
      InNamespace inside(link.name(0));
      // -k skips the CA check while --pinnedpubkey still requires B's key; -w prints only the HTTP
      // code, which must be "200".
      code = run_command("curl -sS -k --pinnedpubkey 'sha256//" + pin + "' -o /dev/null -w '%{http_code}' --upload-file '" +
                             source.string() + "' 'https://" + where + "/upload?path=" + form(curl_dest.string()) +
                             "&token=" + form(b->token()) + "'",
                         &status);
    }
    curl_ms.push_back(ms_since(t1));
    if (status != 0 || code != "200") {
      std::fprintf(stderr, "curl failed: status %d, HTTP %s\n", status, code.c_str());
      failed = true;
    }
    std::filesystem::remove(curl_dest);
  }
  // The folder is removed before the failure check, so it is cleaned up on both paths.
  std::filesystem::remove_all(dir);
  if (failed) return 1;

  std::printf("peer push: 1 GiB from A to B over a veth pair, TLS pinned (load %.2f)\n", load_average());
  print_row("transfer.push_to_peer (A -> B)", adapter_ms);
  print_row("curl --upload-file (A's side -> B)", curl_ms);
  // Above 1 means the Adapter was faster; for example curl at 2400 ms and the Adapter at 2000 ms
  // give 1.20.
  const double ratio = median(curl_ms) / median(adapter_ms);
  std::printf("  speed vs curl: %.2fx (goal >= %.1fx)  %s\n", ratio, kGoal, ratio >= kGoal ? "ok" : "BELOW GOAL");
  std::printf("  peak memory: sending Adapter %ld KiB, receiving Adapter %ld KiB\n", proc_kb(a->pid(), "VmHWM:"),
              proc_kb(b->pid(), "VmHWM:"));
  // The peak from VmHWM is in KiB and is divided by 1024 to give MiB.
  corvane::bench::SummaryRow("peer_push", "push 1 GiB to a peer Adapter over a veth pair, TLS", "ms")
      .adapter(adapter_ms)
      .reference("curl --upload-file", curl_ms)
      .ratio(ratio)
      .goal(corvane::bench::ratio_goal(">=", kGoal, "curl's speed"), ratio >= kGoal)
      .peak_mb(static_cast<double>(proc_kb(a->pid(), "VmHWM:")) / 1024)
      .emit();
  return 0;
}

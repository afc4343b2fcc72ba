// The relay end to end, through the real executable and the test relay (adapter/tests/kit/test_relay.cjs):
//
// 1. 256 MiB sent by the independent client half (kit/relay_peer.mjs, WebCrypto) to the Adapter as one sealed
//    transfer, timed from the header to the acknowledgement (the file written to disk), beside the same bytes in
//    plain binary frames from the same Node program to a plain Node sink over a bridge of the same relay.
//    Goal: at least 0.8x the plain rate.
// 2. `ping` round trips of a relayed owner session (sealed both ways, through the relay) beside those of a local
//    WebSocket session to the Adapter from the same Node program. Printed, no goal.
//
// Medians of kRuns runs with their spread (min-max), the peak resident memory of the Adapter (VmHWM, reset before
// each run) and of the Node client, and the load average beside them. Needs a build that trusts the tests' relay
// ticket key (-DCORVANE_TEST_KEYS=ON): the tickets are signed with it.

#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kit/adapter_process.hpp"
#include "kit/figures.hpp"
#include "kit/files.hpp"
#include "kit/netns.hpp"
#include "kit/relay_peer.hpp"
#include "kit/relay_test_keys.hpp"
#include "kit/rpc_client.hpp"
#include "kit/test_relay.hpp"
#include "summary.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace corvane::testing;

constexpr int kRuns = 5;
constexpr std::uint64_t kFileBytes = 256ull << 20;
constexpr int kPings = 2000;

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Builds a ticket the relay and the Adapter accept in a build that trusts the test key: the
// payload is serialized once and that exact text is both carried as a string and signed, so the
// signature covers the bytes the verifier reads. It expires an hour from now.
bj::object signed_ticket(const std::string& fp, const std::string& session, const std::string& role,
                         const std::string& purpose) {
  bj::object payload{{"sessionId", session}, {"accountId", 7},      {"adapterFingerprint", fp},
                     {"role", role},         {"purpose", purpose},  {"issuedAt", 1},
                     {"expiresAt", now_secs() + 3600},              {"isAdapterOwner", true}};
  const std::string text = bj::serialize(payload);
  return bj::object{{"payload", text}, {"signature", ed25519_sign_hex(kTestRelayTicketSeedHex, text)}};
}

// Ties the shared relay to the Adapter's fingerprint; `sessions` counts the bridges opened so each
// gets a new session id.
struct Stand {
  TestRelay& relay;
  std::string fp;
  int sessions = 0;

  // A new bridge: the peer joins it, the relay announces it, the handshake runs. False when it failed.
  bool open(RelayPeer& peer, const std::string& purpose) {
    // Ids run bench-1, bench-2 and so on across both parts of the bench, so no two bridges share a
    // session.
    const std::string session = "bench-" + std::to_string(++sessions);
    bj::object connect{{"cmd", "connect"},
                       {"url", relay.base_url() + "/bridge/" + session + "?ticket=party"},
                       {"sessionId", session},
                       {"fingerprint", fp},
                       {"ticket", signed_ticket(fp, session, "client", purpose)}};
    // The client side is told to join first, then the relay announces the bridge to the Adapter,
    // and only then is the handshake's reply awaited.
    peer.post(bj::serialize(connect));
    bj::object body{{"fingerprint", fp},
                    {"sessionId", session},
                    {"ticket", bj::serialize(signed_ticket(fp, session, "adapter", purpose))}};
    relay.control("announce", bj::serialize(body));
    auto answer = peer.reply("connect");
    // Success is only the substring "ok":true in the raw reply; any other reply, or none, fails
    // the whole bench.
    if (!answer || answer->find("\"ok\":true") == std::string::npos) {
      std::fprintf(stderr, "handshake failed: %s\n", answer ? answer->c_str() : "no answer");
      return false;
    }
    return true;
  }
};

// Writes `size` bytes in 1 MiB blocks whose first eight bytes are replaced by the block's index,
// so no two MiB are alike. The last write is clipped to what remains; 256 MiB gives 256 full
// blocks. False if any write failed.
bool make_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block = distinct_bytes(1 << 20);
  for (std::uint64_t done = 0, i = 0; done < size; done += block.size(), ++i) {
    std::memcpy(block.data(), &i, sizeof i);
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
  }
  return static_cast<bool>(out);
}

// Writing 5 to clear_refs resets the process's peak resident size (VmHWM) on Linux; a failure to
// write is ignored here.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

// A Node run of relay_peer.mjs in one of its plain modes; its result line.
FILE* start_node(const std::string& args) {
  // The command goes through the shell, so paths and URLs are passed single-quoted; only Node's
  // standard output is read.
  return ::popen(("node " + shell_quote(CORVANE_KIT_DIR "/relay_peer.mjs") + " " + args).c_str(), "r");
}
// Reads everything Node printed, waits for it to exit, and parses the whole text as one JSON
// object; anything else is printed and gives no result.
std::optional<bj::object> finish_node(FILE* f) {
  char line[1 << 16];
  std::string text;
  while (std::fgets(line, sizeof line, f)) text += line;
  ::pclose(f);
  try {
    return bj::parse(text).as_object();
  } catch (const std::exception&) {
    std::fprintf(stderr, "node said: %s\n", text.c_str());
    return std::nullopt;
  }
}

// Node's figures may arrive as JSON integers or doubles; both are read as double.
double number(const bj::value& v) { return v.is_double() ? v.as_double() : static_cast<double>(v.as_int64()); }

// Prints the median with the lowest and highest run (percentiles 0 and 1); an empty list means the
// runs failed.
void spread_row(const char* what, const std::vector<double>& values, const char* unit, const std::string& extra) {
  if (values.empty()) {
    std::printf("%-44s failed\n", what);
    return;
  }
  std::printf("%-44s %9.1f %s  (%.1f-%.1f)  %s\n", what, median(values), unit, percentile(values, 0),
              percentile(values, 1), extra.c_str());
}

}  // namespace

int main(int, char** argv) {
  enter_private_network(argv);
#ifndef CORVANE_TEST_KEYS
  std::printf("relay bench: skipped, needs a build configured with -DCORVANE_TEST_KEYS=ON\n");
  return 0;
#endif
  ::setenv("NODE_PATH", CORVANE_TOOLS_DIR "/node_modules", 1);
  // mkdtemp fills in the XXXXXX of root_s in place.
  std::string root_s = (fs::temp_directory_path() / "corvane-bench-relay-XXXXXX").string();
  if (!::mkdtemp(root_s.data())) return 1;
  const fs::path root = root_s;
  // Removed however the bench ends: the disk is shared.
  struct RemoveRoot {
    fs::path path;
    ~RemoveRoot() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove_root{root};
  const fs::path source = root / "source.bin";
  fs::create_directories(root / "dst");
  // The source file is written once and sent by every sealed run.
  if (!make_file(source, kFileBytes)) {
    std::fprintf(stderr, "cannot write %s\n", source.c_str());
    return 1;
  }

  TestRelay relay;
  AdapterOptions options = AdapterOptions::for_bench();
  // The Adapter learns the relay's address through its environment.
  options.env["CORVANE_RELAY_URL"] = relay.base_url();
  AdapterProcess adapter(AdapterProcess::NotStarted{});
  std::string why;
  if (!adapter.start(options, why)) {
    std::fprintf(stderr, "the Adapter did not start: %s\n", why.c_str());
    return 1;
  }
  // After twenty minutes the Adapter is killed with SIGKILL.
  Watchdog watchdog(std::chrono::minutes(20), [&] { adapter.send_signal(SIGKILL); });
  RpcClient local;
  if (!local.open(adapter.port(), adapter.token(), why)) {
    std::fprintf(stderr, "no local session: %s\n", why.c_str());
    return 1;
  }
  Stand stand{relay, adapter.fingerprint()};
  // Asks the Adapter, over its local session, to open its tunnel to the relay with an adapter
  // ticket for session "tunnel"; the reply is not checked.
  local.call("mesh.connect_relay",
             R"({"ticket":)" + bj::serialize(signed_ticket(stand.fp, "tunnel", "adapter", "rpc")) + "}");
  const std::string tunnels = "\"" + stand.fp + "\":1";
  // Waits until the relay's state lists one tunnel for this fingerprint, polling every 20 ms at
  // most 500 times (10 s); it goes on even if the tunnel never shows.
  for (int i = 0; i < 500 && relay.state().find(tunnels) == std::string::npos; ++i) ::usleep(20000);

  std::printf("relay end to end: %d runs, load %.2f before\n", kRuns, load_average());

  // 1. Throughput.
  std::vector<double> sealed_mibs, plain_mibs;
  // Peaks are the highest seen over all runs, not medians.
  long sealed_adapter_kb = 0, sealed_node_kb = 0, plain_node_kb = 0;
  // 256.0 for the 256 MiB file.
  const double mib = static_cast<double>(kFileBytes) / (1 << 20);
  for (int run = 0; run < kRuns; ++run) {
    {
      // A new client half per run; it leaves scope before the plain run starts.
      RelayPeer peer;
      if (!stand.open(peer, "transfer")) return 1;
      // Reset after the handshake, so the peak read afterwards covers the transfer.
      reset_peak(adapter.pid());
      const fs::path dst = root / "dst" / ("out-" + std::to_string(run) + ".bin");
      bj::object c{{"cmd", "transfer"}, {"op", "write"}, {"path", dst.string()}, {"file", source.string()}};
      auto answer = peer.command("transfer", bj::serialize(c), std::chrono::minutes(5));
      if (!answer) {
        std::fprintf(stderr, "sealed transfer: no answer\n");
        return 1;
      }
      auto r = bj::parse(*answer).as_object();
      // The transfer must succeed, its acknowledgement must succeed, and the written file must
      // have exactly 256 MiB.
      if (!r.at("ok").as_bool() || !r.at("ack").at("ok").as_bool() || fs::file_size(dst) != kFileBytes) {
        std::fprintf(stderr, "sealed transfer refused: %s\n", answer->c_str());
        return 1;
      }
      // Uses the time Node measured from header to acknowledgement: 256 MiB in 1280 ms gives 200
      // MiB/s.
      sealed_mibs.push_back(mib / (number(r.at("ms")) / 1000.0));
      sealed_adapter_kb = std::max(sealed_adapter_kb, proc_kb(adapter.pid(), "VmHWM:"));
      sealed_node_kb = std::max<long>(sealed_node_kb, static_cast<long>(number(r.at("maxRssKb"))));
      // Each output is removed once measured, so the runs' copies never pile up on disk.
      fs::remove(dst);
    }
    {
      // Bridge names plain-0 to plain-4 never clash with the bench-N sessions.
      const std::string url = relay.base_url() + "/bridge/plain-" + std::to_string(run) + "?ticket=party";
      FILE* sink = start_node("--sink=" + shell_quote(url));
      // The sink starts first and both run at once; the sender is read to its end before the sink.
      FILE* src = start_node("--source=" + shell_quote(url) + " --bytes=" + std::to_string(kFileBytes));
      auto sent = finish_node(src);
      auto got = finish_node(sink);
      // The run counts only if the sink received every byte.
      if (!sent || !got || number(got->at("bytes")) != static_cast<double>(kFileBytes)) {
        std::fprintf(stderr, "plain run failed\n");
        return 1;
      }
      // The plain rate comes from the sender's own time.
      plain_mibs.push_back(mib / (number(sent->at("ms")) / 1000.0));
      plain_node_kb = std::max<long>(plain_node_kb, static_cast<long>(number(sent->at("maxRssKb"))));
    }
  }
  // Reused for the second row after the first is printed.
  char extra[160];
  std::snprintf(extra, sizeof extra, "Adapter peak %.1f MiB, Node client peak %.1f MiB", sealed_adapter_kb / 1024.0,
                sealed_node_kb / 1024.0);
  spread_row("256 MiB sealed transfer (client -> Adapter)", sealed_mibs, "MiB/s", extra);
  std::snprintf(extra, sizeof extra, "Node sender peak %.1f MiB", plain_node_kb / 1024.0);
  spread_row("256 MiB plain frames (Node -> Node sink)", plain_mibs, "MiB/s", extra);
  if (!sealed_mibs.empty() && !plain_mibs.empty()) {
    // Compares medians: 200 MiB/s sealed against 240 MiB/s plain gives 0.83x, which meets the
    // goal.
    const double ratio = median(sealed_mibs) / median(plain_mibs);
    std::printf("%-44s %9.2fx  %s\n", "sealed / plain", ratio, ratio >= 0.8 ? ">= 0.8x goal met" : ">= 0.8x goal missed");
    corvane::bench::SummaryRow("relay", "256 MiB sealed transfer through the relay", "MiB/s")
        .adapter(sealed_mibs)
        .reference("plain frames, Node to Node", plain_mibs)
        .goal(">= 0.8x plain", ratio >= 0.8)
        .peak_mb(sealed_adapter_kb / 1024.0)
        .emit();
  }

  // 2. Round trips.
  std::vector<double> relayed_median, relayed_p99, local_median, local_p99;
  for (int run = 0; run < kRuns; ++run) {
    {
      RelayPeer peer;
      if (!stand.open(peer, "rpc")) return 1;
      // One bridge per run carrying kPings sealed pings; the answer's rtts are one figure per
      // ping.
      auto answer = peer.command("pings", R"({"cmd":"pings","count":)" + std::to_string(kPings) + "}");
      if (!answer) return 1;
      std::vector<double> rtts;
      const auto result = bj::parse(*answer);
      for (const auto& v : result.at("rtts").as_array()) rtts.push_back(number(v));
      relayed_median.push_back(median(rtts));
      // Each run contributes its median and its 99th percentile; the rows below then take the
      // median of those runs' figures.
      relayed_p99.push_back(percentile(rtts, 0.99));
    }
    {
      // The local session reaches the Adapter directly on loopback, with its token in the query.
      const std::string url = "ws://127.0.0.1:" + std::to_string(adapter.port()) + "/ws?token=" + adapter.token();
      // Starts the Node pinger and waits for it to finish.
      auto result = finish_node(start_node("--pings=" + shell_quote(url) + " --count=" + std::to_string(kPings)));
      if (!result) return 1;
      std::vector<double> rtts;
      for (const auto& v : result->at("rtts").as_array()) rtts.push_back(number(v));
      local_median.push_back(median(rtts));
      local_p99.push_back(percentile(rtts, 0.99));
    }
  }
  std::printf("ping round trips, %d per run, microseconds (median of the runs' figures, min-max):\n", kPings);
  spread_row("relayed ping, median", relayed_median, "us", "");
  spread_row("relayed ping, p99", relayed_p99, "us", "");
  spread_row("local WebSocket ping, median", local_median, "us", "");
  spread_row("local WebSocket ping, p99", local_p99, "us", "");
  std::printf("load %.2f after\n", load_average());
  corvane::bench::SummaryRow("relay", "relayed ping, median round trip", "us")
      .adapter(relayed_median)
      .reference("local WebSocket ping", local_median)
      .emit();
  corvane::bench::SummaryRow("relay", "relayed ping, p99 round trip", "us")
      .adapter(relayed_p99)
      .reference("local WebSocket ping", local_p99)
      .emit();

  local.call("ping");
  adapter.stop();
  relay.stop();
  return 0;
}

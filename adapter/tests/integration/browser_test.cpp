// A real browser against the real binary: headless Chromium, driven by tools/browser-check.mjs, loads one page
// from an origin the Adapter allows and the same page from one it does not, and reports what each could do.
// The socket-level tests cover admission and CORS byte for byte; this one catches what only a browser
// enforces (CORS on every answer, preflights, what a page may read of a 206).

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "kit/adapter_process.hpp"
#include "kit/files.hpp"
#include "kit/http_client.hpp"
#include "kit/ws_client.hpp"

namespace corvane::testing {
namespace browser_test {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Diagnostics stay readable: the answer carries whole file bodies.
std::string clip(std::string s) {
  if (s.size() > 4000) s = s.substr(0, 4000) + "... (" + std::to_string(s.size()) + " bytes)";
  return s;
}

std::string origin(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// A member as text: strings as they are, anything else as JSON, a missing one as "<missing>".
std::string text(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return "<missing>";
  return v->is_string() ? std::string(v->as_string()) : bj::serialize(*v);
}

const bj::object& member(const bj::object& o, std::string_view key) {
  static const bj::object kEmpty;
  const auto* v = o.if_contains(key);
  return v && v->is_object() ? v->as_object() : kEmpty;
}

bool console_has(const bj::object& side, std::string_view a, std::string_view b) {
  const auto* lines = side.if_contains("console");
  if (!lines || !lines->is_array()) return false;
  for (const auto& line : lines->as_array()) {
    if (!line.is_string()) continue;
    std::string_view s = line.as_string();
    if (s.find(a) != std::string_view::npos && s.find(b) != std::string_view::npos) return true;
  }
  return false;
}

TEST(Browser, PageFromAllowedOriginUsesTheAdapterAndAnotherOriginIsRefused) {
  const fs::path tools = CORVANE_TOOLS_DIR;
  if (!fs::exists(kChromium)) GTEST_SKIP() << "no " << kChromium << " (scripts/install-deps installs chromium)";
  if (!fs::exists(tools / "node_modules/playwright-core/package.json"))
    GTEST_SKIP() << "no playwright-core in tools/node_modules (scripts/install-deps runs npm ci in tools/)";

  // Past 64 KiB, with the range across that mark.
  std::string blob;
  for (int i = 0; i < 70000; ++i) blob.push_back(static_cast<char>((i * 7 + 3) & 0xff));
  constexpr std::size_t kFirst = 65530, kLast = 65545;
  const std::string notes = "hello from the adapter\n";

  std::unique_ptr<AdapterProcess> adapter;
  std::uint16_t allowed = 0, refused = 0;
  fs::path folder;
  bj::object result;
  // A page port that the Adapter or another test's process took in the meantime costs a retry.
  for (int attempt = 0; attempt < 3; ++attempt) {
    allowed = free_port();
    refused = free_port();
    while (refused == allowed) refused = free_port();
    adapter = std::make_unique<AdapterProcess>(AdapterOptions{.env = {{"CORVANE_ALLOWED_ORIGINS", origin(allowed)}}});
    if (adapter->port() == allowed || adapter->port() == refused || adapter->tls_port() == allowed ||
        adapter->tls_port() == refused)
      continue;
    folder = adapter->home() / "files";
    write_file(folder / "blob.bin", blob);
    write_file(folder / "notes.txt", notes);
    write_file(folder / "sub" / "inner.txt", "x");
    fs::create_directories(adapter->home() / "chromium-profile");
    const fs::path err_path = adapter->home() / "browser-check.err";
    // The script keeps its own deadline, generous for a loaded machine; `timeout` is the backstop should node
    // itself hang.
    std::string command = "timeout -k 5 140 node " + quote((tools / "browser-check.mjs").string()) +
                          " --deadline-ms 120000 --adapter-port " +
                          std::to_string(adapter->port()) + " --token " + quote(adapter->token()) + " --folder " +
                          quote(folder.string()) + " --file blob.bin" + " --range bytes=" + std::to_string(kFirst) +
                          "-" + std::to_string(kLast) + " --allowed-port " + std::to_string(allowed) +
                          " --refused-port " + std::to_string(refused) + " --profile-dir " +
                          quote((adapter->home() / "chromium-profile").string()) + " --chromium " + kChromium + " 2>" +
                          quote(err_path.string());
    int status = -1;
    std::string out = run_command(command, &status);
    boost::system::error_code ec;
    auto parsed = bj::parse(out, ec);
    ASSERT_TRUE(!ec && parsed.is_object()) << "browser-check exited " << status << " with no JSON:\n"
                                           << clip(out) << "\n"
                                           << clip(read_file(err_path));
    result = std::move(parsed.as_object());
    if (attempt < 2 && text(result, "error").find("EADDRINUSE") != std::string::npos) continue;
    ASSERT_FALSE(result.contains("error")) << text(result, "error") << "\n" << clip(read_file(err_path));
    break;
  }
  ASSERT_TRUE(result.contains("allowed") && result.contains("refused"));

  {
    SCOPED_TRACE("page from the allowed origin");
    const auto& a = member(result, "allowed");
    EXPECT_EQ(text(a, "ws"), R"({"opened":true})");
    EXPECT_EQ(text(a, "wsError"), "<missing>");
    EXPECT_EQ(text(a, "firstMethod"), "drives.update");
    EXPECT_EQ(text(a, "drivesIsArray"), "true");

    // A directory's size is the file system's business; files' sizes are exact.
    std::vector<std::string> entries;
    const auto* list = a.if_contains("list");
    ASSERT_TRUE(list && list->is_array()) << text(a, "list");
    for (const auto& n : list->as_array()) {
      const auto& node = n.as_object();
      std::string entry = text(node, "name") + " " + text(node, "kind");
      if (text(node, "kind") == "file") entry += " " + text(node, "sizeBytes");
      entries.push_back(entry);
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"blob.bin file " + std::to_string(blob.size()),
                                                 "notes.txt file " + std::to_string(notes.size()), "sub directory"}));

    const auto& file = member(a, "file");
    EXPECT_EQ(text(file, "status"), "200") << text(file, "error");
    EXPECT_TRUE(text(file, "body") == hex(blob)) << "body of " << text(file, "body").size() / 2 << " bytes";

    const auto& range = member(a, "range");
    EXPECT_EQ(text(range, "status"), "206") << text(range, "error");
    EXPECT_EQ(text(range, "body"), hex(std::string_view(blob).substr(kFirst, kLast - kFirst + 1)));

    // PUT is not a simple method: the browser asked the preflight first, and it let the upload through.
    const std::string uploaded = "uploaded from " + std::to_string(allowed);
    const auto& upload = member(a, "upload");
    EXPECT_EQ(text(upload, "status"), "200") << text(upload, "error");
    EXPECT_EQ(text(upload, "body"), hex(std::to_string(uploaded.size())));
    EXPECT_EQ(read_file(folder / "up-allowed.txt"), uploaded);
  }

  {
    SCOPED_TRACE("page from the origin outside the list");
    const auto& r = member(result, "refused");
    // The page only learns that the connection failed; the browser's console names the status.
    EXPECT_EQ(text(r, "ws"), R"({"opened":false,"closeCode":1006})");
    EXPECT_TRUE(console_has(r, "WebSocket", "403")) << text(r, "console");
    EXPECT_EQ(text(r, "firstMethod"), "<missing>");
    for (const char* step : {"file", "range", "upload"}) {
      const auto& answer = member(r, step);
      EXPECT_EQ(text(answer, "status"), "<missing>") << step;
      EXPECT_EQ(text(answer, "error").rfind("TypeError", 0), 0u) << step << ": " << text(answer, "error");
    }
    // The preflight refused the PUT, so it never reached the disk.
    EXPECT_TRUE(console_has(r, "/upload", "preflight")) << text(r, "console");
    EXPECT_FALSE(fs::exists(folder / "up-refused.txt"));
  }

  // What the browser met, at the HTTP level. The log line is the browser's own attempt: no other upgrade from
  // that origin has been made yet.
  EXPECT_TRUE(adapter->wait_for_stdout("WARN corvane_adapter::ws: rejected websocket upgrade: disallowed origin", 5s))
      << adapter->stdout_text();
  WsClient ws(adapter->port(), {.target = "/ws?token=" + adapter->token(), .headers = {{"Origin", origin(refused)}}});
  EXPECT_FALSE(ws.connected());
  EXPECT_EQ(ws.refused_status(), 403);
  auto preflight = [&](std::uint16_t from) {
    return http(adapter->port(),
                HttpCall{.method = "OPTIONS",
                         .target = "/upload?path=x&token=" + adapter->token(),
                         .headers = {{"Origin", origin(from)}, {"Access-Control-Request-Method", "PUT"}}});
  };
  auto foreign = preflight(refused);
  EXPECT_FALSE(foreign.header("Access-Control-Allow-Origin")) << foreign.raw;
  auto own = preflight(allowed);
  EXPECT_EQ(own.header("Access-Control-Allow-Origin"), origin(allowed)) << own.raw;
}

}  // namespace browser_test
}  // namespace corvane::testing

// The whole journey of a user in a real browser: headless Chromium on a page from an allowed origin drives Adapter
// A over its socket and routes, as the web app would (kit/journey_page.mjs), through the local disk, an SFTP volume
// and an S3 bucket, a plan cut short by a crash and resumed, terminals, pushes to Adapter B found on the LAN
// (directly, then through the relay), a session from a browser elsewhere held to one folder, and a self-update.
// Two network namespaces joined by a virtual cable: A and every server on one side, B on the other. The test only
// does what a browser cannot (starting, killing and restarting processes, cutting the direct way, signing what the
// web service would sign) and checks what ended up on disk. A screenshot of the page ends every step.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kit/adapter_process.hpp"
#include "kit/child.hpp"
#include "kit/capability_test_key.hpp"
#include "kit/files.hpp"
#include "kit/held_io.hpp"
#include "kit/netns_link.hpp"
#include "kit/path_scope_tree.hpp"
#include "kit/ports.hpp"
#include "kit/relay_peer.hpp"
#include "kit/relay_test_keys.hpp"
#include "kit/rpc_client.hpp"
#include "kit/s3rver.hpp"
#include "kit/sshd.hpp"
#include "kit/test_relay.hpp"
#include "kit/test_web.hpp"
#include "kit/update_peer.hpp"
#include "kit/update_signing.hpp"

namespace corvane::testing {
namespace journey_test {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs one gtest case that builds two network namespaces, starts every server and both Adapters as
// child processes, then drives a Chromium page through six numbered steps, each a page function
// whose JSON result is unpacked with `at` and `text` and compared with what the test wrote to disk
// beforehand. The helpers above the test are shared by all steps: `eventually` polls conditions
// that settle asynchronously, `relay_ticket` and `stored_public_point` produce what the web
// service would sign or register, and `tree_at` snapshots a copied folder. The guard types end
// processes and remove folders in reverse declaration order, so where they are declared in the
// test body decides what is still alive when each one runs. Adapter A goes down twice, once by
// SIGKILL and once by handing over to the update, and keeps its ports and home across both, so the
// page reconnects to the same port.
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kSshd = "/usr/sbin/sshd";
#if defined(__x86_64__)
constexpr const char* kBuildKey = "linux-x64";
#else
constexpr const char* kBuildKey = "linux-arm64";
#endif

// Files are compared by hex digest so a failing EXPECT prints two short strings instead of
// megabytes of bytes.
std::string sha256_of(std::string_view bytes) { return update_signing::sha256_hex(bytes); }

// Strings come back without JSON quotes and anything else is serialized, so a status number 200
// becomes "200" and true becomes "true"; that is why the steps compare statuses with "200".
std::string text(const bj::value& v) { return v.is_string() ? std::string(v.as_string()) : bj::serialize(v); }

// Walks nested object keys and returns a shared null as soon as a level is not an object or lacks
// the key, so a chained lookup never throws and a wrong shape just fails the EXPECT. Example:
// at(r, {"file", "status"}) on {"file":{"status":200}} gives 200, and on {} gives null.
const bj::value& at(const bj::value& v, std::initializer_list<std::string_view> keys) {
  // Static so the reference handed back on a miss stays valid after the call returns.
  static const bj::value kNull;
  const bj::value* cur = &v;
  for (auto k : keys) {
    if (!cur->is_object()) return kNull;
    cur = cur->as_object().if_contains(k);
    if (!cur) return kNull;
  }
  return *cur;
}

// Polls every 50 ms until the condition returns true or `limit` passes (30 s by default). A
// condition that throws, such as bj::parse on an unexpected answer or fs::is_empty on a folder
// that does not exist yet, counts as false and is retried instead of ending the test.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (condition()) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A relay ticket signed with the tests' key, as the web service issues them.
bj::object relay_ticket(const std::string& session, const std::string& fingerprint, const std::string& role,
                        const std::string& purpose, const bj::object& extra = {}) {
  // The signature is made over the exact serialized string that travels in "payload". The payload
  // therefore goes out as a string, not as an object that could be re-serialized with different
  // bytes.
  bj::object payload{{"sessionId", session}, {"accountId", 7},    {"adapterFingerprint", fingerprint},
                     {"role", role},         {"purpose", purpose}, {"issuedAt", 1},
                     {"expiresAt", 4102444800}};
  // Extra keys are merged after the defaults, so a caller can add permissions or a pathScope and
  // can also override any default of the same name.
  for (const auto& [k, v] : extra) payload[k] = v;
  const std::string signed_text = bj::serialize(payload);
  return bj::object{{"payload", signed_text}, {"signature", ed25519_sign_hex(kTestRelayTicketSeedHex, signed_text)}};
}

// The uncompressed public point of an Adapter's stored identity key, as hex: what the web service registers.
std::string stored_public_point(const fs::path& key_file) {
  // A file that cannot be opened, a key that does not parse or a key without an encoded public key
  // makes this return an empty string.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(key_file.c_str(), "r"), BIO_free);
  if (!bio) return {};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) return {};
  // Room for an uncompressed point: one prefix byte plus two 32-byte coordinates. `len` receives
  // the number of bytes actually written, and only those are hex-encoded.
  std::vector<std::uint8_t> point(65);
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                      &len) != 1)
    return {};
  // Lower-case hex, high nibble first: byte 0x4a becomes "4a", two characters per byte.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    out += kDigits[point[i] >> 4];
    out += kDigits[point[i] & 15];
  }
  return out;
}

// Every regular file below `root`, by its path relative to it.
std::map<std::string, std::string> tree_at(const fs::path& root) {
  // Reads every file fully into memory, keyed by a relative path such as "data/deep/three.txt". An
  // iteration error stops the loop quietly and returns what was gathered so far, so a root that
  // does not exist gives an empty map and a size check on it fails.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = read_file(it->path());
  return out;
}

// The browser, and the page functions the test calls in it.
class Browser {
 public:
  // Starts the page script as a child process, passing it both page ports, the Chromium profile
  // folder, the screenshot folder and the browser binary. `start` has to succeed before any page
  // function is posted.
  Browser(std::uint16_t app_port, std::uint16_t elsewhere_port, const fs::path& profile, const fs::path& shots)
      : driver_("journey_page.mjs", {"--app-port", std::to_string(app_port), "--elsewhere-port",
                                     std::to_string(elsewhere_port), "--profile-dir", profile.string(), "--shots",
                                     shots.string(), "--chromium", kChromium}) {}
  // Asks the script to quit and waits up to 20 s. Browser is declared after home_guard, so this
  // runs while the profile inside A's home still exists.
  ~Browser() { driver_.command("quit", R"({"cmd":"quit"})", 20s); }

  // Gives Chromium up to 120 s to come up. On a timeout `why` says so; otherwise the script's "ok"
  // flag decides, and its "error" is copied into `why`.
  bool start(std::string& why) {
    auto answer = driver_.command("start", R"({"cmd":"start"})", 120s);
    if (!answer) {
      why = "the browser did not start in time";
      return false;
    }
    auto v = bj::parse(*answer);
    if (!v.at("ok").as_bool()) why = text(v.at("error"));
    return v.at("ok").as_bool();
  }

  // Starts page function `fn` without waiting for its end.
  void post(const std::string& fn, const bj::object& args, const std::string& shot = "", const std::string& page = "app") {
    bj::object c{{"cmd", fn}, {"page", page}, {"args", args}};
    if (!shot.empty()) c["shot"] = shot + ".png";
    driver_.post(bj::serialize(c));
  }
  // The result of the page function started last under that name; an empty value (and a failure) when it failed.
  bj::value result(const std::string& fn, std::chrono::milliseconds limit = 180s) {
    auto answer = driver_.reply(fn, limit);
    if (!answer) {
      ADD_FAILURE() << fn << ": no answer from the page within " << limit.count() << " ms";
      return {};
    }
    auto v = bj::parse(*answer);
    if (!v.at("ok").as_bool()) {
      ADD_FAILURE() << fn << " failed in the page: " << text(v.at("error"));
      return {};
    }
    return v.at("result");
  }
  // Posts and then waits up to the default 180 s. Steps that must act while the page is still
  // waiting call post and result separately instead.
  bj::value run(const std::string& fn, const bj::object& args, const std::string& shot = "",
                const std::string& page = "app") {
    post(fn, args, shot, page);
    return result(fn);
  }

 private:
  // The channel to the page script; replies are matched to commands by function name.
  RelayPeer driver_;
};

// Ends the published stand-in (it keeps the launcher's output pipes open) before the test's Adapter object goes.
struct StandInGuard {
  fs::path record;
  // A record that is missing or unreadable leaves pid at 0, and nothing is killed.
  ~StandInGuard() {
    std::ifstream in(record);
    pid_t pid = 0;
    // The pid > 0 check matters because kill(0, ...) would signal the test's whole process group.
    if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
  }
};

// A TCP forwarder from this namespace's loopback to a host across the cable. B reaches the relay through it: the
// Adapter dials plain ws:// to loopback addresses only, and the test relay speaks plain ws.
class LoopbackForwarder {
 public:
  // Takes a free port, runs the node script listening on it, and waits up to 30 s until it accepts
  // connections, so callers can dial it as soon as construction returns.
  LoopbackForwarder(const std::string& host, std::uint16_t target) : port_(free_port()) {
    // With `node -e`, process.argv holds the node binary followed by the extra arguments, so
    // slice(1) yields port, host and target. Each accepted connection opens one connection to
    // host:target and pipes both ways; an error on either side destroys the other, so no half-open
    // pair stays behind.
    static constexpr const char* kScript =
        "const net = require('net'); const [port, host, target] = process.argv.slice(1);"
        "net.createServer((c) => { const s = net.connect(Number(target), host);"
        "  c.pipe(s); s.pipe(c); c.on('error', () => s.destroy()); s.on('error', () => c.destroy()); })"
        ".listen(Number(port), '127.0.0.1');";
    std::vector<std::string> args = {"node", "-e", kScript, std::to_string(port_), host, std::to_string(target)};
    pid_ = spawn_tied(args);
    wait_listening(pid_, port_, 30s);
  }
  // SIGKILL, then waitpid so the child is reaped before the object goes.
  ~LoopbackForwarder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Copying is deleted because two copies would kill and reap the same pid.
  LoopbackForwarder(const LoopbackForwarder&) = delete;
  LoopbackForwarder& operator=(const LoopbackForwarder&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// Does nothing while `path` is empty, so it can be declared before the folder it guards is known
// and filled in later, as happens with A's home.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array; a
// failure throws before any path is stored. The destructor ignores removal errors.
struct TempFolder {
  fs::path path;
  TempFolder() {
    char tmpl[] = "/tmp/corvane-journey-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Skips when the build does not trust the test keys, then skips again if Chromium, playwright-core
// or sshd is not installed, before any process is started.
TEST(Journey, TheWholeJourneyInARealBrowser) {
#ifndef CORVANE_TEST_KEYS
  GTEST_SKIP() << "the Adapters must trust the tests' relay-ticket, capability and update keys "
                  "(-DCORVANE_TEST_KEYS=ON)";
#endif
  const fs::path tools = CORVANE_TOOLS_DIR;
  if (!fs::exists(kChromium)) GTEST_SKIP() << "no " << kChromium << " (scripts/install-deps installs chromium)";
  if (!fs::exists(tools / "node_modules/playwright-core/package.json"))
    GTEST_SKIP() << "no playwright-core in tools/node_modules (scripts/install-deps runs npm ci in tools/)";
  if (!fs::exists(kSshd)) GTEST_SKIP() << "no " << kSshd << " (the SFTP volume's server)";

  // Where the screenshots go: the test's output folder when ctest names one, else beside the test.
  const char* out_dir = std::getenv("TEST_OUTPUT_DIR");
  // The environment folder is used only when TEST_OUTPUT_DIR is set and not empty.
  const fs::path shots = out_dir && *out_dir ? fs::path(out_dir) / "journey-shots" : fs::current_path() / "journey-shots";
  // Old screenshots are cleared so the size check at the end only counts files from this run.
  fs::remove_all(shots);
  fs::create_directories(shots);
  std::printf("screenshots of each step: %s\n", shots.c_str());

  NetnsLink link;
  // Servers and A are started on A's side, link.name(0); only the block that creates B switches to
  // link.name(1).
  InNamespace side_a(link.name(0));
  TempFolder temp;

  // ---- the servers, all on A's side: the relay listens on the cable too, for B's tunnel
  SshServer sshd;
  S3rver s3({"bkt"});
  ASSERT_TRUE(s3.running()) << "s3rver did not start (tools/node_modules/s3rver)";
  TestRelay relay({"--host=0.0.0.0"});
  TestWeb web(relay.port(), std::string(kTestRelayTicketSeedHex));
  UpdatePeer publisher(true);
  const std::string stand_in = read_file(CORVANE_UPDATE_STAND_IN_BIN);
  publisher.publish_bin("new", stand_in);
  publisher.publish_manifest(kBuildKey, update_signing::manifest_json("0.2.0", publisher.url("/bin/new"),
                                                                      sha256_of(stand_in),
                                                                      update_signing::sign_executable_hex(stand_in)));

  // ---- Adapter A: a copy of the executable that an update may replace, on ports kept across its restart
  fs::create_directories(temp.path / "bin");
  const fs::path exe = temp.path / "bin" / "corvane-adapter";
  fs::copy_file(bench_adapter_bin(), exe);
  const fs::path stand_in_record = temp.path / "stand-in-record";
  // Declared before A, so A's home is removed only after A's process object is gone.
  RemoveOnExit home_guard;
  std::vector<std::uint16_t> ports;
  // Duplicates are rejected so the four roles never share a port.
  while (ports.size() < 4) {
    auto p = free_port();
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  // A's two ports are chosen once and passed to both of A's starts, so the page reaches A at the
  // same port after the crash and after the update.
  const std::uint16_t app_port = ports[0], elsewhere_port = ports[1], a_port = ports[2], a_tls_port = ports[3];
  HeldIo held;
  // `hold` adds the HeldIo hooks only for the first start. The restarted A gets false, so the held
  // copy can finish. Only the app page's origin is listed as allowed.
  auto a_options = [&](bool hold) {
    AdapterOptions o;
    o.binary = exe.string();
    o.env = {{"CORVANE_ADAPTER_PORT", std::to_string(a_port)},
             {"CORVANE_ADAPTER_TLS_PORT", std::to_string(a_tls_port)},
             {"CORVANE_ALLOWED_ORIGINS", "http://127.0.0.1:" + std::to_string(app_port)},
             {"CORVANE_RELAY_URL", relay.base_url()},
             {"CORVANE_INSTALL_BASE_URL", web.base_url() + "/adapter"},
             {"CORVANE_UPDATE_MANIFEST_URL", publisher.url("/manifests/")},
             {"CORVANE_UPDATE_CA_FILE", publisher.ca_file()},
             {"CORVANE_STAND_IN_RECORD", stand_in_record.string()},
             {"SHELL", "/bin/bash"}};
    if (hold) held.add_to(o);
    return o;
  };
  auto a = std::make_unique<AdapterProcess>(a_options(true));
  // Declared after the Adapter: the new version keeps the launcher's pipes open until it is gone.
  StandInGuard stand_in_guard{stand_in_record};
  // home_guard takes over removing the home, because the home has to outlive the first
  // AdapterProcess object.
  const fs::path home = a->keep_home();
  home_guard.path = home;
  const std::string a_token = a->token();
  const std::string a_fp = a->fingerprint();
  // Registers A's public point with the test web service under "raw", so it knows A's identity.
  web.control("register", R"({"raw":")" + stored_public_point(a->data_dir() / "identity_key.pem") + R"("})");

  // ---- Adapter B across the cable, its tunnel on the relay opened by its own owner
  std::unique_ptr<LoopbackForwarder> to_relay;
  // B and its client live outside the block so they outlive the namespace switch.
  std::unique_ptr<AdapterProcess> b;
  RpcClient b_rpc;
  {
    // The forwarder and B are created inside link.name(1); the forwarder dials the relay's port at
    // A's address on the cable.
    InNamespace side_b(link.name(1));
    to_relay = std::make_unique<LoopbackForwarder>(NetnsLink::address(0), relay.port());
    ASSERT_TRUE(can_connect(to_relay->port())) << "the forwarder to the relay did not listen";
    AdapterOptions o;
    o.env["CORVANE_RELAY_URL"] = "ws://127.0.0.1:" + std::to_string(to_relay->port());
    b = std::make_unique<AdapterProcess>(o);
    std::string why;
    ASSERT_TRUE(b_rpc.open(b->port(), b->token(), why, {.read_timeout = 60s})) << why;
  }
  const std::string b_fp = b->fingerprint();
  // B opens its own tunnel with an adapter-role ticket for session "tunnel-b". The relay is then
  // polled until its state shows exactly one open tunnel under B's fingerprint.
  ASSERT_TRUE(b_rpc.call("mesh.connect_relay",
                         R"({"ticket":)" + bj::serialize(relay_ticket("tunnel-b", b_fp, "adapter", "rpc")) + "}")
                  .ok);
  ASSERT_TRUE(eventually([&] { return at(bj::parse(relay.state()), {"openTunnels", b_fp}) == bj::value(1); }))
      << relay.state();

  // ---- what the user has: local files, a folder on the SFTP server, a file to copy while the crash comes
  const fs::path files = home / "files";
  // 1u << 20 is 1048576 bytes. The three binaries differ in size and content, so a file that swaps
  // with another is caught by its hash.
  const std::string blob = distinct_bytes(1u << 20);
  const std::string photo = distinct_bytes(300000);
  const std::string raw = distinct_bytes(123457);
  write_file(files / "notes.txt", "hello from the adapter\n");
  write_file(files / "report-2025.txt", "the yearly report\n");
  write_file(files / "blob.bin", blob);
  write_file(files / "photos" / "a.jpg", photo);
  write_file(files / "photos" / "raw" / "b.raw", raw);
  // Sits two folders deep so the search for "report" has to recurse to find it.
  write_file(files / "photos" / "raw" / "report-draft.txt", "draft");
  const fs::path sftp_src = sshd.dir() / "files" / "project";
  // Covers a zero-byte file and a two-level subfolder; after the resume, tree_at must find all
  // five files.
  const std::map<std::string, std::string> project = {
      {"readme.md", "# project\n"},
      {"data/one.bin", distinct_bytes(1u << 20)},
      {"data/two.bin", distinct_bytes(200001)},
      {"data/deep/three.txt", "three\n"},
      {"empty.txt", ""}};
  for (const auto& [name, bytes] : project) write_file(sftp_src / name, bytes);
  // The file whose copy the HeldIo hook stops part-way, so the crash lands in the middle of an
  // operation.
  const std::string held_bytes = distinct_bytes(3u << 20);
  write_file(home / "stage" / "held.bin", held_bytes);

  fs::create_directories(home / "chromium-profile");
  // Declared after home_guard, so the browser quits before the profile folder under home is
  // removed.
  Browser browser(app_port, elsewhere_port, home / "chromium-profile", shots);
  {
    std::string why;
    ASSERT_TRUE(browser.start(why)) << why;
  }

  // ==== 1. pairing, listing, search, downloads of a file and of a folder's archive, an upload
  {
    SCOPED_TRACE("step 1: the local disk");
    const std::string uploaded = "uploaded from the browser\n";
    auto r = browser.run("local", {{"port", static_cast<int>(a_port)},
                                   {"token", a_token},
                                   {"folder", files.string()},
                                   {"query", "report"},
                                   {"file", "blob.bin"},
                                   {"archiveFolder", "photos"},
                                   {"upload", {{"name", "from-browser.txt"}, {"body", uploaded}}}},
                         "1-local");
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(text(at(r, {"firstMethod"})), "drives.update");
    std::vector<std::string> entries;
    for (const auto& n : at(r, {"list"}).as_array()) {
      std::string e = text(n.at("name")) + " " + text(n.at("kind"));
      if (n.at("kind") == "file") e += " " + text(n.at("sizeBytes"));
      entries.push_back(e);
    }
    // Only the top level is listed. Sizes are byte counts: "hello from the adapter\n" is 23 and
    // "the yearly report\n" is 18. The expected list has no from-browser.txt, so the page must
    // list before it uploads.
    EXPECT_EQ(entries, (std::vector<std::string>{"blob.bin file " + std::to_string(blob.size()), "notes.txt file 23",
                                                 "photos directory", "report-2025.txt file 18"}));
    std::vector<std::string> found;
    for (const auto& p : at(r, {"search"}).as_array()) found.push_back(text(p));
    // Sorted so the comparison does not depend on the order results arrive in.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{(files / "photos/raw/report-draft.txt").string(),
                                               (files / "report-2025.txt").string()}));
    EXPECT_EQ(text(at(r, {"file", "status"})), "200");
    EXPECT_EQ(text(at(r, {"file", "sha256"})), sha256_of(blob));
    EXPECT_EQ(text(at(r, {"archive", "status"})), "200");
    // The archive comes back as base64. The shell decodes it, then Python checks every member's
    // CRC (testzip returns None when all pass) and prints each file's name and sha256. Names are
    // relative to the archived folder, so "raw/b.raw" and not "photos/raw/b.raw".
    write_file(temp.path / "archive.b64", text(at(r, {"archive", "base64"})));
    int status = -1;
    const std::string listing = run_command(
        "base64 -d '" + (temp.path / "archive.b64").string() + "' > '" + (temp.path / "archive.zip").string() +
            "' && python3 -c 'import sys, zipfile, hashlib\n"
            "z = zipfile.ZipFile(sys.argv[1])\n"
            "assert z.testzip() is None\n"
            "for i in sorted(z.infolist(), key=lambda i: i.filename):\n"
            "    if not i.is_dir(): print(i.filename, hashlib.sha256(z.read(i)).hexdigest())' '" +
            (temp.path / "archive.zip").string() + "'",
        &status);
    EXPECT_EQ(status, 0) << listing;
    EXPECT_NE(listing.find("a.jpg " + sha256_of(photo)), std::string::npos) << listing;
    EXPECT_NE(listing.find("raw/b.raw " + sha256_of(raw)), std::string::npos) << listing;
    EXPECT_NE(listing.find("raw/report-draft.txt " + sha256_of("draft")), std::string::npos) << listing;
    EXPECT_EQ(text(at(r, {"upload", "status"})), "200");
    EXPECT_EQ(read_file(files / "from-browser.txt"), uploaded);
  }

  // ==== 2. an SFTP volume and an S3 bucket shared with a team grant; a plan across them, a crash, the resume
  const std::string sftp_base = "sftp://root@127.0.0.1:" + std::to_string(sshd.port());
  // The S3 access key doubles as the URL's user, matching the "username" given in the S3 remote
  // below.
  const std::string s3_base = std::string("s3://") + kS3rverKey + "@127.0.0.1:" + std::to_string(s3.port());
  // executeDelete is false here; the forbidden delete during the resume relies on it.
  const std::string grant_claims =
      R"({"teamId":7,"memberId":3,"permissions":{"index":true,"browse":true,"view":true,"stage":true,)"
      R"("executeMove":true,"executeDelete":false},"expiresAt":4102444800})";
  const bj::array remotes = {
      bj::object{{"protocol", "sftp"},
                 {"host", "127.0.0.1"},
                 {"port", static_cast<int>(sshd.port())},
                 {"username", "root"},
                 {"privateKeyPath", sshd.client_key().string()}},
      bj::object{{"protocol", "s3"},
                 {"host", "127.0.0.1"},
                 {"port", static_cast<int>(s3.port())},
                 {"username", kS3rverKey},
                 {"password", kS3rverKey},
                 {"root", "/bkt"},
                 {"capabilityToken",
                  {{"payload", grant_claims}, {"signature", ed25519_sign_hex(kTestCapabilitySeedHex, grant_claims)}}}}};
  // Keyed by volume URL: the SFTP volume at its root "/", and the S3 volume at the bucket path.
  const bj::value expected_statuses = bj::object{{sftp_base + "/", "ready"}, {s3_base + "/bkt", "ready"}};
  {
    SCOPED_TRACE("step 2: remote volumes");
    auto r = browser.run("remotes", {{"remotes", remotes}, {"list", bj::array{sftp_base + sftp_src.string(), s3_base + "/bkt"}}},
                         "2-remote-volumes");
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(at(r, {"statuses"}), expected_statuses);
    std::vector<std::string> listed;
    for (const auto& n : at(r, {"lists", sftp_base + sftp_src.string()}).as_array())
      listed.push_back(text(n.at("name")) + " " + text(n.at("kind")));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"data directory", "empty.txt file", "readme.md file"}));
    // Only the shape of the bucket listing is checked, not its entries.
    EXPECT_TRUE(at(r, {"lists", s3_base + "/bkt"}).is_array()) << bj::serialize(r);
  }
  const std::string s3_dest = s3_base + "/bkt/journey";
  const fs::path local_dest = home / "from-sftp";
  {
    SCOPED_TRACE("step 2: the plan and the crash");
    // Set before dispatch so the copy of held.bin stops inside its file when it starts.
    held.hold("held.bin");
    // Operation order matters: to-s3 completes, held stops in the middle, and to-local has not
    // begun when A is killed.
    const bj::array ops = {
        bj::object{{"id", "to-s3"}, {"type", "copy"}, {"source", sftp_base + sftp_src.string()}, {"dest", s3_dest}},
        bj::object{{"id", "held"},
                   {"type", "copy"},
                   {"source", (home / "stage" / "held.bin").string()},
                   {"dest", (home / "stage-copy" / "held.bin").string()}},
        bj::object{{"id", "to-local"}, {"type", "copy"}, {"source", sftp_base + sftp_src.string()},
                   {"dest", local_dest.string()}}};
    // The page waits only for to-s3; held cannot finish while the hook holds it.
    auto r = browser.run("dispatch", {{"ops", ops}, {"waitFor", bj::array{"to-s3"}}}, "2-plan-before-the-crash");
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(bj::serialize(at(r, {"answer", "result"})), R"({"accepted":true})");
    EXPECT_EQ(text(at(r, {"finals"}).as_array().at(0).at("status")), "done") << bj::serialize(r);
    // Half-way: the first copy is done, the second stopped inside its file, the third not begun.
    ASSERT_TRUE(held.wait_reached("held.bin", 1));
    // Killed without a clean shutdown once the hook reports it was reached once, so the only way
    // to finish is the plan persisted on disk.
    a->send_signal(SIGKILL);
    ASSERT_TRUE(a->wait_exit(30s).has_value());
    // No readme.md locally shows to-local had not run; no held.bin copy shows the held copy had
    // not completed.
    EXPECT_FALSE(fs::exists(local_dest / "readme.md"));
    EXPECT_FALSE(fs::exists(home / "stage-copy" / "held.bin"));
    held.release_all("held.bin");
  }
  // Same home and ports but no hold: A finds the interrupted plan in its data folder, and the held
  // copy can now run to the end.
  AdapterOptions again = a_options(false);
  again.home = home;
  a = std::make_unique<AdapterProcess>(again);
  {
    SCOPED_TRACE("step 2: the resume after the restart");
    bj::array hash;
    for (const auto& [name, bytes] : project) hash.push_back(bj::value(s3_dest + "/" + name));
    // Deleting a file that to-s3 already wrote must be refused, because the grant has
    // executeDelete false.
    const std::string forbidden_target = s3_dest + "/readme.md";
    auto r = browser.run("resume",
                         {{"port", static_cast<int>(a_port)},
                          {"token", a->token()},
                          {"remotes", remotes},
                          {"waitFor", bj::array{"held", "to-local"}},
                          {"hash", hash},
                          {"forbidden", {{"id", "forbidden"}, {"type", "delete"}, {"source", forbidden_target}}}},
                         "2-plan-resumed");
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(at(r, {"remotes", "statuses"}), expected_statuses);
    // Exactly one interrupted plan must be reported pending after the restart.
    ASSERT_EQ(at(r, {"pending"}).as_array().size(), 1u) << bj::serialize(r);
    EXPECT_EQ(bj::serialize(at(r, {"resume", "result"})), R"({"accepted":true})");
    for (const auto& f : at(r, {"finals"}).as_array()) EXPECT_EQ(text(f.at("status")), "done") << bj::serialize(f);
    for (const auto& [name, bytes] : project)
      EXPECT_EQ(text(at(r, {"hashes", s3_dest + "/" + name})), sha256_of(bytes)) << "in the bucket: " << name;
    auto copied = tree_at(local_dest);
    // Five entries, the empty file included.
    EXPECT_EQ(copied.size(), project.size());
    for (const auto& [name, bytes] : project) EXPECT_EQ(sha256_of(copied[name]), sha256_of(bytes)) << "local: " << name;
    EXPECT_EQ(sha256_of(read_file(home / "stage-copy" / "held.bin")), sha256_of(held_bytes));
    EXPECT_EQ(text(at(r, {"forbidden", "status"})), "failed") << bj::serialize(r);
    EXPECT_EQ(text(at(r, {"forbidden", "message"})),
              "Your team permissions on this shared connection don't allow this action (executeDelete).");
    // Polled, because the plan's record is removed only after the resumed plan completes.
    EXPECT_TRUE(eventually([&] { return fs::is_empty(a->data_dir() / "plans"); }));
  }

  // ==== 3. terminals on the local disk and in the SFTP folder
  for (const auto& [where, path, shown] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"local", files.string(), files.string()},
           {"sftp", sftp_base + sftp_src.string(), sftp_src.string()}}) {
    SCOPED_TRACE("step 3: a terminal, " + where);
    // The shell evaluates $((6*7)), so "journey-42" appears only in the command's output and not
    // in the echoed input line; finding it proves the command ran.
    auto r = browser.run("terminal",
                         {{"port", static_cast<int>(a_port)},
                          {"token", a->token()},
                          {"path", path},
                          {"command", "pwd; ls; echo journey-$((6*7))"},
                          {"expect", "journey-42"}},
                         "3-terminal-" + where);
    ASSERT_TRUE(r.is_object());
    const std::string output = text(at(r, {"output"}));
    EXPECT_NE(output.find("journey-42"), std::string::npos) << output;
    EXPECT_NE(output.find(shown + "\r\n"), std::string::npos) << output;
    EXPECT_NE(output.find(where == "local" ? "report-2025.txt" : "readme.md"), std::string::npos) << output;
  }

  // ==== 4. B on the LAN; pushes directly, then with the direct way cut, through the relay
  const std::string b_url = "wss://" + NetnsLink::address(1) + ":" + std::to_string(b->tls_port()) + "/ws";
  const fs::path b_inbox = b->home() / "inbox";
  // Folders come before files and each parent before its child, so every destination folder exists
  // on B when a file arrives.
  auto push_args = [&](const std::string& label, const fs::path& into) {
    return bj::object{
        {"label", label},
        {"url", b_url},
        {"token", b->token()},
        {"fingerprint", b_fp},
        {"folders", bj::array{into.string(), (into / "photos").string(), (into / "photos" / "raw").string()}},
        {"files", bj::array{bj::object{{"source", (files / "report-2025.txt").string()},
                                       {"dest", (into / "report-2025.txt").string()}},
                            bj::object{{"source", (files / "photos" / "a.jpg").string()},
                                       {"dest", (into / "photos" / "a.jpg").string()}},
                            bj::object{{"source", (files / "photos" / "raw" / "b.raw").string()},
                                       {"dest", (into / "photos" / "raw" / "b.raw").string()}}}}};
  };
  // Each folder and file result must be exactly {"ok":true}; then the bytes on B's disk are
  // compared by hash.
  auto expect_pushed = [&](const bj::value& r, const fs::path& into) {
    ASSERT_TRUE(r.is_object());
    for (const auto& f : at(r, {"folders"}).as_array()) EXPECT_EQ(bj::serialize(f), R"({"ok":true})");
    for (const auto& f : at(r, {"files"}).as_array()) EXPECT_EQ(bj::serialize(f), R"({"ok":true})");
    EXPECT_EQ(read_file(into / "report-2025.txt"), "the yearly report\n");
    EXPECT_EQ(sha256_of(read_file(into / "photos" / "a.jpg")), sha256_of(photo));
    EXPECT_EQ(sha256_of(read_file(into / "photos" / "raw" / "b.raw")), sha256_of(raw));
  };
  {
    SCOPED_TRACE("step 4: discovery and a direct push");
    // Gives A's discovery up to 60 s to see B on the LAN before pushing.
    auto seen = browser.run("peerSeen", {{"fingerprint", b_fp}, {"timeoutMs", 60000}});
    ASSERT_TRUE(at(seen, {"peer"}).is_object()) << "B never appeared in A's discovery";
    auto r = browser.run("push", push_args("directly", b_inbox / "direct"), "4-push-direct");
    expect_pushed(r, b_inbox / "direct");
    const auto& records = at(r, {"pushed"}).as_array();
    ASSERT_EQ(records.size(), 3u);
    for (const auto& rec : records)
      EXPECT_EQ(text(rec.at("peer")), b_fp + "@https://" + NetnsLink::address(1) + ":" + std::to_string(b->tls_port()));
  }
  {
    SCOPED_TRACE("step 4: the direct way cut, a push through the relay");
    int status = -1;
    // The rule in A's namespace makes TCP to B's TLS port unreachable, so only the direct way is
    // cut. B's tunnel runs from B to the relay's port and is unaffected.
    const std::string cut = run_command("ip -n " + link.name(0) + " rule add to " + NetnsLink::address(1) +
                                            " ipproto tcp dport " + std::to_string(b->tls_port()) + " unreachable 2>&1",
                                        &status);
    ASSERT_EQ(status, 0) << cut;
    auto r = browser.run("push", push_args("through the relay", b_inbox / "relayed"), "4-push-relayed");
    expect_pushed(r, b_inbox / "relayed");
    const auto& records = at(r, {"pushed"}).as_array();
    // Three records from the direct push plus three from this one.
    ASSERT_EQ(records.size(), 6u);
    // Newest first: the three through the relay.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(text(records[i].at("peer")), b_fp + "@relay");
    // A's log must show that the direct try failed first and the relay was used next.
    EXPECT_NE(a->stdout_text().find("peer transfer: direct (tier 1) push failed, falling back to the relay (tier 3)"),
              std::string::npos);
  }

  // ==== 5. a browser elsewhere, through the relay with a ticket held to one folder
  {
    SCOPED_TRACE("step 5: relayed and scoped");
    // A opens its own tunnel, with an adapter-role ticket, through an RPC from the app page.
    auto tunnel = browser.run(
        "call", {{"method", "mesh.connect_relay"}, {"params", {{"ticket", relay_ticket("tunnel-a", a_fp, "adapter", "rpc")}}}});
    ASSERT_TRUE(tunnel.is_object() && !tunnel.as_object().contains("error")) << bj::serialize(tunnel);
    ASSERT_TRUE(eventually([&] { return at(bj::parse(relay.state()), {"openTunnels", a_fp}) == bj::value(1); }))
        << relay.state();
    const fs::path tree = home / "shared";
    fs::create_directories(tree);
    // Canonical, so the scope path and the case paths share one spelling, with symlinks resolved.
    const std::string root = fs::canonical(tree).string();
    path_scope_cases::build_tree(root, a_fp);
    bj::array calls;
    std::vector<std::string> expected;
    // Every method is tried on every case. Inside the scoped subtree the method's normal answer is
    // expected; outside it the answer is -32601, the same as for an unknown method.
    for (const auto& m : path_scope_cases::path_methods()) {
      for (const auto& c : path_scope_cases::dispatch_cases(root)) {
        calls.push_back(bj::object{{"method", m.name}, {"params", path_scope_cases::params_for(m, c.path)}});
        expected.push_back(std::string(m.name) + " " + c.path + ": " +
                           (c.subtree ? m.allowed_answer : std::string("-32601 Method not found")));
      }
    }
    // What no relayed session may call, whatever it holds.
    for (const auto& [method, params] : std::vector<std::pair<std::string, bj::object>>{
             {"settings.update", {{"verboseLogging", true}}},
             {"plan.resume", {{"planId", "p"}}},
             {"drives.list", {}},
             {"execution.dispatch", {{"ops", bj::array{bj::object{{"id", "x"}, {"type", "write"},
                                                                   {"dest", root + "/scope/new.txt"},
                                                                   {"content", "x"}}}}}}}) {
      calls.push_back(bj::object{{"method", method}, {"params", params}});
      expected.push_back(method + ": -32601 Method not found");
    }
    const std::string session = "journey-elsewhere";
    const bj::object rights{{"browse", true}, {"view", true}, {"index", true}, {"executeMove", true}};
    // Posted without waiting: the page's bridge completes only after the relay is told below to
    // announce this session to A, and only then can the result arrive.
    browser.post("relayScope",
                 {{"url", relay.base_url() + "/bridge/" + session + "?ticket=party"},
                  {"sessionId", session},
                  {"fingerprint", a_fp},
                  {"ticket", relay_ticket(session, a_fp, "client", "rpc",
                                          {{"permissions", rights},
                                           {"pathScope", {{"path", root + "/scope"}, {"mode", "subtree"}}}})},
                  {"calls", calls}},
                 "5-relay-elsewhere", "elsewhere");
    // The announcement carries an adapter-role ticket for the same session id as the client's
    // ticket.
    relay.control("announce", bj::serialize(bj::object{
                                  {"fingerprint", a_fp},
                                  {"sessionId", session},
                                  {"ticket", bj::serialize(relay_ticket(session, a_fp, "adapter", "rpc"))}}));
    auto r = browser.result("relayScope");
    ASSERT_TRUE(r.is_object());
    const auto& outcomes = at(r, {"outcomes"}).as_array();
    ASSERT_EQ(outcomes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& c = calls[i].as_object();
      std::string got = text(c.at("method"));
      const auto& p = c.at("params").as_object();
      // Rebuilds each call's label from its params, the same way the expected strings were built.
      // The fixed calls carry none of these keys, so their label is just "method: outcome".
      for (const char* key : {"path", "root"})
        if (p.contains(key)) got += " " + text(p.at(key));
      if (p.contains("paths")) got += " " + text(p.at("paths").as_array().at(0));
      got += ": " + text(outcomes[i]);
      EXPECT_EQ(got, expected[i]);
    }
    // The dispatched write inside the scope was refused, so the file must not exist.
    EXPECT_FALSE(fs::exists(root + "/scope/new.txt"));
  }

  // ==== 6. an update from the publisher, applied: the new version starts with what the old one had
  {
    SCOPED_TRACE("step 6: the update");
    auto r = browser.run("update", {}, "6-update");
    ASSERT_TRUE(r.is_object());
    // The check has to find 0.2.0 against the running 0.1.0.
    EXPECT_EQ(bj::serialize(at(r, {"checked", "result"})),
              R"({"currentVersion":"0.1.0","latestVersion":"0.2.0","updateAvailable":true})");
    // A successful apply never answers: the process hands over to the new version and the socket ends.
    EXPECT_TRUE(at(r, {"applied", "closed"}).is_number()) << bj::serialize(r);
    // The old process exits with status 0 after handing over, within 60 s.
    auto status = a->wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << a->stdout_text();
    EXPECT_EQ(*status, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(stand_in_guard.record); }, 60s)) << a->stdout_text();
    EXPECT_TRUE(read_file(exe) == stand_in) << "the executable is not the published one";
    EXPECT_NE(a->stdout_text().find("update applied (" + std::to_string(stand_in.size()) + " bytes), restarting"),
              std::string::npos);
    // Something must accept connections on A's port after the handover.
    EXPECT_TRUE(can_connect(a_port));
  }

  // Each screenshot must exist and be larger than 1000 bytes. A file that does not exist counts as
  // 0, so the failure names that shot.
  for (const char* shot : {"1-local", "2-remote-volumes", "2-plan-before-the-crash", "2-plan-resumed",
                           "3-terminal-local", "3-terminal-sftp", "4-push-direct", "4-push-relayed",
                           "5-relay-elsewhere", "6-update"})
    EXPECT_GT(fs::exists(shots / (std::string(shot) + ".png")) ? fs::file_size(shots / (std::string(shot) + ".png")) : 0u,
              1000u)
        << shot;

  // No token, grant or ticket of this journey in either Adapter's output.
  const std::string grant_signature = ed25519_sign_hex(kTestCapabilitySeedHex, grant_claims);
  // The first 32 hex characters of the grant's signature are enough to spot it in a log.
  for (const auto* adapter : {a.get(), b.get()}) {
    const std::string logs = adapter->stdout_text() + adapter->stderr_text();
    EXPECT_EQ(logs.find(grant_signature.substr(0, 32)), std::string::npos);
    // Every ticket payload contains the key "adapterFingerprint", so its absence means no ticket
    // payload was logged.
    EXPECT_EQ(logs.find("adapterFingerprint"), std::string::npos);
  }
  // A used B's token for the direct pushes, yet it must never appear in A's output.
  EXPECT_EQ((a->stdout_text() + a->stderr_text()).find(b->token()), std::string::npos);
}

}  // namespace journey_test
}  // namespace corvane::testing

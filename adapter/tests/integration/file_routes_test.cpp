// The HTTP file routes against the real binary: /file (both branches), /upload, /mkdir and /archive.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "kit/adapter_process.hpp"
#include "kit/files.hpp"
#include "kit/figures.hpp"
#include "kit/http_client.hpp"
#include "kit/zip_stream_check.hpp"

namespace corvane::testing {
namespace file_routes_test {

std::string enc(std::string_view s) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class FileRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter_ = std::make_unique<AdapterProcess>();
    root_ = adapter_->home() / "files";
    std::filesystem::create_directories(root_);
  }

  std::string target(std::string_view route, const std::filesystem::path& path, bool with_token = true) const {
    std::string t = std::string(route) + "?path=" + enc(path.string());
    if (with_token) t += "&token=" + adapter_->token();
    return t;
  }

  HttpResult get(const std::string& t, std::vector<std::pair<std::string, std::string>> headers = {},
                 std::string method = "GET") {
    return http(adapter_->port(), HttpCall{.method = std::move(method), .target = t, .headers = std::move(headers)});
  }

  std::string curl(const std::string& args, int* status = nullptr) {
    return run_command("curl -s -S " + args, status);
  }
  std::string url(const std::string& t) const { return "'http://127.0.0.1:" + std::to_string(adapter_->port()) + t + "'"; }

  std::unique_ptr<AdapterProcess> adapter_;
  std::filesystem::path root_;
};

TEST_F(FileRoutes, AdmissionOrder) {
  write_file(root_ / "f.txt", "hello");
  // Origin first, even with the right token.
  EXPECT_EQ(get(target("/file", root_ / "f.txt"), {{"Origin", "https://evil.example"}}).status, 403);
  auto no_token = get(target("/file", root_ / "f.txt", false));
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(no_token.body, "");
  EXPECT_EQ(get("/file?path=" + enc((root_ / "f.txt").string()) + "&token=WRONG").status, 401);
  auto no_path = get("/file?token=" + adapter_->token());
  EXPECT_EQ(no_path.status, 400);
  EXPECT_EQ(no_path.body, "missing `path` query parameter");
  auto webdav = get("/file?path=" + enc("webdav://u@h:1/x") + "&token=" + adapter_->token());
  EXPECT_EQ(webdav.status, 501);
  EXPECT_EQ(webdav.body, "Streaming from WebDAV/SMB isn't implemented in this build yet \xE2\x80\x94 see adapter/src/drives");
  auto sftp = get("/file?path=" + enc("sftp://u@h:22/x") + "&token=" + adapter_->token());
  EXPECT_EQ(sftp.status, 502);
  EXPECT_EQ(sftp.body, "failed to connect: no registered remote mount matches this path");
}

TEST_F(FileRoutes, LocalBranchServesWholeFilesRangesAndConditions) {
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  write_file(root_ / "page.html", content);
  auto whole = get(target("/file", root_ / "page.html"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.header("Content-Type").value_or("").rfind("text/html", 0), 0u);
  EXPECT_EQ(whole.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(whole.header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  auto last_modified = whole.header("Last-Modified");
  ASSERT_TRUE(last_modified);

  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/1000", content.substr(0, 10)},
      {"bytes=990-", 206, "bytes 990-999/1000", content.substr(990)},
      {"bytes=-5", 206, "bytes 995-999/1000", content.substr(995)},
      {"bytes=10-20000", 206, "bytes 10-999/1000", content.substr(10)},
      {"bytes=2000-3000", 416, "bytes */1000", ""},
      {"bytes=0-1,5-6", 416, "bytes */1000", "Cannot serve multipart range requests"},
      {"bytes=x-1", 416, "bytes */1000", ""},
  };
  for (const auto& c : cases) {
    auto r = get(target("/file", root_ / "page.html"), {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("Content-Range").value_or(""), c.content_range) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
  }
  EXPECT_EQ(get(target("/file", root_ / "page.html"), {{"If-Modified-Since", *last_modified}}).status, 304);
  EXPECT_EQ(get(target("/file", root_ / "page.html"), {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}).status,
            412);
  auto head = get(target("/file", root_ / "page.html"), {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "1000");
  EXPECT_EQ(head.body, "");

  std::filesystem::create_directory(root_ / "dir");
  auto dir = get(target("/file", root_ / "dir"));
  EXPECT_EQ(dir.status, 404);
  EXPECT_EQ(dir.body, "no such file");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(get(target("/file", root_ / "pipe")).status, 404);
  write_file(root_ / "blob.unknownext", "x");
  EXPECT_EQ(get(target("/file", root_ / "blob.unknownext")).header("Content-Type"), "application/octet-stream");
}

TEST_F(FileRoutes, LargeFilePartlyOutOfThePageCacheArrivesExactly) {
  // Stretches in the page cache go out from the event loop, the others from the pool: a body mixing both
  // must still be the file, whole and in ranges.
  std::string content(20 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  write_file(root_ / "big.bin", content);
  const int fd = ::open((root_ / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fdatasync(fd), 0);
  ASSERT_EQ(::posix_fadvise(fd, 6 << 20, 10 << 20, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
  auto whole = get(target("/file", root_ / "big.bin"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == content) << "body of " << whole.body.size() << " bytes differs";
  auto range = get(target("/file", root_ / "big.bin"), {{"Range", "bytes=7340000-17000000"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_TRUE(range.body == content.substr(7340000, 17000000 - 7340000 + 1));
}

// The same requests to the same 1000 bytes, held as a local file, as an entry of a zip view and in a git branch
// view: one decision answers them all, so the answers may differ only where a volume keeps no modification time.
TEST_F(FileRoutes, BothBranchesAnswerRangesAndConditionsAlike) {
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('0' + i % 10);
  write_file(root_ / "src" / "data.bin", content);
  write_file(root_ / "src" / "empty.txt", "");
  ASSERT_EQ(std::system(("cd '" + (root_ / "src").string() + "' && zip -q0 ../a.zip data.bin empty.txt").c_str()), 0);
  const std::string repo = (root_ / "src").string();
  const std::string git = "cd '" + repo + "' && GIT_CONFIG_NOSYSTEM=1 HOME='" + adapter_->home().string() +
                          "' git -c user.name=t -c user.email=t@t -c init.defaultBranch=main ";
  ASSERT_EQ(std::system((git + "init -q && " + git + "add data.bin empty.txt && " + git + "commit -qm one").c_str()), 0);

  struct Branch {
    std::string name;
    std::string path;  // of data.bin; "empty.txt" beside it
    bool dated;        // the volume keeps modification times
  };
  const std::string zip_view = "archive-ref://" + enc((root_ / "a.zip").string()) + "@/";
  const std::string git_view = "git-ref://main@" + repo + "/";
  const Branch branches[] = {
      {"local", (root_ / "src").string() + "/", true},
      {"zip view", zip_view, true},
      {"git view", git_view, false},
  };
  const std::string kMultipart = "Cannot serve multipart range requests";
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;  // "LM" stands for the file's Last-Modified
    int status;
    std::string content_range;  // empty: none
    std::string content_length;
    std::string body;
    bool needs_date = false;  // answers so only where the volume keeps times
  };
  const std::string old_date = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::vector<Case> cases = {
      {"GET", {}, 200, "", "1000", content},
      {"GET", {{"Range", "bytes=100-"}}, 206, "bytes 100-999/1000", "900", content.substr(100)},
      {"GET", {{"Range", "bytes=-200"}}, 206, "bytes 800-999/1000", "200", content.substr(800)},
      {"GET", {{"Range", "bytes=-5000"}}, 206, "bytes 0-999/1000", "1000", content},
      {"GET", {{"Range", "bytes=10-20000"}}, 206, "bytes 10-999/1000", "990", content.substr(10)},
      {"GET", {{"Range", "bytes=999-999"}}, 206, "bytes 999-999/1000", "1", content.substr(999)},
      {"GET", {{"Range", "bytes=-0"}}, 416, "bytes */1000", "0", ""},
      {"GET", {{"Range", "bytes=1000-"}}, 416, "bytes */1000", "0", ""},
      {"GET", {{"Range", "bytes=2000-3000"}}, 416, "bytes */1000", "0", ""},
      {"GET", {{"Range", "bytes=500-100"}}, 416, "bytes */1000", "0", ""},
      {"GET", {{"Range", "bytes=x-5"}}, 416, "bytes */1000", "0", ""},
      {"GET", {{"Range", "bytes=0-1,5-6"}}, 416, "bytes */1000", std::to_string(kMultipart.size()), kMultipart},
      {"GET", {{"Range", "items=0-1"}}, 200, "", "1000", content},
      // Conditions. A 304 states the 200's length or none, never another.
      {"GET", {{"If-None-Match", "*"}}, 304, "", "1000", ""},
      {"GET", {{"If-None-Match", "\"abc\""}}, 200, "", "1000", content},
      {"GET", {{"If-Match", "*"}}, 200, "", "1000", content},
      {"GET", {{"If-Match", "\"abc\""}}, 412, "", "0", ""},
      {"GET", {{"If-Match", "\"abc\""}, {"Range", "bytes=0-9"}}, 412, "", "0", ""},
      {"GET", {{"If-Modified-Since", "LM"}}, 304, "", "1000", "", true},
      {"GET", {{"If-Modified-Since", old_date}}, 200, "", "1000", content},
      {"GET", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", "LM"}}, 200, "", "1000", content},
      {"GET", {{"If-None-Match", "*"}, {"If-Modified-Since", old_date}}, 304, "", "1000", ""},
      {"GET", {{"If-Unmodified-Since", old_date}}, 412, "", "0", "", true},
      {"GET", {{"If-Unmodified-Since", "LM"}}, 200, "", "1000", content},
      {"GET", {{"If-Range", "LM"}, {"Range", "bytes=0-9"}}, 206, "bytes 0-9/1000", "10", content.substr(0, 10), true},
      {"GET", {{"If-Range", old_date}, {"Range", "bytes=0-9"}}, 200, "", "1000", content},
      {"GET", {{"If-Range", "\"abc\""}, {"Range", "bytes=0-9"}}, 200, "", "1000", content},
      // HEAD: the GET's status and headers, no body.
      {"HEAD", {}, 200, "", "1000", ""},
      {"HEAD", {{"Range", "bytes=0-9"}}, 206, "bytes 0-9/1000", "10", ""},
      {"HEAD", {{"Range", "bytes=-0"}}, 416, "bytes */1000", "0", ""},
      {"HEAD", {{"If-None-Match", "*"}}, 304, "", "1000", ""},
      {"HEAD", {{"If-Modified-Since", "LM"}}, 304, "", "1000", "", true},
  };
  for (const auto& branch : branches) {
    SCOPED_TRACE(branch.name);
    auto t = [&](const std::string& name) {
      return "/file?path=" + enc(branch.path + name) + "&token=" + adapter_->token();
    };
    auto plain = get(t("data.bin"));
    ASSERT_EQ(plain.status, 200) << plain.body;
    const auto last_modified = plain.header("Last-Modified");
    EXPECT_EQ(last_modified.has_value(), branch.dated);
    EXPECT_EQ(plain.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(plain.header("Content-Type"), "application/octet-stream");
    for (const auto& c : cases) {
      std::vector<std::pair<std::string, std::string>> headers = c.headers;
      std::string what = c.method;
      for (auto& [name, value] : headers) {
        if (value == "LM") value = last_modified.value_or(old_date);
        what += " " + name + ": " + value;
      }
      auto r = get(t("data.bin"), headers, c.method);
      if (c.needs_date && !branch.dated) {
        // Without a time the date conditions are left out: the whole file, as if they were not sent.
        EXPECT_EQ(r.status, 200) << what;
        EXPECT_EQ(r.header("Content-Length"), "1000") << what;
        continue;
      }
      EXPECT_EQ(r.status, c.status) << what;
      EXPECT_EQ(r.header("Content-Range").value_or(""), c.content_range) << what;
      EXPECT_EQ(r.header("Content-Length").value_or("none"), c.content_length) << what;
      EXPECT_EQ(r.body, c.body) << what;
      if (c.status == 304 && branch.dated) {
        EXPECT_EQ(r.header("Last-Modified"), last_modified) << what;
      }
    }

    // A 304 carries no content whatever its Content-Length says: the next answer on the connection follows it
    // at once.
    const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(adapter_->port()) + "\r\n";
    auto two = send_raw(adapter_->port(), "GET " + t("data.bin") + head + "If-None-Match: *\r\n\r\nGET " +
                                              t("data.bin") + head + "Range: bytes=0-4\r\nConnection: close\r\n\r\n");
    auto second = two.raw.find("\r\n\r\nHTTP/1.1 206 ");
    EXPECT_EQ(two.status, 304) << two.raw;
    EXPECT_NE(second, std::string::npos) << two.raw;
    EXPECT_TRUE(two.raw.ends_with("\r\n\r\n01234")) << two.raw;

    auto empty = get(t("empty.txt"));
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("Content-Length"), "0");
    EXPECT_EQ(empty.body, "");
    auto empty_suffix = get(t("empty.txt"), {{"Range", "bytes=-5"}});
    EXPECT_EQ(empty_suffix.status, 416);
    EXPECT_EQ(empty_suffix.header("Content-Range"), "bytes */0");
    EXPECT_EQ(get(t("missing")).status, 404);
  }

  const std::string zip = "/file?path=" + enc(zip_view) + "&token=" + adapter_->token();
  auto folder = get(zip);
  EXPECT_EQ(folder.status, 400);
  EXPECT_EQ(folder.body, "cannot stream a directory");
}

TEST_F(FileRoutes, UploadAndMkdir) {
  const auto dest = root_ / "a" / "b" / "c" / "file.txt";
  int status = 0;
  auto out = curl("-X PUT --data-binary 'hello upload' " + url(target("/upload", dest)), &status);
  EXPECT_EQ(out, "12");
  EXPECT_EQ(read_file(dest), "hello upload");
  // Chunked body.
  out = curl("-X PUT -H 'Transfer-Encoding: chunked' --data-binary @" + dest.string() + " " +
             url(target("/upload", root_ / "chunked.txt")));
  EXPECT_EQ(out, "12");
  EXPECT_EQ(read_file(root_ / "chunked.txt"), "hello upload");
  // Larger than any other request body may be, with its length declared (as browsers send a file).
  // Several batches and a part of one, each byte telling its place: a batch out of order or lost shows.
  std::string big((5 << 20) + 123, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
  auto large = http(adapter_->port(), HttpCall{.method = "PUT", .target = target("/upload", root_ / "big"), .body = big});
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.body, std::to_string(big.size()));
  EXPECT_EQ(read_file(root_ / "big"), big);
  // Other routes keep their limit on a declared length: refused before any of the body is read.
  auto too_big = send_raw(adapter_->port(), "POST /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(adapter_->port()) + "\r\nContent-Length: 2097152\r\n\r\n");
  EXPECT_EQ(too_big.status, 413);
  auto empty = http(adapter_->port(), HttpCall{.method = "PUT", .target = target("/upload", root_ / "empty")});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "0");
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "empty"));
  // Over an existing file: replaced whole, mode kept, no temporary left behind.
  write_file(root_ / "keep.sh", "old old old");
  ::chmod((root_ / "keep.sh").c_str(), 0750);
  auto replaced = http(adapter_->port(), HttpCall{.method = "PUT", .target = target("/upload", root_ / "keep.sh"), .body = "new"});
  EXPECT_EQ(replaced.body, "3");
  EXPECT_EQ(read_file(root_ / "keep.sh"), "new");
  struct ::stat st {};
  ::stat((root_ / "keep.sh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  for (const auto& e : std::filesystem::directory_iterator(root_))
    EXPECT_EQ(e.path().filename().string().find(".corvane-"), std::string::npos) << e.path();

  auto onto_dir = http(adapter_->port(), HttpCall{.method = "PUT", .target = target("/upload", root_ / "a"), .body = "x"});
  EXPECT_EQ(onto_dir.status, 500);
  EXPECT_EQ(onto_dir.body.rfind("couldn't open destination for writing: ", 0), 0u) << onto_dir.body;

  auto mk = http(adapter_->port(), HttpCall{.method = "PUT", .target = target("/mkdir", root_ / "x" / "y" / "z")});
  EXPECT_EQ(mk.status, 200);
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "x" / "y" / "z"));
  EXPECT_EQ(http(adapter_->port(), HttpCall{.method = "PUT", .target = target("/mkdir", root_ / "keep.sh")}).status, 200);
  auto refused = http(adapter_->port(), HttpCall{.method = "PUT", .target = target("/mkdir", root_ / "no"),
                                                 .headers = {{"Origin", "https://evil.example"}}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_FALSE(std::filesystem::exists(root_ / "no"));
  auto webdav = http(adapter_->port(), HttpCall{.method = "PUT", .target = "/upload?path=webdav%3A%2F%2Fu%40h%3A1%2Fx&token=" + adapter_->token()});
  EXPECT_EQ(webdav.body, "Uploading to WebDAV/SMB isn't implemented in this build yet \xE2\x80\x94 see adapter/src/drives");
}

// The route's batch: sizes around it cross every boundary of the reads and the writes.
constexpr std::size_t kUploadBatch = 1 << 20;

// Each byte tells its place, so a piece out of order, lost or doubled shows.
std::string telling_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return out;
}

// The body in chunks whose sizes cycle through odd lengths, with an extension on some, as a client may send.
std::string chunked(std::string_view body) {
  static constexpr std::size_t kSizes[] = {1, 7, 4093, 65537, 3, 1048577};
  std::string out;
  char line[48];
  for (std::size_t at = 0, k = 0; at < body.size(); ++k) {
    const std::size_t n = std::min(kSizes[k % std::size(kSizes)], body.size() - at);
    std::snprintf(line, sizeof line, k % 4 == 1 ? "%zx;name=value\r\n" : "%zx\r\n", n);
    out += line;
    out.append(body.substr(at, n));
    out += "\r\n";
    at += n;
  }
  return out + "0\r\n\r\n";
}

// The final answer's status and body in what a server sent on a closed connection, past an interim "100 Continue".
std::pair<int, std::string> final_answer(std::string_view raw) {
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  if (raw.starts_with(kContinue)) raw.remove_prefix(kContinue.size());
  const auto end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || end == std::string_view::npos) return {0, std::string(raw)};
  return {std::atoi(std::string(raw.substr(9, 3)).c_str()), std::string(raw.substr(end + 4))};
}

// Sends `bytes` and closes the connection at once, as a client that goes away does; nothing is read.
void send_and_close(std::uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (std::size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// A body of stated length is read straight from the connection; a chunked one through the parser. Both store the
// same bytes and give the same answers, at every size around the route's batch.
TEST_F(FileRoutes, UploadFramingsStoreTheSameBytes) {
  const std::size_t sizes[] = {0, 1, kUploadBatch - 1, kUploadBatch, kUploadBatch + 1, 3 * kUploadBatch + 12345};
  const std::string host = "Host: 127.0.0.1:" + std::to_string(adapter_->port()) + "\r\n";
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string body = telling_bytes(size);
    struct Framing {
      const char* name;
      std::string head;
      std::string payload;
    };
    const Framing framings[] = {
        {"Content-Length", "Content-Length: " + std::to_string(size) + "\r\n", body},
        {"chunked", "Transfer-Encoding: chunked\r\n", chunked(body)},
        {"Content-Length, 100-continue", "Content-Length: " + std::to_string(size) + "\r\nExpect: 100-continue\r\n",
         body},
    };
    std::vector<std::string> answers;
    for (const auto& f : framings) {
      SCOPED_TRACE(f.name);
      // Over an old file of other content, so a write that stops early or keeps its tail shows too.
      const auto dest = root_ / "framing" / "file.bin";
      if (std::filesystem::exists(dest)) write_file(dest, std::string(size + 17, 'o'));
      auto r = send_raw(adapter_->port(),
                        "PUT " + target("/upload", dest) + " HTTP/1.1\r\n" + host + "Connection: close\r\n" + f.head +
                            "\r\n" + f.payload);
      const auto [status, answer] = final_answer(r.raw);
      EXPECT_EQ(status, 200) << r.raw.substr(0, 300);
      EXPECT_EQ(answer, std::to_string(size));
      EXPECT_TRUE(read_file(dest) == body) << "the stored bytes differ";
      answers.push_back(std::to_string(status) + " " + answer);
    }
    for (const auto& a : answers) EXPECT_EQ(a, answers.front());
  }
}

// The body's end is where its length says: the bytes after it are the next request on the same connection, and a
// body cut short or a length that can't be read leaves the destination as it was.
TEST_F(FileRoutes, UploadBodyEndsWhereItsLengthSays) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(adapter_->port()) + "\r\n";
  const std::string next = "GET /healthz HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  const auto dest = root_ / "length.bin";
  for (std::size_t size : {std::size_t{1}, kUploadBatch + 5}) {
    SCOPED_TRACE(size);
    write_file(dest, "old");
    const std::string body = telling_bytes(size);
    // Sent in one go with the next request behind it, so both lie in the same reads.
    auto r = send_raw(adapter_->port(), "PUT " + target("/upload", dest) + " HTTP/1.1\r\n" + host +
                                            "Content-Length: " + std::to_string(size) + "\r\n\r\n" + body + next);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(read_file(dest) == body) << "the stored bytes differ";
    const auto second = r.raw.find("HTTP/1.1 200", 1);
    ASSERT_NE(second, std::string::npos) << r.raw.substr(0, 300);
    EXPECT_TRUE(r.raw.ends_with("\r\n\r\nok")) << r.raw.substr(second);
  }
  struct Case {
    const char* name;
    std::string head;
    std::string payload;
    int status;  // 0: the client goes away before the body's end and reads nothing
  };
  const Case cases[] = {
      {"shorter than stated", "Content-Length: 4096\r\n", std::string(100, 'n'), 0},
      {"shorter by one byte", "Content-Length: " + std::to_string(kUploadBatch + 1) + "\r\n",
       std::string(kUploadBatch, 'n'), 0},
      {"a length past any number", "Content-Length: 99999999999999999999999\r\n", "nnnn", 400},
      {"two lengths that differ", "Content-Length: 4\r\nContent-Length: 5\r\n", "nnnnn", 400},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dest, "precious");
    const auto fresh = root_ / ("sub" + std::to_string(n++)) / "length.bin";
    for (const auto& to : {fresh, dest}) {
      const std::string request = "PUT " + target("/upload", to) + " HTTP/1.1\r\n" + host + "Connection: close\r\n" +
                                  c.head + "\r\n" + c.payload;
      if (c.status == 0) {
        send_and_close(adapter_->port(), request);
      } else {
        EXPECT_EQ(send_raw(adapter_->port(), request).status, c.status);
        // Refused from the head alone: not even the folder is made.
        EXPECT_FALSE(std::filesystem::exists(fresh.parent_path()));
      }
    }
    // The new content goes once the handler sees the body end early.
    auto leftovers = [this] {
      int found = 0;
      for (const auto& e : std::filesystem::recursive_directory_iterator(root_))
        if (e.path().filename().string().find(".corvane-") != std::string::npos) ++found;
      return found;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (leftovers() != 0 && std::chrono::steady_clock::now() < deadline) ::usleep(20000);
    EXPECT_EQ(leftovers(), 0);
    EXPECT_EQ(read_file(dest), "precious");
    EXPECT_FALSE(std::filesystem::exists(fresh));
  }
}

TEST_F(FileRoutes, BodyOfUnknownLengthIsRefusedAndNothingIsWritten) {
  // A Transfer-Encoding that does not end in "chunked" leaves the end of the body unknown; taking it as empty
  // would store an empty file over the old one.
  write_file(root_ / "old.txt", "old content");
  struct Case {
    std::string coding;
    int status;
  };
  const Case cases[] = {
      {"gzip", 400},
      {"GZIP", 400},
      {"chunked, gzip", 400},
      {"identity", 400},
      {"gzip, chunked", 501},
  };
  // Valid as chunked framing, so only the coding can be what is refused.
  const std::string body = "5\r\n\x1f\x8b\x08\x08\x01\r\n0\r\n\r\n";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    const auto fresh = root_ / "sub" / ("new" + std::to_string(n++) + ".txt");
    for (const auto& dest : {fresh, root_ / "old.txt"}) {
      auto r = send_raw(adapter_->port(), "PUT " + target("/upload", dest) +
                                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(adapter_->port()) + "\r\nConnection: close\r\nTransfer-Encoding: " +
                                              c.coding + "\r\n\r\n" + body);
      EXPECT_EQ(r.status, c.status) << r.raw;
    }
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_FALSE(std::filesystem::exists(root_ / "sub"));
    EXPECT_EQ(read_file(root_ / "old.txt"), "old content");
    auto mk = send_raw(adapter_->port(), "PUT " + target("/mkdir", root_ / "made") +
                                             " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(adapter_->port()) + "\r\nConnection: close\r\nTransfer-Encoding: " +
                                             c.coding + "\r\n\r\n" + body);
    EXPECT_EQ(mk.status, c.status) << mk.raw;
    EXPECT_FALSE(std::filesystem::exists(root_ / "made"));
  }
  for (const auto& e : std::filesystem::directory_iterator(root_))
    EXPECT_EQ(e.path().filename().string().rfind(".corvane-upload-", 0), std::string::npos) << e.path();
  // Chunked alone is a known length.
  auto chunked = send_raw(adapter_->port(), "PUT " + target("/upload", root_ / "old.txt") +
                                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(adapter_->port()) + "\r\nConnection: close\r\nTransfer-Encoding: "
                                                "chunked\r\n\r\n3\r\nnew\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 200) << chunked.raw;
  EXPECT_EQ(read_file(root_ / "old.txt"), "new");
}

TEST_F(FileRoutes, ArchiveHeadHasTheFramingOfItsGet) {
  write_file(root_ / "tree" / "a.txt", "a");
  auto got = get(target("/archive", root_ / "tree"));
  auto head = get(target("/archive", root_ / "tree"), {}, "HEAD");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(head.status, 200);
  // The GET's length is unknown until the walk ends: chunked, and the HEAD says the same rather than a length.
  EXPECT_EQ(got.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(got.header("Content-Length"));
  EXPECT_FALSE(head.header("Content-Length"));
  EXPECT_EQ(head.header("Content-Type"), "application/zip");
  EXPECT_EQ(head.header("Content-Disposition"), got.header("Content-Disposition"));
  EXPECT_EQ(head.body, "");
  // Nothing follows the HEAD's header on the connection but the next answer.
  const std::string t = target("/archive", root_ / "tree");
  auto two = send_raw(adapter_->port(), "HEAD " + t + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(adapter_->port()) + "\r\n\r\nGET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(adapter_->port()) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(two.status, 200);
  EXPECT_NE(two.raw.find("\r\n\r\nHTTP/1.1 200 "), std::string::npos) << two.raw;
  EXPECT_TRUE(two.raw.ends_with("\r\n\r\nok")) << two.raw;
}

// A file the Adapter may not read is refused as such (403), not reported missing. Root reads every file, so when
// the tests run as root the Adapter runs without the two capabilities that let it pass over file permissions.
TEST(FileRoutesPermissions, UnreadableFileIsForbiddenOnBothBranches) {
  AdapterOptions options;
  std::filesystem::path wrapper_dir;
  if (::geteuid() == 0) {
    if (!std::filesystem::exists("/usr/bin/setpriv"))
      GTEST_SKIP() << "running as root without setpriv (util-linux): nothing can take the file-permission "
                      "override away from the Adapter, so no file is unreadable to it";
    char tmpl[] = "/tmp/corvane-unpriv-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    wrapper_dir = tmpl;
    const auto wrapper = wrapper_dir / "adapter";
    write_file(wrapper, "#!/bin/sh\nexec /usr/bin/setpriv --bounding-set -dac_override,-dac_read_search "
                        "--inh-caps -dac_override,-dac_read_search -- '" + bench_adapter_bin() + "'\n");
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    options.binary = wrapper.string();
  }
  struct RemoveAfter {
    std::filesystem::path dir;
    ~RemoveAfter() {
      if (!dir.empty()) std::filesystem::remove_all(dir);
    }
  } remove_after{wrapper_dir};
  AdapterProcess adapter(options);
  if (::geteuid() == 0) {
    // The Adapter itself (the wrapper executed it in place) has lost CAP_DAC_OVERRIDE (bit 1).
    std::string status = read_file("/proc/" + std::to_string(adapter.pid()) + "/status");
    auto at = status.find("CapEff:\t");
    ASSERT_NE(at, std::string::npos);
    const auto effective = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    ASSERT_EQ(effective & 0x6, 0u) << status.substr(at, 24);
  }

  const auto root = adapter.home() / "files";
  write_file(root / "secret.txt", "secret");
  write_file(root / "open.txt", "open");
  write_file(root / "x:" / "locked" / "inner.txt", "inner");
  write_file(root / "x:" / "secret.txt", "secret");
  ASSERT_EQ(::chmod((root / "secret.txt").c_str(), 0), 0);
  ASSERT_EQ(::chmod((root / "x:" / "secret.txt").c_str(), 0), 0);
  ASSERT_EQ(::chmod((root / "x:" / "locked").c_str(), 0), 0);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // A path with "://" in it goes through the provider branch, here to the local disk.
  const std::string via_provider = root.string() + "/x://";
  const Case cases[] = {
      {(root / "secret.txt").string(), 403, "Permission denied"},
      {(root / "x:" / "locked" / "inner.txt").string(), 403, "Permission denied"},
      {(root / "open.txt").string(), 200, "open"},
      {(root / "missing.txt").string(), 404, "no such file"},
      {via_provider + "secret.txt", 403, "Permission denied"},
      {via_provider + "locked/inner.txt", 403, "Permission denied"},
      {via_provider + "missing.txt", 404, "no such file"},
  };
  for (const auto& c : cases) {
    for (std::string method : {"GET", "HEAD"}) {
      auto r = http(adapter.port(), HttpCall{.method = method,
                                             .target = "/file?path=" + enc(c.path) + "&token=" + adapter.token()});
      EXPECT_EQ(r.status, c.status) << method << " " << c.path;
      if (method == "GET") {
        EXPECT_EQ(r.body, c.body) << c.path;
      }
    }
  }
  ::chmod((root / "x:" / "locked").c_str(), 0755);  // so that the home can be removed
}

TEST_F(FileRoutes, DroppedUploadLeavesTheOldContent) {
  write_file(root_ / "doc.txt", "precious");
  // Announces more than it sends, then closes: after a few bytes, and after several MiB already written.
  for (std::size_t sent : {std::size_t{5}, std::size_t{(3 << 20) + 17}}) {
    SCOPED_TRACE(sent);
    std::string req = "PUT " + target("/upload", root_ / "doc.txt") +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(adapter_->port()) + "\r\nContent-Length: 8388608\r\n\r\n" + std::string(sent, 'h');
    // Sent and closed at once: the Adapter sees the body end early.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(adapter_->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::size_t off = 0;
    while (off < req.size()) {
      ssize_t n = ::write(fd, req.data() + off, req.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // The temporary file goes away once the handler sees the drop.
    auto is_clean = [this] {
      for (const auto& e : std::filesystem::directory_iterator(root_))
        if (e.path().filename().string().find(".corvane-") != std::string::npos) return false;
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool clean = is_clean();
    while (!clean && std::chrono::steady_clock::now() < deadline) {
      ::usleep(20000);
      clean = is_clean();
    }
    EXPECT_TRUE(clean);
    EXPECT_EQ(read_file(root_ / "doc.txt"), "precious");
  }
}

TEST_F(FileRoutes, ArchiveStreamsAValidZip) {
  write_file(root_ / "tree" / "top.txt", "top");
  write_file(root_ / "tree" / "sub" / "deeper" / "n\xC3\xA4me.txt", "unicode");
  std::filesystem::create_directories(root_ / "tree" / "emptydir");
  write_file(root_ / "tree" / "big.bin", std::string(300000, 'z'));
  std::filesystem::create_symlink(root_ / "tree" / "top.txt", root_ / "tree" / "link.txt");
  std::filesystem::create_directory_symlink(root_ / "tree" / "sub", root_ / "tree" / "linkdir");
  ASSERT_EQ(::mkfifo((root_ / "tree" / "zfifo").c_str(), 0600), 0);
  const auto zip = root_ / "out.zip";
  int status = 0;
  auto headers = curl("-D - -o " + zip.string() + " " + url(target("/archive", root_ / "tree")), &status);
  ASSERT_EQ(status, 0) << headers;
  EXPECT_NE(headers.find("Content-Type: application/zip"), std::string::npos) << headers;
  EXPECT_NE(headers.find("filename=\"tree.zip\""), std::string::npos) << headers;
  EXPECT_EQ(headers.find("Content-Length"), std::string::npos) << headers;
  auto test = run_command("unzip -t " + zip.string(), &status);
  EXPECT_EQ(status, 0) << test;
  auto listing = run_command("python3 -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                             "print(sorted(z.namelist())); print(z.read(\"link.txt\").decode())' " + zip.string(), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(listing, "['big.bin', 'link.txt', 'sub/deeper/n\xC3\xA4me.txt', 'top.txt']\ntop\n");
  auto bsdtar = run_command("bsdtar -tf " + zip.string() + " 2>&1 | sort", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(bsdtar, "big.bin\nlink.txt\nsub/deeper/n\xC3\xA4me.txt\ntop.txt\n");


  // An empty folder: a valid archive without entries; a trailing "/" names it "archive".
  std::filesystem::create_directories(root_ / "void");
  headers = curl("-D - -o " + zip.string() + " " + url(target("/archive", (root_ / "void").string() + "/")), &status);
  EXPECT_NE(headers.find("filename=\"archive.zip\""), std::string::npos) << headers;
  EXPECT_EQ(std::filesystem::file_size(zip), 22u);
  EXPECT_EQ(run_command("python3 -c 'import zipfile,sys; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))' " + zip.string()), "0\n");

  auto file = get(target("/archive", root_ / "tree" / "top.txt"));
  EXPECT_EQ(file.status, 400);
  EXPECT_EQ(file.body, "not a folder");
  auto missing = get(target("/archive", root_ / "nope"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "No such file or directory");
}

TEST_F(FileRoutes, ArchiveHoldsAFileOver4GiB) {
  const auto big = root_ / "huge" / "sparse.bin";
  std::filesystem::create_directories(big.parent_path());
  const std::uint64_t size = (4ull << 30) + 12345;
  { std::ofstream(big).put('x'); }
  std::filesystem::resize_file(big, size);  // sparse: no disk blocks for the zeros
  write_file(root_ / "huge" / "after.txt", "after the big one");
  const auto zip = root_ / "huge.zip";
  int status = 0;
  curl("-o " + zip.string() + " " + url(target("/archive", root_ / "huge")), &status);
  ASSERT_EQ(status, 0);
  auto sizes = run_command("python3 -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                           "print(sorted((i.filename, i.file_size) for i in z.infolist())); "
                           "print(z.read(\"after.txt\").decode())' " + zip.string(), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(sizes, "[('after.txt', 17), ('sparse.bin', " + std::to_string(size) + ")]\nafter the big one\n");
  auto test = run_command("unzip -tq " + zip.string(), &status);
  EXPECT_EQ(status, 0) << test;
}

TEST_F(FileRoutes, ArchiveThatFailsMidwayIsABrokenDownload) {
  // A zip whose second entry is damaged: reading it through the archive view fails after the first entry went out.
  write_file(root_ / "src" / "a.txt", "first entry");
  write_file(root_ / "src" / "b.txt", "second entry that will be damaged");
  ASSERT_EQ(std::system(("cd '" + (root_ / "src").string() + "' && zip -q0 ../d.zip a.txt b.txt").c_str()), 0);
  std::string bytes = read_file(root_ / "d.zip");
  auto at = bytes.find("second entry");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'S';
  write_file(root_ / "d.zip", bytes);
  const std::string path = "archive-ref://" + enc((root_ / "d.zip").string()) + "@/";
  int status = 0;
  auto err = curl("-o " + (root_ / "out.zip").string() + " '" + "http://127.0.0.1:" + std::to_string(adapter_->port()) +
                      "/archive?path=" + enc(path) + "&token=" + adapter_->token() + "' 2>&1",
                  &status);
  EXPECT_NE(status, 0) << err;  // curl sees the chunked body end without its last chunk
  run_command("unzip -t " + (root_ / "out.zip").string(), &status);
  EXPECT_NE(status, 0);
}

// Memory figures of the Adapter mean something only when freed memory goes back at once: a sanitizer build keeps
// freed blocks in a quarantine (256 MiB by default), which every streamed byte passes through. This restarts the
// test's Adapter with a small one; everything else the sanitizers check stays as it was.
void restart_with_small_quarantine(std::unique_ptr<AdapterProcess>& adapter, std::filesystem::path& root) {
  adapter.reset();
  AdapterOptions options;
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=4";
  adapter = std::make_unique<AdapterProcess>(options);
  root = adapter->home() / "files";
  std::filesystem::create_directories(root);
}

// The Adapter's peak resident memory, in bytes.
std::uint64_t peak_rss(const AdapterProcess& adapter) {
  const long kb = proc_kb(adapter.pid(), "VmHWM:");
  EXPECT_GT(kb, 0);
  return static_cast<std::uint64_t>(kb) * 1024;
}

TEST_F(FileRoutes, ArchiveLeavesOutWhatItCannotRead) {
  // Root reads everything through its capabilities; without them, mode 000 stops it as it stops anyone.
  if (::geteuid() == 0) {
    if (run_command("command -v setpriv") .empty()) GTEST_SKIP() << "setpriv (util-linux) is needed to start the Adapter without the capabilities that let root read anything";
    adapter_.reset();
    const auto launcher = std::filesystem::temp_directory_path() / ("corvane-no-caps-" + std::to_string(::getpid()));
    write_file(launcher, "#!/bin/sh\nexec setpriv --bounding-set=-all --inh-caps=-all -- '" + bench_adapter_bin() + "' \"$@\"\n");
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    AdapterOptions options;
    options.binary = launcher.string();
    adapter_ = std::make_unique<AdapterProcess>(options);
    std::filesystem::remove(launcher);
    root_ = adapter_->home() / "files";
    std::filesystem::create_directories(root_);
  }
  const auto tree = root_ / "tree";
  write_file(tree / "a.txt", "first");
  write_file(tree / "b-locked.txt", "never read");
  write_file(tree / "big.bin", std::string(3 << 20, 'q') + "end");
  write_file(tree / "c" / "d.txt", "deep");
  write_file(tree / "e-locked" / "f.txt", "never listed");
  write_file(tree / "z.txt", "last");
  std::filesystem::permissions(tree / "b-locked.txt", std::filesystem::perms::none);
  std::filesystem::permissions(tree / "e-locked", std::filesystem::perms::none);
  struct Restore {
    std::filesystem::path dir;
    ~Restore() { std::filesystem::permissions(dir, std::filesystem::perms::owner_all); }
  } restore{tree / "e-locked"};
  ASSERT_EQ(::access((tree / "a.txt").c_str(), R_OK), 0);

  const auto zip = root_ / "out.zip";
  int status = 0;
  auto err = curl("-o " + zip.string() + " " + url(target("/archive", tree)) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << "the chunked body must end properly: " << err;
  auto test = run_command("unzip -t " + zip.string(), &status);
  EXPECT_EQ(status, 0) << test;

  // Streaming readers: bsdtar and a Python reader over a pipe, neither ever seeing the central directory.
  const auto out = root_ / "x";
  std::filesystem::create_directories(out);
  auto tar = run_command("cat " + zip.string() + " | bsdtar -xf - -C " + out.string() + " 2>&1", &status);
  EXPECT_EQ(status, 0) << tar;
  EXPECT_EQ(read_file(out / "a.txt"), "first");
  EXPECT_EQ(read_file(out / "c" / "d.txt"), "deep");
  EXPECT_EQ(read_file(out / "z.txt"), "last");
  EXPECT_EQ(std::filesystem::file_size(out / "big.bin"), (3u << 20) + 3);
  EXPECT_FALSE(std::filesystem::exists(out / "b-locked.txt"));
  EXPECT_FALSE(std::filesystem::exists(out / "e-locked"));
  write_file(root_ / "stream_check.py", kStreamingZipCheck);
  auto streamed = run_command("cat " + zip.string() + " | python3 -W error " + (root_ / "stream_check.py").string() +
                                  " 2>&1 | cut -f1 | sort",
                              &status);
  EXPECT_EQ(status, 0) << streamed;
  EXPECT_EQ(streamed, "a.txt\nbig.bin\nc/d.txt\nz.txt\n");

  // One warning names what was left out.
  EXPECT_TRUE(adapter_->wait_for_stdout("left out what could not be read")) << adapter_->stdout_text();
  std::string warning;
  for (const auto& line : adapter_->stdout_lines())
    if (line.find("left out what could not be read") != std::string::npos) warning += line + "\n";
  EXPECT_NE(warning.find("count=2"), std::string::npos) << warning;
  EXPECT_NE(warning.find("b-locked.txt"), std::string::npos) << warning;
  EXPECT_NE(warning.find("e-locked/"), std::string::npos) << warning;
  EXPECT_EQ(warning.find('\n'), warning.size() - 1) << "one line: " << warning;

  // A folder that can't be read at all gets a status before any byte of an archive.
  auto locked = get(target("/archive", tree / "e-locked"));
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(locked.body, "Permission denied");
}

// Python's zipfile writes the archive named `zip` below `dir` from a list of (name, size) where size is the number of
// bytes of a compressible pattern ("%012d\n" lines, cut to size).
void make_zip(const std::filesystem::path& zip, const std::string& entries) {
  write_file(zip.parent_path() / "make_zip.py", R"PY(
import sys, zipfile
def pattern(size):
    line = 0
    while size > 0:
        block = b''.join(b'%012d\n' % i for i in range(line, line + 100000))[:size]
        line += 100000
        size -= len(block)
        yield block
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    for name, size in )PY" + entries + R"PY(:
        with z.open(name, 'w', force_zip64=True) as f:
            for block in pattern(size):
                f.write(block)
)PY");
  int status = 0;
  auto out = run_command("python3 " + (zip.parent_path() / "make_zip.py").string() + " " + zip.string() + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
}

TEST_F(FileRoutes, ArchiveViewReadsAnEntryOver256MiB) {
  restart_with_small_quarantine(adapter_, root_);
  const std::uint64_t size = 300ull << 20;
  const auto zip = root_ / "video.zip";
  make_zip(zip, "[('clip.bin', " + std::to_string(size) + "), ('after.txt', 5)]");
  const std::string base = "archive-ref://" + enc(zip.string()) + "@";
  const std::uint64_t before = peak_rss(*adapter_);

  // Whole, through /file, compared with what Python's zipfile reads out of the same archive.
  const auto copy = root_ / "clip.out";
  int status = 0;
  auto err = curl("-o " + copy.string() + " " + url("/file?path=" + enc(base + "/clip.bin") + "&token=" + adapter_->token()) +
                      " 2>&1",
                  &status);
  ASSERT_EQ(status, 0) << err;
  ASSERT_EQ(std::filesystem::file_size(copy), size);
  auto same = run_command("python3 -c 'import hashlib,sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                          "h=hashlib.sha256(); f=z.open(\"clip.bin\"); [h.update(b) for b in iter(lambda: f.read(1<<20), b\"\")]; "
                          "print(h.hexdigest() == hashlib.sha256(open(sys.argv[2],\"rb\").read()).hexdigest())' " +
                              zip.string() + " " + copy.string(),
                          &status);
  EXPECT_EQ(same, "True\n");
  std::filesystem::remove(copy);

  // The last bytes as a range: the reader starts at the offset.
  // (curl, which waits as long as it takes: the reader inflates its way to the offset first)
  auto tail = curl("-H 'Range: bytes=-26' -w '%{http_code}' " +
                   url("/file?path=" + enc(base + "/clip.bin") + "&token=" + adapter_->token()));
  std::string want;
  for (std::uint64_t at = size - 26; at < size; ++at) {
    char line[16];
    std::snprintf(line, sizeof line, "%012llu\n", static_cast<unsigned long long>(at / 13));
    want += line[at % 13];
  }
  EXPECT_EQ(tail, want + "206");

  // And the archive view archived again by /archive: every byte, checked by unzip.
  const auto again = root_ / "again.zip";
  curl("-o " + again.string() + " " + url("/archive?path=" + enc(base + "/") + "&token=" + adapter_->token()), &status);
  ASSERT_EQ(status, 0);
  auto test = run_command("unzip -tq " + again.string() + " 2>&1", &status);
  EXPECT_EQ(status, 0) << test;

  // The entry never sits whole in memory.
  EXPECT_LT(peak_rss(*adapter_), before + (96ull << 20));
}

TEST_F(FileRoutes, ArchiveViewRefusesOverlongAndOverdeepNamesInBoundedMemory) {
  // One 65,535-byte name of 32,768 components: its folders alone, each spelled out in full, would take gigabytes.
  struct Case {
    std::string name;
    std::string message;
  };
  std::string deep_long;
  for (int i = 0; i < 32767; ++i) deep_long += "a/";
  deep_long += "b";
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "d/";
  deep += "f";
  restart_with_small_quarantine(adapter_, root_);
  const Case cases[] = {{deep_long, "archive entry name is longer than 4096 bytes"},
                        {deep, "archive entry is nested more than 256 folders deep"}};
  const std::uint64_t before = peak_rss(*adapter_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto zip = root_ / "names.zip";
    std::filesystem::remove(zip);
    write_file(root_ / "name.txt", c.name);
    int status = 0;
    auto out = run_command("cd " + root_.string() + " && python3 -c 'import zipfile; z=zipfile.ZipFile(\"names.zip\", \"w\"); "
                           "z.writestr(\"ok.txt\", \"fine\"); z.writestr(open(\"name.txt\").read(), \"x\"); z.close()' 2>&1",
                           &status);
    ASSERT_EQ(status, 0) << out;
    const std::string base = "archive-ref://" + enc(zip.string()) + "@";
    auto listing = get("/archive?path=" + enc(base + "/") + "&token=" + adapter_->token());
    EXPECT_EQ(listing.status, 500);
    EXPECT_EQ(listing.body, c.message);
    // /file looks the entry up first, and that look-up fails like the listing.
    auto ok = get("/file?path=" + enc(base + "/ok.txt") + "&token=" + adapter_->token());
    EXPECT_EQ(ok.status, 404);
  }
  // The Adapter is none the worse: an ordinary archive next to it reads as ever.
  ASSERT_EQ(std::system(("cd '" + root_.string() + "' && zip -q good.zip name.txt").c_str()), 0);
  auto good = get("/file?path=" + enc("archive-ref://" + enc((root_ / "good.zip").string()) + "@/name.txt") +
                  "&token=" + adapter_->token());
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body.size(), deep.size());
  EXPECT_LT(peak_rss(*adapter_), before + (64ull << 20));
}

}  // namespace file_routes_test
}  // namespace corvane::testing

// The HTTP file routes against the real binary: /file (both branches), /upload, /mkdir and /archive.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "kit/adapter_process.hpp"
#include "kit/files.hpp"
#include "kit/http_client.hpp"

namespace corvane::testing {
namespace {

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

TEST_F(FileRoutes, ProviderBranchUsesItsOwnRangeRules) {
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('0' + i % 10);
  write_file(root_ / "src" / "data.bin", content);
  write_file(root_ / "src" / "empty.txt", "");
  ASSERT_EQ(std::system(("cd '" + (root_ / "src").string() + "' && zip -q0 ../a.zip data.bin empty.txt").c_str()), 0);
  const std::string base = "archive-ref://" + enc((root_ / "a.zip").string()) + "@";
  auto t = [&](const std::string& inner) { return "/file?path=" + enc(base + inner) + "&token=" + adapter_->token(); };
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  const Case cases[] = {
      {"", 200, "", content},
      {"bytes=100-", 206, "bytes 100-999/1000", content.substr(100)},
      {"bytes=-200", 206, "bytes 800-999/1000", content.substr(800)},
      {"bytes=-5000", 206, "bytes 0-999/1000", content},
      {"bytes=10-20000", 206, "bytes 10-999/1000", content.substr(10)},
      {"bytes=2000-3000", 200, "", content},
      {"bytes=500-100", 200, "", content},
      {"bytes=x-5", 200, "", content},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.range.empty()) h.emplace_back("Range", c.range);
    auto r = get(t("/data.bin"), h);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("Content-Range").value_or(""), c.content_range) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size())) << c.range;
  }
  auto empty = get(t("/empty.txt"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Length"), "0");
  auto folder = get(t("/"));
  EXPECT_EQ(folder.status, 400);
  EXPECT_EQ(folder.body, "cannot stream a directory");
  EXPECT_EQ(get(t("/missing")).status, 404);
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
  auto too_big = send_raw(adapter_->port(), "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n");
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

TEST_F(FileRoutes, DroppedUploadLeavesTheOldContent) {
  write_file(root_ / "doc.txt", "precious");
  // Announces more than it sends, then closes: after a few bytes, and after several MiB already written.
  for (std::size_t sent : {std::size_t{5}, std::size_t{(3 << 20) + 17}}) {
    SCOPED_TRACE(sent);
    std::string req = "PUT " + target("/upload", root_ / "doc.txt") +
                      " HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n" + std::string(sent, 'h');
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

}  // namespace
}  // namespace corvane::testing

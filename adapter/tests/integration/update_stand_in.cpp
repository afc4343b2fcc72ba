// What a self-update test publishes as the "new version": it records its process id and arguments, then answers
// GET /healthz with "ok" on the plain port it was given (CORVANE_ADAPTER_PORT), as the Adapter does, until it is
// asked for /quit or killed. With CORVANE_STAND_IN_MODE=exit, or while the file CORVANE_STAND_IN_FAIL_FILE names
// exists, it ends at once with status 3 instead: a new version that can't start.
//
// Asked "--version", it prints "corvane-adapter " and the version after the marker below, as the Adapter does. Tests
// write another version over it in a copy of the executable's bytes (update_flow_test.cpp).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// Volatile: read from memory as the file holds it, never folded into the code.
extern "C" volatile char corvane_stand_in_version[64];
volatile char corvane_stand_in_version[64] = "@@CORVANE-STAND-IN-VERSION@@0.2.0";

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    constexpr std::size_t kMarker = sizeof("@@CORVANE-STAND-IN-VERSION@@") - 1;
    std::string version;
    for (std::size_t i = kMarker; i < sizeof corvane_stand_in_version && corvane_stand_in_version[i] != 0; ++i)
      version += corvane_stand_in_version[i];
    std::printf("corvane-adapter %s\n", version.c_str());
    return 0;
  }
  const char* mode = std::getenv("CORVANE_STAND_IN_MODE");
  if (mode && std::strcmp(mode, "exit") == 0) return 3;
  const char* fail_file = std::getenv("CORVANE_STAND_IN_FAIL_FILE");
  if (fail_file && ::access(fail_file, F_OK) == 0) return 3;
  const char* port_text = std::getenv("CORVANE_ADAPTER_PORT");
  const char* record = std::getenv("CORVANE_STAND_IN_RECORD");
  if (!port_text || !record) return 2;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port_text)));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return 4;

  {
    std::string temp = std::string(record) + ".part";
    std::ofstream out(temp);
    out << ::getpid() << "\n";
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    out.close();
    std::rename(temp.c_str(), record);
  }

  while (true) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    bool quit = request.rfind("GET /quit", 0) == 0;
    const char* answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    if (::write(c, answer, std::strlen(answer)) < 0) {
    }
    ::close(c);
    if (quit) return 0;
  }
}

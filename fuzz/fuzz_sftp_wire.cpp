// SFTP replies as the server's byte stream brings them: the input is cut into pieces (sizes from its first byte)
// and fed to the packet splitter. Any cut gives the same packets as the whole stream at once; no packet is over
// the limit; every packet either decodes or is refused with a message, and what decodes is consistent (the id
// read alone matches the decoded one, no entry is both a folder and a link).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "volumes/remote/sftp_wire.hpp"

namespace {

using namespace corvane;
using namespace corvane::sftp;

struct Split {
  std::vector<std::string> bodies;
  bool broken = false;
};

Split split(std::string_view stream, std::size_t piece) {
  Split out;
  PacketSplitter splitter;
  for (std::size_t at = 0; at < stream.size() && !out.broken; at += piece) {
    splitter.feed(stream.substr(at, piece));
    for (;;) {
      auto next = splitter.next();
      if (!next) {
        FUZZ_CHECK(!next.error().message.empty());
        out.broken = true;
        break;
      }
      if (!*next) break;
      FUZZ_CHECK(!(*next)->empty() && (*next)->size() <= kMaxPacket);
      out.bodies.push_back(std::move(**next));
    }
  }
  return out;
}

void check_attrs(const Attrs& attrs) {
  FUZZ_CHECK(!(attrs_is_dir(attrs) && attrs_is_symlink(attrs)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Split whole = split(stream, stream.size() + 1);
  const Split pieces = split(stream, piece);
  FUZZ_CHECK(whole.broken == pieces.broken);
  FUZZ_CHECK(whole.bodies == pieces.bodies);

  for (const std::string& body : whole.bodies) {
    if (auto version = decode_version(body)) {
      (void)has_sftp_extension(version->extensions, "limits@openssh.com", "1");
      continue;
    }
    auto reply = decode_reply(body);
    if (!reply) {
      FUZZ_CHECK(!reply.error().message.empty());
      FUZZ_CHECK(reply.error().kind == ErrorKind::Other);
      continue;
    }
    FUZZ_CHECK(reply_id(body) == reply_request_id(*reply));
    if (auto* status = std::get_if<StatusReply>(&*reply)) {
      FUZZ_CHECK(!status_text(*status).empty());
    } else if (auto* handle = std::get_if<HandleReply>(&*reply)) {
      FUZZ_CHECK(handle->handle.size() <= 256);
    } else if (auto* names = std::get_if<NameReply>(&*reply)) {
      FUZZ_CHECK(names->entries.size() * 12 <= body.size());
      for (const NameEntry& entry : names->entries) check_attrs(entry.attrs);
    } else if (auto* attrs = std::get_if<AttrsReply>(&*reply)) {
      check_attrs(attrs->attrs);
    } else if (auto* extended = std::get_if<ExtendedReply>(&*reply)) {
      (void)decode_limits(extended->data);
    }
  }
  return 0;
}

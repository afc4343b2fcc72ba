/*
 * Encodes SFTP version 3 requests into complete length-prefixed packets and decodes the server's
 * packet bodies into `Version`, `Reply`, `Limits` and `Statvfs` values. `WireWriter` builds each
 * request, reserving four bytes for the length that `done()` fills in last; `WireReader` consumes
 * a view from the front, each getter returning false when bytes run short, which the decoders turn
 * into "malformed SFTP packet" errors. Incoming bytes pass first through `PacketSplitter`, which
 * yields bodies without their length prefix; those bodies then go to `decode_version` or
 * `decode_reply`. `status_text` words a STATUS reply, and the `is_*_text` helpers recognise
 * exactly those wordings.
 */
#include "volumes/remote/sftp_wire.hpp"

namespace corvane::sftp {

namespace {

// Each method appends big-endian fields and returns the writer for chaining; `done()` must come
// last and only once, since it moves the buffer out.
class WireWriter {
 public:
  // Four zero bytes hold the length until `done()` patches them; the type byte follows and counts
  // toward that length.
  explicit WireWriter(PacketType type) {
    out_.append(4, '\0');
    out_.push_back(static_cast<char>(type));
  }
  WireWriter& u8(std::uint8_t v) {
    out_.push_back(static_cast<char>(v));
    return *this;
  }
  WireWriter& u32(std::uint32_t v) {
    // Most significant byte first: v = 258 appends the bytes 0, 0, 1, 2.
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((v >> shift) & 0xff));
    return *this;
  }
  // High word first, so the 64-bit value is big-endian as a whole.
  WireWriter& u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    return u32(static_cast<std::uint32_t>(v));
  }
  // The prefix is the byte count cut to 32 bits; the contents follow as is, with no terminator.
  WireWriter& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
    return *this;
  }
  // No length prefix: `encode_extended` uses it for fields the caller has already encoded.
  WireWriter& raw(std::string_view s) {
    out_.append(s);
    return *this;
  }
  // A field is written only when present, and uid/gid and atime/mtime only as pairs, so a uid
  // without a gid sends neither; the fields follow the flags in the same order `WireReader::attrs`
  // reads them back.
  WireWriter& attrs(const Attrs& a) {
    std::uint32_t flags = 0;
    if (a.size) flags |= kAttrSize;
    if (a.uid && a.gid) flags |= kAttrUidGid;
    if (a.permissions) flags |= kAttrPermissions;
    if (a.atime && a.mtime) flags |= kAttrAcModTime;
    if (!a.extended.empty()) flags |= kAttrExtended;
    u32(flags);
    if (flags & kAttrSize) u64(*a.size);
    if (flags & kAttrUidGid) u32(*a.uid).u32(*a.gid);
    if (flags & kAttrPermissions) u32(*a.permissions);
    if (flags & kAttrAcModTime) u32(*a.atime).u32(*a.mtime);
    if (flags & kAttrExtended) {
      u32(static_cast<std::uint32_t>(a.extended.size()));
      for (const auto& [type, data] : a.extended) str(type).str(data);
    }
    return *this;
  }
  // The length excludes the prefix but includes the type byte: `encode_init(3)` builds 4 + 1 + 4 =
  // 9 bytes, so the prefix reads 0, 0, 0, 5.
  std::string done() {
    const auto length = static_cast<std::uint32_t>(out_.size() - 4);
    for (int i = 0; i < 4; ++i) out_[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
    return std::move(out_);
  }

 private:
  std::string out_;
};

// Every decode failure shares this prefix and is reported as kind other.
IoError wire_error(std::string_view what) {
  return IoError::other("malformed SFTP packet: " + std::string(what));
}

// Reads from the front of a view it does not own, so the bytes must outlive the reader. A false
// return may leave part of a field consumed (a u64 whose low word is missing has already taken the
// high word), so callers give up on the reader after any failure.
class WireReader {
 public:
  explicit WireReader(std::string_view in) : in_(in) {}
  bool u8(std::uint8_t& v) {
    if (in_.size() < 1) return false;
    v = static_cast<std::uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (in_.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(in_[i]);
    in_.remove_prefix(4);
    return true;
  }
  bool u64(std::uint64_t& v) {
    std::uint32_t hi = 0, lo = 0;
    if (!u32(hi) || !u32(lo)) return false;
    v = (std::uint64_t{hi} << 32) | lo;
    return true;
  }
  bool str(std::string& s) {
    std::uint32_t n = 0;
    // A length beyond what is left fails before any copy, so a bogus prefix never triggers a large
    // allocation.
    if (!u32(n) || n > in_.size()) return false;
    s.assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  // Only flagged fields are written into `a`; the others keep whatever they held, and extended
  // pairs are appended, so callers pass a fresh `Attrs`.
  bool attrs(Attrs& a) {
    std::uint32_t flags = 0;
    if (!u32(flags)) return false;
    if (flags & kAttrSize) {
      std::uint64_t v = 0;
      if (!u64(v)) return false;
      a.size = v;
    }
    if (flags & kAttrUidGid) {
      std::uint32_t uid = 0, gid = 0;
      if (!u32(uid) || !u32(gid)) return false;
      a.uid = uid;
      a.gid = gid;
    }
    if (flags & kAttrPermissions) {
      std::uint32_t v = 0;
      if (!u32(v)) return false;
      a.permissions = v;
    }
    if (flags & kAttrAcModTime) {
      std::uint32_t at = 0, mt = 0;
      if (!u32(at) || !u32(mt)) return false;
      a.atime = at;
      a.mtime = mt;
    }
    if (flags & kAttrExtended) {
      std::uint32_t count = 0;
      if (!u32(count)) return false;
      // Each pair takes at least 8 bytes: a count beyond what is left is a lie, not a reason to reserve.
      if (count > in_.size() / 8) return false;
      for (std::uint32_t i = 0; i < count; ++i) {
        std::string type, data;
        if (!str(type) || !str(data)) return false;
        a.extended.emplace_back(std::move(type), std::move(data));
      }
    }
    return true;
  }
  // Bytes not yet read; the decoders use it for optional tails and for the trailing-bytes check.
  std::size_t left() const { return in_.size(); }

 private:
  std::string_view in_;
};

}  // namespace

// Absent permissions read as "not a directory"; only the file-type bits are compared.
bool attrs_is_dir(const Attrs& attrs) {
  return attrs.permissions && (*attrs.permissions & kModeTypeMask) == kModeDirectory;
}

bool attrs_is_symlink(const Attrs& attrs) {
  return attrs.permissions && (*attrs.permissions & kModeTypeMask) == kModeSymlink;
}

// Both name and version text must match exactly and case-sensitively, so another version of the
// same extension does not count.
bool has_sftp_extension(const ExtensionList& extensions, std::string_view name, std::string_view version) {
  for (const auto& [n, v] : extensions)
    if (n == name && v == version) return true;
  return false;
}

// Each encoder returns a whole packet, prefix included, ready for `Transport::send`; the request
// id is the caller's to choose.
std::string encode_init(std::uint32_t version) {
  return WireWriter(PacketType::Init).u32(version).done();
}
std::string encode_open(std::uint32_t id, std::string_view path, std::uint32_t pflags, const Attrs& attrs) {
  return WireWriter(PacketType::Open).u32(id).str(path).u32(pflags).attrs(attrs).done();
}
std::string encode_close(std::uint32_t id, std::string_view handle) {
  return WireWriter(PacketType::Close).u32(id).str(handle).done();
}
std::string encode_read(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t length) {
  return WireWriter(PacketType::Read).u32(id).str(handle).u64(offset).u32(length).done();
}
std::string encode_write(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::string_view data) {
  return WireWriter(PacketType::Write).u32(id).str(handle).u64(offset).str(data).done();
}
std::string encode_lstat(std::uint32_t id, std::string_view path) {
  return WireWriter(PacketType::Lstat).u32(id).str(path).done();
}
std::string encode_fstat(std::uint32_t id, std::string_view handle) {
  return WireWriter(PacketType::Fstat).u32(id).str(handle).done();
}
std::string encode_opendir(std::uint32_t id, std::string_view path) {
  return WireWriter(PacketType::Opendir).u32(id).str(path).done();
}
std::string encode_readdir(std::uint32_t id, std::string_view handle) {
  return WireWriter(PacketType::Readdir).u32(id).str(handle).done();
}
std::string encode_remove(std::uint32_t id, std::string_view path) {
  return WireWriter(PacketType::Remove).u32(id).str(path).done();
}
std::string encode_mkdir(std::uint32_t id, std::string_view path, const Attrs& attrs) {
  return WireWriter(PacketType::Mkdir).u32(id).str(path).attrs(attrs).done();
}
std::string encode_rmdir(std::uint32_t id, std::string_view path) {
  return WireWriter(PacketType::Rmdir).u32(id).str(path).done();
}
std::string encode_rename(std::uint32_t id, std::string_view from, std::string_view to) {
  return WireWriter(PacketType::Rename).u32(id).str(from).str(to).done();
}
std::string encode_readlink(std::uint32_t id, std::string_view path) {
  return WireWriter(PacketType::Readlink).u32(id).str(path).done();
}
std::string encode_symlink(std::uint32_t id, std::string_view target, std::string_view link) {
  return WireWriter(PacketType::Symlink).u32(id).str(target).str(link).done();
}
// `fields` is appended without a prefix, so it must already be SFTP-encoded.
std::string encode_extended(std::uint32_t id, std::string_view name, std::string_view fields) {
  return WireWriter(PacketType::Extended).u32(id).str(name).raw(fields).done();
}
std::string encode_fsync(std::uint32_t id, std::string_view handle) {
  return WireWriter(PacketType::Extended).u32(id).str("fsync@openssh.com").str(handle).done();
}
std::string encode_limits(std::uint32_t id) {
  return encode_extended(id, "limits@openssh.com");
}
std::string encode_realpath(std::uint32_t id, std::string_view path) {
  return WireWriter(PacketType::Realpath).u32(id).str(path).done();
}
std::string encode_stat(std::uint32_t id, std::string_view path) {
  return WireWriter(PacketType::Stat).u32(id).str(path).done();
}
std::string encode_fsetstat(std::uint32_t id, std::string_view handle, const Attrs& attrs) {
  return WireWriter(PacketType::Fsetstat).u32(id).str(handle).attrs(attrs).done();
}
std::string encode_posix_rename(std::uint32_t id, std::string_view from, std::string_view to) {
  return WireWriter(PacketType::Extended).u32(id).str("posix-rename@openssh.com").str(from).str(to).done();
}
std::string encode_statvfs(std::uint32_t id, std::string_view path) {
  return WireWriter(PacketType::Extended).u32(id).str("statvfs@openssh.com").str(path).done();
}

// The body starts at the type byte; after the version, every remaining byte belongs to name/data
// pairs, and a pair cut short fails the whole decode. Duplicate names are kept in order.
Result<Version> decode_version(std::string_view body) {
  WireReader r(body);
  std::uint8_t type = 0;
  Version v;
  if (!r.u8(type) || type != static_cast<std::uint8_t>(PacketType::Version))
    return std::unexpected(wire_error("expected VERSION"));
  if (!r.u32(v.version)) return std::unexpected(wire_error("VERSION without a version"));
  while (r.left() > 0) {
    std::string name, data;
    if (!r.str(name) || !r.str(data)) return std::unexpected(wire_error("VERSION extension cut short"));
    v.extensions.emplace_back(std::move(name), std::move(data));
  }
  return v;
}

// Type and id are read for every kind; each kind except EXTENDED_REPLY must consume the body
// exactly, and any other type, a request type included, is an error.
Result<Reply> decode_reply(std::string_view body) {
  WireReader r(body);
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  if (!r.u8(type) || !r.u32(id)) return std::unexpected(wire_error("reply without an id"));
  auto trailing = [&r]() -> std::optional<IoError> {
    if (r.left() != 0) return wire_error("trailing bytes in reply");
    return std::nullopt;
  };
  switch (static_cast<PacketType>(type)) {
    case PacketType::Status: {
      StatusReply s{id, 0, {}, {}};
      if (!r.u32(s.code)) return std::unexpected(wire_error("STATUS without a code"));
      // Old servers end the packet after the code; the message and language are optional in practice.
      if (r.left() > 0 && !r.str(s.message)) return std::unexpected(wire_error("STATUS message cut short"));
      if (r.left() > 0 && !r.str(s.language)) return std::unexpected(wire_error("STATUS language cut short"));
      if (auto e = trailing()) return std::unexpected(*e);
      return s;
    }
    case PacketType::Handle: {
      HandleReply h{id, {}};
      if (!r.str(h.handle)) return std::unexpected(wire_error("HANDLE cut short"));
      // A longer handle parses but is rejected, so every handle a caller receives is at most 256
      // bytes.
      if (h.handle.size() > 256) return std::unexpected(wire_error("HANDLE longer than 256 bytes"));
      if (auto e = trailing()) return std::unexpected(*e);
      return h;
    }
    case PacketType::Data: {
      DataReply d{id, {}};
      if (!r.str(d.data)) return std::unexpected(wire_error("DATA cut short"));
      if (auto e = trailing()) return std::unexpected(*e);
      return d;
    }
    case PacketType::Name: {
      NameReply n{id, {}};
      std::uint32_t count = 0;
      if (!r.u32(count)) return std::unexpected(wire_error("NAME without a count"));
      // An entry takes at least 12 bytes (two empty strings and the flags).
      if (count > r.left() / 12) return std::unexpected(wire_error("NAME count beyond the packet"));
      // After the count check, this reservation is bounded by a twelfth of the body's size.
      n.entries.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        NameEntry e;
        if (!r.str(e.filename) || !r.str(e.longname) || !r.attrs(e.attrs))
          return std::unexpected(wire_error("NAME entry cut short"));
        n.entries.push_back(std::move(e));
      }
      if (auto e = trailing()) return std::unexpected(*e);
      return n;
    }
    case PacketType::Attrs: {
      AttrsReply a{id, {}};
      if (!r.attrs(a.attrs)) return std::unexpected(wire_error("ATTRS cut short"));
      if (auto e = trailing()) return std::unexpected(*e);
      return a;
    }
    // The data is everything after the type byte and the id, unchecked here; the five bytes were
    // just read, so `substr(5)` stays in range, and parsing is left to `decode_limits` or
    // `decode_statvfs`.
    case PacketType::ExtendedReply: return ExtendedReply{id, std::string(body.substr(5))};
    default: return std::unexpected(wire_error("unexpected packet type " + std::to_string(type)));
  }
}

// Four u64 fields in order; bytes after them are ignored, unlike in `decode_reply`.
Result<Limits> decode_limits(std::string_view extended_data) {
  WireReader r(extended_data);
  Limits l;
  if (!r.u64(l.max_packet) || !r.u64(l.max_read) || !r.u64(l.max_write) || !r.u64(l.max_open_handles))
    return std::unexpected(wire_error("limits reply cut short"));
  return l;
}

// Only the first five fields are read and the rest ignored; the block size prefers the fragment
// size and falls back to the block size when it is zero, so bsize 4096 with frsize 0 gives 4096.
Result<Statvfs> decode_statvfs(std::string_view extended_data) {
  // f_bsize, f_frsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree, f_favail, f_fsid, f_flag, f_namemax.
  WireReader r(extended_data);
  std::uint64_t bsize = 0, frsize = 0, blocks = 0;
  Statvfs s;
  if (!r.u64(bsize) || !r.u64(frsize) || !r.u64(blocks) || !r.u64(s.blocks_free) || !r.u64(s.blocks_avail))
    return std::unexpected(wire_error("statvfs reply cut short"));
  s.block_size = frsize != 0 ? frsize : bsize;
  return s;
}

// Reads only the type and id, so any body of five bytes or more yields an id even when it would
// not decode; shorter bodies give nullopt.
std::optional<std::uint32_t> reply_id(std::string_view body) {
  WireReader r(body);
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  if (!r.u8(type) || !r.u32(id)) return std::nullopt;
  return id;
}

// Every alternative of `Reply` has an `id` field, which is what lets the visit compile.
std::uint32_t reply_request_id(const Reply& reply) {
  return std::visit([](const auto& r) { return r.id; }, reply);
}

// Codes index the table directly; anything past its nine names becomes, for example, "Unknown
// status 12".
std::string status_name(std::uint32_t code) {
  static constexpr const char* kNames[] = {
      "Ok",          "Eof",           "No such file",    "Permission denied",    "Failure",
      "Bad message", "No connection", "Connection lost", "Operation unsupported"};
  if (code < std::size(kNames)) return kNames[code];
  return "Unknown status " + std::to_string(code);
}

namespace {

// Case folding covers ASCII letters only; every other byte must match exactly.
bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::string_view kNoSuchFileText = "No such file or directory";
constexpr std::string_view kPermissionDeniedText = "Permission denied";

}  // namespace

// Trailing spaces, newlines and dots are trimmed, and a message that then just repeats the status
// name ignoring case is dropped. A NoSuchFile status saying "No such file." becomes "No such file
// or directory", while "no such path" becomes "No such file: no such path"; a Failure's message
// stands alone, and an empty one gives `kGenericFailure`.
std::string status_text(const StatusReply& status) {
  const std::string name = status_name(status.code);
  std::string_view message = status.message;
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' || message.back() == '.'))
    message.remove_suffix(1);
  const bool says_more = !message.empty() && !same_letters(message, name);
  if (says_more) return status.code == kStatusFailure ? std::string(message) : name + ": " + std::string(message);
  switch (status.code) {
    case kStatusNoSuchFile: return std::string(kNoSuchFileText);
    case kStatusPermissionDenied: return std::string(kPermissionDeniedText);
    case kStatusFailure: return kGenericFailure;
    default: return name;
  }
}

// Matches both wordings `status_text` gives a NoSuchFile status: the fixed text, or the status
// name, a colon and the server's message.
bool is_no_such_file_text(std::string_view text) {
  return text == kNoSuchFileText || text.starts_with(status_name(kStatusNoSuchFile) + ": ");
}

bool is_permission_denied_text(std::string_view text) {
  // The status name and the fixed text are the same words here, so one constant covers both
  // wordings.
  return text == kPermissionDeniedText || text.starts_with(std::string(kPermissionDeniedText) + ": ");
}

void PacketSplitter::feed(std::string_view bytes) {
  // Once broken, later bytes are discarded and `next` keeps returning the same error.
  if (broken_) return;
  // Consumed bytes are dropped before the buffer would grow, so it holds at most one packet and one chunk.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

// Each call yields at most one body (type byte onward, prefix removed), or an empty optional while
// a packet is incomplete, so callers loop until empty after each feed.
Result<std::optional<std::string>> PacketSplitter::next() {
  if (broken_) return std::unexpected(*broken_);
  const std::size_t have = buffer_.size() - start_;
  if (have < 4) return std::optional<std::string>();
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<std::uint8_t>(buffer_[start_ + i]);
  // A zero or oversized length means the framing is lost and the stream cannot be resynchronised,
  // so the splitter stays broken from then on.
  if (length == 0 || length > kMaxPacket) {
    broken_ = IoError::other("SFTP packet of " + std::to_string(length) + " bytes is over the limit of " +
                             std::to_string(kMaxPacket));
    // The zero case overrides the size message built just above.
    if (length == 0) broken_ = IoError::other("empty SFTP packet");
    buffer_.clear();
    start_ = 0;
    return std::unexpected(*broken_);
  }
  // An incomplete body leaves `start_` in place, so the length is read again on the next call.
  if (have - 4 < length) return std::optional<std::string>();
  std::string body = buffer_.substr(start_ + 4, length);
  // Consumed bytes stay in the buffer until a later `feed` compacts it.
  start_ += 4 + length;
  return std::optional<std::string>(std::move(body));
}

}  // namespace corvane::sftp

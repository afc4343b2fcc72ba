// SFTP packets byte for byte: every request against its known encoding, every reply kind decoded, malformed
// replies refused, and the stream cut into packets however the bytes arrive.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "volumes/remote/sftp_provider.hpp"
#include "volumes/remote/sftp_wire.hpp"

namespace corvane::sftp_wire_test {

using namespace corvane::sftp;

// Hex with spaces for reading; spaces are skipped.
std::string unhex(std::string_view text) {
  std::string out;
  // `high` holds the first digit of a pair, or -1 while waiting for one; two digits make one byte,
  // so "2f" gives 2 * 16 + 15 = 47, and a lone trailing digit is dropped.
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    // Only digits and lowercase letters are read: anything above '9' is taken as a letter counted
    // from 'a'.
    const int v = c <= '9' ? c - '0' : c - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Two lowercase digits per byte with no spaces, so a mismatch prints as readable text; the byte
// 0x2f gives "2f".
std::string hex_text(std::string_view s) {
  std::string out;
  const char* digits = "0123456789abcdef";
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// An SFTP string: a big-endian 32-bit length and then the bytes, so str("f") gives 00 00 00 01 66.
std::string str(std::string_view s) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(s.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(s);
  return out;
}

// One request case: `what` names it when it fails, `packet` is the encoder's output, and
// `expected` is the whole framed packet with its length prefix.
struct EncodeCase {
  const char* what;
  std::string packet;
  std::string expected;
};

TEST(SftpWire, RequestsEncodeByteForByte) {
  // Each expected packet starts with its length, which counts the type byte and everything after
  // it but not the four length bytes: INIT is 1 + 4 = 5. OPEN to "/a" is 1 + 4 + 6 + 4 + 4 = 19,
  // that is 0x13. Its flags 0x1a are write 0x02, create 0x08 and truncate 0x10. A mode adds
  // attribute flag 4, then 0644 as 0x1a4. READ's 64-bit offset 0x100000002 is written as the two
  // halves 00000001 00000002.
  const EncodeCase cases[] = {
      {"INIT", encode_init(3), unhex("00000005 01 00000003")},
      {"OPEN", encode_open(1, "/a", kOpenWrite | kOpenCreate | kOpenTruncate),
       unhex("00000013 03 00000001 00000002 2f61 0000001a 00000000")},
      {"OPEN with a mode", encode_open(1, "/a", kOpenRead, Attrs{.permissions = 0644}),
       unhex("00000017 03 00000001 00000002 2f61 00000001 00000004 000001a4")},
      {"CLOSE", encode_close(2, "h"), unhex("0000000a 04 00000002 00000001 68")},
      {"READ", encode_read(3, "h", 0x100000002ULL, 0x8000),
       unhex("00000016 05 00000003 00000001 68 0000000100000002 00008000")},
      {"WRITE", encode_write(4, "h", 5, "xyz"),
       unhex("00000019 06 00000004 00000001 68 0000000000000005 00000003 78797a")},
      {"LSTAT", encode_lstat(5, "/p"), unhex("0000000b 07 00000005 00000002 2f70")},
      {"FSTAT", encode_fstat(6, "h"), unhex("0000000a 08 00000006 00000001 68")},
      {"OPENDIR", encode_opendir(7, "/d"), unhex("0000000b 0b 00000007 00000002 2f64")},
      {"READDIR", encode_readdir(8, "h"), unhex("0000000a 0c 00000008 00000001 68")},
      {"REMOVE", encode_remove(9, "/f"), unhex("0000000b 0d 00000009 00000002 2f66")},
      {"MKDIR", encode_mkdir(10, "/m"), unhex("0000000f 0e 0000000a 00000002 2f6d 00000000")},
      {"RMDIR", encode_rmdir(11, "/m"), unhex("0000000b 0f 0000000b 00000002 2f6d")},
      {"RENAME", encode_rename(12, "/a", "/b"), unhex("00000011 12 0000000c 00000002 2f61 00000002 2f62")},
      {"READLINK", encode_readlink(13, "/l"), unhex("0000000b 13 0000000d 00000002 2f6c")},
      // The target first, then the link's own path.
      {"SYMLINK", encode_symlink(14, "t", "/l"), unhex("00000010 14 0000000e 00000001 74 00000002 2f6c")},
      {"fsync", encode_fsync(15, "h"),
       unhex("0000001f c8 0000000f 00000011 6673796e63406f70656e7373682e636f6d 00000001 68")},
      {"limits", encode_limits(16), unhex("0000001b c8 00000010 00000012 6c696d697473406f70656e7373682e636f6d")},
      {"REALPATH", encode_realpath(17, "/p"), unhex("0000000b 10 00000011 00000002 2f70")},
      {"STAT", encode_stat(18, "/p"), unhex("0000000b 11 00000012 00000002 2f70")},
      {"FSETSTAT with a mode", encode_fsetstat(19, "h", Attrs{.permissions = 0640}),
       unhex("00000012 0a 00000013 00000001 68 00000004 000001a0")},
      {"posix-rename", encode_posix_rename(20, "/a", "/b"),
       unhex("0000002d c8 00000014 00000018") + "posix-rename@openssh.com" + unhex("00000002 2f61 00000002 2f62")},
      {"statvfs", encode_statvfs(21, "/d"),
       unhex("00000022 c8 00000015 00000013") + "statvfs@openssh.com" + unhex("00000002 2f64")},
      // Raw bytes pass unchanged, NUL and invalid UTF-8 included.
      {"raw name", encode_lstat(1, std::string("\xff\0x", 3)), unhex("0000000c 07 00000001 00000003 ff0078")},
  };
  // Comparing hex text instead of raw strings makes a failure print both packets legibly, and
  // `c.what` says which request it was.
  for (const auto& c : cases) EXPECT_EQ(hex_text(c.packet), hex_text(c.expected)) << c.what;
}

TEST(SftpWire, VersionCarriesItsExtensions) {
  // A VERSION body: type 2, version 3, then pairs of strings, each an extension name followed by
  // its version text.
  const std::string body = unhex("02 00000003") + str("limits@openssh.com") + str("1") + str("fsync@openssh.com") +
                           str("1") + str("statvfs@openssh.com") + str("2");
  auto version = decode_version(body);
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(version->version, 3u);
  ASSERT_EQ(version->extensions.size(), 3u);
  EXPECT_TRUE(has_sftp_extension(version->extensions, "limits@openssh.com", "1"));
  EXPECT_TRUE(has_sftp_extension(version->extensions, "statvfs@openssh.com", "2"));
  // The version text must match exactly.
  EXPECT_FALSE(has_sftp_extension(version->extensions, "statvfs@openssh.com", "1"));
  EXPECT_FALSE(has_sftp_extension(version->extensions, "hardlink@openssh.com", "1"));

  // Three refusals: a version number cut to three bytes, a name whose data string is missing, and
  // a body whose type is 0x65 (STATUS) rather than VERSION.
  EXPECT_FALSE(decode_version(unhex("02 000000")));
  EXPECT_FALSE(decode_version(unhex("02 00000003") + str("name")));  // a name without its data
  EXPECT_FALSE(decode_version(unhex("65 00000003")));
}

TEST(SftpWire, RepliesDecode) {
  {
    // STATUS with id 7 and code 2, then a message and an empty language string. Because "no file"
    // does not repeat the status name, the text joins the two.
    auto reply = decode_reply(unhex("65 00000007 00000002") + str("no file") + str(""));
    ASSERT_TRUE(reply);
    const auto& status = std::get<StatusReply>(*reply);
    EXPECT_EQ(status.id, 7u);
    EXPECT_EQ(status.code, kStatusNoSuchFile);
    EXPECT_EQ(status_text(status), "No such file: no file");
  }
  {
    // Old servers send the code alone.
    auto reply = decode_reply(unhex("65 00000007 00000001"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<StatusReply>(*reply).code, kStatusEof);
  }
  {
    // 0x66 is HANDLE: the id, then the handle as a string.
    auto reply = decode_reply(unhex("66 00000008") + str("h1"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<HandleReply>(*reply).handle, "h1");
  }
  {
    auto reply = decode_reply(unhex("67 00000009") + str("abc"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<DataReply>(*reply).data, "abc");
    // reply_request_id reads the id back out of the decoded variant, whatever its kind.
    EXPECT_EQ(reply_request_id(*reply), 9u);
  }
  {
    // Attribute flags 0xf announce size, uid and gid, permissions, and times. Then come size 10,
    // uid 1, gid 2, mode 0x81a4 (0100644), atime 5 and mtime 100. The second entry's trailing
    // 00000000 is its flag word, so every field stays empty.
    const std::string attrs = unhex("0000000f 000000000000000a 00000001 00000002 000081a4 00000005 00000064");
    auto reply = decode_reply(unhex("68 0000000a 00000002") + str("f") + str("-rw f") + attrs + str("g") + str("") +
                              unhex("00000000"));
    ASSERT_TRUE(reply) << reply.error().message;
    const auto& names = std::get<NameReply>(*reply);
    ASSERT_EQ(names.entries.size(), 2u);
    EXPECT_EQ(names.entries[0].filename, "f");
    EXPECT_EQ(names.entries[0].longname, "-rw f");
    EXPECT_EQ(names.entries[0].attrs,
              (Attrs{.size = 10, .uid = 1, .gid = 2, .permissions = 0100644, .atime = 5, .mtime = 100}));
    EXPECT_EQ(names.entries[1].attrs, Attrs{});
  }
  {
    // Flag 0x80000000 announces extended pairs: a count of 1, then the name "a@b" and the data
    // "x".
    auto reply = decode_reply(unhex("69 0000000b 80000000 00000001") + str("a@b") + str("x"));
    ASSERT_TRUE(reply) << reply.error().message;
    const auto& attrs = std::get<AttrsReply>(*reply).attrs;
    ASSERT_EQ(attrs.extended.size(), 1u);
    EXPECT_EQ(attrs.extended[0].first, "a@b");
  }
  {
    // A limits reply holds four 64-bit numbers: 0x40000 = 262144, 0x3fc00 = 261120 twice, and
    // 0x400 = 1024. A single number is too short and is refused.
    auto reply = decode_reply(unhex("c9 0000000c 0000000000040000 000000000003fc00 000000000003fc00 0000000000000400"));
    ASSERT_TRUE(reply);
    auto limits = decode_limits(std::get<ExtendedReply>(*reply).data);
    ASSERT_TRUE(limits);
    EXPECT_EQ(*limits, (Limits{262144, 261120, 261120, 1024}));
    EXPECT_FALSE(decode_limits(unhex("0000000000040000")));
  }
}

TEST(SftpWire, MalformedRepliesAreRefused) {
  // Every case must fail, and fail as ErrorKind::Other. 0x101 is a 257-byte handle, one past the
  // 256 that is accepted.
  const std::string cases[] = {
      unhex(""),
      unhex("65 000000"),                                        // no id
      unhex("65 00000001"),                                      // STATUS without a code
      unhex("65 00000001 00000004 000000ff 61"),                 // message longer than the packet
      unhex("66 00000001 00000005 6162"),                        // handle cut short
      unhex("66 00000001 00000001 61 00"),                       // trailing byte
      unhex("67 00000001"),                                      // DATA without data
      unhex("68 00000001 ffffffff"),                             // a count no packet can hold
      unhex("68 00000001 00000001 00000000 00000000 00000001"),  // attrs cut short
      unhex("69 00000001 80000000 7fffffff"),                    // extended pairs beyond the packet
      unhex("02 00000003"),                                      // VERSION is no reply
      unhex("6a 00000001"),                                      // unknown type
      unhex("66 00000001 00000101") + std::string(257, 'h'),     // handle over 256 bytes
  };
  for (const std::string& body : cases) {
    auto reply = decode_reply(body);
    EXPECT_FALSE(reply) << hex_text(body);
    if (!reply) {
      EXPECT_EQ(reply.error().kind, ErrorKind::Other);
    }
  }
}

TEST(SftpWire, SplitterCutsAnyPiecesIntoPackets) {
  const std::string a = encode_close(1, "h");
  const std::string b = encode_write(2, "h", 0, std::string(1000, 'x'));
  const std::string c = encode_init();
  const std::string stream = a + b + c;
  // Piece sizes of 1, 3 and 7 bytes split headers and bodies at awkward places, and the whole
  // stream at once puts three packets in one feed.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    PacketSplitter splitter;
    std::vector<std::string> bodies;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      splitter.feed(std::string_view(stream).substr(at, piece));
      for (;;) {
        // `next` is an expected holding an optional: an error means a broken stream, and an empty
        // optional means it needs more bytes, which ends the inner loop until the next feed.
        auto next = splitter.next();
        ASSERT_TRUE(next);
        if (!*next) break;
        bodies.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(bodies.size(), 3u) << piece;
    // Bodies come without their four length bytes, hence substr(4); a zero `buffered()` means
    // nothing is left over after the last packet.
    EXPECT_EQ(bodies[0], a.substr(4));
    EXPECT_EQ(bodies[1], b.substr(4));
    EXPECT_EQ(bodies[2], c.substr(4));
    EXPECT_EQ(splitter.buffered(), 0u);
  }
}

TEST(SftpWire, SplitterRefusesALengthOverTheLimitWithoutWaitingForIt) {
  {
    PacketSplitter splitter;
    // 0x40000 = 262144 is the largest length accepted: with one body byte present the splitter
    // reports "need more" rather than an error.
    splitter.feed(unhex("00040000 67"));  // exactly the limit: waits for the rest
    auto next = splitter.next();
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);
  }
  // One past the limit, the largest length, and zero are all refused from the four header bytes
  // alone. The buffer is emptied, and later valid bytes do not revive the stream.
  for (const char* header : {"00040001", "ffffffff", "00000000"}) {
    PacketSplitter splitter;
    splitter.feed(unhex(header));
    auto next = splitter.next();
    ASSERT_FALSE(next) << header;
    EXPECT_EQ(splitter.buffered(), 0u);
    // A broken stream stays broken.
    splitter.feed(encode_init());
    EXPECT_FALSE(splitter.next());
  }
}

// A status reads like the system's own texts: a message that only repeats the status's name (OpenSSH's server
// sends nothing else) is never shown twice, and a Failure's own reason stands alone.
TEST(SftpWire, StatusTexts) {
  struct Case {
    std::uint32_t code;
    const char* message;
    std::string expected;
  };
  // As these cases show, an empty Failure message, or one that only repeats the name (even in
  // another case or with a full stop), becomes kGenericFailure. A known name maps to the system's
  // wording ("No such file or directory"), and other messages are appended after the name.
  const Case cases[] = {
      {kStatusFailure, "Failure", kGenericFailure},
      {kStatusFailure, "", kGenericFailure},
      {kStatusFailure, "failure.", kGenericFailure},
      {kStatusFailure, "No space left on device", "No space left on device"},
      {kStatusNoSuchFile, "No such file", "No such file or directory"},
      {kStatusNoSuchFile, "no file", "No such file: no file"},
      {kStatusPermissionDenied, "Permission denied", "Permission denied"},
      {kStatusPermissionDenied, "read-only share", "Permission denied: read-only share"},
      {5, "Bad message", "Bad message"},
      {8, "Operation unsupported", "Operation unsupported"},
      {42, "", "Unknown status 42"},
  };
  for (const auto& c : cases) {
    StatusReply status{1, c.code, c.message, ""};
    EXPECT_EQ(status_text(status), c.expected) << c.code << " " << c.message;
  }
  // Both the bare text and the text with an appended reason count as permission denied.
  EXPECT_TRUE(is_permission_denied_text("Permission denied"));
  EXPECT_TRUE(is_permission_denied_text("Permission denied: read-only share"));
  EXPECT_FALSE(is_permission_denied_text(kGenericFailure));
  EXPECT_TRUE(is_no_such_file_text("No such file or directory"));
  EXPECT_FALSE(is_no_such_file_text("Permission denied"));
}

TEST(SftpWire, StatvfsReplyDecodes) {
  std::string data;
  // Eleven big-endian 64-bit fields; the decoded Statvfs keeps the second, fourth and fifth (1024,
  // 30, 20). 39 bytes cuts the fifth field short and is refused.
  for (std::uint64_t v : {4096ull, 1024ull, 1000ull, 30ull, 20ull, 5ull, 4ull, 3ull, 9ull, 0ull, 255ull})
    for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<char>((v >> shift) & 0xff));
  auto s = decode_statvfs(data);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(*s, (Statvfs{1024, 30, 20}));
  EXPECT_FALSE(decode_statvfs(data.substr(0, 39)));
}

TEST(SftpWire, StatusNames) {
  const char* names[] = {"Ok",          "Eof",           "No such file",    "Permission denied",    "Failure",
                         "Bad message", "No connection", "Connection lost", "Operation unsupported"};
  // Codes 0 to 8 have names, and any other code is reported with its number.
  for (std::uint32_t code = 0; code < 9; ++code) EXPECT_EQ(status_name(code), names[code]);
  EXPECT_EQ(status_name(9), "Unknown status 9");
}

struct ModeCase {
  std::optional<std::uint32_t> mode;
  bool is_dir;
  bool is_symlink;
};

TEST(SftpWire, FileTypeComesFromTheWholeTypeField) {
  // The type must match the whole 0170000 field. A socket (0140000) has the folder's 0040000 bit
  // set and yet is not a folder; a block device (0060000) also holds that bit. A missing mode
  // makes the entry neither a folder nor a link.
  const ModeCase cases[] = {
      {0040755, true, false},   // folder
      {0100644, false, false},  // file
      {0120777, false, true},   // symbolic link
      {0140755, false, false},  // socket: shares the folder's bit and the link's bits
      {0060644, false, false},  // block device: holds the folder's bit
      {0020644, false, false},  // character device
      {0010644, false, false},  // fifo
      {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    const Attrs attrs{.permissions = c.mode};
    EXPECT_EQ(attrs_is_dir(attrs), c.is_dir) << (c.mode ? *c.mode : 0);
    EXPECT_EQ(attrs_is_symlink(attrs), c.is_symlink) << (c.mode ? *c.mode : 0);
    // sftp_metadata must agree with the two predicates for every mode.
    const Metadata m = sftp_metadata(attrs);
    EXPECT_EQ(m.is_dir, c.is_dir);
    EXPECT_EQ(m.is_symlink, c.is_symlink);
  }
}

TEST(SftpWire, MetadataMapsTimeAndSize) {
  // Empty attributes give default metadata. `modified` is the mtime as decimal text (100 becomes
  // "100"), the atime of 7 does not appear in it, and `dev` stays empty.
  const Metadata none = sftp_metadata(Attrs{});
  EXPECT_EQ(none, Metadata{});
  const Metadata some = sftp_metadata(Attrs{.size = 42, .permissions = 0100644, .atime = 7, .mtime = 100});
  EXPECT_EQ(some.modified, std::optional<std::string>("100"));
  EXPECT_EQ(some.size, 42u);
  EXPECT_FALSE(some.dev);
}

}  // namespace corvane::sftp_wire_test

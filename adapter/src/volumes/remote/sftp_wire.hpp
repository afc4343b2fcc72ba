#pragma once
// SFTP version 3 packets: what the client sends and what it reads back. Pure byte work, no I/O, so the session,
// the tests and the fuzz target share it.
//
// Framing: every packet is a big-endian uint32 length, then that many bytes: a type byte and its fields. Strings
// are a uint32 length and the bytes. Requests carry a uint32 id that the reply repeats. Paths and names are raw
// bytes, sent and kept as they stand.
//
// Extensions of OpenSSH's server this client speaks: fsync@openssh.com (sync a file handle), limits@openssh.com
// (the server's packet, read, write and handle limits), posix-rename@openssh.com (rename(2): replaces an existing
// target in one step, where plain RENAME refuses one) and statvfs@openssh.com (a file system's free space). SYMLINK carries the target first and the link path second,
// the order OpenSSH's server reads them in (the draft names them the other way round).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace corvane::sftp {

// The largest packet (the length field's value) either side sends or accepts. A longer length from the server is
// a protocol error, never an allocation.
inline constexpr std::uint32_t kMaxPacket = 262144;
// The largest READ without a server limit: a DATA reply's type, id and length fields take 9 bytes of the packet.
inline constexpr std::uint32_t kDefaultReadSize = kMaxPacket - 9;
// A WRITE's fields besides the handle and the data: type 1, id 4, handle length 4, offset 8, data length 4.
inline constexpr std::uint32_t kWriteOverhead = 21;

enum class PacketType : std::uint8_t {
  Init = 1,
  Version = 2,
  Open = 3,
  Close = 4,
  Read = 5,
  Write = 6,
  Lstat = 7,
  Fstat = 8,
  Setstat = 9,
  Fsetstat = 10,
  Opendir = 11,
  Readdir = 12,
  Remove = 13,
  Mkdir = 14,
  Rmdir = 15,
  Realpath = 16,
  Stat = 17,
  Rename = 18,
  Readlink = 19,
  Symlink = 20,
  Status = 101,
  Handle = 102,
  Data = 103,
  Name = 104,
  Attrs = 105,
  Extended = 200,
  ExtendedReply = 201,
};

// OPEN flags.
inline constexpr std::uint32_t kOpenRead = 0x01;
inline constexpr std::uint32_t kOpenWrite = 0x02;
inline constexpr std::uint32_t kOpenAppend = 0x04;
inline constexpr std::uint32_t kOpenCreate = 0x08;
inline constexpr std::uint32_t kOpenTruncate = 0x10;
inline constexpr std::uint32_t kOpenExclusive = 0x20;

// ATTRS flags.
inline constexpr std::uint32_t kAttrSize = 0x00000001;
inline constexpr std::uint32_t kAttrUidGid = 0x00000002;
inline constexpr std::uint32_t kAttrPermissions = 0x00000004;
inline constexpr std::uint32_t kAttrAcModTime = 0x00000008;
inline constexpr std::uint32_t kAttrExtended = 0x80000000;

// STATUS codes.
inline constexpr std::uint32_t kStatusOk = 0;
inline constexpr std::uint32_t kStatusEof = 1;
inline constexpr std::uint32_t kStatusNoSuchFile = 2;
inline constexpr std::uint32_t kStatusPermissionDenied = 3;
inline constexpr std::uint32_t kStatusFailure = 4;

struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime;
  std::optional<std::uint32_t> mtime;
  std::vector<std::pair<std::string, std::string>> extended;
  friend bool operator==(const Attrs&, const Attrs&) = default;
};

// The file-type bits of a mode, not single bits: a socket (0140000) shares a bit with a folder (0040000) and a
// block device (0060000) holds it too, so only the whole field tells them apart.
inline constexpr std::uint32_t kModeTypeMask = 0170000;
inline constexpr std::uint32_t kModeDirectory = 0040000;
inline constexpr std::uint32_t kModeSymlink = 0120000;
bool attrs_is_dir(const Attrs& attrs);
bool attrs_is_symlink(const Attrs& attrs);

using ExtensionList = std::vector<std::pair<std::string, std::string>>;

// Whether the server's VERSION announced `name` with exactly the version text `version`.
bool has_sftp_extension(const ExtensionList& extensions, std::string_view name, std::string_view version);

// --- Requests: each returns the whole packet, length field included. ---
std::string encode_init(std::uint32_t version = 3);
std::string encode_open(std::uint32_t id, std::string_view path, std::uint32_t pflags, const Attrs& attrs = {});
std::string encode_close(std::uint32_t id, std::string_view handle);
std::string encode_read(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t length);
std::string encode_write(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::string_view data);
std::string encode_lstat(std::uint32_t id, std::string_view path);
std::string encode_fstat(std::uint32_t id, std::string_view handle);
std::string encode_opendir(std::uint32_t id, std::string_view path);
std::string encode_readdir(std::uint32_t id, std::string_view handle);
std::string encode_remove(std::uint32_t id, std::string_view path);
std::string encode_mkdir(std::uint32_t id, std::string_view path, const Attrs& attrs = {});
std::string encode_rmdir(std::uint32_t id, std::string_view path);
std::string encode_rename(std::uint32_t id, std::string_view from, std::string_view to);
std::string encode_readlink(std::uint32_t id, std::string_view path);
std::string encode_symlink(std::uint32_t id, std::string_view target, std::string_view link);
std::string encode_extended(std::uint32_t id, std::string_view name, std::string_view fields = {});
std::string encode_fsync(std::uint32_t id, std::string_view handle);  // fsync@openssh.com
std::string encode_limits(std::uint32_t id);                          // limits@openssh.com
std::string encode_realpath(std::uint32_t id, std::string_view path);
std::string encode_stat(std::uint32_t id, std::string_view path);
std::string encode_fsetstat(std::uint32_t id, std::string_view handle, const Attrs& attrs);
std::string encode_posix_rename(std::uint32_t id, std::string_view from, std::string_view to);
std::string encode_statvfs(std::uint32_t id, std::string_view path);  // statvfs@openssh.com

// --- Replies: `body` is one packet without its length field (type byte first). ---
struct Version {
  std::uint32_t version = 0;
  ExtensionList extensions;
};
struct StatusReply {
  std::uint32_t id = 0;
  std::uint32_t code = 0;
  std::string message;
  std::string language;
};
struct HandleReply {
  std::uint32_t id = 0;
  std::string handle;
};
struct DataReply {
  std::uint32_t id = 0;
  std::string data;
};
struct NameEntry {
  std::string filename;
  std::string longname;
  Attrs attrs;
};
struct NameReply {
  std::uint32_t id = 0;
  std::vector<NameEntry> entries;
};
struct AttrsReply {
  std::uint32_t id = 0;
  Attrs attrs;
};
struct ExtendedReply {
  std::uint32_t id = 0;
  std::string data;  // the extension's own fields
};
using Reply = std::variant<StatusReply, HandleReply, DataReply, NameReply, AttrsReply, ExtendedReply>;

// What limits@openssh.com answers; 0 means "no limit given".
struct Limits {
  std::uint64_t max_packet = 0;
  std::uint64_t max_read = 0;
  std::uint64_t max_write = 0;
  std::uint64_t max_open_handles = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
};

// What statvfs@openssh.com answers (the fields of statvfs(3) a client needs).
struct Statvfs {
  std::uint64_t block_size = 0;     // f_frsize: the unit of the block counts
  std::uint64_t blocks_free = 0;    // f_bfree
  std::uint64_t blocks_avail = 0;   // f_bavail: free blocks an unprivileged user may take
  friend bool operator==(const Statvfs&, const Statvfs&) = default;
};

Result<Version> decode_version(std::string_view body);
Result<Reply> decode_reply(std::string_view body);
Result<Limits> decode_limits(std::string_view extended_data);
Result<Statvfs> decode_statvfs(std::string_view extended_data);
// The id of a reply, without decoding the rest; empty for a packet too short to carry one.
std::optional<std::uint32_t> reply_id(std::string_view body);
std::uint32_t reply_request_id(const Reply& reply);

// "Ok", "Eof", "No such file", ... by status code; "Unknown status {code}" beyond the nine known ones.
std::string status_name(std::uint32_t code);
// A failed status as a sentence that reads like the system's own texts. Servers such as OpenSSH's send only the
// status's name as the message ("Failure"), so the name is never repeated:
// - a message that says more than the name: "{name}: {message}", except for Failure, whose name adds nothing
//   ("No space left on device");
// - a message that is empty or only the name: "No such file or directory", "Permission denied",
//   kGenericFailure for Failure, the name alone for the rest.
std::string status_text(const StatusReply& status);
inline constexpr const char* kGenericFailure = "the server could not carry out the request (it gave no reason)";
// Whether a status text came from a status that says the file or a folder of its path is missing / that access
// was refused, whichever way the server worded it.
bool is_no_such_file_text(std::string_view text);
bool is_permission_denied_text(std::string_view text);

// Cuts a byte stream into packets: bytes go in in any pieces, whole packet bodies come out in order.
class PacketSplitter {
 public:
  void feed(std::string_view bytes);
  // The next whole packet's body; empty when more bytes are needed; an error for a length of 0 or over kMaxPacket
  // (after which the stream cannot be trusted: the splitter keeps returning it).
  Result<std::optional<std::string>> next();
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  std::optional<IoError> broken_;
};

}  // namespace corvane::sftp

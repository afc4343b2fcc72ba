/*
 * Reads plan operations, SSH proxy settings, capability tokens and payloads, path scopes and
 * protocols from parsed Node trees through the strict readers, and writes ExecutionOp back as a
 * boost object. Enum values and their wire names are linked only by position in the constant
 * arrays, so each array must list its names in the enum's declaration order. Each read_into fills
 * its record or returns the first error, and the static decode methods wrap them through
 * decode_record. SshProxyConfig is read in two steps: the "kind" tag is found first, then the same
 * object is read as the chosen variant.
 */
#include "json/shared_records.hpp"

#include <array>

namespace corvane::rpc {

namespace {

using json::opt;
using json::ReadResult;
using json::req;

// Index 2 is ExecutionOpType::remove, whose wire name is "delete".
constexpr std::array<std::string_view, 5> kOpTypeNames = {"move", "copy", "delete", "mkdir", "write"};
constexpr std::array<std::string_view, 2> kProxyKinds = {"socks5", "jumpHost"};
constexpr std::array<std::string_view, 2> kScopeModes = {"exact", "subtree"};
constexpr std::array<std::string_view, 4> kProtocolNames = {"sftp", "webdav", "smb", "s3"};

template <class Enum, std::size_t N>
ReadResult read_enum(const json::Node& node, const std::array<std::string_view, N>& names, Enum& out) {
  // read_variant yields the position of the name in the array, and that position becomes the enum
  // value.
  auto index = json::read_variant(node, names);
  // On error, out is left as it was.
  if (!index) return std::move(index.error());
  out = static_cast<Enum>(*index);
  return std::nullopt;
}

// Absent values become null, so the key is still written.
boost::json::value opt_text(const std::optional<std::string>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

}  // namespace

std::string_view execution_op_type_name(ExecutionOpType type) {
  return kOpTypeNames[static_cast<std::size_t>(type)];
}

std::string_view remote_protocol_name(RemoteProtocol protocol) {
  return kProtocolNames[static_cast<std::size_t>(protocol)];
}

// ---- Nested records ----

ReadResult read_into(const json::Node& node, ExecutionOpType& out) {
  return read_enum(node, kOpTypeNames, out);
}

ReadResult read_into(const json::Node& node, ExecutionOp& out) {
  // id and type go through req, and the four std::optional members go through opt.
  return json::read_struct(node, "ExecutionOp", "struct ExecutionOp with 6 elements", req("id", out.id),
                           req("type", out.type), opt("source", out.source), opt("dest", out.dest),
                           opt("excludePaths", out.exclude_paths), opt("content", out.content));
}

// Keys are added in wire order; each absent optional member is written as null rather than left
// out.
boost::json::object to_json(const ExecutionOp& op) {
  boost::json::object o;
  o["id"] = op.id;
  o["type"] = execution_op_type_name(op.type);
  o["source"] = opt_text(op.source);
  o["dest"] = opt_text(op.dest);
  if (op.exclude_paths) {
    boost::json::array paths;
    for (const auto& p : *op.exclude_paths) paths.emplace_back(p);
    o["excludePaths"] = std::move(paths);
  } else {
    o["excludePaths"] = nullptr;
  }
  o["content"] = opt_text(op.content);
  return o;
}

ReadResult read_into(const json::Node& node, SshProxyConfig& out) {
  // Anything but an object is rejected before the tag is looked for.
  if (node.kind != json::Kind::object) return json::invalid_type(node, "internally tagged enum SshProxyConfig");
  const json::Node* tag = nullptr;
  for (const auto& m : node.members) {
    if (m.key != "kind") continue;
    // A second "kind" fails at the position of its own key, before any variant is read.
    if (tag) return json::duplicate_field("kind", m.key_end);
    tag = &m.value;
  }
  // The error points at the end of the object that lacks the tag.
  if (!tag) return json::missing_field("kind", node.end);
  auto kind = json::read_variant(*tag, kProxyKinds);
  if (!kind) return std::move(kind.error());
  // `kind` is not among the variant's keys, so the struct reader skips it like any unknown key.
  if (*kind == 0) {
    Socks5Proxy p;
    // The whole object is read again, this time as a Socks5Proxy.
    if (auto e = json::read_struct(node, "Socks5Proxy", "", req("host", p.host), req("port", p.port))) return e;
    // out.proxy is replaced only after the variant has been read without error.
    out.proxy = std::move(p);
  } else {
    JumpHostProxy p;
    if (auto e = json::read_struct(node, "JumpHostProxy", "", req("host", p.host), req("port", p.port),
                                   req("username", p.username), opt("password", p.password),
                                   opt("private_key", p.private_key),
                                   opt("private_key_passphrase", p.private_key_passphrase)))
      return e;
    // The proxy is stored only after every required jump-host key has been read.
    out.proxy = std::move(p);
  }
  return std::nullopt;
}

ReadResult read_into(const json::Node& node, CapabilityPermissions& out) {
  // All six permission flags are required; none defaults to false when absent.
  return json::read_struct(node, "CapabilityPermissions", "struct CapabilityPermissions with 6 elements",
                           req("index", out.index), req("browse", out.browse), req("view", out.view),
                           req("stage", out.stage), req("executeMove", out.execute_move),
                           req("executeDelete", out.execute_delete));
}

ReadResult read_into(const json::Node& node, CapabilityPayload& out) {
  // Wire keys are camelCase here, unlike the snake_case keys inside a proxy.
  return json::read_struct(node, "CapabilityPayload", "struct CapabilityPayload with 4 elements",
                           req("teamId", out.team_id), req("memberId", out.member_id),
                           req("permissions", out.permissions), req("expiresAt", out.expires_at));
}

ReadResult read_into(const json::Node& node, CapabilityToken& out) {
  return json::read_struct(node, "CapabilityToken", "struct CapabilityToken with 2 elements",
                           req("payload", out.payload), req("signature", out.signature));
}

ReadResult read_into(const json::Node& node, PathScopeMode& out) {
  return read_enum(node, kScopeModes, out);
}

ReadResult read_into(const json::Node& node, PathScopeClaim& out) {
  return json::read_struct(node, "PathScopeClaim", "struct PathScopeClaim with 2 elements", req("path", out.path),
                           req("mode", out.mode));
}

ReadResult read_into(const json::Node& node, RemoteProtocol& out) {
  return read_enum(node, kProtocolNames, out);
}

// Each decode below is a thin wrapper that turns the reader's error into its message text.
Decoded<ExecutionOp> ExecutionOp::decode(const json::Node& value) {
  return decode_record<ExecutionOp>(value);
}
Decoded<SshProxyConfig> SshProxyConfig::decode(const json::Node& value) {
  return decode_record<SshProxyConfig>(value);
}
Decoded<CapabilityPermissions> CapabilityPermissions::decode(const json::Node& value) {
  return decode_record<CapabilityPermissions>(value);
}
Decoded<CapabilityPayload> CapabilityPayload::decode(const json::Node& value) {
  return decode_record<CapabilityPayload>(value);
}
// Parses the payload text itself rather than an already parsed Node.
Decoded<CapabilityPayload> CapabilityPayload::decode_text(std::string_view text) {
  return json::decode_text<CapabilityPayload>(text);
}
Decoded<CapabilityToken> CapabilityToken::decode(const json::Node& value) {
  return decode_record<CapabilityToken>(value);
}
Decoded<PathScopeClaim> PathScopeClaim::decode(const json::Node& value) {
  return decode_record<PathScopeClaim>(value);
}

}  // namespace corvane::rpc

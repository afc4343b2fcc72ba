/*
 * Decoders for the API's params records and the records nested in them. Each record has a
 * `read_into` that hands its fields to `json::read_struct` as `req` or `opt` bindings. Its
 * `decode` goes through `decode_record`, which keeps only the reader's message. Enums are read and
 * named through the constant name tables, where a name's position is the enumerator's value. So a
 * table and its enum must list the same names in the same order. `to_json` writes an `ExecutionOp`
 * back out with every key present.
 */
#include "rpc_params.hpp"

#include <array>

namespace corvane::rpc {

namespace {

using json::opt;
using json::ReadResult;
using json::req;

// Starts from a value-initialized record, so an optional key left absent keeps the member's
// default (an `IndexScanParams` without `maxDepth` keeps 64). The matching `read_into` is found by
// argument lookup. On failure only the message text is returned.
template <class T>
Decoded<T> decode_record(const json::Node& node) {
  T value{};
  if (auto e = read_into(node, value)) return std::unexpected(std::move(e->message));
  return value;
}

// Order must match the enumerators, because `read_enum` casts the position and the name functions
// index by value: "delete" sits at 2, which is `ExecutionOpType::remove`.
constexpr std::array<std::string_view, 5> kOpTypeNames = {"move", "copy", "delete", "mkdir", "write"};
constexpr std::array<std::string_view, 2> kProxyKinds = {"socks5", "jumpHost"};
constexpr std::array<std::string_view, 2> kScopeModes = {"exact", "subtree"};
constexpr std::array<std::string_view, 4> kProtocolNames = {"sftp", "webdav", "smb", "s3"};

// `read_variant` gives the position of the matching name, and that position becomes the
// enumerator: "subtree" gives 1, which is `PathScopeMode::subtree`. `out` is untouched when the
// name matches none.
template <class Enum, std::size_t N>
ReadResult read_enum(const json::Node& node, const std::array<std::string_view, N>& names, Enum& out) {
  auto index = json::read_variant(node, names);
  if (!index) return std::move(index.error());
  out = static_cast<Enum>(*index);
  return std::nullopt;
}

// An absent value becomes an explicit JSON null rather than a missing key.
boost::json::value opt_text(const std::optional<std::string>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

}  // namespace

// `type` must be one of the five enumerators, since its value is used directly as the table index.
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
  // `id` and `type` must be present, and `type` goes through the `ExecutionOpType` reader and its
  // name table. The other four may be absent.
  return json::read_struct(node, "ExecutionOp", "struct ExecutionOp with 6 elements", req("id", out.id),
                           req("type", out.type), opt("source", out.source), opt("dest", out.dest),
                           opt("excludePaths", out.exclude_paths), opt("content", out.content));
}

boost::json::object to_json(const ExecutionOp& op) {
  boost::json::object o;
  o["id"] = op.id;
  o["type"] = execution_op_type_name(op.type);
  o["source"] = opt_text(op.source);
  o["dest"] = opt_text(op.dest);
  // Absent paths become null, while a present but empty list stays `[]`, so the two cases remain
  // distinct on the wire.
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
  // Only the object form is accepted. Before any variant field is read, the members are scanned
  // once for `kind`. A second `kind` fails at that key's end, and no `kind` at all fails at the
  // object's end.
  if (node.kind != json::Kind::object) return json::invalid_type(node, "internally tagged enum SshProxyConfig");
  const json::Node* tag = nullptr;
  for (const auto& m : node.members) {
    if (m.key != "kind") continue;
    if (tag) return json::duplicate_field("kind", m.key_end);
    tag = &m.value;
  }
  if (!tag) return json::missing_field("kind", node.end);
  auto kind = json::read_variant(*tag, kProxyKinds);
  if (!kind) return std::move(kind.error());
  // `kind` is not among the variant's keys, so the struct reader skips it like any unknown key.
  if (*kind == 0) {
    // Index 0 is "socks5", which takes only host and port.
    Socks5Proxy p;
    if (auto e = json::read_struct(node, "Socks5Proxy", "", req("host", p.host), req("port", p.port))) return e;
    out.proxy = std::move(p);
  } else {
    // "jumpHost" requires a username. Password, key and passphrase may each be absent.
    JumpHostProxy p;
    if (auto e = json::read_struct(node, "JumpHostProxy", "", req("host", p.host), req("port", p.port),
                                   req("username", p.username), opt("password", p.password),
                                   opt("private_key", p.private_key),
                                   opt("private_key_passphrase", p.private_key_passphrase)))
      return e;
    // `out.proxy` is assigned only after the variant's fields all read, so a failed read leaves it
    // as it was.
    out.proxy = std::move(p);
  }
  return std::nullopt;
}

ReadResult read_into(const json::Node& node, CapabilityPermissions& out) {
  return json::read_struct(node, "CapabilityPermissions", "struct CapabilityPermissions with 6 elements",
                           req("index", out.index), req("browse", out.browse), req("view", out.view),
                           req("stage", out.stage), req("executeMove", out.execute_move),
                           req("executeDelete", out.execute_delete));
}

ReadResult read_into(const json::Node& node, CapabilityPayload& out) {
  // `permissions` is read by the `CapabilityPermissions` reader, which requires all six flags.
  return json::read_struct(node, "CapabilityPayload", "struct CapabilityPayload with 4 elements",
                           req("teamId", out.team_id), req("memberId", out.member_id),
                           req("permissions", out.permissions), req("expiresAt", out.expires_at));
}

ReadResult read_into(const json::Node& node, CapabilityToken& out) {
  // `payload` is taken as plain text. The signature is checked over that text, and its claims are
  // decoded later through `decode_text`.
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

// The nested records' `decode` functions all forward to the shared record template.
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
// Parses the payload string on its own rather than a node already parsed from the request.
Decoded<CapabilityPayload> CapabilityPayload::decode_text(std::string_view text) {
  return json::decode_text<CapabilityPayload>(text);
}
Decoded<CapabilityToken> CapabilityToken::decode(const json::Node& value) {
  return decode_record<CapabilityToken>(value);
}
Decoded<PathScopeClaim> PathScopeClaim::decode(const json::Node& value) {
  return decode_record<PathScopeClaim>(value);
}

// ---- Params records ----

// File-local, yet in this namespace so that the record template above finds them by argument lookup.

static ReadResult read_into(const json::Node& n, PlanIdParams& r) {
  // Each params reader below names its record and passes the description text that `read_struct`
  // receives, followed by the field bindings in wire order.
  return json::read_struct(n, "PlanIdParams", "struct PlanIdParams with 1 element", req("planId", r.plan_id));
}

static ReadResult read_into(const json::Node& n, ListDirParams& r) {
  return json::read_struct(n, "ListDirParams", "struct ListDirParams with 1 element", req("path", r.path));
}

static ReadResult read_into(const json::Node& n, FsSearchParams& r) {
  return json::read_struct(n, "FsSearchParams", "struct FsSearchParams with 2 elements", req("root", r.root),
                           req("query", r.query));
}

static ReadResult read_into(const json::Node& n, FsStatBatchParams& r) {
  return json::read_struct(n, "FsStatBatchParams", "struct FsStatBatchParams with 1 element", req("paths", r.paths));
}

static ReadResult read_into(const json::Node& n, GitStatusParams& r) {
  return json::read_struct(n, "GitStatusParams", "struct GitStatusParams with 1 element", req("path", r.path));
}

// `maxDepth` may be absent, and then the default of 64 stays.
static ReadResult read_into(const json::Node& n, IndexScanParams& r) {
  return json::read_struct(n, "IndexScanParams", "struct IndexScanParams with 2 elements", req("root", r.root),
                           opt("maxDepth", r.max_depth));
}

static ReadResult read_into(const json::Node& n, IndexCancelParams& r) {
  return json::read_struct(n, "IndexCancelParams", "struct IndexCancelParams with 1 element", req("root", r.root));
}

static ReadResult read_into(const json::Node& n, CacheDeleteParams& r) {
  return json::read_struct(n, "CacheDeleteParams", "struct CacheDeleteParams with 1 element", req("root", r.root));
}

static ReadResult read_into(const json::Node& n, OsRevealParams& r) {
  return json::read_struct(n, "OsRevealParams", "struct OsRevealParams with 1 element", req("path", r.path));
}

static ReadResult read_into(const json::Node& n, LogsTailParams& r) {
  // Every key is optional with an empty description, so `{}` decodes to a record with `max_lines`
  // of 500.
  return json::read_struct(n, "LogsTailParams", "", opt("maxLines", r.max_lines));
}

static ReadResult read_into(const json::Node& n, SettingsUpdateParams& r) {
  // All four keys are optional, so a request can change any subset of settings and leave the rest
  // unset.
  return json::read_struct(n, "SettingsUpdateParams", "", opt("mdnsEnabled", r.mdns_enabled),
                           opt("verboseLogging", r.verbose_logging), opt("relayEnabled", r.relay_enabled),
                           opt("updateManifestUrl", r.update_manifest_url));
}

static ReadResult read_into(const json::Node& n, MintScopedTokenParams& r) {
  // `methods` must be present. `ttl_seconds` stays unset when `ttlSeconds` is absent.
  return json::read_struct(n, "MintScopedTokenParams", "struct MintScopedTokenParams with 2 elements",
                           req("methods", r.methods), opt("ttlSeconds", r.ttl_seconds));
}

static ReadResult read_into(const json::Node& n, MeshSetAccountVerifierParams& r) {
  return json::read_struct(n, "MeshSetAccountVerifierParams", "struct MeshSetAccountVerifierParams with 1 element",
                           req("verifierHex", r.verifier_hex));
}

static ReadResult read_into(const json::Node& n, MeshConnectRelayParams& r) {
  // `ticket` is bound to a `json::Node`, so it is kept as sent rather than read into a typed
  // record.
  return json::read_struct(n, "MeshConnectRelayParams", "struct MeshConnectRelayParams with 1 element",
                           req("ticket", r.ticket));
}

static ReadResult read_into(const json::Node& n, MeshConnectPeerParams& r) {
  return json::read_struct(n, "MeshConnectPeerParams", "struct MeshConnectPeerParams with 2 elements",
                           req("peerFingerprint", r.peer_fingerprint), req("peerToken", r.peer_token));
}

static ReadResult read_into(const json::Node& n, ExecutionDispatchParams& r) {
  // Each element of `ops` is read by the `ExecutionOp` reader, so one bad op fails the whole
  // params with that op's message.
  return json::read_struct(n, "ExecutionDispatchParams", "struct ExecutionDispatchParams with 1 element",
                           req("ops", r.ops));
}

static ReadResult read_into(const json::Node& n, PushToPeerParams& r) {
  return json::read_struct(n, "PushToPeerParams", "struct PushToPeerParams with 5 elements",
                           req("sourcePath", r.source_path), req("destUrl", r.dest_url), req("destToken", r.dest_token),
                           req("destFingerprint", r.dest_fingerprint), req("destPath", r.dest_path));
}

static ReadResult read_into(const json::Node& n, MkdirOnPeerParams& r) {
  return json::read_struct(n, "MkdirOnPeerParams", "struct MkdirOnPeerParams with 4 elements",
                           req("destUrl", r.dest_url), req("destToken", r.dest_token),
                           req("destFingerprint", r.dest_fingerprint), req("destPath", r.dest_path));
}

static ReadResult read_into(const json::Node& n, SetProvenanceParams& r) {
  // Only `installedVia` is required; the provenance details may each be absent.
  return json::read_struct(n, "SetProvenanceParams", "struct SetProvenanceParams with 4 elements",
                           req("installedVia", r.installed_via), opt("installedBy", r.installed_by),
                           opt("teamId", r.team_id), opt("teamLabel", r.team_label));
}

static ReadResult read_into(const json::Node& n, RemoteAddParams& r) {
  // Protocol, host, port and username are required. `root` falls back to "/" when absent. `proxy`
  // and `capabilityToken` go through their own nested readers, and the token's signature is not
  // checked here.
  return json::read_struct(n, "RemoteAddParams", "struct RemoteAddParams with 13 elements", req("protocol", r.protocol),
                           req("host", r.host), req("port", r.port), req("username", r.username),
                           opt("password", r.password), opt("privateKey", r.private_key),
                           opt("privateKeyPassphrase", r.private_key_passphrase),
                           opt("privateKeyPath", r.private_key_path), opt("proxy", r.proxy), opt("root", r.root),
                           opt("label", r.label), opt("region", r.region), opt("capabilityToken", r.capability_token));
}

static ReadResult read_into(const json::Node& n, RemoteRemoveParams& r) {
  // `volumeId` is the only key, and it is required.
  return json::read_struct(n, "RemoteRemoveParams", "struct RemoteRemoveParams with 1 element",
                           req("volumeId", r.volume_id));
}

// Defines a params record's `decode` through `decode_record`. Every record named with it needs a
// `read_into` visible in this namespace.
#define CORVANE_PARAMS_DECODE(Record)                        \
  Decoded<Record> Record::decode(const json::Node& params) { \
    return decode_record<Record>(params);                    \
  }

CORVANE_PARAMS_DECODE(PlanIdParams)
CORVANE_PARAMS_DECODE(ListDirParams)
CORVANE_PARAMS_DECODE(FsSearchParams)
CORVANE_PARAMS_DECODE(FsStatBatchParams)
CORVANE_PARAMS_DECODE(GitStatusParams)
CORVANE_PARAMS_DECODE(IndexScanParams)
CORVANE_PARAMS_DECODE(IndexCancelParams)
CORVANE_PARAMS_DECODE(CacheDeleteParams)
CORVANE_PARAMS_DECODE(OsRevealParams)
CORVANE_PARAMS_DECODE(LogsTailParams)
CORVANE_PARAMS_DECODE(SettingsUpdateParams)
CORVANE_PARAMS_DECODE(MintScopedTokenParams)
CORVANE_PARAMS_DECODE(MeshSetAccountVerifierParams)
CORVANE_PARAMS_DECODE(MeshConnectRelayParams)
CORVANE_PARAMS_DECODE(MeshConnectPeerParams)
CORVANE_PARAMS_DECODE(ExecutionDispatchParams)
CORVANE_PARAMS_DECODE(PushToPeerParams)
CORVANE_PARAMS_DECODE(MkdirOnPeerParams)
CORVANE_PARAMS_DECODE(SetProvenanceParams)
CORVANE_PARAMS_DECODE(RemoteAddParams)
CORVANE_PARAMS_DECODE(RemoteRemoveParams)

#undef CORVANE_PARAMS_DECODE

}  // namespace corvane::rpc

/*
 * Decodes the JSON params of RPC calls into typed records. Each record gets one read_into overload
 * that passes json::read_struct the record's name, a description string and a req or opt binding
 * from each camelCase wire key to the snake_case field it fills. The macro below then gives every
 * record a decode member that forwards to decode_record<Record>, which reaches the matching
 * overload by argument lookup. The overloads come before the decode definitions, so each one is
 * declared where the template is instantiated for its record.
 */
#include "rpc/rpc_params.hpp"

namespace corvane::rpc {

namespace {

using json::opt;
using json::ReadResult;
using json::req;

}  // namespace

// ---- Params records ----

// File-local, yet in this namespace so that the record template above finds them by argument lookup.

static ReadResult read_into(const json::Node& n, PlanIdParams& r) {
  // The third argument restates the record's shape, and its element count matches the bindings
  // listed: one here, planId.
  return json::read_struct(n, "PlanIdParams", "struct PlanIdParams with 1 element", req("planId", r.plan_id));
}

static ReadResult read_into(const json::Node& n, ListDirParams& r) {
  return json::read_struct(n, "ListDirParams", "struct ListDirParams with 1 element", req("path", r.path));
}

static ReadResult read_into(const json::Node& n, FsSearchParams& r) {
  // Both keys are bound with req, and the description's count of 2 matches them.
  return json::read_struct(n, "FsSearchParams", "struct FsSearchParams with 2 elements", req("root", r.root),
                           req("query", r.query));
}

static ReadResult read_into(const json::Node& n, FsStatBatchParams& r) {
  // The whole list is read under the single key "paths". How its elements are read follows from
  // the type of r.paths.
  return json::read_struct(n, "FsStatBatchParams", "struct FsStatBatchParams with 1 element", req("paths", r.paths));
}

static ReadResult read_into(const json::Node& n, GitStatusParams& r) {
  return json::read_struct(n, "GitStatusParams", "struct GitStatusParams with 1 element", req("path", r.path));
}

static ReadResult read_into(const json::Node& n, IndexScanParams& r) {
  // Only root is bound with req. maxDepth is opt, yet the description still counts both fields.
  return json::read_struct(n, "IndexScanParams", "struct IndexScanParams with 2 elements", req("root", r.root),
                           opt("maxDepth", r.max_depth));
}

static ReadResult read_into(const json::Node& n, IndexCancelParams& r) {
  return json::read_struct(n, "IndexCancelParams", "struct IndexCancelParams with 1 element", req("root", r.root));
}

static ReadResult read_into(const json::Node& n, CacheDeleteParams& r) {
  // IndexCancelParams and CacheDeleteParams bind the same single key "root", each to its own
  // record's field.
  return json::read_struct(n, "CacheDeleteParams", "struct CacheDeleteParams with 1 element", req("root", r.root));
}

static ReadResult read_into(const json::Node& n, OsRevealParams& r) {
  return json::read_struct(n, "OsRevealParams", "struct OsRevealParams with 1 element", req("path", r.path));
}

static ReadResult read_into(const json::Node& n, LogsTailParams& r) {
  // Its one binding is opt, unlike every record above, each of which has at least one req key.
  return json::read_struct(n, "LogsTailParams", "", opt("maxLines", r.max_lines));
}

static ReadResult read_into(const json::Node& n, SettingsUpdateParams& r) {
  // All four settings keys are bound with opt; none of them is marked required, unlike the records
  // around it.
  return json::read_struct(n, "SettingsUpdateParams", "", opt("mdnsEnabled", r.mdns_enabled),
                           opt("verboseLogging", r.verbose_logging), opt("relayEnabled", r.relay_enabled),
                           opt("updateManifestUrl", r.update_manifest_url));
}

static ReadResult read_into(const json::Node& n, MintScopedTokenParams& r) {
  // methods is bound with req and ttlSeconds with opt, and the count of 2 covers both.
  return json::read_struct(n, "MintScopedTokenParams", "struct MintScopedTokenParams with 2 elements",
                           req("methods", r.methods), opt("ttlSeconds", r.ttl_seconds));
}

static ReadResult read_into(const json::Node& n, MeshSetAccountVerifierParams& r) {
  return json::read_struct(n, "MeshSetAccountVerifierParams", "struct MeshSetAccountVerifierParams with 1 element",
                           req("verifierHex", r.verifier_hex));
}

static ReadResult read_into(const json::Node& n, MeshConnectRelayParams& r) {
  return json::read_struct(n, "MeshConnectRelayParams", "struct MeshConnectRelayParams with 1 element",
                           req("ticket", r.ticket));
}

static ReadResult read_into(const json::Node& n, MeshConnectPeerParams& r) {
  // Both peer keys are req, so the fingerprint and the token are decoded together.
  return json::read_struct(n, "MeshConnectPeerParams", "struct MeshConnectPeerParams with 2 elements",
                           req("peerFingerprint", r.peer_fingerprint), req("peerToken", r.peer_token));
}

static ReadResult read_into(const json::Node& n, ExecutionDispatchParams& r) {
  return json::read_struct(n, "ExecutionDispatchParams", "struct ExecutionDispatchParams with 1 element",
                           req("ops", r.ops));
}

static ReadResult read_into(const json::Node& n, PushToPeerParams& r) {
  // All five keys are req; the description's count of 5 matches the bindings.
  return json::read_struct(n, "PushToPeerParams", "struct PushToPeerParams with 5 elements",
                           req("sourcePath", r.source_path), req("destUrl", r.dest_url), req("destToken", r.dest_token),
                           req("destFingerprint", r.dest_fingerprint), req("destPath", r.dest_path));
}

static ReadResult read_into(const json::Node& n, MkdirOnPeerParams& r) {
  // The same four dest keys as PushToPeerParams, all req, without sourcePath.
  return json::read_struct(n, "MkdirOnPeerParams", "struct MkdirOnPeerParams with 4 elements",
                           req("destUrl", r.dest_url), req("destToken", r.dest_token),
                           req("destFingerprint", r.dest_fingerprint), req("destPath", r.dest_path));
}

static ReadResult read_into(const json::Node& n, SetProvenanceParams& r) {
  // installedVia is the only req key of the four; installedBy, teamId and teamLabel are opt.
  return json::read_struct(n, "SetProvenanceParams", "struct SetProvenanceParams with 4 elements",
                           req("installedVia", r.installed_via), opt("installedBy", r.installed_by),
                           opt("teamId", r.team_id), opt("teamLabel", r.team_label));
}

static ReadResult read_into(const json::Node& n, RemoteAddParams& r) {
  // Of the 13 bindings, the first four (protocol, host, port, username) are req and the other nine
  // are opt, matching the description's count of 13.
  return json::read_struct(n, "RemoteAddParams", "struct RemoteAddParams with 13 elements", req("protocol", r.protocol),
                           req("host", r.host), req("port", r.port), req("username", r.username),
                           opt("password", r.password), opt("privateKey", r.private_key),
                           opt("privateKeyPassphrase", r.private_key_passphrase),
                           opt("privateKeyPath", r.private_key_path), opt("proxy", r.proxy), opt("root", r.root),
                           opt("label", r.label), opt("region", r.region), opt("capabilityToken", r.capability_token));
}

static ReadResult read_into(const json::Node& n, RemoteRemoveParams& r) {
  return json::read_struct(n, "RemoteRemoveParams", "struct RemoteRemoveParams with 1 element",
                           req("volumeId", r.volume_id));
}

// Each expansion defines Record::decode for one record, forwarding params to
// decode_record<Record>. The #undef after the list keeps the macro's name from reaching past this
// file.
#define CORVANE_PARAMS_DECODE(Record)                        \
  Decoded<Record> Record::decode(const json::Node& params) { \
    return decode_record<Record>(params);                    \
  }

// The list names the same 21 records as the read_into overloads above, one decode definition per
// overload; a record left out of it gets no decode definition here.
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

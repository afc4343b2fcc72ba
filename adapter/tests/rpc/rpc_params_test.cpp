/*
 * Checks how RPC parameter records decode from parsed JSON. Each record's static decode accepts
 * either an object keyed by camelCase names or an array read by position. Any other shape is
 * refused with a fixed error wording that the tables here compare verbatim. The helpers parse text
 * with json::parse and pass the tree to Record::decode. decode_error flattens the outcome to a
 * string so records of any type can share one table. Further tests cover defaults for omitted
 * keys, the written form of execution operations, the relay ticket kept as sent, and capability
 * payload errors carrying text positions.
 */
#include "rpc/rpc_params.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "json/json_strict.hpp"

namespace corvane::rpc {
namespace rpc_params_test {

// A parse failure is recorded as a test failure and an empty node is returned, so the calling
// check still runs and fails on its own terms.
json::Node tree(std::string_view text) {
  auto n = json::parse(text);
  EXPECT_TRUE(n) << text << ": " << n.error().text();
  return n ? *n : json::Node{};
}

template <class Record>
std::string decode_error(std::string_view text) {
  // Success becomes the marker "<decoded>", which never equals an expected error text, so an
  // unexpected acceptance shows up as a mismatch.
  auto r = Record::decode(tree(text));
  return r ? std::string("<decoded>") : r.error();
}

template <class Record>
Record decoded(std::string_view text) {
  // On failure a default-constructed record is returned after recording the error, so the
  // following field checks compare against defaults instead of reading an empty result.
  auto r = Record::decode(tree(text));
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  return r ? *r : Record{};
}

// record is used only to label a failing case; decode is type-erased so one vector can mix record
// types.
struct ErrorCase {
  const char* record;
  std::function<std::string(std::string_view)> decode;
  const char* params;
  const char* error;
};

template <class Record>
std::function<std::string(std::string_view)> errors_of() {
  return [](std::string_view text) { return decode_error<Record>(text); };
}

TEST(ParamsDecode, RefusalsUseTheReaderWording) {
  // The table pins several rules. Top-level non-objects name the struct in the error. For
  // duplicate keys the first value is type-checked before the duplicate is reported. Unknown keys
  // are ignored even when repeated, and the first missing field in field order is the one
  // reported. Short arrays report "with N elements", where N is the record's total field count,
  // not its required count; for example, IndexScanParams says 2 although ["r"] decodes. Numbers
  // must fit the target exactly: negatives, 2.0 and 2^63 are all refused. Enum names are
  // case-sensitive. A defaulted key sent as null, such as maxDepth or root, is refused instead of
  // taking its default.
  const std::vector<ErrorCase> cases = {
      // The shapes every record shares.
      {"ListDirParams", errors_of<ListDirParams>(), R"({"path":5})", "invalid type: integer `5`, expected a string"},
      {"ListDirParams", errors_of<ListDirParams>(), "null", "invalid type: null, expected struct ListDirParams"},
      {"ListDirParams", errors_of<ListDirParams>(), R"("/x")",
       "invalid type: string \"/x\", expected struct ListDirParams"},
      {"ListDirParams", errors_of<ListDirParams>(), "true",
       "invalid type: boolean `true`, expected struct ListDirParams"},
      {"ListDirParams", errors_of<ListDirParams>(), "-2.5",
       "invalid type: floating point `-2.5`, expected struct ListDirParams"},
      {"ListDirParams", errors_of<ListDirParams>(), "{}", "missing field `path`"},
      {"ListDirParams", errors_of<ListDirParams>(), R"({"path":null})", "invalid type: null, expected a string"},
      {"ListDirParams", errors_of<ListDirParams>(), R"({"path":"a","path":"b"})", "duplicate field `path`"},
      {"ListDirParams", errors_of<ListDirParams>(), R"({"path":{},"path":"b"})",
       "invalid type: map, expected a string"},
      {"ListDirParams", errors_of<ListDirParams>(), "[]",
       "invalid length 0, expected struct ListDirParams with 1 element"},
      {"ListDirParams", errors_of<ListDirParams>(), R"(["a","b"])",
       "invalid length 2, expected fewer elements in array"},
      {"FsSearchParams", errors_of<FsSearchParams>(), R"({"query":"q"})", "missing field `root`"},
      {"FsSearchParams", errors_of<FsSearchParams>(), "{}", "missing field `root`"},
      {"FsSearchParams", errors_of<FsSearchParams>(), R"({"root":"r","junk":1,"junk":2})", "missing field `query`"},
      {"FsSearchParams", errors_of<FsSearchParams>(), R"(["r"])",
       "invalid length 1, expected struct FsSearchParams with 2 elements"},
      {"FsSearchParams", errors_of<FsSearchParams>(), "[5]", "invalid type: integer `5`, expected a string"},
      // Array-form texts of the single-key records.
      {"PlanIdParams", errors_of<PlanIdParams>(), "[]",
       "invalid length 0, expected struct PlanIdParams with 1 element"},
      {"FsStatBatchParams", errors_of<FsStatBatchParams>(), "[]",
       "invalid length 0, expected struct FsStatBatchParams with 1 element"},
      {"GitStatusParams", errors_of<GitStatusParams>(), "[]",
       "invalid length 0, expected struct GitStatusParams with 1 element"},
      {"IndexScanParams", errors_of<IndexScanParams>(), "[]",
       "invalid length 0, expected struct IndexScanParams with 2 elements"},
      {"IndexCancelParams", errors_of<IndexCancelParams>(), "[]",
       "invalid length 0, expected struct IndexCancelParams with 1 element"},
      {"CacheDeleteParams", errors_of<CacheDeleteParams>(), "[]",
       "invalid length 0, expected struct CacheDeleteParams with 1 element"},
      {"OsRevealParams", errors_of<OsRevealParams>(), "[]",
       "invalid length 0, expected struct OsRevealParams with 1 element"},
      {"MintScopedTokenParams", errors_of<MintScopedTokenParams>(), "[]",
       "invalid length 0, expected struct MintScopedTokenParams with 2 elements"},
      {"MeshSetAccountVerifierParams", errors_of<MeshSetAccountVerifierParams>(), "[]",
       "invalid length 0, expected struct MeshSetAccountVerifierParams with 1 element"},
      {"MeshConnectRelayParams", errors_of<MeshConnectRelayParams>(), "[]",
       "invalid length 0, expected struct MeshConnectRelayParams with 1 element"},
      {"MeshConnectPeerParams", errors_of<MeshConnectPeerParams>(), R"(["fp"])",
       "invalid length 1, expected struct MeshConnectPeerParams with 2 elements"},
      {"ExecutionDispatchParams", errors_of<ExecutionDispatchParams>(), "[]",
       "invalid length 0, expected struct ExecutionDispatchParams with 1 element"},
      {"PushToPeerParams", errors_of<PushToPeerParams>(), R"(["s","u","t","f"])",
       "invalid length 4, expected struct PushToPeerParams with 5 elements"},
      {"MkdirOnPeerParams", errors_of<MkdirOnPeerParams>(), "[]",
       "invalid length 0, expected struct MkdirOnPeerParams with 4 elements"},
      {"SetProvenanceParams", errors_of<SetProvenanceParams>(), "[]",
       "invalid length 0, expected struct SetProvenanceParams with 4 elements"},
      {"RemoteRemoveParams", errors_of<RemoteRemoveParams>(), "[]",
       "invalid length 0, expected struct RemoteRemoveParams with 1 element"},
      // Types inside values.
      {"FsStatBatchParams", errors_of<FsStatBatchParams>(), R"({"paths":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {"FsStatBatchParams", errors_of<FsStatBatchParams>(), R"({"paths":"a"})",
       "invalid type: string \"a\", expected a sequence"},
      {"IndexScanParams", errors_of<IndexScanParams>(), R"({"root":"r","maxDepth":-1})",
       "invalid type: integer `-1`, expected u64"},
      {"IndexScanParams", errors_of<IndexScanParams>(), R"({"root":"r","maxDepth":2.0})",
       "invalid type: floating point `2.0`, expected u64"},
      {"IndexScanParams", errors_of<IndexScanParams>(), R"({"root":"r","maxDepth":null})",
       "invalid type: null, expected u64"},
      {"LogsTailParams", errors_of<LogsTailParams>(), "null", "invalid type: null, expected struct LogsTailParams"},
      {"LogsTailParams", errors_of<LogsTailParams>(), R"({"maxLines":"5"})",
       "invalid type: string \"5\", expected u64"},
      {"LogsTailParams", errors_of<LogsTailParams>(), "[1,2]", "invalid length 2, expected fewer elements in array"},
      {"SettingsUpdateParams", errors_of<SettingsUpdateParams>(), "null",
       "invalid type: null, expected struct SettingsUpdateParams"},
      {"SettingsUpdateParams", errors_of<SettingsUpdateParams>(), R"({"mdnsEnabled":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"SettingsUpdateParams", errors_of<SettingsUpdateParams>(), R"([true,null,false,"u",1])",
       "invalid length 5, expected fewer elements in array"},
      {"MintScopedTokenParams", errors_of<MintScopedTokenParams>(), R"({"methods":["ping"],"ttlSeconds":-5})",
       "invalid type: integer `-5`, expected u64"},
      {"SetProvenanceParams", errors_of<SetProvenanceParams>(), R"({"installedVia":"x","teamId":9223372036854775808})",
       "invalid type: integer `9223372036854775808`, expected i64"},
      {"SetProvenanceParams", errors_of<SetProvenanceParams>(), R"({"installedVia":"x","teamId":"7"})",
       "invalid type: string \"7\", expected i64"},
      {"MeshConnectRelayParams", errors_of<MeshConnectRelayParams>(), "{}", "missing field `ticket`"},
      // Nested records.
      {"ExecutionDispatchParams", errors_of<ExecutionDispatchParams>(), R"({"ops":[{"id":"1","type":"rename"}]})",
       "unknown variant `rename`, expected one of `move`, `copy`, `delete`, `mkdir`, `write`"},
      {"ExecutionDispatchParams", errors_of<ExecutionDispatchParams>(), R"({"ops":[{"id":"1","type":"Move"}]})",
       "unknown variant `Move`, expected one of `move`, `copy`, `delete`, `mkdir`, `write`"},
      {"ExecutionDispatchParams", errors_of<ExecutionDispatchParams>(), R"({"ops":[{"type":"move"}]})",
       "missing field `id`"},
      {"ExecutionDispatchParams", errors_of<ExecutionDispatchParams>(), R"({"ops":[{"id":"1"}]})",
       "missing field `type`"},
      {"ExecutionDispatchParams", errors_of<ExecutionDispatchParams>(),
       R"({"ops":[{"id":"1","type":"copy","excludePaths":["a",2]}]})", "invalid type: integer `2`, expected a string"},
      {"ExecutionDispatchParams", errors_of<ExecutionDispatchParams>(), R"({"ops":null})",
       "invalid type: null, expected a sequence"},
      {"ExecutionDispatchParams", errors_of<ExecutionDispatchParams>(), R"({"ops":[7]})",
       "invalid type: integer `7`, expected struct ExecutionOp"},
      {"RemoteAddParams", errors_of<RemoteAddParams>(), R"({"protocol":"ftp","host":"h","port":21,"username":"u"})",
       "unknown variant `ftp`, expected one of `sftp`, `webdav`, `smb`, `s3`"},
      {"RemoteAddParams", errors_of<RemoteAddParams>(), R"({"protocol":1,"host":"h","port":21,"username":"u"})",
       "invalid type: integer `1`, expected variant identifier"},
      {"RemoteAddParams", errors_of<RemoteAddParams>(), R"({"protocol":"sftp","host":"h","port":70000,"username":"u"})",
       "invalid type: integer `70000`, expected u16"},
      {"RemoteAddParams", errors_of<RemoteAddParams>(), R"({"protocol":"sftp","host":"h","port":22})",
       "missing field `username`"},
      {"RemoteAddParams", errors_of<RemoteAddParams>(), R"(["sftp","h",22])",
       "invalid length 3, expected struct RemoteAddParams with 13 elements"},
      {"RemoteAddParams", errors_of<RemoteAddParams>(),
       R"({"protocol":"sftp","host":"h","port":22,"username":"u","root":null})",
       "invalid type: null, expected a string"},
      {"RemoteAddParams", errors_of<RemoteAddParams>(),
       R"({"protocol":"sftp","host":"h","port":22,"username":"u","proxy":{"kind":"http","host":"p","port":1}})",
       "unknown variant `http`, expected `socks5` or `jumpHost`"},
      {"RemoteAddParams", errors_of<RemoteAddParams>(),
       R"({"protocol":"sftp","host":"h","port":22,"username":"u","proxy":{"host":"p","port":1}})",
       "missing field `kind`"},
      {"RemoteAddParams", errors_of<RemoteAddParams>(),
       R"({"protocol":"sftp","host":"h","port":22,"username":"u","proxy":{"kind":"socks5","host":"p"}})",
       "missing field `port`"},
      {"RemoteAddParams", errors_of<RemoteAddParams>(),
       R"({"protocol":"sftp","host":"h","port":22,"username":"u","proxy":{"kind":"jumpHost","host":"j","port":22}})",
       "missing field `username`"},
      {"RemoteAddParams", errors_of<RemoteAddParams>(),
       R"({"protocol":"sftp","host":"h","port":22,"username":"u","proxy":{"kind":"socks5","kind":"socks5"}})",
       "duplicate field `kind`"},
      {"RemoteAddParams", errors_of<RemoteAddParams>(),
       R"({"protocol":"sftp","host":"h","port":22,"username":"u","proxy":["socks5","p",1]})",
       "invalid type: sequence, expected internally tagged enum SshProxyConfig"},
      {"RemoteAddParams", errors_of<RemoteAddParams>(),
       R"({"protocol":"sftp","host":"h","port":22,"username":"u","capabilityToken":{"payload":"p"}})",
       "missing field `signature`"},
      {"RemoteAddParams", errors_of<RemoteAddParams>(),
       R"({"protocol":"sftp","host":"h","port":22,"username":"u","capabilityToken":"tok"})",
       "invalid type: string \"tok\", expected struct CapabilityToken"},
      {"CapabilityToken", errors_of<CapabilityToken>(), R"(["p"])",
       "invalid length 1, expected struct CapabilityToken with 2 elements"},
      {"CapabilityPermissions", errors_of<CapabilityPermissions>(), "[true,true,true,true,true]",
       "invalid length 5, expected struct CapabilityPermissions with 6 elements"},
      {"CapabilityPayload", errors_of<CapabilityPayload>(), "[1,2]",
       "invalid length 2, expected struct CapabilityPayload with 4 elements"},
      {"PathScopeClaim", errors_of<PathScopeClaim>(), R"({"path":"/a","mode":"Subtree"})",
       "unknown variant `Subtree`, expected `exact` or `subtree`"},
      {"PathScopeClaim", errors_of<PathScopeClaim>(), R"(["/a"])",
       "invalid length 1, expected struct PathScopeClaim with 2 elements"},
  };
  // Each case prints its record name and input text on mismatch, because the error strings alone
  // repeat across records.
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.params), c.error) << c.record << " " << c.params;
}

TEST(ParamsDecode, DefaultsAndOptionalKeys) {
  // Omitted keys take their defaults (max_lines 500, max_depth 64) in both object and array form,
  // and a present position or key overrides the default.
  EXPECT_EQ(decoded<LogsTailParams>("{}").max_lines, 500u);
  EXPECT_EQ(decoded<LogsTailParams>("[]").max_lines, 500u);
  EXPECT_EQ(decoded<LogsTailParams>(R"({"maxLines":20,"other":"x"})").max_lines, 20u);
  EXPECT_EQ(decoded<LogsTailParams>("[7]").max_lines, 7u);
  EXPECT_EQ(decoded<IndexScanParams>(R"({"root":"/r"})").max_depth, 64u);
  EXPECT_EQ(decoded<IndexScanParams>(R"(["/r"])").max_depth, 64u);
  EXPECT_EQ(decoded<IndexScanParams>(R"(["/r",3])").max_depth, 3u);

  // For optional fields, null and omission both leave the field empty, and unknown keys such as
  // "x" are ignored.
  auto settings = decoded<SettingsUpdateParams>(R"({"mdnsEnabled":false,"updateManifestUrl":null,"x":1})");
  EXPECT_EQ(settings.mdns_enabled, false);
  EXPECT_FALSE(settings.verbose_logging);
  EXPECT_FALSE(settings.update_manifest_url);
  EXPECT_FALSE(decoded<SettingsUpdateParams>("[]").relay_enabled);
  // In array form a null position leaves that field empty and later positions still fill their own
  // fields; here the second position sets verbose_logging and the fourth sets the URL.
  auto positional = decoded<SettingsUpdateParams>(R"([null,true,false,"https://u"])");
  EXPECT_EQ(positional.verbose_logging, true);
  EXPECT_EQ(positional.relay_enabled, false);
  EXPECT_EQ(positional.update_manifest_url, "https://u");

  auto mint = decoded<MintScopedTokenParams>(R"({"methods":["fs.list","ping"],"ttlSeconds":null})");
  EXPECT_EQ(mint.methods, (std::vector<std::string>{"fs.list", "ping"}));
  EXPECT_FALSE(mint.ttl_seconds);
  // In array form, methods comes first and ttlSeconds second.
  EXPECT_EQ(decoded<MintScopedTokenParams>(R"([[],60])").ttl_seconds, 60u);

  auto provenance = decoded<SetProvenanceParams>(R"({"installedVia":"x","teamId":-3,"teamLabel":"T"})");
  EXPECT_EQ(provenance.team_id, -3);
  EXPECT_EQ(provenance.team_label, "T");
  EXPECT_FALSE(provenance.installed_by);
  // INT64_MAX is the largest accepted team id; one more is refused in the error table.
  EXPECT_EQ(decoded<SetProvenanceParams>(R"(["x",null,9223372036854775807])").team_id, INT64_MAX);

  // In array form the source path is read from the first position and the destination path from
  // the fifth.
  auto push = decoded<PushToPeerParams>(R"(["/s","wss://p/ws","tok","fp","/d"])");
  EXPECT_EQ(push.source_path, "/s");
  EXPECT_EQ(push.dest_path, "/d");
  // Object keys may arrive in any order; each is matched by name.
  auto mkdir = decoded<MkdirOnPeerParams>(R"({"destPath":"/d","destFingerprint":"f","destToken":"t","destUrl":"u"})");
  EXPECT_EQ(mkdir.dest_url, "u");
  EXPECT_EQ(mkdir.dest_fingerprint, "f");
  auto peer = decoded<MeshConnectPeerParams>(R"({"peerFingerprint":"f","peerToken":"t"})");
  EXPECT_EQ(peer.peer_token, "t");
  EXPECT_EQ(decoded<RemoteRemoveParams>(R"({"volumeId":"sftp://u@h:22/"})").volume_id, "sftp://u@h:22/");
  EXPECT_EQ(decoded<PlanIdParams>(R"(["p-1"])").plan_id, "p-1");
  EXPECT_EQ(decoded<MeshSetAccountVerifierParams>(R"({"verifierHex":"ab"})").verifier_hex, "ab");
  // An empty paths array decodes as an empty list instead of being refused.
  EXPECT_EQ(decoded<FsStatBatchParams>(R"({"paths":[]})").paths.size(), 0u);
}

TEST(ParamsDecode, RemoteAddReadsEveryKey) {
  // Every documented key is read. Inside the proxy object the key "private_key" is read in its
  // snake_case spelling, and unknown keys such as "extra" and "unknown" at either level are
  // ignored.
  auto full = decoded<RemoteAddParams>(R"({
    "protocol":"sftp","host":"h.example","port":2222,"username":"me",
    "password":null,"privateKey":"KEY","privateKeyPassphrase":"pp","privateKeyPath":"/k",
    "proxy":{"kind":"jumpHost","host":"j","port":22,"username":"ju","private_key":"JK","extra":1},
    "label":"L","region":null,
    "capabilityToken":{"payload":"{\"teamId\":1}","signature":"AB"},
    "unknown":[1,2]})");
  EXPECT_EQ(full.protocol, RemoteProtocol::sftp);
  EXPECT_EQ(full.port, 2222);
  EXPECT_FALSE(full.password);
  EXPECT_EQ(full.private_key, "KEY");
  EXPECT_EQ(full.private_key_path, "/k");
  // root was omitted and falls back to "/"; a null root would be refused, as the error table
  // shows.
  EXPECT_EQ(full.root, "/");
  EXPECT_EQ(full.label, "L");
  EXPECT_FALSE(full.region);
  ASSERT_TRUE(full.proxy);
  const auto* jump = std::get_if<JumpHostProxy>(&full.proxy->proxy);
  ASSERT_TRUE(jump);
  EXPECT_EQ(jump->username, "ju");
  EXPECT_EQ(jump->private_key, "JK");
  EXPECT_FALSE(jump->password);
  ASSERT_TRUE(full.capability_token);
  EXPECT_EQ(full.capability_token->payload, R"({"teamId":1})");
  EXPECT_EQ(full.capability_token->signature, "AB");

  // Positional form places the proxy ninth and root tenth. Trailing positions may be left off, so
  // the four-element array below decodes despite the "13 elements" wording in the short-array
  // error.
  auto positional = decoded<RemoteAddParams>(R"(["s3","bucket.example",443,"key-id",null,null,null,null,
    {"kind":"socks5","host":"127.0.0.1","port":1080},"/data"])");
  EXPECT_EQ(positional.protocol, RemoteProtocol::s3);
  EXPECT_EQ(positional.root, "/data");
  const auto* socks = std::get_if<Socks5Proxy>(&positional.proxy->proxy);
  ASSERT_TRUE(socks);
  EXPECT_EQ(socks->port, 1080);
  EXPECT_EQ(decoded<RemoteAddParams>(R"(["webdav","h",80,"u"])").protocol, RemoteProtocol::webdav);
  // remote_protocol_name gives back the same lower-case name accepted on the wire.
  EXPECT_EQ(remote_protocol_name(decoded<RemoteAddParams>(R"(["smb","h",445,"u"])").protocol), "smb");
}

TEST(ParamsDecode, ExecutionOpsReadAndWriteTheirWireForm) {
  // Ops may mix object and array forms. The array form runs id, type, source, dest, excludePaths,
  // content, and unknown keys such as "note" are dropped.
  auto params = decoded<ExecutionDispatchParams>(R"({"ops":[
    {"id":"a","type":"move","source":"/x","dest":"/y"},
    {"id":"b","type":"copy","source":"/x","dest":"/z","excludePaths":["node_modules"],"content":null},
    {"id":"c","type":"delete","source":"/x","note":"ignored"},
    {"id":"d","type":"mkdir","dest":"/m"},
    ["e","write",null,"/f",null,"hello"]]})");
  ASSERT_EQ(params.ops.size(), 5u);
  EXPECT_EQ(params.ops[1].exclude_paths, (std::vector<std::string>{"node_modules"}));
  // The wire name "delete" decodes to the enumerator remove.
  EXPECT_EQ(params.ops[2].type, ExecutionOpType::remove);
  EXPECT_EQ(params.ops[4].content, "hello");
  struct Case {
    std::size_t index;
    const char* text;
  };
  // Writing always emits all six keys in the same order, with null for every absent field,
  // whatever form or extra keys the op was read from.
  for (const auto& c : std::vector<Case>{
           {0, R"({"id":"a","type":"move","source":"/x","dest":"/y","excludePaths":null,"content":null})"},
           {1, R"({"id":"b","type":"copy","source":"/x","dest":"/z","excludePaths":["node_modules"],"content":null})"},
           {2, R"({"id":"c","type":"delete","source":"/x","dest":null,"excludePaths":null,"content":null})"},
           {3, R"({"id":"d","type":"mkdir","source":null,"dest":"/m","excludePaths":null,"content":null})"},
           {4, R"({"id":"e","type":"write","source":null,"dest":"/f","excludePaths":null,"content":"hello"})"},
       }) {
    // The written text is decoded and written again; equal text shows that the written form reads
    // back losslessly.
    auto text = json::write(to_json(params.ops[c.index]));
    EXPECT_EQ(text, c.text);
    // What is written reads back as the same operation.
    auto again = ExecutionOp::decode(tree(text));
    ASSERT_TRUE(again);
    EXPECT_EQ(json::write(to_json(*again)), text);
  }
}

TEST(ParamsDecode, RelayTicketIsKeptAsSent) {
  // The ticket is kept as a raw JSON node, so duplicate keys, key order and numbers like 1.5
  // survive unchanged when written back.
  const char* ticket = R"({"payload":"{\"a\":1}","signature":"00","payload":"dup","n":[1.5,-2]})";
  auto params = decoded<MeshConnectRelayParams>(std::string(R"({"ticket":)") + ticket + "}");
  EXPECT_EQ(json::write(params.ticket), ticket);
  // Unlike the other string fields, ticket accepts null and a bare string, since it is stored as
  // whatever JSON was sent.
  EXPECT_TRUE(decoded<MeshConnectRelayParams>(R"({"ticket":null})").ticket.is_null());
  EXPECT_EQ(decoded<MeshConnectRelayParams>(R"(["t"])").ticket.string, "t");
}

TEST(ParamsCapability, PayloadTextDecodesWithPositions) {
  const std::string permissions =
      R"({"index":true,"browse":true,"view":false,"stage":true,"executeMove":false,"executeDelete":true})";
  // decode_text parses the text itself, tolerating surrounding whitespace and ignoring unknown
  // keys such as "extra".
  auto payload = CapabilityPayload::decode_text(R"( {"teamId":12,"memberId":-4,"permissions":)" + permissions +
                                                R"(,"expiresAt":1765700000,"extra":{}} )");
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(payload->team_id, 12);
  EXPECT_EQ(payload->member_id, -4);
  EXPECT_EQ(payload->expires_at, 1765700000u);
  EXPECT_TRUE(payload->permissions.execute_delete);
  EXPECT_FALSE(payload->permissions.execute_move);
  EXPECT_FALSE(payload->permissions.view);

  // In array form the payload runs teamId, memberId, permissions, expiresAt, and permissions runs
  // index, browse, view, stage, executeMove, executeDelete. Here the fourth flag, stage, is false
  // and the fifth, executeMove, is true.
  auto positional = CapabilityPayload::decode_text("[1,2,[true,false,true,false,true,false],3]");
  ASSERT_TRUE(positional);
  EXPECT_TRUE(positional->permissions.stage == false && positional->permissions.execute_move);

  struct TextCase {
    std::string text;
    const char* error;
  };
  const std::vector<TextCase> cases = {
      {R"({"teamId":1,"memberId":2,"permissions":{"index":true,"browse":true,"view":true,)"
       R"("executeMove":true,"executeDelete":true},"expiresAt":5})",
       "missing field `stage` at line 1 column 119"},
      {"{\"teamId\":1,\n\"memberId\":2.5}", "invalid type: floating point `2.5`, expected i64 at line 2 column 14"},
      {R"({"teamId":1,"memberId":2,"permissions":[true],"expiresAt":-1})",
       "invalid length 1, expected struct CapabilityPermissions with 6 elements at line 1 column 45"},
      {"{\"teamId\":1}x", "trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(CapabilityPayload::decode_text(c.text).error(), c.error) << c.text;
}

TEST(ParamsCapability, PathScopeModes) {
  // Modes decode only from their lower-case names, in object or array form.
  EXPECT_EQ(decoded<PathScopeClaim>(R"({"path":"/a","mode":"subtree"})").mode, PathScopeMode::subtree);
  EXPECT_EQ(decoded<PathScopeClaim>(R"(["/a","exact"])").mode, PathScopeMode::exact);
  EXPECT_EQ(decode_error<PathScopeClaim>(R"({"mode":"exact"})"), "missing field `path`");
}

}  // namespace rpc_params_test
}  // namespace corvane::rpc

// The /ws request reader and every params decoder. The first byte picks the reader: 0 is the request envelope
// (and the strict JSON reader under it), the others one decoder each from the table below; the rest of the
// input is the JSON text. A record that decodes must write back to JSON that decodes to the same record.

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "json/json_rpc.hpp"
#include "json/json_strict.hpp"
#include "rpc/rpc_params.hpp"

namespace {

using namespace corvane;
using boost::json::object;
using boost::json::value;

// ---- Writing records back, in their wire names ----

value opt_value(const auto& v) {
  // An empty optional becomes JSON null; otherwise the contained value is written.
  if (!v) return nullptr;
  return value(*v);
}

value strings(const std::vector<std::string>& items) {
  boost::json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

// A Socks5Proxy writes kind "socks5" with host and port; anything else is read as a JumpHostProxy,
// with kind "jumpHost" and each optional secret written as null when absent. These keys must be
// the ones SshProxyConfig::decode reads, or the round trip in check_decoder aborts.
value encode(const rpc::SshProxyConfig& r) {
  if (const auto* s = std::get_if<rpc::Socks5Proxy>(&r.proxy))
    return object{{"kind", "socks5"}, {"host", s->host}, {"port", s->port}};
  const auto& j = std::get<rpc::JumpHostProxy>(r.proxy);
  return object{{"kind", "jumpHost"},
                {"host", j.host},
                {"port", j.port},
                {"username", j.username},
                {"password", opt_value(j.password)},
                {"private_key", opt_value(j.private_key)},
                {"private_key_passphrase", opt_value(j.private_key_passphrase)}};
}
// Uses the library's own rpc::to_json, so this round trip tests that writer against
// ExecutionOp::decode.
value encode(const rpc::ExecutionOp& r) {
  return rpc::to_json(r);
}
value encode(const rpc::CapabilityPermissions& r) {
  return object{{"index", r.index},
                {"browse", r.browse},
                {"view", r.view},
                {"stage", r.stage},
                {"executeMove", r.execute_move},
                {"executeDelete", r.execute_delete}};
}
// The permissions are nested through the CapabilityPermissions overload, so both records share one
// wire form.
value encode(const rpc::CapabilityPayload& r) {
  return object{{"teamId", r.team_id},
                {"memberId", r.member_id},
                {"permissions", encode(r.permissions)},
                {"expiresAt", r.expires_at}};
}
value encode(const rpc::CapabilityToken& r) {
  return object{{"payload", r.payload}, {"signature", r.signature}};
}
value encode(const rpc::PathScopeClaim& r) {
  // Any mode other than exact is written as "subtree".
  return object{{"path", r.path}, {"mode", r.mode == rpc::PathScopeMode::exact ? "exact" : "subtree"}};
}
value encode(const rpc::PlanIdParams& r) {
  return object{{"planId", r.plan_id}};
}
value encode(const rpc::ListDirParams& r) {
  return object{{"path", r.path}};
}
value encode(const rpc::FsSearchParams& r) {
  return object{{"root", r.root}, {"query", r.query}};
}
value encode(const rpc::FsStatBatchParams& r) {
  return object{{"paths", strings(r.paths)}};
}
value encode(const rpc::GitStatusParams& r) {
  return object{{"path", r.path}};
}
value encode(const rpc::IndexScanParams& r) {
  return object{{"root", r.root}, {"maxDepth", r.max_depth}};
}
value encode(const rpc::IndexCancelParams& r) {
  return object{{"root", r.root}};
}
value encode(const rpc::CacheDeleteParams& r) {
  return object{{"root", r.root}};
}
value encode(const rpc::OsRevealParams& r) {
  return object{{"path", r.path}};
}
value encode(const rpc::LogsTailParams& r) {
  return object{{"maxLines", r.max_lines}};
}
value encode(const rpc::SettingsUpdateParams& r) {
  return object{{"mdnsEnabled", opt_value(r.mdns_enabled)},
                {"verboseLogging", opt_value(r.verbose_logging)},
                {"relayEnabled", opt_value(r.relay_enabled)},
                {"updateManifestUrl", opt_value(r.update_manifest_url)}};
}
// An absent TTL is written as null.
value encode(const rpc::MintScopedTokenParams& r) {
  return object{{"methods", strings(r.methods)}, {"ttlSeconds", opt_value(r.ttl_seconds)}};
}
value encode(const rpc::MeshSetAccountVerifierParams& r) {
  return object{{"verifierHex", r.verifier_hex}};
}
value encode(const rpc::MeshConnectRelayParams& r) {
  // The ticket is held as a json::Node and turned into a Boost value through json::to_boost.
  return object{{"ticket", json::to_boost(r.ticket)}};
}
value encode(const rpc::MeshConnectPeerParams& r) {
  return object{{"peerFingerprint", r.peer_fingerprint}, {"peerToken", r.peer_token}};
}
// Each op goes through the ExecutionOp overload, in list order.
value encode(const rpc::ExecutionDispatchParams& r) {
  boost::json::array ops;
  for (const auto& op : r.ops) ops.emplace_back(encode(op));
  return object{{"ops", std::move(ops)}};
}
value encode(const rpc::PushToPeerParams& r) {
  return object{{"sourcePath", r.source_path},
                {"destUrl", r.dest_url},
                {"destToken", r.dest_token},
                {"destFingerprint", r.dest_fingerprint},
                {"destPath", r.dest_path}};
}
value encode(const rpc::MkdirOnPeerParams& r) {
  return object{{"destUrl", r.dest_url},
                {"destToken", r.dest_token},
                {"destFingerprint", r.dest_fingerprint},
                {"destPath", r.dest_path}};
}
value encode(const rpc::SetProvenanceParams& r) {
  return object{{"installedVia", r.installed_via},
                {"installedBy", opt_value(r.installed_by)},
                {"teamId", opt_value(r.team_id)},
                {"teamLabel", opt_value(r.team_label)}};
}
// The protocol is written by name through remote_protocol_name. The proxy and the capability token
// are added after construction because each needs its own encode and is null when absent.
value encode(const rpc::RemoteAddParams& r) {
  object o{{"protocol", rpc::remote_protocol_name(r.protocol)},
           {"host", r.host},
           {"port", r.port},
           {"username", r.username},
           {"password", opt_value(r.password)},
           {"privateKey", opt_value(r.private_key)},
           {"privateKeyPassphrase", opt_value(r.private_key_passphrase)},
           {"privateKeyPath", opt_value(r.private_key_path)},
           {"root", r.root},
           {"label", opt_value(r.label)},
           {"region", opt_value(r.region)}};
  o["proxy"] = r.proxy ? encode(*r.proxy) : value(nullptr);
  o["capabilityToken"] = r.capability_token ? encode(*r.capability_token) : value(nullptr);
  return o;
}
value encode(const rpc::RemoteRemoveParams& r) {
  return object{{"volumeId", r.volume_id}};
}

// ---- Invariants ----

// A reader's failure text is the message and where it happened, never past the input.
void check_error_text(const json::Error& e, std::string_view text) {
  // Lines are counted as newlines plus one, so "a\nb" has 2 lines. The column is only bounded by
  // the whole text's length.
  FUZZ_CHECK(!e.message.empty());
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK(e.position.line >= 1 && e.position.line <= lines);
  FUZZ_CHECK(e.position.column <= text.size());
}

// Writing a tree and reading it back gives a tree that writes the same text.
void check_tree(const json::Node& tree) {
  // Write, parse and write again must give identical text: the writer's output is a fixed point of
  // the reader.
  const std::string written = json::write(tree);
  auto again = json::parse(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::write(*again) == written);
}

// A decode failure must carry a message. On success the record is encoded, written, parsed and
// decoded again, and the second record's written form must equal the first. The check compares
// texts, not records, so any field that encode leaves out goes unchecked.
template <class Record>
void check_decoder(const json::Node& tree) {
  auto decoded = Record::decode(tree);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().empty());
    return;
  }
  // Decoding is deterministic and a decoded record survives its own wire form.
  const std::string written = json::write(encode(*decoded));
  auto reread = json::parse(written);
  FUZZ_CHECK(reread.has_value());
  auto redecoded = Record::decode(*reread);
  FUZZ_CHECK(redecoded.has_value());
  FUZZ_CHECK(json::write(encode(*redecoded)) == written);
}

using Decoder = void (*)(const json::Node&);

// Every params record and every record nested in them.
constexpr Decoder kDecoders[] = {
    check_decoder<rpc::ExecutionOp>,
    check_decoder<rpc::SshProxyConfig>,
    check_decoder<rpc::CapabilityPermissions>,
    check_decoder<rpc::CapabilityPayload>,
    check_decoder<rpc::CapabilityToken>,
    check_decoder<rpc::PathScopeClaim>,
    check_decoder<rpc::PlanIdParams>,
    check_decoder<rpc::ListDirParams>,
    check_decoder<rpc::FsSearchParams>,
    check_decoder<rpc::FsStatBatchParams>,
    check_decoder<rpc::GitStatusParams>,
    check_decoder<rpc::IndexScanParams>,
    check_decoder<rpc::IndexCancelParams>,
    check_decoder<rpc::CacheDeleteParams>,
    check_decoder<rpc::OsRevealParams>,
    check_decoder<rpc::LogsTailParams>,
    check_decoder<rpc::SettingsUpdateParams>,
    check_decoder<rpc::MintScopedTokenParams>,
    check_decoder<rpc::MeshSetAccountVerifierParams>,
    check_decoder<rpc::MeshConnectRelayParams>,
    check_decoder<rpc::MeshConnectPeerParams>,
    check_decoder<rpc::ExecutionDispatchParams>,
    check_decoder<rpc::PushToPeerParams>,
    check_decoder<rpc::MkdirOnPeerParams>,
    check_decoder<rpc::SetProvenanceParams>,
    check_decoder<rpc::RemoteAddParams>,
    check_decoder<rpc::RemoteRemoveParams>,
};
// Reader 0 is the request envelope, and reader n is kDecoders[n - 1]. With 27 decoders kReaders is
// 28, so selector byte 28 maps back to the envelope and byte 5 to the CapabilityToken decoder.
// Adding a decoder shifts this mapping for every selector byte.
constexpr std::size_t kReaders = 1 + std::size(kDecoders);

// Runs the tree readers and the request reader independently on the same text, so a text that
// fails one reader still reaches the other.
void check_request(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) {
    check_error_text(tree.error(), text);
    // The strict reader accepts a subset of what the lenient one does, so it must reject every
    // text the lenient reader rejects.
    FUZZ_CHECK(!json::parse_strict(text).has_value());
  } else {
    check_tree(*tree);
    // Without repeated keys, the Boost value says exactly what the tree says.
    auto strict = json::parse_strict(text);
    // When both readers accept, they must write the same text, both directly and after converting
    // the Boost value back through from_boost. The sorted serializer and the result-response
    // writer are only run here, with no result checked.
    if (strict) {
      FUZZ_CHECK(json::write(*strict) == json::write(*tree));
      FUZZ_CHECK(json::write(json::from_boost(*strict)) == json::write(*tree));
      (void)json::serialize_sorted(*strict);
      (void)rpc::write_rpc_response(rpc::rpc_result_response(1, *strict));
    }
  }

  // A failed request must report a position, which shows in the text as " at line ".
  auto request = rpc::parse_rpc_request(text);
  if (!request) {
    FUZZ_CHECK(request.error().find(" at line ") != std::string::npos);
    return;
  }
  // The envelope written back as an object reads as the same request.
  std::string rewritten = "{\"jsonrpc\":";
  // write_string quotes and escapes the value, so a method or jsonrpc value with quotes or control
  // characters still forms a valid object.
  json::write_string(request->jsonrpc, rewritten);
  // The id is written with std::to_string as a bare decimal number, so the rewritten request
  // carries it as a JSON number.
  rewritten += ",\"id\":" + std::to_string(request->id) + ",\"method\":";
  json::write_string(request->method, rewritten);
  rewritten += ",\"params\":";
  json::write(request->params, rewritten);
  rewritten += "}";
  auto again = rpc::parse_rpc_request(rewritten);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->jsonrpc == request->jsonrpc && again->id == request->id && again->method == request->method);
  FUZZ_CHECK(json::write(again->params) == json::write(request->params));

  // An invalid-params response built from the parsed id and method must serialize, and the strict
  // reader must accept the result.
  auto response = rpc::write_rpc_response(rpc::rpc_invalid_params(request->id, request->method));
  FUZZ_CHECK(response.has_value() && json::parse_strict(*response).has_value());
}

}  // namespace

// Selectors other than 0 need a tree, so text the lenient reader rejects never reaches a decoder.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t reader = data[0] % kReaders;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (reader == 0) {
    check_request(text);
    return 0;
  }
  auto tree = json::parse(text);
  if (!tree) return 0;
  kDecoders[reader - 1](*tree);
  return 0;
}

/*
 * Exercises the relay-ticket path. verify_relay_ticket checks a JSON payload and its hex Ed25519
 * signature against a public key and an injected clock. relay_ticket_rights maps the verified
 * claims to master or relayed rights, and the ticket envelope is written and read back byte for
 * byte. Further tests cover TicketReplayGuard, which admits a signature once until it expires; the
 * clamped delay until expiry; and the tagged frames and transfer records of the relay wire format.
 * The helpers sign a payload whose expiry defaults to 60 seconds past a fixed clock, using the
 * test seed.
 */
#include <gtest/gtest.h>

#include "kit/relay_test_keys.hpp"
#include "mesh/relay_session.hpp"
#include "mesh/relay_ticket.hpp"
#include "mesh/relay_wire.hpp"

namespace corvane {
namespace relay_ticket_test {

// The fixed time every verification clock returns, so the expiry cases give the same result on
// every run.
constexpr std::uint64_t kNow = 1'800'000'000;
// A seed other than the test seed, so its signatures must fail against the test public key.
const std::string kOtherSeed = std::string(64, '7');

// `extra` is spliced in just before the closing brace, so callers pass it with a leading comma.
// For example, payload_text(kNow) sets expiresAt equal to the clock, which the table expects to be
// refused.
std::string payload_text(std::uint64_t expires_at = kNow + 60, std::string extra = "") {
  return R"({"sessionId":"s-1","accountId":-4,"adapterFingerprint":"sha256:)" + std::string(64, 'a') +
         R"(","role":"client","purpose":"rpc","issuedAt":1,"expiresAt":)" + std::to_string(expires_at) + extra + "}";
}

// Signs the payload bytes exactly as given, so any later change to the text, even whitespace, must
// make verification fail.
RelayTicket signed_ticket(std::string payload, std::string_view seed = testing::kTestRelayTicketSeedHex) {
  return RelayTicket{payload, testing::ed25519_sign_hex(seed, payload)};
}

// Flattens the result to "ok" or the error text, so each table row compares a single string.
std::string verify(const RelayTicket& ticket) {
  auto verified = verify_relay_ticket(ticket, [] { return kNow; }, testing::kTestRelayTicketPubHex);
  return verified ? "ok" : verified.error();
}

// The test build trusts the test key; every other build the publisher's, never the test key.
TEST(RelayTicket, OnlyTheTestBuildTrustsTheTestKey) {
#ifdef CORVANE_TEST_KEYS
  EXPECT_EQ(relay_ticket_key_hex(), testing::kTestRelayTicketPubHex);
#else
  EXPECT_NE(relay_ticket_key_hex(), testing::kTestRelayTicketPubHex);
#endif
  // Confirms the seed really derives the public key used in verification, so a refusal in the
  // table cannot come from a mismatched key pair.
  EXPECT_EQ(testing::ed25519_public_hex(testing::kTestRelayTicketSeedHex), testing::kTestRelayTicketPubHex);
}

TEST(RelayTicket, VerificationTable) {
  const std::string good = payload_text();
  RelayTicket altered = signed_ticket(good);
  // The parsed JSON is unchanged but the signed bytes differ; the expected refusal shows the
  // signature covers the text, not the parsed value.
  altered.payload.insert(1, " ");  // the same JSON, other bytes
  RelayTicket short_sig = signed_ticket(good);
  // 126 digits decode to 63 bytes: the hex is even-length and valid, so only the 64-byte length
  // check rejects it.
  short_sig.signature.resize(126);
  RelayTicket long_sig = signed_ticket(good);
  long_sig.signature += "00";
  RelayTicket odd_sig = signed_ticket(good);
  // With 127 digits the odd-length check fires before any length check, as the table's error text
  // shows.
  odd_sig.signature.resize(127);
  RelayTicket upper_sig = signed_ticket(good);
  // Upper-case hex digits decode to the same bytes, so this ticket is expected to verify.
  for (char& c : upper_sig.signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string name;
    RelayTicket ticket;
    std::string expected;
  };
  // The exact refusal text, shared by every row whose signature does not hold.
  const std::string refused = "relay ticket signature verification failed \xE2\x80\x94 refusing to trust it";
  // The cases show an expiry equal to the clock is already expired, while UINT64_MAX is accepted.
  // Unknown keys are ignored, but a repeated key is refused even when its value is the same. The
  // column numbers in the error texts are positions in these payload strings.
  std::vector<Case> cases = {
      {"good", signed_ticket(good), "ok"},
      {"upper-case signature hex", upper_sig, "ok"},
      {"extra keys ignored", signed_ticket(payload_text(kNow + 60, R"(,"future":[1,2])")), "ok"},
      {"owner without permissions",
       signed_ticket(payload_text(kNow + 60, R"(,"isAdapterOwner":true,"permissions":null)")), "ok"},
      {"far future", signed_ticket(payload_text(UINT64_MAX)), "ok"},
      {"wrong key", signed_ticket(good, kOtherSeed), refused},
      {"payload changed after signing", altered, refused},
      {"126 hex digits", short_sig, "signature field isn't 64 bytes"},
      {"130 hex digits", long_sig, "signature field isn't 64 bytes"},
      {"127 hex digits", odd_sig, "odd-length hex string"},
      {"not hex", RelayTicket{good, std::string(128, 'g')}, "invalid digit found in string"},
      {"expires now", signed_ticket(payload_text(kNow)), "relay ticket has expired"},
      {"expired", signed_ticket(payload_text(kNow - 1)), "relay ticket has expired"},
      {"missing expiresAt",
       signed_ticket(R"({"sessionId":"s","accountId":1,"adapterFingerprint":"f","role":"client","purpose":"rpc","issuedAt":1})"),
       "malformed relay ticket payload: missing field `expiresAt` at line 1 column 101"},
      {"unknown purpose", signed_ticket(R"({"sessionId":"s","accountId":1,"adapterFingerprint":"f","role":"client","purpose":"push","issuedAt":1,"expiresAt":1900000000})"),
       "malformed relay ticket payload: unknown variant `push`, expected one of `rpc`, `transfer`, `state` at line 1 column 88"},
      {"duplicate key", signed_ticket(payload_text(kNow + 60, R"(,"role":"client")")),
       "malformed relay ticket payload: duplicate field `role` at line 1 column 203"},
  };
  // The case name is streamed so a failure says which row broke.
  for (const auto& c : cases) EXPECT_EQ(verify(c.ticket), c.expected) << c.name;
}

TEST(RelayTicket, ClaimsAreRead) {
  // Adds optional claims: a member id, a null team id, a permission map and a path scope.
  const RelayTicket ticket = signed_ticket(payload_text(
      kNow + 60,
      R"(,"memberId":7,"teamId":null,"permissions":{"browse":true,"view":false},"pathScope":{"path":"/home/x","mode":"subtree"})"));
  auto verified = verify_relay_ticket(ticket, [] { return kNow; }, testing::kTestRelayTicketPubHex);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->session_id, "s-1");
  EXPECT_EQ(verified->account_id, -4);
  EXPECT_EQ(verified->role, RelayTicketRole::client);
  EXPECT_EQ(verified->member_id, 7);
  // A null teamId reads as an empty optional rather than as an error.
  EXPECT_FALSE(verified->team_id);
  ASSERT_TRUE(verified->permissions);
  EXPECT_EQ(verified->permissions->at("browse"), true);
  // Without isAdapterOwner the rights are RelayedAuth, carrying the path scope; the mode "subtree"
  // becomes a true subtree flag.
  auto rights = relay_ticket_rights(*verified);
  auto* relayed = std::get_if<RelayedAuth>(&rights);
  ASSERT_TRUE(relayed);
  ASSERT_TRUE(relayed->path_scope);
  EXPECT_EQ(relayed->path_scope->path, "/home/x");
  EXPECT_TRUE(relayed->path_scope->subtree);

  // An owner with an empty permission map still gets MasterAuth, so ownership decides the rights
  // here, not the permissions.
  RelayTicketPayload owner;
  owner.is_adapter_owner = true;
  owner.permissions = std::map<std::string, bool>{};
  EXPECT_TRUE(std::holds_alternative<MasterAuth>(relay_ticket_rights(owner)));
  // A default payload is not an owner and yields RelayedAuth with no permissions at all.
  RelayTicketPayload none;
  auto none_rights = relay_ticket_rights(none);
  ASSERT_TRUE(std::holds_alternative<RelayedAuth>(none_rights));
  EXPECT_TRUE(std::get<RelayedAuth>(none_rights).permissions.empty());
}

TEST(RelayTicket, EnvelopeReadAndWrittenUnchanged) {
  const RelayTicket ticket = signed_ticket(payload_text());
  const std::string text = write_relay_ticket(ticket);
  auto read = read_relay_ticket(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->payload, ticket.payload);
  EXPECT_EQ(read->signature, ticket.signature);
  // Writing the read ticket again must reproduce the same text, so the payload bytes the signature
  // covers survive a round trip.
  EXPECT_EQ(write_relay_ticket(*read), text);
  // The byte-span entry point must accept the same text as the string reader.
  EXPECT_TRUE(read_relay_ticket_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  // Column 15 is the end of the 15-character object, where the missing field is noticed.
  EXPECT_EQ(read_relay_ticket(R"({"payload":"x"})").error(), "missing field `signature` at line 1 column 15");
}

// A ticket is a bearer credential: a reader's error never quotes it.
TEST(RelayTicket, ErrorsNeverQuoteTheTicket) {
  const RelayTicket ticket = signed_ticket(payload_text());
  // The ticket's text is JSON-quoted, so clientTicket holds a string instead of an object. The
  // read must fail with a type error whose text does not contain the signature.
  const std::string as_text = R"({"clientEphemeralPub":"04","clientNonce":"00","clientTicket":)" +
                              [&] {
                                std::string quoted;
                                json::write_string(write_relay_ticket(ticket), quoted);
                                return quoted;
                              }() +
                              "}";
  auto hello = read_client_hello(as_text);
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().find(ticket.signature), std::string::npos) << hello.error();
  EXPECT_NE(hello.error().find("expected struct RelayTicket"), std::string::npos) << hello.error();

  // The whole hello sent as one JSON text.
  std::string whole_as_text;
  // Here the whole hello is quoted into one JSON string, so the top-level value is a string; the
  // error again must not carry the signature.
  json::write_string(R"({"clientEphemeralPub":"04","clientNonce":"00","clientTicket":)" + write_relay_ticket(ticket) + "}",
                     whole_as_text);
  auto whole = read_client_hello(whole_as_text);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().find(ticket.signature), std::string::npos) << whole.error();
}

TEST(RelayTicket, ReplayGuardAdmitsASignatureOnceUntilItExpires) {
  // admit takes a signature, its ticket's expiry and the current time, and returns false while an
  // unexpired entry for the same signature is held.
  TicketReplayGuard guard;
  EXPECT_TRUE(guard.admit("abcd", kNow + 10, kNow));
  EXPECT_FALSE(guard.admit("abcd", kNow + 10, kNow + 5));
  EXPECT_FALSE(guard.admit("ABCD", kNow + 10, kNow + 5));  // the same bytes
  // A signature differing in one digit is a separate entry and is admitted.
  EXPECT_TRUE(guard.admit("abce", kNow + 10, kNow));
  // Once expired, the entry no longer counts (and verification refuses the ticket anyway).
  EXPECT_TRUE(guard.admit("abcd", kNow + 20, kNow + 10));
  // Old entries are pruned as new ones come.
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(guard.admit("sig" + std::to_string(i), kNow + 1, kNow + 2 + i));
  EXPECT_LT(guard.size(), 200u);
}

TEST(RelayTicket, ExpiryDelayClampsFarFutureTimes) {
  // The delay is the expiry minus now, in seconds: 30 here.
  EXPECT_EQ(relay_expiry_delay(kNow + 30, kNow), std::chrono::seconds(30));
  // At or after expiry the delay is zero, not negative.
  EXPECT_EQ(relay_expiry_delay(kNow, kNow), std::chrono::seconds(0));
  EXPECT_EQ(relay_expiry_delay(kNow - 5, kNow), std::chrono::seconds(0));
  // With now at 0 the expiry is clamped to some bound, which the test requires to exceed 50 years
  // and to still add to steady_clock::now without wrapping.
  const auto far = relay_expiry_delay(UINT64_MAX, 0);
  EXPECT_GT(far, std::chrono::hours(24 * 365 * 50));
  // A deadline that far ahead still fits the steady clock.
  const auto deadline = std::chrono::steady_clock::now() + far;
  EXPECT_GT(deadline, std::chrono::steady_clock::now());
}

TEST(RelayWire, TransferFramesAndRecords) {
  // The tag is written as one raw byte before the payload text.
  EXPECT_EQ(tagged_frame(4, "{}"), std::string("\x04{}"));
  EXPECT_EQ(split_tagged_frame({}).error(),
            "empty frame \xE2\x80\x94 every tagged frame must carry at least its tag byte");
  const std::uint8_t raw[] = {2, 'a', 'b'};
  // The first byte becomes the tag and the remaining bytes the payload: here 2 and "ab".
  auto split = split_tagged_frame(raw);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->tag, 2);
  EXPECT_EQ(split->payload, "ab");
  // The quote in the path is escaped in the header's JSON.
  EXPECT_EQ(write_transfer_header("write", "/a \"b\""), R"({"op":"write","path":"/a \"b\""})");
  auto header = read_transfer_header(R"({"op":"move","path":"/x"})");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->op, "move");
  // A successful ack omits the error field entirely.
  EXPECT_EQ(write_transfer_ack({true, std::nullopt}), R"({"ok":true})");
  EXPECT_EQ(write_transfer_ack({false, "no"}), R"({"ok":false,"error":"no"})");
  // A null error reads as no error.
  auto ack = read_transfer_ack(R"({"ok":false,"error":null})");
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->error);
  // An ack without its ok field is refused.
  EXPECT_FALSE(read_transfer_ack(R"({"error":"x"})"));
  // The four fields are written in order as adapterEphemeralPub, adapterNonce, identityPubRaw and
  // signature.
  const AdapterHelloWire hello{"04", "00", "04aa", "ff"};
  EXPECT_EQ(write_adapter_hello(hello),
            R"({"adapterEphemeralPub":"04","adapterNonce":"00","identityPubRaw":"04aa","signature":"ff"})");
}

}  // namespace relay_ticket_test
}  // namespace corvane

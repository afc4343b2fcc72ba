// Sealed relay frames and the tagged frames of a transfer, as the receiving side meets them. The first byte picks
// what the rest is:
//   0: a sequence of frames (each a 2-byte big-endian length, then the bytes) opened in order by one cipher: a
//      frame either opens (and then its plaintext seals back to the very same frame) or fails with one of the
//      opener's messages and leaves the counter where it was;
//   1: a plaintext sealed and opened again, then split as a tagged frame, whose header or ack is read and
//      survives its own written form.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/relay_crypto.hpp"
#include "fuzz_check.hpp"
#include "mesh/relay_wire.hpp"

namespace {

using namespace corvane;

relay::SessionKeys fixed_keys() {
  relay::SessionKeys keys;
  for (std::size_t i = 0; i < 32; ++i) {
    keys.c2a[i] = static_cast<std::uint8_t>(i);
    keys.a2c[i] = static_cast<std::uint8_t>(255 - i);
  }
  return keys;
}

bool opener_message(const std::string& e) {
  return e == "frame too short to contain a sequence number" || e.starts_with("frame out of sequence: expected ") ||
         e == relay::kOpenFailed;
}

void check_frames(std::span<const std::uint8_t> input) {
  const auto keys = fixed_keys();
  auto opener = relay::frame_cipher_c2a(keys);
  auto resealer = relay::frame_cipher_c2a(keys);
  std::size_t at = 0;
  while (at + 2 <= input.size()) {
    const std::size_t len = static_cast<std::size_t>(input[at]) << 8 | input[at + 1];
    at += 2;
    const auto frame = input.subspan(at, std::min(len, input.size() - at));
    at += frame.size();
    const std::uint64_t before = opener.next_sequence();
    auto opened = relay::open_frame(opener, frame);
    if (!opened) {
      FUZZ_CHECK(opener_message(opened.error()));
      FUZZ_CHECK(opener.next_sequence() == before);
      continue;
    }
    FUZZ_CHECK(opener.next_sequence() == before + 1);
    FUZZ_CHECK(opened->size() + relay::kFrameOverhead == frame.size());
    resealer.set_next_sequence_for_test(before);
    auto sealed = relay::seal_frame(resealer, *opened);
    FUZZ_CHECK(sealed && std::equal(sealed->begin(), sealed->end(), frame.begin(), frame.end()));
  }
}

void check_tagged(std::span<const std::uint8_t> plaintext) {
  const auto keys = fixed_keys();
  auto sealer = relay::frame_cipher_a2c(keys);
  auto opener = relay::frame_cipher_a2c(keys);
  auto sealed = relay::seal_frame(sealer, plaintext);
  FUZZ_CHECK(sealed && sealed->size() == plaintext.size() + relay::kFrameOverhead);
  auto opened = relay::open_frame(opener, *sealed);
  FUZZ_CHECK(opened && std::equal(opened->begin(), opened->end(), plaintext.begin(), plaintext.end()));
  auto split = split_tagged_frame(*opened);
  if (!split) {
    FUZZ_CHECK(plaintext.empty());
    return;
  }
  FUZZ_CHECK(tagged_frame(split->tag, split->payload) ==
             std::string(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
  if (split->tag == static_cast<std::uint8_t>(TransferTag::header)) {
    auto header = read_transfer_header(split->payload);
    if (!header) return;
    auto again = read_transfer_header(write_transfer_header(header->op, header->path));
    FUZZ_CHECK(again && again->op == header->op && again->path == header->path);
  } else if (split->tag == static_cast<std::uint8_t>(TransferTag::ack)) {
    auto ack = read_transfer_ack(split->payload);
    if (!ack) return;
    auto again = read_transfer_ack(write_transfer_ack(*ack));
    FUZZ_CHECK(again && again->ok == ack->ok && again->error == ack->error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0)
    check_frames(rest);
  else
    check_tagged(rest);
  return 0;
}

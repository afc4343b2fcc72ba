// mDNS packets as any host on the network may send them: the reader either refuses a packet with a sentence or
// decodes it within the limits (labels of at most 63 bytes, names of at most 255, TXT strings of at most 255);
// what it decodes the writer can write again, unless the uncompressed form outgrows a message, and reading that
// back gives the same message.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "system/mdns_wire.hpp"

namespace {

using namespace corvane::mdns;

void check_name(const Name& name) {
  std::size_t wire = 1;
  for (const auto& label : name) {
    FUZZ_CHECK(!label.empty() && label.size() <= kMaxLabel);
    wire += 1 + label.size();
  }
  FUZZ_CHECK(wire <= kMaxName);
}

void check_records(const std::vector<Record>& records) {
  for (const auto& r : records) {
    check_name(r.name);
    check_name(r.ptr);
    check_name(r.srv.target);
    for (const auto& text : r.txt) FUZZ_CHECK(text.size() <= kMaxTxtString);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto message = read_message(bytes);
  if (!message) {
    FUZZ_CHECK(!message.error().empty());
    return 0;
  }
  for (const auto& q : message->questions) check_name(q.name);
  check_records(message->answers);
  check_records(message->authorities);
  check_records(message->additionals);
  auto written = write_message(*message);
  if (!written) {
    FUZZ_CHECK(written.error() == "message longer than 9000 bytes");
    return 0;
  }
  auto again = read_message(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *message);
  return 0;
}

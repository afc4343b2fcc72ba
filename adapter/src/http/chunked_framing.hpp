#pragma once
// A chunked request body's framing taken apart where its bytes lie: the payload is never copied, the caller learns
// where it is in the caller's own buffer and writes it from there. The rules and the failures are those of the
// parser that reads every other body (Beast's, with no body limit), so a body read either way gives the same bytes
// or fails with the same words.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace corvane {

class ChunkedFraming {
 public:
  // For a request of HTTP version `version` (10 or 11) whose head ended its Transfer-Encoding in "chunked".
  explicit ChunkedFraming(int version = 11);
  ~ChunkedFraming();
  ChunkedFraming(ChunkedFraming&&) noexcept;
  ChunkedFraming& operator=(ChunkedFraming&&) noexcept;

  // Takes what it can of `in` and appends the stretches of payload found in it to `payload`, in order, as views into
  // `in`. Returns how many bytes of `in` it used: the rest (a chunk's head or trailers not yet whole) must come again
  // at the front of the next call's `in`, with more behind it. Once `done()` nothing more is used, so the bytes after
  // the body (a next request's) are left where they are. A malformed framing fails, and so does every later call.
  Result<std::size_t> take(std::string_view in, std::vector<std::string_view>& payload);
  bool done() const;
  // The failure a reader of the body reports when the connection ends here, before `done()`.
  static IoError cut_short();

  // The most a chunk's head (its size and extensions) or the trailers may take before they are whole: the parser
  // keeps them until they are, so without a bound a client could have it keep any amount. The bound of a request's
  // own head.
  static constexpr std::size_t kHeadLimit = 16 * 1024;
  // The failure of a chunk's head or trailers past that bound, in every reader's words.
  static IoError head_too_long();

 private:
  class Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace corvane

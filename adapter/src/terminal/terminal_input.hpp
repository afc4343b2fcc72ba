#pragma once
// What a browser terminal reads and writes besides the raw bytes: the size message, the in-band notices shown on a
// line of their own, and the line that moves a remote shell into its folder. Pure functions, no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct PtySize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

// A text frame `{"resize":{"cols":C,"rows":R}}` (other keys ignored); none for any other text, including sizes that
// are not unsigned 16-bit integers or a repeated key.
std::optional<PtySize> parse_resize(std::string_view text);

// "\r\n[{}]\r\n": a notice the terminal emulator shows on a line of its own.
std::string in_band_notice(std::string_view text);

// The end message.
inline constexpr std::string_view kTerminalExited = R"({"exited":true})";

// Whether a remote folder can be typed into the shell's line: quoting guards against the shell, not against the
// line editor, which acts on control bytes (0x03 or 0x15 would discard the typed "cd '…" and leave the rest of the
// name to run as a command). Bytes below 0x20 and 0x7F are refused.
bool remote_folder_typable(std::string_view path);

// "cd '{}'\n" with every "'" of the folder written as '\''.
std::string remote_cd_line(std::string_view path);

}  // namespace corvane

#pragma once
// Where an SSH connection's key material comes from: the user's home directory, the default key files in it, and
// a key file named by a mount. Blocking file reads: they run on the SSH driver's own thread.

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace corvane {

// `HOME` when set and not empty, else the home directory of this process's account; none without either.
std::optional<std::string> user_home_directory();

// "id_ed25519", "id_rsa", "id_ecdsa" in "{home}/.ssh", in that order; empty without a home directory.
std::vector<std::string> default_key_files(const std::optional<std::string>& home);

// The largest private key file read: real keys are a few KiB; this keeps a wrong path from filling memory.
inline constexpr std::size_t kMaxPrivateKeyFileBytes = 1 << 20;

// The whole key file at `path` as text. Only a regular file of at most kMaxPrivateKeyFileBytes is read: the open
// never waits (no FIFO or device can stall it) and never makes a terminal the controlling one. Errors read
// "reading private key {path}: {reason}" with the failure's kind; the file's content never appears in them.
Result<std::string> read_private_key_file(const std::string& path);

}  // namespace corvane

#pragma once
// The one routine that writes the service's private files (identity key and certificate, pairing token,
// provenance).

#include <filesystem>
#include <string_view>

namespace corvane::env {

namespace fs = std::filesystem;

// Writes a file only its owner can read, whole or not at all (`file_io::write_file_atomic` with mode 0600).
// Missing directories are made with mode 0700. Failures are logged at warn and otherwise silent.
void write_private_file(const fs::path& dir, const fs::path& path, std::string_view contents);

}  // namespace corvane::env

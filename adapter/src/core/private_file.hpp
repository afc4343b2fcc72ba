#pragma once
// The one routine that writes the service's private files (identity key and certificate, pairing token,
// provenance).

#include <filesystem>
#include <string_view>
#include <vector>

namespace corvane::env {

namespace fs = std::filesystem;

// Writes a file only its owner can read, whole or not at all (`file_io::write_file_atomic` with mode 0600).
// Missing directories are made with mode 0700. Failures are logged at warn and otherwise silent.
void write_private_file(const fs::path& dir, const fs::path& path, std::string_view contents);

// What a start-up finds of the service's own folders and files (the data, log, plan and index cache folders,
// the files of the data folder and everything directly in the others). Each folder is narrowed to 0700 and each
// regular file to 0600 when it is open to anyone else; links, other owners' entries and anything else are left
// alone. Gives the paths it changed. Blocks on the disk.
std::vector<fs::path> tighten_private_files();

}  // namespace corvane::env

#include "core/private_file.hpp"

#include "base/file_io.hpp"
#include "base/result.hpp"
#include "core/logging.hpp"

namespace corvane::env {

namespace {

constexpr const char* kPrivateFileLog = "corvane_adapter::env_profile";

void warn_write(const fs::path& path, std::string_view step, const IoError& error) {
  LOG_WARN(kPrivateFileLog, "couldn't write private file", log::field("path", path.string()), log::field("step", step),
           log::field("error", error.message));
}

}  // namespace

void write_private_file(const fs::path& dir, const fs::path& path, std::string_view contents) {
  if (auto made = file_io::create_dirs(dir, 0700); !made) return warn_write(path, "create directory", made.error());
  if (auto written = file_io::write_file_atomic(path, contents, 0600); !written)
    warn_write(path, written.error().step, written.error().error);
}

}  // namespace corvane::env

/*
 * Controls a preloaded library in the adapter through files in a private temporary folder. add_to
 * puts the library and the folder into the adapter's environment. The test creates NAME.hold to
 * hold, appends `count` bytes to it to release `count`, and reads progress from the size of
 * NAME.reached.
 */
#include "kit/held_io.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace corvane::testing {

namespace fs = std::filesystem;

namespace {

// A file that is not there yet counts as zero, so a wait can begin before the first call.
std::size_t size_or_zero(const fs::path& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

void append(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << std::string(bytes, 'x');
}

}  // namespace

HeldIo::HeldIo() {
  std::string tmpl = (fs::temp_directory_path() / "corvane-held-XXXXXX").string();
  // mkdtemp fills in the XXXXXX and creates the folder with mode 0700, failing rather than reusing
  // a folder that already exists.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
}

HeldIo::~HeldIo() {
  std::error_code ec;
  // Before removal, every hold file gets the same 65536 bytes that release_all adds, so anything
  // still held is let go as release_all would let it go.
  for (const auto& entry : fs::directory_iterator(dir_, ec))
    if (entry.path().extension() == ".hold") append(entry.path(), 1 << 16);
  fs::remove_all(dir_, ec);
}

void HeldIo::add_to(AdapterOptions& options) const {
  options.env["LD_PRELOAD"] = CORVANE_HOLD_IO_LIB;
  options.env["CORVANE_TEST_HOLD_DIR"] = dir_.string();
  // The sanitizer runtime wants to come first among the loaded libraries; the preloaded one only wraps three
  // calls and allocates nothing the sanitizer must see.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Existing ASAN_OPTIONS are kept and the new option appended after a ":". For example,
  // "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0".
  std::string options_text = asan ? asan : "";
  if (!options_text.empty()) options_text += ":";
  options.env["ASAN_OPTIONS"] = options_text + "verify_asan_link_order=0";
}

void HeldIo::hold(const std::string& name) const {
  // Opening in append mode creates an empty file without truncating one that exists, so holding
  // again does not undo releases already given.
  std::ofstream(dir_ / (name + ".hold"), std::ios::binary | std::ios::app);
}

std::size_t HeldIo::reached(const std::string& name) const {
  return size_or_zero(dir_ / (name + ".reached"));
}

bool HeldIo::wait_reached(const std::string& name, std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Checks every 2 ms; any count at or above `count` succeeds.
  while (reached(name) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void HeldIo::release(const std::string& name, std::size_t count) const {
  append(dir_ / (name + ".hold"), count);
}

void HeldIo::release_all(const std::string& name) const {
  append(dir_ / (name + ".hold"), 1 << 16);
}

}  // namespace corvane::testing

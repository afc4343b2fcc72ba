// Reading one large entry out of a ZIP: GET /file of a 1 GiB entry through the archive view, beside `unzip -p`
// writing the same entry to a pipe, with the peak resident memory of each (the Adapter's VmHWM over the read,
// unzip's maxrss). The entry is made compressible by Python's zipfile (deflate level 1) once per run under /tmp.
// CORVANE_BENCH_RUNS sets how many timed runs each median is taken over (3 by default).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/adapter_process.hpp"
#include "kit/figures.hpp"
#include "kit/netns.hpp"
#include "kit/url_text.hpp"
#include "summary.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::testing::AdapterOptions;
using corvane::testing::AdapterProcess;
using corvane::testing::median;
using corvane::testing::proc_kb;
using Clock = std::chrono::steady_clock;

constexpr unsigned long long kEntryBytes = 1ull << 30;

std::string percent_encode(const std::string& s) { return corvane::testing::query_value(s); }

// Runs `argv` with standard output to /dev/null; the wall time in ms and the child's peak RSS in KiB, or -1.
std::pair<double, long> timed(const std::vector<std::string>& argv) {
  // Whatever is still buffered would otherwise be written a second time by the child.
  std::fflush(stdout);
  const auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {-1, -1};
  return {corvane::testing::ms_since(t0), usage.ru_maxrss};
}

bool reset_peak_rss(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

int main(int, char** argv) {
  corvane::testing::enter_private_network(argv);
  const int runs = std::getenv("CORVANE_BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("CORVANE_BENCH_RUNS"))) : 5;
  const fs::path dir = fs::temp_directory_path() / ("corvane-zip-entry-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path zip = dir / "big.zip";
  {
    std::ofstream script(dir / "make.py");
    script << "import sys, zipfile\n"
              "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:\n"
              "    with z.open('video.bin', 'w', force_zip64=True) as f:\n"
              "        left, line = "
           << kEntryBytes
           << ", 0\n"
              "        while left > 0:\n"
              "            block = b''.join(b'%012d\\n' % i for i in range(line, line + 100000))[:left]\n"
              "            line += 100000\n"
              "            left -= len(block)\n"
              "            f.write(block)\n";
  }
  std::printf("making a zip with one 1 GiB entry...\n");
  std::fflush(stdout);
  if (std::system(("python3 " + (dir / "make.py").string() + " " + zip.string()).c_str()) != 0) {
    std::fprintf(stderr, "could not make the archive\n");
    fs::remove_all(dir);
    return 1;
  }
  std::printf("archive: %.1f MiB on disk\n", static_cast<double>(fs::file_size(zip)) / (1 << 20));

  AdapterProcess adapter(AdapterOptions::for_bench());
  const std::string url = "http://127.0.0.1:" + std::to_string(adapter.port()) +
                          "/file?path=" + percent_encode("archive-ref://" + zip.string() + "@/video.bin") +
                          "&token=" + adapter.token();
  std::vector<double> adapter_ms, unzip_ms;
  long adapter_peak_kb = 0, unzip_peak_kb = 0;
  const long rss_before_kb = proc_kb(adapter.pid(), "VmRSS:");
  bool ok = true;
  for (int run = 0; run < runs && ok; ++run) {
    reset_peak_rss(adapter.pid());
    auto [ms, client_kb] = timed({"curl", "-s", "-f", "-o", "/dev/null", url});
    (void)client_kb;
    adapter_peak_kb = std::max(adapter_peak_kb, proc_kb(adapter.pid(), "VmHWM:"));
    auto [u_ms, u_kb] = timed({"unzip", "-p", zip.string(), "video.bin"});
    ok = ms >= 0 && u_ms >= 0;
    adapter_ms.push_back(ms);
    unzip_ms.push_back(u_ms);
    unzip_peak_kb = std::max(unzip_peak_kb, u_kb);
  }
  adapter.stop();
  fs::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "a read failed\n");
    return 1;
  }
  const double gib = static_cast<double>(kEntryBytes) / (1 << 30);
  std::printf("1 GiB zip entry, median of %d runs:\n", runs);
  std::printf("  adapter GET /file   %8.0f ms  %6.2f GiB/s  peak RSS %6.1f MiB (%.1f MiB before)\n", median(adapter_ms),
              gib / (median(adapter_ms) / 1000), adapter_peak_kb / 1024.0, rss_before_kb / 1024.0);
  std::printf("  unzip -p            %8.0f ms  %6.2f GiB/s  peak RSS %6.1f MiB\n", median(unzip_ms),
              gib / (median(unzip_ms) / 1000), unzip_peak_kb / 1024.0);
  const auto a = corvane::bench::Spread::of(adapter_ms), u = corvane::bench::Spread::of(unzip_ms);
  std::printf("  spread (lowest-highest): adapter %.0f-%.0f ms, unzip %.0f-%.0f ms\n", a.min, a.max, u.min, u.max);
  corvane::bench::SummaryRow("zip_entry", "GET /file of a 1 GiB entry inside a zip", "ms")
      .adapter(a)
      .reference("unzip -p", u)
      .peak_mb(adapter_peak_kb / 1024.0)
      .emit();
  return 0;
}

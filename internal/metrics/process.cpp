/*
 * Reads memory, CPU time, start time and open descriptors from /proc and writes them as four
 * unlabelled families. ReadProcessFigures takes a fresh reading on each call, and RenderProcess
 * only formats what it is given.
 */
#include "internal/metrics/process.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/metrics/registry.h"

namespace quarn::metrics {
namespace {

std::string readSmallFile(const char* path) {
  std::ifstream in(path);
  std::string text;
  // Reads up to a NUL or the end of the file. A file that cannot be opened gives an empty string,
  // which the callers' parsing then finds nothing in.
  std::getline(in, text, '\0');
  return text;
}

// Scans word by word for btime, the boot time in seconds since the epoch.
double bootTime() {
  std::istringstream in(readSmallFile("/proc/stat"));
  std::string word;
  while (in >> word) {
    if (word == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
  }
  return 0;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  {
    std::istringstream statm(readSmallFile("/proc/self/statm"));
    double size = 0, resident = 0;
    // statm counts in pages: 2560 resident pages of 4096 bytes give 10485760.
    if (statm >> size >> resident) f.residentBytes = resident * page;
  }
  {
    // Fields after the command name, which is in parentheses and may hold
    // blanks: state is field 3, utime 14, stime 15, starttime 22.
    const std::string stat = readSmallFile("/proc/self/stat");
    // The last parenthesis is sought because the command name may contain one itself.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && ticks > 0) {
      std::istringstream rest(stat.substr(close + 1));
      std::string field;
      double utime = 0, stime = 0, start = 0;
      // Counting starts at 3 because the text was cut just after field 2.
      for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 14) utime = std::strtod(field.c_str(), nullptr);
        if (i == 15) stime = std::strtod(field.c_str(), nullptr);
        if (i == 22) start = std::strtod(field.c_str(), nullptr);
      }
      f.cpuSeconds = (utime + stime) / ticks;
      // starttime is in ticks since boot: at 100 ticks a second, 5000 means 50 seconds after boot.
      f.startTimeSeconds = bootTime() + start / ticks;
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    double n = 0;
    while (const dirent* e = ::readdir(d)) {
      // Skips the "." and ".." entries, which are no descriptors.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    f.openFDs = n > 0 ? n - 1 : 0;  // not counting the one opendir holds
  }
  return f;
}

void RenderProcess(std::string& out, const ProcessFigures& f) {
  RenderGauge(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", f.residentBytes);
  RenderGauge(out, "process_open_fds", "gauge", "Number of open file descriptors.", f.openFDs);
  RenderGauge(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
              f.cpuSeconds);
  RenderGauge(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
              f.startTimeSeconds);
}

}  // namespace quarn::metrics

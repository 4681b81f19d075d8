// SPDX-License-Identifier: Apache-2.0
#include "log/log_file.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "installdir/installdir.h"
#include "log/log.h"
#include "platform/platform.h"

std::fstream g_log_stream;

namespace {

// A run that adds to the log of another run still at work keeps its lines
// here and adds them in one piece at exit, so that the two never alternate
// line by line.
std::ostringstream g_held_lines;

const char* level_tag(int level) {
  switch (level) {
    case LOG_DEBUG: return "[debug]";
    case LOG_INFO: return "[info]";
    case LOG_WARNING: return "[warning]";
    case LOG_ERROR: return "[error]";
    default: return "";
  }
}

}  // namespace

bool open_log_file(bool empty_first) {
  std::string directory;
  bool opened = false;
  PreviousLog previous = kPreviousNone;
  // A run that adds to the log never lets it grow past the bound, however
  // often runs find the install directory busy.
  uint64_t keep_at_most = kMaxLogBytes;
  uint64_t size_found = 0;
  // Without our own directory the log would land in the file system root.
  if (get_module_directory(&directory)) {
    std::ostringstream path;
    path << directory << "/kivo.log";
    const std::filesystem::path log = std::filesystem::u8path(path.str());
    // The run before, which may have removed a version, stays for one more
    // run; where it cannot move, this run adds to it rather than lose it.
    if (empty_first) {
      std::filesystem::path kept = log;
      kept += ".1";
      previous = platform_keep_previous_log(log, kept, kMaxLogBytes);
      if (previous != kPreviousRefused)
        keep_at_most = 0;
    }
    opened = platform_open_log_file(log, keep_at_most, &g_log_stream,
                                    &size_found);
  }
  if (opened) {
    g_log_stream.clear();
    g_log_sink_data = empty_first ? static_cast<std::ostream*>(&g_log_stream)
                                  : static_cast<std::ostream*>(&g_held_lines);
    g_log_sink = file_log_sink;
    if (previous == kPreviousTooLarge ||
        (keep_at_most != 0 && size_found > keep_at_most))
      log_message(LOG_WARNING, "kivo.log over 1 MiB, emptied!");
    else if (previous == kPreviousRefused)
      log_message(LOG_WARNING, "kivo.log could not become kivo.log.1, added to!");
    return true;
  }
  log_message(LOG_ERROR, "Failed to open log file");
  return false;
}

void close_log_file() {
  if (g_log_stream.is_open()) {
    // One write for the lot where the stream's buffer takes it whole.
    const std::string held = g_held_lines.str();
    g_held_lines.str(std::string());
    if (!held.empty())
      g_log_stream.write(held.data(), static_cast<std::streamsize>(held.size()));
    g_log_stream.flush();
    g_log_stream.close();  // Sets the fail bit itself when closing fails.
  }
  g_log_sink = console_log_sink;
}

void file_log_sink(int level, const char* format, va_list args, void* data) {
  // kivo.log has always cut a message at 4094 characters, one fewer than the
  // console does; readers of existing logs see the cut where it always was.
  char message[4096];
  vsnprintf(message, sizeof message - 1, format, args);

  const std::string line = escape_line_breaks(message);

  // kivo logs from one thread; the lock keeps each line and its echo whole
  // should a second thread ever log.
  static std::mutex log_mutex;
  static std::string echo;
  std::lock_guard<std::mutex> lock(log_mutex);
  echo = line;
  echo += '\n';
  platform_debug_output(echo.c_str());

  std::ostream& out = *static_cast<std::ostream*>(data);
  out << format_timestamp() << ": " << ' ' << level_tag(level) << ' ' << line
      << std::endl;
}

std::string format_timestamp() {
  // One reading of the clock, in the 100-ns unit of the Windows system clock,
  // so that nothing the product's clock has is lost or made up; the seconds
  // and the milliseconds are both cut from it, so they always agree.
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  const int64_t ticks = std::chrono::duration_cast<Ticks>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const int64_t seconds = ticks / 10000000;
  const std::time_t whole = static_cast<std::time_t>(seconds);
  char text[80] = "";
  size_t n = 0;
  // localtime's result lives in one buffer for the whole process: nothing
  // else in kivo calls it, and the file sink calls this under its lock.
  if (const std::tm* local =
          std::localtime(&whole))  // NOLINT(concurrency-mt-unsafe)
    n = std::strftime(text, sizeof text, "%X", local);
  if (n != 0 && sizeof text - n > 5) {
    const auto millis =
        static_cast<unsigned>((ticks - seconds * 10000000) / 10000);
    snprintf(text + n, sizeof text - n, ".%03u", millis);
  }
  return text;
}

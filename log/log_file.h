// SPDX-License-Identifier: Apache-2.0
// The log file "kivo.log" beside the executable: every message with its
// local time and level, flushed line by line, and echoed to a debugger.
#ifndef KIVO_LOG_LOG_FILE_H_
#define KIVO_LOG_LOG_FILE_H_

#include <cstdarg>
#include <cstdint>
#include <fstream>
#include <string>

/// The open log file while the file sink is installed.
extern std::fstream g_log_stream;

/// The most kivo.log may hold before a run adds to it.
inline constexpr uint64_t kMaxLogBytes = uint64_t{1024} * 1024;

/// Opens kivo.log beside the executable, shared for reading, and installs
/// the file sink.  When |empty_first|, the log of the run before becomes
/// kivo.log.1 first (in place of the one before that), unless it holds more
/// than kMaxLogBytes: then it is emptied, and the first line says so; where
/// either name holds anything but a plain log file, or the system refuses,
/// the lines are added to it as it stands, and the first says so.  Otherwise
/// the new lines are kept back and added in one piece when the file closes,
/// after what it holds, unless it holds more than kMaxLogBytes: then it is
/// emptied and the first of those lines says so.  A kivo.log that is a link
/// or not a regular file is never opened.  When it cannot be opened, logs "Failed to
/// open log file" through the console sink, which stays installed, and
/// returns false.
bool open_log_file(bool empty_first);

/// Flushes and closes the log file and puts the console sink back.
void close_log_file();

/// Writes "<time>:  <tag> <message>" and a line end to the std::ostream that
/// |data| points to, cut at 4094 characters and with its line breaks escaped,
/// and sends the bare escaped message with "\n" to the debugger.  Serialised by a mutex.
void file_log_sink(int level, const char* format, va_list args, void* data)
    __attribute__((format(printf, 2, 0)));

/// Local wall-clock time as the C locale's "%X" followed by ".mmm".
std::string format_timestamp();

#endif  // KIVO_LOG_LOG_FILE_H_

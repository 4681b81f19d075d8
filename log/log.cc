// SPDX-License-Identifier: Apache-2.0
#include "log/log.h"

#include <cstdio>

// The console sink is installed from the start, so messages logged before any other sink is
// installed still appear. Its data stays null because the console sink ignores it.
LogSink g_log_sink = console_log_sink;
void* g_log_sink_data = nullptr;

void log_message(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The argument list is built here and handed to the sink once; va_end runs only after the sink
  // returns.
  g_log_sink(level, format, args, g_log_sink_data);
  va_end(args);
}

std::string escape_line_breaks(const char* message) {
  std::string escaped;
  // Stops at the first NUL byte. "a\r\nb" becomes the six characters a\r\nb.
  for (const char* c = message; *c; ++c) {
    if (*c == '\r')
      escaped += "\\r";
    else if (*c == '\n')
      escaped += "\\n";
    else
      escaped += *c;
  }
  return escaped;
}

void console_log_sink(int level, const char* format, va_list args,
                      void* /*data*/) {
  // The console has always cut a message at 4095 characters, the most the
  // buffer holds; kivo.log cuts one sooner (see file_log_sink).
  char message[4096];
  // Keeps at most 4095 characters plus the NUL. The cut happens before escaping, so a printed line
  // can exceed 4095.
  vsnprintf(message, sizeof message, format, args);
  const char* name = nullptr;
  FILE* stream = stdout;
  switch (level) {
    case LOG_DEBUG: name = "debug"; break;
    case LOG_INFO: name = "info"; break;
    case LOG_WARNING: name = "warning"; break;
    case LOG_ERROR:
      name = "error";
      stream = stderr;
      break;
    // Any other level returns after formatting, printing nothing.
    default: return;
  }
  // The message goes in through "%s", so any % signs it contains are printed as text.
  fprintf(stream, "%s: %s\n", name, escape_line_breaks(message).c_str());
  fflush(stream);
}

// SPDX-License-Identifier: Apache-2.0
#include "platform/command_line.h"

namespace {

// An empty argument needs quotes too, or it would leave nothing on the line and vanish when the
// line is split again.
bool needs_quotes(const std::string& argument) {
  return argument.empty() ||
         argument.find_first_of(" \t\n\v\"") != std::string::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string quote_argument(const std::string& argument) {
  if (!needs_quotes(argument))
    return argument;
  std::string quoted = "\"";
  // Length of the current run of backslashes not yet written: how many go out depends on whether a
  // quote follows the run.
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only in front of a quote: there each one is doubled,
    // and one more escapes the quote itself.
    if (c == '"')
      quoted.append(backslashes * 2 + 1, '\\');
    else
      quoted.append(backslashes, '\\');
    // For a\"b: the run of one backslash meets a quote, so three backslashes and then the quote
    // are written, giving "a\\\"b" in all.
    quoted += c;
    backslashes = 0;
  }
  // The closing quote follows, so trailing backslashes are doubled too.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::string join_arguments(const std::vector<std::string>& arguments) {
  std::string line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0)
      line += ' ';
    line += quote_argument(arguments[i]);
  }
  return line;
}

// Each turn of the outer loop skips blanks and tabs, then builds one argument until it meets a
// blank or tab outside quotes; the loop returns once the line is used up.
std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> arguments;
  size_t i = 0;
  const size_t n = line.size();
  for (;;) {
    while (i < n && is_blank(line[i]))
      ++i;
    if (i == n)
      return arguments;
    std::string argument;
    bool in_quotes = false;
    while (i < n && (in_quotes || !is_blank(line[i]))) {
      size_t backslashes = 0;
      while (i < n && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      // Before a quote, 2n or 2n+1 backslashes give n. An odd run makes the quote literal; an even
      // run lets it toggle quoting. So a\\"b c" yields a\b c.
      if (i < n && line[i] == '"') {
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument += '"';
        } else if (in_quotes && i + 1 < n && line[i + 1] == '"') {
          // A doubled quote inside quotes stands for one quote.
          argument += '"';
          ++i;
        } else {
          in_quotes = !in_quotes;
        }
        ++i;
      } else {
        // A backslash run that does not stand before a quote is kept exactly as written.
        argument.append(backslashes, '\\');
        // The run may have ended the line or stopped at a blank outside quotes; that blank is left
        // for the outer loop to skip.
        if (i < n && (in_quotes || !is_blank(line[i])))
          argument += line[i++];
      }
    }
    // The argument is pushed even when empty, so "" gives one empty argument; an unterminated
    // quote simply runs to the end of the line.
    arguments.push_back(argument);
  }
}

// Backslashes escape nothing in the program name: only quotes toggle. In "C:\Program
// Files\kivo.exe"-x y, the -x still belongs to the name, and the tail is y.
std::string command_line_tail(const std::string& line) {
  size_t i = 0;
  bool in_quotes = false;
  while (i < line.size()) {
    const char c = line[i++];
    if (c == '"')
      in_quotes = !in_quotes;
    else if (!in_quotes && is_blank(c))
      break;
  }
  while (i < line.size() && is_blank(line[i]))
    ++i;
  return line.substr(i);
}

// With 100 and 32663: 100 + 32663 + 4 = 32767 fits exactly.
bool fits_command_line(size_t program_length, size_t params_length) {
  // Two quotes, a blank and the terminating NUL.
  return program_length + params_length + 4 <= kMaxCommandLine;
}

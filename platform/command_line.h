// SPDX-License-Identifier: Apache-2.0
// Parameter lines written and read by the Windows command-line rules, the
// rules by which the C runtime of a started program splits its command line.
#ifndef KIVO_PLATFORM_COMMAND_LINE_H_
#define KIVO_PLATFORM_COMMAND_LINE_H_

#include <cstddef>
#include <string>
#include <vector>

/// The most characters a Windows command line may hold, its terminating NUL
/// included.
const size_t kMaxCommandLine = 32767;

/// The error number for a command line that cannot fit, as Windows has it
/// (ERROR_FILENAME_EXCED_RANGE).
const int kCommandLineTooLong = 206;

/// Quotes |argument| so that the C runtime reads it back unchanged.  An
/// argument without blanks, tabs, line breaks or double quotes, and not
/// empty, is returned as it is.
std::string quote_argument(const std::string& argument);

/// Joins |arguments|, each quoted, with one blank between them.
std::string join_arguments(const std::vector<std::string>& arguments);

/// Splits a parameter line into arguments the way the C runtime does.
std::vector<std::string> split_command_line(const std::string& line);

/// What follows the program name of a whole command line and the blanks and
/// tabs after it, unchanged: the arguments exactly as they were given.  The
/// program name is taken the way the C runtime takes argv[0]: a double quote
/// turns quoting on or off, and the first blank or tab outside quotes ends
/// it.
std::string command_line_tail(const std::string& line);

/// True when the command line the system builds to start a program, the
/// program's path in quotes, a blank, then the parameter line, fits in
/// kMaxCommandLine.  Both lengths count UTF-16 code units.
bool fits_command_line(size_t program_length, size_t params_length);

#endif  // KIVO_PLATFORM_COMMAND_LINE_H_

// SPDX-License-Identifier: Apache-2.0
// config_load: prints how long kivo takes to load kivo.xml files built to be
// as costly as the loader lets them be, each read from disk through
// load_config_from.  Usage: config_load [RUNS] (default 21); prints, per
// case, its size, whether it loaded, and the median and slowest time in
// milliseconds.

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "starter/starter.h"

namespace fs = std::filesystem;

namespace {

struct Case {
  const char* name;
  std::string text;
};

// Matches the signature of g_log_sink, and main installs it there, so anything the loader logs
// while a case fails is thrown away instead of being written between the table rows or adding to
// the timings.
void drop_message(int /*level*/, const char* /*format*/, va_list /*args*/,
                  void* /*data*/) {}

// The VersionInfo start tag left open (no "/>"), so callers can append more attributes before
// closing it; it carries three attributes and is 60 characters long.
const char kEntry[] = "<VersionInfo Version='1.0.0.5' Path='1.0.0.5' "
                      "File='app.exe'";

// Reserving first means the appends never reallocate; zero times gives an empty string.
std::string repeat(const std::string& piece, size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i)
    text += piece;
  return text;
}

// A valid configuration padded with a comment to exactly |size| bytes.
std::string padded_config(size_t size) {
  // The bare configuration is 83 bytes, so for size 65536 the comment holds 65536 - 83 - 4 - 3 =
  // 65446 'x's. Size must be at least 90, or the unsigned subtraction wraps.
  std::string text = std::string("<KivoInfo>") + kEntry + "/></KivoInfo>";
  const std::string open = "<!--", close = "-->";
  text += open + std::string(size - text.size() - open.size() - close.size(),
                             'x') + close;
  return text;
}

// The entry with |count| more attributes named |prefix| and a number.
std::string many_attributes(size_t count, const std::string& prefix) {
  // The entry's three attributes plus |count| more: 253 gives the 256 that the "at the limit"
  // cases name.
  std::string text = std::string("<KivoInfo>") + kEntry;
  for (size_t i = 0; i < count; ++i)
    text += " " + prefix + std::to_string(i) + "=''";
  return text + "/></KivoInfo>";
}

// The ASCII |text| as UTF-16 little endian with a byte-order mark.
std::string utf16(const std::string& text) {
  // Each byte is followed by a zero byte, which encodes only ASCII correctly; "\xFF\xFE" is the
  // little-endian byte-order mark.
  std::string bytes = "\xFF\xFE";
  for (const char c : text)
    bytes += std::string{c, '\0'};
  return bytes;
}

// The sizes sit just under or over 64 KiB, or at a depth or attribute count of 256, to probe the
// loader's limits from each side; for example, "64 KiB comment" is 4 + 65440 + 3 + 83 = 65530
// bytes.
std::vector<Case> cases() {
  const std::string valid =
      std::string("<KivoInfo>") + kEntry + "/></KivoInfo>";
  return {
      {"typical", valid},
      {"64 KiB exactly", padded_config(65536)},
      {"one byte over 64 KiB", padded_config(65537)},
      {"nested 256 deep (at the limit)",
       valid + repeat("<a>", 256) + repeat("</a>", 256)},
      {"nested 257 deep (refused)", repeat("<a>", 257) + valid},
      {"nested 21,845 deep (refused)", repeat("<a>", 21845)},
      {"256 attributes (at the limit)", many_attributes(253, "a")},
      {"256 attributes, 240-byte shared prefix",
       many_attributes(253, std::string(240, 'p'))},
      {"7,000 attributes (refused)", many_attributes(7000, "a")},
      {"64 KiB comment", "<!--" + std::string(65440, '-') + "-->" + valid},
      {"64 KiB of '=' in a comment",
       "<!--" + std::string(65440, '=') + "-->" + valid},
      {"64 KiB attribute value",
       "<KivoInfo><VersionInfo Version='" + std::string(65400, 'v') +
           "' Path='1.0.0.5' File='app.exe'/></KivoInfo>"},
      {"64 KiB of character references",
       "<KivoInfo>" + repeat("&#x41;", 10800) + kEntry + "/></KivoInfo>"},
      {"64 KiB of digits in one reference",
       "<KivoInfo>&#" + std::string(65400, '1') + ";" + kEntry +
           "/></KivoInfo>"},
      {"64 KiB of blanks", std::string(65400, ' ') + valid},
      {"16,000 sibling elements",
       "<KivoInfo>" + repeat("<a/>", 16000) + kEntry + "/></KivoInfo>"},
      {"4,500 siblings of 2 attributes",
       "<KivoInfo>" + repeat("<a b='' c=''/>", 4500) + kEntry +
           "/></KivoInfo>"},
      {"33 siblings of 256 attributes",
       [] {
         const std::string one = many_attributes(253, "a");
         // Drops the 10-byte "<KivoInfo>" and the 11-byte "</KivoInfo>", leaving one self-closed
         // VersionInfo element of 256 attributes to repeat.
         const std::string entry = one.substr(10, one.size() - 10 - 11);
         return "<KivoInfo>" + repeat(entry, 33) + "</KivoInfo>";
       }()},
      {"64 KiB of commented-out entries",
       "<KivoInfo>" + repeat("<!--" + std::string(kEntry) + "/-->", 860) +
           kEntry + "/></KivoInfo>"},
      {"64 KiB in UTF-16, all siblings", utf16(
       "<KivoInfo>" + repeat("<a/>", 8000) + kEntry + "/></KivoInfo>")},
  };
}

// A steady clock, so changes to the system time cannot distort a measurement.
double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which the check below rejects along with negative
  // counts.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 21;
  if (runs < 1) {
    std::fputs("usage: config_load [RUNS]\n", stderr);
    return 2;
  }
  g_log_sink = drop_message;
  // One fixed directory reused by every case; each case overwrites the same kivo.xml in it, and it
  // is removed at the end.
  const fs::path dir = fs::temp_directory_path() / "kivo-config-load-bench";
  fs::create_directories(dir);
  std::printf("%-42s %7s %7s %9s %9s\n", "case", "bytes", "result",
              "median ms", "max ms");
  for (const Case& c : cases()) {
    // The temporary stream is destroyed at the end of this statement, flushing and closing the
    // file before any timed load; trunc keeps a shorter case from inheriting the previous case's
    // tail.
    std::ofstream(dir / "kivo.xml", std::ios::binary | std::ios::trunc)
        << c.text;
    std::vector<double> times;
    bool loaded = false;
    for (int i = 0; i < runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      // Every run reads the file from disk again; only the last run's result is printed.
      loaded = load_config_from(dir.u8string());
      times.push_back(milliseconds_since(start));
    }
    // Sorted, index size/2 is the median for an odd count (index 10 of 21 runs) and the upper
    // middle one for an even count; the last element is the slowest.
    std::sort(times.begin(), times.end());
    std::printf("%-42s %7zu %7s %9.3f %9.3f\n", c.name, c.text.size(),
                loaded ? "loaded" : "failed", times[times.size() / 2],
                times.back());
  }
  fs::remove_all(dir);
  return 0;
}

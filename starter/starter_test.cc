// SPDX-License-Identifier: Apache-2.0
#include "starter/starter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "installdir/installdir.h"
#include "testing/captured_log.h"
#include "testing/spied_install_system.h"
#include "testing/program_images.h"
#include "testing/repeated_text.h"
#include "testing/test_directory.h"
#include "testing/windows_names.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

const char kError[] = "3|";

struct ConfigCase {
  const char* name;
  // null: no kivo.xml at all; kAsDirectory: a directory
  const char* xml;
  const char* message;
  // What the log adds about the file, after the path: none when empty.
  const char* detail = "";
};

const char kAsDirectory[] = "<directory>";

TEST(LoadConfig, FailsWithOneMessageAndLeavesTargetInfoAlone) {
  const ConfigCase cases[] = {
      {"missing file", nullptr, "load kivo config file fail!", "(missing)"},
      {"directory in its place", kAsDirectory, "load kivo config file fail!",
       "(unreadable: not a plain file, or held by another program)"},
      {"empty file", "", "load kivo config file fail!",
       "(not well-formed XML: Error document empty. at line 0, column 0)"},
      {"not well-formed", "<KivoInfo><VersionInfo></KivoInfo>",
       "load kivo config file fail!",
       "(not well-formed XML: Error reading end tag. at line 1, column 24)"},
      {"other root", "<Other/>", "xml root element error!"},
      {"root in other case", "<kivoinfo><VersionInfo/></kivoinfo>",
       "xml root element error!"},
      {"no entry", "<KivoInfo><Version Path='a'/></KivoInfo>",
       "xml root tag error!"},
      {"path and version missing",
       "<KivoInfo><VersionInfo File='a'/></KivoInfo>",
       "xml path attribute not exist!"},
      {"path empty",
       "<KivoInfo><VersionInfo Path='' Version='1' File='a'/></KivoInfo>",
       "xml path attribute not exist!"},
      {"version empty",
       "<KivoInfo><VersionInfo Path='p' Version='' File='a'/></KivoInfo>",
       "xml version attribute not exist!"},
      {"file missing",
       "<KivoInfo><VersionInfo Path='p' Version='1'/></KivoInfo>",
       "xml file attribute not exist!"},
      {"only the first entry counts",
       "<KivoInfo><VersionInfo Path='p' Version='1'/>"
       "<VersionInfo Path='p' Version='1' File='a'/></KivoInfo>",
       "xml file attribute not exist!"},
      {"attribute names match case",
       "<KivoInfo><VersionInfo path='p' Version='1' File='a'/></KivoInfo>",
       "xml path attribute not exist!"},
  };
  for (const ConfigCase& c : cases) {
    const std::string dir = (test_directory() / c.name).u8string();
    std::filesystem::create_directories(test_directory() / c.name);
    if (c.xml == kAsDirectory)
      std::filesystem::create_directories(test_directory() / c.name /
                                          "kivo.xml");
    else if (c.xml)
      write_file(test_directory() / c.name / "kivo.xml", c.xml);
    TargetInfo = {"old version", "old path", "old file", ""};
    CapturedLog log;
    EXPECT_FALSE(load_config_from(dir)) << c.name;
    std::vector<std::string> expected = {kError + std::string(c.message)};
    if (*c.detail)
      expected.push_back("1|config file:" + join_path(dir, "kivo.xml") + " " +
                         c.detail);
    EXPECT_EQ(log.lines, expected) << c.name;
    EXPECT_EQ(TargetInfo.version + TargetInfo.path + TargetInfo.file,
              "old versionold pathold file")
        << c.name;
  }
}

const char kValid[] =
    "<KivoInfo><VersionInfo Version='1' Path='p' File='a'/></KivoInfo>";

// |text| with a comment that brings it to exactly |size| bytes.
std::string padded(std::string text, size_t size) {
  text += "<!--";
  return text + std::string(size - text.size() - 3, 'x') + "-->";
}

TEST(LoadConfig, BoundsTheSizeOfTheFile) {
  const struct {
    size_t size;
    bool loads;
  } cases[] = {{65536, true}, {65537, false}};
  for (const auto& c : cases) {
    write_file(test_directory() / "kivo.xml", padded(kValid, c.size));
    CapturedLog log;
    EXPECT_EQ(load_config_from(test_directory().u8string()), c.loads)
        << c.size;
    EXPECT_EQ(log.lines.empty(), c.loads) << c.size;
  }
}

// A valid configuration whose entry has |count| more attributes.
std::string with_attributes(size_t count) {
  std::string text = "<KivoInfo><VersionInfo Version='1' Path='p' File='a'";
  for (size_t i = 0; i < count; ++i)
    text += " b" + std::to_string(i) + "=''";
  return text + "/></KivoInfo>";
}

TEST(LoadConfig, RefusesOnlyWhatTheParserCannotTakeCheaply) {
  const struct {
    const char* name;
    std::string text;
    bool loads;
  } cases[] = {
      {"many siblings and '=' in comments",
       "<!--" + repeat("=", 2000) + "-->" + kValid + repeat("<a/>", 2000),
       true},
      {"256 attributes", with_attributes(253), true},
      {"257 attributes", with_attributes(254), false},
      {"deep nesting", kValid + repeat("<a>", 21845), false},
      {"deep nesting, closed", repeat("<a>", 8000) + repeat("</a>", 8000),
       false},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    EXPECT_EQ(load_config_text(c.text), c.loads) << c.name;
    if (!c.loads) {
      EXPECT_EQ(log.lines,
                std::vector<std::string>{"3|load kivo config file fail!"})
          << c.name;
    }
  }
}

// |text| as UTF-16 with a
// byte-order mark, little or big endian.
std::string utf16(const std::u16string& text, bool little) {
  std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t unit : text) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    bytes += little ? std::string{low, high} : std::string{high, low};
  }
  return bytes;
}

TEST(LoadConfig, ReadsUtf16WithAByteOrderMark) {
  const std::u16string config =
      u"<?xml version='1.0' encoding='utf-16'?>\r\n<KivoInfo><VersionInfo "
      u"Version='1.0.0.5' Path='1.0.0.5' File='\u00e4pp\U0001F600.exe'/>"
      u"</KivoInfo>\r\n";
  for (const bool little : {true, false}) {
    SCOPED_TRACE(little ? "little endian" : "big endian");
    TargetInfo = {};
    write_file(test_directory() / "kivo.xml", utf16(config, little));
    CapturedLog log;
    ASSERT_TRUE(load_config_from(test_directory().u8string()));
    EXPECT_EQ(TargetInfo.path, "1.0.0.5");
    EXPECT_EQ(TargetInfo.file, "\xC3\xA4pp\xF0\x9F\x98\x80.exe");
  }
}

TEST(LoadConfig, RefusesMalformedUtf16) {
  const std::u16string head =
      u"<KivoInfo><VersionInfo Version='1' Path='p' File='";
  const std::u16string tail = u"'/></KivoInfo>";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"odd length", utf16(head + u"a" + tail, true) + " "},
      {"leading surrogate alone", utf16(head + char16_t{0xD800} + u"a" + tail, true)},
      {"trailing surrogate alone", utf16(head + char16_t{0xDC00} + tail, false)},
      {"leading surrogate at the end", utf16(head + u"a" + tail + char16_t{0xDBFF},
                                             true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    EXPECT_FALSE(load_config_text(c.bytes));
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"3|load kivo config file fail!"});
  }
}

TEST(LoadConfig, ReadsTheFirstEntryAsUtf8WhateverTheDeclarationSays) {
  write_file(test_directory() / "kivo.xml",
             "\xEF\xBB\xBF<?xml version='1.0' encoding='ISO-8859-1'?>\n"
             "<!-- comment --><Other/>\n"
             "<KivoInfo note='x'><VersionInfo Version=' 1.0.0.5 ' "
             "Path='1.0.0.5' File='\xC3\xA4pp &amp; co.exe' Extra='y'/>"
             "<VersionInfo Version='9' Path='9' File='9'/></KivoInfo>\n");
  CapturedLog log;
  ASSERT_TRUE(load_config_from(test_directory().u8string()));
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(TargetInfo.version, " 1.0.0.5 ");
  EXPECT_EQ(TargetInfo.path, "1.0.0.5");
  EXPECT_EQ(TargetInfo.file, "\xC3\xA4pp & co.exe");
}

// A run that could not prove it is alone in the install directory removes
// nothing, and its log says why.
TEST(ConfigureAndClean, ARunWithoutTheLockRemovesNothingAndSaysWhy) {
  const struct {
    DirectoryLock lock;
    const char* warning;
  } cases[] = {
      {kLockBusy, "2|install directory busy, nothing removed!"},
      {kLockFailed, "2|install directory lock error, nothing removed!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    const std::filesystem::path install = test_directory() / "install";
    write_file(install / "kivo.xml",
               "<KivoInfo><VersionInfo Version='1.0.0.5' Path='1.0.0.5' "
               "File='app.exe'/></KivoInfo>");
    write_file(install / "1.0.0.5" / "app.exe", program_image());
    write_file(install / "1.0.0.4" / "app.exe", program_image());
    CapturedLog log;
    EXPECT_TRUE(configure_and_clean(install.u8string(), c.lock));
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), c.warning),
              log.lines.end());
    EXPECT_TRUE(std::filesystem::exists(install / "1.0.0.4"));
  }
}

#ifdef _WIN32
// An elevated run started from a network drive that the user mapped does
// not see that drive: the log says so, which a missing kivo.xml does not.
TEST(LoadConfig, SaysWhenTheInstallDirectorysDriveCannotBeSeen) {
  std::string unseen;
  for (wchar_t letter = L'Z'; letter >= L'D' && unseen.empty(); --letter) {
    const wchar_t root[] = {letter, L':', L'\\', L'\0'};
    if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR)
      unseen = {static_cast<char>(letter), ':'};
  }
  if (unseen.empty())
    GTEST_SKIP() << "every drive letter is in use";
  const std::string unseen_line =
      "3|drive " + unseen +
      " not available to this run (a network drive mapped without "
      "administrator rights?)";
  const struct {
    std::string dir;
    bool says_so;
  } cases[] = {
      {unseen + "\\Apps\\Tool", true},
      {(test_directory() / "nothing here").u8string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    CapturedLog log;
    EXPECT_FALSE(load_config_from(c.dir));
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.front(), "3|load kivo config file fail!");
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), unseen_line),
              c.says_so ? 1 : 0);
  }
}
#endif


std::string config_with_path(const std::string& path) {
  return "<KivoInfo><VersionInfo Version='9' Path='" + path +
         "' File='app.exe'/></KivoInfo>";
}

// The install directory: kivo.xml naming 1.0.0.5, the versions 1.0.0.4 to
// 1.0.0.6 each with its program, and the directories x and data.
std::filesystem::path make_install() {
  std::filesystem::path install = test_directory() / "install";
  std::filesystem::remove_all(install);
  write_file(install / "kivo.xml", config_with_path("1.0.0.5"));
  for (const char* version : {"1.0.0.4", "1.0.0.5", "1.0.0.6"})
    write_file(install / version / "app.exe", program_image());
  std::filesystem::create_directories(install / "x");
  std::filesystem::create_directories(install / "data");
  return install;
}

std::vector<std::string> remaining(const std::filesystem::path& install) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(install))
    if (entry.is_directory())
      names.push_back(entry.path().filename().u8string());
  std::sort(names.begin(), names.end());
  return names;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// kivo.xml.new keeps the version its Path resolves to, spelled however the
// system takes it; one whose Path resolves to no version of the install
// directory keeps everything, and the log says so.
TEST(Announcement, KeepsTheVersionItsPathResolvesToOrEverything) {
  const std::string absolute = (test_directory() / "install" / "1.0.0.6").u8string();
  const struct {
    std::string path;  // null character: kivo.xml.new is a link, see below
    bool keeps_1006;   // false: unreadable, nothing removed
  } cases[] = {
      {"1.0.0.6", true},
      {"1.0.0.6.", kWindowsNames},
      {"1.0.0.6 ", kWindowsNames},
      {"./1.0.0.6", true},
      {"x/../1.0.0.6", true},
      {"x\\..\\1.0.0.6", kWindowsNames},
      {"data", false},
      {"1.0.0.6/sub", false},
      {absolute, false},
      {"", false},
      {"..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Path=\"" + c.path + "\"");
    const std::filesystem::path install = make_install();
    write_file(install / "kivo.xml.new", config_with_path(c.path));
    CapturedLog log;
    ASSERT_TRUE(configure_and_clean(install.u8string(), kLockTaken));
    const std::vector<std::string> all = {"1.0.0.4", "1.0.0.5", "1.0.0.6",
                                          "data", "x"};
    const std::vector<std::string> kept = {"1.0.0.5", "1.0.0.6", "data", "x"};
    EXPECT_EQ(remaining(install), c.keeps_1006 ? kept : all);
    EXPECT_EQ(contains(log.lines,
                       "1|kept for the update in kivo.xml.new:1.0.0.6"),
              c.keeps_1006);
    EXPECT_EQ(contains(log.lines, "2|kivo.xml.new unreadable, nothing removed!"),
              !c.keeps_1006);
  }
}

// The tests of links run natively only: Wine makes no link for a Windows
// program (the README's "What only Windows can show" says what they leave to
// Windows; the end-to-end rows put Unix links in kivo.exe's way under Wine).
#ifndef _WIN32
// A link at kivo.xml.new is no announcement anybody can trust, whatever it
// leads to.
TEST(Announcement, ALinkKeepsEverything) {
  for (const std::string target : {"none", "kivo.xml"}) {
    SCOPED_TRACE(target);
    const std::filesystem::path install = make_install();
    std::error_code error;
    std::filesystem::create_symlink(target, install / "kivo.xml.new", error);
    ASSERT_FALSE(error) << "no symbolic link: " << error.message();
    CapturedLog log;
    ASSERT_TRUE(configure_and_clean(install.u8string(), kLockTaken));
    EXPECT_EQ(remaining(install).size(), 5U);
    EXPECT_TRUE(
        contains(log.lines, "2|kivo.xml.new unreadable, nothing removed!"));
  }
}
#endif  // !_WIN32

// What kivo.xml names once an update has put kivo.xml.new over it while
// the run was on its way (as the run lists the install directory) keeps
// its version, however its Path is spelled.
TEST(LastCheck, KeepsTheVersionKivoXmlNamesNowHoweverSpelled) {
  std::vector<std::string> paths = {"1.0.0.4", "./1.0.0.4", "x/../1.0.0.4"};
  if (kWindowsNames)
    paths.insert(paths.end(), {"1.0.0.4.", "1.0.0.4 "});
#ifndef _WIN32
  paths.push_back("current");  // a link to 1.0.0.4
#endif
  for (const std::string& path : paths) {
    SCOPED_TRACE("Path=\"" + path + "\"");
    const std::filesystem::path install = make_install();
    if (path == "current")
      std::filesystem::create_directory_symlink("1.0.0.4", install / "current");
    SpiedInstallSystem spy;
    spy.before = [&](const std::string& call, const std::string&) {
      if (call == "directory_entries")
        write_file(install / "kivo.xml", config_with_path(path));
    };
    CapturedLog log;
    configure_and_clean(spied_install_system(&spy), install.u8string(),
                        kLockTaken);
    EXPECT_TRUE(std::filesystem::exists(install / "1.0.0.4" / "app.exe"));
    EXPECT_TRUE(
        contains(log.lines, "1|kept as kivo.xml names it now:1.0.0.4"));
  }
}

// kivo.xml names a version through a link once the run has found it stale
// and before its removal holds it.  Where the removal moves the version
// aside first (POSIX), the link then leads nowhere: that keeps it too.
#ifndef _WIN32
TEST(LastCheck, KeepsTheVersionKivoXmlNamesThroughALinkAsItIsRemoved) {
  const std::filesystem::path install = make_install();
  std::filesystem::create_directory_symlink("1.0.0.4", install / "current");
  SpiedInstallSystem spy;
  spy.before = [&](const std::string& call, const std::string& path) {
    if (call == "remove_tree" &&
        std::filesystem::u8path(path).filename() == "1.0.0.4")
      write_file(install / "kivo.xml", config_with_path("current"));
  };
  CapturedLog log;
  configure_and_clean(spied_install_system(&spy), install.u8string(),
                      kLockTaken);
  EXPECT_TRUE(std::filesystem::exists(install / "1.0.0.4" / "app.exe"))
      << testing::PrintToString(log.lines);
}
#endif  // !_WIN32

}  // namespace

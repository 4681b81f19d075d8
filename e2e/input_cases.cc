// SPDX-License-Identifier: Apache-2.0
// Bad input: kivo.xml files too large, too deep or of the wrong kind,
// arguments with line breaks, parameter lines too long for a command line,
// and (Windows) command-line tails that only a raw hand-over keeps intact.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "testing/repeated_text.h"
#include "testing/test_directory.h"

namespace fs = std::filesystem;

namespace {

const std::string kConfig = config_for("1.0.0.5", "1.0.0.5", "app{exe}");

// The typical configuration, padded with a comment so that it is exactly
// |size| bytes once "{exe}" is expanded for the build under test.
std::string config_of_size(size_t size) {
  const size_t frame = expand(kConfig).size() + 7;  // "<!--", "-->"
  return kConfig + "<!--" + std::string(size - frame, 'x') + "-->";
}

// The typical configuration whose entry has |count| more attributes.
std::string config_with_attributes(size_t count) {
  std::string text = kConfig.substr(0, kConfig.find("/>"));
  for (size_t i = 0; i < count; ++i)
    text += " a" + std::to_string(i) + "=''";
  return text + "/></KivoInfo>";
}

// kivo.xml files as vendors write them: a header comment with rules of '='
// and a banner, and the versions that went before, commented out.
const std::string kRules = "<!--\n" + repeat(std::string(72, '=') + "\n", 4) +
                           "  Example Tool: the version kivo starts\n-->\n";
const std::string kBanner =
    "<!--\n" + repeat("  " + std::string(70, '*') + "\n", 40) + "-->\n";
std::string commented_history(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    const std::string v = "1.0." + std::to_string(i / 10) + "." +
                          std::to_string(i % 10);
    text += "  <!-- <VersionInfo Version=\"";
    text += v;
    text += "\" Path=\"";
    text += v;
    text += "\" File=\"app{exe}\"/> -->\n";
  }
  return text;
}
const std::string kVendorConfig =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + kRules + kBanner +
    "<KivoInfo>\n" + commented_history(85) +
    "  <VersionInfo Version=\"1.0.0.5\" Path=\"1.0.0.5\" File=\"app{exe}\"/>\n"
    "</KivoInfo>\n";

// A line break in an argument that would forge a log line if written raw.
const std::string kForging =
    "x\r\n12:53:00.000:  [error] new app file not exists!";

// One argument so long that the target's path and it cannot share a
// command line, and the part of it the log line keeps.
const std::string kHugeArgument(32600, 'z');
const std::string kLongVersionPath = "1.0.0.5/" + std::string(150, 'x');
const std::string kLoggedHugeArgument = kHugeArgument.substr(0, 4094 - 11);

const Case kInputCases[] = {
    row("ConfigAtSizeBound")
        .configured(config_of_size(65536))
        .expect(kStarted),
    row("ConfigOverSizeBound")
        .configured(config_of_size(65537))
        .expect(config_not_loaded("larger than 65536 bytes")),
    row("ConfigDeeplyNested")
        .configured(kConfig + repeat("<a>", 21000))
        .expect(config_not_loaded(
            "elements nested, or attributes given, beyond 256")),
    row("ConfigWithManyAttributes")
        .configured(config_with_attributes(7000))
        .expect(config_failure(kLoadFailed)),
    row("ConfigWithRulesBannerAndHistory")
        .configured(kVendorConfig)
        .expect(kStarted),
    row("ConfigNestedJustTooDeep")
        .configured(repeat("<a>", 257) + kConfig + repeat("</a>", 257))
        .expect(config_failure(kLoadFailed)),
    row("ConfigInUtf16LittleEndian")
        .configured(kVendorConfig)
        .written_as(kUtf16Le)
        .expect(kStarted),
    row("ConfigInUtf16BigEndian")
        .configured(kVendorConfig)
        .written_as(kUtf16Be)
        .expect(kStarted),
    row("ConfigIsFifo")
        .native_only()
        .also_holding({"kivo.xml|"})
        .without_config()
        .expect(config_failure(kLoadFailed)),

    row("ArgumentWithLineBreaks")
        .passing({kForging, "-y"})
        .expect(Outcome(kStarted).logging_params(
            R"("x\r\n12:53:00.000:  [error] new app file not exists!" -y)")),
    row("CommandLineTooLong")
        .holding({"1.0.0.4/app{exe}", kLongVersionPath + "/app{exe}"})
        .configured(config_for("1.0.0.5", kLongVersionPath.c_str(), "app{exe}"))
        .passing({kHugeArgument})
        .expect(failed({kRunning, kListing, "[info] app run error:206"})
                    .removing({"1.0.0.4"})
                    .logging_params(kLoggedHugeArgument)),
};

INSTANTIATE_TEST_SUITE_P(InputCases, EndToEnd, testing::ValuesIn(kInputCases),
                         case_name);

// kivo.exe started by raw_start with a command-line tail as it stands,
// against the fake app started the same way directly.
class RawTail : public testing::Test {
 protected:
  void SetUp() override {
    raw_start = environment_value("KIVO_E2E_RAW_START");
    if (!windows_mode() || launcher().empty() || raw_start.empty())
      GTEST_SKIP() << "for kivo.exe under a launcher, with KIVO_E2E_RAW_START";
    root = fs::canonical(test_directory());
  }
  // What |program| started with |tail| received, recorded in |record|;
  // with |units|, "\uXXXX" in |tail| is a UTF-16 code unit.
  std::optional<std::vector<std::string>> received(const fs::path& program,
                                                   const std::string& tail,
                                                   const fs::path& record,
                                                   bool units = false) {
    std::vector<std::string> command = {launcher(), raw_start.string()};
    if (units)
      command.push_back("--units");
    command.push_back(as_seen(program));
    command.push_back(tail);
    EXPECT_EQ(0, run_and_wait(command, root, environment_with_path("")));
    return wait_for_record(record);
  }
  fs::path raw_start;
  fs::path root;
};

TEST_F(RawTail, ReachesTheTargetAsADirectStartGivesIt) {
  const char* const tails[] = {
      R"("a""b c" d)", R"("x"" y")", R"("""a b""")",
      R"(a\\"b c\" d)", "  \t lead\tand trail  ",
  };
  int n = 0;
  for (const std::string tail : tails) {
    SCOPED_TRACE(tail);
    const fs::path install = root / ("install" + std::to_string(n));
    const fs::path direct = root / ("direct" + std::to_string(n++));
    set_up(root, install, row("raw").holding({"1.0.0.5/app{exe}"}));
    copy_program(fake_app_binary(), direct / "app.exe");

    const auto through_kivo =
        received(install / "kivo.exe", tail, install / "1.0.0.5/received");
    const auto directly =
        received(direct / "app.exe", tail, direct / "received");
    ASSERT_TRUE(through_kivo && directly);
    EXPECT_EQ(*through_kivo, *directly);
    const std::vector<std::string> messages =
        log_messages(install / "kivo.log");
    const std::string logged = "[info] kivo param:" + tail.substr(
        tail.find_first_not_of(" \t"));
    EXPECT_NE(std::find(messages.begin(), messages.end(), logged),
              messages.end());
  }
}

// Windows names and command lines may hold a surrogate without its pair,
// which UTF-8 cannot: the target still gets exactly what a direct start
// gives it, and the log shows a replacement character.
TEST_F(RawTail, KeepsSurrogatesWithoutTheirPair) {
  const std::string tail = R"(a\ud800b \udc00)";
  const fs::path install = root / "install";
  const fs::path direct = root / "direct";
  set_up(root, install, row("raw").holding({"1.0.0.5/app{exe}"}));
  copy_program(fake_app_binary(), direct / "app.exe");

  const auto through_kivo = received(install / "kivo.exe", tail,
                                     install / "1.0.0.5/received", true);
  const auto directly =
      received(direct / "app.exe", tail, direct / "received", true);
  ASSERT_TRUE(through_kivo && directly);
  EXPECT_EQ(*through_kivo, *directly);
  ASSERT_EQ(directly->size(), 3U);
  EXPECT_EQ((*directly)[1], "a\xED\xA0\x80" "b");
  EXPECT_EQ((*directly)[2], "\xED\xB0\x80");
  const std::vector<std::string> messages =
      log_messages(install / "kivo.log");
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "[info] kivo param:a\xEF\xBF\xBD" "b \xEF\xBF\xBD"),
            messages.end());
}

}  // namespace

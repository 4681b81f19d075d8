// SPDX-License-Identifier: Apache-2.0
#include "installdir/program_image.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "testing/program_images.h"

namespace {

// Passed to program_image to build images for these machines; the expected reasons show them as
// "0x8664" and "0xAA64".
const uint16_t kAmd64 = 0x8664;
const uint16_t kArm64 = 0xAA64;
// Each mask adds one machine bit to the one before. An image passes only if its machine's bit is
// set, so an i386 image starts on all three systems, but an ARM64 image is refused on kX64System.
const unsigned kX86System = kMachineI386;
const unsigned kX64System = kMachineI386 | kMachineAmd64;
const unsigned kArmSystem = kMachineI386 | kMachineAmd64 | kMachineArm64;

// Takes the image by value and returns the patched copy, so each case builds its own variant and
// the shared image stays unchanged for the cases after it.
std::string with_field(std::string bytes, size_t at, uint32_t value,
                       int width) {
  put_field(&bytes, at, value, width);
  return bytes;
}

// Keeps only the first |size| bytes, as a file cut short on disk would.
std::string truncated(std::string bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

// A file of |size| bytes whose first kImageHeadBytes are |head|.
struct File {
  const char* name;
  std::string head;
  // May differ from head.size(). With the whole image as head but a size of 0x3FF, the section is
  // judged by this size. With head cut to kImageHeadBytes and a size of 0x30000, the file is
  // larger than what was read.
  uint64_t size;
};

// A file read whole: its size is exactly the length of its bytes.
File whole(const char* name, const std::string& bytes) {
  return {name, bytes, bytes.size()};
}

TEST(ProgramCanStart, JudgesImagesByTheirHeadersAndSize) {
  const std::string image = program_image();
  const std::string x64 = program_image(kAmd64);
  // Headers past what is read: the PE header 0x20000 bytes in.
  const std::string remote = with_field(image, 0x3C, 0x20000, 4);
  const struct {
    File file;
    // Content not named as an image passes as a document unless it begins with MZ. Content that
    // begins with MZ is judged as an image whatever its name. Content named as an image must begin
    // with MZ.
    bool named_as_image;
    unsigned machines;
    // On failure, the exact reason program_can_start must report.
    const char* why;  // empty: it can start
  } cases[] = {
      {whole("i386 image", image), true, kX86System, ""},
      {whole("x64 image on x64", x64), true, kX64System, ""},
      {whole("ARM64 image on ARM64", program_image(kArm64)), true, kArmSystem,
       ""},
      {whole("image under another name", image), false, kX86System, ""},
      {whole("document", "Dear vendor,\n"), false, kX86System, ""},
      {whole("empty document", ""), false, kX86System, ""},
      {whole("text with MZ", "MZ but only text\n"), false, kX64System,
       "DOS header cut off: the file is truncated"},
      {whole("long text with MZ", "MZ" + std::string(200, 'a')), false,
       kX64System, "PE header cut off: the file is truncated"},
      {whole("text named as a program", "echo hello\n"), true, kX64System,
       "not a program image: it does not begin with MZ"},
      {whole("empty program", ""), true, kX64System,
       "not a program image: it does not begin with MZ"},
      {whole("cut in the DOS header", truncated(image, 40)), true, kX86System,
       "DOS header cut off: the file is truncated"},
      {whole("cut in the PE header", truncated(image, 0x50)), true, kX86System,
       "PE header cut off: the file is truncated"},
      {whole("cut in the optional header", truncated(image, 0x100)), true,
       kX86System, "optional header cut off: the file is truncated"},
      {whole("cut in the section table",
             truncated(with_field(image, kImageOptionalAt + 60, 0x100, 4),
                       0x140)),
       true,
       kX86System, "section table cut off: the file is truncated"},
      {whole("cut in the headers", truncated(image, 0x1A0)), true, kX86System,
       "headers cut off: the file is truncated"},
      {whole("cut in a section", truncated(image, 0x3FF)), true, kX86System,
       "section .text cut off: the file is truncated"},
      {{"section past the end", image, 0x3FF}, true, kX86System,
       "section .text cut off: the file is truncated"},
      {{"headers too far in", truncated(remote, kImageHeadBytes), 0x30000},
       true, kX86System, "PE header too far into the file to check"},
      {whole("MZ without PE", with_field(image, kImagePeAt, 0, 4)), true,
       kX86System, "an MZ file without the PE header of a Windows program"},
      {whole("x64 image on x86", x64), true, kX86System,
       "for machine 0x8664, which this system does not run"},
      {whole("ARM64 image on x64", program_image(kArm64)), true, kX64System,
       "for machine 0xAA64, which this system does not run"},
      {whole("DLL", with_field(image, kImageCharacteristicsAt, 0x2102, 2)),
       true, kX86System, "a DLL, not a program"},
      {whole("object file", with_field(image, kImageCharacteristicsAt, 0, 2)),
       true, kX86System, "not marked as an executable image"},
      {whole("PE32+ header on i386",
             with_field(image, kImageOptionalAt, 0x20B, 2)),
       true, kX86System, "optional header 0x020B does not fit its machine"},
      {whole("driver", with_field(image, kImageSubsystemAt, 1, 2)), true,
       kX86System, "subsystem 1, not a Windows program"},
      {whole("optional header too short",
             with_field(image, kImagePeAt + 20, 0x40, 2)),
       true, kX86System, "optional header too short"},
  };
  // |why| is fresh for each case, so a reason left by an earlier case cannot pass for this one's.
  for (const auto& c : cases) {
    std::string why;
    const bool starts = program_can_start(c.file.head, c.file.size,
                                          c.named_as_image, c.machines, &why);
    // The result and the reason must agree: true exactly when no reason is given.
    EXPECT_EQ(starts, std::string(c.why).empty()) << c.file.name;
    EXPECT_EQ(why, c.why) << c.file.name;
  }
}

}  // namespace

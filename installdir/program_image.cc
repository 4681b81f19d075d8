// SPDX-License-Identifier: Apache-2.0
#include "installdir/program_image.h"

#include <cstdio>

#include "platform/platform.h"

namespace {

// Offsets and values as the PE format defines them.
const uint64_t kDosHeaderBytes = 64;
const uint64_t kPeOffsetField = 0x3C;
const uint64_t kFileHeaderBytes = 20;
const uint64_t kSectionHeaderBytes = 40;
const uint64_t kSizeOfHeadersField = 60;
const uint64_t kSubsystemField = 68;
const uint16_t kPe32Magic = 0x10B;
const uint16_t kPe32PlusMagic = 0x20B;
const uint16_t kExecutableImage = 0x0002;
const uint16_t kDll = 0x2000;
const uint16_t kSubsystemGui = 2;
const uint16_t kSubsystemConsole = 3;

// The byte of |head| at |offset|, which the caller has checked is in it
// (and so fits a size_t).
unsigned char byte_at(const std::string& head, uint64_t offset) {
  return static_cast<unsigned char>(head[static_cast<size_t>(offset)]);
}

// Little-endian fields of |head|; the caller has checked that they are in it.
uint32_t field(const std::string& head, uint64_t offset, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i)
    value = value << 8 | byte_at(head, offset + static_cast<uint64_t>(i));
  return value;
}

uint16_t field16(const std::string& head, uint64_t offset) {
  return static_cast<uint16_t>(field(head, offset, 2));
}

// The bytes the judgement reads, and the size of the file they begin.
struct Image {
  const std::string& head;
  uint64_t size;
};

// True when |length| bytes at |offset| are in the bytes read; otherwise
// |why| tells a file cut short from headers beyond what is read.
bool readable(const Image& image, uint64_t offset, uint64_t length,
              const char* what, std::string* why) {
  if (offset + length <= image.head.size())
    return true;
  *why = std::string(what) + (offset + length > image.size
                                  ? " cut off: the file is truncated"
                                  : " too far into the file to check");
  return false;
}

unsigned machine_flag(uint16_t machine) {
  switch (machine) {
    case 0x014C: return kMachineI386;
    case 0x8664: return kMachineAmd64;
    case 0xAA64: return kMachineArm64;
    default: return 0;
  }
}

std::string hex(unsigned value) {
  char text[16];
  snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

// The PE signature and file header at |at|: an executable, not a DLL, for a
// machine this system starts.
bool check_file_header(const Image& image, uint64_t at, unsigned machines,
                       std::string* why) {
  if (!readable(image, at, 4 + kFileHeaderBytes, "PE header", why))
    return false;
  if (field(image.head, at, 4) != 0x00004550) {  // "PE\0\0"
    *why = "an MZ file without the PE header of a Windows program";
    return false;
  }
  const uint16_t machine = field16(image.head, at + 4);
  const uint16_t characteristics = field16(image.head, at + 22);
  if ((machine_flag(machine) & machines) == 0)
    *why = "for machine " + hex(machine) + ", which this system does not run";
  else if ((characteristics & kExecutableImage) == 0)
    *why = "not marked as an executable image";
  else if ((characteristics & kDll) != 0)
    *why = "a DLL, not a program";
  else
    return true;
  return false;
}

// The optional header at |at|, |length| bytes, of an image for |machine|:
// whole, of the kind the machine needs, for a Windows subsystem, and no
// larger a header than the file.
bool check_optional_header(const Image& image, uint64_t at, uint64_t length,
                           uint16_t machine, std::string* why) {
  if (length < kSubsystemField + 2) {
    *why = "optional header too short";
    return false;
  }
  if (!readable(image, at, length, "optional header", why))
    return false;
  const uint16_t magic = field16(image.head, at);
  const uint16_t subsystem = field16(image.head, at + kSubsystemField);
  if (magic != (machine == 0x014C ? kPe32Magic : kPe32PlusMagic))
    *why = "optional header " + hex(magic) + " does not fit its machine";
  else if (subsystem != kSubsystemGui && subsystem != kSubsystemConsole)
    *why = "subsystem " + std::to_string(subsystem) + ", not a Windows program";
  else if (field(image.head, at + kSizeOfHeadersField, 4) > image.size)
    *why = "headers cut off: the file is truncated";
  else
    return true;
  return false;
}

// A section's name as printable text.
std::string section_name(const std::string& head, uint64_t at) {
  std::string name;
  for (uint64_t i = at; i < at + 8 && byte_at(head, i) != '\0'; ++i)
    name += byte_at(head, i) > ' ' && byte_at(head, i) < 127
                ? static_cast<char>(byte_at(head, i))
                : '?';
  return name;
}

// Every one of the |count| sections of the table at |at| has its data in
// the file.
bool check_sections(const Image& image, uint64_t at, uint64_t count,
                    std::string* why) {
  if (!readable(image, at, count * kSectionHeaderBytes, "section table", why))
    return false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t section = at + i * kSectionHeaderBytes;
    const uint64_t raw_size = field(image.head, section + 16, 4);
    const uint64_t raw_start = field(image.head, section + 20, 4);
    if (raw_size != 0 && raw_start + raw_size > image.size) {
      *why = "section " + section_name(image.head, section) +
             " cut off: the file is truncated";
      return false;
    }
  }
  return true;
}

bool image_can_start(const Image& image, unsigned machines, std::string* why) {
  if (!readable(image, 0, kDosHeaderBytes, "DOS header", why))
    return false;
  const uint64_t pe = field(image.head, kPeOffsetField, 4);
  if (!check_file_header(image, pe, machines, why))
    return false;
  const uint64_t optional = pe + 4 + kFileHeaderBytes;
  const uint64_t optional_length = field16(image.head, pe + 20);
  return check_optional_header(image, optional, optional_length,
                               field16(image.head, pe + 4), why) &&
         check_sections(image, optional + optional_length,
                        field16(image.head, pe + 6), why);
}

}  // namespace

bool program_can_start(const std::string& head, uint64_t size,
                       bool named_as_image, unsigned machines,
                       std::string* why) {
  const bool image = head.compare(0, 2, "MZ") == 0;
  if (!image && !named_as_image)
    return true;
  if (!image) {
    *why = "not a program image: it does not begin with MZ";
    return false;
  }
  return image_can_start({head, size}, machines, why);
}

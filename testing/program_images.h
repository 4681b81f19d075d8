// SPDX-License-Identifier: Apache-2.0
// The smallest whole program image, for tests that need a program kivo
// judges able to start, or one to break.
#ifndef KIVO_TESTING_PROGRAM_IMAGES_H_
#define KIVO_TESTING_PROGRAM_IMAGES_H_

#include <cstdint>
#include <string>

// Where program_image puts its headers.
inline constexpr size_t kImagePeAt = 0x40;
inline constexpr size_t kImageMachineAt = kImagePeAt + 4;
inline constexpr size_t kImageCharacteristicsAt = kImagePeAt + 22;
inline constexpr size_t kImageOptionalAt = kImagePeAt + 24;
inline constexpr size_t kImageSubsystemAt = kImageOptionalAt + 68;

// Where program_image's section header lies, for an image for |machine|.
inline size_t image_section_at(uint16_t machine) {
  return kImageOptionalAt + (machine == 0x014C ? 0xE0 : 0xF0);
}

// Stores |value| in |bytes| at |at|, little-endian, in |width| bytes.
inline void put_field(std::string* bytes, size_t at, uint32_t value,
                      int width) {
  for (int i = 0; i < width; ++i)
    (*bytes)[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

// A whole GUI program image for |machine| of 0x400 bytes: DOS header, PE
// header, optional header (PE32 for i386, PE32+ otherwise), and one
// section ".text" with its 0x200 bytes of data at 0x200.
inline std::string program_image(uint16_t machine = 0x014C) {
  std::string bytes(0x400, '\0');
  const bool pe32 = machine == 0x014C;
  const size_t section = image_section_at(machine);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  put_field(&bytes, 0x3C, static_cast<uint32_t>(kImagePeAt), 4);
  bytes.replace(kImagePeAt, 4, std::string("PE\0\0", 4));
  put_field(&bytes, kImageMachineAt, machine, 2);
  put_field(&bytes, kImagePeAt + 6, 1, 2);  // one section
  put_field(&bytes, kImagePeAt + 20,
            static_cast<uint32_t>(section - kImageOptionalAt), 2);
  put_field(&bytes, kImageCharacteristicsAt, 0x0102, 2);  // executable
  put_field(&bytes, kImageOptionalAt, pe32 ? 0x10B : 0x20B, 2);
  put_field(&bytes, kImageOptionalAt + 60, 0x200, 4);  // SizeOfHeaders
  put_field(&bytes, kImageSubsystemAt, 2, 2);           // GUI
  bytes.replace(section, 5, ".text");
  put_field(&bytes, section + 16, 0x200, 4);  // SizeOfRawData
  put_field(&bytes, section + 20, 0x200, 4);  // PointerToRawData
  return bytes;
}

#endif  // KIVO_TESTING_PROGRAM_IMAGES_H_

// SPDX-License-Identifier: Apache-2.0
// Whether the configured program can start, judged from its first bytes and
// its size alone, without starting it: a version is removed only when the
// one that stays can run.
#ifndef KIVO_INSTALLDIR_PROGRAM_IMAGE_H_
#define KIVO_INSTALLDIR_PROGRAM_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>

/// The most of a program's first bytes that its judgement reads.  The
/// headers of every real program lie well within it.
inline constexpr size_t kImageHeadBytes = size_t{64} * 1024;

/// True when the file of |size| bytes that begins with |head| (its first
/// bytes, all of them or at least kImageHeadBytes) can start on a system
/// that starts images for |machines| (ImageMachine flags), as far as the
/// file shows.  A file that begins with "MZ", or that the system starts as
/// an image whatever it holds (|named_as_image|), must be a whole program
/// image: DOS and PE headers whole, every section's data inside the file,
/// an executable for one of |machines| and a Windows subsystem, not a DLL.
/// Any other file is a document or a script, and passes: the system starts
/// it through its association.  On false, |why| says what is wrong.
/// Not caught: a library the program needs that is missing, a damaged
/// section whose bytes are all there, a signature that no longer matches.
bool program_can_start(const std::string& head, uint64_t size,
                       bool named_as_image, unsigned machines,
                       std::string* why);

#endif  // KIVO_INSTALLDIR_PROGRAM_IMAGE_H_

// SPDX-License-Identifier: Apache-2.0
// A patient read against a file that another process has for a while: held
// without sharing (the open is refused), or locked (the read is refused, as
// Windows refuses a read of a locked range; Wine never does).
#include "platform/patient_read.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/tree_removal.h"

namespace {

// A file that another process has until |held_until| on a simulated clock;
// its open or its read fails with |error| meanwhile.
struct HeldFile {
  long long now = 0;
  long long held_until = 0;
  int error = 0;
  bool refuses_open = false;
  bool open = false;
  int reads = 0;
};

HeldFile* file_of(void* context) { return static_cast<HeldFile*>(context); }

bool held(const HeldFile& file) { return file.now < file.held_until; }

bool scripted_open(void* context, int* error) {
  HeldFile* file = file_of(context);
  *error = file->error;
  file->open = !(held(*file) && file->refuses_open);
  return file->open;
}

bool scripted_read(void* context, size_t /*limit*/, std::string* text,
                   int* error) {
  HeldFile* file = file_of(context);
  ++file->reads;
  *error = file->error;
  // A lock on part of it: what comes before the locked range reads.
  if (held(*file) && !file->refuses_open) {
    text->append("<Kivo");
    return false;
  }
  text->append("<KivoInfo/>");
  return true;
}

void scripted_close(void* context) { file_of(context)->open = false; }
long long now_ms(void* context) { return file_of(context)->now; }
void sleep_ms(void* context, int ms) { file_of(context)->now += ms; }

TEST(PatientRead, WaitsUpToItsPatienceForAFileAnotherProcessHas) {
  const struct {
    const char* name;
    bool refuses_open;
    int error;
    long long held_until;
    int patience_ms;
    bool read;
  } cases[] = {
      {"held without sharing for a while", true, kErrorSharingViolation, 500,
       2000, true},
      {"held without sharing too long", true, kErrorSharingViolation, 2500,
       2000, false},
      {"locked for a while", false, kErrorLockViolation, 500, 2000, true},
      {"locked until the last try", false, kErrorLockViolation, 2000, 2000,
       true},
      {"locked too long", false, kErrorLockViolation, 2001, 2000, false},
      {"locked, read once only", false, kErrorLockViolation, 500, 0, false},
      {"refused for another reason", false, kErrorAccessDenied, 500, 2000,
       false},
      {"missing", true, kErrorNotFound, 500, 2000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldFile file;
    file.held_until = c.held_until;
    file.error = c.error;
    file.refuses_open = c.refuses_open;
    const ReadSystem system = {scripted_open, scripted_read, scripted_close,
                               now_ms,        sleep_ms,      &file};
    std::string text = "untouched";
    int error = 0;
    EXPECT_EQ(read_patiently(system, c.patience_ms, 100, &text, &error),
              c.read);
    EXPECT_FALSE(file.open) << "left open";
    EXPECT_LE(file.now, c.patience_ms) << "waited past its patience";
    if (c.read) {
      EXPECT_EQ(text, "<KivoInfo/>");
      EXPECT_LT(file.now - c.held_until, kReadRetryMilliseconds)
          << "slow to try again";
    } else {
      EXPECT_EQ(text, "untouched");
      EXPECT_EQ(error, c.error);
      const bool waits =
          c.error == kErrorSharingViolation || c.error == kErrorLockViolation;
      EXPECT_EQ(file.now, waits ? c.patience_ms : 0);
    }
  }
}

}  // namespace

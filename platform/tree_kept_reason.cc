// SPDX-License-Identifier: Apache-2.0
// Why a tree stays, in the words the log gives.
#include <string>

#include "platform/tree_removal.h"

namespace {

// Turns a TreeKept record into log words: kept_phrase gives fixed words for each reason,
// tree_kept_reason adds the system error when one was recorded, and tree_kept_for_lack_of_rights
// reports whether access denied caused a refusal, a failed listing or an entry that would not go.
const char* kept_phrase(TreeKeptBecause because) {
  switch (because) {
    case kKeptNotKept: return "removed";
    case kKeptInUse: return "in use";
    case kKeptChanged: return "changed while held";
    case kKeptRefused: return "refused";
    case kKeptTooLarge: return "too many entries to hold at once";
    case kKeptProgram: return "the configured program";
    case kKeptLinkFollowed: return "a link the system opens as its target";
    case kKeptNotListed: return "could not be listed";
    case kKeptNotRemoved: return "would not go";
    case kKeptWanted: return "wanted when checked again";
    case kKeptPartlyRemoved: return "partly removed";
  }
  // A value outside the listed enumerators falls through the switch and reads "unknown".
  return "unknown";
}

}  // namespace

bool tree_kept_for_lack_of_rights(const TreeKept& kept) {
  const bool refused = kept.because == kKeptRefused ||
                       kept.because == kKeptNotListed ||
                       kept.because == kKeptNotRemoved;
  // Any other reason counts as something else, even with access denied; so does one of these three
  // with another error.
  return refused && kept.error == kErrorAccessDenied;
}

std::string tree_kept_reason(const TreeKept& kept) {
  std::string reason = kept_phrase(kept.because);
  // An error of 0 adds nothing; kKeptRefused with error 5 reads "refused, error 5".
  if (kept.error != 0)
    reason += ", error " + std::to_string(kept.error);
  return reason;
}

// SPDX-License-Identifier: Apache-2.0
// Paths on POSIX: the system takes UTF-8 paths as they are, so the separator
// is all there is to say.

#include "platform/platform.h"

const char kPathSeparator = '/';

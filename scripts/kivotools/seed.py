# SPDX-License-Identifier: Apache-2.0
"""The seed of a randomised check, in the one variable the C++ tests read
too: KIVO_TEST_SEED gives one, else each run draws a fresh one. The seed is
printed before the check starts and again when it fails, so that the run can
be replayed."""
import os
import random
import sys

VARIABLE = "KIVO_TEST_SEED"


def test_seed():
    """KIVO_TEST_SEED when set, else a fresh seed below 2**32; a value that
    is not a whole number ends the script rather than being replaced."""
    text = os.environ.get(VARIABLE, "")
    if text == "":
        return random.SystemRandom().randrange(1 << 32)
    if not text.isdigit() or int(text) >= 1 << 32:
        sys.exit(f"{VARIABLE}={text} is not a seed (a number below 2^32)")
    return int(text)


def replay_note(seed, command=None):
    """What a run prints, so that |seed| can be replayed with |command|
    (the running script by default)."""
    command = command or os.path.relpath(sys.argv[0])
    return f"seed {seed} (replay: {VARIABLE}={seed} {command})"

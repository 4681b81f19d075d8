# SPDX-License-Identifier: Apache-2.0
"""What the fault scripts share: a faulty copy of a source is tried against
the tests, and the report says which test caught it, or that none did."""
import re


def failed_test(output):
    """The name of the first test that failed in gtest's |output|, or "?"."""
    failed = [line for line in output.splitlines() if line.startswith("[  FAILED  ]")]
    return failed[0][13:].split(" (")[0] if failed else "?"


def caught(name, width, what, tested, message):
    """Prints whether the faulty copy |name| (|what| it does) failed a test
    in the run |tested|, with |message|, the failure in a line; True when a
    test caught it."""
    if tested.returncode == 0:
        print("%-*s PASSES every test: %s" % (width, name, what))
        return False
    print("%-*s caught by %s\n    (%s)\n    %s" %
          (width, name, failed_test(tested.stdout), what, re.sub(r"\s+", " ", message)))
    return True

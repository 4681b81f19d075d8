# SPDX-License-Identifier: Apache-2.0
"""The checks of a script's run: one ok/FAIL line per check, the count of
failures, and the verdict that decides the exit code; and the two helpers
every check script needs: a command that must succeed, and a file read
that may find nothing."""
import subprocess
import sys


def run(*command, **options):
    """Runs |command|; its failure ends the whole check."""
    return subprocess.run(command, check=True, **options)


def read(path, mode="r"):
    """The content of |path| (text as UTF-8 unless |mode| is binary), or None
    when it cannot be read, as while another process replaces it."""
    try:
        with open(path, mode, encoding=None if "b" in mode else "utf-8") as opened:
            return opened.read()
    except OSError:
        return None


class Checks:
    """Checks of one run. A check that raises counts as failed, never as ok."""

    def __init__(self, out=sys.stdout):
        self.out = out
        self.failed = []

    def check(self, name, held, detail=""):
        """Prints the outcome of one check; returns whether it held."""
        held = held is True
        text = f"{name}: {detail}" if detail != "" else name
        print(("ok   " if held else "FAIL ") + text, file=self.out, flush=True)
        if not held:
            self.failed.append(name)
        return held

    def skip(self, name, reason):
        """Says that the check |name| was not made, and why; it neither holds nor fails."""
        print(f"skip {name}: {reason}", file=self.out, flush=True)

    def same(self, name, found, expected):
        """A value that must equal its expected value."""
        if found == expected:
            return self.check(name, True, found)
        return self.check(name, False, f"{found!r}, expected {expected!r}")

    def run(self, name, function, *args):
        """The check |function|(*args) -> (held, detail); an exception fails it."""
        try:
            held, detail = function(*args)
        except Exception as error:  # noqa: BLE001 - any error is a failed check
            held, detail = False, f"{type(error).__name__}: {error}"
        return self.check(name, held, detail)

    def verdict(self, passed_text):
        """Prints the verdict; returns the exit code: 0 only when every check held."""
        if self.failed:
            print(f"{len(self.failed)} check(s) failed: " + ", ".join(self.failed), file=self.out)
            return 1
        print(passed_text, file=self.out)
        return 0
